#pragma once
// The planned route the navigation session tests drive along.

#include <velor_router/nav_progress.hpp>
#include <velor_router/proto.hpp>

#include <string>
#include <vector>

#include "zephrun_routing/geo.hpp"

namespace velor_router::testing {

// A straight east-bound road on the 48th parallel; the longitudes are binary fractions, so the
// projection parameter of a point between them is exact.
inline constexpr double kRoadLat = 48.0;
inline const std::vector<nav_session::Point> kRoadLine = {{kRoadLat, 11.0}, {kRoadLat, 11.0625}, {kRoadLat, 11.125}};
inline const double kRoadLen1 = zephrun_routing::geo::haversine_m(kRoadLat, 11.0, kRoadLat, 11.0625);
inline const double kRoadLen2 = zephrun_routing::geo::haversine_m(kRoadLat, 11.0625, kRoadLat, 11.125);

inline ManeuverInstruction nav_maneuver(uint32_t id, ManeuverKind kind, double along_m, std::string street) {
  ManeuverInstruction m;
  m.set_id(id);
  m.set_kind(kind);
  m.set_distance_along_route_m(along_m);
  m.set_street_name(std::move(street));
  return m;
}

// The road as a planned route of 10 km, 600 s and 2000 Wh from 80 % to 60 % in one leg (without a
// state-of-charge profile), with a left turn at 1234 m and the arrival at 9300 m.
inline PlanRouteResponse nav_road() {
  PlanRouteResponse r;
  r.set_success(true);
  for (const nav_session::Point& p : kRoadLine) {
    LatLon* q = r.add_route_polyline();
    q->set_latitude(p.latitude);
    q->set_longitude(p.longitude);
  }
  r.set_total_distance_m(10000.0);
  r.set_total_time_s(600.0);
  r.set_total_energy_wh(2000.0);
  r.set_arrival_soc_percent(60.0);
  RouteLeg* leg = r.add_legs();
  leg->set_distance_m(10000.0);
  leg->set_time_s(600.0);
  leg->set_energy_wh(2000.0);
  leg->set_departure_soc_percent(80.0);
  leg->set_arrival_soc_percent(60.0);
  *r.add_maneuvers() = nav_maneuver(1, MANEUVER_TURN_LEFT, 1234.0, "Main Street");
  *r.add_maneuvers() = nav_maneuver(2, MANEUVER_ARRIVE, 9300.0, "");
  return r;
}

}  // namespace velor_router::testing

// The PlanRouteV2 planner on a real map: the sample extract imported with synthetic chargers at its
// fuel stations and its overlay built, planned through the service object as start-up builds it
// (built-in EV, no vehicle charging data, a telemetry reader whose streams never started). Trips run
// between the map's southern and northern ends with batteries and states of charge that force one
// stop, several stops, a stop the user asks for, via points, and more stops than the planner fixes.
// Every answer must hold the invariants of plan_invariants.hpp.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "plan_invariants.hpp"
#include "spine_overlay/snapping.hpp"
#include "spine_overlay/spine_route.hpp"
#include "velor_router/grpc_service.hpp"
#include "velor_router/multi_leg.hpp"
#include "velor_router/plan_route_v2.hpp"
#include "velor_router/soc_forecast.hpp"
#include "velor_router/spine.hpp"
#include "velor_router/spine_plan.hpp"
#include "velor_router/telemetry_sub.hpp"
#include "velor_router/watch.hpp"
#include "velor_testing/log_capture.hpp"
#include "velor_testing/real_map.hpp"
#include "velor_testing/sample_map.hpp"
#include "velor_testing/spine_fixture.hpp"
#include "zephrun_routing/config.hpp"
#include "zephrun_routing/geo.hpp"

namespace {

using ::testing::IsEmpty;
using velor_plan_invariants::expect_sound_plan;
using velor_plan_invariants::nodes_of;
using velor_router::PlanRouteRequest;
using velor_router::PlanRouteResponse;
using velor_router::grpc_service::kDefaultCapacityKwh;
using velor_router::grpc_service::kDefaultReservePercent;
using velor_router::grpc_service::kDefaultTargetPercent;
using velor_router::grpc_service::VelorRouterGrpc;
using velor_router::spine::ChargerRecord;
using velor_router::spine::SpineRoutingContext;
using zephrun_routing::graph::MappedGraph;
using zephrun_routing::profile::EvProfile;
using zephrun_routing::profile::RoutingProfile;

constexpr int kWaypointVia = 0;
constexpr int kWaypointCharger = 1;
constexpr double kUnusedMinTripKm = 0.0;
// A battery this small (kWh) lasts about 4 km on this map.
constexpr double kTinyCapacityKwh = 1.0;
const std::string kMaxIterationsWarning = "Charge planning hit max iterations (16); route may be incomplete";

RoutingProfile ev() { return EvProfile::from_config(zephrun_routing::config::EvConfig{}); }

class PlanRouteV2RealMap : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!velor_testing::sample_map_available()) return;
    const auto& loaded = velor_testing::sample_map_with_chargers();
    if (!loaded) return;
    // The cell's writer is dropped at once: the reader keeps the all-zero snapshot.
    velor_router::telemetry_sub::TelemetryHandle never_started(
        velor_router::watch::channel(velor_router::telemetry_sub::VehicleSnapshot{}).second);
    service_ = new std::shared_ptr<VelorRouterGrpc>(VelorRouterGrpc::spine_only(
        loaded.value(), {}, std::make_shared<const RoutingProfile>(ev()), never_started, std::nullopt,
        kUnusedMinTripKm));
  }

  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }

  void SetUp() override {
    if (!velor_testing::sample_map_available()) GTEST_SKIP() << "built without osm-import and spine-overlay-build";
    const auto& loaded = velor_testing::sample_map_with_chargers();
    ASSERT_TRUE(loaded) << loaded.error().alternate();
    const auto ends = velor_testing::south_and_north_ends(graph());
    ASSERT_TRUE(ends) << "no routable nodes";
    ends_ = *ends;
  }

  static const SpineRoutingContext& context() { return *velor_testing::sample_map_with_chargers().value(); }
  static const MappedGraph& graph() { return context().graph; }
  static const VelorRouterGrpc& service() { return **service_; }

  static PlanRouteRequest trip_between(double from_lat, double from_lon, uint32_t to) {
    PlanRouteRequest r;
    r.mutable_current_position()->set_latitude(from_lat);
    r.mutable_current_position()->set_longitude(from_lon);
    const auto [lat, lon] = graph().node_lat_lon(to);
    r.mutable_destination()->set_latitude(lat);
    r.mutable_destination()->set_longitude(lon);
    r.mutable_destination()->set_label("Home");
    return r;
  }
  // From the map's southern end to its northern end.
  PlanRouteRequest south_to_north() const {
    const auto [lat, lon] = graph().node_lat_lon(ends_.south);
    return trip_between(lat, lon, ends_.north);
  }

  static void add_waypoint(PlanRouteRequest& r, double lat, double lon, const std::string& label, int type) {
    velor_router::PlanRouteWaypoint* w = r.add_waypoints();
    w->set_latitude(lat);
    w->set_longitude(lon);
    w->set_label(label);
    w->set_type(static_cast<velor_router::WaypointType>(type));
  }

  static uint32_t snapped(double lat, double lon) {
    const auto node =
        spine_overlay::snap_global_routable(graph(), lat, lon, velor_router::spine_plan::kSnapRadiusM);
    return node ? *node : UINT32_MAX;
  }

  // The route the planner starts from (the pass-1 route): current position through the waypoints
  // to the destination.
  static velor_router::grpc_service::MultiLegRoute pass1(const PlanRouteRequest& r) {
    std::vector<velor_router::grpc_service::RoutePoint> vias;
    for (const auto& w : r.waypoints()) vias.push_back({w.latitude(), w.longitude(), std::nullopt});
    auto route = velor_router::grpc_service::route_multi_leg(
        &context(), {r.current_position().latitude(), r.current_position().longitude(), std::nullopt}, vias, ev(),
        kUnusedMinTripKm, r.destination().latitude(), r.destination().longitude());
    EXPECT_TRUE(route) << route.error().alternate();
    return route ? std::move(route).value() : velor_router::grpc_service::MultiLegRoute{};
  }
  static double energy_wh(const std::vector<uint32_t>& nodes) {
    double e = 0.0;
    for (const auto& edge : velor_router::soc_forecast::build_sim_edges(graph(), nodes, ev())) e += edge.energy_wh;
    return e;
  }

  // The charger record a charger waypoint at (lat, lon) is tied to: the nearest one, the earlier
  // on equal distance.
  static const ChargerRecord& nearest_charger(double lat, double lon) {
    const auto& chargers = context().chargers;
    size_t best = 0;
    for (size_t i = 1; i < chargers.size(); ++i) {
      if (zephrun_routing::geo::haversine_m(lat, lon, chargers[i].lat, chargers[i].lon) <
          zephrun_routing::geo::haversine_m(lat, lon, chargers[best].lat, chargers[best].lon)) {
        best = i;
      }
    }
    return chargers[best];
  }

  // Beyond the shared invariants, on this map: every stop is at a charger of the map; the plan is
  // driven edge by edge, also where it turns off to a charger's road node off the way, and its
  // maneuvers end with the arrival at its length; a complete plan runs from the snapped current
  // position to the snapped destination.
  static std::vector<uint32_t> expect_plan_on_map(const PlanRouteRequest& request, const PlanRouteResponse& r,
                                                  double capacity_kwh, bool complete) {
    expect_sound_plan(r, context(), capacity_kwh, kDefaultTargetPercent);
    const std::vector<uint32_t> nodes = nodes_of(context(), r);
    for (const auto& s : r.charge_stops()) {
      const auto record = std::find_if(context().chargers.begin(), context().chargers.end(),
                                       [&](const ChargerRecord& c) { return c.id == s.station_id(); });
      if (record == context().chargers.end()) {
        ADD_FAILURE() << "stop at unknown charger " << s.station_id();
        continue;
      }
      EXPECT_EQ(s.latitude(), record->lat);
      EXPECT_EQ(s.longitude(), record->lon);
    }
    const velor_testing::Walk w = velor_testing::walk(graph(), nodes);
    for (size_t i = 0; i < w.hop_edges.size(); ++i) {
      EXPECT_NE(w.hop_edges[i], UINT32_MAX) << "no edge from node " << nodes[i] << " to node " << nodes[i + 1]
                                            << " (hop " << i << ")";
    }
    if (nodes.size() >= 2) {
      EXPECT_EQ(r.total_distance_m(), w.length_m);
      if (r.maneuvers().empty()) {
        ADD_FAILURE() << "no maneuvers";
      } else {
        const auto& arrival = r.maneuvers(r.maneuvers_size() - 1);
        EXPECT_EQ(arrival.kind(), velor_router::MANEUVER_ARRIVE);
        EXPECT_EQ(arrival.distance_along_route_m(), w.length_m);
      }
    }
    if (complete && !nodes.empty()) {
      EXPECT_EQ(nodes.front(), snapped(request.current_position().latitude(), request.current_position().longitude()));
      EXPECT_EQ(nodes.back(), snapped(request.destination().latitude(), request.destination().longitude()));
    }
    return nodes;
  }

  static inline std::shared_ptr<VelorRouterGrpc>* service_ = nullptr;
  velor_testing::FarEnds ends_;
};

// A start state of charge that lasts a little over half of the way: one stop, after which the
// default battery charged to the target reaches the destination.
TEST_F(PlanRouteV2RealMap, HalfTheWayOnTheStartChargeGivesOneStop) {
  PlanRouteRequest request = south_to_north();
  const double route_wh = energy_wh(pass1(request).route.nodes);
  request.set_initial_soc_percent(kDefaultReservePercent + 0.55 * route_wh / (kDefaultCapacityKwh * 1000.0) * 100.0);
  const PlanRouteResponse r = service().do_plan_route_v2(request);
  expect_plan_on_map(request, r, kDefaultCapacityKwh, true);
  ASSERT_EQ(r.charge_stops_size(), 1);
  EXPECT_FALSE(r.charge_stops(0).is_user_requested());
  EXPECT_GE(r.charge_stops(0).arrival_soc_percent(), kDefaultReservePercent);
  EXPECT_EQ(r.charge_stops(0).departure_soc_percent(), kDefaultTargetPercent);
  EXPECT_EQ(r.legs_size(), 2);
  EXPECT_GE(r.arrival_soc_percent(), kDefaultReservePercent);
  EXPECT_THAT(r.warnings(), IsEmpty());
  EXPECT_THAT(r.via_waypoints(), IsEmpty());
}

// A cancel flag that is never set leaves every answer as it was, byte for byte; a set one ends the
// plan at its first route search with an answer that is never sent.
TEST_F(PlanRouteV2RealMap, CancellationChangesNoAnswerUntilItIsSet) {
  std::vector<PlanRouteRequest> requests;
  PlanRouteRequest request = south_to_north();
  for (const double soc : {80.0, 20.0, 8.0}) {
    request.set_initial_soc_percent(soc);
    requests.push_back(request);
  }
  request.mutable_vehicle_config()->set_battery_capacity_kwh(static_cast<float>(kDefaultCapacityKwh * 0.3));
  requests.push_back(request);
  std::atomic<bool> flag{false};
  for (const PlanRouteRequest& r : requests) {
    SCOPED_TRACE(r.ShortDebugString());
    const std::string plain = service().do_plan_route_v2(r).SerializeAsString();
    EXPECT_EQ(service().do_plan_route_v2(r, zephrun_routing::CancelToken(flag)).SerializeAsString(), plain);
  }
  flag = true;
  const PlanRouteResponse cancelled = service().do_plan_route_v2(requests[2], zephrun_routing::CancelToken(flag));
  EXPECT_FALSE(cancelled.success());
  EXPECT_EQ(cancelled.message(), zephrun_routing::kCancelledText);
}

// A battery (from the request's vehicle) that lasts 40 % of the way from the target to the reserve.
TEST_F(PlanRouteV2RealMap, SmallBatteryGivesSeveralStops) {
  PlanRouteRequest request = south_to_north();
  const double capacity_kwh = energy_wh(pass1(request).route.nodes) * 0.40 / 0.90 / 1000.0;
  request.mutable_vehicle_config()->set_battery_capacity_kwh(capacity_kwh);
  request.set_initial_soc_percent(kDefaultTargetPercent);
  const PlanRouteResponse r = service().do_plan_route_v2(request);
  expect_plan_on_map(request, r, capacity_kwh, true);
  ASSERT_GE(r.charge_stops_size(), 3);
  for (const auto& s : r.charge_stops()) {
    EXPECT_FALSE(s.is_user_requested());
    EXPECT_GE(s.arrival_soc_percent(), kDefaultReservePercent) << "stop at charger " << s.station_id();
  }
  EXPECT_EQ(r.legs_size(), r.charge_stops_size() + 1);
  EXPECT_GE(r.arrival_soc_percent(), kDefaultReservePercent);
  EXPECT_THAT(r.warnings(), IsEmpty());
}

// A charger waypoint at the charger nearest to the middle of the route: the one stop of a trip that
// needs none, taken as the user's, named by the waypoint's trimmed label, and no via point.
TEST_F(PlanRouteV2RealMap, ChargerWaypointIsTheUsersStop) {
  PlanRouteRequest request = south_to_north();
  const auto route = pass1(request);
  const std::vector<std::string> every_plug;
  const auto stations = velor_router::soc_forecast::project_chargers_onto_route(
      graph(), route.route.nodes, context().chargers, every_plug, std::nullopt,
      velor_router::grpc_service::kMaxChargerOffsetM);
  ASSERT_FALSE(stations.empty()) << "no charger along the map's north-south route";
  const double half_m = velor_plan_invariants::distances_along_nodes(graph(), route.route.nodes).back() / 2.0;
  const auto middle = std::min_element(stations.begin(), stations.end(), [&](const auto& a, const auto& b) {
    return std::abs(a.distance_along_m - half_m) < std::abs(b.distance_along_m - half_m);
  });
  const ChargerRecord& charger = nearest_charger(middle->latitude, middle->longitude);
  add_waypoint(request, middle->latitude, middle->longitude, " \tLunch break ", kWaypointCharger);
  request.set_initial_soc_percent(90.0);

  const PlanRouteResponse r = service().do_plan_route_v2(request);
  expect_plan_on_map(request, r, kDefaultCapacityKwh, true);
  ASSERT_EQ(r.charge_stops_size(), 1);
  const auto& stop = r.charge_stops(0);
  EXPECT_TRUE(stop.is_user_requested());
  EXPECT_EQ(stop.station_id(), charger.id);
  EXPECT_EQ(stop.station_label(), "Lunch break");
  EXPECT_EQ(stop.departure_soc_percent(), kDefaultTargetPercent);
  EXPECT_THAT(r.via_waypoints(), IsEmpty());
  EXPECT_THAT(r.warnings(), IsEmpty());
}

// Via points at the map's easternmost and north-easternmost road nodes (largest longitude, largest
// latitude + longitude), on a trip whose start charge lasts 70 % of the way: both listed in route
// order with their labels and positions, each at the distance where the plan reaches its road node,
// the first one before the stop, the second one behind it.
TEST_F(PlanRouteV2RealMap, ViaPointsAreListedWhereThePlanPassesThem) {
  const std::vector<uint32_t> routable = velor_testing::routable_nodes(graph());
  const auto by_longitude = [](uint32_t a, uint32_t b) {
    return graph().node_lat_lon(a).second < graph().node_lat_lon(b).second;
  };
  const uint32_t east = *std::max_element(routable.begin(), routable.end(), by_longitude);
  const uint32_t north_east = *std::max_element(routable.begin(), routable.end(), [](uint32_t a, uint32_t b) {
    const auto [alat, alon] = graph().node_lat_lon(a);
    const auto [blat, blon] = graph().node_lat_lon(b);
    return alat + alon < blat + blon;
  });
  PlanRouteRequest request = south_to_north();
  const std::vector<std::pair<uint32_t, std::string>> vias = {{east, "Viewpoint"}, {north_east, "Border"}};
  for (const auto& [node, label] : vias) {
    const auto [lat, lon] = graph().node_lat_lon(node);
    add_waypoint(request, lat, lon, label, kWaypointVia);
  }
  const double route_wh = energy_wh(pass1(request).route.nodes);
  request.set_initial_soc_percent(kDefaultReservePercent + 0.70 * route_wh / (kDefaultCapacityKwh * 1000.0) * 100.0);

  const PlanRouteResponse r = service().do_plan_route_v2(request);
  const std::vector<uint32_t> nodes = expect_plan_on_map(request, r, kDefaultCapacityKwh, true);
  EXPECT_THAT(r.warnings(), IsEmpty());
  ASSERT_EQ(r.via_waypoints_size(), 2);
  const velor_testing::Walk w = velor_testing::walk(graph(), nodes);
  for (int k = 0; k < 2; ++k) {
    const auto& via = r.via_waypoints(k);
    const auto& [node, label] = vias[static_cast<size_t>(k)];
    const auto [lat, lon] = graph().node_lat_lon(node);
    EXPECT_EQ(via.label(), label);
    EXPECT_EQ(via.latitude(), static_cast<double>(lat));
    EXPECT_EQ(via.longitude(), static_cast<double>(lon));
    const uint32_t via_node = snapped(lat, lon);
    bool passed_there = false;
    for (size_t i = 0; i < nodes.size(); ++i) {
      passed_there |= nodes[i] == via_node && std::abs(w.at_node_m[i] - via.distance_along_m()) <= 1e-6 * w.length_m;
    }
    EXPECT_TRUE(passed_there) << label << ": the plan is not at node " << via_node << " after "
                              << via.distance_along_m() << " m";
  }
  // A stop between the two: the second via's distance counts the stretch fixed before the stop.
  ASSERT_EQ(r.charge_stops_size(), 1);
  EXPECT_LT(r.via_waypoints(0).distance_along_m(), r.charge_stops(0).distance_along_m());
  EXPECT_GT(r.via_waypoints(1).distance_along_m(), r.charge_stops(0).distance_along_m());
}

// A battery that lasts about 4 km, on trips from each charger of the map to its northern end: on
// the first one where no charger the battery reaches brings the trip further, the stops end there
// and the rest of the route is planned without stops (not up to the iteration limit, turning from
// one charger to the next and back): the route still ends at the destination, and the answer says
// so, where the battery runs empty and that the destination cannot be reached.
TEST_F(PlanRouteV2RealMap, StopsEndWhereNoChargerBringsTheTripFurther) {
  const std::string no_progress = "No charge stop brings the trip further than '";
  std::optional<std::pair<PlanRouteRequest, PlanRouteResponse>> ended;
  for (const ChargerRecord& c : context().chargers) {
    PlanRouteRequest request = trip_between(c.lat, c.lon, ends_.north);
    request.mutable_vehicle_config()->set_battery_capacity_kwh(kTinyCapacityKwh);
    request.set_initial_soc_percent(kDefaultTargetPercent);
    PlanRouteResponse r = service().do_plan_route_v2(request);
    EXPECT_EQ(std::count(r.warnings().begin(), r.warnings().end(), kMaxIterationsWarning), 0)
        << "from " << c.lat << "," << c.lon;
    if (std::any_of(r.warnings().begin(), r.warnings().end(),
                    [&](const std::string& w) { return w.rfind(no_progress, 0) == 0; })) {
      ended.emplace(std::move(request), std::move(r));
      break;
    }
  }
  ASSERT_TRUE(ended) << "no trip from a charger of the sample map to its northern end runs out of chargers with a "
                     << kTinyCapacityKwh << " kWh battery";
  const auto& [request, r] = *ended;
  const std::vector<uint32_t> nodes = expect_plan_on_map(request, r, kTinyCapacityKwh, false);
  ASSERT_FALSE(nodes.empty());
  EXPECT_EQ(nodes.back(), snapped(request.destination().latitude(), request.destination().longitude()));
  auto warned = [&](std::string_view prefix) {
    return std::any_of(r.warnings().begin(), r.warnings().end(),
                       [&](const std::string& w) { return w.rfind(prefix, 0) == 0; });
  };
  EXPECT_TRUE(warned("State of charge falls below 0% at ")) << ::testing::PrintToString(r.warnings());
  EXPECT_TRUE(warned("The destination cannot be reached: the battery runs empty at "))
      << ::testing::PrintToString(r.warnings());
  for (int i = 1; i < r.charge_stops_size(); ++i)
    EXPECT_NE(r.charge_stops(i).station_id(), r.charge_stops(i - 1).station_id()) << "stop " << i;
}

}  // namespace

namespace {

// Batteries (kWh) on the trip from the map's southern to its northern end from 95 %: the road
// nodes of the chargers picked lie off the routes they are picked on, so the plan turns off to
// them. The forecast places a charger at the route node nearest to it; the way on to the charger's
// road node costs energy too, and with 4.77 kWh the first charger picked is reached below the
// reserve that way, so an earlier one is taken. The answer lists every stop the loop fixed, in
// order, each reached above the reserve, and arrives above it without warnings.
class PlanRouteV2RealMapBattery : public PlanRouteV2RealMap, public ::testing::WithParamInterface<double> {};

TEST_P(PlanRouteV2RealMapBattery, EveryFixedStopIsListed) {
  const double capacity_kwh = GetParam();
  PlanRouteRequest request = south_to_north();
  request.mutable_vehicle_config()->set_battery_capacity_kwh(capacity_kwh);
  request.set_initial_soc_percent(kDefaultTargetPercent);
  velor_testing::LogCapture log;
  const PlanRouteResponse r = service().do_plan_route_v2(request);
  const std::vector<uint32_t> nodes = expect_plan_on_map(request, r, capacity_kwh, true);

  std::vector<std::string> fixed;
  for (const std::string& e : log.events()) {
    const size_t name_at = e.find("picked auto charger '");
    if (name_at == std::string::npos) continue;
    const size_t from = name_at + 21;
    fixed.push_back(e.substr(from, e.find("' at +", from) - from));
  }
  ASSERT_FALSE(fixed.empty()) << ::testing::PrintToString(log.events());
  ASSERT_EQ(static_cast<size_t>(r.charge_stops_size()), fixed.size()) << ::testing::PrintToString(r.warnings());
  double lowest_arrival = 100.0;
  for (size_t i = 0; i < fixed.size(); ++i) {
    const auto& s = r.charge_stops(static_cast<int>(i));
    EXPECT_EQ(s.station_label(), fixed[i]) << "stop " << i;
    EXPECT_FALSE(s.is_user_requested());
    EXPECT_GT(s.arrival_soc_percent(), 0.0) << "stop at charger " << s.station_id();
    lowest_arrival = std::min(lowest_arrival, s.arrival_soc_percent());
  }
  EXPECT_EQ(r.legs_size(), r.charge_stops_size() + 1);
  EXPECT_GE(r.arrival_soc_percent(), kDefaultReservePercent);
  EXPECT_THAT(r.warnings(), IsEmpty());
  EXPECT_GE(lowest_arrival, kDefaultReservePercent);
}

INSTANTIATE_TEST_SUITE_P(Batteries, PlanRouteV2RealMapBattery, ::testing::Values(2.77, 4.77));

}  // namespace

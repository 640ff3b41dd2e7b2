#include "velor_testing/plan_trips.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <random>
#include <set>

#include "velor_testing/real_map.hpp"
#include "zephrun_routing/geo.hpp"

namespace velor_testing::plan_trips {

namespace {

constexpr int kViaType = 0;
// Share of ends and vias moved off their node, and how far at most (metres).
constexpr double kMovedShare = 0.3;
constexpr double kMaxMoveM = 200.0;
// Candidates of which the farthest becomes the far via of a round trip.
constexpr int kFarViaCandidates = 16;
constexpr int kMinLongVias = 20;
constexpr int kMaxLongVias = 60;
// Largest hop of a long itinerary from one charger to the next (metres, great-circle), within the
// reach of a small battery.
constexpr double kHopM = 8000.0;

// Kinds by index modulo 20.
constexpr std::array<TripKind, 20> kPattern = {
    TripKind::a_to_b,
    TripKind::round_trip,
    TripKind::a_to_b,
    TripKind::loop_three_vias,
    TripKind::charger_waypoints,
    TripKind::a_to_b,
    TripKind::charger_destination,
    TripKind::a_to_b,
    TripKind::round_trip,
    TripKind::long_itinerary,
    TripKind::a_to_b,
    TripKind::loop_three_vias,
    TripKind::charger_waypoints,
    TripKind::a_to_b,
    TripKind::round_trip,
    TripKind::a_to_b,
    TripKind::charger_destination,
    TripKind::loop_three_vias,
    TripKind::charger_waypoints,
    TripKind::a_to_b,
};

struct Place {
  double lat = 0.0;
  double lon = 0.0;
};

class Draw {
 public:
  Draw(const velor_router::spine::SpineRoutingContext& context, const std::vector<uint32_t>& routable, uint64_t seed,
       uint64_t index)
      : context_(context), routable_(routable) {
    std::seed_seq seq{static_cast<uint32_t>(seed), static_cast<uint32_t>(seed >> 32), static_cast<uint32_t>(index),
                      static_cast<uint32_t>(index >> 32)};
    rng_.seed(seq);
  }

  double uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng_); }
  int integer(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  Place node_place(uint32_t node) const {
    const auto [lat, lon] = context_.graph.node_lat_lon(node);
    return {static_cast<double>(lat), static_cast<double>(lon)};
  }

  // A routable node's position, moved off it now and then.
  Place place() {
    return moved(node_place(routable_[static_cast<size_t>(integer(0, static_cast<int>(routable_.size()) - 1))]));
  }

  Place moved(Place p) {
    if (uniform(0.0, 1.0) < kMovedShare) {
      const double m = uniform(0.0, kMaxMoveM);
      const double bearing = uniform(0.0, 2.0 * M_PI);
      const double metres_per_degree = zephrun_routing::geo::kMetresPerDegree;
      p.lat += m * std::cos(bearing) / metres_per_degree;
      p.lon += m * std::sin(bearing) / (metres_per_degree * std::cos(p.lat * M_PI / 180.0));
    }
    return p;
  }

  Place far_from(const Place& from) {
    Place best = place();
    double best_m = zephrun_routing::geo::haversine_m(from.lat, from.lon, best.lat, best.lon);
    for (int i = 1; i < kFarViaCandidates; ++i) {
      const Place p = place();
      const double m = zephrun_routing::geo::haversine_m(from.lat, from.lon, p.lat, p.lon);
      if (m > best_m) {
        best = p;
        best_m = m;
      }
    }
    return best;
  }

  // Near a charger within kHopM of the charger `from` (any other charger when none is that
  // close): the next stop of a tour from charger to charger, and that charger's index.
  std::pair<Place, size_t> near_charger_after(size_t from) {
    const auto& chargers = context_.chargers;
    std::vector<size_t> close;
    for (size_t c = 0; c < chargers.size(); ++c)
      if (c != from && zephrun_routing::geo::haversine_m(chargers[from].lat, chargers[from].lon, chargers[c].lat,
                                                         chargers[c].lon) <= kHopM)
        close.push_back(c);
    size_t next = from;
    if (!close.empty())
      next = close[static_cast<size_t>(integer(0, static_cast<int>(close.size()) - 1))];
    else if (chargers.size() > 1)
      next = (from + 1 + static_cast<size_t>(integer(0, static_cast<int>(chargers.size()) - 2))) % chargers.size();
    return {moved({chargers[next].lat, chargers[next].lon}), next};
  }

  // A charger not drawn before in this trip, while there are any.
  Place charger() {
    const int count = static_cast<int>(context_.chargers.size());
    size_t pick = static_cast<size_t>(integer(0, count - 1));
    for (int i = 0; i < count && drawn_chargers_.count(pick); ++i) pick = (pick + 1) % context_.chargers.size();
    drawn_chargers_.insert(pick);
    return {context_.chargers[pick].lat, context_.chargers[pick].lon};
  }

 private:
  const velor_router::spine::SpineRoutingContext& context_;
  const std::vector<uint32_t>& routable_;
  std::mt19937_64 rng_;
  std::set<size_t> drawn_chargers_;
};

void set_place(velor_router::PlanRouteWaypoint& w, const Place& p, const std::string& label, int type) {
  w.set_latitude(p.lat);
  w.set_longitude(p.lon);
  w.set_label(label);
  w.set_type(static_cast<velor_router::WaypointType>(type));
}

void add_waypoint(velor_router::PlanRouteRequest& r, const Place& p, int type) {
  const std::string label = fmt::format("waypoint {}", r.waypoints_size() + 1);
  set_place(*r.add_waypoints(), p, label, type);
}

}  // namespace

std::string_view trip_kind_name(TripKind kind) {
  switch (kind) {
    case TripKind::a_to_b: return "a_to_b";
    case TripKind::round_trip: return "round_trip";
    case TripKind::loop_three_vias: return "loop_three_vias";
    case TripKind::charger_waypoints: return "charger_waypoints";
    case TripKind::charger_destination: return "charger_destination";
    case TripKind::long_itinerary: return "long_itinerary";
  }
  return "unknown";
}

TripDrawer::TripDrawer(const velor_router::spine::SpineRoutingContext& context, uint64_t seed)
    : context_(context), seed_(seed), routable_(routable_nodes(context.graph)) {}

Trip TripDrawer::draw(uint64_t index, const TripOptions& options) const {
  Trip trip;
  trip.index = index;
  trip.kind = kPattern[index % kPattern.size()];
  if (routable_.empty()) return trip;
  const bool chargers = !context_.chargers.empty();
  if (!chargers && (trip.kind == TripKind::charger_waypoints || trip.kind == TripKind::charger_destination))
    trip.kind = TripKind::a_to_b;

  Draw d(context_, routable_, seed_, index);
  velor_router::PlanRouteRequest& r = trip.request;
  const Place origin = d.place();
  Place destination = origin;
  switch (trip.kind) {
    case TripKind::a_to_b: destination = d.place(); break;
    case TripKind::round_trip: add_waypoint(r, d.far_from(origin), kViaType); break;
    case TripKind::loop_three_vias:
      for (int i = 0; i < 3; ++i) add_waypoint(r, d.place(), kViaType);
      break;
    case TripKind::charger_waypoints: {
      const int count = d.integer(1, 2);
      const bool with_via = d.integer(0, 1) == 1;
      for (int i = 0; i < count; ++i) add_waypoint(r, d.charger(), velor_router::WAYPOINT_TYPE_CHARGER);
      if (with_via) add_waypoint(r, d.place(), kViaType);
      destination = d.place();
      break;
    }
    case TripKind::charger_destination: {
      const Place charger = d.charger();
      if (d.integer(0, 1) == 1) add_waypoint(r, d.place(), kViaType);
      add_waypoint(r, charger, velor_router::WAYPOINT_TYPE_CHARGER);
      destination = charger;
      break;
    }
    case TripKind::long_itinerary: {
      // A tour of via points next to chargers, each within a small battery's reach of the one
      // before: long enough that such a battery needs more stops than the planner fixes, with a
      // charger always in reach. Without chargers, via points anywhere.
      const int count = d.integer(kMinLongVias, kMaxLongVias);
      size_t at = chargers ? static_cast<size_t>(d.integer(0, static_cast<int>(context_.chargers.size()) - 1)) : 0;
      for (int i = 0; i < count; ++i) {
        if (!chargers) {
          add_waypoint(r, d.place(), kViaType);
          continue;
        }
        auto [place, next] = d.near_charger_after(at);
        add_waypoint(r, place, kViaType);
        at = next;
      }
      destination = d.place();
      break;
    }
  }
  r.mutable_current_position()->set_latitude(origin.lat);
  r.mutable_current_position()->set_longitude(origin.lon);
  set_place(*r.mutable_destination(), destination, "destination", kViaType);
  // Drawn last, so the places do not depend on the range. A long itinerary starts full (at the top
  // of the range), so that a small battery gets far enough to need more stops than the planner fixes.
  const double soc = d.uniform(options.min_soc_percent, options.max_soc_percent);
  r.set_initial_soc_percent(trip.kind == TripKind::long_itinerary ? options.max_soc_percent : soc);
  return trip;
}

std::string plan_route_command(const velor_router::PlanRouteRequest& request) {
  std::string out = fmt::format("scripts/plan-route.py {},{} {},{}", request.current_position().latitude(),
                                request.current_position().longitude(), request.destination().latitude(),
                                request.destination().longitude());
  for (const auto& w : request.waypoints())
    out += fmt::format(" --waypoint {},{}{}", w.latitude(), w.longitude(),
                       w.type() == velor_router::WAYPOINT_TYPE_CHARGER ? ",charger" : "");
  out += fmt::format(" --soc {}", request.initial_soc_percent());
  return out;
}

}  // namespace velor_testing::plan_trips

#include "charge_planning.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

#include <fmt/format.h>

#include "spine_overlay/snapping.hpp"
#include "velor_router/multi_leg.hpp"
#include "velor_router/spine_plan.hpp"
#include "velor_router/text.hpp"
#include "zephrun_routing/geo.hpp"
#include "zephrun_routing/log.hpp"

namespace velor_router::grpc_service {

namespace {

using soc_forecast::PlannedChargeStop;
using soc_forecast::RouteStation;
using soc_forecast::SimEdge;
using soc_forecast::SocForecastResult;
using zephrun_routing::graph::MappedGraph;

// A waypoint whose leg ends within this distance after a fixed stop counts as reached by it, metres.
constexpr double kReachedToleranceM = 1.0;

spdlog::logger& logger() {
  static spdlog::logger& l = zephrun_routing::log::get("velor_router::grpc_service");
  return l;
}

// Entry j of a sub-route's leg-end distances; 0 past the end.
double leg_end(const std::vector<double>& ends, size_t j) { return j < ends.size() ? ends[j] : 0.0; }

// The charger record nearest to a position by great-circle distance, the earlier on equal
// distance; a record whose distance is not a number never wins.
const spine::ChargerRecord* nearest_charger(std::span<const spine::ChargerRecord> chargers, double lat, double lon) {
  const spine::ChargerRecord* best = nullptr;
  double best_m = std::numeric_limits<double>::infinity();
  for (const spine::ChargerRecord& c : chargers) {
    const double d = zephrun_routing::geo::haversine_m(lat, lon, c.lat, c.lon);
    if (d < best_m) {
      best_m = d;
      best = &c;
    }
  }
  return best;
}

// Where the fixed segment ends: the first occurrence of the stop's snap node after the route's
// start, else the route node nearest to the stop (the first of equal distances), at least 1.
// `nodes` has at least two entries.
size_t cut_index(const MappedGraph& graph, const std::vector<uint32_t>& nodes, const PlannedChargeStop& stop,
                 uint32_t snap_node) {
  const auto found = std::find(nodes.begin(), nodes.end(), snap_node);
  if (found != nodes.end() && found != nodes.begin()) return static_cast<size_t>(found - nodes.begin());
  size_t best = 0;
  double best_m = std::numeric_limits<double>::infinity();
  for (size_t i = 0; i < nodes.size(); ++i) {
    const auto [lat, lon] = graph.node_lat_lon(nodes[i]);
    const double d = zephrun_routing::geo::haversine_m(lat, lon, stop.latitude, stop.longitude);
    if (d < best_m) {
      best_m = d;
      best = i;
    }
  }
  return std::min(std::max<size_t>(best, 1), nodes.size() - 1);
}

class IncrementalPlanner {
 public:
  explicit IncrementalPlanner(const ChargePlanInputs& in)
      : in_(in), graph_(in.spine.graph), current_soc_percent_(in.inputs.start_soc_percent) {
    const auto& position = in.request.current_position();
    origin_ = RoutePoint{position.latitude(), position.longitude(), std::nullopt};
    remaining_.reserve(static_cast<size_t>(in.request.waypoints_size()));
    for (int i = 0; i < in.request.waypoints_size(); ++i) remaining_.push_back(static_cast<size_t>(i));
  }

  ChargePlan run() && {
    while (iterate()) {
    }
    return std::move(plan_);
  }

 private:
  const velor_router::PlanRouteWaypoint& waypoint(size_t index) const {
    return in_.request.waypoints(static_cast<int>(index));
  }

  // One iteration; false when the loop ends.
  bool iterate() {
    if (in_.cancel.cancelled()) {
      plan_.failure = std::string(zephrun_routing::kCancelledText);
      return false;
    }
    const std::vector<RoutePoint> vias = remaining_vias();
    logger().info("{}", fmt::format("Incremental iter {}: routing from ({:.5f},{:.5f}) [node={}] through {} waypoints "
                                    "to dest, SOC {:.1f}%",
                                    iteration_, origin_.latitude, origin_.longitude, node_hint_text(origin_.node_hint),
                                    vias.size(), current_soc_percent_));

    const auto& destination = in_.request.destination();
    auto routed = route_multi_leg(&in_.spine, origin_, vias, in_.routing_profile, in_.spine_min_trip_km,
                                  destination.latitude(), destination.longitude(), in_.cancel);
    if (!routed) {
      std::string reason = routed.error().alternate();
      logger().info("{}", fmt::format("Incremental iter {} route failed: {}", iteration_, reason));
      plan_.failure = std::move(reason);
      return false;
    }
    const MultiLegRoute& sub = *routed;

    const std::vector<SimEdge> sim = soc_forecast::build_sim_edges(graph_, sub.route.nodes, in_.simulation_profile);
    if (sim.empty()) {
      plan_.warnings.push_back(
          fmt::format("Incremental iter {}: no sim edges from sub-route; aborting charge planning", iteration_));
      plan_.failure = "empty sim edges in sub-route";
      return false;
    }

    const std::vector<RouteStation> automatic = soc_forecast::project_chargers_onto_route(
        graph_, sub.route.nodes, in_.spine.chargers, in_.inputs.vehicle_plugs, in_.inputs.power_cap_kw,
        kMaxChargerOffsetM, in_.spine.charger_local_nodes);
    const std::vector<RouteStation> manual = manual_stations(sub);
    const soc_forecast::SocForecastParams params{in_.inputs.capacity_kwh, current_soc_percent_,
                                                 in_.inputs.reserve_percent, in_.inputs.target_percent};
    SocForecastResult forecast = in_.forecast(params, sim, automatic, manual);
    log_forecast(sub, forecast);

    const auto first_auto = std::find_if(forecast.stops.begin(), forecast.stops.end(),
                                         [](const PlannedChargeStop& s) { return !s.is_user_requested; });
    if (first_auto == forecast.stops.end()) {
      take_whole_sub_route(sub, forecast);
      for (std::string& w : forecast.warnings) plan_.warnings.push_back(std::move(w));
      plan_.done_m += sub.route.distance_m;
      logger().info("{}", fmt::format("Incremental iter {}: final segment, route complete ({:.1f} km total)",
                                      iteration_, plan_.done_m / 1000.0));
      return false;
    }
    const size_t k = static_cast<size_t>(first_auto - forecast.stops.begin());
    if (!first_auto->snap_node) {
      plan_.warnings.push_back(
          fmt::format("Auto charge stop '{}' has no snap node; aborting incremental planning", first_auto->name));
      take_whole_sub_route(sub, forecast);
      plan_.done_m += sub.route.distance_m;
      return false;
    }

    fix_segment_up_to_stop(sub, sim, forecast, k);
    ++iteration_;
    if (iteration_ > kMaxChargePlanIterations) {
      plan_.warnings.push_back(fmt::format("Charge planning hit max iterations ({}); route may be incomplete",
                                           kMaxChargePlanIterations));
      return false;
    }
    return true;
  }

  // The remaining waypoints as route points; a charger waypoint is tied to its nearest local road
  // node when there is one.
  std::vector<RoutePoint> remaining_vias() const {
    std::vector<RoutePoint> vias;
    vias.reserve(remaining_.size());
    for (size_t index : remaining_) {
      const velor_router::PlanRouteWaypoint& w = waypoint(index);
      RoutePoint p{w.latitude(), w.longitude(), std::nullopt};
      if (is_charger_waypoint(w))
        p.node_hint = spine_overlay::snap_charger_local(graph_, w.latitude(), w.longitude(), kChargerSnapRadiusM);
      vias.push_back(p);
    }
    return vias;
  }

  // A station for every remaining charger waypoint whose nearest charger gives the vehicle power,
  // placed at the waypoint's leg end.
  std::vector<RouteStation> manual_stations(const MultiLegRoute& sub) const {
    std::vector<RouteStation> stations;
    if (in_.spine.chargers.empty()) return stations;
    for (size_t j = 0; j < remaining_.size(); ++j) {
      const velor_router::PlanRouteWaypoint& w = waypoint(remaining_[j]);
      if (!is_charger_waypoint(w)) continue;
      const spine::ChargerRecord* charger = nearest_charger(in_.spine.chargers, w.latitude(), w.longitude());
      if (charger == nullptr) continue;
      std::string name(text::trim_white_space(w.label()));
      auto power = soc_forecast::charger_effective_kw_and_display(*charger, in_.inputs.vehicle_plugs,
                                                                  in_.inputs.power_cap_kw);
      if (!power) {
        logger().info("{}", fmt::format("Iter {}: manual charge stop '{}' skipped (no resolvable power for charger id {})",
                                        iteration_, name, charger->id));
        continue;
      }
      RouteStation s;
      s.name = std::move(name);
      s.display = std::move(power->second);
      s.snap_node = spine_overlay::snap_charger_local(graph_, charger->lat, charger->lon, kChargerSnapRadiusM);
      s.distance_along_m = leg_end(sub.leg_end_distances_m, j);
      s.latitude = charger->lat;
      s.longitude = charger->lon;
      s.charger_id = charger->id;
      s.power_kw = power->first;
      s.offset_m = 0.0;
      stations.push_back(std::move(s));
    }
    soc_forecast::sort_along_route(stations);
    return stations;
  }

  void log_forecast(const MultiLegRoute& sub, const SocForecastResult& forecast) const {
    const auto manual = std::count_if(forecast.stops.begin(), forecast.stops.end(),
                                      [](const PlannedChargeStop& s) { return s.is_user_requested; });
    const auto automatic = static_cast<std::ptrdiff_t>(forecast.stops.size()) - manual;
    logger().info("{}", fmt::format("Incremental iter {} forecast: {} stops ({} manual + {} auto), arrival {:.1f}%, "
                                    "segment {:.1f} km",
                                    iteration_, forecast.stops.size(), manual, automatic, forecast.arrival_soc_percent,
                                    sub.route.distance_m / 1000.0));
  }

  // Takes the sub-route as it is: all its stops, all remaining via points, its whole path. The
  // caller adds its length.
  void take_whole_sub_route(const MultiLegRoute& sub, const SocForecastResult& forecast) {
    for (const PlannedChargeStop& stop : forecast.stops) {
      plan_.stops.push_back(stop);
      plan_.stops.back().distance_along_m += plan_.done_m;
    }
    for (size_t j = 0; j < remaining_.size(); ++j)
      if (!is_charger_waypoint(waypoint(remaining_[j])))
        plan_.passed_vias.push_back({remaining_[j], plan_.done_m + leg_end(sub.leg_end_distances_m, j)});
    append_path(plan_.nodes, sub.route.nodes);
    append_osm(plan_.osm_ids, sub.route.osm_ids);
  }

  // The road from the node where a fixed segment is cut to the stop's road node, when that node
  // lies off the sub-route (a charger on a spur or a side street): without it the fixed route would
  // jump from the cut to the charger, where the next sub-route starts. Nothing when the cut is the
  // road node already, or when no road leads there (the fixed route then keeps the jump; the next
  // sub-route still starts at the charger).
  std::optional<spine_plan::DistanceRouteResult> road_to_charger(uint32_t cut_node, uint32_t snap_node) const {
    if (cut_node == snap_node) return std::nullopt;
    const auto [from_lat, from_lon] = graph_.node_lat_lon(cut_node);
    const auto [to_lat, to_lon] = graph_.node_lat_lon(snap_node);
    auto road = spine_plan::plan_route_extras_with_hints(in_.routing_profile, kLegMaxSteps, &in_.spine, cut_node,
                                                         snap_node, from_lat, from_lon, to_lat, to_lon,
                                                         in_.spine_min_trip_km);
    if (!road || road->nodes.empty() || road->nodes.front() != cut_node || road->nodes.back() != snap_node)
      return std::nullopt;
    return std::move(road).value();
  }

  // Fixes the sub-route up to automatic stop k (which has a snap node), joined by road to the stop's
  // node when the cut lies elsewhere, and moves the origin there. The fixed distance (and so the km
  // of the fixed-segment event and the done distance) counts that joining road.
  void fix_segment_up_to_stop(const MultiLegRoute& sub, std::span<const SimEdge> sim,
                              const SocForecastResult& forecast, size_t k) {
    const PlannedChargeStop& stop = forecast.stops[k];
    const uint32_t snap = *stop.snap_node;
    const std::vector<uint32_t>& nodes = sub.route.nodes;
    const size_t cut = cut_index(graph_, nodes, stop, snap);

    double fixed_m = 0.0;
    for (size_t i = 0; i < std::min(cut, sim.size()); ++i) fixed_m += sim[i].distance_m;
    // The next sub-route starts at the charger's road node, so the fixed route must end there too.
    const std::optional<spine_plan::DistanceRouteResult> link = road_to_charger(nodes[cut], snap);
    if (link) fixed_m += link->distance_m;

    const double done_before = plan_.done_m;
    for (size_t i = 0; i <= k; ++i) {
      plan_.stops.push_back(forecast.stops[i]);
      plan_.stops.back().distance_along_m += done_before;
    }

    const double reached_m = stop.distance_along_m + kReachedToleranceM;
    for (size_t j = 0; j < remaining_.size(); ++j) {
      const double end = leg_end(sub.leg_end_distances_m, j);
      if (!is_charger_waypoint(waypoint(remaining_[j])) && end <= reached_m)
        plan_.passed_vias.push_back({remaining_[j], done_before + end});
    }

    const auto discarded = std::count_if(forecast.stops.begin() + static_cast<std::ptrdiff_t>(k) + 1,
                                         forecast.stops.end(),
                                         [](const PlannedChargeStop& s) { return !s.is_user_requested; });
    logger().info("{}", fmt::format("Incremental iter {}: fixed segment {:.1f} km, picked auto charger '{}' at +{:.1f} km "
                                    "(snap node {}); discarded {} downstream auto candidate(s) for re-evaluation",
                                    iteration_, fixed_m / 1000.0, stop.name,
                                    (done_before + stop.distance_along_m) / 1000.0, snap, discarded));

    append_path(plan_.nodes, std::span<const uint32_t>(nodes.data(), cut + 1));
    append_osm(plan_.osm_ids,
               std::span<const int64_t>(sub.route.osm_ids.data(), std::min(cut + 1, sub.route.osm_ids.size())));
    if (link) {
      append_path(plan_.nodes, link->nodes);
      append_osm(plan_.osm_ids, link->osm_ids);
    }

    std::vector<size_t> still_ahead;
    for (size_t j = 0; j < remaining_.size(); ++j)
      if (leg_end(sub.leg_end_distances_m, j) > reached_m) still_ahead.push_back(remaining_[j]);
    remaining_ = std::move(still_ahead);

    const auto [lat, lon] = graph_.node_lat_lon(snap);
    origin_ = RoutePoint{lat, lon, snap};
    current_soc_percent_ = in_.inputs.target_percent;
    plan_.done_m += fixed_m;
  }

  const ChargePlanInputs& in_;
  const MappedGraph& graph_;
  uint64_t iteration_ = 1;
  RoutePoint origin_;
  double current_soc_percent_;
  std::vector<size_t> remaining_;  // indices into the request's waypoints, in request order
  ChargePlan plan_;
};

}  // namespace

ChargePlan plan_charge_stops_incrementally(const ChargePlanInputs& in) { return IncrementalPlanner(in).run(); }

}  // namespace velor_router::grpc_service

#include "charge_planning.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <span>

#include <fmt/format.h>

#include "spine_overlay/snapping.hpp"
#include "velor_router/multi_leg.hpp"
#include "velor_router/order.hpp"
#include "velor_router/spine_plan.hpp"
#include "velor_router/text.hpp"
#include "zephrun_routing/geo.hpp"
#include "zephrun_routing/log.hpp"
#include "zephrun_routing/router.hpp"

namespace velor_router::grpc_service {

namespace {

using soc_forecast::PlannedChargeStop;
using soc_forecast::RouteStation;
using soc_forecast::SimEdge;
using soc_forecast::SocForecastResult;
using zephrun_routing::graph::MappedGraph;

// The way to a charger's road node that the route does not pass is searched from a route node at
// least this far (metres) before the node the charger was placed at, or twice the straight distance
// from that node to the road node when that is more: far enough back that the road to the charger
// branches off after it.
constexpr double kMinBranchLookbackM = 1000.0;
// Stations tried per iteration when the chosen one is reached only below the reserve by road.
constexpr int kMaxStopChoices = 8;
// Chargers off the way tried when the battery runs empty before any along it: the nearest to the
// origin by great-circle distance.
constexpr size_t kOffTheWayCandidates = 8;
// A charger waypoint asks for the charger within this distance of it (metres).
constexpr double kRequestedChargerRadiusM = 500.0;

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

// Where the fixed segment ends for a stop that does not say where along the route it was placed:
// the first occurrence of the stop's snap node after the route's start, else the route node nearest
// to the stop (the first of equal distances), at least 1. `nodes` has at least two entries.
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

// The way from a sub-route's start to a stop's road node: the sub-route up to node `cut`, then
// `branch` (from that node to the road node; no nodes when the sub-route reaches it at `cut`).
struct StopApproach {
  size_t floor = 0;  // the last stop before this one on the sub-route (0: none, the way starts at the origin)
  size_t cut = 0;
  spine_plan::DistanceRouteResult branch;
  std::vector<SimEdge> branch_sim;
  double distance_m = 0.0;  // driven from the sub-route's start to the road node
  double lowest_wh = 0.0;   // the least energy on board along the way
};

// A charger waypoint's charger: the charger record nearest to the waypoint and the power it gives
// the vehicle, or why it gives no stop.
struct RequestedCharger {
  std::string label;                                    // the waypoint's, trimmed
  const spine::ChargerRecord* charger = nullptr;        // none: no record has usable coordinates
  std::optional<std::pair<double, std::string>> power;  // set when the waypoint gives a stop
  std::optional<uint32_t> road_node;                    // the charger's road node
  std::optional<std::string> no_stop;                   // the warning when it gives none
  bool no_power = false;                                // near enough, but no usable plug or power
};

// A stop the iteration may fix: the forecast it comes from, its index there, and its way.
struct StopChoice {
  SocForecastResult forecast;
  size_t k = 0;
  StopApproach approach;
};

// An automatic stop at `charger` with the power it gives the vehicle (and its display text), whose
// way reaches its road node `road` after `distance_m` from the sub-route's start and leaves the
// sub-route at index `route_index`.
PlannedChargeStop stop_at_charger(const spine::ChargerRecord& charger, std::pair<double, std::string> power,
                                  uint32_t road, double distance_m, size_t route_index) {
  PlannedChargeStop stop;
  stop.name = soc_forecast::station_name(charger);
  stop.display = std::move(power.second);
  stop.snap_node = road;
  stop.latitude = charger.lat;
  stop.longitude = charger.lon;
  stop.charger_id = charger.id;
  stop.distance_along_m = distance_m;
  stop.power_kw = power.first;
  stop.route_index = route_index;
  return stop;
}

// Whether a path, entered from `before` (when given), turns back somewhere a road goes on: at a node
// with more than one exit, the way it came (a dead end is where turning back is the only way on).
bool turns_back_on_a_road(const MappedGraph& graph, std::optional<uint32_t> before, std::span<const uint32_t> path) {
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    const std::optional<uint32_t> came_from = i > 0 ? std::optional<uint32_t>(path[i - 1]) : before;
    if (!came_from || *came_from != path[i + 1]) continue;
    const auto exits = graph.out_edge_range(path[i]);
    for (uint32_t e = exits.begin; e < exits.end; ++e)
      if (graph.edge(e).target != *came_from) return true;
  }
  return false;
}

bool same_station(const RouteStation& s, const PlannedChargeStop& stop) {
  return s.charger_id == stop.charger_id && s.route_index == stop.route_index;
}

class IncrementalPlanner {
 public:
  IncrementalPlanner(const ChargePlanInputs& in, bool fewest_stops)
      : in_(in), graph_(in.spine.graph), fewest_stops_(fewest_stops),
        current_soc_percent_(in.inputs.start_soc_percent) {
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

  // Whether the loop ended at the iteration limit.
  bool hit_limit() const { return iteration_ > kMaxChargePlanIterations; }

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
    progress_from_.clear();
    logger().info("{}", fmt::format("Incremental iter {}: routing from ({:.5f},{:.5f}) [node={}] through {} waypoints "
                                    "to dest, SOC {:.1f}%",
                                    iteration_, origin_.latitude, origin_.longitude, node_hint_text(origin_.node_hint),
                                    vias.size(), current_soc_percent_));

    const auto& destination = in_.request.destination();
    auto routed = route_multi_leg(&in_.spine, origin_, vias, in_.routing_profile, in_.spine_min_trip_km,
                                  destination.latitude(), destination.longitude(), {in_.cancel, in_.route_cache});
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

    const std::vector<double> along = soc_forecast::driven_distances(sim);
    soc_forecast::ProjectedStations automatic =
        fewest_stops_
            ? soc_forecast::project_chargers_for_plan_per_leg(graph_, sub.route.nodes, along, sub.leg_end_indices,
                                                              in_.spine.chargers, in_.inputs.vehicle_plugs,
                                                              in_.inputs.power_cap_kw, kMaxChargerOffsetM,
                                                              in_.spine.charger_local_nodes)
            : soc_forecast::project_chargers_for_plan(graph_, sub.route.nodes, along, in_.spine.chargers,
                                                      in_.inputs.vehicle_plugs, in_.inputs.power_cap_kw,
                                                      kMaxChargerOffsetM, in_.spine.charger_local_nodes);
    std::vector<size_t> manual_waypoints;
    const std::vector<RouteStation> manual = manual_stations(sub, manual_waypoints);
    soc_forecast::SocForecastParams params{in_.inputs.capacity_kwh, current_soc_percent_, in_.inputs.reserve_percent,
                                           in_.inputs.target_percent};
    params.reach_beyond_shortfall = true;
    params.latest_before_shortfall = fewest_stops_;
    // The sub-route starts where the fixed route ends: its warnings name distances on the whole route.
    params.route_start_m = plan_.done_m;
    SocForecastResult forecast = in_.forecast(params, sim, automatic.merged, manual, automatic.dropped);
    if (!fewest_stops_) stand_in_stations_per_leg(sub, sim, along, params, manual, automatic, forecast);
    log_forecast(sub, forecast);

    // The stop the forecast picks must be reached above the reserve on the way the vehicle really
    // drives to it (by road to the charger's road node) and bring the trip further than the last
    // stop; otherwise the next best station is tried. When none is reached above the reserve, the
    // stop reached with the most energy is taken all the same, if the battery reaches it at all.
    std::vector<StopChoice> below_reserve;
    std::vector<StopChoice> rejected;
    bool no_progress = false;  // a stop was given up for bringing the trip no further
    for (int choice = 1;; ++choice) {
      const auto first_auto = std::find_if(forecast.stops.begin(), forecast.stops.end(),
                                           [](const PlannedChargeStop& s) { return !s.is_user_requested; });
      if (first_auto == forecast.stops.end()) break;
      const size_t k = static_cast<size_t>(first_auto - forecast.stops.begin());
      if (!first_auto->snap_node) {
        plan_.warnings.push_back(
            fmt::format("Auto charge stop '{}' has no snap node; aborting incremental planning", first_auto->name));
        take_whole_sub_route(sub, forecast);
        plan_.done_m += sub.route.distance_m;
        return false;
      }
      std::optional<StopApproach> approach = approach_to_stop(sub, sim, along, forecast, k);
      if (approach && approach->lowest_wh >= reserve_wh()) {
        StopChoice chosen{forecast, k, std::move(*approach)};
        if (makes_progress(sub, chosen)) return fix_and_continue(sub, chosen);
        no_progress = true;
      } else {
        log_rejected_stop(*first_auto, approach);
        if (approach) {
          if (approach->lowest_wh >= 0.0) below_reserve.push_back(StopChoice{forecast, k, *approach});
          rejected.push_back(StopChoice{forecast, k, std::move(*approach)});
        }
      }
      if (choice == kMaxStopChoices) break;
      const PlannedChargeStop unreached = *first_auto;
      for (std::vector<RouteStation>* list : {&automatic.merged, &automatic.dropped})
        std::erase_if(*list, [&](const RouteStation& s) { return same_station(s, unreached); });
      forecast = in_.forecast(params, sim, automatic.merged, manual, automatic.dropped);
    }
    // A charger on the way to one of the stops tried, passed while the energy is still above the
    // reserve, is a stop reached above it.
    for (const StopChoice& tried : rejected) {
      if (std::optional<StopChoice> passed = charger_on_the_way(sub, sim, tried)) {
        if (!makes_progress(sub, *passed)) {
          no_progress = true;
          continue;
        }
        logger().info("{}", fmt::format("Incremental iter {}: auto charger '{}' lies on the way to '{}'", iteration_,
                                        passed->forecast.stops[passed->k].name, tried.forecast.stops[tried.k].name));
        return fix_and_continue(sub, *passed);
      }
    }
    // Else the stop reached with the most energy (the first of equals) that brings the trip further.
    std::stable_sort(below_reserve.begin(), below_reserve.end(), [](const StopChoice& a, const StopChoice& b) {
      return a.approach.lowest_wh > b.approach.lowest_wh;
    });
    for (const StopChoice& c : below_reserve) {
      if (makes_progress(sub, c)) return fix_and_continue(sub, c);
      no_progress = true;
    }
    const bool auto_stop_left = std::any_of(forecast.stops.begin(), forecast.stops.end(),
                                            [](const PlannedChargeStop& s) { return !s.is_user_requested; });
    if (auto_stop_left || no_progress) forecast = in_.forecast(params, sim, {}, manual, {});  // none of them will do

    // Running empty before any station the forecast knows: a charger near a later pass of the route
    // (a station is placed at one pass only), or, failing that, one off the way that the battery
    // reaches from the origin.
    if (forecast.stops.empty()) {
      if (const std::optional<double> empty_at = soc_forecast::first_below_zero_m(forecast.soc_samples)) {
        for (const bool off_the_way : {false, true}) {
          const std::vector<StopChoice> choices = off_the_way ? stops_off_the_way(sub, forecast)
                                                              : stops_on_each_leg(sub, sim, along, forecast, *empty_at);
          for (const StopChoice& choice : choices) {
            // A charger passed on the way there while still above the reserve comes first.
            std::optional<StopChoice> on_the_way;
            if (choice.approach.lowest_wh < reserve_wh()) on_the_way = charger_on_the_way(sub, sim, choice);
            const StopChoice* first = on_the_way ? &*on_the_way : nullptr;
            for (const StopChoice* c : {first, &choice}) {
              if (c == nullptr) continue;
              if (!makes_progress(sub, *c)) {
                no_progress = true;
                continue;
              }
              logger().info("{}", fmt::format("Incremental iter {}: the battery runs empty at {:.1f} km before any "
                                              "charger the forecast knows; auto charger '{}' is reached with {:.1f}%",
                                              iteration_, *empty_at / 1000.0, c->forecast.stops[c->k].name,
                                              c->approach.lowest_wh / (in_.inputs.capacity_kwh * 1000.0) * 100.0));
              return fix_and_continue(sub, *c);
            }
          }
        }
      }
    }

    if (no_progress) {
      plan_.warnings.push_back(fmt::format("No charge stop brings the trip further than '{}'; the rest of the trip is "
                                           "planned without further stops",
                                           plan_.stops.empty() ? std::string("the start") : plan_.stops.back().name));
      plan_.ended_without_progress = true;
    }
    take_whole_sub_route(sub, forecast);
    warn_requested_stops_missed(forecast, manual, manual_waypoints);
    for (std::string& w : forecast.warnings) plan_.warnings.push_back(std::move(w));
    plan_.done_m += sub.route.distance_m;
    logger().info("{}", fmt::format("Incremental iter {}: final segment, route complete ({:.1f} km total)", iteration_,
                                    plan_.done_m / 1000.0));
    return false;
  }

  // A charger is placed once on the sub-route, at its nearest pass, which may lie on another leg
  // than the one where the battery needs it. Where the battery would run empty after the stops the
  // user asked for, with no automatic stop, the forecast is made again with the chargers placed on
  // each leg standing in where none of the others is in reach (added to `automatic.dropped`), and
  // taken when the battery runs empty later or not at all. (Without any stop, the search for a
  // charger where the battery runs empty does this.)
  void stand_in_stations_per_leg(const MultiLegRoute& sub, std::span<const SimEdge> sim, std::span<const double> along,
                                 const soc_forecast::SocForecastParams& params, std::span<const RouteStation> manual,
                                 soc_forecast::ProjectedStations& automatic, SocForecastResult& forecast) const {
    const bool automatic_stop = std::any_of(forecast.stops.begin(), forecast.stops.end(),
                                            [](const PlannedChargeStop& s) { return !s.is_user_requested; });
    if (automatic_stop || forecast.stops.empty()) return;
    const std::optional<double> empty_at = soc_forecast::first_below_zero_m(forecast.soc_samples);
    if (!empty_at) return;
    soc_forecast::ProjectedStations per_leg = soc_forecast::project_chargers_for_plan_per_leg(
        graph_, sub.route.nodes, along, sub.leg_end_indices, in_.spine.chargers, in_.inputs.vehicle_plugs,
        in_.inputs.power_cap_kw, kMaxChargerOffsetM, in_.spine.charger_local_nodes);
    std::vector<RouteStation> fallback = automatic.dropped;
    for (std::vector<RouteStation>* list : {&per_leg.merged, &per_leg.dropped})
      fallback.insert(fallback.end(), list->begin(), list->end());
    soc_forecast::sort_along_route(fallback);
    SocForecastResult again = in_.forecast(params, sim, automatic.merged, manual, fallback);
    const std::optional<double> again_empty_at = soc_forecast::first_below_zero_m(again.soc_samples);
    if (again_empty_at && !(*again_empty_at > *empty_at)) return;
    forecast = std::move(again);
    automatic.dropped = std::move(fallback);
  }

  // Whether automatic stop choice `c` brings the trip further than the stop before it: a stop that
  // passes a waypoint, or one at another charger from whose road node the next waypoint (or the
  // destination) is nearer by road than from the origin of this sub-route (the last stop); after a
  // requested stop of the same forecast, any stop at another charger (a top-up there may take a
  // detour). The first stop of a plan needs no progress: a nearly empty battery may have to turn
  // towards a charger first.
  bool makes_progress(const MultiLegRoute& sub, const StopChoice& c) {
    const PlannedChargeStop& stop = c.forecast.stops[c.k];
    const PlannedChargeStop* before = c.k > 0 ? &c.forecast.stops[c.k - 1]
                                              : (plan_.stops.empty() ? nullptr : &plan_.stops.back());
    if (before == nullptr) return true;
    if (c.k > 0) {
      // A requested stop lies between, its waypoint passed: progress, unless this stop is at that
      // same charger with no further waypoint passed.
      if (before->charger_id != stop.charger_id) return true;
      const auto at = std::find(sub.leg_end_indices.begin(), sub.leg_end_indices.end(), before->route_index);
      if (!before->route_index || at == sub.leg_end_indices.end()) return true;
      for (auto j = at + 1; j < sub.leg_end_indices.end(); ++j)
        if (static_cast<size_t>(j - sub.leg_end_indices.begin()) < remaining_.size() && *j <= c.approach.cut)
          return true;
      return false;
    }
    size_t passed = 0;
    for (size_t j = 0; j < remaining_.size(); ++j)
      if (j < sub.leg_end_indices.size() && sub.leg_end_indices[j] <= c.approach.cut) ++passed;
    if (passed > 0) return true;  // back at the same charger too, after a waypoint
    if (before->charger_id == stop.charger_id) return false;
    // From the stop's road node through the same waypoints: the next iteration's sub-route (its
    // searches are kept in the plan's cache).
    const uint32_t road = *stop.snap_node;
    if (const auto known = progress_from_.find(road); known != progress_from_.end()) return known->second;
    const auto [lat, lon] = graph_.node_lat_lon(road);
    const auto& destination = in_.request.destination();
    auto from_stop = route_multi_leg(&in_.spine, RoutePoint{lat, lon, road}, remaining_vias(), in_.routing_profile,
                                     in_.spine_min_trip_km, destination.latitude(), destination.longitude(),
                                     {in_.cancel, in_.route_cache});
    if (!from_stop || from_stop->leg_end_distances_m.empty() || sub.leg_end_distances_m.empty()) {
      progress_from_[road] = false;
      return false;
    }
    const bool nearer = from_stop->leg_end_distances_m.front() < sub.leg_end_distances_m.front();
    progress_from_[road] = nearer;
    if (!nearer)
      logger().info("{}", fmt::format("Incremental iter {}: auto charger '{}' brings the trip no further ({:.1f} km "
                                      "to go from it, {:.1f} km from the last stop); choosing again",
                                      iteration_, stop.name, from_stop->leg_end_distances_m.front() / 1000.0,
                                      sub.leg_end_distances_m.front() / 1000.0));
    return nearer;
  }

  // Warns of every charger waypoint of a sub-route taken whole whose charger gave a station but no
  // stop: the battery does not reach it.
  void warn_requested_stops_missed(const SocForecastResult& forecast, std::span<const RouteStation> manual,
                                   std::span<const size_t> manual_waypoints) {
    for (size_t i = 0; i < manual.size(); ++i) {
      const bool stopped = std::any_of(forecast.stops.begin(), forecast.stops.end(), [&](const PlannedChargeStop& s) {
        return s.is_user_requested && s.charger_id == manual[i].charger_id && s.route_index == manual[i].route_index;
      });
      if (stopped) continue;
      warn_no_stop(manual_waypoints[i],
                   fmt::format("Charger waypoint '{}' is not reached with charge left; routed through without a stop",
                               requested_charger(manual_waypoints[i]).label));
    }
  }

  double reserve_wh() const {
    return in_.inputs.capacity_kwh * 1000.0 * in_.inputs.reserve_percent / 100.0;
  }

  bool fix_and_continue(const MultiLegRoute& sub, const StopChoice& c) {
    fix_segment_up_to_stop(sub, c.forecast, c.k, c.approach);
    ++iteration_;
    if (iteration_ > kMaxChargePlanIterations) {
      plan_.warnings.push_back(fmt::format("Charge planning hit max iterations ({}); route may be incomplete",
                                           kMaxChargePlanIterations));
      return false;
    }
    return true;
  }

  void log_rejected_stop(const PlannedChargeStop& stop, const std::optional<StopApproach>& approach) const {
    const double capacity_wh = in_.inputs.capacity_kwh * 1000.0;
    if (approach) {
      logger().info("{}", fmt::format("Incremental iter {}: auto charger '{}' is reached with {:.1f}% by road, below "
                                      "the reserve of {:.1f}%; choosing again",
                                      iteration_, stop.name, approach->lowest_wh / capacity_wh * 100.0,
                                      in_.inputs.reserve_percent));
    } else {
      logger().info("{}", fmt::format("Incremental iter {}: no road leads to auto charger '{}' (snap node {}); "
                                      "choosing again",
                                      iteration_, stop.name, *stop.snap_node));
    }
  }

  // What charger waypoint `index` asks for, worked out on first use: the charger record nearest to
  // it and the power it gives the vehicle, or why it gives no stop.
  const RequestedCharger& requested_charger(size_t index) const {
    auto [it, added] = requested_.try_emplace(index);
    RequestedCharger& r = it->second;
    if (!added) return r;
    const velor_router::PlanRouteWaypoint& w = waypoint(index);
    r.label = std::string(text::trim_white_space(w.label()));
    r.charger = nearest_charger(in_.spine.chargers, w.latitude(), w.longitude());
    if (r.charger == nullptr) return r;
    if (!(zephrun_routing::geo::haversine_m(w.latitude(), w.longitude(), r.charger->lat, r.charger->lon) <=
          kRequestedChargerRadiusM)) {
      r.no_stop = fmt::format("Charger waypoint '{}' has no charger within {:.0f} m; routed through without a stop",
                              r.label, kRequestedChargerRadiusM);
      return r;
    }
    r.power = soc_forecast::charger_effective_kw_and_display(*r.charger, in_.inputs.vehicle_plugs,
                                                            in_.inputs.power_cap_kw);
    if (!r.power) {
      r.no_power = true;
      const bool plug_fits = in_.inputs.vehicle_plugs.empty() ||
                             soc_forecast::charger_has_compatible_plug(*r.charger, in_.inputs.vehicle_plugs);
      r.no_stop = fmt::format("Charger waypoint '{}': charger '{}' {}; routed through without a stop", r.label,
                              soc_forecast::station_name(*r.charger),
                              plug_fits ? "gives this vehicle no charging power" : "has no plug this vehicle can use");
      return r;
    }
    r.road_node = spine_overlay::snap_charger_local(graph_, r.charger->lat, r.charger->lon, kChargerSnapRadiusM);
    return r;
  }

  // Says once per charger waypoint why it gives no stop.
  void warn_no_stop(size_t index, const std::string& why) {
    if (std::find(warned_.begin(), warned_.end(), index) != warned_.end()) return;
    warned_.push_back(index);
    plan_.warnings.push_back(why);
  }

  // The remaining waypoints as route points. A charger waypoint whose charger gives a stop is tied
  // to the charger's road node, so the route drives to the charger; any other charger waypoint to
  // its own nearest local road node when there is one.
  std::vector<RoutePoint> remaining_vias() const {
    std::vector<RoutePoint> vias;
    vias.reserve(remaining_.size());
    for (size_t index : remaining_) {
      const velor_router::PlanRouteWaypoint& w = waypoint(index);
      RoutePoint p{w.latitude(), w.longitude(), std::nullopt};
      if (is_charger_waypoint(w)) {
        const RequestedCharger& r = requested_charger(index);
        p.node_hint = r.power && r.road_node ? r.road_node
                                             : spine_overlay::snap_charger_local(graph_, w.latitude(), w.longitude(),
                                                                                 kChargerSnapRadiusM);
      }
      vias.push_back(p);
    }
    return vias;
  }

  // A station for every remaining charger waypoint whose charger gives the vehicle power, placed at
  // the waypoint's leg end; `waypoints` gets the waypoint of each station.
  std::vector<RouteStation> manual_stations(const MultiLegRoute& sub, std::vector<size_t>& waypoints) {
    std::vector<RouteStation> stations;
    std::vector<size_t> of_station;
    if (in_.spine.chargers.empty()) return stations;
    for (size_t j = 0; j < remaining_.size(); ++j) {
      if (!is_charger_waypoint(waypoint(remaining_[j]))) continue;
      const RequestedCharger& r = requested_charger(remaining_[j]);
      if (r.charger == nullptr) continue;
      if (!r.power) {
        if (r.no_power)
          logger().info("{}", fmt::format("Iter {}: manual charge stop '{}' skipped (no resolvable power for charger "
                                          "id {})",
                                          iteration_, r.label, r.charger->id));
        warn_no_stop(remaining_[j], *r.no_stop);
        continue;
      }
      RouteStation s;
      s.name = r.label;
      s.display = r.power->second;
      s.snap_node = r.road_node;
      s.distance_along_m = leg_end(sub.leg_end_distances_m, j);
      s.latitude = r.charger->lat;
      s.longitude = r.charger->lon;
      s.charger_id = r.charger->id;
      s.power_kw = r.power->first;
      s.offset_m = 0.0;
      if (j < sub.leg_end_indices.size()) s.route_index = sub.leg_end_indices[j];
      stations.push_back(std::move(s));
      of_station.push_back(remaining_[j]);
    }
    // Sorted along the route (stably), the waypoints with them.
    std::vector<size_t> order(stations.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      return less_nan_last(stations[a].distance_along_m, stations[b].distance_along_m);
    });
    std::vector<RouteStation> sorted;
    sorted.reserve(stations.size());
    waypoints.clear();
    for (size_t i : order) {
      sorted.push_back(std::move(stations[i]));
      waypoints.push_back(of_station[i]);
    }
    return sorted;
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

  // Where sub-route node i stands in the accumulated route once `piece` (the sub-route's first
  // nodes) is appended by the junction rule.
  size_t accumulated_base(std::span<const uint32_t> piece) const {
    const bool joins = !plan_.nodes.empty() && !piece.empty() && piece.front() == plan_.nodes.back();
    return plan_.nodes.size() - (joins ? 1 : 0);
  }

  // Appends a forecast stop to the plan: its distance from the route's start, its place in the
  // accumulated route.
  void add_stop(const PlannedChargeStop& stop, double done_before, size_t base) {
    plan_.stops.push_back(stop);
    plan_.stops.back().distance_along_m += done_before;
    if (stop.route_index) plan_.stops.back().route_index = base + *stop.route_index;
  }

  // Takes the sub-route as it is: all its stops, all remaining via points, its whole path. The
  // caller adds its length.
  void take_whole_sub_route(const MultiLegRoute& sub, const SocForecastResult& forecast) {
    const size_t base = accumulated_base(sub.route.nodes);
    for (const PlannedChargeStop& stop : forecast.stops) add_stop(stop, plan_.done_m, base);
    for (size_t j = 0; j < remaining_.size(); ++j)
      if (!is_charger_waypoint(waypoint(remaining_[j])))
        plan_.passed_vias.push_back({remaining_[j], plan_.done_m + leg_end(sub.leg_end_distances_m, j)});
    append_path(plan_.nodes, sub.route.nodes);
    append_osm(plan_.osm_ids, sub.route.osm_ids);
  }

  // The way the vehicle drives from the sub-route's start to the road node of forecast stop k (which
  // has a snap node): along the sub-route to where the stop was placed when the road node is that
  // route node, else along the sub-route to a node well before it and from there by road, entering
  // from the sub-route, so the way leaves the route where the road to the charger branches off.
  // A way that would turn back on a road starts farther back, at the latest from the sub-route's
  // start (or the last stop before this one). Nothing when no road leads to the road node.
  // `keep_to` (a sub-route index): the way leaves the sub-route no earlier than there.
  std::optional<StopApproach> approach_to_stop(const MultiLegRoute& sub, std::span<const SimEdge> sim,
                                               std::span<const double> along, const SocForecastResult& forecast,
                                               size_t k, size_t keep_to = 0) const {
    const PlannedChargeStop& stop = forecast.stops[k];
    const uint32_t snap = *stop.snap_node;
    const std::vector<uint32_t>& nodes = sub.route.nodes;
    const size_t last = nodes.size() - 1;
    // The way keeps every stop fixed before this one.
    size_t floor = 0;
    for (size_t i = 0; i < k; ++i)
      if (forecast.stops[i].route_index) floor = std::max(floor, std::min(*forecast.stops[i].route_index, last));

    StopApproach a;
    a.floor = floor;
    if (!stop.route_index) {
      a.cut = cut_index(graph_, nodes, stop, snap);
    } else {
      const size_t placed = std::clamp<size_t>(*stop.route_index, std::max<size_t>(floor, 1), last);
      a.cut = placed;
      if (nodes[placed] != snap) {
        const auto [lat, lon] = graph_.node_lat_lon(nodes[placed]);
        const auto [snap_lat, snap_lon] = graph_.node_lat_lon(snap);
        double lookback_m =
            std::fmax(kMinBranchLookbackM, 2.0 * zephrun_routing::geo::haversine_m(lat, lon, snap_lat, snap_lon));
        const size_t earliest = std::min(std::max(floor, keep_to), placed);
        size_t from = placed;
        std::optional<spine_plan::DistanceRouteResult> branch;
        for (;;) {
          while (from > earliest && !(along[placed] - along[from] >= lookback_m)) --from;
          branch = road_from(nodes, from, snap);
          if (!branch) return std::nullopt;
          const std::optional<uint32_t> before = from > 0 ? std::optional<uint32_t>(nodes[from - 1]) : std::nullopt;
          if (from == earliest || !turns_back_on_a_road(graph_, before, branch->nodes)) break;
          lookback_m *= 2.0;
        }
        a.cut = from;
        a.branch = std::move(*branch);
        a.branch_sim = soc_forecast::build_sim_edges(graph_, a.branch.nodes, in_.simulation_profile);
      }
    }

    // The energy on board from the last stop before this one (or the origin) to the road node.
    const double capacity_wh = in_.inputs.capacity_kwh * 1000.0;
    double energy_wh = capacity_wh * current_soc_percent_ / 100.0;
    a.lowest_wh = energy_wh;
    auto drive = [&](const SimEdge& e) {
      energy_wh -= e.energy_wh;
      a.lowest_wh = std::fmin(a.lowest_wh, energy_wh);
      a.distance_m += e.distance_m;
    };
    for (size_t i = 0; i < std::min(a.cut, sim.size()); ++i) {
      if (floor > 0 && i == floor) {
        energy_wh = capacity_wh * in_.inputs.target_percent / 100.0;
        a.lowest_wh = energy_wh;
      }
      drive(sim[i]);
    }
    for (const SimEdge& e : a.branch_sim) drive(e);
    return a;
  }

  // The chargers whose road node is `node`, as (node, charger index) pairs (worked out on first use).
  std::span<const std::pair<uint32_t, size_t>> chargers_at(uint32_t node) const {
    if (chargers_by_node_.empty() && !in_.spine.chargers.empty()) {
      for (size_t c = 0; c < in_.spine.chargers.size(); ++c)
        if (const std::optional<uint32_t> road = charger_road_node(c)) chargers_by_node_.emplace_back(*road, c);
      std::sort(chargers_by_node_.begin(), chargers_by_node_.end());
      if (chargers_by_node_.empty()) chargers_by_node_.emplace_back(UINT32_MAX, SIZE_MAX);  // looked, none
    }
    const auto first = std::lower_bound(chargers_by_node_.begin(), chargers_by_node_.end(), std::pair{node, size_t{0}});
    auto last = first;
    while (last != chargers_by_node_.end() && last->first == node) ++last;
    return {first, last};
  }

  // A compatible charger whose road node the way of `tried` passes after its last stop while the
  // energy on board is still at or above the reserve (the last such before it falls below), as a
  // stop of its own with the way cut there. Nothing when there is none.
  std::optional<StopChoice> charger_on_the_way(const MultiLegRoute& sub, std::span<const SimEdge> sim,
                                               const StopChoice& tried) const {
    const StopApproach& a = tried.approach;
    const std::vector<uint32_t>& nodes = sub.route.nodes;
    const size_t branch_nodes = a.branch.nodes.empty() ? 0 : a.branch.nodes.size() - 1;
    const size_t way_end = a.cut + branch_nodes;  // the position of the stop's road node on the way
    auto node_at = [&](size_t w) { return w <= a.cut ? nodes[w] : a.branch.nodes[w - a.cut]; };
    auto edge_into = [&](size_t w) -> const SimEdge& { return w <= a.cut ? sim[w - 1] : a.branch_sim[w - a.cut - 1]; };

    const double capacity_wh = in_.inputs.capacity_kwh * 1000.0;
    double energy_wh = capacity_wh * (a.floor > 0 ? in_.inputs.target_percent : current_soc_percent_) / 100.0;
    std::optional<std::pair<size_t, size_t>> best;  // way position, charger
    std::optional<std::pair<double, std::string>> best_power;
    double best_energy_wh = 0.0;
    for (size_t w = a.floor + 1; w < way_end; ++w) {
      energy_wh -= edge_into(w).energy_wh;
      if (energy_wh < reserve_wh()) break;
      for (const auto& [road, c] : chargers_at(node_at(w))) {
        const spine::ChargerRecord& charger = in_.spine.chargers[c];
        if (!in_.inputs.vehicle_plugs.empty() &&
            !soc_forecast::charger_has_compatible_plug(charger, in_.inputs.vehicle_plugs))
          continue;
        auto power = soc_forecast::charger_effective_kw_and_display(charger, in_.inputs.vehicle_plugs,
                                                                    in_.inputs.power_cap_kw);
        if (!power) continue;
        best = std::pair{w, c};
        best_power = std::move(power);
        best_energy_wh = energy_wh;
      }
    }
    if (!best) return std::nullopt;

    const auto [w, c] = *best;
    const spine::ChargerRecord& charger = in_.spine.chargers[c];
    StopChoice out{tried.forecast, tried.k, {}};
    out.forecast.stops.resize(tried.k + 1);
    StopApproach& cut = out.approach;
    cut.floor = a.floor;
    cut.cut = std::min(w, a.cut);
    if (w > a.cut) {
      const size_t b = w - a.cut;
      cut.branch.nodes.assign(a.branch.nodes.begin(), a.branch.nodes.begin() + static_cast<std::ptrdiff_t>(b) + 1);
      cut.branch.osm_ids.assign(a.branch.osm_ids.begin(), a.branch.osm_ids.begin() + static_cast<std::ptrdiff_t>(b) + 1);
      cut.branch_sim.assign(a.branch_sim.begin(), a.branch_sim.begin() + static_cast<std::ptrdiff_t>(b));
    }
    for (size_t i = 0; i < std::min(cut.cut, sim.size()); ++i) cut.distance_m += sim[i].distance_m;
    for (const SimEdge& e : cut.branch_sim) cut.distance_m += e.distance_m;
    cut.lowest_wh = best_energy_wh;  // the least on the way, the way being above the reserve

    out.forecast.stops[tried.k] =
        stop_at_charger(charger, std::move(*best_power), node_at(w), cut.distance_m, cut.cut);
    return out;
  }

  // The compatible chargers with power among the kOffTheWayCandidates nearest to the sub-route's
  // start (great-circle) that the battery reaches by road from there at or above 0 %, each as a stop
  // whose way leaves the sub-route at once; the one reached with the most energy first.
  std::vector<StopChoice> stops_off_the_way(const MultiLegRoute& sub, const SocForecastResult& forecast) const {
    const std::vector<uint32_t>& nodes = sub.route.nodes;
    const auto [origin_lat, origin_lon] = graph_.node_lat_lon(nodes.front());
    std::vector<std::pair<double, size_t>> near;  // (metres from the start, charger)
    for (size_t c = 0; c < in_.spine.chargers.size(); ++c) {
      const spine::ChargerRecord& charger = in_.spine.chargers[c];
      if (!in_.inputs.vehicle_plugs.empty() &&
          !soc_forecast::charger_has_compatible_plug(charger, in_.inputs.vehicle_plugs))
        continue;
      const double d = zephrun_routing::geo::haversine_m(origin_lat, origin_lon, charger.lat, charger.lon);
      if (std::isfinite(d)) near.emplace_back(d, c);
    }
    const size_t count = std::min(near.size(), kOffTheWayCandidates);
    std::partial_sort(near.begin(), near.begin() + static_cast<std::ptrdiff_t>(count), near.end());
    near.resize(count);

    const double capacity_wh = in_.inputs.capacity_kwh * 1000.0;
    std::vector<StopChoice> out;
    for (const auto& [straight_m, c] : near) {
      const spine::ChargerRecord& charger = in_.spine.chargers[c];
      auto power = soc_forecast::charger_effective_kw_and_display(charger, in_.inputs.vehicle_plugs,
                                                                  in_.inputs.power_cap_kw);
      const std::optional<uint32_t> road = charger_road_node(c);
      if (!power || !road) continue;
      std::optional<spine_plan::DistanceRouteResult> way = road_from(nodes, 0, *road);
      if (!way) continue;
      StopApproach a;
      a.branch_sim = soc_forecast::build_sim_edges(graph_, way->nodes, in_.simulation_profile);
      double energy_wh = capacity_wh * current_soc_percent_ / 100.0;
      a.lowest_wh = energy_wh;
      for (const SimEdge& e : a.branch_sim) {
        energy_wh -= e.energy_wh;
        a.lowest_wh = std::fmin(a.lowest_wh, energy_wh);
        a.distance_m += e.distance_m;
      }
      if (!(a.lowest_wh >= 0.0)) continue;
      a.branch = std::move(*way);
      const double distance_m = a.distance_m;
      out.emplace_back(StopChoice{forecast, 0, std::move(a)})
          .forecast.stops.push_back(stop_at_charger(charger, std::move(*power), *road, distance_m, 0));
    }
    std::stable_sort(out.begin(), out.end(), [](const StopChoice& a, const StopChoice& b) {
      return a.approach.lowest_wh > b.approach.lowest_wh;
    });
    return out;
  }

  // The chargers placed on each leg of the sub-route on its own (so a charger near two passes, out
  // and back, has a station on each) before `empty_at_m`, each with its way by road: those reached
  // at or above the reserve first, the latest of them first; then those reached at or above 0 %,
  // the one reached with the most energy first.
  std::vector<StopChoice> stops_on_each_leg(const MultiLegRoute& sub, std::span<const SimEdge> sim,
                                            std::span<const double> along, const SocForecastResult& forecast,
                                            double empty_at_m) const {
    std::vector<StopChoice> above, below;
    size_t leg_start = 0;
    for (const size_t leg_end : sub.leg_end_indices) {
      if (leg_end <= leg_start || leg_end >= along.size()) {
        leg_start = std::max(leg_start, leg_end);
        continue;
      }
      const size_t n = leg_end - leg_start + 1;
      soc_forecast::ProjectedStations placed = soc_forecast::project_chargers_for_plan(
          graph_, std::span(sub.route.nodes).subspan(leg_start, n), along.subspan(leg_start, n), in_.spine.chargers,
          in_.inputs.vehicle_plugs, in_.inputs.power_cap_kw, kMaxChargerOffsetM, in_.spine.charger_local_nodes);
      for (std::vector<RouteStation>* list : {&placed.merged, &placed.dropped}) {
        for (RouteStation& s : *list) {
          if (!(s.distance_along_m > 0.0 && s.distance_along_m < empty_at_m) || !s.snap_node) continue;
          s.route_index = leg_start + s.route_index.value_or(0);
          StopChoice c{forecast, 0, {}};
          c.forecast.stops.push_back(soc_forecast::stop_at_station(s));
          // The way to a station of a later leg leaves that leg, after the waypoint it starts at.
          std::optional<StopApproach> a = approach_to_stop(sub, sim, along, c.forecast, 0, leg_start);
          if (!a || !(a->lowest_wh >= 0.0)) continue;
          c.approach = std::move(*a);
          (c.approach.lowest_wh >= reserve_wh() ? above : below).push_back(std::move(c));
        }
      }
      leg_start = leg_end;
    }
    std::stable_sort(above.begin(), above.end(), [](const StopChoice& a, const StopChoice& b) {
      return a.forecast.stops[a.k].distance_along_m > b.forecast.stops[b.k].distance_along_m;
    });
    std::stable_sort(below.begin(), below.end(), [](const StopChoice& a, const StopChoice& b) {
      return a.approach.lowest_wh > b.approach.lowest_wh;
    });
    for (StopChoice& c : below) above.push_back(std::move(c));
    return above;
  }

  // Charger record c's road node: the routing context's, else snapped here.
  std::optional<uint32_t> charger_road_node(size_t c) const {
    if (in_.spine.charger_local_nodes.size() == in_.spine.chargers.size()) return in_.spine.charger_local_nodes[c];
    const spine::ChargerRecord& charger = in_.spine.chargers[c];
    return spine_overlay::snap_charger_local(graph_, charger.lat, charger.lon, spine::kChargerLocalSnapRadiusM);
  }

  // The road from sub-route node `from` to `to`, entered from the node before `from`. Nothing when
  // there is none.
  std::optional<spine_plan::DistanceRouteResult> road_from(const std::vector<uint32_t>& nodes, size_t from,
                                                           uint32_t to) const {
    if (in_.cancel.cancelled()) return std::nullopt;
    std::optional<int64_t> approach;
    if (from > 0) approach = graph_.node_osm_id(nodes[from - 1]);
    auto found = zephrun_routing::router::find_route({in_.cancel, in_.route_cache}, graph_, nodes[from], to,
                                                     in_.routing_profile, spine_plan::kDirectSearchMaxSteps, approach);
    if (!found || found.value().path.empty() || found.value().path.front() != nodes[from] ||
        found.value().path.back() != to)
      return std::nullopt;
    spine_plan::DistanceRouteResult road;
    road.nodes = std::move(found.value().path);
    road.osm_ids.reserve(road.nodes.size());
    for (uint32_t n : road.nodes) road.osm_ids.push_back(graph_.node_osm_id(n));
    return road;
  }

  // Fixes the way to automatic stop k and moves the origin to the stop's road node. The fixed
  // distance (and so the km of the fixed-segment event and the done distance) is the way's.
  void fix_segment_up_to_stop(const MultiLegRoute& sub, const SocForecastResult& forecast, size_t k,
                              const StopApproach& approach) {
    const PlannedChargeStop& stop = forecast.stops[k];
    const uint32_t snap = *stop.snap_node;
    const std::vector<uint32_t>& nodes = sub.route.nodes;
    const size_t cut = approach.cut;
    const std::span<const uint32_t> kept(nodes.data(), cut + 1);

    const double done_before = plan_.done_m;
    const size_t base = accumulated_base(kept);
    for (size_t i = 0; i < k; ++i) add_stop(forecast.stops[i], done_before, base);
    add_stop(stop, done_before, base);
    const size_t branch_nodes = approach.branch.nodes.empty() ? 0 : approach.branch.nodes.size() - 1;
    plan_.stops.back().route_index = base + cut + branch_nodes;

    // The vias the way passes: those whose leg ends on the part of the sub-route it keeps.
    auto passed = [&](size_t j) { return j < sub.leg_end_indices.size() && sub.leg_end_indices[j] <= cut; };
    for (size_t j = 0; j < remaining_.size(); ++j) {
      if (!is_charger_waypoint(waypoint(remaining_[j])) && passed(j))
        plan_.passed_vias.push_back({remaining_[j], done_before + leg_end(sub.leg_end_distances_m, j)});
    }

    const auto discarded = std::count_if(forecast.stops.begin() + static_cast<std::ptrdiff_t>(k) + 1,
                                         forecast.stops.end(),
                                         [](const PlannedChargeStop& s) { return !s.is_user_requested; });
    logger().info("{}", fmt::format("Incremental iter {}: fixed segment {:.1f} km, picked auto charger '{}' at +{:.1f} km "
                                    "(snap node {}); discarded {} downstream auto candidate(s) for re-evaluation",
                                    iteration_, approach.distance_m / 1000.0, stop.name,
                                    (done_before + stop.distance_along_m) / 1000.0, snap, discarded));

    append_path(plan_.nodes, kept);
    append_osm(plan_.osm_ids,
               std::span<const int64_t>(sub.route.osm_ids.data(), std::min(cut + 1, sub.route.osm_ids.size())));
    append_path(plan_.nodes, approach.branch.nodes);
    append_osm(plan_.osm_ids, approach.branch.osm_ids);

    std::vector<size_t> still_ahead;
    for (size_t j = 0; j < remaining_.size(); ++j)
      if (!passed(j)) still_ahead.push_back(remaining_[j]);
    remaining_ = std::move(still_ahead);

    const auto [lat, lon] = graph_.node_lat_lon(snap);
    origin_ = RoutePoint{lat, lon, snap};
    current_soc_percent_ = in_.inputs.target_percent;
    plan_.done_m += approach.distance_m;
  }

  const ChargePlanInputs& in_;
  const MappedGraph& graph_;
  // Chargers placed on each leg on its own (not once on the whole sub-route) and each stop at the
  // station nearest before the shortfall (not the best of the 5 km before it).
  const bool fewest_stops_;
  uint64_t iteration_ = 1;
  RoutePoint origin_;
  double current_soc_percent_;
  std::vector<size_t> remaining_;  // indices into the request's waypoints, in request order
  ChargePlan plan_;
  mutable std::vector<std::pair<uint32_t, size_t>> chargers_by_node_;  // (road node, charger), sorted
  mutable std::map<size_t, RequestedCharger> requested_;  // by waypoint index
  std::vector<size_t> warned_;  // charger waypoints whose missing stop was warned of
  std::map<uint32_t, bool> progress_from_;  // this iteration's progress checks, by the stop's road node
};

}  // namespace

ChargePlan plan_charge_stops_incrementally(const ChargePlanInputs& in) {
  IncrementalPlanner planner(in, false);
  ChargePlan plan = std::move(planner).run();
  if (!planner.hit_limit()) return plan;
  // A charger is placed once on a sub-route, at its nearest pass, and a stop is made at the best
  // station of the 5 km before the shortfall: a long tour that passes chargers again and again
  // finds them too early or too late and may run out of stops. Planned again with the chargers
  // placed on every leg and each stop as late as the battery allows, the tour is taken when it
  // ends within the limit.
  logger().info("{}", fmt::format("Charge planning hit max iterations ({}); planning again with the chargers placed "
                                  "on each leg and each stop at the latest station",
                                  kMaxChargePlanIterations));
  IncrementalPlanner again(in, true);
  ChargePlan per_leg = std::move(again).run();
  return again.hit_limit() || per_leg.failure ? plan : per_leg;
}

}  // namespace velor_router::grpc_service

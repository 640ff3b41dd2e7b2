// The PlanRouteV2 planner: prechecks, profile copies and inputs, the pass-1 route through every
// waypoint, then either the simple answer (no energy simulation or no chargers), or incremental
// charge planning and its final plan, or, when that fixed nothing, the pass-1 route without stops.

#include "velor_router/plan_route_v2.hpp"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cmath>
#include <span>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "charge_planning.hpp"
#include "velor_router/maneuver.hpp"
#include "velor_router/multi_leg.hpp"
#include "velor_router/order.hpp"
#include "velor_router/wire.hpp"
#include "velor_router/plan_response.hpp"
#include "velor_router/soc_forecast.hpp"
#include "velor_router/text.hpp"
#include "velor_router/trip_ends.hpp"
#include "zephrun_routing/geo.hpp"
#include "zephrun_routing/log.hpp"

namespace velor_router::grpc_service {

using soc_forecast::SimEdge;
using soc_forecast::SocForecastResult;
using zephrun_routing::graph::MappedGraph;
using zephrun_routing::profile::RoutingProfile;

namespace {

// set_plan_search_cache's switch: a router::CacheKey, or kNoPlanCache.
constexpr int kNoPlanCache = -1;
std::atomic<int> g_plan_cache_key{static_cast<int>(zephrun_routing::router::CacheKey::kFull)};
thread_local zephrun_routing::router::RouteCache::Figures t_last_plan_figures;

spdlog::logger& logger() {
  static spdlog::logger& l = zephrun_routing::log::get("velor_router::grpc_service");
  return l;
}

bool positive_finite(double v) { return std::isfinite(v) && v > 0.0; }

velor_router::PlanRouteResponse failure_answer(std::string message, velor_router::VelorRoutePrecheckFailure precheck) {
  velor_router::PlanRouteResponse r;
  r.set_success(false);
  r.set_message(std::move(message));
  r.set_precheck_failure(precheck);
  r.set_route_mode(velor_router::ROUTE_MODE_UNSPECIFIED);
  return r;
}

// Entry i of the leg-end distances; 0 past the end.
double leg_end(const std::vector<double>& ends, size_t i) { return i < ends.size() ? ends[i] : 0.0; }

// ---- Warnings on a plan's state of charge ---------------------------------------------------

std::string below_zero_warning(double distance_m) {
  return fmt::format("State of charge falls below 0% at {:.1f} km; the trip cannot be completed as planned",
                     distance_m / 1000.0);
}

// ---- Simple answer: one leg, no stops -------------------------------------------------------

velor_router::PlanRouteResponse simple_answer(const MappedGraph& graph, const velor_router::PlanRouteRequest& request,
                                              const MultiLegRoute& pass1, std::span<const SimEdge> sim,
                                              const PlanInputs& in) {
  const spine_plan::DistanceRouteResult& route = pass1.route;
  double time_s = route.time_s;
  double energy_wh = route.energy_wh;
  if (!sim.empty()) {
    time_s = 0.0;
    energy_wh = 0.0;
    for (const SimEdge& e : sim) {
      time_s += e.time_s;
      energy_wh += e.energy_wh;
    }
  }
  const double capacity_wh = in.capacity_kwh * 1000.0;
  const double arrival = in.start_soc_percent + energy_wh / capacity_wh * -100.0;

  velor_router::PlanRouteResponse r;
  r.set_success(true);
  r.set_message("ok");
  r.set_precheck_failure(velor_router::VelorRoutePrecheckNone);
  r.set_route_mode(velor_router::ROUTE_MODE_PLANNED);
  for (uint32_t node : route.nodes) {
    const auto [lat, lon] = graph.node_lat_lon(node);
    velor_router::LatLon* p = r.add_route_polyline();
    p->set_latitude(lat);
    p->set_longitude(lon);
  }
  r.set_total_distance_m(route.distance_m);
  r.set_total_time_s(time_s);
  r.set_total_energy_wh(energy_wh);
  r.set_arrival_soc_percent(arrival);

  velor_router::RouteLeg* leg = r.add_legs();
  leg->set_start_label("");
  leg->set_end_label(request.destination().label());
  leg->set_distance_m(route.distance_m);
  leg->set_time_s(time_s);
  leg->set_energy_wh(energy_wh);
  leg->set_departure_soc_percent(in.start_soc_percent);
  leg->set_arrival_soc_percent(arrival);

  auto add_sample = [&r](double distance_m, double soc_percent) {
    velor_router::SocSample* s = r.add_soc_profile();
    s->set_distance_m(distance_m);
    s->set_soc_percent(soc_percent);
  };
  add_sample(0.0, in.start_soc_percent);
  if (sim.empty()) {
    add_sample(route.distance_m, arrival);
  } else {
    const double start_wh = capacity_wh * in.start_soc_percent / 100.0;
    double distance_m = 0.0;
    double used_wh = 0.0;
    for (const SimEdge& e : sim) {
      distance_m += e.distance_m;
      used_wh += e.energy_wh;
      add_sample(distance_m, (start_wh - used_wh) / capacity_wh * 100.0);
    }
  }

  // With a battery model but no charger to plan with, the plan still says when the energy does not
  // last (the forecast's own texts where it has them).
  if (!sim.empty()) {
    if (arrival < in.reserve_percent)
      r.add_warnings(fmt::format("Arrival SOC {:.1f}% is below threshold {:.1f}%", arrival, in.reserve_percent));
    for (const velor_router::SocSample& s : r.soc_profile()) {
      if (s.soc_percent() < 0.0) {
        r.add_warnings(below_zero_warning(s.distance_m()));
        break;
      }
    }
  }

  for (velor_router::ElevationSample& e : build_elevation_profile(route.nodes, &graph))
    *r.add_elevation_profile() = std::move(e);
  for (uint32_t v : build_segment_speeds(route.nodes, &graph)) r.add_segment_max_speed_kmh(v);
  for (velor_router::ManeuverInstruction& m : maneuver::build_maneuvers(graph, route.nodes))
    *r.add_maneuvers() = std::move(m);
  for (int64_t id : route.osm_ids) r.add_osm_node_ids(id);
  return r;
}

// ---- Final plan: the fixed route, forecast once more with the fixed stops -------------------

velor_router::RouteViaWaypoint via_waypoint(const velor_router::PlanRouteWaypoint& w, double distance_along_m) {
  velor_router::RouteViaWaypoint v;
  v.set_label(w.label());
  v.set_distance_along_m(distance_along_m);
  v.set_latitude(w.latitude());
  v.set_longitude(w.longitude());
  return v;
}

// The forecast's stops take the user-requested flag of the fixed stop they stand for: the one fixed
// at the same place of the route (a charger may be an automatic stop in one place and the user's in
// another). A stop without a recorded place takes the flag its charger had when it was fixed (the
// last fixed stop of a charger decides).
void restore_user_requested(std::span<soc_forecast::PlannedChargeStop> final_stops,
                            std::span<const soc_forecast::PlannedChargeStop> fixed_stops) {
  std::unordered_map<int64_t, bool> by_charger;
  for (const soc_forecast::PlannedChargeStop& s : fixed_stops) by_charger[s.charger_id] = s.is_user_requested;
  for (soc_forecast::PlannedChargeStop& s : final_stops) {
    const auto same_place = std::find_if(fixed_stops.begin(), fixed_stops.end(), [&](const auto& fixed) {
      return s.route_index && fixed.route_index == s.route_index && fixed.charger_id == s.charger_id;
    });
    if (same_place != fixed_stops.end()) {
      s.is_user_requested = same_place->is_user_requested;
    } else if (const auto it = by_charger.find(s.charger_id); it != by_charger.end()) {
      s.is_user_requested = it->second;
    }
  }
}

void log_final_plan(double done_m, const SocForecastResult& forecast,
                    std::span<const velor_router::RouteViaWaypoint> vias) {
  const auto manual = std::count_if(forecast.stops.begin(), forecast.stops.end(),
                                    [](const soc_forecast::PlannedChargeStop& s) { return s.is_user_requested; });
  const auto automatic = static_cast<std::ptrdiff_t>(forecast.stops.size()) - manual;
  std::string via_list;
  for (const velor_router::RouteViaWaypoint& v : vias) {
    if (!via_list.empty()) via_list += ", ";
    via_list += fmt::format("'{}' @ {:.1f}km", v.label(), v.distance_along_m() / 1000.0);
  }
  logger().info("{}", fmt::format("Final plan: {:.1f} km, {} stops ({} manual + {} auto), arrival {:.1f}%, vias: [{}]",
                                  done_m / 1000.0, forecast.stops.size(), manual, automatic,
                                  forecast.arrival_soc_percent, via_list));
}

// The fixed stops as stations of the final route, each at the route node where it was fixed and at
// the distance driven to that node; a stop without a recorded place goes to the route node nearest
// to it.
std::vector<soc_forecast::RouteStation> place_fixed_stops(const MappedGraph& graph, std::span<const uint32_t> nodes,
                                                          std::span<const SimEdge> sim,
                                                          std::span<const soc_forecast::PlannedChargeStop> stops) {
  const std::vector<double> along = soc_forecast::driven_distances(sim);
  std::vector<soc_forecast::RouteStation> stations;
  stations.reserve(stops.size());
  for (const soc_forecast::PlannedChargeStop& stop : stops) {
    if (!stop.route_index || *stop.route_index >= nodes.size() || *stop.route_index >= along.size()) {
      for (soc_forecast::RouteStation& s : soc_forecast::reproject_charge_stops_onto_route(graph, nodes, {&stop, 1}))
        stations.push_back(std::move(s));
      continue;
    }
    const size_t i = *stop.route_index;
    const auto [lat, lon] = graph.node_lat_lon(nodes[i]);
    soc_forecast::RouteStation station;
    station.name = stop.name;
    station.display = stop.display;
    station.snap_node = stop.snap_node;
    station.distance_along_m = along[i];
    station.latitude = stop.latitude;
    station.longitude = stop.longitude;
    station.charger_id = stop.charger_id;
    station.power_kw = std::fmax(stop.power_kw, 0.05);
    station.offset_m = zephrun_routing::geo::haversine_m(lat, lon, stop.latitude, stop.longitude);
    station.route_index = i;
    stations.push_back(std::move(station));
  }
  soc_forecast::sort_along_route(stations);
  return stations;
}

// Stops the plan reaches below the reserve (no station before them could be reached above it), and
// where the battery runs empty.
std::vector<std::string> shortfall_warnings(const SocForecastResult& forecast, double reserve_percent) {
  std::vector<std::string> out;
  for (const soc_forecast::PlannedChargeStop& s : forecast.stops) {
    if (s.arrival_soc_percent < reserve_percent)
      out.push_back(fmt::format("Charge stop '{}' at {:.1f} km is reached with {:.1f}% state of charge, below the "
                                "reserve of {:.1f}%",
                                s.name, s.distance_along_m / 1000.0, s.arrival_soc_percent, reserve_percent));
  }
  if (const auto empty_at = soc_forecast::first_below_zero_m(forecast.soc_samples))
    out.push_back(below_zero_warning(*empty_at));
  return out;
}

// The via points and the destination that lie beyond where the battery runs empty.
std::vector<std::string> unreached_warnings(const velor_router::PlanRouteRequest& request, const ChargePlan& plan,
                                            const SocForecastResult& forecast) {
  std::vector<std::string> out;
  const std::optional<double> empty_at = soc_forecast::first_below_zero_m(forecast.soc_samples);
  if (!empty_at) return out;
  for (const PassedVia& p : plan.passed_vias) {
    if (!(p.distance_m > *empty_at)) continue;
    out.push_back(fmt::format("Via point '{}' at {:.1f} km cannot be reached: the battery runs empty at {:.1f} km",
                              request.waypoints(static_cast<int>(p.waypoint)).label(), p.distance_m / 1000.0,
                              *empty_at / 1000.0));
  }
  out.push_back(fmt::format("The destination cannot be reached: the battery runs empty at {:.1f} km",
                            *empty_at / 1000.0));
  return out;
}

velor_router::PlanRouteResponse final_plan_answer(const MappedGraph& graph, const RoutingProfile& simulation,
                                                  const velor_router::PlanRouteRequest& request, const PlanInputs& in,
                                                  ChargePlan plan) {
  spine_plan::DistanceRouteResult route;
  route.osm_ids = std::move(plan.osm_ids);
  route.nodes = std::move(plan.nodes);

  const std::vector<SimEdge> sim = soc_forecast::build_sim_edges(graph, route.nodes, simulation);
  const std::vector<soc_forecast::RouteStation> stations = place_fixed_stops(graph, route.nodes, sim, plan.stops);
  // The stops are the plan's, each where it was fixed; a stop that no station could be reached
  // before above the reserve stays in the plan (with a warning) rather than ending it.
  soc_forecast::SocForecastParams params{in.capacity_kwh, in.start_soc_percent, in.reserve_percent,
                                         in.target_percent};
  params.keep_manual_stops = true;
  SocForecastResult forecast = soc_forecast::forecast_soc(params, sim, {}, stations);
  restore_user_requested(forecast.stops, plan.stops);

  for (std::string& w : shortfall_warnings(forecast, in.reserve_percent)) forecast.warnings.push_back(std::move(w));
  for (std::string& w : plan.warnings) forecast.warnings.push_back(std::move(w));
  if (plan.ended_without_progress) {
    for (std::string& w : unreached_warnings(request, plan, forecast)) forecast.warnings.push_back(std::move(w));
  }
  if (plan.failure)
    forecast.warnings.push_back(
        fmt::format("Re-route failed mid-plan ({}); showing best-effort partial route. Recalculate.", *plan.failure));

  std::stable_sort(plan.passed_vias.begin(), plan.passed_vias.end(), [](const PassedVia& a, const PassedVia& b) {
    return less_nan_last(a.distance_m, b.distance_m);
  });
  std::vector<velor_router::RouteViaWaypoint> vias;
  vias.reserve(plan.passed_vias.size());
  for (const PassedVia& p : plan.passed_vias)
    vias.push_back(via_waypoint(request.waypoints(static_cast<int>(p.waypoint)), p.distance_m));

  log_final_plan(plan.done_m, forecast, vias);

  velor_router::PlanRouteResponse r = build_forecast_response(route, graph, forecast);
  r.clear_via_waypoints();
  for (velor_router::RouteViaWaypoint& v : vias) *r.add_via_waypoints() = std::move(v);
  return r;
}

// ---- Fallback: charge planning fixed nothing, the pass-1 route without stops ----------------

velor_router::PlanRouteResponse pass1_answer(const MappedGraph& graph, const velor_router::PlanRouteRequest& request,
                                             const MultiLegRoute& pass1, const PlanInputs& in, ChargePlan plan) {
  logger().info("{}", "Incremental planning produced no geometry; falling back to pass-1 plan");

  SocForecastResult forecast;
  forecast.soc_samples = {{0.0, in.start_soc_percent}, {pass1.route.distance_m, in.start_soc_percent}};
  forecast.warnings = std::move(plan.warnings);
  if (plan.failure)
    forecast.warnings.push_back(
        fmt::format("Charge planning failed ({}); showing direct route without stops.", *plan.failure));
  forecast.arrival_soc_percent = in.start_soc_percent;
  forecast.total_energy_wh = pass1.route.energy_wh;
  forecast.total_time_s = pass1.route.time_s;
  forecast.total_distance_m = pass1.route.distance_m;

  velor_router::PlanRouteResponse r = build_forecast_response(pass1.route, graph, forecast);
  r.clear_via_waypoints();
  for (int i = 0; i < request.waypoints_size(); ++i) {
    const velor_router::PlanRouteWaypoint& w = request.waypoints(i);
    if (is_charger_waypoint(w)) continue;
    *r.add_via_waypoints() = via_waypoint(w, leg_end(pass1.leg_end_distances_m, static_cast<size_t>(i)));
  }
  return r;
}

// The answer on the pass-1 route: the simple answer without energy simulation or chargers, else
// the charge plan's, or the pass-1 route without stops when charge planning fixed nothing.
velor_router::PlanRouteResponse plan_on_pass1(const MappedGraph& graph, const MultiLegRoute& pass1,
                                              const ChargePlanInputs& loop_inputs) {
  const velor_router::PlanRouteRequest& request = loop_inputs.request;
  const PlanInputs& inputs = loop_inputs.inputs;
  const RoutingProfile& simulation = loop_inputs.simulation_profile;
  const std::vector<SimEdge> sim = soc_forecast::build_sim_edges(graph, pass1.route.nodes, simulation);
  if (sim.empty() || loop_inputs.spine.chargers.empty()) return simple_answer(graph, request, pass1, sim, inputs);
  ChargePlan plan = plan_charge_stops_incrementally(loop_inputs);
  if (!plan.nodes.empty()) return final_plan_answer(graph, simulation, request, inputs, std::move(plan));
  return pass1_answer(graph, request, pass1, inputs, std::move(plan));
}

}  // namespace

// ---- Inputs ---------------------------------------------------------------------------------

RoutingProfile routing_profile_for_request(const RoutingProfile& service_profile,
                                           const velor_router::PlanRouteRequest& request) {
  RoutingProfile copy = service_profile;
  if (!request.has_toll_avoidance()) return copy;
  // The map arrives in no particular order; applying it sorted by key makes keys that upper-case
  // to the same code ("de", "De") resolve the same way on every call.
  std::vector<std::pair<std::string, bool>> entries(request.toll_avoidance().avoid_tolls().begin(),
                                                    request.toll_avoidance().avoid_tolls().end());
  std::sort(entries.begin(), entries.end());
  zephrun_routing::profile::TollAvoid& avoid = zephrun_routing::profile::toll_avoid(copy);
  for (const auto& [country, on] : entries) avoid.set(text::to_upper_full(country), on);
  return copy;
}

RoutingProfile simulation_profile_for_request(const RoutingProfile& routing_profile,
                                              const velor_router::PlanRouteRequest& request) {
  RoutingProfile copy = routing_profile;
  if (auto* ev = std::get_if<zephrun_routing::profile::EvProfile>(&copy)) {
    if (positive_finite(request.plan_max_speed_kmh()))
      ev->speed_cap = static_cast<float>(request.plan_max_speed_kmh());
    if (positive_finite(request.learned_energy_scale())) ev->energy_scale = request.learned_energy_scale();
    if (positive_finite(request.learned_uphill_energy_factor()))
      ev->uphill_factor = request.learned_uphill_energy_factor();
    if (positive_finite(request.learned_downhill_energy_factor()))
      ev->downhill_factor = request.learned_downhill_energy_factor();
  }
  return copy;
}

PlanInputs plan_inputs(const std::optional<VehicleChargeInfo>& charge_info, const velor_router::PlanRouteRequest& request,
                       std::optional<double> telemetry_soc_percent) {
  PlanInputs in;

  // A capacity of 0, below 0 or not finite would make every state of charge infinite or NaN.
  if (charge_info && positive_finite(charge_info->battery_capacity_kwh))
    in.capacity_kwh = charge_info->battery_capacity_kwh;
  else if (request.has_vehicle_config() && positive_finite(request.vehicle_config().battery_capacity_kwh()))
    in.capacity_kwh = request.vehicle_config().battery_capacity_kwh();

  if (positive_finite(request.initial_soc_percent()))
    in.start_soc_percent = request.initial_soc_percent();
  else if (telemetry_soc_percent && std::isfinite(*telemetry_soc_percent))
    in.start_soc_percent = *telemetry_soc_percent;

  if (charge_info) {
    if (charge_info->min_charge_kwh && std::isfinite(*charge_info->min_charge_kwh))
      in.reserve_percent = static_cast<double>(*charge_info->min_charge_kwh) / in.capacity_kwh * 100.0;
    if (std::isfinite(charge_info->charge_target_pct))
      in.target_percent = static_cast<double>(charge_info->charge_target_pct) * 100.0;
    in.vehicle_plugs = charge_info->plug_types;
    if (charge_info->max_charge_power_kw && !std::isnan(*charge_info->max_charge_power_kw))
      in.power_cap_kw = charge_info->max_charge_power_kw;
  }
  return in;
}

std::optional<std::string> non_finite_coordinate(const velor_router::PlanRouteRequest& request) {
  auto finite = [](double lat, double lon) { return std::isfinite(lat) && std::isfinite(lon); };
  const auto& position = request.current_position();
  if (!finite(position.latitude(), position.longitude()))
    return "current_position latitude and longitude must be finite numbers";
  const auto& destination = request.destination();
  if (!finite(destination.latitude(), destination.longitude()))
    return "destination latitude and longitude must be finite numbers";
  for (int i = 0; i < request.waypoints_size(); ++i)
    if (!finite(request.waypoints(i).latitude(), request.waypoints(i).longitude()))
      return fmt::format("waypoint {} latitude and longitude must be finite numbers", i);
  return std::nullopt;
}

// ---- The planner ----------------------------------------------------------------------------

void set_plan_search_cache(std::optional<zephrun_routing::router::CacheKey> key) {
  g_plan_cache_key.store(key ? static_cast<int>(*key) : kNoPlanCache, std::memory_order_relaxed);
}

zephrun_routing::router::RouteCache::Figures last_plan_search_figures() { return t_last_plan_figures; }

velor_router::PlanRouteResponse VelorRouterGrpc::do_plan_route_v2(const velor_router::PlanRouteRequest& request,
                                                                  zephrun_routing::CancelToken cancel) const {
  zephrun_routing::router::RouteCache::Figures figures;
  velor_router::PlanRouteResponse r = plan_route_v2_unchecked(request, cancel, figures);
  t_last_plan_figures = figures;
  // The final forecast says again what the last sub-route's forecast said, and other steps may
  // warn of the same thing: each warning once, where it is first said.
  drop_repeated_warnings(r);
  // Values of the request that are finite but far out of range (an energy factor of 1e82, a battery
  // of 1e-300 kWh) can still overflow the plan's arithmetic. A plan is only answered as a success
  // when every number in it is finite.
  if (r.success()) {
    if (const auto* field = wire::first_non_finite_field(r)) {
      r = failure_answer(fmt::format("the plan's {} is not a finite number; the request's battery, state of "
                                     "charge or energy factors are out of range",
                                     field->name()),
                         velor_router::VelorRoutePrecheckNone);
    }
  }
  if (!r.success()) {
    // One line whatever the reason holds.
    std::string reason = r.message();
    std::replace_if(reason.begin(), reason.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
    logger().info("PlanRouteV2 failed: {}", reason);
  }
  return r;
}

velor_router::PlanRouteResponse VelorRouterGrpc::plan_route_v2_unchecked(
    const velor_router::PlanRouteRequest& request, zephrun_routing::CancelToken cancel,
    zephrun_routing::router::RouteCache::Figures& figures) const {
  if (!request.has_current_position())
    return failure_answer("missing current_position", velor_router::VelorRoutePrecheckGpsMissingOrStale);
  if (!request.has_destination()) return failure_answer("missing destination", velor_router::VelorRoutePrecheckNone);
  if (auto bad = non_finite_coordinate(request)) return failure_answer(*bad, velor_router::VelorRoutePrecheckNone);

  const RoutingProfile routing = routing_profile_for_request(*profile, request);
  // Pass 1, every iteration and the ways to the chargers search under this one profile: one cache
  // of route searches serves them all and goes with the plan.
  std::optional<zephrun_routing::router::RouteCache> cache;
  if (const auto key = g_plan_cache_key.load(std::memory_order_relaxed); key != kNoPlanCache && spine != nullptr)
    cache.emplace(spine->graph, routing, static_cast<zephrun_routing::router::CacheKey>(key));
  struct KeepFigures {
    const std::optional<zephrun_routing::router::RouteCache>& cache;
    zephrun_routing::router::RouteCache::Figures& figures;
    ~KeepFigures() {
      if (cache) figures = cache->figures();
    }
  } keep_figures{cache, figures};
  const zephrun_routing::router::SearchContext search(cancel, cache ? &*cache : nullptr);

  const auto& position = request.current_position();
  const auto& destination = request.destination();
  std::vector<RoutePoint> vias;
  vias.reserve(static_cast<size_t>(request.waypoints_size()));
  for (const velor_router::PlanRouteWaypoint& w : request.waypoints())
    vias.push_back(RoutePoint{w.latitude(), w.longitude(), std::nullopt});
  auto pass1 = route_multi_leg(spine.get(), RoutePoint{position.latitude(), position.longitude(), std::nullopt}, vias,
                               routing, spine_min_trip_km, destination.latitude(), destination.longitude(), search);
  if (!pass1) return failure_answer(pass1.error().alternate(), velor_router::VelorRoutePrecheckNone);
  assert(spine != nullptr);  // a route needs the routing context
  const MappedGraph& graph = spine->graph;

  const std::optional<double> telemetry_soc =
      telemetry ? std::optional<double>(telemetry->snapshot().soc_percent) : std::nullopt;
  const PlanInputs inputs = plan_inputs(vehicle_charge_info, request, telemetry_soc);
  const RoutingProfile simulation = simulation_profile_for_request(routing, request);

  ChargePlanInputs loop_inputs{*spine, routing, simulation, spine_min_trip_km, request, inputs};
  loop_inputs.cancel = cancel;
  loop_inputs.route_cache = search.cache;
  velor_router::PlanRouteResponse r = plan_on_pass1(graph, *pass1, loop_inputs);
  // What the route does at the request's own points comes first: it holds for every plan.
  std::vector<std::string> warnings = trip_end_warnings(graph, request, *pass1);
  if (!warnings.empty()) {
    for (std::string& w : *r.mutable_warnings()) warnings.push_back(std::move(w));
    r.clear_warnings();
    for (std::string& w : warnings) r.add_warnings(std::move(w));
  }
  return r;
}

}  // namespace velor_router::grpc_service

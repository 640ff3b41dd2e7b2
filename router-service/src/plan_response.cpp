/*
 * Turns a planned route and its state-of-charge forecast into a PlanRouteResponse.
 * build_forecast_response takes the totals, legs, charge stops, SOC profile and warnings from the
 * forecast. It takes the polyline and OSM ids from the route's nodes. It then adds elevation
 * samples, maneuvers and per-hop maximum speeds, found from the graph edge between each pair of
 * consecutive nodes. drop_repeated_warnings is a separate pass over a finished response.
 */
#include "velor_router/plan_response.hpp"

#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "spine_overlay/path.hpp"
#include "velor_router/maneuver.hpp"

namespace velor_router::grpc_service {

using zephrun_routing::graph::MappedGraph;

namespace {

// A start sample is taken again once this many metres of route lie behind the last sample.
constexpr double kElevationSampleGapM = 200.0;
// Below any real road, so that the first elevated edge always gets its start sample.
constexpr double kNoSampleYet = -500.0;

// Writes one point per route node, in node order, so the polyline has exactly as many entries as
// the route has nodes.
void fill_polyline(velor_router::PlanRouteResponse& out, const MappedGraph& graph, std::span<const uint32_t> nodes) {
  out.mutable_route_polyline()->Reserve(static_cast<int>(nodes.size()));
  for (const uint32_t n : nodes) {
    const auto [lat, lon] = graph.node_lat_lon(n);
    velor_router::LatLon* p = out.add_route_polyline();
    p->set_latitude(static_cast<double>(lat));
    p->set_longitude(static_cast<double>(lon));
  }
}

// Writes one leg per forecast segment, in the forecast's order.
void fill_legs(velor_router::PlanRouteResponse& out, std::span<const soc_forecast::ForecastSegment> segments) {
  for (const soc_forecast::ForecastSegment& s : segments) {
    velor_router::RouteLeg* leg = out.add_legs();
    leg->set_distance_m(s.distance_m);
    leg->set_time_s(s.time_s);
    leg->set_energy_wh(s.energy_wh);
    leg->set_departure_soc_percent(s.start_soc_percent);
    leg->set_arrival_soc_percent(s.end_soc_percent);
    // The labels stay empty: a forecast segment runs between stops, not between waypoints.
  }
}

// Copies each planned stop field by field, keeping the forecast's stop order; the stored power and
// display values are passed through unchanged.
void fill_charge_stops(velor_router::PlanRouteResponse& out, std::span<const soc_forecast::PlannedChargeStop> stops) {
  for (const soc_forecast::PlannedChargeStop& s : stops) {
    velor_router::ChargeStop* stop = out.add_charge_stops();
    stop->set_latitude(s.latitude);
    stop->set_longitude(s.longitude);
    stop->set_station_label(s.name);
    stop->set_station_id(s.charger_id);
    stop->set_arrival_soc_percent(s.arrival_soc_percent);
    stop->set_departure_soc_percent(s.departure_soc_percent);
    stop->set_charge_time_s(s.charge_time_s);
    stop->set_charge_energy_kwh(s.charge_energy_kwh);
    stop->set_is_user_requested(s.is_user_requested);
    stop->set_distance_along_m(s.distance_along_m);
    stop->set_station_plug_power_kw(s.power_kw);
    stop->set_station_plug_display(s.display);
  }
}

void fill_soc_profile(velor_router::PlanRouteResponse& out, std::span<const soc_forecast::SocSample> samples) {
  for (const soc_forecast::SocSample& s : samples) {
    velor_router::SocSample* sample = out.add_soc_profile();
    sample->set_distance_m(s.distance_m);
    sample->set_soc_percent(s.soc_percent);
  }
}

}  // namespace

// Always marks the answer as a success in planned mode; problems found by the forecast reach the
// client only through the warnings list.
velor_router::PlanRouteResponse build_forecast_response(const spine_plan::DistanceRouteResult& route,
                                                        const MappedGraph& graph,
                                                        const soc_forecast::SocForecastResult& forecast) {
  velor_router::PlanRouteResponse out;
  out.set_success(true);
  out.set_message("ok");
  out.set_precheck_failure(velor_router::VelorRoutePrecheckNone);
  out.set_route_mode(velor_router::ROUTE_MODE_PLANNED);
  fill_polyline(out, graph, route.nodes);
  // The forecast's totals include the charge times; the route's own measures are not used.
  out.set_total_distance_m(forecast.total_distance_m);
  out.set_total_time_s(forecast.total_time_s);
  out.set_total_energy_wh(forecast.total_energy_wh);
  out.set_arrival_soc_percent(forecast.arrival_soc_percent);
  fill_legs(out, forecast.segments);
  fill_charge_stops(out, forecast.stops);
  fill_soc_profile(out, forecast.soc_samples);
  out.mutable_osm_node_ids()->Add(route.osm_ids.begin(), route.osm_ids.end());
  for (const std::string& w : forecast.warnings) out.add_warnings(w);
  for (velor_router::ElevationSample& s : build_elevation_profile(route.nodes, &graph)) {
    *out.add_elevation_profile() = std::move(s);
  }
  for (velor_router::ManeuverInstruction& m : velor_router::maneuver::build_maneuvers(graph, route.nodes)) {
    *out.add_maneuvers() = std::move(m);
  }
  const std::vector<uint32_t> speeds = build_segment_speeds(route.nodes, &graph);
  out.mutable_segment_max_speed_kmh()->Add(speeds.begin(), speeds.end());
  return out;
}

// Returns nothing without a graph or with fewer than two nodes. Example with 150 m elevated edges:
// the first edge samples (0, from) and (150, to). The second edge only samples (300, to), because
// 150 − 150 < 200. If an unelevated edge then covers 300–600, the next elevated edge gets a start
// sample at 600, because 600 − 300 ≥ 200.
std::vector<velor_router::ElevationSample> build_elevation_profile(std::span<const uint32_t> route_nodes,
                                                                  const MappedGraph* graph) {
  std::vector<velor_router::ElevationSample> out;
  if (graph == nullptr || route_nodes.size() < 2) return out;
  auto push = [&out](double distance_m, float elevation_m) {
    velor_router::ElevationSample& s = out.emplace_back();
    s.set_distance_m(distance_m);
    s.set_elevation_m(static_cast<double>(elevation_m));
  };
  double s = 0.0;  // metres along the route
  double last = kNoSampleYet;
  for (size_t i = 1; i < route_nodes.size(); ++i) {
    const auto idx = spine_overlay::path::hop_edge(*graph, route_nodes[i - 1], route_nodes[i]);
    if (!idx) continue;  // a hop without an edge has no length
    const zephrun_routing::graph::EdgeCore e = graph->edge_core(*idx);
    // Edges without elevation still advance the distance, so later samples keep their true
    // position along the route.
    if (!e.has_elevation) {
      s += static_cast<double>(e.length_m);
      continue;
    }
    // A start sample is skipped when it would sit close behind the previous end sample, since both
    // describe nearly the same place.
    if (s - last >= kElevationSampleGapM) push(s, e.elev_from_m);
    s += static_cast<double>(e.length_m);
    push(s, e.elev_to_m);
    last = s;
  }
  return out;
}

// Yields one entry per hop, so n nodes give n − 1 speeds aligned with the hops; a hop with no edge
// reports 0.
std::vector<uint32_t> build_segment_speeds(std::span<const uint32_t> route_nodes, const MappedGraph* graph) {
  std::vector<uint32_t> out;
  if (graph == nullptr || route_nodes.size() < 2) return out;
  out.reserve(route_nodes.size() - 1);
  for (size_t i = 1; i < route_nodes.size(); ++i) {
    const auto idx = spine_overlay::path::hop_edge(*graph, route_nodes[i - 1], route_nodes[i]);
    out.push_back(idx ? uint32_t{graph->edge_core(*idx).maxspeed_kmh} : 0u);
  }
  return out;
}

// Fewer than two warnings cannot contain a repeat, so the rebuild is skipped.
void drop_repeated_warnings(velor_router::PlanRouteResponse& response) {
  if (response.warnings_size() < 2) return;
  std::unordered_set<std::string> said;
  google::protobuf::RepeatedPtrField<std::string> kept;
  // insert().second is true only the first time a text is met, so later copies are dropped and
  // first-seen order is kept.
  for (std::string& w : *response.mutable_warnings())
    if (said.insert(w).second) kept.Add(std::move(w));
  // The swap puts the kept list into the response; the moved-from originals end up in the local
  // and are discarded with it.
  response.mutable_warnings()->Swap(&kept);
}

}  // namespace velor_router::grpc_service

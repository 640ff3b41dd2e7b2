#include "velor_router/spine_plan.hpp"

#include <cmath>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "spine_overlay/snapping.hpp"
#include "spine_overlay/spine_route.hpp"
#include "spine_overlay/path.hpp"
#include "spine_overlay/stitch.hpp"
#include "zephrun_routing/geo.hpp"
#include "zephrun_routing/router.hpp"

namespace velor_router::spine_plan {

using zephrun_routing::Error;
using zephrun_routing::Result;
using zephrun_routing::graph::MappedGraph;
using zephrun_routing::profile::RoutingProfile;

double trip_km(double start_lat, double start_lon, double end_lat, double end_lon) {
  using zephrun_routing::geo::kDegToRad;
  const double dlat = (end_lat - start_lat) * kDegToRad;
  const double dlon = (end_lon - start_lon) * kDegToRad;
  const double s_lat = std::sin(dlat / 2.0);
  const double s_lon = std::sin(dlon / 2.0);
  const double a = s_lat * s_lat + std::cos(start_lat * kDegToRad) * std::cos(end_lat * kDegToRad) * s_lon * s_lon;
  return 2.0 * std::asin(std::sqrt(a)) * zephrun_routing::geo::kEarthRadiusM / 1000.0;
}

Result<DistanceRouteResult> choose_route(Result<DistanceRouteResult> spine, std::optional<DistanceRouteResult> direct) {
  if (!direct) return spine;
  if (!spine.ok()) return std::move(*direct);
  if (direct->cost < spine->cost) return std::move(*direct);
  return spine;
}

namespace {

// The global-graph node of a route end: its hint, else the nearest routable node within the snap
// radius. `which` is "start" or "end".
Result<uint32_t> resolve_end(const MappedGraph& graph, std::optional<uint32_t> hint, double lat, double lon,
                             std::string_view which) {
  if (hint) {
    // A hint comes from an earlier route on this graph; anything else must not reach the searches.
    if (*hint >= graph.node_count()) {
      return Error(fmt::format("{} node hint {} is not a node of the global graph ({} nodes)", which, *hint,
                               graph.node_count()));
    }
    return *hint;
  }
  // NaN or infinite coordinates find no node.
  if (auto node = spine_overlay::snap_global_routable(graph, lat, lon, kSnapRadiusM)) return *node;
  return Error(fmt::format("spine-first: no routable global-graph node within {:.0f} m of {}", kSnapRadiusM, which));
}

DistanceRouteResult from_spine(spine_overlay::SpineRouteResult&& r) {
  return {std::move(r.osm_ids), std::move(r.nodes), r.distance_m, r.cost, r.energy_wh, r.time_s};
}

Result<DistanceRouteResult> try_route_spine_first(const spine::SpineRoutingContext& context,
                                                  const RoutingProfile& profile, uint32_t start, uint32_t end,
                                                  uint64_t max_steps, zephrun_routing::router::SearchContext search,
                                                  std::optional<uint32_t> approach_node) {
  auto route = spine_overlay::try_spine_global_route(context.graph, context.overlay, profile, start, end, max_steps,
                                                     search, approach_node);
  if (!route) return std::move(route).error();
  return from_spine(std::move(route).value());
}

// The direct search on the global graph with its own step budget; nothing when it fails.
std::optional<DistanceRouteResult> try_route_direct(const MappedGraph& graph, const RoutingProfile& profile,
                                                    uint32_t start, uint32_t end,
                                                    const zephrun_routing::router::SearchContext& search,
                                                    std::optional<uint32_t> approach_node) {
  const std::optional<int64_t> approach =
      approach_node ? std::optional<int64_t>(graph.node_osm_id(*approach_node)) : std::nullopt;
  auto route = zephrun_routing::router::find_route(search, graph, start, end, profile, kDirectSearchMaxSteps, approach);
  if (!route) return std::nullopt;
  DistanceRouteResult out;
  out.nodes = std::move(route.value().path);
  out.osm_ids.reserve(out.nodes.size());
  for (uint32_t n : out.nodes) out.osm_ids.push_back(graph.node_osm_id(n));
  const spine_overlay::path::PathMeasures measures = spine_overlay::path::measure_path(graph, out.nodes, profile);
  out.distance_m = measures.distance_m;
  out.cost = route.value().cost;
  out.energy_wh = measures.energy_wh;
  out.time_s = measures.time_s;
  return out;
}

// Whether a path entered from `approach_node` may drive its first turn.
bool first_turn_allowed(const MappedGraph& graph, std::optional<uint32_t> approach_node,
                        const std::vector<uint32_t>& nodes) {
  return !approach_node || nodes.size() < 2 ||
         spine_overlay::stitch::turn_allowed(graph, *approach_node, nodes[0], nodes[1]);
}

// The route between two resolved nodes: the spine route and, below the trip length threshold, the
// direct route, the cheaper kept.
Result<DistanceRouteResult> route_between(const spine::SpineRoutingContext& context, const RoutingProfile& profile,
                                          uint32_t start, uint32_t end, double km, uint64_t max_steps,
                                          const zephrun_routing::router::SearchContext& search,
                                          std::optional<uint32_t> approach_node) {
  Result<DistanceRouteResult> spine = try_route_spine_first(context, profile, start, end, max_steps, search,
                                                            approach_node);
  // Each search enters the start from the approach; an attempt whose first turn is still forbidden
  // (an approach the graph has no road from) counts as failed.
  if (spine.ok() && !first_turn_allowed(context.graph, approach_node, spine->nodes)) {
    spine = Error("spine route turns where the turn restrictions forbid it");
  }
  // NaN km (a hinted end with unusable coordinates) is not below the threshold either.
  if (!(km < kDirectSearchMaxTripKm)) return spine;
  if (search.cancelled()) return Error(std::string(zephrun_routing::kCancelledText));
  std::optional<DistanceRouteResult> direct =
      try_route_direct(context.graph, profile, start, end, search, approach_node);
  if (direct && !first_turn_allowed(context.graph, approach_node, direct->nodes)) direct.reset();
  return choose_route(std::move(spine), std::move(direct));
}

// ---- Ends cut off from the public roads -----------------------------------------------------

std::optional<uint32_t> nearest_public_road_node(const MappedGraph& graph, double lat, double lon) {
  const auto found = graph.find_nearest(lat, lon, kSnapRadiusM,
                                        [&graph](uint32_t node) { return graph.in_public_component(node); });
  if (!found) return std::nullopt;
  return found->node;
}

}  // namespace

std::optional<uint32_t> public_road_end(const MappedGraph& graph, uint32_t end, double lat, double lon) {
  if (graph.in_public_component(end)) return std::nullopt;
  return nearest_public_road_node(graph, lat, lon);
}

Result<DistanceRouteResult> plan_route_extras_with_hints(const RoutingProfile& profile, uint64_t max_steps,
                                                         const spine::SpineRoutingContext* context,
                                                         std::optional<uint32_t> start_node_hint,
                                                         std::optional<uint32_t> end_node_hint, double start_lat,
                                                         double start_lon, double end_lat, double end_lon,
                                                         double /*spine_min_trip_km*/,
                                                         zephrun_routing::router::SearchContext search,
                                                         const LegOptions& options) {
  if (context == nullptr) {
    return Error("no spine routing context loaded (--spine-global-graph + --spine-overlay required)");
  }
  const MappedGraph& graph = context->graph;
  const double km = trip_km(start_lat, start_lon, end_lat, end_lon);

  // Both attempts resolve an end by the same rule, so each end is resolved once. An end that
  // cannot be resolved fails both attempts, and the spine attempt's error is the one returned.
  Result<uint32_t> start = resolve_end(graph, start_node_hint, start_lat, start_lon, "start");
  if (!start) return std::move(start).error();
  Result<uint32_t> end = resolve_end(graph, end_node_hint, end_lat, end_lon, "end");
  if (!end) return std::move(end).error();

  Result<DistanceRouteResult> routed =
      route_between(*context, profile, *start, *end, km, max_steps, search, options.approach_node);
  if (routed.ok() || search.cancelled()) return routed;

  // A snapped end whose node the public roads do not reach, or cannot be left by without private
  // roads: once more from, or to, the nearest node of the public road network.
  const std::optional<uint32_t> public_start =
      start_node_hint ? std::nullopt : public_road_end(graph, *start, start_lat, start_lon);
  const std::optional<uint32_t> public_end =
      end_node_hint ? std::nullopt : public_road_end(graph, *end, end_lat, end_lon);
  if (!public_start && !public_end) return routed;
  Result<DistanceRouteResult> moved = route_between(*context, profile, public_start.value_or(*start),
                                                    public_end.value_or(*end), km, max_steps, search,
                                                    options.approach_node);
  if (!moved) return routed;
  moved->start_moved = public_start.has_value();
  moved->end_moved = public_end.has_value();
  return moved;
}

}  // namespace velor_router::spine_plan

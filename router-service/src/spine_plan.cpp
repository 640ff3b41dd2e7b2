#include "velor_router/spine_plan.hpp"

#include <cmath>
#include <string_view>
#include <unordered_set>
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

// ---- Ends on private roads -----------------------------------------------------------------

// Whether private roads keep the route search from reaching `node` from the roads open to traffic.
// The search uses roads of access classes 0 to 3 anywhere, but a private road (class 4) only with
// an end in the private island of one of its two ends, and that island grows over out-edges only:
// the node at the start of a one-way private road is not in the island of the node it leads to,
// so the road is refused. The walk goes backwards over the private roads the search admits into
// `node`; no open road into any node it reaches and at least one private road refused is a blocked
// node. A walk that reaches kIslandMaxNodes nodes counts as not blocked. (A start is never kept
// in: every private road out of its island is admitted.)
bool entry_blocked_by_private_roads(const MappedGraph& graph, uint32_t node) {
  namespace router = zephrun_routing::router;
  constexpr uint8_t kPrivate = 4;
  const router::PrivateIsland island = router::private_island_from(graph, node);
  std::vector<uint32_t> stack{node};
  std::unordered_set<uint32_t> seen{node};
  bool refused = false;
  while (!stack.empty()) {
    if (seen.size() >= router::kIslandMaxNodes) return false;
    const uint32_t u = stack.back();
    stack.pop_back();
    const auto row = graph.in_edges(u);
    for (uint32_t i = 0; i < row.size(); ++i) {
      const uint32_t source = row[i].source;
      const uint8_t access = graph.edge_core(row[i].edge).access;
      if (access < kPrivate) return false;
      if (access != kPrivate) continue;
      if (!island.contains(u) && !island.contains(source)) {
        refused = true;
      } else if (seen.insert(source).second) {
        stack.push_back(source);
      }
    }
  }
  return refused;
}

// The nearest node of the main component within the snap radius that a public road (access class
// 0) leads to.
std::optional<uint32_t> snap_to_public_road(const MappedGraph& graph, double lat, double lon) {
  auto public_road_ends_here = [&](uint32_t node) {
    if (!graph.in_main_component(node)) return false;
    const auto row = graph.in_edges(node);
    for (uint32_t i = 0; i < row.size(); ++i)
      if (graph.edge_core(row[i].edge).access == 0) return true;
    return false;
  };
  const auto found = graph.find_nearest(lat, lon, kSnapRadiusM, public_road_ends_here);
  if (!found) return std::nullopt;
  return found->node;
}

}  // namespace

std::optional<uint32_t> public_road_end(const MappedGraph& graph, uint32_t end, double lat, double lon) {
  if (!entry_blocked_by_private_roads(graph, end)) return std::nullopt;
  return snap_to_public_road(graph, lat, lon);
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

  // A snapped end on a private road the search cannot get into: once more to the nearest public
  // road.
  if (end_node_hint) return routed;
  const std::optional<uint32_t> public_end = public_road_end(graph, *end, end_lat, end_lon);
  if (!public_end) return routed;
  Result<DistanceRouteResult> moved =
      route_between(*context, profile, *start, *public_end, km, max_steps, search, options.approach_node);
  if (!moved) return routed;
  moved->end_moved = true;
  return moved;
}

}  // namespace velor_router::spine_plan

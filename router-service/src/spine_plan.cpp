#include "velor_router/spine_plan.hpp"

#include <cmath>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "spine_overlay/snapping.hpp"
#include "spine_overlay/spine_route.hpp"
#include "spine_overlay/path.hpp"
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
                                                  uint64_t max_steps, zephrun_routing::router::SearchContext search) {
  auto route =
      spine_overlay::try_spine_global_route(context.graph, context.overlay, profile, start, end, max_steps, search);
  if (!route) return std::move(route).error();
  return from_spine(std::move(route).value());
}

// The direct search on the global graph with its own step budget; nothing when it fails.
std::optional<DistanceRouteResult> try_route_direct(const MappedGraph& graph, const RoutingProfile& profile,
                                                    uint32_t start, uint32_t end,
                                                    const zephrun_routing::router::SearchContext& search) {
  auto route =
      zephrun_routing::router::find_route(search, graph, start, end, profile, kDirectSearchMaxSteps, std::nullopt);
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

}  // namespace

Result<DistanceRouteResult> plan_route_extras_with_hints(const RoutingProfile& profile, uint64_t max_steps,
                                                         const spine::SpineRoutingContext* context,
                                                         std::optional<uint32_t> start_node_hint,
                                                         std::optional<uint32_t> end_node_hint, double start_lat,
                                                         double start_lon, double end_lat, double end_lon,
                                                         double /*spine_min_trip_km*/,
                                                         zephrun_routing::router::SearchContext search) {
  if (context == nullptr) {
    return Error("no spine routing context loaded (--spine-global-graph + --spine-overlay required)");
  }
  const double km = trip_km(start_lat, start_lon, end_lat, end_lon);

  // Both attempts resolve an end by the same rule, so each end is resolved once. An end that
  // cannot be resolved fails both attempts, and the spine attempt's error is the one returned.
  Result<uint32_t> start = resolve_end(context->graph, start_node_hint, start_lat, start_lon, "start");
  if (!start) return std::move(start).error();
  Result<uint32_t> end = resolve_end(context->graph, end_node_hint, end_lat, end_lon, "end");
  if (!end) return std::move(end).error();

  Result<DistanceRouteResult> spine = try_route_spine_first(*context, profile, *start, *end, max_steps, search);
  // NaN km (a hinted end with unusable coordinates) is not below the threshold either.
  if (!(km < kDirectSearchMaxTripKm)) return spine;
  if (search.cancelled()) return Error(std::string(zephrun_routing::kCancelledText));

  return choose_route(std::move(spine), try_route_direct(context->graph, profile, *start, *end, search));
}

}  // namespace velor_router::spine_plan

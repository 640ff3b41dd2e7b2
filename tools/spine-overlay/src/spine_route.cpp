#include "spine_overlay/spine_route.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "spine_overlay/route.hpp"
#include "spine_overlay/snapping.hpp"
#include "spine_overlay/stitch.hpp"
#include "zephrun_routing/router.hpp"
#include "zephrun_routing/utf8.hpp"

namespace spine_overlay {

namespace {

using zephrun_routing::Error;
using zephrun_routing::Result;
using zephrun_routing::graph::MappedGraph;
using zephrun_routing::profile::RoutingProfile;
using zephrun_routing::router::find_route;
using zephrun_routing::router::SearchContext;
using stitch::approach_after;


// One whole line to standard error in a single write, so concurrent routes do not interleave.
void write_stderr_line(const std::string& text) {
  const std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// The skeleton node an end of the route joins: the end itself when it is on the skeleton.
Result<uint32_t> skeleton_node_of(const MappedGraph& graph, const overlay::SpineOverlay& overlay, uint32_t node,
                                  const char* side) {
  if (overlay.is_skeleton_node(node)) return node;
  const auto spine = nearest_skeleton_node(graph, overlay, node);
  if (!spine) return Error(fmt::format("no skeleton node near {} (searched up to 150 km)", side));
  return *spine;
}

struct MiddlePart {
  std::vector<uint32_t> nodes;
  double cost = 0.0;
};

Result<MiddlePart> route_middle(const MappedGraph& graph, const overlay::SpineOverlay& overlay,
                                const RoutingProfile& profile, uint32_t spine_start, uint32_t spine_end,
                                uint64_t max_steps, std::optional<int64_t> approach_osm_id,
                                zephrun_routing::router::RouteEnds route_ends, SearchContext search) {
  // Both are skeleton nodes, so both have a cluster.
  const uint32_t cs = *overlay.cluster_of(spine_start);
  const uint32_t ce = *overlay.cluster_of(spine_end);
  if (cs == ce) {
    auto route = find_route(search, graph, spine_start, spine_end, profile, max_steps, approach_osm_id, route_ends);
    if (!route) return Error("A* same-cluster: " + route.error().display());
    return MiddlePart{std::move(route.value().path), route->cost};
  }
  const auto macro = route::macro_dijkstra(overlay, graph, profile, cs, ce);
  if (!macro) return Error(fmt::format("macro spine search could not connect clusters {} -> {}", cs, ce));
  auto stitched = stitch::stitch_spine_route(graph, overlay, profile, spine_start, spine_end, macro->clusters,
                                             macro->candidates, max_steps, approach_osm_id, route_ends, search);
  if (!stitched) return std::move(stitched).error();
  return MiddlePart{std::move(stitched->nodes), stitched->cost};
}

void apply_loop_removal(const MappedGraph& graph, const RoutingProfile& profile, std::vector<uint32_t>& nodes,
                        std::optional<uint32_t> approach_node) {
  if (loop_removal_disabled()) {
    write_stderr_line(fmt::format(
        "[spine-overlay] stitch::remove_path_loops SKIPPED via VELOR_DISABLE_LOOP_REMOVAL ({} nodes preserved)",
        nodes.size()));
    return;
  }
  const size_t before = nodes.size();
  // A loop around a forbidden turn stays, and so does one whose cut would add a turn costing more
  // than the cut takes off: the cost is not recomputed.
  stitch::remove_path_loops_where(
      nodes, [&](const stitch::LoopCut& cut) { return stitch::loop_cut_allowed(graph, profile, cut); },
      approach_node);
  if (nodes.size() != before) {
    write_stderr_line(fmt::format("[spine-overlay] stitch::remove_path_loops collapsed {} → {} nodes ({} removed)",
                                  before, nodes.size(), before - nodes.size()));
  }
}

}  // namespace

bool loop_removal_disabled() {
  const char* value = std::getenv(kDisableLoopRemovalEnv);
  if (value == nullptr) return false;
  const std::string_view text(value);
  return zephrun_routing::is_valid_utf8(text) && text != "0";
}

Result<SpineRouteResult> try_spine_global_route(const MappedGraph& graph, const overlay::SpineOverlay& overlay,
                                                const RoutingProfile& profile, uint32_t start, uint32_t end,
                                                uint64_t max_steps, SearchContext search,
                                                std::optional<uint32_t> approach_node) {
  // Every search after the first enters its first node from the path joined before it, so the
  // turn there is checked against the turn restrictions and priced like any other turn, and every
  // search prices restricted roads by the whole route's ends: the cost is the cost of the joined
  // path as one search from start to end prices it. The end leg therefore follows the middle.
  const zephrun_routing::router::RouteEnds route_ends{start, end};
  const std::optional<int64_t> approach =
      approach_node ? std::optional<int64_t>(graph.node_osm_id(*approach_node)) : std::nullopt;
  auto spine_start = skeleton_node_of(graph, overlay, start, "start");
  if (!spine_start) return std::move(spine_start).error();
  SpineRouteResult out;
  double start_cost = 0.0;
  const auto cancelled = [] { return Error(std::string(zephrun_routing::kCancelledText)); };
  if (search.cancelled()) return cancelled();
  if (*spine_start != start) {
    auto leg = find_route(search, graph, start, *spine_start, profile, max_steps, approach, route_ends);
    if (!leg) return Error("A* start→skeleton: " + leg.error().display());
    start_cost = leg->cost;
    out.nodes = std::move(leg).value().path;
  }
  auto spine_end = skeleton_node_of(graph, overlay, end, "end");
  if (!spine_end) return std::move(spine_end).error();

  if (search.cancelled()) return cancelled();
  auto middle = route_middle(graph, overlay, profile, *spine_start, *spine_end, max_steps,
                             approach_after(graph, out.nodes, approach), route_ends, search);
  if (!middle) return std::move(middle).error();
  concat_u32(out.nodes, middle->nodes);

  double end_cost = 0.0;
  if (search.cancelled()) return cancelled();
  if (*spine_end != end) {
    auto leg =
        find_route(search, graph, *spine_end, end, profile, max_steps, approach_after(graph, out.nodes, approach),
                   route_ends);
    if (!leg) return Error("A* skeleton→end: " + leg.error().display());
    end_cost = leg->cost;
    concat_u32(out.nodes, leg->path);
  }
  out.cost = end_cost + (middle->cost + start_cost);

  apply_loop_removal(graph, profile, out.nodes, approach_node);

  out.osm_ids.reserve(out.nodes.size());
  for (const uint32_t n : out.nodes) out.osm_ids.push_back(graph.node_osm_id(n));
  const path::PathMeasures measures = path::measure_path(graph, out.nodes, profile);
  out.distance_m = measures.distance_m;
  out.energy_wh = measures.energy_wh;
  out.time_s = measures.time_s;
  return out;
}

}  // namespace spine_overlay

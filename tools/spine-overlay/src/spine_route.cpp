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
using zephrun_routing::router::find_route_with_approach;


// One whole line to standard error in a single write, so concurrent routes do not interleave.
void write_stderr_line(const std::string& text) {
  const std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// The end of a route joined to the skeleton: the skeleton node, and the leg to or from it when
// the end itself is off the skeleton.
struct SkeletonEnd {
  uint32_t node = 0;
  std::optional<zephrun_routing::router::Route> leg;
};

enum class EndSide { kStart, kEnd };

Result<SkeletonEnd> join_skeleton(const MappedGraph& graph, const overlay::SpineOverlay& overlay,
                                  const RoutingProfile& profile, uint32_t node, EndSide side, uint64_t max_steps) {
  if (overlay.is_skeleton_node(node)) return SkeletonEnd{node, std::nullopt};
  const bool start = side == EndSide::kStart;
  const auto spine = nearest_skeleton_node(graph, overlay, node);
  if (!spine) {
    return Error(start ? "no skeleton node near start (searched up to 150 km)"
                       : "no skeleton node near end (searched up to 150 km)");
  }
  auto leg = start ? find_route_with_approach(graph, node, *spine, profile, max_steps, std::nullopt)
                   : find_route_with_approach(graph, *spine, node, profile, max_steps, std::nullopt);
  if (!leg) return Error((start ? "A* start→skeleton: " : "A* skeleton→end: ") + leg.error().display());
  return SkeletonEnd{*spine, std::move(leg).value()};
}

struct MiddlePart {
  std::vector<uint32_t> nodes;
  double cost = 0.0;
};

Result<MiddlePart> route_middle(const MappedGraph& graph, const overlay::SpineOverlay& overlay,
                                const RoutingProfile& profile, uint32_t spine_start, uint32_t spine_end,
                                uint64_t max_steps) {
  // Both are skeleton nodes, so both have a cluster.
  const uint32_t cs = *overlay.cluster_of(spine_start);
  const uint32_t ce = *overlay.cluster_of(spine_end);
  if (cs == ce) {
    auto route = find_route_with_approach(graph, spine_start, spine_end, profile, max_steps, std::nullopt);
    if (!route) return Error("A* same-cluster: " + route.error().display());
    return MiddlePart{std::move(route.value().path), route->cost};
  }
  const auto macro = route::macro_dijkstra(overlay, graph, profile, cs, ce);
  if (!macro) return Error(fmt::format("macro spine search could not connect clusters {} -> {}", cs, ce));
  auto stitched = stitch::stitch_spine_route(graph, overlay, profile, spine_start, spine_end, macro->clusters,
                                             macro->candidates, max_steps);
  if (!stitched) return std::move(stitched).error();
  return MiddlePart{std::move(stitched->nodes), stitched->cost};
}

void apply_loop_removal(const MappedGraph& graph, std::vector<uint32_t>& nodes) {
  if (loop_removal_disabled()) {
    write_stderr_line(fmt::format(
        "[spine-overlay] stitch::remove_path_loops SKIPPED via VELOR_DISABLE_LOOP_REMOVAL ({} nodes preserved)",
        nodes.size()));
    return;
  }
  const size_t before = nodes.size();
  // A loop around a forbidden turn stays: cutting it would have the route take that turn.
  stitch::remove_path_loops(nodes, [&](uint32_t before, uint32_t at, uint32_t after) {
    return stitch::turn_allowed(graph, before, at, after);
  });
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
                                                uint64_t max_steps) {
  auto head = join_skeleton(graph, overlay, profile, start, EndSide::kStart, max_steps);
  if (!head) return std::move(head).error();
  auto tail = join_skeleton(graph, overlay, profile, end, EndSide::kEnd, max_steps);
  if (!tail) return std::move(tail).error();

  auto middle = route_middle(graph, overlay, profile, head->node, tail->node, max_steps);
  if (!middle) return std::move(middle).error();

  SpineRouteResult out;
  const double start_cost = head->leg ? head->leg->cost : 0.0;
  const double end_cost = tail->leg ? tail->leg->cost : 0.0;
  if (head->leg) concat_u32(out.nodes, head->leg->path);
  concat_u32(out.nodes, middle->nodes);
  if (tail->leg) concat_u32(out.nodes, tail->leg->path);
  out.cost = end_cost + (middle->cost + start_cost);

  apply_loop_removal(graph, out.nodes);

  out.osm_ids.reserve(out.nodes.size());
  for (const uint32_t n : out.nodes) out.osm_ids.push_back(graph.node_osm_id(n));
  const path::PathMeasures measures = path::measure_path(graph, out.nodes, profile);
  out.distance_m = measures.distance_m;
  out.energy_wh = measures.energy_wh;
  out.time_s = measures.time_s;
  return out;
}

}  // namespace spine_overlay

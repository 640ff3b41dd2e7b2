#pragma once
// One long-distance route on the global graph between two graph nodes: each end is joined to the
// overlay's skeleton by a local route search, the clusters of the two skeleton ends are connected by
// the macro search over the cluster graph, the corridors are stitched into road paths, and the
// joined path has its loops removed before its length, energy and travel time are measured.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "spine_overlay/overlay.hpp"
#include "spine_overlay/path.hpp"
#include "zephrun_routing/route_cache.hpp"
#include "zephrun_routing/error.hpp"
#include "zephrun_routing/graph.hpp"
#include "zephrun_routing/profile.hpp"

namespace spine_overlay {

// Environment variable that turns loop removal off: set when it exists with valid text other than
// "0" (an empty value counts as set). Read on every call of try_spine_global_route.
inline constexpr const char* kDisableLoopRemovalEnv = "VELOR_DISABLE_LOOP_REMOVAL";
bool loop_removal_disabled();

// The spine route from `start` to `end` (global-graph nodes). Every local search gets `max_steps`,
// and every search after the first enters its first node from the node before it on the path
// joined so far (the start leg, the middle, the end leg in that order), so the turns where they
// join are checked and priced as inside one search. The cost is the sum of the parts' search
// costs, the cost of the joined path (detours cut by loop removal included; no cut adds a turn the
// cost leaves out); length, energy and time are measured on the final path. Loop removal reports
// to standard error. Errors in order: no skeleton node near the start, the start leg, no skeleton
// node near the end, the middle (macro search or stitching), the end leg. `search`: its cancel flag
// is checked before each local search (once set, the route fails with
// zephrun_routing::kCancelledText), and its cache, if any, answers the local searches.
// `approach_node`: the node the route arrives at `start` from (a route continuing another one),
// if any. The first search then enters `start` from it, and loop removal keeps a loop at `start`
// where cutting it would join that node to the rest of the path by a forbidden or dearer turn.
zephrun_routing::Result<SpineRouteResult> try_spine_global_route(const zephrun_routing::graph::MappedGraph& graph,
                                                                 const overlay::SpineOverlay& overlay,
                                                                 const zephrun_routing::profile::RoutingProfile& profile,
                                                                 uint32_t start, uint32_t end, uint64_t max_steps,
                                                                 zephrun_routing::router::SearchContext search = {},
                                                                 std::optional<uint32_t> approach_node = std::nullopt);

}  // namespace spine_overlay

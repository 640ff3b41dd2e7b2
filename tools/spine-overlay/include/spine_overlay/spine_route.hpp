#pragma once
// One long-distance route on the global graph between two graph nodes: each end is joined to the
// overlay's skeleton by a local route search, the clusters of the two skeleton ends are connected by
// the macro search over the cluster graph, the corridors are stitched into road paths, and the
// joined path has its loops removed before its length, energy and travel time are measured.

#include <cstdint>
#include <span>
#include <vector>

#include "spine_overlay/overlay.hpp"
#include "spine_overlay/path.hpp"
#include "zephrun_routing/error.hpp"
#include "zephrun_routing/graph.hpp"
#include "zephrun_routing/profile.hpp"

namespace spine_overlay {

// Environment variable that turns loop removal off: set when it exists with valid text other than
// "0" (an empty value counts as set). Read on every call of try_spine_global_route.
inline constexpr const char* kDisableLoopRemovalEnv = "VELOR_DISABLE_LOOP_REMOVAL";
bool loop_removal_disabled();

// The spine route from `start` to `end` (global-graph nodes). Every local search gets `max_steps`.
// The cost is the sum of the parts' search costs (detours cut by loop removal included); length,
// energy and time are measured on the final path. Loop removal reports to standard error.
zephrun_routing::Result<SpineRouteResult> try_spine_global_route(const zephrun_routing::graph::MappedGraph& graph,
                                                                 const overlay::SpineOverlay& overlay,
                                                                 const zephrun_routing::profile::RoutingProfile& profile,
                                                                 uint32_t start, uint32_t end, uint64_t max_steps);

}  // namespace spine_overlay

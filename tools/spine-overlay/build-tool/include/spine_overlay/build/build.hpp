#pragma once
// The spine overlay of a road graph, built and written: clusters on a grid with their skeleton
// members and hubs, hub-to-hub corridors between directly joined clusters with their costs per
// profile and toll countries, and the macro adjacency. Clusters the corridors leave apart from the
// rest are joined to it by longer corridors, so that the macro search can connect any two
// clusters of the main component.
//
// The output is the same whatever the thread count: every cluster's corridors are computed on
// their own and assembled in cluster order. spine_overlay::overlay::write_overlay_file writes the result
// (to a temporary file renamed into place).

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "spine_overlay/build/clusters.hpp"
#include "spine_overlay/build/corridors.hpp"
#include "spine_overlay/overlay_writer.hpp"
#include "zephrun_routing/error.hpp"
#include "zephrun_routing/graph.hpp"

namespace spine_overlay::build {

// Step budget of a corridor that joins a separate part of the cluster graph (as long as the
// spine route's own local searches may be).
inline constexpr uint64_t kJoiningCorridorSteps = 30000000;

struct BuildOptions {
  double cell_size_deg = kDefaultCellSizeDeg;
  SkeletonRule skeleton = SkeletonRule::kAllNodes;
  uint64_t max_steps = kDefaultCorridorSteps;
  uint32_t threads = 0;  // 0 = one per hardware thread
  // Receives one progress line at a time (no line feed); empty = quiet.
  std::function<void(std::string_view)> progress;
};

struct BuildStats {
  uint32_t clusters = 0;
  uint64_t skeleton_nodes = 0;
  uint32_t corridors = 0;          // candidates written, twins and joining corridors included
  uint32_t toll_free_twins = 0;
  uint32_t joining_corridors = 0;
  uint32_t unrouted_neighbours = 0;  // direct neighbours without a corridor: a route search failed
  uint32_t separate_parts = 0;       // parts of the cluster graph still apart after joining (ideally 0)
};

struct BuiltOverlay {
  spine_overlay::overlay::OverlayDef def;
  ClusterGrid grid;
  std::vector<Corridor> corridors;  // candidate k of the def is corridor k
  BuildStats stats;
};

zephrun_routing::Result<BuiltOverlay> build_spine_overlay(const zephrun_routing::graph::MappedGraph& graph,
                                                          const BuildOptions& options);

}  // namespace spine_overlay::build

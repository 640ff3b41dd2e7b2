#pragma once
// Clusters of the spine overlay: the graph's main-component nodes grouped by a regular latitude /
// longitude grid, one cluster per cell.
//
// Each cluster has one hub, the node every corridor of the cluster starts and ends at, so that
// consecutive corridors meet at one node and the stitching adds no unpriced leg between them.
// The hub is a node on the most important road of the cell (motorway, trunk, primary, secondary,
// their links, anything else), nearest to the cell's centre among those, that can be reached from
// and can reach the rest of the network without private roads. A cell without such a node has no
// cluster.
//
// The members (together the skeleton that route ends snap to) are by default every
// main-component node of the cell: a route end is then its own spine end and goes straight to
// its cluster's hub. With the major-road rule they are the cell's nodes on major roads (every
// node of the cell when there is none), and a route end first snaps to the nearest of those.
//
// The centroid the macro search estimates from is the hub's position: corridors run hub to hub,
// so the straight-line estimate between centroids stays below the corridors' road length.

#include <compare>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "zephrun_routing/error.hpp"
#include "zephrun_routing/graph.hpp"

namespace spine_overlay::build {

// About 2.8 km north-south and 1.8 km east-west at 50 degrees latitude.
inline constexpr double kDefaultCellSizeDeg = 0.025;
inline constexpr double kMinCellSizeDeg = 0.001;
inline constexpr double kMaxCellSizeDeg = 5.0;

enum class SkeletonRule : uint8_t { kAllNodes, kMajorRoads };

// Road importance for the hub choice, most important first.
enum class RoadTier : uint8_t { kMotorway, kTrunk, kPrimary, kSecondary, kMajorLink, kOther };

// The tier of a road-class code (graph::Edge::road_class); codes without a class are kOther.
RoadTier road_tier(uint8_t road_class);

// A grid cell, counted in whole cells from latitude / longitude 0 (floor(degrees / cell size)).
struct Cell {
  int32_t row = 0;
  int32_t col = 0;
  auto operator<=>(const Cell&) const = default;
};

// The cell holding a position.
Cell cell_of(double lat, double lon, double cell_size_deg);

struct Cluster {
  Cell cell;
  std::vector<uint32_t> members;  // ascending node index; the hub is one of them
  uint32_t hub = 0;
  float lat = 0.0f;  // centroid, degrees
  float lon = 0.0f;
};

struct ClusterGrid {
  double cell_size_deg = kDefaultCellSizeDeg;
  std::vector<Cluster> clusters;  // ordered by cell (row, then column)
  // (hub, cluster), ascending by hub.
  std::vector<std::pair<uint32_t, uint32_t>> hubs;
  // One byte per graph node, 1 for a hub.
  std::vector<uint8_t> hub_flags;

  // The cluster whose hub a node is, or nothing.
  std::optional<uint32_t> cluster_of_hub(uint32_t node) const;
};

// Groups the graph's main-component nodes into clusters. Fails for a cell size outside
// [kMinCellSizeDeg, kMaxCellSizeDeg] and for a graph where no cell has a hub.
zephrun_routing::Result<ClusterGrid> make_clusters(const zephrun_routing::graph::MappedGraph& graph,
                                                   double cell_size_deg,
                                                   SkeletonRule rule = SkeletonRule::kAllNodes);

}  // namespace spine_overlay::build

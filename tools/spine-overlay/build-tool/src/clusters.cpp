#include "spine_overlay/build/clusters.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <tuple>

#include "zephrun_routing/geo.hpp"

namespace spine_overlay::build {

using zephrun_routing::Error;
using zephrun_routing::Result;
using zephrun_routing::graph::MappedGraph;

RoadTier road_tier(uint8_t road_class) {
  const auto name = zephrun_routing::graph::road_class_name(road_class);
  if (!name) return RoadTier::kOther;
  if (*name == "motorway") return RoadTier::kMotorway;
  if (*name == "trunk") return RoadTier::kTrunk;
  if (*name == "primary") return RoadTier::kPrimary;
  if (*name == "secondary") return RoadTier::kSecondary;
  if (*name == "motorway_link" || *name == "trunk_link" || *name == "primary_link" || *name == "secondary_link") {
    return RoadTier::kMajorLink;
  }
  return RoadTier::kOther;
}

Cell cell_of(double lat, double lon, double cell_size_deg) {
  return {static_cast<int32_t>(std::floor(lat / cell_size_deg)), static_cast<int32_t>(std::floor(lon / cell_size_deg))};
}

std::optional<uint32_t> ClusterGrid::cluster_of_hub(uint32_t node) const {
  const auto it = std::lower_bound(hubs.begin(), hubs.end(), std::pair<uint32_t, uint32_t>{node, 0});
  if (it == hubs.end() || it->first != node) return std::nullopt;
  return it->second;
}

namespace {

// Access classes the route search uses between any two nodes (1 to 3 at a penalty); class 4 only
// next to a route's ends, 5 to 7 never.
bool open_access(uint8_t access) { return access <= 3; }

// The nodes that reach and are reached from the main component's busiest junction over roads of
// open access: the hubs must lie there, or the route searches between them could fail. (The main
// component counts every road, private ones included.)
std::vector<uint8_t> open_core(const MappedGraph& graph) {
  const uint32_t n = graph.node_count();
  uint32_t seed = n;
  uint32_t seed_exits = 0;
  for (uint32_t v = 0; v < n; ++v) {
    if (!graph.in_main_component(v)) continue;
    uint32_t exits = 0;
    const auto range = graph.out_edge_range(v);
    for (uint32_t e = range.begin; e < range.end; ++e) exits += open_access(graph.edge(e).access) ? 1 : 0;
    if (seed == n || exits > seed_exits) {
      seed = v;
      seed_exits = exits;
    }
  }
  std::vector<uint8_t> core(n, 0);
  if (seed == n || seed_exits == 0) return core;
  std::vector<uint8_t> reached(n, 0);
  std::vector<uint32_t> stack{seed};
  reached[seed] = 1;
  while (!stack.empty()) {
    const uint32_t u = stack.back();
    stack.pop_back();
    const auto range = graph.out_edge_range(u);
    for (uint32_t e = range.begin; e < range.end; ++e) {
      const auto edge = graph.edge(e);
      if (!open_access(edge.access) || edge.target >= n || reached[edge.target]) continue;
      reached[edge.target] = 1;
      stack.push_back(edge.target);
    }
  }
  core[seed] = 1;
  stack.push_back(seed);
  while (!stack.empty()) {
    const uint32_t v = stack.back();
    stack.pop_back();
    const auto in = graph.in_edges(v);
    for (uint32_t i = 0; i < in.size(); ++i) {
      const uint32_t u = in[i].source;
      if (u >= n || core[u] || !reached[u] || !open_access(graph.edge(in[i].edge).access)) continue;
      core[u] = 1;
      stack.push_back(u);
    }
  }
  return core;
}

struct CellNode {
  Cell cell;
  uint32_t node;
  RoadTier tier;      // best tier of the node's edges, in and out
  bool hub_eligible;  // in the open core
};

CellNode describe(const MappedGraph& graph, Cell cell, uint32_t node, bool in_core) {
  CellNode out{cell, node, RoadTier::kOther, in_core};
  const auto range = graph.out_edge_range(node);
  for (uint32_t e = range.begin; e < range.end; ++e) out.tier = std::min(out.tier, road_tier(graph.edge(e).road_class));
  const auto in = graph.in_edges(node);
  for (uint32_t i = 0; i < in.size(); ++i) out.tier = std::min(out.tier, road_tier(graph.edge(in[i].edge).road_class));
  return out;
}

// The hub: an eligible node of the best tier, nearest to the cell's centre (lowest index on
// ties). Long routes through the cell most likely use its most important road, and hubs near the
// centres keep route ends close to their hub.
std::optional<uint32_t> choose_hub(const MappedGraph& graph, const std::vector<CellNode>& nodes, Cell cell,
                                   double cell_size_deg) {
  const double centre_lat = (cell.row + 0.5) * cell_size_deg;
  const double centre_lon = (cell.col + 0.5) * cell_size_deg;
  const CellNode* best = nullptr;
  double best_m = 0.0;
  for (const CellNode& n : nodes) {
    if (!n.hub_eligible) continue;
    const auto [lat, lon] = graph.node_lat_lon(n.node);
    const double d = zephrun_routing::geo::haversine_m(centre_lat, centre_lon, lat, lon);
    if (best == nullptr || std::tie(n.tier, d) < std::tie(best->tier, best_m)) {
      best = &n;
      best_m = d;
    }
  }
  if (best == nullptr) return std::nullopt;
  return best->node;
}

std::vector<uint32_t> choose_members(const std::vector<CellNode>& nodes, uint32_t hub, SkeletonRule rule) {
  std::vector<uint32_t> members;
  const bool any_major = std::any_of(nodes.begin(), nodes.end(), [](const CellNode& n) {
    return n.tier != RoadTier::kOther;
  });
  for (const CellNode& n : nodes) {
    const bool member = rule == SkeletonRule::kAllNodes || !any_major || n.tier != RoadTier::kOther || n.node == hub;
    if (member) members.push_back(n.node);
  }
  return members;
}

std::optional<Cluster> make_cluster(const MappedGraph& graph, const std::vector<CellNode>& nodes,
                                    double cell_size_deg, SkeletonRule rule) {
  Cluster c;
  c.cell = nodes.front().cell;
  const auto hub = choose_hub(graph, nodes, c.cell, cell_size_deg);
  if (!hub) return std::nullopt;
  c.hub = *hub;
  c.members = choose_members(nodes, c.hub, rule);
  std::tie(c.lat, c.lon) = graph.node_lat_lon(c.hub);
  return c;
}

// The main-component nodes with their cells, sorted by cell and then node.
std::vector<CellNode> cell_nodes(const MappedGraph& graph, double cell_size_deg) {
  const std::vector<uint8_t> core = open_core(graph);
  std::vector<CellNode> nodes;
  for (uint32_t n = 0; n < graph.node_count(); ++n) {
    if (!graph.in_main_component(n)) continue;
    const auto [lat, lon] = graph.node_lat_lon(n);
    // A damaged coordinate cannot be placed in a cell; such a node stays off the skeleton.
    if (!(std::fabs(lat) <= 90.0f && std::fabs(lon) <= 180.0f)) continue;
    nodes.push_back(describe(graph, cell_of(lat, lon, cell_size_deg), n, core[n] != 0));
  }
  std::sort(nodes.begin(), nodes.end(),
            [](const CellNode& a, const CellNode& b) { return std::tie(a.cell, a.node) < std::tie(b.cell, b.node); });
  return nodes;
}

}  // namespace

Result<ClusterGrid> make_clusters(const MappedGraph& graph, double cell_size_deg, SkeletonRule rule) {
  if (!(cell_size_deg >= kMinCellSizeDeg && cell_size_deg <= kMaxCellSizeDeg)) {
    return Error(fmt::format("cell size {} degrees is outside [{}, {}]", cell_size_deg, kMinCellSizeDeg,
                             kMaxCellSizeDeg));
  }
  const std::vector<CellNode> nodes = cell_nodes(graph, cell_size_deg);
  ClusterGrid grid;
  grid.cell_size_deg = cell_size_deg;
  std::vector<CellNode> cell;
  for (size_t i = 0; i < nodes.size(); ++i) {
    cell.push_back(nodes[i]);
    if (i + 1 < nodes.size() && nodes[i + 1].cell == nodes[i].cell) continue;
    if (auto cluster = make_cluster(graph, cell, cell_size_deg, rule)) grid.clusters.push_back(std::move(*cluster));
    cell.clear();
  }
  if (grid.clusters.empty()) return Error("no main-component node of the graph can be a cluster hub");

  grid.hub_flags.assign(graph.node_count(), 0);
  for (uint32_t i = 0; i < grid.clusters.size(); ++i) {
    grid.hubs.emplace_back(grid.clusters[i].hub, i);
    grid.hub_flags[grid.clusters[i].hub] = 1;
  }
  std::sort(grid.hubs.begin(), grid.hubs.end());
  return grid;
}

}  // namespace spine_overlay::build

#pragma once
// Helpers of the tests that route on a real map (the sample map): the seed of their seeded trips,
// the routable nodes trips are drawn from, and the walk that measures a returned node path edge by
// edge. The includer links spine_overlay.

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "spine_overlay/snapping.hpp"
#include "zephrun_routing/graph.hpp"

namespace velor_testing {

// The seed of a test's seeded trips: VELOR_TEST_SEED when set, else the test's own fixed seed.
inline uint64_t test_seed(uint64_t fixed) {
  const char* text = std::getenv("VELOR_TEST_SEED");
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fixed;
}

// The nodes a route end may snap to, in index order.
inline std::vector<uint32_t> routable_nodes(const zephrun_routing::graph::MappedGraph& graph) {
  std::vector<uint32_t> out;
  for (uint32_t v = 0; v < graph.node_count(); ++v) {
    if (spine_overlay::is_routable_node(graph, v)) out.push_back(v);
  }
  return out;
}

// The southernmost and the northernmost routable node (the lower index on equal latitudes): two
// trip ends about as far apart as the map allows when it stretches north to south.
struct FarEnds {
  uint32_t south = 0;
  uint32_t north = 0;
};
inline std::optional<FarEnds> south_and_north_ends(const zephrun_routing::graph::MappedGraph& graph) {
  const std::vector<uint32_t> routable = routable_nodes(graph);
  if (routable.size() < 2) return std::nullopt;
  FarEnds ends{routable.front(), routable.front()};
  for (uint32_t v : routable) {
    const float lat = graph.node_lat_lon(v).first;
    if (lat < graph.node_lat_lon(ends.south).first) ends.south = v;
    if (lat > graph.node_lat_lon(ends.north).first) ends.north = v;
  }
  return ends;
}

// What a node path measures by walking it hop by hop: each hop takes the first edge of the
// node's out-edges that reaches the next node (as every path measure of the system does).
struct Walk {
  std::optional<size_t> first_gap;  // index of the first hop without an edge
  double length_m = 0.0;            // f32 edge lengths summed in f64, in path order
  std::vector<double> at_node_m;    // length walked up to each node (a gap adds nothing)
  std::vector<uint32_t> hop_edges;  // per hop its edge, UINT32_MAX for a gap
};

inline Walk walk(const zephrun_routing::graph::MappedGraph& graph, std::span<const uint32_t> path) {
  Walk w;
  if (path.empty()) return w;
  w.at_node_m.push_back(0.0);
  for (size_t i = 1; i < path.size(); ++i) {
    const auto range = graph.out_edge_range(path[i - 1]);
    uint32_t e = range.begin;
    while (e < range.end && graph.edge_target(e) != path[i]) ++e;
    if (e == range.end) {
      if (!w.first_gap) w.first_gap = i - 1;
      w.hop_edges.push_back(UINT32_MAX);
    } else {
      w.length_m += graph.edge(e).length_m;
      w.hop_edges.push_back(e);
    }
    w.at_node_m.push_back(w.length_m);
  }
  return w;
}

}  // namespace velor_testing

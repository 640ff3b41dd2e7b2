#pragma once
// Shared by the steps that build the network (not part of the importer's interface).

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "osm_import/network.hpp"

namespace osm_import::detail {

inline constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
inline constexpr uint8_t kMaxUsableAccess = 4;  // classes 5 to 7 are never driven

// idx: an OsmData::node_ids position.
inline bool located(const OsmData& data, uint32_t idx) { return !std::isnan(data.node_lat_lon[idx].first); }

// A segment of a way joins two different nodes with locations.
inline bool segment_ok(const OsmData& data, uint32_t a, uint32_t b) {
  return a != b && located(data, a) && located(data, b);
}

// Out-edge ranges and in-edge lists of edges sorted by source.
struct Adjacency {
  std::vector<uint32_t> first;     // N + 1
  std::vector<uint32_t> in_first;  // N + 1
  std::vector<uint32_t> in_edges;  // edge indices, rows by target

  explicit Adjacency(const zephrun_routing::graph::GraphDef& graph) {
    const size_t n = graph.nodes.size();
    first.assign(n + 1, 0);
    in_first.assign(n + 1, 0);
    for (const zephrun_routing::graph::EdgeDef& e : graph.edges) {
      ++first[e.source + 1];
      ++in_first[e.target + 1];
    }
    for (size_t v = 0; v < n; ++v) {
      first[v + 1] += first[v];
      in_first[v + 1] += in_first[v];
    }
    in_edges.resize(graph.edges.size());
    std::vector<uint32_t> cursor(in_first.begin(), in_first.end() - 1);
    for (uint32_t i = 0; i < graph.edges.size(); ++i) in_edges[cursor[graph.edges[i].target]++] = i;
  }
};

// Junction type codes and motorway exit refs of the nodes. roundabout[e]: edge e lies on a
// roundabout; graph_index maps OsmData::node_ids positions to graph nodes.
void set_junction_types(const OsmData& data, const std::vector<uint32_t>& graph_index,
                        const std::vector<uint8_t>& roundabout, zephrun_routing::graph::GraphDef& graph);

// The turn restrictions as edge pairs and OSM id triples. ref_node maps OsmData::refs positions
// to OsmData::node_ids positions; edge_way[e] is the index in OsmData::ways of edge e's way.
void add_turn_restrictions(const OsmData& data, const std::vector<uint32_t>& ref_node,
                           const std::vector<uint32_t>& graph_index, const std::vector<uint32_t>& edge_way,
                           zephrun_routing::graph::GraphDef& graph, BuildCounts& counts);

// Applies the barriers on graph nodes (network.hpp): restricts the edges at restricted ones and
// splits the nodes of blocking ones, renumbering the nodes behind them and re-sorting the edges;
// drops the restriction pairs and triples through cut nodes. graph_index maps OsmData::node_ids
// positions to graph nodes before the split (it no longer holds after). Fails only when the
// split nodes would not fit a graph file.
Status apply_barriers(const OsmData& data, const std::vector<uint32_t>& graph_index,
                    zephrun_routing::graph::GraphDef& graph, BuildCounts& counts);

}  // namespace osm_import::detail

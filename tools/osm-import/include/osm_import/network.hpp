#pragma once
// The road network of the graph file, built from what was read of an OpenStreetMap file.
//
// Nodes: the nodes of drivable ways that have a location and that simplification keeps
// (simplify.hpp): junctions, way ends and the nodes the road's shape needs, so that polylines,
// bearings and nearest-node snapping stay accurate; with simplification off every such node.
// Nodes are numbered along a Hilbert curve over their bounding box (neighbours in space are
// neighbours in memory), ties by OSM id.
// Edges: one per direction a car may drive between consecutive graph nodes of a way, with the
// road length (the sum of the great-circle lengths of the way's segments between them); grouped
// by source node in way order.
// Junction type codes:
//   1 roundabout entry: a roundabout node that an edge from outside the roundabout enters;
//   4 fork: a node entered over exactly one one-way edge that leaves over exactly two one-way
//     edges of the same kind (both links, or both of one road class), each within 45 degrees of
//     the way in, so neither branch is the obvious continuation;
//   2 motorway junction: a node tagged highway=motorway_junction;
//   in this order of precedence; 0 otherwise. Code 3 is not produced.
// flag1 marks edges on bridges and in tunnels; flag2 is not used.
// Barriers (barriers.hpp) on graph nodes:
//   - a blocking one cuts the road: its node is split into one node per neighbouring node, each
//     with the barrier's coordinates, OSM id and junction type and with the edges to and from that
//     neighbour. The first copy (by neighbour index) keeps the node's place, the others follow it
//     right after, so they stay next to it in memory; the nodes behind them move up. Each side
//     keeps its road up to the barrier as a dead end; nothing passes. Turn restrictions with the
//     barrier as via node are dropped (the movements they forbid or command are no longer there,
//     and at a dead end turning back must stay possible);
//   - a restricted one (classes 1 to 4) gives every edge into or out of its node the larger of
//     the edge's own access class and its own, so it is passed like a road of that class.
// The main component written to the file is the largest strongly connected component over the
// edges a car may use at all (access classes 0 to 4).

#include <cstdint>
#include <vector>

#include "osm_import/osm_read.hpp"
#include "osm_import/simplify.hpp"
#include "zephrun_routing/graph_writer.hpp"

namespace osm_import {

inline constexpr uint8_t kJunctionNone = 0;
inline constexpr uint8_t kJunctionRoundabout = 1;
inline constexpr uint8_t kJunctionMotorway = 2;
inline constexpr uint8_t kJunctionFork = 4;

struct BuildOptions {
  uint8_t country = 0;  // country code of every edge, 0 = none
  float cell_size_deg = 0.01f;
  SimplifyOptions simplify;
};

struct BuildCounts {
  uint32_t way_nodes = 0;  // graph nodes there would be without simplification
  uint32_t restrictions_applied = 0;
  uint32_t restrictions_unmatched = 0;  // via node or ways not in the graph, or not meeting there
  uint32_t barriers_cut = 0;         // blocking barriers on graph nodes
  uint32_t barriers_restricted = 0;  // restricted barriers on graph nodes
};

struct Network {
  // Version 7, edges sorted by source: the index of an edge in graph.edges is its file index.
  zephrun_routing::graph::GraphDef graph;
  BuildCounts counts;
};

Result<Network> build_network(const OsmData& data, const BuildOptions& options);

// Stably sorts the edges by source node and renumbers the restriction pairs to match.
void sort_edges_by_source(zephrun_routing::graph::GraphDef& graph);

// Members (ascending node indices) of the largest strongly connected component over the edges
// with access class 0 to 4; ties go to the component with the smallest node index.
std::vector<uint32_t> largest_usable_component(const zephrun_routing::graph::GraphDef& graph);

}  // namespace osm_import

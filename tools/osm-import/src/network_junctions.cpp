/*
 * Gives graph nodes a junction type code. A node becomes a roundabout junction when a roundabout
 * edge leaves it and some non-roundabout edge enters it. Otherwise it becomes a fork when it is a
 * simple one-way split of a road. Nodes listed in the motorway junction refs get their exit ref,
 * and a motorway type if they have no other. Adjacency ranges need edges sorted by source, and
 * roundabout[e] must follow the same edge order as graph.edges.
 */
#include <cmath>
#include <vector>

#include "network_internal.hpp"
#include "zephrun_routing/geo.hpp"

namespace osm_import {
namespace {

using detail::Adjacency;
using detail::kMaxUsableAccess;
using detail::kNone;
using zephrun_routing::graph::EdgeDef;
using zephrun_routing::graph::GraphDef;
using zephrun_routing::graph::NodeDef;

constexpr double kForkMaxDeviationDeg = 45.0;

// Odd road classes up to 9 are treated as links.
bool is_link(uint8_t road_class) { return road_class <= 9 && road_class % 2 == 1; }

double bearing(const GraphDef& graph, uint32_t from, uint32_t to) {
  const NodeDef& a = graph.nodes[from];
  const NodeDef& b = graph.nodes[to];
  return zephrun_routing::geo::initial_bearing_deg(a.lat, a.lon, b.lat, b.lon);
}

// Folds the difference into 0 to 180 degrees: bearings 350 and 10 differ by 340, which becomes 20.
double bearing_difference(double a, double b) {
  double d = std::fmod(std::fabs(a - b), 360.0);
  return d > 180.0 ? 360.0 - d : d;
}

// Scans v's out-edge range, which relies on edges sorted by source.
bool has_usable_edge(const GraphDef& graph, const Adjacency& adj, uint32_t from, uint32_t to) {
  for (uint32_t e = adj.first[from]; e < adj.first[from + 1]; ++e) {
    if (graph.edges[e].target == to && graph.edges[e].access <= kMaxUsableAccess) return true;
  }
  return false;
}

bool is_fork(const GraphDef& graph, const Adjacency& adj, const std::vector<uint8_t>& roundabout, uint32_t v) {
  uint32_t in = kNone;
  for (uint32_t i = adj.in_first[v]; i < adj.in_first[v + 1]; ++i) {
    const uint32_t e = adj.in_edges[i];
    if (graph.edges[e].access > kMaxUsableAccess) continue;
    // A second usable in-edge means a junction, not a simple split.
    if (in != kNone) return false;
    in = e;
  }
  if (in == kNone || roundabout[in]) return false;
  const uint32_t p = graph.edges[in].source;
  // A usable edge back to the previous node means the incoming road is two-way, which disqualifies
  // the node.
  if (has_usable_edge(graph, adj, v, p)) return false;

  uint32_t outs[2];
  uint32_t count = 0;
  for (uint32_t e = adj.first[v]; e < adj.first[v + 1]; ++e) {
    if (graph.edges[e].access > kMaxUsableAccess) continue;
    // A third usable out-edge or a roundabout exit rules out a fork.
    if (count == 2 || roundabout[e]) return false;
    outs[count++] = e;
  }
  if (count != 2) return false;
  const EdgeDef& a = graph.edges[outs[0]];
  const EdgeDef& b = graph.edges[outs[1]];
  if (a.target == b.target) return false;
  // The branches must both be links or share one road class.
  const bool same_kind = (is_link(a.road_class) && is_link(b.road_class)) || a.road_class == b.road_class;
  if (!same_kind) return false;
  const double b_in = bearing(graph, p, v);
  for (const EdgeDef* out : {&a, &b}) {
    // Each branch must be one-way and keep within 45 degrees of the incoming bearing: coming in at
    // 90, branches at 60 and 120 pass, while a branch at 150 is 60 off and fails.
    if (has_usable_edge(graph, adj, out->target, v)) return false;
    if (bearing_difference(b_in, bearing(graph, v, out->target)) > kForkMaxDeviationDeg) return false;
  }
  return true;
}

}  // namespace

namespace detail {

void set_junction_types(const OsmData& data, const std::vector<uint32_t>& graph_index,
                        const std::vector<uint8_t>& roundabout, GraphDef& graph) {
  const Adjacency adj(graph);
  for (uint32_t v = 0; v < graph.nodes.size(); ++v) {
    bool on_roundabout = false;
    for (uint32_t e = adj.first[v]; e < adj.first[v + 1]; ++e) on_roundabout |= roundabout[e] != 0;
    bool entered_from_outside = false;
    for (uint32_t i = adj.in_first[v]; i < adj.in_first[v + 1]; ++i) {
      entered_from_outside |= roundabout[adj.in_edges[i]] == 0;
    }
    // The roundabout type wins over fork.
    if (on_roundabout && entered_from_outside) {
      graph.nodes[v].junction_type = kJunctionRoundabout;
    } else if (is_fork(graph, adj, roundabout, v)) {
      graph.nodes[v].junction_type = kJunctionFork;
    }
  }
  for (const auto& [osm_id, ref_idx] : data.junction_refs) {
    const int64_t idx = data.node_index(osm_id);
    // Ids missing from the input or dropped from the graph are skipped.
    if (idx < 0 || graph_index[idx] == kNone) continue;
    NodeDef& node = graph.nodes[graph_index[idx]];
    node.exit_ref_idx = ref_idx;
    // The exit ref is set on any node, but a roundabout or fork type is kept.
    if (node.junction_type == kJunctionNone) node.junction_type = kJunctionMotorway;
  }
}

}  // namespace detail
}  // namespace osm_import

/*
 * Turns the parsed turn restrictions into forbidden edge pairs and forbidden OSM node triples on
 * the built graph. add_turn_restrictions feeds each restriction to one RestrictionBuilder. Its add
 * finds the edges that enter the via node on the from ways and leave it on the to ways, and
 * records the forbidden combinations. finish must run once, after every add: it sorts and
 * deduplicates both lists and moves them into the graph. Ways are found by OSM id through a sorted
 * id table, graph nodes through graph_index, and edges through each node's outgoing adjacency
 * range, matched by target and by edge_way.
 */
#include <algorithm>
#include <tuple>
#include <utility>

#include "network_internal.hpp"

namespace osm_import {
namespace {

using detail::Adjacency;
using detail::kNone;
using zephrun_routing::graph::GraphDef;

// Turn restrictions as edge pairs and OSM node triples.
class RestrictionBuilder {
 public:
  RestrictionBuilder(const OsmData& data, const std::vector<uint32_t>& ref_node,
                     const std::vector<uint32_t>& graph_index, const std::vector<uint32_t>& edge_way, GraphDef& graph)
      : data_(data), ref_node_(ref_node), graph_index_(graph_index), edge_way_(edge_way), graph_(graph), adj_(graph) {
    // Sorted (OSM id, way position) pairs let way_edges_at find a way by binary search; an id with
    // no way in data, such as a non-drivable way, simply finds nothing.
    way_by_id_.reserve(data.ways.size());
    for (uint32_t w = 0; w < data.ways.size(); ++w) way_by_id_.emplace_back(data.ways[w].id, w);
    std::sort(way_by_id_.begin(), way_by_id_.end());
  }

  // False when the restriction does not meet the graph.
  bool add(const TurnRestriction& r) {
    // The via node must be one of the nodes the ways use and must have a graph node; otherwise the
    // restriction is unmatched.
    const int64_t via_idx = data_.node_index(r.via_node);
    if (via_idx < 0 || graph_index_[via_idx] == kNone) return false;
    const uint32_t via = graph_index_[via_idx];
    std::vector<uint32_t> from_edges, to_edges;
    for (const int64_t id : r.from_ways) way_edges_at(id, via, /*entering=*/true, from_edges);
    for (const int64_t id : r.to_ways) way_edges_at(id, via, /*entering=*/false, to_edges);
    // A restriction counts as applied only when at least one edge enters the via node on a from
    // way and at least one leaves it on a to way.
    if (from_edges.empty() || to_edges.empty()) return false;

    const int64_t via_osm = graph_.nodes[via].osm_id;
    for (const uint32_t f : from_edges) {
      const int64_t from_osm = graph_.nodes[graph_.edges[f].source].osm_id;
      if (!r.mandatory) {
        for (const uint32_t t : to_edges) {
          // From a way back onto itself (no_u_turn) forbids only the reversal, also where the
          // way runs on through the via node.
          if (edge_way_[f] == edge_way_[t] && graph_.edges[t].target != graph_.edges[f].source) continue;
          pairs_.emplace_back(f, t);
          triples_.push_back({from_osm, via_osm, graph_.nodes[graph_.edges[t].target].osm_id});
        }
        continue;
      }
      // For an only_ restriction every edge leaving the via node, except the allowed ones, is
      // forbidden after f; first[via] to first[via + 1] is the via node's outgoing range, read the
      // same way as in find_edge.
      for (uint32_t e = adj_.first[via]; e < adj_.first[via + 1]; ++e) {
        if (std::find(to_edges.begin(), to_edges.end(), e) != to_edges.end()) continue;
        pairs_.emplace_back(f, e);
        const uint32_t target = graph_.edges[e].target;
        // Triples name nodes, not edges, so a forbidden edge whose target an allowed edge also
        // reaches (parallel edges) gets no triple, which would otherwise forbid the allowed turn
        // as well.
        const bool allowed_target = std::any_of(to_edges.begin(), to_edges.end(),
                                                [&](uint32_t t) { return graph_.edges[t].target == target; });
        if (!allowed_target) triples_.push_back({from_osm, via_osm, graph_.nodes[target].osm_id});
      }
    }
    return true;
  }

  void finish() {
    // Several restrictions, or a way listed twice, can yield the same pair or triple; sorting and
    // unique drop the repeats.
    std::sort(pairs_.begin(), pairs_.end());
    pairs_.erase(std::unique(pairs_.begin(), pairs_.end()), pairs_.end());
    // Triples are ordered and compared through a tuple key of (a, b, c).
    auto key = [](const GraphDef::Triple& t) { return std::tuple(t.a, t.b, t.c); };
    std::sort(triples_.begin(), triples_.end(), [&](const auto& x, const auto& y) { return key(x) < key(y); });
    triples_.erase(std::unique(triples_.begin(), triples_.end(),
                               [&](const auto& x, const auto& y) { return key(x) == key(y); }),
                   triples_.end());
    graph_.restriction_pairs = std::move(pairs_);
    graph_.restriction_triples = std::move(triples_);
  }

 private:
  // The edges of way `id` that enter (or leave) node `via`.
  void way_edges_at(int64_t id, uint32_t via, bool entering, std::vector<uint32_t>& out) const {
    auto it = std::lower_bound(way_by_id_.begin(), way_by_id_.end(), std::pair<int64_t, uint32_t>(id, 0));
    if (it == way_by_id_.end() || it->first != id) return;
    const uint32_t w = it->second;
    const DrivableWay& way = data_.ways[w];
    // A closed way, or one passing the via node twice, meets it at several positions; each is
    // checked, and out keeps each edge only once.
    for (uint32_t p = 0; p < way.ref_count; ++p) {
      if (graph_index_[ref_node_[way.first_ref + p]] != via) continue;
      // Both directions along the way: an entering edge runs from the neighbour to via, a leaving
      // edge from via to the neighbour, and only edges of this same way count.
      for (const int step : {-1, 1}) {
        const uint32_t other = neighbour(way, p, step);
        if (other == kNone || other == via) continue;
        const uint32_t e = entering ? find_edge(other, via, w) : find_edge(via, other, w);
        if (e != kNone && std::find(out.begin(), out.end(), e) == out.end()) out.push_back(e);
      }
    }
  }

  // The next graph node from position p of the way in direction step (-1 or 1), past dropped
  // nodes, over usable segments only; kNone when there is none.
  uint32_t neighbour(const DrivableWay& way, uint32_t p, int step) const {
    uint32_t prev = ref_node_[way.first_ref + p];
    for (uint32_t q = p + step; q < way.ref_count; q += step) {  // q wraps past 0 and ends the walk
      const uint32_t idx = ref_node_[way.first_ref + q];
      // A segment that segment_ok rejects ends the walk with kNone, so no edge is looked for
      // beyond it.
      if (!detail::segment_ok(data_, prev, idx)) return kNone;
      if (graph_index_[idx] != kNone) return graph_index_[idx];
      prev = idx;
    }
    return kNone;
  }

  uint32_t find_edge(uint32_t from, uint32_t to, uint32_t way) const {
    for (uint32_t e = adj_.first[from]; e < adj_.first[from + 1]; ++e) {
      if (graph_.edges[e].target == to && edge_way_[e] == way) return e;
    }
    return kNone;
  }

  const OsmData& data_;
  const std::vector<uint32_t>& ref_node_;
  const std::vector<uint32_t>& graph_index_;
  const std::vector<uint32_t>& edge_way_;
  GraphDef& graph_;
  Adjacency adj_;
  std::vector<std::pair<int64_t, uint32_t>> way_by_id_;
  std::vector<std::pair<uint32_t, uint32_t>> pairs_;
  std::vector<GraphDef::Triple> triples_;
};

}  // namespace

namespace detail {

// Each restriction is counted as applied or unmatched by what add returns; finish then writes the
// deduplicated lists into graph.
void add_turn_restrictions(const OsmData& data, const std::vector<uint32_t>& ref_node,
                           const std::vector<uint32_t>& graph_index, const std::vector<uint32_t>& edge_way,
                           GraphDef& graph, BuildCounts& counts) {
  RestrictionBuilder builder(data, ref_node, graph_index, edge_way, graph);
  for (const TurnRestriction& r : data.restrictions) {
    if (builder.add(r)) {
      ++counts.restrictions_applied;
    } else {
      ++counts.restrictions_unmatched;
    }
  }
  builder.finish();
}

}  // namespace detail
}  // namespace osm_import

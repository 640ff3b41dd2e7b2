#include <algorithm>
#include <utility>
#include <vector>

#include "network_internal.hpp"
#include "osm_import/barriers.hpp"

namespace osm_import {
namespace {

using detail::kNone;
using zephrun_routing::graph::EdgeDef;
using zephrun_routing::graph::GraphDef;
using zephrun_routing::graph::NodeDef;

// Per graph node: the access class of its barrier, 0 = none or passable.
std::vector<uint8_t> barrier_classes(const OsmData& data, const std::vector<uint32_t>& graph_index, size_t nodes) {
  std::vector<uint8_t> cls(nodes, 0);
  for (const auto& [osm_id, access] : data.barriers) {
    const int64_t idx = data.node_index(osm_id);
    if (idx >= 0 && graph_index[idx] != kNone) cls[graph_index[idx]] = access;
  }
  return cls;
}

// The split of the blocking barrier nodes: which node each edge end lands on.
class Split {
 public:
  Split(const GraphDef& graph, const std::vector<uint8_t>& cls) : cls_(cls) {
    for (const EdgeDef& e : graph.edges) {
      if (blocks(e.source)) sides_.emplace_back(e.source, e.target);
      if (blocks(e.target)) sides_.emplace_back(e.target, e.source);
    }
    std::sort(sides_.begin(), sides_.end());
    sides_.erase(std::unique(sides_.begin(), sides_.end()), sides_.end());
    // Each node's first new index: a cut node takes one place per neighbour.
    first_.resize(graph.nodes.size() + 1);
    uint64_t next = 0;
    auto side = sides_.begin();
    for (uint32_t v = 0; v < graph.nodes.size(); ++v) {
      first_[v] = static_cast<uint32_t>(std::min<uint64_t>(next, kNone));
      uint64_t copies = 0;
      while (side != sides_.end() && side->first == v) ++copies, ++side;
      next += std::max<uint64_t>(copies, 1);
    }
    total_ = next;
    first_.back() = static_cast<uint32_t>(std::min<uint64_t>(next, kNone));
  }

  bool blocks(uint32_t v) const { return cls_[v] == kBarrierBlocks; }
  uint64_t total() const { return total_; }
  // How many nodes node v becomes.
  uint32_t copies(uint32_t v) const { return first_[v + 1] - first_[v]; }
  // The new index of the end at node v of an edge to or from node other.
  uint32_t end_at(uint32_t v, uint32_t other) const {
    if (!blocks(v)) return first_[v];
    const auto run = std::lower_bound(sides_.begin(), sides_.end(), std::pair<uint32_t, uint32_t>(v, 0));
    const auto it = std::lower_bound(run, sides_.end(), std::pair<uint32_t, uint32_t>(v, other));
    return first_[v] + static_cast<uint32_t>(it - run);
  }

 private:
  const std::vector<uint8_t>& cls_;
  std::vector<std::pair<uint32_t, uint32_t>> sides_;  // (cut node, neighbour), sorted
  std::vector<uint32_t> first_;                       // N + 1
  uint64_t total_ = 0;
};

}  // namespace

namespace detail {

Status apply_barriers(const OsmData& data, const std::vector<uint32_t>& graph_index, GraphDef& graph,
                      BuildCounts& counts) {
  const std::vector<uint8_t> cls = barrier_classes(data, graph_index, graph.nodes.size());
  auto restricted = [&](uint32_t v) { return cls[v] < kBarrierBlocks ? cls[v] : uint8_t{0}; };
  for (EdgeDef& e : graph.edges) e.access = std::max({e.access, restricted(e.source), restricted(e.target)});
  for (const uint8_t c : cls) {
    counts.barriers_cut += c == kBarrierBlocks ? 1 : 0;
    counts.barriers_restricted += c != 0 && c < kBarrierBlocks ? 1 : 0;
  }
  if (counts.barriers_cut == 0) return zephrun_routing::Ok{};

  const Split split(graph, cls);
  if (split.total() >= kNone) {
    return Error("too many nodes for a graph file after cutting the roads at barriers: " +
                 std::to_string(split.total()));
  }
  // Restriction pairs and triples through cut nodes go (file edge indices stay until the sort).
  std::vector<int64_t> cut_ids;
  for (uint32_t v = 0; v < graph.nodes.size(); ++v) {
    if (split.blocks(v)) cut_ids.push_back(graph.nodes[v].osm_id);
  }
  std::sort(cut_ids.begin(), cut_ids.end());
  std::erase_if(graph.restriction_pairs, [&](const std::pair<uint32_t, uint32_t>& p) {
    return split.blocks(graph.edges[p.first].target);
  });
  std::erase_if(graph.restriction_triples, [&](const GraphDef::Triple& t) {
    return std::binary_search(cut_ids.begin(), cut_ids.end(), t.b);
  });

  std::vector<NodeDef> nodes;
  nodes.reserve(split.total());
  for (uint32_t v = 0; v < graph.nodes.size(); ++v) nodes.insert(nodes.end(), split.copies(v), graph.nodes[v]);
  for (EdgeDef& e : graph.edges) {
    const uint32_t source = e.source;
    e.source = split.end_at(source, e.target);
    e.target = split.end_at(e.target, source);
  }
  graph.nodes = std::move(nodes);
  sort_edges_by_source(graph);
  return zephrun_routing::Ok{};
}

}  // namespace detail
}  // namespace osm_import

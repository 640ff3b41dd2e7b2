// The public road network's strongly connected part: two breadth-first searches from a seed over
// roads of access class 0 only, one bit per node kept.

#include <optional>
#include <vector>

#include "graph_internal.hpp"

namespace zephrun_routing::graph {
namespace {

class Bits {
 public:
  explicit Bits(uint32_t n) : words_((uint64_t{n} + 63) / 64, 0) {}
  bool test(uint32_t v) const { return (words_[v / 64] >> (v % 64)) & 1u; }
  // Sets bit v; whether it was clear.
  bool set(uint32_t v) {
    uint64_t& w = words_[v / 64];
    const uint64_t bit = uint64_t{1} << (v % 64);
    if (w & bit) return false;
    w |= bit;
    return true;
  }
  std::vector<uint64_t>& words() { return words_; }

 private:
  std::vector<uint64_t> words_;
};

}  // namespace

std::vector<uint64_t> compute_public_component(const MappedGraph& g) {
  const uint32_t n = g.node_count();
  Bits forward(n);
  if (n == 0) return std::move(forward.words());

  // Seed: the main-component node with the most out-edges (highest index on ties) that a public
  // road leaves and one enters, so the part found is the public network around the main
  // component's busiest junction, not a public parking lot behind a gate.
  std::optional<uint32_t> seed;
  uint32_t best_degree = 0;
  auto has_public_out = [&](uint32_t v) {
    const EdgeRange r = g.out_edge_range(v);
    for (uint32_t e = r.begin; e < r.end; ++e)
      if (g.edge_access(e) == 0) return true;
    return false;
  };
  auto has_public_in = [&](uint32_t v) {
    const InEdgeRow row = g.in_edges(v);
    for (uint32_t i = 0; i < row.size(); ++i)
      if (g.edge_access(row[i].edge) == 0) return true;
    return false;
  };
  for (uint32_t v = 0; v < n; ++v) {
    const EdgeRange r = g.out_edge_range(v);
    const uint32_t degree = r.end - r.begin;
    if (degree == 0 || degree < best_degree) continue;
    if (!g.in_main_component(v) || !has_public_out(v) || !has_public_in(v)) continue;
    best_degree = degree;
    seed = v;
  }
  if (!seed) return std::move(forward.words());

  // Every node enters the queue at most once per search, so a plain array is the ring.
  std::vector<uint32_t> queue(n);
  uint32_t head = 0, tail = 0;
  forward.set(*seed);
  queue[tail++] = *seed;
  while (head < tail) {
    const EdgeRange r = g.out_edge_range(queue[head++]);
    for (uint32_t e = r.begin; e < r.end; ++e) {
      if (g.edge_access(e) != 0) continue;
      const uint32_t v = g.edge_target(e);
      if (forward.set(v)) queue[tail++] = v;
    }
  }

  Bits member(n);  // reached backwards, then only those reached both ways
  head = tail = 0;
  member.set(*seed);
  queue[tail++] = *seed;
  while (head < tail) {
    const InEdgeRow row = g.in_edges(queue[head++]);
    for (uint32_t i = 0; i < row.size(); ++i) {
      const InEdge in = row[i];
      if (g.edge_access(in.edge) != 0) continue;
      // Only nodes reached forwards can be members; the others need not be searched from.
      if (!forward.test(in.source)) continue;
      if (member.set(in.source)) queue[tail++] = in.source;
    }
  }
  return std::move(member.words());
}

void GraphOpener::setup_public_component(MappedGraph& g, std::optional<uint64_t> chain_end) {
  const binary::Bytes file = g.bytes_;
  const uint32_t n = g.node_count_;
  const uint64_t bytes = (uint64_t{n} + 7) / 8;
  if (chain_end && file.fits(*chain_end, 12) && binary::u32(file.at(*chain_end)) == tag_u32(format::kPubcTag) &&
      binary::u32(file.at(*chain_end + 4)) == n && binary::u32(file.at(*chain_end + 8)) == bytes &&
      file.fits(*chain_end + 12, bytes)) {
    g.public_component_bitset_offset_ = *chain_end + 12;
    return;
  }
  g.public_component_ = compute_public_component(g);
}

bool MappedGraph::in_public_component(uint32_t node) const {
  if (node >= node_count_) return false;
  if (public_component_bitset_offset_ != 0)
    return (bytes_.at(public_component_bitset_offset_)[node / 8] >> (node % 8)) & 1u;
  return (public_component_[node / 64] >> (node % 64)) & 1u;
}

}  // namespace zephrun_routing::graph

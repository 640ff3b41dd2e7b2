// Reverse adjacency (embedded RCSR block or built by counting sort) and the main strongly
// connected component (embedded MCCM bitset or two breadth-first searches from the seed).

#include <bit>
#include <chrono>

#include <fmt/format.h>

#include "graph_internal.hpp"

namespace zephrun_routing::graph {
namespace {

using binary::checked_add;

// Reads a node record's first-edge field; node records start right after the kHeaderSize-byte
// header.
uint32_t first_edge(binary::Bytes graph, uint32_t node, uint32_t node_record_size) {
  return binary::u32(graph.at(kHeaderSize + uint64_t{node} * node_record_size + format::node::kFirstEdge));
}

// The target is read from the first u32 of the edge record.
uint32_t target_of(binary::Bytes graph, uint64_t edges_offset, uint32_t edge, uint32_t edge_record_size) {
  return binary::u32(graph.at(edges_offset + uint64_t{edge} * edge_record_size));
}

// End of node u's out-edges.
uint32_t edge_end(binary::Bytes graph, uint32_t u, uint32_t n, uint32_t e, uint32_t node_record_size) {
  // The last node has no following record, so its out-edges end at e, the edge count.
  return u + 1 < n ? first_edge(graph, u + 1, node_record_size) : e;
}

double elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// members / n as a percentage with one decimal; an empty graph shows 0.0.
std::string percent(uint32_t members, uint32_t n) {
  // For example, members 3 and n 8 give "37.5".
  return fmt::format("{:.1f}", n == 0 ? 0.0 : static_cast<double>(members) / static_cast<double>(n) * 100.0);
}

}  // namespace

// Counting sort by target. For example, with n = 3 and edges 0: 0→2, 1: 1→2, 2: 1→0, the counts
// give offsets [0,1,0,2], the prefix sums give [0,1,1,3], and the scatter gives row 0 = (1,2) and
// row 2 = (0,0),(1,1). Sources are scanned in increasing order, so each row is ordered by source
// and then by edge.
ReverseCsr build_reverse_adjacency_from_mmap(binary::Bytes graph, uint64_t edges_offset, uint32_t n, uint32_t e,
                                             uint32_t node_record_size, uint32_t edge_record_size) {
  ReverseCsr r;
  r.offsets.assign(uint64_t{n} + 1, 0);
  for (uint32_t i = 0; i < e; ++i) ++r.offsets[uint64_t{target_of(graph, edges_offset, i, edge_record_size)} + 1];
  for (uint32_t v = 0; v < n; ++v) r.offsets[v + 1] += r.offsets[v];
  r.entries.resize(e);
  // One write cursor per row, starting at that row's first slot.
  std::vector<uint32_t> cursor(r.offsets.begin(), r.offsets.end() - 1);
  for (uint32_t u = 0; u < n; ++u) {
    const uint32_t end = edge_end(graph, u, n, e, node_record_size);
    for (uint32_t i = first_edge(graph, u, node_record_size); i < end; ++i)
      r.entries[cursor[target_of(graph, edges_offset, i, edge_record_size)]++] = {u, i};
  }
  return r;
}

// Cheap header check of an embedded RCSR block: tag, n and e, then 16 + 4n + 8e bytes in the file
// (checked_add keeps that sum from wrapping), and offsets[n] at +12+4n equal to e.
bool validate_embedded_rcsr(binary::Bytes file, uint64_t offset, uint32_t n, uint32_t e) {
  if (!file.fits(offset, 12)) return false;
  if (binary::u32(file.at(offset)) != tag_u32(format::kRcsrTag)) return false;
  if (binary::u32(file.at(offset + 4)) != n || binary::u32(file.at(offset + 8)) != e) return false;
  const auto end = checked_add(offset, 16 + 4ull * n + 8ull * e);
  if (!end || *end > file.size) return false;
  return binary::u32(file.at(offset + 12 + 4ull * n)) == e;
}

// Full check of an embedded block that validate_embedded_rcsr has accepted. offsets[0] must be 0,
// and each row must satisfy begin ≤ end ≤ e. Each entry must name an in-range source and edge, and
// no edge may appear twice. The edge must target the row's node and must lie in the source's
// out-edge range. This costs one pass over n rows and e entries.
bool embedded_rcsr_entries_sound(binary::Bytes file, uint64_t offset, uint32_t n, uint32_t e, uint64_t edges_offset,
                                 uint32_t node_record_size, uint32_t edge_record_size) {
  const uint8_t* rows = file.at(offset + 12);
  const uint8_t* entries = file.at(offset + 16 + 4ull * n);
  if (binary::u32(rows) != 0) return false;
  std::vector<bool> seen(e, false);
  for (uint32_t v = 0; v < n; ++v) {
    const uint32_t begin = binary::u32(rows + 4ull * v);
    const uint32_t end = binary::u32(rows + 4ull * v + 4);
    if (end < begin || end > e) return false;
    for (uint32_t i = begin; i < end; ++i) {
      const uint32_t source = binary::u32(entries + 8ull * i);
      const uint32_t edge = binary::u32(entries + 8ull * i + 4);
      // seen rejects any edge listed twice, including one listed in two overlapping rows.
      if (source >= n || edge >= e || seen[edge]) return false;
      seen[edge] = true;
      if (target_of(file, edges_offset, edge, edge_record_size) != v) return false;
      if (edge < first_edge(file, source, node_record_size) || edge >= edge_end(file, source, n, e, node_record_size))
        return false;
    }
  }
  return true;
}

// An MCCM block is a tag, n and the byte count (n + 7) / 8, followed by the bitset; for example, n
// = 10 needs 2 bytes. The return value is the offset of the first bitset byte.
std::optional<uint64_t> mccm_bitset_base_if_valid(binary::Bytes file, uint64_t position, uint32_t n) {
  const uint64_t bytes = (uint64_t{n} + 7) / 8;
  if (!file.fits(position, 12)) return std::nullopt;
  if (binary::u32(file.at(position)) != tag_u32(format::kMccmTag) || binary::u32(file.at(position + 4)) != n ||
      binary::u32(file.at(position + 8)) != bytes)
    return std::nullopt;
  if (!file.fits(position + 12, bytes)) return std::nullopt;
  return position + 12;
}

// The main component is the strongly connected component of the seed. It is found as the nodes
// reached from the seed by a forward search over out-edges that are also reached by a backward
// search over in_edges. fwd_reach and bwd_reach count the nodes each search reached.
MainComponent compute_main_component_from_mmap(binary::Bytes graph, uint64_t edges_offset, uint32_t n, uint32_t e,
                                               uint32_t node_record_size, uint32_t edge_record_size,
                                               FunctionRef<InEdgeRow(uint32_t)> in_edges) {
  MainComponent result;
  result.member.assign(n, 0);
  if (n == 0) return result;  // no seed

  uint32_t seed = 0, best_degree = 0;
  for (uint32_t v = 0; v < n; ++v) {
    const uint32_t degree = edge_end(graph, v, n, e, node_record_size) - first_edge(graph, v, node_record_size);
    // Using >= picks the highest index among nodes tied for the largest out-degree.
    if (degree >= best_degree) best_degree = degree, seed = v;
  }

  // Breadth-first searches; every node enters the queue at most once, so a plain array is the ring.
  std::vector<uint32_t> queue(n);
  std::vector<uint8_t> forward(n, 0);
  uint32_t head = 0, tail = 0;
  forward[seed] = 1;
  queue[tail++] = seed;
  while (head < tail) {
    const uint32_t u = queue[head++];
    const uint32_t end = edge_end(graph, u, n, e, node_record_size);
    for (uint32_t i = first_edge(graph, u, node_record_size); i < end; ++i) {
      const uint32_t v = target_of(graph, edges_offset, i, edge_record_size);
      if (!forward[v]) forward[v] = 1, queue[tail++] = v;
    }
  }
  // tail counts every node enqueued, and each node is enqueued at most once, so this is the
  // forward reach.
  result.fwd_reach = tail;

  // member is reused for the backward marks. The AND below turns it into membership without a
  // third array.
  std::vector<uint8_t>& backward = result.member;  // reused: becomes the member list below
  head = tail = 0;
  backward[seed] = 1;
  queue[tail++] = seed;
  while (head < tail) {
    const InEdgeRow row = in_edges(queue[head++]);
    for (uint32_t i = 0; i < row.size(); ++i) {
      const uint32_t v = row[i].source;
      if (!backward[v]) backward[v] = 1, queue[tail++] = v;
    }
  }
  result.bwd_reach = tail;

  for (uint32_t v = 0; v < n; ++v) {
    // A node is in the seed's strongly connected component exactly when it is reachable both from
    // and to the seed.
    backward[v] = backward[v] & forward[v];
    result.members += backward[v];
  }
  return result;
}

// block_chain 0 means there is no chain. An embedded block passing both checks is read in place
// through rcsr_offset_; otherwise reverse_csr_ is built in memory.
void GraphOpener::setup_reverse_adjacency(MappedGraph& g, uint64_t block_chain) {
  spdlog::logger& log = graph_log();
  if (block_chain != 0) {
    if (validate_embedded_rcsr(g.bytes_, block_chain, g.node_count_, g.edge_count_) &&
        embedded_rcsr_entries_sound(g.bytes_, block_chain, g.node_count_, g.edge_count_, g.edges_offset_,
                                    g.node_record_size_, g.edge_record_size_)) {
      log.info("{}", fmt::format("Reverse CSR: mmap-backed at offset {} (zero-copy, {} edges)", block_chain,
                                 g.edge_count_));
      g.rcsr_offset_ = block_chain;
      return;
    }
    log.warn("{}", fmt::format("V4+ graph: embedded reverse CSR at offset {} invalid; rebuilding from forward CSR",
                               block_chain));
  }
  log.info("{}", fmt::format("Building reverse adjacency ({} edges)...", g.edge_count_));
  const auto start = std::chrono::steady_clock::now();
  g.reverse_csr_ = build_reverse_adjacency_from_mmap(g.bytes_, g.edges_offset_, g.node_count_, g.edge_count_,
                                                     g.node_record_size_, g.edge_record_size_);
  log.info("{}", fmt::format("Reverse adjacency built in {:.1f}ms", elapsed_ms(start)));
}

void GraphOpener::setup_main_component(MappedGraph& g, const std::string& path, uint64_t block_chain) {
  spdlog::logger& log = graph_log();
  const uint32_t n = g.node_count_;
  // The MCCM block is read directly after the RCSR block, at block_chain + 16 + 4n + 8e.
  // saturating_add makes an overflowing position fail the fits check instead of wrapping.
  if (g.version_ >= 5 && block_chain != 0) {
    const uint64_t position =
        binary::saturating_add(block_chain, binary::saturating_add(16 + 4ull * n, 8ull * g.edge_count_));
    if (const auto base = mccm_bitset_base_if_valid(g.bytes_, position, n)) {
      const uint8_t* bits = g.bytes_.at(*base);
      uint32_t members = 0;
      // Only the first n bits are counted; for n = 10, byte 0 counts whole and byte 1 is masked
      // with 0b11.
      for (uint32_t i = 0; i < n / 8; ++i) members += std::popcount(bits[i]);
      if (n % 8 != 0) members += std::popcount(static_cast<uint8_t>(bits[n / 8] & ((1u << (n % 8)) - 1)));
      log.info("{}", fmt::format("Main SCC: mmap-backed bitset at offset {} \u2014 {} nodes ({}%)", *base, members,
                                 percent(members, n)));
      g.main_component_bitset_offset_ = *base;
      return;
    }
    log.warn("{}", fmt::format("V5 graph {}: embedded main SCC at offset {} invalid; computing at open", path, position));
  }
  log.info("Computing main strongly connected component...");
  const auto start = std::chrono::steady_clock::now();
  MainComponent mc =
      compute_main_component_from_mmap(g.bytes_, g.edges_offset_, n, g.edge_count_, g.node_record_size_,
                                       g.edge_record_size_, [&g](uint32_t v) { return g.in_edges(v); });
  log.info("{}", fmt::format("Main SCC: {} nodes ({}%), fwd-reach={}, bwd-reach={}, computed in {:.1f}ms", mc.members,
                             percent(mc.members, n), mc.fwd_reach, mc.bwd_reach, elapsed_ms(start)));
  g.main_component_ = std::move(mc.member);
}

// Both the mapped block and reverse_csr_.entries are read as 8-byte (source, edge) entries through
// the same row view. The row length is end - begin of the node's offsets.
InEdgeRow MappedGraph::in_edges(uint32_t node) const {
  // A node index past the end gives an empty row.
  if (node >= node_count_) return {};
  if (rcsr_offset_ != 0) {
    const uint8_t* rows = bytes_.at(rcsr_offset_ + 12 + 4ull * node);
    const uint32_t begin = binary::u32(rows);
    const uint32_t end = binary::u32(rows + 4);
    return {bytes_.at(rcsr_offset_ + 16 + 4ull * node_count_ + 8ull * begin), end - begin};
  }
  const uint32_t begin = reverse_csr_.offsets[node];
  return {reinterpret_cast<const uint8_t*>(reverse_csr_.entries.data() + begin), reverse_csr_.offsets[node + 1] - begin};
}

bool MappedGraph::in_main_component(uint32_t node) const {
  if (node >= node_count_) return false;
  // An offset of 0 means no mapped bitset; the in-memory byte-per-node vector is used instead.
  if (main_component_bitset_offset_ != 0) return (bytes_.at(main_component_bitset_offset_)[node / 8] >> (node % 8)) & 1;
  return main_component_[node] == 1;
}

// Linear scan of the node's in-edges; it returns the first edge whose source node has the given
// OSM id.
std::optional<uint32_t> MappedGraph::incoming_edge_idx_from_source_osm(uint32_t node, int64_t osm_id) const {
  const InEdgeRow row = in_edges(node);
  for (uint32_t i = 0; i < row.size(); ++i) {
    const InEdge entry = row[i];
    if (node_osm_id(entry.source) == osm_id) return entry.edge;
  }
  return std::nullopt;
}

}  // namespace zephrun_routing::graph

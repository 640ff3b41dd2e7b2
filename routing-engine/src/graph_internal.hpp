#pragma once
// Steps of MappedGraph::open, shared by the graph source files.

#include <optional>
#include <string>

#include "zephrun_routing/graph.hpp"
#include "zephrun_routing/log.hpp"

namespace zephrun_routing::graph {

inline constexpr std::string_view kLogTarget = "zephrun_routing::graph";
inline spdlog::logger& graph_log() { return log::get(kLogTarget); }

// Four-byte tags compared as little-endian u32.
inline constexpr uint32_t tag_u32(const char (&t)[5]) {
  return uint32_t(uint8_t(t[0])) | uint32_t(uint8_t(t[1])) << 8 | uint32_t(uint8_t(t[2])) << 16 |
         uint32_t(uint8_t(t[3])) << 24;
}

struct GraphOpener {
  // Checks what the accessors rely on (record links, grid); a message naming the fault, or nothing.
  static std::optional<std::string> find_corruption(const MappedGraph& g);
  static void load_restrictions(MappedGraph& g, const std::string& path, uint64_t base_end);
  static void setup_reverse_adjacency(MappedGraph& g, uint64_t block_chain);
  static void setup_main_component(MappedGraph& g, const std::string& path, uint64_t block_chain);
  // The string pools of versions 6 and 7 after a sound MCCM header; the position where the chain
  // as this reader knows it ends (nothing when the MCCM header is not sound).
  static std::optional<uint64_t> locate_string_pools(MappedGraph& g, uint64_t block_chain);
  // The public component (MappedGraph::in_public_component), after the reverse adjacency and the
  // main component are set up: the PUBC block at `chain_end` when it is sound, else computed.
  static void setup_public_component(MappedGraph& g, std::optional<uint64_t> chain_end);
  // The edge bearing table (after find_corruption: first_edge and targets are sound), filled by
  // `threads` threads over node ranges of about equal edge counts.
  static void build_edge_bearings(MappedGraph& g, unsigned threads);
  // The threads open gives it: one per million edges, at most one per hardware thread and eight.
  static unsigned edge_bearing_threads(uint32_t edge_count);
};

// Full check of an embedded RCSR block whose header passed validate_embedded_rcsr: row offsets
// start at 0 and never decrease, every edge appears exactly once, in the row of its target,
// with its true source.
bool embedded_rcsr_entries_sound(binary::Bytes file, uint64_t offset, uint32_t n, uint32_t e, uint64_t edges_offset,
                                 uint32_t node_record_size, uint32_t edge_record_size);

}  // namespace zephrun_routing::graph

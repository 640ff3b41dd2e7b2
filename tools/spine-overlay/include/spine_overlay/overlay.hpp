#pragma once
// The spine overlay of a global road graph: clusters of graph nodes (centroid and member list; all
// members together form the skeleton), candidate corridors between clusters with stored costs per
// profile, and the macro adjacency of the clusters.
//
// File (little-endian, version 3): a 64-byte header ("SPIN", version, N, E, -, C, P, K), C cluster
// records of 32 bytes at 64, member lists anywhere in the file, P portal records of 24 bytes from R
// (the largest member-list end), K candidate records of 48 bytes after them, and the macro
// adjacency at the next multiple of 8 (u32 C, then per cluster u32 n and n (neighbour, candidate)
// pairs).
//
// Open checks the file against the graph and copies every table into memory; no mapping is kept.
// After a successful open every candidate's entry and exit node is below N and every neighbour
// cluster below C; candidate indices in the adjacency may still lie past the candidate table.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zephrun_routing/error.hpp"
#include "zephrun_routing/graph.hpp"

namespace spine_overlay::overlay {

inline constexpr uint32_t kMagic = 0x4E495053;  // "SPIN"
inline constexpr uint32_t kFormatVersion = 3;

struct Centroid {
  float lat = 0.0f;  // degrees
  float lon = 0.0f;
};

// A cluster's member list in the file: bytes [start, end). end saturates at the largest u64.
struct MemberRange {
  uint64_t start = 0;
  uint64_t end = 0;
};

struct SpinePortal {
  std::array<uint32_t, 5> values{};  // held, used by nothing
};

struct SpineCandidate {
  std::array<uint32_t, 2> ids{};  // held, unused
  uint32_t entry_node = 0;        // global-graph node where the corridor is entered
  uint32_t exit_node = 0;         // global-graph node where the corridor is left
  float cost_car_shortest = 0.0f;
  float cost_car_fastest = 0.0f;
  float cost_ev = 0.0f;
  std::array<float, 2> extra{};  // held, unused
  // Bit i (zephrun_routing::graph::country_code_to_bit): excluded when tolls are avoided there.
  uint64_t country_mask = 0;
};

struct MacroLink {
  uint32_t neighbour = 0;  // cluster index, below C
  uint32_t candidate = 0;  // candidate index; may be past the candidate table
};

class SpineOverlay {
 public:
  // Opens the overlay file at `path` and checks it against `graph` (its node and edge counts).
  static zephrun_routing::Result<SpineOverlay> open(const std::string& path,
                                                   const zephrun_routing::graph::MappedGraph& graph);

  uint32_t node_count() const { return node_count_; }
  uint32_t edge_count() const { return edge_count_; }
  uint32_t cluster_count() const { return cluster_count_; }

  const std::vector<Centroid>& centroids() const { return centroids_; }
  const std::vector<MemberRange>& member_ranges() const { return member_ranges_; }
  const std::vector<SpinePortal>& portals() const { return portals_; }
  const std::vector<SpineCandidate>& candidates() const { return candidates_; }

  // The links of a cluster (below C) in file order.
  std::span<const MacroLink> macro_links(uint32_t cluster) const {
    return {macro_links_.data() + macro_offsets_[cluster], macro_links_.data() + macro_offsets_[cluster + 1]};
  }

  // The cluster a node belongs to: the last cluster (in index order) that lists it; nothing for a
  // node off the skeleton or not below N.
  std::optional<uint32_t> cluster_of(uint32_t node) const {
    if (node >= cluster_of_node_.size() || cluster_of_node_[node] == kNoCluster) return std::nullopt;
    return cluster_of_node_[node];
  }
  bool is_skeleton_node(uint32_t node) const {
    return node < cluster_of_node_.size() && cluster_of_node_[node] != kNoCluster;
  }
  // Number of distinct skeleton nodes.
  uint64_t skeleton_size() const { return skeleton_size_; }

 private:
  friend struct OverlayReader;
  SpineOverlay() = default;

  static constexpr uint32_t kNoCluster = UINT32_MAX;  // cluster indices are below C ≤ UINT32_MAX

  uint32_t node_count_ = 0;
  uint32_t edge_count_ = 0;
  uint32_t cluster_count_ = 0;
  std::vector<Centroid> centroids_;
  std::vector<MemberRange> member_ranges_;
  std::vector<SpinePortal> portals_;
  std::vector<SpineCandidate> candidates_;
  // Macro adjacency as rows: cluster c's links are macro_links_[macro_offsets_[c] .. [c + 1]).
  std::vector<uint64_t> macro_offsets_;
  std::vector<MacroLink> macro_links_;
  // Node to cluster, indexed by node (N entries): a direct table instead of a hash map, since the
  // nearest-node search asks it for every candidate node it scans.
  std::vector<uint32_t> cluster_of_node_;
  uint64_t skeleton_size_ = 0;
};

}  // namespace spine_overlay::overlay

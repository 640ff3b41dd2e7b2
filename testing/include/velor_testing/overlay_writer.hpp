#pragma once
// Writes spine overlay files (format version 3) from a small in-memory description, for test
// fixtures and the overlay build tool. Layout written, without gaps except the padding before
// the macro adjacency:
//
//   64-byte header | C cluster records (32 B) | member lists, cluster by cluster (m × u32)
//   | P portal records (24 B) | K candidate records (48 B) | zero padding to a multiple of 8
//   | macro adjacency: u32 C, then per cluster u32 n and n (neighbour, candidate) u32 pairs
//
// The writer checks nothing: node indices, neighbour clusters and candidate indices are written as
// given, so a test can describe an unsound overlay directly. The OverlayFile it returns knows where
// each part starts, so a test can also damage the bytes afterwards.
//
// Units: centroids in degrees (f32), costs as the profiles compute them (f32).

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zephrun_routing/error.hpp"

namespace velor_testing {

// Byte offsets of the header fields.
namespace overlay_header {
inline constexpr uint64_t kMagic = 0;           // "SPIN"
inline constexpr uint64_t kVersion = 4;         // u32, 3
inline constexpr uint64_t kNodeCount = 8;       // u32, the graph's N
inline constexpr uint64_t kEdgeCount = 12;      // u32, the graph's E
inline constexpr uint64_t kReserved = 16;       // u32, not read
inline constexpr uint64_t kClusterCount = 20;   // u32 C
inline constexpr uint64_t kPortalCount = 24;    // u32 P
inline constexpr uint64_t kCandidateCount = 28; // u32 K
}  // namespace overlay_header

inline constexpr uint64_t kOverlayHeaderSize = 64;
inline constexpr uint64_t kOverlayClusterRecordSize = 32;
inline constexpr uint64_t kOverlayPortalRecordSize = 24;
inline constexpr uint64_t kOverlayCandidateRecordSize = 48;

struct OverlayClusterDef {
  float lat = 0.0f;  // centroid, degrees
  float lon = 0.0f;
  std::vector<uint32_t> members;  // global-graph node indices, in file order
};

struct OverlayPortalDef {
  std::array<uint32_t, 5> values{};
};

struct OverlayCandidateDef {
  std::array<uint32_t, 2> ids{};  // the two u32 at offsets 0 and 4 (kept by the reader, unused)
  uint32_t entry_node = 0;
  uint32_t exit_node = 0;
  float cost_car_shortest = 0.0f;
  float cost_car_fastest = 0.0f;
  float cost_ev = 0.0f;
  std::array<float, 2> extra{};  // the two f32 at offsets 28 and 32 (kept by the reader, unused)
  uint64_t country_mask = 0;     // bit i = country code i + 1 (AT = bit 0)
};

struct OverlayLinkDef {
  uint32_t neighbour = 0;  // cluster index
  uint32_t candidate = 0;  // candidate index of the corridor to that neighbour
};

struct OverlayDef {
  uint32_t version = 3;
  uint32_t node_count = 0;  // must equal the graph's node count to open
  uint32_t edge_count = 0;  // must equal the graph's edge count to open
  std::vector<OverlayClusterDef> clusters;
  std::vector<OverlayPortalDef> portals;
  std::vector<OverlayCandidateDef> candidates;
  // adjacency[c] = the links of cluster c in file order; clusters past its end have no links.
  std::vector<std::vector<OverlayLinkDef>> adjacency;
};

// A written overlay file and where its parts are.
struct OverlayFile {
  std::vector<uint8_t> bytes;
  uint32_t cluster_count = 0;
  uint32_t portal_count = 0;
  uint32_t candidate_count = 0;
  std::vector<uint64_t> member_offsets;  // file offset of each cluster's member list
  uint64_t members_end = 0;              // R as the reader computes it (0 without clusters)
  uint64_t portals_offset = 0;           // where the portal table was written (R with clusters)
  uint64_t candidates_offset = 0;
  uint64_t candidates_end = 0;    // end of the candidate table (padding starts here)
  uint64_t adjacency_offset = 0;  // A: candidates_end rounded up to a multiple of 8
  uint64_t adjacency_end = 0;     // just after the last cluster's pairs

  static uint64_t cluster_record_offset(uint32_t cluster) {
    return kOverlayHeaderSize + kOverlayClusterRecordSize * cluster;
  }
  uint64_t portal_offset(uint32_t portal) const { return portals_offset + kOverlayPortalRecordSize * portal; }
  uint64_t candidate_offset(uint32_t candidate) const {
    return candidates_offset + kOverlayCandidateRecordSize * candidate;
  }

  // Damage on purpose. Writes past the end grow the file with zero bytes.
  void set_u32(uint64_t offset, uint32_t v);
  void set_u64(uint64_t offset, uint64_t v);
  void set_f32(uint64_t offset, float v);
  void overwrite(uint64_t offset, std::string_view data);
  void truncate(uint64_t length);
  // Appends `count` bytes of value `fill` at the end.
  void append(uint64_t count, uint8_t fill = 0);
  // Rewrites a cluster record's member count and member-list offset.
  void set_member_list(uint32_t cluster, uint64_t offset, uint32_t count);
  // Fills the bytes between the candidate table and the macro adjacency.
  void fill_padding(uint8_t fill);
  // Rewrites the cluster count at the start of the macro adjacency.
  void set_adjacency_count(uint32_t count);

  zephrun_routing::Status save(const std::string& path) const;
};

OverlayFile build_overlay(const OverlayDef& def);
// Builds and saves in one step (the overlay build tool's path).
zephrun_routing::Status write_overlay_file(const OverlayDef& def, const std::string& path);

}  // namespace velor_testing

#pragma once
// Writes spine overlay files (format version 3, layout in overlay_format.hpp) from an in-memory
// description: the overlay build tool's output and test fixtures. Written without gaps except the
// padding before the macro adjacency.
//
// The writer checks nothing: node indices, neighbour clusters and candidate indices are written as
// given, so a test can describe an unsound overlay directly. The OverlayFile it returns knows where
// each part starts.
//
// Units: centroids in degrees (f32), costs as the profiles compute them (f32).

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "spine_overlay/overlay_format.hpp"
#include "zephrun_routing/error.hpp"

namespace spine_overlay::overlay {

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
    return format::header::kSize + format::kClusterRecordSize * cluster;
  }
  uint64_t portal_offset(uint32_t portal) const { return portals_offset + format::kPortalRecordSize * portal; }
  uint64_t candidate_offset(uint32_t candidate) const {
    return candidates_offset + format::kCandidateRecordSize * candidate;
  }

  zephrun_routing::Status save(const std::string& path) const;
};

OverlayFile build_overlay(const OverlayDef& def);
// Builds and saves in one step (the overlay build tool's path).
zephrun_routing::Status write_overlay_file(const OverlayDef& def, const std::string& path);

}  // namespace spine_overlay::overlay

#pragma once
// The spine overlay file's layout constants, shared by the reader (SpineOverlay) and the writer.
//
//   64-byte header | C cluster records | member lists, cluster by cluster (m × u32)
//   | P portal records | K candidate records | zero padding to a multiple of 8
//   | macro adjacency: u32 C, then per cluster u32 n and n (neighbour, candidate) u32 pairs

#include <cstdint>

namespace spine_overlay::overlay::format {

// Byte offsets of the header fields.
namespace header {
inline constexpr uint64_t kMagic = 0;            // u32 "SPIN"
inline constexpr uint64_t kVersion = 4;          // u32, 3
inline constexpr uint64_t kNodeCount = 8;        // u32, the graph's N
inline constexpr uint64_t kEdgeCount = 12;       // u32, the graph's E
inline constexpr uint64_t kReserved = 16;        // u32, not read
inline constexpr uint64_t kClusterCount = 20;    // u32 C
inline constexpr uint64_t kPortalCount = 24;     // u32 P
inline constexpr uint64_t kCandidateCount = 28;  // u32 K
inline constexpr uint64_t kSize = 64;
}  // namespace header

inline constexpr uint64_t kClusterRecordSize = 32;
inline constexpr uint64_t kPortalRecordSize = 24;
inline constexpr uint64_t kCandidateRecordSize = 48;

}  // namespace spine_overlay::overlay::format

#pragma once
// The road graph file's layout constants, shared by the reader (MappedGraph) and the writer.
//
// Little-endian throughout. A 64-byte header, then without gaps: N node records, N OSM ids (i64),
// E edge records (grouped by source node), rows · cols + 1 grid cell offsets (u32), N grid node
// indices (u32), the long-length table (f32 metres). Reached only through header offsets: the
// turn-restriction payload (versions 3+) and the block chain (RCSR, MCCM, TREF, TNAM, TDST, TJXR;
// versions 4+; PUBC after them).

#include <cstdint>

namespace zephrun_routing::graph::format {

inline constexpr char kMagic[5] = "ZPHR";

// Byte offsets of the header fields.
namespace header {
inline constexpr uint64_t kMagic = 0;               // "ZPHR"
inline constexpr uint64_t kVersion = 4;             // u32
inline constexpr uint64_t kNodeCount = 8;           // u32
inline constexpr uint64_t kEdgeCount = 12;          // u32
inline constexpr uint64_t kCellSize = 16;           // f32 degrees
inline constexpr uint64_t kOriginLat = 20;          // f32 degrees
inline constexpr uint64_t kOriginLon = 24;          // f32 degrees
inline constexpr uint64_t kRows = 28;               // u32
inline constexpr uint64_t kCols = 32;               // u32
inline constexpr uint64_t kLongLengthCount = 36;    // u32
inline constexpr uint64_t kRestrictionOffset = 40;  // u64, versions 3+
inline constexpr uint64_t kPairCount = 48;          // u32, versions 3+
inline constexpr uint64_t kTripleCount = 52;        // u32, versions 3+
inline constexpr uint64_t kBlockChainOffset = 56;   // u64, versions 4+; 0 = no block chain
inline constexpr uint64_t kSize = 64;
}  // namespace header

// Record sizes by format version.
inline constexpr uint32_t node_record_size(uint32_t version) { return version >= 7 ? 20 : version == 6 ? 16 : 12; }
inline constexpr uint32_t edge_record_size(uint32_t version) { return version >= 7 ? 32 : version == 6 ? 18 : 14; }

// Byte offsets within a node record.
namespace node {
inline constexpr uint64_t kLat = 0;           // f32 degrees
inline constexpr uint64_t kLon = 4;           // f32 degrees
inline constexpr uint64_t kFirstEdge = 8;     // u32
inline constexpr uint64_t kJunctionType = 12; // u8, versions 6+
inline constexpr uint64_t kExitRef = 16;      // u32 TJXR index, version 7
}  // namespace node

// Byte offsets within an edge record.
namespace edge {
inline constexpr uint64_t kTarget = 0;     // u32
inline constexpr uint64_t kLength = 4;     // u16 decimetres, or a long-length index (flag kLongLength)
inline constexpr uint64_t kRoadClass = 6;  // u8 code
inline constexpr uint64_t kMaxSpeed = 7;   // u8 km/h, 0 = none
inline constexpr uint64_t kFlags = 8;      // u8, bits below
inline constexpr uint64_t kCountry = 9;    // u8 code, 0 = none
inline constexpr uint64_t kElevFrom = 10;  // u16 decimetres
inline constexpr uint64_t kElevTo = 12;    // u16 decimetres
inline constexpr uint64_t kRef = 14;       // u32 TREF index, versions 6+
inline constexpr uint64_t kName = 18;      // u32 TNAM index, version 7
inline constexpr uint64_t kDest = 22;      // u32 TDST index, version 7
inline constexpr uint64_t kDestRef = 26;   // u32 TDST index, version 7
inline constexpr uint64_t kLanes = 30;     // u8, version 7
}  // namespace edge

// Bits of the edge flags byte; the access class (0 to 7) is the top three bits.
namespace flag {
inline constexpr uint8_t kToll = 1;
inline constexpr uint8_t kFlag1 = 2;
inline constexpr uint8_t kFlag2 = 4;
inline constexpr uint8_t kElevation = 8;
inline constexpr uint8_t kLongLength = 16;
inline constexpr int kAccessShift = 5;
}  // namespace flag

// Block tags of the block chain.
inline constexpr char kRcsrTag[5] = "RCSR";
inline constexpr char kMccmTag[5] = "MCCM";
// The public component bitset: tag, u32 N, u32 (N + 7) / 8, then the bits (bit v % 8 of byte v / 8).
// Optional, versions 5+, at the end of the chain: after the last block a reader of the chain finds
// (MCCM, then TREF, then the version 7 pools), so readers that do not know it are unaffected.
inline constexpr char kPubcTag[5] = "PUBC";
inline constexpr char kTrefTag[5] = "TREF";
inline constexpr char kTnamTag[5] = "TNAM";
inline constexpr char kTdstTag[5] = "TDST";
inline constexpr char kTjxrTag[5] = "TJXR";

}  // namespace zephrun_routing::graph::format

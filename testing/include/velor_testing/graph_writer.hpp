#pragma once
// Writes road graph files (versions 1 to 7) from a small in-memory description, for test fixtures,
// benchmarks and the OpenStreetMap importer. The writer lays out every section and block the
// reader knows; the GraphFile it returns knows where each one starts, so a test can damage the
// file on purpose afterwards (header fields, truncation, blocks, restriction payload).
//
// Units: coordinates in degrees (f32 in the file), edge lengths in metres (stored in decimetres,
// or in the long-length table above 6553.5 m), elevations in decimetres, speeds in km/h.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zephrun_routing/error.hpp"

namespace velor_testing {

// Byte offsets of the header fields.
namespace graph_header {
inline constexpr uint64_t kMagic = 0;            // "ZPHR"
inline constexpr uint64_t kVersion = 4;          // u32
inline constexpr uint64_t kNodeCount = 8;        // u32
inline constexpr uint64_t kEdgeCount = 12;       // u32
inline constexpr uint64_t kCellSize = 16;        // f32 degrees
inline constexpr uint64_t kOriginLat = 20;       // f32 degrees
inline constexpr uint64_t kOriginLon = 24;       // f32 degrees
inline constexpr uint64_t kRows = 28;            // u32
inline constexpr uint64_t kCols = 32;            // u32
inline constexpr uint64_t kLongLengthCount = 36; // u32
inline constexpr uint64_t kRestrictionOffset = 40;  // u64, versions 3+
inline constexpr uint64_t kPairCount = 48;          // u32, versions 3+
inline constexpr uint64_t kTripleCount = 52;        // u32, versions 3+
inline constexpr uint64_t kBlockChainOffset = 56;   // u64, versions 4+; 0 = no block chain
}  // namespace graph_header

struct NodeDef {
  float lat = 0.0f;  // degrees
  float lon = 0.0f;  // degrees
  int64_t osm_id = 0;
  uint8_t junction_type = 0;  // versions 6, 7
  uint32_t exit_ref_idx = 0;  // TJXR index, 1-based, 0 = none (version 7)
};

// Road-class codes 0..13 ("motorway" .. "living_street"), country codes 1..46 (AT .. TR).
inline constexpr uint8_t kResidential = 11;
inline constexpr uint8_t kCountryDE = 5;

struct EdgeDef {
  uint32_t source = 0;  // must be below the node count
  uint32_t target = 0;  // written as given (a test may point it past the nodes)
  // Metres. Stored as round(length_m · 10) decimetres, or as a long-length table entry (flag bit 4)
  // when longer than 6553.5 m.
  float length_m = 0.0f;
  // When set, written as the raw u16 length field instead of length_m, with flag bit 4 = long_flag.
  std::optional<uint16_t> raw_length;
  bool long_flag = false;
  uint8_t road_class = kResidential;  // raw code; values past 13 mean no class
  uint8_t maxspeed_kmh = 0;           // 0 = none
  bool toll = false;
  bool flag1 = false;
  bool flag2 = false;
  bool has_elevation = false;
  uint16_t elev_from_dm = 0;  // decimetres
  uint16_t elev_to_dm = 0;    // decimetres
  uint8_t access = 0;         // 0..7
  uint8_t country = 0;        // 0 = none
  uint32_t ref_idx = 0;       // TREF, versions 6, 7
  uint32_t name_idx = 0;      // TNAM, version 7
  uint32_t dest_idx = 0;      // TDST, version 7
  uint32_t dest_ref_idx = 0;  // TDST, version 7
  uint8_t lanes = 0;          // version 7
};

// Explicit grid parameters. Nodes outside the grid are put into the nearest cell.
struct GridDef {
  float cell_size_deg = 0.01f;
  float origin_lat = 0.0f;
  float origin_lon = 0.0f;
  uint32_t rows = 1;
  uint32_t cols = 1;
};

struct GraphDef {
  uint32_t version = 7;
  std::vector<NodeDef> nodes;
  // Any order: the file holds them sorted by source, stably (GraphFile::edge_index maps).
  std::vector<EdgeDef> edges;

  // Automatic grid: origin at the south-west corner of the nodes' bounding box, rows and cols
  // just covering every node. Replaced by `grid` when that is set.
  float cell_size_deg = 0.01f;
  std::optional<GridDef> grid;
  // The order in which nodes are listed within their cells (a permutation of node indices);
  // empty = ascending node index.
  std::vector<uint32_t> grid_order;

  // Entries put at the front of the long-length table (metres); automatic long lengths follow.
  std::vector<float> long_lengths;

  // Turn restrictions (versions 3+), written in the given order. Pairs are file edge indices.
  std::vector<std::pair<uint32_t, uint32_t>> restriction_pairs;
  struct Triple {
    int64_t a, b, c;
  };
  std::vector<Triple> restriction_triples;
  // Header counts when they should differ from the payload's.
  std::optional<uint32_t> header_pair_count;
  std::optional<uint32_t> header_triple_count;

  // Block chain (versions 4+): RCSR (4+), MCCM (5+), TREF (6+), TNAM/TDST/TJXR (7).
  bool block_chain = true;
  // Within each RCSR row, entries by source then edge index; descending when set.
  bool rcsr_rows_descending = false;
  // Main-component members written to MCCM; unset = computed (the strongly connected component
  // of the node with the greatest out-degree, highest index on ties).
  std::optional<std::vector<uint32_t>> main_component;
  // String pools: string i (1-based) is element i - 1. Unset = pool not written.
  std::optional<std::vector<std::string>> tref, tnam, tdst, tjxr;
};

enum class Block { kRcsr, kMccm, kTref, kTnam, kTdst, kTjxr };

// A written graph file and where its parts are.
struct GraphFile {
  std::vector<uint8_t> bytes;
  uint32_t version = 0;
  uint32_t node_count = 0;
  uint32_t edge_count = 0;
  uint32_t node_record_size = 0;
  uint32_t edge_record_size = 0;
  uint64_t nodes_offset = 64;
  uint64_t osm_ids_offset = 0;
  uint64_t edges_offset = 0;
  uint64_t grid_offsets_offset = 0;
  uint64_t grid_nodes_offset = 0;
  uint64_t long_lengths_offset = 0;
  uint64_t base_end = 0;
  uint64_t restriction_offset = 0;  // 0 = no payload
  uint64_t block_offsets[6] = {};   // by Block; 0 = not written
  // edge_index[i] = the file's index of GraphDef::edges[i].
  std::vector<uint32_t> edge_index;
  // The main-component members written or computed (one byte per node, 1 = member).
  std::vector<uint8_t> main_component;

  uint64_t node_offset(uint32_t node) const { return nodes_offset + uint64_t{node} * node_record_size; }
  uint64_t edge_offset(uint32_t edge) const { return edges_offset + uint64_t{edge} * edge_record_size; }
  uint64_t block_offset(Block b) const { return block_offsets[static_cast<int>(b)]; }

  // Damage on purpose. Writes past the end grow the file with zero bytes.
  void set_u8(uint64_t offset, uint8_t v);
  void set_u16(uint64_t offset, uint16_t v);
  void set_u32(uint64_t offset, uint32_t v);
  void set_u64(uint64_t offset, uint64_t v);
  void set_f32(uint64_t offset, float v);
  void overwrite(uint64_t offset, std::string_view data);
  void truncate(uint64_t length);
  void set_restriction_payload_offset(uint64_t offset) { set_u64(graph_header::kRestrictionOffset, offset); }
  void set_block_tag(Block b, std::string_view four_bytes);
  // Overwrites the u32 at `field` bytes into the block (4 = the node/string count, 8 = the edge
  // count of RCSR or the byte count of MCCM, ...).
  void set_block_u32(Block b, uint64_t field, uint32_t v);
  // The last row offset of the RCSR block (must equal E in a sound file).
  void set_rcsr_last_row_offset(uint32_t v);

  zephrun_routing::Status save(const std::string& path) const;
};

GraphFile build_graph(const GraphDef& def);
// Builds and saves in one step (the importer's path).
zephrun_routing::Status write_graph_file(const GraphDef& def, const std::string& path);

// A file in the temporary directory, removed when this goes out of scope.
class TempFile {
 public:
  explicit TempFile(const std::vector<uint8_t>& bytes);
  explicit TempFile(const GraphFile& file) : TempFile(file.bytes) {}
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// ---- Convenience networks -------------------------------------------------------------------

// A rows × cols lattice of nodes `spacing_deg` apart, neighbours joined both ways, lengths the
// great-circle distance. Node (r, c) has index r·cols + c and OSM id first_osm_id + index.
// Edges come node by node, so their order in GraphDef::edges is their file order.
struct GridNetworkOptions {
  uint32_t rows = 10;
  uint32_t cols = 10;
  double origin_lat = 48.0;
  double origin_lon = 11.0;
  double spacing_deg = 0.001;
  double jitter_fraction = 0.0;  // random offset of each node, as a fraction of the spacing
  uint32_t version = 7;
  float cell_size_deg = 0.01f;
  int64_t first_osm_id = 1000;
  uint64_t seed = 1;
  double oneway_fraction = 0.0;  // share of links that keep only one (random) direction
  double toll_fraction = 0.0;
  bool random_access = false;        // access classes 0..7 at random (else 0)
  bool random_road_classes = false;  // codes 0..13 at random with a fitting maxspeed (else residential, 50)
  bool random_elevation = false;     // elevations 0..1000 m at random per node
  uint8_t country = kCountryDE;
  uint32_t random_restriction_pairs = 0;    // (in-edge, out-edge) pairs at random nodes
  uint32_t random_restriction_triples = 0;  // (from, via, to) OSM id triples at random nodes
};
GraphDef grid_network(const GridNetworkOptions& options);

// n nodes on a line eastwards from (lat, lon), `spacing_deg` apart, consecutive nodes joined
// (both ways unless one_way). OSM id = 1000 + index.
GraphDef line_graph(uint32_t n, double spacing_deg = 0.001, bool one_way = false, uint32_t version = 7,
                     double lat = 48.0, double lon = 11.0);
// The same, closed into a ring (node n - 1 joined to node 0) on a circle of `radius_deg`.
GraphDef ring_graph(uint32_t n, double radius_deg = 0.01, bool one_way = true, uint32_t version = 7,
                     double lat = 48.0, double lon = 11.0);

}  // namespace velor_testing

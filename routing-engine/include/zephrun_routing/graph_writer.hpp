#pragma once
// Writes road graph files (versions 1 to 7) from an in-memory description: the OpenStreetMap
// importer's output, and the fixtures of tests and benchmarks. The writer lays out every section
// and block the reader knows (layout constants shared with it in graph_format.hpp); the GraphFile
// it returns knows where each one starts.
//
// Units: coordinates in degrees (f32 in the file), edge lengths in metres (stored in decimetres,
// or in the long-length table above 6553.5 m), elevations in decimetres, speeds in km/h.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zephrun_routing/error.hpp"
#include "zephrun_routing/graph_format.hpp"

namespace zephrun_routing::graph {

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
  // The public component block (PUBC, versions 5+), last in the chain: the strongly connected part
  // of the roads of access class 0 around the main-component node with the most out-edges that has
  // a public road in and out (highest index on ties), as MappedGraph computes it without the block.
  bool public_component_block = false;
  // Members written to PUBC instead of the computed ones.
  std::optional<std::vector<uint32_t>> public_component;
};

enum class Block { kRcsr, kMccm, kTref, kTnam, kTdst, kTjxr, kPubc };

// A written graph file and where its parts are.
struct GraphFile {
  std::vector<uint8_t> bytes;
  uint32_t version = 0;
  uint32_t node_count = 0;
  uint32_t edge_count = 0;
  uint32_t node_record_size = 0;
  uint32_t edge_record_size = 0;
  uint64_t nodes_offset = format::header::kSize;
  uint64_t osm_ids_offset = 0;
  uint64_t edges_offset = 0;
  uint64_t grid_offsets_offset = 0;
  uint64_t grid_nodes_offset = 0;
  uint64_t long_lengths_offset = 0;
  uint64_t base_end = 0;
  uint64_t restriction_offset = 0;  // 0 = no payload
  uint64_t block_offsets[7] = {};   // by Block; 0 = not written
  // edge_index[i] = the file's index of GraphDef::edges[i].
  std::vector<uint32_t> edge_index;
  // The main-component members written or computed (one byte per node, 1 = member).
  std::vector<uint8_t> main_component;

  uint64_t node_offset(uint32_t node) const { return nodes_offset + uint64_t{node} * node_record_size; }
  uint64_t edge_offset(uint32_t edge) const { return edges_offset + uint64_t{edge} * edge_record_size; }
  uint64_t block_offset(Block b) const { return block_offsets[static_cast<int>(b)]; }

  Status save(const std::string& path) const;
};

GraphFile build_graph(const GraphDef& def);
// Builds and saves in one step (the importer's path).
Status write_graph_file(const GraphDef& def, const std::string& path);

}  // namespace zephrun_routing::graph

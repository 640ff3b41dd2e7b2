#pragma once
// The road graph file, memory-mapped read-only and used in place.
//
// Layout (little-endian): a 64-byte header, then without gaps the node records, the OSM ids,
// the edge records (grouped by source node), the grid cell offsets, the grid node list and the
// long-length table; after that, reached only through header offsets, the turn-restriction
// payload (versions 3+) and the block chain (RCSR, MCCM, string pools; versions 4+).
//
// Open validates everything the accessors rely on, so the accessors themselves do no checks
// beyond what keeps them inside the mapping.

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zephrun_routing/binary.hpp"
#include "zephrun_routing/error.hpp"
#include "zephrun_routing/function_ref.hpp"
#include "zephrun_routing/graph_format.hpp"

namespace zephrun_routing::graph {

inline constexpr uint32_t kMinVersion = 1;
inline constexpr uint32_t kMaxVersion = 7;
inline constexpr uint64_t kHeaderSize = format::header::kSize;

// The decoded edge record. Texts point into constant tables.
struct Edge {
  std::optional<std::string_view> highway;  // road-class name, codes 0 to 13
  std::optional<std::string_view> country;  // two-letter code, codes 1 to 46
  uint32_t target = 0;
  float length_m = 0.0f;
  float elev_from_m = 0.0f;
  float elev_to_m = 0.0f;
  uint32_t ref_idx = 0;       // TREF, 1-based, 0 = none
  uint32_t name_idx = 0;      // TNAM
  uint32_t dest_idx = 0;      // TDST
  uint32_t dest_ref_idx = 0;  // TDST
  uint8_t road_class = 0xff;  // raw road-class code (the profiles index tables by it)
  uint8_t maxspeed_kmh = 0;
  uint8_t lanes = 0;
  uint8_t access = 0;  // 0 to 7
  bool toll = false;
  bool flag1 = false;
  bool flag2 = false;
  bool has_elevation = false;
};

// The fields of an edge that the route search reads: edge() without the label indices, the
// lane count, the two further flags and the texts (road class and country stay codes). Every
// value equals edge()'s.
struct EdgeCore {
  uint32_t target = 0;
  float length_m = 0.0f;
  float elev_from_m = 0.0f;
  float elev_to_m = 0.0f;
  uint8_t road_class = 0xff;  // raw code; edge().highway is its name for codes 0 to 13
  uint8_t maxspeed_kmh = 0;
  uint8_t access = 0;
  uint8_t country = 0;  // raw code; edge().country is its text for codes 1 to 46
  bool toll = false;
  bool has_elevation = false;
};

inline constexpr int kRoadClassCount = 14;
// Road-class name of a code, or nothing for codes past 13.
std::optional<std::string_view> road_class_name(uint8_t code);
inline constexpr int kCountryCount = 46;
// Country text of a code 1 to 46, or nothing.
std::optional<std::string_view> country_name(uint8_t code);
// Country bit 0 to 45 of an exact upper-case two-letter code, or nothing.
std::optional<uint32_t> country_code_to_bit(std::string_view code);

struct EdgeRange {
  uint32_t begin = 0;
  uint32_t end = 0;  // exclusive
};

// One entry of a reverse-adjacency row: an edge ending at the row's node, and its source.
struct InEdge {
  uint32_t source;
  uint32_t edge;
};
static_assert(sizeof(InEdge) == 8);

// The in-memory reverse adjacency: row v = entries[offsets[v] .. offsets[v + 1]).
struct ReverseCsr {
  std::vector<uint32_t> offsets;  // N + 1
  std::vector<InEdge> entries;    // E
};

// A row of the reverse adjacency, from memory or from the mapping (8-byte records).
class InEdgeRow {
 public:
  InEdgeRow() = default;
  InEdgeRow(const uint8_t* bytes, uint32_t count) : bytes_(bytes), count_(count) {}
  uint32_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  InEdge operator[](uint32_t i) const {
    return {binary::u32(bytes_ + 8ull * i), binary::u32(bytes_ + 8ull * i + 4)};
  }

 private:
  const uint8_t* bytes_ = nullptr;
  uint32_t count_ = 0;
};

struct StringPool {
  bool present = false;
  uint64_t offsets_offset = 0;  // file offset of the count + 1 u32 offsets
  uint64_t data_offset = 0;     // file offset of the first string byte
  uint32_t count = 0;
};

struct RestrictionPair {
  uint32_t from_edge;
  uint32_t to_edge;
  auto operator<=>(const RestrictionPair&) const = default;
};
struct RestrictionTriple {
  int64_t a, b, c;  // OSM node ids
  auto operator<=>(const RestrictionTriple&) const = default;
};

// A nearest-node search's heap entry, ordered by lb_m (total order of doubles), row, col.
struct CellLb {
  double lb_m;
  int32_t row;
  int32_t col;
  // Negative when *this orders before other, 0 when equal, positive after.
  int partial_cmp(const CellLb& other) const;
};

struct Nearest {
  uint32_t node;
  double distance_m;
};

using NodeFilter = FunctionRef<bool(uint32_t)>;

class MappedGraph {
 public:
  static Result<MappedGraph> open(const std::string& path);

  MappedGraph(MappedGraph&& other) noexcept;
  MappedGraph& operator=(MappedGraph&& other) noexcept;
  MappedGraph(const MappedGraph&) = delete;
  MappedGraph& operator=(const MappedGraph&) = delete;
  ~MappedGraph();

  uint32_t version() const { return version_; }
  uint32_t node_count() const { return node_count_; }
  uint32_t edge_count() const { return edge_count_; }
  uint32_t node_record_size() const { return node_record_size_; }
  uint32_t edge_record_size() const { return edge_record_size_; }
  float cell_size_deg() const { return cell_size_deg_; }
  float origin_lat() const { return origin_lat_; }
  float origin_lon() const { return origin_lon_; }
  uint32_t grid_rows() const { return grid_rows_; }
  uint32_t grid_cols() const { return grid_cols_; }
  uint32_t long_length_count() const { return long_length_count_; }
  uint64_t file_size() const { return bytes_.size; }
  binary::Bytes bytes() const { return bytes_; }

  // Edges: idx below E (past it: a default Edge, nothing read).
  Edge edge(uint32_t idx) const;
  // Only the target of edge idx (the searches' inner loops that need nothing else).
  uint32_t edge_target(uint32_t idx) const;
  // The route search's fields of edge idx, decoded inline (past E: a default EdgeCore).
  EdgeCore edge_core(uint32_t idx) const;
  // Only the access class of edge idx (past E: 0).
  uint8_t edge_access(uint32_t idx) const {
    if (idx >= edge_count_) return 0;
    return bytes_.at(edges_offset_ + uint64_t{idx} * edge_record_size_ + format::edge::kFlags)[0] >>
           format::flag::kAccessShift;
  }

  // Nodes: node below N (past it: zeros and empty ranges, nothing read).
  std::pair<float, float> node_lat_lon(uint32_t node) const;
  // A hint to bring the node's record into the cache ahead of its use (a search's look-ahead).
  void prefetch_node(uint32_t node) const {
    if (node < node_count_) __builtin_prefetch(bytes_.at(nodes_offset_ + uint64_t{node} * node_record_size_));
  }
  EdgeRange out_edge_range(uint32_t node) const;
  int64_t node_osm_id(uint32_t node) const;
  uint8_t node_junction_type(uint32_t node) const;

  // Labels: borrowed from the mapping; nothing for index 0, out-of-range or invalid text.
  std::optional<std::string_view> ref_label_utf8(uint32_t idx) const;
  std::optional<std::string_view> name_label_utf8(uint32_t idx) const;
  std::optional<std::string_view> dest_label_utf8(uint32_t idx) const;
  std::optional<std::string_view> dest_ref_label_utf8(uint32_t idx) const;
  std::optional<std::string_view> node_exit_ref_label_utf8(uint32_t node) const;

  // Reverse adjacency and main component: node below N.
  InEdgeRow in_edges(uint32_t node) const;
  bool in_main_component(uint32_t node) const;
  std::optional<uint32_t> incoming_edge_idx_from_source_osm(uint32_t node, int64_t osm_id) const;
  bool reverse_adjacency_embedded() const { return rcsr_offset_ != 0; }
  bool main_component_embedded() const { return main_component_bitset_offset_ != 0; }
  // The strongly connected part of the public roads: the nodes from which a car reaches the
  // public road network, and which it reaches from there, over roads of access class 0 alone (no
  // destination-only, private or closed road on the way). It is the part around the busiest
  // main-component junction with public roads in and out (most out-edges, highest index on ties).
  // Read in place from the file's PUBC block when it has a sound one, else computed at open (one
  // bit per node). Node below N (past it: false).
  bool in_public_component(uint32_t node) const;
  bool public_component_embedded() const { return public_component_bitset_offset_ != 0; }

  // Initial bearing in degrees of every edge, from its source (the node whose out-edge range holds
  // it; node 0 for edges before the first range) to its target, by geo::initial_bearing_deg over
  // the f32 coordinates: the values the turn penalty of the route search reads. Built once at
  // open, for graphs with restriction pairs (the only ones whose searches turn with penalties);
  // nullptr otherwise.
  const double* edge_bearings_deg() const { return edge_bearings_deg_.get(); }

  // Turn restrictions, sorted for binary search.
  const std::vector<RestrictionPair>& restriction_pairs() const { return restriction_pairs_; }
  const std::vector<RestrictionTriple>& restriction_triples() const { return restriction_triples_; }
  bool has_restriction_pair(uint32_t from_edge, uint32_t to_edge) const;
  bool has_restriction_triple(int64_t a, int64_t b, int64_t c) const;

  // Nearest node within max_radius_m that passes the filter. A point outside the grid finds the
  // grid's nodes within the radius too; coordinates past ±90° / ±180° find nothing there.
  std::optional<Nearest> find_nearest(double lat, double lon, double max_radius_m, NodeFilter filter) const;
  // Scans one cell, updating best in place.
  void scan_cell_nearest(int32_t row, int32_t col, NodeFilter filter, std::optional<Nearest>& best, double lat,
                         double lon, double max_radius_m) const;

 private:
  MappedGraph() = default;
  friend struct GraphOpener;
  // scan_cell_nearest with cos(lat) computed once by the caller.
  void scan_cell(int32_t row, int32_t col, NodeFilter filter, std::optional<Nearest>& best, double lat, double lon,
                 double cos_lat, double max_radius_m) const;

  void* map_ = nullptr;  // the mapping (munmap on destruction)
  binary::Bytes bytes_;
  uint32_t version_ = 0;
  uint32_t node_count_ = 0;
  uint32_t edge_count_ = 0;
  uint32_t node_record_size_ = 0;
  uint32_t edge_record_size_ = 0;
  uint64_t nodes_offset_ = kHeaderSize;
  uint64_t osm_ids_offset_ = 0;
  uint64_t edges_offset_ = 0;
  uint64_t grid_offsets_offset_ = 0;
  uint64_t grid_nodes_offset_ = 0;
  uint64_t long_lengths_offset_ = 0;
  float cell_size_deg_ = 0.0f;
  float origin_lat_ = 0.0f;
  float origin_lon_ = 0.0f;
  uint32_t grid_rows_ = 0;
  uint32_t grid_cols_ = 0;
  uint32_t long_length_count_ = 0;
  std::vector<RestrictionPair> restriction_pairs_;
  std::vector<RestrictionTriple> restriction_triples_;
  std::unique_ptr<double[]> edge_bearings_deg_;  // E entries, or none
  ReverseCsr reverse_csr_;           // used when rcsr_offset_ == 0
  uint64_t rcsr_offset_ = 0;         // file offset of a valid embedded RCSR block, 0 = none
  std::vector<uint8_t> main_component_;        // used when main_component_bitset_offset_ == 0
  uint64_t main_component_bitset_offset_ = 0;  // file offset of the embedded bitset, 0 = none
  std::vector<uint64_t> public_component_;     // bit v % 64 of word v / 64, used when the offset is 0
  uint64_t public_component_bitset_offset_ = 0;  // file offset of the embedded PUBC bitset, 0 = none
  StringPool tref_, tnam_, tdst_, tjxr_;
};

inline EdgeCore MappedGraph::edge_core(uint32_t idx) const {
  EdgeCore out;
  if (idx >= edge_count_) return out;
  namespace f = format::edge;
  const uint8_t* p = bytes_.at(edges_offset_ + uint64_t{idx} * edge_record_size_);
  const uint16_t length_field = binary::u16(p + f::kLength);
  const uint8_t flags = p[f::kFlags];
  out.target = binary::u32(p + f::kTarget);
  out.road_class = p[f::kRoadClass];
  out.maxspeed_kmh = p[f::kMaxSpeed];
  out.country = p[f::kCountry];
  out.elev_from_m = static_cast<float>(binary::u16(p + f::kElevFrom)) / 10.0f;
  out.elev_to_m = static_cast<float>(binary::u16(p + f::kElevTo)) / 10.0f;
  out.toll = flags & format::flag::kToll;
  out.has_elevation = flags & format::flag::kElevation;
  out.access = flags >> format::flag::kAccessShift;
  if (flags & format::flag::kLongLength) {
    out.length_m = length_field < long_length_count_ ? binary::f32(bytes_.at(long_lengths_offset_ + 4ull * length_field))
                                                     : 0.0f;
  } else {
    out.length_m = static_cast<float>(length_field) / 10.0f;
  }
  // Version 1 stores the horizontal length; the slope length is what the road measures.
  if (version_ == 1 && out.has_elevation) {
    const double rise = static_cast<double>(out.elev_to_m - out.elev_from_m);
    const double run = static_cast<double>(out.length_m);
    out.length_m = static_cast<float>(std::sqrt(run * run + rise * rise));
  }
  return out;
}

// Builders and block checks used by open (also usable on their own). The builders trust the
// edge data (targets below N, first_edge non-decreasing and at most E): open checks it first.
ReverseCsr build_reverse_adjacency_from_mmap(binary::Bytes graph, uint64_t edges_offset, uint32_t n, uint32_t e,
                                             uint32_t node_record_size, uint32_t edge_record_size);
// Header check of an embedded RCSR block: tag, counts, size, last row offset = E.
bool validate_embedded_rcsr(binary::Bytes file, uint64_t offset, uint32_t n, uint32_t e);
// The bitset offset of a sound MCCM block at `position` (tag, counts, size), or nothing.
std::optional<uint64_t> mccm_bitset_base_if_valid(binary::Bytes file, uint64_t position, uint32_t n);

// The strongly connected component of the seed (greatest out-degree, highest index on ties).
struct MainComponent {
  std::vector<uint8_t> member;  // N bytes, 1 = member
  uint32_t members = 0;
  uint32_t fwd_reach = 0;
  uint32_t bwd_reach = 0;
};
// in_edges gives the reverse-adjacency row of a node (in-memory or embedded).
MainComponent compute_main_component_from_mmap(binary::Bytes graph, uint64_t edges_offset, uint32_t n, uint32_t e,
                                               uint32_t node_record_size, uint32_t edge_record_size,
                                               FunctionRef<InEdgeRow(uint32_t)> in_edges);

// The public component of an opened graph (MappedGraph::in_public_component, which open fills with
// it): bit v % 64 of word v / 64 is set for a member v. Two breadth-first searches over the edges of
// access class 0 from the seed, the backward one only over nodes the forward one reached.
std::vector<uint64_t> compute_public_component(const MappedGraph& graph);

// Distance in metres from a point to the nearest side of a box (bounds in either order).
double dist_query_inside_cell_to_boundary_m(double lat, double lon, double lat_a, double lat_b, double lon_a,
                                            double lon_b);

}  // namespace zephrun_routing::graph

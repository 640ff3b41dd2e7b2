// Opening the road graph file, validating it, and decoding nodes and edges in place.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "graph_internal.hpp"
#include "zephrun_routing/file_map.hpp"

namespace zephrun_routing::graph {
namespace {

using binary::saturating_add;
using binary::saturating_mul;


// Owns the descriptor and the mapping until open hands the mapping to the graph.
struct OpenFile {
  // Minus one means there is nothing to close; open closes the descriptor as soon as the mapping
  // exists and sets this back to -1, so the destructor never closes it twice.
  int fd = -1;
  // Stays null until a mapping succeeds, and is set back to null when open hands the mapping to
  // the graph, so only an early return unmaps here.
  void* map = nullptr;
  uint64_t size = 0;
  // Runs on every early return from open and releases whatever was acquired up to that point.
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
    if (map != nullptr) file_map::unmap(map, size);
  }
};

}  // namespace

// Delegates to move assignment, which takes over the other graph's mapping and tables and leaves
// the other with no mapping to release.
MappedGraph::MappedGraph(MappedGraph&& other) noexcept { *this = std::move(other); }

MappedGraph& MappedGraph::operator=(MappedGraph&& other) noexcept {
  if (this == &other) return *this;
  // Drops this graph's own mapping first so that assigning over an open graph does not leak it;
  // bytes_.size is the mapped length because open builds bytes_ from the file size.
  if (map_ != nullptr) file_map::unmap(map_, bytes_.size);
  // The source's map_ becomes null so that its destructor cannot unmap the mapping now owned here.
  map_ = std::exchange(other.map_, nullptr);
  bytes_ = std::exchange(other.bytes_, {});
  version_ = other.version_;
  node_count_ = other.node_count_;
  edge_count_ = other.edge_count_;
  node_record_size_ = other.node_record_size_;
  edge_record_size_ = other.edge_record_size_;
  nodes_offset_ = other.nodes_offset_;
  osm_ids_offset_ = other.osm_ids_offset_;
  edges_offset_ = other.edges_offset_;
  grid_offsets_offset_ = other.grid_offsets_offset_;
  grid_nodes_offset_ = other.grid_nodes_offset_;
  long_lengths_offset_ = other.long_lengths_offset_;
  cell_size_deg_ = other.cell_size_deg_;
  origin_lat_ = other.origin_lat_;
  origin_lon_ = other.origin_lon_;
  grid_rows_ = other.grid_rows_;
  grid_cols_ = other.grid_cols_;
  long_length_count_ = other.long_length_count_;
  // The owned tables are moved; the counts and offsets above are plain copies because they only
  // describe the shared bytes.
  restriction_pairs_ = std::move(other.restriction_pairs_);
  restriction_triples_ = std::move(other.restriction_triples_);
  edge_bearings_deg_ = std::move(other.edge_bearings_deg_);
  reverse_csr_ = std::move(other.reverse_csr_);
  rcsr_offset_ = std::exchange(other.rcsr_offset_, 0);
  main_component_ = std::move(other.main_component_);
  main_component_bitset_offset_ = std::exchange(other.main_component_bitset_offset_, 0);
  public_component_ = std::move(other.public_component_);
  public_component_bitset_offset_ = std::exchange(other.public_component_bitset_offset_, 0);
  // The pool descriptors hold positions into bytes_, so they stay valid with the mapping that this
  // object now owns.
  tref_ = other.tref_;
  tnam_ = other.tnam_;
  tdst_ = other.tdst_;
  tjxr_ = other.tjxr_;
  return *this;
}

MappedGraph::~MappedGraph() {
  if (map_ != nullptr) file_map::unmap(map_, bytes_.size);
}

// Each failure returns an Error, and the OpenFile guard releases the descriptor and the mapping on
// every such return.
Result<MappedGraph> MappedGraph::open(const std::string& path) {
  OpenFile file;
  // O_CLOEXEC keeps the descriptor from being inherited across exec by child processes.
  file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file.fd < 0) return os_error(errno).context(fmt::format("Failed to open graph file: {}", path));

  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return os_error(errno).context("Failed to memory-map graph file");
  file.size = static_cast<uint64_t>(st.st_size);
  // An empty file cannot be mapped; it is simply too small.
  if (file.size < kHeaderSize) return Error(fmt::format("Graph file too small for header ({} bytes)", file.size));
  // Mapping happens only after the header size check, so an empty file never reaches the map call.
  file.map = file_map::map_read_only(file.fd, file.size);
  if (file.map == MAP_FAILED) {
    // Cleared so that the guard does not pass MAP_FAILED to unmap.
    file.map = nullptr;
    return os_error(errno).context("Failed to memory-map graph file");
  }
  ::close(std::exchange(file.fd, -1));

  // Every later read goes through this view of the whole mapping.
  const binary::Bytes bytes{static_cast<const uint8_t*>(file.map), file.size};
  const uint8_t* h = bytes.data;
  if (std::memcmp(h + format::header::kMagic, format::kMagic, 4) != 0)
    return Error(fmt::format("Invalid magic bytes: [{}, {}, {}, {}]", h[0], h[1], h[2], h[3]));
  // Only the magic has been checked at this point; the version decides the record sizes and the
  // optional blocks that are read below.
  const uint32_t version = binary::u32(h + format::header::kVersion);
  if (version < kMinVersion || version > kMaxVersion)
    return Error(fmt::format("Unsupported graph format version: {} (expected 1\u20137)", version));

  // The graph gets no map_ until the very end, so an error return below destroys g without
  // unmapping and leaves the release to the guard.
  MappedGraph g;
  g.bytes_ = bytes;
  g.version_ = version;
  g.node_count_ = binary::u32(h + format::header::kNodeCount);
  g.edge_count_ = binary::u32(h + format::header::kEdgeCount);
  g.cell_size_deg_ = binary::f32(h + format::header::kCellSize);
  g.origin_lat_ = binary::f32(h + format::header::kOriginLat);
  g.origin_lon_ = binary::f32(h + format::header::kOriginLon);
  g.grid_rows_ = binary::u32(h + format::header::kRows);
  g.grid_cols_ = binary::u32(h + format::header::kCols);
  g.long_length_count_ = binary::u32(h + format::header::kLongLengthCount);
  // Record sizes depend on the version, and every per-node and per-edge offset uses them.
  g.node_record_size_ = format::node_record_size(version);
  g.edge_record_size_ = format::edge_record_size(version);

  // Section offsets; a sum past 64 bits saturates and so can never fit the file.
  const uint64_t n = g.node_count_;
  // Two u32 factors cannot overflow a u64 product.
  const uint64_t cells = uint64_t{g.grid_rows_} * g.grid_cols_;
  g.nodes_offset_ = kHeaderSize;
  g.osm_ids_offset_ = saturating_add(g.nodes_offset_, n * g.node_record_size_);
  // Each node has one 8-byte OSM id in its own section.
  g.edges_offset_ = saturating_add(g.osm_ids_offset_, 8 * n);
  g.grid_offsets_offset_ = saturating_add(g.edges_offset_, uint64_t{g.edge_count_} * g.edge_record_size_);
  // There are cells + 1 offsets of 4 bytes each, because the last one closes the final cell; a 3x4
  // grid gives 13 offsets, or 52 bytes.
  g.grid_nodes_offset_ = saturating_add(g.grid_offsets_offset_, saturating_add(saturating_mul(4, cells), 4));
  // The grid node list holds exactly one 4-byte entry per node.
  g.long_lengths_offset_ = saturating_add(g.grid_nodes_offset_, 4 * n);
  const uint64_t base_end = saturating_add(g.long_lengths_offset_, 4ull * g.long_length_count_);
  // base_end covers only the fixed sections; restrictions and the block chain lie past it and are
  // read by their own steps.
  if (bytes.size < base_end)
    return Error(fmt::format("Graph file truncated: {} bytes, expected at least {}", bytes.size, base_end));

  // Must run before any accessor, because the accessors index the mapping with first_edge, target
  // and grid values taken from the file.
  if (auto fault = GraphOpener::find_corruption(g)) return Error("Graph file corrupt: " + *fault);

  if (version >= 3) GraphOpener::load_restrictions(g, path, base_end);

  graph_log().info("{}", fmt::format("Opened graph: {} nodes, {} edges, {}x{} grid, {} restriction pairs, "
                                     "{} OSM triples, {:.1f} MB",
                                     g.node_count_, g.edge_count_, g.grid_rows_, g.grid_cols_,
                                     g.restriction_pairs_.size(), g.restriction_triples_.size(),
                                     static_cast<double>(bytes.size) / 1048576.0));

  // Zero means that no block chain follows.
  const uint64_t block_chain = version >= 4 ? binary::u64(h + format::header::kBlockChainOffset) : 0;
  // The order matters: setup_public_component relies on the reverse adjacency and the main
  // component that are built here first.
  GraphOpener::setup_reverse_adjacency(g, block_chain);
  GraphOpener::setup_main_component(g, path, block_chain);
  const std::optional<uint64_t> chain_end =
      version >= 5 && block_chain != 0 ? GraphOpener::locate_string_pools(g, block_chain) : std::nullopt;
  GraphOpener::setup_public_component(g, chain_end);
  // Only searches over edge states (graphs with restriction pairs) read bearings.
  if (!g.restriction_pairs_.empty())
    GraphOpener::build_edge_bearings(g, GraphOpener::edge_bearing_threads(g.edge_count_));

  // From here the graph owns the mapping and the guard releases nothing.
  g.map_ = std::exchange(file.map, nullptr);
  return g;
}

// One linear pass over each section the accessors index with file values.
std::optional<std::string> GraphOpener::find_corruption(const MappedGraph& g) {
  const binary::Bytes b = g.bytes_;
  const uint32_t n = g.node_count_;
  const uint32_t e = g.edge_count_;
  const uint64_t cells = uint64_t{g.grid_rows_} * g.grid_cols_;

  // The float checks apply only to a non-empty grid, because find_nearest returns early when there
  // are no rows or columns.
  if (cells > 0) {
    if (!(std::isfinite(g.cell_size_deg_) && g.cell_size_deg_ > 0.0f))
      return fmt::format("grid cell size {} is not a positive finite number of degrees", g.cell_size_deg_);
    if (!std::isfinite(g.origin_lat_) || !std::isfinite(g.origin_lon_))
      return fmt::format("grid origin ({}, {}) is not finite", g.origin_lat_, g.origin_lon_);
    // Cell ids are 32-bit.
    if (cells >= (uint64_t{1} << 32)) return fmt::format("grid of {}x{} cells is too large", g.grid_rows_, g.grid_cols_);
  }

  // first_edge must be non-decreasing and at most e, so each out_edge_range satisfies begin ≤ end
  // ≤ e; for example 0,2,2,5 with e = 5 gives node 2 an empty range.
  uint32_t previous = 0;
  for (uint32_t v = 0; v < n; ++v) {
    // Every record read here lies below base_end, which the truncation check already confirmed.
    const uint32_t first = binary::u32(b.at(g.nodes_offset_ + uint64_t{v} * g.node_record_size_ + format::node::kFirstEdge));
    if (first > e) return fmt::format("first_edge of node {} is {}, past the edge count {}", v, first, e);
    if (first < previous)
      return fmt::format("first_edge of node {} is {}, below the previous node's {}", v, first, previous);
    previous = first;
  }
  for (uint32_t i = 0; i < e; ++i) {
    const uint32_t target = binary::u32(b.at(g.edges_offset_ + uint64_t{i} * g.edge_record_size_));
    if (target >= n) return fmt::format("edge {} ends at node {}, past the node count {}", i, target, n);
  }
  previous = 0;
  // The loop is inclusive so that it also checks the closing offset that scan_cell reads as the
  // end of the last cell.
  for (uint64_t c = 0; c <= cells; ++c) {
    const uint32_t offset = binary::u32(b.at(g.grid_offsets_offset_ + 4 * c));
    if (offset > n) return fmt::format("grid cell offset {} is {}, past the node count {}", c, offset, n);
    if (offset < previous) return fmt::format("grid cell offset {} is {}, below the previous {}", c, offset, previous);
    previous = offset;
  }
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t node = binary::u32(b.at(g.grid_nodes_offset_ + 4ull * i));
    if (node >= n) return fmt::format("grid node list entry {} is {}, past the node count {}", i, node, n);
  }
  // A NaN, infinite or negative length would turn route costs and distances into nonsense.
  for (uint32_t k = 0; k < g.long_length_count_; ++k) {
    const float length = binary::f32(b.at(g.long_lengths_offset_ + 4ull * k));
    if (!(std::isfinite(length) && length >= 0.0f))
      return fmt::format("long-length table entry {} is {}, not a length in metres", k, length);
  }
  // Nothing found means that every check passed.
  return std::nullopt;
}

// ---- Nodes and edges ------------------------------------------------------------------------

std::pair<float, float> MappedGraph::node_lat_lon(uint32_t node) const {
  // A node out of range yields (0, 0) instead of reading past the nodes section.
  if (node >= node_count_) return {0.0f, 0.0f};
  const uint8_t* p = bytes_.at(nodes_offset_ + uint64_t{node} * node_record_size_);
  return {binary::f32(p + format::node::kLat), binary::f32(p + format::node::kLon)};
}

EdgeRange MappedGraph::out_edge_range(uint32_t node) const {
  // A node out of range yields the empty range [edge_count_, edge_count_).
  if (node >= node_count_) return {edge_count_, edge_count_};
  const uint8_t* p = bytes_.at(nodes_offset_ + uint64_t{node} * node_record_size_ + format::node::kFirstEdge);
  // The end is the next node's first_edge, one record further on; the last node ends at
  // edge_count_. With first_edges 0,2,5 and 7 edges, node 1 gets [2,5) and node 2 gets [5,7).
  const uint32_t end = node + 1 < node_count_ ? binary::u32(p + node_record_size_) : edge_count_;
  return {binary::u32(p), end};
}

int64_t MappedGraph::node_osm_id(uint32_t node) const {
  if (node >= node_count_) return 0;
  return binary::i64(bytes_.at(osm_ids_offset_ + 8ull * node));
}

uint8_t MappedGraph::node_junction_type(uint32_t node) const {
  // Records before version 6 have no junction byte, so those graphs report 0.
  if (version_ < 6 || node >= node_count_) return 0;
  return binary::u8(bytes_.at(nodes_offset_ + uint64_t{node} * node_record_size_ + format::node::kJunctionType));
}

uint32_t MappedGraph::edge_target(uint32_t idx) const {
  // The target is the first field of an edge record, and an index out of range yields node 0.
  if (idx >= edge_count_) return 0;
  return binary::u32(bytes_.at(edges_offset_ + uint64_t{idx} * edge_record_size_));
}

Edge MappedGraph::edge(uint32_t idx) const {
  Edge out;
  // An index out of range yields a default Edge.
  if (idx >= edge_count_) return out;
  const EdgeCore core = edge_core(idx);
  out.target = core.target;
  out.length_m = core.length_m;
  out.elev_from_m = core.elev_from_m;
  out.elev_to_m = core.elev_to_m;
  out.road_class = core.road_class;
  out.maxspeed_kmh = core.maxspeed_kmh;
  out.access = core.access;
  out.toll = core.toll;
  out.has_elevation = core.has_elevation;
  const uint8_t* p = bytes_.at(edges_offset_ + uint64_t{idx} * edge_record_size_);
  const uint8_t flags = p[format::edge::kFlags];
  out.flag1 = flags & format::flag::kFlag1;
  out.flag2 = flags & format::flag::kFlag2;
  // These fields are gated on the record size, so a record too short for them leaves them at
  // Edge's defaults.
  if (edge_record_size_ >= format::edge_record_size(6)) out.ref_idx = binary::u32(p + format::edge::kRef);
  if (edge_record_size_ >= format::edge_record_size(7)) {
    out.name_idx = binary::u32(p + format::edge::kName);
    out.dest_idx = binary::u32(p + format::edge::kDest);
    out.dest_ref_idx = binary::u32(p + format::edge::kDestRef);
    out.lanes = p[format::edge::kLanes];
  }
  // An unknown road-class code or a country code of 0 gives nullopt here.
  out.highway = road_class_name(core.road_class);
  out.country = country_name(core.country);
  return out;
}

}  // namespace zephrun_routing::graph

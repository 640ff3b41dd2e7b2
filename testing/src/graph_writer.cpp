/*
 * Serializes a GraphDef into the bytes of a routing graph file and records the section offsets
 * that tests use to find or damage fields. build_graph sorts edges by source into CSR form and
 * encodes their lengths. It then lays out nodes, OSM ids, edges, a spatial grid and a long-length
 * table at computed offsets. Depending on the version, it appends a tagged block chain and the
 * turn-restriction payload. One reverse adjacency, built from the CSR, feeds both the
 * main-component search and the RCSR block. GraphFile members patch the finished bytes, and save
 * writes them out.
 */
#include "velor_testing/graph_writer.hpp"

#include "velor_testing/file_writer.hpp"

#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <numbers>
#include <random>

#include "zephrun_routing/geo.hpp"

namespace velor_testing {
namespace {

// Node records hold lat, lon and first-edge offset (12 bytes); version 6 adds a junction type at
// byte 12, and version 7 adds an exit-ref index at byte 16.
uint32_t node_record_size(uint32_t version) { return version >= 7 ? 20 : version == 6 ? 16 : 12; }
// These sizes must match write_edge: 14 bytes of base fields, version 6 adds ref_idx at byte 14
// (18 bytes), and version 7 adds name, destination, destination-ref and lanes fields (32 bytes).
uint32_t edge_record_size(uint32_t version) { return version >= 7 ? 32 : version == 6 ? 18 : 14; }

template <class T>
void put(std::vector<uint8_t>& out, uint64_t offset, T v) {
  // resize value-initializes the new bytes, so any gap before the written value is zero.
  if (out.size() < offset + sizeof(T)) out.resize(offset + sizeof(T));
  std::memcpy(out.data() + offset, &v, sizeof(T));
}
template <class T>
void append(std::vector<uint8_t>& out, T v) {
  put(out, out.size(), v);
}
void append_bytes(std::vector<uint8_t>& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

// Cell index along one axis, computed in f32 the way the reader computes a query's start cell,
// then clamped into the grid.
uint32_t cell_index(float coord, float origin, float cell_size, uint32_t count) {
  // The division and floor run in f32 so that node bucketing agrees with the reader's start cell.
  // For example, coord 10.25, origin 10 and cell 0.1 give floor(2.5) = 2.
  const float f = std::floor((coord - origin) / cell_size);
  // The negated comparison sends both negative values and NaN to cell 0.
  if (!(f >= 0.0f)) return 0;
  // Coordinates beyond the grid land in its last cell; an empty axis returns 0.
  if (f >= static_cast<float>(count)) return count == 0 ? 0 : count - 1;
  return static_cast<uint32_t>(f);
}

GridDef automatic_grid(const GraphDef& def) {
  GridDef g;
  g.cell_size_deg = def.cell_size_deg;
  if (def.nodes.empty()) {
    g.rows = 0;
    g.cols = 0;
    return g;
  }
  float min_lat = def.nodes[0].lat, min_lon = def.nodes[0].lon;
  float max_lat = min_lat, max_lon = min_lon;
  for (const NodeDef& n : def.nodes) {
    min_lat = std::min(min_lat, n.lat);
    min_lon = std::min(min_lon, n.lon);
    max_lat = std::max(max_lat, n.lat);
    max_lon = std::max(max_lon, n.lon);
  }
  g.origin_lat = min_lat;
  g.origin_lon = min_lon;
  g.rows = static_cast<uint32_t>(std::floor((max_lat - min_lat) / g.cell_size_deg)) + 1;
  g.cols = static_cast<uint32_t>(std::floor((max_lon - min_lon) / g.cell_size_deg)) + 1;
  return g;
}

struct Csr {
  // first[v] through first[v + 1] index v's out-edges in target, which is stored in sorted edge
  // position order.
  std::vector<uint32_t> first;  // N + 1
  std::vector<uint32_t> target;
};

// Reverse adjacency: rows by target, entries (source, edge) by source then edge.
struct Reverse {
  std::vector<uint32_t> offsets;  // N + 1
  std::vector<std::pair<uint32_t, uint32_t>> entries;
};

// A counting sort by target. Targets at or beyond n are left out of every row. Because sources are
// visited in ascending order with edges ascending within each, each row ends up ordered by source
// and then by edge.
Reverse build_reverse(const Csr& g, uint32_t n) {
  Reverse r;
  r.offsets.assign(n + 1, 0);
  for (uint32_t t : g.target)
    if (t < n) ++r.offsets[t + 1];
  for (uint32_t v = 0; v < n; ++v) r.offsets[v + 1] += r.offsets[v];
  r.entries.resize(r.offsets[n]);
  // cursor begins at each row's start and advances as entries are placed.
  std::vector<uint32_t> cursor(r.offsets.begin(), r.offsets.end() - 1);
  for (uint32_t u = 0; u < n; ++u)
    for (uint32_t e = g.first[u]; e < g.first[u + 1]; ++e)
      if (g.target[e] < n) r.entries[cursor[g.target[e]]++] = {u, e};
  return r;
}

// The strongly connected component of the node with the greatest out-degree (highest index on ties).
std::vector<uint8_t> compute_main_component(const Csr& g, const Reverse& r, uint32_t n) {
  // member[v] is 1 for nodes in the component and 0 otherwise; an empty graph returns an empty
  // vector.
  std::vector<uint8_t> member(n, 0);
  if (n == 0) return member;
  uint32_t seed = 0, best = 0;
  for (uint32_t v = 0; v < n; ++v) {
    const uint32_t degree = g.first[v + 1] - g.first[v];
    // The >= comparison lets later nodes win ties, so a graph without edges seeds from node n - 1.
    if (degree >= best) best = degree, seed = v;
  }
  // A breadth-first search from the seed over out-edges, or over reverse entries when forward is
  // false. Targets outside the nodes are skipped.
  auto search = [&](bool forward) {
    std::vector<uint8_t> seen(n, 0);
    std::vector<uint32_t> queue{seed};
    seen[seed] = 1;
    for (size_t head = 0; head < queue.size(); ++head) {
      const uint32_t u = queue[head];
      auto visit = [&](uint32_t v) {
        if (v < n && !seen[v]) seen[v] = 1, queue.push_back(v);
      };
      if (forward) {
        for (uint32_t e = g.first[u]; e < g.first[u + 1]; ++e) visit(g.target[e]);
      } else {
        for (uint32_t i = r.offsets[u]; i < r.offsets[u + 1]; ++i) visit(r.entries[i].first);
      }
    }
    return seen;
  };
  const std::vector<uint8_t> fwd = search(true);
  const std::vector<uint8_t> bwd = search(false);
  // Nodes reachable from the seed that can also reach it make up the seed's strongly connected
  // component.
  for (uint32_t v = 0; v < n; ++v) member[v] = fwd[v] && bwd[v];
  return member;
}

// Pool layout: tag, string count, then count + 1 cumulative u32 end offsets starting at 0, then
// the bytes with no separators. For example, ["ab", "c"] gives count 2, offsets 0, 2, 3 and bytes
// "abc".
void append_pool(std::vector<uint8_t>& out, std::string_view tag, const std::vector<std::string>& strings) {
  append_bytes(out, tag);
  append(out, static_cast<uint32_t>(strings.size()));
  uint32_t offset = 0;
  append(out, offset);
  for (const std::string& s : strings) {
    offset += static_cast<uint32_t>(s.size());
    append(out, offset);
  }
  for (const std::string& s : strings) append_bytes(out, s);
}

void write_edge(std::vector<uint8_t>& out, uint64_t at, uint32_t version, const EdgeDef& e, uint16_t length_field,
                bool long_flag) {
  put(out, at + 0, e.target);
  put(out, at + 4, length_field);
  put(out, at + 6, e.road_class);
  put(out, at + 7, e.maxspeed_kmh);
  // Flag bits: toll in bit 0, flag1 in bit 1, flag2 in bit 2, elevation present in bit 3, long
  // length in bit 4, and the access value's low three bits in bits 5 to 7.
  const uint8_t flags = static_cast<uint8_t>((e.toll ? 1 : 0) | (e.flag1 ? 2 : 0) | (e.flag2 ? 4 : 0) |
                                             (e.has_elevation ? 8 : 0) | (long_flag ? 16 : 0) | ((e.access & 7) << 5));
  put(out, at + 8, flags);
  put(out, at + 9, e.country);
  // Elevation fields are written even when has_elevation is false.
  put(out, at + 10, e.elev_from_dm);
  put(out, at + 12, e.elev_to_dm);
  if (version >= 6) put(out, at + 14, e.ref_idx);
  if (version >= 7) {
    put(out, at + 18, e.name_idx);
    put(out, at + 22, e.dest_idx);
    put(out, at + 26, e.dest_ref_idx);
    put(out, at + 30, e.lanes);
  }
}

}  // namespace

GraphFile build_graph(const GraphDef& def) {
  GraphFile f;
  const uint32_t version = def.version;
  const uint32_t n = static_cast<uint32_t>(def.nodes.size());
  const uint32_t e_count = static_cast<uint32_t>(def.edges.size());
  f.version = version;
  f.node_count = n;
  f.edge_count = e_count;
  f.node_record_size = node_record_size(version);
  f.edge_record_size = edge_record_size(version);

  // Edges sorted by source, stably.
  std::vector<uint32_t> order(e_count);
  for (uint32_t i = 0; i < e_count; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return def.edges[a].source < def.edges[b].source; });
  f.edge_index.resize(e_count);
  Csr csr;
  csr.first.assign(n + 1, 0);
  csr.target.resize(e_count);
  for (uint32_t pos = 0; pos < e_count; ++pos) {
    const EdgeDef& e = def.edges[order[pos]];
    // Only sources are checked; targets may point past the nodes, which the reverse adjacency and
    // the RCSR padding allow for.
    assert(e.source < n);
    f.edge_index[order[pos]] = pos;
    csr.target[pos] = e.target;
    ++csr.first[e.source + 1];
  }
  // After the prefix sums, csr.first[v] is the position of v's first out-edge, and this value goes
  // into v's node record.
  for (uint32_t v = 0; v < n; ++v) csr.first[v + 1] += csr.first[v];

  // Lengths: decimetres, or a long-length table index.
  std::vector<float> long_lengths = def.long_lengths;
  std::vector<std::pair<uint16_t, bool>> length_fields(e_count);
  for (uint32_t pos = 0; pos < e_count; ++pos) {
    const EdgeDef& e = def.edges[order[pos]];
    // A raw length field and long flag are written verbatim, bypassing the conversion below.
    if (e.raw_length) {
      length_fields[pos] = {*e.raw_length, e.long_flag};
    } else if (e.length_m > 6553.5f) {
      assert(long_lengths.size() <= 0xffff);
      length_fields[pos] = {static_cast<uint16_t>(long_lengths.size()), true};
      long_lengths.push_back(e.length_m);
    } else {
      // Negative lengths clamp to 0, and the rest round to decimetres, so 12.34 m is stored as
      // 123.
      length_fields[pos] = {static_cast<uint16_t>(std::lround(std::max(0.0f, e.length_m) * 10.0f)), false};
    }
  }

  // An explicit grid wins over the bounding-box grid.
  const GridDef grid = def.grid ? *def.grid : automatic_grid(def);
  const uint64_t cells = uint64_t{grid.rows} * grid.cols;

  // The sections follow the nodes back to back: 8-byte OSM ids, edges, cells + 1 u32 grid offsets,
  // n u32 grid node ids, then f32 long lengths. With two version-7 nodes, the OSM ids start 40
  // bytes after nodes_offset and the edges 16 bytes after that.
  f.osm_ids_offset = f.nodes_offset + uint64_t{n} * f.node_record_size;
  f.edges_offset = f.osm_ids_offset + 8ull * n;
  f.grid_offsets_offset = f.edges_offset + uint64_t{e_count} * f.edge_record_size;
  f.grid_nodes_offset = f.grid_offsets_offset + 4 * cells + 4;
  f.long_lengths_offset = f.grid_nodes_offset + 4ull * n;
  f.base_end = f.long_lengths_offset + 4ull * long_lengths.size();

  std::vector<uint8_t>& out = f.bytes;
  // The buffer is zero-filled, so any header field or section byte not written below reads as
  // zero.
  out.assign(f.base_end, 0);
  std::memcpy(out.data(), "ZPHR", 4);
  put(out, graph_header::kVersion, version);
  put(out, graph_header::kNodeCount, n);
  put(out, graph_header::kEdgeCount, e_count);
  put(out, graph_header::kCellSize, grid.cell_size_deg);
  put(out, graph_header::kOriginLat, grid.origin_lat);
  put(out, graph_header::kOriginLon, grid.origin_lon);
  put(out, graph_header::kRows, grid.rows);
  put(out, graph_header::kCols, grid.cols);
  put(out, graph_header::kLongLengthCount, static_cast<uint32_t>(long_lengths.size()));

  for (uint32_t v = 0; v < n; ++v) {
    const NodeDef& node = def.nodes[v];
    const uint64_t at = f.node_offset(v);
    put(out, at, node.lat);
    put(out, at + 4, node.lon);
    // Node v's edges are the edge positions from this value up to the next node's value.
    put(out, at + 8, csr.first[v]);
    if (version >= 6) put(out, at + 12, node.junction_type);
    if (version >= 7) put(out, at + 16, node.exit_ref_idx);
    put(out, f.osm_ids_offset + 8ull * v, node.osm_id);
  }
  for (uint32_t pos = 0; pos < e_count; ++pos)
    write_edge(out, f.edge_offset(pos), version, def.edges[order[pos]], length_fields[pos].first,
               length_fields[pos].second);

  // Grid: nodes bucketed by cell, in grid_order within a cell.
  if (cells > 0) {
    std::vector<uint32_t> cell_of(n);
    std::vector<uint32_t> count(cells + 1, 0);
    for (uint32_t v = 0; v < n; ++v) {
      // Bucketing uses the same f32 cell arithmetic as the reader, clamping outlying nodes into
      // the edge cells.
      const uint32_t row = cell_index(def.nodes[v].lat, grid.origin_lat, grid.cell_size_deg, grid.rows);
      const uint32_t col = cell_index(def.nodes[v].lon, grid.origin_lon, grid.cell_size_deg, grid.cols);
      cell_of[v] = row * grid.cols + col;
      ++count[cell_of[v] + 1];
    }
    for (uint64_t c = 0; c < cells; ++c) count[c + 1] += count[c];
    for (uint64_t c = 0; c <= cells; ++c) put(out, f.grid_offsets_offset + 4 * c, count[c]);
    std::vector<uint32_t> cursor(count.begin(), count.end() - 1);
    for (uint32_t i = 0; i < n; ++i) {
      // When grid_order is non-empty, it decides the order of nodes within each cell; it must then
      // hold n node ids, each below n.
      const uint32_t v = def.grid_order.empty() ? i : def.grid_order[i];
      put(out, f.grid_nodes_offset + 4ull * cursor[cell_of[v]]++, v);
    }
  }
  for (size_t k = 0; k < long_lengths.size(); ++k) put(out, f.long_lengths_offset + 4 * k, long_lengths[k]);

  // The reverse adjacency is built even without a block chain because the main-component search
  // needs it.
  const Reverse reverse = build_reverse(csr, n);
  if (def.main_component) {
    f.main_component.assign(n, 0);
    // An explicit member list overrides the computed component; ids at or beyond n are ignored,
    // and repeated ids have no extra effect.
    for (uint32_t v : *def.main_component)
      if (v < n) f.main_component[v] = 1;
  } else {
    f.main_component = compute_main_component(csr, reverse, n);
  }

  // Block chain.
  if (version >= 4 && def.block_chain) {
    const uint64_t rcsr = out.size();
    f.block_offsets[static_cast<int>(Block::kRcsr)] = rcsr;
    put(out, graph_header::kBlockChainOffset, rcsr);
    append_bytes(out, "RCSR");
    append(out, n);
    append(out, e_count);
    // RCSR layout: tag, node count, edge count, n + 1 row offsets, then (source, edge) u32 pairs
    // in row order.
    for (uint32_t v = 0; v <= n; ++v) append(out, reverse.offsets[v]);
    for (uint32_t v = 0; v < n; ++v) {
      std::vector<std::pair<uint32_t, uint32_t>> row(reverse.entries.begin() + reverse.offsets[v],
                                                     reverse.entries.begin() + reverse.offsets[v + 1]);
      // Reversing rows lets tests feed a reader rows that are not in ascending order.
      if (def.rcsr_rows_descending) std::reverse(row.begin(), row.end());
      for (auto [source, edge] : row) {
        append(out, source);
        append(out, edge);
      }
    }
    // Entries of edges whose target lies outside the nodes belong to no row: pad to E entries.
    out.resize(rcsr + 16 + 4ull * n + 8ull * e_count, 0);

    if (version >= 5) {
      f.block_offsets[static_cast<int>(Block::kMccm)] = out.size();
      append_bytes(out, "MCCM");
      append(out, n);
      // The bitset takes ceil(n / 8) bytes, so 10 nodes need 2. Node v sets bit v % 8 of byte v /
      // 8.
      const uint32_t b = (n + 7) / 8;
      append(out, b);
      const uint64_t bits = out.size();
      out.resize(bits + b, 0);
      for (uint32_t v = 0; v < n; ++v)
        if (f.main_component[v]) out[bits + v / 8] |= static_cast<uint8_t>(1u << (v % 8));
    }
    auto pool = [&](Block block, std::string_view tag, const std::optional<std::vector<std::string>>& strings) {
      // An absent pool writes nothing and leaves its block offset at zero.
      if (!strings) return;
      f.block_offsets[static_cast<int>(block)] = out.size();
      append_pool(out, tag, *strings);
    };
    if (version >= 6) pool(Block::kTref, "TREF", def.tref);
    if (version >= 7) {
      pool(Block::kTnam, "TNAM", def.tnam);
      pool(Block::kTdst, "TDST", def.tdst);
      pool(Block::kTjxr, "TJXR", def.tjxr);
    }
  }

  // Turn-restriction payload, last.
  if (version >= 3) {
    f.restriction_offset = out.size();
    put(out, graph_header::kRestrictionOffset, f.restriction_offset);
    put(out, graph_header::kPairCount,
        def.header_pair_count.value_or(static_cast<uint32_t>(def.restriction_pairs.size())));
    put(out, graph_header::kTripleCount,
        def.header_triple_count.value_or(static_cast<uint32_t>(def.restriction_triples.size())));
    append(out, static_cast<uint32_t>(def.restriction_pairs.size()));
    for (auto [from, to] : def.restriction_pairs) {
      append(out, from);
      append(out, to);
    }
    append(out, static_cast<uint32_t>(def.restriction_triples.size()));
    for (const GraphDef::Triple& t : def.restriction_triples) {
      append(out, t.a);
      append(out, t.b);
      append(out, t.c);
    }
  }
  return f;
}

// As in build_graph, writes past the end grow the buffer with zero bytes.
void GraphFile::set_u8(uint64_t offset, uint8_t v) { put(bytes, offset, v); }
void GraphFile::set_u16(uint64_t offset, uint16_t v) { put(bytes, offset, v); }
void GraphFile::set_u32(uint64_t offset, uint32_t v) { put(bytes, offset, v); }
void GraphFile::set_u64(uint64_t offset, uint64_t v) { put(bytes, offset, v); }
void GraphFile::set_f32(uint64_t offset, float v) { put(bytes, offset, v); }
void GraphFile::overwrite(uint64_t offset, std::string_view data) {
  if (bytes.size() < offset + data.size()) bytes.resize(offset + data.size());
  std::memcpy(bytes.data() + offset, data.data(), data.size());
}
// Lengths above the current size leave the buffer unchanged.
void GraphFile::truncate(uint64_t length) { bytes.resize(std::min<uint64_t>(length, bytes.size())); }
void GraphFile::set_block_tag(Block b, std::string_view four_bytes) {
  assert(block_offset(b) != 0 && four_bytes.size() == 4);
  overwrite(block_offset(b), four_bytes);
}
void GraphFile::set_block_u32(Block b, uint64_t field, uint32_t v) {
  assert(block_offset(b) != 0);
  set_u32(block_offset(b) + field, v);
}
// Row offsets start at byte 12 of the RCSR block, so the last of the N + 1 offsets is at 12 + 4 *
// N.
void GraphFile::set_rcsr_last_row_offset(uint32_t v) { set_block_u32(Block::kRcsr, 12 + 4ull * node_count, v); }

// The status from write_file_atomically is returned unchanged.
zephrun_routing::Status GraphFile::save(const std::string& path) const { return write_file_atomically(path, bytes); }

// The built GraphFile is a temporary, so its recorded offsets are not available to the caller.
zephrun_routing::Status write_graph_file(const GraphDef& def, const std::string& path) {
  return build_graph(def).save(path);
}

TempFile::TempFile(const std::vector<uint8_t>& bytes) {
  std::string pattern = (std::filesystem::temp_directory_path() / "velor_graph_XXXXXX").string();
  // mkstemp fills in the X characters in place, and the path is recorded only once the file
  // exists.
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) std::abort();
  path_ = pattern;
  size_t done = 0;
  // Short writes resume where they stopped; a failure or a zero-byte write aborts.
  while (done < bytes.size()) {
    const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w <= 0) std::abort();
    done += static_cast<size_t>(w);
  }
  ::close(fd);
}

// Deletes the file when the object goes away.
TempFile::~TempFile() { ::unlink(path_.c_str()); }

// ---- Convenience networks -------------------------------------------------------------------

namespace {

// Deterministic on every platform (the standard distributions are not).
struct Rng {
  std::mt19937_64 engine;
  explicit Rng(uint64_t seed) : engine(seed) {}
  // The top 53 bits are scaled by 2^-53, giving an exact value below 1.
  double unit() { return static_cast<double>(engine() >> 11) * 0x1.0p-53; }  // [0, 1)
  // This is a plain modulo of the engine output; n must be nonzero.
  uint32_t below(uint32_t n) { return static_cast<uint32_t>(engine() % n); }
  bool chance(double p) { return unit() < p; }
};

uint8_t maxspeed_for(uint8_t road_class) {
  // Indexed by road class; out-of-table classes map to 0.
  static constexpr uint8_t kSpeeds[14] = {130, 80, 100, 60, 90, 50, 80, 50, 70, 40, 60, 50, 20, 10};
  return road_class < 14 ? kSpeeds[road_class] : 0;
}

EdgeDef make_edge(const std::vector<NodeDef>& nodes, uint32_t u, uint32_t v) {
  EdgeDef e;
  e.source = u;
  e.target = v;
  // Uses the haversine distance between the f32 endpoint coordinates.
  e.length_m = static_cast<float>(zephrun_routing::geo::haversine_m(nodes[u].lat, nodes[u].lon, nodes[v].lat,
                                                                    nodes[v].lon));
  e.road_class = kResidential;
  e.maxspeed_kmh = 50;
  return e;
}

}  // namespace

// Node ids are row-major. The generator draws run in a fixed order over the nodes, the links and
// then the restrictions, so the same seed always reproduces the same network.
GraphDef grid_network(const GridNetworkOptions& o) {
  GraphDef def;
  def.version = o.version;
  def.cell_size_deg = o.cell_size_deg;
  Rng rng(o.seed);
  const uint32_t rows = o.rows, cols = o.cols;
  const uint32_t n = rows * cols;
  def.nodes.resize(n);
  std::vector<uint16_t> elevation(n, 0);
  for (uint32_t r = 0; r < rows; ++r) {
    for (uint32_t c = 0; c < cols; ++c) {
      const uint32_t v = r * cols + c;
      // The offset lies within plus or minus half of jitter_fraction * spacing_deg.
      const double jlat = o.jitter_fraction > 0 ? (rng.unit() - 0.5) * o.jitter_fraction * o.spacing_deg : 0.0;
      const double jlon = o.jitter_fraction > 0 ? (rng.unit() - 0.5) * o.jitter_fraction * o.spacing_deg : 0.0;
      def.nodes[v].lat = static_cast<float>(o.origin_lat + r * o.spacing_deg + jlat);
      def.nodes[v].lon = static_cast<float>(o.origin_lon + c * o.spacing_deg + jlon);
      def.nodes[v].osm_id = o.first_osm_id + v;
      if (o.random_elevation) elevation[v] = static_cast<uint16_t>(rng.below(10001));
    }
  }

  // Link attributes, shared by both directions: link (v, right neighbour) and (v, lower neighbour).
  struct Link {
    uint8_t directions = 3;  // bit 0: from the lower index, bit 1: from the higher index
    uint8_t road_class = kResidential;
    uint8_t access = 0;
    bool toll = false;
  };
  std::vector<Link> right(n), down(n);
  auto make_link = [&]() {
    Link l;
    // A one-way link keeps bit 0 or bit 1 with even odds.
    if (rng.chance(o.oneway_fraction)) l.directions = rng.chance(0.5) ? 1 : 2;
    if (o.random_road_classes) l.road_class = static_cast<uint8_t>(rng.below(14));
    if (o.random_access) l.access = static_cast<uint8_t>(rng.below(8));
    l.toll = rng.chance(o.toll_fraction);
    return l;
  };
  for (uint32_t v = 0; v < n; ++v) {
    if ((v % cols) + 1 < cols) right[v] = make_link();
    if (v / cols + 1 < rows) down[v] = make_link();
  }

  // At most four neighbours per node.
  def.edges.reserve(4ull * n);
  auto emit = [&](uint32_t u, uint32_t v, const Link& link, bool from_lower) {
    if (!(link.directions & (from_lower ? 1 : 2))) return;
    EdgeDef e = make_edge(def.nodes, u, v);
    e.road_class = link.road_class;
    e.maxspeed_kmh = maxspeed_for(link.road_class);
    e.access = link.access;
    e.toll = link.toll;
    e.country = o.country;
    if (o.random_elevation) {
      e.has_elevation = true;
      e.elev_from_dm = elevation[u];
      e.elev_to_dm = elevation[v];
    }
    def.edges.push_back(e);
  };
  // Neighbours are emitted in the order up, left, right, down, which keeps the edges sorted by
  // source and then by target, matching file order.
  for (uint32_t v = 0; v < n; ++v) {
    const uint32_t r = v / cols, c = v % cols;
    // Moving to the node above runs from the higher index to the lower.
    if (r > 0) emit(v, v - cols, down[v - cols], false);
    if (c > 0) emit(v, v - 1, right[v - 1], false);
    if (c + 1 < cols) emit(v, v + 1, right[v], true);
    if (r + 1 < rows) emit(v, v + cols, down[v], true);
  }

  if (o.random_restriction_pairs + o.random_restriction_triples > 0 && !def.edges.empty()) {
    // Edges are already in file order; find each node's in-edges and out-edges.
    std::vector<uint32_t> first(n + 1, 0);
    std::vector<std::vector<uint32_t>> in(n);
    for (uint32_t i = 0; i < def.edges.size(); ++i) {
      ++first[def.edges[i].source + 1];
      in[def.edges[i].target].push_back(i);
    }
    // After the prefix sums, first[v] through first[v + 1] are v's out-edge positions.
    for (uint32_t v = 0; v < n; ++v) first[v + 1] += first[v];
    // Gives up after 64 random picks without a node that has both in-edges and out-edges.
    auto pick_via = [&]() -> std::optional<uint32_t> {
      for (int attempt = 0; attempt < 64; ++attempt) {
        const uint32_t v = rng.below(n);
        if (!in[v].empty() && first[v + 1] > first[v]) return v;
      }
      return std::nullopt;
    };
    for (uint32_t k = 0; k < o.random_restriction_pairs; ++k) {
      const auto v = pick_via();
      if (!v) break;
      // Pairs are stored as edge positions, in-edge first.
      const uint32_t from = in[*v][rng.below(static_cast<uint32_t>(in[*v].size()))];
      const uint32_t to = first[*v] + rng.below(first[*v + 1] - first[*v]);
      def.restriction_pairs.emplace_back(from, to);
    }
    for (uint32_t k = 0; k < o.random_restriction_triples; ++k) {
      const auto v = pick_via();
      if (!v) break;
      // Triples are stored as OSM ids of the from node, the via node and the to node.
      const uint32_t from = def.edges[in[*v][rng.below(static_cast<uint32_t>(in[*v].size()))]].source;
      const uint32_t to = def.edges[first[*v] + rng.below(first[*v + 1] - first[*v])].target;
      def.restriction_triples.push_back(
          {def.nodes[from].osm_id, def.nodes[*v].osm_id, def.nodes[to].osm_id});
    }
  }
  return def;
}

// Nodes lie along longitude from lon with OSM ids from 1000. Each node emits its back edge before
// its forward edge, so edges stay grouped by source.
GraphDef line_graph(uint32_t n, double spacing_deg, bool one_way, uint32_t version, double lat, double lon) {
  GraphDef def;
  def.version = version;
  for (uint32_t i = 0; i < n; ++i)
    def.nodes.push_back({static_cast<float>(lat), static_cast<float>(lon + i * spacing_deg), 1000 + int64_t{i}});
  for (uint32_t i = 0; i + 1 < n; ++i) {
    if (i > 0 && !one_way) def.edges.push_back(make_edge(def.nodes, i, i - 1));
    def.edges.push_back(make_edge(def.nodes, i, i + 1));
  }
  // The last node's back edge is added after the loop because the loop stops at n - 2.
  if (n >= 2 && !one_way) def.edges.push_back(make_edge(def.nodes, n - 1, n - 2));
  return def;
}

GraphDef ring_graph(uint32_t n, double radius_deg, bool one_way, uint32_t version, double lat, double lon) {
  GraphDef def;
  def.version = version;
  for (uint32_t i = 0; i < n; ++i) {
    // Node 0 starts due east of the centre, and the nodes run anticlockwise.
    const double angle = 2.0 * std::numbers::pi * i / n;
    def.nodes.push_back({static_cast<float>(lat + radius_deg * std::sin(angle)),
                          static_cast<float>(lon + radius_deg * std::cos(angle)), 1000 + int64_t{i}});
  }
  // One or zero nodes produce no edges.
  if (n < 2) return def;
  for (uint32_t i = 0; i < n; ++i) {
    // The predecessor index wraps through n to avoid unsigned underflow at node 0.
    if (!one_way) def.edges.push_back(make_edge(def.nodes, i, (i + n - 1) % n));
    def.edges.push_back(make_edge(def.nodes, i, (i + 1) % n));
  }
  return def;
}

}  // namespace velor_testing

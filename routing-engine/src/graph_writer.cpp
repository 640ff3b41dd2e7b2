/*
 * Builds a graph file image in memory from a GraphDef, then saves it. Edges are stably sorted by
 * source into a forward CSR. After the header come the node records, OSM ids, edge records, a
 * spatial grid of node ids and a long-length table. From version 4, an optional block chain adds
 * the reverse adjacency, the main-component bitset (version 5 and later), string pools, and an
 * optional public-component bitset. The turn-restriction payload always goes last. The main and
 * public components, when not given, are computed with the same seed rules as the reader.
 */
#include "zephrun_routing/graph_writer.hpp"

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

#include "zephrun_routing/file_write.hpp"

namespace zephrun_routing::graph {
namespace {

// Grows the buffer when needed, so writes past the end are allowed. The value's bytes are copied
// in host byte order.
template <class T>
void put(std::vector<uint8_t>& out, uint64_t offset, T v) {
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
  // For example, coord 10.25 with origin 10 and cell 0.1 gives floor(2.5) = 2. Values past either
  // edge are clamped.
  const float f = std::floor((coord - origin) / cell_size);
  // The negated test also sends NaN to cell 0.
  if (!(f >= 0.0f)) return 0;
  if (f >= static_cast<float>(count)) return count == 0 ? 0 : count - 1;
  return static_cast<uint32_t>(f);
}

// Fits the grid to the nodes' bounding box. The +1 keeps the maximum coordinate inside the last
// cell; a span of 0.25 with 0.1-degree cells gives 3 rows. With no nodes, the grid has 0 rows and
// 0 columns.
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

// The out-edges of node v are at file positions first[v] to first[v+1], and target holds each
// position's target.
struct Csr {
  std::vector<uint32_t> first;  // N + 1
  std::vector<uint32_t> target;
};

// Reverse adjacency: rows by target, entries (source, edge) by source then edge.
struct Reverse {
  std::vector<uint32_t> offsets;  // N + 1
  std::vector<std::pair<uint32_t, uint32_t>> entries;
};

// Built like the reader's version, but edges with out-of-range targets are skipped. offsets[n] can
// therefore be less than the edge count.
Reverse build_reverse(const Csr& g, uint32_t n) {
  Reverse r;
  r.offsets.assign(n + 1, 0);
  for (uint32_t t : g.target)
    if (t < n) ++r.offsets[t + 1];
  for (uint32_t v = 0; v < n; ++v) r.offsets[v + 1] += r.offsets[v];
  r.entries.resize(r.offsets[n]);
  std::vector<uint32_t> cursor(r.offsets.begin(), r.offsets.end() - 1);
  for (uint32_t u = 0; u < n; ++u)
    for (uint32_t e = g.first[u]; e < g.first[u + 1]; ++e)
      if (g.target[e] < n) r.entries[cursor[g.target[e]]++] = {u, e};
  return r;
}

// The strongly connected component of the node with the greatest out-degree (highest index on ties).
std::vector<uint8_t> compute_main_component(const Csr& g, const Reverse& r, uint32_t n) {
  std::vector<uint8_t> member(n, 0);
  if (n == 0) return member;
  uint32_t seed = 0, best = 0;
  for (uint32_t v = 0; v < n; ++v) {
    const uint32_t degree = g.first[v + 1] - g.first[v];
    if (degree >= best) best = degree, seed = v;
  }
  // Breadth-first search; the queue grows by push_back and head walks it. forward chooses
  // out-edges or reverse entries.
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
  // Nodes reached both from and to the seed form the seed's strongly connected component.
  for (uint32_t v = 0; v < n; ++v) member[v] = fwd[v] && bwd[v];
  return member;
}

// The public component: the strongly connected component of the roads of access class 0 (access[e]
// of file edge e) around the main-component node with the most out-edges that a public road leaves
// and one enters (highest index on ties); no such node, no members.
std::vector<uint8_t> compute_public_component(const Csr& g, const Reverse& r, const std::vector<uint8_t>& access,
                                              const std::vector<uint8_t>& main_component, uint32_t n) {
  std::vector<uint8_t> member(n, 0);
  std::optional<uint32_t> seed;
  uint32_t best = 0;
  for (uint32_t v = 0; v < n; ++v) {
    const uint32_t degree = g.first[v + 1] - g.first[v];
    // Zero-degree nodes are skipped, so a graph where every node has degree 0 gets no seed.
    if (degree == 0 || degree < best || !main_component[v]) continue;
    bool out = false, in = false;
    for (uint32_t e = g.first[v]; e < g.first[v + 1]; ++e) out = out || access[e] == 0;
    // A reverse entry's second member is the edge's file position, which is the index into access.
    for (uint32_t i = r.offsets[v]; i < r.offsets[v + 1]; ++i) in = in || access[r.entries[i].second] == 0;
    if (!out || !in) continue;
    best = degree;
    seed = v;
  }
  if (!seed) return member;
  auto search = [&](bool forward) {
    std::vector<uint8_t> seen(n, 0);
    std::vector<uint32_t> queue{*seed};
    seen[*seed] = 1;
    for (size_t head = 0; head < queue.size(); ++head) {
      const uint32_t u = queue[head];
      auto visit = [&](uint32_t v, uint32_t e) {
        // Only access-class-0 edges are followed, in both directions.
        if (v < n && access[e] == 0 && !seen[v]) seen[v] = 1, queue.push_back(v);
      };
      if (forward) {
        for (uint32_t e = g.first[u]; e < g.first[u + 1]; ++e) visit(g.target[e], e);
      } else {
        for (uint32_t i = r.offsets[u]; i < r.offsets[u + 1]; ++i) visit(r.entries[i].first, r.entries[i].second);
      }
    }
    return seen;
  };
  const std::vector<uint8_t> fwd = search(true);
  const std::vector<uint8_t> bwd = search(false);
  for (uint32_t v = 0; v < n; ++v) member[v] = fwd[v] && bwd[v];
  return member;
}

// Pool layout: tag, a u32 count, count + 1 cumulative u32 end offsets starting at 0, then the
// concatenated bytes. For example, {"A1","B"} gives offsets 0,2,3 followed by the bytes "A1B".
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

// Fills one edge record at byte offset at. Version 6 adds the ref index, and version 7 adds the
// name, destination, destination-ref and lane fields.
void write_edge(std::vector<uint8_t>& out, uint64_t at, uint32_t version, const EdgeDef& e, uint16_t length_field,
                bool long_flag) {
  namespace f = format::edge;
  namespace bit = format::flag;
  put(out, at + f::kTarget, e.target);
  put(out, at + f::kLength, length_field);
  put(out, at + f::kRoadClass, e.road_class);
  put(out, at + f::kMaxSpeed, e.maxspeed_kmh);
  // Only the low 3 bits of access are packed, shifted by kAccessShift, alongside the single-bit
  // flags.
  const uint8_t flags = static_cast<uint8_t>((e.toll ? bit::kToll : 0) | (e.flag1 ? bit::kFlag1 : 0) |
                                             (e.flag2 ? bit::kFlag2 : 0) | (e.has_elevation ? bit::kElevation : 0) |
                                             (long_flag ? bit::kLongLength : 0) | ((e.access & 7) << bit::kAccessShift));
  put(out, at + f::kFlags, flags);
  put(out, at + f::kCountry, e.country);
  put(out, at + f::kElevFrom, e.elev_from_dm);
  put(out, at + f::kElevTo, e.elev_to_dm);
  if (version >= 6) put(out, at + f::kRef, e.ref_idx);
  if (version >= 7) {
    put(out, at + f::kName, e.name_idx);
    put(out, at + f::kDest, e.dest_idx);
    put(out, at + f::kDestRef, e.dest_ref_idx);
    put(out, at + f::kLanes, e.lanes);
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
  f.node_record_size = format::node_record_size(version);
  f.edge_record_size = format::edge_record_size(version);

  // Edges sorted by source, stably.
  std::vector<uint32_t> order(e_count);
  for (uint32_t i = 0; i < e_count; ++i) order[i] = i;
  // A stable sort keeps the input order among edges that share a source.
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return def.edges[a].source < def.edges[b].source; });
  f.edge_index.resize(e_count);
  Csr csr;
  csr.first.assign(n + 1, 0);
  csr.target.resize(e_count);
  for (uint32_t pos = 0; pos < e_count; ++pos) {
    const EdgeDef& e = def.edges[order[pos]];
    assert(e.source < n);
    // edge_index maps an edge's index in def.edges to its file position.
    f.edge_index[order[pos]] = pos;
    csr.target[pos] = e.target;
    // Counts out-edges into first[source + 1]; the prefix sum below turns the counts into start
    // positions.
    ++csr.first[e.source + 1];
  }
  for (uint32_t v = 0; v < n; ++v) csr.first[v + 1] += csr.first[v];

  // Lengths: decimetres, or a long-length table index.
  std::vector<float> long_lengths = def.long_lengths;
  std::vector<std::pair<uint16_t, bool>> length_fields(e_count);
  for (uint32_t pos = 0; pos < e_count; ++pos) {
    const EdgeDef& e = def.edges[order[pos]];
    // A given raw length is written as is, together with its long_flag.
    if (e.raw_length) {
      length_fields[pos] = {*e.raw_length, e.long_flag};
    } else if (e.length_m > 6553.5f) {
      assert(long_lengths.size() <= 0xffff);
      length_fields[pos] = {static_cast<uint16_t>(long_lengths.size()), true};
      long_lengths.push_back(e.length_m);
    } else {
      // For example, 12.34 m becomes 123 dm; negative lengths become 0.
      length_fields[pos] = {static_cast<uint16_t>(std::lround(std::max(0.0f, e.length_m) * 10.0f)), false};
    }
  }

  const GridDef grid = def.grid ? *def.grid : automatic_grid(def);
  const uint64_t cells = uint64_t{grid.rows} * grid.cols;

  // Sections follow each other from nodes_offset. The grid offset table has cells + 1 u32 entries,
  // which accounts for the extra 4 bytes.
  f.osm_ids_offset = f.nodes_offset + uint64_t{n} * f.node_record_size;
  f.edges_offset = f.osm_ids_offset + 8ull * n;
  f.grid_offsets_offset = f.edges_offset + uint64_t{e_count} * f.edge_record_size;
  f.grid_nodes_offset = f.grid_offsets_offset + 4 * cells + 4;
  f.long_lengths_offset = f.grid_nodes_offset + 4ull * n;
  f.base_end = f.long_lengths_offset + 4ull * long_lengths.size();

  std::vector<uint8_t>& out = f.bytes;
  // Zero-filling the base region leaves 0 in every field that is not written, such as fields gated
  // by version.
  out.assign(f.base_end, 0);
  std::memcpy(out.data() + format::header::kMagic, format::kMagic, 4);
  put(out, format::header::kVersion, version);
  put(out, format::header::kNodeCount, n);
  put(out, format::header::kEdgeCount, e_count);
  put(out, format::header::kCellSize, grid.cell_size_deg);
  put(out, format::header::kOriginLat, grid.origin_lat);
  put(out, format::header::kOriginLon, grid.origin_lon);
  put(out, format::header::kRows, grid.rows);
  put(out, format::header::kCols, grid.cols);
  put(out, format::header::kLongLengthCount, static_cast<uint32_t>(long_lengths.size()));

  for (uint32_t v = 0; v < n; ++v) {
    const NodeDef& node = def.nodes[v];
    const uint64_t at = f.node_offset(v);
    put(out, at + format::node::kLat, node.lat);
    put(out, at + format::node::kLon, node.lon);
    put(out, at + format::node::kFirstEdge, csr.first[v]);
    if (version >= 6) put(out, at + format::node::kJunctionType, node.junction_type);
    if (version >= 7) put(out, at + format::node::kExitRef, node.exit_ref_idx);
    put(out, f.osm_ids_offset + 8ull * v, node.osm_id);
  }
  for (uint32_t pos = 0; pos < e_count; ++pos)
    write_edge(out, f.edge_offset(pos), version, def.edges[order[pos]], length_fields[pos].first,
               length_fields[pos].second);

  // Grid: nodes bucketed by cell, in grid_order within a cell.
  if (cells > 0) {
    // Counting sort of node ids by cell; the grid offset table is the prefix sum of the counts.
    std::vector<uint32_t> cell_of(n);
    std::vector<uint32_t> count(cells + 1, 0);
    for (uint32_t v = 0; v < n; ++v) {
      const uint32_t row = cell_index(def.nodes[v].lat, grid.origin_lat, grid.cell_size_deg, grid.rows);
      const uint32_t col = cell_index(def.nodes[v].lon, grid.origin_lon, grid.cell_size_deg, grid.cols);
      // Cells are numbered row-major: row * cols + col.
      cell_of[v] = row * grid.cols + col;
      ++count[cell_of[v] + 1];
    }
    for (uint64_t c = 0; c < cells; ++c) count[c + 1] += count[c];
    for (uint64_t c = 0; c <= cells; ++c) put(out, f.grid_offsets_offset + 4 * c, count[c]);
    std::vector<uint32_t> cursor(count.begin(), count.end() - 1);
    for (uint32_t i = 0; i < n; ++i) {
      // When grid_order is given, nodes are placed in its order, so the nodes of each cell keep
      // their relative order from it.
      const uint32_t v = def.grid_order.empty() ? i : def.grid_order[i];
      put(out, f.grid_nodes_offset + 4ull * cursor[cell_of[v]]++, v);
    }
  }
  for (size_t k = 0; k < long_lengths.size(); ++k) put(out, f.long_lengths_offset + 4 * k, long_lengths[k]);

  const Reverse reverse = build_reverse(csr, n);
  // Given main-component ids are used instead of computing the component; out-of-range ids are
  // ignored.
  if (def.main_component) {
    f.main_component.assign(n, 0);
    for (uint32_t v : *def.main_component)
      if (v < n) f.main_component[v] = 1;
  } else {
    f.main_component = compute_main_component(csr, reverse, n);
  }

  // Block chain.
  if (version >= 4 && def.block_chain) {
    const uint64_t rcsr = out.size();
    f.block_offsets[static_cast<int>(Block::kRcsr)] = rcsr;
    put(out, format::header::kBlockChainOffset, rcsr);
    append_bytes(out, format::kRcsrTag);
    append(out, n);
    append(out, e_count);
    for (uint32_t v = 0; v <= n; ++v) append(out, reverse.offsets[v]);
    for (uint32_t v = 0; v < n; ++v) {
      std::vector<std::pair<uint32_t, uint32_t>> row(reverse.entries.begin() + reverse.offsets[v],
                                                     reverse.entries.begin() + reverse.offsets[v + 1]);
      // Reversing within a row changes only the entry order; the reader's soundness check does not
      // depend on it.
      if (def.rcsr_rows_descending) std::reverse(row.begin(), row.end());
      for (auto [source, edge] : row) {
        append(out, source);
        append(out, edge);
      }
    }
    // Entries of edges whose target lies outside the nodes belong to no row: pad to E entries.
    out.resize(rcsr + 16 + 4ull * n + 8ull * e_count, 0);

    // A node bitset block: tag, N, (N + 7) / 8, then bit v % 8 of byte v / 8 for member v.
    auto bitset = [&](Block block, std::string_view tag, const std::vector<uint8_t>& member) {
      f.block_offsets[static_cast<int>(block)] = out.size();
      append_bytes(out, tag);
      append(out, n);
      const uint32_t b = (n + 7) / 8;
      append(out, b);
      const uint64_t bits = out.size();
      out.resize(bits + b, 0);
      for (uint32_t v = 0; v < n; ++v)
        if (member[v]) out[bits + v / 8] |= static_cast<uint8_t>(1u << (v % 8));
    };
    // MCCM is written directly after the padded RCSR block, at the position the reader computes as
    // block_chain + 16 + 4n + 8e.
    if (version >= 5) bitset(Block::kMccm, format::kMccmTag, f.main_component);
    auto pool = [&](Block block, std::string_view tag, const std::optional<std::vector<std::string>>& strings) {
      if (!strings) return;
      f.block_offsets[static_cast<int>(block)] = out.size();
      append_pool(out, tag, *strings);
    };
    if (version >= 6) pool(Block::kTref, format::kTrefTag, def.tref);
    if (version >= 7) {
      pool(Block::kTnam, format::kTnamTag, def.tnam);
      pool(Block::kTdst, format::kTdstTag, def.tdst);
      pool(Block::kTjxr, format::kTjxrTag, def.tjxr);
    }
    // When ids are not given, the public component is computed from each file position's access
    // class, masked to 3 bits as in the edge flags.
    if (version >= 5 && def.public_component_block) {
      std::vector<uint8_t> members(n, 0);
      if (def.public_component) {
        for (uint32_t v : *def.public_component)
          if (v < n) members[v] = 1;
      } else {
        std::vector<uint8_t> access(e_count);
        for (uint32_t pos = 0; pos < e_count; ++pos) access[pos] = def.edges[order[pos]].access & 7;
        members = compute_public_component(csr, reverse, access, f.main_component, n);
      }
      bitset(Block::kPubc, format::kPubcTag, members);
    }
  }

  // Turn-restriction payload, last.
  if (version >= 3) {
    // header_pair_count and header_triple_count can make the header counts differ from the lists
    // written, which the reader reports as a mismatch.
    f.restriction_offset = out.size();
    put(out, format::header::kRestrictionOffset, f.restriction_offset);
    put(out, format::header::kPairCount,
        def.header_pair_count.value_or(static_cast<uint32_t>(def.restriction_pairs.size())));
    put(out, format::header::kTripleCount,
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

// Writes the whole image through write_file_atomically and returns its status.
Status GraphFile::save(const std::string& path) const { return write_file_atomically(path, bytes); }

// Builds the file image and saves it in one call.
Status write_graph_file(const GraphDef& def, const std::string& path) {
  return build_graph(def).save(path);
}

}  // namespace zephrun_routing::graph

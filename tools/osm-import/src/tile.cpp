/*
 * Builds a larger network by repeating one imported graph in a grid of rows by columns.
 * parse_tile_layout reads the "RxC" text. plan_tiles checks that the result fits uint32 indices,
 * takes each cell's latitude and longitude step from the single map's extent plus a gap, and picks
 * an id stride. tile_graph, fed that layout, copies nodes, edges, restrictions and main component
 * once per cell, shifting coordinates, indices and OSM ids. It then links neighbouring cells with
 * two-way motorway edges between the main component's extreme nodes.
 */
#include "osm_import/tile.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "osm_import/network.hpp"
#include "zephrun_routing/geo.hpp"

namespace osm_import {
namespace {

using zephrun_routing::graph::EdgeDef;
using zephrun_routing::graph::GraphDef;
using zephrun_routing::graph::NodeDef;

constexpr uint8_t kMotorway = 0;
constexpr double kMaxAbsLat = 85.0;

// Accepts only a whole string of decimal digits whose value is nonzero and fits uint32; "0", "",
// "8a" and overflowing text all give nothing.
std::optional<uint32_t> parse_count(std::string_view s) {
  uint32_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size() || v == 0) return std::nullopt;
  return v;
}

// The facing extremes of the main component: east-most, west-most, north-most, south-most.
struct Extremes {
  uint32_t east, west, north, south;
};

// Dereferences main_component and reads its front, so it needs a present, nonempty component;
// tile_graph checks this before calling. Strict comparisons keep the first extreme found.
Extremes main_extremes(const GraphDef& graph) {
  const std::vector<uint32_t>& members = *graph.main_component;
  Extremes x{members.front(), members.front(), members.front(), members.front()};
  for (const uint32_t v : members) {  // ascending: ties keep the lowest index
    const NodeDef& n = graph.nodes[v];
    if (n.lon > graph.nodes[x.east].lon) x.east = v;
    if (n.lon < graph.nodes[x.west].lon) x.west = v;
    if (n.lat > graph.nodes[x.north].lat) x.north = v;
    if (n.lat < graph.nodes[x.south].lat) x.south = v;
  }
  return x;
}

}  // namespace

// Splits at the first 'x' and each side must parse whole: "8x10" gives (8, 10), while "8x", "x10"
// and "8x10x2" fail because "10x2" stops parsing early.
Result<std::pair<uint32_t, uint32_t>> parse_tile_layout(std::string_view text) {
  const size_t x = text.find('x');
  if (x != std::string_view::npos) {
    auto rows = parse_count(text.substr(0, x));
    auto cols = parse_count(text.substr(x + 1));
    if (rows && cols) return std::pair(*rows, *cols);
  }
  return Error("invalid tile layout '" + std::string(text) + "' (expected RxC, for example 8x10)");
}

Result<TileLayout> plan_tiles(const GraphDef& single, uint32_t rows, uint32_t cols, double gap_deg,
                              int64_t max_other_id) {
  if (rows == 0 || cols == 0) return Error("tile layout needs at least one row and one column");
  if (!(gap_deg >= 0.0) || !std::isfinite(gap_deg)) return Error("tile gap must be a finite number of degrees >= 0");
  const uint64_t copies = uint64_t{rows} * cols;
  // Each copy adds at most four joining edges (one east and one north link, both ways), hence the
  // extra 4 per copy.
  if (copies * single.nodes.size() >= std::numeric_limits<uint32_t>::max() ||
      copies * (single.edges.size() + 4) >= std::numeric_limits<uint32_t>::max()) {
    return Error("tiled network too large for a graph file (" + std::to_string(copies) + " copies of " +
                 std::to_string(single.nodes.size()) + " nodes)");
  }
  double min_lat = 90.0, max_lat = -90.0, min_lon = 180.0, max_lon = -180.0;
  int64_t max_id = std::max<int64_t>(max_other_id, 0);
  for (const NodeDef& n : single.nodes) {
    min_lat = std::min<double>(min_lat, n.lat), max_lat = std::max<double>(max_lat, n.lat);
    min_lon = std::min<double>(min_lon, n.lon), max_lon = std::max<double>(max_lon, n.lon);
    // |id| without overflow for the smallest i64.
    max_id = std::max(max_id, n.osm_id < 0 ? -(n.osm_id + 1) : n.osm_id);
  }
  TileLayout layout;
  layout.rows = rows;
  layout.cols = cols;
  // A map spanning 0.2 degrees of latitude with a 0.05 gap gets a 0.25 step, so in 3 rows the top
  // row's northern edge lies 0.5 degrees above the original's.
  layout.lat_step_deg = (max_lat - min_lat) + gap_deg;
  layout.lon_step_deg = (max_lon - min_lon) + gap_deg;
  if (max_lat + (rows - 1) * layout.lat_step_deg > kMaxAbsLat) {
    return Error("tiled map would reach past latitude 85 degrees; use fewer rows");
  }
  if (max_lon + (cols - 1) * layout.lon_step_deg > 180.0) {
    return Error("tiled map would reach past longitude 180 degrees; use fewer columns");
  }
  // A power of ten above twice the largest |id|, so negative and positive ids of one copy stay
  // clear of the next copy's.
  int64_t stride = 10;
  // Grows until half the stride exceeds the largest |id|: a largest |id| of 4999 stops at 10000
  // (5000 > 4999), while 5000 needs 100000.
  while (stride / 2 <= max_id) {
    if (stride > std::numeric_limits<int64_t>::max() / 10) return Error("OSM ids too large to tile");
    stride *= 10;
  }
  // Keeps copies + 1 strides within int64, so the id offsets added per copy cannot overflow.
  if (static_cast<uint64_t>(stride) > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / (copies + 1)) {
    return Error("OSM ids too large to tile " + std::to_string(copies) + " copies");
  }
  layout.id_stride = stride;
  return layout;
}

Result<GraphDef> tile_graph(const GraphDef& single, const TileLayout& layout) {
  // The main component supplies the extreme nodes that join the copies, so tiling fails without
  // it.
  if (!single.main_component || single.main_component->empty()) return Error("network has no main component");
  const uint32_t n = static_cast<uint32_t>(single.nodes.size());
  const uint32_t e = static_cast<uint32_t>(single.edges.size());
  const uint32_t copies = layout.copies();

  // Copying first keeps every field that is not rebuilt below.
  GraphDef out = single;  // options, pools; nodes, edges and restrictions are replaced
  out.nodes.clear();
  out.edges.clear();
  out.restriction_pairs.clear();
  out.restriction_triples.clear();
  out.main_component.emplace();
  out.nodes.reserve(uint64_t{n} * copies);
  out.edges.reserve(uint64_t{e} * copies + 4ull * copies);
  out.restriction_pairs.reserve(single.restriction_pairs.size() * copies);
  out.restriction_triples.reserve(single.restriction_triples.size() * copies);
  out.main_component->reserve(single.main_component->size() * copies);

  for (uint32_t k = 0; k < copies; ++k) {
    const double dlat = layout.lat_shift(k), dlon = layout.lon_shift(k);
    const int64_t did = layout.id_offset(k);
    // Products stay within uint32 when the layout passed plan_tiles' size check for this graph.
    const uint32_t base_node = k * n, base_edge = k * e;
    for (const NodeDef& node : single.nodes) {
      NodeDef c = node;
      c.lat = static_cast<float>(node.lat + dlat);
      c.lon = static_cast<float>(node.lon + dlon);
      c.osm_id = node.osm_id + did;
      out.nodes.push_back(c);
    }
    for (const EdgeDef& edge : single.edges) {
      EdgeDef c = edge;
      c.source += base_node;
      c.target += base_node;
      out.edges.push_back(c);
    }
    // Pairs hold edge indices and shift by the copy's edge base; triples hold OSM ids and shift by
    // the same id offset as the copy's nodes.
    for (const auto& [from, to] : single.restriction_pairs) out.restriction_pairs.emplace_back(from + base_edge, to + base_edge);
    for (const GraphDef::Triple& t : single.restriction_triples) {
      out.restriction_triples.push_back({t.a + did, t.b + did, t.c + did});
    }
    for (const uint32_t v : *single.main_component) out.main_component->push_back(v + base_node);
  }

  // Motorways both ways between neighbouring copies.
  const Extremes x = main_extremes(single);
  // Joining motorways take the country of the first edge, or 0 for a graph with no edges.
  const uint8_t country = single.edges.empty() ? 0 : single.edges.front().country;
  // Both directions get the same haversine length, measured between the already shifted copies.
  auto join = [&](uint32_t a, uint32_t b) {
    const NodeDef& na = out.nodes[a];
    const NodeDef& nb = out.nodes[b];
    const float length_m = static_cast<float>(zephrun_routing::geo::haversine_m(na.lat, na.lon, nb.lat, nb.lon));
    for (const auto& [s, t] : {std::pair(a, b), std::pair(b, a)}) {
      EdgeDef edge;
      edge.source = s;
      edge.target = t;
      edge.length_m = length_m;
      edge.road_class = kMotorway;
      edge.country = country;
      out.edges.push_back(edge);
    }
  };
  // Cells are row-major, k = r * cols + c. In a 2x3 layout cell (0,1) is k = 1 and joins east to k
  // = 2 and north to k = 4; cell (1,2) is k = 5 and joins nothing.
  for (uint32_t r = 0; r < layout.rows; ++r) {
    for (uint32_t c = 0; c < layout.cols; ++c) {
      const uint32_t k = r * layout.cols + c;
      if (c + 1 < layout.cols) join(k * n + x.east, (k + 1) * n + x.west);
      if (r + 1 < layout.rows) join(k * n + x.north, (k + layout.cols) * n + x.south);
    }
  }
  // Joining edges were appended after all copies, so sorting regroups each node's outgoing edges.
  sort_edges_by_source(out);
  return out;
}

}  // namespace osm_import

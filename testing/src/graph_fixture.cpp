/*
 * Builds graph definitions for tests and puts raw bytes on disk. TempFile writes a byte buffer
 * into a fresh file in the system temp directory and deletes it on destruction, so the path is
 * valid only while the object lives. The network builders return GraphDef values whose edges come
 * out grouped by ascending source. A seeded generator drives every random choice, so the same
 * options and seed always give the same network.
 */
#include "velor_testing/graph_fixture.hpp"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <optional>
#include <random>

#include "zephrun_routing/geo.hpp"

namespace velor_testing {

// mkstemp replaces the X characters in the pattern in place, which is why path_ is copied only
// after the call succeeds.
TempFile::TempFile(const std::vector<uint8_t>& bytes) {
  std::string pattern = (std::filesystem::temp_directory_path() / "velor_graph_XXXXXX").string();
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) std::abort();
  path_ = pattern;
  size_t done = 0;
  // write may accept fewer bytes than asked, so the loop resumes from the count done so far; an
  // error or a zero-byte write aborts the process instead of leaving a short file.
  while (done < bytes.size()) {
    const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w <= 0) std::abort();
    done += static_cast<size_t>(w);
  }
  ::close(fd);
}

// Removes the file by name; the bytes a test handed in are not kept in memory.
TempFile::~TempFile() { ::unlink(path_.c_str()); }

// ---- Convenience networks -------------------------------------------------------------------

namespace {

// Deterministic on every platform (the standard distributions are not).
struct Rng {
  std::mt19937_64 engine;
  explicit Rng(uint64_t seed) : engine(seed) {}
  // Keeps the top 53 bits and scales them by 2^-53, so every result is an exact double in [0, 1)
  // and never reaches 1.
  double unit() { return static_cast<double>(engine() >> 11) * 0x1.0p-53; }  // [0, 1)
  // Takes the raw engine output modulo n, so n must be nonzero.
  uint32_t below(uint32_t n) { return static_cast<uint32_t>(engine() % n); }
  bool chance(double p) { return unit() < p; }
};

// The table is indexed by road class; classes 14 and above get a speed of 0.
uint8_t maxspeed_for(uint8_t road_class) {
  static constexpr uint8_t kSpeeds[14] = {130, 80, 100, 60, 90, 50, 80, 50, 70, 40, 60, 50, 20, 10};
  return road_class < 14 ? kSpeeds[road_class] : 0;
}

// The length is the haversine distance between the two endpoint coordinates, which are read back
// from the f32 node positions. The edge starts as a residential road with a 50 km/h limit.
EdgeDef make_edge(const std::vector<NodeDef>& nodes, uint32_t u, uint32_t v) {
  EdgeDef e;
  e.source = u;
  e.target = v;
  e.length_m = static_cast<float>(zephrun_routing::geo::haversine_m(nodes[u].lat, nodes[u].lon, nodes[v].lat,
                                                                    nodes[v].lon));
  e.road_class = kResidential;
  e.maxspeed_kmh = 50;
  return e;
}

}  // namespace

// Nodes are numbered row-major, v = r * cols + c. The order of the generator draws fixes the
// result: jitter, then elevation per node, then the link attributes, then the restrictions. Adding
// or moving a draw changes every later value for the same seed.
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
      // Jitter lies within half of jitter_fraction * spacing_deg either way; a fraction of 0.2
      // with a spacing of 0.01 moves a node by at most 0.001 degrees. When the fraction is zero,
      // no draw is spent.
      const double jlat = o.jitter_fraction > 0 ? (rng.unit() - 0.5) * o.jitter_fraction * o.spacing_deg : 0.0;
      const double jlon = o.jitter_fraction > 0 ? (rng.unit() - 0.5) * o.jitter_fraction * o.spacing_deg : 0.0;
      def.nodes[v].lat = static_cast<float>(o.origin_lat + r * o.spacing_deg + jlat);
      def.nodes[v].lon = static_cast<float>(o.origin_lon + c * o.spacing_deg + jlon);
      def.nodes[v].osm_id = o.first_osm_id + v;
      // below(10001) gives elevations from 0 through 10000 inclusive.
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
    // A one-way link keeps exactly one of the two direction bits, each with even odds; otherwise
    // both directions stay open.
    if (rng.chance(o.oneway_fraction)) l.directions = rng.chance(0.5) ? 1 : 2;
    if (o.random_road_classes) l.road_class = static_cast<uint8_t>(rng.below(14));
    if (o.random_access) l.access = static_cast<uint8_t>(rng.below(8));
    l.toll = rng.chance(o.toll_fraction);
    return l;
  };
  for (uint32_t v = 0; v < n; ++v) {
    // A node in the last column has no right link and a node in the last row has no lower link, so
    // those entries keep the default Link.
    if ((v % cols) + 1 < cols) right[v] = make_link();
    if (v / cols + 1 < rows) down[v] = make_link();
  }

  // Each node has at most four neighbours, so 4 * n is an upper bound on the edge count.
  def.edges.reserve(4ull * n);
  auto emit = [&](uint32_t u, uint32_t v, const Link& link, bool from_lower) {
    // from_lower is true when travelling from the lower node index to the higher, which selects
    // bit 0; the reverse direction selects bit 1.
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
  // Each node emits its edges towards up, left, right and down in that order. Those targets are v
  // - cols, v - 1, v + 1 and v + cols, which ascend, so the edges are sorted by source and then by
  // target. As a result, their positions here equal their positions after build_graph's stable
  // sort.
  for (uint32_t v = 0; v < n; ++v) {
    const uint32_t r = v / cols, c = v % cols;
    // Going up uses the lower link of the node above. That move runs from the higher index to the
    // lower one, so from_lower is false.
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
      // Counting out-edges into first[source + 1] and then taking prefix sums turns first into CSR
      // start offsets. This relies on edges already being grouped by source. in collects each
      // node's incoming edge indices.
      ++first[def.edges[i].source + 1];
      in[def.edges[i].target].push_back(i);
    }
    for (uint32_t v = 0; v < n; ++v) first[v + 1] += first[v];
    // A usable via node needs at least one in-edge and one out-edge. After 64 failed random tries,
    // it returns nullopt and the loops below stop early, so fewer restrictions than requested can
    // result.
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
      // Pairs hold edge positions: any in-edge of the via node, then any of its out-edges, which
      // can be the edge straight back (a U-turn).
      const uint32_t from = in[*v][rng.below(static_cast<uint32_t>(in[*v].size()))];
      const uint32_t to = first[*v] + rng.below(first[*v + 1] - first[*v]);
      def.restriction_pairs.emplace_back(from, to);
    }
    for (uint32_t k = 0; k < o.random_restriction_triples; ++k) {
      const auto v = pick_via();
      if (!v) break;
      // Triples hold OSM ids: the source of an in-edge, the via node, and the target of an
      // out-edge.
      const uint32_t from = def.edges[in[*v][rng.below(static_cast<uint32_t>(in[*v].size()))]].source;
      const uint32_t to = def.edges[first[*v] + rng.below(first[*v + 1] - first[*v])].target;
      def.restriction_triples.push_back(
          {def.nodes[from].osm_id, def.nodes[*v].osm_id, def.nodes[to].osm_id});
    }
  }
  return def;
}

// Nodes lie at one latitude, spaced along longitude, with OSM ids from 1000. For n = 3 in both
// directions the edges are 0→1, 1→0, 1→2, 2→1: each node emits its back edge before its forward
// edge, and the last node's back edge is added after the loop. One-way gives n - 1 edges, and
// fewer than two nodes give none.
GraphDef line_graph(uint32_t n, double spacing_deg, bool one_way, uint32_t version, double lat, double lon) {
  GraphDef def;
  def.version = version;
  for (uint32_t i = 0; i < n; ++i)
    def.nodes.push_back({static_cast<float>(lat), static_cast<float>(lon + i * spacing_deg), 1000 + int64_t{i}});
  for (uint32_t i = 0; i + 1 < n; ++i) {
    if (i > 0 && !one_way) def.edges.push_back(make_edge(def.nodes, i, i - 1));
    def.edges.push_back(make_edge(def.nodes, i, i + 1));
  }
  if (n >= 2 && !one_way) def.edges.push_back(make_edge(def.nodes, n - 1, n - 2));
  return def;
}

GraphDef ring_graph(uint32_t n, double radius_deg, bool one_way, uint32_t version, double lat, double lon) {
  GraphDef def;
  def.version = version;
  for (uint32_t i = 0; i < n; ++i) {
    // Node 0 sits due east of the centre at (lat, lon + radius_deg), and the nodes run
    // anticlockwise, with sin shifting latitude and cos shifting longitude.
    const double angle = 2.0 * std::numbers::pi * i / n;
    def.nodes.push_back({static_cast<float>(lat + radius_deg * std::sin(angle)),
                          static_cast<float>(lon + radius_deg * std::cos(angle)), 1000 + int64_t{i}});
  }
  // With fewer than two nodes there is no edge to build; for n = 1 the node is still added.
  if (n < 2) return def;
  for (uint32_t i = 0; i < n; ++i) {
    // (i + n - 1) % n wraps node 0's predecessor to n - 1 without going below zero in unsigned
    // arithmetic.
    if (!one_way) def.edges.push_back(make_edge(def.nodes, i, (i + n - 1) % n));
    def.edges.push_back(make_edge(def.nodes, i, (i + 1) % n));
  }
  return def;
}

}  // namespace velor_testing

// The road graph reader on arbitrary file contents, then what a user of an opened graph touches:
// every edge and its labels, every node, the nearest-node search and one route search of each
// form with a small step budget.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "fuzz_support.hpp"
#include "zephrun_routing/config.hpp"
#include "zephrun_routing/graph.hpp"
#include "zephrun_routing/profile.hpp"
#include "zephrun_routing/router.hpp"

namespace {

namespace graph = zephrun_routing::graph;
namespace router = zephrun_routing::router;
namespace profile = zephrun_routing::profile;

// Step budget handed to every route search, so that one input cannot run long.
constexpr uint64_t kMaxSteps = 2000;

const velor_fuzz::ScratchFile* scratch = nullptr;
const profile::RoutingProfile* car = nullptr;
const profile::RoutingProfile* ev = nullptr;

// Keeps the compiler from dropping reads whose results are unused.
template <class T>
void use(const T& value) {
  // The empty asm takes the value's address as an input and clobbers memory, so the compiler must
  // keep the value in memory.
  asm volatile("" : : "r"(&value) : "memory");
}

void touch_labels(const graph::MappedGraph& g, const graph::Edge& e) {
  use(g.ref_label_utf8(e.ref_idx));
  use(g.name_label_utf8(e.name_idx));
  use(g.dest_label_utf8(e.dest_idx));
  use(g.dest_ref_label_utf8(e.dest_ref_idx));
}

void touch_edges(const graph::MappedGraph& g) {
  for (uint32_t i = 0; i < g.edge_count(); ++i) {
    const graph::Edge e = g.edge(i);
    touch_labels(g, e);
    use(g.edge_core(i));
    // The target from edge_target must match the target in the full edge record; a mismatch traps.
    if (g.edge_target(i) != e.target) __builtin_trap();
  }
  use(g.edge(g.edge_count()));  // past the end: a default edge, nothing read
}

void touch_nodes(const graph::MappedGraph& g) {
  for (uint32_t v = 0; v < g.node_count(); ++v) {
    use(g.node_lat_lon(v));
    use(g.node_osm_id(v));
    use(g.node_junction_type(v));
    use(g.node_exit_ref_label_utf8(v));
    use(g.in_main_component(v));
    use(g.in_public_component(v));
    const graph::EdgeRange out = g.out_edge_range(v);
    // An out-edge range must be ordered and end within the edge count; anything else traps.
    if (out.begin > out.end || out.end > g.edge_count()) __builtin_trap();
    const graph::InEdgeRow in = g.in_edges(v);
    // Looks each incoming edge back up by the OSM id of its source node, covering the reverse
    // lookup for every in-edge.
    for (uint32_t i = 0; i < in.size(); ++i) use(g.incoming_edge_idx_from_source_osm(v, g.node_osm_id(in[i].source)));
  }
  // One past the last node, like the past-the-end edge read.
  use(g.node_lat_lon(g.node_count()));
}

void touch_nearest(const graph::MappedGraph& g) {
  const auto any = [](uint32_t) { return true; };
  const auto even = [](uint32_t v) { return v % 2 == 0; };
  const double lat0 = g.origin_lat();
  const double lon0 = g.origin_lon();
  const double cell = g.cell_size_deg();
  // The grid origin, the centre of the first cell, the corner rows and columns cells away, and a
  // point one degree outside the grid.
  const double points[][2] = {
      {lat0, lon0},
      {lat0 + cell * 0.5, lon0 + cell * 0.5},
      {lat0 + cell * g.grid_rows(), lon0 + cell * g.grid_cols()},
      {lat0 - 1.0, lon0 - 1.0},
  };
  for (const auto& p : points) {
    // Each point is searched twice: radius 5000 accepting any node, then radius 1e9 accepting only
    // even node ids, so the filter rejects some candidates.
    use(g.find_nearest(p[0], p[1], 5000.0, any));
    use(g.find_nearest(p[0], p[1], 1e9, even));
  }
  // Searches at the last node's own coordinates; skipped on an empty graph, where node_count() - 1
  // would wrap.
  if (g.node_count() > 0) {
    const auto [lat, lon] = g.node_lat_lon(g.node_count() - 1);
    use(g.find_nearest(lat, lon, 100.0, any));
  }
}

void check_route(const graph::MappedGraph& g, const router::RouteResult& r, uint32_t start, uint32_t end) {
  // A failed search is accepted; only a found path is checked for being non-empty, running from
  // start to end, with every node id in range.
  if (!r) return;
  const auto& path = r.value().path;
  if (path.empty() || path.front() != start || path.back() != end) __builtin_trap();
  for (uint32_t v : path)
    if (v >= g.node_count()) __builtin_trap();
}

void search(const graph::MappedGraph& g) {
  // With no nodes there is no start or end node.
  if (g.node_count() == 0) return;
  const uint32_t start = 0;
  const uint32_t end = g.node_count() - 1;
  // The end node's own OSM id serves as the approach for the searches that take one.
  const std::optional<int64_t> approach = g.node_osm_id(end);
  for (const profile::RoutingProfile* p : {car, ev}) {
    check_route(g, router::find_route_edge_states(g, start, end, *p, kMaxSteps, approach), start, end);
    check_route(g, router::find_route_previous_node(g, start, end, *p, kMaxSteps, approach), start, end);
    check_route(g, router::find_route_bidirectional(g, start, end, *p, kMaxSteps), start, end);
  }
  // The reverse direction with no approach, car profile only.
  check_route(g, router::find_route_with_approach(g, end, start, *car, kMaxSteps, std::nullopt), end, start);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velor_fuzz::quiet_logs();
  scratch = new velor_fuzz::ScratchFile("graph.bin");
  std::atexit([] { delete scratch; });
  car = new profile::RoutingProfile(profile::CarProfile::car_short());
  ev = new profile::RoutingProfile(profile::EvProfile::from_config(zephrun_routing::config::EvConfig{}));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto opened = graph::MappedGraph::open(scratch->write(data, size));
  // Most inputs are not readable graphs; a refused file is not a finding.
  if (!opened) return 0;
  const graph::MappedGraph& g = opened.value();
  touch_edges(g);
  touch_nodes(g);
  touch_nearest(g);
  search(g);
  return 0;
}

// The edge bearing table: each edge's initial bearing, computed once when the graph is opened so
// that the route search reads one value per edge instead of evaluating the trigonometry at every
// relaxation.

#include <algorithm>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "graph_internal.hpp"
#include "zephrun_routing/geo.hpp"

namespace zephrun_routing::graph {

namespace {

// A thread for each this many edges (below it, a thread costs more than it saves).
constexpr uint32_t kEdgesPerThread = uint32_t{1} << 20;
constexpr unsigned kMaxThreads = 8;

// Fills the bearings of the edges whose source lies in [first_node, last_node). The source of an
// edge is the node whose out-edge range holds it, which is what the search's binary search over
// first_edge finds; edges before node 0's range (a file may start the ranges late) count as node 0's.
void fill_bearings(const MappedGraph& g, uint32_t first_node, uint32_t last_node, double* out) {
  for (uint32_t v = first_node; v < last_node; ++v) {
    const EdgeRange range = g.out_edge_range(v);
    const uint32_t begin = v == 0 ? 0 : range.begin;
    if (begin >= range.end) continue;
    const auto [lat, lon] = g.node_lat_lon(v);
    const geo::BearingEnd source = geo::bearing_end(lat, lon);
    for (uint32_t e = begin; e < range.end; ++e) {
      const auto [to_lat, to_lon] = g.node_lat_lon(g.edge_target(e));
      out[e] = geo::initial_bearing_deg(source, geo::bearing_end(to_lat, to_lon));
    }
  }
}

}  // namespace

unsigned GraphOpener::edge_bearing_threads(uint32_t edge_count) {
  return std::clamp<unsigned>(std::min(std::thread::hardware_concurrency(), edge_count / kEdgesPerThread), 1,
                              kMaxThreads);
}

void GraphOpener::build_edge_bearings(MappedGraph& g, unsigned threads) {
  const uint32_t n = g.node_count_;
  const uint32_t e = g.edge_count_;
  if (e == 0 || n == 0) return;
  auto table = std::make_unique_for_overwrite<double[]>(e);
  double* const out = table.get();
  threads = std::max(threads, 1u);
  // Node ranges of about equal edge counts, one per thread; the ranges write disjoint entries.
  std::vector<uint32_t> bounds{0};
  for (unsigned k = 1; k < threads; ++k) {
    const uint64_t edge = uint64_t{e} * k / threads;
    // First node whose range starts past `edge`: the nodes before it hold the first k shares.
    uint32_t lo = bounds.back(), hi = n;
    while (lo < hi) {
      const uint32_t mid = lo + (hi - lo) / 2;
      if (g.out_edge_range(mid).begin <= edge)
        lo = mid + 1;
      else
        hi = mid;
    }
    bounds.push_back(lo);
  }
  bounds.push_back(n);
  std::vector<std::thread> workers;
  for (unsigned k = 1; k < threads; ++k) {
    try {
      workers.emplace_back(fill_bearings, std::cref(g), bounds[k], bounds[k + 1], out);
    } catch (const std::system_error&) {
      fill_bearings(g, bounds[k], bounds[k + 1], out);  // no thread to be had: this one does it
    }
  }
  fill_bearings(g, bounds[0], bounds[1], out);
  for (std::thread& t : workers) t.join();
  g.edge_bearings_deg_ = std::move(table);
}

}  // namespace zephrun_routing::graph

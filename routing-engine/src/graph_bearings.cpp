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

// The latitude terms of a node's bearing end; its longitude is read from the graph.
struct LatitudeTerms {
  double sin_lat;
  double cos_lat;
};

void fill_latitude_terms(const MappedGraph& g, uint32_t first_node, uint32_t last_node, LatitudeTerms* out) {
  for (uint32_t v = first_node; v < last_node; ++v) {
    const auto [lat, lon] = g.node_lat_lon(v);
    const geo::BearingEnd end = geo::bearing_end(lat, lon);
    out[v] = {end.sin_lat, end.cos_lat};
  }
}

geo::BearingEnd end_of(const MappedGraph& g, const LatitudeTerms* terms, uint32_t v) {
  return {static_cast<double>(g.node_lat_lon(v).second), terms[v].sin_lat, terms[v].cos_lat};
}

// Fills the bearings of the edges whose source lies in [first_node, last_node). The source of an
// edge is the node whose out-edge range holds it, which is what the search's binary search over
// first_edge finds; edges before node 0's range (a file may start the ranges late) count as node 0's.
void fill_bearings(const MappedGraph& g, const LatitudeTerms* terms, uint32_t first_node, uint32_t last_node,
                   double* out) {
  for (uint32_t v = first_node; v < last_node; ++v) {
    const EdgeRange range = g.out_edge_range(v);
    const uint32_t begin = v == 0 ? 0 : range.begin;
    if (begin >= range.end) continue;
    const geo::BearingEnd source = end_of(g, terms, v);
    for (uint32_t e = begin; e < range.end; ++e)
      out[e] = geo::initial_bearing_deg(source, end_of(g, terms, g.edge_target(e)));
  }
}

// Runs fn(first_node, last_node) for each range [bounds[k], bounds[k + 1]), the first on the
// calling thread, the others on threads of their own (or on the calling thread when none can be had).
template <class Fn>
void for_each_range(const std::vector<uint32_t>& bounds, const Fn& fn) {
  std::vector<std::thread> workers;
  for (size_t k = 1; k + 1 < bounds.size(); ++k) {
    try {
      workers.emplace_back(fn, bounds[k], bounds[k + 1]);
    } catch (const std::system_error&) {
      fn(bounds[k], bounds[k + 1]);
    }
  }
  fn(bounds[0], bounds[1]);
  for (std::thread& t : workers) t.join();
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
  // Each node's latitude terms once (an edge's target is mostly some other edge's source too);
  // released when the table is done.
  const auto terms = std::make_unique_for_overwrite<LatitudeTerms[]>(n);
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
  for_each_range(bounds, [&](uint32_t first, uint32_t last) { fill_latitude_terms(g, first, last, terms.get()); });
  for_each_range(bounds,
                 [&](uint32_t first, uint32_t last) { fill_bearings(g, terms.get(), first, last, table.get()); });
  g.edge_bearings_deg_ = std::move(table);
}

}  // namespace zephrun_routing::graph

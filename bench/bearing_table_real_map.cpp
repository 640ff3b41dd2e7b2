// bearing-table-real-map: the edge-state route search reading the graph's edge bearing table
// against the same search computing both bearings of every turn at the relaxation
// (router::set_compute_bearings_per_relaxation), on a real (tiled) map.
//
//   bearing-table-real-map GRAPH [--trips 200] [--seed S] [--min-km 20] [--max-km 800]
//                          [--steps 30000000]
//       Per seeded trip one search each way under the EV profile of the built-in vehicle (every
//       other trip with an approach id: the source of the start node's first in-edge), the two in
//       alternating order. Outcome, path, cost (bits) and steps must be equal; one line per trip
//       with both times, then the count of differing answers, the medians, and the resident
//       anonymous memory of the process (the search tables of this one thread).
//
// Exit status 0 when every answer is the same both ways, 3 when one differs, 1 when the graph
// cannot be read or trips cannot be drawn, 2 on a usage error.

#include <CLI/CLI.hpp>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "process_memory.hpp"
#include "trips.hpp"
#include "zephrun_routing/config.hpp"
#include "zephrun_routing/log.hpp"
#include "zephrun_routing/router.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace router = zephrun_routing::router;
using zephrun_routing::graph::MappedGraph;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

bool same(const router::RouteResult& a, const router::RouteResult& b) {
  if (a.ok() != b.ok()) return false;
  if (!a.ok()) return a.error() == b.error();
  return a->path == b->path && std::bit_cast<uint64_t>(a->cost) == std::bit_cast<uint64_t>(b->cost) &&
         a->steps == b->steps;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Route searches with the edge bearing table against bearings computed per relaxation."};
  std::string graph_path;
  int trips = 200;
  uint64_t seed = 20240611;
  double min_km = 20.0, max_km = 800.0;
  uint64_t steps = 30000000;
  app.add_option("graph", graph_path, "road graph file")->required();
  app.add_option("--trips", trips, "number of trips")->capture_default_str()->check(CLI::Range(1, 100000));
  app.add_option("--seed", seed, "generator seed")->capture_default_str();
  app.add_option("--min-km", min_km, "shortest great-circle trip length")->capture_default_str();
  app.add_option("--max-km", max_km, "longest great-circle trip length")->capture_default_str();
  app.add_option("--steps", steps, "step budget of each search")->capture_default_str();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int status = app.exit(e);
    return status == 0 ? 0 : 2;
  }
  if (!(min_km >= 0.0 && max_km > min_km)) {
    std::fprintf(stderr, "bearing-table-real-map: --max-km must be greater than --min-km >= 0\n");
    return 2;
  }
  setenv("SPDLOG_LEVEL", "warn", /*overwrite=*/0);
  zephrun_routing::log::configure_from_env();

  const double rss_before_open = velor_bench::rss_anon_mb();
  const auto t_open = Clock::now();
  auto opened = MappedGraph::open(graph_path);
  const double open_ms = ms_since(t_open);
  if (!opened) {
    std::fprintf(stderr, "%s", opened.error().report().c_str());
    return 1;
  }
  const MappedGraph& graph = *opened;
  std::printf("open %.1f ms, edge bearing table %s, resident anonymous memory after open +%.1f MB\n", open_ms,
              graph.edge_bearings_deg() != nullptr ? "built" : "absent",
              velor_bench::rss_anon_mb() - rss_before_open);
  const auto drawn = velor_bench::draw_trips(graph, trips, seed, min_km, max_km);
  if (!drawn) return 1;
  const zephrun_routing::profile::RoutingProfile profile =
      zephrun_routing::profile::EvProfile::from_config(zephrun_routing::config::EvConfig{});

  const double rss_before = velor_bench::rss_anon_mb();
  std::vector<double> table_ms, computed_ms;
  int differing = 0, routes = 0;
  std::printf("trip\tkm\tapproach\toutcome\tsteps\ttable_ms\tcomputed_ms\tsame\n");
  for (size_t i = 0; i < drawn->size(); ++i) {
    const velor_bench::Trip& trip = (*drawn)[i];
    std::optional<int64_t> approach;
    if (const auto row = graph.in_edges(trip.from); i % 2 == 1 && !row.empty())
      approach = graph.node_osm_id(row[0].source);
    auto search = [&](bool compute, double& ms) {
      router::set_compute_bearings_per_relaxation(compute);
      const auto t0 = Clock::now();
      router::RouteResult r = router::find_route_edge_states(graph, trip.from, trip.to, profile, steps, approach);
      ms = ms_since(t0);
      return r;
    };
    double ms_table = 0, ms_computed = 0;
    std::optional<router::RouteResult> with_table, computed;
    if (i % 2 == 0) {
      with_table.emplace(search(false, ms_table));
      computed.emplace(search(true, ms_computed));
    } else {
      computed.emplace(search(true, ms_computed));
      with_table.emplace(search(false, ms_table));
    }
    const bool equal = same(*with_table, *computed);
    differing += equal ? 0 : 1;
    routes += with_table->ok() ? 1 : 0;
    table_ms.push_back(ms_table);
    computed_ms.push_back(ms_computed);
    std::printf("%zu\t%.1f\t%s\t%s\t%llu\t%.1f\t%.1f\t%s\n", i, trip.km, approach ? "yes" : "no",
                with_table->ok() ? "route" : with_table->error().display().substr(0, 24).c_str(),
                static_cast<unsigned long long>(with_table->ok() ? (*with_table)->steps : 0), ms_table, ms_computed,
                equal ? "yes" : "NO");
    std::fflush(stdout);
  }
  router::set_compute_bearings_per_relaxation(false);
  std::printf("\nsearches: %zu (%d routes), differing answers: %d\n", drawn->size(), routes, differing);
  std::printf("median ms: table %.1f, computed %.1f (ratio %.3f)\n", median(table_ms), median(computed_ms),
              median(table_ms) / median(computed_ms));
  std::printf("resident anonymous memory grown by the searches: %.1f MB\n",
              velor_bench::rss_anon_mb() - rss_before);
  return differing == 0 ? 0 : 3;
}

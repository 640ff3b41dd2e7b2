// Route search on a generated road network of about one million nodes (a 1000 x 1000 lattice
// with jittered nodes, mixed road classes and some one-way links), in its three forms:
//   edge_state     - the file carries restriction pairs (and triples),
//   previous_node  - the file carries restriction triples only,
//   bidirectional  - the file carries no restrictions.
// Each iteration is one query from a fixed, seeded list of origin-destination pairs; "long"
// pairs are anywhere on the map, "short" pairs a few hundred metres apart (the local legs of a
// stitched route). Profiles: the EV profile of the default vehicle and the car
// shortest-distance profile. The files are written once into a temporary folder at start.
//
//   route_search_bench [--rows=1000] [--cols=1000] plus the usual Google Benchmark flags

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "velor_testing/graph_writer.hpp"
#include "zephrun_routing/router.hpp"

namespace {

namespace fs = std::filesystem;
using zephrun_routing::graph::MappedGraph;
namespace router = zephrun_routing::router;
namespace profile = zephrun_routing::profile;

constexpr uint64_t kMaxSteps = 30000000;
constexpr size_t kQueries = 256;
constexpr int kLongQueriesRun = 24;

uint32_t g_rows = 1000;
uint32_t g_cols = 1000;

enum Form { kEdgeState, kPreviousNode, kBidirectional };
enum Reach { kLong, kShort };

struct Maps {
  fs::path dir;
  std::optional<MappedGraph> graphs[3];
  std::vector<std::pair<uint32_t, uint32_t>> queries[2];
  profile::RoutingProfile ev = profile::EvProfile::from_config(zephrun_routing::config::EvConfig{});
  profile::RoutingProfile car_short = profile::CarProfile::car_short();

  Maps() {
    dir = fs::temp_directory_path() / ("velor-route-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    velor_testing::GridNetworkOptions o;
    o.rows = g_rows;
    o.cols = g_cols;
    o.spacing_deg = 0.001;
    o.jitter_fraction = 0.4;
    o.oneway_fraction = 0.1;
    o.random_road_classes = true;
    o.seed = 7;
    const uint32_t restrictions = g_rows * g_cols / 50;
    o.random_restriction_pairs = restrictions;
    o.random_restriction_triples = restrictions;
    velor_testing::GraphSpec spec = velor_testing::grid_network(o);
    // Roads a little longer than the straight line, as real roads are.
    for (auto& e : spec.edges) e.length_m *= 1.15f;
    write_and_open(spec, kEdgeState);
    spec.restriction_pairs.clear();
    write_and_open(spec, kPreviousNode);
    spec.restriction_triples.clear();
    write_and_open(spec, kBidirectional);

    std::mt19937_64 rng(20240611);
    const uint32_t n = g_rows * g_cols;
    for (size_t k = 0; k < kQueries; ++k) queries[kLong].emplace_back(rng() % n, rng() % n);
    for (size_t k = 0; k < kQueries; ++k) {
      const uint32_t r = static_cast<uint32_t>(rng() % g_rows), c = static_cast<uint32_t>(rng() % g_cols);
      const uint32_t r2 = std::min(g_rows - 1, r + static_cast<uint32_t>(rng() % 6));
      const uint32_t c2 = std::min(g_cols - 1, c + static_cast<uint32_t>(rng() % 6));
      queries[kShort].emplace_back(r * g_cols + c, r2 * g_cols + c2);
    }
  }
  ~Maps() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  void write_and_open(const velor_testing::GraphSpec& spec, Form form) {
    const std::string path = (dir / ("map" + std::to_string(form) + ".graph")).string();
    const auto written = velor_testing::write_graph_file(spec, path);
    if (!written.ok()) {
      std::fprintf(stderr, "writing %s: %s\n", path.c_str(), written.error().alternate().c_str());
      std::exit(1);
    }
    auto opened = MappedGraph::open(path);
    if (!opened.ok()) {
      std::fprintf(stderr, "opening %s: %s\n", path.c_str(), opened.error().alternate().c_str());
      std::exit(1);
    }
    graphs[form].emplace(std::move(opened).value());
  }
};

Maps& maps() {
  static Maps m;
  return m;
}

void BM_RouteSearch(benchmark::State& state) {
  const auto form = static_cast<Form>(state.range(0));
  const auto reach = static_cast<Reach>(state.range(1));
  Maps& m = maps();
  const profile::RoutingProfile& p = state.range(2) == 0 ? m.ev : m.car_short;
  const MappedGraph& g = *m.graphs[form];
  const auto& queries = m.queries[reach];
  size_t next = 0;
  uint64_t steps = 0, found = 0, queries_run = 0;
  for (auto _ : state) {
    const auto [s, t] = queries[next];
    next = (next + 1) % queries.size();
    const router::RouteResult r = router::find_route_with_approach(g, s, t, p, kMaxSteps, std::nullopt);
    if (r.ok()) {
      steps += r->steps;
      ++found;
    }
    ++queries_run;
    benchmark::DoNotOptimize(r);
  }
  state.counters["steps"] = benchmark::Counter(static_cast<double>(steps) / std::max<uint64_t>(found, 1));
  state.counters["found"] = benchmark::Counter(static_cast<double>(found) / std::max<uint64_t>(queries_run, 1));
}

// Arguments: form, short (0 = pairs anywhere, 1 = a few hundred metres apart), profile (0 = EV
// with its default vehicle, 1 = car shortest distance, as the direct search of a distance-only
// server).
void long_args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"form", "short", "car"});
  for (int car : {0, 1})
    for (int form : {kEdgeState, kPreviousNode, kBidirectional}) b->Args({form, kLong, car});
  b->Unit(benchmark::kMillisecond);
  b->Iterations(kLongQueriesRun);  // the same queries in every run
}
void short_args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"form", "short", "car"});
  for (int car : {0, 1})
    for (int form : {kEdgeState, kPreviousNode, kBidirectional}) b->Args({form, kShort, car});
  b->Unit(benchmark::kMicrosecond);
}
BENCHMARK(BM_RouteSearch)->Apply(long_args);
BENCHMARK(BM_RouteSearch)->Apply(short_args);

}  // namespace

int main(int argc, char** argv) {
  // Own flags first; the rest goes to Google Benchmark.
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--rows=", 7) == 0)
      g_rows = static_cast<uint32_t>(std::strtoul(argv[i] + 7, nullptr, 10));
    else if (std::strncmp(argv[i], "--cols=", 7) == 0)
      g_cols = static_cast<uint32_t>(std::strtoul(argv[i] + 7, nullptr, 10));
    else
      rest.push_back(argv[i]);
  }
  int rest_argc = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_argc, rest.data());
  if (benchmark::ReportUnrecognizedArguments(rest_argc, rest.data())) return 1;
  maps();  // build the maps before any timing
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

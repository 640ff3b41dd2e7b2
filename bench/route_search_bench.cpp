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
// BM_RealMap runs the three forms on a real map: the Andorra extract (shared/data/osm/ in a folder
// above the executable, or --osm), imported at start with the osm-import tool of the same build
// tree into the temporary folder (or a graph file given with --real-graph), with seeded random
// points snapped to routable nodes as in the direct search.
// One iteration runs every pair once; "per_step" is the time per queue entry taken. Skipped
// when neither the extract nor a graph file is there.
//
//   route_search_bench [--rows=1000] [--cols=1000] [--osm=FILE.osm.pbf] [--osm-import=TOOL]
//                      [--real-graph=FILE.graph] [--real-pairs=200] plus the usual Google Benchmark flags

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "spine_overlay/snapping.hpp"
#include "velor_testing/graph_fixture.hpp"
#include "zephrun_routing/geo.hpp"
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
// Real map: the extract (default: shared/data/osm/ in a folder above this executable) and the
// importer (default: the one of this build tree), or an already imported graph file.
constexpr const char* kRealExtract = "andorra-2021-06-22.osm.pbf";
std::string g_osm;
std::string g_osm_country = "AD";
std::string g_osm_import;
std::string g_real_graph;
size_t g_real_pairs = 200;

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
    zephrun_routing::graph::GraphDef def = velor_testing::grid_network(o);
    // Roads a little longer than the straight line, as real roads are.
    for (auto& e : def.edges) e.length_m *= 1.15f;
    write_and_open(def, kEdgeState);
    def.restriction_pairs.clear();
    write_and_open(def, kPreviousNode);
    def.restriction_triples.clear();
    write_and_open(def, kBidirectional);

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

  void write_and_open(const zephrun_routing::graph::GraphDef& def, Form form) {
    const std::string path = (dir / ("map" + std::to_string(form) + ".graph")).string();
    const auto written = zephrun_routing::graph::write_graph_file(def, path);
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
  state.counters["per_step"] =
      benchmark::Counter(static_cast<double>(steps), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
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

// ---- Real map -------------------------------------------------------------------------------

constexpr double kSnapRadiusM = 5000.0;
constexpr uint64_t kDirectMaxSteps = 2000000;
constexpr double kMinSeparationM = 1000.0;

struct RealMap {
  fs::path dir;
  std::optional<MappedGraph> graph;
  std::string unavailable;  // why there is no graph
  std::vector<std::pair<uint32_t, uint32_t>> pairs;

  RealMap() {
    std::string path = g_real_graph;
    if (path.empty()) {
      if (g_osm.empty() || !fs::exists(g_osm)) {
        unavailable = "no extract " + (g_osm.empty() ? std::string(kRealExtract) + " found" : g_osm);
        return;
      }
      if (!fs::exists(g_osm_import)) {
        unavailable = "no importer at " + g_osm_import;
        return;
      }
      dir = fs::temp_directory_path() / ("velor-route-bench-real-" + std::to_string(::getpid()));
      fs::create_directories(dir);
      path = (dir / "real.graph").string();
      if (!import(path)) {
        unavailable = "importing " + g_osm + " with " + g_osm_import + " failed";
        return;
      }
    }
    auto opened = MappedGraph::open(path);
    if (!opened.ok()) {
      unavailable = "opening " + path + ": " + opened.error().alternate();
      return;
    }
    graph.emplace(std::move(opened).value());
    draw_pairs(*graph);
  }
  ~RealMap() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }

  // Runs the importer (no shell: the paths go to it as they are).
  static bool import(const std::string& output) {
    std::vector<std::string> args = {g_osm_import, g_osm, "--country", g_osm_country, "--output", output, "--quiet"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, g_osm_import.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  // Uniform points in the bounding box of the nodes, each snapped to the nearest routable node
  // within 5000 m; pairs at least 1 km apart.
  void draw_pairs(const MappedGraph& g) {
    float lat_lo = 90.0f, lat_hi = -90.0f, lon_lo = 180.0f, lon_hi = -180.0f;
    for (uint32_t v = 0; v < g.node_count(); ++v) {
      const auto [lat, lon] = g.node_lat_lon(v);
      lat_lo = std::min(lat_lo, lat), lat_hi = std::max(lat_hi, lat);
      lon_lo = std::min(lon_lo, lon), lon_hi = std::max(lon_hi, lon);
    }
    std::mt19937_64 rng(20240611);
    auto point = [&](float lo, float hi) {
      return lo + static_cast<double>(hi - lo) * static_cast<double>(rng() % 1000000) / 1e6;
    };
    for (size_t attempts = 0; pairs.size() < g_real_pairs && attempts < 100 * g_real_pairs; ++attempts) {
      const auto s = spine_overlay::snap_global_routable(g, point(lat_lo, lat_hi), point(lon_lo, lon_hi), kSnapRadiusM);
      const auto t = spine_overlay::snap_global_routable(g, point(lat_lo, lat_hi), point(lon_lo, lon_hi), kSnapRadiusM);
      if (!s || !t) continue;
      const auto [lat1, lon1] = g.node_lat_lon(*s);
      const auto [lat2, lon2] = g.node_lat_lon(*t);
      if (zephrun_routing::geo::haversine_m(lat1, lon1, lat2, lon2) < kMinSeparationM) continue;
      pairs.emplace_back(*s, *t);
    }
  }
};

RealMap& real_map() {
  static RealMap m;
  return m;
}

void BM_RealMap(benchmark::State& state) {
  const auto form = static_cast<Form>(state.range(0));
  RealMap& m = real_map();
  if (!m.graph) {
    state.SkipWithError(("real map unavailable: " + m.unavailable).c_str());
    return;
  }
  const profile::RoutingProfile& p = state.range(1) == 0 ? maps().ev : maps().car_short;
  const MappedGraph& g = *m.graph;
  uint64_t steps = 0, found = 0, queries_run = 0;
  for (auto _ : state) {
    for (const auto& [s, t] : m.pairs) {
      // The form functions directly: the map carries pairs and triples, so all three run on it.
      const router::RouteResult r =
          form == kEdgeState      ? router::find_route_edge_states(g, s, t, p, kDirectMaxSteps, std::nullopt)
          : form == kPreviousNode ? router::find_route_previous_node(g, s, t, p, kDirectMaxSteps, std::nullopt)
                                  : router::find_route_bidirectional(g, s, t, p, kDirectMaxSteps);
      if (r.ok()) {
        steps += r->steps;
        ++found;
      }
      ++queries_run;
      benchmark::DoNotOptimize(r);
    }
  }
  state.counters["steps"] = benchmark::Counter(static_cast<double>(steps) / std::max<uint64_t>(found, 1));
  state.counters["found"] = benchmark::Counter(static_cast<double>(found) / std::max<uint64_t>(queries_run, 1));
  // Shown as a time per queue entry (seconds with an SI prefix).
  state.counters["per_step"] =
      benchmark::Counter(static_cast<double>(steps), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Arguments: form, profile (0 = EV, 1 = car shortest distance).
void real_args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"form", "car"});
  for (int car : {1, 0})
    for (int form : {kEdgeState, kPreviousNode, kBidirectional}) b->Args({form, car});
  b->Unit(benchmark::kMillisecond);
  b->Iterations(3);
}
BENCHMARK(BM_RealMap)->Apply(real_args);

}  // namespace

int main(int argc, char** argv) {
  // Own flags first; the rest goes to Google Benchmark.
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--rows=", 7) == 0)
      g_rows = static_cast<uint32_t>(std::strtoul(argv[i] + 7, nullptr, 10));
    else if (std::strncmp(argv[i], "--cols=", 7) == 0)
      g_cols = static_cast<uint32_t>(std::strtoul(argv[i] + 7, nullptr, 10));
    else if (std::strncmp(argv[i], "--osm=", 6) == 0)
      g_osm = argv[i] + 6;
    else if (std::strncmp(argv[i], "--osm-import=", 13) == 0)
      g_osm_import = argv[i] + 13;
    else if (std::strncmp(argv[i], "--real-graph=", 13) == 0)
      g_real_graph = argv[i] + 13;
    else if (std::strncmp(argv[i], "--real-pairs=", 13) == 0)
      g_real_pairs = std::strtoul(argv[i] + 13, nullptr, 10);
    else
      rest.push_back(argv[i]);
  }
  std::error_code ec;
  const fs::path build_dir = fs::canonical("/proc/self/exe", ec).parent_path().parent_path();
  if (g_osm_import.empty()) g_osm_import = (build_dir / "tools/osm-import/osm-import").string();
  for (fs::path up = build_dir; g_osm.empty() && up.has_relative_path(); up = up.parent_path())
    if (fs::exists(up / "shared/data/osm" / kRealExtract)) g_osm = (up / "shared/data/osm" / kRealExtract).string();
  int rest_argc = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_argc, rest.data());
  if (benchmark::ReportUnrecognizedArguments(rest_argc, rest.data())) return 1;
  maps();  // build the maps before any timing
  real_map();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

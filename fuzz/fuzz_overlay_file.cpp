// The spine overlay reader on arbitrary file contents against a small valid graph, then the macro
// search between every pair of clusters and a spine route across the graph.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz_support.hpp"
#include "seed_graph.hpp"
#include "spine_overlay/overlay.hpp"
#include "spine_overlay/route.hpp"
#include "spine_overlay/spine_route.hpp"
#include "zephrun_routing/config.hpp"
#include "zephrun_routing/graph.hpp"
#include "zephrun_routing/profile.hpp"

namespace {

namespace graph = zephrun_routing::graph;
namespace profile = zephrun_routing::profile;
namespace overlay = spine_overlay::overlay;

constexpr uint64_t kMaxSteps = 2000;
constexpr uint32_t kMaxClusterPairs = 8;  // per side: keeps one input cheap

const velor_fuzz::ScratchFile* scratch = nullptr;
// Built once from the seed graph in LLVMFuzzerInitialize and shared by every input; each overlay
// is read against it.
const graph::MappedGraph* road = nullptr;
const profile::RoutingProfile* car = nullptr;
const profile::RoutingProfile* ev = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velor_fuzz::quiet_logs();
  // Static, so the graph file keeps its path for the whole run and is removed only at static
  // destruction.
  static const velor_fuzz::ScratchFile graph_file("overlay-graph.bin");
  // A failure to set up the fixed graph aborts, because it is a harness fault and not a finding
  // about the input.
  if (!graph::write_graph_file(velor_fuzz::seed_graph(), graph_file.path())) std::abort();
  auto opened = graph::MappedGraph::open(graph_file.path());
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().display().c_str());
    std::abort();
  }
  // Moved into a heap object that is never freed, so the graph stays open for every input.
  road = new graph::MappedGraph(std::move(opened).value());
  scratch = new velor_fuzz::ScratchFile("overlay.bin");
  std::atexit([] { delete scratch; });
  car = new profile::RoutingProfile(profile::CarProfile::car_short());
  ev = new profile::RoutingProfile(profile::EvProfile::from_config(zephrun_routing::config::EvConfig{}));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto opened = overlay::SpineOverlay::open(scratch->write(data, size), *road);
  if (!opened) return 0;
  const overlay::SpineOverlay& o = opened.value();
  // At most kMaxClusterPairs clusters per side, so each profile runs at most 8 × 8 = 64 macro
  // searches.
  const uint32_t clusters = std::min(o.cluster_count(), kMaxClusterPairs);
  // Each profile runs the pair searches, then one spine route from node 0 to the last road node;
  // that route's result is discarded, so only a crash in it counts.
  for (const profile::RoutingProfile* p : {car, ev}) {
    for (uint32_t a = 0; a < clusters; ++a)
      for (uint32_t b = 0; b < clusters; ++b) {
        const auto path = spine_overlay::route::macro_dijkstra(o, *road, *p, a, b);
        // A found path must start at a, end at b, and hold one candidate per hop between
        // consecutive clusters: clusters a, x, b need two candidates.
        if (path && (path->clusters.front() != a || path->clusters.back() != b ||
                     path->candidates.size() + 1 != path->clusters.size()))
          __builtin_trap();
      }
    (void)spine_overlay::try_spine_global_route(*road, o, *p, 0, road->node_count() - 1, kMaxSteps);
  }
  return 0;
}

/*
 * Builds the overlay in a fixed order. make_clusters groups the nodes into clusters, then each
 * cluster's direct corridors are computed in parallel into its own slot and appended in cluster
 * order. join_parts then adds joining corridors round by round until a round joins nothing, and
 * make_def turns the corridor list into candidates and adjacency. The stats are filled along the
 * way, and progress lines go through report. Because make_def walks the corridors in order,
 * candidate k of the def is out.corridors[k].
 */
#include "spine_overlay/build/build.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

#include "spine_overlay/build/components.hpp"
#include "spine_overlay/build/parallel.hpp"
#include "zephrun_routing/geo.hpp"

namespace spine_overlay::build {

using zephrun_routing::Error;
using zephrun_routing::Result;
using zephrun_routing::graph::MappedGraph;

namespace {

void report(const BuildOptions& options, std::string_view line) {
  if (options.progress) options.progress(line);
}

// Each index i writes only out[i], so the result does not depend on the thread count. The
// toll-free profiles are derived once here and shared as const by every worker.
std::vector<ClusterCorridors> direct_corridors(const MappedGraph& graph, const ClusterGrid& grid,
                                             const BuildOptions& options) {
  const CorridorProfiles profiles = default_profiles();
  const CorridorProfiles toll_free_profiles = toll_free(profiles);
  std::vector<ClusterCorridors> out(grid.clusters.size());
  run_parallel(
      grid.clusters.size(), effective_threads(options.threads),
      [&](size_t i) {
        out[i] = corridors_from(graph, grid, profiles, toll_free_profiles, static_cast<uint32_t>(i), options.max_steps);
      },
      [&](size_t done, size_t total) {
        report(options, fmt::format("spine-overlay-build: corridors {}/{} clusters", done, total));
      });
  return out;
}

// The closest pair of hubs (great-circle) with one cluster in `part` and the other in `main`.
std::pair<uint32_t, uint32_t> closest_hubs(const MappedGraph& graph, const ClusterGrid& grid,
                                           const std::vector<uint32_t>& part, const std::vector<uint32_t>& main) {
  // Starts from the first pair, so a pair is returned even when no distance compares below
  // infinity.
  std::pair<uint32_t, uint32_t> best{part.front(), main.front()};
  double best_m = std::numeric_limits<double>::infinity();
  for (const uint32_t a : part) {
    const auto [alat, alon] = graph.node_lat_lon(grid.clusters[a].hub);
    for (const uint32_t b : main) {
      const auto [blat, blon] = graph.node_lat_lon(grid.clusters[b].hub);
      const double d = zephrun_routing::geo::haversine_m(alat, alon, blat, blon);
      if (d < best_m) {
        best_m = d;
        best = {a, b};
      }
    }
  }
  return best;
}

// Joins every part of the cluster graph that the direct corridors left apart (where corridor
// searches failed) to the largest part:
// one corridor each way between their closest hubs. All hubs lie in the graph's main component,
// so both routes exist unless a search runs out of steps; a part that cannot be joined is left.
uint32_t join_parts(const MappedGraph& graph, const ClusterGrid& grid, const BuildOptions& options,
                    std::vector<Corridor>& corridors, BuildStats& stats) {
  const CorridorProfiles profiles = default_profiles();
  // Keyed by a part's first cluster, since components list their vertices ascending. A part whose
  // joining search failed is skipped in later rounds instead of being retried.
  std::vector<uint8_t> given_up(grid.clusters.size(), 0);  // by the part's lowest cluster index
  for (;;) {
    std::vector<std::vector<uint32_t>> links(grid.clusters.size());
    for (const Corridor& c : corridors) links[c.from_cluster].push_back(c.to_cluster);
    const std::vector<std::vector<uint32_t>> parts = strong_components(links);
    // A single part means every cluster reaches every other through corridors, so nothing is left
    // apart.
    if (parts.size() <= 1) return 0;
    const size_t main = largest_part(parts);
    bool joined_any = false;
    uint32_t left_apart = 0;
    for (size_t p = 0; p < parts.size(); ++p) {
      if (p == main) continue;
      if (given_up[parts[p].front()]) {
        ++left_apart;
        continue;
      }
      const auto [a, b] = closest_hubs(graph, grid, parts[p], parts[main]);
      // Uses the larger joining step budget and only the default profiles, so joining corridors
      // get no toll-free twin.
      auto there = route_corridor(graph, grid, profiles, a, b, kJoiningCorridorSteps);
      auto back = route_corridor(graph, grid, profiles, b, a, kJoiningCorridorSteps);
      // Both directions are needed to merge the part strongly with the main part, so when either
      // search fails, neither corridor is kept.
      if (!there || !back) {
        given_up[parts[p].front()] = 1;
        ++left_apart;
        continue;
      }
      corridors.push_back(*there);
      corridors.push_back(*back);
      stats.joining_corridors += 2;
      joined_any = true;
    }
    // Components are recomputed each round because the added corridors can merge parts. Example: a
    // main part plus three others, one failing: round one joins two and reports 4-1-1=2. Round two
    // finds the main part and the given-up part, joins nothing and returns 1.
    if (!joined_any) return left_apart;
    report(options, fmt::format("spine-overlay-build: joined {} separate parts of the cluster graph",
                                parts.size() - 1 - left_apart));
  }
}

spine_overlay::overlay::OverlayDef make_def(const MappedGraph& graph, const ClusterGrid& grid,
                                     const std::vector<Corridor>& corridors) {
  spine_overlay::overlay::OverlayDef def;
  def.node_count = graph.node_count();
  def.edge_count = graph.edge_count();
  def.clusters.reserve(grid.clusters.size());
  for (const Cluster& c : grid.clusters) def.clusters.push_back({c.lat, c.lon, c.members});
  def.adjacency.resize(grid.clusters.size());
  def.candidates.reserve(corridors.size());
  for (const Corridor& c : corridors) {
    spine_overlay::overlay::OverlayCandidateDef k;
    k.ids = {c.from_cluster, c.to_cluster};
    k.entry_node = c.entry_node;
    k.exit_node = c.exit_node;
    k.cost_car_shortest = c.cost[kCarShortest];
    k.cost_car_fastest = c.cost[kCarFastest];
    k.cost_ev = c.cost[kEv];
    k.country_mask = c.country_mask;
    // The candidate's index is its position before the push below, so each cluster's adjacency
    // lists its outgoing corridors in corridor order.
    def.adjacency[c.from_cluster].push_back({c.to_cluster, static_cast<uint32_t>(def.candidates.size())});
    def.candidates.push_back(k);
  }
  return def;
}

}  // namespace

Result<BuiltOverlay> build_spine_overlay(const MappedGraph& graph, const BuildOptions& options) {
  auto grid = make_clusters(graph, options.cell_size_deg, options.skeleton);
  // An out-of-range cell size, or a grid where no cell has a hub, fails the build before any
  // corridor search.
  if (!grid) return std::move(grid).error();

  BuiltOverlay out;
  out.grid = std::move(grid).value();
  BuildStats& stats = out.stats;
  stats.clusters = static_cast<uint32_t>(out.grid.clusters.size());
  for (const Cluster& c : out.grid.clusters) stats.skeleton_nodes += c.members.size();
  report(options, fmt::format("spine-overlay-build: {} clusters of {} degrees, {} skeleton nodes", stats.clusters,
                              options.cell_size_deg, stats.skeleton_nodes));

  std::vector<Corridor>& corridors = out.corridors;
  // Appending the per-cluster results in cluster order keeps the output the same for any thread
  // count. Within a cluster, each toll corridor is followed by its twin.
  for (ClusterCorridors& from : direct_corridors(graph, out.grid, options)) {
    stats.unrouted_neighbours += from.failed;
    for (const Corridor& c : from.corridors) {
      corridors.push_back(c);
      stats.toll_free_twins += c.toll_free_twin ? 1 : 0;
    }
  }
  // Runs only after all direct corridors exist, because the parts are found from them. It appends
  // to corridors and counts joining_corridors itself.
  stats.separate_parts = join_parts(graph, out.grid, options, corridors, stats);
  stats.corridors = static_cast<uint32_t>(corridors.size());
  report(options, fmt::format("spine-overlay-build: {} corridors ({} toll-free twins, {} joining separate parts), "
                              "{} neighbours without a route, {} parts left apart",
                              stats.corridors, stats.toll_free_twins, stats.joining_corridors,
                              stats.unrouted_neighbours, stats.separate_parts));
  out.def = make_def(graph, out.grid, corridors);
  return out;
}

}  // namespace spine_overlay::build

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "osm_import/import.hpp"
#include "overlay_build_fixture.hpp"
#include "spine_overlay/build/build.hpp"
#include "spine_overlay/overlay.hpp"
#include "spine_overlay/route.hpp"
#include "spine_overlay/spine_route.hpp"
#include "spine_overlay/stitch.hpp"

namespace spine_overlay::build {
namespace {

using namespace overlay_build_testing;
using overlay::SpineOverlay;
using zephrun_routing::graph::MappedGraph;

// 24 x 24 nodes 0.001 degrees apart with some one-way and toll (AT) links and turn restrictions
// (so the route search runs over edge states), in cells of 0.004 degrees: 36 clusters.
zephrun_routing::graph::GraphDef town() {
  velor_testing::GridNetworkOptions o;
  o.rows = 24;
  o.cols = 24;
  o.origin_lat = 48.0005;
  o.origin_lon = 11.0005;
  o.spacing_deg = 0.001;
  o.jitter_fraction = 0.3;
  o.oneway_fraction = 0.15;
  o.toll_fraction = 0.15;
  o.random_road_classes = true;
  o.country = kCountryAT;
  o.random_restriction_pairs = 40;
  o.seed = 5;
  return velor_testing::grid_network(o);
}

BuildOptions quiet_options(double cell_size_deg, uint32_t threads = 2) {
  BuildOptions o;
  o.cell_size_deg = cell_size_deg;
  o.threads = threads;
  return o;
}

std::vector<uint8_t> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What every overlay the tool writes must satisfy, checked through the reader: every corridor
// runs from the hub of its cluster to the hub of the neighbour the adjacency names, both of them
// skeleton nodes of those clusters; the stored costs are the route search's; the country mask is
// that of the toll edges on the searches' paths.
void expect_sound_overlay(const MappedGraph& graph, const SpineOverlay& overlay, const BuiltOverlay& built) {
  ASSERT_EQ(overlay.cluster_count(), built.grid.clusters.size());
  ASSERT_EQ(overlay.candidates().size(), built.corridors.size());
  const CorridorProfiles profiles = default_profiles();
  const CorridorProfiles free = toll_free(profiles);
  std::vector<int> links_to_candidate(overlay.candidates().size(), 0);
  for (uint32_t c = 0; c < overlay.cluster_count(); ++c) {
    const Cluster& cluster = built.grid.clusters[c];
    EXPECT_EQ(overlay.centroids()[c].lat, cluster.lat);
    EXPECT_EQ(overlay.centroids()[c].lon, cluster.lon);
    EXPECT_EQ(overlay.cluster_of(cluster.hub), c);
    for (const overlay::MacroLink& link : overlay.macro_links(c)) {
      ASSERT_LT(link.candidate, overlay.candidates().size());
      ++links_to_candidate[link.candidate];
      const overlay::SpineCandidate& k = overlay.candidates()[link.candidate];
      EXPECT_EQ(k.entry_node, cluster.hub);
      EXPECT_EQ(k.exit_node, built.grid.clusters[link.neighbour].hub);
      EXPECT_EQ(overlay.cluster_of(k.entry_node), c);
      EXPECT_EQ(overlay.cluster_of(k.exit_node), link.neighbour);
      EXPECT_NE(link.neighbour, c);
    }
  }
  for (size_t k = 0; k < overlay.candidates().size(); ++k) {
    EXPECT_EQ(links_to_candidate[k], 1) << "candidate " << k;
    const overlay::SpineCandidate& cand = overlay.candidates()[k];
    // A toll-free twin is routed with every toll avoided.
    const bool twin = built.corridors[k].toll_free_twin;
    if (twin) {
      ASSERT_GT(k, 0u);
      EXPECT_NE(overlay.candidates()[k - 1].country_mask, 0u);
      EXPECT_EQ(overlay.candidates()[k - 1].entry_node, cand.entry_node);
      EXPECT_EQ(overlay.candidates()[k - 1].exit_node, cand.exit_node);
    }
    const CorridorProfiles& used = twin ? free : profiles;
    uint64_t mask = 0;
    const float stored[] = {cand.cost_car_shortest, cand.cost_car_fastest, cand.cost_ev};
    for (size_t slot = 0; slot < kProfileCount; ++slot) {
      const auto route = zephrun_routing::router::find_route_with_approach(
          graph, cand.entry_node, cand.exit_node, used[slot], kDefaultCorridorSteps, std::nullopt);
      ASSERT_TRUE(route) << "candidate " << k;
      EXPECT_EQ(stored[slot], static_cast<float>(route->cost)) << "candidate " << k << " profile " << slot;
      mask |= toll_country_mask(graph, route->path);
    }
    EXPECT_EQ(cand.country_mask, mask) << "candidate " << k;
  }
}

TEST(BuildSpineOverlay, WritesAnOverlayThatOpensAndHoldsTheRouteSearchCosts) {
  const auto graph = open(town());
  const auto built = build_spine_overlay(graph, quiet_options(0.004));
  ASSERT_TRUE(built) << built.error().alternate();
  EXPECT_EQ(built->stats.clusters, 36u);
  EXPECT_EQ(built->stats.separate_parts, 0u);
  EXPECT_GT(built->stats.toll_free_twins, 0u);

  ScratchDir dir;
  ASSERT_TRUE(spine_overlay::overlay::write_overlay_file(built->def, dir.file("town.spine")));
  const auto overlay = SpineOverlay::open(dir.file("town.spine"), graph);
  ASSERT_TRUE(overlay) << overlay.error().alternate();
  EXPECT_EQ(overlay->node_count(), graph.node_count());
  EXPECT_EQ(overlay->edge_count(), graph.edge_count());
  EXPECT_EQ(overlay->skeleton_size(), built->stats.skeleton_nodes);
  for (uint32_t v = 0; v < graph.node_count(); ++v) {
    EXPECT_EQ(overlay->is_skeleton_node(v), graph.in_main_component(v)) << "node " << v;
  }
  expect_sound_overlay(graph, *overlay, *built);
}

// The macro search adds up stored costs; each corridor of the chosen ones must cost that when
// searched on its own, or the search would prefer corridors on a false estimate. Stitched, they
// cost no less.
TEST(BuildSpineOverlay, StitchedCorridorsCostWhatTheMacroSearchAddedUp) {
  const auto graph = open(town());
  const auto built = build_spine_overlay(graph, quiet_options(0.004));
  ASSERT_TRUE(built);
  ScratchDir dir;
  ASSERT_TRUE(spine_overlay::overlay::write_overlay_file(built->def, dir.file("town.spine")));
  const auto overlay = SpineOverlay::open(dir.file("town.spine"), graph);
  ASSERT_TRUE(overlay);

  const CorridorProfiles profiles = default_profiles();
  const uint32_t last = overlay->cluster_count() - 1;
  for (const auto& [from, to] : {std::pair<uint32_t, uint32_t>{0, last}, {last, 0}, {5, 30}}) {
    for (size_t slot = 0; slot < kProfileCount; ++slot) {
      const auto macro = route::macro_dijkstra(*overlay, graph, profiles[slot], from, to);
      ASSERT_TRUE(macro) << from << " -> " << to;
      ASSERT_GE(macro->candidates.size(), 2u);
      double estimate = 0.0;
      for (const uint32_t k : macro->candidates) estimate += route::candidate_routing_cost(profiles[slot], *overlay, k);
      const auto stitched =
          stitch::stitch_spine_route(graph, *overlay, profiles[slot], built->grid.clusters[from].hub,
                                     built->grid.clusters[to].hub, macro->clusters, macro->candidates, 30000000);
      ASSERT_TRUE(stitched) << stitched.error().alternate();
      // A corridor searched on its own costs what is stored, but for the f32 rounding.
      for (const uint32_t k : macro->candidates) {
        const auto& corridor = overlay->candidates()[k];
        const auto alone =
            stitch::route_leg(graph, profiles[slot], corridor.entry_node, corridor.exit_node, 30000000, std::nullopt);
        ASSERT_TRUE(alone);
        const double stored = route::candidate_routing_cost(profiles[slot], *overlay, k);
        EXPECT_NEAR(alone->cost, stored, 1e-6 * stored) << "corridor " << k << " profile " << slot;
      }
      // Stitched, each corridor after the first is entered from the one before it: the turn at
      // the hub is priced and may be forbidden, which can only add to the sum.
      EXPECT_GE(stitched->cost, estimate - 1e-6 * estimate) << from << " -> " << to << " profile " << slot;
    }
  }
}

// With a step budget too small for any corridor every cluster stands apart; the joining
// corridors (searched with a budget of their own) tie each one to the largest part.
TEST(BuildSpineOverlay, JoinsClustersTheCorridorSearchesLeftApart) {
  const auto graph = open(town());
  BuildOptions o = quiet_options(0.008);
  o.max_steps = 1;
  const auto built = build_spine_overlay(graph, o);
  ASSERT_TRUE(built) << built.error().alternate();
  const uint32_t clusters = built->stats.clusters;
  ASSERT_EQ(clusters, 9u);
  EXPECT_GT(built->stats.unrouted_neighbours, 0u);
  EXPECT_EQ(built->stats.joining_corridors, 2 * (clusters - 1));
  EXPECT_EQ(built->stats.separate_parts, 0u);

  ScratchDir dir;
  ASSERT_TRUE(spine_overlay::overlay::write_overlay_file(built->def, dir.file("town.spine")));
  const auto overlay = SpineOverlay::open(dir.file("town.spine"), graph);
  ASSERT_TRUE(overlay) << overlay.error().alternate();
  expect_sound_overlay(graph, *overlay, *built);
  const CorridorProfiles profiles = default_profiles();
  for (uint32_t a = 0; a < clusters; ++a) {
    for (uint32_t b = 0; b < clusters; ++b) {
      EXPECT_TRUE(route::macro_dijkstra(*overlay, graph, profiles[kEv], a, b)) << a << " -> " << b;
    }
  }
}

TEST(BuildSpineOverlay, SameBytesWhateverTheThreadCount) {
  const auto graph = open(town());
  ScratchDir dir;
  std::vector<std::vector<uint8_t>> files;
  for (const uint32_t threads : {1u, 3u, 8u}) {
    const auto built = build_spine_overlay(graph, quiet_options(0.004, threads));
    ASSERT_TRUE(built);
    const std::string path = dir.file("town-" + std::to_string(threads) + ".spine");
    ASSERT_TRUE(spine_overlay::overlay::write_overlay_file(built->def, path));
    files.push_back(file_bytes(path));
  }
  ASSERT_FALSE(files[0].empty());
  EXPECT_EQ(files[0], files[1]);
  EXPECT_EQ(files[0], files[2]);
}

TEST(BuildSpineOverlay, ReportsProgressLines) {
  const auto graph = open(town());
  BuildOptions o = quiet_options(0.004);
  std::vector<std::string> lines;
  o.progress = [&](std::string_view line) { lines.emplace_back(line); };
  const auto built = build_spine_overlay(graph, o);
  ASSERT_TRUE(built);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(), fmt::format("spine-overlay-build: 36 clusters of 0.004 degrees, {} skeleton nodes",
                                       built->stats.skeleton_nodes));
  EXPECT_NE(std::find(lines.begin(), lines.end(), "spine-overlay-build: corridors 36/36 clusters"), lines.end());
  EXPECT_EQ(lines.back().rfind("spine-overlay-build: ", 0), 0u);
  EXPECT_NE(lines.back().find(" corridors ("), std::string::npos);
}

TEST(BuildSpineOverlay, RefusesAGraphWithoutAHub) {
  // Two nodes joined by a private road only: the main component exists, no hub can be routed to.
  const auto graph = open(network({{48.005, 11.005}, {48.006, 11.006}},
                                  {{0, 1, kResidential, true, false, kCountryDE, 7}}));
  const auto built = build_spine_overlay(graph, quiet_options(0.01));
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().display(), "no main-component node of the graph can be a cluster hub");
}

// ---- Writing -------------------------------------------------------------------------------

spine_overlay::overlay::OverlayDef small_def() {
  const auto graph = open(town());
  auto built = build_spine_overlay(graph, quiet_options(0.012));
  EXPECT_TRUE(built);
  return std::move(built).value().def;
}

TEST(WriteOverlayFile, ReplacesAnEarlierFileAndLeavesNoTemporaryFile) {
  ScratchDir dir;
  const std::string path = dir.file("spine_overlay_v1.bin");
  { std::ofstream(path) << "an older overlay"; }
  const spine_overlay::overlay::OverlayDef def = small_def();
  ASSERT_TRUE(spine_overlay::overlay::write_overlay_file(def, path));
  EXPECT_EQ(file_bytes(path), spine_overlay::overlay::build_overlay(def).bytes);
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"spine_overlay_v1.bin"}));
}

TEST(WriteOverlayFile, FailedWriteLeavesNoFileBehind) {
  ScratchDir dir;
  const spine_overlay::overlay::OverlayDef def = small_def();

  // The folder does not exist: the temporary file cannot be made.
  const auto missing = spine_overlay::overlay::write_overlay_file(def, dir.file("missing/spine.bin"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "cannot create " + dir.file("missing/spine.bin"));
  EXPECT_TRUE(dir.entries().empty());

  // The target is a folder: the rename fails after the temporary file was written.
  std::filesystem::create_directory(dir.file("taken"));
  std::filesystem::create_directory(dir.file("taken/inside"));
  const auto taken = spine_overlay::overlay::write_overlay_file(def, dir.file("taken"));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().display(), "cannot write " + dir.file("taken"));
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"taken"}));
}

// ---- A real map ----------------------------------------------------------------------------

TEST(BuildSpineOverlay, TinyRealExtract) {
  ScratchDir dir;
  osm_import::ImportOptions import;
  import.input = OVERLAY_BUILD_TEST_OSM;
  import.output = dir.file("vaduz.graph");
  import.country = "LI";
  ASSERT_TRUE(osm_import::run_import(import));
  auto graph = MappedGraph::open(import.output);
  ASSERT_TRUE(graph) << graph.error().alternate();

  const auto built = build_spine_overlay(*graph, quiet_options(0.005));
  ASSERT_TRUE(built) << built.error().alternate();
  EXPECT_GE(built->stats.clusters, 4u);
  EXPECT_EQ(built->stats.separate_parts, 0u);
  ASSERT_TRUE(spine_overlay::overlay::write_overlay_file(built->def, dir.file("vaduz.spine")));
  const auto overlay = SpineOverlay::open(dir.file("vaduz.spine"), *graph);
  ASSERT_TRUE(overlay) << overlay.error().alternate();
  expect_sound_overlay(*graph, *overlay, *built);

  // The spine route between the hubs of the first and the last cluster finds its way, and costs
  // no more than a tenth above the direct route.
  const CorridorProfiles profiles = default_profiles();
  const uint32_t a = built->grid.clusters.front().hub;
  const uint32_t b = built->grid.clusters.back().hub;
  for (size_t slot = 0; slot < kProfileCount; ++slot) {
    const auto spine = try_spine_global_route(*graph, *overlay, profiles[slot], a, b, 30000000);
    ASSERT_TRUE(spine) << spine.error().alternate();
    const auto direct = zephrun_routing::router::find_route_with_approach(*graph, a, b, profiles[slot], 30000000,
                                                                          std::nullopt);
    ASSERT_TRUE(direct);
    EXPECT_LE(spine->cost, 1.1 * direct->cost) << "profile " << slot;
  }
}

}  // namespace
}  // namespace spine_overlay::build

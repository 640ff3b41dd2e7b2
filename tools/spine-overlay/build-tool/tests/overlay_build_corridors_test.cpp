/*
 * Tests the corridor stage of the overlay build on small hand-made networks. The cases cover the
 * default and toll-free profile sets, the toll-country mask of a path, one corridor's per-profile
 * costs, the toll-free twin that follows a toll corridor, and the direct-neighbour search. That
 * search must stop at the next hub, follow one-way roads, skip unusable access classes and stay
 * inside its radius. Most tests open a fixture network, group it into clusters of 0.01-degree
 * cells and check the result against expectations traced by hand.
 */
#include <gtest/gtest.h>

#include <variant>

#include "overlay_build_fixture.hpp"
#include "spine_overlay/build/clusters.hpp"
#include "spine_overlay/build/corridors.hpp"
#include "spine_overlay/build/hub_search.hpp"

namespace spine_overlay::build {
namespace {

using namespace overlay_build_testing;
using zephrun_routing::graph::country_code_to_bit;
using zephrun_routing::profile::CarProfile;
using zephrun_routing::profile::EvProfile;

// Mask bit of a country code; it dereferences the optional, so only use it for codes that have a
// bit.
uint64_t bit(const char* country) { return uint64_t{1} << *country_code_to_bit(country); }

TEST(DefaultProfiles, CarShortestCarFastestAndTheDefaultEv) {
  const CorridorProfiles p = default_profiles();
  const auto* shortest = std::get_if<CarProfile>(&p[kCarShortest]);
  const auto* fastest = std::get_if<CarProfile>(&p[kCarFastest]);
  const auto* ev = std::get_if<EvProfile>(&p[kEv]);
  ASSERT_TRUE(shortest && fastest && ev);
  EXPECT_TRUE(shortest->shortest);
  EXPECT_FALSE(fastest->shortest);
  // A table of the same size and matching speeds on two road classes show that the fastest profile
  // carries the EV speeds.
  EXPECT_EQ(fastest->speeds().size(), ev->speed_table().size());
  EXPECT_EQ(fastest->speeds().at("motorway"), ev->speed_table().at("motorway"));
  EXPECT_EQ(fastest->speeds().at("residential"), ev->speed_table().at("residential"));

  const CorridorProfiles free = toll_free(p);
  for (const auto& profile : free) {
    // AT and TR are samples; toll_free marks every country code that has a name.
    EXPECT_TRUE(zephrun_routing::profile::toll_avoid(profile).avoids("AT"));
    EXPECT_TRUE(zephrun_routing::profile::toll_avoid(profile).avoids("TR"));
  }
  // toll_free works on a copy, so the input profiles keep an empty avoid set.
  EXPECT_TRUE(zephrun_routing::profile::toll_avoid(p[kEv]).empty());
}

// A (hub of the western cell) and B (hub of the eastern cell) joined by a toll motorway in AT;
// a toll-free residential detour A - D - B, and a toll road in DE from B to E.
zephrun_routing::graph::GraphDef toll_pair() {
  return network({{48.005, 11.005}, {48.005, 11.015}, {48.009, 11.012}, {48.005, 11.016}},
                 {{0, 1, kMotorway, true, true, kCountryAT}, {0, 2}, {2, 1}, {1, 3, kResidential, true, true}});
}

TEST(TollCountryMask, CollectsTheCountriesOfTollEdgesAlongThePath) {
  const auto graph = open(toll_pair());
  struct Case {
    std::vector<uint32_t> path;
    uint64_t mask;
  };
  // Paths of zero or one node have no hop and give 0; the detour through node 2 uses only
  // toll-free edges.
  const Case cases[] = {
      {{0, 1}, bit("AT")},
      {{0, 2, 1}, 0},
      {{0, 1, 3}, bit("AT") | bit("DE")},
      {{0, 3}, 0},  // no edge for the hop: nothing
      {{0}, 0},
      {{}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(toll_country_mask(graph, c.path), c.mask);
}

TEST(RouteCorridor, StoresTheRouteSearchCostOfEveryProfileAndTheTollCountries) {
  const auto graph = open(toll_pair());
  const auto grid = make_clusters(graph, 0.01);
  ASSERT_TRUE(grid);
  ASSERT_EQ(grid->clusters.size(), 2u);
  // With 0.01-degree cells, node 0 is alone in the western cell, and nodes 1 to 3 share the
  // eastern cell, whose hub must be node 1.
  ASSERT_EQ(grid->clusters[0].hub, 0u);
  ASSERT_EQ(grid->clusters[1].hub, 1u);
  const CorridorProfiles profiles = default_profiles();

  const auto c = route_corridor(graph, *grid, profiles, 0, 1, kDefaultCorridorSteps);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->from_cluster, 0u);
  EXPECT_EQ(c->to_cluster, 1u);
  EXPECT_EQ(c->entry_node, 0u);
  EXPECT_EQ(c->exit_node, 1u);
  for (size_t slot = 0; slot < kProfileCount; ++slot) {
    // corridor_cost, from the fixture, gives the expected cost between the two hubs for each
    // profile.
    EXPECT_EQ(c->cost[slot], corridor_cost(graph, 0, 1, profiles[slot])) << "profile " << slot;
  }
  // Only the motorway hop 0 - 1 is on the path, so the mask is AT alone; the DE toll edge 1 - 3 is
  // never used.
  EXPECT_EQ(c->country_mask, bit("AT"));
  EXPECT_FALSE(c->toll_free_twin);
}

TEST(CorridorsFrom, TollCorridorIsFollowedByItsTollFreeTwin) {
  const auto graph = open(toll_pair());
  const auto grid = make_clusters(graph, 0.01);
  ASSERT_TRUE(grid);
  const CorridorProfiles profiles = default_profiles();
  const CorridorProfiles free = toll_free(profiles);

  // The only neighbour is cluster 1, which gives one toll corridor and its twin.
  const ClusterCorridors out = corridors_from(graph, *grid, profiles, free, 0, kDefaultCorridorSteps);
  EXPECT_EQ(out.failed, 0u);
  ASSERT_EQ(out.corridors.size(), 2u);
  const Corridor& toll = out.corridors[0];
  const Corridor& twin = out.corridors[1];
  EXPECT_EQ(toll.country_mask, bit("AT"));
  EXPECT_FALSE(toll.toll_free_twin);
  EXPECT_EQ(twin.country_mask, 0u);
  EXPECT_TRUE(twin.toll_free_twin);
  EXPECT_EQ(twin.entry_node, 0u);
  EXPECT_EQ(twin.exit_node, 1u);
  for (size_t slot = 0; slot < kProfileCount; ++slot) {
    EXPECT_EQ(twin.cost[slot], corridor_cost(graph, 0, 1, free[slot])) << "profile " << slot;
    // The toll-free routes must take the detour through node 2, so every profile's cost is higher.
    EXPECT_GT(twin.cost[slot], toll.cost[slot]) << "profile " << slot;
  }
}

// Hubs along a road: each one's direct neighbours are the hubs next to it, not those behind them.
TEST(DirectNeighbours, StopAtTheNextHub) {
  // 31 nodes from 11.0005 to 11.0305 degrees east: cells 1100 to 1103.
  const auto graph = open(velor_testing::line_graph(31, 0.001, false, 7, 48.005, 11.0005));
  // Each hub's search settles the next hub uncovered and everything past it covered, so only
  // adjacent clusters come back.
  const auto grid = make_clusters(graph, 0.01);
  ASSERT_TRUE(grid);
  ASSERT_EQ(grid->clusters.size(), 4u);
  const CorridorProfiles profiles = default_profiles();
  EXPECT_EQ(direct_neighbours(graph, *grid, profiles, 0), (std::vector<uint32_t>{1}));
  EXPECT_EQ(direct_neighbours(graph, *grid, profiles, 1), (std::vector<uint32_t>{0, 2}));
  EXPECT_EQ(direct_neighbours(graph, *grid, profiles, 2), (std::vector<uint32_t>{1, 3}));
  EXPECT_EQ(direct_neighbours(graph, *grid, profiles, 3), (std::vector<uint32_t>{2}));
}

TEST(DirectNeighbours, FollowOneWayRoadsAndSkipUnusableAccess) {
  // Hubs 0 -> 1 -> 2 one way around a ring back to 0; a road of access class 7 from 0 to 2.
  auto def = network({{48.005, 11.005}, {48.005, 11.015}, {48.015, 11.015}},
                      {{0, 1, kResidential, false}, {1, 2, kResidential, false}, {2, 0, kResidential, false},
                       {0, 2, kResidential, false, false, kCountryDE, 7}});
  // The filter gives the access-class-7 edge no cost, so from hub 0 the only way to hub 2 passes
  // hub 1, which covers it.
  const auto graph = open(def);
  const auto grid = make_clusters(graph, 0.01);
  ASSERT_TRUE(grid);
  ASSERT_EQ(grid->clusters.size(), 3u);
  const CorridorProfiles profiles = default_profiles();
  // Maps a hub node to its cluster index, so the expectations do not depend on cluster order.
  const auto cluster = [&](uint32_t hub) { return *grid->cluster_of_hub(hub); };
  EXPECT_EQ(direct_neighbours(graph, *grid, profiles, cluster(0)), (std::vector<uint32_t>{cluster(1)}));
  // From hub 2 the one-way ring reaches hub 0 first, and hub 1 lies behind it, so hub 1 is
  // covered.
  EXPECT_EQ(direct_neighbours(graph, *grid, profiles, cluster(2)), (std::vector<uint32_t>{cluster(0)}));
}

TEST(HubNeighbourSearch, RadiusBoundsTheSearch) {
  const auto graph = open(velor_testing::line_graph(31, 0.001, false, 7, 48.005, 11.0005));
  const auto grid = make_clusters(graph, 0.01);
  ASSERT_TRUE(grid);
  HubNeighbourSearch search;
  const CorridorProfiles profiles = default_profiles();
  const uint32_t from = grid->clusters[0].hub;
  const uint32_t next = grid->clusters[1].hub;
  const auto [lat0, lon0] = graph.node_lat_lon(from);
  const auto [lat1, lon1] = graph.node_lat_lon(next);
  const double gap_m = zephrun_routing::geo::haversine_m(lat0, lon0, lat1, lon1);
  // Nodes beyond the radius are not expanded: the next hub is one node past the bound.
  EXPECT_TRUE(search.run(graph, profiles[kCarShortest], grid->hub_flags, from, gap_m - 120.0).empty());
  // With the radius equal to the gap, the node before the hub lies inside and is expanded, so the
  // hub is settled and reported.
  EXPECT_EQ(search.run(graph, profiles[kCarShortest], grid->hub_flags, from, gap_m),
            (std::vector<uint32_t>{next}));
  // The same search object serves the next call from a clean state.
  EXPECT_EQ(search.run(graph, profiles[kCarShortest], grid->hub_flags, from, kMaxNeighbourRadiusM),
            (std::vector<uint32_t>{next}));
}

}  // namespace
}  // namespace spine_overlay::build

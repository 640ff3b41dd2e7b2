#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "overlay_build_fixture.hpp"
#include "spine_overlay/build/clusters.hpp"

namespace spine_overlay::build {
namespace {

using namespace overlay_build_testing;

TEST(RoadTier, RanksTheMajorClassesAndTheirLinks) {
  struct Case {
    uint8_t code;
    RoadTier tier;
  };
  const Case cases[] = {
      {0, RoadTier::kMotorway},   {1, RoadTier::kMajorLink}, {2, RoadTier::kTrunk},    {3, RoadTier::kMajorLink},
      {4, RoadTier::kPrimary},    {5, RoadTier::kMajorLink}, {6, RoadTier::kSecondary}, {7, RoadTier::kMajorLink},
      {8, RoadTier::kOther},      {9, RoadTier::kOther},     {11, RoadTier::kOther},    {13, RoadTier::kOther},
      {14, RoadTier::kOther},     {0xff, RoadTier::kOther},
  };
  for (const Case& c : cases) EXPECT_EQ(road_tier(c.code), c.tier) << "code " << int{c.code};
}

TEST(CellOf, CountsWholeCellsFromZeroDownwards) {
  struct Case {
    double lat, lon, size;
    Cell cell;
  };
  const Case cases[] = {
      {48.01, 11.06, 0.025, {1920, 442}},
      {0.001, 0.001, 0.025, {0, 0}},
      {-0.001, -0.001, 0.025, {-1, -1}},  // floor, not truncation
      {-33.9, 151.2, 0.5, {-68, 302}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cell_of(c.lat, c.lon, c.size), c.cell) << c.lat << "," << c.lon;
  }
}

// 6 x 6 nodes 0.001 degrees apart, cells of 0.002 degrees: 2 x 2 nodes per cell.
zephrun_routing::graph::GraphDef six_by_six() {
  velor_testing::GridNetworkOptions o;
  o.rows = 6;
  o.cols = 6;
  o.origin_lat = 48.0005;
  o.origin_lon = 11.0005;
  o.spacing_deg = 0.001;
  return velor_testing::grid_network(o);
}

TEST(MakeClusters, EveryMainComponentNodeBelongsToTheClusterOfItsCell) {
  const auto graph = open(six_by_six());
  const auto grid = make_clusters(graph, 0.002);
  ASSERT_TRUE(grid) << grid.error().alternate();
  ASSERT_EQ(grid->clusters.size(), 9u);

  std::map<uint32_t, uint32_t> cluster_of;
  for (uint32_t i = 0; i < grid->clusters.size(); ++i) {
    const Cluster& c = grid->clusters[i];
    if (i > 0) {
      EXPECT_LT(grid->clusters[i - 1].cell, c.cell);
    }
    EXPECT_TRUE(std::is_sorted(c.members.begin(), c.members.end()));
    EXPECT_EQ(c.members.size(), 4u);
    EXPECT_TRUE(std::binary_search(c.members.begin(), c.members.end(), c.hub));
    const auto [hub_lat, hub_lon] = graph.node_lat_lon(c.hub);
    EXPECT_EQ(c.lat, hub_lat);
    EXPECT_EQ(c.lon, hub_lon);
    EXPECT_EQ(grid->cluster_of_hub(c.hub), i);
    EXPECT_EQ(grid->hub_flags[c.hub], 1);
    for (const uint32_t m : c.members) {
      EXPECT_TRUE(cluster_of.emplace(m, i).second) << "node " << m << " listed twice";
      const auto [lat, lon] = graph.node_lat_lon(m);
      EXPECT_EQ(cell_of(lat, lon, 0.002), c.cell);
    }
  }
  EXPECT_EQ(cluster_of.size(), graph.node_count());
  EXPECT_EQ(std::count(grid->hub_flags.begin(), grid->hub_flags.end(), 1), 9);
  EXPECT_FALSE(grid->cluster_of_hub(graph.node_count()));
}

// One cell of 0.01 degrees: a residential node C at its centre, a primary road P1 - P2 along its
// southern edge (P2 nearer the centre), residential roads from C to both; D hangs off C one way.
// A second cell to the east holds only residential nodes E - F, joined to P2.
zephrun_routing::graph::GraphDef primary_cell() {
  return network({{48.005, 11.005}, {48.001, 11.0005}, {48.002, 11.009}, {48.006, 11.006}, {48.005, 11.015},
                  {48.006, 11.016}},
                 {{0, 1}, {1, 2, kPrimary}, {2, 0}, {0, 3, kResidential, false}, {2, 4}, {4, 5}});
}

TEST(MakeClusters, HubIsOnTheMostImportantRoadEvenAwayFromTheCentre) {
  const auto graph = open(primary_cell());
  const auto grid = make_clusters(graph, 0.01);
  ASSERT_TRUE(grid) << grid.error().alternate();
  ASSERT_EQ(grid->clusters.size(), 2u);
  EXPECT_EQ(grid->clusters[0].hub, 2u);  // P2: primary, nearer the centre than P1
  // Only residential roads: the node nearest the centre (11.015, 48.005) of the eastern cell.
  EXPECT_EQ(grid->clusters[1].hub, 4u);
}

TEST(MakeClusters, SkeletonRuleChoosesTheMembers) {
  const auto graph = open(primary_cell());
  ASSERT_FALSE(graph.in_main_component(3));  // D cannot get back

  const auto all = make_clusters(graph, 0.01, SkeletonRule::kAllNodes);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->clusters[0].members, (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(all->clusters[1].members, (std::vector<uint32_t>{4, 5}));

  // Major roads only where the cell has one; every node of a cell without.
  const auto major = make_clusters(graph, 0.01, SkeletonRule::kMajorRoads);
  ASSERT_TRUE(major);
  EXPECT_EQ(major->clusters[0].members, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(major->clusters[1].members, (std::vector<uint32_t>{4, 5}));
}

TEST(MakeClusters, CellBehindAPrivateRoadGetsNoCluster) {
  // A - B public in one cell; X - Y in the next cell, joined to B only by a road of access class
  // 7 (never routable). X and Y belong to the main component (it counts every road) but a hub
  // there could not be routed to.
  const auto graph = open(network({{48.005, 11.005}, {48.005, 11.006}, {48.005, 11.015}, {48.005, 11.016}},
                                  {{0, 1}, {1, 2, kResidential, true, false, kCountryDE, 7}, {2, 3}}));
  ASSERT_TRUE(graph.in_main_component(2));
  const auto grid = make_clusters(graph, 0.01);
  ASSERT_TRUE(grid) << grid.error().alternate();
  ASSERT_EQ(grid->clusters.size(), 1u);
  EXPECT_EQ(grid->clusters[0].members, (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(grid->clusters[0].cell, cell_of(48.005, 11.005, 0.01));
}

TEST(MakeClusters, RefusesCellSizesOutsideTheRange) {
  const auto graph = open(six_by_six());
  for (const double size : {0.0, -0.025, 0.0009, 5.5, std::numeric_limits<double>::quiet_NaN(),
                            std::numeric_limits<double>::infinity()}) {
    const auto grid = make_clusters(graph, size);
    ASSERT_FALSE(grid) << size;
    EXPECT_NE(grid.error().display().find("cell size"), std::string::npos) << grid.error().display();
  }
  EXPECT_TRUE(make_clusters(graph, kMinCellSizeDeg));
  EXPECT_TRUE(make_clusters(graph, kMaxCellSizeDeg));
}

}  // namespace
}  // namespace spine_overlay::build

// Nearest-node search over the grid, checked on drawn cases and against a linear scan.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <set>

#include "velor_testing/graph_fixture.hpp"
#include "zephrun_routing/geo.hpp"
#include "zephrun_routing/graph.hpp"

namespace {

using zephrun_routing::graph::GraphDef;
using zephrun_routing::graph::GridDef;
using zephrun_routing::geo::haversine_m;
using zephrun_routing::graph::CellLb;
using zephrun_routing::graph::dist_query_inside_cell_to_boundary_m;
using zephrun_routing::graph::MappedGraph;
using zephrun_routing::graph::Nearest;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A 10 × 10 grid of 0.01° cells from (48.0, 11.0); the query cell (5, 5) spans
// [48.05, 48.06] × [11.05, 11.06].
constexpr double kCellLat = 48.05, kCellLon = 11.05;
constexpr double kMetresPerDegLat = 111194.93;                // at this latitude, near enough
// A degree of longitude shrinks with the cosine of latitude. 48.055 is the query cell's
// mid-latitude, giving about 74.3 km per degree.
const double kMetresPerDegLon = 111194.93 * std::cos(48.055 * zephrun_routing::geo::kDegToRad);

GraphDef grid_with(std::vector<std::pair<double, double>> points) {
  GraphDef def;
  for (size_t i = 0; i < points.size(); ++i)
    def.nodes.push_back({static_cast<float>(points[i].first), static_cast<float>(points[i].second),
                          static_cast<int64_t>(100 + i)});
  // Osm ids are 100 + index. The 10 × 10 cells of 0.01° span 48.0–48.1 and 11.0–11.1.
  GridDef grid;
  grid.cell_size_deg = 0.01f;
  grid.origin_lat = 48.0f;
  grid.origin_lon = 11.0f;
  grid.rows = 10;
  grid.cols = 10;
  def.grid = grid;
  return def;
}

MappedGraph open_or_die(const GraphDef& def) {
  auto g = velor_testing::open_graph(def);
  EXPECT_TRUE(g.ok()) << g.error().display();
  return std::move(g.value());
}

// Records which nodes the filter was asked about.
struct RecordingFilter {
  std::set<uint32_t> asked;
  std::set<uint32_t> rejected;
  bool operator()(uint32_t node) {
    asked.insert(node);
    // Every node the search offers is recorded, so asked shows which cells were scanned. Only ids
    // in rejected are turned down.
    return rejected.count(node) == 0;
  }
};

// Accepts every node.
const auto any = [](uint32_t) { return true; };

TEST(GraphNearest, StopsInTheStartCellWhenItsBestIsNearerThanItsSide) {
  // The query lies 50 m from the cell's east side; a node 20 m west, another 60 m east (next cell).
  const double lat = kCellLat + 0.005;
  const double lon = kCellLon + 0.01 - 50.0 / kMetresPerDegLon;
  const MappedGraph g =
      open_or_die(grid_with({{lat, lon - 20.0 / kMetresPerDegLon}, {lat, lon + 60.0 / kMetresPerDegLon}}));
  RecordingFilter filter;
  // std::ref passes the filter by reference, so the nodes it recorded are visible after the call.
  const auto found = g.find_nearest(lat, lon, 1000.0, std::ref(filter));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->node, 0u);
  EXPECT_NEAR(found->distance_m, 20.0, 0.1);
  // Only node 0 was offered: its 20 m beat the 50 m to the east side, so the cell holding node 1
  // was never scanned.
  EXPECT_THAT(filter.asked, testing::ElementsAre(0u));
}

TEST(GraphNearest, SearchesNeighboursWhenTheSideIsNearer) {
  // 10 m from the east side: a node 15 m east, in the next cell, beats one 20 m west.
  const double lat = kCellLat + 0.005;
  const double lon = kCellLon + 0.01 - 10.0 / kMetresPerDegLon;
  const MappedGraph g =
      open_or_die(grid_with({{lat, lon - 20.0 / kMetresPerDegLon}, {lat, lon + 15.0 / kMetresPerDegLon}}));
  // Here the start cell's best, 20 m, is farther than the 10 m to the east side, so the east
  // neighbour is scanned and its 15 m node wins.
  const auto found = g.find_nearest(lat, lon, 1000.0, any);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->node, 1u);
  EXPECT_NEAR(found->distance_m, 15.0, 0.1);
}

TEST(GraphNearest, RadiusIsInclusive) {
  const double lat = kCellLat + 0.005, lon = kCellLon + 0.005;
  const MappedGraph g = open_or_die(grid_with({{lat + 0.001, lon + 0.001}}));
  const auto [node_lat, node_lon] = g.node_lat_lon(0);
  const double d = haversine_m(lat, lon, node_lat, node_lon);
  const auto found = g.find_nearest(lat, lon, d, any);
  ASSERT_TRUE(found);
  // The returned distance is the same haversine value computed here, so an exact comparison holds.
  EXPECT_EQ(found->distance_m, d);
  // One representable step below d, or a millimetre below, already excludes the node.
  EXPECT_FALSE(g.find_nearest(lat, lon, std::nextafter(d, 0.0), any));
  EXPECT_FALSE(g.find_nearest(lat, lon, d - 0.001, any));
}

TEST(GraphNearest, EqualDistancesKeepTheNodeListedFirst) {
  const double lat = kCellLat + 0.005, lon = kCellLon + 0.005;
  GraphDef def = grid_with({{lat + 0.001, lon}, {lat + 0.001, lon}});
  EXPECT_EQ(open_or_die(def).find_nearest(lat, lon, 500.0, any)->node, 0u);
  // grid_order sets the order in which nodes are listed in the cell. With node 1 first, it wins
  // the tie.
  def.grid_order = {1, 0};
  EXPECT_EQ(open_or_die(def).find_nearest(lat, lon, 500.0, any)->node, 1u);
}

TEST(GraphNearest, NeighbourBeyondTheRadiusIsNeverScanned) {
  // From the cell's centre the sides are about 370 m (east/west) and 556 m (north/south) away.
  const double lat = kCellLat + 0.005, lon = kCellLon + 0.005;
  const MappedGraph g = open_or_die(grid_with({{lat, lon + 0.0065}, {lat + 0.0001, lon}}));
  RecordingFilter filter;
  filter.rejected = {1};
  // Node 1, about 11 m north, is rejected. Node 0 is about 483 m east in the next cell, whose side
  // is 370 m away and so past the 300 m radius, so only node 1 is offered.
  EXPECT_FALSE(g.find_nearest(lat, lon, 300.0, std::ref(filter)));
  EXPECT_THAT(filter.asked, testing::ElementsAre(1u));
  filter.asked.clear();
  // At 600 m that side is in reach, so the east cell is scanned, both nodes are offered and node 0
  // is found.
  const auto found = g.find_nearest(lat, lon, 600.0, std::ref(filter));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->node, 0u);
  EXPECT_THAT(filter.asked, testing::ElementsAre(0u, 1u));
}

TEST(GraphNearest, FilterRejectingEverythingScansEveryCellInReach) {
  std::vector<std::pair<double, double>> points;
  for (int r = 0; r < 10; ++r)
    for (int c = 0; c < 10; ++c) points.emplace_back(48.0 + 0.01 * r + 0.004, 11.0 + 0.01 * c + 0.006);
  const MappedGraph g = open_or_die(grid_with(points));
  RecordingFilter filter;
  for (uint32_t v = 0; v < 100; ++v) filter.rejected.insert(v);
  // There is one node per cell and the 1000 km radius covers the whole grid, so every cell is
  // reached and all 100 nodes are offered.
  EXPECT_FALSE(g.find_nearest(48.033, 11.077, 1e6, std::ref(filter)));
  EXPECT_EQ(filter.asked.size(), 100u);
}

TEST(GraphNearest, UnusableInputFindsNothing) {
  const double lat = kCellLat + 0.005, lon = kCellLon + 0.005;
  const MappedGraph g = open_or_die(grid_with({{lat, lon}}));
  ASSERT_TRUE(g.find_nearest(lat, lon, 10.0, any));
  struct Case {
    double lat, lon, radius;
  };
  // Negative radii, even one just below −0, NaN or infinite coordinates or radius, and coordinates
  // far outside any valid range all return nothing.
  for (const Case& c : {Case{lat, lon, -1.0}, Case{lat, lon, -0.0 - 1e-300}, Case{lat, lon, kNaN},
                        Case{kNaN, lon, 10.0}, Case{lat, kNaN, 10.0}, Case{kInf, lon, 10.0}, Case{lat, -kInf, 10.0},
                        Case{1e300, lon, 10.0}, Case{lat, -1e300, 10.0}, Case{1e38, 1e38, kInf}}) {
    SCOPED_TRACE(testing::Message() << c.lat << " " << c.lon << " " << c.radius);
    EXPECT_FALSE(g.find_nearest(c.lat, c.lon, c.radius, any));
  }
  // Radius zero admits a node exactly at the point.
  const auto [node_lat, node_lon] = g.node_lat_lon(0);
  EXPECT_TRUE(g.find_nearest(node_lat, node_lon, 0.0, any));
}

TEST(GraphNearest, ScanCellUpdatesTheBestInPlace) {
  const double lat = kCellLat + 0.005, lon = kCellLon + 0.005;
  const MappedGraph g = open_or_die(grid_with({{lat + 0.002, lon}, {lat + 0.001, lon}, {lat + 0.0001, lon + 0.01}}));
  std::optional<Nearest> best;
  // Cell (5, 5) holds node 0, about 222 m north, and node 1, about 111 m north. Scanning it fills
  // the empty best with node 1.
  g.scan_cell_nearest(5, 5, any, best, lat, lon, 1000.0);
  ASSERT_TRUE(best);
  EXPECT_EQ(best->node, 1u);
  // A nearer node of another cell replaces it; cells outside the grid change nothing.
  best->distance_m = 1e9;
  g.scan_cell_nearest(5, 6, any, best, lat, lon, 1000.0);
  EXPECT_EQ(best->node, 2u);
  const Nearest before = *best;
  g.scan_cell_nearest(-1, 5, any, best, lat, lon, 1000.0);
  g.scan_cell_nearest(5, 10, any, best, lat, lon, 1000.0);
  // The 1 m radius excludes both nodes of (5, 5), so the best is left as it was.
  g.scan_cell_nearest(5, 5, any, best, lat, lon, 1.0);  // nothing within 1 m
  EXPECT_EQ(best->node, before.node);
}

TEST(GraphNearest, BoundaryDistanceIgnoresTheOrderOfBounds) {
  const double lat = 48.0537, lon = 11.0581;
  // The query is 0.0037° from the south side (about 411 m), 0.0063° from the north (about 700 m),
  // 0.0081° from the west (about 600 m) and 0.0019° from the east (about 141 m).
  const double expected = dist_query_inside_cell_to_boundary_m(lat, lon, 48.05, 48.06, 11.05, 11.06);
  EXPECT_EQ(dist_query_inside_cell_to_boundary_m(lat, lon, 48.06, 48.05, 11.05, 11.06), expected);
  EXPECT_EQ(dist_query_inside_cell_to_boundary_m(lat, lon, 48.05, 48.06, 11.06, 11.05), expected);
  EXPECT_EQ(dist_query_inside_cell_to_boundary_m(lat, lon, 48.06, 48.05, 11.06, 11.05), expected);
  // The nearest side is the east one, 0.0019° of longitude away.
  EXPECT_EQ(expected, haversine_m(lat, lon, lat, 11.06));
  // A point lying on the south side is 0 m from the boundary.
  EXPECT_EQ(dist_query_inside_cell_to_boundary_m(48.05, lon, 48.05, 48.06, 11.05, 11.06), 0.0);
  // Outside the box: the distance to the clamped point on the nearest side.
  EXPECT_EQ(dist_query_inside_cell_to_boundary_m(48.07, lon, 48.05, 48.06, 11.05, 11.06),
            haversine_m(48.07, lon, 48.06, lon));
}

TEST(GraphNearest, CellOrderIsTotal) {
  auto cmp = [](double a, double b) { return CellLb{a, 0, 0}.partial_cmp(CellLb{b, 0, 0}); };
  const double kNegNaN = -std::numeric_limits<double>::quiet_NaN();
  // Bounds are compared as a total order: negative NaN first, −0 before +0 and positive NaN last,
  // so sorting never meets an unordered pair.
  const std::vector<double> ascending = {kNegNaN, -kInf, -1.0, -0.0, 0.0, 1e-300, 5.0, kInf, kNaN};
  for (size_t i = 0; i < ascending.size(); ++i)
    for (size_t j = 0; j < ascending.size(); ++j)
      EXPECT_EQ(cmp(ascending[i], ascending[j]), i < j ? -1 : i == j ? 0 : 1) << i << " " << j;
  // Equal bounds: by row, then col.
  EXPECT_LT(CellLb({7.0, 1, 9}).partial_cmp({7.0, 2, 0}), 0);
  EXPECT_LT(CellLb({7.0, 2, 0}).partial_cmp({7.0, 2, 1}), 0);
  EXPECT_GT(CellLb({7.0, 2, 1}).partial_cmp({7.0, -3, 5}), 0);
  EXPECT_LT(CellLb({6.9, 9, 9}).partial_cmp({7.0, 0, 0}), 0);
  // The bound and both cell coordinates fit in 16 bytes.
  static_assert(sizeof(CellLb) == 16);
}

// ---- Against a linear scan ------------------------------------------------------------------

uint64_t test_seed() {
  const char* env = std::getenv("VELOR_TEST_SEED");
  // Setting VELOR_TEST_SEED replays a failing run; when it is unset, a fixed seed keeps every run
  // the same.
  return env != nullptr ? std::strtoull(env, nullptr, 10) : 20240611;
}

std::optional<Nearest> linear_nearest(const MappedGraph& g, double lat, double lon, double radius,
                                      const std::function<bool(uint32_t)>& filter) {
  std::optional<Nearest> best;
  for (uint32_t v = 0; v < g.node_count(); ++v) {
    if (!filter(v)) continue;
    const auto [node_lat, node_lon] = g.node_lat_lon(v);
    const double d = haversine_m(lat, lon, node_lat, node_lon);
    // This plain scan defines the expected answer: <= makes the radius inclusive, and strict <
    // keeps the lowest-numbered node among equal distances.
    if (d <= radius && (!best || d < best->distance_m)) best = Nearest{v, d};
  }
  return best;
}

TEST(GraphNearest, PointOutsideTheGridFindsTheNodesWithinItsRadius) {
  // Nodes in the corner cells and one on each side; queries past the grid's sides and corners.
  //   5 (48.0995, 11.0001)                  1 (48.09999, 11.09999)
  //   3 (48.0105, 11.0001)  row 1
  //   2 (48.0005, 11.009)   row 0           4 (48.00001, 11.05)
  //   0 (48.00001, 11.00001)
  const MappedGraph g = open_or_die(grid_with({{48.00001, 11.00001},
                                               {48.09999, 11.09999},
                                               {48.0005, 11.009},
                                               {48.0105, 11.0001},
                                               {48.00001, 11.05},
                                               {48.0995, 11.0001}}));
  // Degrees per metre on each axis, so the offsets below read in metres.
  const double m_lon = 1.0 / kMetresPerDegLon, m_lat = 1.0 / kMetresPerDegLat;
  struct Case {
    const char* name;
    double lat, lon, radius;
    std::optional<uint32_t> expected;
  };
  const std::vector<Case> cases = {
      {"6 m west of the corner node", 48.00001, 11.00001 - 6.0 * m_lon, 1000.0, 0u},
      {"6 m south of the corner node", 48.00001 - 6.0 * m_lat, 11.00001, 1000.0, 0u},
      {"south-west of the corner", 48.0 - 4.0 * m_lat, 11.0 - 3.0 * m_lon, 1000.0, 0u},
      {"north-east of the corner", 48.1 + 3.0 * m_lat, 11.1 + 4.0 * m_lon, 1000.0, 1u},
      {"east of the grid", 48.09999, 11.1 + 20.0 * m_lon, 1000.0, 1u},
      {"south of a side node", 48.0 - 30.0 * m_lat, 11.05, 1000.0, 4u},
      // West of row 0: node 2 lies in the cell the search starts in, node 3 one row up is nearer.
      {"nearer node in the next row", 48.0099, 11.0 - 5.0 * m_lon, 5000.0, 3u},
      {"beyond the radius", 48.05, 11.0 - 2000.0 * m_lon, 1000.0, std::nullopt},
      {"far away, radius to match", 48.09, 10.9, 20000.0, 5u},
      {"exactly the radius", 48.00001, 11.00001 - 6.0 * m_lon, haversine_m(48.00001, 11.00001 - 6.0 * m_lon,
                                                                             g.node_lat_lon(0).first,
                                                                             g.node_lat_lon(0).second),
       0u},
      {"on another continent", 40.0, -74.0, 1000.0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto fast = g.find_nearest(c.lat, c.lon, c.radius, any);
    const auto slow = linear_nearest(g, c.lat, c.lon, c.radius, any);
    // Each case must match both its expected node and the linear scan, down to the exact distance.
    ASSERT_EQ(fast.has_value(), slow.has_value());
    ASSERT_EQ(fast.has_value(), c.expected.has_value());
    if (!fast) continue;
    EXPECT_EQ(fast->node, *c.expected);
    EXPECT_EQ(fast->node, slow->node);
    EXPECT_EQ(fast->distance_m, slow->distance_m);
  }
  // The filter decides outside the grid as inside: node 0 rejected, node 2 is the nearest.
  const auto found = g.find_nearest(48.00001, 11.00001 - 6.0 * m_lon, 5000.0, [](uint32_t v) { return v != 0; });
  ASSERT_TRUE(found);
  EXPECT_EQ(found->node, 2u);
}

// Random queries within `margin` degrees of the grid's sides (negative: inside them), every
// filter and radius, against a linear scan on one random network.
void expect_linear_scan_agrees(double margin_deg, int min_found) {
  const uint64_t seed = test_seed();
  SCOPED_TRACE(testing::Message() << "VELOR_TEST_SEED=" << seed);
  velor_testing::GridNetworkOptions options;
  options.rows = 60;
  options.cols = 45;
  options.spacing_deg = 0.001;
  options.jitter_fraction = 0.9;
  options.cell_size_deg = 0.0037f;  // not aligned with the lattice
  options.oneway_fraction = 0.2;
  options.seed = seed;
  const MappedGraph g = open_or_die(velor_testing::grid_network(options));

  std::mt19937_64 rng(seed);
  // The top 53 bits of a 64-bit draw, times 2^-53, give a uniform double in [0, 1).
  auto unit = [&] { return static_cast<double>(rng() >> 11) * 0x1.0p-53; };
  // Rows times cell size gives the grid's extent in degrees from its origin, and columns do the
  // same for longitude.
  const double lat_span = g.grid_rows() * static_cast<double>(g.cell_size_deg());
  const double lon_span = g.grid_cols() * static_cast<double>(g.cell_size_deg());
  // The filters are: all nodes, a sparse subset chosen by id, and nodes in the main component that
  // have at least one in-edge.
  const std::function<bool(uint32_t)> filters[] = {
      [](uint32_t) { return true; },
      [](uint32_t v) { return v % 7 == 3; },
      [&g](uint32_t v) { return g.in_main_component(v) && !g.in_edges(v).empty(); },
  };
  const double radii[] = {5.0, 40.0, 150.0, 600.0, 5000.0};
  int found = 0;
  for (int i = 0; i < 3000; ++i) {
    // Queries fall within margin_deg of each side of the grid's extent, and a negative margin
    // keeps them strictly inside.
    const double lat = g.origin_lat() - margin_deg + unit() * (lat_span + 2.0 * margin_deg);
    const double lon = g.origin_lon() - margin_deg + unit() * (lon_span + 2.0 * margin_deg);
    // Radius and filter are drawn from the same generator as the points, so one seed fixes the
    // whole run.
    const double radius = radii[rng() % 5];
    const auto& filter = filters[rng() % 3];
    const auto fast = g.find_nearest(lat, lon, radius, [&](uint32_t v) { return filter(v); });
    const auto slow = linear_nearest(g, lat, lon, radius, filter);
    // The message gives the query index, point and radius, so together with the traced seed a
    // failing case can be found again.
    ASSERT_EQ(fast.has_value(), slow.has_value()) << i << " at " << lat << ", " << lon << " within " << radius;
    if (!fast) continue;
    ++found;
    ASSERT_EQ(fast->distance_m, slow->distance_m) << i;
    // A different node is only a tie.
    const auto [node_lat, node_lon] = g.node_lat_lon(fast->node);
    // Recomputing the distance for the returned node shows it really is that far, so a differing
    // node is a true tie.
    ASSERT_EQ(haversine_m(lat, lon, node_lat, node_lon), fast->distance_m) << i;
  }
  // Requiring more than min_found hits keeps a run where most queries find nothing from passing on
  // little evidence.
  EXPECT_GT(found, min_found);
}

TEST(GraphNearest, AgreesWithALinearScan) {
  // Inside the grid: the grid's sides themselves are covered around the grid.
  expect_linear_scan_agrees(-1e-4, 1000);
}

TEST(GraphNearest, AgreesWithALinearScanAroundTheGrid) {
  // Up to 0.02° (1.5 km east and west, 2.2 km north and south) past every side and corner of a grid
  // about 0.06° × 0.05° wide.
  expect_linear_scan_agrees(0.02, 1000);
}

}  // namespace

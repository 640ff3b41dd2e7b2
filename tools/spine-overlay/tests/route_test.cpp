// Macro search over clusters and corridor costs, on overlays written for a two-node graph (the
// search reads only the overlay).

#include "spine_overlay/route.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "velor_testing/graph_fixture.hpp"
#include "spine_overlay/overlay_writer.hpp"
#include "zephrun_routing/geo.hpp"

namespace spine_overlay::route {
namespace {

using overlay::SpineOverlay;
using spine_overlay::overlay::OverlayCandidateDef;
using spine_overlay::overlay::OverlayClusterDef;
using spine_overlay::overlay::OverlayLinkDef;
using spine_overlay::overlay::OverlayDef;
using zephrun_routing::config::EvConfig;
using zephrun_routing::graph::MappedGraph;
using zephrun_routing::profile::CarProfile;
using zephrun_routing::profile::EvProfile;
using zephrun_routing::profile::RoutingProfile;

constexpr double kExcluded = std::numeric_limits<double>::max();

RoutingProfile car_shortest() { return CarProfile::car_short(); }
RoutingProfile car_fastest() {
  CarProfile car = CarProfile::car_short();
  car.shortest = false;
  return car;
}
RoutingProfile ev() { return EvProfile::from_config(EvConfig{}); }

// A corridor with the same stored cost for every profile.
OverlayCandidateDef corridor(float cost, uint64_t country_mask = 0) {
  OverlayCandidateDef c;
  c.cost_car_shortest = cost;
  c.cost_car_fastest = cost;
  c.cost_ev = cost;
  c.country_mask = country_mask;
  return c;
}

class MacroTest : public ::testing::Test {
 protected:
  MacroTest() {
    auto g = velor_testing::open_graph(velor_testing::line_graph(2));
    if (!g) throw std::runtime_error(g.error().alternate());
    graph_ = std::make_unique<MappedGraph>(std::move(g).value());
  }

  // Clusters at the given centroids (lat, lon); every cluster has one member, node 0.
  const SpineOverlay& open(std::vector<std::pair<float, float>> centroids, std::vector<OverlayCandidateDef> candidates,
                           std::vector<std::vector<OverlayLinkDef>> adjacency) {
    OverlayDef def;
    def.node_count = graph_->node_count();
    def.edge_count = graph_->edge_count();
    for (const auto& [lat, lon] : centroids) def.clusters.push_back(OverlayClusterDef{lat, lon, {0}});
    def.candidates = std::move(candidates);
    def.adjacency = std::move(adjacency);
    velor_testing::TempFile tmp(spine_overlay::overlay::build_overlay(def).bytes);
    auto o = SpineOverlay::open(tmp.path(), *graph_);
    if (!o) throw std::runtime_error(o.error().alternate());
    overlay_ = std::make_unique<SpineOverlay>(std::move(o).value());
    return *overlay_;
  }
  // n clusters at one point (the estimate is 0 everywhere).
  const SpineOverlay& open_flat(size_t n, std::vector<OverlayCandidateDef> candidates,
                                std::vector<std::vector<OverlayLinkDef>> adjacency) {
    return open(std::vector<std::pair<float, float>>(n, {48.0f, 11.0f}), std::move(candidates), std::move(adjacency));
  }

  std::optional<MacroPath> search(const RoutingProfile& profile, uint32_t source, uint32_t target) {
    return macro_dijkstra(*overlay_, *graph_, profile, source, target);
  }

  std::unique_ptr<MappedGraph> graph_;
  std::unique_ptr<SpineOverlay> overlay_;
};

// ---- Corridor costs -------------------------------------------------------------------------------

TEST_F(MacroTest, StoredCostByProfile) {
  OverlayCandidateDef c;
  c.cost_car_shortest = 1000.5f;
  c.cost_car_fastest = 61.25f;
  c.cost_ev = 180.75f;
  const SpineOverlay& o = open_flat(1, {c}, {});
  EXPECT_EQ(candidate_routing_cost(car_shortest(), o, 0), 1000.5);
  EXPECT_EQ(candidate_routing_cost(car_fastest(), o, 0), 61.25);
  EXPECT_EQ(candidate_routing_cost(ev(), o, 0), 180.75);
}

TEST_F(MacroTest, StoredCostIsWidenedFromF32) {
  const SpineOverlay& o = open_flat(1, {corridor(0.1f)}, {});
  EXPECT_EQ(candidate_routing_cost(ev(), o, 0), static_cast<double>(0.1f));
}

TEST_F(MacroTest, IndexPastTheTableIsExcluded) {
  const SpineOverlay& o = open_flat(1, {corridor(5.0f)}, {});
  EXPECT_EQ(candidate_routing_cost(ev(), o, 1), kExcluded);
  EXPECT_EQ(candidate_routing_cost(ev(), o, std::numeric_limits<uint32_t>::max()), kExcluded);
}

TEST_F(MacroTest, NegativeOrNanStoredCostIsExcluded) {
  const SpineOverlay& o = open_flat(
      1, {corridor(-1.0f), corridor(std::nanf("")), corridor(-0.0f), corridor(0.0f)}, {});
  EXPECT_EQ(candidate_routing_cost(ev(), o, 0), kExcluded);
  EXPECT_EQ(candidate_routing_cost(ev(), o, 1), kExcluded);
  EXPECT_EQ(candidate_routing_cost(ev(), o, 2), 0.0);  // -0 is not below 0
  EXPECT_EQ(candidate_routing_cost(ev(), o, 3), 0.0);
}

struct TollCase {
  std::string name;
  uint64_t mask;
  std::vector<std::pair<std::string, bool>> avoid;
  bool excluded;
};

class TollExclusionTest : public MacroTest, public ::testing::WithParamInterface<TollCase> {};

TEST_P(TollExclusionTest, ExcludesCorridorsThroughAvoidedCountries) {
  const TollCase& tc = GetParam();
  const SpineOverlay& o = open_flat(1, {corridor(7.0f, tc.mask)}, {});
  for (RoutingProfile profile : {ev(), car_shortest(), car_fastest()}) {
    for (const auto& [country, on] : tc.avoid) zephrun_routing::profile::toll_avoid(profile).set(country, on);
    EXPECT_EQ(candidate_routing_cost(profile, o, 0), tc.excluded ? kExcluded : 7.0) << tc.name;
  }
}

const uint64_t kBitAT = uint64_t{1} << *zephrun_routing::graph::country_code_to_bit("AT");
// The country whose bit is 7.
const std::string kCountryBit7(*zephrun_routing::graph::country_name(8));

INSTANTIATE_TEST_SUITE_P(
    Cases, TollExclusionTest,
    ::testing::Values(TollCase{"avoided AT", kBitAT, {{"AT", true}}, true},
                      TollCase{"AT listed false", kBitAT, {{"AT", false}}, false},
                      TollCase{"no avoidance", kBitAT, {}, false},
                      TollCase{"mask 0", 0, {{"AT", true}}, false},
                      TollCase{"bit 5 vs bits 0 and 7", uint64_t{1} << 5, {{"AT", true}, {kCountryBit7, true}}, false},
                      TollCase{"bit 7 vs bits 0 and 7", uint64_t{1} << 7, {{"AT", true}, {kCountryBit7, true}}, true},
                      TollCase{"lower-case code gives no bit", kBitAT, {{"at", true}}, false},
                      TollCase{"unknown code gives no bit", kBitAT, {{"XX", true}, {"AUT", true}}, false}),
    [](const auto& info) {
      std::string n = info.param.name;
      for (char& ch : n) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return n;
    });

// ---- Macro search ---------------------------------------------------------------------------------

TEST_F(MacroTest, FindsTheCheapestClusterPath) {
  // 0 -> 1 -> 3 costs 2 + 2; 0 -> 2 -> 3 costs 1 + 5; 0 -> 3 directly costs 9.
  open_flat(4, {corridor(2), corridor(2), corridor(1), corridor(5), corridor(9)},
            {{{1, 0}, {2, 2}, {3, 4}}, {{3, 1}}, {{3, 3}}, {}});
  const auto path = search(ev(), 0, 3);
  ASSERT_TRUE(path);
  EXPECT_EQ(path->clusters, (std::vector<uint32_t>{0, 1, 3}));
  EXPECT_EQ(path->candidates, (std::vector<uint32_t>{0, 1}));
}

TEST_F(MacroTest, SourceEqualsTargetGivesOneClusterEvenOutOfRange) {
  open_flat(2, {corridor(1)}, {{{1, 0}}, {}});
  for (uint32_t c : {0u, 1u, 99u}) {
    const auto path = search(ev(), c, c);
    ASSERT_TRUE(path);
    EXPECT_EQ(path->clusters, std::vector<uint32_t>{c});
    EXPECT_TRUE(path->candidates.empty());
  }
}

TEST_F(MacroTest, ClusterOutOfRangeGivesNothing) {
  open_flat(2, {corridor(1)}, {{{1, 0}}, {}});
  EXPECT_FALSE(search(ev(), 0, 2));
  EXPECT_FALSE(search(ev(), 2, 0));
  EXPECT_FALSE(search(ev(), std::numeric_limits<uint32_t>::max(), 1));
}

TEST_F(MacroTest, UnreachableTargetGivesNothing) {
  // Only 1 -> 0 exists.
  open_flat(2, {corridor(1)}, {{}, {{0, 0}}});
  EXPECT_FALSE(search(ev(), 0, 1));
  EXPECT_TRUE(search(ev(), 1, 0));
}

TEST_F(MacroTest, ExcludedCorridorsAreNeverUsed) {
  // The only links to 1 use an avoided corridor, a candidate past the table, a negative and a
  // NaN cost.
  open_flat(2, {corridor(1, kBitAT), corridor(-5), corridor(std::nanf(""))},
            {{{1, 0}, {1, 7}, {1, 1}, {1, 2}}, {}});
  RoutingProfile profile = ev();
  zephrun_routing::profile::toll_avoid(profile).set("AT", true);
  EXPECT_FALSE(search(profile, 0, 1));
  // Without the avoidance the toll corridor is the way.
  const auto path = search(ev(), 0, 1);
  ASSERT_TRUE(path);
  EXPECT_EQ(path->candidates, std::vector<uint32_t>{0});
}

TEST_F(MacroTest, NegativeCostCycleDoesNotTrapTheSearch) {
  // 0 <-> 1 with negative costs would loop forever if they were taken; 2 is reached over 0 -> 2.
  open_flat(3, {corridor(-3), corridor(-3), corridor(4)}, {{{1, 0}, {2, 2}}, {{0, 1}}, {}});
  const auto path = search(ev(), 0, 2);
  ASSERT_TRUE(path);
  EXPECT_EQ(path->clusters, (std::vector<uint32_t>{0, 2}));
  EXPECT_FALSE(search(ev(), 0, 1));
}

TEST_F(MacroTest, EqualCostKeepsTheFirstRelaxation) {
  // 0 -> 3 directly costs 10, like 0 -> 1 -> 3: only a strictly cheaper cost replaces the first.
  open_flat(4, {corridor(10), corridor(5), corridor(5)}, {{{3, 0}, {1, 1}}, {{3, 2}}, {}, {}});
  auto path = search(ev(), 0, 3);
  ASSERT_TRUE(path);
  EXPECT_EQ(path->clusters, (std::vector<uint32_t>{0, 3}));
  EXPECT_EQ(path->candidates, std::vector<uint32_t>{0});

  // Two links to the same neighbour with equal cost: the first in file order.
  open_flat(2, {corridor(4), corridor(4)}, {{{1, 1}, {1, 0}}, {}});
  path = search(ev(), 0, 1);
  ASSERT_TRUE(path);
  EXPECT_EQ(path->candidates, std::vector<uint32_t>{1});
}

// The estimate decides when the search stops: it ends when the target leaves the queue, so an
// estimate far above the stored costs makes it settle for the first path found. Cluster A lies at
// the target, B 1 km away; S -> A -> T costs 200, S -> B -> T costs 2.
//   metres (EV, car by distance): B waits at f = 1 + 1000, T leaves at 200 via A;
//   seconds (car by time, 1000 m / (30 km/h) = 120 s): B leaves at 121 and improves T to 2.
TEST_F(MacroTest, EstimateUnitFollowsTheProfile) {
  const float lat_b = static_cast<float>(48.0 + 1000.0 / (zephrun_routing::geo::kEarthRadiusM *
                                                         zephrun_routing::geo::kDegToRad));
  open({{48.0f, 11.0f}, {48.0f, 11.0f}, {lat_b, 11.0f}, {48.0f, 11.0f}},  // S, A, B, T
       {corridor(100), corridor(100), corridor(1), corridor(1)}, {{{1, 0}, {2, 2}}, {{3, 1}}, {{3, 3}}, {}});
  for (const RoutingProfile& metres : {ev(), car_shortest()}) {
    const auto path = search(metres, 0, 3);
    ASSERT_TRUE(path);
    EXPECT_EQ(path->clusters, (std::vector<uint32_t>{0, 1, 3}));
  }
  const auto path = search(car_fastest(), 0, 3);
  ASSERT_TRUE(path);
  EXPECT_EQ(path->clusters, (std::vector<uint32_t>{0, 2, 3}));
  EXPECT_EQ(path->candidates, (std::vector<uint32_t>{2, 3}));
}

TEST_F(MacroTest, NanCentroidGivesNoEstimate) {
  // With a NaN centroid the search still orders by cost alone and finds the cheaper path.
  const float nan = std::nanf("");
  open({{nan, nan}, {nan, nan}, {48.0f, 11.0f}, {nan, 11.0f}}, {corridor(1), corridor(1), corridor(5), corridor(5)},
       {{{1, 0}, {2, 2}}, {{3, 1}}, {{3, 3}}, {}});
  const auto path = search(ev(), 0, 3);
  ASSERT_TRUE(path);
  EXPECT_EQ(path->clusters, (std::vector<uint32_t>{0, 1, 3}));
}

}  // namespace
}  // namespace spine_overlay::route

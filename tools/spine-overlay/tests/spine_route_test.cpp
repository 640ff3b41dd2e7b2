// The spine route end to end on a small map: skeleton ends, macro search, stitching, the join,
// loop removal with its standard-error lines, and the measures of the final path.

#include "spine_overlay/spine_route.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "spine_overlay/stitch.hpp"
#include "velor_testing/graph_fixture.hpp"
#include "spine_overlay/overlay_writer.hpp"
#include "zephrun_routing/geo.hpp"
#include "zephrun_routing/router.hpp"

namespace spine_overlay {
namespace {

using overlay::SpineOverlay;
using zephrun_routing::graph::GraphDef;
using spine_overlay::overlay::OverlayCandidateDef;
using spine_overlay::overlay::OverlayLinkDef;
using spine_overlay::overlay::OverlayDef;
using zephrun_routing::config::EvConfig;
using zephrun_routing::graph::MappedGraph;
using zephrun_routing::profile::CarProfile;
using zephrun_routing::profile::EvProfile;
using zephrun_routing::profile::RoutingProfile;
using zephrun_routing::router::RouteFindError;

constexpr uint64_t kBudget = 1000000;
constexpr double kLat = 48.0, kLon = 11.0, kSpacingDeg = 0.001;  // about 74 m apart

RoutingProfile car_shortest() { return CarProfile::car_short(); }

// Sets or unsets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// 0 - 1 - ... - 8 joined both ways by 100 m roads; 9 (kIsolated) lies 220 m north of 4 without
// roads; 10 (kFar) lies 2 degrees (about 222 km) north of 0.
constexpr uint32_t kIsolated = 9;
constexpr uint32_t kFar = 10;

class SpineRouteTest : public ::testing::Test {
 protected:
  SpineRouteTest() {
    GraphDef def;
    auto node = [&](double east, double north) {
      def.nodes.push_back({static_cast<float>(kLat + north * kSpacingDeg), static_cast<float>(kLon + east * kSpacingDeg),
                            1000 + static_cast<int64_t>(def.nodes.size())});
    };
    for (int i = 0; i < 9; ++i) node(i, 0.0);
    node(4.0, 2.0);
    node(0.0, 2000.0);
    for (uint32_t i = 0; i + 1 < 9; ++i) {
      for (const auto& [u, v] : {std::pair{i, i + 1}, std::pair{i + 1, i}}) {
        zephrun_routing::graph::EdgeDef e;
        e.source = u;
        e.target = v;
        e.length_m = 100.0f;
        def.edges.push_back(e);
      }
    }
    def.cell_size_deg = 0.05f;
    auto g = velor_testing::open_graph(def);
    if (!g) throw std::runtime_error(g.error().alternate());
    graph_ = std::make_unique<MappedGraph>(std::move(g).value());
  }

  struct Corridor {
    uint32_t entry, exit;
  };
  void open_overlay(std::vector<std::vector<uint32_t>> clusters, std::vector<Corridor> corridors = {},
                    std::vector<std::vector<OverlayLinkDef>> adjacency = {}) {
    OverlayDef def;
    def.node_count = graph_->node_count();
    def.edge_count = graph_->edge_count();
    for (auto& members : clusters) def.clusters.push_back({48.0f, 11.0f, std::move(members)});
    for (const Corridor& c : corridors) {
      OverlayCandidateDef k;
      k.entry_node = c.entry;
      k.exit_node = c.exit;
      def.candidates.push_back(k);
    }
    def.adjacency = std::move(adjacency);
    velor_testing::TempFile tmp(spine_overlay::overlay::build_overlay(def).bytes);
    auto o = SpineOverlay::open(tmp.path(), *graph_);
    if (!o) throw std::runtime_error(o.error().alternate());
    overlay_ = std::make_unique<SpineOverlay>(std::move(o).value());
  }

  // One cluster holding 0 and 6.
  void open_one_cluster() { open_overlay({{0, 6}}); }
  // Clusters {0}, {4}, {8}, {kIsolated}: corridors 1 -> 3 (cluster 0 to 1), 5 -> 7 (1 to 2) and
  // kIsolated -> kIsolated (0 to 3); nothing leads back.
  void open_three_hops() {
    open_overlay({{0}, {4}, {8}, {kIsolated}}, {{1, 3}, {5, 7}, {kIsolated, kIsolated}},
                 {{{1, 0}, {3, 2}}, {{2, 1}}, {}, {}});
  }

  zephrun_routing::Result<SpineRouteResult> route(uint32_t start, uint32_t end,
                                                  const RoutingProfile& profile = car_shortest()) {
    return try_spine_global_route(*graph_, *overlay_, profile, start, end, kBudget);
  }
  // Runs the route with the loop-removal variable as given and returns what went to stderr.
  std::string route_capturing_stderr(std::optional<std::string> env, uint32_t start, uint32_t end,
                                     zephrun_routing::Result<SpineRouteResult>* out) {
    ScopedEnv scoped(kDisableLoopRemovalEnv, std::move(env));
    ::testing::internal::CaptureStderr();
    *out = route(start, end);
    return ::testing::internal::GetCapturedStderr();
  }

  std::unique_ptr<MappedGraph> graph_;
  std::unique_ptr<SpineOverlay> overlay_;
};

const std::string kNoRoute = RouteFindError::no_route().display();

TEST_F(SpineRouteTest, BothEndsInOneClusterTakeOneSearch) {
  open_one_cluster();
  const auto r = route(0, 6);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->nodes, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(r->osm_ids, (std::vector<int64_t>{1000, 1001, 1002, 1003, 1004, 1005, 1006}));
  EXPECT_EQ(r->distance_m, 600.0);
  EXPECT_EQ(r->cost, 600.0);
  EXPECT_EQ(r->energy_wh, 0.0);
}

TEST_F(SpineRouteTest, EndOffTheSkeletonGetsAnEndLegOnly) {
  open_one_cluster();
  const auto r = route(0, 8);  // 8 joins the skeleton at 6
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->nodes, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(r->cost, 800.0);
}

TEST_F(SpineRouteTest, CorridorsAreStitchedBetweenClusters) {
  open_three_hops();
  const auto r = route(0, 8);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->nodes, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(r->distance_m, 800.0);
  EXPECT_EQ(r->cost, 800.0);
}

TEST_F(SpineRouteTest, CostIsEndPlusMiddlePlusStartAndMeasuresTheFinalPath) {
  open_one_cluster();
  const RoutingProfile ev = EvProfile::from_config(EvConfig{});
  const auto r = [&] {
    ScopedEnv scoped(kDisableLoopRemovalEnv, std::nullopt);
    ::testing::internal::CaptureStderr();
    auto result = route(2, 8, ev);
    ::testing::internal::GetCapturedStderr();
    return result;
  }();
  ASSERT_TRUE(r) << r.error().display();
  auto search = [&](uint32_t a, uint32_t b) {
    auto found = zephrun_routing::router::find_route_with_approach(*graph_, a, b, ev, kBudget, std::nullopt);
    EXPECT_TRUE(found);
    return found->cost;
  };
  // Start leg 2 -> 0, middle 0 -> 6, end leg 6 -> 8; the detour 2 -> 0 -> 2 is cut from the path.
  EXPECT_EQ(r->cost, search(6, 8) + (search(0, 6) + search(2, 0)));
  const std::vector<uint32_t> final_path = {2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(r->nodes, final_path);
  EXPECT_EQ(r->distance_m, 600.0);
  EXPECT_EQ(r->energy_wh, stitch::leg_energy(*graph_, final_path, ev));
  EXPECT_EQ(r->time_s, stitch::graph_path_travel_time_s(*graph_, final_path, ev));
  EXPECT_GT(r->energy_wh, 0.0);
}

TEST_F(SpineRouteTest, Failures) {
  struct Case {
    std::string name;
    int overlay;  // 1: one cluster, 3: three hops, 4: one cluster holding 0 and kIsolated
    uint32_t start, end;
    std::string message;
  };
  const Case cases[] = {
      {"start far", 1, kFar, 0, "no skeleton node near start (searched up to 150 km)"},
      {"both far", 1, kFar, kFar, "no skeleton node near start (searched up to 150 km)"},
      {"end far", 1, 0, kFar, "no skeleton node near end (searched up to 150 km)"},
      {"start outside the graph", 1, 4000, 0, "no skeleton node near start (searched up to 150 km)"},
      {"end outside the graph", 1, 0, 4000, "no skeleton node near end (searched up to 150 km)"},
      {"start leg", 1, kIsolated, 6, "A* start→skeleton: " + kNoRoute},
      {"end leg", 1, 0, kIsolated, "A* skeleton→end: " + kNoRoute},
      {"start leg before end", 1, kIsolated, kFar, "A* start→skeleton: " + kNoRoute},
      {"same cluster", 4, 0, kIsolated, "A* same-cluster: " + kNoRoute},
      {"no cluster path", 3, 8, 0, "macro spine search could not connect clusters 2 -> 0"},
      {"no cluster path back", 3, 4, 0, "macro spine search could not connect clusters 1 -> 0"},
      {"stitching", 3, 0, kIsolated, kNoRoute},  // the corridor's node has no roads
  };
  for (const Case& c : cases) {
    if (c.overlay == 1) open_one_cluster();
    if (c.overlay == 3) open_three_hops();
    if (c.overlay == 4) open_overlay({{0, kIsolated}});
    const auto r = route(c.start, c.end);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().display(), c.message) << c.name;
  }
}

// A set cancel flag fails the route before its next local search, whichever part comes next.
TEST_F(SpineRouteTest, ACancelledRouteStopsBeforeItsSearches) {
  std::atomic<bool> cancelled{true};
  for (int overlay = 1; overlay <= 3; overlay += 2) {
    SCOPED_TRACE(overlay);
    if (overlay == 1) open_one_cluster();
    if (overlay == 3) open_three_hops();
    for (const auto& [start, end] : {std::pair{0u, 6u}, std::pair{2u, 8u}}) {
      const auto r = try_spine_global_route(*graph_, *overlay_, car_shortest(), start, end, kBudget,
                                            zephrun_routing::CancelToken(cancelled));
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), zephrun_routing::kCancelledText);
    }
  }
  // An unset flag changes nothing.
  std::atomic<bool> running{false};
  const auto r = try_spine_global_route(*graph_, *overlay_, car_shortest(), 0, 8, kBudget,
                                        zephrun_routing::CancelToken(running));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->nodes, route(0, 8)->nodes);
}

TEST_F(SpineRouteTest, StepBudgetReachesEveryLocalSearch) {
  open_one_cluster();
  const auto r = try_spine_global_route(*graph_, *overlay_, car_shortest(), 0, 6, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "A* same-cluster: " + RouteFindError::step_limit(0).display());
}

// ---- Joins: every search after the first is entered from the path before it ----------------------

// P(0) -> S(1) -> M(2) -> T(3) -> F(4) eastwards, one way, 100 m each; detours S -> N(5) -> M
// north and T -> G(6) -> F south (150 m a hop), and S -> W(7) back north-west, a sharp left
// after P -> S. Restriction pairs forbid P -> S -> M and M -> T -> F, so the graph is routed over
// edge states, which price turns. S, T and W are the skeleton; P joins it at S, F at T.
namespace join {
constexpr uint32_t P = 0, S = 1, M = 2, T = 3, F = 4, N = 5, G = 6, W = 7;
}  // namespace join

class JoinTest : public ::testing::Test {
 protected:
  JoinTest() { build_graph(0); }

  // detour_access: access class of the detour S -> N -> M round the forbidden turn.
  void build_graph(uint8_t detour_access) {
    using namespace join;
    GraphDef def;
    for (const auto& [east, north] : std::vector<std::pair<double, double>>{
             {0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {1.5, 1}, {3.5, -1}, {0, 1}}) {
      def.nodes.push_back({static_cast<float>(kLat + north * kSpacingDeg), static_cast<float>(kLon + east * kSpacingDeg),
                           1000 + static_cast<int64_t>(def.nodes.size())});
    }
    // In source order, so the pairs below name file edges.
    for (const auto& [u, v, m] : std::vector<std::tuple<uint32_t, uint32_t, float>>{
             {P, S, 100}, {S, M, 100}, {S, N, 150}, {S, W, 150}, {M, T, 100}, {T, F, 100}, {T, G, 150},
             {N, M, 150}, {G, F, 150}}) {
      zephrun_routing::graph::EdgeDef e;
      e.source = u;
      e.target = v;
      e.length_m = m;
      if ((u == S && v == N) || (u == N && v == M)) e.access = detour_access;
      def.edges.push_back(e);
    }
    def.restriction_pairs = {{0, 1}, {4, 5}};  // P -> S -> M, M -> T -> F
    def.cell_size_deg = 0.05f;
    auto g = velor_testing::open_graph(def);
    if (!g) throw std::runtime_error(g.error().alternate());
    graph_ = std::make_unique<MappedGraph>(std::move(g).value());
  }

  // One cluster holding the skeleton, or one cluster per skeleton node with corridors S -> T and
  // S -> W (each the road between its ends).
  void open_overlay(bool stitched) {
    using namespace join;
    OverlayDef def;
    def.node_count = graph_->node_count();
    def.edge_count = graph_->edge_count();
    if (stitched) {
      for (const uint32_t n : {S, T, W}) def.clusters.push_back({48.0f, 11.0f, {n}});
      for (const uint32_t exit : {T, W}) {
        OverlayCandidateDef k;
        k.entry_node = S;
        k.exit_node = exit;
        def.candidates.push_back(k);
      }
      def.adjacency = {{{1, 0}, {2, 1}}, {}, {}};
    } else {
      def.clusters.push_back({48.0f, 11.0f, {S, T, W}});
    }
    velor_testing::TempFile tmp(spine_overlay::overlay::build_overlay(def).bytes);
    auto o = SpineOverlay::open(tmp.path(), *graph_);
    if (!o) throw std::runtime_error(o.error().alternate());
    overlay_ = std::make_unique<SpineOverlay>(std::move(o).value());
  }

  double bearing(uint32_t from, uint32_t to) const {
    const auto [lat1, lon1] = graph_->node_lat_lon(from);
    const auto [lat2, lon2] = graph_->node_lat_lon(to);
    return zephrun_routing::geo::initial_bearing_deg(lat1, lon1, lat2, lon2);
  }
  uint32_t exits(uint32_t node) const {
    const auto range = graph_->out_edge_range(node);
    return range.end - range.begin;
  }

  std::unique_ptr<MappedGraph> graph_;
  std::unique_ptr<SpineOverlay> overlay_;
};

TEST_F(JoinTest, JoinsTakeNoForbiddenTurnAndCostWhatTheSearchGivesTheirPath) {
  using namespace join;
  // The turn P -> S -> W is a left turn sharper than 90 degrees at a node with three exits.
  const double left_at_s = zephrun_routing::router::turn_penalty(bearing(P, S), bearing(S, W), exits(S), false);
  ASSERT_GT(left_at_s, 0.0);
  struct Case {
    std::string name;
    uint32_t start, end;
    std::vector<uint32_t> nodes;
    double cost;  // edge lengths and turn penalties along `nodes`
  };
  const Case cases[] = {
      // The start leg arrives at S from P: the middle may not go on to M.
      {"start leg join", P, T, {P, S, N, M, T}, 100.0 + 150.0 + 150.0 + 100.0},
      // The middle arrives at T from M: the end leg may not go on to F.
      {"end leg join", S, F, {S, M, T, G, F}, 100.0 + 100.0 + 150.0 + 150.0},
      // The middle turns sharply left where the start leg meets it: the turn is priced.
      {"priced turn", P, W, {P, S, W}, 100.0 + 150.0 + left_at_s},
  };
  for (const bool stitched : {false, true}) {
    open_overlay(stitched);
    for (const Case& c : cases) {
      const std::string name = c.name + (stitched ? " (stitched)" : " (one cluster)");
      const auto r = try_spine_global_route(*graph_, *overlay_, car_shortest(), c.start, c.end, kBudget);
      ASSERT_TRUE(r) << name << ": " << r.error().display();
      EXPECT_EQ(r->nodes, c.nodes) << name;
      for (size_t i = 2; i < r->nodes.size(); ++i) {
        EXPECT_TRUE(stitch::turn_allowed(*graph_, r->nodes[i - 2], r->nodes[i - 1], r->nodes[i])) << name << " at " << i;
      }
      EXPECT_DOUBLE_EQ(r->cost, c.cost) << name;
      // The spine path is the best one here: the direct search gives the same path and cost.
      const auto direct =
          zephrun_routing::router::find_route_with_approach(*graph_, c.start, c.end, car_shortest(), kBudget, std::nullopt);
      ASSERT_TRUE(direct) << name;
      EXPECT_EQ(direct->path, c.nodes) << name;
      EXPECT_DOUBLE_EQ(r->cost, direct->cost) << name;
    }
  }
}

// The detour round the forbidden turn at S is a destination-only road. The middle starts at S,
// so a search of its own would count the detour as its start's private island and waive the
// access penalty; as a part of the route from P it pays it, as the direct search does.
TEST_F(JoinTest, JoinedSearchesPayTheAccessPenaltyOfTheWholeRoute) {
  using namespace join;
  build_graph(1);
  const double detour = 150.0 + 150.0;
  const double expected = 100.0 + detour + 100.0 + 9.0 * detour;
  const auto direct = zephrun_routing::router::find_route_with_approach(*graph_, P, T, car_shortest(), kBudget,
                                                                        std::nullopt);
  ASSERT_TRUE(direct);
  ASSERT_EQ(direct->path, (std::vector<uint32_t>{P, S, N, M, T}));
  ASSERT_DOUBLE_EQ(direct->cost, expected);
  for (const bool stitched : {false, true}) {
    open_overlay(stitched);
    const auto r = try_spine_global_route(*graph_, *overlay_, car_shortest(), P, T, kBudget);
    ASSERT_TRUE(r) << stitched << ": " << r.error().display();
    EXPECT_EQ(r->nodes, direct->path) << stitched;
    EXPECT_DOUBLE_EQ(r->cost, expected) << stitched;
  }
  // A search on its own from S waives it: S -> N -> M is its start's island.
  const auto alone = zephrun_routing::router::find_route_with_approach(*graph_, S, T, car_shortest(), kBudget,
                                                                       graph_->node_osm_id(P));
  ASSERT_TRUE(alone);
  EXPECT_DOUBLE_EQ(alone->cost, detour + 100.0);
}

TEST_F(JoinTest, EndLegIsSearchedAfterTheMiddle) {
  using namespace join;
  // Nothing leads to P, which joins the skeleton at S: the end leg S -> P fails. From S the middle
  // is S alone; from T it fails too (nothing leads back west), and its error is the one reported.
  open_overlay(false);
  auto r = try_spine_global_route(*graph_, *overlay_, car_shortest(), S, P, kBudget);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "A* skeleton→end: " + kNoRoute);
  r = try_spine_global_route(*graph_, *overlay_, car_shortest(), T, P, kBudget);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "A* same-cluster: " + kNoRoute);
}

TEST_F(JoinTest, ARouteContinuingAnotherEntersItsStartFromTheApproach) {
  using namespace join;
  struct Case {
    std::string name;
    uint32_t start, end;
    std::optional<uint32_t> approach;
    std::vector<uint32_t> nodes;
  };
  const Case cases[] = {
      {"middle first, no approach", S, T, std::nullopt, {S, M, T}},
      {"middle first, from P", S, T, P, {S, N, M, T}},
      // T is the skeleton node of both ends: the middle is T alone and the end leg enters T.
      {"end leg first, no approach", T, F, std::nullopt, {T, F}},
      {"end leg first, from M", T, F, M, {T, G, F}},
  };
  for (const bool stitched : {false, true}) {
    open_overlay(stitched);
    for (const Case& c : cases) {
      const std::string name = c.name + (stitched ? " (stitched)" : " (one cluster)");
      const auto r =
          try_spine_global_route(*graph_, *overlay_, car_shortest(), c.start, c.end, kBudget, {}, c.approach);
      ASSERT_TRUE(r) << name << ": " << r.error().display();
      EXPECT_EQ(r->nodes, c.nodes) << name;
    }
  }
}

// V(0) with W(1) west, N(2) north, S(3) south, E(4) east and SE(5) south-east of it; two-way
// roads W - V, V - N, V - S, S - SE, SE - E, E - V, 100 m each. The pair (W -> V, V -> N) forbids
// turning left from W to N. Entering V from W, the way to N goes round the block S, SE, E and
// through V again: the loop that starts the path is the way round the forbidden turn.
TEST(SpineRouteApproachTest, LoopRemovalKeepsTheWayRoundAForbiddenFirstTurn) {
  constexpr uint32_t V = 0, W = 1, N = 2, S = 3, E = 4, SE = 5;
  GraphDef def;
  for (const auto& [east, north] :
       std::vector<std::pair<double, double>>{{0, 0}, {-1, 0}, {0, 1}, {0, -1}, {1, 0}, {1, -1}}) {
    def.nodes.push_back({static_cast<float>(kLat + north * kSpacingDeg), static_cast<float>(kLon + east * kSpacingDeg),
                         1000 + static_cast<int64_t>(def.nodes.size())});
  }
  uint32_t w_to_v = 0, v_to_n = 0;
  for (const auto& [a, b] : std::vector<std::pair<uint32_t, uint32_t>>{{W, V}, {V, N}, {V, S}, {S, SE}, {SE, E}, {E, V}}) {
    for (const auto& [u, v] : {std::pair{a, b}, std::pair{b, a}}) {
      if (u == W && v == V) w_to_v = static_cast<uint32_t>(def.edges.size());
      if (u == V && v == N) v_to_n = static_cast<uint32_t>(def.edges.size());
      zephrun_routing::graph::EdgeDef e;
      e.source = u;
      e.target = v;
      e.length_m = 100.0f;
      def.edges.push_back(e);
    }
  }
  const auto layout = zephrun_routing::graph::build_graph(def);
  def.restriction_pairs = {{layout.edge_index[w_to_v], layout.edge_index[v_to_n]}};
  auto graph = velor_testing::open_graph(def);
  ASSERT_TRUE(graph) << graph.error().alternate();
  OverlayDef overlay_def;
  overlay_def.node_count = graph->node_count();
  overlay_def.edge_count = graph->edge_count();
  overlay_def.clusters.push_back({48.0f, 11.0f, {V, N}});
  velor_testing::TempFile tmp(spine_overlay::overlay::build_overlay(overlay_def).bytes);
  auto overlay = SpineOverlay::open(tmp.path(), *graph);
  ASSERT_TRUE(overlay) << overlay.error().alternate();

  ScopedEnv loop_removal_on(kDisableLoopRemovalEnv, std::nullopt);
  ::testing::internal::CaptureStderr();
  const auto from_w = try_spine_global_route(*graph, *overlay, car_shortest(), V, N, kBudget, {}, W);
  const auto from_s = try_spine_global_route(*graph, *overlay, car_shortest(), V, N, kBudget, {}, S);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(from_w) << from_w.error().display();
  EXPECT_EQ(from_w->nodes, (std::vector<uint32_t>{V, S, SE, E, V, N}));
  EXPECT_EQ(from_w->distance_m, 500.0);
  // From S straight on to N is allowed.
  ASSERT_TRUE(from_s) << from_s.error().display();
  EXPECT_EQ(from_s->nodes, (std::vector<uint32_t>{V, N}));
}

// ---- Loop removal switch ------------------------------------------------------------------------

// Start 2 joins the skeleton at 0, so the joined path 2 1 0 1 2 3 4 5 6 holds a detour.
const std::vector<uint32_t> kJoined = {2, 1, 0, 1, 2, 3, 4, 5, 6};
const std::vector<uint32_t> kCollapsed = {2, 3, 4, 5, 6};
const std::string kCollapsedLine = "[spine-overlay] stitch::remove_path_loops collapsed 9 \xE2\x86\x92 5 nodes (4 removed)\n";
const std::string kSkippedLine =
    "[spine-overlay] stitch::remove_path_loops SKIPPED via VELOR_DISABLE_LOOP_REMOVAL (9 nodes preserved)\n";

TEST_F(SpineRouteTest, LoopRemovalFollowsTheEnvironmentOnEveryCall) {
  open_one_cluster();
  struct Case {
    std::string name;
    std::optional<std::string> value;
    bool removed;
  };
  const Case cases[] = {
      {"unset", std::nullopt, true}, {"0", "0", true},          {"not text", "\xFF\xFE", true},
      {"1", "1", false},             {"false", "false", false}, {"empty", "", false},
      {"00", "00", false},           {"0 and space", "0 ", false},
  };
  for (const Case& c : cases) {
    zephrun_routing::Result<SpineRouteResult> r = zephrun_routing::Error("not run");
    const std::string err = route_capturing_stderr(c.value, 2, 6, &r);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(err, c.removed ? kCollapsedLine : kSkippedLine) << c.name;
    EXPECT_EQ(r->nodes, c.removed ? kCollapsed : kJoined) << c.name;
    EXPECT_EQ(r->distance_m, c.removed ? 400.0 : 800.0) << c.name;
    EXPECT_EQ(r->osm_ids.size(), r->nodes.size()) << c.name;
    EXPECT_EQ(r->osm_ids.front(), 1002) << c.name;
    EXPECT_EQ(r->cost, 800.0) << c.name;  // the detour's cost stays
  }
}

TEST_F(SpineRouteTest, NothingRemovedWritesNothing) {
  open_one_cluster();
  zephrun_routing::Result<SpineRouteResult> r = zephrun_routing::Error("not run");
  EXPECT_EQ(route_capturing_stderr(std::nullopt, 0, 6, &r), "");
  ASSERT_TRUE(r);
  EXPECT_EQ(route_capturing_stderr("1", 0, 6, &r),
            "[spine-overlay] stitch::remove_path_loops SKIPPED via VELOR_DISABLE_LOOP_REMOVAL (7 nodes preserved)\n");
}

TEST(LoopRemovalSwitch, ReadsTheVariableEachTime) {
  {
    ScopedEnv scoped(kDisableLoopRemovalEnv, "yes");
    EXPECT_TRUE(loop_removal_disabled());
  }
  {
    ScopedEnv scoped(kDisableLoopRemovalEnv, "0");
    EXPECT_FALSE(loop_removal_disabled());
  }
  {
    ScopedEnv scoped(kDisableLoopRemovalEnv, "\xC3\xA9");  // valid two-byte text
    EXPECT_TRUE(loop_removal_disabled());
  }
  {
    ScopedEnv scoped(kDisableLoopRemovalEnv, "\xED\xA0\x80");  // an encoded surrogate is not text
    EXPECT_FALSE(loop_removal_disabled());
  }
}

}  // namespace
}  // namespace spine_overlay

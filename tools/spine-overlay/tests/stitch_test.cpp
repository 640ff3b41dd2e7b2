// Stitching corridors into a road path, loop removal and the path measures, on small maps drawn
// in the tests. Lengths are whole metres (stored exactly in decimetres); node coordinates lie
// closer together than the lengths, so the route search's estimate stays below the true cost.

#include "spine_overlay/stitch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "velor_testing/graph_fixture.hpp"
#include "spine_overlay/overlay_writer.hpp"

namespace spine_overlay::stitch {
namespace {

using overlay::SpineOverlay;
using zephrun_routing::graph::EdgeDef;
using zephrun_routing::graph::GraphDef;
using spine_overlay::overlay::OverlayCandidateDef;
using spine_overlay::overlay::OverlayDef;
using zephrun_routing::config::EvConfig;
using zephrun_routing::graph::MappedGraph;
using zephrun_routing::profile::CarProfile;
using zephrun_routing::profile::EvProfile;
using zephrun_routing::profile::RoutingProfile;
using zephrun_routing::router::RouteFindError;

constexpr uint64_t kBudget = 1000000;
constexpr double kLat = 48.0, kLon = 11.0, kSpacingDeg = 0.001;  // about 74 m apart
constexpr uint8_t kNoClass = 200;

uint8_t road_class_code(std::string_view name) {
  for (int code = 0; code < zephrun_routing::graph::kRoadClassCount; ++code) {
    if (zephrun_routing::graph::road_class_name(static_cast<uint8_t>(code)) == name) return static_cast<uint8_t>(code);
  }
  throw std::runtime_error("no road class " + std::string(name));
}

RoutingProfile car_shortest() { return CarProfile::car_short(); }
EvProfile ev_profile() { return EvProfile::from_config(EvConfig{}); }

// A map drawn in a test: nodes east of (kLat, kLon), OSM id 1000 + index.
struct Map {
  GraphDef def;
  std::unique_ptr<MappedGraph> graph;

  uint32_t node(double east = -1.0, double north = 0.0) {
    const auto i = static_cast<uint32_t>(def.nodes.size());
    if (east < 0.0) east = i;
    def.nodes.push_back({static_cast<float>(kLat + north * kSpacingDeg), static_cast<float>(kLon + east * kSpacingDeg),
                          1000 + int64_t{i}});
    return i;
  }
  void edge(uint32_t u, uint32_t v, float length_m, EdgeDef extra = {}) {
    extra.source = u;
    extra.target = v;
    extra.length_m = length_m;
    def.edges.push_back(extra);
  }
  void both_ways(uint32_t u, uint32_t v, float length_m) {
    edge(u, v, length_m);
    edge(v, u, length_m);
  }
  // Nodes 0 .. n-1 joined both ways by 100 m roads.
  void line(uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) node();
    for (uint32_t i = 0; i + 1 < n; ++i) both_ways(i, i + 1, 100.0f);
  }
  const MappedGraph& open() {
    auto g = velor_testing::open_graph(def);
    if (!g) throw std::runtime_error(g.error().alternate());
    graph = std::make_unique<MappedGraph>(std::move(g).value());
    return *graph;
  }
};

SpineOverlay open_overlay(const MappedGraph& graph, std::vector<std::vector<uint32_t>> clusters,
                          std::vector<std::pair<uint32_t, uint32_t>> corridors) {
  OverlayDef def;
  def.node_count = graph.node_count();
  def.edge_count = graph.edge_count();
  for (auto& members : clusters) def.clusters.push_back({48.0f, 11.0f, std::move(members)});
  for (const auto& [entry, exit] : corridors) {
    OverlayCandidateDef c;
    c.entry_node = entry;
    c.exit_node = exit;
    def.candidates.push_back(c);
  }
  velor_testing::TempFile tmp(spine_overlay::overlay::build_overlay(def).bytes);
  auto o = SpineOverlay::open(tmp.path(), graph);
  if (!o) throw std::runtime_error(o.error().alternate());
  return std::move(o).value();
}

std::vector<int64_t> osm_ids(const MappedGraph& g, const std::vector<uint32_t>& nodes) {
  std::vector<int64_t> out;
  for (uint32_t n : nodes) out.push_back(g.node_osm_id(n));
  return out;
}

// ---- Junction rule ------------------------------------------------------------------------------

TEST(Junction, SkipsTheSharedNodeOnly) {
  struct Case {
    std::vector<uint32_t> list, piece, joined;
  };
  const Case cases[] = {
      {{}, {1, 2}, {1, 2}},          {{1, 2}, {}, {1, 2}},        {{1, 2}, {2, 3}, {1, 2, 3}},
      {{1, 2}, {3, 4}, {1, 2, 3, 4}}, {{1, 2}, {2}, {1, 2}},       {{1, 2}, {1, 2}, {1, 2, 1, 2}},
      {{2}, {2, 2, 3}, {2, 2, 3}},
  };
  for (const Case& c : cases) {
    std::vector<uint32_t> nodes = c.list;
    concat_indices(nodes, c.piece);
    EXPECT_EQ(nodes, c.joined);
    std::vector<uint32_t> top = c.list;
    concat_u32(top, c.piece);
    EXPECT_EQ(top, c.joined);
    std::vector<int64_t> ids(c.list.begin(), c.list.end());
    const std::vector<int64_t> piece(c.piece.begin(), c.piece.end());
    concat_osm(ids, piece);
    EXPECT_EQ(ids, std::vector<int64_t>(c.joined.begin(), c.joined.end()));
  }
}

// ---- Stitching ----------------------------------------------------------------------------------

class StitchTest : public ::testing::Test {
 protected:
  // 0 - 1 - ... - 11, clusters {0, 1}, {5}, {10, 11}; corridor 0 enters at 3 and leaves at 5,
  // corridor 1 enters at 7 and leaves at 9; node 12 has no roads.
  StitchTest() {
    map_.line(12);
    map_.node(0.0, 5.0);
    map_.open();
    overlay_ = std::make_unique<SpineOverlay>(open_overlay(graph(), {{0, 1}, {5}, {10, 11}}, {{3, 5}, {7, 9}, {12, 12}}));
  }
  const MappedGraph& graph() const { return *map_.graph; }

  zephrun_routing::Result<SpineRouteResult> stitch(const RoutingProfile& p, std::vector<uint32_t> clusters,
                                                   std::vector<uint32_t> candidates, uint64_t budget = kBudget) {
    return stitch_spine_route(graph(), *overlay_, p, 1, 11, clusters, candidates, budget);
  }

  Map map_;
  std::unique_ptr<SpineOverlay> overlay_;
};

TEST_F(StitchTest, ACancelledStitchStopsBeforeItsLegs) {
  std::atomic<bool> cancelled{true};
  for (const auto& [clusters, candidates] : {std::pair{std::vector<uint32_t>{0, 1, 2}, std::vector<uint32_t>{0, 1}},
                                             std::pair{std::vector<uint32_t>{0}, std::vector<uint32_t>{}}}) {
    SCOPED_TRACE(clusters.size());
    const auto r = stitch_spine_route(graph(), *overlay_, car_shortest(), 1, 11, clusters, candidates, kBudget,
                                      std::nullopt, std::nullopt, zephrun_routing::CancelToken(cancelled));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), zephrun_routing::kCancelledText);
  }
}

TEST_F(StitchTest, TwoCorridorsGiveFiveLegsJoinedOnce) {
  const auto r = stitch(car_shortest(), {0, 1, 2}, {0, 1});
  ASSERT_TRUE(r) << r.error().display();
  const std::vector<uint32_t> expected = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  EXPECT_EQ(r->nodes, expected);
  EXPECT_EQ(r->osm_ids, osm_ids(graph(), expected));
  EXPECT_EQ(r->distance_m, 1000.0);
  EXPECT_EQ(r->cost, 1000.0);
  EXPECT_EQ(r->energy_wh, 0.0);
}

TEST_F(StitchTest, SumsTheLegsInOrder) {
  const RoutingProfile ev = ev_profile();
  const auto r = stitch(ev, {0, 1, 2}, {0, 1});
  ASSERT_TRUE(r) << r.error().display();
  SpineRouteResult sum;
  for (const auto& [from, to] : std::vector<std::pair<uint32_t, uint32_t>>{{1, 3}, {3, 5}, {5, 7}, {7, 9}, {9, 11}}) {
    const auto leg = route_leg(graph(), ev, from, to, kBudget, std::nullopt);
    ASSERT_TRUE(leg);
    sum.distance_m += leg->distance_m;
    sum.cost += leg->cost;
    sum.energy_wh += leg->energy_wh;
    sum.time_s += leg->time_s;
  }
  EXPECT_EQ(r->distance_m, sum.distance_m);
  EXPECT_EQ(r->cost, sum.cost);
  EXPECT_EQ(r->energy_wh, sum.energy_wh);
  EXPECT_EQ(r->time_s, sum.time_s);
  EXPECT_GT(r->energy_wh, 0.0);
}

TEST_F(StitchTest, NoCorridorIsOneLegToTheSpineEnd) {
  const auto r = stitch(car_shortest(), {2}, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->nodes, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
}

TEST_F(StitchTest, Errors) {
  struct Case {
    std::vector<uint32_t> clusters, candidates;
    std::string message;
  };
  const Case cases[] = {
      {{}, {}, "empty cluster path"},
      {{}, {0}, "empty cluster path"},
      {{0, 1, 2}, {0}, "cluster path length 3 does not match 1 hops"},
      {{0, 1}, {0, 1}, "cluster path length 2 does not match 2 hops"},
      {{0, 1, 2}, {0, 3}, "invalid candidate index 3"},
      {{0, 1}, {4294967295u}, "invalid candidate index 4294967295"},
      {{0, 1}, {2}, RouteFindError::no_route().display()},  // corridor into a node without roads
  };
  for (const Case& c : cases) {
    const auto r = stitch(car_shortest(), c.clusters, c.candidates);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.message);
    EXPECT_TRUE(r.error().causes().empty());
  }
}

TEST_F(StitchTest, LegFailureIsTheSearchTextAlone) {
  const auto r = stitch(car_shortest(), {0, 1}, {0}, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), RouteFindError::step_limit(0).display());
}

// Approach ids: 0 - 1 - 2 - 3 - 4 - 5 - 6 with a detour 3 - 7 - 4 (300 m instead of 100 m) and
// the turn 2 -> 3 -> 4 forbidden. A leg starting at 3 takes the detour exactly when it is
// entered from 2.
class ApproachTest : public ::testing::Test {
 protected:
  ApproachTest() {
    map_.line(7);
    map_.node(3.5, 1.0);
    map_.both_ways(3, 7, 150.0f);
    map_.both_ways(7, 4, 150.0f);
    map_.def.restriction_triples.push_back({1002, 1003, 1004});
    map_.open();
    // Corridor 0 runs 3 -> 5, corridor 1 is the single node 3.
    overlay_ = std::make_unique<SpineOverlay>(open_overlay(*map_.graph, {{0}, {6}}, {{3, 5}, {3, 3}}));
  }
  Map map_;
  std::unique_ptr<SpineOverlay> overlay_;
};

TEST_F(ApproachTest, RouteLegEntersFromTheApproach) {
  const MappedGraph& g = *map_.graph;
  auto plain = route_leg(g, car_shortest(), 3, 5, kBudget, std::nullopt);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->nodes, (std::vector<uint32_t>{3, 4, 5}));
  auto entered = route_leg(g, car_shortest(), 3, 5, kBudget, 1002);
  ASSERT_TRUE(entered);
  EXPECT_EQ(entered->nodes, (std::vector<uint32_t>{3, 7, 4, 5}));
  EXPECT_EQ(entered->distance_m, 400.0);
  EXPECT_EQ(entered->cost, 400.0);
}

TEST_F(ApproachTest, EachLegIsEnteredFromThePreviousLeg) {
  // Corridor 3 -> 5 is entered from 2 (the node before 3 on the leg 0 -> 3): the detour.
  auto r = stitch_spine_route(*map_.graph, *overlay_, car_shortest(), 0, 6, std::vector<uint32_t>{0, 1},
                              std::vector<uint32_t>{0}, kBudget);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->nodes, (std::vector<uint32_t>{0, 1, 2, 3, 7, 4, 5, 6}));
  EXPECT_EQ(r->cost, 800.0);
}

TEST_F(ApproachTest, SingleNodeLegKeepsTheApproach) {
  // The corridor leg is [3]; the last leg 3 -> 6 is still entered from 2, the node before 3 on the
  // path joined so far: the detour.
  auto r = stitch_spine_route(*map_.graph, *overlay_, car_shortest(), 0, 6, std::vector<uint32_t>{0, 1},
                              std::vector<uint32_t>{1}, kBudget);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->nodes, (std::vector<uint32_t>{0, 1, 2, 3, 7, 4, 5, 6}));
  EXPECT_EQ(r->cost, 800.0);
}

TEST_F(ApproachTest, FirstLegIsEnteredFromTheGivenApproach) {
  // Stitching from 3 entered from 2: the first leg (to the corridor's entry 3, the node alone)
  // leaves the approach to the corridor leg, which takes the detour; without it, straight on.
  struct Case {
    std::optional<int64_t> approach;
    std::vector<uint32_t> nodes;
    double cost;
  };
  const Case cases[] = {
      {1002, {3, 7, 4, 5}, 400.0},
      {std::nullopt, {3, 4, 5}, 200.0},
      {1004, {3, 4, 5}, 200.0},  // entered from 4: no restriction applies
  };
  for (const Case& c : cases) {
    for (const uint32_t candidate : {0u, 1u}) {  // corridor 3 -> 5, or the single node 3 and a last leg to 5
      auto r = stitch_spine_route(*map_.graph, *overlay_, car_shortest(), 3, 5, std::vector<uint32_t>{0, 1},
                                  std::vector<uint32_t>{candidate}, kBudget, c.approach);
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(r->nodes, c.nodes) << candidate;
      EXPECT_EQ(r->cost, c.cost) << candidate;
    }
  }
}

// ---- Loop removal -------------------------------------------------------------------------------

using JoinRule = std::function<bool(uint32_t before, uint32_t at, uint32_t after)>;
bool any_join(uint32_t, uint32_t, uint32_t) { return true; }

// The removal as first described: restart from the first node after every cut. A cut the rule
// forbids is not made (the walk goes on as if the node had not been seen there before).
std::vector<uint32_t> remove_loops_by_restart(std::vector<uint32_t> path, const JoinRule& may_join = any_join) {
  if (path.size() < 4) return path;
  for (bool cut = true; cut;) {
    cut = false;
    std::unordered_map<uint32_t, size_t> seen;
    for (size_t i = 0; i < path.size(); ++i) {
      const auto it = seen.find(path[i]);
      if (it != seen.end() && i - it->second >= 3) {
        const size_t j = it->second;
        if (j == 0 || i + 1 == path.size() || may_join(path[j - 1], path[i], path[i + 1])) {
          path.erase(path.begin() + static_cast<std::ptrdiff_t>(j + 1), path.begin() + static_cast<std::ptrdiff_t>(i + 1));
          cut = true;
          break;
        }
      }
      seen[path[i]] = i;
    }
  }
  return path;
}

TEST(RemovePathLoops, Cases) {
  struct Case {
    std::vector<uint32_t> path, expected;
  };
  const Case cases[] = {
      {{1, 2, 3, 4, 1, 5}, {1, 5}},
      {{1, 2, 1, 3}, {1, 2, 1, 3}},
      {{7, 8, 9}, {7, 8, 9}},
      {{1, 2, 3, 1, 4, 5, 6, 4, 7}, {1, 4, 7}},
      {{1, 2, 3, 1}, {1}},
      {{5, 5, 5, 5}, {5, 5, 5, 5}},  // each 5 is one place after where 5 was last seen
      {{1, 2, 1, 2, 1}, {1, 2, 1, 2, 1}},
      {{}, {}},
      {{4}, {4}},
      {{3, 3, 3}, {3, 3, 3}},
      {{9, 1, 2, 3, 1, 2, 9}, {9}},
      // The first cut shortens the path so that a later repeat is three places off again.
      {{0, 1, 2, 3, 1, 4, 0}, {0}},
  };
  for (const Case& c : cases) {
    std::vector<uint32_t> path = c.path;
    remove_path_loops(path);
    EXPECT_EQ(path, c.expected);
    EXPECT_EQ(remove_loops_by_restart(c.path), c.expected);
  }
}

TEST(RemovePathLoops, KeepsALoopWhoseCutWouldJoinAForbiddenTurn) {
  // Only the turn 5 -> 1 -> 6 is forbidden.
  const JoinRule rule = [](uint32_t before, uint32_t at, uint32_t after) {
    return !(before == 5 && at == 1 && after == 6);
  };
  struct Case {
    std::vector<uint32_t> path, expected;
  };
  const Case cases[] = {
      // Around the block instead of turning 5 -> 1 -> 6.
      {{5, 1, 2, 3, 1, 6}, {5, 1, 2, 3, 1, 6}},
      {{5, 1, 2, 3, 1, 7}, {5, 1, 7}},
      // At either end of the path a cut joins nothing.
      {{1, 2, 3, 1, 6}, {1, 6}},
      {{5, 1, 2, 3, 1}, {5, 1}},
      // The loop at the first 1 stays for now; cutting the later loop gives that 1 a new next
      // node, and then the first loop goes too.
      {{5, 1, 2, 3, 1, 6, 8, 9, 1, 7}, {5, 1, 7}},
      // A kept loop still counts as seen: the later repeat of 1 cuts back to its second occurrence,
      // which then ends the path, so the kept loop leads nowhere and goes as well.
      {{5, 1, 2, 3, 1, 6, 8, 9, 1}, {5, 1}},
      {{5, 1, 2, 3, 1, 6, 8, 9, 1, 6}, {5, 1, 2, 3, 1, 6}},
  };
  for (const Case& c : cases) {
    std::vector<uint32_t> path = c.path;
    remove_path_loops(path, rule);
    EXPECT_EQ(path, c.expected) << ::testing::PrintToString(c.path);
    EXPECT_EQ(remove_loops_by_restart(c.path, rule), c.expected) << ::testing::PrintToString(c.path);
  }
}

TEST(RemovePathLoops, MatchesTheRestartingRemoval) {
  const char* seed_env = std::getenv("VELOR_TEST_SEED");
  const uint64_t seed = seed_env ? std::strtoull(seed_env, nullptr, 10) : 12345;
  std::mt19937_64 rng(seed);
  for (int round = 0; round < 3000; ++round) {
    const uint32_t alphabet = 2 + static_cast<uint32_t>(rng() % 9);
    std::vector<uint32_t> path(rng() % 40);
    for (uint32_t& n : path) n = static_cast<uint32_t>(rng() % alphabet);
    std::vector<uint32_t> fast = path;
    remove_path_loops(fast);
    ASSERT_EQ(fast, remove_loops_by_restart(path)) << "seed " << seed << " round " << round;
    // With about a third of all turns forbidden.
    const uint64_t salt = rng();
    const JoinRule rule = [salt](uint32_t before, uint32_t at, uint32_t after) {
      return (std::hash<uint64_t>{}(salt ^ (uint64_t{before} << 40) ^ (uint64_t{at} << 20) ^ after) % 3) != 0;
    };
    fast = path;
    remove_path_loops(fast, rule);
    ASSERT_EQ(fast, remove_loops_by_restart(path, rule)) << "seed " << seed << " round " << round << " (rule)";
  }
}

// 0 -> 1, then from 1 to 2, 3 and 4 (file edges 0 to 3 in that order); 2 -> 1. Forbidden: the
// pair (0 -> 1, 1 -> 2) and the triple 0, 1, 3 by OSM id.
class TurnAllowedTest : public ::testing::Test {
 protected:
  TurnAllowedTest() {
    for (int i = 0; i < 5; ++i) map_.node();
    map_.edge(0, 1, 100.0f);
    map_.edge(1, 2, 100.0f);
    map_.edge(1, 3, 100.0f);
    map_.edge(1, 4, 100.0f);
    map_.edge(2, 1, 100.0f);
    map_.def.restriction_pairs = {{0, 1}};
    map_.def.restriction_triples = {{1000, 1001, 1003}};
    map_.open();
  }
  const MappedGraph& g() const { return *map_.graph; }
  Map map_;
};

TEST_F(TurnAllowedTest, PairsAndTriplesForbidTurns) {
  struct Case {
    uint32_t before, at, after;
    bool allowed;
  };
  const Case cases[] = {
      {0, 1, 2, false},  // the pair
      {0, 1, 3, false},  // the triple
      {0, 1, 4, true},
      {2, 1, 3, true},
      {2, 1, 2, true},
      {3, 1, 2, true},     // no hop edge 3 -> 1: no pair to match
      {0, 1, 900, true},   // a node outside the graph
  };
  for (const Case& c : cases) {
    EXPECT_EQ(turn_allowed(g(), c.before, c.at, c.after), c.allowed) << c.before << " " << c.at << " " << c.after;
  }
}

TEST_F(TurnAllowedTest, LoopRemovalKeepsTheDetourAroundAForbiddenTurn) {
  // 0 -> 1 -> 2 is forbidden: the path goes on to 4 and back instead (4 -> 1 is not in the graph,
  // which only matters to the measures). 0 1 3 ... 1 2 would join 0 -> 1 -> 2.
  const auto rule = [&](uint32_t before, uint32_t at, uint32_t after) { return turn_allowed(g(), before, at, after); };
  std::vector<uint32_t> around = {0, 1, 4, 3, 1, 2};
  remove_path_loops(around, rule);
  EXPECT_EQ(around, (std::vector<uint32_t>{0, 1, 4, 3, 1, 2}));
  std::vector<uint32_t> allowed = {0, 1, 2, 3, 1, 4};
  remove_path_loops(allowed, rule);
  EXPECT_EQ(allowed, (std::vector<uint32_t>{0, 1, 4}));
}

TEST_F(TurnAllowedTest, LoopAtTheFirstNodeIsCutOnlyByATurnFromWhereThePathIsEntered) {
  // The path starts at 1, goes round 4 and 3 and back to 1, then on to 2.
  struct Case {
    const char* name;
    std::optional<uint32_t> entered_from;
    std::vector<uint32_t> expected;
  };
  const Case cases[] = {
      {"not entered from anywhere: nothing to join", std::nullopt, {1, 2}},
      {"entered from 0: 0 -> 1 -> 2 is forbidden", 0u, {1, 4, 3, 1, 2}},
      {"entered from 2: turning back is allowed", 2u, {1, 2}},
  };
  for (const Case& c : cases) {
    std::vector<uint32_t> path = {1, 4, 3, 1, 2};
    remove_path_loops_where(
        path, [&](const LoopCut& cut) { return turn_allowed(g(), cut.before, cut.at(), cut.after); }, c.entered_from);
    EXPECT_EQ(path, c.expected) << c.name;
  }
}

// s(0) - p(1) - X(2) - q(3) west to east, a(4) north of X, b(5) north of q, t(6) south of p; a
// block X -> a -> b -> X (one way). Turn restriction pairs, when given, make the route search
// price turns.
TEST(LoopCut, NoCutAddsATurnTheCostLeavesOut) {
  constexpr uint32_t s = 0, p = 1, X = 2, q = 3, a = 4, b = 5, t = 6;
  struct Case {
    std::string name;
    std::vector<std::pair<uint32_t, uint32_t>> pairs;
    std::vector<uint32_t> path, kept;
  };
  const std::vector<uint32_t> back_to_p = {s, p, X, a, b, X, p, t};
  const std::vector<uint32_t> on_to_q = {s, p, X, a, b, X, q};
  const Case cases[] = {
      // Cutting X a b X would leave p -> X -> p, a U-turn at three exits (500) for two turns that
      // cost nothing: the loop at X stays, and the one at p is cut (s -> p -> t turns right).
      {"U-turn for a loop", {{6, 4}}, back_to_p, {s, p, t}},
      // Without restriction pairs the route search prices no turns: the U-turn costs nothing.
      {"U-turn, turns not priced", {}, back_to_p, {s, p, X, p, t}},
      {"straight on for a loop", {{6, 4}}, on_to_q, {s, p, X, q}},
      {"forbidden turn for a loop", {{1, 4}}, on_to_q, on_to_q},
  };
  for (const Case& c : cases) {
    Map map;
    for (const auto& [east, north] :
         std::vector<std::pair<double, double>>{{0, 0}, {1, 0}, {2, 0}, {3, 0}, {2, 1}, {3, 1}, {1, -1}}) {
      map.node(east, north);
    }
    for (const auto& [u, v, m] : std::vector<std::tuple<uint32_t, uint32_t, float>>{
             {s, p, 100}, {p, X, 100}, {p, t, 150}, {X, p, 100}, {X, q, 100}, {X, a, 150}, {q, X, 100},
             {a, b, 100}, {b, X, 150}}) {
      map.edge(u, v, m);
    }
    map.def.restriction_pairs = c.pairs;
    const MappedGraph& g = map.open();
    std::vector<uint32_t> path = c.path;
    remove_path_loops_where(path, [&](const LoopCut& cut) { return loop_cut_allowed(g, car_shortest(), cut); });
    EXPECT_EQ(path, c.kept) << c.name;
  }
}

// ---- Path measures ------------------------------------------------------------------------------

// 0 -> 1 twice (100 m first, 50 m second), 1 -> 2 (200 m), 2 -> 2 (30 m), no edge 1 -> 0;
// 3 is a node without roads.
class MeasureTest : public ::testing::Test {
 protected:
  MeasureTest() {
    for (int i = 0; i < 4; ++i) map_.node();
    map_.edge(0, 1, 100.0f);
    map_.edge(0, 1, 50.0f);
    map_.edge(1, 2, 200.0f);
    map_.edge(2, 2, 30.0f);
    map_.open();
  }
  const MappedGraph& g() const { return *map_.graph; }
  Map map_;
};

TEST_F(MeasureTest, HopRule) {
  EXPECT_EQ(hop_edge(g(), 0, 1), std::optional<uint32_t>(0));
  EXPECT_EQ(hop_edge(g(), 1, 0), std::nullopt);
  EXPECT_EQ(hop_edge(g(), 99, 0), std::nullopt);
  EXPECT_EQ(hop_edge(g(), 0, 99), std::nullopt);

  struct Case {
    std::vector<uint32_t> path;
    double length_m;
  };
  const Case cases[] = {
      {{}, 0.0},
      {{0}, 0.0},
      {{0, 1}, 100.0},            // the first of two parallel edges
      {{0, 1, 2}, 300.0},
      {{0, 1, 0, 1}, 200.0},      // 1 -> 0 has no edge and adds nothing
      {{0, 2}, 0.0},
      {{1, 1}, 0.0},              // equal nodes without a self-loop
      {{2, 2}, 30.0},             // ... and with one
      {{3, 99, 0, 1}, 100.0},     // nodes outside the graph count as missing hops
  };
  const RoutingProfile car = car_shortest();
  const RoutingProfile ev = ev_profile();
  for (const Case& c : cases) {
    EXPECT_EQ(graph_path_length_m_pub(g(), c.path), c.length_m);
    if (c.length_m == 0.0) {
      EXPECT_EQ(leg_energy(g(), c.path, ev), 0.0);
      EXPECT_EQ(graph_path_travel_time_s(g(), c.path, ev), 0.0);
      EXPECT_EQ(graph_path_travel_time_s(g(), c.path, car), 0.0);
    }
  }
}

TEST_F(MeasureTest, EnergyIsTheEdgeEnergySumUnderTheEvOnly) {
  const EvProfile ev = ev_profile();
  const std::vector<uint32_t> path = {0, 1, 2, 2};
  const double expected = static_cast<double>(ev.compute_energy_inline(g().edge(0))) +
                          static_cast<double>(ev.compute_energy_inline(g().edge(2))) +
                          static_cast<double>(ev.compute_energy_inline(g().edge(3)));
  EXPECT_EQ(leg_energy(g(), path, ev), expected);
  EXPECT_EQ(leg_energy_pub(g(), path, ev), expected);
  EXPECT_EQ(leg_energy(g(), path, car_shortest()), 0.0);
  EXPECT_EQ(leg_energy_pub(g(), path, car_shortest()), 0.0);
}

TEST(TravelFactors, Thresholds) {
  struct Case {
    float kmh, speed_factor, delay_multiplier;
  };
  const Case cases[] = {
      {130.0f, 1.0f, 0.5f}, {100.0f, 1.0f, 0.5f},  {99.9f, 0.95f, 0.5f}, {80.0f, 0.95f, 0.5f},
      {79.9f, 0.9f, 1.0f},  {60.0f, 0.9f, 1.0f},   {59.9f, 0.78f, 1.0f}, {50.0f, 0.78f, 1.0f},
      {49.9f, 0.72f, 1.8f}, {30.0f, 0.72f, 1.8f},  {29.9f, 0.6f, 1.8f},  {0.0f, 0.6f, 1.8f},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ev_speed_factor(c.kmh), c.speed_factor) << c.kmh;
    EXPECT_EQ(intersection_delay_multiplier(c.kmh), c.delay_multiplier) << c.kmh;
  }
}

// One 1000 m edge 0 -> 1 of a chosen class and posted speed; node 1 has `exits` roads out.
struct TimeCase {
  std::string name;
  uint8_t road_class;
  uint8_t maxspeed_kmh;
  uint32_t exits;
};

double time_of(const TimeCase& c, const RoutingProfile& profile) {
  Map map;
  map.node();
  map.node();
  EdgeDef e;
  e.road_class = c.road_class;
  e.maxspeed_kmh = c.maxspeed_kmh;
  map.edge(0, 1, 1000.0f, e);
  for (uint32_t i = 0; i < c.exits; ++i) map.edge(1, map.node(), 10.0f);
  map.open();
  const std::vector<uint32_t> path = {0, 1};
  const double t = graph_path_travel_time_s(*map.graph, path, profile);
  EXPECT_EQ(leg_travel_time_pub(*map.graph, path, profile), t);
  return t;
}

TEST(TravelTime, CarSpeedFromTableOrPostedSpeed) {
  CarProfile car = CarProfile::car_short();
  const uint8_t motorway = road_class_code("motorway");
  // No table entry, posted 120: 120 km/h.
  EXPECT_EQ(time_of({"", motorway, 120, 3}, car), static_cast<double>(1000.0f / (120.0f / 3.6f)));
  // Neither: 30 km/h.
  EXPECT_EQ(time_of({"", motorway, 0, 3}, car), static_cast<double>(1000.0f / (30.0f / 3.6f)));
  car.set_speed("motorway", 130.0f);
  EXPECT_EQ(time_of({"", motorway, 120, 3}, car), static_cast<double>(1000.0f / (130.0f / 3.6f)));
  EXPECT_EQ(time_of({"", motorway, 140, 3}, car), static_cast<double>(1000.0f / (140.0f / 3.6f)));
  // An edge without a class looks up "unclassified"; no intersection delay for the car.
  car.set_speed("unclassified", 40.0f);
  EXPECT_EQ(time_of({"", kNoClass, 0, 5}, car), static_cast<double>(1000.0f / (40.0f / 3.6f)));
  // The shortest-distance mode does not change travel times.
  car.shortest = false;
  EXPECT_EQ(time_of({"", kNoClass, 0, 5}, car), static_cast<double>(1000.0f / (40.0f / 3.6f)));
}

TEST(TravelTime, EvFactorsAndIntersectionDelayAtTheirThresholds) {
  EvProfile ev = ev_profile();
  const float drive = ev.forecast_drive_speed_factor;
  const float delay = ev.forecast_intersection_delay_s;
  const uint32_t min_exits = ev.forecast_intersection_min_out_degree;
  ASSERT_GE(min_exits, 2u);
  const uint8_t residential = road_class_code("residential");

  ev.set_speed("residential", 80.0f);
  const float t80 = 1000.0f / (((drive * 80.0f) * 0.95f) / 3.6f);
  EXPECT_EQ(time_of({"", residential, 0, min_exits}, ev),
            static_cast<double>(t80) + static_cast<double>(delay * 0.5f));
  EXPECT_EQ(time_of({"", residential, 0, min_exits - 1}, ev), static_cast<double>(t80));

  ev.set_speed("residential", 79.9f);
  const float t799 = 1000.0f / (((drive * 79.9f) * 0.9f) / 3.6f);
  EXPECT_EQ(time_of({"", residential, 0, min_exits}, ev),
            static_cast<double>(t799) + static_cast<double>(delay * 1.0f));

  // A posted speed above the table wins: 45 km/h table, 120 posted.
  ev.set_speed("residential", 45.0f);
  const float t120 = 1000.0f / (((drive * 120.0f) * 1.0f) / 3.6f);
  EXPECT_EQ(time_of({"", residential, 120, min_exits + 1}, ev),
            static_cast<double>(t120) + static_cast<double>(delay * 0.5f));
  // Slow roads: 45 km/h, factor 0.72, multiplier 1.8.
  const float t45 = 1000.0f / (((drive * 45.0f) * 0.72f) / 3.6f);
  EXPECT_EQ(time_of({"", residential, 0, min_exits}, ev),
            static_cast<double>(t45) + static_cast<double>(delay * 1.8f));
}

TEST(TravelTime, SpeedCapLimitsTheEvDrivingSpeedOnly) {
  Map map;
  map.node();
  map.node();
  EdgeDef e;
  e.road_class = road_class_code("motorway");
  e.maxspeed_kmh = 130;
  map.edge(0, 1, 1000.0f, e);
  map.open();
  const zephrun_routing::graph::Edge edge = map.graph->edge(0);

  const EvProfile ev = ev_profile();
  const TravelTimeModel ev_model(ev);
  const float drive_kmh = (ev.forecast_drive_speed_factor * 130.0f) * 1.0f;
  EXPECT_EQ(ev_model.edge_time_s(edge, 0), static_cast<double>(1000.0f / (drive_kmh / 3.6f)));
  EXPECT_EQ(ev_model.edge_time_s(edge, 0, 90.0f), static_cast<double>(1000.0f / (90.0f / 3.6f)));
  EXPECT_EQ(ev_model.edge_time_s(edge, 0, 0.0f), ev_model.edge_time_s(edge, 0));
  EXPECT_EQ(ev_model.edge_time_s(edge, 0, 500.0f), ev_model.edge_time_s(edge, 0));

  const RoutingProfile car = car_shortest();
  const TravelTimeModel car_model(car);
  EXPECT_EQ(car_model.edge_time_s(edge, 0, 90.0f), static_cast<double>(1000.0f / (130.0f / 3.6f)));
}

}  // namespace
}  // namespace spine_overlay::stitch

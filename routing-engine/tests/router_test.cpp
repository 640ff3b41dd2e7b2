// Route search: fixed scenarios on small hand-drawn maps.
//
// Unless a test needs bearings, all nodes share one coordinate: the remaining-cost estimate is
// then 0 and costs are plain sums of lengths (car shortest-distance profile: cost = metres).

#include "zephrun_routing/router.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velor_testing/graph_fixture.hpp"
#include "velor_testing/log_capture.hpp"
#include "zephrun_routing/geo.hpp"
#include "velor_testing/damage.hpp"

namespace zephrun_routing::router {
namespace {

using graph::MappedGraph;
using zephrun_routing::graph::EdgeDef;
using zephrun_routing::graph::GraphDef;

constexpr uint64_t kBudget = 1000000;
constexpr double kLat = 48.0, kLon = 11.0;

// A small map drawn in a test. Edge handles are the order of add_edge; restriction pairs are
// given by handle and mapped to file indices when the file is written.
class Map {
 public:
  explicit Map(uint32_t version = 7) { def_.version = version; }

  uint32_t node(double lat = kLat, double lon = kLon, std::optional<int64_t> osm_id = std::nullopt) {
    const auto index = static_cast<uint32_t>(def_.nodes.size());
    def_.nodes.push_back({static_cast<float>(lat), static_cast<float>(lon), osm_id.value_or(1000 + index)});
    return index;
  }
  void nodes(uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) node();
  }
  uint32_t edge(uint32_t u, uint32_t v, float length_m, EdgeDef extra = {}) {
    extra.source = u;
    extra.target = v;
    extra.length_m = length_m;
    if (extra.country == 0) extra.country = zephrun_routing::graph::kCountryDE;
    def_.edges.push_back(extra);
    return static_cast<uint32_t>(def_.edges.size() - 1);
  }
  void forbid_pair(uint32_t from_handle, uint32_t to_handle) { pairs_.emplace_back(from_handle, to_handle); }
  void forbid_triple(int64_t a, int64_t b, int64_t c) { def_.restriction_triples.push_back({a, b, c}); }
  int64_t osm(uint32_t node) const { return def_.nodes[node].osm_id; }
  GraphDef& def() { return def_; }

  const MappedGraph& open() {
    const zephrun_routing::graph::GraphFile layout = zephrun_routing::graph::build_graph(def_);
    def_.restriction_pairs.clear();
    for (const auto& [a, b] : pairs_) def_.restriction_pairs.emplace_back(layout.edge_index[a], layout.edge_index[b]);
    file_ = std::make_unique<zephrun_routing::graph::GraphFile>(zephrun_routing::graph::build_graph(def_));
    return open_file();
  }
  // Opens the file as written (after a test damaged it).
  const MappedGraph& open_file() {
    auto opened = velor_testing::open_graph(*file_);
    EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error().alternate());
    graph_.emplace(std::move(opened).value());
    return *graph_;
  }
  zephrun_routing::graph::GraphFile& file() { return *file_; }
  uint32_t file_edge(uint32_t handle) const { return file_->edge_index[handle]; }

 private:
  GraphDef def_;
  std::vector<std::pair<uint32_t, uint32_t>> pairs_;
  std::unique_ptr<zephrun_routing::graph::GraphFile> file_;
  std::optional<MappedGraph> graph_;
};

profile::RoutingProfile car_short() { return profile::CarProfile::car_short(); }

profile::RoutingProfile car_short_avoiding(std::string_view country) {
  profile::CarProfile car = profile::CarProfile::car_short();
  car.toll_avoid.set(country, true);
  return car;
}

enum class Form { kEdgeState, kPreviousNode, kBidirectional };
constexpr Form kForms[] = {Form::kEdgeState, Form::kPreviousNode, Form::kBidirectional};

std::string form_name(Form f) {
  switch (f) {
    case Form::kEdgeState:
      return "edge-state";
    case Form::kPreviousNode:
      return "previous-node";
    case Form::kBidirectional:
      return "bidirectional";
  }
  return "";
}

RouteResult run(Form form, const MappedGraph& g, uint32_t start, uint32_t end, const profile::RoutingProfile& p,
                uint64_t budget = kBudget, std::optional<int64_t> approach = std::nullopt) {
  switch (form) {
    case Form::kEdgeState:
      return find_route_edge_states(g, start, end, p, budget, approach);
    case Form::kPreviousNode:
      return find_route_previous_node(g, start, end, p, budget, approach);
    case Form::kBidirectional:
      break;
  }
  return find_route_bidirectional(g, start, end, p, budget);
}

std::vector<std::string> router_events(const velor_testing::LogCapture& capture) {
  std::vector<std::string> out;
  for (const std::string& e : capture.events())
    if (e.find("zephrun_routing::router:") != std::string::npos) out.push_back(e);
  return out;
}

std::string info(const std::string& message) { return " INFO zephrun_routing::router: " + message; }

// ---- Result types ---------------------------------------------------------------------------

TEST(RouteFindError, DisplayTexts) {
  EXPECT_EQ(RouteFindError::no_route().display(),
            "No drivable route found between these points on the loaded map (disconnected network or impassable "
            "roads).");
  EXPECT_EQ(RouteFindError::step_limit(2000000).display(),
            "Route search hit the step budget (2000000). The trip may be too long for this limit\xE2\x80\x94try "
            "increasing MaxSteps or splitting into shorter legs.");
  EXPECT_EQ(RouteFindError::step_limit(0).to_error().display(),
            "Route search hit the step budget (0). The trip may be too long for this limit\xE2\x80\x94try increasing "
            "MaxSteps or splitting into shorter legs.");
  EXPECT_EQ(RouteFindError::step_limit(7).max_steps(), 7u);
  EXPECT_NE(RouteFindError::step_limit(7), RouteFindError::step_limit(8));
}

TEST(SearchState, FreshAndResetStatesReadInitialValues) {
  SearchState s(4);
  for (uint32_t v = 0; v < 4; ++v) {
    EXPECT_EQ(s.dist(v), std::numeric_limits<double>::max());
    EXPECT_EQ(s.pred(v), std::numeric_limits<uint32_t>::max());
    EXPECT_FALSE(s.settled(v));
  }
  s.set(2, 1.5, 0);
  s.settle(2);
  s.settle(3);
  EXPECT_EQ(s.dist(2), 1.5);
  EXPECT_EQ(s.pred(2), 0u);
  EXPECT_TRUE(s.settled(2));
  EXPECT_TRUE(s.settled(3));
  EXPECT_EQ(s.dist(3), kUnreached);
  s.reset(6);  // larger graph: everything initial again
  for (uint32_t v = 0; v < 6; ++v) {
    EXPECT_EQ(s.dist(v), kUnreached);
    EXPECT_EQ(s.pred(v), kNoNode);
    EXPECT_FALSE(s.settled(v));
  }
}

// ---- Ends, budgets ---------------------------------------------------------------------------

TEST(RouteSearch, StartEqualsEndIsOneNodeAtCostZeroInOneStep) {
  Map m;
  m.nodes(3);
  m.edge(0, 1, 100);
  m.edge(1, 2, 100);
  m.edge(1, 0, 100);
  const MappedGraph& g = m.open();
  for (Form f : kForms) {
    for (uint64_t budget : {uint64_t{1}, uint64_t{5}}) {
      const RouteResult r = run(f, g, 1, 1, car_short(), budget);
      ASSERT_TRUE(r.ok()) << form_name(f);
      EXPECT_EQ(r->path, std::vector<uint32_t>{1}) << form_name(f);
      EXPECT_EQ(r->cost, 0.0) << form_name(f);
      EXPECT_EQ(r->steps, 1u) << form_name(f);
    }
  }
}

TEST(RouteSearch, BudgetZeroStopsAtTheFirstEntry) {
  Map m;
  m.nodes(2);
  m.edge(0, 1, 100);
  const MappedGraph& g = m.open();
  for (Form f : {Form::kEdgeState, Form::kPreviousNode}) {
    velor_testing::LogCapture capture;
    const RouteResult r = run(f, g, 0, 1, car_short(), 0);
    ASSERT_FALSE(r.ok()) << form_name(f);
    EXPECT_EQ(r.error(), RouteFindError::step_limit(0)) << form_name(f);
    EXPECT_TRUE(router_events(capture).empty()) << form_name(f);  // these forms log nothing
  }
  velor_testing::LogCapture capture;
  const RouteResult r = run(Form::kBidirectional, g, 0, 1, car_short(), 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), RouteFindError::step_limit(0));
  EXPECT_EQ(router_events(capture), std::vector<std::string>{info("Route search hit step limit (0 steps)")});
}

TEST(RouteSearch, BidirectionalBudgetZeroAtStartEqualsEndIsTheForwardOnlyPath) {
  Map m;
  m.nodes(2);
  m.edge(0, 1, 100);
  const MappedGraph& g = m.open();
  velor_testing::LogCapture capture;
  const RouteResult r = run(Form::kBidirectional, g, 1, 1, car_short(), 0);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->path, std::vector<uint32_t>{1});
  EXPECT_EQ(r->cost, 0.0);
  EXPECT_EQ(r->steps, 0u);
  EXPECT_EQ(router_events(capture),
            (std::vector<std::string>{info("Route search hit step limit (0 steps)"),
                                      info("Forward search DID reach end node with cost=0.0, using forward-only path")}));
}

TEST(RouteSearch, BudgetOne) {
  Map m;
  m.nodes(3);
  m.edge(0, 1, 100);
  m.edge(1, 2, 50.5f);
  const MappedGraph& g = m.open();
  // The restricted forms take the start entry, expand it, and stop at the next one.
  for (Form f : {Form::kEdgeState, Form::kPreviousNode}) {
    const RouteResult r = run(f, g, 0, 1, car_short(), 1);
    ASSERT_FALSE(r.ok()) << form_name(f);
    EXPECT_EQ(r.error(), RouteFindError::step_limit(1)) << form_name(f);
  }
  // The bidirectional search relaxed the end node from the start: forward-only path.
  {
    velor_testing::LogCapture capture;
    const RouteResult r = run(Form::kBidirectional, g, 1, 2, car_short(), 1);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->path, (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(r->cost, 50.5);
    EXPECT_EQ(r->steps, 1u);
    EXPECT_EQ(router_events(capture),
              (std::vector<std::string>{
                  info("Route search hit step limit (1 steps)"),
                  info("Forward search DID reach end node with cost=50.5, using forward-only path")}));
  }
  // Two hops away the end has no forward cost yet.
  const RouteResult r = run(Form::kBidirectional, g, 0, 2, car_short(), 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), RouteFindError::step_limit(1));
}

TEST(RouteSearch, UnreachableEndIsNoRouteOrStepLimit) {
  Map m;
  m.nodes(4);
  m.edge(0, 1, 100);
  m.edge(1, 2, 100);
  m.edge(2, 0, 100);  // a one-way ring; node 3 has no edges
  const MappedGraph& g = m.open();
  for (Form f : kForms) {
    const RouteResult r = run(f, g, 0, 3, car_short());
    ASSERT_FALSE(r.ok()) << form_name(f);
    EXPECT_EQ(r.error(), RouteFindError::no_route()) << form_name(f);
    const RouteResult limited = run(f, g, 0, 3, car_short(), 2);
    ASSERT_FALSE(limited.ok()) << form_name(f);
    EXPECT_EQ(limited.error(), RouteFindError::step_limit(2)) << form_name(f);
  }
}

TEST(RouteSearch, NodesOutsideTheGraphAreNoRoute) {
  Map m;
  m.nodes(2);
  m.edge(0, 1, 100);
  const MappedGraph& g = m.open();
  const uint32_t bad[] = {2, 1000, std::numeric_limits<uint32_t>::max()};
  for (uint32_t b : bad) {
    for (Form f : kForms) {
      for (auto [s, e] : {std::pair{b, 1u}, std::pair{0u, b}, std::pair{b, b}}) {
        const RouteResult r = run(f, g, s, e, car_short());
        ASSERT_FALSE(r.ok()) << form_name(f) << " " << s << "->" << e;
        EXPECT_EQ(r.error(), RouteFindError::no_route());
      }
    }
    const RouteResult r = find_route_with_approach(g, b, 0, car_short(), kBudget, 1000);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), RouteFindError::no_route());
    EXPECT_EQ(private_island_from(g, b).reached(), std::vector<uint32_t>{b});
  }
}

// ---- Private islands -------------------------------------------------------------------------

TEST(PrivateIsland, GrowsDepthFirstOverClassesOneToFourAndStopsAtTenThousand) {
  // Origin 0 leads into two restricted chains: A = 1..8000 and B = 8001..16000. The walk
  // takes the last pushed node first, so all of B is reached before A is continued.
  Map m;
  m.nodes(16003);
  EdgeDef restricted;
  m.edge(0, 16001, 10);  // access 0: not followed
  restricted.access = 5;
  m.edge(0, 16002, 10);  // access 5: not followed
  for (uint32_t v = 1; v < 16000; ++v) {
    if (v == 8000) continue;
    restricted.access = static_cast<uint8_t>(1 + v % 4);
    m.edge(v, v + 1, 10, restricted);
  }
  restricted.access = 3;
  m.edge(0, 1, 10, restricted);
  m.edge(0, 8001, 10, restricted);
  const MappedGraph& g = m.open();

  std::vector<uint32_t> expected{0, 1, 8001};
  for (uint32_t v = 8002; v <= 16000; ++v) expected.push_back(v);
  for (uint32_t v = 2; expected.size() < kIslandMaxNodes; ++v) expected.push_back(v);
  const PrivateIsland island = private_island_from(g, 0);
  EXPECT_EQ(island.size(), kIslandMaxNodes);
  EXPECT_EQ(island.reached(), expected);
  EXPECT_TRUE(island.contains(1999));
  EXPECT_FALSE(island.contains(2000));
  EXPECT_FALSE(island.contains(16001));
  EXPECT_FALSE(island.contains(16002));
}

TEST(PrivateIsland, StopsInTheMiddleOfANodesEdges) {
  Map m;
  m.nodes(10010);
  EdgeDef restricted;
  restricted.access = 4;
  for (uint32_t v = 1; v < 10010; ++v) m.edge(0, v, 10, restricted);
  const MappedGraph& g = m.open();
  const PrivateIsland island = private_island_from(g, 0);
  EXPECT_EQ(island.size(), kIslandMaxNodes);
  EXPECT_TRUE(island.contains(9999));
  EXPECT_FALSE(island.contains(10000));
}

TEST(PrivateIsland, FollowsOutEdgesOnly) {
  Map m;
  m.nodes(3);
  EdgeDef restricted;
  restricted.access = 2;
  m.edge(1, 0, 10, restricted);  // leads to 0, not away from it
  m.edge(0, 2, 10, restricted);
  const MappedGraph& g = m.open();
  const PrivateIsland island = private_island_from(g, 0);
  EXPECT_EQ(island.reached(), (std::vector<uint32_t>{0, 2}));
  const PrivateIsland other = private_island_from(g, 1);
  EXPECT_EQ(other.reached(), (std::vector<uint32_t>{1, 0, 2}));
  EXPECT_TRUE(edge_is_terminus(island, PrivateIsland({7}), 5, 2));
  EXPECT_TRUE(edge_is_terminus(island, PrivateIsland({7}), 7, 9));
  EXPECT_FALSE(edge_is_terminus(island, PrivateIsland({7}), 1, 5));
}

// ---- Edge admission --------------------------------------------------------------------------

// S=0 -> X=1 -> Y=2 -> T=3, each 100 m, with access classes on S->X (`first`), X->Y (`middle`)
// and Y->T (`last`), and unrestricted detours around each: S->W->X (700 + 700),
// X->D->Y (600 + 600), Y->Z->T (700 + 700).
struct AccessCase {
  uint8_t first, middle, last;
  bool end_reaches_y;  // T has a class-1 edge to Y, putting Y into the end island
  double cost;
  std::vector<uint32_t> path;
};

class AccessTest : public ::testing::TestWithParam<AccessCase> {};

// The map above, nodes S X Y T W D Z.
void draw_access_map(Map& m, uint8_t first, uint8_t middle, uint8_t last) {
  m.nodes(7);
  EdgeDef a;
  a.access = first;
  m.edge(0, 1, 100, a);
  a.access = middle;
  m.edge(1, 2, 100, a);
  a.access = last;
  m.edge(2, 3, 100, a);
  m.edge(0, 4, 700);
  m.edge(4, 1, 700);
  m.edge(1, 5, 600);
  m.edge(5, 2, 600);
  m.edge(2, 6, 700);
  m.edge(6, 3, 700);
}

TEST_P(AccessTest, ClassesDecideUseAndPenalty) {
  const AccessCase& c = GetParam();
  Map m;
  draw_access_map(m, c.first, c.middle, c.last);
  EdgeDef a;
  if (c.end_reaches_y) {
    a.access = 1;
    m.edge(3, 2, 5000, a);
  }
  const MappedGraph& g = m.open();
  for (Form f : kForms) {
    const RouteResult r = run(f, g, 0, 3, car_short());
    ASSERT_TRUE(r.ok()) << form_name(f);
    EXPECT_EQ(r->cost, c.cost) << form_name(f);
    EXPECT_EQ(r->path, c.path) << form_name(f);
  }
}

// A search that routes a part of a longer route (RouteEnds) waives the access penalty only around
// the whole route's ends; private roads stay usable around its own ends. The map of AccessTest with
// X->Y restricted, searched from X to T: alone, X->Y lies in the search's start island.
TEST(RouteSearch, PartsOfARoutePayTheAccessPenaltyOfTheWholeRoute) {
  struct Case {
    uint8_t middle;
    std::optional<RouteEnds> route_ends;
    double cost;  // negative: no route
  };
  const Case cases[] = {
      {1, std::nullopt, 200},       // alone: free
      {1, RouteEnds{0, 3}, 1100},   // part of S -> T: ten times on X->Y
      {3, RouteEnds{0, 3}, 1100},
      {1, RouteEnds{1, 3}, 200},    // the whole route's ends are the search's own
      {4, RouteEnds{0, 3}, 200},    // private: usable at the search's own start
      {5, RouteEnds{0, 3}, 1300},   // never: round by D
      {1, RouteEnds{0, 99}, -1},    // an end outside the graph
  };
  for (const Case& c : cases) {
    Map m;
    draw_access_map(m, 0, c.middle, 0);
    const MappedGraph& g = m.open();
    const std::string name = std::to_string(c.middle) + (c.route_ends ? " part" : " alone");
    const RouteResult forms[] = {find_route_edge_states(g, 1, 3, car_short(), kBudget, std::nullopt, c.route_ends),
                                 find_route_previous_node(g, 1, 3, car_short(), kBudget, std::nullopt, c.route_ends),
                                 find_route_bidirectional(g, 1, 3, car_short(), kBudget, c.route_ends),
                                 find_route_with_approach(g, 1, 3, car_short(), kBudget, std::nullopt, c.route_ends)};
    for (const RouteResult& r : forms) {
      if (c.cost < 0) {
        ASSERT_FALSE(r.ok()) << name;
        EXPECT_EQ(r.error(), RouteFindError::no_route()) << name;
        continue;
      }
      ASSERT_TRUE(r.ok()) << name;
      EXPECT_EQ(r->cost, c.cost) << name;
    }
  }
}

const std::vector<uint32_t> kDirect{0, 1, 2, 3};
const std::vector<uint32_t> kAroundMiddle{0, 1, 5, 2, 3};
INSTANTIATE_TEST_SUITE_P(
    RouteSearch, AccessTest,
    ::testing::Values(
        // Away from both ends: 1-3 cost ten times, 4-7 are not used.
        AccessCase{0, 0, 0, false, 300, kDirect}, AccessCase{0, 1, 0, false, 1200, kDirect},
        AccessCase{0, 2, 0, false, 1200, kDirect}, AccessCase{0, 3, 0, false, 1200, kDirect},
        AccessCase{0, 4, 0, false, 1400, kAroundMiddle}, AccessCase{0, 5, 0, false, 1400, kAroundMiddle},
        AccessCase{0, 6, 0, false, 1400, kAroundMiddle}, AccessCase{0, 7, 0, false, 1400, kAroundMiddle},
        // At the start: 1-4 are free, 5-7 never used.
        AccessCase{1, 0, 0, false, 300, kDirect}, AccessCase{3, 0, 0, false, 300, kDirect},
        AccessCase{4, 0, 0, false, 300, kDirect}, AccessCase{5, 0, 0, false, 1600, {0, 4, 1, 2, 3}},
        AccessCase{7, 0, 0, false, 1600, {0, 4, 1, 2, 3}},
        // At the end likewise.
        AccessCase{0, 0, 2, false, 300, kDirect}, AccessCase{0, 0, 4, false, 300, kDirect},
        AccessCase{0, 0, 6, false, 1600, {0, 1, 2, 6, 3}},
        // X joins the start island over a restricted first edge, so X->Y is a terminus edge.
        AccessCase{2, 4, 0, false, 300, kDirect}, AccessCase{2, 1, 0, false, 300, kDirect},
        // The end island is what the end reaches: T->Y puts Y in it.
        AccessCase{0, 4, 0, true, 300, kDirect}, AccessCase{0, 3, 0, true, 300, kDirect}));

TEST(RouteSearch, AvoidedTollsAreNeverUsedFromEitherEnd) {
  // S->A toll (near the start), B->T toll (near the end), S->C->T free but long.
  Map m;
  m.nodes(5);  // S T A B C
  EdgeDef toll;
  toll.toll = true;
  m.edge(0, 2, 100, toll);
  m.edge(2, 1, 100);
  m.edge(0, 3, 100);
  m.edge(3, 1, 100, toll);
  m.edge(0, 4, 500);
  m.edge(4, 1, 500);
  const MappedGraph& g = m.open();

  profile::EvProfile ev = profile::EvProfile::from_config(config::EvConfig{});
  ev.toll_avoid.set("DE", true);
  const profile::RoutingProfile avoiding[] = {car_short_avoiding("DE"), ev};
  for (const profile::RoutingProfile& p : avoiding) {
    for (Form f : kForms) {
      const RouteResult r = run(f, g, 0, 1, p);
      ASSERT_TRUE(r.ok()) << form_name(f);
      EXPECT_EQ(r->path, (std::vector<uint32_t>{0, 4, 1})) << form_name(f);
    }
  }
  // Tolls of other countries, or with avoidance off, are used.
  profile::CarProfile off = profile::CarProfile::car_short();
  off.toll_avoid.set("DE", false);
  const profile::RoutingProfile allowing[] = {car_short_avoiding("AT"), off};
  for (const profile::RoutingProfile& p : allowing) {
    for (Form f : kForms) {
      const RouteResult r = run(f, g, 0, 1, p);
      ASSERT_TRUE(r.ok()) << form_name(f);
      EXPECT_EQ(r->cost, 200.0) << form_name(f);
    }
  }
}

TEST(RouteSearch, OnlyTollRoadsIsNoRoute) {
  Map m;
  m.nodes(2);
  EdgeDef toll;
  toll.toll = true;
  m.edge(0, 1, 100, toll);
  m.edge(1, 0, 100, toll);
  const MappedGraph& g = m.open();
  for (Form f : kForms) {
    const RouteResult r = run(f, g, 0, 1, car_short_avoiding("DE"));
    ASSERT_FALSE(r.ok()) << form_name(f);
    EXPECT_EQ(r.error(), RouteFindError::no_route());
  }
}

// ---- Turn penalties --------------------------------------------------------------------------

struct TurnCase {
  double b_in, b_out;
  uint32_t out_degree;
  bool back_to_source;
  double penalty;
};

TEST(TurnPenalty, WorkedValues) {
  // Expected values computed independently in double precision.
  const double just_left = std::nextafter(180.0, 360.0), just_right = std::nextafter(180.0, 0.0);
  const TurnCase cases[] = {
      {0, 160, 3, false, 500.0},                // right reversal: U-turn part only
      {0, 200, 3, false, 802.4691358024692},    // 500 + ((160 - 90) / 90)^2 * 500
      {0, 200, 2, false, 302.46913580246917},   // two exits: left-turn part only
      {0, 270, 2, false, 0.0},                  // a left turn of exactly 90 degrees
      {0, 225, 2, false, 125.0},                // a left turn of 135 degrees
      {0, 180, 3, false, 500.0},                // exact reversal
      {0, 180, 2, false, 0.0},                  // two exits, to another node: rel = 180 is no left turn
      {0, 200, 1, false, 0.0},                  // one exit: nothing
      {0, 90, 3, false, 0.0},                   // right turn
      {350, 10, 3, false, 0.0},                 // straight on across north
      {10, 200, 3, false, 895.06172839506166},  // diff 170 and a left of 170 degrees
      {200, 10, 3, false, 500.0},               // diff 190 -> 170, rel 170: right side
      // Back to the node the entering edge came from, on either side of 180 degrees: 1000 in
      // the middle of a road (two exits), at least 500 at a junction.
      {0, 180, 2, true, 1000.0},
      {0, just_left, 2, true, 1000.0},
      {0, just_right, 2, true, 1000.0},
      {0, 200, 2, true, 1000.0},
      {0, 160, 2, true, 1000.0},
      {0, 20, 2, true, 1000.0},  // drawn as straight on (a curved road), still turning back
      {0, 200, 3, true, 802.4691358024692},
      {0, just_right, 3, true, 500.0},
      {0, 20, 3, true, 500.0},
      {0, 180, 1, true, 0.0},   // a dead end turns back for nothing
      {0, 200, 1, true, 0.0},
  };
  for (const TurnCase& c : cases)
    EXPECT_EQ(turn_penalty(c.b_in, c.b_out, c.out_degree, c.back_to_source), c.penalty)
        << c.b_in << " -> " << c.b_out << " at " << c.out_degree << (c.back_to_source ? " back" : "");
}

// The edge-state search adds the turn penalty of the node it leaves: the start is entered from
// the south (approach id), and the only way on turns as drawn.
struct TurnScenario {
  double out_lat, out_lon;  // where the exit leads, as offsets from the start node
  uint32_t extra_exits;     // further exits of the start node, going nowhere useful
};

TEST(RouteSearch, EdgeStateAddsTurnPenaltyOfTheEnteringEdge) {
  const TurnScenario scenarios[] = {
      {-0.001, 0.0, 2},      // U-turn back south at three exits
      {-0.001, -0.001, 1},   // sharp left (south-west) at two exits
      {0.001, 0.0, 2},       // straight on
  };
  for (const TurnScenario& s : scenarios) {
    Map m;
    const uint32_t p = m.node(kLat - 0.001, kLon);
    const uint32_t x = m.node(kLat, kLon);
    const uint32_t t = m.node(kLat + s.out_lat, kLon + s.out_lon);
    m.edge(p, x, 200);
    m.edge(x, t, 300);
    for (uint32_t k = 0; k < s.extra_exits; ++k) m.edge(x, m.node(kLat, kLon + 0.001 * (k + 1)), 200);
    m.forbid_pair(0, 0);  // a restriction pair makes the graph choose the edge-state search
    const MappedGraph& g = m.open();

    const auto [plat, plon] = g.node_lat_lon(p);
    const auto [xlat, xlon] = g.node_lat_lon(x);
    const auto [tlat, tlon] = g.node_lat_lon(t);
    const double b_in = geo::initial_bearing_deg(plat, plon, xlat, xlon);
    const double b_out = geo::initial_bearing_deg(xlat, xlon, tlat, tlon);
    const double penalty = turn_penalty(b_in, b_out, 1 + s.extra_exits, false);

    const RouteResult with = find_route_with_approach(g, x, t, car_short(), kBudget, m.osm(p));
    ASSERT_TRUE(with.ok());
    EXPECT_EQ(with->cost, 300.0 + penalty);
    EXPECT_EQ(with->path, (std::vector<uint32_t>{x, t}));
    if (s.out_lat < 0) {
      EXPECT_GT(penalty, 100.0);  // the drawn turns are penalised
    }
    // Without an entering edge the first edge has no turn penalty.
    const RouteResult without = find_route_with_approach(g, x, t, car_short(), kBudget, std::nullopt);
    ASSERT_TRUE(without.ok());
    EXPECT_EQ(without->cost, 300.0);
    const RouteResult unknown = find_route_with_approach(g, x, t, car_short(), kBudget, 424242);
    ASSERT_TRUE(unknown.ok());
    EXPECT_EQ(unknown->cost, 300.0);
  }
}

// Turning back on a road at a node with two exits: entered from p, the route to p either turns
// back at x or drives to the dead end t, turns there (one exit: free) and comes back. p lies
// south-east or south-west of x, so the two bearings put the reversal just left or just right of
// 180 degrees; either way it costs 1000.
TEST(RouteSearch, TurningBackAtTwoExitsCostsTheSameOnEitherSide) {
  struct Case {
    double p_lon_offset;
    float dead_end_m;
    std::vector<uint32_t> path;  // x = 0, p = 1, t = 2
    double cost;
  };
  const Case cases[] = {
      {0.0005, 600.0f, {0, 1}, 200.0 + 1000.0},  // the U-turn at x is cheaper than the dead end
      {-0.0005, 600.0f, {0, 1}, 200.0 + 1000.0},
      {0.0005, 400.0f, {0, 2, 0, 1}, 1000.0},    // out to the dead end and back, straight on at x
      {-0.0005, 400.0f, {0, 2, 0, 1}, 1000.0},
  };
  std::vector<double> bearing_only;
  for (const Case& c : cases) {
    Map m;
    const uint32_t x = m.node(kLat, kLon);
    const uint32_t p = m.node(kLat - 0.001, kLon + c.p_lon_offset);
    const uint32_t t = m.node(kLat + 0.001, kLon);
    m.edge(p, x, 200);
    m.edge(x, p, 200);
    m.edge(x, t, c.dead_end_m);
    m.edge(t, x, c.dead_end_m);
    m.forbid_pair(3, 2);  // t -> x -> t: irrelevant here; a pair selects the edge-state search
    const MappedGraph& g = m.open();
    const auto [plat, plon] = g.node_lat_lon(p);
    const auto [xlat, xlon] = g.node_lat_lon(x);
    bearing_only.push_back(turn_penalty(geo::initial_bearing_deg(plat, plon, xlat, xlon),
                                        geo::initial_bearing_deg(xlat, xlon, plat, plon), 2, false));

    const RouteResult r = find_route_with_approach(g, x, p, car_short(), kBudget, m.osm(p));
    ASSERT_TRUE(r.ok()) << c.p_lon_offset;
    EXPECT_EQ(r->path, c.path) << c.p_lon_offset << " " << c.dead_end_m;
    EXPECT_EQ(r->cost, c.cost) << c.p_lon_offset << " " << c.dead_end_m;
  }
  // The bearings alone price the two sides apart (rounding puts one side just past 180 degrees).
  EXPECT_EQ(std::min(bearing_only[0], bearing_only[1]), 0.0);
  EXPECT_GT(std::max(bearing_only[0], bearing_only[1]), 499.0);
}

// ---- Remaining-cost estimate ------------------------------------------------------------------

// S has two exits: to the end T (1.1 km north) and to a dead end W (111 m south). W leaves the
// queue before T exactly when cost(S->W) + h(W) < cost(S->T), so the number of steps shows on
// which side of cost(S->T) the estimate of W lies. S->T is made 0.2 % dearer or cheaper than
// cost(S->W) + h(W), with h computed here from its definition.
TEST(RouteSearch, EstimateDecidesTheQueueOrder) {
  const profile::EvProfile ev = profile::EvProfile::from_config(config::EvConfig{});
  profile::CarProfile by_time = profile::CarProfile::car_short();
  by_time.shortest = false;
  by_time.set_speed("motorway", 130.0f);
  const profile::RoutingProfile profiles[] = {ev, car_short(), by_time};
  for (const profile::RoutingProfile& p : profiles) {
    for (double margin : {1.002, 0.998}) {
      auto build = [&](Map& m, float length_t) {
        m.node(kLat, kLon);
        m.node(kLat + 0.01, kLon);
        m.node(kLat - 0.001, kLon);
        m.edge(0, 1, length_t);
        m.edge(0, 2, 150);
        m.forbid_pair(0, 0);
        return &m.open();
      };
      Map probe;
      const MappedGraph& pg = *build(probe, 1000);
      const double cost_w = profile::edge_cost(p, pg.edge(probe.file_edge(1)));
      const double cost_per_m_t = profile::edge_cost(p, pg.edge(probe.file_edge(0))) / 1000.0;
      const auto [wlat, wlon] = pg.node_lat_lon(2);
      const auto [tlat, tlon] = pg.node_lat_lon(1);
      const double d = geo::haversine_m(wlat, wlon, tlat, tlon);
      double h_w = d;
      if (const auto* e = std::get_if<profile::EvProfile>(&p)) {
        h_w = d * (0.08 * double{e->base_consumption_wh_per_km}) / 1000.0 +
              d * double{e->time_weight} / (double{e->max_speed_kmh} / 3.6);
      } else if (const auto* c = std::get_if<profile::CarProfile>(&p); !c->shortest) {
        h_w = d / (130.0 / 3.6);
      }
      const double f_w = cost_w + h_w;

      Map m;
      const MappedGraph& g = *build(m, static_cast<float>(f_w * margin / cost_per_m_t));
      const double cost_t = profile::edge_cost(p, g.edge(m.file_edge(0)));
      ASSERT_EQ(cost_t > f_w, margin > 1.0);  // the map is as intended
      for (Form f : {Form::kEdgeState, Form::kPreviousNode}) {
        const RouteResult r = run(f, g, 0, 1, p);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->steps, margin > 1.0 ? 3u : 2u) << form_name(f) << " margin " << margin;
      }
    }
  }
}

// ---- Approach ids and restrictions -------------------------------------------------------------

// P=0 -> S=1; S->A=2 (100) and S->B=3 (150); A->T=4 and B->T (100 each). Nodes a few metres
// apart so the estimate stays far below the costs.
struct Fork {
  Map m;
  uint32_t ps, sa, sb;
  Fork() {
    m.node(kLat - 0.00005, kLon);
    m.node(kLat, kLon);
    m.node(kLat + 0.00005, kLon + 0.00005);
    m.node(kLat + 0.00005, kLon - 0.00005);
    m.node(kLat + 0.0001, kLon);
    ps = m.edge(0, 1, 100);
    sa = m.edge(1, 2, 100);
    sb = m.edge(1, 3, 150);
    m.edge(2, 4, 100);
    m.edge(3, 4, 100);
  }
};
const std::vector<uint32_t> kViaA{1, 2, 4};
const std::vector<uint32_t> kViaB{1, 3, 4};

TEST(RouteSearch, EdgeStateApproachEdgeAndRestrictionPair) {
  Fork f;
  f.m.forbid_pair(f.ps, f.sa);  // arriving from P, S->A is forbidden
  const MappedGraph& g = f.m.open();
  const RouteResult from_p = find_route_with_approach(g, 1, 4, car_short(), kBudget, f.m.osm(0));
  ASSERT_TRUE(from_p.ok());
  EXPECT_EQ(from_p->path, kViaB);
  const RouteResult no_approach = find_route_with_approach(g, 1, 4, car_short(), kBudget, std::nullopt);
  ASSERT_TRUE(no_approach.ok());
  EXPECT_EQ(no_approach->path, kViaA);
  EXPECT_EQ(no_approach->cost, 200.0);
  // An id that is no in-edge source gives no entering edge, so the pair does not apply.
  const RouteResult stranger = find_route_with_approach(g, 1, 4, car_short(), kBudget, 777);
  ASSERT_TRUE(stranger.ok());
  EXPECT_EQ(stranger->path, kViaA);
}

TEST(RouteSearch, ApproachIdStartsTheRestrictionTriplesInBothRestrictedForms) {
  struct Case {
    bool with_pair;                   // a pair elsewhere selects the edge-state search
    std::optional<int64_t> approach;  // nullopt, P's id, or an id of no node
    int64_t triple_first;             // first id of the triple (·, S, A)
    std::vector<uint32_t> path;
  };
  const int64_t p_id = 1000, stranger = 777;
  const Case cases[] = {
      {true, p_id, p_id, kViaB},              // entering edge from P: triple (P, S, A)
      {true, stranger, stranger, kViaB},      // no entering edge: triple tested with the approach id
      {true, std::nullopt, p_id, kViaA},      // no approach: nothing to test at the start
      {true, std::nullopt, kNoPreviousOsmId, kViaA},
      {false, p_id, p_id, kViaB},             // previous-node search: state (P, S)
      {false, stranger, stranger, kViaB},
      {false, std::nullopt, p_id, kViaA},
      {false, std::nullopt, kNoPreviousOsmId, kViaB},  // the "no previous node" id is tested too
  };
  for (const Case& c : cases) {
    Fork f;
    f.m.forbid_triple(c.triple_first, f.m.osm(1), f.m.osm(2));
    if (c.with_pair) f.m.forbid_pair(f.sb, f.sb);
    const MappedGraph& g = f.m.open();
    const RouteResult r = find_route_with_approach(g, 1, 4, car_short(), kBudget, c.approach);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->path, c.path) << c.with_pair << " " << c.approach.value_or(-1) << " " << c.triple_first;
  }
}

TEST(RouteSearch, TriplesInsideTheRouteAreRespected) {
  Fork f;
  f.m.forbid_triple(f.m.osm(1), f.m.osm(2), f.m.osm(4));  // S -> A -> T forbidden
  const MappedGraph& g = f.m.open();
  for (Form form : {Form::kEdgeState, Form::kPreviousNode}) {
    const RouteResult r = run(form, g, 1, 4, car_short());
    ASSERT_TRUE(r.ok()) << form_name(form);
    EXPECT_EQ(r->path, kViaB) << form_name(form);
    EXPECT_EQ(r->cost, 250.0) << form_name(form);
  }
  const RouteResult r = run(Form::kBidirectional, g, 1, 4, car_short());  // knows no restrictions
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->path, kViaA);
}

TEST(RouteSearch, ARouteThroughTheStartAgainKeepsItsLoop) {
  // Arriving from P, S->T is forbidden; the way round is S->L->S->T. The path must hold the
  // loop that the cost paid for.
  for (bool pair : {true, false}) {
    Map m;
    m.nodes(4);  // P S L T
    const uint32_t ps = m.edge(0, 1, 100);
    const uint32_t st = m.edge(1, 3, 100);
    m.edge(1, 2, 50);
    m.edge(2, 1, 50);
    if (pair)
      m.forbid_pair(ps, st);
    else
      m.forbid_triple(m.osm(0), m.osm(1), m.osm(3));
    const MappedGraph& g = m.open();
    const RouteResult r = find_route_with_approach(g, 1, 3, car_short(), kBudget, m.osm(0));
    ASSERT_TRUE(r.ok()) << pair;
    EXPECT_EQ(r->path, (std::vector<uint32_t>{1, 2, 1, 3})) << pair;
    EXPECT_EQ(r->cost, 200.0) << pair;
  }
}

TEST(RouteSearch, FormFollowsTheGraphsRestrictions) {
  // The same fork three times: with a pair, with a triple only, without restrictions. The
  // triple (P, S, A) changes the route only where a restricted form reads it.
  for (int kind = 0; kind < 3; ++kind) {
    Fork f;
    if (kind == 0) f.m.forbid_pair(f.ps, f.sa);
    if (kind <= 1) f.m.forbid_triple(f.m.osm(0), f.m.osm(1), f.m.osm(2));
    const MappedGraph& g = f.m.open();
    const RouteResult chosen = find_route_with_approach(g, 1, 4, car_short(), kBudget, f.m.osm(0));
    const RouteResult form = kind == 0   ? find_route_edge_states(g, 1, 4, car_short(), kBudget, f.m.osm(0))
                             : kind == 1 ? find_route_previous_node(g, 1, 4, car_short(), kBudget, f.m.osm(0))
                                         : find_route_bidirectional(g, 1, 4, car_short(), kBudget);
    ASSERT_TRUE(chosen.ok());
    ASSERT_TRUE(form.ok());
    EXPECT_EQ(chosen->path, form->path);
    EXPECT_EQ(chosen->cost, form->cost);
    EXPECT_EQ(chosen->steps, form->steps);
    EXPECT_EQ(chosen->path, kind == 2 ? kViaA : kViaB);
  }
}

// ---- Tie order of the previous-node search -------------------------------------------------------

TEST(RouteSearch, PreviousNodeTiesTakeTheLargerNodeFirst) {
  // S reaches T and X at equal cost (equal estimates). When T is the larger node it is taken
  // first and the search ends at step 2; when X is larger it is taken (and expanded) first.
  for (bool end_is_larger : {true, false}) {
    Map m;
    m.nodes(3);
    const uint32_t t = end_is_larger ? 2 : 1;
    const uint32_t x = end_is_larger ? 1 : 2;
    m.edge(0, x, 100);
    m.edge(0, t, 100);
    m.forbid_triple(1, 2, 3);
    const MappedGraph& g = m.open();
    const RouteResult r = find_route_with_approach(g, 0, t, car_short(), kBudget, std::nullopt);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->steps, end_is_larger ? 2u : 3u);
  }
}

TEST(RouteSearch, PreviousNodeTiesAtOneNodeTakeTheLargerPreviousIdFirst) {
  // T is reached over A and over B at equal cost: two states (A, T) and (B, T). The one with
  // the larger previous OSM id is taken first and gives the path.
  for (bool a_is_larger : {true, false}) {
    Map m;
    m.node();
    m.node(kLat, kLon, a_is_larger ? 9000 : 5000);  // A
    m.node(kLat, kLon, a_is_larger ? 5000 : 9000);  // B
    m.node();
    m.edge(0, 1, 100);
    m.edge(0, 2, 100);
    m.edge(1, 3, 100);
    m.edge(2, 3, 100);
    m.forbid_triple(1, 2, 3);
    const MappedGraph& g = m.open();
    const RouteResult r = find_route_with_approach(g, 0, 3, car_short(), kBudget, std::nullopt);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->path, (std::vector<uint32_t>{0, a_is_larger ? 1u : 2u, 3}));
  }
}

// ---- Bidirectional search: meeting, budget, post-meeting stop ----------------------------------

TEST(RouteSearch, BidirectionalReturnsTheMeetingPathWhenTheBudgetRunsOutAfterTheMeeting) {
  // S->T direct (1000) and S->A over five parallel edges of falling length: the forward queue
  // holds stale entries of A after the meeting at T.
  Map m;
  m.nodes(3);  // S T A
  m.edge(0, 1, 1000);
  for (int k = 0; k < 5; ++k) m.edge(0, 2, 100.0f - k);
  const MappedGraph& g = m.open();
  velor_testing::LogCapture capture;
  const RouteResult r = find_route_bidirectional(g, 0, 1, car_short(), 4);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->path, (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(r->cost, 1000.0);
  EXPECT_EQ(r->steps, 4u);
  EXPECT_EQ(router_events(capture), std::vector<std::string>{info("Route search hit step limit (4 steps)")});
}

TEST(RouteSearch, BidirectionalStopsAfterThePostMeetingEntries) {
  // The meeting at T (over the direct 10 km edge) comes at step 2; twenty nodes behind 65535
  // parallel edges each, of falling length, keep more than 1200000 cheaper entries queued.
  Map m(3);
  m.nodes(22);  // S T A1..A20
  m.def().long_lengths = {10000000.0f};
  EdgeDef direct;
  direct.raw_length = 0;
  direct.long_flag = true;
  m.edge(0, 1, 0, direct);
  EdgeDef parallel;
  for (uint32_t a = 2; a < 22; ++a) {
    for (uint32_t k = 0; k < 65535; ++k) {
      parallel.raw_length = static_cast<uint16_t>(65535 - k);
      m.edge(0, a, 0, parallel);
    }
  }
  const MappedGraph& g = m.open();
  velor_testing::LogCapture capture;
  const RouteResult r = find_route_bidirectional(g, 0, 1, car_short(), 30000000);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->path, (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(r->cost, 10000000.0);
  EXPECT_EQ(r->steps, 2u + kPostMeetingEntries + 1);
  EXPECT_EQ(router_events(capture),
            std::vector<std::string>{info(
                "Bidirectional A*: stopping after 1200000 post-meeting expansions (best cost 10000000.0)")});
}

// ---- Damaged data ---------------------------------------------------------------------------------

// A car profile whose factors a caller set carelessly: negative for motorways, NaN for primary
// roads. At 30 km/h (no speed table) an edge costs 0.12 s per metre times the factor.
profile::RoutingProfile careless_car() {
  profile::CarProfile car = profile::CarProfile::car_short();
  car.shortest = false;
  car.set_factor("motorway", -1.0f);
  car.set_factor("primary", std::numeric_limits<float>::quiet_NaN());
  return car;
}
constexpr uint8_t kMotorway = 0;
constexpr uint8_t kPrimary = 4;

TEST(RouteSearch, PredecessorCycleIsNoRouteNotAHang) {
  // Negative costs on A <-> B close a predecessor cycle in the forward half while the halves
  // meet at B: S->A 1.2, A->B and B->A -12, B->T 6.
  Map m;
  m.nodes(4);  // S T A B
  EdgeDef motorway;
  motorway.road_class = kMotorway;
  m.edge(0, 2, 10);
  m.edge(2, 3, 100, motorway);
  m.edge(3, 2, 100, motorway);
  m.edge(3, 1, 50);
  const MappedGraph& g = m.open();
  const RouteResult r = find_route_bidirectional(g, 0, 1, careless_car(), kBudget);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), RouteFindError::no_route());
  // The previous-node search chases the negative cycle until the budget ends.
  const RouteResult limited = run(Form::kPreviousNode, g, 0, 1, careless_car(), 5000);
  ASSERT_FALSE(limited.ok());
  EXPECT_EQ(limited.error(), RouteFindError::step_limit(5000));
  // The edge-state search prices turning back at B (two exits), which closes no negative cycle
  // there; around a triangle A -> B -> C -> A it chases the cycle too.
  const RouteResult priced = run(Form::kEdgeState, g, 0, 1, careless_car(), 5000);
  ASSERT_TRUE(priced.ok());
  EXPECT_EQ(priced->path, (std::vector<uint32_t>{0, 2, 3, 1}));
  Map triangle;
  triangle.nodes(5);  // S T A B C
  triangle.edge(0, 2, 10);
  triangle.edge(2, 3, 100, motorway);
  triangle.edge(3, 4, 100, motorway);
  triangle.edge(4, 2, 100, motorway);
  triangle.edge(3, 1, 50);
  const RouteResult cycling = run(Form::kEdgeState, triangle.open(), 0, 1, careless_car(), 5000);
  ASSERT_FALSE(cycling.ok());
  EXPECT_EQ(cycling.error(), RouteFindError::step_limit(5000));
}

TEST(RouteSearch, NaNCostsAreNeverUsedAndNaNCoordinatesDoNotBreakTheSearch) {
  Map m;
  m.nodes(4);
  EdgeDef primary;
  primary.road_class = kPrimary;
  m.edge(0, 3, 10, primary);  // a direct edge of NaN cost
  m.edge(0, 1, 100);
  m.edge(1, 2, 100);
  m.edge(2, 3, 100);
  m.open();
  velor_testing::set_f32(m.file(), m.file().node_offset(1), std::numeric_limits<float>::quiet_NaN());  // latitude of node 1
  const MappedGraph& g = m.open_file();
  ASSERT_TRUE(std::isnan(g.node_lat_lon(1).first));
  for (Form f : kForms) {
    const RouteResult r = run(f, g, 0, 3, careless_car());
    ASSERT_TRUE(r.ok()) << form_name(f);
    EXPECT_EQ(r->path, (std::vector<uint32_t>{0, 1, 2, 3})) << form_name(f);
    EXPECT_FALSE(std::isnan(r->cost)) << form_name(f);
    EXPECT_NEAR(r->cost, 36.0, 1e-4) << form_name(f);
  }
}

}  // namespace
}  // namespace zephrun_routing::router

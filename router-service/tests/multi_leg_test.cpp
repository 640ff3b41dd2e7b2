/*
 * Tests how route legs are joined into one multi-leg route. It covers the junction rule of
 * append_path and append_osm, route_multi_leg on a five-node line map and on a crossroads with a
 * turn restriction at the via, and join_legs fed by scripted leg results. The MultiLegTest fixture
 * loads a spine context from a generated graph and clears the log capture. Its events() helper
 * reads back only the multi-leg log lines, with their prefix stripped. Joined results are compared
 * against single legs from plan_route_extras_with_hints, called with the same step limit, profile
 * and trailing 0.0 argument.
 */
#include "velor_router/multi_leg.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "spine_overlay/stitch.hpp"
#include "velor_testing/log_capture.hpp"
#include "velor_testing/spine_fixture.hpp"
#include "zephrun_routing/graph_writer.hpp"

namespace {

using velor_router::grpc_service::append_osm;
using velor_router::grpc_service::append_path;
using velor_router::grpc_service::join_legs;
using velor_router::grpc_service::MultiLegRoute;
using velor_router::grpc_service::route_multi_leg;
using velor_router::grpc_service::RoutePoint;
using velor_router::spine::SpineRoutingContext;
using velor_router::spine_plan::DistanceRouteResult;
using zephrun_routing::graph::EdgeDef;
using zephrun_routing::graph::GraphDef;
using zephrun_routing::Error;
using zephrun_routing::Result;
using zephrun_routing::profile::CarProfile;
using zephrun_routing::profile::RoutingProfile;

// A point without a node hint: the leg event prints it as node=None and the path event as "(no
// hint)".
constexpr std::optional<uint32_t> kNoHint = std::nullopt;
// events() keeps only lines starting with this prefix and strips it, so lines from other targets,
// such as the graph reader, are dropped.
constexpr const char* kEvent = " INFO velor_router::grpc_service: ";

// ---- Junction rule -----------------------------------------------------------------------------

TEST(JunctionRuleTest, SkipsThePiecesFirstElementOnlyWhereItRepeatsTheListsLast) {
  struct Case {
    const char* name;
    std::vector<uint32_t> list, piece, expected;
  };
  // Only the piece's first element is compared, and only with the list's last. {1,2}+{2,3} gives
  // {1,2,3}, {1,2}+{3,2} keeps all four values, and in {2,2,3} only the first 2 is dropped.
  const std::vector<Case> cases = {
      {"empty list", {}, {4, 5}, {4, 5}},
      {"empty piece", {1, 2}, {}, {1, 2}},
      {"both empty", {}, {}, {}},
      {"piece starts at the list's end", {1, 2}, {2, 3}, {1, 2, 3}},
      {"piece starts elsewhere", {1, 2}, {3, 2}, {1, 2, 3, 2}},
      {"piece is the junction alone", {1, 2}, {2}, {1, 2}},
      {"junction repeated in the piece", {1, 2}, {2, 2, 3}, {1, 2, 2, 3}},
      {"piece ends at the list's end", {1, 2}, {1, 2}, {1, 2, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // append_path changes its first argument in place, so each case works on a copy of the list.
    std::vector<uint32_t> nodes = c.list;
    append_path(nodes, c.piece);
    EXPECT_EQ(nodes, c.expected);

    // The OSM-id lists follow the same rule on their own elements.
    std::vector<int64_t> ids(c.list.begin(), c.list.end());
    const std::vector<int64_t> piece(c.piece.begin(), c.piece.end());
    append_osm(ids, piece);
    EXPECT_EQ(ids, std::vector<int64_t>(c.expected.begin(), c.expected.end()));
  }
}

// ---- Routing on a small map --------------------------------------------------------------------
//
//   0 --100-- 1 --100-- 2 --100-- 3 --100-- 4      along 48° N from 11.000° E, 0.001° apart;
//                                                  OSM ids 1000..1004; the skeleton holds 0 and 4
//
// Every trip is far below 80 km, so each leg runs the spine route and the direct search; on a line
// both give the same path.

GraphDef line_map() {
  GraphDef def;
  // Node i lies at 11.0 + 0.001·i degrees east and has OSM id 1000 + i.
  for (uint32_t i = 0; i < 5; ++i) def.nodes.push_back({48.0f, 11.0f + 0.001f * static_cast<float>(i), 1000 + i});
  // Each road is two directed edges, the second with source and target swapped. At 36 km/h (10
  // m/s), each 100 m edge takes 10 s.
  for (uint32_t i = 0; i + 1 < 5; ++i) {
    EdgeDef e;
    e.source = i;
    e.target = i + 1;
    e.length_m = 100.0f;
    e.maxspeed_kmh = 36;
    def.edges.push_back(e);
    std::swap(e.source, e.target);
    def.edges.push_back(e);
  }
  return def;
}

class MultiLegTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal ASSERT here ends SetUp, and gtest then skips the test body.
    auto loaded = velor_testing::load_spine_context(line_map(), {{48.0f, 11.002f, {0, 4}}});
    ASSERT_TRUE(loaded.ok()) << loaded.error().alternate();
    context_.emplace(std::move(loaded).value());
    // Without this, the progress lines from loading would sit in log_ before any routing event.
    log_.clear();  // the graph reader logs its progress
  }

  // The events of the multi-leg target, without timestamps.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (std::string& e : log_.events())
      if (e.starts_with(kEvent)) out.push_back(e.substr(std::string(kEvent).size()));
    return out;
  }

  // One leg by the routing entry itself, for comparing sums with.
  DistanceRouteResult leg(const RoutePoint& from, const RoutePoint& to) {
    // On an error this records a failure and returns an empty result, so the caller's comparisons
    // fail instead of reading a missing value.
    auto r = velor_router::spine_plan::plan_route_extras_with_hints(
        profile_, velor_router::grpc_service::kLegMaxSteps, &*context_, from.node_hint, to.node_hint, from.latitude,
        from.longitude, to.latitude, to.longitude, 0.0);
    EXPECT_TRUE(r.ok()) << r.error().display();
    return r.ok() ? std::move(r).value() : DistanceRouteResult{};
  }

  Result<MultiLegRoute> route(const RoutePoint& start, const std::vector<RoutePoint>& vias, double end_lat,
                              double end_lon) {
    // No cancel token is passed, unlike the direct call in ACancelledRouteStopsBeforeItsFirstLeg.
    return route_multi_leg(&*context_, start, vias, profile_, 0.0, end_lat, end_lon);
  }

  const RoutingProfile profile_ = CarProfile::car_short();
  velor_testing::LogCapture log_;
  std::optional<SpineRoutingContext> context_;
};

// The start and via carry hints to nodes 0 and 2. The end is given by coordinates only, because
// the route's end takes no hint.
const RoutePoint kAtNode0{48.0, 11.0, 0u};
const RoutePoint kAtNode2{48.0, 11.002, 2u};
constexpr double kNode4Lat = 48.0, kNode4Lon = 11.004;

TEST_F(MultiLegTest, WithoutViasRoutesOneLeg) {
  const auto r = route(kAtNode0, {}, kNode4Lat, kNode4Lon);
  ASSERT_TRUE(r.ok()) << r.error().display();
  const DistanceRouteResult alone = leg(kAtNode0, {kNode4Lat, kNode4Lon, kNoHint});
  log_.clear();

  EXPECT_EQ(r->route.nodes, (std::vector<uint32_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(r->route.osm_ids, (std::vector<int64_t>{1000, 1001, 1002, 1003, 1004}));
  EXPECT_EQ(r->route.distance_m, 400.0);
  EXPECT_EQ(r->route.cost, alone.cost);
  EXPECT_EQ(r->route.energy_wh, alone.energy_wh);
  EXPECT_EQ(r->route.time_s, alone.time_s);
  // One leg gives one leg end: 4 edges of 100 m make 400 m.
  EXPECT_EQ(r->leg_end_distances_m, std::vector<double>{400.0});
}

TEST_F(MultiLegTest, LogsEveryLegAndItsPathEnds) {
  const auto r = route(kAtNode0, {{48.0, 11.002, kNoHint}}, kNode4Lat, kNode4Lon);
  ASSERT_TRUE(r.ok()) << r.error().display();
  // 200 m at 36 km/h (10 m/s) per leg under the shortest-distance car profile.
  ASSERT_EQ(r->route.time_s, leg(kAtNode0, kAtNode2).time_s * 2.0);
  ASSERT_EQ(r->route.time_s, 40.0);
  // The hinted start prints node=Some(0) and its path end ✓match. The unhinted via and end print
  // node=None and "(no hint)".
  EXPECT_EQ(events(), (std::vector<std::string>{
                          "  leg 0: (48.0000,11.0000)[node=Some(0)]\u2192(48.0000,11.0020)[node=None] = 0.2 km, 0 Wh, 20s",
                          "    path: 3 nodes, first=0 (48.00000,11.00000) \u2713match, last=2 (48.00000,11.00200) (no hint)",
                          "  leg 1: (48.0000,11.0020)[node=None]\u2192(48.0000,11.0040)[node=None] = 0.2 km, 0 Wh, 20s",
                          "    path: 3 nodes, first=2 (48.00000,11.00200) (no hint), last=4 (48.00000,11.00400) (no hint)",
                      }));
}

TEST_F(MultiLegTest, LegsMeetingAtTheViaJoinItOnce) {
  // Runs once with the via hinted to node 2 and once snapped from its coordinates. Both must give
  // the same join.
  for (const RoutePoint& via : {kAtNode2, RoutePoint{48.0, 11.002, kNoHint}}) {
    SCOPED_TRACE(via.node_hint ? "via with hint" : "via snapped");
    const auto r = route(kAtNode0, {via}, kNode4Lat, kNode4Lon);
    ASSERT_TRUE(r.ok()) << r.error().display();
    const DistanceRouteResult first = leg(kAtNode0, via);
    const DistanceRouteResult second = leg(via, {kNode4Lat, kNode4Lon, kNoHint});
    ASSERT_EQ(first.nodes, (std::vector<uint32_t>{0, 1, 2}));
    ASSERT_EQ(second.nodes, (std::vector<uint32_t>{2, 3, 4}));

    // Both legs contain node 2. The join keeps it once, so the route has five nodes and not six.
    EXPECT_EQ(r->route.nodes, (std::vector<uint32_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(r->route.osm_ids, (std::vector<int64_t>{1000, 1001, 1002, 1003, 1004}));
    EXPECT_EQ(r->route.distance_m, first.distance_m + second.distance_m);
    EXPECT_EQ(r->route.cost, first.cost + second.cost);
    EXPECT_EQ(r->route.time_s, first.time_s + second.time_s);
    // Leg ends are cumulative distances: 200 after the first leg, 400 after the second.
    EXPECT_EQ(r->leg_end_distances_m, (std::vector<double>{200.0, 400.0}));
  }
}

TEST_F(MultiLegTest, ErrorInTheLastLegIsTheWholeResult) {
  // The end at (10, 10) is far from every map node, so the second leg fails after the first one
  // succeeded.
  const auto r = route(kAtNode0, {kAtNode2}, 10.0, 10.0);
  ASSERT_FALSE(r.ok());
  // The failing leg's error is returned as it stands, with no extra cause added by the join.
  EXPECT_EQ(r.error().display(), "spine-first: no routable global-graph node within 5000 m of end");
  EXPECT_TRUE(r.error().causes().empty());
  // The first leg was routed (and logged) before the second failed.
  EXPECT_EQ(events().size(), 2u);
}

TEST_F(MultiLegTest, ACancelledRouteStopsBeforeItsFirstLeg) {
  std::atomic<bool> cancelled{true};
  // The token is already set before the call, so no leg is routed and nothing is logged.
  const auto r = route_multi_leg(&*context_, kAtNode0, std::vector<RoutePoint>{kAtNode2}, profile_, 0.0, kNode4Lat,
                                 kNode4Lon, zephrun_routing::CancelToken(cancelled));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), zephrun_routing::kCancelledText);
  EXPECT_TRUE(events().empty());
}

TEST_F(MultiLegTest, WithoutContextFailsAtTheFirstLeg) {
  // Without a context, the first leg fails and its error becomes the result.
  const auto r = route_multi_leg(nullptr, kAtNode0, std::vector<RoutePoint>{kAtNode2}, profile_, 0.0, kNode4Lat,
                                 kNode4Lon);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "no spine routing context loaded (--spine-global-graph + --spine-overlay required)");
  EXPECT_TRUE(events().empty());
}

// ---- Turn restrictions at a via ---------------------------------------------------------------
//
//              N(3) --100-- NE(4)
//               |150          |100
//   W(1) --100-- V(0) --100-- E(2)            two-way roads; OSM id 2000 + index
//
// From W through the via V to N. The second leg on its own drives V -> N; after the first leg that
// is the left turn W -> V -> N, which the map forbids. Entering V from W, the second leg goes round
// the block, V -> E -> NE -> N (300 m); turning back at E for V -> N would be 350 m.
constexpr uint32_t kV = 0, kW = 1, kE = 2, kN = 3, kNE = 4;

struct ViaMap {
  GraphDef def;
  // Returns the new edge's index in def.edges, which build_graph may later reorder.
  uint32_t edge(uint32_t u, uint32_t v, float length_m) {
    EdgeDef e;
    e.source = u;
    e.target = v;
    e.length_m = length_m;
    def.edges.push_back(e);
    return static_cast<uint32_t>(def.edges.size() - 1);
  }
  // Adds a two-way road as two directed edges of equal length.
  void road(uint32_t u, uint32_t v, float length_m) {
    edge(u, v, length_m);
    edge(v, u, length_m);
  }
};

// kPair forbids an edge pair of the built graph, kTriple forbids a node triple by OSM ids, and
// kBoth sets both.
enum class Restriction { kNone, kPair, kTriple, kBoth };

// `with_way_round`: the roads V - E - NE - N exist.
SpineRoutingContext via_map_context(Restriction restriction, bool with_way_round = true) {
  ViaMap m;
  // The list order matches kV, kW, kE, kN and kNE, and OSM ids are 2000 + index.
  m.def.nodes = {{48.0f, 11.0f, 2000}, {48.0f, 10.999f, 2001}, {48.0f, 11.001f, 2002}, {48.001f, 11.0f, 2003},
                 {48.001f, 11.001f, 2004}};
  const uint32_t w_to_v = m.edge(kW, kV, 100.0f);
  m.edge(kV, kW, 100.0f);
  const uint32_t v_to_n = m.edge(kV, kN, 150.0f);
  m.edge(kN, kV, 150.0f);
  if (with_way_round) {
    m.road(kV, kE, 100.0f);
    m.road(kE, kNE, 100.0f);
    m.road(kNE, kN, 100.0f);
  }
  if (restriction == Restriction::kPair || restriction == Restriction::kBoth) {
    // Restriction pairs refer to edge indices of the built layout, not to def.edges order. The
    // graph is therefore built first, and w_to_v and v_to_n are mapped through edge_index.
    const zephrun_routing::graph::GraphFile layout = zephrun_routing::graph::build_graph(m.def);
    m.def.restriction_pairs = {{layout.edge_index[w_to_v], layout.edge_index[v_to_n]}};
  }
  if (restriction == Restriction::kTriple || restriction == Restriction::kBoth)
    m.def.restriction_triples = {{2001, 2000, 2003}};
  // A single skeleton entry listing all five nodes.
  auto loaded = velor_testing::load_spine_context(m.def, {{48.0005f, 11.0f, {kV, kW, kE, kN, kNE}}});
  EXPECT_TRUE(loaded.ok()) << loaded.error().alternate();
  return std::move(loaded).value();
}

// The node's coordinates without a hint, so the router snaps to the point itself.
RoutePoint at_node(const SpineRoutingContext& context, uint32_t node) {
  const auto [lat, lon] = context.graph.node_lat_lon(node);
  return {lat, lon, kNoHint};
}

TEST(MultiLegViaTest, JoinedPathObeysTheTurnRestrictionsAtTheVia) {
  struct Case {
    const char* name;
    Restriction restriction;
    std::vector<uint32_t> expected;
  };
  // Without a restriction, the second leg turns straight into N. With any kind of restriction, it
  // goes round the block.
  const std::vector<Case> cases = {
      {"no restriction: the leg as on its own", Restriction::kNone, {kW, kV, kN}},
      {"restriction pair (edge-state search)", Restriction::kPair, {kW, kV, kE, kNE, kN}},
      {"OSM triple only (previous-node search)", Restriction::kTriple, {kW, kV, kE, kNE, kN}},
      {"pair and triple", Restriction::kBoth, {kW, kV, kE, kNE, kN}},
  };
  const RoutingProfile profile = CarProfile::car_short();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SpineRoutingContext context = via_map_context(c.restriction);
    const std::vector<RoutePoint> vias = {at_node(context, kV)};
    const RoutePoint end = at_node(context, kN);
    const auto r = route_multi_leg(&context, at_node(context, kW), vias, profile, 0.0, end.latitude, end.longitude);
    ASSERT_TRUE(r.ok()) << r.error().alternate();
    EXPECT_EQ(r->route.nodes, c.expected);
    // Checks every consecutive node triple of the joined path, including the one across the via.
    for (size_t i = 2; i < r->route.nodes.size(); ++i) {
      EXPECT_TRUE(spine_overlay::stitch::turn_allowed(context.graph, r->route.nodes[i - 2], r->route.nodes[i - 1],
                                                      r->route.nodes[i]))
          << "at " << i;
    }
    // The legs' own distances, the second one the way round the block.
    EXPECT_EQ(r->leg_end_distances_m,
              (std::vector<double>{100.0, c.restriction == Restriction::kNone ? 250.0 : 400.0}));
    // The route's distance equals the last cumulative leg end.
    EXPECT_EQ(r->route.distance_m, r->leg_end_distances_m.back());
    EXPECT_EQ(r->route.osm_ids.size(), r->route.nodes.size());
  }
}

TEST(MultiLegViaTest, LegWithoutAWayRoundTheRestrictionStaysAsItWas) {
  // Only W - V - N: V -> N is the only way on, also after turning back at V and W.
  const SpineRoutingContext context = via_map_context(Restriction::kBoth, /*with_way_round=*/false);
  const std::vector<RoutePoint> vias = {at_node(context, kV)};
  const RoutePoint end = at_node(context, kN);
  const auto r = route_multi_leg(&context, at_node(context, kW), vias, CarProfile::car_short(), 0.0, end.latitude,
                                 end.longitude);
  ASSERT_TRUE(r.ok()) << r.error().alternate();
  // The restricted turn stays in the route, since only these two roads exist.
  EXPECT_EQ(r->route.nodes, (std::vector<uint32_t>{kW, kV, kN}));
}

// ---- Joining scripted legs ---------------------------------------------------------------------
//
// Legs that the routing entry does not produce (empty paths, paths that miss a hint, errors with
// causes) come from a script; the coordinates of the path event still come from the small map.

struct ScriptedLegs {
  // Each call returns the next result in order and records its endpoints. at() throws if there are
  // more calls than results.
  explicit ScriptedLegs(std::vector<Result<DistanceRouteResult>> r) : results(std::move(r)) {}

  std::vector<Result<DistanceRouteResult>> results;
  std::vector<std::pair<RoutePoint, RoutePoint>> calls;

  Result<DistanceRouteResult> operator()(const RoutePoint& from, const RoutePoint& to,
                                         const velor_router::spine_plan::LegOptions& /*options*/) {
    calls.emplace_back(from, to);
    return results.at(calls.size() - 1);
  }
};

DistanceRouteResult scripted(std::vector<uint32_t> nodes, double distance_m, double cost = 0.0,
                             double energy_wh = 0.0, double time_s = 0.0) {
  DistanceRouteResult r;
  // OSM ids follow line_map's 1000 + index, so osm_ids can be checked like nodes.
  for (uint32_t n : nodes) r.osm_ids.push_back(1000 + n);
  r.nodes = std::move(nodes);
  r.distance_m = distance_m;
  r.cost = cost;
  r.energy_wh = energy_wh;
  r.time_s = time_s;
  return r;
}

TEST_F(MultiLegTest, RoutesEachLegBetweenConsecutivePointsEndingWithoutHint) {
  ScriptedLegs legs{{scripted({0, 1}, 1.0), scripted({1, 2}, 1.0), scripted({2, 3}, 1.0)}};
  const std::vector<RoutePoint> vias = {{48.1, 11.1, 1u}, {48.2, 11.2, kNoHint}};
  // Three legs between start, two vias and end. The last leg's target is the end coordinates
  // without a hint.
  const auto r = join_legs(legs, &context_->graph, kAtNode0, vias, 48.3, 11.3);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(legs.calls.size(), 3u);
  auto same = [](const RoutePoint& a, const RoutePoint& b) {
    return a.latitude == b.latitude && a.longitude == b.longitude && a.node_hint == b.node_hint;
  };
  EXPECT_TRUE(same(legs.calls[0].first, kAtNode0));
  EXPECT_TRUE(same(legs.calls[0].second, vias[0]));
  EXPECT_TRUE(same(legs.calls[1].first, vias[0]));
  EXPECT_TRUE(same(legs.calls[1].second, vias[1]));
  EXPECT_TRUE(same(legs.calls[2].first, vias[1]));
  EXPECT_TRUE(same(legs.calls[2].second, RoutePoint{48.3, 11.3, kNoHint}));
}

TEST_F(MultiLegTest, EmptyLegPathAddsNothingButItsLegEnd) {
  // The middle leg has an empty path and negative energy. Its values still count in the sums.
  ScriptedLegs legs{{scripted({0, 1, 2}, 150.0, 7.0, 1.5, 15.0), scripted({}, 30.0, 3.0, -0.5, 5.0),
                     scripted({2, 3}, 20.0, 2.0, 1.0, 2.0)}};
  const std::vector<RoutePoint> vias = {kAtNode2, kAtNode2};
  const auto r = join_legs(legs, &context_->graph, kAtNode0, vias, 48.0, 11.003);
  ASSERT_TRUE(r.ok());

  // The empty leg adds no nodes, and the third leg's leading 2 is joined with the first leg's
  // trailing 2.
  EXPECT_EQ(r->route.nodes, (std::vector<uint32_t>{0, 1, 2, 3}));
  EXPECT_EQ(r->route.osm_ids, (std::vector<int64_t>{1000, 1001, 1002, 1003}));
  // The legs' own values, added in leg order (not measured on the joined path).
  EXPECT_EQ(r->route.distance_m, 200.0);
  EXPECT_EQ(r->route.cost, 12.0);
  EXPECT_EQ(r->route.energy_wh, 2.0);
  EXPECT_EQ(r->route.time_s, 22.0);
  // The empty leg still gets its own leg end: 150+30 = 180.
  EXPECT_EQ(r->leg_end_distances_m, (std::vector<double>{150.0, 180.0, 200.0}));
  // Km is printed with one decimal: 150 m prints 0.1 and 30 m prints 0.0. Energy 1.5 prints 2 and
  // −0.5 prints −0. The empty leg logs no path line.
  EXPECT_EQ(events(), (std::vector<std::string>{
                          "  leg 0: (48.0000,11.0000)[node=Some(0)]\u2192(48.0000,11.0020)[node=Some(2)] = 0.1 km, 2 Wh, 15s",
                          "    path: 3 nodes, first=0 (48.00000,11.00000) \u2713match, last=2 (48.00000,11.00200) \u2713match",
                          "  leg 1: (48.0000,11.0020)[node=Some(2)]\u2192(48.0000,11.0020)[node=Some(2)] = 0.0 km, -0 Wh, 5s",
                          "  leg 2: (48.0000,11.0020)[node=Some(2)]\u2192(48.0000,11.0030)[node=None] = 0.0 km, 1 Wh, 2s",
                          "    path: 2 nodes, first=2 (48.00000,11.00200) \u2713match, last=3 (48.00000,11.00300) (no hint)",
                      }));
}

TEST_F(MultiLegTest, PathEventTellsAHintThatThePathMisses) {
  // The path starts at node 1 although the start asked for node 0, and ends at 3 instead of 4.
  ScriptedLegs legs{{scripted({1, 2, 3}, 200.0)}};
  const RoutePoint start{48.0, 11.0, 0u};
  const auto r = join_legs(legs, &context_->graph, start, {}, 48.0, 11.004);
  ASSERT_TRUE(r.ok());
  // The path is kept as the leg returned it, even though it misses both of the start's hints.
  EXPECT_EQ(r->route.nodes, (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(events(), (std::vector<std::string>{
                          "  leg 0: (48.0000,11.0000)[node=Some(0)]\u2192(48.0000,11.0040)[node=None] = 0.2 km, 0 Wh, 0s",
                          "    path: 3 nodes, first=1 (48.00000,11.00100) \u2717MISMATCH, last=3 (48.00000,11.00300) (no hint)",
                      }));

  // Clears the first join's events so the second one is checked alone.
  log_.clear();
  ScriptedLegs to_via{{scripted({0, 1, 2}, 200.0), scripted({2, 3, 4}, 200.0)}};
  // The via hints node 3, but the legs meet at node 2. Both sides of the junction report
  // ✗MISMATCH.
  const std::vector<RoutePoint> vias = {{48.0, 11.003, 3u}};
  ASSERT_TRUE(join_legs(to_via, &context_->graph, start, vias, 48.0, 11.004).ok());
  const auto lines = events();
  // Leg line, path line, leg line, path line.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "    path: 3 nodes, first=0 (48.00000,11.00000) \u2713match, last=2 (48.00000,11.00200) \u2717MISMATCH");
  EXPECT_EQ(lines[3], "    path: 3 nodes, first=2 (48.00000,11.00200) \u2717MISMATCH, last=4 (48.00000,11.00400) (no hint)");
}

TEST_F(MultiLegTest, LegEventRoundsLikePrintf) {
  // 1250 m is 1.25 km exactly: the tie goes to the even digit. 1.35 lies above its decimal text.
  ScriptedLegs legs{{scripted({0}, 1250.0, 0.0, 2.5, 3.5), scripted({0}, 1350.0, 0.0, 1e6 + 0.49, 0.5)}};
  // Longitude 179.99995 prints 180.0000 at four decimals, and latitude −0.00005 prints −0.0001.
  const std::vector<RoutePoint> vias = {{-0.00005, 179.99995, 7u}};
  // With no graph passed, only the two leg lines are logged.
  ASSERT_TRUE(join_legs(legs, nullptr, {47.12345, -8.5, kNoHint}, vias, 47.000049, 8.0).ok());
  EXPECT_EQ(events(), (std::vector<std::string>{
                          "  leg 0: (47.1234,-8.5000)[node=None]\u2192(-0.0001,180.0000)[node=Some(7)] = 1.2 km, 2 Wh, 4s",
                          "  leg 1: (-0.0001,180.0000)[node=Some(7)]\u2192(47.0000,8.0000)[node=None] = 1.4 km, 1000000 Wh, 0s",
                      }));
}

TEST_F(MultiLegTest, LegErrorIsReturnedInItsAlternateFormAndDiscardsEarlierLegs) {
  // An error wrapped in context. Its display shows the context, then the message.
  ScriptedLegs legs{{scripted({0, 1, 2}, 200.0), Error("no route").context("A* skeleton\u2192end")}};
  const auto r = join_legs(legs, &context_->graph, kAtNode0, std::vector<RoutePoint>{kAtNode2}, 48.0, 11.004);
  ASSERT_FALSE(r.ok());
  // The earlier successful leg is discarded: the result is the error alone.
  EXPECT_EQ(r.error().display(), "A* skeleton\u2192end: no route");
  // The failing second leg was still called, after the first succeeded.
  EXPECT_EQ(legs.calls.size(), 2u);
}

}  // namespace

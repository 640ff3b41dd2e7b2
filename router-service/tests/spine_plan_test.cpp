#include "velor_router/spine_plan.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "spine_overlay/spine_route.hpp"
#include "velor_router/multi_leg.hpp"
#include "spine_overlay/stitch.hpp"
#include "velor_testing/graph_fixture.hpp"
#include "velor_testing/log_capture.hpp"
#include "velor_testing/spine_fixture.hpp"
#include "spine_overlay/overlay_writer.hpp"
#include "zephrun_routing/geo.hpp"
#include "zephrun_routing/router.hpp"

namespace {

using velor_router::spine::SpineRoutingContext;
using velor_router::spine_plan::DistanceRouteResult;
using velor_router::spine_plan::plan_route_extras_with_hints;
using zephrun_routing::graph::EdgeDef;
using zephrun_routing::graph::GraphDef;
using zephrun_routing::graph::NodeDef;
using zephrun_routing::graph::MappedGraph;
using spine_overlay::overlay::OverlayClusterDef;
using velor_testing::TempFile;
using zephrun_routing::Result;
using zephrun_routing::profile::CarProfile;
using zephrun_routing::profile::EvProfile;
using zephrun_routing::profile::RoutingProfile;
using zephrun_routing::router::RouteFindError;

constexpr uint64_t kCallerSteps = 30000000;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::optional<uint32_t> kNoHint = std::nullopt;
const std::string kNoContext = "no spine routing context loaded (--spine-global-graph + --spine-overlay required)";
const std::string kNoStartNode = "spine-first: no routable global-graph node within 5000 m of start";
const std::string kNoEndNode = "spine-first: no routable global-graph node within 5000 m of end";

RoutingProfile car() { return CarProfile::car_short(); }
RoutingProfile ev() { return EvProfile::from_config(zephrun_routing::config::EvConfig{}); }

void add_road(GraphDef& def, uint32_t a, uint32_t b, float length_m) {
  EdgeDef e;
  e.source = a;
  e.target = b;
  e.length_m = length_m;
  def.edges.push_back(e);
  std::swap(e.source, e.target);
  def.edges.push_back(e);
}

// The context behind a pointer, so that a case can also stand for "no context".
std::unique_ptr<SpineRoutingContext> load_context(const GraphDef& graph, spine_overlay::overlay::OverlayDef overlay) {
  auto context = velor_testing::load_spine_context(graph, std::move(overlay));
  if (!context) {
    ADD_FAILURE() << context.error().alternate();
    return nullptr;
  }
  return std::make_unique<SpineRoutingContext>(std::move(context).value());
}
std::unique_ptr<SpineRoutingContext> load_context(const GraphDef& graph, std::vector<OverlayClusterDef> clusters) {
  spine_overlay::overlay::OverlayDef overlay;
  overlay.clusters = std::move(clusters);
  return load_context(graph, std::move(overlay));
}

// A result as text, so that a table of cases can expect either a path or an error.
std::string path_text(const std::vector<uint32_t>& nodes) {
  std::string s = "nodes:";
  for (uint32_t n : nodes) s += " " + std::to_string(n);
  return s;
}
std::string describe(const Result<DistanceRouteResult>& r) {
  return r.ok() ? path_text(r->nodes) : "error: " + r.error().display();
}

// ---- The detour map ----------------------------------------------------------------------------
//
//   X(4)
//   |60
//   A(0) --80-- 1 --80-- 2 --80-- D(3)          5 (11 km north of A, no roads)
//
// The skeleton holds X and D. A route from A to D by the spine goes A→X (the nearest skeleton node)
// and X→A→1→2→D: [0, 4, 0, 1, 2, 3], 360 m. The direct route [0, 1, 2, 3] is 240 m.
constexpr uint32_t kA = 0, kD = 3, kX = 4, kIsolated = 5;
const std::vector<uint32_t> kDirectPath = {0, 1, 2, 3};
const std::vector<uint32_t> kSpinePath = {0, 4, 0, 1, 2, 3};

GraphDef detour_map() {
  GraphDef s;
  s.nodes = {{48.0f, 11.0f, 100}, {48.0f, 11.001f, 101},  {48.0f, 11.002f, 102},
             {48.0f, 11.003f, 103}, {48.0005f, 11.0f, 104}, {48.1f, 11.0f, 105}};
  add_road(s, 0, 1, 80.0f);
  add_road(s, 1, 2, 80.0f);
  add_road(s, 2, 3, 80.0f);
  add_road(s, 0, 4, 60.0f);
  return s;
}
// One cluster: the spine route exists. Two unlinked clusters: the macro search cannot connect them.
std::vector<OverlayClusterDef> one_cluster() { return {{48.0f, 11.0015f, {kX, kD}}}; }
std::vector<OverlayClusterDef> two_unlinked_clusters() { return {{48.0005f, 11.0f, {kX}}, {48.0f, 11.003f, {kD}}}; }
const std::string kUnlinked = "macro spine search could not connect clusters 0 -> 1";

std::pair<double, double> at(const SpineRoutingContext& c, uint32_t node) {
  const auto [lat, lon] = c.graph.node_lat_lon(node);
  return {lat, lon};
}

// ---- Trip length and choice --------------------------------------------------------------------

TEST(TripKmTest, IsTheGreatCircleInKilometres) {
  using velor_router::spine_plan::trip_km;
  EXPECT_EQ(trip_km(48.0, 11.0, 48.0, 11.0), 0.0);
  EXPECT_NEAR(trip_km(48.0, 11.0, 48.5, 12.0), zephrun_routing::geo::haversine_m(48.0, 11.0, 48.5, 12.0) / 1000.0,
              1e-9);
  // One degree of latitude on the 6371 km sphere.
  EXPECT_NEAR(trip_km(0.0, 0.0, 1.0, 0.0), 6371.0 * zephrun_routing::geo::kDegToRad, 1e-9);
}

TEST(ChooseRouteTest, DirectWinsOnlyWhenStrictlyCheaper) {
  auto route = [](uint32_t tag, double cost) {
    DistanceRouteResult r;
    r.nodes = {tag};
    r.cost = cost;
    return r;
  };
  constexpr uint32_t kSpine = 1, kDirect = 2;
  const double c = 500.0;
  struct Case {
    const char* name;
    std::optional<double> spine_cost;   // nothing: the spine attempt failed
    std::optional<double> direct_cost;  // nothing: the direct attempt failed
    std::optional<uint32_t> expected;   // nothing: the spine error
  };
  const std::vector<Case> cases = {
      {"both failed", std::nullopt, std::nullopt, std::nullopt},
      {"only spine", c, std::nullopt, kSpine},
      {"only direct", std::nullopt, c, kDirect},
      {"direct cheaper by one ulp", c, std::nextafter(c, 0.0), kDirect},
      {"equal cost", c, c, kSpine},
      {"direct dearer", c, c + 1.0, kSpine},
      {"spine cost NaN", kNaN, c, kSpine},
      {"direct cost NaN", c, kNaN, kSpine},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    Result<DistanceRouteResult> spine =
        t.spine_cost ? Result<DistanceRouteResult>(route(kSpine, *t.spine_cost))
                     : Result<DistanceRouteResult>(zephrun_routing::Error("spine failed"));
    std::optional<DistanceRouteResult> direct;
    if (t.direct_cost) direct = route(kDirect, *t.direct_cost);
    const auto chosen = velor_router::spine_plan::choose_route(std::move(spine), std::move(direct));
    if (t.expected) {
      ASSERT_TRUE(chosen.ok()) << chosen.error().display();
      EXPECT_EQ(chosen->nodes, std::vector<uint32_t>{*t.expected});
    } else {
      ASSERT_FALSE(chosen.ok());
      EXPECT_EQ(chosen.error().display(), "spine failed");
    }
  }
}

// ---- Routing -----------------------------------------------------------------------------------

TEST(PlanRouteTest, WithoutContextFailsBeforeAnythingElse) {
  const RoutingProfile profile = car();
  const double points[][4] = {{48.0, 11.0, 48.0, 11.003}, {48.0, 11.0, 48.0, 11.0}, {kNaN, kNaN, 10.0, 10.0}};
  for (const auto& p : points) {
    for (std::optional<uint32_t> hint : {std::optional<uint32_t>(), std::optional<uint32_t>(UINT32_MAX)}) {
      const auto r = plan_route_extras_with_hints(profile, kCallerSteps, nullptr, hint, hint, p[0], p[1], p[2], p[3], 0.0);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().display(), kNoContext);
    }
  }
}

TEST(PlanRouteTest, ShortTripKeepsTheCheaperDirectRouteWithItsOwnMeasures) {
  auto context = load_context(detour_map(), one_cluster());
  ASSERT_TRUE(context);
  const RoutingProfile profile = ev();
  const auto [a_lat, a_lon] = at(*context, kA);
  const auto [d_lat, d_lon] = at(*context, kD);

  const auto r =
      plan_route_extras_with_hints(profile, kCallerSteps, context.get(), kNoHint, kNoHint, a_lat, a_lon, d_lat, d_lon, 0.0);
  ASSERT_TRUE(r.ok()) << r.error().display();

  const auto search =
      zephrun_routing::router::find_route_with_approach(context->graph, kA, kD, profile, 2000000, std::nullopt);
  ASSERT_TRUE(search.ok());
  const auto spine = spine_overlay::try_spine_global_route(context->graph, context->overlay, profile, kA, kD, kCallerSteps);
  ASSERT_TRUE(spine.ok()) << spine.error().display();
  ASSERT_EQ(spine->nodes, kSpinePath);
  ASSERT_LT(search->cost, spine->cost);

  EXPECT_EQ(r->nodes, kDirectPath);
  EXPECT_EQ(r->osm_ids, (std::vector<int64_t>{100, 101, 102, 103}));
  EXPECT_EQ(r->distance_m, 240.0);
  EXPECT_EQ(r->cost, search->cost);
  EXPECT_EQ(r->energy_wh, spine_overlay::stitch::leg_energy_pub(context->graph, kDirectPath, profile));
  EXPECT_EQ(r->time_s, spine_overlay::stitch::leg_travel_time_pub(context->graph, kDirectPath, profile));
  EXPECT_LT(r->energy_wh, spine->energy_wh);
  EXPECT_LT(r->time_s, spine->time_s);
}

// A set cancel flag fails the route before its searches: the direct search of a short trip, which
// would succeed, is not made either.
TEST(PlanRouteTest, ACancelledRouteMakesNoSearch) {
  auto context = load_context(detour_map(), one_cluster());
  ASSERT_TRUE(context);
  const auto [a_lat, a_lon] = at(*context, kA);
  const auto [d_lat, d_lon] = at(*context, kD);
  std::atomic<bool> cancelled{true};
  for (const double end_lat : {d_lat, 49.0}) {
    SCOPED_TRACE(end_lat);
    const auto r = plan_route_extras_with_hints(ev(), kCallerSteps, context.get(), kA, kD, a_lat, a_lon, end_lat,
                                                d_lon, 0.0, zephrun_routing::CancelToken(cancelled));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), zephrun_routing::kCancelledText);
  }
}

TEST(PlanRouteTest, LongTripReturnsTheSpineRouteUnchanged) {
  auto context = load_context(detour_map(), one_cluster());
  ASSERT_TRUE(context);
  for (const RoutingProfile& profile : {car(), ev()}) {
    // The hinted ends are A and D; the coordinates only give the trip length (about 111 km).
    const auto r = plan_route_extras_with_hints(profile, kCallerSteps, context.get(), kA, kD, 48.0, 11.0, 49.0, 11.0, 0.0);
    ASSERT_TRUE(r.ok()) << r.error().display();
    const auto spine = spine_overlay::try_spine_global_route(context->graph, context->overlay, profile, kA, kD,
                                                             kCallerSteps);
    ASSERT_TRUE(spine.ok());
    EXPECT_EQ(r->nodes, kSpinePath);
    EXPECT_EQ(r->osm_ids, spine->osm_ids);
    EXPECT_EQ(r->distance_m, spine->distance_m);
    EXPECT_EQ(r->cost, spine->cost);
    EXPECT_EQ(r->energy_wh, spine->energy_wh);
    EXPECT_EQ(r->time_s, spine->time_s);
  }
  const auto r = plan_route_extras_with_hints(car(), kCallerSteps, context.get(), kA, kD, 48.0, 11.0, 49.0, 11.0, 0.0);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->distance_m, 360.0);
  EXPECT_EQ(r->cost, 360.0);
}

TEST(PlanRouteTest, ExactlyEightyKilometresGetsTheSpineResultAlone) {
  using velor_router::spine_plan::trip_km;
  // Due north from (0, 0): exactly 80.0 km by the trip formula, and the next latitude below.
  const double lat80 = 0.71945728473498449;
  const double below = std::nextafter(lat80, 0.0);
  ASSERT_EQ(trip_km(0.0, 0.0, lat80, 0.0), 80.0);
  ASSERT_LT(trip_km(0.0, 0.0, below, 0.0), 80.0);

  auto routed = load_context(detour_map(), one_cluster());
  auto unlinked = load_context(detour_map(), two_unlinked_clusters());
  ASSERT_TRUE(routed && unlinked);
  struct Case {
    const char* name;
    const SpineRoutingContext* context;
    double end_lat;
    std::string expected;  // describe() of the result
  };
  const std::string spine = path_text(kSpinePath);
  const std::string direct = path_text(kDirectPath);
  const std::vector<Case> cases = {
      {"80 km, spine route found", routed.get(), lat80, spine},
      {"80 km, spine attempt failed", unlinked.get(), lat80, "error: " + kUnlinked},
      {"below 80 km, direct cheaper", routed.get(), below, direct},
      {"below 80 km, spine attempt failed", unlinked.get(), below, direct},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = plan_route_extras_with_hints(car(), kCallerSteps, c.context, kA, kD, 0.0, 0.0, c.end_lat, 0.0, 0.0);
    EXPECT_EQ(describe(r), c.expected);
  }
}

TEST(PlanRouteTest, EqualCostKeepsTheSpineRoute) {
  //        B(1)
  //   400 /    \ 400
  //   A(0)      D(3)      two ways of 800 m; the skeleton holds D and the branch node that the
  //   400 \    / 400      direct search does not take, so the two results differ only in the path.
  //        C(2)
  GraphDef def;
  def.nodes = {{48.0f, 11.0f, 200}, {48.001f, 11.005f, 201}, {47.999f, 11.005f, 202}, {48.0f, 11.01f, 203}};
  add_road(def, 0, 1, 400.0f);
  add_road(def, 1, 3, 400.0f);
  add_road(def, 0, 2, 400.0f);
  add_road(def, 2, 3, 400.0f);
  const RoutingProfile profile = car();

  uint32_t other_branch = 0;
  {
    TempFile file(zephrun_routing::graph::build_graph(def));
    auto graph = zephrun_routing::graph::MappedGraph::open(file.path());
    ASSERT_TRUE(graph.ok());
    const auto direct = zephrun_routing::router::find_route_with_approach(*graph, 0, 3, profile, 2000000, std::nullopt);
    ASSERT_TRUE(direct.ok());
    ASSERT_EQ(direct->path.size(), 3u);
    other_branch = direct->path[1] == 1 ? 2 : 1;
  }
  auto context = load_context(def, {{48.0f, 11.005f, {other_branch, 3}}});
  ASSERT_TRUE(context);

  const auto r = plan_route_extras_with_hints(profile, kCallerSteps, context.get(), kNoHint, kNoHint, 48.0, 11.0, 48.0,
                                              11.01, 0.0);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->nodes, (std::vector<uint32_t>{0, other_branch, 3}));
  EXPECT_EQ(r->cost, 800.0);
}

TEST(PlanRouteTest, BothAttemptsFailingGiveTheSpineError) {
  auto context = load_context(detour_map(), one_cluster());
  ASSERT_TRUE(context);
  // Node 5 has no roads: the direct search finds no route, the spine route fails on its end leg.
  const auto r = plan_route_extras_with_hints(car(), kCallerSteps, context.get(), kA, kIsolated, 48.0, 11.0, 48.1,
                                              11.0, 0.0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "A* skeleton\u2192end: " + RouteFindError::no_route().display());
}

TEST(PlanRouteTest, EndsWithoutHintsAreSnappedWithinFiveKilometres) {
  auto context = load_context(detour_map(), one_cluster());
  ASSERT_TRUE(context);
  struct Case {
    const char* name;
    double start_lat, start_lon, end_lat, end_lon;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"near A and D", 48.0001, 11.0001, 48.0001, 11.0029, path_text(kDirectPath)},
      {"end 4.4 km from X", 48.0, 11.0, 48.04, 11.0, path_text({0, 4})},
      {"neither end near a road", 10.0, 10.0, 10.1, 10.0, "error: " + kNoStartNode},
      {"end 6.6 km from X, 4.4 km from the node without roads", 48.0, 11.0, 48.06, 11.0, "error: " + kNoEndNode},
      {"end at the node without roads", 48.0, 11.0, 48.1, 11.0, "error: " + kNoEndNode},
      {"end off the map", 48.0, 11.0, 48.0, 11.1, "error: " + kNoEndNode},
      {"start NaN", kNaN, 11.0, 48.0, 11.003, "error: " + kNoStartNode},
      {"end NaN", 48.0, 11.0, 48.0, kNaN, "error: " + kNoEndNode},
      {"start infinite", kInf, 11.0, 48.0, 11.003, "error: " + kNoStartNode},
      {"end infinite", 48.0, 11.0, -kInf, 11.003, "error: " + kNoEndNode},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = plan_route_extras_with_hints(car(), kCallerSteps, context.get(), kNoHint, kNoHint, c.start_lat,
                                                c.start_lon, c.end_lat, c.end_lon, 0.0);
    EXPECT_EQ(describe(r), c.expected);
  }
}

TEST(PlanRouteTest, NodeHintsReplaceSnapping) {
  auto context = load_context(detour_map(), one_cluster());
  ASSERT_TRUE(context);
  const auto [n1_lat, n1_lon] = at(*context, 1);
  const auto [n2_lat, n2_lon] = at(*context, 2);
  struct Case {
    const char* name;
    std::optional<uint32_t> start_hint, end_hint;
    double start_lat, start_lon, end_lat, end_lon;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // The coordinates would snap to nodes 1 and 2.
      {"both hints", kA, kD, n1_lat, n1_lon, n2_lat, n2_lon, path_text(kDirectPath)},
      {"both hints, far from every road", kA, kD, 10.0, 10.0, 10.001, 10.0,
       path_text(kDirectPath)},
      // A NaN trip length is not below 80 km: the spine route alone.
      {"both hints, NaN coordinates", kA, kD, kNaN, kNaN, kNaN, kNaN, path_text(kSpinePath)},
      {"start hint only", kA, kNoHint, n1_lat, n1_lon, n2_lat, n2_lon,
       path_text({0, 1, 2})},
      {"end hint only", kNoHint, kD, n1_lat, n1_lon, n2_lat, n2_lon, path_text({1, 2, 3})},
      {"start hint, end far from roads", kA, kNoHint, 48.0, 11.0, 48.0, 11.1, "error: " + kNoEndNode},
      {"start hint past the graph", 6u, kD, 48.0, 11.0, 48.0, 11.003,
       "error: start node hint 6 is not a node of the global graph (6 nodes)"},
      {"end hint past the graph", kA, UINT32_MAX, 48.0, 11.0, 48.0, 11.003,
       "error: end node hint 4294967295 is not a node of the global graph (6 nodes)"},
      {"bad start hint before an unsnappable end", 6u, kNoHint, 48.0, 11.0, 10.0, 10.0,
       "error: start node hint 6 is not a node of the global graph (6 nodes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = plan_route_extras_with_hints(car(), kCallerSteps, context.get(), c.start_hint, c.end_hint,
                                                c.start_lat, c.start_lon, c.end_lat, c.end_lon, 0.0);
    EXPECT_EQ(describe(r), c.expected);
  }
}

TEST(PlanRouteTest, MinimumTripSettingChangesNothing) {
  auto context = load_context(detour_map(), one_cluster());
  ASSERT_TRUE(context);
  for (double min_trip_km : {0.0, 0.1, 80.0, 1000.0, -5.0, kNaN, kInf}) {
    SCOPED_TRACE(min_trip_km);
    const auto short_trip = plan_route_extras_with_hints(car(), kCallerSteps, context.get(), kNoHint, kNoHint, 48.0,
                                                         11.0, 48.0, 11.003, min_trip_km);
    EXPECT_EQ(describe(short_trip), path_text(kDirectPath));
    const auto long_trip =
        plan_route_extras_with_hints(car(), kCallerSteps, context.get(), kA, kD, 48.0, 11.0, 49.0, 11.0, min_trip_km);
    EXPECT_EQ(describe(long_trip), path_text(kSpinePath));
  }
}

TEST(PlanRouteTest, CallersStepBudgetBoundsOnlyTheSpineRoute) {
  auto context = load_context(detour_map(), one_cluster());
  ASSERT_TRUE(context);
  // One step is too few for the spine route's searches; the direct search has its own budget.
  const auto short_trip = plan_route_extras_with_hints(car(), 1, context.get(), kA, kD, 48.0, 11.0, 48.0, 11.003, 0.0);
  EXPECT_EQ(describe(short_trip), path_text(kDirectPath));

  const auto long_trip = plan_route_extras_with_hints(car(), 1, context.get(), kA, kD, 48.0, 11.0, 49.0, 11.0, 0.0);
  ASSERT_FALSE(long_trip.ok());
  const std::string limit = RouteFindError::step_limit(1).display();
  const std::string& message = long_trip.error().display();
  EXPECT_TRUE(message.size() > limit.size() && message.compare(message.size() - limit.size(), limit.size(), limit) == 0)
      << message;
}

// ---- Ends on private roads ------------------------------------------------------------------
//
//   G(3) ----> H(4)        private one-way road P -> G -> H -> Q (access class 4, 100 m, 100 m, 150 m)
//    ^          |
//    |          v
//   A(0) -- P(1) -- Q(2)   public two-way road, 100 m a hop; the skeleton holds A and Q
//
// H's private island (what H reaches over restricted roads) is H and Q: the road P -> G leading
// to it lies outside, so no search enters it. The public node nearest H that a public road leads
// to is Q, 56 m south.
constexpr uint32_t kPa = 0, kPp = 1, kPq = 2, kPg = 3, kPh = 4;

// A, P, Q, G and H with the public road A - P - Q.
GraphDef public_road_and_two_nodes_north() {
  GraphDef def;
  def.nodes = {{48.0f, 11.0f, 100}, {48.0f, 11.001f, 101}, {48.0f, 11.002f, 102}, {48.0005f, 11.001f, 103},
               {48.0005f, 11.002f, 104}};
  add_road(def, kPa, kPp, 100.0f);
  add_road(def, kPp, kPq, 100.0f);
  return def;
}

GraphDef private_loop_map(bool two_way_private) {
  GraphDef def = public_road_and_two_nodes_north();
  for (const auto& [u, v, m] : {std::tuple{kPp, kPg, 100.0f}, std::tuple{kPg, kPh, 100.0f}, std::tuple{kPh, kPq, 150.0f}}) {
    EdgeDef e;
    e.source = u;
    e.target = v;
    e.length_m = m;
    e.access = 4;
    def.edges.push_back(e);
    if (two_way_private) {
      std::swap(e.source, e.target);
      def.edges.push_back(e);
    }
  }
  return def;
}

TEST(PlanRoutePrivateEndTest, EndTheSearchCannotEnterMovesToThePublicRoad) {
  const auto [h_lat, h_lon] = std::pair{48.0005, 11.002};
  const std::string no_route = "error: A* skeleton\u2192end: " + RouteFindError::no_route().display();
  struct Case {
    const char* name;
    bool two_way_private;
    std::optional<uint32_t> end_hint;
    std::string expected;
    bool end_moved;
  };
  const std::vector<Case> cases = {
      {"one-way private road: end moved to Q", false, kNoHint, path_text({kPa, kPp, kPq}), true},
      {"a hinted end stays: the route fails", false, kPh, no_route, false},
      {"two-way private road: its island holds the way in", true, kNoHint, path_text({kPa, kPp, kPg, kPh}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto context = load_context(private_loop_map(c.two_way_private), {{48.0f, 11.001f, {kPa, kPq}}});
    ASSERT_TRUE(context);
    const auto r = plan_route_extras_with_hints(car(), kCallerSteps, context.get(), kNoHint, c.end_hint, 48.0, 11.0,
                                                h_lat, h_lon, 0.0);
    EXPECT_EQ(describe(r), c.expected);
    if (r.ok()) EXPECT_EQ(r->end_moved, c.end_moved);
  }
  // A start on the one-way private road leaves by it: nothing moves.
  auto context = load_context(private_loop_map(false), {{48.0f, 11.001f, {kPa, kPq}}});
  ASSERT_TRUE(context);
  const auto r = plan_route_extras_with_hints(car(), kCallerSteps, context.get(), kNoHint, kNoHint, h_lat, h_lon, 48.0,
                                              11.0, 0.0);
  EXPECT_EQ(describe(r), path_text({kPh, kPq, kPp, kPa}));
}

// A pocket the search enters but cannot leave:
//
//   G(3) ----> H(4) ==x==> Q(2)   destination-only one-way road P -> G -> H (access class 1,
//    ^                             100 m each), and H -> Q closed to cars (access class 5)
//    |
//   A(0) -- P(1) -- Q(2)          public two-way road, 100 m a hop; the skeleton holds A and Q
//
// The public road network's strongly connected part is A, P and Q; the nearest of them to H is Q.
GraphDef dead_end_pocket_map() {
  GraphDef def = public_road_and_two_nodes_north();
  for (const auto& [u, v, access] : {std::tuple{kPp, kPg, 1}, std::tuple{kPg, kPh, 1}, std::tuple{kPh, kPq, 5}}) {
    EdgeDef e;
    e.source = u;
    e.target = v;
    e.length_m = 100.0f;
    e.access = static_cast<uint8_t>(access);
    def.edges.push_back(e);
  }
  return def;
}

TEST(PlanRoutePrivateEndTest, PublicComponentHoldsOnlyWhatPublicRoadsJoin) {
  for (bool two_way : {false, true}) {
    auto context = load_context(private_loop_map(two_way), {{48.0f, 11.001f, {kPa, kPq}}});
    ASSERT_TRUE(context);
    const MappedGraph& g = context->graph;
    EXPECT_TRUE(g.in_public_component(kPa) && g.in_public_component(kPp) && g.in_public_component(kPq));
    EXPECT_FALSE(g.in_public_component(kPg) || g.in_public_component(kPh));
    EXPECT_FALSE(g.in_public_component(5));  // past the nodes
  }
}

TEST(PlanRoutePrivateEndTest, StartTheSearchCannotLeaveMovesToThePublicRoad) {
  auto context = load_context(dead_end_pocket_map(), {{48.0f, 11.001f, {kPa, kPq}}});
  ASSERT_TRUE(context);
  const auto r = plan_route_extras_with_hints(car(), kCallerSteps, context.get(), kNoHint, kNoHint, 48.0005, 11.002,
                                              48.0, 11.0, 0.0);
  EXPECT_EQ(describe(r), path_text({kPq, kPp, kPa}));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->start_moved);
  EXPECT_FALSE(r->end_moved);
  // Into the pocket the destination-only road leads: nothing moves.
  const auto in = plan_route_extras_with_hints(car(), kCallerSteps, context.get(), kNoHint, kNoHint, 48.0, 11.0,
                                               48.0005, 11.002, 0.0);
  ASSERT_TRUE(in.ok()) << in.error().alternate();
  EXPECT_EQ(in->nodes, (std::vector<uint32_t>{kPa, kPp, kPg, kPh}));
  EXPECT_FALSE(in->start_moved || in->end_moved);
  // A hinted start stays: the route fails.
  EXPECT_FALSE(plan_route_extras_with_hints(car(), kCallerSteps, context.get(), kPh, kNoHint, 48.0005, 11.002, 48.0,
                                            11.0, 0.0)
                   .ok());
}


TEST(PlanRoutePrivateEndTest, LegsStayJoinedAtAViaMovedToThePublicRoad) {
  struct Case {
    const char* name;
    GraphDef map;
  };
  const std::vector<Case> cases = {
      // The first leg cannot get into H and ends at Q; the second starts where it ended.
      {"a via that cannot be entered", private_loop_map(false)},
      // The first leg reaches H, the second cannot leave it: the first is routed again to Q.
      {"a via that cannot be left", dead_end_pocket_map()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto context = load_context(c.map, {{48.0f, 11.001f, {kPa, kPq}}});
    ASSERT_TRUE(context);
    velor_testing::LogCapture log;
    const std::vector<velor_router::grpc_service::RoutePoint> vias = {{48.0005, 11.002, kNoHint}};
    const auto r = velor_router::grpc_service::route_multi_leg(context.get(), {48.0, 11.0, kNoHint}, vias, car(),
                                                               0.0, 48.0, 11.0);
    ASSERT_TRUE(r.ok()) << r.error().alternate();
    EXPECT_EQ(r->route.nodes, (std::vector<uint32_t>{kPa, kPp, kPq, kPp, kPa}));
    EXPECT_EQ(r->leg_end_distances_m, (std::vector<double>{200.0, 400.0}));
    EXPECT_EQ(r->leg_end_indices, (std::vector<size_t>{2, 4}));
    EXPECT_DOUBLE_EQ(r->route.distance_m, 400.0);
    EXPECT_EQ(r->point_moved, (std::vector<bool>{false, true, false}));
    EXPECT_TRUE(log.contains(
        " INFO velor_router::grpc_service:   leg 1: (48.0005,11.0020)[node=Some(2)]\u2192(48.0000,11.0000)[node=None]"));
  }
}

// The direct search keeps its own 2000000 steps however large the caller's budget is.
//
//   A(0) --1--> B(1) --32500--> M(2) --32500--> C(3) --1--> D(4)     the spine route: 65002 m
//    \                                                      ^
//     5--> F(5) ==[33 × 65535 roads]==> v(6..38) --10 km--> W(39) --50 km-'   60005.1 m
//
// A, B, C and D are one cluster each, linked in that order. Each v is reached by 65535 one-way
// roads from F of falling length (6553.5 m down to 0.1 m), so every road improves v once more and
// leaves one more queue entry behind. The search from A takes all of them (over 2.1 million
// steps) before it reaches W and meets the search from D: with 2000000 steps it finds nothing and
// the dearer spine route stands. The spine route's own searches stay off F and W.
TEST(PlanRouteBudgetTest, DirectSearchStopsAtItsOwnBudget) {
  constexpr uint32_t kA = 0, kB = 1, kM = 2, kC = 3, kD = 4, kF = 5, kFirstV = 6, kVs = 33;
  constexpr uint32_t kW = kFirstV + kVs;
  constexpr uint32_t kRoadsPerV = 65535;
  std::unique_ptr<SpineRoutingContext> context;
  {
    GraphDef def;
    def.version = 1;
    for (uint32_t n = 0; n <= kW; ++n) def.nodes.push_back(NodeDef{0.0f, 0.0f, 500 + n});
    auto road = [&def](uint32_t a, uint32_t b, float length_m) {
      EdgeDef e;
      e.source = a;
      e.target = b;
      e.length_m = length_m;
      def.edges.push_back(e);
    };
    road(kA, kB, 1.0f);
    road(kB, kM, 32500.0f);
    road(kM, kC, 32500.0f);
    road(kC, kD, 1.0f);
    road(kA, kF, 5.0f);
    def.edges.reserve(def.edges.size() + size_t{kVs} * kRoadsPerV + kVs + 1);
    EdgeDef fan;
    fan.source = kF;
    for (uint32_t v = kFirstV; v < kW; ++v) {
      fan.target = v;
      for (uint32_t dm = kRoadsPerV; dm >= 1; --dm) {
        fan.raw_length = static_cast<uint16_t>(dm);
        def.edges.push_back(fan);
      }
    }
    for (uint32_t v = kFirstV; v < kW; ++v) road(v, kW, 10000.0f);
    road(kW, kD, 50000.0f);

    spine_overlay::overlay::OverlayDef overlay;
    for (uint32_t n : {kA, kB, kC, kD}) overlay.clusters.push_back({0.0f, 0.0f, {n}});
    for (auto [entry, exit] : {std::pair{kA, kB}, std::pair{kB, kC}, std::pair{kC, kD}}) {
      spine_overlay::overlay::OverlayCandidateDef c;
      c.entry_node = entry;
      c.exit_node = exit;
      c.cost_car_shortest = 1.0f;
      overlay.candidates.push_back(c);
    }
    overlay.adjacency = {{{1, 0}}, {{2, 1}}, {{3, 2}}, {}};
    context = load_context(def, std::move(overlay));
  }
  ASSERT_TRUE(context);
  velor_testing::LogCapture log;
  const auto r = plan_route_extras_with_hints(car(), kCallerSteps, context.get(), kA, kD, 0.0, 0.0, 0.0, 0.0, 0.0);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->nodes, (std::vector<uint32_t>{kA, kB, kM, kC, kD}));
  EXPECT_EQ(r->cost, 65002.0);
  EXPECT_TRUE(log.contains(" INFO zephrun_routing::router: Route search hit step limit (2000000 steps)"));
}

}  // namespace

// Route search against plain Dijkstra on many small random road networks.
//
// Each search form is compared with a reference of its own written out separately here: Dijkstra
// over the same state space (edge states with turn penalties and both restriction kinds;
// previous-node states with triples; plain nodes) and the same admission rules. Edge lengths
// are stretched beyond the great-circle distance so the estimate never overshoots, which makes
// every A* form optimal on these maps: its cost must equal the reference's, and its path must
// be a legal path whose recomputed cost is the route's cost.
//
// The seed is fixed; VELOR_ROUTER_TEST_SEED overrides it.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <queue>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "velor_testing/graph_fixture.hpp"
#include "zephrun_routing/geo.hpp"
#include "zephrun_routing/router.hpp"

namespace zephrun_routing::router {
namespace {

using graph::MappedGraph;

// Entering edge of a start state that has none: no approach was given, or no in-edge of the start
// comes from the approach node. edge_state_allows and edge_state_turn treat it as the start.
constexpr uint32_t kNone32 = std::numeric_limits<uint32_t>::max();
// Previous OSM id of the start state when no approach is given. previous_node_optimum and
// path_cost still pass it to has_restriction_triple like any other id.
constexpr int64_t kNoPrev = std::numeric_limits<int64_t>::min();

// The variable is read as a decimal number and is used only when it is set and not empty. A value
// that is not a number parses to 0 through strtoull.
uint64_t test_seed() {
  if (const char* s = std::getenv("VELOR_ROUTER_TEST_SEED"); s != nullptr && *s != '\0')
    return std::strtoull(s, nullptr, 10);
  return 20240611;
}

// Relative tolerance of 1e-9 of |b|, but never less than an absolute 1e-9. For example, b = 1000
// allows a difference of up to 1e-6, and b = 0.5 allows 1e-9.
bool near(double a, double b) { return std::fabs(a - b) <= 1e-9 * std::max(1.0, std::fabs(b)); }

// ---- Reference ------------------------------------------------------------------------------

double ref_turn_penalty(double b_in, double b_out, uint32_t out_degree, bool back_to_source) {
  double t = 0.0;
  // At a node with three or more exits, an outgoing bearing more than 150 degrees from the
  // incoming one costs a flat 500. For example, in 10 and out 200 gives a difference of 190, which
  // becomes 170 once wrapped, so the 500 applies.
  if (out_degree >= 3) {
    double diff = std::fmod(std::fabs(b_in - b_out), 360.0);
    if (diff > 180.0) diff = 360.0 - diff;
    if (diff > 150.0) t = 500.0;
  }
  if (out_degree >= 2) {
    // rel above 180 means the outgoing bearing lies counter-clockwise of the incoming one. Past 90
    // degrees that way, the penalty grows with the square of the excess, from 0 to 500 at 180. For
    // example, in 0 and out 200 gives a 160-degree turn, so ((160-90)/90)^2*500 ≈ 302.5.
    const double rel = std::fmod(b_out - b_in + 360.0, 360.0);
    if (rel > 180.0 && 360.0 - rel > 90.0) t += std::pow((360.0 - rel - 90.0) / 90.0, 2.0) * 500.0;
  }
  // Going straight back to the edge's source costs exactly 1000 at a node with two exits,
  // replacing any bearing penalty. With three or more exits it costs at least 500, and with one
  // exit nothing is added.
  if (back_to_source && out_degree == 2) return 1000.0;
  if (back_to_source && out_degree >= 3) t = std::max(t, 500.0);
  return t;
}

// Generic Dijkstra over any ordered state key. It stops at the first popped state whose node is
// the end. Pops come in cost order, so with non-negative costs that is the cheapest cost over
// every state at that node. It returns nothing once the queue runs dry.
template <class Key>
std::optional<double> dijkstra(Key start, const std::function<uint32_t(const Key&)>& node_of, uint32_t end,
                               const std::function<void(const Key&, double,
                                                        const std::function<void(const Key&, double)>&)>& expand) {
  using Entry = std::pair<double, Key>;
  std::map<Key, double> dist{{start, 0.0}};
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> queue;
  queue.push({0.0, start});
  while (!queue.empty()) {
    const auto [d, key] = queue.top();
    queue.pop();
    // Lazy deletion: a queue entry made stale by a later, cheaper push is skipped. dist[key]
    // always exists here, because every push first writes dist.
    if (d > dist[key]) continue;
    if (node_of(key) == end) return d;
    expand(key, d, [&](const Key& next, double nd) {
      const auto it = dist.find(next);
      // Only strictly cheaper costs replace a known one, so ties keep the first state's entry and
      // push nothing.
      if (it != dist.end() && !(nd < it->second)) return;
      dist[next] = nd;
      queue.push({nd, next});
    });
  }
  return std::nullopt;
}

// Everything the reference searches and the path checks share for one query.
struct Query {
  const MappedGraph& g;
  const profile::RoutingProfile& profile;
  uint32_t start, end;
  std::optional<int64_t> approach;
  // Islands are computed once per query from start and end. admit waives access penalties and bans
  // for any edge touching either one.
  PrivateIsland start_island, end_island;
  // Filled in the constructor from the contiguous out-edge ranges. Edge-state turns and triples
  // need the source node of the entering edge, and only the edge index is stored.
  std::vector<uint32_t> source;  // source node per edge

  Query(const MappedGraph& graph, const profile::RoutingProfile& p, uint32_t s, uint32_t t,
        std::optional<int64_t> approach_id)
      : g(graph), profile(p), start(s), end(t), approach(approach_id), start_island(private_island_from(graph, s)),
        end_island(private_island_from(graph, t)), source(graph.edge_count()) {
    for (uint32_t u = 0; u < g.node_count(); ++u) {
      const auto r = g.out_edge_range(u);
      for (uint32_t e = r.begin; e < r.end; ++e) source[e] = u;
    }
  }

  // Triple lookups in the edge-state form are skipped on graphs that have no triples.
  bool has_triples() const { return !g.restriction_triples().empty(); }
  int64_t osm(uint32_t v) const { return g.node_osm_id(v); }
  double bearing(uint32_t a, uint32_t b) const {
    const auto [la, oa] = g.node_lat_lon(a);
    const auto [lb, ob] = g.node_lat_lon(b);
    return geo::initial_bearing_deg(la, oa, lb, ob);
  }
  uint32_t out_degree(uint32_t v) const { return g.out_edge_range(v).end - g.out_edge_range(v).begin; }

  // Profile cost and access penalty of edge e from u to v, or nothing when it may not be used.
  std::optional<std::pair<double, double>> admit(uint32_t e, uint32_t u, uint32_t v) const {
    // Returns the profile cost and the access penalty separately. The callers add them in a fixed
    // order, so the reference and path_cost round the same way.
    const graph::Edge edge = g.edge(e);
    const float c = profile::edge_cost(profile, edge);
    // A cost at float max is the profile's way of refusing the edge, so the edge is not admitted.
    if (c >= std::numeric_limits<float>::max()) return std::nullopt;
    const bool terminus = start_island.contains(u) || start_island.contains(v) || end_island.contains(u) ||
                          end_island.contains(v);
    switch (edge.access) {
      case 0:
        return std::pair{double{c}, 0.0};
      case 1:
      case 2:
      case 3:
        // Classes 1 to 3 are allowed everywhere but cost nine times extra outside the islands. For
        // example, a 100 m edge outside the islands costs 100 + 900 = 1000; touching an island it
        // costs 100.
        return std::pair{double{c}, terminus ? 0.0 : 9.0 * double{c}};
      case 4:
        // Class 4 is usable only where the edge touches an island. Any class above 4 is never
        // admitted.
        if (terminus) return std::pair{double{c}, 0.0};
        return std::nullopt;
      default:
        return std::nullopt;
    }
  }

  // Translates the approach OSM id into the start's in-edge from that node. kNone32 means there is
  // no approach or no such in-edge.
  uint32_t approach_edge() const {
    if (!approach) return kNone32;
    return g.incoming_edge_idx_from_source_osm(start, *approach).value_or(kNone32);
  }

  // May edge e leave node x after arriving over edge i (kNone32: the start without one)?
  bool edge_state_allows(uint32_t i, uint32_t x, uint32_t e, uint32_t v) const {
    // At the start with no entering edge, no pair can apply. Only a triple whose first node is the
    // approach id can block the first move.
    if (i == kNone32)
      return !(x == start && approach && has_triples() && g.has_restriction_triple(*approach, osm(x), osm(v)));
    // Pairs are stored as edge indices: entering edge i may not be followed by edge e.
    if (g.has_restriction_pair(i, e)) return false;
    return !(has_triples() && g.has_restriction_triple(osm(source[i]), osm(x), osm(v)));
  }
  double edge_state_turn(uint32_t i, uint32_t x, uint32_t v) const {
    // The start without an entering edge has no incoming bearing, so it pays no turn penalty.
    return i == kNone32 ? 0.0 : ref_turn_penalty(bearing(source[i], x), bearing(x, v), out_degree(x), v == source[i]);
  }

  std::optional<double> edge_state_optimum() const {
    using Key = std::pair<uint32_t, uint32_t>;  // node, entering edge
    // The state is a node plus the edge used to enter it. The same node reached over different
    // edges gives different states, which is what lets pairs and turn costs be exact.
    return dijkstra<Key>(
        {start, approach_edge()}, [](const Key& k) { return k.first; }, end,
        [&](const Key& k, double d, const std::function<void(const Key&, double)>& emit) {
          const auto [x, i] = k;
          const auto r = g.out_edge_range(x);
          for (uint32_t e = r.begin; e < r.end; ++e) {
            const uint32_t v = g.edge(e).target;
            const auto a = admit(e, x, v);
            if (!a || !edge_state_allows(i, x, e, v)) continue;
            // This grouping of the sum matches the one path_cost replays for form 'e'.
            emit({v, e}, a->second + ((d + a->first) + edge_state_turn(i, x, v)));
          }
        });
  }

  std::optional<double> previous_node_optimum() const {
    using Key = std::pair<int64_t, uint32_t>;  // previous OSM id, node
    // The state is the previous node's OSM id plus the current node. Only triples restrict moves
    // here; pairs and turn penalties play no part.
    return dijkstra<Key>(
        {approach.value_or(kNoPrev), start}, [](const Key& k) { return k.second; }, end,
        [&](const Key& k, double d, const std::function<void(const Key&, double)>& emit) {
          const auto [q, x] = k;
          const auto r = g.out_edge_range(x);
          for (uint32_t e = r.begin; e < r.end; ++e) {
            const uint32_t v = g.edge(e).target;
            const auto a = admit(e, x, v);
            // The triple check runs even when q is kNoPrev at the start.
            if (!a || g.has_restriction_triple(q, osm(x), osm(v))) continue;
            // The next state's previous id is the node being left, which the next triple check
            // needs.
            emit({osm(x), v}, (d + a->first) + a->second);
          }
        });
  }

  std::optional<double> node_optimum() const {
    // Plain node states: only admit applies, with no restrictions, no turns and no approach. This
    // matches the bidirectional search, which takes no approach.
    return dijkstra<uint32_t>(
        start, [](const uint32_t& k) { return k; }, end,
        [&](const uint32_t& x, double d, const std::function<void(const uint32_t&, double)>& emit) {
          const auto r = g.out_edge_range(x);
          for (uint32_t e = r.begin; e < r.end; ++e) {
            const uint32_t v = g.edge(e).target;
            if (const auto a = admit(e, x, v)) emit(v, (d + a->first) + a->second);
          }
        });
  }

  // The edge of a hop: the first out-edge of u that ends at v.
  std::optional<uint32_t> hop_edge(uint32_t u, uint32_t v) const {
    // With parallel edges, the lowest-indexed one to v is the one path_cost checks and prices.
    const auto r = g.out_edge_range(u);
    for (uint32_t e = r.begin; e < r.end; ++e)
      if (g.edge(e).target == v) return e;
    return std::nullopt;
  }

  // Cost of a path under a form's rules, or nothing when the path is not legal there.
  std::optional<double> path_cost(char form, const std::vector<uint32_t>& path) const {
    // An empty path, or one not running from start to end, is illegal in every form.
    if (path.empty() || path.front() != start || path.back() != end) return std::nullopt;
    double cost = 0.0;
    // Replays the reference's state transitions along the path: 'e' carries the entering edge, 'p'
    // the previous id, and 'b' neither.
    uint32_t entering = approach_edge();
    int64_t previous = approach.value_or(kNoPrev);
    for (size_t k = 0; k + 1 < path.size(); ++k) {
      const uint32_t u = path[k], v = path[k + 1];
      const auto e = hop_edge(u, v);
      if (!e) return std::nullopt;
      const auto a = admit(*e, u, v);
      if (!a) return std::nullopt;
      if (form == 'e') {
        if (!edge_state_allows(entering, u, *e, v)) return std::nullopt;
        cost = a->second + ((cost + a->first) + edge_state_turn(entering, u, v));
        entering = *e;
      } else {
        // Form 'b' skips triples, and both 'p' and 'b' use the same cost grouping as their
        // Dijkstra counterparts.
        if (form == 'p' && g.has_restriction_triple(previous, osm(u), osm(v))) return std::nullopt;
        cost = (cost + a->first) + a->second;
        previous = osm(u);
      }
    }
    return cost;
  }
};

// ---- Random maps ----------------------------------------------------------------------------

std::optional<MappedGraph> random_map(std::mt19937_64& rng) {
  auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
  auto below = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  velor_testing::GridNetworkOptions o;
  // below(7) yields 0 to 6, so each map has 2 to 8 rows and 2 to 8 columns.
  o.rows = 2 + below(7);
  o.cols = 2 + below(7);
  o.spacing_deg = uniform(0.0005, 0.003);
  o.jitter_fraction = uniform(0.0, 0.6);
  o.seed = rng();
  o.oneway_fraction = uniform(0.0, 0.4);
  o.toll_fraction = uniform(0.0, 0.4);
  // Random access classes are used in about two of three maps, and random road classes in about
  // three of four.
  o.random_access = below(3) != 0;
  o.random_road_classes = below(4) != 0;
  // Each of the four cases is about equally likely, so every search form gets maps on which the
  // router would choose it.
  switch (below(4)) {  // pairs and triples, triples only, pairs only, none
    case 0:
      o.random_restriction_pairs = 1 + below(20);
      o.random_restriction_triples = 1 + below(20);
      break;
    case 1:
      o.random_restriction_triples = 1 + below(30);
      break;
    case 2:
      o.random_restriction_pairs = 1 + below(30);
      break;
    default:
      break;
  }
  zephrun_routing::graph::GraphDef def = velor_testing::grid_network(o);
  // Roads longer than the straight line (plus a metre for the decimetre rounding): the estimate
  // stays below every remaining cost.
  for (auto& e : def.edges) e.length_m = e.length_m * static_cast<float>(uniform(1.1, 3.0)) + 1.0f;

  auto opened = velor_testing::open_graph(def);
  // The caller asserts on an empty result, so a map that fails to open stops the test.
  if (!opened.ok()) return std::nullopt;
  return std::move(opened).value();
}

// Five profiles: shortest car, shortest car avoiding DE tolls, car by time with changed speeds and
// factors, default EV, and EV avoiding DE tolls.
std::vector<profile::RoutingProfile> profiles() {
  std::vector<profile::RoutingProfile> out;
  out.push_back(profile::CarProfile::car_short());
  profile::CarProfile short_no_tolls = profile::CarProfile::car_short();
  short_no_tolls.toll_avoid.set("DE", true);
  out.push_back(short_no_tolls);
  profile::CarProfile by_time = profile::CarProfile::car_short();
  by_time.shortest = false;
  by_time.set_speed("motorway", 130.0f);
  by_time.set_speed("residential", 45.0f);
  by_time.set_factor("residential", 1.4f);
  by_time.set_factor("primary", 1.1f);
  out.push_back(by_time);
  const profile::EvProfile ev = profile::EvProfile::from_config(config::EvConfig{});
  out.push_back(ev);
  profile::EvProfile ev_no_tolls = ev;
  ev_no_tolls.toll_avoid.set("DE", true);
  out.push_back(ev_no_tolls);
  return out;
}

std::optional<int64_t> random_approach(const MappedGraph& g, uint32_t start, std::mt19937_64& rng) {
  // Three cases: no approach, the OSM id of a random in-neighbour of the start, or a random id
  // below 5000.
  switch (rng() % 3) {
    case 0:
      return std::nullopt;
    case 1: {
      const graph::InEdgeRow row = g.in_edges(start);
      if (row.empty()) return std::nullopt;
      return g.node_osm_id(row[static_cast<uint32_t>(rng() % row.size())].source);
    }
    default:
      return static_cast<int64_t>(rng() % 5000);  // mostly ids of no node
  }
}

// Checks one form's answer: optimal cost and a legal path of that cost.
void check_optimal(const Query& q, char form, const RouteResult& r, const std::optional<double>& optimum) {
  // When the reference finds nothing, the form must fail with no_route exactly; a step-limit
  // failure does not pass here.
  if (!optimum) {
    ASSERT_FALSE(r.ok()) << "form " << form << " found a route the reference does not have";
    EXPECT_EQ(r.error(), RouteFindError::no_route()) << "form " << form;
    return;
  }
  // An ASSERT in this helper returns only from the helper. The tests check HasFatalFailure
  // afterwards to stop.
  ASSERT_TRUE(r.ok()) << "form " << form << ": " << r.error().display();
  EXPECT_TRUE(near(r->cost, *optimum)) << "form " << form << " cost " << r->cost << " vs optimum " << *optimum;
  const auto recomputed = q.path_cost(form, r->path);
  ASSERT_TRUE(recomputed.has_value()) << "form " << form << ": not a legal path";
  EXPECT_TRUE(near(*recomputed, r->cost)) << "form " << form << " path cost " << *recomputed << " vs " << r->cost;
  // Even a route whose start is its end takes at least one step.
  EXPECT_GE(r->steps, 1u);
}

TEST(RouteSearchDifferential, EveryFormIsOptimalOnRandomMaps) {
  const uint64_t seed = test_seed();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (VELOR_ROUTER_TEST_SEED)");
  std::mt19937_64 rng(seed);
  const std::vector<profile::RoutingProfile> ps = profiles();
  // 150 maps of 8 queries each make 1200 comparisons per form.
  constexpr int kMaps = 150;
  constexpr int kQueriesPerMap = 8;
  constexpr uint64_t kBudget = 10000000;
  for (int map_no = 0; map_no < kMaps; ++map_no) {
    const std::optional<MappedGraph> m = random_map(rng);
    ASSERT_TRUE(m.has_value());
    const MappedGraph& g = *m;
    for (int k = 0; k < kQueriesPerMap; ++k) {
      const uint32_t s = static_cast<uint32_t>(rng() % g.node_count());
      const uint32_t t = static_cast<uint32_t>(rng() % g.node_count());
      const std::optional<int64_t> approach = random_approach(g, s, rng);
      const profile::RoutingProfile& p = ps[rng() % ps.size()];
      SCOPED_TRACE("map " + std::to_string(map_no) + " query " + std::to_string(k) + ": " + std::to_string(s) +
                   " -> " + std::to_string(t));
      const Query q(g, p, s, t, approach);

      const RouteResult edge_state = find_route_edge_states(g, s, t, p, kBudget, approach);
      const RouteResult previous_node = find_route_previous_node(g, s, t, p, kBudget, approach);
      // The bidirectional search takes no approach, which is why it is checked against
      // node_optimum, which also ignores the approach.
      const RouteResult bidirectional = find_route_bidirectional(g, s, t, p, kBudget);
      check_optimal(q, 'e', edge_state, q.edge_state_optimum());
      check_optimal(q, 'p', previous_node, q.previous_node_optimum());
      check_optimal(q, 'b', bidirectional, q.node_optimum());

      // The graph's restrictions pick the form.
      const RouteResult& expected = !g.restriction_pairs().empty()     ? edge_state
                                    : !g.restriction_triples().empty() ? previous_node
                                                                       : bidirectional;
      const RouteResult chosen = find_route_with_approach(g, s, t, p, kBudget, approach);
      ASSERT_EQ(chosen.ok(), expected.ok());
      if (chosen.ok()) {
        EXPECT_EQ(chosen->path, expected->path);
        EXPECT_EQ(chosen->cost, expected->cost);
        EXPECT_EQ(chosen->steps, expected->steps);
      }
      // Stops at the first fatal failure, including one raised inside check_optimal.
      if (HasFatalFailure()) return;
    }
  }
}

TEST(RouteSearchDifferential, LargerMapsAfterSmallOnesOnTheSameThread) {
  // Tens of thousands of states: the per-thread tables grow (and their generation stamps keep
  // the previous searches' entries out) and the results stay optimal.
  const uint64_t seed = test_seed() + 2;
  // The trace prints the base seed, so a failure can be rerun through the environment variable.
  SCOPED_TRACE("seed " + std::to_string(seed - 2) + " (VELOR_ROUTER_TEST_SEED)");
  std::mt19937_64 rng(seed);
  const profile::RoutingProfile p = profile::CarProfile::car_short();
  // Large, then small, then large again, all on the same thread, so the second large search runs
  // after the tables have grown and been reused.
  for (uint32_t side : {120u, 8u, 90u}) {
    velor_testing::GridNetworkOptions o;
    o.rows = side;
    o.cols = side;
    o.jitter_fraction = 0.5;
    o.oneway_fraction = 0.2;
    o.seed = rng();
    // Restriction counts scale with side, from 24 of each kind at side 8 to 360 at side 120.
    o.random_restriction_pairs = side * 3;
    o.random_restriction_triples = side * 3;
    zephrun_routing::graph::GraphDef def = velor_testing::grid_network(o);
    // A fixed stretch of 1.2 plus one metre, and the budget of 100000000 steps used below, give
    // these maps room to be searched in full.
    for (auto& e : def.edges) e.length_m = e.length_m * 1.2f + 1.0f;
    auto opened = velor_testing::open_graph(def);
    ASSERT_TRUE(opened.ok());
    const MappedGraph& g = *opened;
    for (int k = 0; k < 3; ++k) {
      const uint32_t s = static_cast<uint32_t>(rng() % g.node_count());
      const uint32_t t = static_cast<uint32_t>(rng() % g.node_count());
      const std::optional<int64_t> approach = random_approach(g, s, rng);
      SCOPED_TRACE("side " + std::to_string(side) + ": " + std::to_string(s) + " -> " + std::to_string(t));
      const Query q(g, p, s, t, approach);
      check_optimal(q, 'e', find_route_edge_states(g, s, t, p, 100000000, approach), q.edge_state_optimum());
      check_optimal(q, 'p', find_route_previous_node(g, s, t, p, 100000000, approach), q.previous_node_optimum());
      check_optimal(q, 'b', find_route_bidirectional(g, s, t, p, 100000000), q.node_optimum());
    }
  }
}

TEST(RouteSearchDifferential, ManyPreviousNodesAtOneNode) {
  // T is entered from 300 nodes M_k (so 300 states (M_k, T), more than a node's slot group
  // holds); a triple forbids the way in that would otherwise win.
  zephrun_routing::graph::GraphDef def;
  // Node indices are 0 for S, 1 for T and 2+k for M_k. OSM ids are 5000 plus the index, which is
  // what the triple below uses.
  for (int k = 0; k < 302; ++k) def.nodes.push_back({48.0f, 11.0f, 5000 + k});  // S, T, M_0..M_299
  for (uint32_t k = 0; k < 300; ++k) {
    zephrun_routing::graph::EdgeDef a;
    a.source = 0;
    a.target = 2 + k;
    // Path length is 600 + k%17 - 3*(k%31). The minimum is at k=154, with 1 and 30, giving 511.
    // The only 513 is at k=153, with 0 and 29, so forbidding 154 leaves one best path.
    a.length_m = 100.0f + static_cast<float>(k % 17);
    def.edges.push_back(a);
    zephrun_routing::graph::EdgeDef b = a;
    b.source = 2 + k;
    b.target = 1;
    b.length_m = 500.0f - static_cast<float>(k % 31) * 3.0f;
    def.edges.push_back(b);
  }
  def.restriction_triples.push_back({5000, 5000 + 2 + 154, 5001});  // S -> M_154 -> T: 101 + 410
  auto opened = velor_testing::open_graph(def);
  ASSERT_TRUE(opened.ok());
  const MappedGraph& g = *opened;
  const profile::RoutingProfile p = profile::CarProfile::car_short();
  const Query q(g, p, 0, 1, std::nullopt);
  // With triples and no pairs, the router runs the previous-node form, so that is the form checked
  // here.
  const RouteResult r = find_route_with_approach(g, 0, 1, p, 1000000, std::nullopt);
  check_optimal(q, 'p', r, q.previous_node_optimum());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->path, (std::vector<uint32_t>{0, 2 + 153, 1}));  // 100 + 413, the best allowed
  EXPECT_EQ(r->cost, 513.0);
}

TEST(RouteSearchDifferential, SmallBudgetsGiveStepLimitOrALegalRoute) {
  // A restricted form that answers within its budget has taken the end's entry: optimal. The
  // bidirectional search may answer with its meeting or forward-only path: legal, of its cost.
  const uint64_t seed = test_seed() + 1;
  SCOPED_TRACE("seed " + std::to_string(seed - 1) + " (VELOR_ROUTER_TEST_SEED)");
  std::mt19937_64 rng(seed);
  const std::vector<profile::RoutingProfile> ps = profiles();
  for (int map_no = 0; map_no < 60; ++map_no) {
    const std::optional<MappedGraph> m = random_map(rng);
    ASSERT_TRUE(m.has_value());
    const MappedGraph& g = *m;
    for (int k = 0; k < 8; ++k) {
      const uint32_t s = static_cast<uint32_t>(rng() % g.node_count());
      const uint32_t t = static_cast<uint32_t>(rng() % g.node_count());
      const std::optional<int64_t> approach = random_approach(g, s, rng);
      const profile::RoutingProfile& p = ps[rng() % ps.size()];
      // Budgets of 0 to 39 steps, so most searches on the larger maps stop early.
      const uint64_t budget = rng() % 40;
      SCOPED_TRACE("map " + std::to_string(map_no) + " query " + std::to_string(k) + " budget " +
                   std::to_string(budget));
      const Query q(g, p, s, t, approach);
      const RouteResult forms[] = {find_route_edge_states(g, s, t, p, budget, approach),
                                   find_route_previous_node(g, s, t, p, budget, approach),
                                   find_route_bidirectional(g, s, t, p, budget)};
      const char names[] = {'e', 'p', 'b'};
      for (int f = 0; f < 3; ++f) {
        const RouteResult& r = forms[f];
        if (!r.ok()) {
          // A step-limit failure must report the budget it was given.
          if (r.error().kind() == RouteFindError::Kind::kStepLimit) {
            EXPECT_EQ(r.error().max_steps(), budget);
          } else {  // NoRoute within the budget: the reference agrees
            const auto opt = f == 0 ? q.edge_state_optimum() : f == 1 ? q.previous_node_optimum() : q.node_optimum();
            EXPECT_FALSE(opt.has_value()) << "form " << names[f];
          }
          continue;
        }
        // An answer never reports more steps than the budget.
        EXPECT_LE(r->steps, budget) << "form " << names[f];
        const auto recomputed = q.path_cost(names[f], r->path);
        ASSERT_TRUE(recomputed.has_value()) << "form " << names[f] << ": not a legal path";
        EXPECT_TRUE(near(*recomputed, r->cost)) << "form " << names[f];
        // Only the edge-state and previous-node forms (f 0 and 1) are held to the optimum here.
        if (f < 2) {
          const auto opt = f == 0 ? q.edge_state_optimum() : q.previous_node_optimum();
          ASSERT_TRUE(opt.has_value());
          EXPECT_TRUE(near(r->cost, *opt)) << "form " << names[f];
        }
      }
      if (HasFatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace zephrun_routing::router

// The route search's faster forms against their plain definitions, bit for bit: bearings from
// cached latitude terms and from the graph's edge bearing table, the estimate with the goal's
// cosine cached, the turn penalty without the library fmod, the edge cost from the slim decode, the
// queue's pop order (ties included), the restriction filters, and route costs recomputed hop by
// hop from the plain formulas.
//
// The seed is fixed; VELOR_ROUTER_TEST_SEED overrides it.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "../src/graph_internal.hpp"
#include "../src/router_detail.hpp"
#include "velor_testing/computed_bearings.hpp"
#include "velor_testing/damage.hpp"
#include "velor_testing/graph_fixture.hpp"
#include "zephrun_routing/geo.hpp"
#include "zephrun_routing/router.hpp"

namespace zephrun_routing::router {
namespace {

using graph::MappedGraph;

uint64_t test_seed() {
  if (const char* s = std::getenv("VELOR_ROUTER_TEST_SEED"); s != nullptr && *s != '\0')
    return std::strtoull(s, nullptr, 10);
  return 20240611;
}

uint64_t bits(double v) { return std::bit_cast<uint64_t>(v); }
uint32_t bits(float v) { return std::bit_cast<uint32_t>(v); }

// ---- Bearings -------------------------------------------------------------------------------

struct Point {
  float lat, lon;
};

// Point pairs from a metre apart to across the globe, near the poles and the antimeridian, and
// the same point twice.
std::vector<std::pair<Point, Point>> bearing_cases(std::mt19937_64& rng) {
  std::uniform_real_distribution<float> lat(-89.9f, 89.9f), lon(-180.0f, 180.0f), unit(-1.0f, 1.0f);
  std::vector<std::pair<Point, Point>> cases;
  for (float reach : {1e-5f, 1e-4f, 1e-3f, 1e-2f, 1.0f, 30.0f}) {
    for (int k = 0; k < 20000; ++k) {
      const Point a{lat(rng), lon(rng)};
      cases.push_back({a, {a.lat + reach * unit(rng), a.lon + reach * unit(rng)}});
    }
  }
  for (int k = 0; k < 2000; ++k) {
    const Point a{lat(rng), lon(rng)};
    cases.push_back({a, a});
    cases.push_back({a, {a.lat, a.lon + 1e-6f}});  // due east or west
    cases.push_back({a, {a.lat + 1e-6f, a.lon}});  // due north
    cases.push_back({{a.lat, 179.9999f}, {a.lat, -179.9999f}});
  }
  cases.push_back({{90.0f, 0.0f}, {-90.0f, 0.0f}});
  cases.push_back({{0.0f, 0.0f}, {0.0f, 180.0f}});
  cases.push_back({{-90.0f, 10.0f}, {45.0f, -170.0f}});
  return cases;
}

TEST(RouteSearchEquivalence, BearingFromCachedLatitudeTermsIsTheFormulasValue) {
  std::mt19937_64 rng(test_seed());
  for (const auto& [a, b] : bearing_cases(rng)) {
    const double expected = geo::initial_bearing_deg(a.lat, a.lon, b.lat, b.lon);
    const double got = detail::initial_bearing_deg(detail::bearing_end(a.lat, a.lon), detail::bearing_end(b.lat, b.lon));
    ASSERT_EQ(bits(got), bits(expected)) << a.lat << "," << a.lon << " -> " << b.lat << "," << b.lon;
  }
}

// ---- Turn penalty ---------------------------------------------------------------------------

// The penalty as written with the library fmod.
double fmod_turn_penalty(double b_in, double b_out, uint32_t out_degree, bool back_to_source) {
  double t = 0.0;
  if (out_degree >= 3) {
    double diff = std::fmod(std::fabs(b_in - b_out), 360.0);
    if (diff > 180.0) diff = 360.0 - diff;
    if (diff > 150.0) t = 500.0;
  }
  if (out_degree >= 2) {
    const double rel = std::fmod(b_out - b_in + 360.0, 360.0);
    if (rel > 180.0) {
      const double left = 360.0 - rel;
      if (left > 90.0) {
        const double q = (left - 90.0) / 90.0;
        t += q * q * 500.0;
      }
    }
  }
  if (back_to_source && out_degree == 2) return 1000.0;
  if (back_to_source && out_degree >= 3 && !(t >= 500.0)) t = 500.0;
  return t;
}

TEST(RouteSearchEquivalence, TurnPenaltyWithoutLibraryFmodIsTheFmodFormulasValue) {
  std::mt19937_64 rng(test_seed());
  std::uniform_real_distribution<double> bearing(0.0, 360.0), wide(-1000.0, 1000.0);
  std::vector<std::pair<double, double>> cases;
  for (int k = 0; k < 200000; ++k) cases.push_back({bearing(rng), bearing(rng)});
  for (int k = 0; k < 20000; ++k) {
    const double b = bearing(rng);
    cases.push_back({b, b});
    cases.push_back({b, std::nextafter(std::fmod(b + 180.0, 360.0), 0.0)});
    cases.push_back({b, std::fmod(b + 180.0, 360.0)});
    cases.push_back({b, std::fmod(b + 270.0, 360.0)});
    cases.push_back({wide(rng), wide(rng)});  // outside [0, 360): the library path
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (double odd : {nan, inf, -inf, -0.0, 360.0, 720.0, -360.0, 359.99999999999994})
    for (double other : {0.0, 90.0, 180.0, 359.0, odd}) {
      cases.push_back({odd, other});
      cases.push_back({other, odd});
    }
  for (const auto& [b_in, b_out] : cases)
    for (uint32_t degree = 0; degree <= 4; ++degree)
      for (const bool back : {false, true})
        ASSERT_EQ(bits(turn_penalty(b_in, b_out, degree, back)), bits(fmod_turn_penalty(b_in, b_out, degree, back)))
            << b_in << " -> " << b_out << " at " << degree << " exits" << (back ? ", back" : "");
}

// ---- Estimate -------------------------------------------------------------------------------

std::optional<MappedGraph> jittered_grid(uint64_t seed, double origin_lat, uint32_t side) {
  velor_testing::GridNetworkOptions o;
  o.rows = side;
  o.cols = side;
  o.origin_lat = origin_lat;
  o.spacing_deg = 0.003;
  o.jitter_fraction = 0.45;
  o.seed = seed;
  auto opened = velor_testing::open_graph(velor_testing::grid_network(o));
  if (!opened.ok()) return std::nullopt;
  return std::move(opened).value();
}

std::vector<profile::RoutingProfile> estimate_profiles() {
  std::vector<profile::RoutingProfile> out;
  out.push_back(profile::CarProfile::car_short());
  profile::CarProfile by_time = profile::CarProfile::car_short();
  by_time.shortest = false;
  by_time.set_speed("motorway", 130.0f);
  out.push_back(by_time);
  out.push_back(profile::EvProfile::from_config(config::EvConfig{}));
  return out;
}

// h(n, goal) as defined: the haversine distance from geo, then the profile's unit.
double defined_estimate(const MappedGraph& g, const profile::RoutingProfile& p, uint32_t n, uint32_t goal) {
  const auto [lat, lon] = g.node_lat_lon(n);
  const auto [goal_lat, goal_lon] = g.node_lat_lon(goal);
  const double d = geo::haversine_m(lat, lon, goal_lat, goal_lon);
  if (const auto* ev = std::get_if<profile::EvProfile>(&p)) {
    const double share = 0.08 * static_cast<double>(ev->base_consumption_wh_per_km);
    return d * share / 1000.0 + d * static_cast<double>(ev->time_weight) / (static_cast<double>(ev->max_speed_kmh) / 3.6);
  }
  const auto& car = std::get<profile::CarProfile>(p);
  return car.shortest ? d : d / car.max_speed_ms();
}

TEST(RouteSearchEquivalence, CachedEstimateIsTheDefinitionsValueForEveryGoal) {
  const uint64_t seed = test_seed();
  detail::NodeCache cache;
  for (double origin_lat : {-33.9, 42.5, 53.5, 69.6}) {  // both sides of 49 degrees, where libm changes path
    const std::optional<MappedGraph> g = jittered_grid(seed, origin_lat, 30);
    ASSERT_TRUE(g.has_value());
    for (const profile::RoutingProfile& p : estimate_profiles()) {
      for (uint32_t goal : {0u, g->node_count() / 2, g->node_count() - 1}) {
        // A new search (fresh generation) must not see the last goal's values.
        cache.reset(g->node_count());
        const detail::Estimate h(*g, profile::estimate_params(p), goal);
        for (uint32_t n = 0; n < g->node_count(); ++n) {
          const double expected = defined_estimate(*g, p, n, goal);
          ASSERT_EQ(bits(h(n)), bits(expected)) << "node " << n << " goal " << goal;
          ASSERT_EQ(bits(cache.estimate(n, h)), bits(expected));
          ASSERT_EQ(bits(cache.estimate(n, h)), bits(expected));  // the cached value
        }
      }
    }
  }
}

// ---- Slim edge decode and its cost ----------------------------------------------------------

// Edges of every kind the decode distinguishes: short and long lengths (including a long-length
// index past the table), elevations, classes with and without a code, countries, tolls, access.
zephrun_routing::graph::GraphDef varied_edges(uint32_t version, std::mt19937_64& rng) {
  zephrun_routing::graph::GraphDef def;
  def.version = version;
  for (int k = 0; k < 6; ++k) def.nodes.push_back({48.0f + 0.01f * static_cast<float>(k), 11.0f, 100 + k});
  def.long_lengths = {8123.4f, 15000.0f};
  for (int k = 0; k < 400; ++k) {
    zephrun_routing::graph::EdgeDef e;
    e.source = static_cast<uint32_t>(rng() % 6);
    e.target = static_cast<uint32_t>(rng() % 6);
    e.length_m = static_cast<float>(rng() % 100000) / 10.0f;  // up to 10 km: some long
    if (rng() % 10 == 0) {
      e.raw_length = static_cast<uint16_t>(rng() % 4);  // long-length index 0, 1 or past the table
      e.long_flag = true;
    }
    e.road_class = static_cast<uint8_t>(rng() % 18);  // 14 and up: no class
    e.maxspeed_kmh = static_cast<uint8_t>(rng() % 3 == 0 ? 0 : rng() % 140);
    e.toll = rng() % 3 == 0;
    e.has_elevation = rng() % 2 == 0;
    e.elev_from_dm = static_cast<uint16_t>(rng() % 30000);
    e.elev_to_dm = static_cast<uint16_t>(rng() % 30000);
    e.access = static_cast<uint8_t>(rng() % 8);
    e.country = static_cast<uint8_t>(rng() % 50);  // 0 and past 46: none
    def.edges.push_back(e);
  }
  return def;
}

std::vector<profile::RoutingProfile> cost_profiles() {
  std::vector<profile::RoutingProfile> out;
  profile::CarProfile short_no_tolls = profile::CarProfile::car_short();
  short_no_tolls.toll_avoid.set("DE", true);
  out.push_back(short_no_tolls);
  profile::CarProfile by_time = profile::CarProfile::car_short();
  by_time.shortest = false;
  by_time.set_speed("motorway", 130.0f);
  by_time.set_speed("unclassified", 55.0f);
  by_time.set_factor("residential", 1.4f);
  by_time.toll_avoid.set("AT", true);
  by_time.toll_avoid.set("DE", false);
  out.push_back(by_time);
  profile::EvProfile ev = profile::EvProfile::from_config(config::EvConfig{});
  out.push_back(ev);
  ev.toll_avoid.set("DE", true);
  ev.set_road_class_factor("unclassified", 2.5f);
  ev.speed_cap = 90.0f;
  out.push_back(ev);
  return out;
}

TEST(RouteSearchEquivalence, CostOfTheSlimEdgeDecodeIsTheFullDecodesCost) {
  std::mt19937_64 rng(test_seed());
  const std::vector<profile::RoutingProfile> profiles = cost_profiles();
  for (uint32_t version = graph::kMinVersion; version <= graph::kMaxVersion; ++version) {
    SCOPED_TRACE("version " + std::to_string(version));
    auto opened = velor_testing::open_graph(varied_edges(version, rng));
    ASSERT_TRUE(opened.ok()) << opened.error().alternate();
    const MappedGraph& g = *opened;
    for (uint32_t e = 0; e < g.edge_count(); ++e) {
      const graph::Edge full = g.edge(e);
      const graph::EdgeCore core = g.edge_core(e);
      for (const profile::RoutingProfile& p : profiles) {
        const float expected = profile::edge_cost(p, full);
        const float got = std::visit([&](const auto& concrete) { return concrete.compute_cost_inline(core); }, p);
        ASSERT_EQ(bits(got), bits(expected)) << "edge " << e << ", class " << int{core.road_class} << ", country "
                                             << int{core.country};
      }
    }
  }
}

// ---- Queue order ----------------------------------------------------------------------------

// The classic binary heap the searches' pop order is defined by, written out plainly.
struct Keyed {
  double estimate;
  uint32_t id;
};
class ClassicHeap {
 public:
  void push(Keyed x) {
    size_t i = v_.size();
    v_.push_back(x);
    while (i > 0) {
      const size_t parent = (i - 1) / 2;
      if (!(x.estimate < v_[parent].estimate)) break;
      v_[i] = v_[parent];
      i = parent;
    }
    v_[i] = x;
  }
  Keyed pop() {
    const Keyed out = v_.front();
    const Keyed last = v_.back();
    v_.pop_back();
    const size_t n = v_.size();
    if (n > 0) {
      size_t i = 0;
      for (;;) {
        size_t child = 2 * i + 1;
        if (child >= n) break;
        if (child + 1 < n && v_[child + 1].estimate < v_[child].estimate) ++child;
        if (!(v_[child].estimate < last.estimate)) break;
        v_[i] = v_[child];
        i = child;
      }
      v_[i] = last;
    }
    return out;
  }
  bool empty() const { return v_.empty(); }
  double top() const { return v_.front().estimate; }

 private:
  std::vector<Keyed> v_;
};

TEST(RouteSearchEquivalence, QueueLeavesInTheClassicHeapsOrderTiesAndNaNIncluded) {
  std::mt19937_64 rng(test_seed());
  detail::HeapStorage<uint32_t> storage;
  for (int run = 0; run < 60; ++run) {
    // Few distinct keys: many ties. Some runs add NaN and infinite keys.
    const uint32_t distinct = 1 + static_cast<uint32_t>(rng() % 50);
    const bool odd_keys = run % 4 == 3;
    detail::EstimateHeap<uint32_t> heap(storage);  // reuses (and clears) the storage of the last run
    ClassicHeap classic;
    uint32_t next_id = 0;
    for (int op = 0; op < 20000; ++op) {
      if (classic.empty() || rng() % 100 < 55) {
        double key = static_cast<double>(rng() % distinct) * 0.5;
        if (odd_keys && rng() % 50 == 0) key = rng() % 2 ? std::numeric_limits<double>::quiet_NaN()
                                                          : std::numeric_limits<double>::infinity();
        heap.push(key, next_id);
        classic.push({key, next_id});
        ++next_id;
      } else {
        ASSERT_EQ(bits(heap.top_estimate()), bits(classic.top()));
        ASSERT_EQ(heap.pop(), classic.pop().id) << "run " << run << " op " << op;
      }
      ASSERT_EQ(heap.empty(), classic.empty());
    }
  }
}

// ---- Restriction filters --------------------------------------------------------------------

TEST(RouteSearchEquivalence, RestrictionFiltersAnswerAsTheSortedLists) {
  std::mt19937_64 rng(test_seed());
  velor_testing::GridNetworkOptions o;
  o.rows = 20;
  o.cols = 20;
  o.seed = rng();
  o.random_restriction_pairs = 300;
  o.random_restriction_triples = 300;
  auto opened = velor_testing::open_graph(velor_testing::grid_network(o));
  ASSERT_TRUE(opened.ok());
  const MappedGraph& g = *opened;
  ASSERT_FALSE(g.restriction_pairs().empty());
  ASSERT_FALSE(g.restriction_triples().empty());

  detail::KeyFilter pair_filter, triple_filter;
  detail::Restrictions restrictions(g, pair_filter, triple_filter);
  auto same_pairs = [](detail::PairsFrom a, detail::PairsFrom b) {
    return (a.begin == a.end && b.begin == b.end) || (a.begin == b.begin && a.end == b.end);
  };
  auto same_triples = [](detail::TriplesFrom a, detail::TriplesFrom b) {
    return (a.empty() && b.empty()) || (a.begin == b.begin && a.end == b.end);
  };
  std::vector<std::pair<int64_t, int64_t>> leading;
  for (const auto& t : g.restriction_triples()) leading.push_back({t.a, t.b});
  for (int k = 0; k < 500; ++k)
    leading.push_back({g.node_osm_id(static_cast<uint32_t>(rng() % g.node_count())),
                       g.node_osm_id(static_cast<uint32_t>(rng() % g.node_count()))});
  leading.push_back({kNoPreviousOsmId, g.node_osm_id(0)});

  // Before the filters are built and after (the build comes at a quarter of the list sizes).
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1)
      for (uint64_t steps = 1; steps <= (g.restriction_pairs().size() + g.restriction_triples().size()) / 4; ++steps)
        restrictions.on_step(steps);
    for (uint32_t e = 0; e < g.edge_count(); ++e)
      ASSERT_TRUE(same_pairs(restrictions.pairs_from(e), detail::pairs_from(g, e))) << "edge " << e;
    for (const auto& [a, b] : leading) {
      const detail::TriplesFrom expected = detail::triples_from(g, a, b);
      ASSERT_TRUE(same_triples(restrictions.triples_from(a, b), expected)) << a << ", " << b;
      for (const graph::RestrictionTriple* t = expected.begin; t != expected.end; ++t)
        ASSERT_TRUE(g.has_restriction_triple(a, b, t->c));
    }
  }
  // Every pair and triple of the graph is found.
  for (const auto& p : g.restriction_pairs()) ASSERT_TRUE(restrictions.pairs_from(p.from_edge).forbids(p.to_edge));
  for (const auto& t : g.restriction_triples()) ASSERT_TRUE(restrictions.triples_from(t.a, t.b).forbids(t.c));
}

// ---- Route costs ----------------------------------------------------------------------------

// The cost of a path under the restricted forms' rules, recomputed hop by hop from the plain
// formulas (full edge decode, geo bearings, the fmod turn penalty) in the searches' order of
// operations; the hop edge is the first out-edge of u that ends at v.
double recomputed_cost(const MappedGraph& g, const profile::RoutingProfile& p, bool edge_states,
                       const std::vector<uint32_t>& path, uint32_t start, std::optional<int64_t> approach) {
  const PrivateIsland start_island = private_island_from(g, path.front());
  const PrivateIsland end_island = private_island_from(g, path.back());
  uint32_t entering = kNoEdge;
  if (approach) {
    const auto e = g.incoming_edge_idx_from_source_osm(start, *approach);
    if (e && g.edge_target(*e) == start) entering = *e;
  }
  auto source_of = [&](uint32_t e) {
    uint32_t u = 0;
    while (u + 1 < g.node_count() && g.out_edge_range(u + 1).begin <= e) ++u;
    return u;
  };
  double cost = 0.0;
  for (size_t k = 0; k + 1 < path.size(); ++k) {
    const uint32_t u = path[k], v = path[k + 1];
    const graph::EdgeRange r = g.out_edge_range(u);
    uint32_t e = r.begin;
    while (g.edge(e).target != v) ++e;
    const graph::Edge edge = g.edge(e);
    const float c = profile::edge_cost(p, edge);
    const bool terminus = start_island.contains(u) || start_island.contains(v) || end_island.contains(u) ||
                          end_island.contains(v);
    const double penalty = (edge.access >= 1 && edge.access <= 3 && !terminus) ? 9.0 * static_cast<double>(c) : 0.0;
    if (!edge_states) {
      cost = (cost + static_cast<double>(c)) + penalty;
      continue;
    }
    double t = 0.0;
    if (entering != kNoEdge && r.end - r.begin >= 2) {
      const uint32_t p_node = source_of(entering);
      const auto [lat_p, lon_p] = g.node_lat_lon(p_node);
      const auto [lat_u, lon_u] = g.node_lat_lon(u);
      const auto [lat_v, lon_v] = g.node_lat_lon(v);
      t = fmod_turn_penalty(geo::initial_bearing_deg(lat_p, lon_p, lat_u, lon_u),
                            geo::initial_bearing_deg(lat_u, lon_u, lat_v, lon_v), r.end - r.begin, v == p_node);
    }
    cost = penalty + ((cost + static_cast<double>(c)) + t);
    entering = e;
  }
  return cost;
}

// A random network with every kind of edge, one-way streets, tolls, access classes (every third
// map), restriction pairs and triples: rows and columns from min_side to min_side + spread - 1.
velor_testing::GridNetworkOptions mixed_network(std::mt19937_64& rng, int map_no, uint32_t min_side, uint32_t spread) {
  velor_testing::GridNetworkOptions o;
  o.rows = min_side + static_cast<uint32_t>(rng() % spread);
  o.cols = min_side + static_cast<uint32_t>(rng() % spread);
  o.origin_lat = map_no % 2 ? 53.5 : 42.5;
  o.spacing_deg = 0.0008;
  o.jitter_fraction = 0.45;
  o.seed = rng();
  o.oneway_fraction = 0.2;
  o.toll_fraction = 0.1;
  o.random_access = map_no % 3 == 0;
  o.random_road_classes = true;
  o.random_elevation = true;
  o.random_restriction_pairs = 1 + static_cast<uint32_t>(rng() % 20);
  o.random_restriction_triples = static_cast<uint32_t>(rng() % 20);
  return o;
}

TEST(RouteSearchEquivalence, RouteCostIsThePathsCostFromThePlainFormulasToTheLastBit) {
  std::mt19937_64 rng(test_seed() + 3);
  const std::vector<profile::RoutingProfile> profiles = cost_profiles();
  int checked = 0;
  for (int map_no = 0; map_no < 24; ++map_no) {
    auto opened = velor_testing::open_graph(velor_testing::grid_network(mixed_network(rng, map_no, 6, 10)));
    ASSERT_TRUE(opened.ok());
    const MappedGraph& g = *opened;
    for (int q = 0; q < 12; ++q) {
      const uint32_t s = static_cast<uint32_t>(rng() % g.node_count());
      const uint32_t t = static_cast<uint32_t>(rng() % g.node_count());
      std::optional<int64_t> approach;
      if (const graph::InEdgeRow row = g.in_edges(s); !row.empty() && rng() % 2 == 0)
        approach = g.node_osm_id(row[static_cast<uint32_t>(rng() % row.size())].source);
      const profile::RoutingProfile& p = profiles[rng() % profiles.size()];
      SCOPED_TRACE("map " + std::to_string(map_no) + ": " + std::to_string(s) + " -> " + std::to_string(t));
      const RouteResult edge_states = find_route_edge_states(g, s, t, p, 1000000, approach);
      if (edge_states.ok()) {
        EXPECT_EQ(bits(edge_states->cost), bits(recomputed_cost(g, p, true, edge_states->path, s, approach)));
        ++checked;
      }
      const RouteResult previous_node = find_route_previous_node(g, s, t, p, 1000000, approach);
      if (previous_node.ok()) {
        EXPECT_EQ(bits(previous_node->cost), bits(recomputed_cost(g, p, false, previous_node->path, s, approach)));
      }
    }
  }
  EXPECT_GT(checked, 100);
}

// ---- Edge bearing table ---------------------------------------------------------------------

// A graph whose bearings are awkward: coincident nodes, a self-loop, edges at a pole and across
// the antimeridian, a node without out-edges, NaN coordinates (written into the file after it is
// built, as a damaged but valid file would hold them), and, with `late_first_range`, node 0's
// range starting at edge 3, so that edges 0 to 2 lie before every range (their source is node 0,
// as the search's binary search finds it). Each of nodes 0 to 7 has an edge to every node (node 2
// also to itself); restriction pairs switch the edge-state search on.
graph::GraphFile awkward_bearings_file(bool late_first_range) {
  graph::GraphDef def;
  def.cell_size_deg = 10.0f;
  def.nodes = {{48.0f, 11.0f, 100},        {48.0f, 11.0f, 101},         {48.001f, 11.001f, 102},
               {48.0f, 11.001f, 103},      {48.002f, 11.0f, 104},       {89.9999f, 179.9999f, 105},
               {89.9999f, -179.9999f, 106}, {-90.0f, 0.0f, 107},         {48.003f, 11.002f, 108}};
  const uint32_t last_with_edges = 7;  // node 8 has in-edges only
  for (uint32_t u = 0; u <= last_with_edges; ++u)
    for (uint32_t v = 0; v < def.nodes.size(); ++v)
      if (u != v || u == 2) {
        graph::EdgeDef edge;
        edge.source = u;
        edge.target = v;
        edge.length_m = 100.0f + 10.0f * static_cast<float>(u + v);
        def.edges.push_back(edge);
      }
  def.restriction_pairs = {{1, 12}, {20, 30}};
  def.restriction_triples = {{102, 100, 101}};
  graph::GraphFile file = graph::build_graph(def);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  velor_testing::set_f32(file, file.node_offset(3) + graph::format::node::kLat, nan);
  velor_testing::set_f32(file, file.node_offset(4) + graph::format::node::kLon, nan);
  if (late_first_range) velor_testing::set_u32(file, file.node_offset(0) + graph::format::node::kFirstEdge, 3);
  return file;
}

// Graphs with restriction pairs: jittered grids on both sides of 49 degrees, and the awkward ones.
std::vector<MappedGraph> bearing_graphs(uint64_t seed) {
  std::vector<MappedGraph> out;
  for (double origin_lat : {-33.9, 53.5}) {
    velor_testing::GridNetworkOptions o;
    o.rows = 14;
    o.cols = 17;
    o.origin_lat = origin_lat;
    o.spacing_deg = 0.002;
    o.jitter_fraction = 0.45;
    o.seed = seed;
    o.oneway_fraction = 0.2;
    o.random_restriction_pairs = 12;
    auto opened = velor_testing::open_graph(velor_testing::grid_network(o));
    if (opened.ok()) out.push_back(std::move(opened).value());
  }
  for (bool late : {false, true}) {
    auto opened = velor_testing::open_graph(awkward_bearings_file(late));
    if (opened.ok()) out.push_back(std::move(opened).value());
  }
  return out;
}

// The bearing of edge e from the node the search takes as its source (largest node whose first
// edge is at most e, by a linear walk) to its target, by the search's formula.
double defined_edge_bearing(const MappedGraph& g, uint32_t e) {
  uint32_t p = 0;
  while (p + 1 < g.node_count() && g.out_edge_range(p + 1).begin <= e) ++p;
  const auto [lat_p, lon_p] = g.node_lat_lon(p);
  const auto [lat_t, lon_t] = g.node_lat_lon(g.edge_target(e));
  return detail::initial_bearing_deg(detail::bearing_end(lat_p, lon_p), detail::bearing_end(lat_t, lon_t));
}

TEST(RouteSearchEquivalence, EdgeBearingTableHoldsEveryEdgesBearingFromItsSource) {
  std::vector<MappedGraph> graphs = bearing_graphs(test_seed());
  ASSERT_EQ(graphs.size(), 4u);
  ASSERT_EQ(graphs[3].out_edge_range(0).begin, 3u);  // the damaged range start was accepted
  for (size_t k = 0; k < graphs.size(); ++k) {
    MappedGraph& g = graphs[k];
    SCOPED_TRACE("graph " + std::to_string(k));
    // As open built it, then split over more threads than some graphs have nodes.
    for (unsigned threads : {0u, 1u, 2u, 3u, 7u, 16u}) {
      if (threads != 0) graph::GraphOpener::build_edge_bearings(g, threads);
      const double* table = g.edge_bearings_deg();
      ASSERT_NE(table, nullptr);
      for (uint32_t e = 0; e < g.edge_count(); ++e)
        ASSERT_EQ(bits(table[e]), bits(defined_edge_bearing(g, e))) << "edge " << e << ", threads " << threads;
    }
  }
}

TEST(RouteSearchEquivalence, OnlyGraphsWithRestrictionPairsGetTheBearingTable) {
  for (const auto& [pairs, triples] : {std::pair{0u, 0u}, {0u, 5u}, {3u, 0u}}) {
    velor_testing::GridNetworkOptions o;
    o.random_restriction_pairs = pairs;
    o.random_restriction_triples = triples;
    auto opened = velor_testing::open_graph(velor_testing::grid_network(o));
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(opened->edge_bearings_deg() != nullptr, pairs > 0) << pairs << " pairs, " << triples << " triples";
  }
}

RouteResult edge_states_computing_bearings(const MappedGraph& g, uint32_t s, uint32_t t, const profile::RoutingProfile& p,
                                           uint64_t budget, std::optional<int64_t> approach) {
  const velor_testing::ComputedBearings computed;
  return find_route_edge_states(g, s, t, p, budget, approach);
}

void expect_same_answer(const RouteResult& table, const RouteResult& computed) {
  ASSERT_EQ(table.ok(), computed.ok());
  if (!table.ok()) {
    EXPECT_EQ(table.error(), computed.error());
    return;
  }
  EXPECT_EQ(table->path, computed->path);
  EXPECT_EQ(bits(table->cost), bits(computed->cost));
  EXPECT_EQ(table->steps, computed->steps);
}

TEST(RouteSearchEquivalence, EdgeStateSearchAnswersTheSameWithTheBearingTableAsComputingBearings) {
  std::mt19937_64 rng(test_seed() + 5);
  const std::vector<profile::RoutingProfile> profiles = cost_profiles();
  int routes = 0;
  // Random networks with every kind of edge, restrictions and approach ids.
  for (int map_no = 0; map_no < 16; ++map_no) {
    auto opened = velor_testing::open_graph(velor_testing::grid_network(mixed_network(rng, map_no, 8, 12)));
    ASSERT_TRUE(opened.ok());
    const MappedGraph& g = *opened;
    ASSERT_NE(g.edge_bearings_deg(), nullptr);
    for (int q = 0; q < 16; ++q) {
      const uint32_t s = static_cast<uint32_t>(rng() % g.node_count());
      const uint32_t t = static_cast<uint32_t>(rng() % g.node_count());
      std::optional<int64_t> approach;
      if (const graph::InEdgeRow row = g.in_edges(s); !row.empty() && rng() % 2 == 0)
        approach = g.node_osm_id(row[static_cast<uint32_t>(rng() % row.size())].source);
      const profile::RoutingProfile& p = profiles[rng() % profiles.size()];
      // A small budget now and then: the search must stop at the same entry.
      const uint64_t budget = q % 5 == 4 ? rng() % 200 : 1000000;
      SCOPED_TRACE("map " + std::to_string(map_no) + ": " + std::to_string(s) + " -> " + std::to_string(t));
      const RouteResult table = find_route_edge_states(g, s, t, p, budget, approach);
      expect_same_answer(table, edge_states_computing_bearings(g, s, t, p, budget, approach));
      routes += table.ok() ? 1 : 0;
    }
  }
  EXPECT_GT(routes, 150);
  // The awkward graphs: every pair of nodes, from every approach.
  const profile::RoutingProfile p = profile::CarProfile::car_short();
  for (bool late : {false, true}) {
    auto opened = velor_testing::open_graph(awkward_bearings_file(late));
    ASSERT_TRUE(opened.ok());
    const MappedGraph& g = *opened;
    for (uint32_t s = 0; s < g.node_count(); ++s) {
      std::vector<std::optional<int64_t>> approaches{std::nullopt};
      const graph::InEdgeRow row = g.in_edges(s);
      for (uint32_t k = 0; k < row.size(); ++k) approaches.push_back(g.node_osm_id(row[k].source));
      for (uint32_t t = 0; t < g.node_count(); ++t)
        for (const auto& approach : approaches) {
          SCOPED_TRACE(std::to_string(s) + " -> " + std::to_string(t) + (late ? ", late first range" : ""));
          expect_same_answer(find_route_edge_states(g, s, t, p, 100000, approach),
                             edge_states_computing_bearings(g, s, t, p, 100000, approach));
        }
    }
  }
}

// The search reads the table and the switch bypasses it: bearings that all point north make every
// turn free, so some routes get cheaper, while the switched search still finds the true ones.
TEST(RouteSearchEquivalence, EdgeStateSearchReadsTheTableUnlessSwitchedToComputing) {
  velor_testing::GridNetworkOptions o;
  o.rows = 12;
  o.cols = 12;
  o.jitter_fraction = 0.3;
  o.random_restriction_pairs = 4;
  auto opened = velor_testing::open_graph(velor_testing::grid_network(o));
  ASSERT_TRUE(opened.ok());
  const MappedGraph& g = *opened;
  const profile::RoutingProfile p = profile::CarProfile::car_short();
  std::vector<RouteResult> before;
  for (uint32_t t = 0; t < g.node_count(); t += 7) before.push_back(find_route_edge_states(g, 0, t, p, 1000000, std::nullopt));
  std::fill_n(const_cast<double*>(g.edge_bearings_deg()), g.edge_count(), 0.0);
  int cheaper = 0;
  size_t k = 0;
  for (uint32_t t = 0; t < g.node_count(); t += 7, ++k) {
    const RouteResult north = find_route_edge_states(g, 0, t, p, 1000000, std::nullopt);
    ASSERT_TRUE(north.ok() && before[k].ok());
    EXPECT_LE(north->cost, before[k]->cost);
    cheaper += north->cost < before[k]->cost ? 1 : 0;
    expect_same_answer(edge_states_computing_bearings(g, 0, t, p, 1000000, std::nullopt), before[k]);
  }
  EXPECT_GT(cheaper, 0);
}

}  // namespace
}  // namespace zephrun_routing::router

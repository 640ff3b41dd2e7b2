// The route cache answers exactly what the search answers: a drawn map where the approach, the step
// budget and the whole route's ends each change the result, and random networks of each search
// form. Caches whose key leaves out the approach or the route ends are run through the same
// comparisons, which must catch them.
//
// The seed is fixed; VELOR_ROUTER_TEST_SEED overrides it.

#include "zephrun_routing/route_cache.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "velor_testing/graph_fixture.hpp"
#include "velor_testing/route_cache_check.hpp"
#include "zephrun_routing/config.hpp"

namespace zephrun_routing::router {
namespace {

using graph::MappedGraph;
using graph::EdgeDef;
using graph::GraphDef;

constexpr uint64_t kBudget = 1000000;

uint64_t test_seed() {
  if (const char* s = std::getenv("VELOR_ROUTER_TEST_SEED"); s != nullptr && *s != '\0')
    return std::strtoull(s, nullptr, 10);
  return 20240611;
}

using Query = velor_testing::RouteQuery;
using velor_testing::describe;

bool same(const RouteResult& a, const RouteResult& b) { return velor_testing::same_result(a, b); }

std::vector<size_t> wrong_answers(const MappedGraph& g, const profile::RoutingProfile& p,
                                  const std::vector<Query>& queries, CacheKey key,
                                  RouteCache::Figures* figures = nullptr) {
  return velor_testing::cache_wrong_answers(g, p, queries, key, figures);
}

// S=0 -> X=1 -> Y=2 -> T=3, each 100 m, X->Y of access class 1 (a penalty of nine times its cost
// away from the route's ends), a detour X -> D=5 -> Y (600 + 600), a way in S -> W=4 -> X, and
// P=6 -> X with the turn P->X->Y forbidden. All nodes at one place: costs are sums of lengths.
GraphDef drawn_map() {
  GraphDef def;
  for (int64_t i = 0; i < 7; ++i) def.nodes.push_back({48.0f, 11.0f, 1000 + i});
  auto edge = [&](uint32_t u, uint32_t v, float m, uint8_t access = 0) {
    EdgeDef e;
    e.source = u;
    e.target = v;
    e.length_m = m;
    e.access = access;
    e.country = graph::kCountryDE;
    def.edges.push_back(e);
    return static_cast<uint32_t>(def.edges.size() - 1);
  };
  edge(0, 1, 100);
  const uint32_t x_to_y = edge(1, 2, 100, 1);
  edge(2, 3, 100);
  edge(0, 4, 700);
  edge(4, 1, 700);
  edge(1, 5, 600);
  edge(5, 2, 600);
  const uint32_t p_to_x = edge(6, 1, 100);
  const graph::GraphFile layout = graph::build_graph(def);
  def.restriction_pairs.emplace_back(layout.edge_index[p_to_x], layout.edge_index[x_to_y]);
  return def;
}

TEST(RouteCache, AnswersEachSearchAsTheSearchDoesAndReusesOnlyEqualInputs) {
  const GraphDef def = drawn_map();
  auto opened = velor_testing::open_graph(def);
  ASSERT_TRUE(opened.ok());
  const MappedGraph& g = opened.value();
  const profile::RoutingProfile p = profile::CarProfile::car_short();
  const int64_t from_p = def.nodes[6].osm_id;

  struct Row {
    Query query;
    bool hit;
    double cost;  // negative: the search fails
  };
  const std::vector<Row> rows = {
      {{1, 3, kBudget, std::nullopt, std::nullopt}, false, 200},  // alone, X->Y is in X's island: free
      {{1, 3, kBudget, std::nullopt, std::nullopt}, true, 200},
      {{1, 3, kBudget, from_p, std::nullopt}, false, 1300},      // entered from P: round by D
      {{1, 3, kBudget, from_p, std::nullopt}, true, 1300},
      {{1, 3, kBudget, std::nullopt, RouteEnds{0, 3}}, false, 1100},  // part of S -> T: X->Y pays
      {{1, 3, kBudget, std::nullopt, RouteEnds{0, 3}}, true, 1100},
      // W, X and Y as the route's start: only the ends that put X or Y into their islands change
      // the answer, and only those run again.
      {{1, 3, kBudget, std::nullopt, RouteEnds{4, 3}}, true, 1100},
      {{1, 3, kBudget, std::nullopt, RouteEnds{1, 3}}, false, 200},
      {{1, 3, kBudget, std::nullopt, RouteEnds{0, 2}}, false, 200},
      {{1, 3, kBudget, std::nullopt, RouteEnds{6, 3}}, true, 1100},  // P's island: P alone
      {{1, 3, kBudget, std::nullopt, RouteEnds{0, 99}}, false, -1},  // an end off the graph: not kept
      {{1, 3, kBudget, std::nullopt, RouteEnds{0, 99}}, false, -1},
      {{1, 3, 2, std::nullopt, std::nullopt}, false, -1},  // the budget is part of the key
      {{1, 3, 2, std::nullopt, std::nullopt}, true, -1},
      {{3, 1, kBudget, std::nullopt, std::nullopt}, false, -1},  // no way back
  };
  RouteCache cache(g, p);
  uint64_t hits = 0;
  for (const Row& row : rows) {
    const Query& q = row.query;
    SCOPED_TRACE(describe(q));
    const RouteResult r = cache.find(g, q.start, q.end, p, q.budget, q.approach, q.ends);
    EXPECT_TRUE(same(r, find_route_with_approach(g, q.start, q.end, p, q.budget, q.approach, q.ends)));
    EXPECT_EQ(cache.figures().hits, hits + (row.hit ? 1 : 0));
    hits = cache.figures().hits;
    if (row.cost < 0) {
      EXPECT_FALSE(r.ok());
    } else {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r->cost, row.cost);
    }
  }
  EXPECT_EQ(cache.figures().searches, rows.size());
  EXPECT_EQ(cache.figures().uncached, 2u);  // the two searches with an end off the graph
  EXPECT_EQ(cache.figures().hits_other_ends, 2u);  // W's and P's

  // The same rows with a key that leaves out the approach or the route ends: the comparison with
  // the search catches each.
  std::vector<Query> queries;
  for (const Row& row : rows) queries.push_back(row.query);
  EXPECT_TRUE(wrong_answers(g, p, queries, CacheKey::kFull).empty());
  EXPECT_EQ(wrong_answers(g, p, queries, CacheKey::kWithoutApproach), (std::vector<size_t>{2, 3}));
  EXPECT_EQ(wrong_answers(g, p, queries, CacheKey::kWithoutRouteEnds), (std::vector<size_t>{4, 5, 6, 9}));
}

TEST(RouteCache, SearchesOnAnotherGraphOrUnderAnotherProfileRunUncached) {
  const GraphDef def = drawn_map();
  auto opened = velor_testing::open_graph(def);
  auto other = velor_testing::open_graph(def);
  ASSERT_TRUE(opened.ok() && other.ok());
  const profile::RoutingProfile p = profile::CarProfile::car_short();
  const profile::RoutingProfile same_values = p;
  const profile::RoutingProfile ev = profile::EvProfile::from_config(config::EvConfig{});
  RouteCache cache(opened.value(), p);
  ASSERT_TRUE(cache.find(opened.value(), 0, 3, p, kBudget, std::nullopt, std::nullopt).ok());
  struct Case {
    const MappedGraph* graph;
    const profile::RoutingProfile* profile;
  };
  for (const Case& c : {Case{&other.value(), &p}, Case{&opened.value(), &same_values}, Case{&opened.value(), &ev}}) {
    const RouteResult r = cache.find(*c.graph, 0, 3, *c.profile, kBudget, std::nullopt, std::nullopt);
    EXPECT_TRUE(same(r, find_route_with_approach(*c.graph, 0, 3, *c.profile, kBudget, std::nullopt, std::nullopt)));
  }
  EXPECT_EQ(cache.figures().hits, 0u);
  EXPECT_EQ(cache.figures().uncached, 3u);
  EXPECT_EQ(cache.figures().entries, 1u);
}

// The search from X to T as a part of S -> T asks about X and Y (the restricted X->Y) and nothing
// else; alone it asks nothing.
TEST(RouteCache, TheSearchRecordsTheNodesItAskedTheRouteEndsAbout) {
  auto opened = velor_testing::open_graph(drawn_map());
  ASSERT_TRUE(opened.ok());
  const MappedGraph& g = opened.value();
  const profile::RoutingProfile p = profile::CarProfile::car_short();
  struct Case {
    std::optional<RouteEnds> ends;
    size_t max_nodes;
    std::vector<uint32_t> asked;
    bool incomplete;
  };
  const Case cases[] = {{RouteEnds{0, 3}, 100, {1, 2}, false},
                        {RouteEnds{0, 3}, 2, {1, 2}, false},
                        {RouteEnds{0, 3}, 1, {}, true},
                        {std::nullopt, 100, {}, false}};
  for (const Case& c : cases) {
    IslandTests tests;
    tests.max_nodes = c.max_nodes;
    const RouteResult r = find_route_with_approach(g, 1, 3, p, kBudget, std::nullopt, c.ends, &tests);
    EXPECT_TRUE(same(r, find_route_with_approach(g, 1, 3, p, kBudget, std::nullopt, c.ends)));
    std::sort(tests.nodes.begin(), tests.nodes.end());
    tests.nodes.erase(std::unique(tests.nodes.begin(), tests.nodes.end()), tests.nodes.end());
    EXPECT_EQ(tests.nodes, c.asked) << c.max_nodes;
    EXPECT_EQ(tests.incomplete, c.incomplete) << c.max_nodes;
  }
}

// Past either limit a result is returned but not kept.
TEST(RouteCache, KeepsNoMoreThanItsLimitsAndStillAnswers) {
  auto opened = velor_testing::open_graph(drawn_map());
  ASSERT_TRUE(opened.ok());
  const MappedGraph& g = opened.value();
  const profile::RoutingProfile p = profile::CarProfile::car_short();
  struct Case {
    size_t max_bytes, max_questions;
    uint64_t kept;
  };
  const Case cases[] = {{1, 100, 0}, {RouteCache::kDefaultMaxBytes, 1, 0}, {RouteCache::kDefaultMaxBytes, 2, 1}};
  for (const Case& c : cases) {
    RouteCache cache(g, p, CacheKey::kFull, c.max_bytes, c.max_questions);
    for (int k = 0; k < 2; ++k) {
      const RouteResult r = cache.find(g, 1, 3, p, kBudget, std::nullopt, RouteEnds{0, 3});
      EXPECT_TRUE(same(r, find_route_with_approach(g, 1, 3, p, kBudget, std::nullopt, RouteEnds{0, 3})));
    }
    EXPECT_EQ(cache.figures().hits, c.kept) << c.max_bytes << " " << c.max_questions;
    EXPECT_EQ(cache.figures().entries, c.kept) << c.max_bytes << " " << c.max_questions;
  }
}

// Random lattices with restricted and private roads in every access class, one-way streets and
// the restrictions of each search form; queries drawn from a few nodes, approaches and route ends,
// so that many repeat and many differ from an earlier one in one input only.
TEST(RouteCache, RandomNetworksOfEachFormAnswerAsTheSearch) {
  struct Form {
    const char* name;
    uint32_t pairs, triples;
  };
  const Form forms[] = {{"edge-state", 40, 20}, {"previous-node", 0, 40}, {"bidirectional", 0, 0}};
  std::mt19937_64 rng(test_seed());
  const profile::RoutingProfile p = profile::CarProfile::car_short();
  size_t wrong_without_approach = 0, wrong_without_ends = 0;
  for (const Form& form : forms) {
    for (uint64_t net = 0; net < 4; ++net) {
      velor_testing::GridNetworkOptions o;
      o.rows = o.cols = 9;
      o.seed = rng();
      o.random_access = true;
      o.oneway_fraction = 0.2;
      o.random_restriction_pairs = form.pairs;
      o.random_restriction_triples = form.triples;
      auto opened = velor_testing::open_graph(velor_testing::grid_network(o));
      ASSERT_TRUE(opened.ok());
      const MappedGraph& g = opened.value();
      const uint32_t n = g.node_count();
      std::vector<uint32_t> pool;
      for (int k = 0; k < 4; ++k) pool.push_back(static_cast<uint32_t>(rng() % n));
      std::vector<RouteEnds> ends;
      for (int k = 0; k < 3; ++k)
        ends.push_back(RouteEnds{static_cast<uint32_t>(rng() % n), pool[rng() % pool.size()]});
      std::vector<Query> queries;
      for (int k = 0; k < 300; ++k) {
        Query q{pool[rng() % pool.size()], pool[rng() % pool.size()], rng() % 4 == 0 ? 25u : kBudget, std::nullopt,
                std::nullopt};
        if (const auto row = g.in_edges(q.start); !row.empty() && rng() % 2 == 0)
          q.approach = g.node_osm_id(row[0].source);
        if (rng() % 4 != 0) q.ends = ends[rng() % ends.size()];
        queries.push_back(q);
      }
      SCOPED_TRACE(std::string(form.name) + " network " + std::to_string(net));
      RouteCache::Figures figures;
      const std::vector<size_t> wrong = wrong_answers(g, p, queries, CacheKey::kFull, &figures);
      EXPECT_TRUE(wrong.empty()) << describe(queries[wrong.empty() ? 0 : wrong.front()]);
      EXPECT_GT(figures.hits, 60u);
      wrong_without_approach += wrong_answers(g, p, queries, CacheKey::kWithoutApproach).size();
      wrong_without_ends += wrong_answers(g, p, queries, CacheKey::kWithoutRouteEnds).size();
    }
  }
  EXPECT_GT(wrong_without_approach, 0u);
  EXPECT_GT(wrong_without_ends, 0u);
}

}  // namespace
}  // namespace zephrun_routing::router

// Fewer graph nodes on the hand-made map (tests/data/tags-and-restrictions.osm): which way nodes
// stay graph nodes (with and without keeping turns), merged edges keep the road length and the
// way's attributes, bends keep their class, restrictions meet the kept nodes, and the options
// bound the shape error and the node spacing.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "import_fixture.hpp"
#include "osm_import/network.hpp"
#include "osm_import/osm_read.hpp"
#include "osm_import/simplify.hpp"
#include "zephrun_routing/geo.hpp"

namespace osm_import {
namespace {

using testing::test_data;
using zephrun_routing::graph::EdgeDef;
using zephrun_routing::graph::GraphDef;
using Triple = std::tuple<int64_t, int64_t, int64_t>;

// Lookups by OSM id in a built network.
class DefIds {
 public:
  // Maps each node's OSM id to its index in g.nodes; if two nodes shared an id, emplace would keep
  // the first.
  explicit DefIds(const GraphDef& g) : g_(g) {
    for (uint32_t v = 0; v < g.nodes.size(); ++v) node_.emplace(g.nodes[v].osm_id, v);
  }
  bool has(int64_t osm_id) const { return node_.count(osm_id) != 0; }
  // at() throws std::out_of_range for an id the graph lacks, so callers check has() first or pass
  // only ids known to be kept.
  uint32_t index(int64_t osm_id) const { return node_.at(osm_id); }
  // The edge from one OSM node to another; nullptr when there is none.
  const EdgeDef* edge(int64_t from, int64_t to) const {
    // An end dropped by simplification means there is no edge, and this check also keeps
    // node_.at() below from throwing.
    if (!has(from) || !has(to)) return nullptr;
    // Linear scan over all edges that returns the first match; a second parallel edge would go
    // unseen here, which is why expect_kept rejects parallel edges separately.
    for (const EdgeDef& e : g_.edges) {
      if (e.source == node_.at(from) && e.target == node_.at(to)) return &e;
    }
    return nullptr;
  }

 private:
  // Only a reference is held, so the GraphDef must outlive this object; every test keeps its graph
  // in a local for that reason.
  const GraphDef& g_;
  std::unordered_map<int64_t, uint32_t> node_;
};

class Simplification : public ::testing::Test {
 protected:
  // The fixture is parsed once for the whole suite, and every build() reuses it. A failed ASSERT
  // here returns only from this function and leaves data_ null.
  static void SetUpTestSuite() {
    auto data = read_osm(test_data("tags-and-restrictions.osm"), {});
    ASSERT_TRUE(data) << data.error().alternate();
    data_ = new OsmData(std::move(*data));
  }
  // Deleting null is a no-op, so this is fine even when reading failed.
  static void TearDownTestSuite() { delete data_; }

  // Builds a full network from the shared data, changing only the simplify options.
  static GraphDef build(const SimplifyOptions& simplify) {
    BuildOptions options;
    options.simplify = simplify;
    auto net = build_network(*data_, options);
    // EXPECT rather than ASSERT, because ASSERT_* can only return from void functions. On failure
    // an empty GraphDef comes back, so the callers' checks fail instead of crashing.
    EXPECT_TRUE(net) << net.error().alternate();
    return net ? std::move(net->graph) : GraphDef{};
  }
  static GraphDef simplified() { return build(SimplifyOptions{}); }
  // The unsimplified graph serves as the reference that merged edges and restrictions are compared
  // against.
  static GraphDef full() { return build(SimplifyOptions{.enabled = false}); }

  // The road length of a node sequence as the importer sums it: segment by segment in f64, in
  // the order given (the way's node order), then as f32.
  static float road_length(const std::vector<int64_t>& ids) {
    // The sum stays in double and is narrowed to float only once at the end, so the test can
    // compare it exactly with the importer's edge length.
    double sum = 0.0;
    for (size_t i = 0; i + 1 < ids.size(); ++i) {
      const auto [lat_a, lon_a] = data_->node_lat_lon[data_->node_index(ids[i])];
      const auto [lat_b, lon_b] = data_->node_lat_lon[data_->node_index(ids[i + 1])];
      sum += zephrun_routing::geo::haversine_m(lat_a, lon_a, lat_b, lon_b);
    }
    return static_cast<float>(sum);
  }

  // A set ignores order and duplicates, so graphs whose restriction lists are ordered differently
  // still compare equal.
  static std::set<Triple> triples(const GraphDef& g) {
    std::set<Triple> out;
    for (const auto& t : g.restriction_triples) out.insert({t.a, t.b, t.c});
    return out;
  }
  // The restriction pairs as (from node, via node, to node) OSM ids.
  static std::set<Triple> pairs(const GraphDef& g) {
    std::set<Triple> out;
    // Edge indices differ between the full and the simplified graph, so each pair is turned into
    // OSM ids, which can be compared across builds.
    for (const auto& [from, to] : g.restriction_pairs) {
      const EdgeDef& f = g.edges[from];
      const EdgeDef& t = g.edges[to];
      EXPECT_EQ(f.target, t.source) << "a pair joins two edges at one node";
      out.insert({g.nodes[f.source].osm_id, g.nodes[f.target].osm_id, g.nodes[t.target].osm_id});
    }
    return out;
  }

  // An inline static shared by every test of the suite, set in SetUpTestSuite.
  static inline OsmData* data_ = nullptr;
};

struct KeptCase {
  int64_t node;
  bool kept;
  const char* why;
};

// Checks the listed nodes, then two rules for the whole graph: no edge from a node to itself, and
// at most one edge per ordered (source, target).
void expect_kept(const GraphDef& g, const std::vector<KeptCase>& cases) {
  const DefIds ids(g);
  for (const KeptCase& c : cases) EXPECT_EQ(ids.has(c.node), c.kept) << c.node << ": " << c.why;
  // No loops, and no two edges between the same nodes in the same direction.
  std::set<std::pair<uint32_t, uint32_t>> seen;
  for (const EdgeDef& e : g.edges) {
    EXPECT_NE(e.source, e.target);
    // insert().second is false when the same ordered pair has already been seen, which flags a
    // parallel edge.
    EXPECT_TRUE(seen.insert({e.source, e.target}).second)
        << g.nodes[e.source].osm_id << " -> " << g.nodes[e.target].osm_id;
  }
}

TEST_F(Simplification, KeepsJunctionsEndsRestrictionNodesAndTurns) {
  const GraphDef g = simplified();
  expect_kept(g, {
                     {70, true, "way end"},
                     {71, false, "on the straight line 70-72"},
                     {72, true, "next to the bend at 73"},
                     {73, true, "a bend of 90 degrees"},
                     {74, true, "next to the bend at 73"},
                     {75, true, "next to a junction and restriction via node"},
                     {76, true, "junction and restriction via node"},
                     {77, true, "next to a junction"},
                     {78, true, "next to a junction"},
                     {79, true, "junction"},
                     {80, true, "next to a junction"},
                     {81, false, "on the straight line 80-84"},
                     {82, false, "on the straight line 80-84"},
                     {83, false, "on the straight line 80-84"},
                     {84, true, "80 to 85 is 111 m of road, more than the 100 m spacing"},
                     {85, true, "way end"},
                     {89, true, "way end"},
                     {91, true, "next to a junction"},
                     {92, false, "on the straight line 91-93"},
                     {93, true, "way end"},
                     {95, false, "on the straight line 94-96"},
                     {96, true, "next to a restriction via node"},
                     {97, true, "restriction via node on one way only"},
                     {7, true, "motorway junction between the collinear 6 and 8"},
                     {33, true, "roundabout"},
                     {32, true, "roundabout"},
                     {101, true, "next to the turn at the loop's far end"},
                     {111, false, "the curve turns by 20 degrees at 110-113"},
                     {112, false, "the curve turns by 20 degrees at 110-113"},
                     {113, true, "the curve strays 3.5 m from the line 110-114"},
                     {114, true, "113-115 would turn by 25 degrees at 113"},
                     {115, false, "the curve turns by 20 degrees at 114-117"},
                     {116, false, "the curve turns by 20 degrees at 114-117"},
                 });
  // Exact totals also pin down the fate of every node the list leaves out.
  EXPECT_EQ(g.nodes.size(), 55u);
  EXPECT_EQ(g.edges.size(), 70u);
}

TEST_F(Simplification, WithoutKeepingTurnsOnlyShapeAndSpacingCount) {
  // With turns not kept, only the shape tolerance, the spacing and the restriction neighbours
  // decide; the totals drop from 55/70 to 49/63.
  const GraphDef g = build(SimplifyOptions{.keep_turns = false});
  expect_kept(g, {
                     {71, false, "on the straight line 70-73"},
                     {72, false, "on the straight line 70-73"},
                     {73, true, "the bend lies 21 m off the line 70-74"},
                     {74, false, "on the straight line 73-75"},
                     {75, true, "neighbour of a restriction via node"},
                     {77, true, "neighbour of a restriction via node"},
                     {78, false, "on the straight line 77-79"},
                     {80, false, "on the straight line 79-83"},
                     {83, true, "79 to 85 is 133 m of road"},
                     {96, true, "neighbour of a restriction via node"},
                     {101, false, "within 1.1 m of the line 100-102"},
                     {102, true, "the loop is longer than the spacing"},
                     {103, true, "else two edges would join 100 and 102"},
                     {105, true, "else the tiny loop would be an edge from 104 to itself"},
                     {106, true, "else two edges would join 104 and 105"},
                     {114, false, "113-116 turns by 30 degrees at 113"},
                 });
  EXPECT_EQ(g.nodes.size(), 49u);
  EXPECT_EQ(g.edges.size(), 63u);
}

TEST_F(Simplification, OffKeepsEveryWayNode) {
  const GraphDef g = full();
  const DefIds ids(g);
  // With simplification off, every way node becomes a graph node. The ids checked below are ones
  // that the other tests drop.
  EXPECT_EQ(g.nodes.size(), 65u);
  EXPECT_EQ(g.edges.size(), 81u);
  for (const int64_t id : {71, 72, 74, 78, 80, 81, 82, 84, 92, 95, 101, 111}) EXPECT_TRUE(ids.has(id)) << id;
}

// Bend in degrees at `at` between the bearings from `from` and to `to`, as routes measure it.
double bend_deg(const GraphDef& g, const DefIds& ids, int64_t from, int64_t at, int64_t to) {
  auto where = [&](int64_t id) { return g.nodes[ids.index(id)]; };
  const auto a = where(from), b = where(at), c = where(to);
  const double in = zephrun_routing::geo::initial_bearing_deg(a.lat, a.lon, b.lat, b.lon);
  const double out = zephrun_routing::geo::initial_bearing_deg(b.lat, b.lon, c.lat, c.lon);
  // Folds the bearing difference into 0..180. For example, in 350 and out 10 give |10 - 350| =
  // 340, which is over 180, so the bend is 20 degrees.
  const double d = std::fmod(std::fabs(out - in), 360.0);
  return d > 180.0 ? 360.0 - d : d;
}

TEST_F(Simplification, BendsOfACurveStayBelowTheTurnThreshold) {
  // The curve turns 10 degrees at each of its nodes; a turn instruction starts at 25.
  const std::vector<int64_t> curve = {110, 111, 112, 113, 114, 115, 116, 117, 118};
  for (const bool keep_turns : {true, false}) {
    SCOPED_TRACE(keep_turns ? "keeping turns" : "not keeping turns");
    const GraphDef g = build(SimplifyOptions{.keep_turns = keep_turns});
    const DefIds ids(g);
    std::vector<int64_t> kept;
    for (const int64_t id : curve) {
      if (ids.has(id)) kept.push_back(id);
    }
    // Asserts that at least one curve node was dropped; otherwise the comparison below would not
    // test any merging.
    ASSERT_LT(kept.size(), curve.size());
    double sharpest = 0.0;
    // Bends are measured only at interior kept nodes. With fewer than three kept nodes, sharpest
    // stays 0 and the not-keeping-turns expectation fails.
    for (size_t i = 1; i + 1 < kept.size(); ++i) {
      sharpest = std::max(sharpest, bend_deg(g, ids, kept[i - 1], kept[i], kept[i + 1]));
    }
    if (keep_turns) {
      EXPECT_LT(sharpest, 25.0);
    } else {
      EXPECT_GE(sharpest, 25.0);  // fewer nodes, sharper bends
    }
  }
}

TEST_F(Simplification, MergedEdgesKeepTheRoadLengthAndTheWaysAttributes) {
  const GraphDef whole = full();
  const DefIds w(whole);
  struct Case {
    bool keep_turns;
    std::vector<int64_t> way_order;  // the merged nodes in the way's order
    bool backward;                   // an edge against the way's order too
  };
  // backward marks a way that also has an edge against its order, so that edge is checked as well.
  const Case cases[] = {
      {true, {70, 71, 72}, false},       {true, {80, 81, 82, 83, 84}, false}, {true, {91, 92, 93}, false},
      {true, {94, 95, 96}, true},        {true, {110, 111, 112, 113}, false}, {true, {114, 115, 116, 117}, false},
      {false, {70, 71, 72, 73}, false}, {false, {100, 101, 102}, true},
  };
  // Every attribute except length, which is checked on its own because merging changes it.
  auto attributes = [](const EdgeDef& e) {
    return std::tuple(e.road_class, e.maxspeed_kmh, e.toll, e.flag1, e.access, e.country, e.ref_idx, e.name_idx,
                      e.dest_idx, e.dest_ref_idx, e.lanes);
  };
  for (const Case& c : cases) {
    const GraphDef merged = build(SimplifyOptions{.keep_turns = c.keep_turns});
    const DefIds m(merged);
    std::vector<int64_t> order = c.way_order;
    for (const bool reversed : {false, true}) {
      // The reversed pass runs only for backward cases; order is reversed in place for that second
      // pass.
      if (reversed && !c.backward) break;
      if (reversed) std::reverse(order.begin(), order.end());
      SCOPED_TRACE(::testing::Message() << order.front() << " -> " << order.back());
      const EdgeDef* edge = m.edge(order.front(), order.back());
      ASSERT_TRUE(edge);
      // An exact match with the sum taken in the way's order, even for the reversed edge, so both
      // directions must get the same length.
      EXPECT_EQ(edge->length_m, road_length(c.way_order));
      double pieces = 0.0;
      for (size_t i = 0; i + 1 < order.size(); ++i) {
        // The pieces come from the full graph in travel order, and each must carry the merged
        // edge's attributes.
        const EdgeDef* piece = w.edge(order[i], order[i + 1]);
        ASSERT_TRUE(piece);
        pieces += piece->length_m;
        EXPECT_EQ(attributes(*edge), attributes(*piece));
      }
      // Float pieces summed in another order can round differently, so this check allows a few
      // ULPs where the one at 258 is exact.
      EXPECT_FLOAT_EQ(edge->length_m, static_cast<float>(pieces));
    }
  }
  // One-way stays one-way.
  const GraphDef merged = simplified();
  const DefIds m(merged);
  // Both of these ways are merged but one-way, so no reverse edge may appear.
  EXPECT_FALSE(m.edge(72, 70));
  EXPECT_FALSE(m.edge(84, 80));
}

TEST_F(Simplification, RestrictionsMeetTheKeptNodes) {
  const GraphDef whole = full();
  for (const bool keep_turns : {true, false}) {
    SCOPED_TRACE(keep_turns ? "keeping turns" : "not keeping turns");
    const GraphDef merged = build(SimplifyOptions{.keep_turns = keep_turns});
    // The via nodes and their neighbours stay, so every restriction reads as without simplification.
    EXPECT_EQ(pairs(merged), pairs(whole));
    EXPECT_EQ(triples(merged), triples(whole));
    // In the merged graph, the edge pairs and the OSM id triples must describe the same
    // restrictions.
    EXPECT_EQ(pairs(merged), triples(merged));
    // A triple whose first and last ids are equal, such as 96, 97, 96, is a turn back onto the
    // same node.
    for (const Triple& t : {Triple{75, 76, 91}, Triple{96, 97, 96}, Triple{98, 97, 98}}) {
      EXPECT_TRUE(triples(merged).count(t)) << std::get<0>(t) << " " << std::get<1>(t) << " " << std::get<2>(t);
    }
    // The fixture yields 11 pairs with turns kept and with turns not kept.
    EXPECT_EQ(merged.restriction_pairs.size(), 11u);
  }
}

TEST_F(Simplification, ToleranceAndSpacingDecide) {
  struct Case {
    double tolerance_m, max_spacing_m;
    bool keep_turns;
    int64_t node;
    bool kept;
  };
  const Case cases[] = {
      {3.0, 100.0, true, 84, true},    // 80 to 85: 111 m
      {3.0, 200.0, true, 84, false},
      {3.0, 50.0, true, 81, false},    // 80 to 82: 44 m, to 83: 67 m
      {3.0, 50.0, true, 82, true},
      {3.0, 50.0, true, 83, false},
      {3.0, 100.0, true, 111, false},
      {0.5, 100.0, true, 111, true},   // 0.87 m off the line 110-112
      {3.0, 100.0, false, 73, true},   // the bend lies 37 m off the line 70-75
      {40.0, 100.0, false, 73, false},
      {3.0, 200.0, false, 83, false},  // 79 to 85: 133 m
      {3.0, 200.0, false, 101, false},  // the thin loop: 102 only splits it in two
      {0.5, 100.0, false, 101, true},  // 1.1 m off the line 100-102
  };
  const GraphDef whole = full();
  const DefIds segments(whole);
  for (const Case& c : cases) {
    const GraphDef g = build(
        SimplifyOptions{.tolerance_m = c.tolerance_m, .max_spacing_m = c.max_spacing_m, .keep_turns = c.keep_turns});
    // DefIds is built as a temporary; it is used only within this expression, while g is still
    // alive.
    EXPECT_EQ(DefIds(g).has(c.node), c.kept) << "node " << c.node << ", tolerance " << c.tolerance_m
                                              << " m, spacing " << c.max_spacing_m << " m, keep turns "
                                              << c.keep_turns;
    // No merged edge is longer than the spacing (a single longer segment stays as it is).
    for (const EdgeDef& e : g.edges) {
      const int64_t from = g.nodes[e.source].osm_id, to = g.nodes[e.target].osm_id;
      // An edge that already exists as one segment in the full graph was not merged, so it may
      // exceed the spacing.
      if (segments.edge(from, to)) continue;
      EXPECT_LE(e.length_m, c.max_spacing_m) << from << " -> " << to;
    }
  }
}

TEST(SimplifyOptions, AreChecked) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double tolerance_m, max_spacing_m;
    const char* error;  // nullptr = fine
  };
  // A tolerance of 0 is accepted, but the spacing must be above 0. NaN and infinity are rejected
  // for both, each with its own message.
  const Case cases[] = {
      {3.0, 100.0, nullptr},
      {0.0, 0.1, nullptr},
      {-0.1, 100.0, "simplify tolerance must be a finite number of metres, 0 or more"},
      {nan, 100.0, "simplify tolerance must be a finite number of metres, 0 or more"},
      {inf, 100.0, "simplify tolerance must be a finite number of metres, 0 or more"},
      {3.0, 0.0, "maximum node spacing must be a finite number of metres above 0"},
      {3.0, -5.0, "maximum node spacing must be a finite number of metres above 0"},
      {3.0, nan, "maximum node spacing must be a finite number of metres above 0"},
      {3.0, inf, "maximum node spacing must be a finite number of metres above 0"},
  };
  for (const Case& c : cases) {
    // Only the two checked fields are set; the rest keep their defaults.
    const Status s = check_simplify_options({.tolerance_m = c.tolerance_m, .max_spacing_m = c.max_spacing_m});
    if (c.error == nullptr) {
      EXPECT_TRUE(s) << c.tolerance_m << " " << c.max_spacing_m;
    } else {
      // ASSERT so that s.error() is never read from a successful status.
      ASSERT_FALSE(s) << c.tolerance_m << " " << c.max_spacing_m;
      EXPECT_EQ(s.error().display(), c.error);
    }
  }
}

}  // namespace
}  // namespace osm_import

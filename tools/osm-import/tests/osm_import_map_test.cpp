// The hand-made map (tests/data/tags-and-restrictions.osm): every tag mapping, junction code,
// restriction and charger record of the imported files, exactly.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <set>
#include <tuple>
#include <vector>

#include "import_fixture.hpp"
#include "osm_import/import.hpp"
#include "osm_import/osm_read.hpp"
#include "routing_store/charger_overlay.hpp"
#include "zephrun_routing/geo.hpp"
#include "zephrun_routing/graph.hpp"

namespace osm_import {
namespace {

using testing::ById;
using testing::ScratchDir;
using testing::test_data;
using zephrun_routing::graph::MappedGraph;
using Triple = std::tuple<int64_t, int64_t, int64_t>;

const std::string kMap = test_data("tags-and-restrictions.osm");

class HandMadeMap : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ScratchDir;
    ImportOptions o;
    o.input = kMap;
    o.output = dir_->file("map.graph");
    o.chargers_output = dir_->file("chargers.json");
    o.country = "LI";
    o.synthetic_chargers_at_fuel = true;
    auto summary = run_import(o);
    ASSERT_TRUE(summary) << summary.error().alternate();
    summary_ = *summary;
    auto g = MappedGraph::open(o.output);
    ASSERT_TRUE(g) << g.error().alternate();
    graph_ = new MappedGraph(std::move(*g));
    ids_ = new ById(*graph_);
  }
  static void TearDownTestSuite() {
    delete ids_;
    delete graph_;
    delete dir_;
  }

  static const MappedGraph& g() { return *graph_; }
  static const ById& ids() { return *ids_; }
  static uint32_t source_of(uint32_t edge) {
    for (uint32_t v = 0; v < g().node_count(); ++v) {
      const auto r = g().out_edge_range(v);
      if (edge >= r.begin && edge < r.end) return v;
    }
    return UINT32_MAX;
  }

  static inline ScratchDir* dir_ = nullptr;
  static inline MappedGraph* graph_ = nullptr;
  static inline ById* ids_ = nullptr;
  static inline ImportSummary summary_;
};

TEST_F(HandMadeMap, CountsNodesOfDrivableWaysOnly) {
  // 65 way nodes, 55 of them kept (which: osm_import_simplify_test); node 9 (footway only) and
  // node 10 (area only) are left out.
  EXPECT_EQ(g().version(), 7u);
  EXPECT_EQ(g().node_count(), 55u);
  EXPECT_EQ(g().edge_count(), 70u);
  EXPECT_EQ(summary_.nodes, 55u);
  EXPECT_EQ(summary_.edges, 70u);
  EXPECT_FALSE(ids().node(9));
  EXPECT_FALSE(ids().node(10));
  EXPECT_FALSE(ids().node(50));  // stations are not road nodes
  EXPECT_FALSE(ids().node(99));  // referenced by way 29 but not in the file
  EXPECT_FALSE(ids().edge(13, 16));
}

struct EdgeCase {
  int64_t from, to;
  const char* highway;
  int access, maxspeed, lanes;
  bool toll, flag1;
  const char* name;
  const char* ref;
  const char* dest;
  const char* dest_ref;
};

TEST_F(HandMadeMap, EdgeAttributesFollowTheTags) {
  const EdgeCase cases[] = {
      // Two-way primary, 4 lanes = 2 per direction.
      {1, 2, "primary", 0, 50, 2, false, false, "Hauptstrasse", "B1", "", ""},
      {3, 2, "primary", 0, 50, 2, false, false, "Hauptstrasse", "B1", "", ""},
      {2, 4, "residential", 0, 50, 0, false, false, "Nordweg", "", "", ""},  // DE:urban
      {5, 2, "service", 4, 0, 0, false, false, "", "", "", ""},             // private
      {2, 5, "service", 4, 0, 0, false, false, "", "", "", ""},
      {6, 3, "residential", 1, 48, 0, false, false, "Ostweg", "", "Zentrum", ""},  // oneway=-1, 30 mph
      {6, 7, "motorway", 0, 0, 3, true, false, "", "A1", "Zürich", "A 1"},
      {7, 8, "motorway", 0, 0, 3, true, false, "", "A1", "Zürich", "A 1"},
      {4, 11, "tertiary", 5, 0, 0, false, false, "", "", "", ""},         // motor_vehicle=no beats access=yes
      {11, 12, "unclassified", 0, 0, 0, false, false, "", "", "", ""},    // motorcar=yes beats access=no
      {12, 13, "living_street", 2, 0, 0, false, false, "", "", "", ""},   // vehicle=delivery
      {13, 14, "residential", 3, 0, 0, false, false, "", "", "", ""},     // customers
      {14, 15, "residential", 5, 0, 0, false, false, "", "", "", ""},     // reversible: no cars
      {15, 14, "residential", 5, 0, 0, false, false, "", "", "", ""},
      {15, 16, "secondary", 0, 70, 2, false, true, "", "", "", ""},       // bridge, forward values
      {16, 15, "secondary", 0, 50, 1, false, true, "", "", "", ""},       // backward values
      {30, 33, "primary", 0, 0, 0, false, false, "", "", "", ""},
      {41, 42, "motorway_link", 0, 0, 0, false, false, "", "", "", ""},
  };
  auto text = [](std::optional<std::string_view> s) { return std::string(s.value_or("")); };
  for (const EdgeCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.from << " -> " << c.to);
    auto idx = ids().edge(c.from, c.to);
    ASSERT_TRUE(idx);
    const auto e = g().edge(*idx);
    EXPECT_EQ(e.highway.value_or(""), c.highway);
    EXPECT_EQ(e.access, c.access);
    EXPECT_EQ(e.maxspeed_kmh, c.maxspeed);
    EXPECT_EQ(e.lanes, c.lanes);
    EXPECT_EQ(e.toll, c.toll);
    EXPECT_EQ(e.flag1, c.flag1);
    EXPECT_FALSE(e.flag2);
    EXPECT_FALSE(e.has_elevation);
    EXPECT_EQ(e.country.value_or(""), "LI");
    EXPECT_EQ(text(g().name_label_utf8(e.name_idx)), c.name);
    EXPECT_EQ(text(g().ref_label_utf8(e.ref_idx)), c.ref);
    EXPECT_EQ(text(g().dest_label_utf8(e.dest_idx)), c.dest);
    EXPECT_EQ(text(g().dest_ref_label_utf8(e.dest_ref_idx)), c.dest_ref);
  }
}

TEST_F(HandMadeMap, OneWaysHaveNoReverseEdge) {
  const std::array<std::pair<int64_t, int64_t>, 9> absent = {{
      {4, 2},    // oneway=yes
      {3, 6},    // oneway=-1
      {7, 6},    // motorway, implied
      {8, 7},
      {33, 30},  // roundabout, implied
      {31, 32},
      {35, 31},
      {42, 41},
      {1, 9},    // footway
  }};
  for (const auto& [from, to] : absent) EXPECT_FALSE(ids().edge(from, to)) << from << " -> " << to;
}

TEST_F(HandMadeMap, EdgeLengthsAreGreatCircleDecimetres) {
  // From the file's coordinates (not the f32 node positions), rounded to decimetres.
  struct Case {
    int64_t from, to;
    double lat1, lon1, lat2, lon2;
  };
  const Case cases[] = {
      {1, 2, 47.000, 9.500, 47.000, 9.501},
      {2, 4, 47.000, 9.501, 47.001, 9.501},
      {31, 35, 46.995, 9.5054, 46.995, 9.506},
      {41, 42, 46.991, 9.500, 46.992, 9.4995},
  };
  for (const Case& c : cases) {
    const double metres = zephrun_routing::geo::haversine_m(c.lat1, c.lon1, c.lat2, c.lon2);
    const float expected = static_cast<float>(std::lround(static_cast<float>(metres) * 10.0f)) / 10.0f;
    EXPECT_EQ(g().edge(*ids().edge(c.from, c.to)).length_m, expected) << c.from << " -> " << c.to;
  }
}

TEST_F(HandMadeMap, JunctionTypesAndExitRefs) {
  struct Case {
    int64_t node;
    int code;
    const char* exit_ref;
  };
  const Case cases[] = {
      {30, 1, ""},    // roundabout entered from the approach road
      {31, 0, ""},    // only left there
      {33, 0, ""},
      {41, 4, ""},    // a link splitting into two links
      {7, 2, "12"},   // motorway junction
      {2, 0, ""},
      {6, 0, ""},
  };
  for (const Case& c : cases) {
    const uint32_t v = *ids().node(c.node);
    EXPECT_EQ(g().node_junction_type(v), c.code) << c.node;
    EXPECT_EQ(std::string(g().node_exit_ref_label_utf8(v).value_or("")), c.exit_ref) << c.node;
  }
}

TEST_F(HandMadeMap, RestrictionsAsEdgePairsAndOsmTriples) {
  // r100 no_left_turn from a way running through the via node: both approaches are restricted;
  // r101 only_straight_on: every other exit (the U-turn too); r106: the motorcar value wins;
  // r107 no_u_turn from that way onto itself: only the two reversals, not 1-2-3 or 3-2-1.
  // r102 (via way), r103 (lorries), r104 (cars excepted), r105 (one-way never enters) add nothing.
  // r108: a right turn at a junction; r109: no U-turn at a node of one way only.
  const std::set<Triple> expected = {{1, 2, 4},  {3, 2, 4},  {5, 2, 1},   {5, 2, 3},   {5, 2, 5},   {34, 30, 33},
                                     {1, 2, 1},  {3, 2, 3},  {75, 76, 91}, {96, 97, 96}, {98, 97, 98}};

  std::set<Triple> pairs;
  for (const auto& p : g().restriction_pairs()) {
    const uint32_t via = g().edge(p.from_edge).target;
    ASSERT_EQ(source_of(p.to_edge), via) << "a pair joins two edges at one node";
    pairs.insert({g().node_osm_id(source_of(p.from_edge)), g().node_osm_id(via),
                  g().node_osm_id(g().edge(p.to_edge).target)});
  }
  EXPECT_EQ(g().restriction_pairs().size(), expected.size());
  EXPECT_EQ(pairs, expected);

  std::set<Triple> triples;
  for (const auto& t : g().restriction_triples()) triples.insert({t.a, t.b, t.c});
  EXPECT_EQ(g().restriction_triples().size(), expected.size());
  EXPECT_EQ(triples, expected);
}

TEST_F(HandMadeMap, RestrictionsNotForCarsAreSkippedWhenRead) {
  auto data = read_osm(kMap, {});
  ASSERT_TRUE(data);
  std::vector<int64_t> read;
  for (const TurnRestriction& r : data->restrictions) read.push_back(r.relation_id);
  EXPECT_EQ(read, (std::vector<int64_t>{100, 101, 105, 106, 107, 108, 109}));
  EXPECT_EQ(data->counts.restrictions_skipped, 1u);  // the via way
  EXPECT_EQ(data->counts.missing_nodes, 1u);
  EXPECT_TRUE(data->restrictions[1].mandatory);
  EXPECT_FALSE(data->restrictions[3].mandatory);  // no_straight_on for cars
}

TEST_F(HandMadeMap, MainComponentIsTheLargestOneCarsMayUse) {
  // With the no-car way 14-15 the northern chain would hold six nodes; without it the
  // roundabout with its approach road (five nodes) is the largest.
  std::set<int64_t> members;
  for (uint32_t v = 0; v < g().node_count(); ++v) {
    if (g().in_main_component(v)) members.insert(g().node_osm_id(v));
  }
  EXPECT_EQ(members, (std::set<int64_t>{30, 31, 32, 33, 34}));
  EXPECT_EQ(summary_.main_component_nodes, 5u);
  EXPECT_TRUE(g().main_component_embedded());
  EXPECT_TRUE(g().reverse_adjacency_embedded());
}

TEST_F(HandMadeMap, NearestNodeSearchFindsImportedNodes) {
  const auto [lat, lon] = g().node_lat_lon(*ids().node(13));
  auto any = [](uint32_t) { return true; };
  auto hit = g().find_nearest(lat + 0.00001, lon, 100.0, any);
  ASSERT_TRUE(hit);
  EXPECT_EQ(g().node_osm_id(hit->node), 13);
}

TEST_F(HandMadeMap, ChargerFileHoldsStationsAndSyntheticChargers) {
  auto records = routing_store::load_charger_overlay_records(dir_->file("chargers.json"));
  ASSERT_TRUE(records) << records.error().alternate();
  ASSERT_EQ(records->size(), 3u);
  EXPECT_EQ(summary_.chargers, 3u);

  const auto& node = (*records)[0];  // socket tags
  EXPECT_EQ(node.id, 51);
  EXPECT_EQ(node.source, "osm");
  EXPECT_EQ(node.lat, 47.0005);
  EXPECT_EQ(node.lon, 9.5015);
  EXPECT_EQ(node.connector_offers,
            (std::vector<routing_store::ConnectorOffer>{{"type2", 2, 22.0f}, {"ccs", 1, 150.0f}}));
  EXPECT_EQ(node.power_kw, 150.0f);
  EXPECT_EQ(node.type2_max_kw, 22.0f);
  EXPECT_FALSE(node.type2_cable_max_kw);
  EXPECT_EQ(node.plug_types, "type2,ccs");
  EXPECT_EQ(node.operator_, "EW");
  EXPECT_FALSE(node.network);
  EXPECT_TRUE(node.is_fast_dc);
  EXPECT_FALSE(node.is_fast_ac);
  // Snapped to the nearest main-component node (the approach road's end, about 570 m away).
  EXPECT_EQ(node.nearest_node_id, 34);
  ASSERT_TRUE(node.nearest_edge_from_node && node.nearest_edge_to_node && node.edge_offset_m);
  EXPECT_TRUE(ids().edge(*node.nearest_edge_from_node, *node.nearest_edge_to_node));
  EXPECT_GE(*node.edge_offset_m, 0.0f);

  const auto& area = (*records)[1];  // a way: negated id, centroid, station output only
  EXPECT_EQ(area.id, -60);
  EXPECT_NEAR(area.lat, (46.999 + 46.999 + 46.998) / 3.0, 1e-12);
  EXPECT_NEAR(area.lon, (9.502 + 9.503 + 9.503) / 3.0, 1e-12);
  EXPECT_TRUE(area.connector_offers.empty());
  EXPECT_EQ(area.power_kw, 11.0f);
  EXPECT_FALSE(area.plug_types);
  EXPECT_EQ(area.network, "NetX");
  EXPECT_FALSE(area.is_fast_dc);

  const auto& synthetic = (*records)[2];  // at the fuel station
  EXPECT_EQ(synthetic.id, 50);
  EXPECT_EQ(synthetic.source, "synthetic");
  EXPECT_EQ(synthetic.operator_, "Shell");
  EXPECT_EQ(synthetic.network, "synthetic");
  EXPECT_FALSE(synthetic.connector_offers.empty());
  ASSERT_TRUE(synthetic.power_kw);
  float largest = 0.0f;
  for (const auto& offer : synthetic.connector_offers) largest = std::max(largest, offer.power_kw);
  EXPECT_EQ(*synthetic.power_kw, largest);
}

TEST(HandMadeMapCountry, NoCountryOptionLeavesEdgesWithoutCountry) {
  ScratchDir dir;
  ImportOptions o;
  o.input = kMap;
  o.output = dir.file("map.graph");
  ASSERT_TRUE(run_import(o));
  auto g = MappedGraph::open(o.output);
  ASSERT_TRUE(g);
  for (uint32_t e = 0; e < g->edge_count(); ++e) EXPECT_FALSE(g->edge(e).country) << e;
  EXPECT_EQ(dir.entry_count(), 1u);  // no charger file unless asked for
}

}  // namespace
}  // namespace osm_import

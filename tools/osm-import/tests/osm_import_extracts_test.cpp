// Real extracts: the tiny Vaduz and Monaco cuts and the Liechtenstein sample map import into
// graphs that open cleanly and keep what the OpenStreetMap data says.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>

#include "import_fixture.hpp"
#include "osm_import/import.hpp"
#include "osm_import/osm_read.hpp"
#include "routing_store/charger_overlay.hpp"
#include "zephrun_routing/graph.hpp"

namespace osm_import {
namespace {

using testing::ById;
using testing::ScratchDir;
using testing::test_data;
using zephrun_routing::graph::MappedGraph;

const std::string kVaduz = test_data("tiny-vaduz-2013.osm.pbf");
const std::string kMonaco = test_data("tiny-monaco-center-2016.osm.pbf");
const std::string kLiechtenstein = std::string(OSM_IMPORT_SAMPLE_MAP);

struct Imported {
  ImportSummary summary;
  MappedGraph graph;
};

Imported import(const ScratchDir& dir, const std::string& input, const std::string& country, bool chargers) {
  ImportOptions o;
  o.input = input;
  o.output = dir.file("graph");
  if (chargers) o.chargers_output = dir.file("chargers.json");
  o.country = country;
  o.synthetic_chargers_at_fuel = chargers;
  auto summary = run_import(o);
  EXPECT_TRUE(summary) << summary.error().alternate();
  auto g = MappedGraph::open(o.output);
  EXPECT_TRUE(g) << g.error().alternate();
  return {*summary, std::move(*g)};
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The graph's node sequence along a way must have edges in the way's driving directions only.
void expect_way_directions(const MappedGraph& g, const OsmData& data, int64_t way_id, bool forward, bool backward) {
  const ById ids(g);
  for (const DrivableWay& w : data.ways) {
    if (w.id != way_id) continue;
    for (uint32_t i = 0; i + 1 < w.ref_count; ++i) {
      const int64_t a = data.refs[w.first_ref + i], b = data.refs[w.first_ref + i + 1];
      EXPECT_EQ(ids.edge(a, b).has_value(), forward) << a << " -> " << b;
      EXPECT_EQ(ids.edge(b, a).has_value(), backward) << b << " -> " << a;
    }
    return;
  }
  ADD_FAILURE() << "way " << way_id << " not read";
}

bool has_name(const MappedGraph& g, std::string_view name) {
  for (uint32_t e = 0; e < g.edge_count(); ++e) {
    if (g.name_label_utf8(g.edge(e).name_idx) == name) return true;
  }
  return false;
}

// Properties every imported graph has.
void expect_sound(const MappedGraph& g, const ImportSummary& s, const OsmData& data) {
  EXPECT_EQ(g.version(), 7u);
  EXPECT_EQ(g.node_count(), s.nodes);
  EXPECT_EQ(g.edge_count(), s.edges);
  std::set<int64_t> way_nodes(data.refs.begin(), data.refs.end());
  std::set<int64_t> seen;
  for (uint32_t v = 0; v < g.node_count(); ++v) {
    const int64_t id = g.node_osm_id(v);
    EXPECT_TRUE(way_nodes.count(id)) << id;
    EXPECT_TRUE(seen.insert(id).second) << "duplicate node " << id;
  }
  uint32_t main = 0;
  for (uint32_t v = 0; v < g.node_count(); ++v) main += g.in_main_component(v) ? 1 : 0;
  EXPECT_EQ(main, s.main_component_nodes);
  for (uint32_t e = 0; e < g.edge_count(); ++e) {
    const auto edge = g.edge(e);
    ASSERT_LT(edge.target, g.node_count());
    EXPECT_TRUE(edge.highway) << e;
    EXPECT_LE(edge.access, 5) << e;
    EXPECT_GE(edge.length_m, 0.0f);
    EXPECT_LT(edge.length_m, 6553.5f);  // no long edges in these maps
  }
}

TEST(OsmExtracts, Vaduz) {
  ScratchDir dir;
  auto [summary, g] = import(dir, kVaduz, "LI", true);
  auto data = read_osm(kVaduz, {});
  ASSERT_TRUE(data);
  expect_sound(g, summary, *data);
  EXPECT_EQ(g.node_count(), 1777u);
  EXPECT_EQ(g.edge_count(), 3549u);
  EXPECT_EQ(summary.main_component_nodes, 1474u);
  EXPECT_TRUE(g.restriction_pairs().empty());
  EXPECT_TRUE(has_name(g, "Äulestrasse"));
  EXPECT_TRUE(has_name(g, "Landstrasse"));
  EXPECT_EQ(g.edge(0).country, "LI");

  // The Adlerkreisel roundabout is one-way without an oneway tag; the Zollstrasse is two-way.
  expect_way_directions(g, *data, 35, true, false);
  expect_way_directions(g, *data, 42, true, true);
  // Way 96 (Zollstrasse) carries maxspeed=60.
  const ById ids(g);
  for (const DrivableWay& w : data->ways) {
    if (w.id != 96) continue;
    const auto e = ids.edge(data->refs[w.first_ref], data->refs[w.first_ref + 1]);
    ASSERT_TRUE(e);
    EXPECT_EQ(g.edge(*e).maxspeed_kmh, 60);
  }
  // Roundabout entries: Vaduz has four roundabouts with roads joining them.
  uint32_t entries = 0;
  for (uint32_t v = 0; v < g.node_count(); ++v) entries += g.node_junction_type(v) == 1 ? 1 : 0;
  EXPECT_GE(entries, 4u);

  // No charging stations in the cut; synthetic ones at its four fuel stations, snapped to
  // main-component nodes of the graph.
  auto records = routing_store::load_charger_overlay_records(dir.file("chargers.json"));
  ASSERT_TRUE(records) << records.error().alternate();
  EXPECT_EQ(records->size(), 4u);
  for (const auto& r : *records) {
    EXPECT_EQ(r.source, "synthetic");
    ASSERT_TRUE(r.nearest_node_id) << r.id;
    auto node = ids.node(*r.nearest_node_id);
    ASSERT_TRUE(node);
    EXPECT_TRUE(g.in_main_component(*node));
    EXPECT_FALSE(r.connector_offers.empty());
  }
}

TEST(OsmExtracts, Monaco) {
  ScratchDir dir;
  auto [summary, g] = import(dir, kMonaco, "MC", false);
  auto data = read_osm(kMonaco, {});
  ASSERT_TRUE(data);
  expect_sound(g, summary, *data);
  EXPECT_EQ(g.node_count(), 3244u);
  EXPECT_EQ(g.edge_count(), 4910u);
  EXPECT_EQ(summary.main_component_nodes, 2759u);
  EXPECT_EQ(g.edge(0).country, "MC");
  EXPECT_TRUE(has_name(g, "Boulevard Albert 1er"));

  // Rue des Remparts (oneway=yes) and the dense one-way centre.
  expect_way_directions(g, *data, 4227157, true, false);
  uint32_t one_way = 0;
  const ById ids(g);
  for (uint32_t v = 0; v < g.node_count(); ++v) {
    const auto r = g.out_edge_range(v);
    for (uint32_t e = r.begin; e < r.end; ++e) {
      one_way += ids.edge(g.node_osm_id(g.edge(e).target), g.node_osm_id(v)) ? 0 : 1;
    }
  }
  EXPECT_GT(one_way, 500u);

  bool found_ref = false;
  for (uint32_t e = 0; e < g.edge_count() && !found_ref; ++e) found_ref = g.ref_label_utf8(g.edge(e).ref_idx) == "D 6007";
  EXPECT_TRUE(found_ref);
}

TEST(OsmExtracts, LiechtensteinSampleMapKeepsItsTurnRestriction) {
  ScratchDir dir;
  auto [summary, g] = import(dir, kLiechtenstein, "LI", true);
  auto data = read_osm(kLiechtenstein, {});
  ASSERT_TRUE(data);
  expect_sound(g, summary, *data);
  EXPECT_EQ(g.node_count(), 11567u);
  EXPECT_EQ(g.edge_count(), 23696u);
  // Relation 106: no left turn from way 5463 (one-way, ... 57319 -> 53527) into way 104
  // (53527 -> 58053). Relation 113 names a from way that is not in the extract.
  const ById ids(g);
  ASSERT_EQ(g.restriction_pairs().size(), 1u);
  EXPECT_EQ(g.restriction_pairs()[0].from_edge, *ids.edge(57319, 53527));
  EXPECT_EQ(g.restriction_pairs()[0].to_edge, *ids.edge(53527, 58053));
  ASSERT_EQ(g.restriction_triples().size(), 1u);
  EXPECT_EQ(g.restriction_triples()[0], (zephrun_routing::graph::RestrictionTriple{57319, 53527, 58053}));

  auto records = routing_store::load_charger_overlay_records(dir.file("chargers.json"));
  ASSERT_TRUE(records) << records.error().alternate();
  EXPECT_EQ(records->size(), 16u);  // 15 fuel nodes and one fuel area
}

TEST(OsmExtracts, ImportIsDeterministic) {
  ScratchDir a, b;
  import(a, kMonaco, "MC", true);
  import(b, kMonaco, "MC", true);
  EXPECT_EQ(slurp(a.file("graph")), slurp(b.file("graph")));
  EXPECT_EQ(slurp(a.file("chargers.json")), slurp(b.file("chargers.json")));
}

}  // namespace
}  // namespace osm_import

// Tiling: copies side by side, ids offset, restrictions renumbered, copies joined by motorways
// into one strongly connected network.

#include <gtest/gtest.h>

#include <deque>
#include <set>
#include <vector>

#include "import_fixture.hpp"
#include "osm_import/chargers.hpp"
#include "osm_import/import.hpp"
#include "osm_import/network.hpp"
#include "osm_import/tile.hpp"
#include "routing_store/charger_overlay.hpp"
#include "zephrun_routing/geo.hpp"
#include "zephrun_routing/graph.hpp"

namespace osm_import {
namespace {

using testing::ById;
using testing::ScratchDir;
using testing::test_data;
using zephrun_routing::graph::MappedGraph;

Result<Network> network_of(const std::string& input) {
  auto data = read_osm(input, {});
  if (!data) return std::move(data).error();
  return build_network(*data, BuildOptions{});
}

// Nodes reachable from `start` over edges a car may use.
std::vector<uint8_t> reachable(const MappedGraph& g, uint32_t start) {
  std::vector<uint8_t> seen(g.node_count(), 0);
  std::deque<uint32_t> queue{start};
  seen[start] = 1;
  while (!queue.empty()) {
    const uint32_t u = queue.front();
    queue.pop_front();
    const auto r = g.out_edge_range(u);
    for (uint32_t e = r.begin; e < r.end; ++e) {
      const auto edge = g.edge(e);
      if (edge.access <= 4 && !seen[edge.target]) seen[edge.target] = 1, queue.push_back(edge.target);
    }
  }
  return seen;
}

TEST(OsmTile, CopiesAreShiftedRenumberedAndJoined) {
  auto single = network_of(test_data("tiny-vaduz-2013.osm.pbf"));
  ASSERT_TRUE(single);
  const auto& one = single->graph;
  auto layout = plan_tiles(one, 2, 3, 0.02, 0);
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->id_stride, 1000000);  // node ids below 500000: 10^k above twice the largest
  auto tiled = tile_graph(one, *layout);
  ASSERT_TRUE(tiled) << tiled.error().alternate();

  const uint32_t n = static_cast<uint32_t>(one.nodes.size()), e = static_cast<uint32_t>(one.edges.size());
  // 2 x 3 copies: 2 * 2 joins east-west and 3 north-south, each two edges.
  ASSERT_EQ(tiled->nodes.size(), 6u * n);
  ASSERT_EQ(tiled->edges.size(), 6u * e + 14u);
  for (uint32_t k = 0; k < 6; ++k) {
    const auto& node = tiled->nodes[k * n + 17];
    EXPECT_EQ(node.osm_id, one.nodes[17].osm_id + k * layout->id_stride);
    EXPECT_EQ(node.lat, static_cast<float>(one.nodes[17].lat + (k / 3) * layout->lat_step_deg));
    EXPECT_EQ(node.lon, static_cast<float>(one.nodes[17].lon + (k % 3) * layout->lon_step_deg));
  }
  for (size_t i = 1; i < tiled->edges.size(); ++i) {
    ASSERT_LE(tiled->edges[i - 1].source, tiled->edges[i].source) << "edges grouped by source";
  }
  EXPECT_EQ(tiled->main_component->size(), 6 * one.main_component->size());
  // The copies' main components, joined both ways, are one strongly connected component.
  EXPECT_EQ(largest_usable_component(*tiled), *tiled->main_component);
}

TEST(OsmTile, TiledGraphOpensAndConnectsAllCopies) {
  ScratchDir dir;
  ImportOptions o;
  o.input = test_data("tiny-vaduz-2013.osm.pbf");
  o.output = dir.file("tiled.graph");
  o.chargers_output = dir.file("chargers.json");
  o.synthetic_chargers_at_fuel = true;
  o.tile_rows = 3;
  o.tile_cols = 2;
  auto summary = run_import(o);
  ASSERT_TRUE(summary) << summary.error().alternate();
  auto g = MappedGraph::open(o.output);
  ASSERT_TRUE(g) << g.error().alternate();
  EXPECT_EQ(g->node_count(), 6u * 1543u);

  // Each copy's 1543 nodes carry 1541 ids (two bollards are split in two); no id in two copies.
  std::set<int64_t> ids;
  for (uint32_t v = 0; v < g->node_count(); ++v) ids.insert(g->node_osm_id(v));
  EXPECT_EQ(ids.size(), 6u * 1541u);

  // From a main-component node of the first copy every main-component node of every copy is
  // reachable over the joining motorways.
  uint32_t start = 0;
  while (!g->in_main_component(start)) ++start;
  const auto seen = reachable(*g, start);
  uint32_t members = 0;
  for (uint32_t v = 0; v < g->node_count(); ++v) {
    if (!g->in_main_component(v)) continue;
    ++members;
    EXPECT_TRUE(seen[v]) << v;
  }
  EXPECT_EQ(members, 6u * 1286u);

  // Joining motorways: edges of class motorway exist only between copies (Vaduz has none).
  uint32_t motorway = 0;
  for (uint32_t e = 0; e < g->edge_count(); ++e) motorway += g->edge(e).highway == "motorway" ? 1 : 0;
  EXPECT_EQ(motorway, 2u * (3 * 1 + 2 * 2));

  auto records = routing_store::load_charger_overlay_records(o.chargers_output);
  ASSERT_TRUE(records);
  EXPECT_EQ(records->size(), 6u * 4u);
  std::set<int64_t> charger_ids;
  for (const auto& r : *records) charger_ids.insert(r.id);
  EXPECT_EQ(charger_ids.size(), records->size());
}

TEST(OsmTile, RestrictionsFollowTheirCopies) {
  auto single = network_of(test_data("tags-and-restrictions.osm"));
  ASSERT_TRUE(single);
  auto layout = plan_tiles(single->graph, 1, 2, 0.01, 60);
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->id_stride, 1000);  // ids and the charger id up to 60 stay below 500
  auto tiled = tile_graph(single->graph, *layout);
  ASSERT_TRUE(tiled);
  ASSERT_EQ(tiled->restriction_pairs.size(), 2 * single->graph.restriction_pairs.size());
  ASSERT_EQ(tiled->restriction_triples.size(), 2 * single->graph.restriction_triples.size());

  // Every pair still joins two edges at one node, and in the same copy as its triple.
  std::set<std::tuple<int64_t, int64_t, int64_t>> from_pairs, triples;
  for (const auto& [from, to] : tiled->restriction_pairs) {
    const auto& f = tiled->edges[from];
    const auto& t = tiled->edges[to];
    ASSERT_EQ(f.target, t.source);
    from_pairs.insert({tiled->nodes[f.source].osm_id, tiled->nodes[f.target].osm_id, tiled->nodes[t.target].osm_id});
  }
  for (const auto& t : tiled->restriction_triples) triples.insert({t.a, t.b, t.c});
  EXPECT_EQ(from_pairs, triples);
  EXPECT_TRUE(triples.count({1001, 1002, 1004}));  // the no-left-turn of the second copy
}

TEST(OsmTile, LongJoiningMotorwaysGoToTheLongLengthTable) {
  // A gap of 0.1 degrees makes the east-west join (roundabout node 31 to node 33 of the second
  // copy; ids below 500 give an id stride of 1000) about 8 km long.
  ScratchDir dir;
  ImportOptions o;
  o.input = test_data("tags-and-restrictions.osm");
  o.output = dir.file("tiled.graph");
  o.tile_rows = 1;
  o.tile_cols = 2;
  o.tile_gap_deg = 0.1;
  ASSERT_TRUE(run_import(o));
  auto g = MappedGraph::open(o.output);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->long_length_count(), 2u);
  const ById ids(*g);
  for (const auto& [from, to] : {std::pair<int64_t, int64_t>{31, 1033}, {1033, 31}}) {
    auto e = ids.edge(from, to);
    ASSERT_TRUE(e) << from << " -> " << to;
    const auto [lat1, lon1] = g->node_lat_lon(*ids.node(from));
    const auto [lat2, lon2] = g->node_lat_lon(*ids.node(to));
    EXPECT_EQ(g->edge(*e).length_m, static_cast<float>(zephrun_routing::geo::haversine_m(lat1, lon1, lat2, lon2)));
    EXPECT_GT(g->edge(*e).length_m, 6553.5f);
    EXPECT_EQ(g->edge(*e).highway, "motorway");
  }
}

TEST(OsmTile, ChargerIdsMoveAwayFromZero) {
  ChargerSite node, way;
  node.id = 51;
  way.id = -60;
  TileLayout layout;
  layout.rows = 1;
  layout.cols = 2;
  layout.lon_step_deg = 0.5;
  layout.id_stride = 1000;
  const auto tiled = tile_chargers({node, way}, layout);
  ASSERT_EQ(tiled.size(), 4u);
  EXPECT_EQ(tiled[2].id, 1051);
  EXPECT_EQ(tiled[3].id, -1060);
  EXPECT_EQ(tiled[2].lon, 0.5);
}

TEST(OsmTile, LayoutsThatDoNotFit) {
  zephrun_routing::graph::GraphDef graph;
  graph.nodes.push_back({80.0f, 170.0f, 1});
  graph.nodes.push_back({80.5f, 170.5f, 2});
  auto north = plan_tiles(graph, 20, 1, 0.1, 0);
  ASSERT_FALSE(north);
  EXPECT_EQ(north.error().display(), "tiled map would reach past latitude 85 degrees; use fewer rows");
  auto east = plan_tiles(graph, 1, 20, 0.1, 0);
  ASSERT_FALSE(east);
  EXPECT_EQ(east.error().display(), "tiled map would reach past longitude 180 degrees; use fewer columns");
  auto huge = plan_tiles(graph, 100000, 100000, 0.1, 0);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().display().rfind("tiled network too large for a graph file", 0), 0u);
  EXPECT_TRUE(plan_tiles(graph, 1, 1, 0.1, 0));
}

}  // namespace
}  // namespace osm_import

#include "spine_overlay/snapping.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string_view>

#include "velor_testing/graph_fixture.hpp"
#include "spine_overlay/overlay_writer.hpp"
#include "zephrun_routing/geo.hpp"

namespace {

using spine_overlay::overlay::SpineOverlay;
using zephrun_routing::graph::EdgeDef;
using zephrun_routing::graph::GraphDef;
using zephrun_routing::graph::NodeDef;
using velor_testing::TempFile;
using zephrun_routing::graph::MappedGraph;

constexpr double kLat0 = 48.0;
constexpr double kLon0 = 11.0;
// Metres per degree of latitude on the haversine sphere: nodes are placed due north of the query
// point so that their distance is just their latitude difference.
constexpr double kMetresPerDegLat = zephrun_routing::geo::kEarthRadiusM * zephrun_routing::geo::kDegToRad;

NodeDef north_of_origin(double metres, int64_t osm_id) {
  return {static_cast<float>(kLat0 + metres / kMetresPerDegLat), static_cast<float>(kLon0), osm_id};
}

uint8_t road_class_code(std::string_view name) {
  for (int code = 0; code < zephrun_routing::graph::kRoadClassCount; ++code) {
    if (zephrun_routing::graph::road_class_name(static_cast<uint8_t>(code)) == name) return static_cast<uint8_t>(code);
  }
  ADD_FAILURE() << "no road class " << name;
  return 0;
}
constexpr uint8_t kNoClass = 200;

EdgeDef edge(uint32_t from, uint32_t to, uint8_t road_class) {
  EdgeDef e;
  e.source = from;
  e.target = to;
  e.length_m = 10.0f;
  e.road_class = road_class;
  return e;
}

// A graph file on disk, opened.
struct OpenGraph {
  explicit OpenGraph(const GraphDef& def) : file(zephrun_routing::graph::build_graph(def)), tmp(file) {
    auto g = MappedGraph::open(tmp.path());
    if (!g) throw std::runtime_error(g.error().alternate());
    graph = std::make_unique<MappedGraph>(std::move(g).value());
  }
  zephrun_routing::graph::GraphFile file;
  TempFile tmp;
  std::unique_ptr<MappedGraph> graph;
};

SpineOverlay open_overlay(const OpenGraph& g, std::vector<uint32_t> skeleton) {
  spine_overlay::overlay::OverlayDef def;
  def.node_count = g.graph->node_count();
  def.edge_count = g.graph->edge_count();
  def.clusters = {{static_cast<float>(kLat0), static_cast<float>(kLon0), std::move(skeleton)}};
  TempFile tmp(spine_overlay::overlay::build_overlay(def).bytes);
  auto o = SpineOverlay::open(tmp.path(), *g.graph);
  if (!o) throw std::runtime_error(o.error().alternate());
  return std::move(o).value();
}

// ---- Routable ends ------------------------------------------------------------------------------

// Node 0 sits at the query point and belongs to no component; nodes 1 and 2 (400 m and 420 m north)
// form the main component; node 3 (6 km north) only has an edge in from node 2 and node 4 (30 m
// north) has no edge at all, both listed in the main component.
GraphDef routable_graph() {
  GraphDef s;
  s.cell_size_deg = 0.005f;
  s.nodes = {north_of_origin(0, 1), north_of_origin(400, 2), north_of_origin(420, 3), north_of_origin(6000, 4),
             north_of_origin(30, 5)};
  const uint8_t res = zephrun_routing::graph::kResidential;
  s.edges = {edge(1, 2, res), edge(2, 1, res), edge(2, 3, res)};
  s.main_component = std::vector<uint32_t>{1, 2, 3, 4};
  return s;
}

TEST(SnapGlobalRoutable, SkipsNodesOutsideTheMainComponentOrWithoutEdges) {
  OpenGraph g(routable_graph());
  const MappedGraph& graph = *g.graph;
  EXPECT_FALSE(spine_overlay::is_routable_node(graph, 0));  // isolated
  EXPECT_TRUE(spine_overlay::is_routable_node(graph, 1));
  EXPECT_TRUE(spine_overlay::is_routable_node(graph, 3));   // an in-edge is enough
  EXPECT_FALSE(spine_overlay::is_routable_node(graph, 4));  // in the component, but no edge
  EXPECT_FALSE(spine_overlay::is_routable_node(graph, 5));  // not a node

  EXPECT_EQ(spine_overlay::snap_global_routable(graph, kLat0, kLon0, 5000.0), 1u);
  // Nothing routable within 390 m: the isolated and the edgeless node are nearer, but never chosen.
  EXPECT_EQ(spine_overlay::snap_global_routable(graph, kLat0, kLon0, 390.0), std::nullopt);
}

TEST(SnapGlobalRoutable, NothingBeyondTheRadius) {
  GraphDef s = routable_graph();
  // Only node 3, 6000 m north of the query point, is routable.
  s.edges = {edge(3, 3, zephrun_routing::graph::kResidential)};
  s.main_component = std::vector<uint32_t>{3};
  OpenGraph g(s);
  EXPECT_EQ(spine_overlay::snap_global_routable(*g.graph, kLat0, kLon0, 5000.0), std::nullopt);
  EXPECT_EQ(spine_overlay::snap_global_routable(*g.graph, kLat0, kLon0, 6100.0), 3u);
}

// ---- Local nodes for chargers ---------------------------------------------------------------------

TEST(ChargerLocal, LocalNodeNeedsAnOutEdgeOffMotorwaysAndTrunks) {
  struct Case {
    std::vector<std::string_view> classes;  // road classes of node 0's out-edges ("" = no class)
    bool in_main = true;
    bool local;
  };
  const std::vector<Case> cases = {
      {{"trunk_link"}, true, false},
      {{"trunk_link", "trunk_link"}, true, false},
      {{"trunk_link", "residential"}, true, true},
      {{"trunk_link", ""}, true, true},
      {{"motorway"}, true, false},
      {{"motorway_link", "trunk", "motorway"}, true, false},
      {{"primary"}, true, true},
      {{""}, true, true},
      {{}, true, false},
      {{"residential"}, false, false},
  };
  for (const Case& c : cases) {
    GraphDef s;
    s.nodes = {north_of_origin(0, 1), north_of_origin(50, 2)};
    for (std::string_view cls : c.classes) s.edges.push_back(edge(0, 1, cls.empty() ? kNoClass : road_class_code(cls)));
    s.edges.push_back(edge(1, 0, zephrun_routing::graph::kResidential));
    s.main_component = c.in_main ? std::vector<uint32_t>{0, 1} : std::vector<uint32_t>{1};
    OpenGraph g(s);
    std::string label;
    for (auto cls : c.classes) label += std::string(cls.empty() ? "<none>" : cls) + " ";
    EXPECT_EQ(spine_overlay::charger_local::is_local_node(*g.graph, 0), c.local) << label << c.in_main;
  }
}

TEST(ChargerLocal, SearchRadiiForSeveralMaxima) {
  struct Case {
    double max_m;
    std::vector<double> radii;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {0.0, {}},
      {-10.0, {}},
      {100.0, {100}},
      {150.0, {150}},
      {1200.0, {150, 300, 600, 1000, 1200}},
      {1500.0, {150, 300, 600, 1000, 1500}},
      {5000.0, {150, 300, 600, 1000, 1500, 2500, 5000}},
      {10000.0, {150, 300, 600, 1000, 1500, 2500, 5000, 10000}},
      {inf, {150, 300, 600, 1000, 1500, 2500, 5000, inf}},
  };
  for (const Case& c : cases) {
    const auto r = spine_overlay::charger_local::search_radii(c.max_m);
    EXPECT_EQ(std::vector<double>(r.radii_m.begin(), r.radii_m.begin() + r.count), c.radii) << c.max_m;
  }
}

// Nodes 0..2 lie on a motorway running north from the query point (0, 40 and 80 m); node 3, 400 m
// north, is joined to it by a residential road; node 4 is isolated, 10 m from the point, with a
// residential edge; every node but 4 is in the main component.
GraphDef motorway_graph(double local_node_m) {
  GraphDef s;
  s.cell_size_deg = 0.002f;
  s.nodes = {north_of_origin(0, 1), north_of_origin(40, 2), north_of_origin(80, 3), north_of_origin(local_node_m, 4),
             north_of_origin(10, 5)};
  const uint8_t mw = road_class_code("motorway");
  const uint8_t res = zephrun_routing::graph::kResidential;
  s.edges = {edge(0, 1, mw), edge(1, 2, mw), edge(2, 1, mw), edge(1, 0, mw), edge(2, 3, road_class_code("motorway_link")),
             edge(3, 2, res), edge(4, 0, res)};
  s.main_component = std::vector<uint32_t>{0, 1, 2, 3};
  return s;
}

TEST(SnapChargerLocal, SkipsMotorwayAndIsolatedNodes) {
  OpenGraph g(motorway_graph(400));
  EXPECT_EQ(spine_overlay::snap_charger_local(*g.graph, kLat0, kLon0, 5000.0), 3u);
  EXPECT_EQ(spine_overlay::snap_charger_local(*g.graph, kLat0, kLon0, 390.0), std::nullopt);
  EXPECT_EQ(spine_overlay::snap_charger_local(*g.graph, kLat0, kLon0, 0.0), std::nullopt);
}

TEST(SnapChargerLocal, TheMaximumBoundsTheLastRing) {
  struct Case {
    double local_node_m;
    double max_m;
    bool found;
  };
  const std::vector<Case> cases = {
      {1150, 1200, true},   // found by the capped last ring (1200)
      {1250, 1200, false},  // the 1500 ring is never searched
      {2450, 2000, false},
      {7000, 10000, true},  // past every ring, found by the final search at the maximum
      {7000, 5000, false},
  };
  for (const Case& c : cases) {
    OpenGraph g(motorway_graph(c.local_node_m));
    const auto found = spine_overlay::snap_charger_local(*g.graph, kLat0, kLon0, c.max_m);
    EXPECT_EQ(found, c.found ? std::optional<uint32_t>(3) : std::nullopt) << c.local_node_m << " m, max " << c.max_m;
  }
}

// ---- Skeleton -----------------------------------------------------------------------------------

// Node 0 at the query point; nodes 1.. at the given distances due north, each joined to node 0.
GraphDef far_nodes_graph(const std::vector<double>& metres) {
  GraphDef s;
  s.cell_size_deg = 0.1f;
  s.nodes.push_back(north_of_origin(0, 1));
  for (size_t i = 0; i < metres.size(); ++i) {
    s.nodes.push_back(north_of_origin(metres[i], static_cast<int64_t>(i + 2)));
    s.edges.push_back(edge(0, static_cast<uint32_t>(i + 1), zephrun_routing::graph::kResidential));
    s.edges.push_back(edge(static_cast<uint32_t>(i + 1), 0, zephrun_routing::graph::kResidential));
  }
  return s;
}

TEST(NearestSkeletonNode, FoundUpTo150Kilometres) {
  const std::vector<double> metres = {4000, 14000, 20000, 49000, 149000, 151000, 200000};
  OpenGraph g(far_nodes_graph(metres));
  for (size_t i = 0; i < metres.size(); ++i) {
    const uint32_t node = static_cast<uint32_t>(i + 1);
    const SpineOverlay overlay = open_overlay(g, {node});
    const auto found = spine_overlay::nearest_skeleton_node(*g.graph, overlay, 0);
    EXPECT_EQ(found, metres[i] <= 150000 ? std::optional<uint32_t>(node) : std::nullopt) << metres[i] << " m";
  }
}

TEST(NearestSkeletonNode, NearestWinsAndASkeletonNodeFindsItself) {
  OpenGraph g(far_nodes_graph({14000, 6000, 60000, 100}));
  const SpineOverlay overlay = open_overlay(g, {1, 2, 3});
  EXPECT_EQ(spine_overlay::nearest_skeleton_node(*g.graph, overlay, 0), 2u);
  EXPECT_EQ(spine_overlay::nearest_skeleton_node(*g.graph, overlay, 4), 2u);
  EXPECT_EQ(spine_overlay::nearest_skeleton_node(*g.graph, overlay, 3), 3u);
  EXPECT_EQ(spine_overlay::nearest_skeleton_node(*g.graph, overlay, 5), std::nullopt);  // not a node
}

TEST(NearestSkeletonNode, EmptySkeletonFindsNothing) {
  OpenGraph g(far_nodes_graph({100, 1000}));
  const SpineOverlay overlay = open_overlay(g, {});
  for (uint32_t n = 0; n < 3; ++n) EXPECT_EQ(spine_overlay::nearest_skeleton_node(*g.graph, overlay, n), std::nullopt);
}

}  // namespace

// Barrier nodes: which tags let a car pass, and what the graph makes of them on small maps.
// A blocking barrier splits its node into one dead end per side, a restricted one gives its class
// to the edges at it, a passable one leaves the graph as it would be without it.

#include <gtest/gtest.h>

#include <osmium/builder/attr.hpp>
#include <osmium/memory/buffer.hpp>
#include <osmium/osm/node.hpp>

#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "import_fixture.hpp"
#include "osm_import/barriers.hpp"
#include "osm_import/import.hpp"
#include "zephrun_routing/geo.hpp"
#include "zephrun_routing/graph.hpp"
#include "zephrun_routing/profile.hpp"
#include "zephrun_routing/router.hpp"

namespace osm_import {
namespace {

using testing::ById;
using testing::ScratchDir;
using zephrun_routing::graph::MappedGraph;
using Tags = std::vector<std::pair<std::string, std::string>>;

std::optional<uint8_t> classify(const Tags& tags) {
  osmium::memory::Buffer buffer{1024, osmium::memory::Buffer::auto_grow::yes};
  using namespace osmium::builder::attr;  // NOLINT(google-build-using-namespace)
  const size_t offset = osmium::builder::add_node(buffer, _id(1), _tags(tags));
  return barrier_access_class(buffer.get<osmium::Node>(offset).tags());
}

TEST(BarrierClass, DefaultsByValue) {
  for (const char* value : {"bollard", "block", "jersey_barrier", "cycle_barrier", "motorcycle_barrier", "chain",
                            "kissing_gate", "stile", "turnstile", "full-height_turnstile", "bus_trap", "sump_buster",
                            "log", "post", "rope", "spikes", "planter", "barrier_board", "debris", "fence", "wall",
                            "hedge", "tank_trap", "wedge", "bar", "yes", "something_new", "Gate", ""}) {
    EXPECT_EQ(classify({{"barrier", value}}), kBarrierBlocks) << "'" << value << "'";
  }
  for (const char* value : {"gate", "lift_gate", "swing_gate", "sliding_gate", "hampshire_gate", "bump_gate",
                            "toll_booth", "border_control", "cattle_grid", "entrance", "height_restrictor",
                            "sally_port", "arch", "kerb", "no"}) {
    EXPECT_FALSE(classify({{"barrier", value}})) << "'" << value << "'";
  }
  EXPECT_FALSE(classify({}));
  EXPECT_FALSE(classify({{"highway", "crossing"}, {"access", "no"}}));  // access tags alone are no barrier
}

TEST(BarrierClass, AccessTagsOverrideTheDefault) {
  struct Case {
    Tags tags;
    int cls;  // 0: passable
  };
  const Case cases[] = {
      {{{"barrier", "bollard"}, {"motor_vehicle", "yes"}}, 0},
      {{{"barrier", "bollard"}, {"access", "no"}, {"motorcar", "yes"}}, 0},  // most specific key wins
      {{{"barrier", "bollard"}, {"access", "yes;destination"}}, 0},          // first known value of a list
      {{{"barrier", "bollard"}, {"access", "private"}}, 4},
      {{{"barrier", "bollard"}, {"foot", "yes"}, {"bicycle", "yes"}}, 5},    // other modes open nothing
      {{{"barrier", "gate"}, {"motorcar", "no"}}, 5},
      {{{"barrier", "gate"}, {"access", "yes"}, {"motor_vehicle", "no"}}, 5},
      {{{"barrier", "gate"}, {"vehicle", "agricultural"}}, 5},
      {{{"barrier", "gate"}, {"access", "private"}}, 4},
      {{{"barrier", "lift_gate"}, {"access", "destination"}}, 1},
      {{{"barrier", "gate"}, {"access", "delivery"}}, 2},
      {{{"barrier", "gate"}, {"access", "customers"}}, 3},
      {{{"barrier", "gate"}, {"motor_vehicle", "permit"}, {"access", "no"}}, 4},
      {{{"barrier", "gate"}, {"access", "unheard_of"}}, 0},  // unknown values say nothing
      {{{"barrier", "chain"}, {"access", "unheard_of"}}, 5},
      {{{"barrier", "unheard_of"}, {"motorcar", "designated"}}, 0},
  };
  for (const Case& c : cases) {
    std::string text;
    for (const auto& [k, v] : c.tags) text += k + "=" + v + " ";
    EXPECT_EQ(classify(c.tags).value_or(0), c.cls) << text;
  }
}

// Small maps (0.0005 degrees = about 56 m north, 38 m east):
//
//                 10    11               pocket: driveway on 8 - 9, loop 9 - 10 - 11 - 9
//                    9
//           6        8                   junction: way 103, 2 - 6
//           |        |
//   1 - 12 -2 - 13 - 7 ---- 3            main street 100: 1 - 12 - 2 - 13 - 7 - 3 (simplification
//   |                       |              keeps 12 and 13 next to junctions, drops 2)
//   4 --------------------- 5            driveway 102: 7 - 8; detour 101: 1 - 4 - 5 - 3
struct MapLayout {
  Tags node2{};               // the barrier in the main street
  Tags node8{};               // the barrier at the driveway's end
  Tags main_street{};         // more tags of way 100
  bool junction = false;      // way 103
  bool pocket = false;        // ways 104 (8 - 9) and 105 (9 - 10 - 11 - 9)
  bool restrictions = false;  // no U-turn at 2 along the main street, and at 1 along the detour
};

struct Point {
  int64_t id;
  double north, east;  // in steps of 0.0005 degrees
};
constexpr Point kPoints[] = {{1, 0, 0},   {2, 0, 1},   {12, 0, 0.5}, {13, 0, 1.5}, {7, 0, 2},       {3, 0, 3},        {4, -1, 0},  {5, -1, 3},
                             {6, 1, 1},   {8, 0.5, 2}, {9, 0.8, 2},     {10, 1.2, 1.5},   {11, 1.2, 2.5}};

std::pair<double, double> lat_lon(int64_t id) {
  for (const Point& p : kPoints) {
    if (p.id == id) return {47.0 + 0.0005 * p.north, 9.5 + 0.0005 * p.east};
  }
  ADD_FAILURE() << "no point " << id;
  return {0.0, 0.0};
}

// Road length in metres along the nodes.
double length_m(const std::vector<int64_t>& ids) {
  double sum = 0.0;
  for (size_t i = 0; i + 1 < ids.size(); ++i) {
    const auto [lat_a, lon_a] = lat_lon(ids[i]);
    const auto [lat_b, lon_b] = lat_lon(ids[i + 1]);
    sum += zephrun_routing::geo::haversine_m(lat_a, lon_a, lat_b, lon_b);
  }
  return sum;
}

std::string osm_xml(const MapLayout& layout) {
  auto tags = [](const Tags& t) {
    std::string out;
    for (const auto& [k, v] : t) out += "<tag k=\"" + k + "\" v=\"" + v + "\"/>";
    return out;
  };
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<osm version=\"0.6\" generator=\"test\">\n";
  for (const Point& p : kPoints) {
    const auto [lat, lon] = lat_lon(p.id);
    xml += "<node id=\"" + std::to_string(p.id) + "\" lat=\"" + std::to_string(lat) + "\" lon=\"" +
           std::to_string(lon) + "\">" + tags(p.id == 2 ? layout.node2 : p.id == 8 ? layout.node8 : Tags{}) + "</node>\n";
  }
  auto way = [&](int id, std::vector<int> refs, const Tags& t) {
    xml += "<way id=\"" + std::to_string(id) + "\">";
    for (const int r : refs) xml += "<nd ref=\"" + std::to_string(r) + "\"/>";
    xml += tags(t) + "</way>\n";
  };
  Tags main{{"highway", "residential"}};
  main.insert(main.end(), layout.main_street.begin(), layout.main_street.end());
  way(100, {1, 12, 2, 13, 7, 3}, main);
  way(101, {1, 4, 5, 3}, {{"highway", "residential"}});
  way(102, {7, 8}, {{"highway", "service"}});
  if (layout.junction) way(103, {2, 6}, {{"highway", "residential"}});
  if (layout.pocket) {
    way(104, {8, 9}, {{"highway", "service"}});
    way(105, {9, 10, 11, 9}, {{"highway", "service"}});
  }
  if (layout.restrictions) {
    auto no_u_turn = [&](int id, int way_id, int via) {
      const std::string w = std::to_string(way_id);
      xml += "<relation id=\"" + std::to_string(id) + "\"><member type=\"way\" ref=\"" + w +
             "\" role=\"from\"/><member type=\"node\" ref=\"" + std::to_string(via) +
             "\" role=\"via\"/><member type=\"way\" ref=\"" + w +
             "\" role=\"to\"/><tag k=\"type\" v=\"restriction\"/><tag k=\"restriction\" v=\"no_u_turn\"/></relation>\n";
    };
    no_u_turn(200, 100, 2);
    no_u_turn(201, 101, 1);
  }
  return xml + "</osm>\n";
}

class ImportedMap {
 public:
  explicit ImportedMap(const MapLayout& layout) {
    const std::string input = dir_.file("map.osm");
    std::ofstream(input) << osm_xml(layout);
    ImportOptions o;
    o.input = input;
    o.output = dir_.file("map.graph");
    auto summary = run_import(o);
    EXPECT_TRUE(summary) << summary.error().alternate();
    if (!summary) return;
    summary_ = *summary;
    auto g = MappedGraph::open(o.output);
    EXPECT_TRUE(g) << g.error().alternate();
    if (!g) return;
    graph_ = std::make_unique<MappedGraph>(std::move(*g));
    ids_ = std::make_unique<ById>(*graph_);
  }
  bool ok() const { return graph_ != nullptr; }
  const MappedGraph& g() const { return *graph_; }
  const ById& ids() const { return *ids_; }
  const ImportSummary& summary() const { return summary_; }

  // OSM ids of the nodes next to v.
  std::multiset<int64_t> neighbours(uint32_t v) const {
    std::set<uint32_t> around;
    const auto r = g().out_edge_range(v);
    for (uint32_t e = r.begin; e < r.end; ++e) around.insert(g().edge(e).target);
    const auto in = g().in_edges(v);
    for (uint32_t i = 0; i < in.size(); ++i) around.insert(in[i].source);
    std::multiset<int64_t> out;
    for (const uint32_t u : around) out.insert(g().node_osm_id(u));
    return out;
  }
  bool has_out_edge(uint32_t v) const { return g().out_edge_range(v).begin != g().out_edge_range(v).end; }
  bool has_in_edge(uint32_t v) const { return g().in_edges(v).size() != 0; }

  // The shortest route from node `from` to node `to` by car: its nodes' OSM ids and its length
  // (the edges' lengths in the file); nothing when there is none.
  struct Route {
    std::vector<int64_t> ids;
    double length_m = 0.0;
  };
  std::optional<Route> route(uint32_t from, uint32_t to) const {
    const auto car = zephrun_routing::profile::CarProfile::car_short();
    auto r = zephrun_routing::router::find_route_with_approach(g(), from, to, car, 100000, std::nullopt);
    if (!r.ok()) return std::nullopt;
    Route out;
    for (size_t i = 0; i < r->path.size(); ++i) {
      out.ids.push_back(g().node_osm_id(r->path[i]));
      if (i == 0) continue;
      const auto range = g().out_edge_range(r->path[i - 1]);
      double best = -1.0;
      for (uint32_t e = range.begin; e < range.end; ++e) {
        if (g().edge(e).target != r->path[i]) continue;
        if (best < 0.0 || g().edge(e).length_m < best) best = g().edge(e).length_m;
      }
      EXPECT_GE(best, 0.0) << "no edge on the route";
      out.length_m += best;
    }
    return out;
  }
  std::optional<Route> route(int64_t from, int64_t to) const { return route(*ids().node(from), *ids().node(to)); }

 private:
  ScratchDir dir_;
  ImportSummary summary_;
  std::unique_ptr<MappedGraph> graph_;
  std::unique_ptr<ById> ids_;
};

constexpr double kDecimetres = 0.05 * 8;  // rounding of up to eight edge lengths in the file
const std::vector<int64_t> kDetour = {1, 4, 5, 3};

enum class Expect { kUnchanged, kCut, kRestricted };

struct BarrierCase {
  const char* name;
  MapLayout layout;
  Expect expect;
  int cls = 0;  // kRestricted: the edges' access class at node 2
};

// (source id, target id, access, length) of every edge, in file order.
std::vector<std::tuple<int64_t, int64_t, int, float>> edge_list(const ImportedMap& m) {
  std::vector<std::tuple<int64_t, int64_t, int, float>> out;
  for (uint32_t v = 0; v < m.g().node_count(); ++v) {
    const auto r = m.g().out_edge_range(v);
    for (uint32_t e = r.begin; e < r.end; ++e) {
      const auto edge = m.g().edge(e);
      out.emplace_back(m.g().node_osm_id(v), m.g().node_osm_id(edge.target), edge.access, edge.length_m);
    }
  }
  return out;
}

TEST(BarrierMaps, BarrierInTheMainStreet) {
  const Tags bollard{{"barrier", "bollard"}};
  const BarrierCase cases[] = {
      {"bollard", {.node2 = bollard}, Expect::kCut},
      {"bollard on a one-way", {.node2 = bollard, .main_street = {{"oneway", "yes"}}}, Expect::kCut},
      {"bollard with restrictions", {.node2 = bollard, .restrictions = true}, Expect::kCut},
      {"unknown barrier", {.node2 = {{"barrier", "tree_trunk"}}}, Expect::kCut},
      {"gate closed to cars", {.node2 = {{"barrier", "gate"}, {"motorcar", "no"}}}, Expect::kCut},
      {"gate", {.node2 = {{"barrier", "gate"}}}, Expect::kUnchanged},
      {"bollard open to motor vehicles", {.node2 = {{"barrier", "bollard"}, {"motor_vehicle", "yes"}}},
       Expect::kUnchanged},
      {"kerb", {.node2 = {{"barrier", "kerb"}}}, Expect::kUnchanged},
      {"private gate", {.node2 = {{"barrier", "gate"}, {"access", "private"}}}, Expect::kRestricted, 4},
      {"destination gate on a one-way",
       {.node2 = {{"barrier", "lift_gate"}, {"access", "destination"}}, .main_street = {{"oneway", "yes"}}},
       Expect::kRestricted, 1},
  };
  for (const BarrierCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ImportedMap m(c.layout);
    MapLayout plain = c.layout;
    plain.node2.clear();
    const ImportedMap without(plain);
    ASSERT_TRUE(m.ok() && without.ok());
    const bool one_way = !c.layout.main_street.empty();
    const std::vector<uint32_t> at_2 = m.ids().nodes(2);

    if (c.expect == Expect::kUnchanged) {
      EXPECT_EQ(edge_list(m), edge_list(without));
      EXPECT_EQ(m.summary().nodes, without.summary().nodes);
      EXPECT_EQ(m.summary().barriers_cut + m.summary().barriers_restricted, 0u);
      continue;
    }
    // Simplification drops node 2 of the straight main street, unless a barrier stands there.
    if (!c.layout.restrictions) {
      EXPECT_FALSE(without.ids().node(2));
    }

    if (c.expect == Expect::kRestricted) {
      ASSERT_EQ(at_2.size(), 1u);
      EXPECT_EQ(m.summary().barriers_restricted, 1u);
      EXPECT_EQ(m.neighbours(at_2[0]), (std::multiset<int64_t>{12, 13}));
      for (uint32_t v = 0; v < m.g().node_count(); ++v) {
        const auto r = m.g().out_edge_range(v);
        for (uint32_t e = r.begin; e < r.end; ++e) {
          const bool at_gate = v == at_2[0] || m.g().edge(e).target == at_2[0];
          EXPECT_EQ(m.g().edge(e).access, at_gate ? c.cls : 0) << m.g().node_osm_id(v) << " -> "
                                                               << m.g().node_osm_id(m.g().edge(e).target);
        }
      }
      continue;
    }

    // Cut: one dead end per side, with the barrier's place and id, and the road up to it.
    EXPECT_EQ(m.summary().barriers_cut, 1u);
    EXPECT_EQ(m.summary().nodes, without.summary().nodes + (c.layout.restrictions ? 1 : 2));
    ASSERT_EQ(at_2.size(), 2u);
    const uint32_t west = m.neighbours(at_2[0]).count(12) ? at_2[0] : at_2[1];
    const uint32_t east = west == at_2[0] ? at_2[1] : at_2[0];
    EXPECT_EQ(m.neighbours(west), (std::multiset<int64_t>{12}));
    EXPECT_EQ(m.neighbours(east), (std::multiset<int64_t>{13}));
    for (const uint32_t v : at_2) {
      EXPECT_EQ(m.g().node_lat_lon(v).first, static_cast<float>(lat_lon(2).first));
      EXPECT_EQ(m.g().node_lat_lon(v).second, static_cast<float>(lat_lon(2).second));
    }
    EXPECT_TRUE(m.ids().edge(12, 2));
    EXPECT_TRUE(m.ids().edge(2, 13));
    EXPECT_EQ(m.ids().edge(2, 12).has_value(), !one_way);
    EXPECT_EQ(m.ids().edge(13, 2).has_value(), !one_way);
    if (one_way) {
      // Entered only from the west and left only to the east: neither end can be driven through.
      EXPECT_FALSE(m.has_out_edge(west));
      EXPECT_FALSE(m.has_in_edge(east));
      EXPECT_FALSE(m.g().in_main_component(west));
      EXPECT_FALSE(m.g().in_main_component(east));
    } else {
      EXPECT_TRUE(m.g().in_main_component(west));
      EXPECT_TRUE(m.g().in_main_component(east));
    }
    if (c.layout.restrictions) {
      // The U-turns at the barrier are dropped (turning back at a dead end stays possible); the one
      // at node 1 stays, so routes take the search over edges.
      EXPECT_EQ(without.g().restriction_pairs().size(), 3u);
      ASSERT_EQ(m.g().restriction_pairs().size(), 1u);
      EXPECT_EQ(m.g().edge(m.g().restriction_pairs()[0].from_edge).target, *m.ids().node(1));
      ASSERT_EQ(m.g().restriction_triples().size(), 1u);
      EXPECT_EQ(m.g().restriction_triples()[0], (zephrun_routing::graph::RestrictionTriple{4, 1, 4}));
    }

    // Through traffic detours; the road behind the bollard is reached from its own side.
    auto through = m.route(int64_t{1}, int64_t{3});
    ASSERT_TRUE(through);
    EXPECT_EQ(through->ids, kDetour);
    EXPECT_NEAR(through->length_m, length_m(kDetour), kDecimetres);
    auto behind = m.route(int64_t{1}, int64_t{8});
    if (one_way) {
      EXPECT_FALSE(behind);  // 7 is entered only over the main street, through the bollard
    } else {
      ASSERT_TRUE(behind);
      EXPECT_EQ(behind->ids, (std::vector<int64_t>{1, 4, 5, 3, 7, 8}));
      EXPECT_NEAR(behind->length_m, length_m({1, 4, 5, 3, 7, 8}), kDecimetres);
      auto to_east_side = m.route(*m.ids().node(1), east);
      ASSERT_TRUE(to_east_side);
      EXPECT_EQ(to_east_side->ids, (std::vector<int64_t>{1, 4, 5, 3, 7, 13, 2}));
      auto to_west_side = m.route(*m.ids().node(3), west);
      ASSERT_TRUE(to_west_side);
      EXPECT_EQ(to_west_side->ids, (std::vector<int64_t>{3, 5, 4, 1, 12, 2}));
      // Out of one dead end and back in: the nearest way round.
      auto across = m.route(west, east);
      ASSERT_TRUE(across);
      EXPECT_EQ(across->ids, (std::vector<int64_t>{2, 12, 1, 4, 5, 3, 7, 13, 2}));
    }
    // Without the barrier the main street is the way.
    auto direct = without.route(int64_t{1}, int64_t{3});
    ASSERT_TRUE(direct);
    EXPECT_NEAR(direct->length_m, length_m({1, 12, 2, 13, 7, 3}), kDecimetres);
  }
}

TEST(BarrierMaps, BollardAtAJunctionCutsEveryRoad) {
  const ImportedMap m({.node2 = {{"barrier", "bollard"}}, .junction = true});
  ASSERT_TRUE(m.ok());
  std::multiset<int64_t> sides;
  for (const uint32_t v : m.ids().nodes(2)) {
    const auto around = m.neighbours(v);
    EXPECT_EQ(around.size(), 1u);
    sides.insert(around.begin(), around.end());
  }
  EXPECT_EQ(sides, (std::multiset<int64_t>{6, 12, 13}));
  EXPECT_FALSE(m.route(int64_t{6}, int64_t{1}));  // way 103 leads nowhere but to the bollard
  auto through = m.route(int64_t{1}, int64_t{3});
  ASSERT_TRUE(through);
  EXPECT_EQ(through->ids, kDetour);
}

TEST(BarrierMaps, PocketBehindABollardLeavesTheMainComponent) {
  const ImportedMap open({.pocket = true});
  const ImportedMap cut({.node8 = {{"barrier", "bollard"}}, .pocket = true});
  ASSERT_TRUE(open.ok() && cut.ok());
  for (const int64_t id : {9, 10, 11}) {
    EXPECT_TRUE(open.g().in_main_component(*open.ids().node(id))) << id;
    EXPECT_FALSE(cut.g().in_main_component(*cut.ids().node(id))) << id;
  }
  const std::vector<uint32_t> at_8 = cut.ids().nodes(8);
  ASSERT_EQ(at_8.size(), 2u);
  for (const uint32_t v : at_8) {
    // The driveway's end stays with the streets, the pocket's end with the pocket.
    EXPECT_EQ(cut.g().in_main_component(v), cut.neighbours(v).count(7) == 1) << v;
  }
  EXPECT_TRUE(cut.g().in_main_component(*cut.ids().node(1)));
  EXPECT_FALSE(cut.route(int64_t{1}, int64_t{10}));
}

}  // namespace
}  // namespace osm_import

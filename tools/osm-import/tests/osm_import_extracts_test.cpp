// Real extracts: the tiny Vaduz and Monaco cuts and the Liechtenstein sample map import into
// graphs that open cleanly and keep what the OpenStreetMap data says; the nodes left out lie on
// the road between the kept ones, and routes between junctions keep their length.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "import_fixture.hpp"
#include "osm_import/import.hpp"
#include "osm_import/osm_read.hpp"
#include "routing_store/charger_overlay.hpp"
#include "zephrun_routing/geo.hpp"
#include "zephrun_routing/graph.hpp"
#include "zephrun_routing/profile.hpp"
#include "zephrun_routing/router.hpp"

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

Imported import(const ScratchDir& dir, const std::string& input, const std::string& country, bool chargers,
                bool simplify = true) {
  ImportOptions o;
  o.input = input;
  o.output = dir.file(simplify ? "graph" : "full-graph");
  o.simplify.enabled = simplify;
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

const DrivableWay* find_way(const OsmData& data, int64_t way_id) {
  for (const DrivableWay& w : data.ways) {
    if (w.id == way_id) return &w;
  }
  ADD_FAILURE() << "way " << way_id << " not read";
  return nullptr;
}

// The way's nodes that are graph nodes, in the way's order.
std::vector<int64_t> graph_nodes_of(const ById& ids, const OsmData& data, const DrivableWay& w) {
  std::vector<int64_t> out;
  for (uint32_t i = 0; i < w.ref_count; ++i) {
    if (ids.node(data.refs[w.first_ref + i])) out.push_back(data.refs[w.first_ref + i]);
  }
  return out;
}

// The graph's node sequence along a way must have edges in the way's driving directions only.
void expect_way_directions(const MappedGraph& g, const OsmData& data, int64_t way_id, bool forward, bool backward) {
  const ById ids(g);
  const DrivableWay* w = find_way(data, way_id);
  if (w == nullptr) return;
  const std::vector<int64_t> nodes = graph_nodes_of(ids, data, *w);
  ASSERT_GE(nodes.size(), 2u);
  for (size_t i = 0; i + 1 < nodes.size(); ++i) {
    EXPECT_EQ(ids.edge(nodes[i], nodes[i + 1]).has_value(), forward) << nodes[i] << " -> " << nodes[i + 1];
    EXPECT_EQ(ids.edge(nodes[i + 1], nodes[i]).has_value(), backward) << nodes[i + 1] << " -> " << nodes[i];
  }
}

using LatLon = std::pair<double, double>;

// Great-circle distance in metres from p to the arc from a to b (to the nearer end when p lies
// beyond one), by the cross-track formula.
double distance_to_arc_m(LatLon p, LatLon a, LatLon b) {
  namespace geo = zephrun_routing::geo;
  const double ap = geo::haversine_m(a.first, a.second, p.first, p.second);
  const double ab = geo::haversine_m(a.first, a.second, b.first, b.second);
  if (ab == 0.0) return ap;
  const double turn = (geo::initial_bearing_deg(a.first, a.second, p.first, p.second) -
                       geo::initial_bearing_deg(a.first, a.second, b.first, b.second)) *
                      geo::kDegToRad;
  const double along = ap * std::cos(turn);
  if (along <= 0.0) return ap;
  if (along >= ab) return geo::haversine_m(b.first, b.second, p.first, p.second);
  return std::fabs(std::asin(std::sin(ap / geo::kEarthRadiusM) * std::sin(turn))) * geo::kEarthRadiusM;
}

// Turn classes of a bend as turn instructions and turn costs tell them apart (changes at 25, 35,
// 55, 90 and 165 degrees), signed by the side; 0 below 25 degrees.
int turn_class(LatLon a, LatLon b, LatLon c) {
  namespace geo = zephrun_routing::geo;
  auto f32 = [](LatLon p) { return LatLon(static_cast<float>(p.first), static_cast<float>(p.second)); };
  a = f32(a), b = f32(b), c = f32(c);
  const double in = geo::initial_bearing_deg(a.first, a.second, b.first, b.second);
  const double out = geo::initial_bearing_deg(b.first, b.second, c.first, c.second);
  double s = std::fmod(out - in + 360.0, 360.0);
  if (s > 180.0) s -= 360.0;
  int k = 0;
  for (const double limit : {25.0, 35.0, 55.0, 90.0, 165.0}) k += std::fabs(s) >= limit ? 1 : 0;
  return s < 0.0 ? -k : k;
}

// What simplification promises, checked way by way against the OpenStreetMap data:
// - way ends, junctions, motorway junctions and restriction via nodes with their neighbours stay,
//   and so do the neighbours of junctions and bends of 25 degrees or more, and those bends;
// - every node left out lies within the tolerance of the straight line between the kept nodes
//   around it, which are at most the spacing apart along the road and joined by an edge of the
//   road's length;
// - every kept node bends in the class of the road's own bend there;
// - every other node that stays is needed: without it the shape, the spacing or a bend's class
//   would break, or two edges would join the same nodes.
void expect_simplified(const MappedGraph& g, const OsmData& data) {
  const SimplifyOptions limits;
  constexpr double kSlackM = 0.01;  // the importer measures on a plane, this test on the sphere
  const ById ids(g);
  auto where = [&](int64_t id) { return data.node_lat_lon[data.node_index(id)]; };
  auto is_located = [&](int64_t id) { return !std::isnan(where(id).first); };
  std::map<int64_t, int> uses;
  for (const int64_t id : data.refs) ++uses[id];

  struct Way {
    const DrivableWay* way;
    const int64_t* refs;
    std::vector<uint32_t> piece;  // pieces of usable segments (a missing or repeated node ends one)
    std::vector<double> along;    // road length from the way's start, within a piece
    std::vector<uint32_t> kept;   // positions of graph nodes
    // Whether position p has a neighbour on both sides within its piece.
    bool inner(uint32_t p) const { return p > 0 && p + 1 < piece.size() && piece[p - 1] == piece[p + 1]; }
  };
  std::vector<Way> ways;
  std::set<int64_t> fixed, neighbours_fixed;
  for (const auto& [id, ref] : data.junction_refs) fixed.insert(id);
  for (const auto& [id, cls] : data.barriers) fixed.insert(id);
  for (const TurnRestriction& r : data.restrictions) neighbours_fixed.insert(r.via_node);
  for (const auto& [id, count] : uses) {
    if (count > 1) neighbours_fixed.insert(id);
  }
  for (const DrivableWay& w : data.ways) {
    Way way{&w, &data.refs[w.first_ref], std::vector<uint32_t>(w.ref_count, 0), std::vector<double>(w.ref_count, 0.0), {}};
    for (uint32_t i = 0; i < w.ref_count; ++i) {
      const int64_t id = way.refs[i];
      if (i > 0) {
        const bool usable = way.refs[i - 1] != id && is_located(way.refs[i - 1]) && is_located(id);
        const LatLon a = where(way.refs[i - 1]), b = where(id);
        way.along[i] = usable ? way.along[i - 1] + zephrun_routing::geo::haversine_m(a.first, a.second, b.first, b.second) : 0.0;
        way.piece[i] = way.piece[i - 1] + (usable ? 0 : 1);
      }
      if (ids.node(id)) way.kept.push_back(i);
      if (i == 0 || i + 1 == w.ref_count) fixed.insert(id);
    }
    ways.push_back(std::move(way));
  }
  // Bend classes with the road's own neighbours; bends of 25 degrees or more keep their neighbours.
  auto bend_class = [&](const Way& w, uint32_t a, uint32_t b, uint32_t c) {
    return turn_class(where(w.refs[a]), where(w.refs[b]), where(w.refs[c]));
  };
  auto own_class = [&](const Way& w, uint32_t p) { return w.inner(p) ? bend_class(w, p - 1, p, p + 1) : 0; };
  for (const Way& w : ways) {
    for (uint32_t p = 0; p < w.piece.size(); ++p) {
      if (own_class(w, p) != 0) neighbours_fixed.insert(w.refs[p]);
    }
  }
  for (const Way& w : ways) {
    for (uint32_t p = 0; p < w.piece.size(); ++p) {
      if (!neighbours_fixed.count(w.refs[p])) continue;
      fixed.insert(w.refs[p]);
      if (p > 0) fixed.insert(w.refs[p - 1]);
      if (p + 1 < w.piece.size()) fixed.insert(w.refs[p + 1]);
    }
  }
  for (const int64_t id : fixed) {
    if (!is_located(id) || ids.node(id)) continue;
    // Only a node on no usable segment may be missing.
    bool usable = false;
    for (const Way& w : ways) {
      for (uint32_t i = 0; i + 1 < w.piece.size(); ++i) {
        usable |= (w.refs[i] == id || w.refs[i + 1] == id) && w.piece[i] == w.piece[i + 1];
      }
    }
    EXPECT_FALSE(usable) << "node " << id << " must stay";
  }

  uint32_t merged = 0;
  for (const Way& w : ways) {
    const int64_t* refs = w.refs;
    SCOPED_TRACE(::testing::Message() << "way " << w.way->id);
    // The worst distance of the nodes between positions i and j from the line i-j.
    auto worst_m = [&](uint32_t i, uint32_t j) {
      double worst = 0.0;
      for (uint32_t k = i + 1; k < j; ++k) {
        worst = std::max(worst, distance_to_arc_m(where(refs[k]), where(refs[i]), where(refs[j])));
      }
      return worst;
    };
    const std::vector<uint32_t>& kept = w.kept;
    auto same_piece = [&](size_t a, size_t b) { return w.piece[kept[a]] == w.piece[kept[b]]; };
    for (size_t k = 0; k + 1 < kept.size(); ++k) {
      const uint32_t i = kept[k], j = kept[k + 1];
      if (j == i + 1 || !same_piece(k, k + 1)) continue;
      ++merged;
      SCOPED_TRACE(::testing::Message() << refs[i] << " -> " << refs[j]);
      EXPECT_LE(worst_m(i, j), limits.tolerance_m + kSlackM);
      EXPECT_LE(w.along[j] - w.along[i], limits.max_spacing_m);
      if (!w.way->forward && !w.way->backward) continue;  // no car traffic: no edges
      const auto e = w.way->forward ? ids.edge(refs[i], refs[j]) : ids.edge(refs[j], refs[i]);
      ASSERT_TRUE(e) << "merged edge missing";
      EXPECT_NEAR(g.edge(*e).length_m, w.along[j] - w.along[i], 0.05 + 1e-4);  // decimetres in the file
    }
    // The class of the bend at kept position kept[k] between kept positions kept[a] and kept[b].
    auto kept_class = [&](size_t a, size_t k, size_t b) { return bend_class(w, kept[a], kept[k], kept[b]); };
    for (size_t k = 1; k + 1 < kept.size(); ++k) {
      if (!same_piece(k - 1, k + 1)) continue;
      EXPECT_EQ(kept_class(k - 1, k, k + 1), own_class(w, kept[k])) << "bend at " << refs[kept[k]];
    }
    for (size_t k = 1; k + 1 < kept.size(); ++k) {
      const uint32_t i = kept[k - 1], p = kept[k], j = kept[k + 1];
      if (fixed.count(refs[p]) || !same_piece(k - 1, k + 1)) continue;
      const bool shape = worst_m(i, j) > limits.tolerance_m - kSlackM;
      const bool spacing = w.along[j] - w.along[i] > limits.max_spacing_m - kSlackM;
      const bool separates = refs[i] == refs[j] || ids.edge(refs[i], refs[j]) || ids.edge(refs[j], refs[i]);
      const bool turn = (k >= 2 && same_piece(k - 2, k) && kept_class(k - 2, k - 1, k + 1) != own_class(w, i)) ||
                        (k + 2 < kept.size() && same_piece(k, k + 2) && kept_class(k - 1, k + 1, k + 2) != own_class(w, j));
      EXPECT_TRUE(shape || spacing || separates || turn) << "node " << refs[p] << " is not needed";
    }
  }
  EXPECT_GT(merged, 0u);
}

bool has_name(const MappedGraph& g, std::string_view name) {
  for (uint32_t e = 0; e < g.edge_count(); ++e) {
    if (g.name_label_utf8(g.edge(e).name_idx) == name) return true;
  }
  return false;
}

// Distinct nodes joined to v by an edge in either direction.
uint32_t neighbour_count(const MappedGraph& g, uint32_t v) {
  std::set<uint32_t> around;
  const auto r = g.out_edge_range(v);
  for (uint32_t e = r.begin; e < r.end; ++e) around.insert(g.edge(e).target);
  const auto in = g.in_edges(v);
  for (uint32_t i = 0; i < in.size(); ++i) around.insert(in[i].source);
  return static_cast<uint32_t>(around.size());
}

// Properties every imported graph has.
void expect_sound(const MappedGraph& g, const ImportSummary& s, const OsmData& data) {
  EXPECT_EQ(g.version(), 7u);
  EXPECT_EQ(g.node_count(), s.nodes);
  EXPECT_EQ(g.edge_count(), s.edges);
  std::set<int64_t> way_nodes(data.refs.begin(), data.refs.end());
  const std::map<int64_t, uint8_t> barrier(data.barriers.begin(), data.barriers.end());
  auto barrier_class = [&](uint32_t v) {
    auto it = barrier.find(g.node_osm_id(v));
    return it == barrier.end() ? 0 : int{it->second};
  };
  std::map<int64_t, uint32_t> seen;
  std::set<int64_t> cut;
  for (uint32_t v = 0; v < g.node_count(); ++v) {
    const int64_t id = g.node_osm_id(v);
    EXPECT_TRUE(way_nodes.count(id)) << id;
    ++seen[id];
    // Nothing passes a car-blocking barrier: each node it was split into is a dead end.
    if (barrier_class(v) == 5) {
      cut.insert(id);
      EXPECT_EQ(neighbour_count(g, v), 1u) << "barrier " << id;
    }
  }
  for (const auto& [id, count] : seen) {
    if (count > 1) EXPECT_TRUE(cut.count(id)) << "duplicate node " << id;
  }
  EXPECT_EQ(cut.size(), s.barriers_cut);
  // Restricted barriers pass their class on to the edges at them.
  std::set<int64_t> restricted;
  for (uint32_t v = 0; v < g.node_count(); ++v) {
    const auto r = g.out_edge_range(v);
    for (uint32_t e = r.begin; e < r.end; ++e) {
      for (const uint32_t end : {v, g.edge(e).target}) {
        const int c = barrier_class(end);
        if (c == 0 || c == 5) continue;
        restricted.insert(g.node_osm_id(end));
        EXPECT_GE(g.edge(e).access, c) << "edge " << e << " at barrier " << g.node_osm_id(end);
      }
    }
  }
  EXPECT_EQ(restricted.size(), s.barriers_restricted);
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
  expect_simplified(g, *data);
  // Of 1777 way nodes; two of the three bollards stand between two road nodes and are split in two.
  EXPECT_EQ(g.node_count(), 1543u);
  EXPECT_EQ(g.edge_count(), 3087u);
  EXPECT_EQ(summary.main_component_nodes, 1286u);
  EXPECT_EQ(summary.barriers_cut, 3u);
  EXPECT_EQ(summary.barriers_restricted, 0u);
  EXPECT_TRUE(g.restriction_pairs().empty());
  EXPECT_TRUE(has_name(g, "Äulestrasse"));
  EXPECT_TRUE(has_name(g, "Landstrasse"));
  EXPECT_EQ(g.edge(0).country, "LI");

  // The Adlerkreisel roundabout is one-way without an oneway tag; the Zollstrasse is two-way.
  expect_way_directions(g, *data, 35, true, false);
  expect_way_directions(g, *data, 42, true, true);
  // Way 96 (Zollstrasse) carries maxspeed=60.
  const ById ids(g);
  if (const DrivableWay* w = find_way(*data, 96)) {
    const std::vector<int64_t> nodes = graph_nodes_of(ids, *data, *w);
    ASSERT_GE(nodes.size(), 2u);
    const auto e = ids.edge(nodes[0], nodes[1]);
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
  expect_simplified(g, *data);
  EXPECT_EQ(g.node_count(), 2413u);  // of 3244 way nodes
  EXPECT_EQ(g.edge_count(), 3618u);
  EXPECT_EQ(summary.main_component_nodes, 2091u);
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
  expect_simplified(g, *data);
  // Of 11567 way nodes; 6 of the 12 bollards and cycle barriers are split in two, the others end
  // a road.
  EXPECT_EQ(g.node_count(), 9716u);
  EXPECT_EQ(g.edge_count(), 20001u);
  EXPECT_EQ(summary.barriers_cut, 12u);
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

// Sum of the hop edge lengths (the first out-edge of u reaching v).
double path_length_m(const MappedGraph& g, const std::vector<uint32_t>& path) {
  double sum = 0.0;
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    const auto r = g.out_edge_range(path[i]);
    for (uint32_t e = r.begin; e < r.end; ++e) {
      if (g.edge(e).target == path[i + 1]) {
        sum += g.edge(e).length_m;
        break;
      }
    }
  }
  return sum;
}

// Routes between junctions far apart come out the same over the kept nodes as over all way
// nodes: Vaduz has no turn restrictions (the search over nodes), Liechtenstein has one (the search
// over edges, with turn costs).
TEST(OsmExtracts, RoutesBetweenFarJunctionsKeepTheirLengthAndCost) {
  for (const std::string& map : {kVaduz, kLiechtenstein}) {
    SCOPED_TRACE(map);
    ScratchDir dir;
    const Imported simplified = import(dir, map, "LI", false);
    const Imported full = import(dir, map, "LI", false, /*simplify=*/false);
    const MappedGraph& s = simplified.graph;
    const MappedGraph& f = full.graph;
    EXPECT_LT(s.node_count() * 10, f.node_count() * 9) << "at least 10 % fewer nodes";
    const ById full_ids(f);

    // Junctions of the main component, in OSM id order; pairs at least 1 km apart.
    std::vector<std::pair<int64_t, uint32_t>> junctions;
    for (uint32_t v = 0; v < s.node_count(); ++v) {
      if (s.in_main_component(v) && neighbour_count(s, v) >= 3) junctions.emplace_back(s.node_osm_id(v), v);
    }
    std::sort(junctions.begin(), junctions.end());
    ASSERT_GT(junctions.size(), 50u);
    const zephrun_routing::profile::RoutingProfile car = zephrun_routing::profile::CarProfile::car_short();
    uint32_t compared = 0;
    size_t merged_nodes = 0, all_nodes = 0;
    for (size_t k = 0; k < junctions.size() && compared < 30; k += 5) {
      const auto [id_a, a] = junctions[k];
      const auto [id_b, b] = junctions[(k + junctions.size() / 2) % junctions.size()];
      const auto [lat_a, lon_a] = s.node_lat_lon(a);
      const auto [lat_b, lon_b] = s.node_lat_lon(b);
      if (zephrun_routing::geo::haversine_m(lat_a, lon_a, lat_b, lon_b) < 1000.0) continue;
      SCOPED_TRACE(::testing::Message() << id_a << " -> " << id_b);
      auto over_kept = zephrun_routing::router::find_route_with_approach(s, a, b, car, 2000000, std::nullopt);
      auto over_all = zephrun_routing::router::find_route_with_approach(f, *full_ids.node(id_a),
                                                                         *full_ids.node(id_b), car, 2000000, std::nullopt);
      ASSERT_EQ(over_kept.ok(), over_all.ok());
      if (!over_kept.ok()) continue;
      const double kept_m = path_length_m(s, over_kept->path);
      const double all_m = path_length_m(f, over_all->path);
      EXPECT_GT(all_m, 1000.0);
      EXPECT_NEAR(kept_m, all_m, 0.001 * all_m);
      EXPECT_NEAR(over_kept->cost, over_all->cost, 0.001 * over_all->cost);
      merged_nodes += over_kept->path.size();
      all_nodes += over_all->path.size();
      ++compared;
    }
    EXPECT_GE(compared, 20u);
    EXPECT_LT(merged_nodes, all_nodes);
  }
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

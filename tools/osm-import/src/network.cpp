#include "osm_import/network.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "network_internal.hpp"
#include "zephrun_routing/geo.hpp"

namespace osm_import {
namespace {

using zephrun_routing::graph::EdgeDef;
using zephrun_routing::graph::GraphDef;
using zephrun_routing::graph::NodeDef;

using detail::kNone;
using detail::located;
using detail::segment_ok;

// Position of (x, y) on a Hilbert curve over a 2^16 x 2^16 lattice.
uint64_t hilbert_key(uint32_t x, uint32_t y) {
  constexpr uint32_t n = 1u << 16;
  uint64_t d = 0;
  for (uint32_t s = n / 2; s > 0; s /= 2) {
    const uint32_t rx = (x & s) ? 1 : 0;
    const uint32_t ry = (y & s) ? 1 : 0;
    d += uint64_t{s} * s * ((3 * rx) ^ ry);
    if (ry == 0) {
      if (rx == 1) {
        x = n - 1 - x;
        y = n - 1 - y;
      }
      std::swap(x, y);
    }
  }
  return d;
}

// Edge positions grouped by source, stable: order[new position] = old index.
std::vector<uint32_t> source_order(const GraphDef& graph) {
  const size_t n = graph.nodes.size();
  std::vector<uint32_t> start(n + 1, 0);
  for (const EdgeDef& e : graph.edges) ++start[e.source + 1];
  for (size_t v = 0; v < n; ++v) start[v + 1] += start[v];
  std::vector<uint32_t> order(graph.edges.size());
  for (uint32_t i = 0; i < graph.edges.size(); ++i) order[start[graph.edges[i].source]++] = i;
  return order;
}

template <class T>
void permute(std::vector<T>& items, const std::vector<uint32_t>& order) {
  std::vector<T> out;
  out.reserve(items.size());
  for (const uint32_t old : order) out.push_back(std::move(items[old]));
  items = std::move(out);
}

// Where the OpenStreetMap nodes and way references of the input stand in the graph.
struct NodeMap {
  std::vector<uint32_t> ref_node;     // OsmData::refs position -> OsmData::node_ids position
  std::vector<uint32_t> graph_index;  // OsmData::node_ids position -> graph node, kNone = not in it
};

// The kept end points of usable segments, numbered along a Hilbert curve over their bounding box.
// way_nodes: how many end points there are, kept or not.
std::vector<uint32_t> graph_nodes_in_order(const OsmData& data, const std::vector<uint32_t>& ref_node,
                                           const std::vector<uint8_t>& kept, uint32_t& way_nodes) {
  std::vector<uint8_t> used(data.node_ids.size(), 0);
  for (const DrivableWay& way : data.ways) {
    for (uint32_t i = 0; i + 1 < way.ref_count; ++i) {
      const uint32_t a = ref_node[way.first_ref + i], b = ref_node[way.first_ref + i + 1];
      if (segment_ok(data, a, b)) used[a] = used[b] = 1;
    }
  }
  way_nodes = static_cast<uint32_t>(std::min<size_t>(std::count(used.begin(), used.end(), 1), kNone));
  std::vector<uint32_t> chosen;
  double min_lat = 90.0, max_lat = -90.0, min_lon = 180.0, max_lon = -180.0;
  for (uint32_t idx = 0; idx < used.size(); ++idx) {
    if (!used[idx] || !kept[idx]) continue;
    chosen.push_back(idx);
    const auto [lat, lon] = data.node_lat_lon[idx];
    min_lat = std::min(min_lat, lat), max_lat = std::max(max_lat, lat);
    min_lon = std::min(min_lon, lon), max_lon = std::max(max_lon, lon);
  }
  const double lat_span = std::max(max_lat - min_lat, 1e-9), lon_span = std::max(max_lon - min_lon, 1e-9);
  std::vector<std::pair<uint64_t, uint32_t>> keyed;
  keyed.reserve(chosen.size());
  for (const uint32_t idx : chosen) {
    const auto [lat, lon] = data.node_lat_lon[idx];
    const auto x = static_cast<uint32_t>(std::min((lon - min_lon) / lon_span * 65535.0, 65535.0));
    const auto y = static_cast<uint32_t>(std::min((lat - min_lat) / lat_span * 65535.0, 65535.0));
    keyed.emplace_back(hilbert_key(x, y), idx);
  }
  std::sort(keyed.begin(), keyed.end());  // ties: node_ids positions, i.e. OSM ids, ascending
  for (size_t i = 0; i < keyed.size(); ++i) chosen[i] = keyed[i].second;
  return chosen;
}

void add_nodes(const OsmData& data, const std::vector<uint32_t>& chosen, NodeMap& map, GraphDef& graph) {
  map.graph_index.assign(data.node_ids.size(), kNone);
  graph.nodes.reserve(chosen.size());
  for (const uint32_t idx : chosen) {
    map.graph_index[idx] = static_cast<uint32_t>(graph.nodes.size());
    NodeDef node;
    node.lat = static_cast<float>(data.node_lat_lon[idx].first);
    node.lon = static_cast<float>(data.node_lat_lon[idx].second);
    node.osm_id = data.node_ids[idx];
    graph.nodes.push_back(node);
  }
}

// Per edge, besides the edge itself: the index of its way and whether it lies on a roundabout.
struct EdgeOrigins {
  std::vector<uint32_t> way;
  std::vector<uint8_t> roundabout;
};

// One edge per driving direction from each graph node of a way to the next one over usable
// segments (over the dropped nodes between them), way by way; its length is the sum of the
// segments' great-circle lengths.
void add_edges(const OsmData& data, const NodeMap& map, uint8_t country, GraphDef& graph, EdgeOrigins& origins) {
  for (uint32_t w = 0; w < data.ways.size(); ++w) {
    const DrivableWay& way = data.ways[w];
    auto add = [&](uint32_t from, uint32_t to, double length_m, const WayDirection& dir) {
      EdgeDef e;
      e.source = map.graph_index[from];
      e.target = map.graph_index[to];
      e.length_m = static_cast<float>(length_m);
      e.road_class = way.road_class;
      e.maxspeed_kmh = dir.maxspeed_kmh;
      e.toll = way.toll;
      e.flag1 = way.grade_separated;
      e.access = way.access;
      e.country = country;
      e.ref_idx = way.ref_idx;
      e.name_idx = way.name_idx;
      e.dest_idx = dir.dest_idx;
      e.dest_ref_idx = dir.dest_ref_idx;
      e.lanes = dir.lanes;
      graph.edges.push_back(e);
      origins.way.push_back(w);
      origins.roundabout.push_back(way.roundabout ? 1 : 0);
    };
    uint32_t from = kNone;  // the last graph node on the way, OsmData::node_ids position
    double length_m = 0.0;  // from there
    for (uint32_t i = 0; i < way.ref_count; ++i) {
      const uint32_t b = map.ref_node[way.first_ref + i];
      if (i > 0) {
        const uint32_t a = map.ref_node[way.first_ref + i - 1];
        if (!segment_ok(data, a, b)) {
          from = kNone;
        } else if (from != kNone) {
          const auto [lat_a, lon_a] = data.node_lat_lon[a];
          const auto [lat_b, lon_b] = data.node_lat_lon[b];
          length_m += zephrun_routing::geo::haversine_m(lat_a, lon_a, lat_b, lon_b);
        }
      }
      if (map.graph_index[b] == kNone) continue;  // dropped, or on no usable segment
      if (from != kNone) {
        if (way.forward) add(from, b, length_m, way.fwd);
        if (way.backward) add(b, from, length_m, way.bwd);
      }
      from = b;
      length_m = 0.0;
    }
  }
  const std::vector<uint32_t> order = source_order(graph);
  permute(graph.edges, order);
  permute(origins.way, order);
  permute(origins.roundabout, order);
}

}  // namespace

void sort_edges_by_source(GraphDef& graph) {
  const std::vector<uint32_t> order = source_order(graph);
  std::vector<uint32_t> new_index(order.size());
  for (uint32_t pos = 0; pos < order.size(); ++pos) new_index[order[pos]] = pos;
  permute(graph.edges, order);
  for (auto& [from, to] : graph.restriction_pairs) {
    from = new_index[from];
    to = new_index[to];
  }
}

Result<Network> build_network(const OsmData& data, const BuildOptions& options) {
  Network net;
  NodeMap map;
  map.ref_node.resize(data.refs.size());
  for (size_t i = 0; i < data.refs.size(); ++i) map.ref_node[i] = static_cast<uint32_t>(data.node_index(data.refs[i]));

  const std::vector<uint8_t> kept = kept_way_nodes(data, map.ref_node, options.simplify);
  const std::vector<uint32_t> chosen = graph_nodes_in_order(data, map.ref_node, kept, net.counts.way_nodes);
  if (chosen.empty()) return Error("no drivable roads found");
  // Each usable segment adds at most two edges.
  if (chosen.size() >= kNone || 2 * data.refs.size() >= kNone) {
    return Error("too many nodes or edges for a graph file: " + std::to_string(chosen.size()) + " nodes");
  }

  GraphDef& graph = net.graph;
  graph.version = 7;
  graph.cell_size_deg = options.cell_size_deg;
  add_nodes(data, chosen, map, graph);
  EdgeOrigins origins;
  add_edges(data, map, options.country, graph, origins);
  detail::add_turn_restrictions(data, map.ref_node, map.graph_index, origins.way, graph, net.counts);
  detail::set_junction_types(data, map.graph_index, origins.roundabout, graph);
  if (Status s = detail::apply_barriers(data, map.graph_index, graph, net.counts); !s) return std::move(s).error();
  graph.main_component = largest_usable_component(graph);
  // Servers read the public road network's strongly connected part from the file instead of
  // searching the whole graph for it at open.
  graph.public_component_block = true;
  graph.tref = data.tref.strings();
  graph.tnam = data.tnam.strings();
  graph.tdst = data.tdst.strings();
  graph.tjxr = data.tjxr.strings();
  return net;
}

}  // namespace osm_import

/*
 * Snaps coordinates or nodes to graph nodes through the graph's nearest-node search with a filter.
 * Each snap kind differs only in the filter and the radii. The routable snap accepts
 * main-component nodes that have any edge. The skeleton snap looks for overlay skeleton nodes over
 * the kSkeletonRadiiM radii in order. The charger snap looks for local nodes over rings clamped to
 * a maximum radius. A local node is one in the main component with at least one out-edge whose
 * road class is not motorway, trunk or their links.
 */
#include "spine_overlay/snapping.hpp"

#include <cmath>
#include <string_view>

namespace spine_overlay {

using zephrun_routing::graph::MappedGraph;

namespace {

// Road-class codes whose edges do not make a node local: motorway and trunk roads with their links.
// Codes without a class name count as local.
std::array<bool, 256> build_through_road_codes() {
  // There are 256 entries, one per uint8 code, so indexing by an edge's road_class needs no range
  // check.
  std::array<bool, 256> through{};
  for (int code = 0; code < 256; ++code) {
    const auto name = zephrun_routing::graph::road_class_name(static_cast<uint8_t>(code));
    // A code with no class name gets false, which makes its edges count as local.
    through[code] = name && (*name == "motorway" || *name == "motorway_link" || *name == "trunk" ||
                             *name == "trunk_link");
  }
  return through;
}

const std::array<bool, 256>& through_road_codes() {
  // A function-local static, so the table is built once on first use and its initialisation is
  // thread-safe.
  static const std::array<bool, 256> table = build_through_road_codes();
  return table;
}

std::optional<uint32_t> nearest_node(const MappedGraph& graph, double lat, double lon, double radius_m,
                                     zephrun_routing::graph::NodeFilter filter) {
  const auto found = graph.find_nearest(lat, lon, radius_m, filter);
  if (!found) return std::nullopt;
  return found->node;
}

}  // namespace

bool is_routable_node(const MappedGraph& graph, uint32_t node) {
  if (node >= graph.node_count() || !graph.in_main_component(node)) return false;
  const auto out = graph.out_edge_range(node);
  // Any incoming or outgoing edge is enough; an isolated main-component node is rejected.
  return out.begin < out.end || !graph.in_edges(node).empty();
}

std::optional<uint32_t> snap_global_routable(const MappedGraph& graph, double lat, double lon, double radius_m) {
  return nearest_node(graph, lat, lon, radius_m, [&graph](uint32_t n) { return is_routable_node(graph, n); });
}

std::optional<uint32_t> nearest_skeleton_node(const MappedGraph& graph, const overlay::SpineOverlay& overlay,
                                              uint32_t node) {
  // An empty skeleton returns nullopt without running any search.
  if (node >= graph.node_count() || overlay.skeleton_size() == 0) return std::nullopt;
  const auto [lat, lon] = graph.node_lat_lon(node);
  auto on_skeleton = [&overlay](uint32_t n) { return overlay.is_skeleton_node(n); };
  // The first radius that finds a skeleton node decides, so a nearer node beyond that radius is
  // never considered.
  for (double radius_m : kSkeletonRadiiM) {
    if (auto found = nearest_node(graph, lat, lon, radius_m, on_skeleton)) return found;
  }
  return std::nullopt;
}

namespace charger_local {

bool is_local_node(const MappedGraph& graph, uint32_t node) {
  if (node >= graph.node_count() || !graph.in_main_component(node)) return false;
  const auto& through = through_road_codes();
  const auto out = graph.out_edge_range(node);
  for (uint32_t e = out.begin; e < out.end; ++e) {
    // One non-through out-edge is enough. A node with only in-edges, or only motorway or trunk
    // exits, is not local.
    if (!through[graph.edge(e).road_class]) return true;
  }
  return false;
}

// Clamps each ring to the maximum, drops any ring not larger than the last kept one, and stops
// once the maximum is reached. If the rings end below the maximum, the maximum is appended. With
// rings 500, 2000, 5000 and a maximum of 3000 the result is 500, 2000, 3000. A maximum of 0 keeps
// no radius, so snap_charger_local finds nothing.
SearchRadii search_radii(double max_radius_m) {
  SearchRadii out;
  double last = 0.0;
  for (double ring : kChargerRingRadiiM) {
    const double r = std::fmin(ring, max_radius_m);
    if (!(r > last)) continue;
    out.radii_m[out.count++] = r;
    last = r;
    if (!(r < max_radius_m)) return out;  // the maximum itself was searched
  }
  if (max_radius_m > last) out.radii_m[out.count++] = max_radius_m;
  return out;
}

}  // namespace charger_local

std::optional<uint32_t> snap_charger_local(const MappedGraph& graph, double lat, double lon, double max_radius_m) {
  const charger_local::SearchRadii rings = charger_local::search_radii(max_radius_m);
  auto local = [&graph](uint32_t n) { return charger_local::is_local_node(graph, n); };
  // Each ring is a full nearest-node search; the first ring with a local node wins.
  for (int i = 0; i < rings.count; ++i) {
    if (auto found = nearest_node(graph, lat, lon, rings.radii_m[i], local)) return found;
  }
  return std::nullopt;
}

}  // namespace spine_overlay

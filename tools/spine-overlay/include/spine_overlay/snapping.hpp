#pragma once
// Turning a position into a global-graph node, one rule per use: route ends (routable nodes),
// joining a route end to the overlay's skeleton, and placing a charger on local roads. Each is a
// node filter over MappedGraph::find_nearest with a radius policy; only the node is returned.

#include <array>
#include <cstdint>
#include <optional>

#include "spine_overlay/overlay.hpp"
#include "zephrun_routing/graph.hpp"

namespace spine_overlay {

// Skeleton search radii in metres, tried in order until one finds a node.
inline constexpr std::array<double, 4> kSkeletonRadiiM = {5000.0, 15000.0, 50000.0, 150000.0};
// Charger ring radii in metres, each capped at the caller's maximum.
inline constexpr std::array<double, 7> kChargerRingRadiiM = {150.0, 300.0, 600.0, 1000.0, 1500.0, 2500.0, 5000.0};

// In the main strongly connected component, with an out-edge or failing that an in-edge.
bool is_routable_node(const zephrun_routing::graph::MappedGraph& graph, uint32_t node);

// The nearest routable node within radius_m metres of (lat, lon) in degrees.
std::optional<uint32_t> snap_global_routable(const zephrun_routing::graph::MappedGraph& graph, double lat,
                                             double lon, double radius_m);

// The nearest skeleton node to the position of `node` (a node below N), searched at 5, 15, 50 and
// 150 km; nothing beyond 150 km or for a node not in the graph.
std::optional<uint32_t> nearest_skeleton_node(const zephrun_routing::graph::MappedGraph& graph,
                                              const overlay::SpineOverlay& overlay, uint32_t node);

namespace charger_local {
// In the main component with at least one out-edge off the motorway/trunk classes ("motorway",
// "motorway_link", "trunk", "trunk_link"); an edge without a road class counts as local.
bool is_local_node(const zephrun_routing::graph::MappedGraph& graph, uint32_t node);

// The radii snap_charger_local searches, in order, for a largest radius max_radius_m: the ring
// radii capped at the maximum, each only when larger than the last one searched, stopping once
// the maximum is reached, then the maximum itself when still larger.
struct SearchRadii {
  std::array<double, 8> radii_m{};
  int count = 0;
};
SearchRadii search_radii(double max_radius_m);
}  // namespace charger_local

// The nearest node passing charger_local::is_local_node, searched ring by ring up to max_radius_m.
std::optional<uint32_t> snap_charger_local(const zephrun_routing::graph::MappedGraph& graph, double lat, double lon,
                                           double max_radius_m);

}  // namespace spine_overlay

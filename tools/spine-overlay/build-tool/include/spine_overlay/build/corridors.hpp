#pragma once
// Candidate corridors between clusters: one route search per cost profile from the hub of one
// cluster to the hub of another, without an approach node. The stored costs are the searches'
// costs (narrowed to f32), and they are what stitching charges: between two corridors the leg to
// the next entry node is the single hub node, so the corridor's own leg carries no approach node
// either, and the macro search adds up exactly the stitched legs' costs. (Only the first corridor
// of a route may be entered from a leg of several nodes, which can add a turn penalty at its hub.)
//
// A cluster gets corridors to the clusters whose hubs its hub reaches directly, under any of the
// profiles (hub_search.hpp). A corridor whose paths use toll roads carries the toll countries in
// its country mask; it gets a toll-free twin, routed with tolls avoided everywhere, for requests
// that avoid those tolls.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "spine_overlay/build/clusters.hpp"
#include "zephrun_routing/graph.hpp"
#include "zephrun_routing/profile.hpp"

namespace spine_overlay::build {

// Step budget of one corridor search; a corridor that needs more is left out.
inline constexpr uint64_t kDefaultCorridorSteps = 2000000;
// The search for direct neighbours expands no node farther than this from the hub (great-circle):
// it bounds the search where hubs are far apart or missing.
inline constexpr double kMaxNeighbourRadiusM = 100000.0;

enum ProfileSlot : uint8_t { kCarShortest, kCarFastest, kEv, kProfileCount };

// The profiles whose costs a corridor stores, by ProfileSlot.
using CorridorProfiles = std::array<zephrun_routing::profile::RoutingProfile, kProfileCount>;

// Car shortest distance; car by travel time over the EV's built-in speed table; the default EV.
CorridorProfiles default_profiles();
// The same profiles avoiding toll roads in every country.
CorridorProfiles toll_free(const CorridorProfiles& profiles);

struct Corridor {
  uint32_t from_cluster = 0;
  uint32_t to_cluster = 0;
  uint32_t entry_node = 0;  // hub of from_cluster
  uint32_t exit_node = 0;   // hub of to_cluster
  std::array<float, kProfileCount> cost{};
  uint64_t country_mask = 0;  // bit of each country whose toll roads one of the paths uses
  bool toll_free_twin = false;
};

// Bits (graph::country_code_to_bit) of the countries of the toll edges along a node path; each
// hop is measured on the first edge from one node to the next.
uint64_t toll_country_mask(const zephrun_routing::graph::MappedGraph& graph, std::span<const uint32_t> path);

// The corridor from one cluster's hub to another's under all profiles, or nothing when a search
// fails (no route, or the step budget).
std::optional<Corridor> route_corridor(const zephrun_routing::graph::MappedGraph& graph, const ClusterGrid& grid,
                                       const CorridorProfiles& profiles, uint32_t from, uint32_t to,
                                       uint64_t max_steps);

// The clusters whose hubs the hub of `from` reaches directly under any of the profiles, ascending.
std::vector<uint32_t> direct_neighbours(const zephrun_routing::graph::MappedGraph& graph, const ClusterGrid& grid,
                                        const CorridorProfiles& profiles, uint32_t from);

// The corridors of one cluster, in neighbour order, each toll corridor followed by its toll-free
// twin; `failed` counts the direct neighbours left without a corridor because a search failed.
struct ClusterCorridors {
  std::vector<Corridor> corridors;
  uint32_t failed = 0;
};
ClusterCorridors corridors_from(const zephrun_routing::graph::MappedGraph& graph, const ClusterGrid& grid,
                                const CorridorProfiles& profiles, const CorridorProfiles& toll_free_profiles,
                                uint32_t from, uint64_t max_steps);

}  // namespace spine_overlay::build

/*
 * Builds corridors, which are routed links from a cluster's hub to the hubs of the clusters it
 * reaches directly. corridors_from drives the work: direct_neighbours merges HubNeighbourSearch
 * results over all profiles, and route_corridor runs one route search per profile between the two
 * hubs and ORs together the toll countries met on the way. A corridor that crosses any toll also
 * gets a twin routed with the profiles from toll_free. default_profiles supplies the three
 * profiles in slot order: car shortest, car fastest, EV.
 */
#include "spine_overlay/build/corridors.hpp"

#include <algorithm>

#include "spine_overlay/build/hub_search.hpp"
#include "spine_overlay/stitch.hpp"
#include "zephrun_routing/config.hpp"
#include "zephrun_routing/router.hpp"

namespace spine_overlay::build {

using zephrun_routing::graph::MappedGraph;
using zephrun_routing::profile::CarProfile;
using zephrun_routing::profile::EvProfile;
using zephrun_routing::profile::RoutingProfile;

CorridorProfiles default_profiles() {
  const EvProfile ev = EvProfile::from_config(zephrun_routing::config::EvConfig{});
  // The fastest car profile starts as a copy of the shortest one, drops the shortest flag and
  // takes every road-class speed from the EV profile's table.
  CarProfile fastest = CarProfile::car_short();
  fastest.name = "car-fast";
  fastest.shortest = false;
  for (const auto& [road_class, kmh] : ev.speed_table()) fastest.set_speed(road_class, kmh);
  return {CarProfile::car_short(), fastest, ev};
}

CorridorProfiles toll_free(const CorridorProfiles& profiles) {
  CorridorProfiles out = profiles;
  for (RoutingProfile& p : out) {
    auto& avoid = zephrun_routing::profile::toll_avoid(p);
    // Codes that have no country name are skipped; every code that has a name is set in each
    // profile's toll-avoid set.
    for (uint8_t code = 1; code <= zephrun_routing::graph::kCountryCount; ++code) {
      if (const auto country = zephrun_routing::graph::country_name(code)) avoid.set(*country, true);
    }
  }
  return out;
}

uint64_t toll_country_mask(const MappedGraph& graph, std::span<const uint32_t> path) {
  uint64_t mask = 0;
  for (size_t i = 1; i < path.size(); ++i) {
    const auto idx = stitch::hop_edge(graph, path[i - 1], path[i]);
    // A hop with no edge between its two nodes adds nothing, and a path of fewer than two nodes
    // gives a mask of 0.
    if (!idx) continue;
    const auto edge = graph.edge(*idx);
    if (!edge.toll || !edge.country) continue;
    // A country that has no bit number is left out of the mask.
    if (const auto bit = zephrun_routing::graph::country_code_to_bit(*edge.country)) mask |= uint64_t{1} << *bit;
  }
  return mask;
}

std::optional<Corridor> route_corridor(const MappedGraph& graph, const ClusterGrid& grid,
                                       const CorridorProfiles& profiles, uint32_t from, uint32_t to,
                                       uint64_t max_steps) {
  Corridor c;
  c.from_cluster = from;
  c.to_cluster = to;
  c.entry_node = grid.clusters[from].hub;
  c.exit_node = grid.clusters[to].hub;
  for (size_t slot = 0; slot < kProfileCount; ++slot) {
    // No approach node: the stitching enters a corridor from the single-node leg that joins it to
    // the previous corridor's exit, which has none either.
    const auto route = zephrun_routing::router::find_route_with_approach(graph, c.entry_node, c.exit_node,
                                                                         profiles[slot], max_steps, std::nullopt);
    // If any one profile fails, the whole corridor is dropped, so a returned corridor has a cost
    // in all kProfileCount slots.
    if (!route) return std::nullopt;
    c.cost[slot] = static_cast<float>(route->cost);
    // The mask is the union over the paths of all profiles, so a toll met by any profile's route
    // marks the corridor.
    c.country_mask |= toll_country_mask(graph, route->path);
  }
  return c;
}

std::vector<uint32_t> direct_neighbours(const MappedGraph& graph, const ClusterGrid& grid,
                                        const CorridorProfiles& profiles, uint32_t from) {
  // thread_local: each worker thread keeps one search object and its buffers across calls, and no
  // thread shares them.
  thread_local HubNeighbourSearch search;
  std::vector<uint32_t> out;
  for (const RoutingProfile& profile : profiles) {
    for (const uint32_t hub : search.run(graph, profile, grid.hub_flags, grid.clusters[from].hub,
                                         kMaxNeighbourRadiusM)) {
      out.push_back(*grid.cluster_of_hub(hub));
    }
  }
  // Several profiles may find the same neighbour; sort plus unique leaves each cluster once, in
  // ascending order.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

ClusterCorridors corridors_from(const MappedGraph& graph, const ClusterGrid& grid, const CorridorProfiles& profiles,
                                const CorridorProfiles& toll_free_profiles, uint32_t from, uint64_t max_steps) {
  ClusterCorridors out;
  for (const uint32_t to : direct_neighbours(graph, grid, profiles, from)) {
    auto corridor = route_corridor(graph, grid, profiles, from, to, max_steps);
    if (!corridor) {
      // A neighbour whose route fails is counted in failed and gets no corridor.
      ++out.failed;
      continue;
    }
    out.corridors.push_back(*corridor);
    if (corridor->country_mask == 0) continue;
    // The twin goes right after its toll corridor; if the toll-free routing fails, no twin is
    // added and nothing is counted.
    if (auto twin = route_corridor(graph, grid, toll_free_profiles, from, to, max_steps)) {
      twin->toll_free_twin = true;
      out.corridors.push_back(*twin);
    }
  }
  return out;
}

}  // namespace spine_overlay::build

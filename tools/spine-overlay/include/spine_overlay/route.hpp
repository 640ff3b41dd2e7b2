#pragma once
// Best-first search over the overlay's clusters: clusters are the vertices, the macro adjacency
// gives the links and each link costs its corridor's stored cost for the profile in use. The
// remaining-cost estimate is the great-circle distance between cluster centroids (metres, or
// seconds at the car's top speed when the car profile is by time).

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "spine_overlay/overlay.hpp"
#include "zephrun_routing/graph.hpp"
#include "zephrun_routing/profile.hpp"

namespace spine_overlay::route {

// Cost of a corridor that must not be used: avoided toll country, index past the candidate table,
// or a stored cost that is negative or NaN.
inline constexpr double kExcludedCost = std::numeric_limits<double>::max();

struct MacroPath {
  std::vector<uint32_t> clusters;    // source .. target
  std::vector<uint32_t> candidates;  // candidates[i] leads from clusters[i] to clusters[i + 1]
};

// The corridor's stored cost for the profile (car shortest / car fastest / EV), widened to f64, or
// kExcludedCost.
double candidate_routing_cost(const zephrun_routing::profile::RoutingProfile& profile,
                              const overlay::SpineOverlay& overlay, uint32_t candidate);

// Least-cost cluster path from `source` to `target`. Source == target gives [source] and no
// candidates (whatever the indices); an index not below C, or a target that cannot be reached,
// gives nothing. `graph` is not used.
std::optional<MacroPath> macro_dijkstra(const overlay::SpineOverlay& overlay,
                                        const zephrun_routing::graph::MappedGraph& graph,
                                        const zephrun_routing::profile::RoutingProfile& profile, uint32_t source,
                                        uint32_t target);

}  // namespace spine_overlay::route

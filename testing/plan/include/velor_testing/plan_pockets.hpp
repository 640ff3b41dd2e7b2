#pragma once
// Trips into and out of pockets: road nodes a route may snap to that lie outside the public road
// network's strongly connected part (behind private, destination-only or closed roads) but within
// reach of it, found from the graph. Each answer is judged from the answer alone: it must succeed,
// and where its route does not reach the pocket node it must say so with the private-road warning
// and the distance the route ends from the point.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "velor_router/proto.hpp"
#include "velor_router/spine.hpp"

namespace velor_testing::plan_pockets {

// Snappable nodes (the route-end filter) outside the public component with a node of it within
// max_public_m, and whose own position snaps to them, in index order.
std::vector<uint32_t> pocket_nodes(const zephrun_routing::graph::MappedGraph& graph, double max_public_m);

struct PocketTrip {
  uint32_t pocket = 0;
  bool into = true;  // the destination is the pocket node (else the start)
  velor_router::PlanRouteRequest request;
};

// `count` trips (two per pocket at most), into and out of each pocket in turn, the pockets in a
// seeded order, the other end a node of the public component 1 to 10 km away drawn for each pocket.
std::vector<PocketTrip> pocket_trips(const zephrun_routing::graph::MappedGraph& graph,
                                     const std::vector<uint32_t>& pockets, size_t count, uint64_t seed);

struct PocketOutcome {
  bool moved = false;                  // the route does not reach the pocket node
  std::optional<std::string> problem;  // what is wrong with the answer, if anything
};

PocketOutcome judge(const zephrun_routing::graph::MappedGraph& graph, const PocketTrip& trip,
                    const velor_router::PlanRouteResponse& answer);

}  // namespace velor_testing::plan_pockets

#pragma once
// Where a planned route meets the points the request asked for: the warnings for a start, a via
// point or a destination that the route reaches only at some distance, because the point's nearest
// road node is cut off by private roads or because the point lies far from any road.

#include <string>
#include <vector>

#include "velor_router/multi_leg.hpp"
#include "velor_router/proto.hpp"
#include "zephrun_routing/graph.hpp"

namespace velor_router::grpc_service {

// A route end further than this from its point (metres) is worth a warning.
inline constexpr double kFarFromRoadM = 250.0;

// A distance as the warnings write it: whole metres under 1 km ("97 m"), else kilometres with one
// decimal ("3.1 km").
std::string distance_text(double distance_m);

// The warnings about the start, the via points (waypoints that are not charger waypoints, named by
// their label) and the destination of `request`, routed as `route` (start, every waypoint in
// request order, destination), in that order, at most one per point: the route moved to the
// nearest public road (route.point_moved), or a route end more than kFarFromRoadM from its point.
// Distances are great-circle, from the point to the route's node there.
std::vector<std::string> trip_end_warnings(const zephrun_routing::graph::MappedGraph& graph,
                                           const velor_router::PlanRouteRequest& request, const MultiLegRoute& route);

}  // namespace velor_router::grpc_service

#pragma once
// Turning a planned route and its state-of-charge forecast into the PlanRouteResponse sent to
// clients: polyline, legs, charge stops, SOC and elevation profiles, segment speeds, maneuvers.

#include <cstdint>
#include <span>
#include <vector>

#include "velor_router/proto.hpp"
#include "velor_router/soc_forecast.hpp"
#include "velor_router/spine_plan.hpp"
#include "zephrun_routing/graph.hpp"

namespace velor_router::grpc_service {

// The whole successful answer (success, "ok", route mode planned); totals are the forecast's.
// via_waypoints stay empty. Reads the route's osm_ids and nodes only.
velor_router::PlanRouteResponse build_forecast_response(const spine_plan::DistanceRouteResult& route,
                                                        const zephrun_routing::graph::MappedGraph& graph,
                                                        const soc_forecast::SocForecastResult& forecast);

// Terrain height along the route: both ends of the first elevated edge, then an end sample per
// elevated edge and a start sample after 200 m or more without one. Empty without a graph or with
// fewer than two nodes.
std::vector<velor_router::ElevationSample> build_elevation_profile(std::span<const uint32_t> route_nodes,
                                                                  const zephrun_routing::graph::MappedGraph* graph);

// The posted speed (km/h, 0 = none) of every hop's edge, 0 for a hop without an edge. Empty without
// a graph or with fewer than two nodes.
std::vector<uint32_t> build_segment_speeds(std::span<const uint32_t> route_nodes,
                                           const zephrun_routing::graph::MappedGraph* graph);

// Drops every warning equal (byte for byte) to one before it: each is said once, where it is first
// said; the others keep their order.
void drop_repeated_warnings(velor_router::PlanRouteResponse& response);

}  // namespace velor_router::grpc_service

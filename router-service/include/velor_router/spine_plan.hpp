#pragma once
// The one routing entry of the service: a route between two points on the global graph. The spine
// route is always computed; for trips under 80 km great-circle a direct route search runs as well
// and the cheaper of the two is kept (the spine route on equal cost).

#include <cstdint>
#include <optional>
#include <vector>

#include "velor_router/spine.hpp"
#include "zephrun_routing/route_cache.hpp"
#include "zephrun_routing/error.hpp"
#include "zephrun_routing/profile.hpp"

namespace velor_router::spine_plan {

// Trips at least this long (great-circle km) get the spine route alone.
inline constexpr double kDirectSearchMaxTripKm = 80.0;
// Radius for snapping an end without a node hint to the nearest routable node, metres.
inline constexpr double kSnapRadiusM = 5000.0;
// Step budget of the direct search, whatever the caller's budget.
inline constexpr uint64_t kDirectSearchMaxSteps = 2000000;

// One routed path on the global graph.
struct DistanceRouteResult {
  std::vector<int64_t> osm_ids;  // OSM id of each node of `nodes`
  std::vector<uint32_t> nodes;   // start node .. end node
  double distance_m = 0.0;
  double cost = 0.0;       // the profile's cost unit
  double energy_wh = 0.0;  // 0 under the car profile
  double time_s = 0.0;
  // The start (end) point's nearest routable node is cut off from the public roads and the route
  // from (to) it failed: the path starts (ends) at the nearest node of the public road network
  // instead (plan_route_extras_with_hints).
  bool start_moved = false;
  bool end_moved = false;
};

// What a route continuing another one brings besides its two points.
struct LegOptions {
  // The node the vehicle arrives at the start from: the route enters the start from it, so the
  // turn there obeys the graph's turn restrictions and is priced like any other turn.
  std::optional<uint32_t> approach_node;
};

// Where a route from or to a snapped end goes when its node `end` lies outside the public road
// network's strongly connected part (MappedGraph::in_public_component: the way in or out runs over
// private, destination-only or closed roads): the nearest node of that part within kSnapRadiusM of
// the end's point (lat, lon). Nothing when `end` belongs to it or no such node lies within reach.
std::optional<uint32_t> public_road_end(const zephrun_routing::graph::MappedGraph& graph, uint32_t end, double lat,
                                        double lon);

// Great-circle trip length in km between two points in degrees (haversine, Earth radius 6371 km).
double trip_km(double start_lat, double start_lon, double end_lat, double end_lon);

// The kept route of the two attempts: the direct route only when its cost is strictly below the
// spine route's (never on equal or NaN costs); a failed direct attempt (nothing) leaves the spine
// result, route or error.
zephrun_routing::Result<DistanceRouteResult> choose_route(zephrun_routing::Result<DistanceRouteResult> spine,
                                                          std::optional<DistanceRouteResult> direct);

// Routes from the start point to the end point on the context's global graph. An end with a node
// hint uses that node; one without is snapped to the nearest routable node within kSnapRadiusM.
// `max_steps` bounds the spine route's local searches only. `spine_min_trip_km` is accepted and
// not used: the direct-search threshold is the fixed kDirectSearchMaxTripKm. `search`: its cancel
// flag is checked before each route search (once set, the route fails with
// zephrun_routing::kCancelledText); its cache, if any, answers the route searches.
//
// Ends behind private roads: when the route fails, every end that was snapped (no hint) to a node
// outside the public road network's strongly connected part is moved to public_road_end's node,
// and the route is tried once more between the moved ends (start_moved, end_moved say which). If
// that fails too, the first error stands. Routes that succeed are never moved.
//
// `options.approach_node`: with it, both attempts enter the start from that node, and an attempt
// whose first turn the turn restrictions forbid counts as failed.
zephrun_routing::Result<DistanceRouteResult> plan_route_extras_with_hints(
    const zephrun_routing::profile::RoutingProfile& profile, uint64_t max_steps,
    const spine::SpineRoutingContext* context, std::optional<uint32_t> start_node_hint,
    std::optional<uint32_t> end_node_hint, double start_lat, double start_lon, double end_lat, double end_lon,
    double spine_min_trip_km, zephrun_routing::router::SearchContext search = {}, const LegOptions& options = {});

}  // namespace velor_router::spine_plan

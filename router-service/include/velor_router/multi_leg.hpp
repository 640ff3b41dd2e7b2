#pragma once
// Routing from a start through ordered via points to an end, one leg at a time, each leg by
// plan_route_extras_with_hints, joined into one path.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "velor_router/spine.hpp"
#include "velor_router/spine_plan.hpp"
#include "zephrun_routing/route_cache.hpp"
#include "zephrun_routing/error.hpp"
#include "zephrun_routing/function_ref.hpp"
#include "zephrun_routing/graph.hpp"
#include "zephrun_routing/profile.hpp"

namespace velor_router::grpc_service {

// Step budget of every leg's route call.
inline constexpr uint64_t kLegMaxSteps = 30000000;

// One end of a leg.
struct RoutePoint {
  double latitude = 0.0;  // degrees
  double longitude = 0.0;
  std::optional<uint32_t> node_hint;  // global-graph node used instead of snapping the position
};

struct MultiLegRoute {
  // The legs joined by the junction rule; distance, cost, energy and time are the sums of the legs'
  // own values, in leg order.
  spine_plan::DistanceRouteResult route;
  // Per leg: the distance at its end from the route's start (entry j is via j; the last the total).
  std::vector<double> leg_end_distances_m;
  // Per leg: the index in route.nodes of its last node, where the route passes via j (entry j).
  std::vector<size_t> leg_end_indices;
  // Per point of (start, vias..., end): the route starts, passes or ends at the nearest node of the
  // public road network instead of the point's nearest routable node, which private roads cut off
  // (see plan_route_extras_with_hints).
  std::vector<bool> point_moved;

  // The route as it was before a leg was added, to take that leg back.
  struct Mark {
    size_t osm_ids = 0, nodes = 0;
    double distance_m = 0.0, cost = 0.0, energy_wh = 0.0, time_s = 0.0;
    size_t legs = 0;
  };
  Mark mark() const;
  void restore(const Mark& m);
};

// Routes start → vias → end (the end has no hint): leg i runs from point i to point i + 1 of
// (start, vias..., end), each by plan_route_extras_with_hints with kLegMaxSteps; the context, the
// profile and spine_min_trip_km go to every leg unchanged. Where legs join at a via the joined path
// obeys the graph's turn restrictions: a leg whose first turn is forbidden after the leg before it
// is routed once more between the same two nodes, entering the via from the node the route arrives
// from (kept only when that succeeds). A leg whose end was moved off a private road (see
// plan_route_extras_with_hints) hands that node to the next leg as its start, and a leg whose start
// at a via was moved so has the leg before it routed again to that node, so the legs stay joined.
// Logs every leg (INFO, target
// velor_router::grpc_service) and, for a non-empty path, its first and last node with whether they
// match the ends' hints. The error is the failing leg's error text in its alternate form (message
// and causes joined by ": "); earlier legs are discarded. `search` is checked for the cancel flag
// before each leg and handed to its route searches (its cache, if any, answers them); once the flag
// is set, the route fails with zephrun_routing::kCancelledText.
zephrun_routing::Result<MultiLegRoute> route_multi_leg(const spine::SpineRoutingContext* context,
                                                       const RoutePoint& start, std::span<const RoutePoint> vias,
                                                       const zephrun_routing::profile::RoutingProfile& profile,
                                                       double spine_min_trip_km, double end_lat, double end_lon,
                                                       zephrun_routing::router::SearchContext search = {});

// The route of one leg between two of its points.
using LegRouter = zephrun_routing::FunctionRef<zephrun_routing::Result<spine_plan::DistanceRouteResult>(
    const RoutePoint& from, const RoutePoint& to, const spine_plan::LegOptions& options)>;

// route_multi_leg with the leg routing given (route_multi_leg passes plan_route_extras_with_hints).
// `graph` gives the node coordinates of the path event and the turn restrictions at the vias;
// without one that event is not logged and no leg is routed again.
zephrun_routing::Result<MultiLegRoute> join_legs(LegRouter route_leg, const zephrun_routing::graph::MappedGraph* graph,
                                                 const RoutePoint& start, std::span<const RoutePoint> vias,
                                                 double end_lat, double end_lon);

// A node hint as the log events show it: "None" or "Some(123)".
std::string node_hint_text(const std::optional<uint32_t>& hint);

// Junction rule: append `piece`, skipping its first element when it equals the list's last.
void append_osm(std::vector<int64_t>& list, std::span<const int64_t> piece);
void append_path(std::vector<uint32_t>& list, std::span<const uint32_t> piece);

}  // namespace velor_router::grpc_service

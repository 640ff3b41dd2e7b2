#pragma once
// Incremental charge planning: route from the current origin through the remaining waypoints,
// forecast the state of charge, fix the way up to the first automatically chosen stop and start
// again from that charger at the charge target; until a segment needs no automatic stop, a step
// fails, or kMaxChargePlanIterations stops are fixed. A plan that ends at that limit is planned once
// more for the fewest stops (chargers placed on each leg, each stop as late as the battery allows)
// and replaced when that one ends within the limit.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "velor_router/plan_route_v2.hpp"
#include "velor_router/proto.hpp"
#include "velor_router/soc_forecast.hpp"
#include "velor_router/spine.hpp"
#include "zephrun_routing/cancel.hpp"
#include "zephrun_routing/profile.hpp"
#include "zephrun_routing/route_cache.hpp"

namespace velor_router::grpc_service {

using ForecastFn = soc_forecast::SocForecastResult (*)(const soc_forecast::SocForecastParams&,
                                                      std::span<const soc_forecast::SimEdge>,
                                                      std::span<const soc_forecast::RouteStation>,
                                                      std::span<const soc_forecast::RouteStation>,
                                                      std::span<const soc_forecast::RouteStation>);

// What the loop reads; all of it outlives the call.
struct ChargePlanInputs {
  const spine::SpineRoutingContext& spine;
  const zephrun_routing::profile::RoutingProfile& routing_profile;
  const zephrun_routing::profile::RoutingProfile& simulation_profile;
  double spine_min_trip_km;
  const velor_router::PlanRouteRequest& request;
  const PlanInputs& inputs;
  // The forecast of each iteration (tests replace it to reach outcomes the real one cannot give).
  ForecastFn forecast = &soc_forecast::forecast_soc;
  // Set when the call is gone: the loop stops before its next iteration and route search.
  zephrun_routing::CancelToken cancel = {};
  // The plan's cache of route searches (under routing_profile); none: every search runs.
  zephrun_routing::router::RouteCache* route_cache = nullptr;
};

struct PassedVia {
  size_t waypoint = 0;      // index into the request's waypoints
  double distance_m = 0.0;  // from the route start
};

// The route fixed by the loop and why it ended.
struct ChargePlan {
  double done_m = 0.0;  // length of the fixed route
  std::vector<uint32_t> nodes;
  std::vector<int64_t> osm_ids;
  // Distances from the route start; route_index is the stop's road node in `nodes` (absent only for
  // a stop that was not placed by the projection or at a waypoint).
  std::vector<soc_forecast::PlannedChargeStop> stops;
  std::vector<PassedVia> passed_vias;
  std::vector<std::string> warnings;
  std::optional<std::string> failure;  // set when a sub-route failed or simulated to nothing
  // Set when no reachable charger brought the trip further: the rest was taken without stops.
  bool ended_without_progress = false;
};

ChargePlan plan_charge_stops_incrementally(const ChargePlanInputs& in);

// A waypoint of type 1 asks for a charge stop; every other value is a pass-through via point.
inline bool is_charger_waypoint(const velor_router::PlanRouteWaypoint& w) {
  return static_cast<int>(w.type()) == static_cast<int>(velor_router::WAYPOINT_TYPE_CHARGER);
}

}  // namespace velor_router::grpc_service

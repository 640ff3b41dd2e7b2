#pragma once
// The PlanRouteV2 planner's inputs: the per-request profile copies, the battery and charging values
// with their fallbacks, and the request check that keeps numbers that are not finite out of the
// route searches. The planner itself is VelorRouterGrpc::do_plan_route_v2 (grpc_service.hpp).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "velor_router/grpc_service.hpp"
#include "velor_router/proto.hpp"
#include "zephrun_routing/profile.hpp"
#include "zephrun_routing/route_cache.hpp"

namespace velor_router::grpc_service {

inline constexpr double kDefaultCapacityKwh = 17.6;
inline constexpr double kDefaultStartSocPercent = 80.0;  // without a telemetry reader
inline constexpr double kDefaultReservePercent = 5.0;
inline constexpr double kDefaultTargetPercent = 95.0;
// Charge stops fixed at most per plan (MAX_CHARGE_PLAN_ITERATIONS).
inline constexpr uint64_t kMaxChargePlanIterations = 16;
// Largest radius of the road node snap of a charger or a charger waypoint, metres.
inline constexpr double kChargerSnapRadiusM = 5000.0;
// Largest distance of a charger from the route to become a station, metres.
inline constexpr double kMaxChargerOffsetM = 5000.0;

// The routing copy of the service profile: the request's toll avoidance is written into it under
// country codes upper-cased in full ("ß" becomes "SS"), replacing entries of the same code.
zephrun_routing::profile::RoutingProfile routing_profile_for_request(
    const zephrun_routing::profile::RoutingProfile& service_profile, const velor_router::PlanRouteRequest& request);

// The simulation copy of the routing profile: an EV profile takes the request's speed cap and
// learned energy factors, each only when it is a finite number greater than 0. A car profile is
// copied unchanged.
zephrun_routing::profile::RoutingProfile simulation_profile_for_request(
    const zephrun_routing::profile::RoutingProfile& routing_profile, const velor_router::PlanRouteRequest& request);

struct PlanInputs {
  double capacity_kwh = kDefaultCapacityKwh;
  double start_soc_percent = kDefaultStartSocPercent;
  double reserve_percent = kDefaultReservePercent;
  double target_percent = kDefaultTargetPercent;
  std::vector<std::string> vehicle_plugs;  // empty: every plug fits
  std::optional<float> power_cap_kw;
};

// Battery capacity, start state of charge, reserve, target, plugs and power cap. Each value comes
// from the first source that has a usable one: a capacity that is not a finite number above 0 and
// a state of charge that is not finite count as absent. `telemetry_soc_percent` is the latest
// vehicle snapshot's value, absent when the service has no telemetry reader.
PlanInputs plan_inputs(const std::optional<VehicleChargeInfo>& charge_info, const velor_router::PlanRouteRequest& request,
                       std::optional<double> telemetry_soc_percent);

// Test and benchmark switch, process-wide: how a plan keeps its route searches. Each plan has its
// own cache, shared by all its route calls and dropped with its answer (kFull, the default); with
// nothing, every search runs. The other keys give wrong answers: they serve only the tests that show
// that comparing answers catches a cache that leaves out an input.
void set_plan_search_cache(std::optional<zephrun_routing::router::CacheKey> key);
// The figures of the route cache of the last plan made on this thread (zeros without a cache).
zephrun_routing::router::RouteCache::Figures last_plan_search_figures();

// Why the request cannot be routed although it has a current position and a destination: a
// latitude or longitude that is not a finite number. Nothing when every coordinate is finite.
std::optional<std::string> non_finite_coordinate(const velor_router::PlanRouteRequest& request);

}  // namespace velor_router::grpc_service

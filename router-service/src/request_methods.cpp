#include "velor_router/request_methods.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "velor_router/nav_progress.hpp"
#include "velor_router/spine_plan.hpp"

namespace velor_router::grpc_service {

using velor_router::VelorEvRouteRequest;
using velor_router::VelorEvRouteResponse;
using velor_router::VelorRoutePrecheckFailure;

// ---- PlanRoute ----------------------------------------------------------------------------------

int64_t unix_now_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return ms < 0 ? 0 : ms;
}

int64_t saturating_age_ms(int64_t now_ms, int64_t t_ms) {
  int64_t age;
  if (!__builtin_sub_overflow(now_ms, t_ms, &age)) return age;
  // Overflow only when the operands have opposite signs; the true result has now_ms's sign.
  return now_ms < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

namespace {

// True when a time `t_ms` (> 0) lies more than kMaxFutureSkewMs ahead of now or is older than
// `max_age_ms`. The limit is unsigned: one above the largest int64 is never exceeded.
bool outside_age_window(int64_t now_ms, int64_t t_ms, uint64_t max_age_ms) {
  const int64_t age = saturating_age_ms(now_ms, t_ms);
  if (age < -kMaxFutureSkewMs) return true;
  return age > 0 && static_cast<uint64_t>(age) > max_age_ms;
}

bool gps_fails(const TelemetryFreshness& freshness, const VelorEvRouteRequest& request, int64_t now_ms) {
  if (!request.has_current_position()) return true;
  const int64_t fix_ms = request.current_position().fix_time_unix_ms();
  if (fix_ms <= 0) return true;
  return freshness.gps_max_age_ms && outside_age_window(now_ms, fix_ms, *freshness.gps_max_age_ms);
}

bool can_fails(const TelemetryFreshness& freshness, const VelorEvRouteRequest& request, int64_t now_ms) {
  const bool present = request.has_vehicle_can_snapshot_unix_ms() && request.vehicle_can_snapshot_unix_ms() > 0;
  if (!present) return freshness.require_can;
  return freshness.can_max_age_ms &&
         outside_age_window(now_ms, request.vehicle_can_snapshot_unix_ms(), *freshness.can_max_age_ms);
}

// The answer of a PlanRoute that ends without a route: every number 0, no node ids.
VelorEvRouteResponse failed_route(std::string message, VelorRoutePrecheckFailure failure) {
  VelorEvRouteResponse response;
  response.set_success(false);
  response.set_message(std::move(message));
  response.set_precheck_failure(failure);
  response.set_route_mode(velor_router::ROUTE_MODE_UNSPECIFIED);
  return response;
}

// "precheck: " and the failure value's name.
std::string precheck_message(VelorRoutePrecheckFailure failure) {
  return "precheck: " + velor_router::VelorRoutePrecheckFailure_Name(failure);
}

// A coordinate the route call cannot snap (NaN or infinite) would only surface as "no routable node
// within 5000 m"; say what is wrong with the request instead.
std::optional<std::string> non_finite_end(const VelorEvRouteRequest& request) {
  const auto& start = request.current_position();
  if (!std::isfinite(start.latitude()) || !std::isfinite(start.longitude())) {
    return fmt::format("current_position is not a finite coordinate (latitude {}, longitude {})", start.latitude(),
                       start.longitude());
  }
  const auto& end = request.waypoints(0);
  if (!std::isfinite(end.latitude()) || !std::isfinite(end.longitude())) {
    return fmt::format("the first waypoint is not a finite coordinate (latitude {}, longitude {})", end.latitude(),
                       end.longitude());
  }
  return std::nullopt;
}

}  // namespace

VelorRoutePrecheckFailure precheck(const TelemetryFreshness& freshness, const VelorEvRouteRequest& request,
                                   int64_t now_ms) {
  if (gps_fails(freshness, request, now_ms)) return velor_router::VelorRoutePrecheckGpsMissingOrStale;
  if (can_fails(freshness, request, now_ms)) return velor_router::VelorRoutePrecheckCanStaleOrMissing;
  return velor_router::VelorRoutePrecheckNone;
}

Answer<VelorEvRouteResponse> plan_route(const VelorRouterGrpc& service, const VelorEvRouteRequest& request,
                                        int64_t now_ms, zephrun_routing::CancelToken cancel) {
  const VelorRoutePrecheckFailure failure = precheck(service.freshness, request, now_ms);
  if (failure != velor_router::VelorRoutePrecheckNone) return failed_route(precheck_message(failure), failure);

  if (request.waypoints().empty()) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, std::string(kWaypointsRequired));
  }
  if (auto problem = non_finite_end(request)) {
    return failed_route(std::move(*problem), velor_router::VelorRoutePrecheckNone);
  }

  const auto& start = request.current_position();
  const auto& end = request.waypoints(0);
  auto route = spine_plan::plan_route_extras_with_hints(*service.profile, kPlanRouteMaxSteps, service.spine.get(),
                                                        std::nullopt, std::nullopt, start.latitude(),
                                                        start.longitude(), end.latitude(), end.longitude(),
                                                        service.spine_min_trip_km, cancel);
  if (!route) return failed_route(route.error().alternate(), velor_router::VelorRoutePrecheckNone);

  VelorEvRouteResponse response;
  response.set_success(true);
  response.set_message("ok");
  response.set_precheck_failure(velor_router::VelorRoutePrecheckNone);
  response.set_route_mode(velor_router::ROUTE_MODE_PLANNED);
  response.set_distance_m(route->distance_m);
  response.mutable_osm_node_ids()->Add(route->osm_ids.begin(), route->osm_ids.end());
  response.set_route_cost(route->cost);
  response.set_energy_wh(route->energy_wh);
  return response;
}

// ---- PlanRouteV2, UpdateWaypoints ---------------------------------------------------------------

Answer<velor_router::PlanRouteResponse> plan_route_v2(const VelorRouterGrpc& service,
                                                      const velor_router::PlanRouteRequest& request,
                                                      zephrun_routing::CancelToken cancel) {
  return service.do_plan_route_v2(request, cancel);
}

Answer<velor_router::PlanRouteResponse> update_waypoints(const VelorRouterGrpc& /*service*/,
                                                         const velor_router::UpdateWaypointsRequest& /*request*/) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, std::string(kUpdateWaypointsUnimplemented));
}

// ---- StartNavigation, StopNavigation ------------------------------------------------------------

namespace {

// Puts `handle` into the slot (null empties it) and returns what was there.
std::shared_ptr<nav_session::NavigationSessionHandle> swap_session(
    NavSessionSlot& slot, std::shared_ptr<nav_session::NavigationSessionHandle> handle) {
  std::lock_guard lock(slot.mutex);
  std::swap(slot.handle, handle);
  return handle;
}

void stop_if_any(const SessionLauncher& sessions, std::shared_ptr<nav_session::NavigationSessionHandle> handle) {
  if (handle) sessions.stop(std::move(handle));
}

// The capacity a session assumes before the drive gives an estimate: the vehicle's, when known.
double session_capacity_wh(const VelorRouterGrpc& service) {
  if (service.vehicle_charge_info) {
    const double kwh = service.vehicle_charge_info->battery_capacity_kwh;
    if (std::isfinite(kwh) && kwh > 0.0) return kwh * 1000.0;
  }
  return nav_session::kFallbackCapacityWh;
}

}  // namespace

Answer<UpdateStream> start_navigation(VelorRouterGrpc& service, const SessionLauncher& sessions,
                                      velor_router::StartNavigationRequest request) {
  if (!request.has_initial_route()) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, std::string(kInitialRouteRequired));
  }
  velor_router::PlanRouteResponse route = std::move(*request.mutable_initial_route());
  // The new session runs before the old one is told to stop: both run side by side until the old
  // task sees its stop flag.
  StartedSession started = sessions.start(std::move(route), service.telemetry, session_capacity_wh(service));
  stop_if_any(sessions, swap_session(service.nav_session, std::move(started.handle)));
  return std::move(started.updates);
}

Answer<google::protobuf::Empty> stop_navigation(VelorRouterGrpc& service, const SessionLauncher& sessions,
                                                const velor_router::StopNavigationRequest& /*request*/) {
  stop_if_any(sessions, swap_session(service.nav_session, nullptr));
  return google::protobuf::Empty();
}

}  // namespace velor_router::grpc_service

#pragma once
// The five operations of VelorEvRoutingService on the service object, as the dispatch calls them
// once a request message is decoded. Each answers with a response message or a gRPC status; none
// reads request metadata, none logs.
//
// PlanRoute, PlanRouteV2 and UpdateWaypoints read only the service object's read-only fields and
// may run on any thread at the same time. StartNavigation and StopNavigation swap the navigation
// session slot under its mutex; they reach the sessions themselves through a SessionLauncher.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include <google/protobuf/empty.pb.h>
#include <grpcpp/support/status.h>

#include "velor_router/grpc_service.hpp"
#include "velor_router/proto.hpp"
#include "velor_router/telemetry_sub.hpp"

namespace velor_router::grpc_service {

// An operation's answer: the response message (sent with status OK) or a status without one.
template <class Response>
using Answer = std::variant<Response, grpc::Status>;

inline constexpr std::string_view kWaypointsRequired = "waypoints must contain at least one destination";
inline constexpr std::string_view kUpdateWaypointsUnimplemented =
    "UpdateWaypoints will be wired once Phase 3 nav session is complete";
inline constexpr std::string_view kInitialRouteRequired = "initial_route required";

// Step budget of the PlanRoute route call.
inline constexpr uint64_t kPlanRouteMaxSteps = 30000000;
// How far in the future (ms) a GPS fix or CAN snapshot time may lie and still pass a precheck.
inline constexpr int64_t kMaxFutureSkewMs = 60000;

// ---- PlanRoute ----------------------------------------------------------------------------------

// The system clock in whole milliseconds since the Unix epoch; 0 for a clock before the epoch.
int64_t unix_now_ms();

// now_ms - t_ms, saturating at the limits of int64 instead of wrapping.
int64_t saturating_age_ms(int64_t now_ms, int64_t t_ms);

// The first failing freshness check of a PlanRoute request (GPS, then CAN), or
// VelorRoutePrecheckNone. Judged from the times in the request alone.
velor_router::VelorRoutePrecheckFailure precheck(const TelemetryFreshness& freshness,
                                                 const velor_router::VelorEvRouteRequest& request, int64_t now_ms);

// PlanRoute at time `now_ms` (unix_now_ms() in service): prechecks, then one route from the current
// position to the first waypoint. Failed prechecks and route errors are responses with success
// false; only empty waypoints are a status (InvalidArgument). `cancel` (the call is gone) stops the
// route before its next search.
Answer<velor_router::VelorEvRouteResponse> plan_route(const VelorRouterGrpc& service,
                                                      const velor_router::VelorEvRouteRequest& request,
                                                      int64_t now_ms, zephrun_routing::CancelToken cancel = {});

// ---- PlanRouteV2, UpdateWaypoints ---------------------------------------------------------------

// The planner's answer, always with status OK (no freshness check). `cancel` as for
// VelorRouterGrpc::do_plan_route_v2.
Answer<velor_router::PlanRouteResponse> plan_route_v2(const VelorRouterGrpc& service,
                                                      const velor_router::PlanRouteRequest& request,
                                                      zephrun_routing::CancelToken cancel = {});

// Always Unimplemented; the request is not read.
Answer<velor_router::PlanRouteResponse> update_waypoints(const VelorRouterGrpc& service,
                                                         const velor_router::UpdateWaypointsRequest& request);

// ---- Navigation sessions: what StartNavigation and StopNavigation need of them ------------------

// The receiving side of a session's update queue (bounded: the session waits while it holds 32
// unread updates), as the StartNavigation response drains it without blocking. An item is an
// update to send or a status that ends the stream.
struct UpdateStream {
  enum class Next { item, empty, ended };
  using Item = std::variant<velor_router::NavigationUpdate, grpc::Status>;

  // Takes the oldest queued item if there is one; `ended` once the session's side is gone and
  // everything queued was taken.
  std::function<Next(Item& out)> try_next;
  // Runs `ready` (on the session's thread; it must not block) after each queued item and when the
  // session's side ends. Replaces an earlier callback; an empty function removes it. A call that
  // began before the replacement may still be running, so `ready` must own what it touches.
  std::function<void(std::function<void()> ready)> set_on_ready;
  // The client is gone: drop what is queued and refuse later items, which ends the session at its
  // next send.
  std::function<void()> close;
};

// A session that has just started, already running: its stop handle and its update queue.
struct StartedSession {
  std::shared_ptr<nav_session::NavigationSessionHandle> handle;  // null: nothing to stop
  UpdateStream updates;
};

// How the two operations reach navigation sessions.
struct SessionLauncher {
  // Creates an update queue of 32 and starts a session over `route` that sends into it, with the
  // given copy of the telemetry reader and the battery capacity (Wh) to assume until the drive
  // gives an estimate.
  std::function<StartedSession(velor_router::PlanRouteResponse route,
                               std::optional<telemetry_sub::TelemetryHandle> telemetry, double fallback_capacity_wh)>
      start;
  // Sets the session's stop flag and lets go of the handle (harmless once the session has ended).
  std::function<void(std::shared_ptr<nav_session::NavigationSessionHandle> handle)> stop;
};

// The sessions this build runs (session_launcher.cpp).
SessionLauncher default_session_launcher();

// ---- StartNavigation, StopNavigation ------------------------------------------------------------

// Without `initial_route`: InvalidArgument and nothing else happens. Otherwise starts the new
// session, then stops the one in the slot (if any) and keeps the new one there, and answers with
// the new session's update stream.
Answer<UpdateStream> start_navigation(VelorRouterGrpc& service, const SessionLauncher& sessions,
                                      velor_router::StartNavigationRequest request);

// Stops and removes the slot's session, if any; always OK with the empty message.
Answer<google::protobuf::Empty> stop_navigation(VelorRouterGrpc& service, const SessionLauncher& sessions,
                                                const velor_router::StopNavigationRequest& request);

}  // namespace velor_router::grpc_service

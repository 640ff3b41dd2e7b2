#pragma once
// The service object: the one value that holds everything a request needs (PlanRoute freshness
// limits, vehicle charging data, cost profile, spine routing context, telemetry reader and the
// navigation session slot). Built once at start-up, shared by every call in flight; everything but
// the session slot is read-only after construction, so calls read it from any thread without a
// lock.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "velor_router/proto.hpp"
#include "velor_router/spine.hpp"
#include "velor_router/telemetry_sub.hpp"
#include "zephrun_routing/cancel.hpp"
#include "zephrun_routing/config.hpp"
#include "zephrun_routing/profile.hpp"
#include "zephrun_routing/route_cache.hpp"

namespace velor_router::nav_session {
struct NavigationSessionHandle;  // the stop handle of a running session
}  // namespace velor_router::nav_session

namespace velor_router::grpc_service {

// Age limits of the PlanRoute prechecks, milliseconds; an absent limit means no age limit.
struct TelemetryFreshness {
  std::optional<uint64_t> gps_max_age_ms;
  std::optional<uint64_t> can_max_age_ms;
  bool require_can = false;  // the request must carry a CAN snapshot time greater than 0
};

// The vehicle charging data of the planner, copied unchanged from the vehicle's EvConfig.
struct VehicleChargeInfo {
  std::vector<std::string> plug_types;
  std::optional<float> max_charge_power_kw;  // kW
  std::optional<float> min_charge_kwh;       // reserve energy, kWh
  float battery_capacity_kwh = 0.0f;
  float charge_target_pct = 0.0f;  // a fraction of capacity: 0.8 is 80 %
};

// The charging data of a vehicle configuration (its plug list is moved out).
VehicleChargeInfo vehicle_charge_info_from(zephrun_routing::config::EvConfig config);

// The one navigation session slot. The mutex is held only while a handle is swapped in or taken out.
struct NavSessionSlot {
  std::mutex mutex;
  std::shared_ptr<nav_session::NavigationSessionHandle> handle;  // guarded by mutex; null: no session
};

class VelorRouterGrpc {
  struct ConstructionKey {
    explicit ConstructionKey() = default;
  };

 public:
  // The only way to build the service object. It holds a mutex (the session slot) and is shared by
  // every call, so it is built in place in shared ownership. Cannot fail. `spine` and `profile`
  // must not be null (start-up always has both).
  static std::shared_ptr<VelorRouterGrpc> spine_only(std::shared_ptr<const spine::SpineRoutingContext> spine,
                                                     TelemetryFreshness freshness,
                                                     std::shared_ptr<const zephrun_routing::profile::RoutingProfile> profile,
                                                     telemetry_sub::TelemetryHandle telemetry,
                                                     std::optional<VehicleChargeInfo> vehicle_charge_info,
                                                     double spine_min_trip_km);

  // Reachable only through spine_only (the key is private).
  VelorRouterGrpc(ConstructionKey, TelemetryFreshness freshness, std::optional<VehicleChargeInfo> vehicle_charge_info,
                  std::shared_ptr<const zephrun_routing::profile::RoutingProfile> profile,
                  std::shared_ptr<const spine::SpineRoutingContext> spine, double spine_min_trip_km,
                  std::optional<telemetry_sub::TelemetryHandle> telemetry);
  VelorRouterGrpc(const VelorRouterGrpc&) = delete;
  VelorRouterGrpc& operator=(const VelorRouterGrpc&) = delete;

  // PlanRouteV2: the route from the current position through the waypoints to the destination,
  // with charge stops, state-of-charge forecast and the per-route extras. Never fails: a failure
  // is an answer with success false, a soft problem a warning inside a successful answer. Once
  // `cancel` is set (the call is gone), the plan stops before its next route search and answers
  // with whatever it has, cheaply: that answer is not sent.
  velor_router::PlanRouteResponse do_plan_route_v2(const velor_router::PlanRouteRequest& request,
                                                   zephrun_routing::CancelToken cancel = {}) const;

 private:
  // The plan before the check that every number in a successful answer is finite; `figures` gets
  // those of the plan's route cache.
  velor_router::PlanRouteResponse plan_route_v2_unchecked(const velor_router::PlanRouteRequest& request,
                                                          zephrun_routing::CancelToken cancel,
                                                          zephrun_routing::router::RouteCache::Figures& figures) const;

 public:
  const TelemetryFreshness freshness;
  const std::optional<VehicleChargeInfo> vehicle_charge_info;  // absent with --distance-only
  const std::shared_ptr<const zephrun_routing::profile::RoutingProfile> profile;
  const std::shared_ptr<const spine::SpineRoutingContext> spine;
  const double spine_min_trip_km;  // handed to every route call, which does not use it
  const std::optional<telemetry_sub::TelemetryHandle> telemetry;  // present when built by spine_only
  NavSessionSlot nav_session;
};

}  // namespace velor_router::grpc_service

/*
 * Builds the routing service's shared state from already loaded parts: an EV config becomes the
 * vehicle's charge info, and spine_only constructs the VelorRouterGrpc instance as a shared_ptr,
 * the form in which the call dispatcher holds the service for each call's lifetime.
 */
#include "velor_router/grpc_service.hpp"

#include <utility>

namespace velor_router::grpc_service {

// The config is taken by value so that plug_types can be moved out instead of copied.
VehicleChargeInfo vehicle_charge_info_from(zephrun_routing::config::EvConfig config) {
  VehicleChargeInfo info;
  info.plug_types = std::move(config.plug_types);
  info.max_charge_power_kw = config.max_charge_power_kw;
  info.min_charge_kwh = config.min_charge_kwh;
  info.battery_capacity_kwh = config.battery_capacity_kwh;
  info.charge_target_pct = config.charge_target_pct;
  return info;
}

VelorRouterGrpc::VelorRouterGrpc(ConstructionKey, TelemetryFreshness freshness_,
                                 std::optional<VehicleChargeInfo> vehicle_charge_info_,
                                 std::shared_ptr<const zephrun_routing::profile::RoutingProfile> profile_,
                                 std::shared_ptr<const spine::SpineRoutingContext> spine_, double spine_min_trip_km_,
                                 std::optional<telemetry_sub::TelemetryHandle> telemetry_)
    : freshness(std::move(freshness_)),
      vehicle_charge_info(std::move(vehicle_charge_info_)),
      profile(std::move(profile_)),
      spine(std::move(spine_)),
      spine_min_trip_km(spine_min_trip_km_),
      telemetry(std::move(telemetry_)) {}

std::shared_ptr<VelorRouterGrpc> VelorRouterGrpc::spine_only(
    std::shared_ptr<const spine::SpineRoutingContext> spine, TelemetryFreshness freshness,
    std::shared_ptr<const zephrun_routing::profile::RoutingProfile> profile, telemetry_sub::TelemetryHandle telemetry,
    std::optional<VehicleChargeInfo> vehicle_charge_info, double spine_min_trip_km) {
  // The factory's parameter order differs from the constructor's: telemetry comes fourth here but
  // last there, and vehicle_charge_info moves to second, so keep the arguments matched by name
  // when either signature changes.
  return std::make_shared<VelorRouterGrpc>(ConstructionKey{}, std::move(freshness), std::move(vehicle_charge_info),
                                           std::move(profile), std::move(spine), spine_min_trip_km,
                                           std::move(telemetry));
}

}  // namespace velor_router::grpc_service

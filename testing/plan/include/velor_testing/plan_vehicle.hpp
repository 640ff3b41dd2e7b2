#pragma once
// A vehicle to check plans with: the service object built from its YAML file as the server builds
// it at start-up (spine_only, a telemetry reader that never receives anything), its limits for the
// checker, its oracle and the start states of charge its trips are drawn with; and one checked
// trip.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "velor_router/grpc_service.hpp"
#include "velor_router/proto.hpp"
#include "velor_router/spine.hpp"
#include "velor_testing/plan_check.hpp"
#include "velor_testing/plan_oracle.hpp"
#include "velor_testing/plan_trips.hpp"
#include "zephrun_routing/error.hpp"
#include "zephrun_routing/profile.hpp"

namespace velor_testing::plan_check {

struct PlanVehicle {
  std::string name;
  std::shared_ptr<velor_router::grpc_service::VelorRouterGrpc> service;
  VehicleLimits limits;
  plan_trips::TripOptions trips;
  std::shared_ptr<const PlanOracle> oracle;  // on the service's map, with its hop cache
};

// A vehicle from its parts: the service built on `map` with the profile and the charging data (no
// charging data: the service's fallbacks), its limits and its oracle.
PlanVehicle plan_vehicle_from(std::string name, std::shared_ptr<const velor_router::spine::SpineRoutingContext> map,
                              zephrun_routing::profile::RoutingProfile profile,
                              std::optional<velor_router::grpc_service::VehicleChargeInfo> charge_info,
                              plan_trips::TripOptions trips, double spine_min_trip_km = 100.0);

// Errors: the vehicle file's loading error.
zephrun_routing::Result<PlanVehicle> plan_vehicle(std::string name, const std::string& yaml_path,
                                                  std::shared_ptr<const velor_router::spine::SpineRoutingContext> map,
                                                  plan_trips::TripOptions trips);

// The example vehicle (5 to 30 % at the start) and the stress vehicle (10 to 100 %).
zephrun_routing::Result<std::vector<PlanVehicle>> standard_vehicles(
    const std::shared_ptr<const velor_router::spine::SpineRoutingContext>& map);

// The margins set: the example vehicle and the small vehicle (vehicles/small_ev.yaml: 4 kWh, 17.5 %
// reserve, Type 2 only), both starting at 2 to 100 %.
zephrun_routing::Result<std::vector<PlanVehicle>> margin_vehicles(
    const std::shared_ptr<const velor_router::spine::SpineRoutingContext>& map);

struct TripRun {
  plan_trips::Trip trip;
  velor_router::PlanRouteResponse response;
  std::vector<Finding> findings;
  double plan_ms = 0.0;   // the planner call alone
  double check_ms = 0.0;  // the checks, the oracle's searches included
};

// Draws trip `index` for the vehicle, plans it and checks the answer (with the vehicle's oracle
// unless `ask_oracle` is false: then gave_up_feasible and below_reserve_feasible are not judged).
TripRun run_trip(const PlanVehicle& vehicle, const PlanCheckContext& context, const plan_trips::TripDrawer& drawer,
                 uint64_t index, bool ask_oracle = true);

// A digest of the answer's bytes (deterministic serialization, 64-bit FNV-1a, 16 hex digits): two
// runs gave the same answer to a trip when their digests are equal.
std::string answer_digest(const velor_router::PlanRouteResponse& response);

// A few lines about an answer for a person replaying it: success or failure message, length,
// stops, vias and warnings.
std::string answer_summary(const velor_router::PlanRouteResponse& response);

}  // namespace velor_testing::plan_check

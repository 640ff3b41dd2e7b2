#include "velor_testing/plan_vehicle.hpp"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "server/startup.hpp"
#include "velor_router/telemetry_sub.hpp"
#include "velor_router/watch.hpp"

namespace velor_testing::plan_check {

zephrun_routing::Result<PlanVehicle> plan_vehicle(std::string name, const std::string& yaml_path,
                                                  std::shared_ptr<const velor_router::spine::SpineRoutingContext> map,
                                                  plan_trips::TripOptions trips) {
  velor_router_server::Cli cli;
  cli.vehicle_yaml = yaml_path;
  auto cost = velor_router_server::build_cost_setup(cli);
  if (!cost) return std::move(cost).error();
  // The writer is dropped at once: the reader keeps the all-zero snapshot, and every trip gives
  // its own start state of charge.
  velor_router::telemetry_sub::TelemetryHandle never_started(
      velor_router::watch::channel(velor_router::telemetry_sub::VehicleSnapshot{}).second);
  PlanVehicle v;
  v.name = std::move(name);
  v.limits = vehicle_limits(cost->vehicle_charge_info);
  v.service = velor_router::grpc_service::VelorRouterGrpc::spine_only(
      std::move(map), velor_router_server::freshness_from(cli), std::move(cost->profile), std::move(never_started),
      std::move(cost->vehicle_charge_info), cli.spine_min_trip_km);
  v.trips = trips;
  return v;
}

zephrun_routing::Result<std::vector<PlanVehicle>> standard_vehicles(
    const std::shared_ptr<const velor_router::spine::SpineRoutingContext>& map) {
  std::vector<PlanVehicle> out;
  auto example = plan_vehicle("example", VELOR_EXAMPLE_VEHICLE_YAML, map, {5.0, 30.0});
  if (!example) return std::move(example).error();
  out.push_back(std::move(example).value());
  auto stress = plan_vehicle("stress", VELOR_STRESS_VEHICLE_YAML, map, {10.0, 100.0});
  if (!stress) return std::move(stress).error();
  out.push_back(std::move(stress).value());
  return out;
}

TripRun run_trip(const PlanVehicle& vehicle, const PlanCheckContext& context, const plan_trips::TripDrawer& drawer,
                 uint64_t index) {
  TripRun run;
  run.trip = drawer.draw(index, vehicle.trips);
  const auto start = std::chrono::steady_clock::now();
  run.response = vehicle.service->do_plan_route_v2(run.trip.request);
  run.plan_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  run.findings = check_plan(context, vehicle.limits, run.trip.request, run.response);
  return run;
}

std::string answer_summary(const velor_router::PlanRouteResponse& r) {
  if (!r.success()) return fmt::format("failed: {}\n", r.message());
  std::string out = fmt::format("route {:.1f} m, {} nodes, arrival {:.2f} %\n", r.total_distance_m(),
                                r.route_polyline_size(), r.arrival_soc_percent());
  for (const auto& s : r.charge_stops())
    out += fmt::format("  stop '{}' charger {} at {:.1f} m: {:.2f} % -> {:.2f} %{}\n", s.station_label(),
                       s.station_id(), s.distance_along_m(), s.arrival_soc_percent(), s.departure_soc_percent(),
                       s.is_user_requested() ? " (requested)" : "");
  for (const auto& v : r.via_waypoints())
    out += fmt::format("  via '{}' at {:.1f} m\n", v.label(), v.distance_along_m());
  for (const auto& w : r.warnings()) out += fmt::format("  warning: {}\n", w);
  return out;
}

}  // namespace velor_testing::plan_check

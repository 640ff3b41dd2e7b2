/*
 * Builds test vehicles, each a spine-only routing service bundled with its limits, trip options
 * and a plan oracle. It also runs one drawn trip through such a vehicle's planner and the plan
 * checker, timing each part. Vehicles come either from a profile and optional charge info, or from
 * a vehicle YAML read through the server's cost setup. Both paths end in finish, which reads the
 * limits from the service and builds the oracle over it. answer_digest and answer_summary reduce a
 * response to a short hash or to readable text.
 */
#include "velor_testing/plan_vehicle.hpp"

#include <fmt/format.h>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <chrono>
#include <utility>

#include "server/startup.hpp"
#include "velor_router/telemetry_sub.hpp"
#include "velor_router/watch.hpp"

namespace velor_testing::plan_check {

namespace {

// The writer is dropped at once: the reader keeps the all-zero snapshot, and every trip gives its
// own start state of charge.
velor_router::telemetry_sub::TelemetryHandle never_started() {
  // channel returns a pair whose second element is wrapped here; the first is destroyed at the end
  // of this statement.
  return velor_router::telemetry_sub::TelemetryHandle(
      velor_router::watch::channel(velor_router::telemetry_sub::VehicleSnapshot{}).second);
}

PlanVehicle finish(std::string name, std::shared_ptr<velor_router::grpc_service::VelorRouterGrpc> service,
                   plan_trips::TripOptions trips) {
  PlanVehicle v;
  v.name = std::move(name);
  // The limits are read through service before it is moved into v, since the moved-from pointer is
  // empty afterwards.
  v.limits = vehicle_limits(service->vehicle_charge_info);
  v.service = std::move(service);
  v.trips = trips;
  // The oracle is built over *v.service, so v.service must already be set at this point.
  v.oracle = std::make_shared<const PlanOracle>(*v.service);
  return v;
}

}  // namespace

PlanVehicle plan_vehicle_from(std::string name, std::shared_ptr<const velor_router::spine::SpineRoutingContext> map,
                              zephrun_routing::profile::RoutingProfile profile,
                              std::optional<velor_router::grpc_service::VehicleChargeInfo> charge_info,
                              plan_trips::TripOptions trips, double spine_min_trip_km) {
  // The empty second argument takes the default freshness setting, and the profile is moved into a
  // shared pointer that the service holds.
  return finish(std::move(name),
                velor_router::grpc_service::VelorRouterGrpc::spine_only(
                    std::move(map), {}, std::make_shared<const zephrun_routing::profile::RoutingProfile>(std::move(profile)),
                    never_started(), std::move(charge_info), spine_min_trip_km),
                trips);
}

zephrun_routing::Result<PlanVehicle> plan_vehicle(std::string name, const std::string& yaml_path,
                                                  std::shared_ptr<const velor_router::spine::SpineRoutingContext> map,
                                                  plan_trips::TripOptions trips) {
  velor_router_server::Cli cli;
  cli.vehicle_yaml = yaml_path;
  // The YAML is read through the same cost setup the server uses, so the vehicle's profile and
  // charge info match a server started with that file.
  auto cost = velor_router_server::build_cost_setup(cli);
  // A setup error is passed on unchanged, and no service is built.
  if (!cost) return std::move(cost).error();
  // Freshness and spine_min_trip_km come from the CLI defaults; only the YAML path was set above.
  return finish(std::move(name),
                velor_router::grpc_service::VelorRouterGrpc::spine_only(
                    std::move(map), velor_router_server::freshness_from(cli), std::move(cost->profile),
                    never_started(), std::move(cost->vehicle_charge_info), cli.spine_min_trip_km),
                trips);
}

zephrun_routing::Result<std::vector<PlanVehicle>> standard_vehicles(
    const std::shared_ptr<const velor_router::spine::SpineRoutingContext>& map) {
  std::vector<PlanVehicle> out;
  // Starting charge is drawn between 5 and 30 % for "example" and between 10 and 100 % for
  // "stress". The first error is returned, and any vehicle already built is dropped.
  auto example = plan_vehicle("example", VELOR_EXAMPLE_VEHICLE_YAML, map, {5.0, 30.0});
  if (!example) return std::move(example).error();
  out.push_back(std::move(example).value());
  auto stress = plan_vehicle("stress", VELOR_STRESS_VEHICLE_YAML, map, {10.0, 100.0});
  if (!stress) return std::move(stress).error();
  out.push_back(std::move(stress).value());
  return out;
}

zephrun_routing::Result<std::vector<PlanVehicle>> margin_vehicles(
    const std::shared_ptr<const velor_router::spine::SpineRoutingContext>& map) {
  std::vector<PlanVehicle> out;
  // Both margin vehicles share the same 2 to 100 % starting-charge range, so the same trip index
  // gives the same places for each.
  for (const auto& [name, yaml] : {std::pair{"example", VELOR_EXAMPLE_VEHICLE_YAML},
                                   std::pair{"small", VELOR_SMALL_VEHICLE_YAML}}) {
    // A failure for either YAML stops the loop and returns that error.
    auto v = plan_vehicle(name, yaml, map, {2.0, 100.0});
    if (!v) return std::move(v).error();
    out.push_back(std::move(v).value());
  }
  return out;
}

TripRun run_trip(const PlanVehicle& vehicle, const PlanCheckContext& context, const plan_trips::TripDrawer& drawer,
                 uint64_t index, bool ask_oracle) {
  TripRun run;
  // The trip depends only on the drawer's seed, the index and the vehicle's range, so the same
  // index can be replayed.
  run.trip = drawer.draw(index, vehicle.trips);
  const auto start = std::chrono::steady_clock::now();
  run.response = vehicle.service->do_plan_route_v2(run.trip.request);
  // plan_ms covers only the planner call, and check_ms below covers only check_plan, using
  // separate start times.
  run.plan_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  const auto checked = std::chrono::steady_clock::now();
  // A null oracle makes check_plan skip the rules that need a reference plan.
  run.findings = check_plan(context, vehicle.limits, run.trip.request, run.response,
                            ask_oracle ? vehicle.oracle.get() : nullptr);
  run.check_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - checked).count();
  return run;
}

std::string answer_digest(const velor_router::PlanRouteResponse& response) {
  std::string bytes;
  {
    google::protobuf::io::StringOutputStream stream(&bytes);
    google::protobuf::io::CodedOutputStream out(&stream);
    // Deterministic serialization keeps map fields in a fixed order, so equal responses give equal
    // bytes and equal digests.
    out.SetSerializationDeterministic(true);
    response.SerializeToCodedStream(&out);
  }
  // Each byte is xored into a 64-bit state, which is then multiplied by a fixed constant. The
  // result is printed as 16 zero-padded hex digits.
  uint64_t hash = 14695981039346656037ull;
  for (const char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  return fmt::format("{:016x}", hash);
}

std::string answer_summary(const velor_router::PlanRouteResponse& r) {
  // A failed answer gives one line with its message and nothing more.
  if (!r.success()) return fmt::format("failed: {}\n", r.message());
  // The first line reads like "route 1234.5 m, 17 nodes, arrival 42.00 %", with one indented line
  // per stop, via and warning after it.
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

/*
 * Tests for two parts of the gRPC service layer: converting an EvConfig into the charging data the
 * service reports, and the VelorRouterGrpc::spine_only constructor. The helpers build a telemetry
 * reader over a fixed state of charge and a spine context over a three-node line graph. The
 * spine_only tests check that each argument is held as passed. The profile and spine are the same
 * shared objects, the charge info may be absent, and the navigation session slot starts empty with
 * its mutex free.
 */
#include "velor_router/grpc_service.hpp"
#include "velor_router/watch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <variant>

#include "velor_testing/graph_fixture.hpp"
#include "velor_testing/spine_fixture.hpp"

namespace {

using ::testing::ElementsAre;
using velor_router::grpc_service::TelemetryFreshness;
using velor_router::grpc_service::vehicle_charge_info_from;
using velor_router::grpc_service::VehicleChargeInfo;
using velor_router::grpc_service::VelorRouterGrpc;
using zephrun_routing::config::EvConfig;
using zephrun_routing::profile::CarProfile;
using zephrun_routing::profile::RoutingProfile;

// A reader of a snapshot cell holding `soc_percent` (the cell stays readable after its writer is gone).
velor_router::telemetry_sub::TelemetryHandle telemetry_with_soc(double soc_percent) {
  velor_router::telemetry_sub::VehicleSnapshot snapshot;
  snapshot.soc_percent = soc_percent;
  return velor_router::telemetry_sub::TelemetryHandle(velor_router::watch::channel(snapshot).second);
}

std::shared_ptr<const velor_router::spine::SpineRoutingContext> line_context() {
  // The fixture loads a three-node line graph with a single spine entry; the entry's fields are
  // passed through to the loader as written.
  auto context = velor_testing::load_spine_context(velor_testing::line_graph(3), {{48.0f, 11.0f, {0, 2}}});
  // On a load error the test gets a non-fatal failure and a null pointer, so each caller's
  // ASSERT_TRUE(spine) ends that test cleanly.
  if (!context) {
    ADD_FAILURE() << context.error().alternate();
    return nullptr;
  }
  // The loaded context is moved into a shared const object, so the tests can later compare the
  // service's pointer with this one for identity.
  return std::make_shared<const velor_router::spine::SpineRoutingContext>(std::move(context).value());
}

TEST(VehicleChargeInfoTest, DefaultConfigGivesTheBuiltInValues) {
  const VehicleChargeInfo info = vehicle_charge_info_from(EvConfig{});
  // An EvConfig built with no arguments leaves the plug list empty and both optional limits unset,
  // while capacity and charge target still come out as 75 kWh and 0.8.
  EXPECT_TRUE(info.plug_types.empty());
  EXPECT_EQ(info.max_charge_power_kw, std::nullopt);
  EXPECT_EQ(info.min_charge_kwh, std::nullopt);
  EXPECT_EQ(info.battery_capacity_kwh, 75.0f);
  EXPECT_EQ(info.charge_target_pct, 0.8f);
}

TEST(VehicleChargeInfoTest, CopiesTheChargingFieldsUnchanged) {
  EvConfig config;
  // The plug strings keep their spaces and mixed case, so the check below shows that no trimming
  // or case folding happens on the way through.
  config.plug_types = {"ccs", " Type2 "};
  config.max_charge_power_kw = 135.5f;
  config.min_charge_kwh = 4.25f;
  config.battery_capacity_kwh = 58.0f;
  config.charge_target_pct = 0.9f;
  config.vehicle_mass_kg = 1.0f;  // not charging data
  const VehicleChargeInfo info = vehicle_charge_info_from(config);
  EXPECT_THAT(info.plug_types, ElementsAre("ccs", " Type2 "));
  EXPECT_EQ(info.max_charge_power_kw, 135.5f);
  EXPECT_EQ(info.min_charge_kwh, 4.25f);
  EXPECT_EQ(info.battery_capacity_kwh, 58.0f);
  EXPECT_EQ(info.charge_target_pct, 0.9f);
}

TEST(VelorRouterGrpcTest, SpineOnlyHoldsItsArgumentsAndAnEmptySessionSlot) {
  const auto spine = line_context();
  ASSERT_TRUE(spine);
  const auto profile = std::make_shared<const RoutingProfile>(CarProfile::car_short());
  // The fields are, in order, GPS max age 120000 ms, no CAN age limit and CAN not required, as the
  // checks below read them back.
  const TelemetryFreshness freshness{120000, std::nullopt, false};
  // The fields are, in order, plug types, max power 50 kW, no minimum charge, capacity 40 kWh and
  // target 0.85.
  const VehicleChargeInfo info{{"ccs"}, 50.0f, std::nullopt, 40.0f, 0.85f};

  const auto service = VelorRouterGrpc::spine_only(spine, freshness, profile, telemetry_with_soc(71.5), info, 12.5);
  ASSERT_TRUE(service);
  EXPECT_EQ(service->freshness.gps_max_age_ms, 120000u);
  EXPECT_EQ(service->freshness.can_max_age_ms, std::nullopt);
  EXPECT_FALSE(service->freshness.require_can);
  ASSERT_TRUE(service->vehicle_charge_info);
  EXPECT_THAT(service->vehicle_charge_info->plug_types, ElementsAre("ccs"));
  EXPECT_EQ(service->vehicle_charge_info->battery_capacity_kwh, 40.0f);
  // Pointer equality shows the service keeps the caller's shared object rather than a copy.
  EXPECT_EQ(service->profile, profile);  // shared, not copied
  EXPECT_EQ(service->spine, spine);
  EXPECT_EQ(service->spine_min_trip_km, 12.5);
  ASSERT_TRUE(service->telemetry);
  EXPECT_EQ(service->telemetry->snapshot().soc_percent, 71.5);

  // A fresh service has no navigation session, and try_to_lock checks that its mutex is not held
  // without blocking the test if it were.
  EXPECT_EQ(service->nav_session.handle, nullptr);
  std::unique_lock<std::mutex> lock(service->nav_session.mutex, std::try_to_lock);
  EXPECT_TRUE(lock.owns_lock());
}

TEST(VelorRouterGrpcTest, DistanceOnlyServiceHasNoChargingData) {
  const auto spine = line_context();
  ASSERT_TRUE(spine);
  const auto service = VelorRouterGrpc::spine_only(
      spine, TelemetryFreshness{}, std::make_shared<const RoutingProfile>(CarProfile::car_short()),
      telemetry_with_soc(0.0), std::nullopt, 0.0);
  // Passing std::nullopt for the charge info leaves the service without charging data, so only
  // distance routing is possible.
  EXPECT_FALSE(service->vehicle_charge_info);
  EXPECT_TRUE(std::holds_alternative<CarProfile>(*service->profile));
}

}  // namespace

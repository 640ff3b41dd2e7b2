// PlanRouteV2 answers on the sample map over seeded random trips (A to B, round trips, loops
// through three vias, charger waypoints, a charger as destination, long itineraries), with the
// example vehicle and the stress vehicle, each judged by the plan checker from the answer alone:
// stops and vias on the route where they are listed, no state of charge below the reserve where a
// charger on the way could have prevented it, none below the reserve or below 0 % without saying
// so, no U-turn in the middle of a road, a profile that agrees with the route.
//
// The planner does not hold all of this yet: the test is disabled until it does.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "velor_testing/plan_check.hpp"
#include "velor_testing/plan_trips.hpp"
#include "velor_testing/plan_vehicle.hpp"
#include "velor_testing/real_map.hpp"
#include "velor_testing/sample_map.hpp"
#include "velor_testing/spine_fixture.hpp"
#include "zephrun_routing/log.hpp"

namespace {

using velor_testing::plan_check::Rule;

constexpr uint64_t kTripsPerVehicle = 100;
constexpr uint64_t kSeed = 18;
// Findings printed per rule when it fails.
constexpr size_t kShownFindings = 5;

TEST(PlanRouteV2Soundness, DISABLED_RandomTripsOnTheSampleMapGiveSoundPlans) {
  if (!velor_testing::sample_map_available()) GTEST_SKIP() << "built without osm-import and spine-overlay-build";
  // The planner logs every iteration; this many plans would bury the failures.
  ::setenv("SPDLOG_LEVEL", "warn", 1);
  zephrun_routing::log::configure_from_env();
  const auto& map = velor_testing::sample_map_with_chargers();
  ASSERT_TRUE(map) << map.error().alternate();
  auto vehicles = velor_testing::plan_check::standard_vehicles(map.value());
  ASSERT_TRUE(vehicles) << vehicles.error().alternate();

  const velor_testing::plan_check::PlanCheckContext context(*map.value());
  const uint64_t seed = velor_testing::test_seed(kSeed);
  const velor_testing::plan_trips::TripDrawer drawer(*map.value(), seed);
  ASSERT_FALSE(drawer.empty());

  for (const auto& vehicle : vehicles.value()) {
    std::map<Rule, std::vector<std::string>> broken;  // per rule, one line per finding
    uint64_t successes = 0;
    for (uint64_t i = 0; i < kTripsPerVehicle; ++i) {
      const auto run = velor_testing::plan_check::run_trip(vehicle, context, drawer, i);
      if (run.response.success()) ++successes;
      for (const auto& f : run.findings) {
        if (!velor_testing::plan_check::is_fault(f.rule)) continue;
        broken[f.rule].push_back(fmt::format("trip {} ({}): {}\n    {}", i,
                                             velor_testing::plan_trips::trip_kind_name(run.trip.kind), f.detail,
                                             velor_testing::plan_trips::plan_route_command(run.trip.request)));
      }
    }
    EXPECT_GT(successes, kTripsPerVehicle / 2) << vehicle.name << ": most trips must be planned at all";
    for (Rule rule : velor_testing::plan_check::all_rules()) {
      if (!velor_testing::plan_check::is_fault(rule)) continue;
      const std::vector<std::string>& lines = broken[rule];
      std::string shown;
      for (size_t k = 0; k < lines.size() && k < kShownFindings; ++k) shown += "  " + lines[k] + "\n";
      EXPECT_EQ(lines.size(), 0u) << vehicle.name << " (seed " << seed << "), "
                                  << velor_testing::plan_check::rule_name(rule) << ":\n"
                                  << shown;
    }
  }
}

}  // namespace

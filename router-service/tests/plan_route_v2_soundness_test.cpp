// PlanRouteV2 answers on the sample map over seeded random trips (A to B, round trips, loops
// through three vias, charger waypoints, a charger as destination, long itineraries), with the
// example vehicle and the stress vehicle, each judged by the plan checker from the answer alone:
// stops and vias on the route where they are listed, no state of charge below the reserve where a
// charger on the way could have prevented it, none below the reserve or below 0 % without saying
// so, no U-turn in the middle of a road, a profile that agrees with the route, requested stops at
// the chargers of their waypoints, no shuttle between chargers, no trip given up or run empty
// where stops would complete it, and each warning once, its stretches in km of the whole route.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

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
TEST(PlanRouteV2Soundness, RandomTripsOnTheSampleMapGiveSoundPlans) {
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
      const auto run = velor_testing::plan_check::run_trip(vehicle, context, drawer, i, true);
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

velor_router::PlanRouteRequest trip(std::pair<double, double> from, std::pair<double, double> to, double soc,
                                   std::vector<std::tuple<double, double, std::string, bool>> waypoints = {}) {
  velor_router::PlanRouteRequest r;
  r.mutable_current_position()->set_latitude(from.first);
  r.mutable_current_position()->set_longitude(from.second);
  r.mutable_destination()->set_latitude(to.first);
  r.mutable_destination()->set_longitude(to.second);
  r.mutable_destination()->set_label("destination");
  for (const auto& [lat, lon, label, charger] : waypoints) {
    auto* w = r.add_waypoints();
    w->set_latitude(lat);
    w->set_longitude(lon);
    w->set_label(label);
    if (charger) w->set_type(velor_router::WAYPOINT_TYPE_CHARGER);
  }
  r.set_initial_soc_percent(soc);
  return r;
}

// The fault findings of an answer, one line each ("" for none).
std::string faults_of(const velor_testing::plan_check::PlanCheckContext& context,
                      const velor_testing::plan_check::PlanVehicle& vehicle,
                      const velor_router::PlanRouteRequest& request, const velor_router::PlanRouteResponse& answer) {
  std::string faults;
  for (const auto& f : velor_testing::plan_check::check_plan(context, vehicle.limits, request, answer))
    if (velor_testing::plan_check::is_fault(f.rule))
      faults += fmt::format("  {}: {}\n", velor_testing::plan_check::rule_name(f.rule), f.detail);
  return faults;
}

// Trips once reported with plans that cannot be driven, each with the example vehicle: a round
// trip whose via was listed but never reached (the plan came back 24.2 km long instead of 43.8),
// a trip that fell below the reserve with chargers on the way ("No compatible charger between 0
// km and 10 km"), and the README's example, which drove past the turn to its charger and turned
// back in the middle of the road.
TEST(PlanRouteV2Soundness, ReportedTripsGiveSoundPlans) {
  if (!velor_testing::sample_map_available()) GTEST_SKIP() << "built without osm-import and spine-overlay-build";
  const auto& map = velor_testing::sample_map_with_chargers();
  ASSERT_TRUE(map) << map.error().alternate();
  auto vehicles = velor_testing::plan_check::standard_vehicles(map.value());
  ASSERT_TRUE(vehicles) << vehicles.error().alternate();
  const auto& example = vehicles.value().front();
  const velor_testing::plan_check::PlanCheckContext context(*map.value());

  struct Trip {
    velor_router::PlanRouteRequest request;
    double min_length_m;  // the route is at least this long
  };
  const std::pair start{47.2450, 9.5300};
  const std::vector<Trip> trips = {
      {trip(start, start, 15.0, {{47.0667, 9.5025, "waypoint 1", false}}), 43000.0},
      {trip({47.0667, 9.5025}, start, 9.0), 21000.0},
      {trip({47.2380, 9.5270}, {47.0667, 9.5025}, 12.0), 21000.0},
  };
  for (const Trip& t : trips) {
    const auto answer = example.service->do_plan_route_v2(t.request);
    ASSERT_TRUE(answer.success()) << answer.message();
    EXPECT_EQ(faults_of(context, example, t.request, answer), "")
        << velor_testing::plan_trips::plan_route_command(t.request) << "\n"
        << velor_testing::plan_check::answer_summary(answer);
    EXPECT_GE(answer.total_distance_m(), t.min_length_m);
    // Each needs one stop, and a compatible charger lies on each route within reach.
    EXPECT_EQ(answer.charge_stops_size(), 1) << velor_testing::plan_check::answer_summary(answer);
    EXPECT_THAT(answer.warnings(), ::testing::IsEmpty());
  }
}

velor_router::PlanRouteRequest with_energy_scale(velor_router::PlanRouteRequest r, double scale) {
  r.set_learned_energy_scale(scale);
  return r;
}

// Trips once reported at the margins, on the example vehicle and the small vehicle (4 kWh, Type 2):
// nearly empty at the start with chargers a few km on (the plan ran empty at 20.2 km and at
// 11.5 km), a charger waypoint passed with 13.6 % left but dropped (arrival -41.7 %), a charger
// waypoint 7 km from any charger that was charged at all the same, without a word, and four stops
// with no charger in reach after the last, whose warnings said that twice, the second time in km
// counted from the last stop ("between 0 km and 7 km" after a stop at 17 km).
TEST(PlanRouteV2Soundness, MarginTripsReportedOnceGiveSoundPlans) {
  if (!velor_testing::sample_map_available()) GTEST_SKIP() << "built without osm-import and spine-overlay-build";
  const auto& map = velor_testing::sample_map_with_chargers();
  ASSERT_TRUE(map) << map.error().alternate();
  auto vehicles = velor_testing::plan_check::margin_vehicles(map.value());
  ASSERT_TRUE(vehicles) << vehicles.error().alternate();
  const auto& example = vehicles.value().at(0);
  const auto& small = vehicles.value().at(1);
  auto standard = velor_testing::plan_check::standard_vehicles(map.value());
  ASSERT_TRUE(standard) << standard.error().alternate();
  const auto& stress = standard.value().at(1);
  const velor_testing::plan_check::PlanCheckContext context(*map.value());
  const std::pair readme_start{47.2380, 9.5270};
  const std::pair readme_end{47.0667, 9.5025};

  struct Case {
    std::string what;
    const velor_testing::plan_check::PlanVehicle& vehicle;
    velor_router::PlanRouteRequest request;
    int requested_stops;           // stops the user asked for
    std::string warning;           // a warning the answer must carry ("" for none in particular)
    std::vector<std::string> warnings = {};  // when given, all the answer's warnings, in order
  };
  const std::pair round_trip{47.1246338, 9.5450964};
  const std::vector<Case> cases = {
      {"round trip from 5.1 %", example,
       trip(round_trip, round_trip, 5.1, {{47.0651509, 9.5088907, "Balzers", false}}), 0, ""},
      {"the README trip from 3 %", example, trip(readme_start, readme_end, 3.0), 0, ""},
      {"a charger waypoint passed with charge left", small,
       trip({47.2094345, 9.5536604}, {47.238533, 9.5372334}, 20.0, {{47.2061071, 9.5486358, "Coffee", true}}), 1,
       ""},
      // The way from the second charger waypoint to the via passes a charger that the placement on
      // the whole sub-route puts at an earlier pass: without the chargers placed per leg the battery
      // runs empty at 30 km.
      {"a charger near a later leg after two charger waypoints", stress,
       trip({47.06605529785156, 9.511034965515137}, {47.14164733886719, 9.524394989013672}, 54.53642775512907,
            {{47.166812, 9.5041851, "waypoint 1", true},
             {47.2010825, 9.5449944, "waypoint 2", true},
             {47.12729263305664, 9.541082382202148, "waypoint 3", false}}),
       2, ""},
      {"a charger waypoint with no charger near it", example,
       trip(readme_start, readme_end, 50.0, {{47.1017, 9.6097, "Malbun", true}}), 0,
       "Charger waypoint 'Malbun' has no charger within 500 m; routed through without a stop"},
      {"the README trip from 80 % at 40 times the energy", example,
       with_energy_scale(trip(readme_start, readme_end, 80.0), 40.0), 0, "",
       {"No compatible charger between 17 km and 24 km; cannot plan charge stop",
        "Arrival SOC 5.5% is below threshold 6.5%",
        "No charge stop brings the trip further than 'Shell'; the rest of the trip is planned without further "
        "stops"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto answer = c.vehicle.service->do_plan_route_v2(c.request);
    ASSERT_TRUE(answer.success()) << answer.message();
    EXPECT_EQ(faults_of(context, c.vehicle, c.request, answer), "")
        << velor_testing::plan_trips::plan_route_command(c.request) << "\n"
        << velor_testing::plan_check::answer_summary(answer);
    for (const auto& s : answer.soc_profile()) ASSERT_GE(s.soc_percent(), 0.0) << "at " << s.distance_m() << " m";
    EXPECT_EQ(std::count_if(answer.charge_stops().begin(), answer.charge_stops().end(),
                            [](const auto& s) { return s.is_user_requested(); }),
              c.requested_stops)
        << velor_testing::plan_check::answer_summary(answer);
    if (!c.warning.empty()) {
      EXPECT_THAT(answer.warnings(), ::testing::Contains(c.warning));
    }
    if (!c.warnings.empty()) {
      EXPECT_THAT(answer.warnings(), ::testing::ElementsAreArray(c.warnings))
          << velor_testing::plan_check::answer_summary(answer);
    }
  }
}

}  // namespace

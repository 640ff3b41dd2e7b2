/*
 * Tests the router service's gRPC request handlers: saturating timestamp ages, the telemetry
 * freshness prechecks, PlanRoute on a small line map, PlanRouteV2, UpdateWaypoints, and starting
 * and stopping navigation. Each test builds a request with small helpers, calls a free function
 * from grpc_service on a VelorRouterGrpc built with spine_only, and checks which side of the
 * Answer variant came back: a response message or a grpc::Status. The navigation tests launch
 * sessions through a FakeSessions launcher that records start and stop events. They also read the
 * service's nav_session slot under its mutex to see which session it holds.
 */
#include "velor_router/request_methods.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velor_router/spine_plan.hpp"
#include "velor_router/watch.hpp"
#include "velor_testing/fake_sessions.hpp"
#include "velor_testing/graph_fixture.hpp"
#include "velor_testing/spine_fixture.hpp"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using velor_router::VelorEvRouteRequest;
using velor_router::VelorEvRouteResponse;
using velor_router::grpc_service::Answer;
using velor_router::grpc_service::precheck;
using velor_router::grpc_service::saturating_age_ms;
using velor_router::grpc_service::TelemetryFreshness;
using velor_router::grpc_service::UpdateStream;
using velor_router::grpc_service::VelorRouterGrpc;
using zephrun_routing::profile::CarProfile;
using zephrun_routing::profile::RoutingProfile;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kNow = 1'700'000'000'000;  // ms since the epoch
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Short names for the three precheck results, used throughout the tables below.
constexpr auto kNone = velor_router::VelorRoutePrecheckNone;
constexpr auto kCan = velor_router::VelorRoutePrecheckCanStaleOrMissing;
constexpr auto kGps = velor_router::VelorRoutePrecheckGpsMissingOrStale;

// Start-up's limits without --allow-missing-can, and with it.
const TelemetryFreshness kDefaults{120000, 300000, true};
// The fields are the GPS age limit, the optional CAN age limit and whether CAN time is required,
// as the precheck table's cases show.
const TelemetryFreshness kAllowMissingCan{120000, std::nullopt, false};

// ---- Saturating age -----------------------------------------------------------------------------

TEST(SaturatingAgeTest, SubtractsAndStopsAtTheLimits) {
  // `age` is the expected value of `now - t`, clamped to the int64 range instead of overflowing.
  struct Case {
    int64_t now, t, age;
  };
  // Worked rows: kMax - (-1) would be kMax + 1 and stops at kMax; 1 - kMin would be kMax + 2, also
  // kMax; -2 - kMax would be kMin - 1 and stops at kMin; 0 - kMax is -kMax, which fits and is not
  // clamped. A negative age means the time lies ahead of the clock.
  const std::vector<Case> cases = {
      {kNow, kNow - 5, 5},   {kNow, kNow + 60000, -60000}, {kMax, 1, kMax - 1},
      {kMax, -1, kMax},      {1, kMin, kMax},              {-2, kMax, kMin},
      {kMin, 1, kMin},       {0, kMax, -kMax},
  };
  for (const Case& c : cases) {
    // Prints the operands so a failing row can be told apart in the loop.
    SCOPED_TRACE(testing::Message() << c.now << " - " << c.t);
    EXPECT_EQ(saturating_age_ms(c.now, c.t), c.age);
  }
}

// ---- Prechecks ----------------------------------------------------------------------------------

struct PrecheckCase {
  const char* name;
  TelemetryFreshness freshness;
  std::optional<int64_t> fix_ms;  // absent: no current_position
  std::optional<int64_t> can_ms;  // absent: no CAN time
  velor_router::VelorRoutePrecheckFailure expected;
  // Defaults to kNow; only the edge-of-range rows at the end of the table override the clock.
  int64_t now = kNow;
};

// An absent fix_ms leaves current_position unset, which precheck reports as missing GPS. An absent
// can_ms leaves the CAN field unset. The latitude only makes the position non-empty.
VelorEvRouteRequest request_with(std::optional<int64_t> fix_ms, std::optional<int64_t> can_ms) {
  VelorEvRouteRequest request;
  if (fix_ms) {
    request.mutable_current_position()->set_latitude(48.0);
    request.mutable_current_position()->set_fix_time_unix_ms(*fix_ms);
  }
  if (can_ms) request.set_vehicle_can_snapshot_unix_ms(*can_ms);
  return request;
}

// The table fixes the rules. GPS is checked before CAN, and times of 0 or less count as missing.
// An age equal to the limit passes, and times up to 60000 ms ahead pass. Without a GPS limit, any
// positive fix time passes. CAN that is not required passes when absent or non-positive, but a
// positive CAN time is still held to a set limit.
TEST(PrecheckTest, FirstFailingCheckByTable) {
  const TelemetryFreshness no_gps_limit{std::nullopt, 300000, true};
  const TelemetryFreshness can_limit_not_required{120000, 300000, false};
  const TelemetryFreshness required_without_limit{120000, std::nullopt, true};
  // 1 << 63 is one above the largest int64, and the CAN limit is the largest uint64. With the
  // clock at kMax, times of 1 give ages of kMax - 1, which must still pass.
  const TelemetryFreshness huge_limits{uint64_t{1} << 63, std::numeric_limits<uint64_t>::max(), true};
  const TelemetryFreshness zero_limits{0, 0, true};
  // One day in milliseconds, far beyond either default limit.
  const int64_t day = 86'400'000;
  const std::vector<PrecheckCase> cases = {
      {"fresh GPS and CAN", kDefaults, kNow - 1000, kNow - 1000, kNone},
      // GPS
      {"no current_position", kDefaults, std::nullopt, kNow, kGps},
      {"fix time 0", kDefaults, 0, kNow, kGps},
      {"fix time negative", kDefaults, -1, kNow, kGps},
      {"fix time 0 without a GPS limit", no_gps_limit, 0, kNow, kGps},
      {"fix exactly the limit old", kDefaults, kNow - 120000, kNow, kNone},
      {"fix 1 ms older than the limit", kDefaults, kNow - 120001, kNow, kGps},
      {"fix 60000 ms ahead", kDefaults, kNow + 60000, kNow, kNone},
      {"fix 60001 ms ahead", kDefaults, kNow + 60001, kNow, kGps},
      {"no GPS limit, fix far ahead", no_gps_limit, kMax, kNow, kNone},
      {"no GPS limit, fix at 1 ms after the epoch", no_gps_limit, 1, kNow, kNone},
      {"GPS and CAN stale: GPS is reported", kDefaults, kNow - 200000, kNow - day, kGps},
      // CAN, required
      {"CAN time absent", kDefaults, kNow, std::nullopt, kCan},
      {"CAN time 0", kDefaults, kNow, 0, kCan},
      {"CAN time negative", kDefaults, kNow, -5, kCan},
      {"CAN exactly the limit old", kDefaults, kNow, kNow - 300000, kNone},
      {"CAN 1 ms older than the limit", kDefaults, kNow, kNow - 300001, kCan},
      {"CAN 60000 ms ahead", kDefaults, kNow, kNow + 60000, kNone},
      {"CAN 60001 ms ahead", kDefaults, kNow, kNow + 60001, kCan},
      {"CAN required without a limit: any positive time", required_without_limit, kNow, 1, kNone},
      {"CAN required without a limit: 0 fails", required_without_limit, kNow, 0, kCan},
      // CAN, not required
      {"allow missing CAN: a day old passes", kAllowMissingCan, kNow, kNow - day, kNone},
      {"allow missing CAN: absent passes", kAllowMissingCan, kNow, std::nullopt, kNone},
      {"not required, limit set: 0 passes", can_limit_not_required, kNow, 0, kNone},
      {"not required, limit set: negative passes", can_limit_not_required, kNow, -1, kNone},
      {"not required, limit set: stale positive fails", can_limit_not_required, kNow, kNow - 300001, kCan},
      {"not required, limit set: too far ahead fails", can_limit_not_required, kNow, kNow + 60001, kCan},
      // Limits at the edges of their range
      {"limits above the largest int64, oldest possible times", huge_limits, 1, 1, kNone, kMax},
      {"limit 0: age 0 passes", zero_limits, kNow, kNow, kNone},
      {"limit 0: age 1 fails", zero_limits, kNow - 1, kNow, kGps},
      {"limit 0: a fix in the future passes", zero_limits, kNow + 60000, kNow + 1, kNone},
      {"clock at 0 (before the epoch): a fix ahead", kDefaults, 60001, 1, kGps, 0},
  };
  for (const PrecheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(precheck(c.freshness, request_with(c.fix_ms, c.can_ms), c.now), c.expected);
  }
}

// ---- PlanRoute ----------------------------------------------------------------------------------
//
// The map: 5 nodes eastwards along 48° N from 11° E, 0.001° (74 m) apart, OSM ids 1000..1004, one
// cluster holding all of them.

constexpr double kSpacingDeg = 0.001;

// Node i lies at 11 + 0.001·i degrees east, so node 2 is at 11.002, the cluster centre below.
double node_lon(int i) { return 11.0 + i * kSpacingDeg; }

// Loads the five-node line graph with one cluster at (48, 11.002) holding nodes 0 to 4. On a load
// error it records a failure and returns null, which SetUp's ASSERT_TRUE then stops on.
std::shared_ptr<const velor_router::spine::SpineRoutingContext> line_context() {
  auto context = velor_testing::load_spine_context(velor_testing::line_graph(5, kSpacingDeg),
                                                   {{48.0f, 11.002f, {0, 1, 2, 3, 4}}});
  if (!context) {
    ADD_FAILURE() << context.error().alternate();
    return nullptr;
  }
  return std::make_shared<const velor_router::spine::SpineRoutingContext>(std::move(context).value());
}

// Keeps only the second element of a channel pair seeded with a default VehicleSnapshot. Nothing
// in the tests holds the first element or publishes through it.
velor_router::telemetry_sub::TelemetryHandle idle_telemetry() {
  return velor_router::telemetry_sub::TelemetryHandle(
      velor_router::watch::channel(velor_router::telemetry_sub::VehicleSnapshot{}).second);
}

class PlanRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    spine_ = line_context();
    ASSERT_TRUE(spine_);
    // Freshness limits are the start-up defaults, and no vehicle charge information is given
    // (std::nullopt). The profile is copied into a fresh shared pointer.
    service_ = VelorRouterGrpc::spine_only(spine_, kDefaults, std::make_shared<const RoutingProfile>(profile_),
                                           idle_telemetry(), std::nullopt, 0.0);
  }

  // Fresh times, start at node `from`, waypoints at the given nodes.
  static VelorEvRouteRequest trip(int from, const std::vector<int>& to) {
    // Times 1000 ms old pass both default limits, so only the fields a test changes afterwards can
    // fail the prechecks.
    VelorEvRouteRequest request = request_with(kNow - 1000, kNow - 1000);
    request.mutable_current_position()->set_longitude(node_lon(from));
    request.mutable_current_position()->set_horizontal_accuracy_m(3.0);
    for (int node : to) {
      auto* waypoint = request.add_waypoints();
      waypoint->set_latitude(48.0);
      waypoint->set_longitude(node_lon(node));
      waypoint->set_label("node " + std::to_string(node));
    }
    return request;
  }

  Answer<VelorEvRouteResponse> plan(const VelorEvRouteRequest& request) const {
    // Passes kNow as the clock so request times made from kNow age as intended.
    return velor_router::grpc_service::plan_route(*service_, request, kNow);
  }

  // A failed plan is still an OK RPC whose response carries success false, the message, the
  // precheck result, and zeroed route fields with no node ids.
  static void expect_failed(const Answer<VelorEvRouteResponse>& answer, const std::string& message,
                            velor_router::VelorRoutePrecheckFailure failure) {
    ASSERT_TRUE(std::holds_alternative<VelorEvRouteResponse>(answer));
    const VelorEvRouteResponse& r = std::get<VelorEvRouteResponse>(answer);
    EXPECT_FALSE(r.success());
    EXPECT_EQ(r.message(), message);
    EXPECT_EQ(r.precheck_failure(), failure);
    EXPECT_EQ(r.route_mode(), velor_router::ROUTE_MODE_UNSPECIFIED);
    EXPECT_EQ(r.distance_m(), 0.0);
    EXPECT_EQ(r.route_cost(), 0.0);
    EXPECT_EQ(r.energy_wh(), 0.0);
    EXPECT_THAT(r.osm_node_ids(), IsEmpty());
  }

  RoutingProfile profile_ = CarProfile::car_short();
  std::shared_ptr<const velor_router::spine::SpineRoutingContext> spine_;
  std::shared_ptr<VelorRouterGrpc> service_;
};

// Prechecks run before waypoints are looked at. An empty waypoint list therefore still yields a
// precheck response rather than INVALID_ARGUMENT. The message is "precheck: " followed by the
// failure's enum name.
TEST_F(PlanRouteTest, FailedPrechecksAnswerWithTheFailureNameEvenWithoutWaypoints) {
  VelorEvRouteRequest stale_gps = trip(0, {});
  stale_gps.mutable_current_position()->set_fix_time_unix_ms(kNow - 120001);
  expect_failed(plan(stale_gps), "precheck: VelorRoutePrecheckGpsMissingOrStale", kGps);

  VelorEvRouteRequest no_can = trip(0, {2});
  // GPS stays fresh, so only the missing CAN time can fail here.
  no_can.clear_vehicle_can_snapshot_unix_ms();
  expect_failed(plan(no_can), "precheck: VelorRoutePrecheckCanStaleOrMissing", kCan);
}

// Only once both prechecks pass does an empty waypoint list become a status error instead of a
// response.
TEST_F(PlanRouteTest, FreshTimesWithoutWaypointsAreAnInvalidArgument) {
  const Answer<VelorEvRouteResponse> answer = plan(trip(0, {}));
  ASSERT_TRUE(std::holds_alternative<grpc::Status>(answer));
  const grpc::Status& status = std::get<grpc::Status>(answer);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(status.error_message(), "waypoints must contain at least one destination");
  EXPECT_EQ(status.error_details(), "");
}

TEST_F(PlanRouteTest, RoutesToTheFirstWaypointOnly) {
  // Waypoints at nodes 3, 1 and 4: the route runs only to node 3, through OSM ids 1000 to 1003.
  const Answer<VelorEvRouteResponse> answer = plan(trip(0, {3, 1, 4}));
  ASSERT_TRUE(std::holds_alternative<VelorEvRouteResponse>(answer));
  const VelorEvRouteResponse& r = std::get<VelorEvRouteResponse>(answer);
  EXPECT_TRUE(r.success());
  EXPECT_EQ(r.message(), "ok");
  EXPECT_EQ(r.precheck_failure(), kNone);
  EXPECT_EQ(r.route_mode(), velor_router::ROUTE_MODE_PLANNED);
  EXPECT_THAT(r.osm_node_ids(), ElementsAre(1000, 1001, 1002, 1003));

  // The numbers are the route call's, unchanged.
  auto expected = velor_router::spine_plan::plan_route_extras_with_hints(
      profile_, 30000000, spine_.get(), std::nullopt, std::nullopt, 48.0, node_lon(0), 48.0, node_lon(3), 0.0);
  ASSERT_TRUE(expected);
  EXPECT_EQ(r.distance_m(), expected->distance_m);
  EXPECT_EQ(r.route_cost(), expected->cost);
  EXPECT_EQ(r.energy_wh(), expected->energy_wh);
  EXPECT_GT(r.distance_m(), 0.0);

  // Only the first waypoint counts.
  const Answer<VelorEvRouteResponse> alone = plan(trip(0, {3}));
  ASSERT_TRUE(std::holds_alternative<VelorEvRouteResponse>(alone));
  // Byte-equal serialisations show that the extra waypoints and their labels leave no trace in the
  // response.
  EXPECT_EQ(std::get<VelorEvRouteResponse>(alone).SerializeAsString(), r.SerializeAsString());
}

TEST_F(PlanRouteTest, RouteErrorsAreResponsesWithTheirText) {
  VelorEvRouteRequest far_start = trip(0, {3});
  far_start.mutable_current_position()->set_latitude(49.0);  // 111 km north of the map
  // The prechecks passed, so precheck_failure is kNone and the message is the route error's text.
  expect_failed(plan(far_start), "spine-first: no routable global-graph node within 5000 m of start", kNone);

  VelorEvRouteRequest far_end = trip(0, {3});
  // One degree south of the map, well outside the 5000 m search radius.
  far_end.mutable_waypoints(0)->set_latitude(47.0);
  expect_failed(plan(far_end), "spine-first: no routable global-graph node within 5000 m of end", kNone);
}

TEST_F(PlanRouteTest, NonFiniteCoordinatesAreRouteErrorsThatSaySo) {
  VelorEvRouteRequest nan_start = trip(0, {3});
  nan_start.mutable_current_position()->set_latitude(kNaN);
  // Coordinates are printed in shortest form, such as "11", "nan" and "-inf", and the message
  // names which point was not finite.
  expect_failed(plan(nan_start), "current_position is not a finite coordinate (latitude nan, longitude 11)", kNone);

  VelorEvRouteRequest inf_start = trip(0, {3});
  inf_start.mutable_current_position()->set_longitude(-kInf);
  expect_failed(plan(inf_start), "current_position is not a finite coordinate (latitude 48, longitude -inf)", kNone);

  VelorEvRouteRequest nan_end = trip(0, {3, 4});
  nan_end.mutable_waypoints(0)->set_longitude(kNaN);
  expect_failed(plan(nan_end), "the first waypoint is not a finite coordinate (latitude 48, longitude nan)", kNone);

  // Later waypoints are not looked at.
  VelorEvRouteRequest nan_later = trip(0, {3, 4});
  // An infinite latitude on the second waypoint does not stop routing to the first.
  nan_later.mutable_waypoints(1)->set_latitude(kInf);
  const Answer<VelorEvRouteResponse> answer = plan(nan_later);
  ASSERT_TRUE(std::holds_alternative<VelorEvRouteResponse>(answer));
  EXPECT_TRUE(std::get<VelorEvRouteResponse>(answer).success());
}

// ---- PlanRouteV2, UpdateWaypoints ---------------------------------------------------------------

TEST_F(PlanRouteTest, PlanRouteV2IgnoresTheTimesThatPlanRouteRejects) {
  velor_router::PlanRouteRequest request;
  request.mutable_current_position()->set_latitude(48.0);
  request.mutable_current_position()->set_longitude(node_lon(0));
  request.mutable_current_position()->set_fix_time_unix_ms(1);  // decades old
  request.mutable_destination()->set_latitude(48.0);
  request.mutable_destination()->set_longitude(node_lon(4));

  // plan_route_v2 takes no clock, so the decades-old fix time is not checked. Its answer must
  // match do_plan_route_v2 on the same request byte for byte.
  const Answer<velor_router::PlanRouteResponse> answer = velor_router::grpc_service::plan_route_v2(*service_, request);
  ASSERT_TRUE(std::holds_alternative<velor_router::PlanRouteResponse>(answer));
  const velor_router::PlanRouteResponse& r = std::get<velor_router::PlanRouteResponse>(answer);
  EXPECT_TRUE(r.success()) << r.message();
  EXPECT_EQ(r.SerializeAsString(), service_->do_plan_route_v2(request).SerializeAsString());
}

TEST_F(PlanRouteTest, UpdateWaypointsIsAlwaysUnimplemented) {
  velor_router::UpdateWaypointsRequest with_waypoints;
  with_waypoints.add_waypoints()->set_label("x");
  // Both an empty request and one with a waypoint must give the same UNIMPLEMENTED status.
  for (const auto& request : {velor_router::UpdateWaypointsRequest(), with_waypoints}) {
    const auto answer = velor_router::grpc_service::update_waypoints(*service_, request);
    ASSERT_TRUE(std::holds_alternative<grpc::Status>(answer));
    EXPECT_EQ(std::get<grpc::Status>(answer).error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(std::get<grpc::Status>(answer).error_message(),
              "UpdateWaypoints will be wired once Phase 3 nav session is complete");
  }
}

// ---- StartNavigation, StopNavigation ------------------------------------------------------------

velor_router::StartNavigationRequest start_request(double total_distance_m) {
  // Only the total distance is set, which lets a test tell which route a session received.
  velor_router::StartNavigationRequest request;
  request.mutable_initial_route()->set_total_distance_m(total_distance_m);
  return request;
}

class NavigationTest : public PlanRouteTest {
 protected:
  velor_testing::FakeSessions sessions_;
  // Built from sessions_, so it must stay declared after sessions_ for members to initialise in
  // that order.
  velor_router::grpc_service::SessionLauncher launcher_ = sessions_.launcher();

  Answer<UpdateStream> start(velor_router::StartNavigationRequest request) {
    return velor_router::grpc_service::start_navigation(*service_, launcher_, std::move(request));
  }
  void stop() {
    const auto answer =
        velor_router::grpc_service::stop_navigation(*service_, launcher_, velor_router::StopNavigationRequest());
    EXPECT_TRUE(std::holds_alternative<google::protobuf::Empty>(answer));
  }
  // Reads the service's session handle under nav_session.mutex and returns its raw address, used
  // only to compare identity with a fake session.
  const void* slot() {
    std::lock_guard lock(service_->nav_session.mutex);
    return service_->nav_session.handle.get();
  }
};

// sessions_.session(0) is the first session launched. The request's route and a telemetry feed
// reach it, and the service's slot then holds that same session.
TEST_F(NavigationTest, StartHandsTheRouteAndTelemetryToTheSessionAndAnswersWithItsStream) {
  Answer<UpdateStream> answer = start(start_request(1234.5));
  ASSERT_TRUE(std::holds_alternative<UpdateStream>(answer));
  const auto session = sessions_.session(0);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->route.total_distance_m(), 1234.5);
  EXPECT_TRUE(session->with_telemetry);
  EXPECT_EQ(slot(), session.get());

  // The answer is the session's queue.
  velor_router::NavigationUpdate update;
  update.set_remaining_distance_m(99.0);
  // A message sent by the session comes out of the returned stream once, after which the stream
  // reports empty.
  ASSERT_TRUE(session->send(update));
  UpdateStream::Item item;
  UpdateStream& stream = std::get<UpdateStream>(answer);
  ASSERT_EQ(stream.try_next(item), UpdateStream::Next::item);
  EXPECT_EQ(std::get<velor_router::NavigationUpdate>(item).remaining_distance_m(), 99.0);
  EXPECT_EQ(stream.try_next(item), UpdateStream::Next::empty);
}

TEST_F(NavigationTest, SessionsAssumeTheVehiclesCapacityUntilTheDriveGivesAnEstimate) {
  ASSERT_TRUE(std::holds_alternative<UpdateStream>(start(start_request(1.0))));
  // 17600 Wh is used when the service was built without vehicle charge information.
  EXPECT_EQ(sessions_.session(0)->fallback_capacity_wh, 17600.0);  // no vehicle charging data

  // The vehicle's capacity (f32 kWh) in Wh; one that is no usable number leaves the default.
  for (const auto& [kwh, wh] : {std::pair{64.5f, 64500.0}, std::pair{0.0f, 17600.0},
                                std::pair{std::numeric_limits<float>::quiet_NaN(), 17600.0}}) {
    // Each row rebuilds the service with a capacity, while sessions_ keeps recording across
    // rebuilds.
    service_ = VelorRouterGrpc::spine_only(spine_, kDefaults, std::make_shared<const RoutingProfile>(profile_),
                                           idle_telemetry(),
                                           velor_router::grpc_service::VehicleChargeInfo{{}, std::nullopt, std::nullopt,
                                                                                        kwh, 0.8f},
                                           0.0);
    // The count of sessions started so far is the index the next launched session will get.
    const size_t i = sessions_.started();
    ASSERT_TRUE(std::holds_alternative<UpdateStream>(start(start_request(1.0))));
    EXPECT_EQ(sessions_.session(i)->fallback_capacity_wh, wh) << kwh;
  }
}

// A request without initial_route is rejected before any launch. The session from the first start
// keeps running and stays in the slot.
TEST_F(NavigationTest, WithoutInitialRouteNothingHappens) {
  ASSERT_TRUE(std::holds_alternative<UpdateStream>(start(start_request(1.0))));
  const Answer<UpdateStream> answer = start(velor_router::StartNavigationRequest());
  ASSERT_TRUE(std::holds_alternative<grpc::Status>(answer));
  EXPECT_EQ(std::get<grpc::Status>(answer).error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(std::get<grpc::Status>(answer).error_message(), "initial_route required");
  EXPECT_THAT(sessions_.events(), ElementsAre("start 0"));  // the running session is left alone
  EXPECT_EQ(slot(), sessions_.session(0).get());
}

// The second session is launched before the first is stopped, as the event order "start 1" then
// "stop 0" shows. The slot ends up holding the new, still-running session.
TEST_F(NavigationTest, ANewSessionStartsBeforeTheOldOneIsStopped) {
  ASSERT_TRUE(std::holds_alternative<UpdateStream>(start(start_request(1.0))));
  ASSERT_TRUE(std::holds_alternative<UpdateStream>(start(start_request(2.0))));
  EXPECT_THAT(sessions_.events(), ElementsAre("start 0", "start 1", "stop 0"));
  EXPECT_EQ(slot(), sessions_.session(1).get());
  EXPECT_FALSE(sessions_.session(1)->stopped());
}

// Stopping answers Empty whether or not a session is running. Only the one real stop reaches a
// session, and it leaves the slot null.
TEST_F(NavigationTest, StopEmptiesTheSlotAndAnswersOkWithOrWithoutASession) {
  stop();  // no session
  ASSERT_TRUE(std::holds_alternative<UpdateStream>(start(start_request(1.0))));
  stop();
  EXPECT_EQ(slot(), nullptr);
  stop();  // the slot is empty again: nothing to stop
  EXPECT_THAT(sessions_.events(), ElementsAre("start 0", "stop 0"));
  EXPECT_TRUE(sessions_.session(0)->stopped());
}

}  // namespace

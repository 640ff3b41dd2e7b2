#include "velor_router/nav_progress.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "nav_test_route.hpp"
#include "velor_router/maneuver.hpp"
#include "velor_testing/log_capture.hpp"
#include "zephrun_routing/geo.hpp"

namespace {

using velor_router::ManeuverInstruction;
using velor_router::NavigationUpdate;
using velor_router::PlanRouteResponse;
using velor_router::nav_session::MonotonicClock;
using velor_router::nav_session::NavState;
using velor_router::nav_session::PlannedUpdate;
using velor_router::nav_session::Point;
using velor_router::nav_session::project_onto_route;
using velor_router::nav_session::RouteProjection;
using velor_router::nav_session::UpdateKind;
using velor_router::nav_session::VehicleReading;
using zephrun_routing::geo::haversine_m;
using namespace std::chrono_literals;

constexpr double kMax = std::numeric_limits<double>::max();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

constexpr double kLat = velor_router::testing::kRoadLat;
const std::vector<Point>& kLine = velor_router::testing::kRoadLine;
const double kLen1 = velor_router::testing::kRoadLen1;
const double kLen2 = velor_router::testing::kRoadLen2;

// About 1112 m north of the road.
constexpr double kFarLat = 48.01;

const MonotonicClock::time_point kT0 = MonotonicClock::time_point{} + 1h;

PlanRouteResponse road() { return velor_router::testing::nav_road(); }
using velor_router::testing::nav_maneuver;

VehicleReading at(double lat, double lon, double soc = 70.0) { return {lat, lon, soc, 0.0, false}; }
VehicleReading with_odometer(double lat, double lon, double odometer_km, bool source_ok = true) {
  return {lat, lon, 70.0, odometer_km, source_ok};
}

std::vector<uint32_t> ids(const NavigationUpdate& u) {
  std::vector<uint32_t> out;
  for (const ManeuverInstruction& m : u.upcoming_maneuvers()) out.push_back(m.id());
  return out;
}

// The update for `vehicle` at `now`, which must be a progress update; its remaining distance tells
// the distance along the route that was used.
NavigationUpdate progress(NavState& state, const std::optional<VehicleReading>& vehicle,
                          MonotonicClock::time_point now = kT0) {
  std::optional<PlannedUpdate> planned = velor_router::nav_session::next_progress_update(state, vehicle, now);
  if (!planned) {
    ADD_FAILURE() << "no update";
    return {};
  }
  EXPECT_EQ(planned->kind, UpdateKind::progress);
  return planned->update;
}

std::vector<std::string> session_events(const velor_testing::LogCapture& log) {
  std::vector<std::string> out;
  for (std::string& e : log.events())
    if (e.find(" velor_router::nav_session: ") != std::string::npos) out.push_back(std::move(e));
  return out;
}

// ---- Projection ----

struct ProjectionCase {
  const char* name;
  std::vector<Point> points;
  Point position;
  RouteProjection expected;
};

class ProjectionTest : public ::testing::TestWithParam<ProjectionCase> {};

TEST_P(ProjectionTest, NearestPointAndDistanceAlong) {
  const ProjectionCase& c = GetParam();
  const RouteProjection p = project_onto_route(c.points, c.position.latitude, c.position.longitude);
  EXPECT_EQ(p.distance_m, c.expected.distance_m);
  EXPECT_EQ(p.along_m, c.expected.along_m);
}

const Point kNorthOfMiddle{48.001, 11.09375};

INSTANTIATE_TEST_SUITE_P(
    Polylines, ProjectionTest,
    ::testing::Values(
        ProjectionCase{"NoPoints", {}, {kLat, 11.0}, {kMax, 0.0}},
        ProjectionCase{"OnePoint", {{kLat, 11.0}}, {48.001, 11.0}, {haversine_m(48.001, 11.0, kLat, 11.0), 0.0}},
        ProjectionCase{"MiddleOfSecondSegment",
                       kLine,
                       kNorthOfMiddle,
                       {haversine_m(48.001, 11.09375, kLat, 11.09375), kLen1 + kLen2 * 0.5}},
        ProjectionCase{"BeforeTheStart", kLine, {kLat, 10.9}, {haversine_m(kLat, 10.9, kLat, 11.0), 0.0}},
        ProjectionCase{"BeyondTheEnd", kLine, {kLat, 11.2}, {haversine_m(kLat, 11.2, kLat, 11.125), kLen1 + kLen2}},
        // Without the degenerate-segment rule the parameter would be 0/0 and no segment would win.
        ProjectionCase{"CoincidentEnds",
                       {{kLat, 11.0}, {kLat, 11.0}},
                       {48.001, 11.0},
                       {haversine_m(48.001, 11.0, kLat, 11.0), 0.0}},
        ProjectionCase{"TinySegmentProjectsOntoItsStart",
                       {{kLat, 11.0}, {kLat, 11.0 + 1e-10}},
                       {kLat, 11.5},
                       {haversine_m(kLat, 11.5, kLat, 11.0), 0.0}},
        // Out and back along the same road: both segments are equally near; the first wins.
        ProjectionCase{"FirstOfEqualMinima",
                       {{kLat, 11.0}, {kLat, 11.0625}, {kLat, 11.0}},
                       {48.001, 11.03125},
                       {haversine_m(48.001, 11.03125, kLat, 11.03125), kLen1 * 0.5}},
        ProjectionCase{"NaNPositionNeverWins", kLine, {kNaN, 11.0}, {kMax, 0.0}}),
    [](const ::testing::TestParamInfo<ProjectionCase>& info) { return std::string(info.param.name); });

TEST(Projection, OnePointWithNaNPositionIsNaN) {
  const std::vector<Point> one = {{kLat, 11.0}};
  EXPECT_TRUE(std::isnan(project_onto_route(one, kNaN, 11.0).distance_m));
}

// ---- Projection onto the pass being driven ----

// Out along the road and back: the same two points in both directions.
const std::vector<Point> kOutAndBack = {{kLat, 11.0}, {kLat, 11.0625}, {kLat, 11.0}};
const double kBackLen = haversine_m(kLat, 11.0625, kLat, 11.0);
// The way back 0.001 degrees (about 111 m) north of the way out.
const std::vector<Point> kBackBeside = {{kLat, 11.0}, {kLat, 11.0625}, {48.001, 11.0625}, {48.001, 11.0}};

struct WindowCase {
  const char* name;
  std::vector<Point> points;
  Point position;
  velor_router::nav_session::RouteWindow window;
  std::optional<RouteProjection> expected;
};

class WindowTest : public ::testing::TestWithParam<WindowCase> {};

TEST_P(WindowTest, NearestPointOfThePassNearTheExpectedDistance) {
  const WindowCase& c = GetParam();
  const std::vector<double> along = velor_router::nav_session::polyline_along_m(c.points);
  const std::optional<RouteProjection> p = velor_router::nav_session::project_onto_route_window(
      c.points, along, c.position.latitude, c.position.longitude, c.window);
  ASSERT_EQ(p.has_value(), c.expected.has_value());
  if (!p) return;
  EXPECT_EQ(p->distance_m, c.expected->distance_m);
  EXPECT_EQ(p->along_m, c.expected->along_m);
}

const Point kNorthOfOut{48.0001, 11.03125};  // about 11 m north of the middle of the way out
const double kOffOut = haversine_m(48.0001, 11.03125, kLat, 11.03125);

INSTANTIATE_TEST_SUITE_P(
    Passes, WindowTest,
    ::testing::Values(
        // The whole route in the window: both passes are as near; the expected distance decides.
        WindowCase{"OutboundExpected",
                   kOutAndBack,
                   kNorthOfOut,
                   {-1e9, 1e9, 0.0},
                   RouteProjection{kOffOut, kLen1 * 0.5}},
        WindowCase{"WayBackExpected",
                   kOutAndBack,
                   kNorthOfOut,
                   {-1e9, 1e9, kLen1 + 100.0},
                   RouteProjection{kOffOut, kLen1 + kBackLen * 0.5}},
        // Just past the turn the mirror point on the way out is still nearer to the expected
        // distance than the way back is when the car is expected before the turn.
        WindowCase{"BeforeTheTurnExpected",
                   kOutAndBack,
                   kNorthOfOut,
                   {-1e9, 1e9, kLen1 * 0.5 + 10.0},
                   RouteProjection{kOffOut, kLen1 * 0.5}},
        // The same, but the car was last placed beyond the mirror point: a pass that takes it back
        // comes after one that does not.
        WindowCase{"BehindTheLastDistanceComesLast",
                   kOutAndBack,
                   kNorthOfOut,
                   {-1e9, 1e9, kLen1 * 0.5 + 10.0, kLen1 * 0.5 + 5.0},
                   RouteProjection{kOffOut, kLen1 + kBackLen * 0.5}},
        // The window leaves the way out behind: only the way back is looked at.
        WindowCase{"WindowOnTheWayBack",
                   kOutAndBack,
                   kNorthOfOut,
                   {kLen1 + 1.0, kLen1 + kBackLen, kLen1 * 0.5},
                   RouteProjection{kOffOut, kLen1 + kBackLen * 0.5}},
        // A pass much farther than the nearest one is not a candidate, however near its
        // distance along is to the expected one.
        WindowCase{"FarPassIsNoCandidate",
                   kBackBeside,
                   kNorthOfOut,
                   {-1e9, 1e9, 3.0 * kLen1},
                   RouteProjection{kOffOut, kLen1 * 0.5}},
        // Beside a straight road, 18 m before a corner: the corner is within the tolerance and
        // nearer to the expected distance, but it is not a pass of its own.
        WindowCase{"CornerIsNoPass",
                   kLine,
                   {48.0001, 11.062255859375},
                   {-1e9, 1e9, kLen1 + 5.0},
                   RouteProjection{haversine_m(48.0001, 11.062255859375, kLat, 11.062255859375),
                                   kLen1 * 0.99609375}},
        WindowCase{"WindowBeyondTheEnd", kLine, kNorthOfOut, {kLen1 + kLen2 + 1.0, 1e9, 1e9}, std::nullopt},
        WindowCase{"OnePoint", {{kLat, 11.0}}, kNorthOfOut, {-1e9, 1e9, 0.0}, std::nullopt}),
    [](const ::testing::TestParamInfo<WindowCase>& info) { return std::string(info.param.name); });

TEST(PolylineAlong, SumsLikeTheProjection) {
  EXPECT_EQ(velor_router::nav_session::polyline_along_m(kLine), (std::vector<double>{0.0, kLen1, kLen1 + kLen2}));
  EXPECT_EQ(velor_router::nav_session::polyline_along_m({}), std::vector<double>{});
  // The end of the polyline projects onto the same distance along in both forms.
  EXPECT_EQ(project_onto_route(kLine, kLat, 11.125).along_m, kLen1 + kLen2);
}

// ---- Log text of the start ----

TEST(StartedText, LegsTotalDistanceAndArrivalSoc) {
  PlanRouteResponse r = road();
  r.add_legs();
  r.set_total_distance_m(12345.6);
  r.set_arrival_soc_percent(59.96);
  EXPECT_EQ(velor_router::nav_session::started_text(r),
            "Navigation session started, 2 legs, 12346 m total, arrival SOC 60.0%");
  r.clear_legs();
  r.set_total_distance_m(kNaN);
  r.set_arrival_soc_percent(-0.04);
  EXPECT_EQ(velor_router::nav_session::started_text(r),
            "Navigation session started, 0 legs, NaN m total, arrival SOC -0.0%");
}

// ---- Initial update ----

TEST(InitialUpdate, CarriesTheRouteTotalsAndTheWindowAtTheStart) {
  const NavState state(road());
  const NavigationUpdate u = velor_router::nav_session::initial_update(state);
  EXPECT_EQ(u.status(), velor_router::NAV_STATUS_ON_ROUTE);
  EXPECT_EQ(u.remaining_distance_m(), 10000.0);
  EXPECT_EQ(u.remaining_time_s(), 600.0);
  EXPECT_EQ(u.remaining_energy_wh(), 2000.0);
  EXPECT_EQ(u.current_soc_percent(), 80.0);
  EXPECT_EQ(u.predicted_arrival_soc_percent(), 60.0);
  EXPECT_EQ(u.next_instruction(), "Turn left onto Main Street");
  EXPECT_EQ(u.distance_to_next_maneuver_m(), 1200.0);
  EXPECT_EQ(ids(u), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(u.next_maneuver_id(), 1u);
  EXPECT_FALSE(u.has_updated_route());
  EXPECT_EQ(u.charge_stops_size(), 0);
}

TEST(InitialUpdate, WithoutLegsStartsAtZeroStateOfCharge) {
  PlanRouteResponse r = road();
  r.clear_legs();
  EXPECT_EQ(velor_router::nav_session::initial_update(NavState(r)).current_soc_percent(), 0.0);
}

TEST(InitialUpdate, WindowHoldsAtMostTenManeuvers) {
  PlanRouteResponse r = road();
  r.clear_maneuvers();
  for (uint32_t i = 1; i <= 12; ++i) *r.add_maneuvers() = nav_maneuver(i, velor_router::MANEUVER_TURN_RIGHT, 100.0 * i, "");
  const NavigationUpdate u = velor_router::nav_session::initial_update(NavState(r));
  EXPECT_EQ(ids(u), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

// ---- Progress: position, remaining values, state-of-charge prediction ----

TEST(Progress, RemainingValuesFollowTheProjection) {
  NavState state(road());
  const NavigationUpdate u = progress(state, at(kNorthOfMiddle.latitude, kNorthOfMiddle.longitude, 70.0));
  const double along = kLen1 + kLen2 * 0.5;
  const double remaining = 10000.0 - along;
  const double fraction = remaining / 10000.0;
  // The plan's 10 km against the polyline's length: where the car is in the plan's distances.
  const double plan_m = along * (10000.0 / (kLen1 + kLen2));
  // Without a state-of-charge profile the plan's energy is spread evenly; the capacity is
  // estimated from the 10-point drop since departure.
  const double used = 2000.0 * (plan_m / 10000.0);
  const double capacity = used / (80.0 - 70.0) * 100.0;
  EXPECT_EQ(u.status(), velor_router::NAV_STATUS_SOC_DEVIATION);
  EXPECT_EQ(u.remaining_distance_m(), remaining);
  EXPECT_DOUBLE_EQ(u.remaining_time_s(), 600.0 * ((10000.0 - plan_m) / 10000.0));
  EXPECT_EQ(u.remaining_energy_wh(), 2000.0 * fraction);
  EXPECT_EQ(u.current_soc_percent(), 70.0);
  EXPECT_DOUBLE_EQ(u.predicted_arrival_soc_percent(), 70.0 - ((2000.0 - used) / capacity) * 100.0);
  // Past the turn at 1234 m: the arrival is next.
  EXPECT_EQ(u.next_instruction(), "Arrive at destination");
  EXPECT_EQ(u.next_maneuver_id(), 2u);
  EXPECT_EQ(ids(u), (std::vector<uint32_t>{2}));
  EXPECT_EQ(u.distance_to_next_maneuver_m(),
            velor_router::maneuver::upcoming_window(state.maneuvers, 10, along).distance_to_next_m);
}

TEST(Progress, ZeroPositionFallsBackToTheFirstPolylinePoint) {
  NavState state(road());
  const NavigationUpdate u = progress(state, at(0.0, -0.0, 75.0));
  EXPECT_EQ(u.remaining_distance_m(), 10000.0);
  EXPECT_EQ(u.current_soc_percent(), 75.0);
  EXPECT_EQ(u.next_instruction(), "Turn left onto Main Street");
  EXPECT_EQ(u.distance_to_next_maneuver_m(), 1200.0);
}

TEST(Progress, WithoutTelemetryTheSocIsZeroAndThePositionTheStart) {
  NavState state(road());
  const NavigationUpdate u = progress(state, std::nullopt);
  EXPECT_EQ(u.remaining_distance_m(), 10000.0);
  EXPECT_EQ(u.current_soc_percent(), 0.0);
  // Nothing used yet: the fallback capacity, and the whole route's energy still ahead. Far from
  // the planned 60 %, but the car has used no energy on the route: no deviation yet.
  EXPECT_EQ(u.predicted_arrival_soc_percent(), 0.0 - (2000.0 * 1.0 / 17600.0) * 100.0);
  EXPECT_EQ(u.status(), velor_router::NAV_STATUS_ON_ROUTE);
}

TEST(Progress, NoPositionAtAllSendsNothingAndKeepsTheState) {
  PlanRouteResponse r = road();
  r.clear_route_polyline();
  NavState state(r);
  state.off_route_since = kT0;
  state.odometer_anchor_km = 5.0;
  state.along_anchor_m = 12.0;
  EXPECT_FALSE(velor_router::nav_session::next_progress_update(state, at(0.0, 0.0), kT0 + 40s));
  EXPECT_FALSE(velor_router::nav_session::next_progress_update(state, std::nullopt, kT0 + 40s));
  EXPECT_EQ(state.off_route_since, kT0);
  EXPECT_EQ(state.odometer_anchor_km, 5.0);
  EXPECT_EQ(state.along_anchor_m, 12.0);
}

TEST(Progress, ZeroTotalDistanceLeavesTheWholeRouteAhead) {
  PlanRouteResponse r = road();
  r.set_total_distance_m(0.0);
  NavState state(r);
  const NavigationUpdate u = progress(state, at(kLat, 11.0625));
  EXPECT_EQ(u.remaining_distance_m(), 0.0);
  EXPECT_EQ(u.remaining_time_s(), 600.0);
  EXPECT_EQ(u.remaining_energy_wh(), 2000.0);
}

TEST(Progress, NaNTotalDistanceGivesZeroRemainingDistance) {
  PlanRouteResponse r = road();
  r.set_total_distance_m(kNaN);
  NavState state(r);
  const NavigationUpdate u = progress(state, at(kLat, 11.0625));
  EXPECT_EQ(u.remaining_distance_m(), 0.0);
  EXPECT_EQ(u.remaining_time_s(), 600.0);
}

struct DeviationCase {
  double soc;
  velor_router::NavigationStatus expected;
};

class DeviationTest : public ::testing::TestWithParam<DeviationCase> {};

// Half way along, with energy used: without legs to estimate from and an unbounded fallback
// capacity, the prediction is the current value, compared with the planned 60 %.
TEST_P(DeviationTest, MoreThanFivePointsFromThePlan) {
  PlanRouteResponse r = road();
  r.clear_legs();
  NavState state(r);
  state.fallback_capacity_wh = std::numeric_limits<double>::infinity();
  const NavigationUpdate u = progress(state, at(kNorthOfMiddle.latitude, kNorthOfMiddle.longitude, GetParam().soc));
  ASSERT_GT(u.remaining_energy_wh(), 0.0);
  ASSERT_LT(u.remaining_energy_wh(), 2000.0);
  EXPECT_EQ(u.status(), GetParam().expected);
}

TEST(Progress, NoDeviationBeforeEnergyIsUsed) {
  // At the start with 30 % against the planned 60 %: the same value half way along is a deviation.
  NavState state(road());
  EXPECT_EQ(progress(state, at(kLat, 11.0, 30.0)).status(), velor_router::NAV_STATUS_ON_ROUTE);
  EXPECT_EQ(progress(state, at(kNorthOfMiddle.latitude, kNorthOfMiddle.longitude, 30.0)).status(),
            velor_router::NAV_STATUS_SOC_DEVIATION);
}

INSTANTIATE_TEST_SUITE_P(Thresholds, DeviationTest,
                         ::testing::Values(DeviationCase{65.0, velor_router::NAV_STATUS_ON_ROUTE},
                                           DeviationCase{55.0, velor_router::NAV_STATUS_ON_ROUTE},
                                           DeviationCase{65.5, velor_router::NAV_STATUS_SOC_DEVIATION},
                                           DeviationCase{54.5, velor_router::NAV_STATUS_SOC_DEVIATION},
                                           DeviationCase{kNaN, velor_router::NAV_STATUS_ON_ROUTE}));

// ---- Following a route that uses a road twice ----

struct FollowCase {
  const char* name;
  std::vector<Point> points;
  double step_m;  // how far the car moves between two updates
  int u_turns;     // places where the route turns back on itself
};

// A route over `points` whose length is the polyline's, with a maneuver at every inner point
// (its id the point's index) and the arrival at the end.
PlanRouteResponse route_over(const std::vector<Point>& points) {
  const std::vector<double> along = velor_router::nav_session::polyline_along_m(points);
  PlanRouteResponse r = road();
  r.clear_route_polyline();
  r.clear_maneuvers();
  for (size_t i = 0; i < points.size(); ++i) {
    velor_router::LatLon* q = r.add_route_polyline();
    q->set_latitude(points[i].latitude);
    q->set_longitude(points[i].longitude);
    if (i > 0) {
      const auto kind = i + 1 == points.size() ? velor_router::MANEUVER_ARRIVE : velor_router::MANEUVER_U_TURN;
      *r.add_maneuvers() = nav_maneuver(static_cast<uint32_t>(i), kind, along[i], "");
    }
  }
  r.set_total_distance_m(along.back());
  return r;
}

// The point `s` metres along the polyline.
Point point_at(const std::vector<Point>& points, const std::vector<double>& along, double s) {
  size_t i = 0;
  while (i + 2 < points.size() && along[i + 1] < s) ++i;
  const double t = (s - along[i]) / (along[i + 1] - along[i]);
  return {points[i].latitude + t * (points[i + 1].latitude - points[i].latitude),
          points[i].longitude + t * (points[i + 1].longitude - points[i].longitude)};
}

class FollowTest : public ::testing::TestWithParam<std::tuple<FollowCase, bool>> {};

// The car drives the whole route; every update places it where it is, on the pass it drives,
// with the odometer. By its positions alone, a position just past a U-turn is also one just before
// it: there the first update after the turn may be the mirror point, never more than one.
TEST_P(FollowTest, EveryUpdateIsOnThePassBeingDriven) {
  const auto& [c, with_odometer] = GetParam();
  NavState state(route_over(c.points));
  const std::vector<double>& along = state.polyline_along_m;
  const double total = along.back();
  int tick = 0;
  int misplaced = 0;
  double last_remaining = total;
  for (double s = 0.0; s <= total; s += c.step_m) {
    const Point p = point_at(c.points, along, s);
    const double odometer_km = with_odometer ? 100.0 + s / 1000.0 : 0.0;
    const VehicleReading reading{p.latitude, p.longitude, 70.0, odometer_km, with_odometer};
    const NavigationUpdate u = progress(state, reading, kT0 + std::chrono::seconds(tick++));
    EXPECT_LE(u.remaining_distance_m(), last_remaining + 1.0) << "at " << s << " m";
    last_remaining = u.remaining_distance_m();
    if (std::fabs(u.remaining_distance_m() - (total - s)) > 1.0) {
      ++misplaced;
      EXPECT_FALSE(with_odometer) << "at " << s << " m: " << u.remaining_distance_m() << " m to go";
      continue;
    }
    EXPECT_EQ(u.next_maneuver_id(), velor_router::maneuver::upcoming_window(state.maneuvers, 10, s).next_id)
        << "at " << s << " m";
  }
  EXPECT_LE(misplaced, c.u_turns);
}

INSTANTIATE_TEST_SUITE_P(
    Routes, FollowTest,
    ::testing::Combine(
        ::testing::Values(
            // East 9.3 km and back the same way.
            FollowCase{"OutAndBack", {{kLat, 11.0}, {kLat, 11.0625}, {kLat, 11.125}, {kLat, 11.0625}, {kLat, 11.0}},
                       137.0, 1},
            // East, 1.1 km north to a charger and back the same way, then on east.
            FollowCase{"Spur",
                       {{kLat, 11.0}, {kLat, 11.03125}, {48.01, 11.03125}, {kLat, 11.03125}, {kLat, 11.0625}},
                       97.0, 1},
            // Round a block of about 300 m a side, once more along its first side, then away.
            FollowCase{"SmallLoop",
                       {{kLat, 11.0}, {kLat, 11.004}, {48.0027, 11.004}, {48.0027, 11.0}, {kLat, 11.0}, {kLat, 11.004},
                        {kLat, 11.01}},
                       23.0, 0},
            // A figure of eight: the two loops cross where the route starts and ends.
            FollowCase{"FigureOfEight",
                       {{kLat, 11.0},
                        {48.01, 11.01},
                        {48.01, 11.0},
                        {kLat, 11.01},
                        {47.99, 11.01},
                        {47.99, 11.0},
                        {kLat, 11.01}},
                       61.0, 0}),
        ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<FollowCase, bool>>& info) {
      return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "WithOdometer" : "ByPosition");
    });

TEST(Follow, AFixOlderThanTheOdometerStaysOnThePassBeingDriven) {
  // Before the turn of a spur the GPS fix lags the odometer by 100 m (the two come on separate
  // streams): the fix lies behind the last distance along, its mirror on the way back ahead of it.
  // The odometer says which pass the car is on, and the fix (more than 40 m from the odometer's
  // place) anchors it anew there.
  const std::vector<Point> spur = {
      {kLat, 11.0}, {kLat, 11.03125}, {48.01, 11.03125}, {kLat, 11.03125}, {kLat, 11.0625}};
  NavState state(route_over(spur));
  const std::vector<double>& along = state.polyline_along_m;
  const double turn = along[2];
  for (double s : {0.0, turn - 500.0, turn - 150.0}) {
    const Point p = point_at(spur, along, s);
    progress(state, VehicleReading{p.latitude, p.longitude, 70.0, 100.0 + s / 1000.0, true});
  }
  const Point lagging = point_at(spur, along, turn - 200.0);
  const NavigationUpdate u =
      progress(state, VehicleReading{lagging.latitude, lagging.longitude, 70.0, 100.0 + (turn - 100.0) / 1000.0, true});
  EXPECT_NEAR(u.remaining_distance_m(), along.back() - (turn - 200.0), 1e-6);
}

struct ElsewhereCase {
  const char* name;
  std::vector<Point> points;
  Point back_at;  // where the car turns up after it was matched at the start
};

class ElsewhereTest : public ::testing::TestWithParam<ElsewhereCase> {};

// The car was matched at the start and turns up on the route far from there: the window around
// where it was expected holds nothing within the off-route distance, or only a point much farther
// than the route's nearest. The whole route places it, and it counts as on the route.
TEST_P(ElsewhereTest, ACarThatComesBackElsewhereIsFoundOnTheWholeRoute) {
  const ElsewhereCase& c = GetParam();
  NavState state(route_over(c.points));
  progress(state, at(c.points[0].latitude, c.points[0].longitude));
  const NavigationUpdate u = progress(state, at(c.back_at.latitude, c.back_at.longitude), kT0 + 1s);
  const RouteProjection whole = project_onto_route(c.points, c.back_at.latitude, c.back_at.longitude);
  EXPECT_EQ(u.remaining_distance_m(), state.route_total_m - whole.along_m);
  EXPECT_FALSE(state.off_route_since);
}

INSTANTIATE_TEST_SUITE_P(
    Routes, ElsewhereTest,
    ::testing::Values(ElsewhereCase{"NothingNearTheExpectedPlace", kLine, {kLat, 11.1171875}},
                      // East 2.3 km, 333 m north, and back west: on the way back, 333 m from the
                      // way out, which the window around the start holds.
                      ElsewhereCase{"OnlyAFarPointNearTheExpectedPlace",
                                    {{kLat, 11.0}, {kLat, 11.03125}, {48.003, 11.03125}, {48.003, 11.0}},
                                    {48.003, 11.0078125}}),
    [](const ::testing::TestParamInfo<ElsewhereCase>& info) { return std::string(info.param.name); });

// ---- Predicted arrival charge and time to go on a plan with charge stops ----

// A plan over kLine whose length is the polyline's (so its distances are the polyline's), on a
// 10 kWh battery: three stretches of a third each, linear in their charge, with a stop charging
// to 80 % after each of the first two.
//   0 .. L/3      50 % -> 20 %, 300 s; stop of 1200 s
//   L/3 .. 2L/3   80 % -> 40 %, 400 s; stop of 900 s
//   2L/3 .. L     80 % -> 55 %, 250 s
const double kL = kLen1 + kLen2;
constexpr double kBatteryWh = 10000.0;

PlanRouteResponse stops_plan() {
  PlanRouteResponse r = route_over(kLine);
  r.clear_legs();
  r.set_total_time_s(300.0 + 1200.0 + 400.0 + 900.0 + 250.0);
  r.set_total_energy_wh(9500.0);
  r.set_arrival_soc_percent(55.0);
  const double third = kL / 3.0;
  struct Leg {
    double time_s, departure, arrival;
  };
  const Leg legs[] = {{300.0, 50.0, 20.0}, {400.0, 80.0, 40.0}, {250.0, 80.0, 55.0}};
  for (int i = 0; i < 3; ++i) {
    velor_router::RouteLeg* leg = r.add_legs();
    leg->set_distance_m(third);
    leg->set_time_s(legs[i].time_s);
    leg->set_energy_wh((legs[i].departure - legs[i].arrival) * kBatteryWh / 100.0);
    leg->set_departure_soc_percent(legs[i].departure);
    leg->set_arrival_soc_percent(legs[i].arrival);
    for (double soc : {legs[i].departure, legs[i].arrival}) {
      velor_router::SocSample* sample = r.add_soc_profile();
      sample->set_distance_m(third * (i + (soc == legs[i].departure ? 0 : 1)));
      sample->set_soc_percent(soc);
    }
  }
  for (double charge_s : {1200.0, 900.0}) r.add_charge_stops()->set_charge_time_s(charge_s);
  return r;
}

// The update for a car `s` metres along kLine with `soc`, after the updates of `before`.
NavigationUpdate driven(NavState& state, double s, double soc,
                        const std::vector<std::pair<double, double>>& before = {}) {
  const std::vector<double> along = velor_router::nav_session::polyline_along_m(kLine);
  int tick = 0;
  NavigationUpdate u;
  for (const auto& [at_m, soc_then] : before) {
    const Point p = point_at(kLine, along, at_m);
    progress(state, at(p.latitude, p.longitude, soc_then), kT0 + std::chrono::seconds(tick++));
  }
  const Point p = point_at(kLine, along, s);
  return progress(state, at(p.latitude, p.longitude, soc), kT0 + std::chrono::seconds(tick));
}

struct StopsCase {
  const char* name;
  std::vector<std::pair<double, double>> before;  // earlier updates: distance along, charge
  double s;
  double soc;
  double predicted;
  double time_s;
  velor_router::NavigationStatus status;
};

class StopsTest : public ::testing::TestWithParam<StopsCase> {};

TEST_P(StopsTest, PredictionAndTimeToGoCountTheStopsAhead) {
  const StopsCase& c = GetParam();
  NavState state(stops_plan());
  state.fallback_capacity_wh = kBatteryWh;
  const NavigationUpdate u = driven(state, c.s, c.soc, c.before);
  EXPECT_NEAR(u.predicted_arrival_soc_percent(), c.predicted, 1e-6);
  EXPECT_NEAR(u.remaining_time_s(), c.time_s, 1e-6);
  EXPECT_EQ(u.status(), c.status);
}

// The capacity estimated from a drop of 20 points where the plan used 15: 7.5 kWh.
constexpr double kSmallBatteryWh = 7500.0;

INSTANTIATE_TEST_SUITE_P(
    Plans, StopsTest,
    ::testing::Values(
        // Half way to the first stop, on the plan's charge: the plan's arrival, and both stops
        // still to come.
        StopsCase{"StopsAheadOnThePlan", {}, kL / 6.0, 35.0, 55.0, 150.0 + 1200.0 + 400.0 + 900.0 + 250.0,
                  velor_router::NAV_STATUS_ON_ROUTE},
        // Using a third more than planned: the first stop is still reached, but the last
        // stretch takes 25 points at 7.5 kWh.
        StopsCase{"StopsAheadUsingMore", {}, kL / 6.0, 30.0, 80.0 - 2500.0 / kSmallBatteryWh * 100.0,
                  150.0 + 1200.0 + 400.0 + 900.0 + 250.0, velor_router::NAV_STATUS_SOC_DEVIATION},
        // At 5 kWh the car arrives at the first stop with -10 %: that is the prediction.
        StopsCase{"NextStopNotReached", {}, kL / 6.0, 20.0, -10.0, 150.0 + 1200.0 + 400.0 + 900.0 + 250.0,
                  velor_router::NAV_STATUS_SOC_DEVIATION},
        StopsCase{"RightBeforeAStop", {}, kL / 3.0 - 1.0, 20.0 + 30.0 / (kL / 3.0), 55.0,
                  300.0 / (kL / 3.0) + 1200.0 + 400.0 + 900.0 + 250.0, velor_router::NAV_STATUS_ON_ROUTE},
        // Just past the first stop, charged: its charging is behind.
        StopsCase{"RightAfterAStop", {}, kL / 3.0 + 1.0, 80.0, 55.0, 400.0 * (1.0 - 1.0 / (kL / 3.0)) + 900.0 + 250.0,
                  velor_router::NAV_STATUS_ON_ROUTE},
        // 20 m past the stop by the odometer (which may be 40 m off) but not charged: the stop
        // is still to come.
        StopsCase{"AtTheStopNotYetCharged", {}, kL / 3.0 + 20.0, 20.0,
                  80.0 - 25.0 * 30.0 / (30.0 + 40.0 * 20.0 / (kL / 3.0)), 1200.0 + 400.0 + 900.0 + 250.0,
                  velor_router::NAV_STATUS_ON_ROUTE},
        // 20 m short of the stop but charged: it is behind.
        StopsCase{"ChargedJustShortOfTheStop", {}, kL / 3.0 - 20.0, 80.0, 55.0, 400.0 + 900.0 + 250.0,
                  velor_router::NAV_STATUS_ON_ROUTE},
        StopsCase{"BetweenStops", {}, kL / 2.0, 60.0, 55.0, 200.0 + 900.0 + 250.0, velor_router::NAV_STATUS_ON_ROUTE},
        // The estimate of the first stretch (7.5 kWh) holds after the stop until this stretch's
        // own drop is large enough.
        StopsCase{"EstimateCarriedPastAStop",
                  {{kL / 6.0, 30.0}},
                  kL / 2.0,
                  80.0,
                  80.0 - 2500.0 / kSmallBatteryWh * 100.0,
                  200.0 + 900.0 + 250.0,
                  velor_router::NAV_STATUS_SOC_DEVIATION},
        // A charge read with a place of another moment (40 % where the plan has 21.8 %) gives an
        // estimate for that update alone: back to a drop too small to say anything, the vehicle's
        // capacity stands.
        StopsCase{"AStrayReadingLeavesNoEstimate",
                  {{kL / 3.0 - 60.0, 40.0}},
                  kL / 60.0,
                  49.0,
                  55.0,
                  300.0 * 0.95 + 1200.0 + 400.0 + 900.0 + 250.0,
                  velor_router::NAV_STATUS_ON_ROUTE},
        // Seen at the stop while still charging, then full: the drop is measured from the full
        // battery, 26 points where the plan used 20 - 40/(L/3)*1 (the metre after the stop).
        StopsCase{"DropMeasuredFromTheChargeTheCarLeftWith",
                  {{kL / 3.0 + 1.0, 40.0}, {kL / 3.0 + 1.0, 80.0}},
                  kL / 2.0,
                  54.0,
                  80.0 - 25.0 * 26.0 / (20.0 - 40.0 / (kL / 3.0)),
                  200.0 + 900.0 + 250.0,
                  velor_router::NAV_STATUS_SOC_DEVIATION},
        StopsCase{"BehindTheLastStop", {}, kL * 5.0 / 6.0, 67.5, 55.0, 125.0, velor_router::NAV_STATUS_ON_ROUTE},
        // Behind the last stop the charge on board less the energy ahead (at the vehicle's
        // capacity: no drop measured yet in this stretch).
        StopsCase{"BehindTheLastStopShort", {}, kL * 5.0 / 6.0, 58.0, 45.5, 125.0,
                  velor_router::NAV_STATUS_SOC_DEVIATION}),
    [](const ::testing::TestParamInfo<StopsCase>& info) { return std::string(info.param.name); });

struct ThresholdCase {
  const char* name;
  double departure;  // the plan's charge at the start
  double s;
  double soc;
  double predicted;
};

class CapacityThresholdTest : public ::testing::TestWithParam<ThresholdCase> {};

// One stretch of 30 points on the 10 kWh battery: the vehicle's capacity until the car's drop since
// departure reaches 2 points.
TEST_P(CapacityThresholdTest, EstimateOnlyFromADropClearlyAboveTheTelemetrysStep) {
  const ThresholdCase& c = GetParam();
  PlanRouteResponse r = route_over(kLine);
  r.set_total_energy_wh(3000.0);
  r.set_arrival_soc_percent(20.0);
  velor_router::RouteLeg* leg = r.mutable_legs(0);
  leg->set_distance_m(kL);
  leg->set_departure_soc_percent(c.departure);
  for (const auto& [m, soc] : {std::pair{0.0, 50.0}, std::pair{kL, 20.0}}) {
    velor_router::SocSample* sample = r.add_soc_profile();
    sample->set_distance_m(m);
    sample->set_soc_percent(soc);
  }
  NavState state(r);
  state.fallback_capacity_wh = kBatteryWh;
  EXPECT_NEAR(driven(state, c.s, c.soc).predicted_arrival_soc_percent(), c.predicted, 1e-6);
}

INSTANTIATE_TEST_SUITE_P(
    Drops, CapacityThresholdTest,
    ::testing::Values(
        // 93 m out the charge reads one step lower: as an estimate that would be a 30 kWh battery
        // and 40.1 % on arrival.
        ThresholdCase{"OneTelemetryStep", 50.0, kL / 100.0, 49.9, 49.9 - 29.7},
        ThresholdCase{"BelowTheThreshold", 50.0, kL / 10.0, 48.1, 48.1 - 27.0},
        // 3 points of plan for a 2-point drop: 15 kWh.
        ThresholdCase{"AtTheThreshold", 50.0, kL / 10.0, 48.0, 48.0 - 27.0 * 10000.0 / 15000.0},
        ThresholdCase{"AboveTheDeparture", 50.0, kL / 10.0, 52.0, 52.0 - 27.0},
        // 20 m out a drop of 5 points where the plan used 0.06: a charge of another moment, not a
        // measure of the battery.
        ThresholdCase{"PlannedDropTooSmall", 50.0, 20.0, 45.0, 45.0 - (30.0 - 30.0 * 20.0 / kL)},
        ThresholdCase{"NoDepartureCharge", 0.0, kL / 10.0, 45.0, 45.0 - 27.0}),
    [](const ::testing::TestParamInfo<ThresholdCase>& info) { return std::string(info.param.name); });

TEST(Progress, TheVehiclesCapacityStandsInForTheEstimate) {
  // At departure with the plan's own state of charge, the vehicle's 40 kWh give the plan's arrival
  // (80 % less 2 kWh = 75 %), where 17.6 kWh would predict 68.6 % and flag a deviation.
  PlanRouteResponse r = road();
  r.set_arrival_soc_percent(75.0);
  r.mutable_legs(0)->set_arrival_soc_percent(75.0);
  NavState state(r);
  state.fallback_capacity_wh = 40000.0;
  const NavigationUpdate u = progress(state, at(kLat, 11.0, 80.0));
  EXPECT_EQ(u.predicted_arrival_soc_percent(), 80.0 - (2000.0 * 1.0 / 40000.0) * 100.0);
  EXPECT_EQ(u.status(), velor_router::NAV_STATUS_ON_ROUTE);
}

// ---- Dead reckoning ----

// Dead reckoning seen through the remaining distance (10000 m minus the distance along).
class DeadReckoningTest : public ::testing::Test {
 protected:
  double remaining(const VehicleReading& v) { return progress(state_, v).remaining_distance_m(); }

  NavState state_{road()};
};

TEST_F(DeadReckoningTest, FirstUsableReadingAnchorsAtTheProjection) {
  EXPECT_EQ(remaining(with_odometer(kLat, 11.0625, 120.5)), 10000.0 - kLen1);
  EXPECT_EQ(state_.odometer_anchor_km, 120.5);
  EXPECT_EQ(state_.along_anchor_m, kLen1);
}

// Standing at the road's start (projected along 0) while the odometer counts.
TEST_F(DeadReckoningTest, OdometerDistanceWithinFortyMetresIsUsed) {
  remaining(with_odometer(kLat, 11.0, 0.0));
  ASSERT_EQ(0.04 * 1000.0, 40.0);
  EXPECT_EQ(remaining(with_odometer(kLat, 11.0, 0.0390625)), 10000.0 - 39.0625);
  EXPECT_EQ(remaining(with_odometer(kLat, 11.0, 0.04)), 10000.0 - 40.0);  // exactly 40 m off still counts
  EXPECT_EQ(state_.odometer_anchor_km, 0.0);
}

TEST_F(DeadReckoningTest, DriftBeyondFortyMetresAnchorsAnew) {
  remaining(with_odometer(kLat, 11.0, 0.0));
  EXPECT_EQ(remaining(with_odometer(kLat, 11.0, 0.0401)), 10000.0);
  EXPECT_EQ(state_.odometer_anchor_km, 0.0401);
  EXPECT_EQ(state_.along_anchor_m, 0.0);
  EXPECT_EQ(remaining(with_odometer(kLat, 11.0, 0.0701)), 10000.0 - (0.0701 - 0.0401) * 1000.0);
}

TEST_F(DeadReckoningTest, ReckonedDistanceIsBoundedByTheRoute) {
  // A falling odometer does not reckon below the start.
  remaining(with_odometer(kLat, 11.0, 10.0));
  EXPECT_EQ(remaining(with_odometer(kLat, 11.0, 9.99)), 10000.0);
  // On a route shorter than its polyline the reckoning stops at the route's end.
  PlanRouteResponse r = road();
  r.set_total_distance_m(kLen1 + 10.0);
  state_ = NavState(r);
  remaining(with_odometer(kLat, 11.0625, 10.0));
  EXPECT_EQ(remaining(with_odometer(kLat, 11.0625, 10.03)), 0.0);
  EXPECT_EQ(state_.odometer_anchor_km, 10.0);  // 10 m ahead of the projection: no re-anchoring
}

TEST_F(DeadReckoningTest, NegativeOrNaNTotalDoesNotStopTheSession) {
  for (double total : {-5.0, kNaN}) {
    PlanRouteResponse r = road();
    r.set_total_distance_m(total);
    state_ = NavState(r);
    remaining(with_odometer(kLat, 11.0, 1.0));
    EXPECT_EQ(remaining(with_odometer(kLat, 11.0, 1.01)), 0.0) << total;
  }
}

struct UnusableCase {
  const char* name;
  VehicleReading reading;
};

class UnusableOdometerTest : public ::testing::TestWithParam<UnusableCase> {};

TEST_P(UnusableOdometerTest, DropsTheAnchorAndTheNextUsableReadingAnchorsAnew) {
  NavState state(road());
  progress(state, with_odometer(kLat, 11.0, 1.0));
  ASSERT_TRUE(state.odometer_anchor_km);
  // The odometer says 30 m, but without usable data the projection rules.
  const NavigationUpdate u = progress(state, GetParam().reading);
  EXPECT_EQ(u.remaining_distance_m(), 10000.0);
  EXPECT_FALSE(state.odometer_anchor_km);
  progress(state, with_odometer(kLat, 11.0625, 1.06));
  EXPECT_EQ(state.odometer_anchor_km, 1.06);
  EXPECT_EQ(state.along_anchor_m, kLen1);
}

INSTANTIATE_TEST_SUITE_P(Readings, UnusableOdometerTest,
                         ::testing::Values(UnusableCase{"SourceNotOk", with_odometer(kLat, 11.0, 1.03, false)},
                                           UnusableCase{"Negative", with_odometer(kLat, 11.0, -0.5)},
                                           UnusableCase{"NaN", with_odometer(kLat, 11.0, kNaN)},
                                           UnusableCase{"Infinite", with_odometer(kLat, 11.0, kInf)}),
                         [](const ::testing::TestParamInfo<UnusableCase>& info) { return std::string(info.param.name); });

TEST(DeadReckoning, NegativeZeroOdometerIsUsable) {
  NavState state(road());
  progress(state, with_odometer(kLat, 11.0, -0.0));
  EXPECT_TRUE(state.odometer_anchor_km);
}

// ---- Off-route spells ----

class OffRouteTest : public ::testing::Test {
 protected:
  std::optional<PlannedUpdate> update(const VehicleReading& v, MonotonicClock::duration since_t0) {
    return velor_router::nav_session::next_progress_update(state_, v, kT0 + since_t0);
  }
  // The update at `since_t0`, recorded as sent.
  UpdateKind sent(const VehicleReading& v, MonotonicClock::duration since_t0) {
    std::optional<PlannedUpdate> u = update(v, since_t0);
    if (!u) {
      ADD_FAILURE() << "no update";
      return UpdateKind::progress;
    }
    velor_router::nav_session::update_sent(state_, u->kind);
    return u->kind;
  }

  NavState state_{road()};
  velor_testing::LogCapture log_;
};

const VehicleReading kFar = at(kFarLat, 11.0);

TEST_F(OffRouteTest, ReroutingNoticeOnlyAfterMoreThanThirtySeconds) {
  EXPECT_EQ(sent(kFar, 0s), UpdateKind::progress);
  EXPECT_EQ(state_.off_route_since, kT0);
  EXPECT_EQ(sent(kFar, 30s), UpdateKind::progress);  // exactly 30 s is not enough
  EXPECT_TRUE(session_events(log_).empty());
  EXPECT_EQ(sent(kFar, 30s + 400ms), UpdateKind::rerouting);
  EXPECT_EQ(session_events(log_),
            std::vector<std::string>{" INFO velor_router::nav_session: Deviation detected: 1112 m off-route for 30s, "
                                     "triggering re-route"});
  // The notice ends the spell; the next update starts a new one.
  EXPECT_FALSE(state_.off_route_since);
  EXPECT_EQ(sent(kFar, 31s), UpdateKind::progress);
  EXPECT_EQ(state_.off_route_since, kT0 + 31s);
  EXPECT_EQ(sent(kFar, 61s), UpdateKind::progress);
  EXPECT_EQ(sent(kFar, 61s + 1ns), UpdateKind::rerouting);
}

TEST_F(OffRouteTest, ReturningToTheRouteEndsTheSpell) {
  sent(kFar, 0s);
  EXPECT_EQ(sent(at(48.0001, 11.0), 20s), UpdateKind::progress);  // about 11 m off
  EXPECT_FALSE(state_.off_route_since);
  EXPECT_EQ(sent(kFar, 40s), UpdateKind::progress);
  EXPECT_EQ(state_.off_route_since, kT0 + 40s);
}

TEST_F(OffRouteTest, UnsentNoticeKeepsTheSpell) {
  sent(kFar, 0s);
  std::optional<PlannedUpdate> u = update(kFar, 45s);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->kind, UpdateKind::rerouting);
  // Not sent (the client was gone): the spell goes on and the next update is a notice again.
  EXPECT_EQ(sent(kFar, 46s), UpdateKind::rerouting);
  EXPECT_EQ(session_events(log_).size(), 2u);
}

TEST_F(OffRouteTest, ReroutingUpdateContents) {
  // On the road near its start (dead reckoning anchors at along 0), then driven off to the north
  // while the odometer counts 30 m.
  sent({kLat, 11.0, 71.0, 3.0, true}, 0s);
  sent({kFarLat, 11.0, 70.5, 3.03, true}, 1s);
  std::optional<PlannedUpdate> u = update({kFarLat, 11.0, 70.0, 3.03, true}, 40s);
  ASSERT_TRUE(u);
  ASSERT_EQ(u->kind, UpdateKind::rerouting);
  const NavigationUpdate& n = u->update;
  EXPECT_EQ(n.status(), velor_router::NAV_STATUS_REROUTING);
  EXPECT_EQ(n.remaining_distance_m(), 10000.0 - (3.03 - 3.0) * 1000.0);
  EXPECT_EQ(n.remaining_time_s(), 0.0);
  EXPECT_EQ(n.remaining_energy_wh(), 0.0);
  EXPECT_EQ(n.current_soc_percent(), 70.0);
  EXPECT_EQ(n.predicted_arrival_soc_percent(), 60.0);
  EXPECT_EQ(n.next_instruction(), "Re-routing...");
  EXPECT_EQ(n.distance_to_next_maneuver_m(), 0.0);
  EXPECT_EQ(ids(n), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(n.next_maneuver_id(), 1u);
  EXPECT_FALSE(n.has_updated_route());
  EXPECT_EQ(n.charge_stops_size(), 0);
  EXPECT_EQ(session_events(log_),
            std::vector<std::string>{" INFO velor_router::nav_session: Deviation detected: 1112 m off-route for 39s, "
                                     "triggering re-route"});
}

TEST_F(OffRouteTest, EmptyPolylineWithAPositionIsAlwaysOffRoute) {
  PlanRouteResponse r = road();
  r.clear_route_polyline();
  state_ = NavState(r);
  const VehicleReading near = at(kLat, 11.0);
  EXPECT_EQ(sent(near, 0s), UpdateKind::progress);
  EXPECT_EQ(state_.off_route_since, kT0);
  EXPECT_EQ(sent(near, 31s), UpdateKind::rerouting);
  EXPECT_EQ(sent(near, 32s), UpdateKind::progress);
  const std::vector<std::string> events = session_events(log_);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], fmt::format(" INFO velor_router::nav_session: Deviation detected: {:.0f} m off-route for 31s, "
                                   "triggering re-route",
                                   kMax));
}

TEST_F(OffRouteTest, NaNDistanceCountsAsOnTheRoute) {
  PlanRouteResponse r = road();
  r.clear_route_polyline();
  velor_router::LatLon* p = r.add_route_polyline();
  p->set_latitude(kLat);
  p->set_longitude(11.0);
  state_ = NavState(r);
  sent(kFar, 0s);
  ASSERT_TRUE(state_.off_route_since);
  EXPECT_EQ(sent(at(kNaN, 11.0), 40s), UpdateKind::progress);
  EXPECT_FALSE(state_.off_route_since);
}

}  // namespace

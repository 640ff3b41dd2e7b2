// Where plans meet the points asked for, on the sample map (imported with synthetic chargers, its
// overlay built, planned through the service object as start-up builds it): trips into and out of
// the map's pockets behind private roads, found from the graph, all succeed and say where the
// route ends when it cannot reach the pocket (bench/plans/plan_check.py --pocket-trips runs the same
// on every bundled extract); a start far from every road is warned about; points near roads are
// not.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "spine_overlay/snapping.hpp"
#include "velor_router/grpc_service.hpp"
#include "velor_router/spine.hpp"
#include "velor_router/spine_plan.hpp"
#include "velor_router/trip_ends.hpp"
#include "velor_testing/plan_pockets.hpp"
#include "velor_testing/plan_vehicle.hpp"
#include "velor_testing/real_map.hpp"
#include "velor_testing/sample_map.hpp"
#include "velor_testing/spine_fixture.hpp"
#include "zephrun_routing/config.hpp"
#include "zephrun_routing/geo.hpp"

namespace {

using velor_router::PlanRouteRequest;
using velor_router::PlanRouteResponse;
using velor_router::grpc_service::VelorRouterGrpc;
using zephrun_routing::graph::MappedGraph;
using zephrun_routing::profile::EvProfile;
using zephrun_routing::profile::RoutingProfile;

constexpr uint64_t kDefaultSeed = 31;
// Every pocket of the sample map (82 of them), into it and out of it.
constexpr size_t kPocketTrips = 1000;
// Pocket nodes this close to a public road (metres).
constexpr double kPocketReachM = 150.0;

class TripEndsRealMap : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!velor_testing::sample_map_available()) return;
    const auto& loaded = velor_testing::sample_map_with_chargers();
    if (!loaded) return;
    service_ = new std::shared_ptr<VelorRouterGrpc>(
        velor_testing::plan_check::plan_vehicle_from("built-in", loaded.value(), EvProfile::from_config({}),
                                                     std::nullopt, {})
            .service);
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  void SetUp() override {
    if (!velor_testing::sample_map_available()) GTEST_SKIP() << "built without osm-import and spine-overlay-build";
    const auto& loaded = velor_testing::sample_map_with_chargers();
    ASSERT_TRUE(loaded) << loaded.error().alternate();
  }
  static const MappedGraph& graph() { return velor_testing::sample_map_with_chargers().value()->graph; }
  static PlanRouteResponse plan(const PlanRouteRequest& r) { return (*service_)->do_plan_route_v2(r); }

  static PlanRouteRequest trip(double from_lat, double from_lon, double to_lat, double to_lon) {
    PlanRouteRequest r;
    r.mutable_current_position()->set_latitude(from_lat);
    r.mutable_current_position()->set_longitude(from_lon);
    r.mutable_destination()->set_latitude(to_lat);
    r.mutable_destination()->set_longitude(to_lon);
    r.set_initial_soc_percent(80.0);
    return r;
  }

  // The warnings about the request's own points.
  static std::vector<std::string> end_warnings(const PlanRouteResponse& r) {
    std::vector<std::string> out;
    for (const std::string& w : r.warnings())
      if (w.find(" from the nearest road;") != std::string::npos ||
          w.find(" is on private roads;") != std::string::npos)
        out.push_back(w);
    return out;
  }

  static inline std::shared_ptr<VelorRouterGrpc>* service_ = nullptr;
};

TEST_F(TripEndsRealMap, TripsIntoAndOutOfPocketsSucceedAndSayWhereTheRouteEnds) {
  const std::vector<uint32_t> pockets = velor_testing::plan_pockets::pocket_nodes(graph(), kPocketReachM);
  ASSERT_FALSE(pockets.empty()) << "the sample map has no node behind private roads near a public one";
  const auto trips = velor_testing::plan_pockets::pocket_trips(graph(), pockets, kPocketTrips,
                                                               velor_testing::test_seed(kDefaultSeed));
  ASSERT_FALSE(trips.empty());
  size_t moved = 0;
  for (const auto& t : trips) {
    const PlanRouteResponse answer = plan(t.request);
    const auto outcome = velor_testing::plan_pockets::judge(graph(), t, answer);
    moved += outcome.moved;
    EXPECT_FALSE(outcome.problem) << "pocket node " << t.pocket << (t.into ? " (into)" : " (out of)") << ": "
                                  << outcome.problem.value_or("");
  }
  // The sample map's pockets are all reached by the private roads next to their nodes (no trip needs
  // the public road; the drawn maps of the planner tests show those that do).
  RecordProperty("pocket_trips", static_cast<int>(trips.size()));
  RecordProperty("moved", static_cast<int>(moved));
}

TEST_F(TripEndsRealMap, StartFarFromAnyRoadIsWarnedOnce) {
  const PlanRouteResponse r = plan(trip(47.08, 9.57, 47.14, 9.52));
  ASSERT_TRUE(r.success()) << r.message();
  const auto polyline_start = r.route_polyline(0);
  const double d =
      zephrun_routing::geo::haversine_m(47.08, 9.57, polyline_start.latitude(), polyline_start.longitude());
  EXPECT_EQ(velor_router::grpc_service::distance_text(d), "3.1 km");
  const std::string far_start = "The start is 3.1 km from the nearest road; the route starts there";
  EXPECT_EQ(end_warnings(r), std::vector<std::string>{far_start});
  EXPECT_EQ(r.warnings(0), far_start);

  // The other way round, and as a via point.
  const PlanRouteResponse back = plan(trip(47.14, 9.52, 47.08, 9.57));
  ASSERT_TRUE(back.success()) << back.message();
  EXPECT_EQ(end_warnings(back),
            (std::vector<std::string>{"The destination is 3.1 km from the nearest road; the route ends there"}));
  PlanRouteRequest via = trip(47.14, 9.52, 47.16, 9.51);
  velor_router::PlanRouteWaypoint* w = via.add_waypoints();
  w->set_latitude(47.08);
  w->set_longitude(9.57);
  w->set_label("Alp");
  const PlanRouteResponse through = plan(via);
  ASSERT_TRUE(through.success()) << through.message();
  EXPECT_EQ(end_warnings(through),
            (std::vector<std::string>{"Via point 'Alp' is 3.1 km from the nearest road; the route passes there"}));
}

TEST_F(TripEndsRealMap, PointsNearRoadsAreNotWarnedAbout) {
  const auto ends = velor_testing::south_and_north_ends(graph());
  ASSERT_TRUE(ends);
  const auto [s_lat, s_lon] = graph().node_lat_lon(ends->south);
  const auto [n_lat, n_lon] = graph().node_lat_lon(ends->north);
  // About 220 m east of each end node (0.0029 degrees of longitude at 47 degrees north).
  for (double offset : {0.0, 0.0029}) {
    SCOPED_TRACE(offset);
    PlanRouteRequest r = trip(s_lat, s_lon + offset, n_lat, n_lon + offset);
    const PlanRouteResponse answer = plan(r);
    ASSERT_TRUE(answer.success()) << answer.message();
    EXPECT_TRUE(end_warnings(answer).empty()) << end_warnings(answer).front();
  }
}

}  // namespace

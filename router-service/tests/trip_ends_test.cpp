/*
 * Tests how distances are worded and which warnings a trip gets for its start, via point and
 * destination. A four-node straight graph and a fixed two-leg route over it serve every case. Each
 * case moves the request's points on or off the route's nodes and sets which points were moved. It
 * then expects the exact list of warning texts from trip_end_warnings.
 */
#include "velor_router/trip_ends.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velor_testing/graph_fixture.hpp"

namespace {

using velor_router::grpc_service::distance_text;
using velor_router::grpc_service::MultiLegRoute;
using velor_router::grpc_service::trip_end_warnings;
using velor_testing::GraphDef;

TEST(TripEndsTest, DistancesInMetresUnderOneKilometreElseKilometres) {
  const std::vector<std::pair<double, std::string>> cases = {
      {0.0, "0 m"},          {96.6, "97 m"},          {251.0, "251 m"},  {999.49, "999 m"},
      {999.5, "1.0 km"},     {1049.0, "1.0 km"},      {3140.0, "3.1 km"}, {12345.0, "12.3 km"},
  };
  // Streaming the input distance labels any failing row.
  for (const auto& [m, text] : cases) EXPECT_EQ(distance_text(m), text) << m;
}

// Four nodes on a parallel, about 74 m apart (0.001 degrees of longitude at 48 degrees north).
GraphDef line() {
  GraphDef def;
  // The nodes lie at longitudes 11.000, 11.001, 11.002 and 11.003, all at latitude 48.
  for (uint32_t i = 0; i < 4; ++i) def.nodes.push_back({48.0f, 11.0f + 0.001f * static_cast<float>(i), 100 + i});
  return def;
}

// Builds a request with every point at latitude 48, so only the longitudes differ from case to
// case. The single waypoint is labelled "Mill", which is the name the via-point warnings quote.
velor_router::PlanRouteRequest request(double start_lon, double via_lon, int via_type, double end_lon) {
  velor_router::PlanRouteRequest r;
  r.mutable_current_position()->set_latitude(48.0);
  r.mutable_current_position()->set_longitude(start_lon);
  velor_router::PlanRouteWaypoint* w = r.add_waypoints();
  w->set_latitude(48.0);
  w->set_longitude(via_lon);
  w->set_label("Mill");
  w->set_type(static_cast<velor_router::WaypointType>(via_type));
  r.mutable_destination()->set_latitude(48.0);
  r.mutable_destination()->set_longitude(end_lon);
  return r;
}

TEST(TripEndsTest, EachPointWarnedOnceByWhatTheRouteDoesThere) {
  auto graph = velor_testing::open_graph(line());
  ASSERT_TRUE(graph) << graph.error().alternate();
  MultiLegRoute route;
  route.route.nodes = {0, 1, 2, 3};
  // The first leg ends at route index 1 and the second at index 3. The start is therefore measured
  // against node 0 (11.000), the via point against node 1 (11.001) and the destination against
  // node 3 (11.003).
  route.leg_end_indices = {1, 3};
  // A point 0.003 degrees (223 m) off its node stays quiet; 0.004 degrees (298 m) is far.
  struct Case {
    const char* name;
    double start_lon, via_lon;
    int via_type;
    double end_lon;
    std::vector<bool> moved;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"all at their nodes", 11.0, 11.001, 0, 11.003, {false, false, false}, {}},
      {"within 250 m", 10.997, 11.004, 0, 11.006, {false, false, false}, {}},
      {"far", 10.996, 11.005, 0, 11.007, {false, false, false},
       {"The start is 298 m from the nearest road; the route starts there",
        "Via point 'Mill' is 298 m from the nearest road; the route passes there",
        "The destination is 298 m from the nearest road; the route ends there"}},
      {"moved to the public road", 11.0, 11.0, 0, 11.0, {true, true, true},
       {"The start is on private roads; the route starts at the nearest public road, 0 m away",
        "Via point 'Mill' is on private roads; the route passes the nearest public road, 74 m away",
        "The destination is on private roads; the route ends at the nearest public road, 223 m away"}},
      {"moved and far: said once", 10.996, 11.001, 0, 11.003, {true, false, false},
       {"The start is on private roads; the route starts at the nearest public road, 298 m away"}},
      {"a charger waypoint is no via point", 11.0, 11.1, 1, 11.003, {false, true, false}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The flags follow point order: start, via point, destination. In the "moved" case each
    // distance is from the point to its route node: 0 m to node 0, 74 m to node 1 and 223 m to
    // node 3.
    route.point_moved = c.moved;
    EXPECT_EQ(trip_end_warnings(*graph, request(c.start_lon, c.via_lon, c.via_type, c.end_lon), route), c.expected);
  }
}

}  // namespace

/*
 * Tests the functions that turn a planned route and its state-of-charge forecast into a
 * PlanRouteResponse, on a small hand-built graph. The fixture writes that graph once per test and
 * keeps it mapped for the tests to read. The elevation and segment-speed tests call their builders
 * directly with a node list, and a null graph is one of the cases. The forecast tests pass the
 * route, the graph and a filled SocForecastResult to build_forecast_response and check each part
 * of the answer against its source. The last test runs drop_repeated_warnings on responses built
 * by hand.
 */
#include "velor_router/plan_response.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velor_router/maneuver.hpp"
#include "velor_testing/graph_fixture.hpp"
#include "zephrun_routing/graph_writer.hpp"

namespace {

using velor_router::grpc_service::build_elevation_profile;
using velor_router::grpc_service::build_forecast_response;
using velor_router::grpc_service::build_segment_speeds;
using velor_router::grpc_service::drop_repeated_warnings;
using velor_router::soc_forecast::ForecastSegment;
using velor_router::soc_forecast::PlannedChargeStop;
using velor_router::soc_forecast::SocForecastResult;
using velor_router::spine_plan::DistanceRouteResult;
using zephrun_routing::graph::EdgeDef;
using zephrun_routing::graph::GraphDef;
using zephrun_routing::graph::MappedGraph;

// ---- The profile road --------------------------------------------------------------------------
//
// Twelve nodes eastwards along 48° N, 0.001° apart (OSM ids 500..511). The route takes the edges
//
//   0 →50 1 →50 2 ⇉50 3 →50 4 ⇢120 5 ⇢80 6 →50 7 ··· 9 ⇢150 10 →50 11
//
// → an edge with elevation, ⇢ one without, ··· a hop with no edge (7 has an edge to 8 only).
// 2 → 3 has two edges: the first (elevated, 50 m, 50 km/h) is the hop's; the second (70 m, no
// elevation, 90 km/h) must not be used. Elevations in decimetres are multiples of 5, lengths whole
// metres, so every value below is exact.

struct Road {
  // Indices into the twelve nodes made by profile_road, not OSM ids.
  uint32_t from, to;
  float length_m;
  uint8_t maxspeed_kmh;
  // Decimetres at the source and target ends; nullopt leaves has_elevation unset on the edge.
  std::optional<std::pair<uint16_t, uint16_t>> elevation_dm;  // (from, to)
};

// Edge order matters: the two 2 → 3 edges are listed with the elevated 50 m one first, and the
// tests expect that one to be used.
const std::vector<Road> kRoads = {
    {0, 1, 50.0f, 30, {{1000, 1005}}},  {1, 2, 50.0f, 50, {{1005, 1010}}},   {2, 3, 50.0f, 50, {{1010, 1020}}},
    {2, 3, 70.0f, 90, std::nullopt},    {3, 4, 50.0f, 0, {{1020, 1030}}},    {4, 5, 120.0f, 100, std::nullopt},
    {5, 6, 80.0f, 100, std::nullopt},   {6, 7, 50.0f, 70, {{1100, 1105}}},   {7, 8, 10.0f, 40, {{1, 2}}},
    {9, 10, 150.0f, 120, std::nullopt}, {10, 11, 50.0f, 255, {{1200, 1195}}},
};
// Skips node 8, so the hop 7 → 9 has no edge; this gives the 0 speed and the zero-length hop in
// the expected values.
const std::vector<uint32_t> kRoute = {0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 11};

// Node i sits at longitude 11 + 0.001 i with OSM id 500 + i, e.g. node 5 at 11.005 with id 505.
GraphDef profile_road() {
  GraphDef def;
  for (uint32_t i = 0; i < 12; ++i) def.nodes.push_back({48.0f, 11.0f + 0.001f * static_cast<float>(i), 500 + i});
  for (const Road& r : kRoads) {
    EdgeDef e;
    e.source = r.from;
    e.target = r.to;
    e.length_m = r.length_m;
    e.maxspeed_kmh = r.maxspeed_kmh;
    // Edges without elevation keep the EdgeDef defaults for the elevation fields.
    if (r.elevation_dm) {
      e.has_elevation = true;
      e.elev_from_dm = r.elevation_dm->first;
      e.elev_to_dm = r.elevation_dm->second;
    }
    def.edges.push_back(e);
  }
  return def;
}

// Each test reads both def_, for expected coordinates, and graph_, the same definition opened as a
// mapped graph.
class PlanResponseTest : public ::testing::Test {
 protected:
  // The graph sits in an optional because it exists only after open_graph succeeds.
  void SetUp() override {
    auto graph = velor_testing::open_graph(def_);
    // ASSERT_TRUE stops the set-up on failure and prints the error, so no test body runs against
    // an empty graph_.
    ASSERT_TRUE(graph.ok()) << graph.error().alternate();
    graph_.emplace(std::move(graph).value());
  }

  // Declared before graph_, so it is already built when SetUp passes it to open_graph.
  const GraphDef def_ = profile_road();
  std::optional<MappedGraph> graph_;
};

// A plain copy of each sample so the expected list can be compared with EXPECT_EQ; the defaulted
// == compares doubles exactly, which holds because every expected value is exact.
struct Sample {
  double distance_m, elevation_m;
  bool operator==(const Sample&) const = default;
};
// Keeps each sample's order, distance and elevation, so the comparison also checks sample order.
std::vector<Sample> samples(const std::vector<velor_router::ElevationSample>& in) {
  std::vector<Sample> out;
  for (const auto& s : in) out.push_back({s.distance_m(), s.elevation_m()});
  return out;
}

// Distances add up every hop's length, elevated or not: 400 = 200 + 120 + 80, and the last sample
// is 450 + 0 for the edgeless 7 → 9 + 150 + 50 = 650 m at 1195 dm = 119.5 m.
TEST_F(PlanResponseTest, ElevationProfileSamplesElevatedEdgesAndRestartsAfterGaps) {
  EXPECT_EQ(samples(build_elevation_profile(kRoute, &*graph_)), (std::vector<Sample>{
                                                                   // the first elevated edge: both ends
                                                                   {0.0, 100.0},
                                                                   {50.0, 100.5},
                                                                   // consecutive edges: their ends only
                                                                   {100.0, 101.0},
                                                                   {150.0, 102.0},
                                                                   {200.0, 103.0},
                                                                   // 200 m without elevation: a start again
                                                                   {400.0, 110.0},
                                                                   {450.0, 110.5},
                                                                   // no edge 7 → 9, then 150 m: no start
                                                                   {650.0, 119.5},
                                                               }));
}

// Distances count from the route's first node, so the profile opens at 200 m (120 + 80), not at 0.
TEST_F(PlanResponseTest, ElevationProfileStartsWithTheFirstElevatedEdgeWhereverItLies) {
  // 120 m and 80 m without elevation, then 6 → 7.
  EXPECT_EQ(samples(build_elevation_profile(std::vector<uint32_t>{4, 5, 6, 7}, &*graph_)),
            (std::vector<Sample>{{200.0, 110.0}, {250.0, 110.5}}));
  // Without any elevated edge there is nothing to sample.
  EXPECT_TRUE(build_elevation_profile(std::vector<uint32_t>{4, 5, 6}, &*graph_).empty());
}

// One value per hop, ten for eleven nodes; 0 marks both a hop with no edge (7 → 9) and an edge
// whose speed is 0 (3 → 4), and 2 → 3 gives 50, not the second edge's 90.
TEST_F(PlanResponseTest, SegmentSpeedsGiveEachHopsFirstEdge) {
  EXPECT_EQ(build_segment_speeds(kRoute, &*graph_),
            (std::vector<uint32_t>{30, 50, 50, 0, 100, 100, 70, 0, 120, 255}));
  // A hop the wrong way round an edge has no edge either; a node past the graph has none.
  EXPECT_EQ(build_segment_speeds(std::vector<uint32_t>{1, 0, 1, 99, 1}, &*graph_),
            (std::vector<uint32_t>{0, 30, 0, 0}));
}

// Fewer than two nodes means no hop, so both builders return nothing.
TEST_F(PlanResponseTest, ShortRoutesAndNoGraphGiveNoSamplesNorSpeeds) {
  const std::vector<std::vector<uint32_t>> short_routes = {{}, {3}};
  for (const auto& nodes : short_routes) {
    EXPECT_TRUE(build_elevation_profile(nodes, &*graph_).empty());
    EXPECT_TRUE(build_segment_speeds(nodes, &*graph_).empty());
  }
  // A null graph gives empty lists even for a full route.
  EXPECT_TRUE(build_elevation_profile(kRoute, nullptr).empty());
  EXPECT_TRUE(build_segment_speeds(kRoute, nullptr).empty());
}

// ---- The whole answer --------------------------------------------------------------------------

std::vector<std::string> serialized(const google::protobuf::RepeatedPtrField<velor_router::ManeuverInstruction>& in) {
  std::vector<std::string> out;
  for (const auto& m : in) out.push_back(m.SerializeAsString());
  return out;
}
// ManeuverInstruction is compared via serialised bytes, message by message; this overload takes
// build_maneuvers' vector, the one above the response's repeated field.
std::vector<std::string> serialized(const std::vector<velor_router::ManeuverInstruction>& in) {
  std::vector<std::string> out;
  for (const auto& m : in) out.push_back(m.SerializeAsString());
  return out;
}

// Each field gets the base plus its own fraction, so a field copied into the wrong response field
// shows up: base 10 gives latitude 10.1, longitude 10.2, charger id 10007.
PlannedChargeStop stop(double base, std::string name, bool user) {
  PlannedChargeStop s;
  s.name = std::move(name);
  s.display = "CCS " + s.name;
  s.snap_node = 3;
  s.latitude = base + 0.1;
  s.longitude = base + 0.2;
  s.charger_id = static_cast<int64_t>(base) * 1000 + 7;
  s.distance_along_m = base + 0.3;
  s.arrival_soc_percent = base + 0.4;
  s.departure_soc_percent = base + 0.5;
  s.charge_time_s = base + 0.6;
  s.charge_energy_kwh = base + 0.7;
  s.power_kw = base + 0.8;
  s.is_user_requested = user;
  return s;
}

// Builds an answer from a six-node route and a forecast whose values differ from each other and
// from the route's own, so each response field can be traced to exactly one source.
TEST_F(PlanResponseTest, ForecastResponseFillsEveryField) {
  DistanceRouteResult route;
  // Nodes 0 to 5 cover the elevated edges 0 → 4 and the unelevated 4 → 5.
  route.nodes = {0, 1, 2, 3, 4, 5};
  // Not the graph's ids: the answer lists the route's own.
  route.osm_ids = {-1, 70, 71, 72, 73, 9000000000};
  // The route's measures are not the answer's totals.
  route.distance_m = 1.0;
  route.time_s = 2.0;
  route.energy_wh = 3.0;
  route.cost = 4.0;

  SocForecastResult forecast;
  // Fields in the order distance, time, energy, start SOC, end SOC, as the leg loop below reads
  // them; the negative energy passes through unchanged.
  forecast.segments = {{100.0, 10.0, 1000.0, 80.0, 20.0}, {200.0, 20.0, 2000.0, 90.0, 15.0},
                       {300.0, 30.0, -3000.0, 85.0, 88.0}};
  // The second name has a non-ASCII letter, and this stop is the user's, so both label text and
  // the flag are checked per stop.
  forecast.stops = {stop(10.0, "North", false), stop(20.0, "Süd", true)};
  forecast.soc_samples = {{0.0, 80.0}, {100.0, 20.0}, {300.0, 15.0}, {600.0, 88.0}};
  forecast.warnings = {"first warning", "second warning"};
  forecast.arrival_soc_percent = 88.0;
  forecast.total_energy_wh = 6000.5;
  forecast.total_time_s = 7200.25;
  forecast.total_distance_m = 600.75;

  // Takes the graph by reference, unlike the profile builders, which take a pointer.
  const velor_router::PlanRouteResponse r = build_forecast_response(route, *graph_, forecast);

  EXPECT_TRUE(r.success());
  EXPECT_EQ(r.message(), "ok");
  EXPECT_EQ(r.precheck_failure(), velor_router::VelorRoutePrecheckNone);
  EXPECT_EQ(r.route_mode(), velor_router::ROUTE_MODE_PLANNED);

  // One point per route node, taken from the graph; the float coordinates widened to double must
  // match exactly.
  ASSERT_EQ(r.route_polyline_size(), 6);
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r.route_polyline(i).latitude(), static_cast<double>(def_.nodes[i].lat));
    EXPECT_EQ(r.route_polyline(i).longitude(), static_cast<double>(def_.nodes[i].lon));
  }

  // Totals come from the forecast, not from route's 1, 2, 3.
  EXPECT_EQ(r.total_distance_m(), 600.75);
  EXPECT_EQ(r.total_time_s(), 7200.25);
  EXPECT_EQ(r.total_energy_wh(), 6000.5);
  EXPECT_EQ(r.arrival_soc_percent(), 88.0);

  // Two stops, three legs between them, none labelled.
  ASSERT_EQ(r.legs_size(), 3);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const ForecastSegment& s = forecast.segments[i];
    EXPECT_EQ(r.legs(i).distance_m(), s.distance_m);
    EXPECT_EQ(r.legs(i).time_s(), s.time_s);
    EXPECT_EQ(r.legs(i).energy_wh(), s.energy_wh);
    // A leg's departure SOC is the segment's start SOC and its arrival SOC the end SOC.
    EXPECT_EQ(r.legs(i).departure_soc_percent(), s.start_soc_percent);
    EXPECT_EQ(r.legs(i).arrival_soc_percent(), s.end_soc_percent);
    EXPECT_EQ(r.legs(i).start_label(), "");
    EXPECT_EQ(r.legs(i).end_label(), "");
  }

  ASSERT_EQ(r.charge_stops_size(), 2);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const PlannedChargeStop& s = forecast.stops[i];
    const velor_router::ChargeStop& c = r.charge_stops(i);
    EXPECT_EQ(c.latitude(), s.latitude);
    EXPECT_EQ(c.longitude(), s.longitude);
    EXPECT_EQ(c.station_label(), s.name);
    EXPECT_EQ(c.station_id(), s.charger_id);
    EXPECT_EQ(c.arrival_soc_percent(), s.arrival_soc_percent);
    EXPECT_EQ(c.departure_soc_percent(), s.departure_soc_percent);
    EXPECT_EQ(c.charge_time_s(), s.charge_time_s);
    EXPECT_EQ(c.charge_energy_kwh(), s.charge_energy_kwh);
    EXPECT_EQ(c.is_user_requested(), s.is_user_requested);
    EXPECT_EQ(c.distance_along_m(), s.distance_along_m);
    EXPECT_EQ(c.station_plug_power_kw(), s.power_kw);
    EXPECT_EQ(c.station_plug_display(), s.display);
  }

  ASSERT_EQ(r.soc_profile_size(), 4);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(r.soc_profile(i).distance_m(), forecast.soc_samples[i].distance_m);
    EXPECT_EQ(r.soc_profile(i).soc_percent(), forecast.soc_samples[i].soc_percent);
  }

  // The ids are the route's as given, including -1 and 9000000000, which needs more than 32 bits,
  // rather than the graph's 500 to 505.
  EXPECT_EQ(std::vector<int64_t>(r.osm_node_ids().begin(), r.osm_node_ids().end()), route.osm_ids);
  EXPECT_EQ(std::vector<std::string>(r.warnings().begin(), r.warnings().end()), forecast.warnings);

  // The profile stops at 200 m: the 120 m edge 4 → 5 has no elevation and adds no sample.
  EXPECT_EQ(samples({r.elevation_profile().begin(), r.elevation_profile().end()}),
            (std::vector<Sample>{{0.0, 100.0}, {50.0, 100.5}, {100.0, 101.0}, {150.0, 102.0}, {200.0, 103.0}}));
  // Five hops; 3 → 4 gives its stored speed 0.
  EXPECT_EQ(std::vector<uint32_t>(r.segment_max_speed_kmh().begin(), r.segment_max_speed_kmh().end()),
            (std::vector<uint32_t>{30, 50, 50, 0, 100}));
  EXPECT_EQ(r.via_waypoints_size(), 0);
  // Maneuvers must equal what build_maneuvers gives for the same graph and nodes.
  EXPECT_EQ(serialized(r.maneuvers()), serialized(velor_router::maneuver::build_maneuvers(*graph_, route.nodes)));
}

// A route of one node has no hop, so everything derived from hops is empty, while forecast lists
// still pass through.
TEST_F(PlanResponseTest, OneNodeRouteIsOnePointWithoutProfiles) {
  DistanceRouteResult route;
  route.nodes = {5};
  route.osm_ids = {505};
  SocForecastResult forecast;
  forecast.segments = {{0.0, 0.0, 0.0, 60.0, 60.0}};
  forecast.soc_samples = {{0.0, 60.0}};
  forecast.arrival_soc_percent = 60.0;

  const velor_router::PlanRouteResponse r = build_forecast_response(route, *graph_, forecast);
  ASSERT_EQ(r.route_polyline_size(), 1);
  EXPECT_EQ(r.route_polyline(0).latitude(), static_cast<double>(def_.nodes[5].lat));
  EXPECT_EQ(r.route_polyline(0).longitude(), static_cast<double>(def_.nodes[5].lon));
  EXPECT_EQ(std::vector<int64_t>(r.osm_node_ids().begin(), r.osm_node_ids().end()), std::vector<int64_t>{505});
  EXPECT_EQ(r.elevation_profile_size(), 0);
  EXPECT_EQ(r.segment_max_speed_kmh_size(), 0);
  EXPECT_EQ(r.maneuvers_size(), 0);
  // One leg because the forecast holds one segment, even on a single-node route.
  EXPECT_EQ(r.legs_size(), 1);
  EXPECT_EQ(r.soc_profile_size(), 1);
  EXPECT_EQ(r.charge_stops_size(), 0);
  EXPECT_TRUE(r.success());
}

// Equality is on the full text, and the first copy of each warning stays where it was.
TEST(DropRepeatedWarnings, KeepsTheFirstOfEqualWarningsInOrder) {
  const std::string gap = "No compatible charger between 17 km and 24 km; cannot plan charge stop";
  const std::string arrival = "Arrival SOC 5.5% is below threshold 6.5%";
  const std::string no_further = "No charge stop brings the trip further than 'Shell'; the rest of the trip is "
                                 "planned without further stops";
  struct Case {
    std::string name;
    std::vector<std::string> warnings;
    std::vector<std::string> kept;
  };
  // Each case lists the warnings added and those expected after the drop, with its name printed on
  // failure.
  const std::vector<Case> cases = {
      {"none", {}, {}},
      {"one", {arrival}, {arrival}},
      {"all different", {gap, arrival, no_further}, {gap, arrival, no_further}},
      {"the final forecast's said again after the planner's own",
       {gap, arrival, no_further, gap, arrival},
       {gap, arrival, no_further}},
      {"three times, apart", {arrival, gap, arrival, no_further, arrival}, {arrival, gap, no_further}},
      {"next to each other", {gap, gap}, {gap}},
      // Byte for byte: the same words with other distances, case or spacing are other warnings.
      {"nearly the same",
       {gap, "No compatible charger between 0 km and 7 km; cannot plan charge stop", arrival, arrival + " ", ""},
       {gap, "No compatible charger between 0 km and 7 km; cannot plan charge stop", arrival, arrival + " ", ""}},
      {"empty texts too", {"", arrival, ""}, {"", arrival}},
  };
  // A fresh response for each case, with success and a distance set, checks that only the warnings
  // change.
  for (const Case& c : cases) {
    velor_router::PlanRouteResponse r;
    r.set_success(true);
    r.set_total_distance_m(24005.1);
    for (const std::string& w : c.warnings) r.add_warnings(w);
    drop_repeated_warnings(r);
    EXPECT_EQ(std::vector<std::string>(r.warnings().begin(), r.warnings().end()), c.kept) << c.name;
    // The other fields must survive the drop unchanged.
    EXPECT_TRUE(r.success()) << c.name;
    EXPECT_EQ(r.total_distance_m(), 24005.1) << c.name;
  }
}

}  // namespace

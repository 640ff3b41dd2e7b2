#include "velor_router/plan_route_v2.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "../src/charge_planning.hpp"
#include "plan_invariants.hpp"
#include "velor_router/grpc_service.hpp"
#include "velor_router/watch.hpp"
#include "velor_router/multi_leg.hpp"
#include "velor_router/soc_forecast.hpp"
#include "velor_router/trip_ends.hpp"
#include "velor_testing/graph_fixture.hpp"
#include "velor_testing/spine_fixture.hpp"
#include "velor_testing/log_capture.hpp"
#include "zephrun_routing/geo.hpp"
#include "zephrun_routing/profile.hpp"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using velor_router::PlanRouteRequest;
using velor_router::PlanRouteResponse;
using velor_router::grpc_service::PlanInputs;
using velor_router::grpc_service::VehicleChargeInfo;
using velor_router::grpc_service::VelorRouterGrpc;
using velor_router::spine::ChargerRecord;
using velor_router::spine::SpineRoutingContext;
using zephrun_routing::graph::EdgeDef;
using zephrun_routing::graph::GraphDef;
using zephrun_routing::graph::NodeDef;
using zephrun_routing::profile::CarProfile;
using zephrun_routing::profile::EvProfile;
using zephrun_routing::profile::RoutingProfile;
// The arguments of a forecast the tests put in the planner's place.
using ForecastParams = velor_router::soc_forecast::SocForecastParams;
using SimEdges = std::span<const velor_router::soc_forecast::SimEdge>;
using Stations = std::span<const velor_router::soc_forecast::RouteStation>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int kWaypointVia = 0;
constexpr int kWaypointCharger = 1;

RoutingProfile ev() { return EvProfile::from_config(zephrun_routing::config::EvConfig{}); }
RoutingProfile car() { return CarProfile::car_short(); }

// ---- Maps ---------------------------------------------------------------------------------------
//
// The line map: nodes 0..n-1 eastwards along 48° N, 0.01° (about 744 m) apart, residential roads
// both ways; node i has OSM id 1000 + i. Chargers stand 0.0005° (55 m) north of a node, id = that
// node's index, named "Charger <id>", 50 kW, so every stop tells where it is.

constexpr double kSpacingDeg = 0.01;

GraphDef line_map(uint32_t n) { return velor_testing::line_graph(n, kSpacingDeg); }

ChargerRecord charger_near(const GraphDef& map, uint32_t node, float power_kw = 50.0f) {
  ChargerRecord c;
  c.id = node;
  c.lat = static_cast<double>(map.nodes[node].lat) + 0.0005;
  c.lon = map.nodes[node].lon;
  c.power_kw = power_kw;
  c.operator_ = fmt::format("Charger {}", node);
  return c;
}

std::vector<ChargerRecord> chargers_every(const GraphDef& map, uint32_t step) {
  std::vector<ChargerRecord> out;
  for (uint32_t i = step; i + 1 < map.nodes.size(); i += step) out.push_back(charger_near(map, i));
  return out;
}

// Chargers at every third node, the one of node 6 with 150 kW and moved north to `lat`.
std::vector<ChargerRecord> chargers_with_a_fast_one_at_6(const GraphDef& map, double lat) {
  std::vector<ChargerRecord> out = chargers_every(map, 3);
  for (ChargerRecord& c : out)
    if (c.id == 6) {
      c.lat = lat;
      c.power_kw = 150.0f;
    }
  return out;
}

// A node with one residential road to a dead end and no road in: nothing can reach it and nothing
// is reached from it, yet it counts as a main-component node (the map lists every node as one), so
// the local charger snap can pick it. Returns its index.
uint32_t add_dead_end(GraphDef& map, double lat, double lon) {
  const uint32_t x = static_cast<uint32_t>(map.nodes.size());
  map.nodes.push_back({static_cast<float>(lat), static_cast<float>(lon), 9000 + int64_t{x}});
  map.nodes.push_back({static_cast<float>(lat + 0.0004), static_cast<float>(lon), 9001 + int64_t{x}});
  EdgeDef e;
  e.source = x;
  e.target = x + 1;
  e.length_m = 44.0f;
  map.edges.push_back(e);
  std::vector<uint32_t> all(map.nodes.size());
  for (uint32_t i = 0; i < all.size(); ++i) all[i] = i;
  map.main_component = all;
  return x;
}

std::shared_ptr<SpineRoutingContext> load(const GraphDef& map, std::vector<ChargerRecord> chargers) {
  // One cluster around the first and the last line node; legs this short are routed directly.
  auto context = velor_testing::load_spine_context(map, {{map.nodes[0].lat, map.nodes[0].lon, {0, 1}}});
  if (!context) {
    ADD_FAILURE() << context.error().alternate();
    return nullptr;
  }
  context->chargers = std::move(chargers);
  return std::make_shared<SpineRoutingContext>(std::move(context).value());
}

// A reader of a snapshot cell holding `soc_percent` (the cell stays readable after its writer is gone).
velor_router::telemetry_sub::TelemetryHandle telemetry_with_soc(double soc_percent) {
  velor_router::telemetry_sub::VehicleSnapshot snapshot;
  snapshot.soc_percent = soc_percent;
  return velor_router::telemetry_sub::TelemetryHandle(velor_router::watch::channel(snapshot).second);
}

std::shared_ptr<VelorRouterGrpc> make_service(std::shared_ptr<const SpineRoutingContext> spine, RoutingProfile profile,
                                              std::optional<VehicleChargeInfo> charge_info = std::nullopt,
                                              double telemetry_soc_percent = 0.0) {
  return VelorRouterGrpc::spine_only(std::move(spine), {}, std::make_shared<const RoutingProfile>(std::move(profile)),
                                     telemetry_with_soc(telemetry_soc_percent), std::move(charge_info), 100.0);
}

PlanRouteRequest trip(const GraphDef& map, uint32_t from, uint32_t to) {
  PlanRouteRequest r;
  r.mutable_current_position()->set_latitude(map.nodes[from].lat);
  r.mutable_current_position()->set_longitude(map.nodes[from].lon);
  r.mutable_destination()->set_latitude(map.nodes[to].lat);
  r.mutable_destination()->set_longitude(map.nodes[to].lon);
  r.mutable_destination()->set_label("Home");
  return r;
}

void add_waypoint(PlanRouteRequest& r, double lat, double lon, const std::string& label, int type) {
  velor_router::PlanRouteWaypoint* w = r.add_waypoints();
  w->set_latitude(lat);
  w->set_longitude(lon);
  w->set_label(label);
  w->set_type(static_cast<velor_router::WaypointType>(type));
}

// ---- Measures of an answer, taken independently of the planner ------------------------------------

// Where the answer's state of charge first falls below 0 % (0 when it never does).
double first_below_zero_m(const PlanRouteResponse& r) {
  for (const auto& sample : r.soc_profile())
    if (sample.soc_percent() < 0.0) return sample.distance_m();
  return 0.0;
}

using velor_plan_invariants::expect_sound_plan;
using velor_plan_invariants::non_finite_numbers;
using velor_plan_invariants::nodes_of;

std::vector<velor_router::soc_forecast::SimEdge> sim_edges(const SpineRoutingContext& c,
                                                          const std::vector<uint32_t>& nodes,
                                                          const RoutingProfile& profile = ev()) {
  return velor_router::soc_forecast::build_sim_edges(c.graph, nodes, profile);
}

std::vector<int64_t> stop_ids(const PlanRouteResponse& r) {
  std::vector<int64_t> ids;
  for (const auto& s : r.charge_stops()) ids.push_back(s.station_id());
  return ids;
}
std::vector<std::string> warnings(const PlanRouteResponse& r) { return {r.warnings().begin(), r.warnings().end()}; }

// The planner's own log events (the multi-leg routing logs its legs under the same target, indented).
std::vector<std::string> planner_events(const velor_testing::LogCapture& log) {
  const std::string prefix = " INFO velor_router::grpc_service: ";
  std::vector<std::string> out;
  for (const std::string& e : log.events())
    if (e.rfind(prefix, 0) == 0 && e.size() > prefix.size() && e[prefix.size()] != ' ')
      out.push_back(e.substr(prefix.size()));
  return out;
}

// Battery capacity (kWh) that lasts `edges` edges of the line map from the charge target (95 %)
// down to the reserve (5 %): a plan then has to stop about every `edges` edges.
double capacity_for_edges(const SpineRoutingContext& c, double edges) {
  const auto sim = sim_edges(c, {0, 1});
  return edges * sim.at(0).energy_wh / 0.90 / 1000.0;
}

double leg_distance(const SpineRoutingContext& c, uint32_t from, uint32_t to) {
  std::vector<uint32_t> nodes;
  for (uint32_t i = from; i <= to; ++i) nodes.push_back(i);
  double d = 0.0;
  for (const auto& e : sim_edges(c, nodes)) d += e.distance_m;
  return d;
}

// ---- Prechecks ------------------------------------------------------------------------------------

class PlannerPrecheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    map_ = line_map(5);
    spine_ = load(map_, {charger_near(map_, 2)});
    ASSERT_TRUE(spine_);
    service_ = make_service(spine_, ev());
  }
  GraphDef map_;
  std::shared_ptr<SpineRoutingContext> spine_;
  std::shared_ptr<VelorRouterGrpc> service_;
};

TEST_F(PlannerPrecheckTest, FailsBeforeRoutingWithTheFirstProblemFound) {
  const PlanRouteRequest good = trip(map_, 0, 4);
  auto without = [&](auto change) {
    PlanRouteRequest r = good;
    change(r);
    return r;
  };
  struct Case {
    const char* name;
    PlanRouteRequest request;
    std::string message;
    velor_router::VelorRoutePrecheckFailure precheck;
  };
  const std::vector<Case> cases = {
      {"empty request", PlanRouteRequest{}, "missing current_position",
       velor_router::VelorRoutePrecheckGpsMissingOrStale},
      {"no destination", without([](PlanRouteRequest& r) { r.clear_destination(); }), "missing destination",
       velor_router::VelorRoutePrecheckNone},
      {"no position, bad destination", without([](PlanRouteRequest& r) {
         r.clear_current_position();
         r.mutable_destination()->set_latitude(kNaN);
       }),
       "missing current_position", velor_router::VelorRoutePrecheckGpsMissingOrStale},
      {"bad position, no destination", without([](PlanRouteRequest& r) {
         r.mutable_current_position()->set_longitude(kNaN);
         r.clear_destination();
       }),
       "missing destination", velor_router::VelorRoutePrecheckNone},
      {"NaN latitude", without([](PlanRouteRequest& r) { r.mutable_current_position()->set_latitude(kNaN); }),
       "current_position latitude and longitude must be finite numbers", velor_router::VelorRoutePrecheckNone},
      {"infinite longitude", without([](PlanRouteRequest& r) { r.mutable_current_position()->set_longitude(-kInf); }),
       "current_position latitude and longitude must be finite numbers", velor_router::VelorRoutePrecheckNone},
      {"destination", without([](PlanRouteRequest& r) { r.mutable_destination()->set_longitude(kInf); }),
       "destination latitude and longitude must be finite numbers", velor_router::VelorRoutePrecheckNone},
      {"second waypoint", without([&](PlanRouteRequest& r) {
         add_waypoint(r, map_.nodes[1].lat, map_.nodes[1].lon, "ok", kWaypointVia);
         add_waypoint(r, kNaN, map_.nodes[2].lon, "charger", kWaypointCharger);
       }),
       "waypoint 1 latitude and longitude must be finite numbers", velor_router::VelorRoutePrecheckNone},
  };
  velor_testing::LogCapture log;
  std::vector<std::string> failures;
  for (const Case& c : cases) {
    PlanRouteResponse expected;
    expected.set_message(c.message);
    expected.set_precheck_failure(c.precheck);
    const PlanRouteResponse r = service_->do_plan_route_v2(c.request);
    EXPECT_EQ(r.SerializeAsString(), expected.SerializeAsString()) << c.name << ": " << r.DebugString();
    failures.push_back("PlanRouteV2 failed: " + c.message);
  }
  // Nothing but the failure of each plan.
  EXPECT_EQ(planner_events(log), failures);
}

TEST_F(PlannerPrecheckTest, FirstPassRouteFailureIsTheAnswer) {
  PlanRouteRequest r = trip(map_, 0, 4);
  r.mutable_destination()->set_latitude(49.0);  // 111 km north of every node
  const auto expected_error = velor_router::grpc_service::route_multi_leg(
      spine_.get(), {map_.nodes[0].lat, map_.nodes[0].lon, std::nullopt}, {}, ev(), 100.0, 49.0, map_.nodes[4].lon);
  ASSERT_FALSE(expected_error.ok());
  PlanRouteResponse expected;
  expected.set_message(expected_error.error().alternate());
  velor_testing::LogCapture log;
  EXPECT_EQ(service_->do_plan_route_v2(r).SerializeAsString(), expected.SerializeAsString());
  EXPECT_EQ(planner_events(log), std::vector<std::string>{"PlanRouteV2 failed: " + expected.message()});
}

// ---- Inputs ---------------------------------------------------------------------------------------

TEST(PlanInputsTest, CapacityComesFromTheFirstSourceWithAUsableValue) {
  struct Case {
    const char* name;
    std::optional<float> vehicle;   // charging data with this capacity
    std::optional<double> request;  // request vehicle_config with this capacity
    double expected;
  };
  const std::vector<Case> cases = {
      {"vehicle data", 40.0f, 30.0, 40.0},
      {"request", std::nullopt, 30.0, 30.0},
      {"neither", std::nullopt, std::nullopt, 17.6},
      {"f32 widened", 17.3f, std::nullopt, static_cast<double>(17.3f)},
      // Not usable: every state of charge would be infinite or NaN.
      {"vehicle 0", 0.0f, 30.0, 30.0},
      {"vehicle negative", -5.0f, std::nullopt, 17.6},
      {"vehicle NaN", std::numeric_limits<float>::quiet_NaN(), 30.0, 30.0},
      {"vehicle infinite", std::numeric_limits<float>::infinity(), std::nullopt, 17.6},
      {"request 0", std::nullopt, 0.0, 17.6},
      {"request NaN", std::nullopt, kNaN, 17.6},
      {"request infinite", std::nullopt, kInf, 17.6},
      {"both 0", 0.0f, 0.0, 17.6},
  };
  for (const Case& c : cases) {
    std::optional<VehicleChargeInfo> info;
    if (c.vehicle) info = VehicleChargeInfo{{}, std::nullopt, std::nullopt, *c.vehicle, 0.8f};
    PlanRouteRequest request;
    if (c.request) request.mutable_vehicle_config()->set_battery_capacity_kwh(*c.request);
    EXPECT_EQ(velor_router::grpc_service::plan_inputs(info, request, std::nullopt).capacity_kwh, c.expected) << c.name;
  }
}

TEST(PlanInputsTest, StartStateOfChargeFromRequestElseTelemetryElseEighty) {
  struct Case {
    const char* name;
    double initial;                  // request initial_soc_percent (0 = not sent)
    std::optional<double> telemetry;  // nothing: the service has no telemetry reader
    double expected;
  };
  const std::vector<Case> cases = {
      {"request wins", 55.0, 30.0, 55.0},
      {"telemetry", 0.0, 42.5, 42.5},
      {"telemetry before its first message", 0.0, 0.0, 0.0},
      {"telemetry taken unchanged", -3.0, 120.0, 120.0},
      {"no reader", 0.0, std::nullopt, 80.0},
      {"negative request", -10.0, 42.5, 42.5},
      {"NaN request", kNaN, 42.5, 42.5},
      {"infinite request", kInf, 42.5, 42.5},
      {"infinite request, no reader", kInf, std::nullopt, 80.0},
      {"NaN telemetry", 0.0, kNaN, 80.0},
      {"infinite telemetry", 0.0, -kInf, 80.0},
  };
  for (const Case& c : cases) {
    PlanRouteRequest request;
    request.set_initial_soc_percent(c.initial);
    EXPECT_EQ(velor_router::grpc_service::plan_inputs(std::nullopt, request, c.telemetry).start_soc_percent,
              c.expected)
        << c.name;
  }
}

TEST(PlanInputsTest, ReserveTargetPlugsAndCapFromTheChargingData) {
  const PlanRouteRequest request;
  const PlanInputs none = velor_router::grpc_service::plan_inputs(std::nullopt, request, 50.0);
  EXPECT_EQ(none.reserve_percent, 5.0);
  EXPECT_EQ(none.target_percent, 95.0);
  EXPECT_TRUE(none.vehicle_plugs.empty());
  EXPECT_EQ(none.power_cap_kw, std::nullopt);

  const VehicleChargeInfo info{{"ccs", "type2"}, 120.0f, 6.0f, 60.0f, 0.8f};
  const PlanInputs in = velor_router::grpc_service::plan_inputs(info, request, 50.0);
  EXPECT_EQ(in.reserve_percent, 6.0 / 60.0 * 100.0);
  EXPECT_EQ(in.target_percent, static_cast<double>(0.8f) * 100.0);  // 80.0000011920929
  EXPECT_THAT(in.vehicle_plugs, ElementsAre("ccs", "type2"));
  EXPECT_EQ(in.power_cap_kw, 120.0f);

  const VehicleChargeInfo without_reserve{{}, std::nullopt, std::nullopt, 60.0f, 0.9f};
  EXPECT_EQ(velor_router::grpc_service::plan_inputs(without_reserve, request, 50.0).reserve_percent, 5.0);

  // Values that are not numbers fall back as if absent instead of reaching the forecast.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const VehicleChargeInfo broken{{}, nan, nan, 60.0f, nan};
  const PlanInputs fixed = velor_router::grpc_service::plan_inputs(broken, request, 50.0);
  EXPECT_EQ(fixed.reserve_percent, 5.0);
  EXPECT_EQ(fixed.target_percent, 95.0);
  EXPECT_EQ(fixed.power_cap_kw, std::nullopt);
}

TEST(RoutingProfileForRequestTest, WritesTollAvoidanceUnderUpperCasedCountryCodes) {
  RoutingProfile service = ev();
  zephrun_routing::profile::toll_avoid(service).set("AT", true);
  zephrun_routing::profile::toll_avoid(service).set("CH", true);

  PlanRouteRequest request;
  auto& tolls = *request.mutable_toll_avoidance()->mutable_avoid_tolls();
  tolls["de"] = true;
  tolls["ch"] = false;             // replaces the service's entry
  tolls["\xC3\x9F"] = true;        // ß → SS
  tolls["\xEF\xAC\x81"] = true;    // ﬁ → FI
  tolls["\xC3\xA9s"] = true;       // és → ÉS

  for (const RoutingProfile& base : {service, RoutingProfile(car())}) {
    RoutingProfile copy = velor_router::grpc_service::routing_profile_for_request(base, request);
    const auto& entries = zephrun_routing::profile::toll_avoid(copy).entries();
    EXPECT_EQ(entries.size(), base.index() == 0 ? 6u : 5u);
    EXPECT_TRUE(entries.at("DE"));
    EXPECT_FALSE(entries.at("CH"));
    EXPECT_TRUE(entries.at("SS"));
    EXPECT_TRUE(entries.at("FI"));
    EXPECT_TRUE(entries.at("\xC3\x89S"));
    EXPECT_EQ(entries.count("de"), 0u);
    if (base.index() == 0) {
      EXPECT_TRUE(entries.at("AT"));  // not named by the request: stays
    }
    EXPECT_TRUE(zephrun_routing::profile::toll_avoid(copy).avoids("DE"));
  }
  // The service's profile is not touched.
  EXPECT_EQ(zephrun_routing::profile::toll_avoid(service).entries().size(), 2u);

  // Without toll avoidance in the request the copy equals the service profile's entries.
  const RoutingProfile plain = velor_router::grpc_service::routing_profile_for_request(service, PlanRouteRequest{});
  EXPECT_EQ(zephrun_routing::profile::toll_avoid(plain).entries(), zephrun_routing::profile::toll_avoid(service).entries());
}

TEST(SimulationProfileForRequestTest, TakesEachPositiveFiniteValue) {
  struct Case {
    const char* name;
    double value;
    bool taken;
  };
  const std::vector<Case> cases = {{"positive", 1.25, true}, {"zero", 0.0, false},  {"negative", -2.0, false},
                                   {"NaN", kNaN, false},     {"infinite", kInf, false}};
  const RoutingProfile base = ev();
  const EvProfile& b = std::get<EvProfile>(base);
  for (const Case& c : cases) {
    PlanRouteRequest request;
    request.set_plan_max_speed_kmh(c.value * 100.0);
    request.set_learned_energy_scale(c.value);
    request.set_learned_uphill_energy_factor(c.value * 2.0);
    request.set_learned_downhill_energy_factor(c.value * 3.0);
    const RoutingProfile sim = velor_router::grpc_service::simulation_profile_for_request(base, request);
    const EvProfile& s = std::get<EvProfile>(sim);
    if (c.taken) {
      EXPECT_EQ(s.speed_cap, static_cast<float>(c.value * 100.0)) << c.name;
      EXPECT_EQ(s.energy_scale, c.value) << c.name;
      EXPECT_EQ(s.uphill_factor, c.value * 2.0) << c.name;
      EXPECT_EQ(s.downhill_factor, c.value * 3.0) << c.name;
    } else {
      EXPECT_EQ(s.speed_cap, b.speed_cap) << c.name;
      EXPECT_EQ(s.energy_scale, b.energy_scale) << c.name;
      EXPECT_EQ(s.uphill_factor, b.uphill_factor) << c.name;
      EXPECT_EQ(s.downhill_factor, b.downhill_factor) << c.name;
    }
  }
  PlanRouteRequest request;
  request.set_learned_energy_scale(2.0);
  const RoutingProfile car_copy = velor_router::grpc_service::simulation_profile_for_request(car(), request);
  EXPECT_TRUE(std::holds_alternative<CarProfile>(car_copy));
}

// ---- Simple answer --------------------------------------------------------------------------------

TEST(PlannerSimpleAnswerTest, CarProfileGivesOneLegAndTwoSamples) {
  const GraphDef map = line_map(6);
  auto spine = load(map, chargers_every(map, 2));
  ASSERT_TRUE(spine);
  auto service = make_service(spine, car());
  PlanRouteRequest request = trip(map, 0, 5);
  request.set_initial_soc_percent(55.0);
  add_waypoint(request, map.nodes[2].lat, map.nodes[2].lon, "Via", kWaypointVia);
  const PlanRouteResponse r = service->do_plan_route_v2(request);
  ASSERT_TRUE(r.success()) << r.message();
  EXPECT_THAT(nodes_of(*spine, r), ElementsAre(0, 1, 2, 3, 4, 5));
  EXPECT_THAT(r.charge_stops(), IsEmpty());
  EXPECT_THAT(r.warnings(), IsEmpty());
  EXPECT_THAT(r.via_waypoints(), IsEmpty());
  const double length = leg_distance(*spine, 0, 5);
  EXPECT_NEAR(r.total_distance_m(), length, 1e-3);
  EXPECT_EQ(r.total_energy_wh(), 0.0);  // the car profile has no energy
  EXPECT_EQ(r.arrival_soc_percent(), 55.0);
  ASSERT_EQ(r.legs_size(), 1);
  EXPECT_EQ(r.legs(0).end_label(), "Home");
  EXPECT_EQ(r.legs(0).start_label(), "");
  EXPECT_EQ(r.legs(0).departure_soc_percent(), 55.0);
  EXPECT_EQ(r.legs(0).distance_m(), r.total_distance_m());
  ASSERT_EQ(r.soc_profile_size(), 2);
  EXPECT_EQ(r.soc_profile(0).distance_m(), 0.0);
  EXPECT_EQ(r.soc_profile(1).distance_m(), r.total_distance_m());
  EXPECT_EQ(r.soc_profile(1).soc_percent(), 55.0);
  EXPECT_EQ(r.segment_max_speed_kmh_size(), 5);
  EXPECT_EQ(r.route_polyline_size(), 6);
  EXPECT_FALSE(r.maneuvers().empty());
}

// Ends behind private roads on the line map: Z is reached from nowhere but leaves by a private
// one-way road to node 3; Y is entered by a private one-way road from node 3 and left by none.
// Each lies 0.0005 degrees (56 m) north of node 3.
TEST(PlannerTripEndsTest, EndsThePublicRoadsCannotReachOrLeaveGoToTheNearestPublicRoadWithAWarning) {
  GraphDef map = line_map(6);
  const uint32_t z = static_cast<uint32_t>(map.nodes.size()), y = z + 1;
  const NodeDef& three = map.nodes[3];
  map.nodes.push_back({three.lat + 0.0005f, three.lon - 0.0001f, 9100});
  map.nodes.push_back({three.lat + 0.0005f, three.lon + 0.0001f, 9101});
  for (auto [from, to] : {std::pair{z, 3u}, std::pair{3u, y}}) {
    EdgeDef e;
    e.source = from;
    e.target = to;
    e.length_m = 60.0f;
    e.access = 4;
    map.edges.push_back(e);
  }
  std::vector<uint32_t> all(map.nodes.size());
  for (uint32_t i = 0; i < all.size(); ++i) all[i] = i;
  map.main_component = all;
  auto spine = load(map, {});
  ASSERT_TRUE(spine);
  auto service = make_service(spine, car());
  auto gap = [&](uint32_t node) {
    return velor_router::grpc_service::distance_text(zephrun_routing::geo::haversine_m(
        map.nodes[node].lat, map.nodes[node].lon, map.nodes[3].lat, map.nodes[3].lon));
  };
  struct Case {
    const char* name;
    uint32_t from, to;
    std::vector<uint32_t> nodes;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {"into Z: ends at node 3", 0, z, {0, 1, 2, 3},
       {"The destination is on private roads; the route ends at the nearest public road, " + gap(z) + " away"}},
      {"out of Y: starts at node 3", y, 5, {3, 4, 5},
       {"The start is on private roads; the route starts at the nearest public road, " + gap(y) + " away"}},
      {"out of Z and into Y: the private roads there are used", z, y, {z, 3, y}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlanRouteRequest request = trip(map, c.from, c.to);
    request.set_initial_soc_percent(50.0);
    const PlanRouteResponse r = service->do_plan_route_v2(request);
    ASSERT_TRUE(r.success()) << r.message();
    EXPECT_EQ(nodes_of(*spine, r), c.nodes);
    EXPECT_EQ(std::vector<std::string>(r.warnings().begin(), r.warnings().end()), c.warnings);
  }
  // A via point in Y: the route passes node 3 instead and goes on from there.
  PlanRouteRequest request = trip(map, 0, 5);
  add_waypoint(request, map.nodes[y].lat, map.nodes[y].lon, "Yard", kWaypointVia);
  const PlanRouteResponse r = service->do_plan_route_v2(request);
  ASSERT_TRUE(r.success()) << r.message();
  EXPECT_EQ(nodes_of(*spine, r), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(std::vector<std::string>(r.warnings().begin(), r.warnings().end()),
            (std::vector<std::string>{"Via point 'Yard' is on private roads; the route passes the nearest public road, " +
                                      gap(y) + " away"}));
}

TEST(PlannerSimpleAnswerTest, NoChargersGivesOneSamplePerEdge) {
  const GraphDef map = line_map(6);
  auto spine = load(map, {});
  ASSERT_TRUE(spine);
  auto service = make_service(spine, ev(), std::nullopt, 61.0);
  PlanRouteRequest request = trip(map, 0, 5);
  request.mutable_vehicle_config()->set_battery_capacity_kwh(20.0);
  const PlanRouteResponse r = service->do_plan_route_v2(request);
  expect_sound_plan(r, *spine, 20.0, 95.0);
  EXPECT_THAT(r.charge_stops(), IsEmpty());

  // Exact values, in the order of operations of the answer.
  const auto sim = sim_edges(*spine, {0, 1, 2, 3, 4, 5});
  ASSERT_EQ(r.soc_profile_size(), 6);
  EXPECT_EQ(r.soc_profile(0).soc_percent(), 61.0);
  double d = 0.0, e = 0.0, t = 0.0;
  for (size_t i = 0; i < sim.size(); ++i) {
    d += sim[i].distance_m;
    e += sim[i].energy_wh;
    t += sim[i].time_s;
    EXPECT_EQ(r.soc_profile(static_cast<int>(i) + 1).distance_m(), d);
    EXPECT_EQ(r.soc_profile(static_cast<int>(i) + 1).soc_percent(), (20.0 * 1000.0 * 61.0 / 100.0 - e) / 20000.0 * 100.0);
  }
  EXPECT_EQ(r.total_energy_wh(), e);
  EXPECT_EQ(r.total_time_s(), t);
  EXPECT_EQ(r.arrival_soc_percent(), 61.0 + e / 20000.0 * -100.0);
}

TEST(PlannerSimpleAnswerTest, EnergyThatDoesNotLastIsWarnedOf) {
  // No chargers to plan with: 1 kWh from 30 % do not last the 3.7 km (713 Wh).
  const GraphDef map = line_map(6);
  auto spine = load(map, {});
  ASSERT_TRUE(spine);
  auto service = make_service(spine, ev());
  PlanRouteRequest request = trip(map, 0, 5);
  request.mutable_vehicle_config()->set_battery_capacity_kwh(1.0);
  request.set_initial_soc_percent(30.0);
  const PlanRouteResponse r = service->do_plan_route_v2(request);
  ASSERT_TRUE(r.success()) << r.message();
  ASSERT_LT(r.arrival_soc_percent(), 0.0);
  const double empty_at = first_below_zero_m(r);
  EXPECT_THAT(warnings(r),
              ElementsAre(fmt::format("Arrival SOC {:.1f}% is below threshold 5.0%", r.arrival_soc_percent()),
                          fmt::format("State of charge falls below 0% at {:.1f} km; the trip cannot be completed as "
                                      "planned",
                                      empty_at / 1000.0)));

  request.set_initial_soc_percent(90.0);  // enough: no warning
  EXPECT_THAT(service->do_plan_route_v2(request).warnings(), IsEmpty());
}

TEST(PlannerSimpleAnswerTest, ZeroCapacityFallsBackToTheDefaultAndStaysFinite) {
  const GraphDef map = line_map(4);
  auto spine = load(map, {});
  ASSERT_TRUE(spine);
  for (float vehicle_capacity : {0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN()}) {
    auto service = make_service(spine, ev(), VehicleChargeInfo{{}, std::nullopt, std::nullopt, vehicle_capacity, 0.8f});
    PlanRouteRequest request = trip(map, 0, 3);
    request.mutable_vehicle_config()->set_battery_capacity_kwh(0.0);
    request.set_initial_soc_percent(70.0);
    const PlanRouteResponse r = service->do_plan_route_v2(request);
    expect_sound_plan(r, *spine, 17.6, 80.0);
    EXPECT_EQ(r.arrival_soc_percent(), 70.0 + r.total_energy_wh() / 17600.0 * -100.0);
  }
}

TEST(PlannerSimpleAnswerTest, ValuesThatOverflowThePlanAreAnsweredAsAFailure) {
  // Finite but far out of range: the plan's energies or states of charge would not be numbers.
  const GraphDef map = line_map(4);
  auto spine = load(map, {});
  ASSERT_TRUE(spine);
  auto service = make_service(spine, ev(), std::nullopt);
  struct Case {
    const char* name;
    void (*set)(PlanRouteRequest&);
  };
  const Case cases[] = {
      {"energy scale", [](PlanRouteRequest& r) { r.set_learned_energy_scale(1.6e82); }},
      {"energy scale at the f32 limit", [](PlanRouteRequest& r) { r.set_learned_energy_scale(3e38); }},
      {"tiny battery", [](PlanRouteRequest& r) { r.mutable_vehicle_config()->set_battery_capacity_kwh(1e-320); }},
  };
  for (const Case& c : cases) {
    PlanRouteRequest request = trip(map, 0, 3);
    request.set_initial_soc_percent(70.0);
    c.set(request);
    const PlanRouteResponse r = service->do_plan_route_v2(request);
    EXPECT_FALSE(r.success()) << c.name;
    EXPECT_THAT(r.message(), ::testing::EndsWith("is not a finite number; the request's battery, state of charge or "
                                                 "energy factors are out of range"))
        << c.name;
    EXPECT_EQ(r.route_mode(), 0) << c.name;
    EXPECT_EQ(r.route_polyline_size(), 0) << c.name;
  }
  // In range, the same request plans.
  PlanRouteRequest request = trip(map, 0, 3);
  request.set_learned_energy_scale(1.5);
  EXPECT_TRUE(service->do_plan_route_v2(request).success());
}

TEST(PlannerSimpleAnswerTest, StartsFromTheTelemetryStateOfChargeUnlessTheRequestGivesOne) {
  const GraphDef map = line_map(3);
  auto spine = load(map, {});
  ASSERT_TRUE(spine);
  struct Case {
    double initial, telemetry, expected;
  };
  for (const Case& c : {Case{0.0, 0.0, 0.0}, Case{0.0, 37.5, 37.5}, Case{55.0, 37.5, 55.0}, Case{0.0, kNaN, 80.0}}) {
    auto service = make_service(spine, ev(), std::nullopt, c.telemetry);
    PlanRouteRequest request = trip(map, 0, 2);
    request.set_initial_soc_percent(c.initial);
    const PlanRouteResponse r = service->do_plan_route_v2(request);
    ASSERT_TRUE(r.success());
    EXPECT_EQ(r.soc_profile(0).soc_percent(), c.expected);
    EXPECT_EQ(r.legs(0).departure_soc_percent(), c.expected);
  }
}

// ---- Incremental charge planning ------------------------------------------------------------------

// Line map of 21 nodes (14.9 km), chargers at every third node; one charge lasts 7.5 edges, so each
// forecast takes the later of the two chargers in reach: stops at 6, 12 and 18.
class IncrementalPlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    map_ = line_map(21);
    spine_ = load(map_, chargers_every(map_, 3));
    ASSERT_TRUE(spine_);
    capacity_ = capacity_for_edges(*spine_, 7.5);
    service_ = make_service(spine_, ev());
  }
  PlanRouteRequest request() const {
    PlanRouteRequest r = trip(map_, 0, 20);
    r.mutable_vehicle_config()->set_battery_capacity_kwh(capacity_);
    r.set_initial_soc_percent(95.0);
    return r;
  }
  // State of charge on arriving at the end after the last stop at `node` (charged to 95 %).
  std::string arrival_after(uint32_t node) const {
    std::vector<uint32_t> rest;
    for (uint32_t i = node; i <= 20; ++i) rest.push_back(i);
    const double c = capacity_ * 1000.0;
    double e = c * 95.0 / 100.0;
    for (const auto& s : sim_edges(*spine_, rest)) e -= s.energy_wh;
    return fmt::format("{:.1f}", e / c * 100.0);
  }
  std::string km(double m) const { return fmt::format("{:.1f}", m / 1000.0); }

  GraphDef map_;
  std::shared_ptr<SpineRoutingContext> spine_;
  double capacity_ = 0.0;
  std::shared_ptr<VelorRouterGrpc> service_;
};

TEST_F(IncrementalPlanTest, FixesOneAutomaticStopPerIteration) {
  velor_testing::LogCapture log;
  const PlanRouteResponse r = service_->do_plan_route_v2(request());
  expect_sound_plan(r, *spine_, capacity_, 95.0);
  EXPECT_THAT(nodes_of(*spine_, r), ElementsAre(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20));
  EXPECT_THAT(stop_ids(r), ElementsAre(6, 12, 18));
  EXPECT_EQ(r.legs_size(), 4);
  for (const auto& s : r.charge_stops()) {
    EXPECT_FALSE(s.is_user_requested());
    EXPECT_EQ(s.station_label(), fmt::format("Charger {}", s.station_id()));
    EXPECT_EQ(s.departure_soc_percent(), 95.0);
    EXPECT_EQ(s.station_plug_power_kw(), 50.0);
  }
  EXPECT_THAT(r.warnings(), IsEmpty());
  EXPECT_THAT(r.via_waypoints(), IsEmpty());

  const std::string arrival = arrival_after(18);
  const std::string seg6 = km(leg_distance(*spine_, 0, 6));
  EXPECT_THAT(
      planner_events(log),
      ElementsAre(
          "Incremental iter 1: routing from (48.00000,11.00000) [node=None] through 0 waypoints to dest, SOC 95.0%",
          "Incremental iter 1 forecast: 3 stops (0 manual + 3 auto), arrival " + arrival + "%, segment " +
              km(leg_distance(*spine_, 0, 20)) + " km",
          "Incremental iter 1: fixed segment " + seg6 +
              " km, picked auto charger 'Charger 6' at +4.5 km (snap node 6); discarded 2 downstream auto "
              "candidate(s) for re-evaluation",
          "Incremental iter 2: routing from (48.00000,11.06000) [node=Some(6)] through 0 waypoints to dest, SOC 95.0%",
          "Incremental iter 2 forecast: 2 stops (0 manual + 2 auto), arrival " + arrival + "%, segment " +
              km(leg_distance(*spine_, 6, 20)) + " km",
          "Incremental iter 2: fixed segment " + seg6 +
              " km, picked auto charger 'Charger 12' at +8.9 km (snap node 12); discarded 1 downstream auto "
              "candidate(s) for re-evaluation",
          "Incremental iter 3: routing from (48.00000,11.12000) [node=Some(12)] through 0 waypoints to dest, SOC "
          "95.0%",
          "Incremental iter 3 forecast: 1 stops (0 manual + 1 auto), arrival " + arrival + "%, segment " +
              km(leg_distance(*spine_, 12, 20)) + " km",
          "Incremental iter 3: fixed segment " + seg6 +
              " km, picked auto charger 'Charger 18' at +13.4 km (snap node 18); discarded 0 downstream auto "
              "candidate(s) for re-evaluation",
          "Incremental iter 4: routing from (48.00000,11.18000) [node=Some(18)] through 0 waypoints to dest, SOC "
          "95.0%",
          "Incremental iter 4 forecast: 0 stops (0 manual + 0 auto), arrival " +
              fmt::format("{:.1f}", r.arrival_soc_percent()) + "%, segment " + km(leg_distance(*spine_, 18, 20)) +
              " km",
          "Incremental iter 4: final segment, route complete (" + km(leg_distance(*spine_, 0, 20)) + " km total)",
          "Final plan: " + km(leg_distance(*spine_, 0, 20)) + " km, 3 stops (0 manual + 3 auto), arrival " + arrival +
              "%, vias: []"));
}

TEST_F(IncrementalPlanTest, ChargerWaypointBeforeTheFixedStopIsAStopButNoVia) {
  // A charger waypoint at the charger of node 3 and a via point at node 5, both before the first
  // automatic stop: the user's stop is taken, the via passed, and both leave the remaining list.
  PlanRouteRequest r = request();
  const ChargerRecord& at3 = spine_->chargers[0];
  ASSERT_EQ(at3.id, 3);
  add_waypoint(r, at3.lat, at3.lon, " \tLunch\xC2\xA0", kWaypointCharger);
  add_waypoint(r, map_.nodes[5].lat, map_.nodes[5].lon, "Bakery", kWaypointVia);
  velor_testing::LogCapture log;
  const PlanRouteResponse plan = service_->do_plan_route_v2(r);
  expect_sound_plan(plan, *spine_, capacity_, 95.0);
  EXPECT_THAT(stop_ids(plan), ElementsAre(3, 9, 15));
  ASSERT_EQ(plan.charge_stops_size(), 3);
  EXPECT_TRUE(plan.charge_stops(0).is_user_requested());
  EXPECT_EQ(plan.charge_stops(0).station_label(), "Lunch");
  EXPECT_FALSE(plan.charge_stops(1).is_user_requested());
  EXPECT_FALSE(plan.charge_stops(2).is_user_requested());
  ASSERT_EQ(plan.via_waypoints_size(), 1);
  EXPECT_EQ(plan.via_waypoints(0).label(), "Bakery");
  EXPECT_NEAR(plan.via_waypoints(0).distance_along_m(), leg_distance(*spine_, 0, 5), 1e-3);
  EXPECT_EQ(plan.via_waypoints(0).latitude(), static_cast<double>(map_.nodes[5].lat));
  EXPECT_EQ(plan.via_waypoints(0).longitude(), static_cast<double>(map_.nodes[5].lon));

  const std::vector<std::string> events = planner_events(log);
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events[0],
            "Incremental iter 1: routing from (48.00000,11.00000) [node=None] through 2 waypoints to dest, SOC 95.0%");
  EXPECT_THAT(events[1], ::testing::StartsWith("Incremental iter 1 forecast: 3 stops (1 manual + 2 auto), arrival "));
  EXPECT_THAT(events[2], ::testing::StartsWith("Incremental iter 1: fixed segment "));
  // Both waypoints lie behind the stop at node 9: the next iteration routes through none.
  EXPECT_EQ(events[3],
            "Incremental iter 2: routing from (48.00000,11.09000) [node=Some(9)] through 0 waypoints to dest, SOC 95.0%");
  EXPECT_THAT(events.back(), ::testing::EndsWith("vias: ['Bakery' @ " + km(leg_distance(*spine_, 0, 5)) + "km]"));
}

TEST_F(IncrementalPlanTest, ChargerRecordWithoutUsableCoordinatesIsNeverTheNearest) {
  // A first record whose distance to anything is NaN must not win the nearest-charger choice.
  std::vector<ChargerRecord> chargers = chargers_every(map_, 3);
  ChargerRecord broken = charger_near(map_, 3);
  broken.id = 99;
  broken.lat = kNaN;
  chargers.insert(chargers.begin(), broken);
  auto spine = load(map_, chargers);
  ASSERT_TRUE(spine);
  auto service = make_service(spine, ev());
  PlanRouteRequest r = request();
  add_waypoint(r, chargers[1].lat, chargers[1].lon, "Lunch", kWaypointCharger);
  const PlanRouteResponse plan = service->do_plan_route_v2(r);
  expect_sound_plan(plan, *spine, capacity_, 95.0);
  EXPECT_THAT(stop_ids(plan), ElementsAre(3, 9, 15));
}

TEST_F(IncrementalPlanTest, ManualStopWithoutUsablePowerIsSkippedButRoutedThrough) {
  // The vehicle takes CCS only; the charger nearest to the waypoint offers type 2 only.
  std::vector<ChargerRecord> chargers = chargers_every(map_, 3);
  for (ChargerRecord& c : chargers) c.plug_types = "ccs";
  chargers[0].plug_types = "type2";
  auto spine = load(map_, chargers);
  ASSERT_TRUE(spine);
  auto service = make_service(
      spine, ev(), VehicleChargeInfo{{"ccs"}, std::nullopt, std::nullopt, static_cast<float>(capacity_), 0.95f});
  PlanRouteRequest r = request();
  add_waypoint(r, chargers[0].lat, chargers[0].lon, "  Type 2 only ", kWaypointCharger);
  velor_testing::LogCapture log;
  const PlanRouteResponse plan = service->do_plan_route_v2(r);
  expect_sound_plan(plan, *spine, static_cast<float>(capacity_), static_cast<double>(0.95f) * 100.0);
  for (const auto& s : plan.charge_stops()) {
    EXPECT_NE(s.station_id(), 3);
    EXPECT_FALSE(s.is_user_requested());
  }
  EXPECT_THAT(plan.via_waypoints(), IsEmpty());
  const std::vector<std::string> events = planner_events(log);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[1], "Iter 1: manual charge stop 'Type 2 only' skipped (no resolvable power for charger id 3)");
  EXPECT_THAT(warnings(plan), ::testing::Contains("Charger waypoint 'Type 2 only': charger 'Charger 3' has no plug "
                                                  "this vehicle can use; routed through without a stop"));
}

TEST_F(IncrementalPlanTest, ChargerWaypointIsAStopAtItsChargerOrSaysWhyNot) {
  // The waypoint's own nearest node is node 4; the charger it asks for stands beside node 3.
  struct Case {
    std::string_view what;
    double lat, lon;          // the waypoint
    double start_percent;
    bool stop;                // a requested stop at charger 3
    std::string warning;      // else the warning that says why
  };
  const double lat3 = static_cast<double>(map_.nodes[3].lat), lon3 = static_cast<double>(map_.nodes[3].lon);
  const std::vector<Case> cases = {
      {"a charger 400 m away", lat3, lon3 + 0.0054, 95.0, true, ""},
      {"no charger within 500 m", lat3, lon3 - 0.017, 95.0, false,
       "Charger waypoint 'Lunch' has no charger within 500 m; routed through without a stop"},
      {"a charger the battery does not reach", lat3, lon3 + 0.0054, 17.0, false,
       "Charger waypoint 'Lunch' is not reached with charge left; routed through without a stop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Only the charger of node 3, so nothing else can be reached on the way.
    auto spine = load(map_, {charger_near(map_, 3)});
    ASSERT_TRUE(spine);
    PlanRouteRequest r = request();
    r.set_initial_soc_percent(c.start_percent);
    add_waypoint(r, c.lat, c.lon, "Lunch", kWaypointCharger);
    const PlanRouteResponse plan = make_service(spine, ev())->do_plan_route_v2(r);
    ASSERT_TRUE(plan.success()) << plan.message();
    EXPECT_THAT(nodes_of(*spine, plan), ElementsAre(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18,
                                                    19, 20));
    // The charge lasts 7.5 edges: beyond a stop at node 3 the battery runs empty all the same.
    if (c.stop) {
      ASSERT_GE(plan.charge_stops_size(), 1);
      EXPECT_TRUE(plan.charge_stops(0).is_user_requested());
      EXPECT_EQ(plan.charge_stops(0).station_id(), 3);
      EXPECT_EQ(plan.charge_stops(0).distance_along_m(), leg_distance(*spine, 0, 3));
      EXPECT_THAT(warnings(plan), ::testing::Not(::testing::Contains(::testing::StartsWith("Charger waypoint"))));
      continue;
    }
    for (const auto& s : plan.charge_stops()) EXPECT_FALSE(s.is_user_requested());
    EXPECT_THAT(warnings(plan), ::testing::Contains(c.warning));
  }
}

TEST_F(IncrementalPlanTest, ANearlyEmptyBatteryChargesAtTheFirstChargerItReaches) {
  // One charge lasts 7.5 edges (12 % an edge): from 14 % the reserve of 5 % is gone on the first
  // edge, but the charger at node 1 is reached with 2 %. Without it nothing lies between the start
  // and the shortfall.
  std::vector<ChargerRecord> chargers = chargers_every(map_, 3);
  chargers.insert(chargers.begin(), charger_near(map_, 1));
  auto spine = load(map_, chargers);
  ASSERT_TRUE(spine);
  PlanRouteRequest r = request();
  r.set_initial_soc_percent(14.0);
  const PlanRouteResponse plan = make_service(spine, ev())->do_plan_route_v2(r);
  expect_sound_plan(plan, *spine, capacity_, 95.0);
  ASSERT_GE(plan.charge_stops_size(), 1);
  const auto& first = plan.charge_stops(0);
  EXPECT_EQ(first.station_id(), 1);
  EXPECT_GT(first.arrival_soc_percent(), 0.0);
  EXPECT_LT(first.arrival_soc_percent(), 5.0);
  EXPECT_EQ(first_below_zero_m(plan), 0.0);
  EXPECT_THAT(warnings(plan), ElementsAre(fmt::format("Charge stop 'Charger 1' at {:.1f} km is reached with {:.1f}% "
                                                      "state of charge, below the reserve of 5.0%",
                                                      first.distance_along_m() / 1000.0, first.arrival_soc_percent())));
}

TEST_F(IncrementalPlanTest, ABatteryThatRunsEmptyBeforeEveryChargerAheadTurnsBackToOneBehind) {
  // From node 5 towards node 20 with 30 %: the charger of node 9 ahead lies beyond the charge (4
  // edges at 12 %), the one of node 3 behind is reached with 6 %. Charged there, the plan goes on
  // past the start.
  auto spine = load(map_, {charger_near(map_, 3), charger_near(map_, 9), charger_near(map_, 15)});
  ASSERT_TRUE(spine);
  PlanRouteRequest r = trip(map_, 5, 20);
  r.mutable_vehicle_config()->set_battery_capacity_kwh(capacity_);
  r.set_initial_soc_percent(30.0);
  const PlanRouteResponse plan = make_service(spine, ev())->do_plan_route_v2(r);
  expect_sound_plan(plan, *spine, capacity_, 95.0);
  EXPECT_THAT(nodes_of(*spine, plan),
              ElementsAre(5, 4, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20));
  EXPECT_THAT(stop_ids(plan), ElementsAre(3, 9, 15));
  EXPECT_GT(plan.charge_stops(0).arrival_soc_percent(), 0.0);
  EXPECT_EQ(first_below_zero_m(plan), 0.0);
  EXPECT_THAT(warnings(plan), ::testing::Not(::testing::Contains(::testing::HasSubstr("falls below 0%"))));
}

TEST_F(IncrementalPlanTest, AnAutomaticStopAtAChargerRequestedLaterStaysAutomatic) {
  // There and back: the way out stops at the charger of node 6 on its own, the way back at the
  // user's request.
  PlanRouteRequest r = trip(map_, 0, 0);
  r.mutable_vehicle_config()->set_battery_capacity_kwh(capacity_);
  r.set_initial_soc_percent(95.0);
  add_waypoint(r, map_.nodes[20].lat, map_.nodes[20].lon, "Turn", kWaypointVia);
  add_waypoint(r, spine_->chargers[1].lat, spine_->chargers[1].lon, "Lunch", kWaypointCharger);
  ASSERT_EQ(spine_->chargers[1].id, 6);
  const PlanRouteResponse plan = service_->do_plan_route_v2(r);
  expect_sound_plan(plan, *spine_, capacity_, 95.0);
  std::vector<std::pair<bool, std::string>> at6;
  for (const auto& s : plan.charge_stops())
    if (s.station_id() == 6) at6.emplace_back(s.is_user_requested(), s.station_label());
  EXPECT_THAT(at6, ElementsAre(std::pair{false, std::string("Charger 6")}, std::pair{true, std::string("Lunch")}))
      << ::testing::PrintToString(stop_ids(plan));
}

TEST_F(IncrementalPlanTest, NoAutomaticStopAtTheChargerOfTheRequestedStopJustBefore) {
  // The first forecast is made to follow the user's stop at the charger of node 6 with an automatic
  // stop at that same charger one node on: it brings the trip no further and is not taken; the
  // forecast without it goes on as usual.
  PlanRouteRequest r = request();
  add_waypoint(r, spine_->chargers[1].lat, spine_->chargers[1].lon, "Lunch", kWaypointCharger);
  ASSERT_EQ(spine_->chargers[1].id, 6);
  const RoutingProfile profile = ev();
  const PlanInputs inputs = velor_router::grpc_service::plan_inputs(std::nullopt, r, std::nullopt);
  static std::atomic<int> forecasts;
  forecasts = 0;
  velor_router::grpc_service::ChargePlanInputs in{*spine_, profile, profile, 100.0, r, inputs};
  in.forecast = [](const ForecastParams& p, SimEdges edges, Stations automatic, Stations manual, Stations fallback) {
    auto f = velor_router::soc_forecast::forecast_soc(p, edges, automatic, manual, fallback);
    if (++forecasts > 1) return f;
    const auto requested = std::find_if(f.stops.begin(), f.stops.end(), [](const auto& s) {
      return s.is_user_requested && s.charger_id == 6;
    });
    if (requested == f.stops.end()) return f;
    auto again = *requested;
    again.is_user_requested = false;
    again.name = "Charger 6";
    again.route_index = *requested->route_index + 1;
    f.stops.insert(requested + 1, again);
    return f;
  };
  const velor_router::grpc_service::ChargePlan plan = velor_router::grpc_service::plan_charge_stops_incrementally(in);
  EXPECT_EQ(plan.failure, std::nullopt);
  EXPECT_GE(forecasts, 2);
  std::vector<std::pair<int64_t, bool>> stops;
  for (const auto& s : plan.stops) stops.emplace_back(s.charger_id, s.is_user_requested);
  ASSERT_FALSE(stops.empty());
  EXPECT_EQ(stops.front(), (std::pair<int64_t, bool>{6, true}));
  EXPECT_EQ(std::count_if(stops.begin(), stops.end(), [](const auto& s) { return s.first == 6; }), 1)
      << ::testing::PrintToString(stops);
}

// The loop checks the cancel flag before each iteration: set during the first forecast, it ends
// the loop before the second route search.
TEST_F(IncrementalPlanTest, ACancelledPlanStopsBeforeTheNextIteration) {
  const PlanRouteRequest r = request();
  const RoutingProfile profile = ev();
  const PlanInputs inputs = velor_router::grpc_service::plan_inputs(std::nullopt, r, std::nullopt);
  static std::atomic<bool> cancelled;
  static std::atomic<int> forecasts;
  cancelled = false;
  forecasts = 0;
  velor_router::grpc_service::ChargePlanInputs in{*spine_, profile, profile, 100.0, r, inputs};
  in.cancel = zephrun_routing::CancelToken(cancelled);
  in.forecast = [](const ForecastParams& p, SimEdges edges, Stations automatic, Stations manual, Stations fallback) {
    ++forecasts;
    cancelled = true;
    return velor_router::soc_forecast::forecast_soc(p, edges, automatic, manual, fallback);
  };
  const velor_router::grpc_service::ChargePlan plan = velor_router::grpc_service::plan_charge_stops_incrementally(in);
  EXPECT_EQ(forecasts, 1);
  EXPECT_EQ(plan.failure, zephrun_routing::kCancelledText);
  // The same inputs without the flag need more than one iteration.
  in.cancel = {};
  forecasts = 0;
  const velor_router::grpc_service::ChargePlan whole = velor_router::grpc_service::plan_charge_stops_incrementally(in);
  EXPECT_GT(forecasts, 1);
  EXPECT_EQ(whole.failure, std::nullopt);
}

TEST_F(IncrementalPlanTest, AutomaticStopWithoutSnapNodeTakesTheRestOfTheSubRoute) {
  // The projection only keeps chargers with a local road node, so the forecast is made to lose
  // the snap nodes of its automatic stops.
  const PlanRouteRequest r = request();
  const RoutingProfile profile = ev();
  const PlanInputs inputs = velor_router::grpc_service::plan_inputs(std::nullopt, r, std::nullopt);
  velor_router::grpc_service::ChargePlanInputs in{*spine_, profile, profile, 100.0, r, inputs};
  in.forecast = [](const ForecastParams& p, SimEdges edges, Stations automatic, Stations manual, Stations fallback) {
    auto f = velor_router::soc_forecast::forecast_soc(p, edges, automatic, manual, fallback);
    for (auto& s : f.stops) s.snap_node.reset();
    f.warnings.push_back("dropped");
    return f;
  };
  const velor_router::grpc_service::ChargePlan plan = velor_router::grpc_service::plan_charge_stops_incrementally(in);
  EXPECT_THAT(plan.warnings, ElementsAre("Auto charge stop 'Charger 6' has no snap node; aborting incremental planning"));
  EXPECT_EQ(plan.failure, std::nullopt);
  ASSERT_EQ(plan.stops.size(), 3u);
  EXPECT_EQ(plan.stops[2].charger_id, 18);
  EXPECT_EQ(plan.nodes.size(), 21u);
  EXPECT_EQ(plan.osm_ids.size(), 21u);
  EXPECT_NEAR(plan.done_m, leg_distance(*spine_, 0, 20), 1e-3);
}

TEST_F(IncrementalPlanTest, ChargerOnASpurIsReachedByRoadBeforeTheNextSegment) {
  // The charger of node 6 stands at the end of a 445 m spur of two roads north of node 6: its road
  // node is the spur's end, which the line route never passes; with 150 kW it beats the nearer
  // 50 kW charger 3.
  GraphDef map = map_;
  const uint32_t mid = static_cast<uint32_t>(map.nodes.size());
  const uint32_t spur = mid + 1;
  map.nodes.push_back({48.002f, map.nodes[6].lon, 7000});
  map.nodes.push_back({48.004f, map.nodes[6].lon, 7001});
  for (const auto& [a, b] : {std::pair{6u, mid}, std::pair{mid, spur}}) {
    EdgeDef road;
    road.source = a;
    road.target = b;
    road.length_m = 222.5f;
    map.edges.push_back(road);
    std::swap(road.source, road.target);
    map.edges.push_back(road);
  }
  auto spine = load(map, chargers_with_a_fast_one_at_6(map, 48.0045));
  ASSERT_TRUE(spine);
  auto service = make_service(spine, ev());
  velor_testing::LogCapture log;
  const PlanRouteResponse r = service->do_plan_route_v2(request());
  expect_sound_plan(r, *spine, capacity_, 95.0);

  EXPECT_THAT(nodes_of(*spine, r),
              ElementsAre(0, 1, 2, 3, 4, 5, 6, mid, spur, mid, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20));
  EXPECT_THAT(stop_ids(r), ElementsAre(6, 12, 18));
  EXPECT_THAT(r.warnings(), IsEmpty());
  const double spur_m = 2 * static_cast<double>(222.5f);
  const double route_m = leg_distance(*spine, 0, 20) + 2 * spur_m;
  EXPECT_NEAR(r.total_distance_m(), route_m, 1e-6);
  ASSERT_FALSE(r.maneuvers().empty());
  EXPECT_EQ(r.maneuvers(r.maneuvers_size() - 1).kind(), velor_router::MANEUVER_ARRIVE);
  EXPECT_NEAR(r.maneuvers(r.maneuvers_size() - 1).distance_along_route_m(), route_m, 1e-6);

  // The fixed distance counts the spur; the next segment starts at the charger's road node.
  const std::vector<std::string> events = planner_events(log);
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events[2], fmt::format("Incremental iter 1: fixed segment {} km, picked auto charger 'Charger 6' at "
                                   "+4.5 km (snap node {}); discarded 2 downstream auto candidate(s) for "
                                   "re-evaluation",
                                   km(leg_distance(*spine, 0, 6) + spur_m), spur));
  EXPECT_EQ(events[3], fmt::format("Incremental iter 2: routing from (48.00400,11.06000) [node=Some({})] through 0 "
                                   "waypoints to dest, SOC 95.0%",
                                   spur));
  EXPECT_EQ(events.back().rfind("Final plan: " + km(route_m) + " km, 3 stops (0 manual + 3 auto), arrival ", 0), 0u)
      << events.back();
}

// A road of two edges north from `from` to a new node at `lat` (degrees) above line node `above`:
// a side road that leaves the line at `from`. Returns the new end node.
uint32_t add_side_road(GraphDef& map, uint32_t from, uint32_t above, double lat) {
  const uint32_t mid = static_cast<uint32_t>(map.nodes.size());
  const uint32_t end = mid + 1;
  const float mid_lat = static_cast<float>((static_cast<double>(map.nodes[from].lat) + lat) / 2.0);
  const float mid_lon = (map.nodes[from].lon + map.nodes[above].lon) / 2.0f;
  map.nodes.push_back({mid_lat, mid_lon, 7000 + int64_t{mid}});
  map.nodes.push_back({static_cast<float>(lat), map.nodes[above].lon, 7000 + int64_t{end}});
  for (const auto& [a, b] : {std::pair{from, mid}, std::pair{mid, end}}) {
    EdgeDef road;
    road.source = a;
    road.target = b;
    road.length_m = static_cast<float>(zephrun_routing::geo::haversine_m(map.nodes[a].lat, map.nodes[a].lon,
                                                                        map.nodes[b].lat, map.nodes[b].lon));
    map.edges.push_back(road);
    std::swap(road.source, road.target);
    map.edges.push_back(road);
  }
  return end;
}

// Route nodes a, b, a where b has more than one neighbour: turning back in the middle of a road.
std::vector<uint32_t> mid_road_turns(const SpineRoutingContext& c, const std::vector<uint32_t>& nodes) {
  std::vector<uint32_t> out;
  for (size_t i = 1; i + 1 < nodes.size(); ++i) {
    if (nodes[i - 1] != nodes[i + 1]) continue;
    std::set<uint32_t> neighbours;
    const auto range = c.graph.out_edge_range(nodes[i]);
    for (uint32_t e = range.begin; e < range.end; ++e) neighbours.insert(c.graph.edge(e).target);
    if (neighbours.size() > 1) out.push_back(nodes[i]);
  }
  return out;
}

TEST_F(IncrementalPlanTest, ChargerRoadBranchingBeforeTheNearestRouteNodeIsTakenWhereItBranches) {
  // The 150 kW charger of node 6 stands at the end of a side road that leaves the line at node 5
  // and ends 333 m north of node 6: node 6 is the route node nearest to the charger, but the way
  // there turns off at node 5. Turning off at node 6 would mean driving on and turning back.
  GraphDef map = map_;
  const uint32_t end = add_side_road(map, 5, 6, 48.003);
  auto spine = load(map, chargers_with_a_fast_one_at_6(map, 48.0035));
  ASSERT_TRUE(spine);
  const PlanRouteResponse r = make_service(spine, ev())->do_plan_route_v2(request());
  expect_sound_plan(r, *spine, capacity_, 95.0);
  const std::vector<uint32_t> nodes = nodes_of(*spine, r);
  EXPECT_THAT(nodes, ElementsAre(0, 1, 2, 3, 4, 5, end - 1, end, end - 1, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                 17, 18, 19, 20));
  EXPECT_THAT(mid_road_turns(*spine, nodes), IsEmpty());
  ASSERT_GE(r.charge_stops_size(), 1);
  EXPECT_EQ(r.charge_stops(0).station_id(), 6);
  // The stop lies where the route reaches the charger's road node, at the distance driven there.
  double driven_m = 0.0;
  for (const auto& e : sim_edges(*spine, {0, 1, 2, 3, 4, 5, end - 1, end})) driven_m += e.distance_m;
  EXPECT_EQ(r.charge_stops(0).distance_along_m(), driven_m);
  EXPECT_THAT(r.warnings(), IsEmpty());
}

TEST_F(IncrementalPlanTest, AChargerReachedOnlyBelowTheReserveIsTakenIfTheBatteryGetsThere) {
  // The only charger stands at the end of a side road beside node 6: the forecast reaches node 6
  // above the reserve, the road node of the charger only below it. Without it the battery would
  // run empty; with a side road too long to reach at all, it is no stop.
  for (const double end_lat : {48.0117, 48.02}) {
    SCOPED_TRACE(end_lat);
    GraphDef map = map_;
    const uint32_t end = add_side_road(map, 6, 6, end_lat);
    ChargerRecord only = charger_near(map, 6);
    only.lat = end_lat + 0.0003;
    auto spine = load(map, {only});
    ASSERT_TRUE(spine);
    const PlanRouteResponse r = make_service(spine, ev())->do_plan_route_v2(request());
    ASSERT_TRUE(r.success()) << r.message();
    if (end_lat > 48.015) {
      EXPECT_THAT(r.charge_stops(), IsEmpty());
      EXPECT_THAT(nodes_of(*spine, r), ::testing::Not(::testing::Contains(end)));
      EXPECT_THAT(warnings(r), ::testing::Contains(::testing::StartsWith("No compatible charger between 0 km and ")));
      EXPECT_THAT(warnings(r), ::testing::Contains(::testing::HasSubstr("the trip cannot be completed")));
      continue;
    }
    EXPECT_THAT(nodes_of(*spine, r), ::testing::Contains(end));
    ASSERT_EQ(r.charge_stops_size(), 1);
    const auto& stop = r.charge_stops(0);
    ASSERT_LT(stop.arrival_soc_percent(), 5.0);
    ASSERT_GT(stop.arrival_soc_percent(), 0.0);
    EXPECT_THAT(warnings(r), ::testing::Contains(fmt::format("Charge stop 'Charger 6' at {:.1f} km is reached with "
                                                             "{:.1f}% state of charge, below the reserve of 5.0%",
                                                             stop.distance_along_m() / 1000.0,
                                                             stop.arrival_soc_percent())));
  }
}

TEST_F(IncrementalPlanTest, ABatteryThatRunsEmptyIsWarnedOf) {
  // The only charger lies beyond where the charge lasts.
  auto spine = load(map_, {charger_near(map_, 18)});
  ASSERT_TRUE(spine);
  const PlanRouteResponse r = make_service(spine, ev())->do_plan_route_v2(request());
  ASSERT_TRUE(r.success()) << r.message();
  EXPECT_THAT(r.charge_stops(), IsEmpty());
  ASSERT_LT(r.arrival_soc_percent(), 0.0);
  const double empty_at = first_below_zero_m(r);
  EXPECT_THAT(warnings(r), ::testing::Contains(fmt::format("State of charge falls below 0% at {:.1f} km; the trip "
                                                           "cannot be completed as planned",
                                                           empty_at / 1000.0)));
  EXPECT_THAT(warnings(r), ::testing::Contains(::testing::StartsWith("No compatible charger between 0 km and ")));
}

TEST_F(IncrementalPlanTest, AShortfallAfterTheLastStopIsWarnedOnceInKmOfTheWholeRoute) {
  // One charger, at node 6 (4.5 km): the charge from there does not last to the end, and the last
  // sub-route's forecast, starting at the stop, finds no charger either. Its warning counts from the
  // route's start, so the final forecast's is the same and said once.
  auto spine = load(map_, {charger_near(map_, 6)});
  ASSERT_TRUE(spine);
  const PlanRouteResponse r = make_service(spine, ev())->do_plan_route_v2(request());
  ASSERT_TRUE(r.success()) << r.message();
  EXPECT_THAT(stop_ids(r), ElementsAre(6));
  const std::vector<std::string> all = warnings(r);
  const auto gaps = std::count_if(all.begin(), all.end(), [](const std::string& w) {
    return w.rfind("No compatible charger between ", 0) == 0;
  });
  EXPECT_EQ(gaps, 1) << ::testing::PrintToString(all);
  EXPECT_THAT(all, ::testing::Contains(::testing::StartsWith(
                       fmt::format("No compatible charger between {:.0f} km and ",
                                   r.charge_stops(0).distance_along_m() / 1000.0))));
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), all.size()) << ::testing::PrintToString(all);
}

TEST(IncrementalPlanLimitTest, StopsAfterSixteenStopsAtTheLastCharger) {
  // 61 nodes (44.6 km), chargers at every third node, one charge lasts 4.5 edges: each iteration
  // reaches only the next charger, and 19 would be needed.
  const GraphDef map = line_map(61);
  auto spine = load(map, chargers_every(map, 3));
  ASSERT_TRUE(spine);
  const double capacity = capacity_for_edges(*spine, 4.5);
  auto service = make_service(spine, ev());
  PlanRouteRequest request = trip(map, 0, 60);
  request.mutable_vehicle_config()->set_battery_capacity_kwh(capacity);
  request.set_initial_soc_percent(95.0);
  add_waypoint(request, map.nodes[59].lat, map.nodes[59].lon, "Beyond the limit", kWaypointVia);
  velor_testing::LogCapture log;
  const PlanRouteResponse r = service->do_plan_route_v2(request);
  expect_sound_plan(r, *spine, capacity, 95.0);
  ASSERT_EQ(r.charge_stops_size(), 16);
  EXPECT_EQ(r.legs_size(), 16);  // the last stop is the route's end
  for (int i = 0; i < 16; ++i) EXPECT_EQ(r.charge_stops(i).station_id(), 3 * (i + 1));
  const std::vector<uint32_t> nodes = nodes_of(*spine, r);
  ASSERT_EQ(nodes.size(), 49u);
  EXPECT_EQ(nodes.back(), 48u);
  EXPECT_THAT(warnings(r), ElementsAre("Charge planning hit max iterations (16); route may be incomplete"));
  EXPECT_THAT(r.via_waypoints(), IsEmpty());  // the via lies beyond the plan's end
  EXPECT_EQ(planner_events(log).back().rfind("Final plan: 35.7 km, 16 stops (0 manual + 16 auto), arrival ", 0), 0u)
      << planner_events(log).back();
}

// ---- Charge planning fails ------------------------------------------------------------------------

TEST(PlannerFallbackTest, RouteFailureInTheFirstIterationGivesThePassOneRouteWithoutStops) {
  // A charger waypoint on a motorway node: the first pass routes through that node; charge planning
  // ties the waypoint to the nearest local road node, a dead end nothing leads to.
  GraphDef map = line_map(11);
  const uint32_t m = static_cast<uint32_t>(map.nodes.size());
  map.nodes.push_back({48.003f, map.nodes[5].lon, 5000});
  EdgeDef up;
  up.source = 5;
  up.target = m;
  up.length_m = 333.0f;
  up.road_class = 0;  // motorway
  map.edges.push_back(up);
  std::swap(up.source, up.target);
  map.edges.push_back(up);
  add_dead_end(map, 48.0035, map.nodes[5].lon);
  auto spine = load(map, chargers_every(map, 3));
  ASSERT_TRUE(spine);
  auto service = make_service(spine, ev());
  PlanRouteRequest request = trip(map, 0, 10);
  request.set_initial_soc_percent(64.0);
  add_waypoint(request, map.nodes[2].lat, map.nodes[2].lon, "Via", kWaypointVia);
  add_waypoint(request, map.nodes[m].lat, map.nodes[m].lon, "Motorway charger", kWaypointCharger);
  velor_testing::LogCapture log;
  const PlanRouteResponse r = service->do_plan_route_v2(request);

  ASSERT_TRUE(r.success()) << r.message();
  EXPECT_THAT(non_finite_numbers(r), IsEmpty());
  EXPECT_THAT(nodes_of(*spine, r), ElementsAre(0, 1, 2, 3, 4, 5, m, 5, 6, 7, 8, 9, 10));
  EXPECT_THAT(r.legs(), IsEmpty());
  EXPECT_THAT(r.charge_stops(), IsEmpty());
  const double pass1_m = leg_distance(*spine, 0, 10) + 2 * 333.0;
  EXPECT_NEAR(r.total_distance_m(), pass1_m, 1e-3);
  EXPECT_EQ(r.arrival_soc_percent(), 64.0);
  ASSERT_EQ(r.soc_profile_size(), 2);
  EXPECT_EQ(r.soc_profile(0).distance_m(), 0.0);
  EXPECT_EQ(r.soc_profile(0).soc_percent(), 64.0);
  EXPECT_EQ(r.soc_profile(1).distance_m(), r.total_distance_m());
  EXPECT_EQ(r.soc_profile(1).soc_percent(), 64.0);
  ASSERT_EQ(r.via_waypoints_size(), 1);
  EXPECT_EQ(r.via_waypoints(0).label(), "Via");
  EXPECT_NEAR(r.via_waypoints(0).distance_along_m(), leg_distance(*spine, 0, 2), 1e-3);

  const std::vector<std::string> events = planner_events(log);
  ASSERT_EQ(events.size(), 3u);
  const std::string failed = "Incremental iter 1 route failed: ";
  ASSERT_EQ(events[1].rfind(failed, 0), 0u) << events[1];
  const std::string reason = events[1].substr(failed.size());
  EXPECT_FALSE(reason.empty());
  EXPECT_EQ(events[2], "Incremental planning produced no geometry; falling back to pass-1 plan");
  EXPECT_THAT(warnings(r), ElementsAre("Charge planning failed (" + reason + "); showing direct route without stops."));
}

TEST(PlannerFallbackTest, EmptySimulationInTheFirstIterationGivesThePassOneRoute) {
  // Start and destination at node 0; a charger waypoint on a motorway node beside it. The first
  // pass goes 0 → motorway node → 0; charge planning ties the waypoint to node 0 itself, so the
  // sub-route is the single node 0.
  GraphDef map = line_map(3);
  map.nodes.push_back({48.0008f, map.nodes[0].lon, 5000});
  EdgeDef up;
  up.source = 0;
  up.target = 3;
  up.length_m = 89.0f;
  up.road_class = 0;
  map.edges.push_back(up);
  std::swap(up.source, up.target);
  map.edges.push_back(up);
  auto spine = load(map, {charger_near(map, 1)});
  ASSERT_TRUE(spine);
  auto service = make_service(spine, ev());
  PlanRouteRequest request = trip(map, 0, 0);
  request.set_initial_soc_percent(40.0);
  add_waypoint(request, map.nodes[3].lat, map.nodes[3].lon, "Motorway charger", kWaypointCharger);
  const PlanRouteResponse r = service->do_plan_route_v2(request);
  ASSERT_TRUE(r.success()) << r.message();
  EXPECT_THAT(nodes_of(*spine, r), ElementsAre(0, 3, 0));
  EXPECT_THAT(warnings(r), ElementsAre("Incremental iter 1: no sim edges from sub-route; aborting charge planning",
                                       "Charge planning failed (empty sim edges in sub-route); showing direct route "
                                       "without stops."));
  EXPECT_THAT(r.legs(), IsEmpty());
  EXPECT_EQ(r.arrival_soc_percent(), 40.0);
  EXPECT_THAT(r.via_waypoints(), IsEmpty());
}

TEST(PlannerFallbackTest, RouteFailureInALaterIterationKeepsThePartFixedSoFar) {
  // The charger beside node 6 is closest to a pocket that a one-way road from node 6 enters and no
  // road leaves: the fixed route turns off to it at node 6, and the next iteration, starting in the
  // pocket, finds no route.
  GraphDef map = line_map(21);
  const uint32_t dead_end = add_dead_end(map, 48.0004, map.nodes[6].lon);
  EdgeDef in;
  in.source = 6;
  in.target = dead_end;
  in.length_m = 44.0f;
  map.edges.push_back(in);
  std::vector<ChargerRecord> chargers = chargers_every(map, 3);
  for (ChargerRecord& c : chargers)
    if (c.id == 6) c.lat = 48.0003;
  auto spine = load(map, chargers);
  ASSERT_TRUE(spine);
  auto service = make_service(spine, ev());
  PlanRouteRequest request = trip(map, 0, 20);
  request.mutable_vehicle_config()->set_battery_capacity_kwh(capacity_for_edges(*spine, 7.5));
  request.set_initial_soc_percent(95.0);
  add_waypoint(request, map.nodes[4].lat, map.nodes[4].lon, "Passed", kWaypointVia);
  add_waypoint(request, map.nodes[15].lat, map.nodes[15].lon, "Ahead", kWaypointVia);
  velor_testing::LogCapture log;
  const PlanRouteResponse r = service->do_plan_route_v2(request);
  expect_sound_plan(r, *spine, capacity_for_edges(*spine, 7.5), 95.0);
  EXPECT_THAT(nodes_of(*spine, r), ElementsAre(0, 1, 2, 3, 4, 5, 6, dead_end));
  EXPECT_THAT(stop_ids(r), ElementsAre(6));
  ASSERT_EQ(r.via_waypoints_size(), 1);
  EXPECT_EQ(r.via_waypoints(0).label(), "Passed");

  const std::vector<std::string> events = planner_events(log);
  const std::string iter2 = fmt::format(
      "Incremental iter 2: routing from (48.00040,11.06000) [node=Some({})] through 1 waypoints to dest, SOC 95.0%",
      dead_end);
  ASSERT_NE(std::find(events.begin(), events.end(), iter2), events.end()) << ::testing::PrintToString(events);
  const std::string failed = "Incremental iter 2 route failed: ";
  const auto failure = std::find_if(events.begin(), events.end(),
                                    [&](const std::string& e) { return e.rfind(failed, 0) == 0; });
  ASSERT_NE(failure, events.end());
  const std::string reason = failure->substr(failed.size());
  ASSERT_FALSE(r.warnings().empty());
  EXPECT_EQ(r.warnings(r.warnings_size() - 1),
            "Re-route failed mid-plan (" + reason + "); showing best-effort partial route. Recalculate.");
}

}  // namespace

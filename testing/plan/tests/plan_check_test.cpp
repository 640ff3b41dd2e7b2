// The plan checker on a small drawn map: each rule fires on an answer made bad on purpose, and a
// sound answer gives no finding at all.
//
// The map: a street of six nodes 0..5 running east, both ways, about 74 m apart; a dead-end side
// street from node 3 to node 6 (north); node 7 a barrier copy of node 2 (same OSM id and position)
// reached only from node 1. Charger 501 stands at node 3, charger 502 at node 6, charger 503 (a
// plug no vehicle here has) at node 4. A second copy of the map has charger 504 too, 1.1 km north
// of node 3 with a plug no vehicle here has. The rules that ask the oracle plan with a 1 kWh
// battery on the street.

#include "velor_testing/plan_check.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "velor_testing/graph_fixture.hpp"
#include "velor_router/soc_forecast.hpp"
#include "velor_testing/plan_oracle.hpp"
#include "velor_testing/plan_trips.hpp"
#include "velor_testing/plan_vehicle.hpp"
#include "velor_testing/spine_fixture.hpp"
#include "zephrun_routing/config.hpp"
#include "zephrun_routing/geo.hpp"

namespace {

using ::testing::IsEmpty;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;
using velor_router::PlanRouteRequest;
using velor_router::PlanRouteResponse;
using velor_router::spine::ChargerRecord;
using velor_router::spine::SpineRoutingContext;
using velor_testing::plan_check::Finding;
using velor_testing::plan_check::PlanCheckContext;
using velor_testing::plan_check::Rule;
using velor_testing::plan_check::VehicleLimits;
using zephrun_routing::graph::EdgeDef;
using zephrun_routing::graph::GraphDef;

// The street starts at this position; kStep of longitude at 48 degrees north is about 74 m, which
// gives the spacing between street nodes.
constexpr double kLat = 48.0;
constexpr double kLon = 11.0;
constexpr double kStep = 0.001;
// The charge level every stop in answer() charges to.
constexpr double kTarget = 90.0;
// A 74 m hop uses about 0.74 points, and the whole 372 m street about 3.7 points.
constexpr double kSocPerMetre = 0.01;  // percentage points used per metre driven
// Station ids, matching the chargers placed in SetUpTestSuite.
constexpr int64_t kChargerOnStreet = 501;
constexpr int64_t kChargerOnSideStreet = 502;
constexpr int64_t kChargerWrongPlug = 503;
constexpr int64_t kChargerFarNorth = 504;
// Warning texts the answers carry, used where the checker must find a drop or a dip explained.
const std::string kMaxIterations = "Charge planning hit max iterations (16); route may be incomplete";
// The street is 372 m long: 0 km in whole km.
const std::string kNoCharger = "No compatible charger between 0 km and 0 km; cannot plan charge stop";
// Builds the no-charger warning for a stretch given in whole km of the route, so tests can state
// ranges that do or do not fit the route.
std::string no_charger_between(int from_km, int to_km) {
  return fmt::format("No compatible charger between {} km and {} km; cannot plan charge stop", from_km, to_km);
}
// The reserve-breach warning, used wherever the answer's charge falls below zero.
const std::string kCannotComplete = "Arrival SOC -3.0% is below the reserve: the trip cannot be completed";

// Nodes 0 to 5 lie at kLat with OSM ids 1000+i; node 6 is one step north of node 3 with id 1006.
// Node 7 repeats node 2's record entirely, including id 1002.
GraphDef street() {
  GraphDef def;
  for (int i = 0; i < 6; ++i)
    def.nodes.push_back({static_cast<float>(kLat), static_cast<float>(kLon + i * kStep), 1000 + i});
  def.nodes.push_back({static_cast<float>(kLat + kStep), static_cast<float>(kLon + 3 * kStep), 1006});
  def.nodes.push_back(def.nodes[2]);  // node 7: the barrier copy of node 2
  // Each call adds one edge in each direction, with a length equal to the haversine distance
  // between the two nodes.
  auto link = [&def](uint32_t a, uint32_t b) {
    const auto& na = def.nodes[a];
    const auto& nb = def.nodes[b];
    const auto m = static_cast<float>(zephrun_routing::geo::haversine_m(na.lat, na.lon, nb.lat, nb.lon));
    EdgeDef e;
    e.source = a;
    e.target = b;
    e.length_m = m;
    def.edges.push_back(e);
    e.source = b;
    e.target = a;
    def.edges.push_back(e);
  };
  link(1, 7);  // listed before 1-2: the copy is node 1's first neighbour with that id
  // Joins each street node to the next, giving five 74 m edges from node 0 to node 5.
  for (uint32_t i = 0; i + 1 < 6; ++i) link(i, i + 1);
  link(3, 6);
  return def;
}

// All test chargers get 50 kW; plugs is a comma-separated list compared against the vehicle's plug
// types.
ChargerRecord charger(int64_t id, double lat, double lon, const char* plugs) {
  ChargerRecord c;
  c.id = id;
  c.lat = lat;
  c.lon = lon;
  c.power_kw = 50.0f;
  c.plug_types = plugs;
  return c;
}

class PlanCheck : public ::testing::Test {
 protected:
  // Builds the maps, check contexts and oracle vehicle once per suite. They are held by raw
  // pointers and deleted in TearDownTestSuite.
  static void SetUpTestSuite() {
    // One cluster over the street: the checker reads the graph alone, the overlay only has to load.
    auto loaded =
        velor_testing::load_spine_context(street(), {{static_cast<float>(kLat), static_cast<float>(kLon), {0, 5}}});
    // A load failure stops the setup here and prints the error.
    ASSERT_TRUE(loaded) << loaded.error().alternate();
    map_ = new SpineRoutingContext(std::move(loaded).value());
    // Each charger sits exactly on a node's coordinates: 501 on node 3, 502 on node 6, 503 on node
    // 4.
    map_->chargers = {charger(kChargerOnStreet, kLat, kLon + 3 * kStep, "type2,ccs"),
                      charger(kChargerOnSideStreet, kLat + kStep, kLon + 3 * kStep, "ccs"),
                      charger(kChargerWrongPlug, kLat, kLon + 4 * kStep, "chademo")};
    context_ = new PlanCheckContext(*map_);

    // The second map is loaded separately, so adding charger 504 leaves map_ and context_
    // unchanged.
    auto wide = velor_testing::load_spine_context(street(), {{static_cast<float>(kLat), static_cast<float>(kLon), {0, 5}}});
    ASSERT_TRUE(wide) << wide.error().alternate();
    wide_map_ = new SpineRoutingContext(std::move(wide).value());
    wide_map_->chargers = map_->chargers;
    // Ten steps north is 0.01 degrees of latitude, about 1.1 km from node 3.
    wide_map_->chargers.push_back(charger(kChargerFarNorth, kLat + 10 * kStep, kLon + 3 * kStep, "chademo"));
    wide_context_ = new PlanCheckContext(*wide_map_);

    // The vehicle of vehicle(), with a 1 kWh battery and the default energy model, and its oracle.
    velor_router::grpc_service::VehicleChargeInfo info;
    // A 1 kWh battery makes the street's few hundred metres a noticeable share of the charge, so
    // the oracle's reachability cases stay small.
    info.battery_capacity_kwh = 1.0f;
    info.min_charge_kwh = 0.1f;
    info.charge_target_pct = 0.9f;
    info.max_charge_power_kw = 40.0f;
    // Same plugs as vehicle(), so chargers 501 and 502 are compatible and 503 and 504 are not.
    info.plug_types = {"ccs", "type2"};
    // Aliasing constructor with an empty owner: the pointer refers to map_ without owning it, so
    // map_ is freed only in TearDownTestSuite.
    const std::shared_ptr<const SpineRoutingContext> unowned(std::shared_ptr<void>{}, map_);
    oracle_vehicle_ = new velor_testing::plan_check::PlanVehicle(velor_testing::plan_check::plan_vehicle_from(
        "street", unowned, zephrun_routing::profile::EvProfile::from_config(zephrun_routing::config::EvConfig{}),
        info, {}));
  }
  static void TearDownTestSuite() {
    // The oracle vehicle and the contexts are deleted before the maps they were built over.
    delete oracle_vehicle_;
    delete wide_context_;
    delete wide_map_;
    delete context_;
    delete map_;
  }

  static const zephrun_routing::graph::MappedGraph& graph() { return map_->graph; }

  // Returns the length of the first edge from a to b, or 0 when no such edge exists. A route that
  // skips a node therefore adds no distance for that hop in along().
  static double hop_m(uint32_t a, uint32_t b) {
    const auto range = graph().out_edge_range(a);
    for (uint32_t e = range.begin; e < range.end; ++e)
      if (graph().edge_target(e) == b) return graph().edge(e).length_m;
    return 0.0;
  }

  // Distance driven to each route position.
  static std::vector<double> along(const std::vector<uint32_t>& route) {
    std::vector<double> out(route.size(), 0.0);
    // For kStreet this gives about 0, 74, 149, 223, 298 and 372 m.
    for (size_t i = 1; i < route.size(); ++i) out[i] = out[i - 1] + hop_m(route[i - 1], route[i]);
    return out;
  }

  struct StopAt {
    size_t position;  // route position whose distance the stop is listed at
    int64_t charger;
  };
  struct ViaAt {
    uint32_t node;  // the waypoint stands on this node
    double distance_m;
  };

  // A self-consistent answer: polyline and OSM ids of the route, one SOC sample per node going
  // down kSocPerMetre per metre, a charge to kTarget at every stop, totals from the edges.
  static PlanRouteResponse answer(const std::vector<uint32_t>& route, double start_soc,
                                  const std::vector<StopAt>& stops = {}, const std::vector<ViaAt>& vias = {},
                                  const std::vector<std::string>& warnings = {}) {
    // Starts from an answer that passes every rule; tests then break one part of it on purpose.
    PlanRouteResponse r;
    r.set_success(true);
    r.set_message("ok");
    const std::vector<double> d = along(route);
    double soc = start_soc;
    size_t next_stop = 0;
    for (size_t i = 0; i < route.size(); ++i) {
      const auto [lat, lon] = graph().node_lat_lon(route[i]);
      auto* p = r.add_route_polyline();
      p->set_latitude(lat);
      p->set_longitude(lon);
      r.add_osm_node_ids(graph().node_osm_id(route[i]));
      // The charge drops by the hop's metres times kSocPerMetre, e.g. 74 m lowers it by about 0.74
      // points.
      if (i > 0) soc -= (d[i] - d[i - 1]) * kSocPerMetre;
      auto* sample = r.add_soc_profile();
      sample->set_distance_m(d[i]);
      sample->set_soc_percent(soc);
      // A while loop rather than an if, so several stops listed at one position (as in "one
      // charger listed twice") each get their own entry.
      while (next_stop < stops.size() && stops[next_stop].position == i) {
        auto* stop = r.add_charge_stops();
        stop->set_station_id(stops[next_stop].charger);
        stop->set_distance_along_m(d[i]);
        stop->set_arrival_soc_percent(soc);
        stop->set_departure_soc_percent(kTarget);
        // Each stop adds an arrival sample and a departure sample at the same distance, after the
        // node's own sample.
        auto* arrival = r.add_soc_profile();
        arrival->set_distance_m(d[i]);
        arrival->set_soc_percent(soc);
        soc = kTarget;
        auto* departure = r.add_soc_profile();
        departure->set_distance_m(d[i]);
        departure->set_soc_percent(soc);
        // The sample at the node itself stays before the charge.
        ++next_stop;
      }
    }
    // Assumes a non-empty route; d.back() is the sum of the hop lengths.
    r.set_total_distance_m(d.back());
    r.set_arrival_soc_percent(soc);
    for (const ViaAt& v : vias) {
      auto* via = r.add_via_waypoints();
      const auto [lat, lon] = graph().node_lat_lon(v.node);
      // The label is taken after the add, so it counts from 1 and matches the labels request()
      // gives.
      via->set_label("waypoint " + std::to_string(r.via_waypoints_size()));
      via->set_latitude(lat);
      via->set_longitude(lon);
      via->set_distance_along_m(v.distance_m);
    }
    for (const std::string& w : warnings) r.add_warnings(w);
    return r;
  }

  // Waypoints are placed exactly on node coordinates. In these tests type 0 is a via and type 1 a
  // charger waypoint; start and destination are left unset.
  static PlanRouteRequest request(const std::vector<std::pair<uint32_t, int>>& waypoints = {}) {
    PlanRouteRequest q;
    for (const auto& [node, type] : waypoints) {
      auto* w = q.add_waypoints();
      const auto [lat, lon] = graph().node_lat_lon(node);
      w->set_latitude(lat);
      w->set_longitude(lon);
      w->set_label("waypoint " + std::to_string(q.waypoints_size()));
      w->set_type(static_cast<velor_router::WaypointType>(type));
    }
    return q;
  }

  // A request through one charger waypoint at a position off the street's nodes.
  static PlanRouteRequest charger_waypoint_at(double lat, double lon) {
    PlanRouteRequest q;
    auto* w = q.add_waypoints();
    w->set_latitude(lat);
    w->set_longitude(lon);
    w->set_type(static_cast<velor_router::WaypointType>(1));
    return q;
  }

  // 10 % reserve, plugs ccs and type2, 40 kW, and a 90 % target (the field the low-target test
  // overrides).
  static VehicleLimits vehicle() { return VehicleLimits{10.0, {"ccs", "type2"}, 40.0f, 90.0}; }

  // Removes duplicates and keeps first-seen order. With faults_only, non-fault findings such as
  // stop_uturn or below_reserve_feasible are left out.
  static std::vector<Rule> rules(const std::vector<Finding>& findings, bool faults_only = true) {
    std::vector<Rule> out;
    for (const Finding& f : findings)
      if ((!faults_only || velor_testing::plan_check::is_fault(f.rule)) &&
          std::find(out.begin(), out.end(), f.rule) == out.end())
        out.push_back(f.rule);
    return out;
  }

  // One line per finding, printed when an expectation fails.
  static std::string describe(const std::vector<Finding>& findings) {
    std::string out;
    for (const Finding& f : findings)
      out += std::string(velor_testing::plan_check::rule_name(f.rule)) + ": " + f.detail + "\n";
    return out;
  }

  // A trip along the street from node `from` to node `to`, starting with enough charge for
  // `edges` of the street's edges (74 m each) with the oracle's vehicle.
  static PlanRouteRequest street_trip(uint32_t from, uint32_t to, double edges) {
    PlanRouteRequest q;
    const auto [flat, flon] = graph().node_lat_lon(from);
    const auto [tlat, tlon] = graph().node_lat_lon(to);
    q.mutable_current_position()->set_latitude(flat);
    q.mutable_current_position()->set_longitude(flon);
    q.mutable_destination()->set_latitude(tlat);
    q.mutable_destination()->set_longitude(tlon);
    const std::vector<uint32_t> hop = {0, 1};
    const auto sim = velor_router::soc_forecast::build_sim_edges(graph(), hop, *oracle_vehicle_->service->profile);
    q.set_initial_soc_percent(edges * sim.at(0).energy_wh / 1000.0 * 100.0);
    return q;
  }

  // Takes the answer by value and marks the stop at this index as user-requested.
  static PlanRouteResponse requested(PlanRouteResponse r, int stop) {
    r.mutable_charge_stops(stop)->set_is_user_requested(true);
    return r;
  }

  static inline SpineRoutingContext* map_ = nullptr;
  static inline PlanCheckContext* context_ = nullptr;
  static inline SpineRoutingContext* wide_map_ = nullptr;       // with charger 504
  static inline PlanCheckContext* wide_context_ = nullptr;
  static inline velor_testing::plan_check::PlanVehicle* oracle_vehicle_ = nullptr;
};

// The street end to end, with no turn.
const std::vector<uint32_t> kStreet = {0, 1, 2, 3, 4, 5};
// To the street's end and back to node 3.
const std::vector<uint32_t> kOutAndBack = {0, 1, 2, 3, 4, 5, 4, 3};
// Along the street with two trips up the side street.
const std::vector<uint32_t> kTour = {0, 1, 2, 3, 6, 3, 6, 3, 4, 5};
// Seven times along the street, turning at its dead ends: 2.6 km. Position 23 is node 3 on the
// fifth time, at 1.7 km.
const std::vector<uint32_t> kBackAndForth = {0, 1, 2, 3, 4, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 4, 3,
                                             2, 1, 0, 1, 2, 3, 4, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5};

// No oracle is passed, so the rules that need a reference plan are not judged here.
TEST_F(PlanCheck, SoundAnswersGiveNoFinding) {
  struct Case {
    std::string name;
    PlanRouteRequest request;
    PlanRouteResponse answer;
  };
  // The distance at route position 4, about 298 m, where the via on node 4 is passed.
  const double via_at_4 = along(kStreet)[4];
  const std::vector<Case> cases = {
      {"plain drive", request(), answer(kStreet, 50.0)},
      {"stop on the street", request(), answer(kStreet, 50.0, {{3, kChargerOnStreet}})},
      {"via passed", request({{4, 0}}), answer(kStreet, 50.0, {}, {{4, via_at_4}})},
      {"charger waypoint taken as a stop", request({{6, 1}}),
       answer({0, 1, 2, 3, 6, 3, 4, 5}, 50.0, {{4, kChargerOnSideStreet}})},
      {"charger waypoint passed with the battery empty", request({{3, 1}}),
       answer(kStreet, 1.0, {}, {}, {kCannotComplete})},
      {"requested stop at the waypoint's charger", request({{6, 1}}),
       requested(answer({0, 1, 2, 3, 6, 3, 4, 5}, 50.0, {{4, kChargerOnSideStreet}}), 0)},
      {"dropped via explained", request({{4, 0}}), answer(kStreet, 50.0, {}, {}, {kMaxIterations})},
      {"dip before any charger, warned", request(), answer(kStreet, 12.0, {}, {}, {kNoCharger})},
      {"below zero, warned", request(), answer(kStreet, 1.0, {}, {}, {kCannotComplete})},
      {"turn back at a dead end", request(), answer({0, 1, 2, 3, 6, 3, 2}, 50.0)},
      {"back to a charger the user asked for", request({{3, 1}}),
       requested(answer(kTour, 50.0, {{3, kChargerOnStreet}, {4, kChargerOnSideStreet}, {5, kChargerOnStreet}}), 2)},
      {"charger waypoint after a via, its charger passed only before the via with charge left",
       request({{5, 0}, {3, 1}}),
       answer(kOutAndBack, 5.0, {}, {{5, along(kOutAndBack)[5]}}, {kCannotComplete})},
      {"no charger after the last stop, in km of the whole route", request(),
       answer(kBackAndForth, 50.0, {{23, kChargerOnStreet}}, {}, {no_charger_between(2, 3)})},
      {"back to a charger after a via", request({{6, 0}}),
       answer(kTour, 50.0, {{3, kChargerOnStreet}, {4, kChargerOnSideStreet}, {5, kChargerOnStreet}},
              {{6, along(kTour)[4]}})},
  };
  for (const Case& c : cases) {
    const auto findings = velor_testing::plan_check::check_plan(*context_, vehicle(), c.request, c.answer);
    // Only fault rules count; informational findings may appear without failing the case.
    EXPECT_THAT(rules(findings), IsEmpty()) << c.name << "\n" << describe(findings);
  }
}

TEST_F(PlanCheck, ADipThatChargingBeforeCouldNotHaveLiftedIsNoFault) {
  // From 13 %, the charger on the street is passed above the 10 % reserve and the dip follows.
  // Charging to a target of 10 % there (no more than the charge on arrival) would not have kept the
  // dip above the reserve.
  VehicleLimits low_target = vehicle();
  // A target equal to the reserve.
  low_target.target_percent = 10.0;
  // From 13 % the car reaches charger 501 at node 3, about 223 m in, with about 10.8 % left. It
  // ends near 9.3 %, below the 10 % reserve. Charging to 10 % at node 3 would add nothing, so only
  // the 90 % target turns the dip into a fault.
  const PlanRouteResponse r = answer(kStreet, 13.0, {}, {}, {kNoCharger});
  EXPECT_THAT(rules(velor_testing::plan_check::check_plan(*context_, low_target, request(), r)), IsEmpty());
  EXPECT_THAT(rules(velor_testing::plan_check::check_plan(*context_, vehicle(), request(), r)),
              ElementsAre(Rule::reserve_dip_with_charger));
}

TEST_F(PlanCheck, EachRuleFiresOnItsFault) {
  struct Case {
    std::string name;
    PlanRouteRequest request;
    std::function<PlanRouteResponse()> answer;
    std::vector<Rule> expected;
    // By default a case uses the street map and vehicle(); the far-charger case overrides the
    // context.
    VehicleLimits limits = vehicle();
    const PlanCheckContext* context = context_;
  };
  const std::vector<double> d = along(kStreet);
  // "chademo_x" matches no charger's plugs, so no charger is compatible and every dip counts as a
  // dip without a charger.
  const VehicleLimits chademo_only{10.0, {"chademo_x"}, std::nullopt, 90.0};
  const std::vector<Case> cases = {
      {"route skips a node",
       request(),
       [] {
         // Nodes 1 and 3 have no edge between them, so the route jumps.
         return answer({0, 1, 3, 4, 5}, 50.0);
       },
       {Rule::route_jump}},
      {"stop listed at the wrong place",
       request(),
       [] {
         auto r = answer(kStreet, 50.0, {{3, kChargerOnStreet}});
         // Moving the stop 150 m back puts it near node 1, away from charger 501, and off its SOC
         // samples.
         r.mutable_charge_stops(0)->set_distance_along_m(r.charge_stops(0).distance_along_m() - 150.0);
         return r;
       },
       {Rule::stop_off_route, Rule::profile_mismatch}},
      {"stop at a charger the route never reaches",
       request(),
       [] {
         // Charger 502 stands on node 6, which kStreet never visits.
         return answer(kStreet, 50.0, {{3, kChargerOnSideStreet}});
       },
       {Rule::stop_off_route}},
      {"stops out of order",
       request(),
       [] {
         auto r = answer({0, 1, 2, 3, 6, 3, 4, 5}, 50.0, {{3, kChargerOnStreet}, {4, kChargerOnSideStreet}});
         // After the swap, the listed stops no longer rise in distance.
         r.mutable_charge_stops()->SwapElements(0, 1);
         return r;
       },
       {Rule::stop_order}},
      {"one charger listed twice",
       request(),
       [] {
         // Two stops at the same position and charger.
         return answer(kStreet, 50.0, {{3, kChargerOnStreet}, {3, kChargerOnStreet}});
       },
       {Rule::stop_twice}},
      {"via listed where the route is not",
       request({{4, 0}}),
       [&] {
         // The via stands on node 4 but is listed at node 1's distance.
         return answer(kStreet, 50.0, {}, {{4, d[1]}});
       },
       {Rule::via_not_passed}},
      {"via listed beyond the end",
       request({{5, 0}}),
       [&] {
         // 50 m past the route's total distance.
         return answer(kStreet, 50.0, {}, {{5, d[5] + 50.0}});
       },
       {Rule::via_beyond_end}},
      {"via left out", request({{4, 0}}), [] { return answer(kStreet, 50.0); }, {Rule::via_dropped}},
      {"charger waypoint passed with charge left, no stop",
       request({{3, 1}}),
       [] { return answer(kStreet, 50.0); },
       {Rule::requested_stop_dropped}},
      {"charger waypoint after a via, reached after it with charge left, no stop",
       request({{5, 0}, {3, 1}}),
       [] { return answer(kOutAndBack, 50.0, {}, {{5, along(kOutAndBack)[5]}}); },
       {Rule::requested_stop_dropped}},
      {"stops at A, B and A again within 3 km",
       request(),
       [] {
         // Charger 501, then 502, then 501 again, all within a few hundred metres.
         return answer(kTour, 50.0, {{3, kChargerOnStreet}, {4, kChargerOnSideStreet}, {5, kChargerOnStreet}});
       },
       {Rule::shuttle}},
      {"three stops at one charger",
       request(),
       [] {
         // Three stops at charger 501 on the tour's three visits to node 3.
         return answer(kTour, 50.0, {{3, kChargerOnStreet}, {5, kChargerOnStreet}, {7, kChargerOnStreet}});
       },
       {Rule::shuttle}},
      {"requested stop at another charger than the waypoint's",
       charger_waypoint_at(kLat + 10 * kStep, kLon + 3 * kStep),
       [] { return requested(answer({0, 1, 2, 3, 6, 3, 4, 5}, 50.0, {{3, kChargerOnStreet}}), 0); },
       {Rule::requested_stop_far},
       vehicle(),
       wide_context_},
      {"requested stop for a waypoint with no charger near it",
       charger_waypoint_at(kLat - 0.0054, kLon + 3 * kStep),  // 600 m south of node 3 and charger 501
       [] { return requested(answer(kStreet, 50.0, {{3, kChargerOnStreet}}), 0); },
       {Rule::requested_stop_far}},
      {"charger waypoint neither stop nor passed",
       request({{6, 1}}),
       [] { return answer(kStreet, 50.0); },
       {Rule::charger_waypoint_missed}},
      {"dip below the reserve after a charger",
       request(),
       [] { return answer(kStreet, 13.0, {}, {}, {kNoCharger}); },
       {Rule::reserve_dip_with_charger}},
      {"dip below the reserve without a warning",
       request(),
       [] { return answer(kStreet, 12.0); },
       {Rule::reserve_dip_unwarned},
       chademo_only},
      {"below zero with a reserve warning only",
       request(),
       [] { return answer(kStreet, 1.0, {}, {}, {kNoCharger}); },
       {Rule::below_zero_unwarned},
       chademo_only},
      {"one warning given twice",
       request(),
       [] { return answer(kStreet, 50.0, {}, {}, {kNoCharger, kCannotComplete, kNoCharger}); },
       {Rule::warning_repeated}},
      {"no charger up to a km beyond the route's end",
       request(),
       [] { return answer(kStreet, 50.0, {}, {}, {no_charger_between(0, 2)}); },
       {Rule::warning_distance_off}},
      {"no charger in a stretch that runs backwards",
       request(),
       [] { return answer(kBackAndForth, 50.0, {}, {}, {no_charger_between(2, 1)}); },
       {Rule::warning_distance_off}},
      {"no charger from a km before the stop ahead of the stretch (counted from the stop)",
       request(),
       [] { return answer(kBackAndForth, 50.0, {{23, kChargerOnStreet}}, {}, {no_charger_between(0, 3)}); },
       {Rule::warning_distance_off}},
      {"turn back in the middle of the street",
       request(),
       [] {
         // Node 4 is neither a dead end, a junction nor a stop, so turning back there is a
         // mid-road U-turn.
         return answer({2, 3, 4, 3, 2}, 50.0);
       },
       {Rule::mid_road_uturn}},
      {"total distance off",
       request(),
       [] {
         auto r = answer(kStreet, 50.0);
         // The total no longer equals the sum of the edges.
         r.set_total_distance_m(r.total_distance_m() + 10.0);
         return r;
       },
       {Rule::profile_mismatch}},
      {"stop's arrival differs from the profile",
       request(),
       [] {
         auto r = answer(kStreet, 50.0, {{3, kChargerOnStreet}});
         // The stop's arrival no longer matches the SOC profile sample at that position.
         r.mutable_charge_stops(0)->set_arrival_soc_percent(r.charge_stops(0).arrival_soc_percent() + 0.5);
         return r;
       },
       {Rule::profile_mismatch}},
  };
  // Each answer is built here, inside the loop; the lambdas that capture d by reference run while
  // d is still alive.
  for (const Case& c : cases) {
    const auto findings = velor_testing::plan_check::check_plan(*c.context, c.limits, c.request, c.answer());
    EXPECT_THAT(rules(findings), UnorderedElementsAreArray(c.expected)) << c.name << "\n" << describe(findings);
  }
}

TEST_F(PlanCheck, GivingUpOrRunningEmptyWhereStopsCompleteTheTripIsAFault) {
  // From node 0 to node 5 with charge for 3.5 edges: only a stop at charger 501 (node 3) completes
  // the trip. With charge for one edge, no charger is in reach.
  const PlanRouteRequest needs_a_stop = street_trip(0, 5, 3.5);
  // One edge reaches only node 1, short of charger 501 at node 3, so no plan can complete the
  // trip.
  const PlanRouteRequest hopeless = street_trip(0, 5, 1.0);
  PlanRouteRequest unroutable = needs_a_stop;
  // One degree of latitude is about 111 km, far from any road on this map.
  unroutable.mutable_destination()->set_latitude(kLat + 1.0);  // 111 km north, no road near
  // Builds a failed answer with only a message.
  auto failed = [](std::string message) {
    PlanRouteResponse r;
    r.set_success(false);
    r.set_message(std::move(message));
    return r;
  };
  struct Case {
    std::string name;
    PlanRouteRequest request;
    PlanRouteResponse answer;
    std::vector<Rule> expected;
  };
  const std::vector<Case> cases = {
      {"ran empty", needs_a_stop, answer(kStreet, 2.0, {}, {}, {kCannotComplete}), {Rule::gave_up_feasible}},
      // Cut at the plan's 16-stop limit: a fault only where stops that keep the reserve complete the trip
      // (a plan may not dip below the reserve where charging earlier keeps it).
      {"cut at the iteration limit, stops keeping the reserve in reach", street_trip(0, 5, 10.5),
       answer(kStreet, 50.0, {}, {}, {kMaxIterations}), {Rule::gave_up_feasible}},
      {"cut at the iteration limit, only stops below the reserve complete it", needs_a_stop,
       answer(kStreet, 50.0, {}, {}, {kMaxIterations}), {}},
      {"ends short of the destination", needs_a_stop, answer({0, 1, 2, 3}, 50.0), {Rule::gave_up_feasible}},
      {"failed", needs_a_stop, failed("cannot plan"), {Rule::gave_up_feasible}},
      {"ran empty with no charger in reach", hopeless, answer(kStreet, 2.0, {}, {}, {kCannotComplete}), {}},
      {"failed where no route leads", unroutable, failed("no route"), {}},
      {"complete with the stop", needs_a_stop, answer(kStreet, 50.0, {{3, kChargerOnStreet}}), {}},
  };
  for (const Case& c : cases) {
    // The oracle plans the same request with the 1 kWh vehicle, which decides whether giving up
    // was avoidable.
    const auto findings = velor_testing::plan_check::check_plan(*context_, vehicle(), c.request, c.answer,
                                                                oracle_vehicle_->oracle.get());
    EXPECT_THAT(rules(findings), UnorderedElementsAreArray(c.expected)) << c.name << "\n" << describe(findings);
    // Without an oracle the rule is not judged.
    EXPECT_THAT(rules(velor_testing::plan_check::check_plan(*context_, vehicle(), c.request, c.answer)), IsEmpty())
        << c.name;
  }
}

// below_reserve_feasible is a counted finding but not a fault, so it shows up only with
// faults_only set to false.
TEST_F(PlanCheck, BelowTheReserveWhereStopsKeepItIsCounted) {
  // The answer dips below the 10 % reserve before any charger; the trip itself keeps it without a
  // stop when it starts with charge for 30 edges, and cannot when it starts below the reserve.
  const PlanRouteResponse dip = answer(kStreet, 12.0, {}, {}, {kNoCharger});
  const auto* oracle = oracle_vehicle_->oracle.get();
  // Thirty edges of charge is far more than the street's five, so the trip keeps the reserve
  // without any stop.
  const auto keeps = velor_testing::plan_check::check_plan(*context_, vehicle(), street_trip(0, 5, 30.0), dip, oracle);
  EXPECT_THAT(rules(keeps), IsEmpty()) << describe(keeps);
  EXPECT_THAT(rules(keeps, false), ElementsAre(Rule::below_reserve_feasible)) << describe(keeps);
  // Five edges of charge on a 1 kWh battery starts below the 10 % reserve, so the oracle cannot
  // keep it and nothing is counted.
  const auto cannot = velor_testing::plan_check::check_plan(*context_, vehicle(), street_trip(0, 5, 5.0), dip, oracle);
  EXPECT_THAT(rules(cannot, false), IsEmpty()) << describe(cannot);
}

TEST_F(PlanCheck, TurningBackAtTheStopsRoadNodeOrAtAJunctionIsNoFault) {
  // The route turns back at node 4, where the stop at charger 503 is listed; this is recorded as
  // stop_uturn.
  const auto at_stop = velor_testing::plan_check::check_plan(
      *context_, vehicle(), request(), answer({0, 1, 2, 3, 4, 3, 2}, 50.0, {{4, kChargerWrongPlug}}));
  EXPECT_THAT(rules(at_stop), IsEmpty()) << describe(at_stop);
  EXPECT_THAT(rules(at_stop, false), UnorderedElementsAreArray({Rule::stop_uturn})) << describe(at_stop);
  // Node 3 joins the street's two halves and the side street.
  const auto at_junction =
      velor_testing::plan_check::check_plan(*context_, vehicle(), request(), answer({0, 1, 2, 3, 2, 1}, 50.0));
  EXPECT_THAT(rules(at_junction), IsEmpty()) << describe(at_junction);
  EXPECT_THAT(rules(at_junction, false), UnorderedElementsAreArray({Rule::junction_uturn})) << describe(at_junction);
}

TEST_F(PlanCheck, AFailedAnswerIsNotJudged) {
  // The route jumps, the charge starts at -5 % and the via on node 4 is never passed, yet the
  // failed answer yields no finding at all.
  PlanRouteResponse r = answer({0, 1, 3}, -5.0);
  r.set_success(false);
  EXPECT_THAT(velor_testing::plan_check::check_plan(*context_, vehicle(), request({{4, 0}}), r), IsEmpty());
}

TEST_F(PlanCheck, RouteThroughUnknownNodesIsAJump) {
  PlanRouteResponse r = answer(kStreet, 50.0);
  // Id 999999 belongs to no node, so position 2 cannot be matched to the graph.
  r.set_osm_node_ids(2, 999999);
  const auto findings = velor_testing::plan_check::check_plan(*context_, vehicle(), request(), r);
  EXPECT_THAT(rules(findings), testing::Contains(Rule::route_jump)) << describe(findings);
}

// ---- The trips the checks run on ------------------------------------------------------------

using velor_testing::plan_trips::TripKind;

TEST_F(PlanCheck, TripsAreReplayableByIndexAndShareTheirPlacesAcrossVehicles) {
  // Two drawers that differ only in their seed.
  const velor_testing::plan_trips::TripDrawer drawer(*map_, 7);
  const velor_testing::plan_trips::TripDrawer other_seed(*map_, 8);
  const velor_testing::plan_trips::TripOptions example{5.0, 30.0}, stress{10.0, 100.0};
  bool seeds_differ = false;
  for (uint64_t i = 0; i < 40; ++i) {
    const auto a = drawer.draw(i, example);
    // Drawing the same index twice gives byte-identical requests, because Draw seeds its generator
    // from the seed and the index alone.
    EXPECT_EQ(a.request.SerializeAsString(), drawer.draw(i, example).request.SerializeAsString()) << i;
    auto b = drawer.draw(i, stress).request;
    EXPECT_GE(b.initial_soc_percent(), stress.min_soc_percent) << i;
    EXPECT_LE(b.initial_soc_percent(), stress.max_soc_percent) << i;
    if (a.kind == TripKind::long_itinerary) {
      // A long itinerary starts at the top of the range, regardless of the SOC drawn.
      EXPECT_EQ(b.initial_soc_percent(), stress.max_soc_percent) << i;
    }
    b.set_initial_soc_percent(a.request.initial_soc_percent());
    // The SOC is drawn last, so once it is overwritten, two ranges give the same request bytes:
    // places do not depend on the range.
    EXPECT_EQ(a.request.SerializeAsString(), b.SerializeAsString()) << i;
    // At least one of the 40 trips must change when the seed changes.
    seeds_differ |= a.request.SerializeAsString() != other_seed.draw(i, example).request.SerializeAsString();
  }
  EXPECT_TRUE(seeds_differ);
}

TEST_F(PlanCheck, TripsOfEachKindHaveTheirShape) {
  const velor_testing::plan_trips::TripDrawer drawer(*map_, 11);
  // Exact comparison works because charger() returns a charger's coordinates without moving them.
  auto is_charger = [](double lat, double lon) {
    return std::any_of(map_->chargers.begin(), map_->chargers.end(),
                       [&](const ChargerRecord& c) { return c.lat == lat && c.lon == lon; });
  };
  // Every place is at most 200 m from a node of the street.
  auto near_node = [](double lat, double lon) {
    double best = 1e9;
    for (uint32_t n = 0; n < graph().node_count(); ++n) {
      const auto [nlat, nlon] = graph().node_lat_lon(n);
      best = std::min(best, zephrun_routing::geo::haversine_m(nlat, nlon, lat, lon));
    }
    // Allows 1 m over the 200 m that Draw::moved shifts a place at most.
    return best <= 201.0;
  };
  std::vector<TripKind> seen;
  // Twenty indices cover kPattern once. The map has chargers, so the charger kinds are kept and
  // every kind appears.
  for (uint64_t i = 0; i < 20; ++i) {
    const auto trip = drawer.draw(i, {5.0, 30.0});
    const auto& r = trip.request;
    seen.push_back(trip.kind);
    const std::string name(velor_testing::plan_trips::trip_kind_name(trip.kind));
    // Exact equality holds for round trips because their destination is a copy of the origin.
    const bool round = r.current_position().latitude() == r.destination().latitude() &&
                       r.current_position().longitude() == r.destination().longitude();
    int chargers = 0;
    for (const auto& w : r.waypoints()) {
      EXPECT_TRUE(near_node(w.latitude(), w.longitude())) << name;
      if (static_cast<int>(w.type()) == 1) {
        ++chargers;
        EXPECT_TRUE(is_charger(w.latitude(), w.longitude())) << name;
      }
    }
    EXPECT_TRUE(near_node(r.current_position().latitude(), r.current_position().longitude())) << name;
    switch (trip.kind) {
      case TripKind::a_to_b: EXPECT_EQ(r.waypoints_size(), 0); break;
      case TripKind::round_trip:
        EXPECT_TRUE(round);
        EXPECT_EQ(r.waypoints_size(), 1);
        break;
      case TripKind::loop_three_vias:
        EXPECT_TRUE(round);
        EXPECT_EQ(r.waypoints_size(), 3);
        EXPECT_EQ(chargers, 0);
        break;
      case TripKind::charger_waypoints:
        EXPECT_GE(chargers, 1);
        EXPECT_LE(chargers, 2);
        break;
      case TripKind::charger_destination: {
        ASSERT_GE(r.waypoints_size(), 1);
        // A charger destination adds its charger as the last waypoint and uses the same place as
        // destination.
        const auto& last = r.waypoints(r.waypoints_size() - 1);
        EXPECT_EQ(static_cast<int>(last.type()), 1);
        EXPECT_EQ(last.latitude(), r.destination().latitude());
        EXPECT_EQ(last.longitude(), r.destination().longitude());
        break;
      }
      case TripKind::long_itinerary:
        EXPECT_GE(r.waypoints_size(), 20);
        EXPECT_LE(r.waypoints_size(), 60);
        // Long-itinerary stops are via waypoints placed near chargers, not charger waypoints.
        EXPECT_EQ(chargers, 0);
        break;
    }
  }
  for (TripKind k : {TripKind::a_to_b, TripKind::round_trip, TripKind::loop_three_vias, TripKind::charger_waypoints,
                     TripKind::charger_destination, TripKind::long_itinerary})
    EXPECT_NE(std::find(seen.begin(), seen.end(), k), seen.end()) << velor_testing::plan_trips::trip_kind_name(k);
}

TEST_F(PlanCheck, TripsPrintAsPlanRouteCommands) {
  PlanRouteRequest r = request({{4, 0}, {6, 1}});
  r.mutable_current_position()->set_latitude(48.5);
  r.mutable_current_position()->set_longitude(11.25);
  r.mutable_destination()->set_latitude(48.0);
  r.mutable_destination()->set_longitude(11.0);
  r.set_initial_soc_percent(12.5);
  const auto [lat4, lon4] = graph().node_lat_lon(4);
  const auto [lat6, lon6] = graph().node_lat_lon(6);
  // Whole numbers print without a fraction, so 48.0 becomes "48". The node coordinates are floats
  // widened to double, matching how the request stores them.
  EXPECT_EQ(velor_testing::plan_trips::plan_route_command(r),
            "scripts/plan-route.py 48.5,11.25 48,11 --waypoint " +
                fmt::format("{},{}", static_cast<double>(lat4), static_cast<double>(lon4)) + " --waypoint " +
                fmt::format("{},{}", static_cast<double>(lat6), static_cast<double>(lon6)) + ",charger --soc 12.5");
}

}  // namespace

// The oracle on a drawn line of roads with chargers along it: it finds the chain of stops where one
// exists (also through a charger before the point where the battery would first run short, and back
// to a charger after a waypoint), finds none where a gap between chargers is wider than a full
// battery reaches, and tells a chain keeping the state of charge at 0 % from one keeping the reserve.
//
// The map: nodes 0..20 eastwards, 744 m apart (residential roads both ways); charger <i> stands
// 55 m north of node i. Every edge takes the same energy e; the battery is sized so that a full
// charge (the 90 % target) reaches 6.5 edges, the reserve is one edge's energy.

#include "velor_testing/plan_oracle.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "velor_router/soc_forecast.hpp"
#include "velor_testing/graph_fixture.hpp"
#include "velor_testing/plan_vehicle.hpp"
#include "velor_testing/spine_fixture.hpp"
#include "zephrun_routing/config.hpp"

namespace {

using ::testing::ElementsAreArray;
using velor_router::PlanRouteRequest;
using velor_router::spine::ChargerRecord;
using velor_router::spine::SpineRoutingContext;
using velor_testing::plan_check::Chain;
using velor_testing::plan_check::ChainPlace;
using zephrun_routing::graph::GraphDef;
using Kind = velor_testing::plan_check::ChainPlace::Kind;

constexpr uint32_t kNodes = 21;
constexpr double kSpacingDeg = 0.01;
constexpr double kTargetFraction = 0.9;
constexpr double kEdgesPerCharge = 6.5;  // a charge to the target reaches this many edges
constexpr double kStartEdges = 5.5;      // the start state of charge reaches this many edges

const GraphDef& line() {
  static const GraphDef map = velor_testing::line_graph(kNodes, kSpacingDeg);
  return map;
}

ChargerRecord charger_at(uint32_t node, const char* plugs = "type2") {
  ChargerRecord c;
  c.id = node;
  c.lat = static_cast<double>(line().nodes[node].lat) + 0.0005;
  c.lon = line().nodes[node].lon;
  c.power_kw = 22.0f;
  c.plug_types = plugs;
  return c;
}

zephrun_routing::profile::RoutingProfile profile() {
  return zephrun_routing::profile::EvProfile::from_config(zephrun_routing::config::EvConfig{});
}

// The energy of one edge of the line under the profile, Wh.
double edge_wh() {
  const std::vector<uint32_t> nodes = {0, 1};
  static const double wh = [&] {
    auto context = velor_testing::load_spine_context(line(), {{line().nodes[0].lat, line().nodes[0].lon, {0, 1}}});
    return velor_router::soc_forecast::build_sim_edges(context.value().graph, nodes, profile()).at(0).energy_wh;
  }();
  return wh;
}

class PlanOracleOnALine : public ::testing::Test {
 protected:
  // A vehicle on the line with these chargers; its oracle answers the queries.
  void with_chargers(std::vector<ChargerRecord> chargers) {
    auto context = velor_testing::load_spine_context(line(), {{line().nodes[0].lat, line().nodes[0].lon, {0, 1}}});
    ASSERT_TRUE(context) << context.error().alternate();
    context->chargers = std::move(chargers);
    velor_router::grpc_service::VehicleChargeInfo info;
    info.battery_capacity_kwh = static_cast<float>(capacity_wh() / 1000.0);
    info.min_charge_kwh = static_cast<float>(edge_wh() / 1000.0);
    info.charge_target_pct = static_cast<float>(kTargetFraction);
    info.plug_types = {"type2"};
    vehicle_ = velor_testing::plan_check::plan_vehicle_from(
        "line", std::make_shared<const SpineRoutingContext>(std::move(context).value()), profile(), info, {});
  }

  static double capacity_wh() { return kEdgesPerCharge * edge_wh() / kTargetFraction; }
  // The reserve as the vehicle's charging data holds it (f32 kWh), percent.
  double reserve_percent() const { return vehicle_.limits.reserve_percent; }

  static PlanRouteRequest trip(uint32_t from, uint32_t to, const std::vector<uint32_t>& vias = {}) {
    PlanRouteRequest r;
    r.mutable_current_position()->set_latitude(line().nodes[from].lat);
    r.mutable_current_position()->set_longitude(line().nodes[from].lon);
    r.mutable_destination()->set_latitude(line().nodes[to].lat);
    r.mutable_destination()->set_longitude(line().nodes[to].lon);
    for (uint32_t v : vias) {
      auto* w = r.add_waypoints();
      w->set_latitude(line().nodes[v].lat);
      w->set_longitude(line().nodes[v].lon);
    }
    r.set_initial_soc_percent(kStartEdges * edge_wh() / capacity_wh() * 100.0);
    return r;
  }

  // The chain as (kind, charger id or waypoint index) in order.
  static std::vector<std::pair<Kind, int64_t>> stops(const Chain& chain) {
    std::vector<std::pair<Kind, int64_t>> out;
    for (const ChainPlace& p : chain.places)
      out.emplace_back(p.kind, p.kind == Kind::charger ? p.charger_id : p.waypoint);
    return out;
  }

  velor_testing::plan_check::PlanVehicle vehicle_;
};

TEST_F(PlanOracleOnALine, FindsTheChainWhereOneExistsAndNoneWhereAGapIsTooWide) {
  struct Case {
    std::string name;
    std::vector<uint32_t> chargers;
    std::vector<std::pair<Kind, int64_t>> chain;  // empty: none
  };
  const std::vector<Case> cases = {
      {"chargers 6 edges apart", {5, 11, 17}, {{Kind::start, -1}, {Kind::charger, 5}, {Kind::charger, 11},
                                               {Kind::charger, 17}, {Kind::destination, -1}}},
      {"a gap of 8 edges", {5, 13, 17}, {}},
      {"only a charger before the first shortfall helps",
       {3, 9, 15},
       {{Kind::start, -1}, {Kind::charger, 3}, {Kind::charger, 9}, {Kind::charger, 15}, {Kind::destination, -1}}},
      {"no charger before the shortfall", {9, 15}, {}},
  };
  for (const Case& c : cases) {
    std::vector<ChargerRecord> records;
    for (uint32_t n : c.chargers) records.push_back(charger_at(n));
    with_chargers(records);
    const auto chain = vehicle_.oracle->find_chain(trip(0, 20), 0.0);
    if (c.chain.empty()) {
      EXPECT_FALSE(chain) << c.name << ": " << chain->describe();
      continue;
    }
    ASSERT_TRUE(chain) << c.name;
    EXPECT_THAT(stops(*chain), ElementsAreArray(c.chain)) << c.name << ": " << chain->describe();
    // Each place is reached with charge left, and the last one is the destination 20 edges on.
    for (const ChainPlace& p : chain->places) EXPECT_GE(p.arrival_soc_percent, 0.0) << c.name;
    EXPECT_NEAR(chain->places.back().distance_m, 20 * 744.0, 20.0) << c.name;
  }
}

TEST_F(PlanOracleOnALine, AChainKeepingZeroNeedNotKeepTheReserve) {
  // Arriving at each charger with half an edge's energy left: above 0 %, below the one-edge reserve.
  with_chargers({charger_at(5), charger_at(11), charger_at(17)});
  EXPECT_TRUE(vehicle_.oracle->find_chain(trip(0, 20), 0.0));
  EXPECT_FALSE(vehicle_.oracle->find_chain(trip(0, 20), reserve_percent()));
  // Chargers 5 edges apart keep it.
  with_chargers({charger_at(4), charger_at(9), charger_at(14), charger_at(19)});
  const auto kept = vehicle_.oracle->find_chain(trip(0, 20), reserve_percent());
  ASSERT_TRUE(kept);
  for (const ChainPlace& p : kept->places) EXPECT_GE(p.arrival_soc_percent, reserve_percent() - 1e-6);
}

TEST_F(PlanOracleOnALine, ChargersWithoutACompatiblePlugAreNoStops) {
  with_chargers({charger_at(5), charger_at(11, "ccs"), charger_at(17)});
  EXPECT_FALSE(vehicle_.oracle->find_chain(trip(0, 20), 0.0));
}

TEST_F(PlanOracleOnALine, WaypointsComeInOrderAndAChargerServesAgainAfterOne) {
  // Out to node 8 and back: charge at 5 on the way out, pass the waypoint, charge at 5 again.
  with_chargers({charger_at(5)});
  const auto chain = vehicle_.oracle->find_chain(trip(0, 0, {8}), 0.0);
  ASSERT_TRUE(chain);
  EXPECT_THAT(stops(*chain), ElementsAreArray(std::vector<std::pair<Kind, int64_t>>{{Kind::start, -1},
                                                                                     {Kind::charger, 5},
                                                                                     {Kind::waypoint, 0},
                                                                                     {Kind::charger, 5},
                                                                                     {Kind::destination, -1}}))
      << chain->describe();
  // A waypoint 7 edges beyond the only charger is out of reach.
  EXPECT_FALSE(vehicle_.oracle->find_chain(trip(0, 0, {12}), 0.0));
}

TEST_F(PlanOracleOnALine, HopsBetweenChargersAreRoutedOnce) {
  with_chargers({charger_at(5), charger_at(11), charger_at(17)});
  const auto first = vehicle_.oracle->find_chain(trip(0, 20), 0.0);
  const uint64_t searches = vehicle_.oracle->searches();
  const auto again = vehicle_.oracle->find_chain(trip(0, 20), 0.0);
  ASSERT_TRUE(first && again);
  EXPECT_EQ(first->describe(), again->describe());
  EXPECT_GT(vehicle_.oracle->cache_hits(), 0u);
  // The second query routes only its own ends to the chargers, no hop between two chargers.
  EXPECT_LE(vehicle_.oracle->searches() - searches, 2u * 3u + 1u);
}

TEST_F(PlanOracleOnALine, LegsWithoutARouteAreNoLegs) {
  with_chargers({charger_at(5)});
  EXPECT_TRUE(vehicle_.oracle->legs_routable(trip(0, 20)));
  PlanRouteRequest far = trip(0, 20);
  far.mutable_destination()->set_latitude(50.0);  // 200 km north of the line
  EXPECT_FALSE(vehicle_.oracle->legs_routable(far));
  EXPECT_FALSE(vehicle_.oracle->find_chain(far, 0.0));
}

}  // namespace

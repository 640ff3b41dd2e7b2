// The edge bearing table on a real map: the sample extract (which carries restriction pairs, so
// every search turns with penalties) answers the same whether the route search reads its bearings
// from the graph's table or computes them at every relaxation. PlanRouteV2 plans through the
// service object, compared as serialized responses, and direct searches between seeded node pairs,
// compared path, cost bits and steps.
//
// The seed is fixed; VELOR_TEST_SEED overrides it.

#include <gtest/gtest.h>

#include <bit>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "velor_router/grpc_service.hpp"
#include "velor_router/spine.hpp"
#include "velor_router/telemetry_sub.hpp"
#include "velor_router/watch.hpp"
#include "velor_testing/computed_bearings.hpp"
#include "velor_testing/real_map.hpp"
#include "velor_testing/sample_map.hpp"
#include "velor_testing/spine_fixture.hpp"
#include "zephrun_routing/config.hpp"
#include "zephrun_routing/router.hpp"

namespace {

namespace router = zephrun_routing::router;
using velor_router::PlanRouteRequest;
using velor_router::grpc_service::VelorRouterGrpc;
using velor_router::spine::SpineRoutingContext;
using zephrun_routing::profile::CarProfile;
using zephrun_routing::profile::EvProfile;
using zephrun_routing::profile::RoutingProfile;

// Seeds the first test; the second test adds 1 so it draws other node pairs.
constexpr uint64_t kDefaultSeed = 20240611;
constexpr double kUnusedMinTripKm = 0.0;

class BearingTableRealMap : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!velor_testing::sample_map_available()) GTEST_SKIP() << "built without the sample map";
    const auto& loaded = velor_testing::sample_map_with_chargers();
    ASSERT_TRUE(loaded.ok()) << loaded.error().report();
    context_ = loaded.value();
    // The comparison means something only if the graph actually has a bearing table to read.
    ASSERT_NE(context_->graph.edge_bearings_deg(), nullptr) << "the sample map should carry restriction pairs";
    // At least two routable nodes are needed to draw trip ends from.
    routable_ = velor_testing::routable_nodes(context_->graph);
    ASSERT_GE(routable_.size(), 2u);
  }

  std::shared_ptr<const SpineRoutingContext> context_;
  std::vector<uint32_t> routable_;
};

TEST_F(BearingTableRealMap, PlansAreByteIdenticalBothWays) {
  // The service needs a telemetry handle; this one wraps a watch channel holding a default
  // VehicleSnapshot, and nothing in the test updates it.
  velor_router::telemetry_sub::TelemetryHandle never_started(
      velor_router::watch::channel(velor_router::telemetry_sub::VehicleSnapshot{}).second);
  const auto service = VelorRouterGrpc::spine_only(
      context_, {}, std::make_shared<const RoutingProfile>(EvProfile::from_config(zephrun_routing::config::EvConfig{})),
      never_started, std::nullopt, kUnusedMinTripKm);
  const auto ends = velor_testing::south_and_north_ends(context_->graph);
  ASSERT_TRUE(ends.has_value());
  std::mt19937_64 rng(velor_testing::test_seed(kDefaultSeed));
  // Both directions between the map's south and north ends come first, then eight seeded random
  // pairs, which may repeat a node. That gives ten trips, and three charge levels each make 30
  // plans.
  std::vector<std::pair<uint32_t, uint32_t>> trips{{ends->south, ends->north}, {ends->north, ends->south}};
  for (int k = 0; k < 8; ++k) trips.push_back({routable_[rng() % routable_.size()], routable_[rng() % routable_.size()]});
  int planned = 0;
  for (const auto& [from, to] : trips) {
    for (double soc : {8.0, 30.0, 90.0}) {  // from several stops to none
      PlanRouteRequest request;
      const auto [alat, alon] = context_->graph.node_lat_lon(from);
      const auto [blat, blon] = context_->graph.node_lat_lon(to);
      request.mutable_current_position()->set_latitude(alat);
      request.mutable_current_position()->set_longitude(alon);
      request.mutable_destination()->set_latitude(blat);
      request.mutable_destination()->set_longitude(blon);
      request.set_initial_soc_percent(soc);
      // The plan that reads the table runs first. The ComputedBearings guard is held only inside
      // the block below, so only the second plan computes its bearings.
      const std::string with_table = service->do_plan_route_v2(request).SerializeAsString();
      std::string computed;
      {
        const velor_testing::ComputedBearings switched;
        computed = service->do_plan_route_v2(request).SerializeAsString();
      }
      SCOPED_TRACE(std::to_string(from) + " -> " + std::to_string(to) + " at " + std::to_string(soc) + " %");
      EXPECT_EQ(with_table, computed);
      // A third plan, outside the guard, only counts successes. More than 10 of the 30 must
      // succeed, so the test does not pass by comparing failure against failure.
      planned += service->do_plan_route_v2(request).success() ? 1 : 0;
    }
  }
  EXPECT_GT(planned, 10);
}

TEST_F(BearingTableRealMap, DirectSearchesAnswerTheSameBothWays) {
  const zephrun_routing::graph::MappedGraph& g = context_->graph;
  std::mt19937_64 rng(velor_testing::test_seed(kDefaultSeed) + 1);
  // Even queries use the EV profile and odd ones the short car profile; only odd queries get an
  // approach.
  const RoutingProfile profiles[] = {EvProfile::from_config(zephrun_routing::config::EvConfig{}), CarProfile::car_short()};
  int routes = 0;
  for (int q = 0; q < 60; ++q) {
    const uint32_t s = routable_[rng() % routable_.size()];
    const uint32_t t = routable_[rng() % routable_.size()];
    std::optional<int64_t> approach;
    // On odd queries the approach is the OSM id of the source node of a random edge into s, when s
    // has any in-edges.
    if (const auto row = g.in_edges(s); !row.empty() && q % 2 == 1)
      approach = g.node_osm_id(row[static_cast<uint32_t>(rng() % row.size())].source);
    const RoutingProfile& p = profiles[q % 2];
    const router::RouteResult table = router::find_route_edge_states(g, s, t, p, 2000000, approach);
    std::optional<router::RouteResult> computed;
    {
      const velor_testing::ComputedBearings switched;
      computed.emplace(router::find_route_edge_states(g, s, t, p, 2000000, approach));
    }
    SCOPED_TRACE(std::to_string(s) + " -> " + std::to_string(t));
    // Both searches must agree on success, and on failure their errors must match too. Only
    // successes count towards the more than 40 of 60 required.
    ASSERT_EQ(table.ok(), computed->ok());
    if (!table.ok()) {
      EXPECT_EQ(table.error(), computed->error());
      continue;
    }
    ++routes;
    EXPECT_EQ(table->path, (*computed)->path);
    // Cost is compared by its bits, so both runs must produce exactly the same double, not merely
    // a close one.
    EXPECT_EQ(std::bit_cast<uint64_t>(table->cost), std::bit_cast<uint64_t>((*computed)->cost));
    EXPECT_EQ(table->steps, (*computed)->steps);
  }
  EXPECT_GT(routes, 40);
}

}  // namespace

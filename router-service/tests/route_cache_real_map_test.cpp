// The per-plan route cache on a real map (the sample extract, which has private and
// destination-only roads and restriction pairs): PlanRouteV2 answers with the cache and the bearing
// table are byte-identical to those with neither, for the random trips of the plan checker (every kind: A to B, round trips,
// loops, charger waypoints, long itineraries) with both of its vehicles and for the map's longest
// trip; and route searches between seeded nodes near restricted roads, with approaches and whole
// route ends, answer through a cache what the search answers. Caches whose key leaves out the
// approach or the route ends are put through the same comparisons, which must catch them.
//
// The seed is fixed; VELOR_TEST_SEED overrides it.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "velor_router/grpc_service.hpp"
#include "velor_router/plan_route_v2.hpp"
#include "velor_router/spine.hpp"
#include "velor_testing/computed_bearings.hpp"
#include "velor_testing/plan_trips.hpp"
#include "velor_testing/plan_vehicle.hpp"
#include "velor_testing/real_map.hpp"
#include "velor_testing/route_cache_check.hpp"
#include "velor_testing/sample_map.hpp"
#include "velor_testing/spine_fixture.hpp"
#include "zephrun_routing/config.hpp"
#include "zephrun_routing/log.hpp"
#include "zephrun_routing/route_cache.hpp"

namespace {

namespace router = zephrun_routing::router;
using velor_router::PlanRouteRequest;
using velor_router::spine::SpineRoutingContext;
using zephrun_routing::profile::EvProfile;
using zephrun_routing::profile::RoutingProfile;

constexpr uint64_t kDefaultSeed = 18;
constexpr uint64_t kTripsPerVehicle = 24;

// Sets how plans keep their route searches while it lives; back to the full cache after.
class PlanCacheSwitch {
 public:
  explicit PlanCacheSwitch(std::optional<router::CacheKey> key) {
    velor_router::grpc_service::set_plan_search_cache(key);
  }
  ~PlanCacheSwitch() { velor_router::grpc_service::set_plan_search_cache(router::CacheKey::kFull); }
  PlanCacheSwitch(const PlanCacheSwitch&) = delete;
  PlanCacheSwitch& operator=(const PlanCacheSwitch&) = delete;
};

class RouteCacheRealMap : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!velor_testing::sample_map_available()) GTEST_SKIP() << "built without the sample map";
    // The planner logs every iteration; this many plans would bury the failures.
    ::setenv("SPDLOG_LEVEL", "warn", 1);
    zephrun_routing::log::configure_from_env();
    const auto& loaded = velor_testing::sample_map_with_chargers();
    ASSERT_TRUE(loaded.ok()) << loaded.error().report();
    map_ = loaded.value();
  }

  std::shared_ptr<const SpineRoutingContext> map_;
};

// The plans of this map never route one search twice with only the approach or the route ends
// differing (a cache that leaves either out gives the same answers on them), so the broken keys
// are caught by the searches below; on the country-scale benchmark map the approach-less key
// changes plans.
TEST_F(RouteCacheRealMap, PlansAreByteIdenticalWithAndWithoutTheCache) {
  auto vehicles = velor_testing::plan_check::standard_vehicles(map_);
  ASSERT_TRUE(vehicles) << vehicles.error().alternate();
  const uint64_t seed = velor_testing::test_seed(kDefaultSeed);
  const velor_testing::plan_trips::TripDrawer drawer(*map_, seed);
  ASSERT_FALSE(drawer.empty());

  struct Plan {
    const velor_router::grpc_service::VelorRouterGrpc* service;
    PlanRouteRequest request;
    std::string label;
  };
  std::vector<Plan> plans;
  for (const auto& vehicle : vehicles.value()) {
    for (uint64_t i = 0; i < kTripsPerVehicle; ++i) {
      plans.push_back({vehicle.service.get(), drawer.draw(i, vehicle.trips).request,
                       vehicle.name + " trip " + std::to_string(i) + " (seed " + std::to_string(seed) + ")"});
    }
    const auto ends = velor_testing::south_and_north_ends(map_->graph);
    ASSERT_TRUE(ends.has_value());
    for (double soc : {8.0, 30.0}) {
      PlanRouteRequest r;
      const auto [alat, alon] = map_->graph.node_lat_lon(ends->south);
      const auto [blat, blon] = map_->graph.node_lat_lon(ends->north);
      r.mutable_current_position()->set_latitude(alat);
      r.mutable_current_position()->set_longitude(alon);
      r.mutable_destination()->set_latitude(blat);
      r.mutable_destination()->set_longitude(blon);
      r.set_initial_soc_percent(soc);
      plans.push_back({vehicle.service.get(), r, vehicle.name + " south to north at " + std::to_string(soc) + " %"});
    }
  }

  uint64_t hits = 0, successes = 0;
  for (const Plan& plan : plans) {
    SCOPED_TRACE(plan.label);
    const velor_router::PlanRouteResponse cached = plan.service->do_plan_route_v2(plan.request);
    hits += velor_router::grpc_service::last_plan_search_figures().hits;
    successes += cached.success() ? 1 : 0;
    std::string plain;  // neither the cache nor the bearing table
    {
      const PlanCacheSwitch off(std::nullopt);
      const velor_testing::ComputedBearings computed;
      plain = plan.service->do_plan_route_v2(plan.request).SerializeAsString();
      EXPECT_EQ(velor_router::grpc_service::last_plan_search_figures().searches, 0u);
    }
    EXPECT_EQ(cached.SerializeAsString(), plain);
  }
  EXPECT_GT(successes, plans.size() / 2);
  EXPECT_GT(hits, plans.size());  // the cache answered searches in these plans
}

// Nodes next to restricted roads as starts, ends and route ends, so that whole-route ends put
// roads of the searches into or out of their islands.
TEST_F(RouteCacheRealMap, SearchesNearRestrictedRoadsAnswerAsTheSearch) {
  const zephrun_routing::graph::MappedGraph& g = map_->graph;
  const std::vector<uint32_t> routable = velor_testing::routable_nodes(g);
  std::vector<uint32_t> near_restricted;
  for (const uint32_t v : routable) {
    const auto range = g.out_edge_range(v);
    for (uint32_t e = range.begin; e < range.end; ++e) {
      if (g.edge(e).access >= 1 && g.edge(e).access <= 4) {
        near_restricted.push_back(v);
        break;
      }
    }
  }
  ASSERT_GE(near_restricted.size(), 20u);
  std::mt19937_64 rng(velor_testing::test_seed(kDefaultSeed));
  auto any = [&](const std::vector<uint32_t>& from) { return from[rng() % from.size()]; };
  const RoutingProfile ev = EvProfile::from_config(zephrun_routing::config::EvConfig{});

  size_t without_approach = 0, without_ends = 0;
  for (int round = 0; round < 3; ++round) {
    std::vector<uint32_t> pool;
    for (int k = 0; k < 4; ++k) pool.push_back(any(k % 2 == 0 ? near_restricted : routable));
    std::vector<router::RouteEnds> ends;
    for (int k = 0; k < 3; ++k) ends.push_back({any(near_restricted), any(pool)});
    std::vector<velor_testing::RouteQuery> queries;
    for (int k = 0; k < 60; ++k) {
      velor_testing::RouteQuery q{any(pool), any(pool), 2000000, std::nullopt, std::nullopt};
      if (const auto row = g.in_edges(q.start); !row.empty() && rng() % 2 == 0)
        q.approach = g.node_osm_id(row[static_cast<uint32_t>(rng() % row.size())].source);
      if (rng() % 4 != 0) q.ends = ends[rng() % ends.size()];
      queries.push_back(q);
    }
    SCOPED_TRACE("round " + std::to_string(round));
    router::RouteCache::Figures figures;
    const std::vector<size_t> wrong =
        velor_testing::cache_wrong_answers(g, ev, queries, router::CacheKey::kFull, &figures);
    EXPECT_TRUE(wrong.empty()) << velor_testing::describe(queries[wrong.empty() ? 0 : wrong.front()]);
    EXPECT_GT(figures.hits, 10u);
    without_approach += velor_testing::cache_wrong_answers(g, ev, queries, router::CacheKey::kWithoutApproach).size();
    without_ends += velor_testing::cache_wrong_answers(g, ev, queries, router::CacheKey::kWithoutRouteEnds).size();
  }
  EXPECT_GT(without_approach, 0u);
  EXPECT_GT(without_ends, 0u);
}

}  // namespace

// Spine routing on a real map: the sample extract imported with osm-import, its overlay built with
// spine-overlay-build, and seeded trips routed through plan_route_extras_with_hints under the car
// shortest, car fastest and default EV profiles. Every returned path must be drivable edge by edge
// between the snapped ends and measure what it claims, and no trip may come back costlier than the
// direct search finds.
//
// The seed is fixed; VELOR_TEST_SEED overrides it to explore other trips.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "spine_overlay/snapping.hpp"
#include "velor_testing/real_map.hpp"
#include "velor_testing/sample_map.hpp"
#include "velor_testing/spine_fixture.hpp"
#include "spine_overlay/spine_route.hpp"
#include "spine_overlay/stitch.hpp"
#include "velor_router/spine.hpp"
#include "velor_router/multi_leg.hpp"
#include "velor_router/spine_plan.hpp"
#include "zephrun_routing/config.hpp"
#include "zephrun_routing/geo.hpp"
#include "zephrun_routing/router.hpp"

namespace {

using velor_router::spine::SpineRoutingContext;
using velor_router::spine_plan::plan_route_extras_with_hints;
using zephrun_routing::graph::MappedGraph;
using zephrun_routing::profile::CarProfile;
using zephrun_routing::profile::EvProfile;
using zephrun_routing::profile::RoutingProfile;
using zephrun_routing::router::RouteFindError;


constexpr uint64_t kCallerSteps = 30000000;
constexpr uint64_t kDirectSteps = 2000000;
constexpr double kUnusedMinTripKm = 0.0;
constexpr uint64_t kDefaultSeed = 20240611;
constexpr int kTripsPerProfile = 40;
// Trip ends lie up to this far (degrees, about 110 m) off a road node, so that snapping has work.
constexpr double kJitterDeg = 0.001;

uint64_t seed() { return velor_testing::test_seed(kDefaultSeed); }

struct NamedProfile {
  const char* name;
  RoutingProfile profile;
};

// The three profiles the overlay stores corridor costs for; the car by time drives at the EV's
// built-in road-class speeds, as the overlay builder prices it.
std::vector<NamedProfile> profiles() {
  EvProfile ev = EvProfile::from_config(zephrun_routing::config::EvConfig{});
  CarProfile fastest = CarProfile::car_short();
  fastest.name = "car-fast";
  fastest.shortest = false;
  for (const auto& [road_class, kmh] : ev.speed_table()) fastest.set_speed(road_class, kmh);
  return {{"car shortest", CarProfile::car_short()}, {"car fastest", std::move(fastest)}, {"EV", std::move(ev)}};
}

// Index of a node that comes back three or more places after its last visit where loop removal
// could have cut the loop (a loop it leaves no trace of), or nothing. Loop removal keeps a loop
// whose cut would take a forbidden turn or add a turn costing more than the loop (a U-turn for a
// drive around a block).
std::optional<size_t> remaining_loop(const MappedGraph& graph, const RoutingProfile& profile,
                                     const std::vector<uint32_t>& path) {
  std::unordered_map<uint32_t, size_t> last_seen;
  for (size_t i = 0; i < path.size(); ++i) {
    const auto [it, fresh] = last_seen.try_emplace(path[i], i);
    if (!fresh && i - it->second >= 3) {
      const size_t j = it->second;
      if (j == 0 || i + 1 == path.size()) return i;
      const spine_overlay::stitch::LoopCut cut{path[j - 1], std::span<const uint32_t>(path).subspan(j, i - j + 1),
                                               path[i + 1]};
      if (spine_overlay::stitch::loop_cut_allowed(graph, profile, cut)) return i;
    }
    it->second = i;
  }
  return std::nullopt;
}

// The checks every returned path passes, whichever attempt produced it.
void expect_sound_path(const MappedGraph& graph, bool ev, const std::vector<uint32_t>& nodes,
                       const std::vector<int64_t>& osm_ids, double distance_m, double cost, double energy_wh,
                       double time_s, uint32_t start, uint32_t end) {
  ASSERT_FALSE(nodes.empty());
  EXPECT_EQ(nodes.front(), start);
  EXPECT_EQ(nodes.back(), end);
  ASSERT_EQ(osm_ids.size(), nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) {
    ASSERT_EQ(osm_ids[i], graph.node_osm_id(nodes[i])) << "at path index " << i;
  }
  const velor_testing::Walk w = velor_testing::walk(graph, nodes);
  EXPECT_FALSE(w.first_gap) << "no edge from path index " << *w.first_gap << " (node " << nodes[*w.first_gap]
                            << ") to node " << nodes[*w.first_gap + 1];
  EXPECT_EQ(distance_m, w.length_m);
  EXPECT_TRUE(std::isfinite(cost) && cost >= 0.0) << cost;
  EXPECT_TRUE(std::isfinite(time_s) && time_s >= 0.0) << time_s;
  EXPECT_TRUE(std::isfinite(energy_wh)) << energy_wh;
  if (!ev) {
    EXPECT_EQ(energy_wh, 0.0);
  }
}

struct Trip {
  double start_lat, start_lon, end_lat, end_lon;
};

// The overlays the sample map is routed on: the builder's default, whose skeleton holds every
// routable node (route ends join it without a leg), and one on major roads only (route ends join
// it by a local search first).
struct Variant {
  const char* name;
  const char* build_options;
};
constexpr std::array<Variant, 2> kVariants = {{{"every-node skeleton", ""},
                                               {"major-road skeleton", " --major-road-skeleton"}}};

class SpineRealMap : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!velor_testing::sample_map_available()) return;
    // The spine route must cut its loops here; a developer's setting would change what is checked.
    ::unsetenv(spine_overlay::kDisableLoopRemovalEnv);
    for (size_t i = 0; i < kVariants.size(); ++i) {
      velor_testing::SampleMapOptions options;
      options.overlay_options = kVariants[i].build_options;
      auto loaded = velor_testing::load_sample_map_context(options);
      if (!loaded) {
        setup_error_ = new std::string(loaded.error().alternate());
        return;
      }
      contexts_[i] = new SpineRoutingContext(std::move(loaded).value());
    }
  }

  static void TearDownTestSuite() {
    for (SpineRoutingContext*& c : contexts_) {
      delete c;
      c = nullptr;
    }
    delete setup_error_;
    setup_error_ = nullptr;
  }

  void SetUp() override {
    if (!velor_testing::sample_map_available()) GTEST_SKIP() << "built without osm-import and spine-overlay-build";
    ASSERT_EQ(setup_error_, nullptr) << *setup_error_;
  }

  static const SpineRoutingContext& context(size_t variant) { return *contexts_[variant]; }
  // Both contexts hold the same graph file.
  static const MappedGraph& graph() { return contexts_[0]->graph; }

  // Seeded trips between road nodes of the main component, each end moved off its node a little.
  static std::vector<Trip> trips(int count, uint64_t salt) {
    const std::vector<uint32_t> routable = velor_testing::routable_nodes(graph());
    std::mt19937_64 rng(seed() ^ salt);
    std::uniform_int_distribution<size_t> pick(0, routable.size() - 1);
    std::uniform_real_distribution<double> jitter(-kJitterDeg, kJitterDeg);
    std::vector<Trip> out;
    while (static_cast<int>(out.size()) < count) {
      const uint32_t a = routable[pick(rng)];
      const uint32_t b = routable[pick(rng)];
      if (a == b) continue;
      const auto [alat, alon] = graph().node_lat_lon(a);
      const auto [blat, blon] = graph().node_lat_lon(b);
      out.push_back({alat + jitter(rng), alon + jitter(rng), blat + jitter(rng), blon + jitter(rng)});
    }
    return out;
  }

  static uint32_t snapped(double lat, double lon) {
    const auto node = spine_overlay::snap_global_routable(graph(), lat, lon, velor_router::spine_plan::kSnapRadiusM);
    return node ? *node : UINT32_MAX;
  }

  static inline std::array<SpineRoutingContext*, kVariants.size()> contexts_{};
  static inline std::string* setup_error_ = nullptr;
};

TEST_F(SpineRealMap, SampleMapIsShortTripsOnly) {
  // The checks below compare with the direct search on every trip, which needs trips under 80 km.
  for (size_t v = 0; v < kVariants.size(); ++v) EXPECT_GT(context(v).overlay.cluster_count(), 1u);
  const auto [lat0, lon0] = graph().node_lat_lon(0);
  for (uint32_t v = 1; v < graph().node_count(); v += 97) {
    const auto [lat, lon] = graph().node_lat_lon(v);
    EXPECT_LT(velor_router::spine_plan::trip_km(lat0, lon0, lat, lon), velor_router::spine_plan::kDirectSearchMaxTripKm);
  }
}

// Every trip under every profile on both overlays: the chosen route and the spine route on their
// own are sound paths between the snapped ends; the chosen one is the spine route unless the
// direct search is strictly cheaper, and never costlier than the direct search.
TEST_F(SpineRealMap, ChosenRoutesAreSoundAndNeverCostlierThanDirect) {
  for (size_t v = 0; v < kVariants.size(); ++v) {
    const SpineRoutingContext& ctx = context(v);
    uint64_t salt = 0;
    int ends_off_skeleton = 0;
    for (const NamedProfile& p : profiles()) {
      SCOPED_TRACE(std::string(kVariants[v].name) + ", " + p.name + ", seed " + std::to_string(seed()));
      const bool ev = std::holds_alternative<EvProfile>(p.profile);
      int direct_chosen = 0;
      int spine_failed = 0;
      int unreachable = 0;
      for (const Trip& t : trips(kTripsPerProfile, ++salt)) {
        const uint32_t start = snapped(t.start_lat, t.start_lon);
        const uint32_t end = snapped(t.end_lat, t.end_lon);
        SCOPED_TRACE("trip " + std::to_string(t.start_lat) + "," + std::to_string(t.start_lon) + " -> " +
                     std::to_string(t.end_lat) + "," + std::to_string(t.end_lon));
        ASSERT_NE(start, UINT32_MAX);
        ASSERT_NE(end, UINT32_MAX);
        ends_off_skeleton += !ctx.overlay.is_skeleton_node(start) + !ctx.overlay.is_skeleton_node(end);

        const auto chosen = plan_route_extras_with_hints(p.profile, kCallerSteps, &ctx, std::nullopt, std::nullopt,
                                                         t.start_lat, t.start_lon, t.end_lat, t.end_lon,
                                                         kUnusedMinTripKm);
        if (chosen) {
          // An end the search cannot get into ends at the nearest public road instead.
          expect_sound_path(graph(), ev, chosen->nodes, chosen->osm_ids, chosen->distance_m, chosen->cost,
                            chosen->energy_wh, chosen->time_s, start, chosen->end_moved ? chosen->nodes.back() : end);
        }
        const auto spine =
            spine_overlay::try_spine_global_route(graph(), ctx.overlay, p.profile, start, end, kCallerSteps);
        if (spine) {
          expect_sound_path(graph(), ev, spine->nodes, spine->osm_ids, spine->distance_m, spine->cost,
                            spine->energy_wh, spine->time_s, start, end);
          const auto loop = remaining_loop(graph(), p.profile, spine->nodes);
          EXPECT_FALSE(loop) << "node comes back at index " << *loop;
        } else {
          ++spine_failed;
        }

        const auto direct = zephrun_routing::router::find_route_with_approach(graph(), start, end, p.profile,
                                                                              kDirectSteps, std::nullopt);
        if (!direct) {
          // An end reached only through destination-only roads away from both ends: the search
          // admits those only inside the ends' private islands, while the main component counts
          // them. Any other failure is a fault on a map this small.
          EXPECT_EQ(direct.error().kind(), RouteFindError::Kind::kNoRoute) << direct.error().display();
          ++unreachable;
          continue;
        }
        ASSERT_TRUE(chosen) << chosen.error().display();
        EXPECT_LE(chosen->cost, direct->cost);
        if (!spine || direct->cost < spine->cost) {
          ++direct_chosen;
          EXPECT_EQ(chosen->nodes, direct->path);
          EXPECT_EQ(chosen->cost, direct->cost);
        } else {
          EXPECT_EQ(chosen->nodes, spine->nodes);
          EXPECT_EQ(chosen->cost, spine->cost);
        }
      }
      // Both attempts matter on this map: neither one wins every trip. Trips that cannot be routed
      // at all, or only directly, stay rare.
      EXPECT_GT(direct_chosen, 0);
      EXPECT_LE(spine_failed * 10, kTripsPerProfile);
      EXPECT_LE(unreachable * 10, kTripsPerProfile);
    }
    // The major-road skeleton makes the spine route join it by end legs.
    if (v == 1) {
      EXPECT_GT(ends_off_skeleton, 0);
    }
  }
}

// Ends handed in as node hints route exactly as the same ends snapped from their coordinates.
TEST_F(SpineRealMap, NodeHintsRouteLikeSnappedEnds) {
  const RoutingProfile ev = EvProfile::from_config(zephrun_routing::config::EvConfig{});
  for (size_t v = 0; v < kVariants.size(); ++v) {
    SCOPED_TRACE(kVariants[v].name);
    for (const Trip& t : trips(10, 0x9e3779b97f4a7c15ull)) {
      const auto by_position = plan_route_extras_with_hints(ev, kCallerSteps, &context(v), std::nullopt,
                                                            std::nullopt, t.start_lat, t.start_lon, t.end_lat,
                                                            t.end_lon, kUnusedMinTripKm);
      const auto by_hint = plan_route_extras_with_hints(ev, kCallerSteps, &context(v), snapped(t.start_lat, t.start_lon),
                                                        snapped(t.end_lat, t.end_lon), t.start_lat, t.start_lon,
                                                        t.end_lat, t.end_lon, kUnusedMinTripKm);
      ASSERT_EQ(by_hint.ok(), by_position.ok());
      if (!by_hint) {
        EXPECT_EQ(by_hint.error().display(), by_position.error().display());
        continue;
      }
      EXPECT_EQ(by_hint->nodes, by_position->nodes);
      EXPECT_EQ(by_hint->cost, by_position->cost);
    }
  }
}

// A trip to where it starts stays on its node, whether or not the node is on the skeleton: the
// spine route's legs to the skeleton and back cost more than the direct search's empty route.
TEST_F(SpineRealMap, TripToTheSamePointIsOneNode) {
  const Trip t = trips(1, 7)[0];
  const uint32_t start = snapped(t.start_lat, t.start_lon);
  for (size_t v = 0; v < kVariants.size(); ++v) {
    for (const NamedProfile& p : profiles()) {
      SCOPED_TRACE(std::string(kVariants[v].name) + ", " + p.name);
      const auto r = plan_route_extras_with_hints(p.profile, kCallerSteps, &context(v), std::nullopt, std::nullopt,
                                                  t.start_lat, t.start_lon, t.start_lat, t.start_lon,
                                                  kUnusedMinTripKm);
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(r->nodes, std::vector<uint32_t>{start});
      EXPECT_EQ(r->distance_m, 0.0);
      EXPECT_EQ(r->cost, 0.0);
      EXPECT_EQ(r->time_s, 0.0);
    }
  }
}

// The map's turn restrictions as trips through their via: from the node before the via, through
// the via, to the node the restriction forbids turning to. The leg from the via alone takes that
// turn; the joined route does not, and stays a drivable path.
TEST_F(SpineRealMap, TripsThroughARestrictionsViaObeyIt) {
  const MappedGraph& g = graph();
  ASSERT_FALSE(g.restriction_pairs().empty());
  const RoutingProfile ev = EvProfile::from_config(zephrun_routing::config::EvConfig{});
  const auto source_of = [&](uint32_t edge) {
    uint32_t node = 0;
    while (node + 1 < g.node_count() && g.out_edge_range(node + 1).begin <= edge) ++node;
    return node;
  };
  int forbidden_alone = 0;
  for (const auto& pair : g.restriction_pairs()) {
    const uint32_t before = source_of(pair.from_edge), via = g.edge_target(pair.from_edge);
    const uint32_t after = g.edge_target(pair.to_edge);
    const auto [blat, blon] = g.node_lat_lon(before);
    const auto [vlat, vlon] = g.node_lat_lon(via);
    const auto [alat, alon] = g.node_lat_lon(after);
    for (size_t v = 0; v < kVariants.size(); ++v) {
      SCOPED_TRACE(std::string(kVariants[v].name) + ", via " + std::to_string(via));
      const auto alone = plan_route_extras_with_hints(ev, kCallerSteps, &context(v), via, std::nullopt, vlat, vlon,
                                                      alat, alon, kUnusedMinTripKm);
      ASSERT_TRUE(alone) << alone.error().display();
      forbidden_alone += alone->nodes.size() >= 2 && alone->nodes[1] == after;
      const std::vector<velor_router::grpc_service::RoutePoint> vias = {{vlat, vlon, std::nullopt}};
      const auto r = velor_router::grpc_service::route_multi_leg(&context(v), {blat, blon, std::nullopt}, vias, ev,
                                                                 kUnusedMinTripKm, alat, alon);
      ASSERT_TRUE(r) << r.error().alternate();
      const std::vector<uint32_t>& nodes = r->route.nodes;
      ASSERT_GE(nodes.size(), 3u);
      EXPECT_EQ(nodes[0], before);
      EXPECT_EQ(nodes[1], via);
      EXPECT_EQ(nodes.back(), after);
      EXPECT_FALSE(velor_testing::walk(g, nodes).first_gap);
      for (size_t i = 2; i < nodes.size(); ++i) {
        EXPECT_TRUE(spine_overlay::stitch::turn_allowed(g, nodes[i - 2], nodes[i - 1], nodes[i])) << "at " << i;
      }
    }
  }
  // The restrictions forbid what a leg on its own would do.
  EXPECT_GT(forbidden_alone, 0);
}

// The grid starts at the westernmost and the southernmost node: a point a few metres west or south
// of them lies outside it and still gets the road there as its end.
TEST_F(SpineRealMap, EndsJustOutsideTheGridAreRouted) {
  const MappedGraph& g = graph();
  const std::vector<uint32_t> routable = velor_testing::routable_nodes(g);
  uint32_t west = routable.front(), south = routable.front();
  for (const uint32_t v : routable) {
    if (g.node_lat_lon(v).second < g.node_lat_lon(west).second) west = v;
    if (g.node_lat_lon(v).first < g.node_lat_lon(south).first) south = v;
  }
  const RoutingProfile car = CarProfile::car_short();
  const auto [wlat, wlon] = g.node_lat_lon(west);
  const auto [slat, slon] = g.node_lat_lon(south);
  const double metre_lat = 1.0 / 111195.0, metre_lon = metre_lat / std::cos(wlat * zephrun_routing::geo::kDegToRad);
  struct Case {
    const char* name;
    double lat, lon;
    uint32_t node;
  };
  const Case cases[] = {
      {"5 m west of the westernmost node", wlat, wlon - 5.0 * metre_lon, west},
      {"5 m south of the southernmost node", slat - 5.0 * metre_lat, slon, south},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(snapped(c.lat, c.lon), c.node);
    for (size_t v = 0; v < kVariants.size(); ++v) {
      const auto r = plan_route_extras_with_hints(car, kCallerSteps, &context(v), std::nullopt, std::nullopt, c.lat,
                                                  c.lon, wlat, wlon + 0.01, kUnusedMinTripKm);
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(r->nodes.front(), c.node);
    }
  }
}

}  // namespace

// The route planning blocks on a real map: the sample extract imported with synthetic chargers at
// its fuel stations and its overlay built, then multi-leg routes through seeded via points, the
// maneuvers of every route, a state-of-charge forecast with the chargers projected onto a long
// route, and the answer built from that forecast. A roundabout entry and ramps are found by
// searching the graph and routed across.
//
// The seed is fixed; VELOR_TEST_SEED overrides it to explore other trips.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "plan_invariants.hpp"
#include "spine_overlay/snapping.hpp"
#include "spine_overlay/spine_route.hpp"
#include "velor_router/maneuver.hpp"
#include "velor_router/multi_leg.hpp"
#include "velor_router/plan_response.hpp"
#include "velor_router/soc_forecast.hpp"
#include "velor_router/spine.hpp"
#include "velor_router/spine_plan.hpp"
#include "velor_testing/real_map.hpp"
#include "velor_testing/sample_map.hpp"
#include "velor_testing/spine_fixture.hpp"
#include "zephrun_routing/config.hpp"
#include "zephrun_routing/geo.hpp"

namespace {

using ::testing::IsEmpty;
using velor_router::ManeuverInstruction;
using velor_router::grpc_service::RoutePoint;
using velor_router::spine::SpineRoutingContext;
using velor_router::spine_plan::DistanceRouteResult;
using velor_testing::Walk;
using zephrun_routing::graph::Edge;
using zephrun_routing::graph::MappedGraph;
using zephrun_routing::profile::EvProfile;
using zephrun_routing::profile::RoutingProfile;
namespace forecast = velor_router::soc_forecast;

constexpr uint64_t kDefaultSeed = 20240613;
constexpr int kTours = 8;
constexpr size_t kViasPerTour = 3;
constexpr int kTrips = 20;
// Consecutive tour points lie at least this far apart (great-circle metres), so every leg has length.
constexpr double kMinPointSpacingM = 500.0;
constexpr double kUnusedMinTripKm = 0.0;
constexpr double kChargerMaxOffsetM = 5000.0;
// Junction type codes of the graph's nodes.
constexpr uint8_t kJunctionRoundabout = 1;
constexpr uint8_t kJunctionFork = 4;

uint64_t seed() { return velor_testing::test_seed(kDefaultSeed); }

RoutingProfile ev() { return EvProfile::from_config(zephrun_routing::config::EvConfig{}); }

std::string text(std::optional<std::string_view> label) { return label ? std::string(*label) : std::string(); }

bool is_link(const Edge& e) { return e.highway && e.highway->ends_with("_link"); }

// Driving on along the same named or numbered road, which a junction may leave unannounced.
bool same_road(const Edge& in, const Edge& out) {
  return (in.name_idx != 0 && in.name_idx == out.name_idx) || (in.ref_idx != 0 && in.ref_idx == out.ref_idx);
}

// The first edge from u to v, as every path measure takes it.
std::optional<Edge> edge_between(const MappedGraph& graph, uint32_t u, uint32_t v) {
  const auto range = graph.out_edge_range(u);
  for (uint32_t e = range.begin; e < range.end; ++e) {
    if (graph.edge_target(e) == v) return graph.edge(e);
  }
  return std::nullopt;
}

struct ManeuverCounts {
  int roundabouts = 0;  // roundabout entries passed
  int ramps = 0;        // ramps driven onto or off without staying on the same road
};

// The maneuvers of a connected route: ids 1, 2, ...; distances never falling; closed by the
// arrival at the route's length; every other one at a route node, named from the edge leaving it
// and measuring the edge reaching it. Every roundabout entry on the way, and every change between
// a link and a road of another name and number, is announced as such.
ManeuverCounts expect_sound_maneuvers(const MappedGraph& graph, const std::vector<uint32_t>& nodes) {
  const std::vector<ManeuverInstruction> ms = velor_router::maneuver::build_maneuvers(graph, nodes);
  if (nodes.size() < 2) {
    EXPECT_THAT(ms, IsEmpty());
    return {};
  }
  const Walk w = velor_testing::walk(graph, nodes);
  if (w.first_gap) {
    ADD_FAILURE() << "route has no edge at hop " << *w.first_gap;
    return {};
  }
  if (ms.empty()) {
    ADD_FAILURE() << "no arrival record";
    return {};
  }
  for (size_t i = 0; i < ms.size(); ++i) {
    EXPECT_EQ(ms[i].id(), i + 1);
    if (i > 0) {
      EXPECT_LE(ms[i - 1].distance_along_route_m(), ms[i].distance_along_route_m()) << "maneuver " << i;
    }
  }
  EXPECT_EQ(ms.back().kind(), velor_router::MANEUVER_ARRIVE);
  EXPECT_EQ(ms.back().distance_along_route_m(), w.length_m);

  // Edges have length on this map, so the distance walked names the node of a maneuver.
  std::map<double, size_t> node_at;
  for (size_t i = 1; i + 1 < nodes.size(); ++i) {
    if (!(w.at_node_m[i] > w.at_node_m[i - 1])) {
      ADD_FAILURE() << "edge without length at hop " << i - 1;
      return {};
    }
    node_at[w.at_node_m[i]] = i;
  }
  std::map<size_t, const ManeuverInstruction*> at_node;
  for (size_t k = 0; k + 1 < ms.size(); ++k) {
    const ManeuverInstruction& m = ms[k];
    EXPECT_NE(m.kind(), velor_router::MANEUVER_ARRIVE) << "maneuver " << k;
    const auto it = node_at.find(m.distance_along_route_m());
    if (it == node_at.end()) {
      ADD_FAILURE() << "maneuver " << k << " at " << m.distance_along_route_m() << " m is at no inner route node";
      continue;
    }
    const size_t i = it->second;
    at_node[i] = &m;
    const Edge in = graph.edge(w.hop_edges[i - 1]);
    const Edge out = graph.edge(w.hop_edges[i]);
    SCOPED_TRACE("maneuver " + std::to_string(k) + " at node " + std::to_string(nodes[i]));
    EXPECT_EQ(m.step_distance_m(), static_cast<double>(in.length_m));
    EXPECT_EQ(m.street_name(), text(graph.name_label_utf8(out.name_idx)));
    EXPECT_EQ(m.road_ref(), text(graph.ref_label_utf8(out.ref_idx)));
    EXPECT_EQ(m.exit_ref(), text(graph.node_exit_ref_label_utf8(nodes[i])));
    EXPECT_EQ(m.lanes(), out.lanes);
    EXPECT_TRUE(m.bearing_in_deg() >= 0.0f && m.bearing_in_deg() < 360.0f) << m.bearing_in_deg();
    EXPECT_TRUE(m.bearing_out_deg() >= 0.0f && m.bearing_out_deg() < 360.0f) << m.bearing_out_deg();
  }

  ManeuverCounts counts;
  auto kind_at = [&](size_t i) { return at_node.count(i) ? at_node[i]->kind() : velor_router::MANEUVER_UNSPECIFIED; };
  for (size_t i = 1; i + 1 < nodes.size(); ++i) {
    const uint8_t code = graph.node_junction_type(nodes[i]);
    const Edge in = graph.edge(w.hop_edges[i - 1]);
    const Edge out = graph.edge(w.hop_edges[i]);
    if (code == kJunctionRoundabout) {
      ++counts.roundabouts;
      EXPECT_EQ(kind_at(i), velor_router::MANEUVER_ROUNDABOUT_ENTER) << "roundabout node " << nodes[i];
    } else if (code != kJunctionFork && is_link(in) != is_link(out) && !same_road(in, out)) {
      ++counts.ramps;
      EXPECT_EQ(kind_at(i), is_link(in) ? velor_router::MANEUVER_RAMP_OFF : velor_router::MANEUVER_RAMP_ON)
          << "ramp node " << nodes[i];
    }
  }
  return counts;
}

class PlanningRealMap : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!velor_testing::sample_map_available()) GTEST_SKIP() << "built without osm-import and spine-overlay-build";
    const auto& loaded = velor_testing::sample_map_with_chargers();
    ASSERT_TRUE(loaded) << loaded.error().alternate();
  }

  static const SpineRoutingContext& context() { return *velor_testing::sample_map_with_chargers().value(); }
  static const MappedGraph& graph() { return context().graph; }

  static RoutePoint at(uint32_t node, bool hinted = false) {
    const auto [lat, lon] = graph().node_lat_lon(node);
    return {lat, lon, hinted ? std::optional<uint32_t>(node) : std::nullopt};
  }

  static double spacing_m(uint32_t a, uint32_t b) {
    const auto [alat, alon] = graph().node_lat_lon(a);
    const auto [blat, blon] = graph().node_lat_lon(b);
    return zephrun_routing::geo::haversine_m(alat, alon, blat, blon);
  }

  // Seeded tours of `points` routable nodes, consecutive ones at least kMinPointSpacingM apart.
  static std::vector<std::vector<uint32_t>> tours(int count, size_t points, uint64_t salt) {
    const std::vector<uint32_t> routable = velor_testing::routable_nodes(graph());
    std::mt19937_64 rng(seed() ^ salt);
    std::uniform_int_distribution<size_t> pick(0, routable.size() - 1);
    std::vector<std::vector<uint32_t>> out;
    while (static_cast<int>(out.size()) < count) {
      std::vector<uint32_t> tour;
      while (tour.size() < points) {
        const uint32_t v = routable[pick(rng)];
        if (tour.empty() || spacing_m(tour.back(), v) >= kMinPointSpacingM) tour.push_back(v);
      }
      out.push_back(std::move(tour));
    }
    return out;
  }

  static zephrun_routing::Result<DistanceRouteResult> route(const RoutePoint& from, const RoutePoint& to) {
    return velor_router::spine_plan::plan_route_extras_with_hints(ev(), velor_router::grpc_service::kLegMaxSteps,
                                                                  &context(), from.node_hint, to.node_hint,
                                                                  from.latitude, from.longitude, to.latitude,
                                                                  to.longitude, kUnusedMinTripKm);
  }

  // A route from the map's southern end through u, v and w (each a via with its node as hint) to
  // its northern end that drives u → v → w, and the index of v in it; nothing when it does not.
  struct Across {
    std::vector<uint32_t> nodes;
    size_t at = 0;
  };
  static std::optional<Across> route_across(uint32_t u, uint32_t v, uint32_t w) {
    const auto ends = velor_testing::south_and_north_ends(graph());
    if (!ends) return std::nullopt;
    const std::array<RoutePoint, 3> vias = {at(u, true), at(v, true), at(w, true)};
    const RoutePoint end = at(ends->north);
    const auto r = velor_router::grpc_service::route_multi_leg(&context(), at(ends->south), vias, ev(),
                                                               kUnusedMinTripKm, end.latitude, end.longitude);
    if (!r) return std::nullopt;
    const std::vector<uint32_t>& n = r->route.nodes;
    for (size_t i = 1; i + 1 < n.size(); ++i) {
      if (n[i - 1] == u && n[i] == v && n[i + 1] == w) return Across{n, i};
    }
    return std::nullopt;
  }

  // The maneuver announced at node index i of a route.
  static std::optional<ManeuverInstruction> maneuver_at(const std::vector<uint32_t>& nodes, size_t i) {
    const auto ms = velor_router::maneuver::build_maneuvers(graph(), nodes);
    const Walk w = velor_testing::walk(graph(), nodes);
    for (const ManeuverInstruction& m : ms) {
      if (m.kind() != velor_router::MANEUVER_ARRIVE && m.distance_along_route_m() == w.at_node_m[i]) return m;
    }
    return std::nullopt;
  }

  // The long north-south route of the map, its simulation and the chargers along it.
  struct ForecastCase {
    DistanceRouteResult route;
    std::vector<forecast::SimEdge> edges;
    std::vector<forecast::RouteStation> stations;
    forecast::SocForecastParams params;
    forecast::SocForecastResult result;
  };

  // A battery that lasts 45 % of the route from the target down to the reserve, so that the
  // forecast has to stop twice at least.
  static std::optional<ForecastCase> forecast_case() {
    const auto ends = velor_testing::south_and_north_ends(graph());
    if (!ends) {
      ADD_FAILURE() << "no routable nodes";
      return std::nullopt;
    }
    auto r = route(at(ends->south, true), at(ends->north, true));
    if (!r) {
      ADD_FAILURE() << "no route between the map's southern and northern ends: " << r.error().alternate();
      return std::nullopt;
    }
    ForecastCase c;
    c.route = std::move(r).value();
    c.edges = forecast::build_sim_edges(graph(), c.route.nodes, ev());
    double energy_wh = 0.0;
    for (const forecast::SimEdge& e : c.edges) energy_wh += e.energy_wh;
    const std::vector<std::string> every_plug;
    c.stations = forecast::project_chargers_onto_route(graph(), c.route.nodes, context().chargers, every_plug,
                                                       std::nullopt, kChargerMaxOffsetM);
    c.params = {energy_wh * 0.45 / 0.90 / 1000.0, 95.0, 5.0, 95.0};
    c.result = forecast::forecast_soc(c.params, c.edges, c.stations, {});
    return c;
  }

};

// Routes through three vias are the legs routed one by one and joined where they meet: connected
// edge by edge, each leg end at the running sum of the legs' distances, the last one the route's
// length. A failing leg fails the whole route with that leg's error.
TEST_F(PlanningRealMap, MultiLegRoutesAreTheirLegsJoinedAndTheirLegEndsAddUp) {
  int routed = 0;
  for (const std::vector<uint32_t>& tour : tours(kTours, kViasPerTour + 2, 1)) {
    std::vector<RoutePoint> points;
    for (uint32_t v : tour) points.push_back(at(v));
    SCOPED_TRACE("tour " + ::testing::PrintToString(tour) + ", seed " + std::to_string(seed()));
    const std::span<const RoutePoint> vias(points.data() + 1, kViasPerTour);
    const auto joined = velor_router::grpc_service::route_multi_leg(&context(), points.front(), vias, ev(),
                                                                   kUnusedMinTripKm, points.back().latitude,
                                                                   points.back().longitude);
    std::vector<DistanceRouteResult> legs;
    std::optional<std::string> leg_error;
    for (size_t i = 0; i + 1 < points.size() && !leg_error; ++i) {
      auto leg = route(points[i], points[i + 1]);
      if (leg) {
        legs.push_back(std::move(leg).value());
      } else {
        leg_error = leg.error().alternate();
      }
    }
    if (leg_error) {
      ASSERT_FALSE(joined.ok());
      EXPECT_EQ(joined.error().alternate(), *leg_error);
      continue;
    }
    ASSERT_TRUE(joined) << joined.error().alternate();
    ++routed;

    std::vector<uint32_t> nodes;
    std::vector<size_t> leg_end_index;
    std::vector<double> leg_ends;
    double running_m = 0.0;
    for (const DistanceRouteResult& leg : legs) {
      ASSERT_FALSE(leg.nodes.empty());
      const bool meets = !nodes.empty() && leg.nodes.front() == nodes.back();
      EXPECT_TRUE(nodes.empty() || meets) << "leg " << leg_ends.size() << " starts away from the previous leg's end";
      nodes.insert(nodes.end(), leg.nodes.begin() + (meets ? 1 : 0), leg.nodes.end());
      leg_end_index.push_back(nodes.size() - 1);
      running_m += leg.distance_m;
      leg_ends.push_back(running_m);
    }
    const DistanceRouteResult& r = joined->route;
    EXPECT_EQ(r.nodes, nodes);
    ASSERT_EQ(r.osm_ids.size(), r.nodes.size());
    for (size_t i = 0; i < r.nodes.size(); ++i) ASSERT_EQ(r.osm_ids[i], graph().node_osm_id(r.nodes[i])) << i;
    EXPECT_EQ(joined->leg_end_distances_m, leg_ends);
    EXPECT_EQ(r.distance_m, leg_ends.back());

    const Walk w = velor_testing::walk(graph(), r.nodes);
    EXPECT_FALSE(w.first_gap) << "no edge at hop " << *w.first_gap;
    EXPECT_NEAR(w.length_m, r.distance_m, 1e-9 * r.distance_m);
    for (size_t j = 0; j < leg_ends.size(); ++j) {
      if (j > 0) {
        EXPECT_GT(leg_ends[j], leg_ends[j - 1]) << "leg " << j;
      }
      ASSERT_LT(leg_end_index[j], w.at_node_m.size());
      EXPECT_NEAR(w.at_node_m[leg_end_index[j]], leg_ends[j], 1e-9 * leg_ends[j]) << "leg " << j;
    }
    expect_sound_maneuvers(graph(), r.nodes);
  }
  // Trips that cannot be routed (ends reached only through destination-only roads) stay rare.
  EXPECT_GE(routed * 2, kTours);
}

TEST_F(PlanningRealMap, ManeuversOfRoutesFollowTheirEdges) {
  int routed = 0;
  for (const std::vector<uint32_t>& trip : tours(kTrips, 2, 2)) {
    SCOPED_TRACE("trip " + ::testing::PrintToString(trip) + ", seed " + std::to_string(seed()));
    const auto r = route(at(trip[0]), at(trip[1]));
    if (!r) continue;
    ++routed;
    expect_sound_maneuvers(graph(), r->nodes);
  }
  EXPECT_GE(routed * 2, kTrips);
}

// A roundabout found in the graph: a node of junction type 1 entered from a road that runs both
// ways onto a one-way edge (the ring), on a route across the map.
TEST_F(PlanningRealMap, RoundaboutEntryIsAnnounced) {
  std::optional<Across> across;
  for (uint32_t v = 0; v < graph().node_count() && !across; ++v) {
    if (graph().node_junction_type(v) != kJunctionRoundabout || !spine_overlay::is_routable_node(graph(), v)) continue;
    const auto in = graph().in_edges(v);
    for (uint32_t k = 0; k < in.size() && !across; ++k) {
      const uint32_t u = in[k].source;
      if (u == v || !edge_between(graph(), v, u)) continue;  // the approach runs both ways
      const auto out = graph().out_edge_range(v);
      for (uint32_t e = out.begin; e < out.end && !across; ++e) {
        const uint32_t w = graph().edge_target(e);
        if (w == u || w == v || edge_between(graph(), w, v)) continue;  // the ring is one-way
        across = route_across(u, v, w);
      }
    }
  }
  ASSERT_TRUE(across) << "the sample map should have a roundabout entry that a route drives across";
  const std::vector<uint32_t>& nodes = across->nodes;
  const size_t i = across->at;
  SCOPED_TRACE("roundabout node " + std::to_string(nodes[i]));
  const auto m = maneuver_at(nodes, i);
  ASSERT_TRUE(m) << "nothing announced at the roundabout";
  EXPECT_EQ(m->kind(), velor_router::MANEUVER_ROUNDABOUT_ENTER);
  EXPECT_EQ(m->street_name(), text(graph().name_label_utf8(edge_between(graph(), nodes[i], nodes[i + 1])->name_idx)));
  EXPECT_GE(expect_sound_maneuvers(graph(), nodes).roundabouts, 1);
}

// A ramp found in the graph: a node where a road of one name and number meets a *_link edge of
// another (neither a roundabout nor a fork), driven onto the link or off it on a route across the
// map.
TEST_F(PlanningRealMap, RampsOnAndOffAreAnnounced) {
  struct Ramp {
    const char* name;
    bool onto_link;
    velor_router::ManeuverKind kind;
  };
  for (const Ramp& ramp : {Ramp{"on", true, velor_router::MANEUVER_RAMP_ON},
                           Ramp{"off", false, velor_router::MANEUVER_RAMP_OFF}}) {
    SCOPED_TRACE(std::string("ramp ") + ramp.name);
    std::optional<Across> across;
    for (uint32_t v = 0; v < graph().node_count() && !across; ++v) {
      const uint8_t code = graph().node_junction_type(v);
      if (code == kJunctionRoundabout || code == kJunctionFork) continue;
      if (!spine_overlay::is_routable_node(graph(), v)) continue;
      const auto in = graph().in_edges(v);
      for (uint32_t k = 0; k < in.size() && !across; ++k) {
        const uint32_t u = in[k].source;
        const std::optional<Edge> in_edge = edge_between(graph(), u, v);
        if (!in_edge || is_link(*in_edge) == ramp.onto_link) continue;
        const auto out = graph().out_edge_range(v);
        for (uint32_t e = out.begin; e < out.end && !across; ++e) {
          const uint32_t w = graph().edge_target(e);
          const std::optional<Edge> out_edge = edge_between(graph(), v, w);
          if (w == u || is_link(*out_edge) != ramp.onto_link || same_road(*in_edge, *out_edge)) continue;
          across = route_across(u, v, w);
        }
      }
    }
    ASSERT_TRUE(across) << "the sample map should have a link road that a route drives " << ramp.name;
    SCOPED_TRACE("ramp node " + std::to_string(across->nodes[across->at]));
    const auto m = maneuver_at(across->nodes, across->at);
    ASSERT_TRUE(m) << "nothing announced at the ramp";
    EXPECT_EQ(m->kind(), ramp.kind);
    EXPECT_GE(expect_sound_maneuvers(graph(), across->nodes).ramps, 1);
  }
}

// Chargers projected onto the map's long north-south route and a battery too small for it: the
// forecast stops at chargers along the route, each at the route node assigned to it, within the
// projection's reach, arriving above the reserve.
TEST_F(PlanningRealMap, ForecastWithASmallBatteryStopsAtChargersAlongTheRoute) {
  const auto c = forecast_case();
  ASSERT_TRUE(c);
  const std::vector<uint32_t>& nodes = c->route.nodes;
  ASSERT_EQ(c->edges.size(), nodes.size() - 1);
  ASSERT_GE(c->stations.size(), 2u) << "the sample map's chargers should line its north-south route";
  const forecast::SocForecastResult& f = c->result;
  EXPECT_THAT(f.warnings, IsEmpty());
  ASSERT_GE(f.stops.size(), 2u);

  const std::vector<double> along = velor_plan_invariants::distances_along_nodes(graph(), nodes);
  for (size_t k = 0; k < f.stops.size(); ++k) {
    const forecast::PlannedChargeStop& s = f.stops[k];
    SCOPED_TRACE("stop " + std::to_string(k) + " (charger " + std::to_string(s.charger_id) + ")");
    const auto record = std::find_if(context().chargers.begin(), context().chargers.end(),
                                     [&](const auto& r) { return r.id == s.charger_id; });
    ASSERT_NE(record, context().chargers.end());
    EXPECT_EQ(s.latitude, record->lat);
    EXPECT_EQ(s.longitude, record->lon);
    EXPECT_TRUE(s.snap_node.has_value());
    EXPECT_FALSE(s.is_user_requested);
    if (k > 0) {
      EXPECT_GT(s.distance_along_m, f.stops[k - 1].distance_along_m);
    }
    const auto node = std::find(along.begin(), along.end(), s.distance_along_m);
    ASSERT_NE(node, along.end()) << s.distance_along_m << " m is at no route node";
    const auto [lat, lon] = graph().node_lat_lon(nodes[static_cast<size_t>(node - along.begin())]);
    EXPECT_LE(zephrun_routing::geo::haversine_m(lat, lon, s.latitude, s.longitude), kChargerMaxOffsetM);
    EXPECT_GE(s.arrival_soc_percent, c->params.reserve_percent);
    EXPECT_EQ(s.departure_soc_percent, c->params.target_percent);
  }
  EXPECT_GE(f.arrival_soc_percent, c->params.reserve_percent);
  ASSERT_EQ(f.segments.size(), f.stops.size() + 1);
  EXPECT_NEAR(f.total_distance_m, velor_testing::walk(graph(), nodes).length_m, 1e-6);
  expect_sound_maneuvers(graph(), nodes);
}

// The answer built from that forecast draws the route's own nodes and carries the forecast's stops,
// legs and samples unchanged.
TEST_F(PlanningRealMap, ForecastResponseFollowsTheRouteNodes) {
  const auto c = forecast_case();
  ASSERT_TRUE(c);
  const forecast::SocForecastResult& f = c->result;
  const velor_router::PlanRouteResponse r = velor_router::grpc_service::build_forecast_response(c->route, graph(), f);
  EXPECT_THAT(velor_plan_invariants::non_finite_numbers(r), IsEmpty());
  const std::vector<uint32_t>& nodes = c->route.nodes;
  ASSERT_EQ(r.route_polyline_size(), static_cast<int>(nodes.size()));
  ASSERT_EQ(r.osm_node_ids_size(), static_cast<int>(nodes.size()));
  for (size_t i = 0; i < nodes.size(); ++i) {
    const auto [lat, lon] = graph().node_lat_lon(nodes[i]);
    const int k = static_cast<int>(i);
    EXPECT_EQ(r.route_polyline(k).latitude(), static_cast<double>(lat)) << i;
    EXPECT_EQ(r.route_polyline(k).longitude(), static_cast<double>(lon)) << i;
    EXPECT_EQ(r.osm_node_ids(k), graph().node_osm_id(nodes[i])) << i;
  }
  ASSERT_EQ(r.charge_stops_size(), static_cast<int>(f.stops.size()));
  for (size_t k = 0; k < f.stops.size(); ++k) {
    EXPECT_EQ(r.charge_stops(static_cast<int>(k)).station_id(), f.stops[k].charger_id);
    EXPECT_EQ(r.charge_stops(static_cast<int>(k)).distance_along_m(), f.stops[k].distance_along_m);
  }
  ASSERT_EQ(r.legs_size(), static_cast<int>(f.segments.size()));
  ASSERT_EQ(r.soc_profile_size(), static_cast<int>(f.soc_samples.size()));
  for (size_t i = 0; i < f.soc_samples.size(); ++i) {
    EXPECT_EQ(r.soc_profile(static_cast<int>(i)).soc_percent(), f.soc_samples[i].soc_percent) << i;
  }
  EXPECT_EQ(r.total_distance_m(), f.total_distance_m);
  EXPECT_EQ(r.arrival_soc_percent(), f.arrival_soc_percent);

  const auto maneuvers = velor_router::maneuver::build_maneuvers(graph(), nodes);
  ASSERT_EQ(r.maneuvers_size(), static_cast<int>(maneuvers.size()));
  for (size_t i = 0; i < maneuvers.size(); ++i) {
    EXPECT_EQ(r.maneuvers(static_cast<int>(i)).SerializeAsString(), maneuvers[i].SerializeAsString()) << i;
  }
  const Walk w = velor_testing::walk(graph(), nodes);
  ASSERT_EQ(r.segment_max_speed_kmh_size(), static_cast<int>(nodes.size()) - 1);
  for (size_t i = 0; i + 1 < nodes.size(); ++i) {
    EXPECT_EQ(r.segment_max_speed_kmh(static_cast<int>(i)), graph().edge(w.hop_edges[i]).maxspeed_kmh) << i;
  }
}

}  // namespace

// Simulation edges on a small drawn graph, and the state-of-charge forecast on hand-made edge
// lists: the choice of charge stops, the simulation with them, and hostile numbers.
//
// Most forecasts drive "ten_km": ten 1000 m edges of 500 Wh and 50 s with a 10 kWh battery,
// starting at 50 % (5000 Wh), reserve 10 % (1000 Wh), target 90 % (9000 Wh). Driving on, the
// energy would first fall below the reserve on edge 8, which starts at 8000 m: the automatic
// stop is looked for in (0, 8000] m, first within [3000, 8000] m.

#include "velor_router/soc_forecast.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "velor_testing/graph_fixture.hpp"
#include "zephrun_routing/config.hpp"

namespace velor_router::soc_forecast {
namespace {

using velor_testing::EdgeDef;
using velor_testing::GraphDef;
using zephrun_routing::graph::MappedGraph;
using zephrun_routing::profile::CarProfile;
using zephrun_routing::profile::EvProfile;
using zephrun_routing::profile::RoutingProfile;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

uint8_t road_class_code(std::string_view name) {
  for (int code = 0; code < zephrun_routing::graph::kRoadClassCount; ++code) {
    if (zephrun_routing::graph::road_class_name(static_cast<uint8_t>(code)) == name) return static_cast<uint8_t>(code);
  }
  throw std::runtime_error("no road class " + std::string(name));
}

// ---- Simulation edges -----------------------------------------------------------------------

//   0 ==(1000 m motorway, posted 130; a 2000 m twin listed after it)==> 1 --(400 m residential)--> 2
//   1 has three exits (to 2, 3, 4), 2 has one (to 5); nothing leads from 2 back to 0.
struct SimGraph {
  GraphDef def;
  velor_testing::GraphFile file;
  MappedGraph graph;
};

SimGraph sim_graph() {
  GraphDef def;
  for (int i = 0; i < 6; ++i) def.nodes.push_back({48.0f, 11.0f + 0.001f * static_cast<float>(i), 100 + i});
  auto edge = [&](uint32_t u, uint32_t v, float length_m, std::string_view cls, uint8_t maxspeed = 0) {
    EdgeDef e;
    e.source = u;
    e.target = v;
    e.length_m = length_m;
    e.road_class = road_class_code(cls);
    e.maxspeed_kmh = maxspeed;
    return e;
  };
  EdgeDef first = edge(0, 1, 1000.0f, "motorway", 130);
  first.has_elevation = true;
  first.elev_from_dm = 1000;
  first.elev_to_dm = 1150;  // 15 m up
  def.edges.push_back(first);
  def.edges.push_back(edge(0, 1, 2000.0f, "motorway", 130));
  def.edges.push_back(edge(1, 2, 400.0f, "residential"));
  def.edges.push_back(edge(1, 3, 10.0f, "residential"));
  def.edges.push_back(edge(1, 4, 10.0f, "residential"));
  def.edges.push_back(edge(2, 5, 10.0f, "residential"));
  velor_testing::GraphFile file = zephrun_routing::graph::build_graph(def);
  auto graph = velor_testing::open_graph(file);
  if (!graph) throw std::runtime_error(graph.error().alternate());
  return {std::move(def), std::move(file), std::move(graph).value()};
}

EvProfile sim_profile(std::optional<float> speed_cap) {
  EvProfile ev = EvProfile::from_config(zephrun_routing::config::EvConfig{});
  ev.set_speed("motorway", 100.0f);
  ev.set_speed("residential", 45.0f);
  ev.forecast_intersection_min_out_degree = 3;
  ev.speed_cap = speed_cap;
  return ev;
}

TEST(SimEdges, DistanceTimeAndEnergyPerHop) {
  const SimGraph g = sim_graph();
  const std::vector<uint32_t> path = {0, 1, 2, 0};
  const uint32_t motorway_edge = g.file.edge_index[0];
  const uint32_t residential_edge = g.file.edge_index[2];

  struct Case {
    std::optional<float> cap;
    float motorway_drive_kmh;  // drive factor x speed x EV speed factor, after the cap
  };
  const float drive = sim_profile(std::nullopt).forecast_drive_speed_factor;
  const float uncapped = (drive * 130.0f) * 1.0f;
  ASSERT_GT(uncapped, 90.0f);
  const std::vector<Case> cases = {
      {std::nullopt, uncapped},
      {0.0f, uncapped},    // a cap of 0 is no cap
      {200.0f, uncapped},  // above the driving speed
      {90.0f, 90.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cap ? *c.cap : -1.0f);
    const EvProfile ev = sim_profile(c.cap);
    const RoutingProfile profile = ev;
    const std::vector<SimEdge> sim = build_sim_edges(g.graph, path, profile);
    ASSERT_EQ(sim.size(), 3u);

    // 0 -> 1: the first of the twin edges; node 1 has 3 exits, so the delay is added (130 km/h: x0.5).
    EXPECT_EQ(sim[0].distance_m, 1000.0);
    EXPECT_EQ(sim[0].energy_wh, static_cast<double>(ev.compute_energy_inline(g.graph.edge(motorway_edge))));
    const float motorway_t = 1000.0f / (c.motorway_drive_kmh / 3.6f);
    EXPECT_EQ(sim[0].time_s,
              static_cast<double>(motorway_t) + static_cast<double>(ev.forecast_intersection_delay_s * 0.5f));

    // 1 -> 2: 45 km/h (factor 0.72), below every cap; node 2 has 1 exit: no delay.
    EXPECT_EQ(sim[1].distance_m, 400.0);
    EXPECT_EQ(sim[1].energy_wh, static_cast<double>(ev.compute_energy_inline(g.graph.edge(residential_edge))));
    const float residential_t = 400.0f / (((drive * 45.0f) * 0.72f) / 3.6f);
    EXPECT_EQ(sim[1].time_s, static_cast<double>(residential_t));

    // 2 -> 0: no edge.
    EXPECT_EQ(sim[2].distance_m, 0.0);
    EXPECT_EQ(sim[2].time_s, 0.0);
    EXPECT_EQ(sim[2].energy_wh, 0.0);
  }
  // The cap also lowers the energy (less air drag).
  EXPECT_LT(build_sim_edges(g.graph, path, RoutingProfile(sim_profile(20.0f)))[0].energy_wh,
            build_sim_edges(g.graph, path, RoutingProfile(sim_profile(std::nullopt)))[0].energy_wh);
}

TEST(SimEdges, EmptyForCarProfileAndShortPaths) {
  const SimGraph g = sim_graph();
  const RoutingProfile ev = sim_profile(std::nullopt);
  const RoutingProfile car = CarProfile::car_short();
  const std::vector<uint32_t> path = {0, 1, 2};
  EXPECT_TRUE(build_sim_edges(g.graph, path, car).empty());
  EXPECT_TRUE(build_sim_edges(g.graph, std::vector<uint32_t>{0}, ev).empty());
  EXPECT_TRUE(build_sim_edges(g.graph, std::vector<uint32_t>{}, ev).empty());
  // A node that is not in the graph has no edges: zeros, no read outside the graph.
  const std::vector<SimEdge> sim = build_sim_edges(g.graph, std::vector<uint32_t>{999, 0, 1}, ev);
  ASSERT_EQ(sim.size(), 2u);
  EXPECT_EQ(sim[0].distance_m, 0.0);
  EXPECT_EQ(sim[1].distance_m, 1000.0);
}

// ---- Forecast helpers -----------------------------------------------------------------------

SimEdge sim(double distance_m, double energy_wh, double time_s) { return {distance_m, time_s, energy_wh}; }

std::vector<SimEdge> uniform(size_t n, double distance_m, double energy_wh, double time_s) {
  return std::vector<SimEdge>(n, sim(distance_m, energy_wh, time_s));
}

std::vector<SimEdge> ten_km() { return uniform(10, 1000.0, 500.0, 50.0); }
constexpr SocForecastParams kTenKmParams{10.0, 50.0, 10.0, 90.0};

RouteStation station(std::string name, double distance_along_m, double power_kw, double offset_m = 0.0) {
  RouteStation s;
  s.name = std::move(name);
  s.display = "CCS 50 kW";
  s.snap_node = 42;
  s.distance_along_m = distance_along_m;
  s.latitude = 48.5;
  s.longitude = 11.5;
  s.charger_id = 7;
  s.power_kw = power_kw;
  s.offset_m = offset_m;
  return s;
}

double soc_of(double energy_wh, double capacity_wh) { return energy_wh / capacity_wh * 100.0; }

double charge_time(double energy_kwh, double power_kw) { return energy_kwh / power_kw * 3600.0 + 120.0 + 240.0; }

void expect_segment(const ForecastSegment& s, const ForecastSegment& want) {
  EXPECT_EQ(s.distance_m, want.distance_m);
  EXPECT_EQ(s.time_s, want.time_s);
  EXPECT_EQ(s.energy_wh, want.energy_wh);
  EXPECT_EQ(s.start_soc_percent, want.start_soc_percent);
  EXPECT_EQ(s.end_soc_percent, want.end_soc_percent);
}

void expect_samples(const std::vector<SocSample>& got, const std::vector<SocSample>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].distance_m, want[i].distance_m) << "sample " << i;
    EXPECT_EQ(got[i].soc_percent, want[i].soc_percent) << "sample " << i;
  }
}

// ---- Forecast without stops -----------------------------------------------------------------

TEST(Forecast, NoStationsAndEnoughEnergy) {
  const std::vector<SimEdge> edges = {sim(1000.0, 60.0, 150.0), sim(2500.0, 90.5, 200.0), sim(500.0, -20.0, 30.0)};
  const SocForecastResult r = forecast_soc({10.0, 80.0, 10.0, 90.0}, edges, {}, {});

  EXPECT_TRUE(r.stops.empty());
  EXPECT_TRUE(r.warnings.empty());
  const double e1 = 8000.0 - 60.0, e2 = e1 - 90.5, e3 = e2 - -20.0;
  expect_samples(r.soc_samples, {{0.0, 80.0},
                                 {1000.0, soc_of(e1, 10000.0)},
                                 {3500.0, soc_of(e2, 10000.0)},
                                 {4000.0, soc_of(e3, 10000.0)}});
  ASSERT_EQ(r.segments.size(), 1u);
  const double energy = (60.0 + 90.5) + -20.0;
  const double time = (150.0 + 200.0) + 30.0;
  expect_segment(r.segments[0], {4000.0, time, energy, 80.0, soc_of(e3, 10000.0)});
  EXPECT_EQ(r.arrival_soc_percent, soc_of(e3, 10000.0));
  EXPECT_EQ(r.total_energy_wh, energy);
  EXPECT_EQ(r.total_time_s, time);
  EXPECT_EQ(r.total_distance_m, 4000.0);
}

TEST(Forecast, EmptyEdgeList) {
  struct Case {
    double start_percent;
    std::vector<RouteStation> manual;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {5.0, {}, {"Arrival SOC 5.0% is below threshold 10.0%"}},
      {50.0, {}, {}},
      // A manual station is still taken (nothing driven), but the simulation has no edge to apply it at.
      {50.0, {station("M", 100.0, 22.0)}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start_percent);
    const SocForecastResult r =
        forecast_soc({10.0, c.start_percent, 10.0, 90.0}, {}, std::vector{station("A", 50.0, 50.0)}, c.manual);
    const double arrival = 10000.0 * c.start_percent / 100.0 / 10000.0 * 100.0;
    EXPECT_EQ(r.arrival_soc_percent, arrival);
    expect_samples(r.soc_samples, {{0.0, c.start_percent}});
    ASSERT_EQ(r.segments.size(), 1u);
    expect_segment(r.segments[0], {0.0, 0.0, 0.0, c.start_percent, arrival});
    EXPECT_EQ(r.warnings, c.warnings);
    EXPECT_EQ(r.total_time_s, 0.0);
    ASSERT_EQ(r.stops.size(), c.manual.size());
    if (!c.manual.empty()) {
      EXPECT_EQ(r.stops[0].arrival_soc_percent, arrival);
    }
  }
}

// ---- Missing chargers -----------------------------------------------------------------------

TEST(Forecast, NoCompatibleChargerWarnsInWholeKilometres) {
  // 1800 m edges of 700 Wh from 3000 Wh: below the 1000 Wh reserve on edge 2 (starts at 3600 m).
  const std::vector<SimEdge> edges = uniform(4, 1800.0, 700.0, 60.0);
  const std::vector<std::string> want = {"No compatible charger between 0 km and 4 km; cannot plan charge stop",
                                         "Arrival SOC 2.0% is below threshold 10.0%"};
  const std::vector<std::vector<RouteStation>> station_lists = {
      {},
      // At the last stop (0) and past the shortfall: neither is in (0, 3600].
      {station("at start", 0.0, 150.0), station("too far", 3700.0, 150.0)},
  };
  for (const auto& automatic : station_lists) {
    const SocForecastResult r = forecast_soc({10.0, 30.0, 10.0, 90.0}, edges, automatic, {});
    EXPECT_TRUE(r.stops.empty());
    EXPECT_EQ(r.warnings, want);
    EXPECT_EQ(r.arrival_soc_percent, soc_of(3000.0 - 700.0 - 700.0 - 700.0 - 700.0, 10000.0));
  }
}

TEST(Forecast, NoChargerAfterAStopWarnsFromThatStop) {
  // Stop at 2700 m (16 %), back to 50 %, then below the reserve again on edge 7 (starts at 12600 m).
  const std::vector<SimEdge> edges = uniform(10, 1800.0, 700.0, 60.0);
  const SocForecastResult r = forecast_soc({10.0, 30.0, 10.0, 50.0}, edges, std::vector{station("A", 2700.0, 50.0)}, {});
  ASSERT_EQ(r.stops.size(), 1u);
  EXPECT_EQ(r.stops[0].arrival_soc_percent, soc_of(3000.0 - 700.0 - 700.0, 10000.0));
  EXPECT_EQ(r.warnings, (std::vector<std::string>{
                            "No compatible charger between 3 km and 13 km; cannot plan charge stop",
                            "Arrival SOC -6.0% is below threshold 10.0%"}));
  ASSERT_EQ(r.segments.size(), 2u);
  EXPECT_EQ(r.segments[0].distance_m, 3600.0);  // the stop is applied before the first edge at or past it
}

TEST(Forecast, WarningsNameDistancesOnTheWholeRoute) {
  // The path of NoChargerAfterAStopWarnsFromThatStop starting `route_start_m` into a longer route:
  // the warning's distances are offset, each rounded once; nothing else moves.
  struct Case {
    double route_start_m;
    std::vector<RouteStation> automatic;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {0.0, {}, "No compatible charger between 0 km and 4 km; cannot plan charge stop"},
      {16520.4, {}, "No compatible charger between 17 km and 20 km; cannot plan charge stop"},
      // 1.6 km and 5.2 km: each sum is rounded, not its parts (which would give 2 km and 6 km).
      {1600.0, {}, "No compatible charger between 2 km and 5 km; cannot plan charge stop"},
      {10000.0, {station("A", 2700.0, 50.0)}, "No compatible charger between 13 km and 23 km; cannot plan charge stop"},
  };
  const std::vector<SimEdge> edges = uniform(10, 1800.0, 700.0, 60.0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route_start_m);
    SocForecastParams params{10.0, 30.0, 10.0, 50.0};
    const SocForecastResult on_its_own = forecast_soc(params, edges, c.automatic, {});
    params.route_start_m = c.route_start_m;
    const SocForecastResult r = forecast_soc(params, edges, c.automatic, {});
    ASSERT_EQ(r.warnings.size(), 2u);
    EXPECT_EQ(r.warnings[0], c.warning);
    EXPECT_EQ(r.warnings[1], on_its_own.warnings[1]);  // the arrival names no distance
    ASSERT_EQ(r.stops.size(), on_its_own.stops.size());
    for (size_t i = 0; i < r.stops.size(); ++i)
      EXPECT_EQ(r.stops[i].distance_along_m, on_its_own.stops[i].distance_along_m);
    expect_samples(r.soc_samples, on_its_own.soc_samples);
    EXPECT_EQ(r.total_distance_m, on_its_own.total_distance_m);
  }
}

// ---- Choice of the automatic stop -----------------------------------------------------------

TEST(Forecast, AutomaticStopChoice) {
  struct Case {
    std::string name;
    std::vector<RouteStation> automatic;
    std::string winner;
    int edges_before;     // edges driven to reach the winner
    bool latest = false;  // SocForecastParams::latest_before_shortfall
  };
  const std::vector<Case> cases = {
      {"power beats nearness", {station("A", 3500.0, 150.0, 100.0), station("B", 7500.0, 50.0, 100.0)}, "A", 4},
      {"smaller offset", {station("A", 6000.0, 50.0, 300.0), station("B", 7000.0, 50.0, 800.0)}, "A", 6},
      {"smaller offset listed later", {station("A", 6000.0, 50.0, 800.0), station("B", 7000.0, 50.0, 300.0)}, "B", 7},
      {"tie: later in list", {station("A", 6000.0, 50.0, 300.0), station("B", 7000.0, 50.0, 300.0)}, "B", 7},
      {"tie at one place: later", {station("A", 6000.0, 50.0, 300.0), station("B", 6000.0, 50.0, 300.0)}, "B", 6},
      {"window starts at U - 5000",
       {station("X", 2999.0, 300.0), station("Y", 3000.0, 150.0), station("Z", 5000.0, 50.0)}, "Y", 3},
      {"window ends at U", {station("Z", 8000.0, 50.0), station("W", 8001.0, 150.0)}, "Z", 8},
      {"outside the window: nearest to U",
       {station("A", 1000.0, 150.0), station("B", 2500.0, 50.0), station("C", 2500.0, 22.0),
        station("D", 9000.0, 150.0)},
       "C", 3},
      {"NaN power loses", {station("A", 6000.0, kNaN, 0.0), station("B", 7000.0, 50.0, 300.0)}, "B", 7},
      {"NaN offset loses", {station("A", 6000.0, 50.0, kNaN), station("B", 6500.0, 50.0, 900.0)}, "B", 7},
      {"non-finite distances never qualify",
       {station("A", kNaN, 150.0), station("B", -kInf, 150.0), station("C", kInf, 150.0), station("D", 6000.0, 50.0)},
       "D", 6},
      // Without the window: the station nearest to U, less the way to it and back.
      {"latest: nearness beats power", {station("A", 3500.0, 150.0, 100.0), station("B", 7500.0, 50.0, 100.0)}, "B",
       8, true},
      {"latest: the way off the route counts twice",
       {station("A", 7000.0, 50.0, 100.0), station("B", 7900.0, 50.0, 600.0)}, "A", 7, true},
      {"latest: equal reach, later in list", {station("A", 7000.0, 50.0, 0.0), station("B", 7400.0, 50.0, 200.0)},
       "B", 8, true},
      {"latest: NaN offset loses", {station("A", 5000.0, 50.0, 0.0), station("B", 7000.0, 50.0, kNaN)}, "A", 5, true},
      {"latest: past U never", {station("A", 6000.0, 50.0, 0.0), station("B", 8001.0, 50.0, 0.0)}, "A", 6, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocForecastParams params = kTenKmParams;
    params.latest_before_shortfall = c.latest;
    const SocForecastResult r = forecast_soc(params, ten_km(), c.automatic, {});
    ASSERT_EQ(r.stops.size(), 1u);
    EXPECT_TRUE(r.warnings.empty());
    const PlannedChargeStop& s = r.stops[0];
    EXPECT_EQ(s.name, c.winner);
    EXPECT_FALSE(s.is_user_requested);
    double arrival_wh = 5000.0;
    for (int i = 0; i < c.edges_before; ++i) arrival_wh -= 500.0;
    EXPECT_EQ(s.arrival_soc_percent, soc_of(arrival_wh, 10000.0));
    EXPECT_EQ(s.departure_soc_percent, 90.0);
    EXPECT_EQ(s.charge_energy_kwh, (9000.0 - arrival_wh) / 1000.0);
    EXPECT_EQ(s.charge_time_s, charge_time(s.charge_energy_kwh, s.power_kw));
  }
}

TEST(Forecast, StationsMergedAwayStandInOnlyWhereNoAutomaticOneIsInReach) {
  // The energy runs short on the edge from 8000 m. `fallback` holds the stations a merge replaced.
  struct Case {
    std::string name;
    std::vector<RouteStation> automatic;
    std::vector<RouteStation> fallback;
    std::string winner;  // empty: no stop
  };
  const std::vector<Case> cases = {
      {"merged station beyond reach", {station("M", 9500.0, 150.0)},
       {station("F1", 6000.0, 50.0), station("F2", 7000.0, 22.0)}, "F1"},
      {"automatic one in reach", {station("A", 4000.0, 22.0)}, {station("F", 7000.0, 150.0)}, "A"},
      {"neither in reach", {station("M", 9500.0, 150.0)}, {station("F", 8500.0, 50.0)}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SocForecastResult r = forecast_soc(kTenKmParams, ten_km(), c.automatic, {}, c.fallback);
    if (c.winner.empty()) {
      EXPECT_TRUE(r.stops.empty());
      EXPECT_EQ(r.warnings.at(0), "No compatible charger between 0 km and 8 km; cannot plan charge stop");
      continue;
    }
    ASSERT_EQ(r.stops.size(), 1u);
    EXPECT_EQ(r.stops[0].name, c.winner);
    EXPECT_TRUE(r.warnings.empty());
  }
  // Without the fallback list the first case has no stop: the merged station lies beyond reach.
  EXPECT_TRUE(forecast_soc(kTenKmParams, ten_km(), cases[0].automatic, {}).stops.empty());
}

TEST(Forecast, StopCopiesTheStation) {
  RouteStation a = station("A", 3500.0, 150.0, 120.0);
  a.route_index = 17;
  const SocForecastResult r = forecast_soc(kTenKmParams, ten_km(), std::vector{a}, {});
  ASSERT_EQ(r.stops.size(), 1u);
  const PlannedChargeStop& s = r.stops[0];
  EXPECT_EQ(s.route_index, std::optional<size_t>(17));
  EXPECT_EQ(s.display, "CCS 50 kW");
  EXPECT_EQ(s.snap_node, std::optional<uint32_t>(42));
  EXPECT_EQ(s.latitude, 48.5);
  EXPECT_EQ(s.longitude, 11.5);
  EXPECT_EQ(s.charger_id, 7);
  EXPECT_EQ(s.distance_along_m, 3500.0);
  EXPECT_EQ(s.power_kw, 150.0);
  EXPECT_EQ(s.charge_energy_kwh, 6.0);
  EXPECT_EQ(s.charge_time_s, 6.0 / 150.0 * 3600.0 + 120.0 + 240.0);
}

// ---- Manual stations ------------------------------------------------------------------------

TEST(Forecast, StopsOfAFinishedPlanAreKeptWhenReachedBelowTheReserve) {
  // 10 kWh from 50 %, reserve 10 %: the energy falls below 1000 Wh on the edge from 8000 m, before
  // the manual station at 9500 m, and no automatic station helps.
  for (const bool keep : {false, true}) {
    SocForecastParams params = kTenKmParams;
    params.keep_manual_stops = keep;
    const SocForecastResult r = forecast_soc(params, ten_km(), {}, std::vector{station("M", 9500.0, 22.0)});
    if (!keep) {
      EXPECT_TRUE(r.stops.empty());
      ASSERT_EQ(r.warnings.size(), 2u);
      EXPECT_EQ(r.warnings[0], "No compatible charger between 0 km and 8 km; cannot plan charge stop");
      continue;
    }
    ASSERT_EQ(r.stops.size(), 1u);
    EXPECT_EQ(r.stops[0].name, "M");
    EXPECT_TRUE(r.stops[0].is_user_requested);
    EXPECT_EQ(r.stops[0].arrival_soc_percent, soc_of(0.0, 10000.0));  // every edge driven: 5000 Wh used
    EXPECT_EQ(r.stops[0].charge_energy_kwh, 9.0);
    // Only the arrival warning: the stop lies past the last edge start, so the simulation never
    // applies it.
    ASSERT_EQ(r.warnings.size(), 1u);
    EXPECT_EQ(r.warnings[0], "Arrival SOC 0.0% is below threshold 10.0%");
  }
}

// Below the reserve is not empty: with no station between the last stop and the shortfall, the
// planner's forecast stops past it, where the battery still reaches a station at or above 0 %.
TEST(Forecast, PastTheShortfallTheStationReachedWithTheMostEnergyIsTaken) {
  struct Case {
    std::string_view what;
    double start_percent;
    std::vector<RouteStation> automatic, manual, fallback;
    std::vector<std::string> stops;  // names, in order; empty: the choice ends with the warning
    double first_arrival_percent = 0.0;
  };
  // From 25 % (2500 Wh) the energy falls below the reserve on the edge from 3000 m; 500 Wh are left
  // at 3500 m, 0 Wh at 4500 m and the battery is empty before 6000 m.
  const std::vector<Case> cases = {
      {"the nearest station past the shortfall", 25.0, {station("A", 3500.0, 50.0), station("B", 4500.0, 150.0)},
       {}, {}, {"A"}, soc_of(500.0, 10000.0)},
      {"a station reached with nothing left", 25.0, {station("B", 4500.0, 50.0)}, {}, {}, {"B"}, 0.0},
      {"no station the battery reaches", 25.0, {station("C", 6000.0, 50.0)}, {}, {}, {}},
      {"a start below the reserve, the earlier of equals", 5.0,
       {station("X", 500.0, 50.0), station("Y", 1000.0, 150.0)}, {}, {}, {"X"}, 0.0},
      {"the pending manual station when the battery reaches it", 25.0, {}, {station("M", 4500.0, 22.0)}, {},
       {"M"}, 0.0},
      {"an automatic station before a manual one out of reach", 25.0, {station("A", 3500.0, 50.0)},
       {station("M", 9500.0, 22.0)}, {}, {"A", "M"}, soc_of(500.0, 10000.0)},
      {"never an automatic station past the pending manual one", 25.0, {station("A", 9700.0, 50.0)},
       {station("M", 9500.0, 22.0)}, {}, {}},
      {"a merged-away station reached with more energy", 25.0, {station("B", 4500.0, 50.0)}, {},
       {station("A", 3500.0, 50.0)}, {"A"}, soc_of(500.0, 10000.0)},
      // From 58 % the energy falls below the reserve on the edge from 9000 m, and the end is
      // reached with 800 Wh: below the reserve, not empty, so no stop past the shortfall.
      {"an end the battery reaches above 0 %", 58.0, {station("Z", 9500.0, 50.0)}, {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SocForecastParams params = kTenKmParams;
    params.start_soc_percent = c.start_percent;
    for (const bool beyond : {false, true}) {
      params.reach_beyond_shortfall = beyond;
      const SocForecastResult r = forecast_soc(params, ten_km(), c.automatic, c.manual, c.fallback);
      std::vector<std::string> names;
      for (const PlannedChargeStop& s : r.stops) names.push_back(s.name);
      if (!beyond || c.stops.empty()) {
        EXPECT_TRUE(names.empty()) << beyond;
        ASSERT_FALSE(r.warnings.empty());
        EXPECT_EQ(r.warnings[0].rfind("No compatible charger between 0 km and ", 0), 0u) << r.warnings[0];
        continue;
      }
      EXPECT_EQ(names, c.stops);
      EXPECT_EQ(r.stops[0].arrival_soc_percent, c.first_arrival_percent);
      EXPECT_EQ(r.stops[0].is_user_requested, c.stops[0] == "M");
      for (const std::string& w : r.warnings) EXPECT_EQ(w.find("No compatible charger"), std::string::npos) << w;
    }
  }
}

TEST(Forecast, ManualStationBeyondTheReservePointGetsAnAutomaticStopFirst) {
  const SocForecastResult r =
      forecast_soc(kTenKmParams, ten_km(), std::vector{station("A", 7000.0, 50.0)}, std::vector{station("M", 9500.0, 22.0)});
  EXPECT_TRUE(r.warnings.empty());
  ASSERT_EQ(r.stops.size(), 2u);

  const PlannedChargeStop& a = r.stops[0];
  EXPECT_EQ(a.name, "A");
  EXPECT_FALSE(a.is_user_requested);
  EXPECT_EQ(a.arrival_soc_percent, soc_of(1500.0, 10000.0));  // seven edges driven
  EXPECT_EQ(a.charge_energy_kwh, 7.5);
  const double a_time = charge_time(7.5, 50.0);
  EXPECT_EQ(a.charge_time_s, a_time);

  const PlannedChargeStop& m = r.stops[1];
  EXPECT_EQ(m.name, "M");
  EXPECT_TRUE(m.is_user_requested);
  EXPECT_EQ(m.arrival_soc_percent, soc_of(7500.0, 10000.0));  // from 9000 Wh, the last three edges
  EXPECT_EQ(m.charge_energy_kwh, 1.5);
  EXPECT_EQ(m.charge_time_s, charge_time(1.5, 22.0));

  // Simulation: A applies before edge 7; M lies past the last edge start and changes nothing.
  std::vector<SocSample> want = {{0.0, 50.0}};
  double e = 5000.0;
  for (int i = 1; i <= 7; ++i) want.push_back({1000.0 * i, soc_of(e -= 500.0, 10000.0)});
  want.push_back({7000.0, soc_of(1500.0, 10000.0)});
  want.push_back({7000.0, 90.0});
  e = 9000.0;
  for (int i = 8; i <= 10; ++i) want.push_back({1000.0 * i, soc_of(e -= 500.0, 10000.0)});
  expect_samples(r.soc_samples, want);

  double t = 0.0;
  for (int i = 0; i < 7; ++i) t += 50.0;
  const double resume = t + a_time;
  const double total = ((resume + 50.0) + 50.0) + 50.0;
  ASSERT_EQ(r.segments.size(), 2u);
  expect_segment(r.segments[0], {7000.0, t, 3500.0, 50.0, soc_of(1500.0, 10000.0)});
  expect_segment(r.segments[1], {3000.0, total - resume, 1500.0, 90.0, soc_of(7500.0, 10000.0)});
  EXPECT_EQ(r.total_time_s, total);
  EXPECT_EQ(r.total_energy_wh, 5000.0);
  EXPECT_EQ(r.total_distance_m, 10000.0);
  EXPECT_EQ(r.arrival_soc_percent, soc_of(7500.0, 10000.0));
}

TEST(Forecast, ManualStopsFollowAnAutomaticOne) {
  const SocForecastResult r =
      forecast_soc(kTenKmParams, ten_km(), std::vector{station("A", 7000.0, 50.0)},
                   std::vector{station("M1", 8500.0, 22.0), station("M2", 9500.0, 11.0)});
  EXPECT_TRUE(r.warnings.empty());
  ASSERT_EQ(r.stops.size(), 3u);
  EXPECT_EQ(r.stops[0].name, "A");
  EXPECT_EQ(r.stops[1].name, "M1");
  EXPECT_EQ(r.stops[2].name, "M2");
  EXPECT_FALSE(r.stops[0].is_user_requested);
  EXPECT_TRUE(r.stops[1].is_user_requested);
  EXPECT_TRUE(r.stops[2].is_user_requested);
  EXPECT_EQ(r.stops[0].arrival_soc_percent, soc_of(1500.0, 10000.0));
  EXPECT_EQ(r.stops[1].arrival_soc_percent, soc_of(8000.0, 10000.0));
  EXPECT_EQ(r.stops[2].arrival_soc_percent, soc_of(8500.0, 10000.0));

  // A before edge 7, M1 before edge 9 (at 9000 m), M2 not at all.
  ASSERT_EQ(r.segments.size(), 3u);
  EXPECT_EQ(r.segments[0].distance_m, 7000.0);
  EXPECT_EQ(r.segments[1].distance_m, 2000.0);
  EXPECT_EQ(r.segments[1].energy_wh, 1000.0);
  EXPECT_EQ(r.segments[1].end_soc_percent, soc_of(8000.0, 10000.0));
  EXPECT_EQ(r.segments[2].distance_m, 1000.0);
  EXPECT_EQ(r.segments[2].start_soc_percent, 90.0);
  EXPECT_EQ(r.soc_samples.size(), 1u + 10u + 4u);
  EXPECT_EQ(r.total_time_s, ((((((((((50.0 + 50.0) + 50.0) + 50.0) + 50.0) + 50.0) + 50.0) + r.stops[0].charge_time_s) +
                                  50.0) +
                                 50.0) +
                                r.stops[1].charge_time_s) +
                                   50.0);
  EXPECT_EQ(r.arrival_soc_percent, soc_of(8500.0, 10000.0));
}

TEST(Forecast, StopNearTheEndOfThePath) {
  struct Case {
    double distance_m;
    bool applied;
  };
  // From 100 %. The last edge starts at 9000 m: a stop there is applied before it, anything later
  // never (the path's whole energy was driven to reach it).
  for (const Case c : {Case{9000.0, true}, Case{9000.5, false}, Case{10000.0, false}, Case{12000.0, false}}) {
    SCOPED_TRACE(c.distance_m);
    const SocForecastResult r =
        forecast_soc({10.0, 100.0, 10.0, 90.0}, ten_km(), {}, std::vector{station("M", c.distance_m, 50.0)});
    ASSERT_EQ(r.stops.size(), 1u);
    EXPECT_TRUE(r.warnings.empty());
    EXPECT_EQ(r.stops[0].arrival_soc_percent, soc_of(c.applied ? 5500.0 : 5000.0, 10000.0));
    EXPECT_EQ(r.segments.size(), c.applied ? 2u : 1u);
    EXPECT_EQ(r.soc_samples.size(), c.applied ? 13u : 11u);
    const double nine_edges_s = 450.0;
    EXPECT_EQ(r.total_time_s, c.applied ? (nine_edges_s + r.stops[0].charge_time_s) + 50.0 : 500.0);
    EXPECT_EQ(r.arrival_soc_percent, soc_of(c.applied ? 8500.0 : 5000.0, 10000.0));
  }
}

// Driving to a manual station past the last edge start drives the rest of the path once: the
// energy of those edges must not be counted again after the stop.
TEST(Forecast, ManualStationPastTheLastEdgeEndsTheChoice) {
  // 10 kWh from 100 %, target 50 %: three edges of 1500 Wh leave 5500 Wh, above the target.
  const std::vector<SimEdge> edges = uniform(3, 1000.0, 1500.0, 60.0);
  const SocForecastResult r = forecast_soc({10.0, 100.0, 10.0, 50.0}, edges, std::vector{station("A", 2200.0, 150.0)},
                                           std::vector{station("M", 2600.0, 50.0)});
  ASSERT_EQ(r.stops.size(), 1u);
  EXPECT_EQ(r.stops[0].name, "M");
  EXPECT_EQ(r.stops[0].arrival_soc_percent, soc_of(5500.0, 10000.0));
  EXPECT_EQ(r.stops[0].charge_energy_kwh, 0.0);
  EXPECT_TRUE(r.warnings.empty());  // driving the three edges again from 5000 Wh would fall below the reserve
  EXPECT_EQ(r.segments.size(), 1u);
  EXPECT_EQ(r.arrival_soc_percent, soc_of(5500.0, 10000.0));
}

// ---- Charge time ----------------------------------------------------------------------------

TEST(Forecast, StationPowerWithoutAUsableValueChargesAtTheFloor) {
  for (const double power : {0.0, -5.0, kNaN}) {
    SCOPED_TRACE(power);
    const SocForecastResult r = forecast_soc(kTenKmParams, ten_km(), {}, std::vector{station("M", 3500.0, power)});
    ASSERT_EQ(r.stops.size(), 1u);
    const PlannedChargeStop& s = r.stops[0];
    EXPECT_EQ(s.power_kw, 0.05);
    EXPECT_EQ(s.charge_energy_kwh, 6.0);
    EXPECT_EQ(s.charge_time_s, 6.0 / 0.05 * 3600.0 + 120.0 + 240.0);
    EXPECT_TRUE(std::isfinite(r.total_time_s));
  }
}

TEST(Forecast, ArrivalAboveTheTargetChargesNothing) {
  const SocForecastResult r =
      forecast_soc({10.0, 100.0, 10.0, 80.0}, ten_km(), {}, std::vector{station("M", 500.0, 50.0)});
  ASSERT_EQ(r.stops.size(), 1u);
  EXPECT_EQ(r.stops[0].arrival_soc_percent, soc_of(9500.0, 10000.0));
  EXPECT_EQ(r.stops[0].departure_soc_percent, 80.0);
  EXPECT_EQ(r.stops[0].charge_energy_kwh, 0.0);
  EXPECT_EQ(r.stops[0].charge_time_s, 360.0);
  ASSERT_GE(r.soc_samples.size(), 4u);
  EXPECT_EQ(r.soc_samples[2].soc_percent, soc_of(9500.0, 10000.0));
  EXPECT_EQ(r.soc_samples[3].soc_percent, 80.0);  // the stop lowers the charge to the target
  EXPECT_EQ(r.arrival_soc_percent, soc_of(8000.0 - 9 * 500.0, 10000.0));
}

TEST(Forecast, ChargeTimeAddsTheFixedTimesOneAfterTheOther) {
  // From 100 %, three edges: 8500 Wh on arrival, 0.5 kWh to the 90 % target at 43 kW.
  const SocForecastResult r =
      forecast_soc({10.0, 100.0, 10.0, 90.0}, ten_km(), {}, std::vector{station("M", 2500.0, 43.0)});
  ASSERT_EQ(r.stops.size(), 1u);
  const double want = 0.5 / 43.0 * 3600.0 + 120.0 + 240.0;
  ASSERT_NE(want, 0.5 / 43.0 * 3600.0 + 360.0);  // the order shows in the last bit
  EXPECT_EQ(r.stops[0].charge_energy_kwh, 0.5);
  EXPECT_EQ(r.stops[0].charge_time_s, want);
}

// ---- Hostile numbers ------------------------------------------------------------------------

TEST(Forecast, NonFiniteInputsEndWithoutFailure) {
  {  // A manual station without a place: taken where the vehicle stands, never applied.
    const SocForecastResult r =
        forecast_soc({10.0, 100.0, 10.0, 90.0}, ten_km(), {}, std::vector{station("M", kNaN, 50.0)});
    ASSERT_EQ(r.stops.size(), 1u);
    EXPECT_EQ(r.stops[0].arrival_soc_percent, 100.0);
    EXPECT_TRUE(r.warnings.empty());
    EXPECT_EQ(r.segments.size(), 1u);
    EXPECT_EQ(r.arrival_soc_percent, 50.0);
  }
  {  // An endless edge: later edges start at infinity; the stop nearest the shortfall is taken.
    std::vector<SimEdge> edges = ten_km();
    edges[3].distance_m = kInf;
    const SocForecastResult r = forecast_soc(kTenKmParams, edges, std::vector{station("B", 6000.0, 50.0)}, {});
    ASSERT_EQ(r.stops.size(), 1u);
    EXPECT_EQ(r.stops[0].name, "B");
    EXPECT_EQ(r.stops[0].arrival_soc_percent, soc_of(3000.0, 10000.0));
    EXPECT_TRUE(std::isfinite(r.stops[0].charge_time_s));
    EXPECT_EQ(r.total_distance_m, kInf);
    EXPECT_EQ(r.total_energy_wh, 5000.0);
  }
  {  // A NaN edge: the energy is unknown from there on; the stop still has a finite charge time.
    std::vector<SimEdge> edges = ten_km();
    edges[2] = sim(kNaN, kNaN, kNaN);
    const SocForecastResult r =
        forecast_soc(kTenKmParams, edges, std::vector{station("A", 6000.0, 50.0)}, std::vector{station("M", 5000.0, 50.0)});
    ASSERT_EQ(r.stops.size(), 1u);
    EXPECT_EQ(r.stops[0].name, "M");
    EXPECT_EQ(r.stops[0].charge_energy_kwh, 0.0);
    EXPECT_EQ(r.stops[0].charge_time_s, 360.0);
    EXPECT_FALSE(r.segments.empty());
    EXPECT_EQ(r.soc_samples.size(), 11u);
  }
  {  // Zero capacity: percentages are not numbers, but the forecast ends.
    const SocForecastResult r = forecast_soc({0.0, 50.0, 10.0, 90.0}, ten_km(), std::vector{station("A", 6000.0, 50.0)},
                                             std::vector{station("M", 9000.0, 50.0)});
    EXPECT_FALSE(r.segments.empty());
    for (const PlannedChargeStop& s : r.stops) EXPECT_FALSE(std::isnan(s.charge_time_s));
  }
}

}  // namespace
}  // namespace velor_router::soc_forecast

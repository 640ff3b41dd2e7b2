#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "spine_overlay/snapping.hpp"
#include "velor_router/soc_forecast.hpp"
#include "velor_testing/damage.hpp"
#include "velor_testing/graph_fixture.hpp"
#include "zephrun_routing/geo.hpp"
#include "zephrun_routing/graph_writer.hpp"

namespace {

using routing_store::ConnectorOffer;
using velor_router::soc_forecast::charger_effective_kw_and_display;
using velor_router::soc_forecast::charger_has_compatible_plug;
using velor_router::soc_forecast::offer_matches_vehicle;
using velor_router::soc_forecast::PlannedChargeStop;
using velor_router::soc_forecast::project_chargers_onto_route;
using velor_router::soc_forecast::reproject_charge_stops_onto_route;
using velor_router::soc_forecast::RouteStation;
using velor_router::spine::ChargerRecord;
using zephrun_routing::geo::haversine_m;
using zephrun_routing::graph::build_graph;
using zephrun_routing::graph::EdgeDef;
using zephrun_routing::graph::GraphDef;
using zephrun_routing::graph::GraphFile;
using zephrun_routing::graph::MappedGraph;
using zephrun_routing::graph::NodeDef;

using Plugs = std::vector<std::string>;
using PowerAndDisplay = std::optional<std::pair<double, std::string>>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr float kNaN32 = std::numeric_limits<float>::quiet_NaN();
constexpr double kMaxOffsetM = 5000.0;
constexpr double kLat0 = 48.0;
constexpr double kLon0 = 11.0;
// Metres per degree of latitude on the haversine sphere: a point due north of a node is its latitude
// difference away.
constexpr double kMetresPerDegLat = zephrun_routing::geo::kEarthRadiusM * zephrun_routing::geo::kDegToRad;
// Display separators: " × " (U+00D7) before a count, " · " (U+00B7) between offers.
const std::string kTimes = " \xc3\x97 ";
const std::string kDot = " \xc2\xb7 ";

// ---- Plug matching ----------------------------------------------------------------------------------

struct MatchCase {
  std::string offer;
  Plugs vehicle;
  bool expected;
};

TEST(OfferMatchesVehicle, NormalisedNamesAndTheTypeTwoPair) {
  const std::vector<MatchCase> cases = {
      {" type2_cable ", {"Type2"}, true},
      {"TYPE2", {"type2_cable"}, true},
      {"type2_cable", {"type2_cable"}, true},
      {"CCS", {" ccs\t"}, true},
      {"\xc2\xa0type2\xe3\x80\x80", {"type2"}, true},  // no-break and ideographic space trimmed
      {"ccs", {"type2"}, false},
      {"type2 cable", {"type2"}, false},  // inner blanks stay
      {"type1", {"type2"}, false},
      {"type2", {"type1", "Type2"}, true},  // any vehicle plug
      {"\xc3\x9c", {"\xc3\xbc"}, false},    // only ASCII letters are lower-cased
      {"anything", {}, true},               // an empty vehicle list takes every offer
      {"", {}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(offer_matches_vehicle(c.offer, c.vehicle), c.expected) << "offer '" << c.offer << "'";
  }
}

ChargerRecord with_offers(std::vector<ConnectorOffer> offers) {
  ChargerRecord charger;
  charger.connector_offers = std::move(offers);
  return charger;
}

ChargerRecord with_plug_types(std::optional<std::string> plug_types) {
  ChargerRecord charger;
  charger.plug_types = std::move(plug_types);
  return charger;
}

TEST(ChargerHasCompatiblePlug, OffersFirstElsePlugTypes) {
  struct Case {
    const char* name;
    ChargerRecord charger;
    Plugs vehicle;
    bool expected;
  };
  ChargerRecord offers_win = with_offers({{"ccs", 1, 50.0f}});
  offers_win.plug_types = "type2";
  const std::vector<Case> cases = {
      {"offers decide, plug_types unused", offers_win, {"type2"}, false},
      {"some offer matches", with_offers({{"ccs", 1, 50.0f}, {" Type2_Cable", 1, 11.0f}}), {"type2"}, true},
      {"no offers, no plug_types", ChargerRecord{}, {"type2"}, false},
      {"pieces trimmed and lower-cased", with_plug_types("CCS, Type2_cable ,,"), {"type2"}, true},
      {"second vehicle plug", with_plug_types("chademo"), {"ccs", "  CHAdeMO"}, true},
      {"empty pieces dropped", with_plug_types(", ,,"), {""}, false},
      {"split at commas only", with_plug_types("schuko;type2"), {"type2"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(charger_has_compatible_plug(c.charger, c.vehicle), c.expected) << c.name;
}

// ---- Power and display --------------------------------------------------------------------------------

ChargerRecord with_powers(std::optional<float> power_kw, std::optional<float> type2_kw,
                          std::optional<float> type2_cable_kw, std::optional<std::string> plug_types = std::nullopt) {
  ChargerRecord charger;
  charger.power_kw = power_kw;
  charger.type2_max_kw = type2_kw;
  charger.type2_cable_max_kw = type2_cable_kw;
  charger.plug_types = std::move(plug_types);
  return charger;
}

PowerAndDisplay result(double kw, std::string display) { return std::pair{kw, std::move(display)}; }

TEST(ChargerEffectiveKw, PowerCapAndDisplayText) {
  struct Case {
    const char* name;
    ChargerRecord charger;
    Plugs vehicle;
    std::optional<float> cap;
    PowerAndDisplay expected;
  };
  const ChargerRecord ccs150 = with_offers({{"ccs", 1, 150.0f}});
  const std::vector<Case> cases = {
      {"two offers, count and separator",
       with_offers({{"ccs", 4, 150.0f}, {"type2", 1, 22.0f}}),
       {"ccs", "type2"},
       std::nullopt,
       result(150.0, "CCS 150 kW" + kTimes + "4" + kDot + "Typ 2 Dose 22 kW")},
      {"label of the stored text, blanks and all",
       with_offers({{" type2_cable ", 2, 11.0f}}),
       {"Type2"},
       std::nullopt,
       result(11.0, " type2_cable  11 kW" + kTimes + "2")},
      {"only matching offers give power and text",
       with_offers({{"ccs", 2, 150.0f}, {"type2", 2, 22.0f}}),
       {"type2_cable"},
       std::nullopt,
       result(22.0, "Typ 2 Dose 22 kW" + kTimes + "2")},
      {"no matching offer", ccs150, {"chademo"}, std::nullopt, std::nullopt},
      {"empty plug list: every offer, every label",
       with_offers({{"type1", 1, 7.4f},
                    {"schuko", 1, 3.7f},
                    {"chademo", 1, 50.0f},
                    {"type2_cable", 3, 21.7f},
                    {"Type2", 1, 11.0f}}),
       {},
       std::nullopt,
       result(50.0, "Typ 1 7 kW" + kDot + "Schuko 4 kW" + kDot + "CHAdeMO 50 kW" + kDot + "Typ 2 Stecker 22 kW" +
                        kTimes + "3" + kDot + "Type2 11 kW")},
      {"count below 2 shows no count",
       with_offers({{"ccs", 0, 50.0f}, {"ccs", 1, 100.0f}}),
       {"ccs"},
       std::nullopt,
       result(100.0, "CCS 50 kW" + kDot + "CCS 100 kW")},
      {"offers at 0 kW", with_offers({{"ccs", 1, 0.0f}}), {"ccs"}, std::nullopt, std::nullopt},
      {"cap lowers the power, not the text", ccs150, {"ccs"}, 50.0f, result(50.0, "CCS 150 kW")},
      {"cap above the power", ccs150, {"ccs"}, 200.0f, result(150.0, "CCS 150 kW")},
      {"cap 0", ccs150, {"ccs"}, 0.0f, std::nullopt},
      {"cap below the minimum", ccs150, {"ccs"}, 0.04f, std::nullopt},
      {"negative cap", ccs150, {"ccs"}, -1.0f, std::nullopt},
      {"NaN cap caps nothing", ccs150, {"ccs"}, kNaN32, result(150.0, "CCS 150 kW")},
      {"no offers: type2 socket beats the charger power",
       with_powers(11.0f, 22.0f, std::nullopt, "type2"),
       {"type2"},
       std::nullopt,
       result(22.0, "")},
      {"no offers: type2 socket only for type2 vehicles",
       with_powers(11.0f, 22.0f, std::nullopt, "ccs,type2"),
       {"ccs"},
       std::nullopt,
       result(11.0, "")},
      {"no offers: a type2 vehicle takes the cable",
       with_powers(std::nullopt, std::nullopt, 7.4f, "type2"),
       {"TYPE2"},
       std::nullopt,
       result(static_cast<double>(7.4f), "")},
      {"no offers: compatible without any power", with_powers(std::nullopt, std::nullopt, std::nullopt, "ccs"),
       {"ccs"}, std::nullopt, std::nullopt},
      {"no offers: incompatible", with_powers(50.0f, std::nullopt, std::nullopt), {"ccs"}, std::nullopt,
       std::nullopt},
      {"no offers, empty plug list: the largest of all three", with_powers(11.0f, 22.0f, 43.0f), {}, std::nullopt,
       result(43.0, "")},
      {"below the minimum", with_powers(0.04f, std::nullopt, std::nullopt), {}, std::nullopt, std::nullopt},
      {"at the minimum (f32, widened)", with_powers(0.05f, std::nullopt, std::nullopt), {}, std::nullopt,
       result(static_cast<double>(0.05f), "")},
      {"negative power", with_powers(-5.0f, std::nullopt, std::nullopt), {}, std::nullopt, std::nullopt},
      {"NaN power alone", with_powers(kNaN32, std::nullopt, std::nullopt), {}, std::nullopt, std::nullopt},
      {"NaN power loses to another value", with_powers(kNaN32, 22.0f, std::nullopt), {}, std::nullopt,
       result(22.0, "")},
      {"NaN offer power alone", with_offers({{"ccs", 1, kNaN32}}), {"ccs"}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(charger_effective_kw_and_display(c.charger, c.vehicle, c.cap), c.expected) << c.name;
  }
}

TEST(ChargerEffectiveKw, NaNOfferPowerLosesToAnotherOffer) {
  const auto got = charger_effective_kw_and_display(with_offers({{"ccs", 1, kNaN32}, {"ccs", 1, 50.0f}}),
                                                    Plugs{"ccs"}, std::nullopt);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, 50.0);
}

// ---- Routes -------------------------------------------------------------------------------------------

// A road eastwards along kLat0 (line_graph: node i at kLon0 + i · spacing, joined both ways, local
// road class), driven from node 0 to its last node. Chargers off the road get a side road (spur)
// whose end lies next to them, so that a local road node is near.
struct Corridor {
  GraphDef def;
  std::vector<uint32_t> route;

  explicit Corridor(uint32_t n, double spacing_deg = 0.001) : def(velor_testing::line_graph(n, spacing_deg)) {
    for (uint32_t i = 0; i < n; ++i) route.push_back(i);
  }

  double lat(uint32_t node) const { return def.nodes[node].lat; }
  double lon(uint32_t node) const { return def.nodes[node].lon; }

  // The point north_m metres due north of node.
  std::pair<double, double> north_of(uint32_t node, double north_m) const {
    return {lat(node) + north_m / kMetresPerDegLat, lon(node)};
  }

  // A node at (lat, lon) joined both ways to node `at`.
  uint32_t add_spur_at(double spur_lat, double spur_lon, uint32_t at) {
    const auto spur = static_cast<uint32_t>(def.nodes.size());
    def.nodes.push_back({static_cast<float>(spur_lat), static_cast<float>(spur_lon), 5000 + int64_t{spur}});
    for (const auto& [from, to] : {std::pair{at, spur}, std::pair{spur, at}}) {
      EdgeDef e;
      e.source = from;
      e.target = to;
      e.length_m = 1000.0f;
      e.maxspeed_kmh = 50;
      def.edges.push_back(e);
    }
    return spur;
  }
  uint32_t add_spur(uint32_t at, double north_m) {
    const auto [spur_lat, spur_lon] = north_of(at, north_m);
    return add_spur_at(spur_lat, spur_lon, at);
  }

  // flag1 on the route's hop edges i → i+1 for first ≤ i < last.
  void flag_hops(uint32_t first, uint32_t last) {
    for (EdgeDef& e : def.edges) {
      if (e.target == e.source + 1 && e.source >= first && e.source < last) e.flag1 = true;
    }
  }
};

// Distance along a route to its node index k, summed hop by hop as the route geometry does.
double cum_to(const GraphDef& def, const std::vector<uint32_t>& route, size_t k) {
  double cum = 0.0;
  for (size_t i = 1; i <= k; ++i) {
    const NodeDef& a = def.nodes[route[i - 1]];
    const NodeDef& b = def.nodes[route[i]];
    cum += haversine_m(a.lat, a.lon, b.lat, b.lon);
  }
  return cum;
}

std::optional<MappedGraph> open(const GraphFile& file) {
  auto graph = velor_testing::open_graph(file);
  if (!graph) {
    ADD_FAILURE() << graph.error().alternate();
    return std::nullopt;
  }
  return std::move(graph).value();
}
std::optional<MappedGraph> open(const GraphDef& def) { return open(build_graph(def)); }

// A charger with a plain power and no plug data: every vehicle with an empty plug list can use it.
ChargerRecord charger_at(int64_t id, std::pair<double, double> position, float power_kw = 50.0f) {
  ChargerRecord charger;
  charger.id = id;
  charger.lat = position.first;
  charger.lon = position.second;
  charger.power_kw = power_kw;
  return charger;
}

std::vector<int64_t> ids(const std::vector<RouteStation>& stations) {
  std::vector<int64_t> out;
  for (const auto& s : stations) out.push_back(s.charger_id);
  return out;
}

std::vector<RouteStation> project(const MappedGraph& graph, const Corridor& c,
                                  const std::vector<ChargerRecord>& chargers, const Plugs& plugs = {},
                                  double max_offset_m = kMaxOffsetM) {
  return project_chargers_onto_route(graph, c.route, chargers, plugs, std::nullopt, max_offset_m);
}

// ---- Projection ---------------------------------------------------------------------------------------

TEST(ProjectChargers, StationFields) {
  Corridor c(41);
  auto graph = open(c.def);
  ASSERT_TRUE(graph);
  ChargerRecord charger = with_offers({{"ccs", 2, 50.0f}, {"type1", 1, 7.0f}});
  charger.id = 7;
  std::tie(charger.lat, charger.lon) = c.north_of(10, 200.0);
  charger.operator_ = "Op";

  const auto stations = project(*graph, c, {charger}, {"CCS"});
  ASSERT_EQ(stations.size(), 1u);
  const RouteStation& s = stations[0];
  EXPECT_EQ(s.name, "Op");
  EXPECT_EQ(s.display, "CCS 50 kW" + kTimes + "2");
  EXPECT_EQ(s.snap_node, 10u);
  EXPECT_EQ(s.distance_along_m, cum_to(c.def, c.route, 10));
  EXPECT_EQ(s.latitude, charger.lat);
  EXPECT_EQ(s.longitude, charger.lon);
  EXPECT_EQ(s.charger_id, 7);
  EXPECT_EQ(s.power_kw, 50.0);
  EXPECT_EQ(s.offset_m, haversine_m(c.lat(10), c.lon(10), charger.lat, charger.lon));
  ASSERT_TRUE(s.route_index);
  EXPECT_EQ(c.route[*s.route_index], 10u);
}

TEST(ProjectChargers, ForAPlanEveryPassThroughTheRoadNodeIsAStation) {
  // Out along the line and back: the route passes node 10, the charger's road node, at route
  // indices 10 and 70, 4.4 km apart. The plain projection places the charger once, at the pass
  // the nearest-node search finds; the planner's gets a station for each visit, with its index.
  Corridor c(41);
  for (uint32_t i = 39;; --i) {
    c.route.push_back(i);
    if (i == 0) break;
  }
  auto graph = open(c.def);
  ASSERT_TRUE(graph);
  const std::vector<ChargerRecord> chargers = {charger_at(7, c.north_of(10, 100.0))};
  EXPECT_EQ(project(*graph, c, chargers).size(), 1u);

  const velor_router::soc_forecast::ProjectedStations plan =
      velor_router::soc_forecast::project_chargers_for_plan(*graph, c.route, {}, chargers, {}, std::nullopt, kMaxOffsetM);
  ASSERT_EQ(plan.merged.size(), 2u);
  EXPECT_TRUE(plan.dropped.empty());
  EXPECT_EQ(plan.merged[0].route_index, std::optional<size_t>(10));
  EXPECT_EQ(plan.merged[1].route_index, std::optional<size_t>(70));
  EXPECT_EQ(plan.merged[0].distance_along_m, cum_to(c.def, c.route, 10));
  EXPECT_EQ(plan.merged[1].distance_along_m, cum_to(c.def, c.route, 70));

  // With the distances driven given, those are the stations' distances.
  std::vector<double> driven(c.route.size());
  for (size_t i = 0; i < driven.size(); ++i) driven[i] = 1000.0 * static_cast<double>(i);
  const auto driven_plan =
      velor_router::soc_forecast::project_chargers_for_plan(*graph, c.route, driven, chargers, {}, std::nullopt, kMaxOffsetM);
  ASSERT_EQ(driven_plan.merged.size(), 2u);
  EXPECT_EQ(driven_plan.merged[0].distance_along_m, 10000.0);
  EXPECT_EQ(driven_plan.merged[1].distance_along_m, 70000.0);
}

TEST(ProjectChargers, PerLegEveryLegNearTheChargerHasAStation) {
  // Out along the line to node 40 and back (legs end at route indices 40 and 80). Charger 7 stands
  // at the end of a 300 m spur from node 10, a road node the route never passes: placed on the
  // whole route it has one station; placed per leg, one on each pass. Charger 8 stands next to
  // node 40, where the legs meet: one station there.
  Corridor c(41);
  for (uint32_t i = 39;; --i) {
    c.route.push_back(i);
    if (i == 0) break;
  }
  c.add_spur(10, 300.0);
  auto graph = open(c.def);
  ASSERT_TRUE(graph);
  const std::vector<ChargerRecord> chargers = {charger_at(7, c.north_of(10, 300.0)),
                                               charger_at(8, c.north_of(40, 100.0))};
  std::vector<double> driven(c.route.size());
  for (size_t i = 0; i < driven.size(); ++i) driven[i] = 1000.0 * static_cast<double>(i);
  const std::vector<size_t> leg_ends = {40, 80};

  const auto whole = velor_router::soc_forecast::project_chargers_for_plan(*graph, c.route, driven, chargers, {},
                                                                           std::nullopt, kMaxOffsetM);
  EXPECT_EQ(ids(whole.merged), (std::vector<int64_t>{8, 7}));  // 7 at the way back only

  const auto per_leg = velor_router::soc_forecast::project_chargers_for_plan_per_leg(
      *graph, c.route, driven, leg_ends, chargers, {}, std::nullopt, kMaxOffsetM);
  EXPECT_EQ(ids(per_leg.merged), (std::vector<int64_t>{7, 8, 7}));
  EXPECT_TRUE(per_leg.dropped.empty());
  std::vector<std::optional<size_t>> at;
  std::vector<double> along;
  for (const RouteStation& s : per_leg.merged) {
    at.push_back(s.route_index);
    along.push_back(s.distance_along_m);
  }
  EXPECT_EQ(at, (std::vector<std::optional<size_t>>{10, 40, 70}));
  EXPECT_EQ(along, (std::vector<double>{10000.0, 40000.0, 70000.0}));
  EXPECT_EQ(per_leg.merged[2].offset_m, per_leg.merged[0].offset_m);

  // Without a driven distance per route node, the placement along the whole route.
  const auto fallback = velor_router::soc_forecast::project_chargers_for_plan_per_leg(
      *graph, c.route, {}, leg_ends, chargers, {}, std::nullopt, kMaxOffsetM);
  EXPECT_EQ(ids(fallback.merged), (std::vector<int64_t>{8, 7}));
}

TEST(ProjectChargers, Names) {
  struct Case {
    std::optional<std::string> operator_name, network;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"Op", "Net", "Op"},
      {std::nullopt, "Net", "Net"},
      {std::nullopt, std::nullopt, "Station #42"},
      {"", "Net", ""},  // a present name is taken as it is
  };
  Corridor c(21);
  auto graph = open(c.def);
  ASSERT_TRUE(graph);
  for (const auto& k : cases) {
    ChargerRecord charger = charger_at(42, c.north_of(10, 100.0));
    charger.operator_ = k.operator_name;
    charger.network = k.network;
    const auto stations = project(*graph, c, {charger});
    ASSERT_EQ(stations.size(), 1u);
    EXPECT_EQ(stations[0].name, k.expected);
  }
}

TEST(ProjectChargers, EmptyPlugListTakesEveryCharger) {
  Corridor c(41);
  auto graph = open(c.def);
  ASSERT_TRUE(graph);
  const ChargerRecord plain = charger_at(1, c.north_of(2, 100.0), 11.0f);  // neither offers nor plug types
  ChargerRecord chademo = with_offers({{"chademo", 1, 50.0f}});
  chademo.id = 2;
  std::tie(chademo.lat, chademo.lon) = c.north_of(38, 100.0);  // 2.7 km further: no merging

  EXPECT_EQ(ids(project(*graph, c, {plain, chademo}, {})), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(ids(project(*graph, c, {plain, chademo}, {"ccs"})), std::vector<int64_t>{});
  EXPECT_EQ(ids(project(*graph, c, {plain, chademo}, {"CHAdeMO"})), std::vector<int64_t>{2});
}

TEST(ProjectChargers, PowerCapAppliesAndCapZeroDropsAll) {
  Corridor c(21);
  auto graph = open(c.def);
  ASSERT_TRUE(graph);
  const std::vector<ChargerRecord> chargers = {charger_at(1, c.north_of(10, 100.0), 150.0f)};
  const auto capped = project_chargers_onto_route(*graph, c.route, chargers, Plugs{}, 50.0f, kMaxOffsetM);
  ASSERT_EQ(capped.size(), 1u);
  EXPECT_EQ(capped[0].power_kw, 50.0);
  EXPECT_TRUE(project_chargers_onto_route(*graph, c.route, chargers, Plugs{}, 0.0f, kMaxOffsetM).empty());
}

TEST(ProjectChargers, NothingForShortRoutesOrNoChargers) {
  Corridor c(21);
  auto graph = open(c.def);
  ASSERT_TRUE(graph);
  const std::vector<ChargerRecord> chargers = {charger_at(1, c.north_of(0, 100.0))};
  const std::vector<uint32_t> one_node = {0};
  EXPECT_TRUE(project_chargers_onto_route(*graph, one_node, chargers, Plugs{}, std::nullopt, kMaxOffsetM).empty());
  EXPECT_TRUE(project(*graph, c, {}).empty());
}

TEST(ProjectChargers, MaximumOffsetAndBox) {
  // The box reaches 5000 / 111000 degrees (about 5009 m) north of the road; the offset limit is 5000 m.
  struct Case {
    double north_m;
    bool station;
  };
  for (const Case k : {Case{4900.0, true}, Case{5004.0, false}, Case{5100.0, false}}) {
    Corridor c(41);
    const auto position = c.north_of(20, k.north_m);
    c.add_spur(20, k.north_m + 100.0);
    auto graph = open(c.def);
    ASSERT_TRUE(graph);
    const auto stations = project(*graph, c, {charger_at(1, position)});
    ASSERT_EQ(stations.size(), k.station ? 1u : 0u) << k.north_m;
    if (k.station) {
      EXPECT_EQ(stations[0].offset_m, haversine_m(c.lat(20), c.lon(20), position.first, position.second));
    }
  }
}

TEST(ProjectChargers, ChargersBesideARouteFarNorth) {
  // Far north a degree of longitude is short: on a route that runs north and then turns east, a
  // charger east of the northbound part lies many hundredths of a degree from it, inside the box
  // (the eastbound part widens it), yet within the offset. Each charger is a station exactly when
  // it is in the box and some route node is within 5000 m, with its offset to the nearest node.
  struct Case {
    double east_m, north_m;
  };
  const Case cases[] = {{4900.0, 0.0},  {4990.0, 100.0}, {5100.0, 0.0},  {3500.0, 3500.0}, {3600.0, -3600.0},
                        {-4900.0, 0.0}, {-3000.0, 0.0},  {2000.0, 0.0},  {12000.0, 0.0}};
  constexpr uint32_t kNorth = 101;  // nodes 0..100 northwards, then 100 more eastwards
  constexpr uint32_t kNodes = 201;
  constexpr uint32_t kAt = 50;
  for (const Case k : cases) {
    Corridor c(kNodes);
    for (uint32_t i = 0; i < kNodes; ++i) {
      const bool north = i < kNorth;
      c.def.nodes[i].lat = static_cast<float>(north ? 70.0 + i * 0.003 : 70.3);
      c.def.nodes[i].lon = static_cast<float>(north ? 10.0 : 10.0 + (i - 100) * 0.005);
    }
    const double lat = c.lat(kAt) + k.north_m / kMetresPerDegLat;
    const double lon = c.lon(kAt) + k.east_m / (kMetresPerDegLat * std::cos(c.lat(kAt) * 0.017453292519943295));
    c.add_spur_at(lat + 0.0005, lon, kAt);
    auto graph = open(c.def);
    ASSERT_TRUE(graph);
    double nearest_m = std::numeric_limits<double>::infinity();
    for (uint32_t i = 0; i < kNodes; ++i) nearest_m = std::min(nearest_m, haversine_m(c.lat(i), c.lon(i), lat, lon));
    const double widen = kMaxOffsetM / 111000.0;
    const bool in_box = lon >= c.lon(0) - widen && lon <= c.lon(kNodes - 1) + widen;
    const auto stations = project(*graph, c, {charger_at(1, {lat, lon})});
    ASSERT_EQ(stations.size(), in_box && nearest_m <= kMaxOffsetM ? 1u : 0u) << k.east_m << " " << k.north_m;
    if (!stations.empty()) {
      EXPECT_EQ(stations[0].offset_m, nearest_m);
    }
  }
}

TEST(ProjectChargers, BoxBoundsAreInside) {
  // East of the road's end a degree of longitude is short, so a charger on the box's east bound is
  // still well within 5000 m of the last node.
  Corridor c(41);
  const double east_bound = c.lon(40) + kMaxOffsetM / zephrun_routing::geo::kMetresPerDegree;
  c.add_spur_at(kLat0, east_bound, 40);
  auto graph = open(c.def);
  ASSERT_TRUE(graph);
  EXPECT_EQ(ids(project(*graph, c, {charger_at(1, {kLat0, east_bound})})), std::vector<int64_t>{1});
  const double beyond = std::nextafter(east_bound, 180.0);
  EXPECT_EQ(ids(project(*graph, c, {charger_at(1, {kLat0, beyond})})), std::vector<int64_t>{});
}

TEST(ProjectChargers, LocalRoadNodeWithin1500Metres) {
  // The charger is 3000 m north of the road; only the spur's end can be its local road node. One
  // grid row of 0.05° keeps the charger inside the grid.
  struct Case {
    double spur_north_m;
    bool station;
  };
  for (const Case k : {Case{1600.0, true}, Case{1400.0, false}}) {
    Corridor c(41);
    c.def.cell_size_deg = 0.05f;
    const uint32_t spur = c.add_spur(20, k.spur_north_m);
    auto graph = open(c.def);
    ASSERT_TRUE(graph);
    const auto stations = project(*graph, c, {charger_at(1, c.north_of(20, 3000.0))});
    ASSERT_EQ(stations.size(), k.station ? 1u : 0u) << k.spur_north_m;
    if (k.station) {
      EXPECT_EQ(stations[0].snap_node, spur);
    }
  }
}

TEST(ProjectChargers, ChargersInsideAFlaggedStretchMoveOutOrDrop) {
  // 101 nodes 0.002° apart (about 149 m): step 101 / truncate(14881 / 500) = 3, so the stretch
  // search reaches max(4 · 3, 20) = 20 nodes. Hops 19 → 20 .. 80 → 81 carry flag1: nodes 20 to 80
  // are interior, 19 and 81 are not.
  struct Case {
    const char* name;
    uint32_t near_node;
    double max_offset_m;
    std::optional<uint32_t> assigned;
  };
  const std::vector<Case> cases = {
      {"moved to the stretch's start", 25, kMaxOffsetM, 19},
      {"moved 16 nodes: the reach is at least 20", 35, kMaxOffsetM, 19},
      {"no node outside within 20 nodes", 50, kMaxOffsetM, std::nullopt},
      {"node outside beyond the offset limit", 25, 800.0, std::nullopt},
      {"the stretch's ends are not interior", 19, kMaxOffsetM, 19},
      {"flagged on one side only", 81, kMaxOffsetM, 81},
      {"outside the stretch", 90, kMaxOffsetM, 90},
  };
  Corridor c(101, 0.002);
  c.flag_hops(19, 81);
  auto graph = open(c.def);
  ASSERT_TRUE(graph);
  for (const auto& k : cases) {
    const auto position = c.north_of(k.near_node, 50.0);
    const auto stations = project(*graph, c, {charger_at(1, position)}, {}, k.max_offset_m);
    ASSERT_EQ(stations.size(), k.assigned ? 1u : 0u) << k.name;
    if (!k.assigned) continue;
    EXPECT_EQ(stations[0].distance_along_m, cum_to(c.def, c.route, *k.assigned)) << k.name;
    EXPECT_EQ(stations[0].offset_m,
              haversine_m(c.lat(*k.assigned), c.lon(*k.assigned), position.first, position.second))
        << k.name;
    EXPECT_EQ(stations[0].snap_node, k.near_node) << k.name;  // the vehicle still drives to the nearest road
  }
}

TEST(ProjectChargers, CloseStationsMergeIntoTheBest) {
  // Nodes 0.002° (about 149 m) apart: 10 hops are about 1.5 km, 17 hops about 2.5 km.
  struct Placed {
    int64_t id;
    uint32_t node;
    float power_kw;
    double north_m = 100.0;
  };
  struct Case {
    const char* name;
    std::vector<Placed> chargers;  // record order
    std::vector<int64_t> kept;
    std::vector<int64_t> dropped;  // along the route
  };
  const std::vector<Case> cases = {
      {"1.5 km apart: the stronger one", {{1, 10, 50.0f}, {2, 20, 150.0f}}, {2}, {1}},
      {"1.5 km apart, stronger first", {{1, 10, 150.0f}, {2, 20, 50.0f}}, {1}, {2}},
      {"2.5 km apart: both", {{1, 10, 50.0f}, {2, 27, 150.0f}}, {1, 2}, {}},
      {"sorted before merging", {{3, 45, 50.0f}, {2, 27, 150.0f}, {1, 10, 50.0f}}, {1, 2, 3}, {}},
      {"a run collapses into one", {{1, 10, 50.0f}, {2, 20, 100.0f}, {3, 30, 150.0f}}, {3}, {1, 2}},
      {"a dropped station is no reference", {{1, 10, 150.0f}, {2, 20, 50.0f}, {3, 30, 100.0f}}, {1, 3}, {2}},
      {"equal power: smaller offset", {{1, 10, 50.0f, 300.0}, {2, 15, 50.0f, 100.0}}, {2}, {1}},
      {"equal power: smaller offset first", {{1, 10, 50.0f, 100.0}, {2, 15, 50.0f, 300.0}}, {1}, {2}},
      {"full tie: the first in record order", {{1, 10, 50.0f}, {2, 10, 50.0f}}, {1}, {2}},
  };
  Corridor c(61, 0.002);
  auto graph = open(c.def);
  ASSERT_TRUE(graph);
  for (const auto& k : cases) {
    std::vector<ChargerRecord> chargers;
    for (const Placed& p : k.chargers) chargers.push_back(charger_at(p.id, c.north_of(p.node, p.north_m), p.power_kw));
    EXPECT_EQ(ids(project(*graph, c, chargers)), k.kept) << k.name;
    const velor_router::soc_forecast::ProjectedStations both = velor_router::soc_forecast::project_chargers_for_plan(
        *graph, c.route, {}, chargers, {}, std::nullopt, kMaxOffsetM);
    EXPECT_EQ(ids(both.merged), k.kept) << k.name;
    EXPECT_EQ(ids(both.dropped), k.dropped) << k.name;
  }
}

// ---- Coordinates that are not numbers ---------------------------------------------------------------

TEST(ProjectChargers, NaNChargerPositionOrOffsetLimitGivesNoStation) {
  Corridor c(21);
  auto graph = open(c.def);
  ASSERT_TRUE(graph);
  const auto good = c.north_of(10, 100.0);
  const std::vector<ChargerRecord> chargers = {charger_at(1, {kNaN, good.second}), charger_at(2, {good.first, kNaN}),
                                               charger_at(3, good)};
  EXPECT_EQ(ids(project(*graph, c, chargers)), std::vector<int64_t>{3});
  EXPECT_TRUE(project(*graph, c, chargers, {}, kNaN).empty());
}

TEST(ProjectChargers, NaNRouteNodeSortsItsStationsLast) {
  // Node 20's latitude is NaN: distances along the route are NaN from node 20 on, and node 20
  // itself is never the nearest node. Nodes are about 298 m apart.
  Corridor c(41, 0.004);
  GraphFile file = build_graph(c.def);
  velor_testing::set_f32(file, file.node_offset(20), kNaN32);
  auto graph = open(file);
  ASSERT_TRUE(graph);

  const auto next_to_20 = std::pair{c.north_of(20, 100.0).first, c.lon(20) - 0.0005};  // nearer 19 than 21
  const std::vector<ChargerRecord> chargers = {
      charger_at(1, c.north_of(38, 100.0)), charger_at(2, c.north_of(30, 100.0)), charger_at(3, c.north_of(10, 100.0)),
      charger_at(4, c.north_of(2, 100.0)), charger_at(5, next_to_20)};
  const auto stations = project(*graph, c, chargers);
  ASSERT_EQ(ids(stations), (std::vector<int64_t>{4, 3, 5, 1, 2}));
  EXPECT_EQ(stations[0].distance_along_m, cum_to(c.def, c.route, 2));
  EXPECT_EQ(stations[1].distance_along_m, cum_to(c.def, c.route, 10));
  EXPECT_EQ(stations[2].distance_along_m, cum_to(c.def, c.route, 19));
  EXPECT_EQ(stations[2].offset_m, haversine_m(c.lat(19), c.lon(19), next_to_20.first, next_to_20.second));
  EXPECT_TRUE(std::isnan(stations[3].distance_along_m));
  EXPECT_TRUE(std::isnan(stations[4].distance_along_m));
  for (const auto& s : stations) EXPECT_TRUE(std::isfinite(s.offset_m)) << s.charger_id;
}

TEST(ReprojectStops, NaNStopPositionIsLeftOutAndNaNPowerIsTheMinimum) {
  Corridor c(21);
  auto graph = open(c.def);
  ASSERT_TRUE(graph);
  PlannedChargeStop lost;
  lost.charger_id = 1;
  lost.latitude = kNaN;
  lost.longitude = c.lon(3);
  PlannedChargeStop kept;
  kept.charger_id = 2;
  std::tie(kept.latitude, kept.longitude) = c.north_of(5, 50.0);
  kept.power_kw = kNaN;
  const std::vector<PlannedChargeStop> stops = {lost, kept};
  const auto stations = reproject_charge_stops_onto_route(*graph, c.route, stops);
  ASSERT_EQ(ids(stations), std::vector<int64_t>{2});
  EXPECT_EQ(stations[0].power_kw, 0.05);
}

// ---- Reprojection -------------------------------------------------------------------------------------

PlannedChargeStop stop_at(int64_t id, std::pair<double, double> position, double power_kw) {
  PlannedChargeStop stop;
  stop.name = "stop " + std::to_string(id);
  stop.display = "display " + std::to_string(id);
  stop.snap_node = static_cast<uint32_t>(100 + id);
  stop.charger_id = id;
  std::tie(stop.latitude, stop.longitude) = position;
  stop.power_kw = power_kw;
  stop.arrival_soc_percent = 12.0;
  return stop;
}

TEST(ReprojectStops, NearestNodeGivesDistanceAndOffsetSortedWithoutMerging) {
  Corridor c(41);
  auto graph = open(c.def);
  ASSERT_TRUE(graph);
  const std::vector<PlannedChargeStop> stops = {
      stop_at(1, c.north_of(30, 200.0), 120.0),
      stop_at(2, c.north_of(5, 50.0), 0.0),        // power raised to the minimum
      stop_at(3, c.north_of(12, 50000.0), 22.0),   // no distance limit
      stop_at(4, c.north_of(6, 50.0), 22.0),       // about 74 m from stop 2: no merging
      stop_at(5, c.north_of(30, 200.0), 50.0),     // same place as stop 1: input order kept
  };
  const auto stations = reproject_charge_stops_onto_route(*graph, c.route, stops);
  ASSERT_EQ(ids(stations), (std::vector<int64_t>{2, 4, 3, 1, 5}));
  const std::vector<uint32_t> nodes = {5, 6, 12, 30, 30};
  const std::vector<double> powers = {0.05, 22.0, 22.0, 120.0, 50.0};
  for (size_t i = 0; i < stations.size(); ++i) {
    const RouteStation& s = stations[i];
    const PlannedChargeStop& stop = stops[static_cast<size_t>(s.charger_id - 1)];
    EXPECT_EQ(s.name, stop.name);
    EXPECT_EQ(s.display, stop.display);
    EXPECT_EQ(s.snap_node, stop.snap_node);
    EXPECT_EQ(s.latitude, stop.latitude);
    EXPECT_EQ(s.longitude, stop.longitude);
    EXPECT_EQ(s.distance_along_m, cum_to(c.def, c.route, nodes[i])) << s.charger_id;
    EXPECT_EQ(s.offset_m, haversine_m(c.lat(nodes[i]), c.lon(nodes[i]), stop.latitude, stop.longitude))
        << s.charger_id;
    EXPECT_EQ(s.power_kw, powers[i]) << s.charger_id;
  }
}

TEST(ReprojectStops, CoarsePassThenFineAroundItsWinner) {
  // The route drives the road out (nodes 0..40) and back (39..0): 81 route nodes, about 5952 m, so
  // step = 81 / 11 = 7. Node 3 is route index 3 and route index 77; only 77 is a coarse sample, so
  // the stop next to node 3 is placed there, not at the first visit.
  Corridor c(41);
  for (uint32_t node = 40; node-- > 0;) c.route.push_back(node);
  auto graph = open(c.def);
  ASSERT_TRUE(graph);
  const std::vector<PlannedChargeStop> stops = {stop_at(1, c.north_of(3, 10.0), 50.0)};
  const auto stations = reproject_charge_stops_onto_route(*graph, c.route, stops);
  ASSERT_EQ(stations.size(), 1u);
  EXPECT_EQ(stations[0].distance_along_m, cum_to(c.def, c.route, 77));
}

TEST(ReprojectStops, NothingForShortRoutesOrNoStops) {
  Corridor c(5);
  auto graph = open(c.def);
  ASSERT_TRUE(graph);
  const std::vector<PlannedChargeStop> stops = {stop_at(1, c.north_of(1, 10.0), 50.0)};
  const std::vector<uint32_t> one_node = {0};
  EXPECT_TRUE(reproject_charge_stops_onto_route(*graph, one_node, stops).empty());
  EXPECT_TRUE(reproject_charge_stops_onto_route(*graph, c.route, {}).empty());
}

TEST(ProjectChargers, LongWindingRouteAgreesWithThePlainNearestNodeSearch) {
  // Projection looks only at the route nodes near a charger when they settle the nearest one;
  // reprojecting a stop always looks at every coarse sample. On a long winding route with chargers
  // beside it (far enough apart not to merge), both must assign each charger the same node.
  constexpr uint32_t kNodes = 6000;
  constexpr uint32_t kEvery = 150;  // about 11 km between chargers
  Corridor c(kNodes);
  for (uint32_t i = 0; i < kNodes; ++i) {
    c.def.nodes[i].lat = static_cast<float>(48.0 + 0.004 * std::sin(i / 9.0) + 0.002 * std::sin(i / 2.3));
  }
  // A grid wide enough that every charger can snap to the road (nothing is found outside it).
  c.def.grid = zephrun_routing::graph::GridDef{0.01f, 47.9f, 10.9f, 20, 620};
  auto graph = open(c.def);
  ASSERT_TRUE(graph);
  std::vector<ChargerRecord> chargers;
  std::vector<PlannedChargeStop> stops;
  for (uint32_t k = 1; k * kEvery < kNodes; ++k) {
    const uint32_t at = k * kEvery;
    const double angle = k * 2.399;  // spread around the compass
    const double off_m = 100.0 + (k * 337 % 1300);
    const std::pair<double, double> position{c.lat(at) + off_m * std::sin(angle) / kMetresPerDegLat,
                                             c.lon(at) + off_m * std::cos(angle) / (kMetresPerDegLat * 0.669)};
    chargers.push_back(charger_at(k, position));
    stops.push_back(stop_at(k, position, 50.0));
  }
  const auto stations = project(*graph, c, chargers);
  const auto reprojected = reproject_charge_stops_onto_route(*graph, c.route, stops);
  ASSERT_EQ(ids(stations), ids(reprojected));
  // The chargers' local road nodes worked out beforehand give the same stations.
  std::vector<std::optional<uint32_t>> local_nodes;
  for (const ChargerRecord& ch : chargers) {
    local_nodes.push_back(spine_overlay::snap_charger_local(*graph, ch.lat, ch.lon, 1500.0));
  }
  const auto with_known_nodes =
      project_chargers_onto_route(*graph, c.route, chargers, {}, std::nullopt, kMaxOffsetM, local_nodes);
  ASSERT_EQ(ids(with_known_nodes), ids(stations));
  for (size_t i = 0; i < stations.size(); ++i) EXPECT_EQ(with_known_nodes[i].snap_node, stations[i].snap_node);
  for (size_t i = 0; i < stations.size(); ++i) {
    EXPECT_EQ(stations[i].distance_along_m, reprojected[i].distance_along_m) << stations[i].charger_id;
    EXPECT_EQ(stations[i].offset_m, reprojected[i].offset_m) << stations[i].charger_id;
  }
}

TEST(ProjectChargers, SparseStretchAgreesWithThePlainNearestNodeSearch) {
  // A dense start and then a winding stretch of nodes about 5 km apart make the coarse samples on
  // the stretch lie far apart in every direction: the samples near a charger there often do not
  // hold the nearest one, and projection must then look at all of them. Each charger alone,
  // projected and reprojected, gets the same node; projection keeps it exactly when that node is
  // within 5000 m.
  constexpr uint32_t kDense = 30000;  // 22 km in steps under a metre: a coarse sample every 14 nodes
  constexpr uint32_t kSparse = 200;
  Corridor c(kDense + kSparse);
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  double lat = 48.0, lon = 11.31;
  for (uint32_t i = 0; i < kDense + kSparse; ++i) {
    if (i >= kDense) {
      const double angle = unit(rng) * 6.283185307179586;
      lat = std::clamp(lat + 0.045 * std::sin(angle), 47.5, 48.5);
      lon = std::clamp(lon + 0.067 * std::cos(angle), 11.31, 12.8);
    }
    c.def.nodes[i].lat = static_cast<float>(i < kDense ? 48.0 : lat);
    c.def.nodes[i].lon = static_cast<float>(i < kDense ? 11.0 + i * 0.00001 : lon);
  }
  c.def.grid = zephrun_routing::graph::GridDef{0.01f, 47.4f, 10.9f, 120, 200};
  std::vector<ChargerRecord> chargers;
  // A charger about 4 km from each node of the stretch, in a random direction.
  for (uint32_t i = kDense; i < kDense + kSparse; ++i) {
    const double angle = unit(rng) * 6.283185307179586;
    const std::pair<double, double> position{c.lat(i) + 0.036 * std::sin(angle), c.lon(i) + 0.054 * std::cos(angle)};
    chargers.push_back(charger_at(i, position));
    c.add_spur_at(position.first, position.second, i);  // a local road at the charger
  }
  auto graph = open(c.def);
  ASSERT_TRUE(graph);
  double min_lat = 90.0, max_lat = -90.0, min_lon = 180.0, max_lon = -180.0;
  for (uint32_t v : c.route) {
    min_lat = std::min(min_lat, c.lat(v)), max_lat = std::max(max_lat, c.lat(v));
    min_lon = std::min(min_lon, c.lon(v)), max_lon = std::max(max_lon, c.lon(v));
  }
  const double widen = kMaxOffsetM / 111000.0;
  int stations_found = 0;
  for (const ChargerRecord& charger : chargers) {
    const bool in_box = charger.lat >= min_lat - widen && charger.lat <= max_lat + widen &&
                        charger.lon >= min_lon - widen && charger.lon <= max_lon + widen;
    const auto stations = project(*graph, c, {charger});
    const auto reprojected = reproject_charge_stops_onto_route(
        *graph, c.route, std::vector{stop_at(charger.id, {charger.lat, charger.lon}, 50.0)});
    ASSERT_EQ(reprojected.size(), 1u);
    ASSERT_EQ(stations.size(), in_box && reprojected[0].offset_m <= kMaxOffsetM ? 1u : 0u) << charger.id;
    if (stations.empty()) continue;
    ++stations_found;
    EXPECT_EQ(stations[0].distance_along_m, reprojected[0].distance_along_m) << charger.id;
    EXPECT_EQ(stations[0].offset_m, reprojected[0].offset_m) << charger.id;
  }
  EXPECT_GT(stations_found, 20);
}

}  // namespace

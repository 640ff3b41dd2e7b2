/*
 * Checks the EV and car routing profiles: per-edge cost and energy in single precision, compared
 * bit for bit with literal patterns and with a reference that spells out each operation's order.
 * Further tests cover how a configuration fills and clamps tables and vehicle values, and toll
 * avoidance by country. They also check that the per-class-code path gives the same bits as the
 * lookup by class name, including after edits. Helpers build edges whose class code and name agree
 * and reduce an edge to the argument lists a caller passes. The last tests cover copies, the
 * RoutingProfile variant and the NaN-losing min and max.
 */
#include "zephrun_routing/profile.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zephrun_routing::profile {
namespace {

using config::EvConfig;
using std::nullopt;
using std::optional;
using std::string_view;

// Floats are compared by bit pattern so that a difference in the last rounding step fails.
uint32_t bits(float v) { return std::bit_cast<uint32_t>(v); }

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Road-class names by code, as the graph file defines them.
constexpr string_view kClassNames[14] = {"motorway",       "motorway_link", "trunk",       "trunk_link", "primary",
                                          "primary_link",   "secondary",     "secondary_link", "tertiary",
                                          "tertiary_link",  "unclassified",  "residential", "service",
                                          "living_street"};

// Codes 0 to 13 name a class; 14 and above have none, like an edge of unknown class.
optional<string_view> class_name(int code) {
  if (code < 14) return kClassNames[code];
  return nullopt;
}

// Code and name are set together so the per-code and by-name paths see the same class; elevation
// counts as present only when both ends are given.
graph::Edge make_edge(int code, uint8_t maxspeed, bool toll, optional<string_view> country, float length_m,
                      optional<std::pair<float, float>> elev = nullopt) {
  graph::Edge e;
  e.road_class = static_cast<uint8_t>(code);
  e.highway = class_name(code);
  e.maxspeed_kmh = maxspeed;
  e.toll = toll;
  e.country = country;
  e.length_m = length_m;
  if (elev) {
    e.has_elevation = true;
    e.elev_from_m = elev->first;
    e.elev_to_m = elev->second;
  }
  return e;
}

// A maxspeed of 0 means no posted speed.
optional<float> posted(const graph::Edge& e) {
  return e.maxspeed_kmh ? optional<float>(e.maxspeed_kmh) : nullopt;
}
optional<float> from(const graph::Edge& e) { return e.has_elevation ? optional<float>(e.elev_from_m) : nullopt; }
optional<float> to(const graph::Edge& e) { return e.has_elevation ? optional<float>(e.elev_to_m) : nullopt; }

// The argument-list forms with the arguments a caller builds from a decoded edge.
float ev_cost_by_name(const EvProfile& p, const graph::Edge& e) {
  // Passes the class text instead of the code, so comparing with the Edge overload checks the
  // per-code path against the lookup by name.
  return p.compute_cost_inline(e.highway, posted(e), e.toll, e.country, e.length_m, from(e), to(e));
}
float ev_energy_by_name(const EvProfile& p, const graph::Edge& e) {
  return p.compute_energy_inline(e.highway, posted(e), e.length_m, from(e), to(e));
}
float car_cost_by_name(const CarProfile& p, const graph::Edge& e) {
  return p.compute_cost_inline(e.highway, posted(e), e.toll, e.country, e.length_m);
}

EvProfile default_ev() { return EvProfile::from_config(EvConfig{}); }

// ---- independent f32 references, written out in the documented order ----

float ref_elevation_wh(float dh, float mass, float motor, float regen) {
  // m·g·dh in joules over 3600 gives Wh. A climb draws more by dividing by motor efficiency, while
  // a descent yields a negative amount scaled by the regeneration share. mass·9.81 is rounded
  // first.
  const float p = dh * (mass * 9.81f);
  return dh > 0.0f ? p / (motor * 3600.0f) : (p * regen) / 3600.0f;
}

struct EvRef {
  // These equal the defaults checked in DefaultsAndBuiltInTables.
  float base_c = 180.0f, aero = 0.6f, tw = 4.5f, max_kmh = 120.0f, mass = 2000.0f, motor = 0.9f, regen = 0.65f;
  float cost(float length, float table_v, float factor, optional<float> m, optional<float> ef,
             optional<float> et) const {
    const float base = (length / 1000.0f) * base_c;
    const float e = (ef && et) ? ref_elevation_wh(*et - *ef, mass, motor, regen) : 0.0f;
    // The table speed is raised to a greater posted speed and then capped at max_kmh, so a posted
    // 130 on a motorway gives 120.
    float v = table_v;
    if (m) v = std::fmax(*m, v);
    v = std::fmin(v, max_kmh);
    const float w = v / 3.6f;
    // Air term length·aero·w²/3600 with w in m/s; the time term length·tw/w is left out when tw is
    // not positive.
    const float air = (length * (w * (aero * w))) / 3600.0f;
    const float t = tw > 0.0f ? (length * tw) / w : 0.0f;
    // Summed strictly left to right, multiplied by the class factor and floored at 0.1.
    return std::fmax((((base + e) + air) + t) * factor, 0.1f);
  }
};

// ---- worked values (also verified outside C++ with per-operation float32 rounding) ----

TEST(EvCost, WorkedMotorwayExample) {
  const EvProfile p = default_ev();
  // Motorway at 120 km/h over 1 km: base 180, w = 33.33 m/s, air 1000·(33.33·20)/3600 = 185.19,
  // time 1000·4.5/33.33 = 135, total about 500.19 at factor 1.
  const float c = p.compute_cost_inline(string_view("motorway"), nullopt, false, nullopt, 1000.0f, nullopt, nullopt);
  EXPECT_EQ(bits(c), 0x43fa17b6u);  // 500.185242...
  EXPECT_NEAR(c, 500.19f, 0.01f);
  EXPECT_EQ(c, EvRef{}.cost(1000.0f, 120.0f, 1.0f, nullopt, nullopt, nullopt));
}

struct WorkedCase {
  const char* what;
  int code;
  uint8_t maxspeed;
  float length;
  optional<std::pair<float, float>> elev;
  uint32_t cost_bits;
  uint32_t energy_bits;
};

TEST(EvProfileValues, LiteralBitPatterns) {
  const std::vector<WorkedCase> cases = {
      // Posted 50 on a primary (table 80): the cost uses 80, the energy 50.
      {"primary posted 50", 4, 50, 1000.0f, nullopt, 0x43f405b9u, 0x43542674u},
      {"residential climb 20 m", 11, 0, 500.0f, std::pair{100.5f, 120.5f}, 0x44308026u, 0x4358e5edu},
      // A short steep descent: both floored at 0.1.
      {"tertiary descent 30 m", 8, 0, 200.0f, std::pair{230.0f, 200.0f}, 0x3dcccccdu, 0x3dcccccdu},
      // Summed in another order the cost would end 0x...6a.
      {"short motorway climb", 0, 0, 15.5f, std::pair{100.0f, 103.7f}, 0x41f1446cu, 0x41e086fbu},
  };
  const EvProfile p = default_ev();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const graph::Edge e = make_edge(c.code, c.maxspeed, false, nullopt, c.length, c.elev);
    // The Edge overload is used, so these patterns pin the per-code path.
    EXPECT_EQ(bits(p.compute_cost_inline(e)), c.cost_bits);
    EXPECT_EQ(bits(p.compute_energy_inline(e)), c.energy_bits);
  }
}

TEST(EvEnergy, LiteralBitPatternsWithCapScaleAndUphillFactor) {
  EvProfile p = default_ev();
  p.speed_cap = 60.0f;
  // speed_cap 60 lowers the motorway's 120 for the energy.
  EXPECT_EQ(bits(p.compute_energy_inline(make_edge(0, 0, false, nullopt, 1000.0f))), 0x43624bdbu);
  p.speed_cap.reset();
  p.energy_scale = 1.2;
  // The uphill factor multiplies the climb term before the energy scale applies.
  p.uphill_factor = 1.5;
  EXPECT_EQ(bits(p.compute_energy_inline(make_edge(11, 0, false, nullopt, 500.0f, std::pair{100.5f, 120.5f}))),
            0x43a678e5u);
  // The scale is narrowed to f32 before the product (an f64 product would end 0x...1d).
  p.energy_scale = 1.07;
  p.uphill_factor = 1.0;
  EXPECT_EQ(bits(p.compute_energy_inline(make_edge(0, 0, false, nullopt, 1.5f))), 0x3f160c1eu);
}

// Car cost by time is ((length/1000)/speed)·3600·factor, with a posted speed used in place of the
// table speed.
TEST(CarCost, LiteralBitPatterns) {
  CarProfile car = CarProfile::car_short();
  car.shortest = false;
  car.set_speed("primary", 80.0f);
  // By time, the posted 50 wins over the table's 80: 72 s for 1 km.
  EXPECT_EQ(car.compute_cost_inline(make_edge(4, 50, false, nullopt, 1000.0f)), 72.0f);
  car.set_speed("secondary", 70.0f);
  car.set_factor("secondary", 1.3f);
  // Secondary at 70 km/h, factor 1.3, over 1234.5 m: (1.2345/70)·3600 = 63.49 s, times 1.3 gives
  // about 82.5 s.
  EXPECT_EQ(bits(car.compute_cost_inline(make_edge(6, 0, false, nullopt, 1234.5f))), 0x42a511feu);
}

// ---- EV cost and energy against the written-out order ----

TEST(EvCost, MatchesReferenceOrder) {
  const EvProfile p = default_ev();
  const EvRef ref;
  struct Case {
    int code;
    uint8_t maxspeed;
    float length;
    optional<std::pair<float, float>> elev;
    float table_v, factor;
  };
  // table_v and factor restate the built-in tables per code; code 14 has no class and takes
  // unclassified's 40 km/h and 1.15.
  const std::vector<Case> cases = {
      {0, 0, 1000.0f, nullopt, 120.0f, 1.0f},
      {0, 130, 1000.0f, nullopt, 120.0f, 1.0f},  // posted above the cap: capped at 120
      {4, 50, 733.3f, nullopt, 80.0f, 1.05f},
      {4, 100, 733.3f, nullopt, 80.0f, 1.05f},  // posted above table: the greater
      {10, 0, 12.5f, std::pair{0.0f, 3.2f}, 40.0f, 1.15f},
      {11, 0, 1000.0f, std::pair{50.0f, 40.0f}, 30.0f, 1.45f},
      {13, 0, 80.0f, std::pair{5.0f, 5.0f}, 10.0f, 1.55f},
      {14, 0, 300.0f, nullopt, 40.0f, 1.15f},  // no class: "unclassified"
      {12, 30, 6553.5f, std::pair{410.0f, 512.3f}, 20.0f, 1.5f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const graph::Edge e = make_edge(c.code, c.maxspeed, false, nullopt, c.length, c.elev);
    // Built from the case the same way posted(), from() and to() build them from an edge.
    const optional<float> m = c.maxspeed ? optional<float>(c.maxspeed) : nullopt;
    const optional<float> ef = c.elev ? optional<float>(c.elev->first) : nullopt;
    const optional<float> et = c.elev ? optional<float>(c.elev->second) : nullopt;
    EXPECT_EQ(bits(p.compute_cost_inline(e)), bits(ref.cost(c.length, c.table_v, c.factor, m, ef, et)));
  }
}

TEST(EvCost, ConfiguredMotorwaySpeedRaisesTheCap) {
  EvConfig cfg;
  cfg.speed_table["motorway"] = 150.0f;
  const EvProfile p = EvProfile::from_config(cfg);
  // max_speed_kmh follows the greatest table speed, so the configured 150 lifts the cap for every
  // class.
  EXPECT_EQ(p.max_speed_kmh, 150.0f);
  EvRef ref;
  ref.max_kmh = 150.0f;
  const float expected = ref.cost(1000.0f, 150.0f, 1.0f, nullopt, nullopt, nullopt);
  EXPECT_EQ(p.compute_cost_inline(make_edge(0, 0, false, nullopt, 1000.0f)), expected);
  EXPECT_NE(p.compute_cost_inline(make_edge(0, 0, false, nullopt, 1000.0f)),
            default_ev().compute_cost_inline(make_edge(0, 0, false, nullopt, 1000.0f)));
}

TEST(EvCost, TimeWeightZeroOrNegativeDropsTheTimeTerm) {
  for (float tw : {0.0f, -2.0f}) {
    EvConfig cfg;
    cfg.time_weight = tw;
    const EvProfile p = EvProfile::from_config(cfg);
    // The weight is kept as given; only the cost formula treats zero and negative alike.
    EXPECT_EQ(p.time_weight, tw);
    EvRef ref;
    ref.tw = tw;
    EXPECT_EQ(p.compute_cost_inline(make_edge(0, 0, false, nullopt, 1000.0f)),
              ref.cost(1000.0f, 120.0f, 1.0f, nullopt, nullopt, nullopt));
  }
}

// Energy differs from cost: no time term and no class factor. The elevation term is multiplied by
// the uphill or downhill factor by the sign of dh, then floored at 0.1, then multiplied by the
// f32-narrowed scale and floored again.
TEST(EvEnergy, MatchesReferenceOrder) {
  EvProfile p = default_ev();
  p.energy_scale = 0.93;
  p.uphill_factor = 1.1;
  p.downhill_factor = 0.7;
  const auto ref = [&](float length, float v, optional<std::pair<float, float>> elev) {
    float e = 0.0f;
    if (elev) {
      const float dh = elev->second - elev->first;
      e = ref_elevation_wh(dh, 2000.0f, 0.9f, 0.65f) * (dh > 0.0f ? static_cast<float>(1.1) : static_cast<float>(0.7));
    }
    const float w = v / 3.6f;
    const float air = (length * (w * (0.6f * w))) / 3600.0f;
    const float base = (length / 1000.0f) * 180.0f;
    float energy = std::fmax((base + e) + air, 0.1f);
    energy = energy * static_cast<float>(0.93);
    return std::fmax(energy, 0.1f);
  };
  EXPECT_EQ(p.compute_energy_inline(make_edge(0, 0, false, nullopt, 1000.0f)), ref(1000.0f, 120.0f, nullopt));
  // Energy takes the posted speed in place of the table's, lower or higher: 100 on a motorway, 50
  // on a primary.
  EXPECT_EQ(p.compute_energy_inline(make_edge(0, 100, false, nullopt, 1000.0f)), ref(1000.0f, 100.0f, nullopt));
  EXPECT_EQ(p.compute_energy_inline(make_edge(4, 50, false, nullopt, 400.0f, std::pair{10.0f, 18.4f})),
            ref(400.0f, 50.0f, std::pair{10.0f, 18.4f}));
  EXPECT_EQ(p.compute_energy_inline(make_edge(11, 0, false, nullopt, 1000.0f, std::pair{50.0f, 40.0f})),
            ref(1000.0f, 30.0f, std::pair{50.0f, 40.0f}));
}

TEST(EvEnergy, SpeedCap) {
  const graph::Edge motorway = make_edge(0, 0, false, nullopt, 1000.0f);
  EvProfile p = default_ev();
  const float uncapped = p.compute_energy_inline(motorway);
  // A cap of 0 counts as no cap, and a cap of 60 acts exactly like a table speed of 60.
  p.speed_cap = 0.0f;
  EXPECT_EQ(p.compute_energy_inline(motorway), uncapped);
  p.speed_cap = 60.0f;
  EvProfile table60 = default_ev();
  table60.set_speed("motorway", 60.0f);
  EXPECT_EQ(p.compute_energy_inline(motorway), table60.compute_energy_inline(motorway));
  EXPECT_LT(p.compute_energy_inline(motorway), uncapped);
  // The cap applies to the energy only, and max_speed_kmh does not apply to the energy.
  EXPECT_EQ(p.compute_cost_inline(motorway), default_ev().compute_cost_inline(motorway));
  EvProfile fast = default_ev();
  fast.max_speed_kmh = 50.0f;
  // Lowering max_speed_kmh to 50 leaves the energy at the uncapped 120 km/h.
  EXPECT_EQ(fast.compute_energy_inline(motorway), uncapped);
}

TEST(EvEnergy, FlooredBeforeAndAfterTheScale) {
  EvProfile p = default_ev();
  // Tertiary at 60 km/h, 200 m, 30 m down: base 36, elevation −106.3, air 9.3 sum below zero, so
  // 0.1; the cost adds 54 s of time term and still stays below zero.
  const graph::Edge descent = make_edge(8, 0, false, nullopt, 200.0f, std::pair{230.0f, 200.0f});
  EXPECT_EQ(p.compute_energy_inline(descent), 0.1f);
  p.energy_scale = 0.5;  // 0.1 * 0.5 is raised to 0.1 again
  EXPECT_EQ(p.compute_energy_inline(descent), 0.1f);
  p.energy_scale = 3.0;  // floored before the scale: 0.1 * 3
  // 0.1 times 3 in f32, as the profile computes it.
  EXPECT_EQ(p.compute_energy_inline(descent), 0.1f * 3.0f);
  EXPECT_EQ(p.compute_cost_inline(descent), 0.1f);
}

TEST(EvEnergy, ElevationNeedsBothEnds) {
  const EvProfile p = default_ev();
  const float flat = p.compute_energy_inline(string_view("primary"), nullopt, 500.0f, nullopt, nullopt);
  EXPECT_EQ(p.compute_energy_inline(string_view("primary"), nullopt, 500.0f, 10.0f, nullopt), flat);
  EXPECT_EQ(p.compute_energy_inline(string_view("primary"), nullopt, 500.0f, nullopt, 10.0f), flat);
  // From 0 to 10 m climbs; swapping the ends descends.
  EXPECT_GT(p.compute_energy_inline(string_view("primary"), nullopt, 500.0f, 0.0f, 10.0f), flat);
  // A descent regains energy through the regeneration share.
  EXPECT_LT(p.compute_energy_inline(string_view("primary"), nullopt, 500.0f, 10.0f, 0.0f), flat);
}

// ---- tables, defaults and from_config ----

TEST(EvProfileFromConfig, DefaultsAndBuiltInTables) {
  const EvProfile p = default_ev();
  EXPECT_EQ(p.name, "ev-default");
  EXPECT_FALSE(p.speed_cap.has_value());
  EXPECT_TRUE(p.toll_avoid.empty());
  EXPECT_EQ(p.energy_scale, 1.0);
  EXPECT_EQ(p.uphill_factor, 1.0);
  EXPECT_EQ(p.downhill_factor, 1.0);
  EXPECT_EQ(p.vehicle_mass_kg, 2000.0f);
  EXPECT_EQ(p.battery_capacity_kwh, 75.0f);
  EXPECT_EQ(p.base_consumption_wh_per_km, 180.0f);
  EXPECT_EQ(p.regen_efficiency, 0.65f);
  EXPECT_EQ(p.motor_efficiency, 0.9f);
  EXPECT_EQ(p.aero_factor, 0.6f);
  EXPECT_EQ(p.time_weight, 4.5f);
  EXPECT_EQ(p.max_speed_kmh, 120.0f);
  EXPECT_EQ(p.forecast_drive_speed_factor, 0.88f);
  EXPECT_EQ(p.forecast_intersection_delay_s, 3.0f);
  EXPECT_EQ(p.forecast_intersection_min_out_degree, 3u);

  const std::vector<std::pair<string_view, float>> speeds = {
      {"motorway", 120},    {"motorway_link", 80}, {"trunk", 100},       {"trunk_link", 60},
      {"primary", 80},      {"primary_link", 50},  {"secondary", 70},    {"secondary_link", 40},
      {"tertiary", 60},     {"tertiary_link", 30}, {"unclassified", 40}, {"residential", 30},
      {"service", 20},      {"living_street", 10}};
  // The factor table has 16 entries against 14 speeds, with "road" and "track" added.
  EXPECT_EQ(p.speed_table().size(), speeds.size());
  for (const auto& [k, v] : speeds) EXPECT_EQ(p.speed_table().at(std::string(k)), v) << k;

  const std::vector<std::pair<string_view, float>> factors = {
      {"motorway", 1.0f},      {"motorway_link", 1.0f},  {"trunk", 1.0f},         {"trunk_link", 1.0f},
      {"primary", 1.05f},      {"primary_link", 1.06f},  {"secondary", 1.12f},    {"secondary_link", 1.14f},
      {"tertiary", 1.22f},     {"tertiary_link", 1.24f}, {"unclassified", 1.15f}, {"road", 1.15f},
      {"residential", 1.45f},  {"living_street", 1.55f}, {"service", 1.5f},       {"track", 1.6f}};
  EXPECT_EQ(p.road_class_factors().size(), factors.size());
  for (const auto& [k, v] : factors) EXPECT_EQ(p.road_class_factor(k), v) << k;
}

TEST(EvProfileFromConfig, ConfiguredTablesAndVehicleValues) {
  EvConfig cfg;
  cfg.speed_table = {{"motorway", 130.0f}, {"busway", 45.0f}};
  cfg.road_class_factors = {{"primary", 0.8f}, {"track", 2.5f}, {"busway", 1.3f}};
  cfg.vehicle_mass_kg = 1650.0f;
  cfg.battery_capacity_kwh = 58.0f;
  cfg.base_consumption_wh_per_km = 150.0f;
  cfg.regen_efficiency = 0.7f;
  cfg.motor_efficiency = 0.92f;
  cfg.aero_factor = 0.45f;
  const EvProfile p = EvProfile::from_config(cfg);
  // Configured entries overlay the 14 built-in speeds: motorway is replaced, busway added (15 in
  // all), trunk keeps 100.
  EXPECT_EQ(p.speed_table().size(), 15u);
  EXPECT_EQ(p.speed_table().at("motorway"), 130.0f);
  EXPECT_EQ(p.speed_table().at("busway"), 45.0f);
  EXPECT_EQ(p.speed_table().at("trunk"), 100.0f);
  EXPECT_EQ(p.max_speed_kmh, 130.0f);
  EXPECT_EQ(p.road_class_factors().at("primary"), 1.0f);  // below 1 is stored as 1
  EXPECT_EQ(p.road_class_factors().at("track"), 2.5f);
  EXPECT_EQ(p.road_class_factor(string_view("busway")), 1.3f);
  EXPECT_EQ(p.vehicle_mass_kg, 1650.0f);
  EXPECT_EQ(p.battery_capacity_kwh, 58.0f);
  EXPECT_EQ(p.base_consumption_wh_per_km, 150.0f);
  EXPECT_EQ(p.regen_efficiency, 0.7f);
  EXPECT_EQ(p.motor_efficiency, 0.92f);
  EXPECT_EQ(p.aero_factor, 0.45f);
}

// With every speed 5 and motorway NaN, the greatest table speed is 5 and the NaN is skipped, so
// the floor of 30 decides.
TEST(EvProfileFromConfig, MaxSpeedHasFloor30AndIgnoresNaN) {
  EvConfig cfg;
  const EvProfile built_in = default_ev();
  for (const auto& [k, v] : built_in.speed_table()) cfg.speed_table[k] = 5.0f;
  cfg.speed_table["motorway"] = kNaN;
  EXPECT_EQ(EvProfile::from_config(cfg).max_speed_kmh, 30.0f);
}

TEST(EvProfileFromConfig, ForecastClamps) {
  struct Case {
    optional<float> drive;
    optional<float> delay;
    optional<uint32_t> degree;
    float want_drive, want_delay;
    uint32_t want_degree;
  };
  // The drive factor is clamped to [0.3, 1.0], the delay to at least 0 and the out-degree to at
  // least 2, with no upper bound seen for either. Absent values take 0.88, 3 and 3; NaN takes the
  // lower bound.
  const std::vector<Case> cases = {
      {nullopt, nullopt, nullopt, 0.88f, 3.0f, 3},
      {0.1f, -5.0f, 0, 0.3f, 0.0f, 2},
      {1.7f, 7.5f, 1, 1.0f, 7.5f, 2},
      {0.3f, 0.0f, 2, 0.3f, 0.0f, 2},
      {0.95f, 1.25f, 5, 0.95f, 1.25f, 5},
      {kNaN, kNaN, 4294967295u, 0.3f, 0.0f, 4294967295u},  // NaN loses against the bounds
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EvConfig cfg;
    cfg.forecast_drive_speed_factor = cases[i].drive;
    cfg.forecast_intersection_delay_s = cases[i].delay;
    cfg.forecast_intersection_min_out_degree = cases[i].degree;
    const EvProfile p = EvProfile::from_config(cfg);
    EXPECT_EQ(p.forecast_drive_speed_factor, cases[i].want_drive);
    EXPECT_EQ(p.forecast_intersection_delay_s, cases[i].want_delay);
    EXPECT_EQ(p.forecast_intersection_min_out_degree, cases[i].want_degree);
  }
}

TEST(EvProfile, MissingAndAbsentClasses) {
  const EvProfile p = default_ev();
  // Without class text the factor is unclassified's 1.15; a name missing from the table gets 1.18.
  EXPECT_EQ(p.road_class_factor(nullopt), 1.15f);
  EXPECT_EQ(p.road_class_factor(string_view("busway")), 1.18f);
  EvConfig cfg;
  cfg.road_class_factors["odd"] = kNaN;  // NaN loses against the floor of 1
  EXPECT_EQ(EvProfile::from_config(cfg).road_class_factor(string_view("odd")), 1.0f);

  // A missing class drives at 30 with factor 1.18; an edge without class uses "unclassified".
  EvRef ref;
  EXPECT_EQ(p.compute_cost_inline(string_view("busway"), nullopt, false, nullopt, 500.0f, nullopt, nullopt),
            ref.cost(500.0f, 30.0f, 1.18f, nullopt, nullopt, nullopt));
  EXPECT_EQ(p.compute_cost_inline(nullopt, nullopt, false, nullopt, 500.0f, nullopt, nullopt),
            ref.cost(500.0f, 40.0f, 1.15f, nullopt, nullopt, nullopt));
  EXPECT_EQ(p.compute_energy_inline(nullopt, nullopt, 500.0f, nullopt, nullopt),
            p.compute_energy_inline(string_view("unclassified"), nullopt, 500.0f, nullopt, nullopt));
}

// ---- car profile ----

TEST(CarProfile, CarShort) {
  // car_short routes by length alone: empty tables, no avoided tolls, and a cost equal to the edge
  // length whatever its class, posted speed or toll.
  const CarProfile car = CarProfile::car_short();
  EXPECT_EQ(car.name, "car-short");
  EXPECT_TRUE(car.shortest);
  EXPECT_TRUE(car.speeds().empty());
  EXPECT_TRUE(car.factors().empty());
  EXPECT_TRUE(car.toll_avoid.empty());
  // With no speeds set, max_speed_ms is 30 km/h in m/s.
  EXPECT_EQ(car.max_speed_ms(), 30.0 / 3.6);
  EXPECT_EQ(car.compute_cost_inline(make_edge(0, 130, false, string_view("DE"), 1234.5f)), 1234.5f);
  EXPECT_EQ(car.compute_cost_inline(nullopt, nullopt, true, string_view("DE"), 17.25f), 17.25f);
}

TEST(CarProfile, ByTimeMissingClassAndFactor) {
  CarProfile car = CarProfile::car_short();
  car.shortest = false;
  // Every class is missing: 30 km/h, factor 1.
  const float t = ((1000.0f / 1000.0f) / 30.0f) * 3600.0f;
  EXPECT_EQ(car.compute_cost_inline(make_edge(0, 0, false, nullopt, 1000.0f)), t);
  // A posted 20 replaces the 30 km/h even though it is lower.
  EXPECT_EQ(car.compute_cost_inline(make_edge(0, 20, false, nullopt, 1000.0f)),
            ((1000.0f / 1000.0f) / 20.0f) * 3600.0f);
  car.set_speed("unclassified", 45.0f);
  car.set_factor("unclassified", 1.7f);
  // Code 15 has no class, so the unclassified speed and factor apply.
  EXPECT_EQ(car.compute_cost_inline(make_edge(15, 0, false, nullopt, 321.0f)),
            (((321.0f / 1000.0f) / 45.0f) * 3600.0f) * 1.7f);
}

TEST(CarProfile, MaxSpeedMs) {
  CarProfile car = CarProfile::car_short();
  car.set_speed("motorway", 130.0f);
  car.set_speed("trunk", kNaN);
  car.set_speed("service", 10.0f);
  // The greatest speed set, skipping NaN, converted to m/s in double from the f32 value.
  EXPECT_EQ(car.max_speed_ms(), static_cast<double>(130.0f) / 3.6);
}

// ---- tolls ----

TEST(Tolls, AvoidedCountryForBothProfiles) {
  // Avoidance needs a toll edge whose country maps to true: a false entry, a missing country, a
  // toll-free edge or a lower-case "at" leaves the cost as usual.
  EvProfile ev = default_ev();
  CarProfile car = CarProfile::car_short();
  ev.toll_avoid.set("AT", true);
  ev.toll_avoid.set("CH", false);
  car.toll_avoid.set("AT", true);
  car.toll_avoid.set("CH", false);
  const EvProfile plain = default_ev();

  struct Case {
    bool toll;
    optional<string_view> country;
    bool avoided;
  };
  const std::vector<Case> cases = {
      {true, string_view("AT"), true},  {false, string_view("AT"), false}, {true, string_view("CH"), false},
      {true, string_view("DE"), false}, {true, nullopt, false},            {true, string_view("at"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.country.value_or("-")) + (c.toll ? " toll" : ""));
    const graph::Edge e = make_edge(0, 0, c.toll, c.country, 800.0f, std::pair{0.0f, 4.0f});
    const float ev_cost = ev.compute_cost_inline(e);
    const float car_cost = car.compute_cost_inline(e);
    EXPECT_EQ(ev_cost == kAvoidedTollCost, c.avoided);
    EXPECT_EQ(car_cost == kAvoidedTollCost, c.avoided);
    if (!c.avoided) {
      EXPECT_EQ(ev_cost, plain.compute_cost_inline(e));
      // car_short, so an unavoided cost is the 800 m length.
      EXPECT_EQ(car_cost, 800.0f);
    }
    EXPECT_EQ(ev.compute_energy_inline(e), plain.compute_energy_inline(e));  // no toll test in the energy
  }
  // The avoided cost is the largest finite float.
  EXPECT_EQ(kAvoidedTollCost, 3.4028235e38f);
}

// Keys other than two upper-case letters are still honoured through the map, and "de" does not
// match "DE".
TEST(Tolls, KeysOutsideTwoUpperCaseLettersUseTheMap) {
  CarProfile car = CarProfile::car_short();
  car.toll_avoid.set("de", true);
  car.toll_avoid.set("DEU", true);
  EXPECT_EQ(car.compute_cost_inline(nullopt, nullopt, true, string_view("de"), 5.0f), kAvoidedTollCost);
  EXPECT_EQ(car.compute_cost_inline(nullopt, nullopt, true, string_view("DEU"), 5.0f), kAvoidedTollCost);
  EXPECT_EQ(car.compute_cost_inline(nullopt, nullopt, true, string_view("DE"), 5.0f), 5.0f);
}

// set, erase and clear must each leave avoids() agreeing with entries().
TEST(Tolls, ChangesAreSeenByTheFastTest) {
  TollAvoid t;
  t.set("FR", true);
  EXPECT_TRUE(t.avoids(string_view("FR")));
  t.set("FR", false);
  EXPECT_FALSE(t.avoids(string_view("FR")));
  EXPECT_EQ(t.entries().at("FR"), false);
  t.set("IT", true);
  t.erase("IT");
  EXPECT_FALSE(t.avoids(string_view("IT")));
  EXPECT_EQ(t.entries().count("IT"), 0u);
  t.set("PL", true);
  t.clear();
  EXPECT_FALSE(t.avoids(string_view("PL")));
  EXPECT_TRUE(t.empty());
}

// ---- the per-code path equals the lookup by name ----

void expect_fast_equals_by_name(const EvProfile& ev, const CarProfile& car) {
  // Codes 0 to 15 (14 and 15 classless), posted speeds 0 to 255, absent, flat, rising and falling
  // elevation, toll and country mixes, lengths from 0 m: 16·7·4·5·5 = 11200 edges per call. ASSERT
  // stops at the first mismatch.
  const std::vector<uint8_t> maxspeeds = {0, 5, 30, 50, 100, 130, 255};
  const std::vector<optional<std::pair<float, float>>> elevs = {
      nullopt, std::pair{100.0f, 100.0f}, std::pair{100.0f, 135.5f}, std::pair{135.5f, 100.0f}};
  const std::vector<std::pair<bool, optional<string_view>>> tolls = {
      {false, nullopt},          {true, nullopt}, {true, string_view("AT")}, {true, string_view("TR")},
      {false, string_view("AT")}};
  for (int code = 0; code <= 15; ++code)
    for (uint8_t m : maxspeeds)
      for (const auto& elev : elevs)
        for (const auto& [toll, country] : tolls)
          for (float length : {0.0f, 0.1f, 57.3f, 1000.0f, 9000.0f}) {
            const graph::Edge e = make_edge(code, m, toll, country, length, elev);
            SCOPED_TRACE(testing::Message() << "code " << code << " max " << int(m) << " len " << length);
            ASSERT_EQ(bits(ev.compute_cost_inline(e)), bits(ev_cost_by_name(ev, e)));
            ASSERT_EQ(bits(ev.compute_energy_inline(e)), bits(ev_energy_by_name(ev, e)));
            ASSERT_EQ(bits(car.compute_cost_inline(e)), bits(car_cost_by_name(car, e)));
          }
}

TEST(FastPath, EqualsLookupByNameForBuiltInProfiles) {
  EvProfile ev = default_ev();
  ev.toll_avoid.set("AT", true);
  CarProfile car = CarProfile::car_short();
  car.toll_avoid.set("AT", true);
  expect_fast_equals_by_name(ev, car);
  // Run again by time, since car_short costs by length only.
  car.shortest = false;
  expect_fast_equals_by_name(ev, car);
}

TEST(FastPath, EqualsLookupByNameForEditedProfiles) {
  EvConfig cfg;
  // Speed 0 and NaN, a factor below 1 and a zero time weight put clamped and degenerate values
  // into both paths.
  cfg.speed_table = {{"motorway", 150.0f}, {"service", 0.0f}, {"living_street", kNaN}};
  cfg.road_class_factors = {{"trunk", 0.5f}, {"unclassified", 2.0f}};
  cfg.time_weight = 0.0f;
  EvProfile ev = EvProfile::from_config(cfg);
  ev.speed_cap = 70.0f;
  ev.energy_scale = 1.07;
  ev.downhill_factor = 0.8;
  ev.toll_avoid.set("TR", true);
  // Edited after construction: the per-code values follow.
  ev.set_speed("tertiary", 55.0f);
  ev.set_road_class_factor("residential", 1.9f);
  CarProfile car = CarProfile::car_short();
  car.shortest = false;
  car.set_speed("motorway", 130.0f);
  car.set_speed("unclassified", 45.0f);
  car.set_factor("primary", 1.4f);
  // A NaN factor for secondary has to give the same bits on both paths.
  car.set_factor("secondary", kNaN);
  car.toll_avoid.set("TR", true);
  expect_fast_equals_by_name(ev, car);
}

TEST(FastPath, FollowsEveryEdit) {
  EvProfile ev = default_ev();
  CarProfile car = CarProfile::car_short();
  car.shortest = false;
  const graph::Edge primary = make_edge(4, 0, false, nullopt, 1000.0f);
  const float before = ev.compute_cost_inline(primary);
  ev.set_speed("primary", 95.0f);
  ev.set_road_class_factor("primary", 1.3f);
  car.set_speed("primary", 95.0f);
  car.set_factor("primary", 1.3f);
  EXPECT_NE(ev.compute_cost_inline(primary), before);
  EXPECT_EQ(ev.compute_cost_inline(primary), EvRef{}.cost(1000.0f, 95.0f, 1.3f, nullopt, nullopt, nullopt));
  EXPECT_EQ(car.compute_cost_inline(primary), (((1000.0f / 1000.0f) / 95.0f) * 3600.0f) * 1.3f);
  ev.set_road_class_factor("primary", 0.2f);  // stored as 1
  EXPECT_EQ(ev.road_class_factors().at("primary"), 1.0f);
  EXPECT_EQ(ev.compute_cost_inline(primary), EvRef{}.cost(1000.0f, 95.0f, 1.0f, nullopt, nullopt, nullopt));
}

TEST(FastPath, ClassTextWithoutCodeIsLookedUpByName) {
  const EvProfile ev = default_ev();
  // Code 0xff has no class, so the text decides: "track" is not in the speed table, hence 30 km/h,
  // with track's factor 1.6.
  graph::Edge e = make_edge(0xff, 0, false, nullopt, 1000.0f);
  e.highway = string_view("track");
  EXPECT_EQ(ev.compute_cost_inline(e), ev_cost_by_name(ev, e));
  EXPECT_EQ(ev.compute_cost_inline(e), EvRef{}.cost(1000.0f, 30.0f, 1.6f, nullopt, nullopt, nullopt));
}

TEST(FastPath, GraphClassNamesMatchTheCodes) {
  // Codes 14 and 15 must have no name in the graph either.
  for (int code = 0; code < 16; ++code) EXPECT_EQ(graph::road_class_name(static_cast<uint8_t>(code)), class_name(code));
}

// ---- copies and the variant ----

TEST(Copies, AreIndependent) {
  const EvProfile shared = default_ev();
  // Each edit to the copy (toll map, speed table, cap, scale) must leave the original unchanged.
  EvProfile copy = shared;
  copy.toll_avoid.set("DE", true);
  copy.set_speed("motorway", 60.0f);
  copy.speed_cap = 80.0f;
  copy.energy_scale = 1.3;
  const graph::Edge e = make_edge(0, 0, true, string_view("DE"), 1000.0f);
  EXPECT_EQ(copy.compute_cost_inline(e), kAvoidedTollCost);
  EXPECT_NE(shared.compute_cost_inline(e), kAvoidedTollCost);
  EXPECT_EQ(shared.speed_table().at("motorway"), 120.0f);
  EXPECT_EQ(shared.compute_energy_inline(e), default_ev().compute_energy_inline(e));
  EXPECT_FALSE(shared.speed_cap.has_value());

  const CarProfile car = CarProfile::car_short();
  CarProfile car_copy = car;
  car_copy.toll_avoid.set("DE", true);
  EXPECT_EQ(car_copy.compute_cost_inline(e), kAvoidedTollCost);
  EXPECT_EQ(car.compute_cost_inline(e), 1000.0f);
}

TEST(RoutingProfileVariant, DispatchAndEstimateParams) {
  RoutingProfile ev = default_ev();
  RoutingProfile car = CarProfile::car_short();
  // car_short charges the 750 m length for this toll edge until HR is avoided.
  const graph::Edge e = make_edge(6, 0, true, string_view("HR"), 750.0f, std::pair{3.0f, 9.0f});
  EXPECT_EQ(edge_cost(ev, e), std::get<EvProfile>(ev).compute_cost_inline(e));
  EXPECT_EQ(edge_cost(car, e), 750.0f);

  toll_avoid(ev).set("HR", true);
  toll_avoid(car).set("HR", true);
  EXPECT_EQ(edge_cost(ev, e), kAvoidedTollCost);
  EXPECT_EQ(edge_cost(car, e), kAvoidedTollCost);
  // toll_avoid on a const variant reads the map the edits above went into.
  EXPECT_EQ(toll_avoid(std::as_const(ev)).entries().size(), 1u);

  // estimate_params carries the EV's base consumption, time weight and speed cap, or the car's
  // shortest flag and max speed in m/s.
  const EstimateParams pe = estimate_params(ev);
  EXPECT_TRUE(pe.ev);
  EXPECT_EQ(pe.base_consumption_wh_per_km, 180.0f);
  EXPECT_EQ(pe.time_weight, 4.5f);
  EXPECT_EQ(pe.max_speed_kmh, 120.0f);
  const EstimateParams pc = estimate_params(car);
  EXPECT_FALSE(pc.ev);
  EXPECT_TRUE(pc.shortest);
  EXPECT_EQ(pc.max_speed_ms, 30.0 / 3.6);
}

TEST(MinMax, NaNOperandLoses) {
  EXPECT_EQ(fmax32(kNaN, 2.0f), 2.0f);
  EXPECT_EQ(fmax32(2.0f, kNaN), 2.0f);
  EXPECT_EQ(fmin32(kNaN, 2.0f), 2.0f);
  EXPECT_EQ(fmin32(2.0f, kNaN), 2.0f);
  // Only when both operands are NaN is the result NaN.
  EXPECT_TRUE(std::isnan(fmax32(kNaN, kNaN)));
  EXPECT_EQ(fmax32(1.0f, 3.0f), 3.0f);
  EXPECT_EQ(fmin32(1.0f, 3.0f), 1.0f);
  // Infinities compare as ordinary values.
  EXPECT_EQ(fmax32(-std::numeric_limits<float>::infinity(), 0.1f), 0.1f);
}

TEST(EvCost, NeverNaN) {
  // A speed of 0 on a 0 m edge gives 0/0 in the time term; the floor wins over NaN.
  EvProfile p = default_ev();
  p.set_speed("service", 0.0f);
  const float c = p.compute_cost_inline(make_edge(12, 0, false, nullopt, 0.0f));
  EXPECT_EQ(c, 0.1f);
  // The energy has no time term: 0 m gives 0, raised to the 0.1 floor.
  EXPECT_EQ(p.compute_energy_inline(make_edge(12, 0, false, nullopt, 0.0f)), 0.1f);
}

}  // namespace
}  // namespace zephrun_routing::profile

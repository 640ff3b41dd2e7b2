/*
 * Tests ev_config_from_yaml against tables of texts. Readable texts must equal the default
 * EvConfig as edited by each case, bad ones must give an exact error message, and malformed or
 * deeply nested ones must fail within a deadline. Every failure is also checked to carry no
 * causes. The cases cover defaults, nulls, unknown and repeated keys, YAML number forms, narrowing
 * to f32 and error positions.
 */
#include "zephrun_routing/config.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <limits>
#include <string>
#include <vector>

namespace zephrun_routing::config {
namespace {

// expect gets a default-constructed EvConfig and changes it into the wanted record; an empty
// lambda means the text must read as the defaults.
struct ReadCase {
  const char* yaml;
  std::function<void(EvConfig&)> expect;  // edits the default record into the expected one
};

// Pins the defaults that every ReadCase starts from, so a change here shifts the expected record
// of each read case.
TEST(EvConfigYaml, DefaultRecord) {
  const EvConfig c;
  EXPECT_FALSE(c.name.has_value());
  EXPECT_EQ(c.vehicle_mass_kg, 2000.0f);
  EXPECT_EQ(c.battery_capacity_kwh, 75.0f);
  EXPECT_EQ(c.base_consumption_wh_per_km, 180.0f);
  EXPECT_EQ(c.regen_efficiency, 0.65f);
  EXPECT_EQ(c.motor_efficiency, 0.9f);
  EXPECT_EQ(c.aero_factor, 0.6f);
  EXPECT_EQ(c.charge_target_pct, 0.8f);
  EXPECT_TRUE(c.road_class_factors.empty());
  EXPECT_TRUE(c.speed_table.empty());
  EXPECT_TRUE(c.plug_types.empty());
  // Each optional field starts absent; the || chain tests each optional's presence.
  EXPECT_FALSE(c.time_weight || c.initial_charge_kwh || c.min_charge_kwh || c.max_charge_power_kw ||
               c.forecast_drive_speed_factor || c.forecast_intersection_delay_s ||
               c.forecast_intersection_min_out_degree);
}

// Each text must read without error and compare equal to its expected record, including texts with
// no mapping at all, such as a bare document marker or a null document.
TEST(EvConfigYaml, Reads) {
  const std::vector<ReadCase> cases = {
      {"---\n", [](EvConfig&) {}},
      {"--- ~\n", [](EvConfig&) {}},
      {"---\n...\n", [](EvConfig&) {}},
      {"{}", [](EvConfig&) {}},
      {"battery_capacity_kwh: 58\n", [](EvConfig& c) { c.battery_capacity_kwh = 58.0f; }},
      {"{battery_capacity_kwh: 58, charge_target_pct: 0.95}",
       [](EvConfig& c) {
         c.battery_capacity_kwh = 58.0f;
         c.charge_target_pct = 0.95f;
       }},
      // The defaults written out read back as the default record (f64 narrowed to f32).
      {"vehicle_mass_kg: 2000\nbattery_capacity_kwh: 75.0\nbase_consumption_wh_per_km: 180\n"
       "regen_efficiency: 0.65\nmotor_efficiency: 0.9\naero_factor: 0.6\ncharge_target_pct: 0.8\n",
       [](EvConfig&) {}},
      // Null leaves every optional value absent.
      {"name: ~\ntime_weight: null\ninitial_charge_kwh:\nmin_charge_kwh: Null\nmax_charge_power_kw: NULL\n"
       "forecast_drive_speed_factor: ~\nforecast_intersection_delay_s: ~\nforecast_intersection_min_out_degree: ~\n",
       [](EvConfig&) {}},
      // Keys outside the 18 are skipped whatever their value, also when repeated; keys are case-sensitive.
      {"color: red\nextra:\n  nested: {a: [1, 2, {b: c}]}\n  more: [x, y]\ncolor: blue\nVehicle_Mass_Kg: 1\n"
       "? [complex, key]\n: 3\n~: 4\nbattery_capacity_kwh: 60\n",
       [](EvConfig& c) { c.battery_capacity_kwh = 60.0f; }},
      {"speed_table:\n  motorway: 130\n", [](EvConfig& c) { c.speed_table = {{"motorway", 130.0f}}; }},
      {"speed_table: {motorway: 110, motorway: 100, \"12\": 5}\nroad_class_factors: {residential: 1.6, track: 0.8}\n",
       [](EvConfig& c) {
         c.speed_table = {{"motorway", 100.0f}, {"12", 5.0f}};  // a repeated entry keeps its last value
         c.road_class_factors = {{"residential", 1.6f}, {"track", 0.8f}};
       }},
      {"plug_types: [CCS2, Type2]\n", [](EvConfig& c) { c.plug_types = {"CCS2", "Type2"}; }},
      {"plug_types:\n  - CHAdeMO\n  - \"7\"\n", [](EvConfig& c) { c.plug_types = {"CHAdeMO", "7"}; }},
      {"plug_types: []\n", [](EvConfig&) {}},
      {"name: Zephrun EV\n", [](EvConfig& c) { c.name = "Zephrun EV"; }},
      {"name: '2024'\n\"vehicle_mass_kg\": 1800\n",
       [](EvConfig& c) {
         // The quoted value stays a string instead of a number, and a double-quoted key matches
         // like a plain one.
         c.name = "2024";
         c.vehicle_mass_kg = 1800.0f;
       }},
      {"time_weight: 0\nmin_charge_kwh: 7.5\nmax_charge_power_kw: 135\ninitial_charge_kwh: 40.25\n",
       [](EvConfig& c) {
         // A zero is kept as a present value, not read as absent.
         c.time_weight = 0.0f;
         c.min_charge_kwh = 7.5f;
         c.max_charge_power_kw = 135.0f;
         c.initial_charge_kwh = 40.25f;
       }},
      {"forecast_drive_speed_factor: 0.1\nforecast_intersection_delay_s: -5\nforecast_intersection_min_out_degree: 0\n",
       [](EvConfig& c) {
         c.forecast_drive_speed_factor = 0.1f;
         c.forecast_intersection_delay_s = -5.0f;
         // An unsigned field accepts 0 as a present value.
         c.forecast_intersection_min_out_degree = 0u;
       }},
      {"forecast_intersection_min_out_degree: 4294967295\n",
       [](EvConfig& c) { c.forecast_intersection_min_out_degree = 4294967295u; }},
      {"forecast_intersection_min_out_degree: 0x10\n",
       [](EvConfig& c) { c.forecast_intersection_min_out_degree = 16u; }},
      // Number forms of YAML: signs, exponents, bare dots, hex and octal integers.
      {"vehicle_mass_kg: +1.5e3\nbattery_capacity_kwh: 5.\naero_factor: .5\nregen_efficiency: 0o17\n"
       "motor_efficiency: 0x1F\nbase_consumption_wh_per_km: -12\n",
       [](EvConfig& c) {
         // +1.5e3 is 1500, 0o17 is octal 15 and 0x1F is 31; the values 15 and 31 for efficiencies
         // are accepted as they are.
         c.vehicle_mass_kg = 1500.0f;
         c.battery_capacity_kwh = 5.0f;
         c.aero_factor = 0.5f;
         c.regen_efficiency = 15.0f;
         c.motor_efficiency = 31.0f;
         c.base_consumption_wh_per_km = -12.0f;
       }},
      // Narrowed from the nearest f64: 0.1 as f64, then to f32.
      {"aero_factor: 0.1\n", [](EvConfig& c) { c.aero_factor = static_cast<float>(0.1); }},
      {"vehicle_mass_kg: 16777217\n", [](EvConfig& c) { c.vehicle_mass_kg = 16777216.0f; }},
      {"vehicle_mass_kg: 1e300\nbattery_capacity_kwh: -.inf\n",
       [](EvConfig& c) {
         // 1e300 fits in f64 but becomes infinity when narrowed to f32, whereas 1e999 already
         // fails as f64, as an error case below shows.
         c.vehicle_mass_kg = std::numeric_limits<float>::infinity();
         c.battery_capacity_kwh = -std::numeric_limits<float>::infinity();
       }},
      // Anchors and aliases resolve to their values.
      {"a: &cap 64\nbattery_capacity_kwh: *cap\n", [](EvConfig& c) { c.battery_capacity_kwh = 64.0f; }},
  };
  // SCOPED_TRACE attaches the YAML text to any failure; ASSERT_TRUE ends the test at the first
  // text that fails to read.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto r = ev_config_from_yaml(c.yaml);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EvConfig want;
    c.expect(want);
    EXPECT_EQ(*r, want);
  }
}

// Kept apart from Reads because NaN never compares equal, so comparing whole records would fail.
TEST(EvConfigYaml, NaNValue) {
  auto r = ev_config_from_yaml("time_weight: .nan\n");
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->time_weight.has_value());
  // The value must be present and NaN, not absent.
  EXPECT_TRUE(std::isnan(*r->time_weight));
}

struct ErrorCase {
  const char* yaml;
  const char* message;
};

// Each message must match in full, including the field path and the one-based line and column.
TEST(EvConfigYaml, Errors) {
  const std::vector<ErrorCase> cases = {
      {"", "the text holds no YAML document"},
      {"# only a comment\n", "the text holds no YAML document"},
      {"battery_capacity_kwh: 58\n---\nbattery_capacity_kwh: 60\n", "the text holds more than one YAML document"},
      {"- motorway\n- 120\n", "invalid type: sequence, expected struct EvConfig at line 1 column 1"},
      {"hello\n", "invalid type: string \"hello\", expected struct EvConfig at line 1 column 1"},
      {"--- 42\n", "invalid type: integer `42`, expected struct EvConfig at line 1 column 5"},
      {"vehicle_mass_kg: 1800\nvehicle_mass_kg: 1900\n", "duplicate field `vehicle_mass_kg`"},
      {"plug_types: [A]\nname: x\nspeed_table: {}\nplug_types: [B]\n", "duplicate field `plug_types`"},
      {"time_weight: ~\ntime_weight: 3\n", "duplicate field `time_weight`"},
      // Reading stops at the first error in document order.
      {"vehicle_mass_kg: heavy\nvehicle_mass_kg: 1900\n",
       "vehicle_mass_kg: invalid type: string \"heavy\", expected f32 at line 1 column 18"},
      {"vehicle_mass_kg: 1800\nvehicle_mass_kg: heavy\n", "duplicate field `vehicle_mass_kg`"},
      {"battery_capacity_kwh: \"58\"\n",
       "battery_capacity_kwh: invalid type: string \"58\", expected f32 at line 1 column 23"},
      {"charge_target_pct: 80%\n", "charge_target_pct: invalid type: string \"80%\", expected f32 at line 1 column 20"},
      {"aero_factor: true\n", "aero_factor: invalid type: boolean `true`, expected f32 at line 1 column 14"},
      {"aero_factor: ~\n", "aero_factor: invalid type: null, expected f32 at line 1 column 14"},
      {"aero_factor: [0.5]\n", "aero_factor: invalid type: sequence, expected f32 at line 1 column 14"},
      {"time_weight: {a: 1}\n", "time_weight: invalid type: map, expected f32 at line 1 column 14"},
      {"time_weight: 1e999\n", "time_weight: invalid value: floating point `1e999` out of range at line 1 column 14"},
      {"time_weight: 0x1FFFFFFFFFFFFFFFF\n",
       "time_weight: invalid value: integer `0x1FFFFFFFFFFFFFFFF` out of range at line 1 column 14"},
      {"forecast_intersection_min_out_degree: -1\n",
       "forecast_intersection_min_out_degree: invalid value: integer `-1`, expected u32 at line 1 column 39"},
      {"forecast_intersection_min_out_degree: 4294967296\n",
       "forecast_intersection_min_out_degree: invalid value: integer `4294967296`, expected u32 at line 1 column 39"},
      {"forecast_intersection_min_out_degree: 1.5\n",
       "forecast_intersection_min_out_degree: invalid type: floating point `1.5`, expected u32 at line 1 column 39"},
      {"forecast_intersection_min_out_degree: \"3\"\n",
       "forecast_intersection_min_out_degree: invalid type: string \"3\", expected u32 at line 1 column 39"},
      {"speed_table: [motorway, 120]\n", "speed_table: invalid type: sequence, expected a map at line 1 column 14"},
      {"speed_table:\n", "speed_table: invalid type: null, expected a map at line 2 column 1"},
      {"speed_table:\n  motorway: fast\n",
       "speed_table.motorway: invalid type: string \"fast\", expected f32 at line 2 column 13"},
      {"road_class_factors: {1: 1.2}\n",
       "road_class_factors: invalid type: integer `1`, expected a string at line 1 column 22"},
      {"plug_types: CCS2\n", "plug_types: invalid type: string \"CCS2\", expected a sequence at line 1 column 13"},
      {"plug_types: [CCS2, 7]\n", "plug_types[1]: invalid type: integer `7`, expected a string at line 1 column 20"},
      {"name: [a]\n", "name: invalid type: sequence, expected a string at line 1 column 7"},
      {"name: yes: no\n", "illegal map value at line 1 column 10"},
      {"speed_table: [1, 2\n", "end of sequence flow not found at line 2 column 1"},
      {"battery_capacity_kwh: *missing\n", "the referenced anchor is not defined at line 1 column 23"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto r = ev_config_from_yaml(c.yaml);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), c.message);
    // Each error is one flat message without chained causes.
    EXPECT_TRUE(r.error().causes().empty());
  }
}

// Reads `text` on its own thread. A reader that has not answered within the deadline cannot be
// stopped (and a runaway parse soon takes all memory), so it ends the test binary instead of
// letting the suite hang.
Result<EvConfig> read_within_deadline(const std::string& text) {
  // The lambda holds its own copy of text, so the read does not depend on the caller's string.
  auto answer = std::async(std::launch::async, [text] { return ev_config_from_yaml(text); });
  // std::async's future waits for its thread in its destructor, so returning on a timeout would
  // still hang; the process is aborted instead.
  if (answer.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    std::fprintf(stderr, "reading the YAML text \"%s\" did not end within 5 s\n", text.c_str());
    std::abort();
  }
  return answer.get();
}

struct MalformedCase {
  const char* yaml;
  // With nullptr only a non-empty message is required.
  const char* message;  // the whole text where this module or libyaml words it; nullptr: yaml-cpp's own
};

// Texts that need the document count pass to end at all; each one must still fail with an error
// within the deadline.
TEST(EvConfigYaml, MalformedTextsEndWithAnError) {
  const std::vector<MalformedCase> cases = {
      // A comma at document level: yaml-cpp reads it as an empty document and stays before it.
      {",", "did not find expected node content at line 1 column 1"},
      {",,,", "did not find expected node content at line 1 column 1"},
      {"- a\n,\n", "did not find expected '-' indicator at line 2 column 1"},
      {"plug_types:\n  - ccs\n,\n", nullptr},
      {"a: 1\n,\n", nullptr},
      {"a: 1\n---\n,\n", "the text holds more than one YAML document"},
      {"--- a\n--- b", "the text holds more than one YAML document"},
      {"---\n---\n", "the text holds more than one YAML document"},
      {"a: 1\n...\nb: 2\n", "did not find expected <document start> at line 3 column 1"},
      {"[", nullptr},
      {"{a: 1", nullptr},
      {"a: [1, 2", nullptr},
      {"]", nullptr},
      {"a: 'open\n", nullptr},
      {"\tbattery_capacity_kwh: 58\n", nullptr},
      {"speed_table:\n\tmotorway: 130\n", nullptr},
      {"name: \x01\n", "control characters are not allowed at byte 6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto r = read_within_deadline(c.yaml);
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(r.error().display().empty());
    if (c.message != nullptr) {
      EXPECT_EQ(r.error().display(), c.message);
    }
    EXPECT_TRUE(r.error().causes().empty());
  }
}

// Deep flow nesting is cut off at the 501st level, before the syntax check's cost grows with it.
TEST(EvConfigYaml, DeepNestingEndsPromptly) {
  auto r = read_within_deadline(std::string(1000000, '['));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "YAML nesting too deep at line 1 column 501");
}

// Flow sequences, flow maps under a key and block sequences nested through "- " all end in the
// nesting error, not in unbounded recursion.
TEST(EvConfigYaml, HostileNestingIsAnErrorNotACrash) {
  for (const std::string& text : {std::string(100000, '['), "x: " + std::string(100000, '{'),
                                  [] {
                                    std::string s;
                                    // Each "- " opens a block sequence inside the previous one, so
                                    // the text nests 50000 levels on one line.
                                    for (int i = 0; i < 50000; ++i) s += "- ";
                                    return s;
                                  }()}) {
    auto r = ev_config_from_yaml(text);
    ASSERT_FALSE(r.ok());
    // rfind with position 0 tests that the message starts with the prefix, since the column
    // differs for each shape.
    EXPECT_EQ(r.error().display().rfind("YAML nesting too deep at line 1 column ", 0), 0u) << r.error().display();
  }
}

}  // namespace
}  // namespace zephrun_routing::config

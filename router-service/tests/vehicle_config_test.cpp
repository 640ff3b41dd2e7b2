/*
 * Tests loading a vehicle record from YAML, covering parse failures, range checks, warnings for
 * unknown keys, read failures and lookup of a vehicle by name under a config folder. A fixture
 * writes each text into a scratch folder, loads it and compares either the record or the whole
 * error text. That text has the form "<context> <path>: <cause>", where the context names the
 * failing stage: read, parse or check. The last two tests load the shipped vehicle files, which
 * must load without any logged event.
 */
#include "velor_router/vehicle_config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "velor_testing/log_capture.hpp"
#include "velor_testing/scratch.hpp"
#include "zephrun_routing/graph.hpp"

namespace {

namespace fs = std::filesystem;
using velor_router::vehicle_config::load_ev_config_named;
using velor_router::vehicle_config::load_ev_config_yaml;
using zephrun_routing::Result;
using zephrun_routing::config::EvConfig;

// Each test gets its own scratch folder through dir_, so files written by different tests never
// meet.
class VehicleConfigTest : public testing::Test {
 protected:
  // Writes `text` to `name` under the scratch folder (creating folders) and returns the path.
  fs::path write(const std::string& name, const std::string& text) {
    const fs::path path = dir_.path() / name;
    // Creating the parent folders lets names such as "config/vehicles/fleet/van.yaml" be written
    // in one call.
    fs::create_directories(path.parent_path());
    // Binary mode writes the text byte for byte. The temporary stream closes at the end of the
    // statement, so the file is complete before the loader opens it.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // A file's text and what loading it gives.
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // after "<context> <path>: "; empty = loads
    std::string context = "parse vehicle YAML";
    // `.expected = {}` sets this to nullopt, in which case any successfully loaded record is
    // accepted.
    std::optional<EvConfig> expected = EvConfig{};  // when it loads; absent: any record
  };
  void expect_outcome(const Case& c) {
    SCOPED_TRACE(c.name);
    const fs::path path = write("vehicle.yaml", c.text);
    const auto result = load_ev_config_yaml(path);
    // A success is turned into "ok", so a wrongly loading case fails with a readable mismatch
    // instead of touching an empty error.
    if (!c.error.empty()) {
      EXPECT_EQ(result.ok() ? "ok" : result.error().alternate(), c.context + " " + path.string() + ": " + c.error);
      return;
    }
    // An ASSERT failure here only leaves this helper, so the remaining cases in the calling loop
    // still run.
    ASSERT_TRUE(result.ok()) << result.error().alternate();
    if (c.expected) {
      EXPECT_EQ(*result, *c.expected);
    }
  }

  velor_testing::ScratchDir dir_;
};

// The outcome as one text, so a table can expect a record or an error.
std::string outcome(const Result<EvConfig>& result) {
  // Produces the same text that expect_outcome builds, for tests that are not run through the
  // table.
  return result.ok() ? "ok" : result.error().alternate();
}

EvConfig with_capacity_and_plugs() {
  // Every other field keeps its default, so the "partial keys" case also shows that `time_weight:
  // null` leaves the default in place.
  EvConfig c;
  c.battery_capacity_kwh = 58.0f;
  c.plug_types = {"ccs"};
  return c;
}

TEST_F(VehicleConfigTest, FileContents) {
  // A bare "---" is an empty document and loads as the default record, while an empty file or a
  // lone comment holds no document at all. The "partial keys" row passes an empty context because
  // a loading case never uses it. The non-UTF-8 row fails at the read stage, before any parsing.
  const std::vector<Case> cases = {
      {"empty file", "", "the text holds no YAML document"},
      {"only a comment", "# nothing here\n", "the text holds no YAML document"},
      {"document start only", "---\n", ""},
      {"two documents", "battery_capacity_kwh: 58\n---\nbattery_capacity_kwh: 60\n",
       "the text holds more than one YAML document"},
      {"partial keys", "battery_capacity_kwh: 58\nplug_types: [ccs]\ntime_weight: null\n", "", "",
       with_capacity_and_plugs()},
      {"a list instead of a mapping", "- ccs\n- type2\n",
       "invalid type: sequence, expected struct EvConfig at line 1 column 1"},
      {"a scalar instead of a mapping", "fast\n",
       "invalid type: string \"fast\", expected struct EvConfig at line 1 column 1"},
      {"repeated key", "vehicle_mass_kg: 1800\nvehicle_mass_kg: 1900\n", "duplicate field `vehicle_mass_kg`"},
      {"wrong value type", "vehicle_mass_kg: heavy\n",
       "vehicle_mass_kg: invalid type: string \"heavy\", expected f32 at line 1 column 18"},
      {"not UTF-8", "name: Z\xE9phyr\n", "stream did not contain valid UTF-8", "read vehicle YAML"},
  };
  for (const Case& c : cases) expect_outcome(c);
}

TEST_F(VehicleConfigTest, ValuesNoCarHasAreRejectedWithKeyValueAndRange) {
  // Each message shows the value as it was read. A 1e39 that does not fit a float is therefore
  // reported as inf rather than as the text in the file.
  const std::string positive = "is out of range, expected a finite number above 0";
  const std::string fraction = "is out of range, expected above 0 and at most 1";
  // Minimum charge must be at least 0 and strictly below the capacity: 2.9 loads against a
  // capacity of 3, while 3.5 fails. A file that gives no capacity is checked against 75, so a
  // minimum of 75 fails.
  const std::string factor = "is out of range, expected a finite number at least 1";
  // The text, and the cause under "check vehicle YAML <path>" (empty: loads).
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"battery_capacity_kwh: -77\n", "battery_capacity_kwh: -77 " + positive},
      {"battery_capacity_kwh: 0\n", "battery_capacity_kwh: 0 " + positive},
      {"battery_capacity_kwh: .nan\n", "battery_capacity_kwh: nan " + positive},
      {"battery_capacity_kwh: 1e39\n", "battery_capacity_kwh: inf " + positive},  // past f32
      {"vehicle_mass_kg: -1500\n", "vehicle_mass_kg: -1500 " + positive},
      {"vehicle_mass_kg: .inf\n", "vehicle_mass_kg: inf " + positive},
      {"base_consumption_wh_per_km: 0\n", "base_consumption_wh_per_km: 0 " + positive},
      {"max_charge_power_kw: 0\n", "max_charge_power_kw: 0 " + positive},
      {"max_charge_power_kw: -50\n", "max_charge_power_kw: -50 " + positive},
      {"charge_target_pct: 80\n", "charge_target_pct: 80 " + fraction},  // a percentage, not a fraction
      {"charge_target_pct: 0\n", "charge_target_pct: 0 " + fraction},
      {"regen_efficiency: 1.2\n", "regen_efficiency: 1.2 " + fraction},
      {"regen_efficiency: -0.1\n", "regen_efficiency: -0.1 " + fraction},
      {"motor_efficiency: 0\n", "motor_efficiency: 0 " + fraction},
      {"motor_efficiency: .nan\n", "motor_efficiency: nan " + fraction},
      {"min_charge_kwh: -1\n",
       "min_charge_kwh: -1 is out of range, expected at least 0 and below battery_capacity_kwh (75)"},
      // Against the built-in capacity when the file gives none.
      {"min_charge_kwh: 75\n",
       "min_charge_kwh: 75 is out of range, expected at least 0 and below battery_capacity_kwh (75)"},
      {"battery_capacity_kwh: 3\nmin_charge_kwh: 3.5\n",
       "min_charge_kwh: 3.5 is out of range, expected at least 0 and below battery_capacity_kwh (3)"},
      // Road class maps: each entry by its key path.
      {"speed_table: {primary: -80}\n", "speed_table.primary: -80 " + positive},
      {"speed_table: {motorway: 0}\n", "speed_table.motorway: 0 " + positive},
      {"speed_table: {motorway: .inf}\n", "speed_table.motorway: inf " + positive},
      {"speed_table: {service: .nan}\n", "speed_table.service: nan " + positive},
      {"speed_table: {trunk: 1e39}\n", "speed_table.trunk: inf " + positive},
      {"road_class_factors: {primary: -5}\n", "road_class_factors.primary: -5 " + factor},
      {"road_class_factors: {residential: 0.5}\n", "road_class_factors.residential: 0.5 " + factor},
      {"road_class_factors: {residential: .inf}\n", "road_class_factors.residential: inf " + factor},
      {"road_class_factors: {track: .nan}\n", "road_class_factors.track: nan " + factor},
      // The first bad entry in key order; an unknown class is checked too.
      {"speed_table: {tertiary: -1, motorway: 0, primary: 80}\n", "speed_table.motorway: 0 " + positive},
      {"speed_table: {motorwya: -120}\n", "speed_table.motorwya: -120 " + positive},
      // The edges of each range, and values the record does not limit, load.
      {"charge_target_pct: 1\nregen_efficiency: 1\nmotor_efficiency: 1\nmin_charge_kwh: 0\n", ""},
      {"battery_capacity_kwh: 3\nmin_charge_kwh: 2.9\nmax_charge_power_kw: 0.5\n", ""},
      {"road_class_factors: {motorway: 1, residential: 1e30}\nspeed_table: {living_street: 0.001, motorway: 300}\n",
       ""},
      {"max_charge_power_kw: null\nmin_charge_kwh: null\ninitial_charge_kwh: -5\naero_factor: 0\n"
       "time_weight: -1\nspeed_table: {}\n",
       ""},
  };
  // Each text doubles as its trace name. With no expected record, a row that should load only has
  // to load.
  for (const auto& [text, error] : cases) {
    expect_outcome({.name = text, .text = text, .error = error, .context = "check vehicle YAML", .expected = {}});
  }
}

// Each unknown key yields exactly one warning and does not stop the load. A key that differs only
// in letter case still gets a suggestion, while "battery", a prefix of a real key, gets none.
TEST_F(VehicleConfigTest, UnknownKeysAreLoggedWithTheNearestKnownKeyAndIgnored) {
  struct Case {
    std::string key;
    std::string suggestion;  // empty: none close enough
  };
  const std::vector<Case> cases = {
      {"battery_capcity_kwh", "battery_capacity_kwh"},
      {"Charge_Target_Pct", "charge_target_pct"},
      {"plug_type", "plug_types"},
      {"nam", "name"},
      {"colour", ""},
      {"battery", ""},
      {"1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // A known key follows the unknown one, to show that the rest of the file is still read.
    const fs::path path = write("my_car.yaml", c.key + ": 50\nbattery_capacity_kwh: 58\n");
    // The capture starts after the file is written, so it records only what the load logs.
    velor_testing::LogCapture log;
    const auto result = load_ev_config_yaml(path);
    ASSERT_TRUE(result.ok()) << result.error().alternate();
    EXPECT_EQ(result->battery_capacity_kwh, 58.0f);
    const std::string hint = c.suggestion.empty() ? "" : " (did you mean '" + c.suggestion + "'?)";
    EXPECT_EQ(log.events(), std::vector<std::string>({" WARN velor_router::vehicle_config: unknown key '" + c.key +
                                                      "' in " + path.string() + hint + "; ignored"}));
  }
  // One line per unknown key, in file order; road classes that no graph has in the two road class
  // maps too ("road" and "track" are in the built-in factor table), the values of other unknown
  // keys are not looked at.
  const fs::path path = write("my_car.yaml",
                              "b: 1\nspeed_table: {motorway: 130, motorwya: 120, track: 20, Primary: 80}\na: {x: 1}\n"
                              "road_class_factors: {track: 1.5, road: 1.2, residental: 2, ferry: 3}\n");
  velor_testing::LogCapture log;
  const auto result = load_ev_config_yaml(path);
  ASSERT_TRUE(result.ok()) << result.error().alternate();
  EXPECT_EQ(result->speed_table.at("motorwya"), 120.0f);  // kept in the record, as the reader gives it
  const std::string in = "' in " + path.string();
  const std::string warn = " WARN velor_router::vehicle_config: unknown key '";
  // Warnings follow file order, even inside a map (motorwya, track, Primary). The range check, by
  // contrast, reports the first bad entry in sorted key order. For "a", only the top-level key is
  // warned about and nothing is said for its nested "x".
  EXPECT_EQ(log.events(),
            std::vector<std::string>({warn + "b" + in + "; ignored",
                                      warn + "speed_table.motorwya" + in + " (did you mean 'speed_table.motorway'?); ignored",
                                      warn + "speed_table.track" + in + "; ignored",
                                      warn + "speed_table.Primary" + in + " (did you mean 'speed_table.primary'?); ignored",
                                      warn + "a" + in + "; ignored",
                                      warn + "road_class_factors.residental" + in +
                                          " (did you mean 'road_class_factors.residential'?); ignored",
                                      warn + "road_class_factors.ferry" + in + "; ignored"}));
}

TEST_F(VehicleConfigTest, SyntaxErrorIsAParseError) {
  const fs::path path = write("broken.yaml", "plug_types: [ccs, type2\n");
  const auto result = load_ev_config_yaml(path);
  ASSERT_FALSE(result.ok());
  // display() gives only the context and path; in the other tests, alternate() is the one that
  // adds the cause after a colon.
  EXPECT_EQ(result.error().display(), "parse vehicle YAML " + path.string());
  ASSERT_EQ(result.error().causes().size(), 1u);
  // The cause's wording is not fixed here, only that there is exactly one and it is not empty.
  EXPECT_FALSE(result.error().causes()[0].empty());
}

TEST_F(VehicleConfigTest, FilesThatCannotBeRead) {
  const fs::path missing = dir_.path() / "absent.yaml";
  // A missing file and a folder given as the file both fail at the read stage with the operating
  // system's message.
  EXPECT_EQ(outcome(load_ev_config_yaml(missing)),
            "read vehicle YAML " + missing.string() + ": No such file or directory (os error 2)");
  EXPECT_EQ(outcome(load_ev_config_yaml(dir_.path())),
            "read vehicle YAML " + dir_.path().string() + ": Is a directory (os error 21)");
}

TEST_F(VehicleConfigTest, UnreadableFileReportsPermission) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  const fs::path path = write("locked.yaml", "battery_capacity_kwh: 58\n");
  // Mode 0 clears every permission bit, so opening the file fails for any user but root.
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  EXPECT_EQ(outcome(load_ev_config_yaml(path)),
            "read vehicle YAML " + path.string() + ": Permission denied (os error 13)");
}

TEST_F(VehicleConfigTest, PathIsShownAsHandedIn) {
  // Not normalised: the message names the file the way the command line gave it.
  const fs::path given = dir_.path() / "sub" / ".." / "absent.yaml";
  // The folder is created so that the path resolves up to its last part, and the failure comes
  // from absent.yaml itself.
  fs::create_directories(dir_.path() / "sub");
  EXPECT_EQ(outcome(load_ev_config_yaml(given)),
            "read vehicle YAML " + given.string() + ": No such file or directory (os error 2)");
}

// A name resolves to <config>/vehicles/<name>.yaml, and a slash in the name selects a subfolder.
TEST_F(VehicleConfigTest, NamedVehicleIsReadFromTheVehiclesFolder) {
  write("config/vehicles/city.yaml", "battery_capacity_kwh: 58\n");
  const auto result = load_ev_config_named(dir_.path() / "config", "city");
  ASSERT_TRUE(result.ok()) << result.error().alternate();
  EXPECT_EQ(result->battery_capacity_kwh, 58.0f);

  write("config/vehicles/fleet/van.yaml", "vehicle_mass_kg: 3100\n");
  const auto nested = load_ev_config_named(dir_.path() / "config", "fleet/van");
  ASSERT_TRUE(nested.ok()) << nested.error().alternate();
  EXPECT_EQ(nested->vehicle_mass_kg, 3100.0f);
}

TEST_F(VehicleConfigTest, NamedVehicleErrorsName) {
  // A relative folder stays relative in the message; no context is added over the file's.
  EXPECT_EQ(outcome(load_ev_config_named("no/such/config", "zephrun_ev")),
            "read vehicle YAML no/such/config/vehicles/zephrun_ev.yaml: No such file or directory (os error 2)");
  // The file is a YAML sequence, so it fails at the parse stage with the same text a direct load
  // gives.
  const fs::path bad = write("config/vehicles/bad.yaml", "[1, 2]\n");
  EXPECT_EQ(outcome(load_ev_config_named(dir_.path() / "config", "bad")),
            "parse vehicle YAML " + bad.string() +
                ": invalid type: sequence, expected struct EvConfig at line 1 column 1");
}

TEST_F(VehicleConfigTest, AbsoluteVehicleNameReplacesTheFolder) {
  write("elsewhere/truck.yaml", "vehicle_mass_kg: 7500\n");
  const std::string name = (dir_.path() / "elsewhere" / "truck").string();
  // The config folder does not exist, so this load can only succeed if the absolute name takes its
  // place. ".yaml" is still appended to the name.
  const auto result = load_ev_config_named("/nonexistent/config", name);
  ASSERT_TRUE(result.ok()) << result.error().alternate();
  EXPECT_EQ(result->vehicle_mass_kg, 7500.0f);
}

TEST(ShippedVehicleFiles, EveryFileLoadsWithoutAWarning) {
  size_t files = 0;
  // The two folders come from build-time macros.
  for (const fs::path& dir : {fs::path(VELOR_CONFIG_DIR) / "vehicles", fs::path(VELOR_TEST_VEHICLES_DIR)}) {
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
      // Only .yaml files are loaded; any other entry in the folders is skipped.
      if (entry.path().extension() != ".yaml") continue;
      SCOPED_TRACE(entry.path().string());
      velor_testing::LogCapture log;
      const auto result = load_ev_config_yaml(entry.path());
      EXPECT_TRUE(result.ok()) << result.error().alternate();
      // Any logged event fails here, including an unknown-key warning on a file that otherwise
      // loads.
      EXPECT_EQ(log.events(), std::vector<std::string>());
      ++files;
    }
  }
  // Requiring at least two files keeps an empty or wrong folder from passing with nothing checked.
  EXPECT_GE(files, 2u);
}

TEST(ShippedVehicleFiles, ZephrunEvLoadsWithEveryKey) {
  const auto result = load_ev_config_named(VELOR_CONFIG_DIR, "zephrun_ev");
  ASSERT_TRUE(result.ok()) << result.error().alternate();
  const EvConfig& c = *result;
  EXPECT_EQ(c.name, std::optional<std::string>("zephrun_ev"));
  EXPECT_EQ(c.battery_capacity_kwh, 77.0f);
  EXPECT_EQ(c.plug_types, std::vector<std::string>({"ccs", "type2"}));
  EXPECT_EQ(c.charge_target_pct, 0.8f);
  EXPECT_EQ(c.min_charge_kwh, std::optional<float>(5.0f));
  EXPECT_EQ(c.max_charge_power_kw, std::optional<float>(150.0f));
  // Mass is bounded rather than pinned, so the shipped value can be tuned within this range.
  EXPECT_GT(c.vehicle_mass_kg, 1500.0f);
  EXPECT_LT(c.vehicle_mass_kg, 2500.0f);
  EXPECT_TRUE(c.time_weight && c.initial_charge_kwh && c.forecast_drive_speed_factor &&
              c.forecast_intersection_delay_s && c.forecast_intersection_min_out_degree);
  // Speeds and factors for every road class the graph knows.
  for (int code = 0; code < zephrun_routing::graph::kRoadClassCount; ++code) {
    const std::string road_class(*zephrun_routing::graph::road_class_name(static_cast<uint8_t>(code)));
    SCOPED_TRACE(road_class);
    ASSERT_TRUE(c.speed_table.contains(road_class));
    ASSERT_TRUE(c.road_class_factors.contains(road_class));
    EXPECT_GT(c.speed_table.at(road_class), 0.0f);
    EXPECT_GE(c.road_class_factors.at(road_class), 1.0f);
  }
  // Each map is also fixed at 14 entries, on top of the per-class checks above.
  EXPECT_EQ(c.speed_table.size(), 14u);
  EXPECT_EQ(c.road_class_factors.size(), 14u);
}

}  // namespace

#pragma once
// The vehicle's energy configuration as a YAML document gives it. Every key is optional; the
// reader limits no value (the EV profile clamps what it needs); check_ev_config names the first
// value no car has.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zephrun_routing/error.hpp"

namespace zephrun_routing::config {

// Fields in declaration order; the YAML key of each field is its name. The defaults are the
// values of an absent key.
struct EvConfig {
  std::optional<std::string> name;  // kept, read by nobody
  float vehicle_mass_kg = 2000.0f;
  float battery_capacity_kwh = 75.0f;
  float base_consumption_wh_per_km = 180.0f;  // on the flat, before air resistance
  float regen_efficiency = 0.65f;
  float motor_efficiency = 0.9f;
  float aero_factor = 0.6f;  // kg/m: drag force in N = aero_factor * (m/s)^2
  std::optional<float> time_weight;  // Wh per second of travel time
  std::map<std::string, float> road_class_factors;
  std::map<std::string, float> speed_table;  // km/h by road class name
  std::optional<float> initial_charge_kwh;  // kept, read by nobody
  std::optional<float> min_charge_kwh;      // reserve energy
  float charge_target_pct = 0.8f;           // a fraction of capacity: 0.8 is 80 %
  std::optional<float> max_charge_power_kw;
  std::vector<std::string> plug_types;
  std::optional<float> forecast_drive_speed_factor;
  std::optional<float> forecast_intersection_delay_s;
  std::optional<uint32_t> forecast_intersection_min_out_degree;

  bool operator==(const EvConfig&) const = default;
};

// Reads a text holding exactly one YAML document into an EvConfig.
//
// The document must be a mapping, or empty (then the default record). Keys are compared exactly;
// unknown keys are skipped with whatever value they hold. Numbers are read as f64 and narrowed to
// f32; null makes an optional value absent. Errors: no document or more than one, YAML syntax,
// a top-level value that is not a mapping ("... expected struct EvConfig"), a repeated key
// ("duplicate field `key`"), a value of the wrong type or out of range.
Result<EvConfig> ev_config_from_yaml(std::string_view text);
// A key the reader does not know, by its path ("colour", "speed_table.motorwya"), with the known
// key at the same place nearest to it when it is close enough to be a likely misspelling.
struct UnknownKey {
  std::string path;
  std::optional<std::string> nearest;  // a path as well ("speed_table.motorway")

  bool operator==(const UnknownKey&) const = default;
};

// The same; the unknown keys that are texts, at the top level and in the two road class maps
// (a road class no graph has), are appended to `unknown_keys`, in document order. Their values
// are still read as the record's (the profile gives no edge a class it does not know).
Result<EvConfig> ev_config_from_yaml(std::string_view text, std::vector<UnknownKey>& unknown_keys);

// The 18 keys, in declaration order.
std::span<const std::string_view> ev_config_keys();

// The first value of the record that no car has, as "<key path>: <value> is out of range,
// expected <range>", checking in declaration order (map entries in key order):
// - vehicle_mass_kg, battery_capacity_kwh, base_consumption_wh_per_km, max_charge_power_kw and
//   every speed_table entry (km/h): a finite number above 0;
// - regen_efficiency, motor_efficiency, charge_target_pct: above 0 and at most 1;
// - every road_class_factors entry: a finite number at least 1 (a factor below 1 would make a
//   road cheaper than its energy and time);
// - min_charge_kwh: at least 0 and below battery_capacity_kwh.
// Values that are absent are not checked; the reader itself limits nothing.
Status check_ev_config(const EvConfig& config);

}  // namespace zephrun_routing::config

#include "velor_router/vehicle_config.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "zephrun_routing/log.hpp"
#include "zephrun_routing/text_file.hpp"

namespace velor_router::vehicle_config {

using zephrun_routing::Error;
using zephrun_routing::Result;
using zephrun_routing::Status;
using zephrun_routing::config::EvConfig;

namespace {

spdlog::logger& logger() {
  static spdlog::logger& l = zephrun_routing::log::get("velor_router::vehicle_config");
  return l;
}

// Levenshtein distance: insertions, deletions and substitutions of single bytes.
size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t substituted = diagonal + (a[i - 1] == b[j - 1] ? 0 : 1);
      diagonal = row[j];
      row[j] = std::min({substituted, row[j] + 1, row[j - 1] + 1});
    }
  }
  return row[b.size()];
}

// The known key closest to a misspelt one, when it is close.
std::optional<std::string_view> nearest_known_key(std::string_view key) {
  std::optional<std::string_view> best;
  size_t best_distance = 0;
  for (std::string_view known : zephrun_routing::config::ev_config_keys()) {
    const size_t d = edit_distance(key, known);
    if (!best || d < best_distance) {
      best = known;
      best_distance = d;
    }
  }
  // Only a near miss is a likely misspelling.
  if (!best || best_distance * 3 > key.size()) return std::nullopt;
  return best;
}

// Values no car has; keys the file did not give hold sane defaults.
Status check_vehicle_values(const EvConfig& c) {
  constexpr std::string_view kPositive = "a finite number above 0";
  constexpr std::string_view kFraction = "above 0 and at most 1";
  const auto positive = [](float v) { return std::isfinite(v) && v > 0.0f; };
  const auto fraction = [](float v) { return v > 0.0f && v <= 1.0f; };  // NaN fails
  struct Check {
    std::string_view key;
    std::optional<float> value;  // absent: not given, nothing to check
    bool (*ok)(float);
    std::string_view expected;
  };
  const Check checks[] = {
      {"vehicle_mass_kg", c.vehicle_mass_kg, positive, kPositive},
      {"battery_capacity_kwh", c.battery_capacity_kwh, positive, kPositive},
      {"base_consumption_wh_per_km", c.base_consumption_wh_per_km, positive, kPositive},
      {"regen_efficiency", c.regen_efficiency, fraction, kFraction},
      {"motor_efficiency", c.motor_efficiency, fraction, kFraction},
      {"charge_target_pct", c.charge_target_pct, fraction, kFraction},
      {"max_charge_power_kw", c.max_charge_power_kw, positive, kPositive},
  };
  for (const Check& check : checks) {
    if (check.value && !check.ok(*check.value)) {
      return Error(fmt::format("{}: {} is out of range, expected {}", check.key, *check.value, check.expected));
    }
  }
  // The reserve against the capacity, given or built in (already checked above).
  if (c.min_charge_kwh && !(*c.min_charge_kwh >= 0.0f && *c.min_charge_kwh < c.battery_capacity_kwh)) {
    return Error(fmt::format("min_charge_kwh: {} is out of range, expected at least 0 and below "
                             "battery_capacity_kwh ({})",
                             *c.min_charge_kwh, c.battery_capacity_kwh));
  }
  return zephrun_routing::Ok{};
}

}  // namespace

Result<EvConfig> load_ev_config_yaml(const std::filesystem::path& path) {
  const std::string shown = path.string();
  Result<std::string> text = zephrun_routing::read_utf8_file(shown);
  if (!text.ok()) return std::move(text).error().context(fmt::format("read vehicle YAML {}", shown));
  std::vector<std::string> unknown_keys;
  Result<EvConfig> config = zephrun_routing::config::ev_config_from_yaml(*text, unknown_keys);
  if (!config) return std::move(config).error().context(fmt::format("parse vehicle YAML {}", shown));
  for (const std::string& key : unknown_keys) {
    const std::optional<std::string_view> near = nearest_known_key(key);
    logger().warn("unknown key '{}' in {}{}; ignored", key, shown,
                  near ? fmt::format(" (did you mean '{}'?)", *near) : std::string());
  }
  if (Status s = check_vehicle_values(*config); !s) {
    return std::move(s).error().context(fmt::format("check vehicle YAML {}", shown));
  }
  return config;
}

Result<EvConfig> load_ev_config_named(const std::filesystem::path& config_dir, std::string_view vehicle_name) {
  return load_ev_config_yaml(config_dir / "vehicles" / fmt::format("{}.yaml", vehicle_name));
}

}  // namespace velor_router::vehicle_config

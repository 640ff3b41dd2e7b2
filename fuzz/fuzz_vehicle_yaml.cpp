// The vehicle configuration reader on arbitrary text, the range check of what it accepts, and the
// EV profile built from a record that passes.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "zephrun_routing/config.hpp"
#include "zephrun_routing/profile.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velor_fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<zephrun_routing::config::UnknownKey> unknown;
  auto config = zephrun_routing::config::ev_config_from_yaml(text, unknown);
  if (!config) {
    if (config.error().display().empty()) __builtin_trap();  // every refusal says why
    return 0;
  }
  // A suggestion lies at the same place as its key: in the same road class map, or both at the
  // top level (where a key may hold a dot itself, but no known key does).
  for (const auto& key : unknown) {
    if (!key.nearest) continue;
    const size_t dot = key.nearest->find('.');
    const bool nested = dot != std::string::npos;
    if (nested && key.path.compare(0, dot + 1, *key.nearest, 0, dot + 1) != 0) __builtin_trap();
  }
  auto checked = zephrun_routing::config::check_ev_config(config.value());
  if (!checked) {
    if (checked.error().display().find(" is out of range, expected ") == std::string::npos) __builtin_trap();
    return 0;
  }
  // What passes gives the profile only speeds above 0 and factors of at least 1, all finite.
  const auto profile = zephrun_routing::profile::EvProfile::from_config(config.value());
  for (const auto& [road_class, kmh] : profile.speed_table()) {
    if (!(std::isfinite(kmh) && kmh > 0.0f)) __builtin_trap();
  }
  for (const auto& [road_class, factor] : profile.road_class_factors()) {
    if (!(std::isfinite(factor) && factor >= 1.0f)) __builtin_trap();
  }
  return 0;
}

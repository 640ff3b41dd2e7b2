// The vehicle configuration reader on arbitrary text, and the EV profile built from what it accepts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.hpp"
#include "zephrun_routing/config.hpp"
#include "zephrun_routing/profile.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velor_fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = zephrun_routing::config::ev_config_from_yaml(text);
  if (!config) {
    if (config.error().display().empty()) __builtin_trap();  // every refusal says why
    return 0;
  }
  (void)zephrun_routing::profile::EvProfile::from_config(config.value());
  return 0;
}

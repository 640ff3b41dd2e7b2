#pragma once
// Reading the vehicle configuration file (YAML, one EvConfig record) at start-up.

#include <filesystem>
#include <string_view>

#include "zephrun_routing/config.hpp"
#include "zephrun_routing/error.hpp"

namespace velor_router::vehicle_config {

// Reads `path` as exactly one YAML document. Errors: "read vehicle YAML {path}" over the operating
// system's error, "parse vehicle YAML {path}" over the YAML reader's, "check vehicle YAML {path}"
// over the first value no car has (its key path, the value and the allowed range, see
// zephrun_routing::config::check_ev_config). An unknown key, at the top level or a road class in
// speed_table or road_class_factors, is logged at WARN (target velor_router::vehicle_config) with
// the nearest known key when one is close, and ignored.
zephrun_routing::Result<zephrun_routing::config::EvConfig> load_ev_config_yaml(const std::filesystem::path& path);

// load_ev_config_yaml of <config_dir>/vehicles/<name>.yaml (an absolute name replaces the folder).
zephrun_routing::Result<zephrun_routing::config::EvConfig> load_ev_config_named(const std::filesystem::path& config_dir,
                                                                               std::string_view vehicle_name);

}  // namespace velor_router::vehicle_config

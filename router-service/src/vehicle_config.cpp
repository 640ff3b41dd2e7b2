/*
 * Loads an electric-vehicle configuration from a YAML file in three stages: read as UTF-8, parse,
 * then check. A failure at any stage returns its error with the stage and the path added as
 * context. Unknown keys are logged as warnings and do not fail the load. load_ev_config_named maps
 * a vehicle name to a file under the config directory's vehicles folder.
 */
#include "velor_router/vehicle_config.hpp"

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "zephrun_routing/log.hpp"
#include "zephrun_routing/text_file.hpp"

namespace velor_router::vehicle_config {

using zephrun_routing::Result;
using zephrun_routing::Status;
using zephrun_routing::config::EvConfig;

namespace {

spdlog::logger& logger() {
  // Looked up once on first use and reused for later calls.
  static spdlog::logger& l = zephrun_routing::log::get("velor_router::vehicle_config");
  return l;
}

}  // namespace

Result<EvConfig> load_ev_config_yaml(const std::filesystem::path& path) {
  const std::string shown = path.string();
  Result<std::string> text = zephrun_routing::read_utf8_file(shown);
  if (!text.ok()) return std::move(text).error().context(fmt::format("read vehicle YAML {}", shown));
  std::vector<zephrun_routing::config::UnknownKey> unknown_keys;
  Result<EvConfig> config = zephrun_routing::config::ev_config_from_yaml(*text, unknown_keys);
  if (!config) return std::move(config).error().context(fmt::format("parse vehicle YAML {}", shown));
  for (const zephrun_routing::config::UnknownKey& key : unknown_keys) {
    // A suggestion is added only when the parser found a nearest known key.
    logger().warn("unknown key '{}' in {}{}; ignored", key.path, shown,
                  key.nearest ? fmt::format(" (did you mean '{}'?)", *key.nearest) : std::string());
  }
  if (Status s = zephrun_routing::config::check_ev_config(*config); !s) {
    return std::move(s).error().context(fmt::format("check vehicle YAML {}", shown));
  }
  return config;
}

Result<EvConfig> load_ev_config_named(const std::filesystem::path& config_dir, std::string_view vehicle_name) {
  // For example, the name "van" resolves to config_dir/vehicles/van.yaml.
  return load_ev_config_yaml(config_dir / "vehicles" / fmt::format("{}.yaml", vehicle_name));
}

}  // namespace velor_router::vehicle_config

#include "velor_router/vehicle_config.hpp"

#include <utility>

#include <fmt/format.h>

#include "zephrun_routing/text_file.hpp"

namespace velor_router::vehicle_config {

using zephrun_routing::Result;
using zephrun_routing::config::EvConfig;

Result<EvConfig> load_ev_config_yaml(const std::filesystem::path& path) {
  const std::string shown = path.string();
  Result<std::string> text = zephrun_routing::read_utf8_file(shown);
  if (!text.ok()) return std::move(text).error().context(fmt::format("read vehicle YAML {}", shown));
  return zephrun_routing::config::ev_config_from_yaml(*text).context(fmt::format("parse vehicle YAML {}", shown));
}

Result<EvConfig> load_ev_config_named(const std::filesystem::path& config_dir, std::string_view vehicle_name) {
  return load_ev_config_yaml(config_dir / "vehicles" / fmt::format("{}.yaml", vehicle_name));
}

}  // namespace velor_router::vehicle_config

#include "osm_import/barriers.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "osm_import/tags.hpp"

namespace osm_import {
namespace {

// Barriers a car passes when no access tag of the node says otherwise; every other value blocks.
constexpr std::array<std::string_view, 15> kPassable = {
    "gate",     "lift_gate",         "swing_gate", "sliding_gate", "hampshire_gate",
    "bump_gate", "toll_booth",       "border_control", "cattle_grid", "entrance",
    "height_restrictor", "sally_port", "arch",     "kerb",         "no",
};

}  // namespace

std::optional<uint8_t> barrier_access_class(const osmium::TagList& node_tags) {
  const char* barrier = node_tags.get_value_by_key("barrier");
  if (barrier == nullptr) return std::nullopt;
  const bool passable = std::find(kPassable.begin(), kPassable.end(), std::string_view(barrier)) != kPassable.end();
  const uint8_t cls = tags_access_class(node_tags).value_or(passable ? 0 : kBarrierBlocks);
  if (cls == 0) return std::nullopt;
  return cls;
}

}  // namespace osm_import

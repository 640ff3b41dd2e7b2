/*
 * Builds the spine routing context by opening the mapped global graph, then opening the spine
 * overlay against that graph, then optionally loading charger records and snapping each one to a
 * graph node. Each step that fails returns at once, with an error naming the step and its path.
 * The charger vector and the local-node vector end up the same length and in the same order.
 */
#include "velor_router/spine.hpp"

#include "spine_overlay/snapping.hpp"

#include <utility>

#include <fmt/format.h>

#include "zephrun_routing/log.hpp"

namespace velor_router::spine {

using zephrun_routing::Result;

ChargerRecord charger_record_from(routing_store::ChargerOverlayRecord&& record) {
  ChargerRecord out;
  out.id = record.id;
  out.lat = record.lat;
  out.lon = record.lon;
  out.power_kw = record.power_kw;
  // Strings and vectors are moved out, so the caller's record is left moved-from and must not be
  // read again.
  out.connector_offers = std::move(record.connector_offers);
  out.type2_max_kw = record.type2_max_kw;
  out.type2_cable_max_kw = record.type2_cable_max_kw;
  out.operator_ = std::move(record.operator_);
  out.network = std::move(record.network);
  out.plug_types = std::move(record.plug_types);
  out.is_fast_dc = record.is_fast_dc;
  return out;
}

namespace {

spdlog::logger& logger() {
  static spdlog::logger& l = zephrun_routing::log::get("velor_router::spine");
  return l;
}

Result<std::vector<ChargerRecord>> load_chargers(const std::string& path) {
  auto records = routing_store::load_charger_overlay_records(path);
  // The error names the overlay path, so the caller adds no more context.
  if (!records) return std::move(records).error().context(fmt::format("load charger overlay {}", path));
  std::vector<ChargerRecord> chargers;
  chargers.reserve(records->size());
  for (routing_store::ChargerOverlayRecord& r : *records) chargers.push_back(charger_record_from(std::move(r)));
  return chargers;
}

}  // namespace

Result<SpineRoutingContext> SpineRoutingContext::load_with_chargers(const std::string& graph_path,
                                                                    const std::string& overlay_path,
                                                                    const std::optional<std::string>& charger_path) {
  auto graph = zephrun_routing::graph::MappedGraph::open(graph_path);
  if (!graph) return std::move(graph).error().context(fmt::format("open global graph {}", graph_path));

  // The overlay opens against the already-open graph, so the graph must be opened first.
  auto overlay = spine_overlay::overlay::SpineOverlay::open(overlay_path, *graph);
  if (!overlay) return std::move(overlay).error().context(fmt::format("open spine overlay {}", overlay_path));

  std::vector<ChargerRecord> chargers;
  if (charger_path) {
    auto loaded = load_chargers(*charger_path);
    // This is returned as is, because load_chargers already names the path.
    if (!loaded) return std::move(loaded).error();
    chargers = std::move(loaded).value();
    logger().info("Loaded {} charger records", chargers.size());
  } else {
    logger().info("No charger overlay file specified; charge stop planning disabled");
  }

  // Entry i is charger i's snapped node, or nullopt when no node lies within
  // kChargerLocalSnapRadiusM of it.
  std::vector<std::optional<uint32_t>> local_nodes;
  local_nodes.reserve(chargers.size());
  for (const ChargerRecord& c : chargers) {
    local_nodes.push_back(spine_overlay::snap_charger_local(*graph, c.lat, c.lon, kChargerLocalSnapRadiusM));
  }
  return SpineRoutingContext{std::move(graph).value(), std::move(overlay).value(), std::move(chargers),
                             std::move(local_nodes)};
}

}  // namespace velor_router::spine

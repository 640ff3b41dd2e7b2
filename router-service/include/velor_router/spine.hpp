#pragma once
// What every route request needs besides the cost profile: the global road graph, the spine
// overlay built for it and the charger records. Loaded once at start-up, then shared read-only by
// all requests without locks.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "routing_store/charger_overlay.hpp"
#include "spine_overlay/overlay.hpp"
#include "zephrun_routing/error.hpp"
#include "zephrun_routing/graph.hpp"

namespace velor_router::spine {

// One charger as the system keeps it: the file record without its source, AC flag and the
// producer's road snap.
struct ChargerRecord {
  int64_t id = 0;
  double lat = 0.0;  // degrees
  double lon = 0.0;  // degrees
  std::optional<float> power_kw;
  std::vector<routing_store::ConnectorOffer> connector_offers;
  std::optional<float> type2_max_kw;
  std::optional<float> type2_cable_max_kw;
  std::optional<std::string> operator_;  // JSON key "operator"
  std::optional<std::string> network;
  std::optional<std::string> plug_types;  // comma-separated
  bool is_fast_dc = false;

  bool operator==(const ChargerRecord&) const = default;
};

// Moves the kept fields out of a file record (texts and offers are moved, not copied).
ChargerRecord charger_record_from(routing_store::ChargerOverlayRecord&& record);

// A charger's local road node (spine_overlay::snap_charger_local) lies within this radius when it
// can be a station on a route, metres.
inline constexpr double kChargerLocalSnapRadiusM = 1500.0;

struct SpineRoutingContext {
  zephrun_routing::graph::MappedGraph graph;
  spine_overlay::overlay::SpineOverlay overlay;
  std::vector<ChargerRecord> chargers;  // file order; empty without a charger file
  // The local road node of each charger within kChargerLocalSnapRadiusM, by charger index, worked
  // out once at load: it depends on the charger alone, and every route the charger is projected
  // onto needs it. Empty when not worked out (projection then snaps as it goes).
  std::vector<std::optional<uint32_t>> charger_local_nodes;

  // Opens the graph, then the overlay against it, then (with a path) reads the charger file.
  // Errors carry the step as their outermost message: "open global graph {path}",
  // "open spine overlay {path}" or "load charger overlay {path}". Logs (target
  // velor_router::spine) how many charger records were loaded, or that there is no charger file.
  static zephrun_routing::Result<SpineRoutingContext> load_with_chargers(
      const std::string& graph_path, const std::string& overlay_path,
      const std::optional<std::string>& charger_path);
};

}  // namespace velor_router::spine

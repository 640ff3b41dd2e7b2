#pragma once
// The charger overlay file: a JSON array of public chargers with their plug offers, written by
// the data tools and read once at start-up.
//
// A record is either a JSON object (keys in any order, unknown keys ignored) or an array of
// exactly 17 values in the field order below; an offer likewise, with 3 values.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zephrun_routing/error.hpp"

namespace routing_store {

struct ConnectorOffer {
  std::string plug;
  uint32_t count = 0;
  float power_kw = 0.0f;

  bool operator==(const ConnectorOffer&) const = default;
};

struct ChargerOverlayRecord {
  int64_t id = 0;
  std::string source;
  double lat = 0.0;  // degrees
  double lon = 0.0;  // degrees
  std::optional<float> power_kw;
  std::vector<ConnectorOffer> connector_offers;
  std::optional<float> type2_max_kw;
  std::optional<float> type2_cable_max_kw;
  std::optional<std::string> operator_;  // JSON key "operator"
  std::optional<std::string> network;
  std::optional<std::string> plug_types;  // comma-separated
  bool is_fast_ac = false;
  bool is_fast_dc = false;
  // Road-graph snap as the file's producer wrote it.
  std::optional<int64_t> nearest_node_id;
  std::optional<int64_t> nearest_edge_from_node;
  std::optional<int64_t> nearest_edge_to_node;
  std::optional<float> edge_offset_m;

  bool operator==(const ChargerOverlayRecord&) const = default;
};

// Reads the whole file. Errors: "Failed to read charger overlay records: {path}" over the
// operating-system error (or invalid UTF-8), and "Failed to parse charger overlay records: {path}"
// over the JSON reader's message with its line and column. One bad record fails the whole file.
zephrun_routing::Result<std::vector<ChargerOverlayRecord>> load_charger_overlay_records(
    const std::string& path);

}  // namespace routing_store

#pragma once
// The charger overlay file: one JSON array of charger records (object form).
//
// From amenity=charging_station objects, as their tags say:
//   socket:<type>=<count> ("yes" = 1) gives a connector offer; plug names: type2_combo "ccs",
//   type1_combo "ccs1", type2 "type2", type2_cable "type2_cable", chademo "chademo", type1
//   "type1", schuko "schuko", tesla_supercharger "tesla", any other type its own name;
//   socket:<type>:output the offer's power (largest of several values; "22 kW", "22", "22000 W"),
//   else the station's charging_station:output / output, else a usual power for the plug (ccs,
//   ccs1, chademo 50, tesla 120, type2 and type2_cable 22, type1 7.4, schuko 2.3, other 11 kW).
//   power_kw: the station's own output tag, else the largest offer power; type2_max_kw and
//   type2_cable_max_kw: the largest power of those plugs; plug_types: the offers' plugs joined
//   with ","; is_fast_dc: some DC plug (ccs, ccs1, chademo, tesla); is_fast_ac: an AC offer of at
//   least 43 kW. A station without socket tags gets no offers and no plug types.
// Synthetic chargers (--synthetic-chargers-at-fuel) at amenity=fuel objects: one of four plug
//   sets chosen from a hash of the OSM id, source "synthetic", network "synthetic".
// Ids: the OSM id of a node, the negated OSM id of a way (station drawn as an area).
// Snapping: nearest_node_id is the OSM id of the nearest main-component node within 5000 m; the
//   nearest edge is the closest of the out-edges of the nodes searched (with the edge's end
//   node OSM ids and the offset along it in metres). Without a node in reach they stay null.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "osm_import/osm_read.hpp"
#include "osm_import/tile.hpp"
#include "zephrun_routing/graph_writer.hpp"

namespace osm_import {

struct Connector {
  std::string plug;
  uint32_t count = 1;
  double power_kw = 0.0;
};

struct ChargerSite {
  int64_t id = 0;
  std::string source;  // "osm" or "synthetic"
  double lat = 0.0;
  double lon = 0.0;
  std::optional<double> power_kw;
  std::vector<Connector> connectors;
  std::optional<double> type2_max_kw;
  std::optional<double> type2_cable_max_kw;
  std::optional<std::string> operator_name;
  std::optional<std::string> network;
  std::optional<std::string> plug_types;
  bool is_fast_ac = false;
  bool is_fast_dc = false;
  std::optional<int64_t> nearest_node_id;
  std::optional<int64_t> nearest_edge_from_node;
  std::optional<int64_t> nearest_edge_to_node;
  std::optional<double> edge_offset_m;
};

inline constexpr double kSnapRadiusM = 5000.0;

// Power in kW of an output value: "22 kW", "22kW", "22", "22000 W", "50 kW;150 kW" (largest).
std::optional<double> parse_power_kw(std::string_view value);

// Charging stations in input order; with synthetic_at_fuel, then the fuel stations.
std::vector<ChargerSite> chargers_from_pois(const std::vector<Poi>& pois, bool synthetic_at_fuel);

// The largest |id| of the chargers (for tiling).
int64_t max_abs_charger_id(const std::vector<ChargerSite>& chargers);

// The chargers of every copy of a tiled map, copy by copy.
std::vector<ChargerSite> tile_chargers(const std::vector<ChargerSite>& chargers, const TileLayout& layout);

// Fills the nearest node and edge fields from the network (main component set).
void snap_chargers(std::vector<ChargerSite>& chargers, const zephrun_routing::graph::GraphDef& graph);

// The file content: a JSON array of records in object form.
std::string chargers_to_json(const std::vector<ChargerSite>& chargers);

}  // namespace osm_import

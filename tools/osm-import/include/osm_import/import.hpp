#pragma once
// The whole import: read the OpenStreetMap file, build (and optionally tile) the network, write
// the version 7 graph file and optionally the charger overlay file. Each output is written to a
// temporary name in its folder and both are renamed once both are complete, so a failed import
// writes no output file at all. With elevation models, every edge whose two nodes have a height carries them
// (elevation.hpp).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "osm_import/elevation.hpp"
#include "osm_import/osm_read.hpp"
#include "osm_import/simplify.hpp"

namespace osm_import {

struct ImportOptions {
  std::string input;            // .osm.pbf, .osm, .osm.bz2, .osm.gz
  std::string output;           // graph file
  std::string chargers_output;  // charger overlay file; empty = none
  std::string country;          // two-letter code of every edge; empty = none
  float cell_size_deg = 0.01f;  // grid cell edge
  uint32_t tile_rows = 1;
  uint32_t tile_cols = 1;
  double tile_gap_deg = 0.02;
  bool synthetic_chargers_at_fuel = false;
  std::vector<std::string> elevation;  // elevation models, first with data wins; empty = none
  SimplifyOptions simplify;
  bool progress = false;  // progress lines on standard error
};

struct ImportSummary {
  uint32_t nodes = 0;
  uint32_t edges = 0;
  uint32_t restriction_pairs = 0;
  uint32_t restriction_triples = 0;
  uint32_t main_component_nodes = 0;
  uint32_t barriers_cut = 0;         // blocking barrier nodes, each split into one node per side
  uint32_t barriers_restricted = 0;  // restricted barrier nodes
  uint32_t chargers = 0;
  std::optional<ElevationCounts> elevation;  // with elevation models only
  uint64_t graph_bytes = 0;
};

Result<ImportSummary> run_import(const ImportOptions& options);

}  // namespace osm_import

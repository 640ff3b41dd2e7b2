#pragma once
// Country-scale test networks from one extract: rows x cols copies of a network laid side by
// side (shifted by the bounding box plus a gap), OSM ids offset per copy, neighbouring copies
// joined by motorway edges both ways between their facing extreme nodes of the main component
// (east-most to west-most, north-most to south-most). For benchmarks only.

#include <cstdint>
#include <string_view>
#include <utility>

#include "osm_import/osm_read.hpp"
#include "zephrun_routing/graph_writer.hpp"

namespace osm_import {

struct TileLayout {
  uint32_t rows = 1;
  uint32_t cols = 1;
  double lat_step_deg = 0.0;  // shift from one row of copies to the next (northwards)
  double lon_step_deg = 0.0;  // shift from one column to the next (eastwards)
  int64_t id_stride = 0;      // OSM id offset from one copy to the next

  uint32_t copies() const { return rows * cols; }
  double lat_shift(uint32_t copy) const { return (copy / cols) * lat_step_deg; }
  double lon_shift(uint32_t copy) const { return (copy % cols) * lon_step_deg; }
  int64_t id_offset(uint32_t copy) const { return static_cast<int64_t>(copy) * id_stride; }
};

// "RxC" with R, C >= 1.
Result<std::pair<uint32_t, uint32_t>> parse_tile_layout(std::string_view text);

// The layout for a network; max_other_id is the largest absolute id of other objects that are
// copied along (chargers), so that their ids stay unique too.
Result<TileLayout> plan_tiles(const zephrun_routing::graph::GraphDef& single, uint32_t rows, uint32_t cols, double gap_deg,
                              int64_t max_other_id);

// The tiled network. `single` must have its main component set; edges sorted by source.
Result<zephrun_routing::graph::GraphDef> tile_graph(const zephrun_routing::graph::GraphDef& single, const TileLayout& layout);

}  // namespace osm_import

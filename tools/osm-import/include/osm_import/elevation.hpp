#pragma once
// Terrain heights for the road graph from digital elevation models: any raster GDAL reads
// (GeoTIFF, SRTM .hgt, ...), in any coordinate reference system GDAL knows, first band, heights in
// metres. A node's height is interpolated bilinearly between the four sample centres around it
// (at the raster's border, the nearest samples); a sample marked as no-data (or not a number)
// among those that weigh in leaves the node without a height from that raster; a sample that
// cannot be read (a damaged file) fails the import. Of several rasters, a node takes its height
// from the first one that covers it with data.
// An edge carries elevation (flag and both ends, in decimetres) when both of its nodes have a
// height that the file can hold (0 to 6553.5 m); other heights count as absent.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "osm_import/osm_read.hpp"
#include "zephrun_routing/graph_writer.hpp"

namespace osm_import {

struct LatLon {
  double lat = 0.0;  // degrees WGS84
  double lon = 0.0;
};

// Progress lines ("raster x opened: ...").
using ElevationLog = std::function<void(std::string_view)>;

// What one model gave the points that the models before it left without a height.
struct ModelCounts {
  std::string path;
  uint32_t with_data = 0;  // inside the model, with a height from it
  uint32_t no_data = 0;    // inside, but a no-data sample weighs in
  uint32_t outside = 0;    // outside the model (or not placeable in its reference system)
};

struct ElevationSample {
  std::vector<std::optional<double>> heights;     // metres, one per point; absent where no raster has data
  std::vector<ModelCounts> models;                // in the order given
  std::vector<std::string> models_without_data;  // rasters with data at none of the points, in the order given
};

// Heights at the points from the rasters. Fails when a raster cannot be opened or a block of it
// that a point needs cannot be read (with GDAL's reason; the first such block ends the sampling),
// or when it has no georeferencing. Each block is read at most once; blocks under no point are
// not read.
Result<ElevationSample> sample_elevation(const std::vector<std::string>& rasters, std::span<const LatLon> points,
                                         const ElevationLog& log);

struct ElevationCounts {
  uint32_t nodes_with = 0;     // nodes with a height the file can hold
  uint32_t nodes_without = 0;  // no raster with data at the node
  uint32_t out_of_range = 0;   // a height below 0 m or above 6553.5 m (left absent)
  uint32_t edges_with = 0;     // edges with elevation at both ends
  std::vector<std::string> models_without_data;  // models with data at none of the nodes
  std::vector<ModelCounts> models;               // per model, of the nodes the models before it left
};

// Sets the elevation of every edge of the graph from the rasters. Fails, besides the reasons of
// sample_elevation, when no raster has data at any node of a graph with nodes.
Result<ElevationCounts> apply_elevation(zephrun_routing::graph::GraphDef& graph, const std::vector<std::string>& rasters,
                                        const ElevationLog& log);

}  // namespace osm_import

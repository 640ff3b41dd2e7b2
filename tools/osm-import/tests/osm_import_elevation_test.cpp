// Elevation from digital elevation models: rasters made here (GeoTIFF through GDAL, an SRTM .hgt
// written byte by byte) under a small hand-written map; heights per node, the edges' elevation
// flag, and the energies the EV profile gives on the resulting slopes.

#include <cpl_conv.h>
#include <cpl_string.h>
#include <gdal.h>
#include <gtest/gtest.h>
#include <ogr_srs_api.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "import_fixture.hpp"
#include "osm_import/import.hpp"
#include "zephrun_routing/config.hpp"
#include "zephrun_routing/graph.hpp"
#include "zephrun_routing/profile.hpp"

namespace osm_import {
namespace {

using testing::ById;
using testing::ScratchDir;
using zephrun_routing::graph::MappedGraph;

// One primary road west to east along latitude 47.10: nodes 1, 2, 3 at longitudes 9.50, 9.51,
// 9.52, then node 4 at 9.61 (outside the GeoTIFFs below, inside the .hgt tile N47E009).
constexpr double kLat = 47.10;
constexpr double kLon[] = {9.50, 9.51, 9.52, 9.61};

void write_map(const std::string& path) {
  std::ofstream out(path);
  out << "<?xml version='1.0' encoding='UTF-8'?>\n<osm version='0.6'>\n";
  for (int i = 0; i < 4; ++i) {
    out << "  <node id='" << i + 1 << "' version='1' lat='" << kLat << "' lon='" << kLon[i] << "'/>\n";
  }
  out << "  <way id='100' version='1'><nd ref='1'/><nd ref='2'/><nd ref='3'/><nd ref='4'/>"
         "<tag k='highway' v='primary'/></way>\n</osm>\n";
}

// A one-band f32 GeoTIFF in WGS84 with the geotransform, the samples (row-major, north row first),
// the creation options and the no-data value -9999.
void write_wgs84_tiff(const std::string& path, int cols, int rows, std::array<double, 6> geo,
                      const std::vector<float>& z, char** options) {
  GDALAllRegister();
  GDALDatasetH ds = GDALCreate(GDALGetDriverByName("GTiff"), path.c_str(), cols, rows, 1, GDT_Float32, options);
  ASSERT_NE(ds, nullptr);
  GDALSetGeoTransform(ds, geo.data());
  OGRSpatialReferenceH srs = OSRNewSpatialReference(nullptr);
  OSRImportFromEPSG(srs, 4326);
  GDALSetSpatialRef(ds, srs);
  OSRRelease(srs);
  GDALRasterBandH band = GDALGetRasterBand(ds, 1);
  GDALSetRasterNoDataValue(band, -9999.0);
  ASSERT_EQ(GDALRasterIO(band, GF_Write, 0, 0, cols, rows, const_cast<float*>(z.data()), cols, rows, GDT_Float32, 0, 0),
            CE_None);
  GDALClose(ds);
}

// A GeoTIFF in WGS84 of 0.001 degree pixels, 40 columns from longitude 9.49 and 20 rows down from
// latitude 47.11. Sample centres lie half a pixel in, so a height that grows by 10 m per column
// from 505 m gives 500 m + 10000 m per degree east of 9.49: 600, 700 and 800 m at nodes 1 to 3.
// `edit` changes samples (row-major, north row first) before they are written.
void write_slope_tiff(const std::string& path, const std::function<void(std::vector<float>&)>& edit = {}) {
  constexpr int kCols = 40;
  constexpr int kRows = 20;
  std::vector<float> z(kCols * kRows);
  for (int r = 0; r < kRows; ++r) {
    for (int c = 0; c < kCols; ++c) z[r * kCols + c] = 505.0f + 10.0f * static_cast<float>(c);
  }
  if (edit) edit(z);
  write_wgs84_tiff(path, kCols, kRows, {9.49, 0.001, 0.0, 47.11, 0.0, -0.001}, z, nullptr);
}

// A GeoTIFF without a coordinate reference system.
void write_unreferenced_tiff(const std::string& path) {
  GDALAllRegister();
  GDALDatasetH ds = GDALCreate(GDALGetDriverByName("GTiff"), path.c_str(), 4, 4, 1, GDT_Float32, nullptr);
  ASSERT_NE(ds, nullptr);
  double geo[6] = {9.0, 1.0, 0.0, 48.0, 0.0, -1.0};
  GDALSetGeoTransform(ds, geo);
  GDALClose(ds);
}

// A 10 x 10 GeoTIFF of 100 m pixels in UTM zone 32 north (EPSG:32632) around node 4, every sample
// `height` metres: it covers node 4 only once the node's position is transformed into its system.
void write_utm_tiff(const std::string& path, float height) {
  OGRSpatialReferenceH wgs = OSRNewSpatialReference(nullptr);
  OGRSpatialReferenceH utm = OSRNewSpatialReference(nullptr);
  OSRImportFromEPSG(wgs, 4326);
  OSRImportFromEPSG(utm, 32632);
  OSRSetAxisMappingStrategy(wgs, OAMS_TRADITIONAL_GIS_ORDER);
  OSRSetAxisMappingStrategy(utm, OAMS_TRADITIONAL_GIS_ORDER);
  OGRCoordinateTransformationH ct = OCTNewCoordinateTransformation(wgs, utm);
  double x = kLon[3];
  double y = kLat;
  ASSERT_TRUE(OCTTransform(ct, 1, &x, &y, nullptr));
  OCTDestroyCoordinateTransformation(ct);
  GDALAllRegister();
  GDALDatasetH ds = GDALCreate(GDALGetDriverByName("GTiff"), path.c_str(), 10, 10, 1, GDT_Float32, nullptr);
  ASSERT_NE(ds, nullptr);
  double geo[6] = {x - 500.0, 100.0, 0.0, y + 500.0, 0.0, -100.0};
  GDALSetGeoTransform(ds, geo);
  GDALSetSpatialRef(ds, utm);
  std::vector<float> z(100, height);
  ASSERT_EQ(GDALRasterIO(GDALGetRasterBand(ds, 1), GF_Write, 0, 0, 10, 10, z.data(), 10, 10, GDT_Float32, 0, 0),
            CE_None);
  GDALClose(ds);
  OSRRelease(wgs);
  OSRRelease(utm);
}

// An SRTM tile of 3 arc-seconds: 1201 x 1201 big-endian int16 samples, rows from north to south,
// the file name giving the south-west corner. Every sample `height`; -32768 marks a void.
void write_hgt(const std::string& path, int16_t height) {
  std::vector<char> bytes(1201 * 1201 * 2);
  for (size_t i = 0; i < bytes.size(); i += 2) {
    bytes[i] = static_cast<char>((static_cast<uint16_t>(height) >> 8) & 0xff);
    bytes[i + 1] = static_cast<char>(static_cast<uint16_t>(height) & 0xff);
  }
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

struct Imported {
  Result<ImportSummary> summary;
  std::optional<MappedGraph> graph;
};

Imported import_with(const ScratchDir& dir, const std::vector<std::string>& rasters) {
  write_map(dir.file("map.osm"));
  ImportOptions o;
  o.input = dir.file("map.osm");
  o.output = dir.file("map.graph");
  o.elevation = rasters;
  o.simplify.enabled = false;  // keep node 2 and 3 on the straight road
  Imported out{run_import(o), std::nullopt};
  if (out.summary) {
    auto g = MappedGraph::open(o.output);
    if (g) out.graph.emplace(std::move(*g));
  }
  return out;
}

// Elevation of the edge between two OSM nodes: (from, to) in metres, or nothing without the flag.
std::optional<std::pair<float, float>> elevation(const MappedGraph& g, int64_t from, int64_t to) {
  const auto e = ById(g).edge(from, to);
  if (!e) return std::nullopt;
  const auto edge = g.edge(*e);
  if (!edge.has_elevation) return std::nullopt;
  return std::pair(edge.elev_from_m, edge.elev_to_m);
}

using Heights = std::optional<std::pair<float, float>>;
Heights h(float from, float to) { return std::pair(from, to); }

TEST(OsmImportElevation, NodesTakeTheFirstRasterWithDataAndEdgesNeedBothEnds) {
  ScratchDir dir;
  write_slope_tiff(dir.file("slope.tif"));
  // The same slope with a no-data sample among the four around node 3 (row 9, column 30).
  write_slope_tiff(dir.file("hole.tif"), [](std::vector<float>& z) { z[9 * 40 + 30] = -9999.0f; });
  write_hgt(dir.file("N47E009.hgt"), 1234);
  write_utm_tiff(dir.file("utm.tif"), 321.0f);
  // Heights below 0 m cannot be stored: absent.
  write_slope_tiff(dir.file("below.tif"), [](std::vector<float>& z) { std::fill(z.begin(), z.end(), -20.0f); });

  struct Case {
    std::vector<std::string> rasters;
    Heights e12, e23, e34, e43;
    uint32_t with, without, out_of_range;
  };
  const Case cases[] = {
      {{"slope.tif"}, h(600, 700), h(700, 800), {}, {}, 3, 1, 0},
      {{"hole.tif"}, h(600, 700), {}, {}, {}, 2, 2, 0},
      {{"hole.tif", "N47E009.hgt"}, h(600, 700), h(700, 1234), h(1234, 1234), h(1234, 1234), 4, 0, 0},
      {{"N47E009.hgt", "slope.tif"}, h(1234, 1234), h(1234, 1234), h(1234, 1234), h(1234, 1234), 4, 0, 0},
      {{"slope.tif", "utm.tif"}, h(600, 700), h(700, 800), h(800, 321), h(321, 800), 4, 0, 0},
      {{"below.tif", "utm.tif"}, {}, {}, {}, {}, 1, 0, 3},
  };
  for (const Case& c : cases) {
    std::vector<std::string> paths;
    std::string name;
    for (const std::string& r : c.rasters) {
      paths.push_back(dir.file(r));
      name += r + " ";
    }
    SCOPED_TRACE(name);
    const Imported got = import_with(dir, paths);
    ASSERT_TRUE(got.summary) << got.summary.error().alternate();
    ASSERT_TRUE(got.graph);
    EXPECT_EQ(elevation(*got.graph, 1, 2), c.e12);
    EXPECT_EQ(elevation(*got.graph, 2, 3), c.e23);
    EXPECT_EQ(elevation(*got.graph, 3, 4), c.e34);
    EXPECT_EQ(elevation(*got.graph, 4, 3), c.e43);
    ASSERT_TRUE(got.summary->elevation);
    EXPECT_EQ(got.summary->elevation->nodes_with, c.with);
    EXPECT_EQ(got.summary->elevation->nodes_without, c.without);
    EXPECT_EQ(got.summary->elevation->out_of_range, c.out_of_range);
  }
}

TEST(OsmImportElevation, WithoutModelsNoEdgeHasElevation) {
  ScratchDir dir;
  const Imported got = import_with(dir, {});
  ASSERT_TRUE(got.summary);
  EXPECT_FALSE(got.summary->elevation);
  for (uint32_t e = 0; e < got.graph->edge_count(); ++e) EXPECT_FALSE(got.graph->edge(e).has_elevation);
}

// The energy of a primary road edge (80 km/h, no posted limit) under the built-in EV values, in
// the profile's order of f32 operations: potential energy through the motor uphill, regained
// downhill, each times its factor; then base and air resistance.
float expected_energy(float length_m, float dh, float uphill, float downhill) {
  const zephrun_routing::config::EvConfig c;
  const float p = dh * (c.vehicle_mass_kg * 9.81f);
  float e = dh > 0.0f ? p / (c.motor_efficiency * 3600.0f) : (p * c.regen_efficiency) / 3600.0f;
  e *= dh > 0.0f ? uphill : downhill;
  const float w = 80.0f / 3.6f;
  const float air = (length_m * (w * (c.aero_factor * w))) / 3600.0f;
  const float base = (length_m / 1000.0f) * c.base_consumption_wh_per_km;
  return std::max((base + e) + air, 0.1f);
}

TEST(OsmImportElevation, KnownSlopesGiveKnownEnergies) {
  ScratchDir dir;
  write_slope_tiff(dir.file("slope.tif"));
  const Imported got = import_with(dir, {dir.file("slope.tif")});
  ASSERT_TRUE(got.summary) << got.summary.error().alternate();
  const MappedGraph& g = *got.graph;
  const ById ids(g);

  struct Case {
    int64_t from, to;
    float dh;
    double uphill, downhill;
  };
  const Case cases[] = {
      {1, 2, 100.0f, 1.0, 1.0}, {2, 1, -100.0f, 1.0, 1.0}, {2, 3, 100.0f, 1.0, 1.0},
      {1, 2, 100.0f, 1.5, 0.5}, {2, 1, -100.0f, 1.5, 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to) + ", factors " + std::to_string(c.uphill) +
                 " and " + std::to_string(c.downhill));
    auto profile = zephrun_routing::profile::EvProfile::from_config(zephrun_routing::config::EvConfig{});
    profile.uphill_factor = c.uphill;
    profile.downhill_factor = c.downhill;
    const auto e = g.edge(*ids.edge(c.from, c.to));
    ASSERT_TRUE(e.has_elevation);
    EXPECT_EQ(e.elev_to_m - e.elev_from_m, c.dh);
    EXPECT_EQ(profile.compute_energy_inline(e),
              expected_energy(e.length_m, c.dh, static_cast<float>(c.uphill), static_cast<float>(c.downhill)));
  }
  // About 760 m of road: the 100 m climb costs more than the whole flat road, the descent gives
  // back 65 % of it.
  auto profile = zephrun_routing::profile::EvProfile::from_config(zephrun_routing::config::EvConfig{});
  const float up = profile.compute_energy_inline(g.edge(*ids.edge(1, 2)));
  const float down = profile.compute_energy_inline(g.edge(*ids.edge(2, 1)));
  const float flat = expected_energy(g.edge(*ids.edge(1, 2)).length_m, 0.0f, 1.0f, 1.0f);
  EXPECT_GT(up - flat, flat);
  EXPECT_EQ(down, 0.1f);  // the regained energy exceeds the flat energy: floored
}

TEST(OsmImportElevation, UnreadableModelsFailWithGdalsReason) {
  ScratchDir dir;
  std::ofstream(dir.file("text.tif")) << "not a raster\n";
  // 100 bytes of noise under a tile's name (GDAL alone gives no reason for such a file).
  std::string noise(100, '\0');
  uint32_t state = 12345;
  for (char& c : noise) c = static_cast<char>((state = state * 1103515245u + 12345u) >> 24);
  std::ofstream(dir.file("N47E009.hgt"), std::ios::binary) << noise;
  write_unreferenced_tiff(dir.file("plain.tif"));
  struct Case {
    std::string file;
    std::string message;
  };
  const Case cases[] = {
      {"text.tif", "cannot open elevation model " + dir.file("text.tif") + ": `" + dir.file("text.tif") +
                       "' not recognized as a supported file format."},
      {"N47E009.hgt", "cannot open elevation model " + dir.file("N47E009.hgt") + ": `" + dir.file("N47E009.hgt") +
                          "' not recognized as a supported file format."},
      {"missing.tif", "cannot open elevation model " + dir.file("missing.tif") + ": " + dir.file("missing.tif") +
                          ": No such file or directory"},
      {"plain.tif", "elevation model " + dir.file("plain.tif") + " has no coordinate reference system"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const Imported got = import_with(dir, {dir.file(c.file)});
    ASSERT_FALSE(got.summary);
    EXPECT_EQ(got.summary.error().alternate(), c.message);
    EXPECT_FALSE(std::ifstream(dir.file("map.graph")).good());  // nothing written
  }
}

// Damaged models as real files are damaged: GDAL opens them, but blocks under the map cannot be
// read. A GeoTIFF of 300 rows of 40 columns in 6 strips of 50 rows (0.001 degree columns from
// longitude 9.49, rows of 0.00004 degree down from latitude 47.111): the road lies on row 275, in
// the last strip. `damage` gets the path and the strips' byte ranges in the file.
struct Strip {
  uint64_t offset;
  uint64_t bytes;
};
void write_striped_tiff(const std::string& path, const char* compress,
                        const std::function<void(const std::string&, const std::vector<Strip>&)>& damage) {
  constexpr int kCols = 40;
  constexpr int kRows = 300;
  std::vector<float> z(kCols * kRows);
  for (int i = 0; i < kCols * kRows; ++i) z[i] = 500.0f + static_cast<float>(i % kCols);
  char** options = CSLSetNameValue(nullptr, "BLOCKYSIZE", "50");
  options = CSLSetNameValue(options, "COMPRESS", compress);
  write_wgs84_tiff(path, kCols, kRows, {9.49, 0.001, 0.0, 47.111, 0.0, -0.00004}, z, options);
  CSLDestroy(options);
  GDALDatasetH ds = GDALOpen(path.c_str(), GA_ReadOnly);
  ASSERT_NE(ds, nullptr);
  std::vector<Strip> strips;
  for (int i = 0; i < kRows / 50; ++i) {
    const std::string block = "_0_" + std::to_string(i);
    const char* offset = GDALGetMetadataItem(GDALGetRasterBand(ds, 1), ("BLOCK_OFFSET" + block).c_str(), "TIFF");
    const char* bytes = GDALGetMetadataItem(GDALGetRasterBand(ds, 1), ("BLOCK_SIZE" + block).c_str(), "TIFF");
    ASSERT_TRUE(offset != nullptr && bytes != nullptr);
    strips.push_back({std::stoull(offset), std::stoull(bytes)});
  }
  GDALClose(ds);
  damage(path, strips);
}

// Overwrites a file's bytes in [offset, offset + count) with 0xff; cuts it to `size` bytes.
void overwrite(const std::string& path, uint64_t offset, uint64_t count) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(offset));
  const std::string ff(count, '\xff');
  f.write(ff.data(), static_cast<std::streamsize>(count));
}
void cut(const std::string& path, uint64_t size) { std::filesystem::resize_file(path, size); }

// An ESRI ASCII grid whose header promises 30 rows of 30 samples of 0.008 degrees from
// (9.45, 47.04) but holds only the first 3, with its .prj: the road lies on row 7.
void write_truncated_ascii_grid(const std::string& path) {
  std::ofstream out(path);
  out << "ncols 30\nnrows 30\nxllcorner 9.45\nyllcorner 47.04\ncellsize 0.008\nNODATA_value -9999\n";
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 30; ++c) out << 500 + r + c << (c == 29 ? "\n" : " ");
  }
  OGRSpatialReferenceH srs = OSRNewSpatialReference(nullptr);
  OSRImportFromEPSG(srs, 4326);
  OSRMorphToESRI(srs);
  char* wkt = nullptr;
  OSRExportToWkt(srs, &wkt);
  std::ofstream(path.substr(0, path.size() - 4) + ".prj") << wkt;
  CPLFree(wkt);
  OSRRelease(srs);
}

TEST(OsmImportElevation, DamagedModelsFailTheImportWithGdalsReasonAndWriteNothing) {
  ScratchDir dir;
  write_map(dir.file("map.osm"));
  write_truncated_ascii_grid(dir.file("short.asc"));
  const auto cut_after_rows = [](int rows) {
    return [rows](const std::string& path, const std::vector<Strip>& strips) {
      cut(path, strips[0].offset + uint64_t{40} * 4 * static_cast<uint64_t>(rows));
    };
  };
  write_striped_tiff(dir.file("rows10.tif"), "NONE", cut_after_rows(10));
  write_striped_tiff(dir.file("rows150.tif"), "NONE", cut_after_rows(150));
  std::ofstream(dir.file("empty.tif")).flush();
  write_striped_tiff(dir.file("all_blocks.tif"), "DEFLATE", [](const std::string& path, const std::vector<Strip>& strips) {
    for (const Strip& s : strips) overwrite(path, s.offset, s.bytes);
  });
  write_striped_tiff(dir.file("last_block.tif"), "DEFLATE", [](const std::string& path, const std::vector<Strip>& strips) {
    overwrite(path, strips.back().offset, strips.back().bytes);
  });
  // A complete model of the same kind imports.
  write_striped_tiff(dir.file("whole.tif"), "DEFLATE", [](const std::string&, const std::vector<Strip>&) {});

  struct Case {
    std::string model;
    std::string error;  // the report's first line after "Error: ", then GDAL's reason below it
    std::string reason;
  };
  const std::string strip5 = " (the block of rows 250 to 299, columns 0 to 39)";
  const Case cases[] = {
      {"short.asc", "cannot read elevation model " + dir.file("short.asc") + " (the block of rows 22 to 22, columns 0 to 29)",
       dir.file("short.asc") + ", band 1: File short, can't read line 3."},
      {"rows10.tif", "cannot read elevation model " + dir.file("rows10.tif") + strip5, "TIFFReadEncodedStrip() failed."},
      {"rows150.tif", "cannot read elevation model " + dir.file("rows150.tif") + strip5, "TIFFReadEncodedStrip() failed."},
      {"all_blocks.tif", "cannot read elevation model " + dir.file("all_blocks.tif") + strip5,
       "TIFFReadEncodedStrip() failed."},
      {"last_block.tif", "cannot read elevation model " + dir.file("last_block.tif") + strip5,
       "TIFFReadEncodedStrip() failed."},
      {"empty.tif", "cannot open elevation model " + dir.file("empty.tif"),
       "`" + dir.file("empty.tif") + "' not recognized as a supported file format."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    const std::string graph = dir.file(c.model + ".graph");
    const std::string chargers = dir.file(c.model + ".chargers.json");
    const auto r = velor_testing::run_command(std::string(OSM_IMPORT_COMMAND) + " -q " + dir.file("map.osm") +
                                              " -o " + graph + " --chargers " + chargers + " --no-simplify " +
                                              "--elevation " + dir.file(c.model));
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_EQ(r.output, "Error: " + c.error + "\n\nCaused by:\n    " + c.reason + "\n");
    // Nothing written, not even a temporary.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      EXPECT_EQ(entry.path().string().find(c.model + "."), std::string::npos) << entry.path();
    }
  }
  const auto whole = velor_testing::run_command(std::string(OSM_IMPORT_COMMAND) + " -q " + dir.file("map.osm") +
                                                " -o " + dir.file("whole.graph") + " --no-simplify --elevation " +
                                                dir.file("whole.tif"));
  EXPECT_EQ(whole.status, 0) << whole.output;
  EXPECT_NE(whole.output.find("elevation on 4 of 6 edges (1 nodes without a height)"), std::string::npos)
      << whole.output;
}

TEST(OsmImportElevation, ModelsWithDataAtNoNodeAreNamedAndAloneFailTheImport) {
  ScratchDir dir;
  write_slope_tiff(dir.file("slope.tif"));
  write_hgt(dir.file("N10E010.hgt"), 1234);  // far from the map
  // Over the map, but every sample is no-data.
  write_slope_tiff(dir.file("void.tif"), [](std::vector<float>& z) { std::fill(z.begin(), z.end(), -9999.0f); });
  struct Case {
    std::vector<std::string> rasters;
    std::vector<std::string> without_data;  // when the import succeeds
    std::string error;                      // else
  };
  const Case cases[] = {
      {{"slope.tif", "N10E010.hgt"}, {"N10E010.hgt"}, ""},
      {{"N10E010.hgt", "slope.tif", "void.tif"}, {"N10E010.hgt", "void.tif"}, ""},
      // The second copy adds no height, but it has data under the map.
      {{"slope.tif", "slope.tif"}, {}, ""},
      {{"N10E010.hgt"}, {}, "no elevation model covers any of the map's 4 nodes: " + dir.file("N10E010.hgt")},
      {{"void.tif", "N10E010.hgt"},
       {},
       "no elevation model covers any of the map's 4 nodes: " + dir.file("void.tif") + ", " +
           dir.file("N10E010.hgt")},
  };
  for (const Case& c : cases) {
    std::vector<std::string> paths;
    std::vector<std::string> without;
    for (const std::string& r : c.rasters) paths.push_back(dir.file(r));
    for (const std::string& r : c.without_data) without.push_back(dir.file(r));
    SCOPED_TRACE(::testing::PrintToString(c.rasters));
    std::remove(dir.file("map.graph").c_str());
    const Imported got = import_with(dir, paths);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.summary);
      EXPECT_EQ(got.summary.error().alternate(), c.error);
      EXPECT_FALSE(std::ifstream(dir.file("map.graph")).good());
      continue;
    }
    ASSERT_TRUE(got.summary) << got.summary.error().alternate();
    EXPECT_EQ(got.summary->elevation->models_without_data, without);
  }
}

TEST(OsmImportElevation, CommandReportsProgressAndCounts) {
  ScratchDir dir;
  write_map(dir.file("map.osm"));
  write_hgt(dir.file("N47E009.hgt"), 1234);
  write_slope_tiff(dir.file("slope.tif"));
  const auto r = velor_testing::run_command(std::string(OSM_IMPORT_COMMAND) + " " + dir.file("map.osm") + " -o " +
                                            dir.file("g") + " --no-simplify --elevation " + dir.file("slope.tif") +
                                            " " + dir.file("N47E009.hgt"));
  EXPECT_EQ(r.status, 0) << r.output;
  for (const std::string& line : std::vector<std::string>{
           "osm-import: elevation model " + dir.file("slope.tif") + " opened: 40x20 samples, WGS 84, no-data value -9999",
           "osm-import: elevation model " + dir.file("slope.tif") + ": 3 of 4 points sampled with data",
           "osm-import: elevation model " + dir.file("N47E009.hgt") + " opened: 1201x1201 samples, WGS 84, "
           "no-data value -32768",
           "osm-import: elevation model " + dir.file("N47E009.hgt") + ": 1 of 1 points sampled with data",
           std::string("osm-import: elevation: 4 nodes with a height, 0 without, 0 out of the file's range (0 to 6553.5 m); "
           "6 of 6 edges with elevation"),
           std::string("osm-import: elevation on 6 of 6 edges (0 nodes without a height)\n"),
           "osm-import: elevation model " + dir.file("slope.tif") +
               ": of the 4 nodes left to it, 3 with data, 0 with no data, 1 outside it\n",
           "osm-import: elevation model " + dir.file("N47E009.hgt") +
               ": of the 1 nodes left to it, 1 with data, 0 with no data, 0 outside it\n",
       }) {
    EXPECT_NE(r.output.find(line), std::string::npos) << line << "\n" << r.output;
  }
  // A model without data at any node is named even without progress lines; alone it fails the
  // import.
  write_hgt(dir.file("N10E010.hgt"), 1234);
  const std::string far = std::string(OSM_IMPORT_COMMAND) + " " + dir.file("map.osm") + " -o " + dir.file("g") +
                          " -q --no-simplify --elevation ";
  const auto warned = velor_testing::run_command(far + dir.file("slope.tif") + " " + dir.file("N10E010.hgt"));
  EXPECT_EQ(warned.status, 0) << warned.output;
  EXPECT_NE(warned.output.find("osm-import: WARN " + dir.file("N10E010.hgt") + ": covers none of the map's 4 nodes\n"),
            std::string::npos)
      << warned.output;
  const auto failed = velor_testing::run_command(far + dir.file("N10E010.hgt"));
  EXPECT_EQ(failed.status, 1) << failed.output;
  EXPECT_NE(failed.output.find("Error: no elevation model covers any of the map's 4 nodes: " + dir.file("N10E010.hgt")),
            std::string::npos)
      << failed.output;
  // A model whose covered nodes mostly fall on no-data samples is named, also with -q; a few voids
  // are no warning.
  write_slope_tiff(dir.file("voids.tif"), [](std::vector<float>& z) {
    for (int row = 9; row <= 10; ++row) std::fill_n(z.begin() + row * 40 + 9, 12, -9999.0f);  // under nodes 1 and 2
  });
  write_slope_tiff(dir.file("hole.tif"), [](std::vector<float>& z) { z[9 * 40 + 30] = -9999.0f; });  // node 3
  const auto voids = velor_testing::run_command(far + dir.file("voids.tif"));
  EXPECT_EQ(voids.status, 0) << voids.output;
  EXPECT_NE(voids.output.find("osm-import: elevation model " + dir.file("voids.tif") +
                              ": of the 4 nodes left to it, 1 with data, 2 with no data, 1 outside it\n"
                              "osm-import: WARN " + dir.file("voids.tif") +
                              ": 2 of the 3 nodes it covers fall on no-data samples\n"),
            std::string::npos)
      << voids.output;
  const auto hole = velor_testing::run_command(far + dir.file("hole.tif"));
  EXPECT_EQ(hole.status, 0) << hole.output;
  EXPECT_EQ(hole.output.find("WARN"), std::string::npos) << hole.output;
  // A missing model is a usage error.
  const auto missing = velor_testing::run_command(std::string(OSM_IMPORT_COMMAND) + " " + dir.file("map.osm") +
                                                  " -o " + dir.file("g2") + " --elevation " + dir.file("none.tif"));
  EXPECT_EQ(missing.status, 2) << missing.output;
  EXPECT_NE(missing.output.find("--elevation: File does not exist: " + dir.file("none.tif")), std::string::npos)
      << missing.output;
}

}  // namespace
}  // namespace osm_import

#include "osm_import/elevation.hpp"

#include <cpl_error.h>
#include <gdal.h>
#include <ogr_srs_api.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace osm_import {
namespace {

// GDAL reports through a global error handler; while one of these lives, its messages are kept
// quiet and read back with last_error() instead of going to standard error.
class QuietGdalErrors {
 public:
  QuietGdalErrors() {
    CPLPushErrorHandler(CPLQuietErrorHandler);
    CPLErrorReset();
  }
  ~QuietGdalErrors() { CPLPopErrorHandler(); }
  QuietGdalErrors(const QuietGdalErrors&) = delete;
  QuietGdalErrors& operator=(const QuietGdalErrors&) = delete;

  static std::string last_error() {
    const char* message = CPLGetLastErrorMsg();
    return message != nullptr && *message != '\0' ? message : "GDAL gave no reason";
  }
};

struct DatasetClose {
  void operator()(void* ds) const { GDALClose(ds); }
};
struct SrsRelease {
  void operator()(void* srs) const { OSRRelease(srs); }
};
struct TransformDestroy {
  void operator()(void* ct) const { OCTDestroyCoordinateTransformation(ct); }
};
using Dataset = std::unique_ptr<void, DatasetClose>;
using Srs = std::unique_ptr<void, SrsRelease>;
using Transform = std::unique_ptr<void, TransformDestroy>;

// One opened raster: band 1, its georeferencing and the way from WGS84 longitude and latitude
// into its coordinates.
class Raster {
 public:
  static Result<Raster> open(const std::string& path) {
    static std::once_flag registered;
    std::call_once(registered, [] { GDALAllRegister(); });
    QuietGdalErrors quiet;
    Raster r;
    r.path_ = path;
    // Without GDAL_OF_VERBOSE_ERROR a file that no driver recognises fails without a message.
    r.ds_.reset(GDALOpenEx(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY | GDAL_OF_VERBOSE_ERROR, nullptr, nullptr,
                           nullptr));
    if (!r.ds_) return Error("cannot open elevation model " + path).caused_by(QuietGdalErrors::last_error());
    if (GDALGetRasterCount(r.ds_.get()) < 1) return Error("elevation model " + path + " has no raster band");
    r.band_ = GDALGetRasterBand(r.ds_.get(), 1);
    r.width_ = GDALGetRasterXSize(r.ds_.get());
    r.height_ = GDALGetRasterYSize(r.ds_.get());
    GDALGetBlockSize(r.band_, &r.block_width_, &r.block_height_);
    r.block_width_ = std::max(r.block_width_, 1);
    r.block_height_ = std::max(r.block_height_, 1);
    double geo[6];
    if (GDALGetGeoTransform(r.ds_.get(), geo) != CE_None || !GDALInvGeoTransform(geo, r.to_pixel_)) {
      return Error("elevation model " + path + " has no usable georeferencing (geotransform)");
    }
    OGRSpatialReferenceH raster_srs = GDALGetSpatialRef(r.ds_.get());
    if (raster_srs == nullptr) return Error("elevation model " + path + " has no coordinate reference system");
    Srs wgs84(OSRNewSpatialReference(nullptr));
    Srs target(OSRClone(raster_srs));
    OSRSetWellKnownGeogCS(wgs84.get(), "WGS84");
    // x is the longitude, y the latitude, whatever the order the reference system declares.
    OSRSetAxisMappingStrategy(wgs84.get(), OAMS_TRADITIONAL_GIS_ORDER);
    OSRSetAxisMappingStrategy(target.get(), OAMS_TRADITIONAL_GIS_ORDER);
    if (!OSRIsSame(wgs84.get(), target.get())) {
      r.transform_.reset(OCTNewCoordinateTransformation(wgs84.get(), target.get()));
      if (!r.transform_) {
        return Error("elevation model " + path + ": no transformation from WGS84 into its reference system")
            .caused_by(QuietGdalErrors::last_error());
      }
    }
    const char* name = OSRGetName(target.get());
    r.srs_name_ = name != nullptr ? name : "unnamed";
    int has_nodata = 0;
    const double nodata = GDALGetRasterNoDataValue(r.band_, &has_nodata);
    if (has_nodata) r.nodata_ = nodata;
    r.scale_ = GDALGetRasterScale(r.band_, nullptr);
    r.offset_ = GDALGetRasterOffset(r.band_, nullptr);
    return r;
  }

  std::string describe() const {
    return fmt::format("elevation model {} opened: {}x{} samples, {}{}", path_, width_, height_, srs_name_,
                       nodata_ ? fmt::format(", no-data value {}", *nodata_) : "");
  }

  // Raster coordinates of the points (longitude, latitude in, in place); false where a point
  // cannot be transformed.
  Result<std::vector<bool>> to_raster_crs(std::vector<double>& x, std::vector<double>& y) const {
    std::vector<bool> ok(x.size(), true);
    if (!transform_ || x.empty()) return ok;
    QuietGdalErrors quiet;
    std::vector<int> success(x.size(), 0);
    OCTTransformEx(transform_.get(), static_cast<int>(x.size()), x.data(), y.data(), nullptr, success.data());
    for (size_t i = 0; i < x.size(); ++i) ok[i] = success[i] != 0;
    return ok;
  }

  // The pixel position (column, row as fractions) of a point in raster coordinates; nothing
  // outside the raster.
  std::optional<std::pair<double, double>> to_pixel(double x, double y) const {
    const double px = to_pixel_[0] + x * to_pixel_[1] + y * to_pixel_[2];
    const double py = to_pixel_[3] + x * to_pixel_[4] + y * to_pixel_[5];
    if (!(px >= 0.0 && py >= 0.0 && px <= width_ && py <= height_)) return std::nullopt;  // NaN too
    return std::pair(px, py);
  }

  // The block holding a pixel position: its row, and one number that orders blocks row by row.
  int block_row_of(double py) const { return static_cast<int>(std::min(py, height_ - 1.0)) / block_height_; }
  uint64_t block_of(double px, double py) const {
    const auto col = static_cast<uint64_t>(std::min(px, width_ - 1.0)) / static_cast<uint64_t>(block_width_);
    return static_cast<uint64_t>(block_row_of(py)) * blocks_per_row() + col;
  }

  // The bilinear height at a pixel position inside the raster; absent on no-data. A sample that
  // cannot be read is an error with GDAL's reason: a damaged file is no place without data.
  Result<std::optional<double>> sample(double px, double py) {
    // Sample centres lie at half-pixel positions.
    const auto corner = [](double f, int size, double& t) {
      const int i0 = static_cast<int>(std::clamp(std::floor(f), 0.0, static_cast<double>(size - 1)));
      t = i0 == size - 1 ? 0.0 : std::clamp(f - i0, 0.0, 1.0);
      return i0;
    };
    double tx = 0.0;
    double ty = 0.0;
    const int x0 = corner(px - 0.5, width_, tx);
    const int y0 = corner(py - 0.5, height_, ty);
    // Only the samples that weigh in are read (one, two or four).
    const int nx = tx > 0.0 ? 2 : 1;
    const int ny = ty > 0.0 ? 2 : 1;
    double v[4] = {0.0, 0.0, 0.0, 0.0};
    for (int j = 0; j < ny; ++j) {
      for (int i = 0; i < nx; ++i) {
        Result<double> value = value_at(x0 + i, y0 + j);
        if (!value) return std::move(value).error();
        v[j * nx + i] = *value;
      }
    }
    for (int i = 0; i < nx * ny; ++i) {
      if (std::isnan(v[i]) || (nodata_ && v[i] == *nodata_)) return std::optional<double>();
    }
    const double top = nx == 2 ? v[0] * (1.0 - tx) + v[1] * tx : v[0];
    const double bottom = ny == 1 ? top : (nx == 2 ? v[2] * (1.0 - tx) + v[3] * tx : v[1]);
    const double h = (top * (1.0 - ty) + bottom * ty) * scale_ + offset_;
    return std::isfinite(h) ? std::optional<double>(h) : std::nullopt;
  }

  // Frees the blocks of rows above `block_row` less one (the bilinear samples of a point reach
  // one row up), once the points are sampled in block order past them.
  void drop_blocks_above(int block_row) {
    std::erase_if(blocks_, [&](const auto& entry) {
      return static_cast<int64_t>(entry.first / blocks_per_row()) < int64_t{block_row} - 1;
    });
  }

 private:
  Raster() = default;

  uint64_t blocks_per_row() const {
    return (static_cast<uint64_t>(width_) + static_cast<uint64_t>(block_width_) - 1) /
           static_cast<uint64_t>(block_width_);
  }

  // One sample (column, row inside the raster) of band 1; its block is read the first time.
  Result<double> value_at(int col, int row) {
    const uint64_t number =
        static_cast<uint64_t>(row / block_height_) * blocks_per_row() + static_cast<uint64_t>(col / block_width_);
    auto it = blocks_.find(number);
    if (it == blocks_.end()) {
      const GDALDataType type = GDALGetRasterDataType(band_);
      const int type_bytes = GDALGetDataTypeSizeBytes(type);
      const size_t count = static_cast<size_t>(block_width_) * static_cast<size_t>(block_height_);
      std::vector<uint8_t> raw(count * static_cast<size_t>(type_bytes));
      QuietGdalErrors quiet;
      if (GDALReadBlock(band_, col / block_width_, row / block_height_, raw.data()) != CE_None ||
          CPLGetLastErrorType() == CE_Failure || CPLGetLastErrorType() == CE_Fatal) {
        const int first_row = row / block_height_ * block_height_;
        return Error(fmt::format("cannot read elevation model {} (the block of rows {} to {}, columns {} to {})",
                                 path_, first_row, std::min(first_row + block_height_, height_) - 1,
                                 col / block_width_ * block_width_,
                                 std::min(col / block_width_ * block_width_ + block_width_, width_) - 1))
            .caused_by(QuietGdalErrors::last_error());
      }
      std::vector<double> samples(count);
      GDALCopyWords64(raw.data(), type, type_bytes, samples.data(), GDT_Float64, sizeof(double),
                      static_cast<GPtrDiff_t>(count));
      it = blocks_.emplace(number, std::move(samples)).first;
    }
    return it->second[static_cast<size_t>(row % block_height_) * static_cast<size_t>(block_width_) +
                      static_cast<size_t>(col % block_width_)];
  }

  std::string path_;
  Dataset ds_;
  GDALRasterBandH band_ = nullptr;
  int width_ = 0;
  int height_ = 0;
  int block_width_ = 1;
  int block_height_ = 1;
  // The blocks read so far and still needed, as f64 samples row by row (block_width_ x
  // block_height_), by block number (block_of).
  std::unordered_map<uint64_t, std::vector<double>> blocks_;
  double to_pixel_[6] = {};
  Transform transform_;  // none when the raster is in WGS84 longitude and latitude
  std::string srs_name_;
  std::optional<double> nodata_;
  double scale_ = 1.0;
  double offset_ = 0.0;
};

// The raster's heights at the points of `which` (indices into `points`), in that order, and how
// many of them it covers with data, with no data and not at all. The points are sampled in the
// order of the raster's blocks, so that each block is read once and only about two rows of blocks
// are held at a time; the first block that cannot be read ends the sampling with GDAL's reason.
struct Sampled {
  std::vector<std::optional<double>> heights;
  ModelCounts counts;
};
Result<Sampled> sample_at(Raster& raster, std::span<const LatLon> points, const std::vector<size_t>& which) {
  std::vector<double> x;
  std::vector<double> y;
  x.reserve(which.size());
  y.reserve(which.size());
  for (size_t i : which) {
    x.push_back(points[i].lon);
    y.push_back(points[i].lat);
  }
  Result<std::vector<bool>> transformed = raster.to_raster_crs(x, y);
  if (!transformed) return std::move(transformed).error();
  struct Inside {
    uint64_t block;
    size_t k;  // index into `which`
  };
  std::vector<Inside> inside;
  inside.reserve(which.size());
  for (size_t k = 0; k < which.size(); ++k) {
    const std::optional<std::pair<double, double>> p =
        (*transformed)[k] ? raster.to_pixel(x[k], y[k]) : std::nullopt;
    if (!p) continue;
    x[k] = p->first;
    y[k] = p->second;
    inside.push_back({raster.block_of(p->first, p->second), k});
  }
  std::sort(inside.begin(), inside.end(),
            [](const Inside& a, const Inside& b) { return a.block != b.block ? a.block < b.block : a.k < b.k; });

  Sampled out;
  out.heights.resize(which.size());
  out.counts.outside = static_cast<uint32_t>(which.size() - inside.size());
  int block_row = -1;
  for (const Inside& in : inside) {
    if (const int row = raster.block_row_of(y[in.k]); row != block_row) {
      raster.drop_blocks_above(row);
      block_row = row;
    }
    Result<std::optional<double>> h = raster.sample(x[in.k], y[in.k]);
    if (!h) return std::move(h).error();
    out.heights[in.k] = *h;
    ++(*h ? out.counts.with_data : out.counts.no_data);
  }
  return out;
}

// The points with (with_height true) or without a height so far.
std::vector<size_t> points_where(const std::vector<std::optional<double>>& heights, bool with_height) {
  std::vector<size_t> out;
  for (size_t i = 0; i < heights.size(); ++i) {
    if (heights[i].has_value() == with_height) out.push_back(i);
  }
  return out;
}

}  // namespace

Result<ElevationSample> sample_elevation(const std::vector<std::string>& rasters, std::span<const LatLon> points,
                                         const ElevationLog& log) {
  ElevationSample out;
  out.heights.resize(points.size());
  for (const std::string& path : rasters) {
    Result<Raster> raster = Raster::open(path);
    if (!raster) return std::move(raster).error();
    log(raster->describe());
    // Only the points that earlier rasters left without a height are sampled.
    const std::vector<size_t> open = points_where(out.heights, false);
    Result<Sampled> got = sample_at(*raster, points, open);
    if (!got) return std::move(got).error();
    for (size_t k = 0; k < open.size(); ++k) out.heights[open[k]] = got->heights[k];
    ModelCounts& counts = got->counts;
    counts.path = path;
    log(fmt::format("elevation model {}: {} of {} points sampled with data, {} with no data, {} outside it", path,
                    counts.with_data, open.size(), counts.no_data, counts.outside));
    const bool found = counts.with_data > 0;
    out.models.push_back(std::move(counts));
    if (found || points.empty()) continue;
    // Nothing new: the raster may still lie under points that earlier ones gave a height (only
    // sampled in this rare case).
    Result<Sampled> under = sample_at(*raster, points, points_where(out.heights, true));
    if (!under) return std::move(under).error();
    if (under->counts.with_data == 0) out.models_without_data.push_back(path);
  }
  return out;
}

Result<ElevationCounts> apply_elevation(zephrun_routing::graph::GraphDef& graph, const std::vector<std::string>& rasters,
                                        const ElevationLog& log) {
  std::vector<LatLon> points;
  points.reserve(graph.nodes.size());
  for (const zephrun_routing::graph::NodeDef& n : graph.nodes) points.push_back({n.lat, n.lon});
  Result<ElevationSample> sampled = sample_elevation(rasters, points, log);
  if (!sampled) return std::move(sampled).error();
  if (!points.empty() && sampled->models_without_data.size() == rasters.size()) {
    return Error(fmt::format("no elevation model covers any of the map's {} nodes: {}", points.size(),
                             fmt::join(rasters, ", ")));
  }

  ElevationCounts counts;
  counts.models_without_data = std::move(sampled->models_without_data);
  counts.models = std::move(sampled->models);
  const std::vector<std::optional<double>>& heights = sampled->heights;
  std::vector<std::optional<uint16_t>> dm(graph.nodes.size());
  for (size_t i = 0; i < dm.size(); ++i) {
    const std::optional<double>& h = heights[i];
    if (!h) {
      ++counts.nodes_without;
      continue;
    }
    const double d = std::round(*h * 10.0);
    if (!(d >= 0.0 && d <= 65535.0)) {
      ++counts.out_of_range;
      continue;
    }
    dm[i] = static_cast<uint16_t>(d);
    ++counts.nodes_with;
  }
  for (zephrun_routing::graph::EdgeDef& e : graph.edges) {
    const bool both = e.source < dm.size() && e.target < dm.size() && dm[e.source] && dm[e.target];
    e.has_elevation = both;
    e.elev_from_dm = both ? *dm[e.source] : 0;
    e.elev_to_dm = both ? *dm[e.target] : 0;
    counts.edges_with += both ? 1 : 0;
  }
  return counts;
}

}  // namespace osm_import

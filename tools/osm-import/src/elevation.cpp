#include "osm_import/elevation.hpp"

#include <cpl_error.h>
#include <gdal.h>
#include <ogr_srs_api.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>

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

  // The bilinear height at a point in raster coordinates; absent outside the raster, on no-data
  // and when the raster cannot be read there.
  std::optional<double> sample(double x, double y) const {
    const double px = to_pixel_[0] + x * to_pixel_[1] + y * to_pixel_[2];
    const double py = to_pixel_[3] + x * to_pixel_[4] + y * to_pixel_[5];
    if (!(px >= 0.0 && py >= 0.0 && px <= width_ && py <= height_)) return std::nullopt;  // NaN too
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
    if (GDALRasterIO(band_, GF_Read, x0, y0, nx, ny, v, nx, ny, GDT_Float64, 0, 0) != CE_None) return std::nullopt;
    for (int i = 0; i < nx * ny; ++i) {
      if (std::isnan(v[i]) || (nodata_ && v[i] == *nodata_)) return std::nullopt;
    }
    const double top = nx == 2 ? v[0] * (1.0 - tx) + v[1] * tx : v[0];
    const double bottom = ny == 1 ? top : (nx == 2 ? v[2] * (1.0 - tx) + v[3] * tx : v[1]);
    const double h = (top * (1.0 - ty) + bottom * ty) * scale_ + offset_;
    return std::isfinite(h) ? std::optional<double>(h) : std::nullopt;
  }

 private:
  Raster() = default;

  std::string path_;
  Dataset ds_;
  GDALRasterBandH band_ = nullptr;
  int width_ = 0;
  int height_ = 0;
  double to_pixel_[6] = {};
  Transform transform_;  // none when the raster is in WGS84 longitude and latitude
  std::string srs_name_;
  std::optional<double> nodata_;
  double scale_ = 1.0;
  double offset_ = 0.0;
};

// The raster's heights at the points of `which` (indices into `points`), in that order.
Result<std::vector<std::optional<double>>> sample_at(const Raster& raster, std::span<const LatLon> points,
                                                     const std::vector<size_t>& which) {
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
  std::vector<std::optional<double>> out(which.size());
  QuietGdalErrors quiet;  // a sample that cannot be read is no height, not a line per node
  for (size_t k = 0; k < which.size(); ++k) {
    if ((*transformed)[k]) out[k] = raster.sample(x[k], y[k]);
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
    Result<std::vector<std::optional<double>>> got = sample_at(*raster, points, open);
    if (!got) return std::move(got).error();
    size_t found = 0;
    for (size_t k = 0; k < open.size(); ++k) {
      out.heights[open[k]] = (*got)[k];
      found += (*got)[k] ? 1 : 0;
    }
    log(fmt::format("elevation model {}: {} of {} points sampled with data", path, found, open.size()));
    if (found > 0 || points.empty()) continue;
    // Nothing new: the raster may still lie under points that earlier ones gave a height (only
    // sampled in this rare case).
    Result<std::vector<std::optional<double>>> under = sample_at(*raster, points, points_where(out.heights, true));
    if (!under) return std::move(under).error();
    if (std::none_of(under->begin(), under->end(), [](const std::optional<double>& h) { return h.has_value(); })) {
      out.models_without_data.push_back(path);
    }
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

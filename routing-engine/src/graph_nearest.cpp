// Nearest-node search over the latitude/longitude grid: best-first over cells by a lower bound
// on their distance, stopping once no unvisited cell can hold a nearer accepted node.

#include <algorithm>
#include <bit>
#include <cmath>
#include <queue>
#include <unordered_set>

#include "graph_internal.hpp"
#include "zephrun_routing/geo.hpp"

namespace zephrun_routing::graph {
namespace {

using geo::kDegToRad;

// geo::haversine_m with cos φ1 computed once by the caller; the same operations in the same
// order, so the result is bit-identical.
double haversine_from(double lat1, double lon1, double cos_phi1, double lat2, double lon2) {
  const double dphi = (lat2 - lat1) * kDegToRad;
  const double dlambda = (lon2 - lon1) * kDegToRad;
  const double s1 = std::sin(dphi / 2.0);
  const double s2 = std::sin(dlambda / 2.0);
  const double a = s1 * s1 + cos_phi1 * std::cos(lat2 * kDegToRad) * s2 * s2;
  return geo::kEarthDiameterM * std::asin(std::sqrt(a));
}

// floor() of a finite or infinite f32 as i32, saturating at both ends. NaN is handled by the caller.
int32_t floor_to_i32(float v) {
  const float f = std::floor(v);
  if (f >= 2147483648.0f) return INT32_MAX;
  if (f < -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(f);
}

struct Query {
  double lat, lon, cos_phi, max_radius_m;
};

struct Box {
  double lat_lo, lat_hi, lon_lo, lon_hi;
};

// Greater-first comparator for std::priority_queue, so the least CellLb comes out first.
struct LaterCell {
  bool operator()(const CellLb& a, const CellLb& b) const { return a.partial_cmp(b) > 0; }
};

}  // namespace

int CellLb::partial_cmp(const CellLb& other) const {
  // Total order of doubles: flip the magnitude bits of negatives, then compare as signed.
  auto key = [](double d) {
    const int64_t bits = std::bit_cast<int64_t>(d);
    return bits ^ static_cast<int64_t>(static_cast<uint64_t>(bits >> 63) >> 1);
  };
  const int64_t a = key(lb_m), b = key(other.lb_m);
  if (a != b) return a < b ? -1 : 1;
  if (row != other.row) return row < other.row ? -1 : 1;
  if (col != other.col) return col < other.col ? -1 : 1;
  return 0;
}

double dist_query_inside_cell_to_boundary_m(double lat, double lon, double lat_a, double lat_b, double lon_a,
                                            double lon_b) {
  const double lat_min = std::min(lat_a, lat_b), lat_max = std::max(lat_a, lat_b);
  const double lon_min = std::min(lon_a, lon_b), lon_max = std::max(lon_a, lon_b);
  const double clat = std::clamp(lat, lat_min, lat_max);
  const double clon = std::clamp(lon, lon_min, lon_max);
  const double cos_phi = std::cos(lat * kDegToRad);
  double d = haversine_from(lat, lon, cos_phi, lat_min, clon);
  d = std::fmin(d, haversine_from(lat, lon, cos_phi, lat_max, clon));
  d = std::fmin(d, haversine_from(lat, lon, cos_phi, clat, lon_min));
  d = std::fmin(d, haversine_from(lat, lon, cos_phi, clat, lon_max));
  return d;
}

namespace {

Box cell_box(const MappedGraph& g, int32_t row, int32_t col) {
  const double cell = g.cell_size_deg();
  Box b;
  b.lat_lo = cell * row + static_cast<double>(g.origin_lat());
  b.lat_hi = b.lat_lo + cell;
  b.lon_lo = cell * col + static_cast<double>(g.origin_lon());
  b.lon_hi = b.lon_lo + cell;
  return b;
}

// Distance from the query to the nearest point of a cell; no node of the cell can be nearer.
double cell_lower_bound(const MappedGraph& g, const Query& q, int32_t row, int32_t col) {
  const Box b = cell_box(g, row, col);
  const double clat = std::clamp(q.lat, std::min(b.lat_lo, b.lat_hi), std::max(b.lat_lo, b.lat_hi));
  const double clon = std::clamp(q.lon, std::min(b.lon_lo, b.lon_hi), std::max(b.lon_lo, b.lon_hi));
  return haversine_from(q.lat, q.lon, q.cos_phi, clat, clon);
}

}  // namespace

void MappedGraph::scan_cell_nearest(int32_t row, int32_t col, NodeFilter filter, std::optional<Nearest>& best,
                                    double lat, double lon, double max_radius_m) const {
  scan_cell(row, col, filter, best, lat, lon, std::cos(lat * kDegToRad), max_radius_m);
}

void MappedGraph::scan_cell(int32_t row, int32_t col, NodeFilter filter, std::optional<Nearest>& best, double lat,
                            double lon, double cos_lat, double max_radius_m) const {
  if (row < 0 || col < 0 || static_cast<uint32_t>(row) >= grid_rows_ || static_cast<uint32_t>(col) >= grid_cols_)
    return;
  // Open checked: fewer than 2^32 cells, offsets non-decreasing and at most N, entries below N.
  const uint32_t id = static_cast<uint32_t>(row) * grid_cols_ + static_cast<uint32_t>(col);
  const uint8_t* offsets = bytes_.at(grid_offsets_offset_ + 4ull * id);
  const uint32_t begin = binary::u32(offsets);
  const uint32_t end = binary::u32(offsets + 4);
  for (uint32_t i = begin; i < end; ++i) {
    const uint32_t node = binary::u32(bytes_.at(grid_nodes_offset_ + 4ull * i));
    if (!filter(node)) continue;
    const uint8_t* p = bytes_.at(nodes_offset_ + uint64_t{node} * node_record_size_);
    const double d = haversine_from(lat, lon, cos_lat, binary::f32(p), binary::f32(p + 4));
    if (d <= max_radius_m && (!best || d < best->distance_m)) best = Nearest{node, d};
  }
}

std::optional<Nearest> MappedGraph::find_nearest(double lat, double lon, double max_radius_m,
                                                 NodeFilter filter) const {
  // Client coordinates: a non-finite point is nowhere; a negative or NaN radius admits nothing.
  if (!std::isfinite(lat) || !std::isfinite(lon) || !(max_radius_m >= 0.0)) return std::nullopt;
  if (grid_rows_ == 0 || grid_cols_ == 0) return std::nullopt;

  const float row_f = (static_cast<float>(lat) - origin_lat_) / cell_size_deg_;
  const float col_f = (static_cast<float>(lon) - origin_lon_) / cell_size_deg_;
  if (std::isnan(row_f) || std::isnan(col_f)) return std::nullopt;
  int32_t row = floor_to_i32(row_f);
  int32_t col = floor_to_i32(col_f);
  const auto rows = static_cast<int64_t>(grid_rows_), cols = static_cast<int64_t>(grid_cols_);
  const bool in_grid = row >= 0 && col >= 0 && row < rows && col < cols;
  const Query q{lat, lon, std::cos(lat * kDegToRad), max_radius_m};

  // A point outside the grid (a route end just past the outermost node) starts in the grid cell
  // nearest to it. Every bound below is a distance from the point itself, so the pruning holds
  // there too; only the start cell's side says nothing about a cell the point is not in, so such
  // a search never stops early on it. Coordinates that are no position on Earth find nothing.
  double inside = 0.0;
  if (in_grid) {
    const Box start = cell_box(*this, row, col);
    inside = dist_query_inside_cell_to_boundary_m(lat, lon, start.lat_lo, start.lat_hi, start.lon_lo, start.lon_hi);
  } else {
    if (!(std::fabs(lat) <= 90.0 && std::fabs(lon) <= 180.0)) return std::nullopt;
    row = static_cast<int32_t>(std::clamp<int64_t>(row, 0, std::min<int64_t>(rows - 1, INT32_MAX)));
    col = static_cast<int32_t>(std::clamp<int64_t>(col, 0, std::min<int64_t>(cols - 1, INT32_MAX)));
    if (!(cell_lower_bound(*this, q, row, col) <= max_radius_m)) return std::nullopt;
  }
  std::optional<Nearest> best;
  scan_cell(row, col, filter, best, lat, lon, q.cos_phi, max_radius_m);
  if (best && best->distance_m < inside) return best;

  auto cell_key = [cols](int32_t r, int32_t c) { return static_cast<uint64_t>(r) * cols + static_cast<uint64_t>(c); };
  std::unordered_set<uint64_t> visited{cell_key(row, col)};
  std::priority_queue<CellLb, std::vector<CellLb>, LaterCell> queue;
  static_assert(sizeof(CellLb) == 16);
  auto offer_neighbours = [&](int64_t r, int64_t c) {
    const int64_t next[4][2] = {{r - 1, c}, {r + 1, c}, {r, c - 1}, {r, c + 1}};
    for (const auto& [nr, nc] : next) {
      if (nr < 0 || nc < 0 || nr >= rows || nc >= cols || nr > INT32_MAX || nc > INT32_MAX) continue;
      const auto r32 = static_cast<int32_t>(nr), c32 = static_cast<int32_t>(nc);
      const double lb = cell_lower_bound(*this, q, r32, c32);
      if (lb <= max_radius_m) queue.push(CellLb{lb, r32, c32});
    }
  };
  offer_neighbours(row, col);
  while (!queue.empty()) {
    const CellLb cell = queue.top();
    queue.pop();
    if (cell.lb_m > max_radius_m || (best && cell.lb_m >= best->distance_m)) continue;
    if (!visited.insert(cell_key(cell.row, cell.col)).second) continue;
    scan_cell(cell.row, cell.col, filter, best, lat, lon, q.cos_phi, max_radius_m);
    if (best && best->distance_m < inside) return best;
    offer_neighbours(cell.row, cell.col);
  }
  return best;
}

}  // namespace zephrun_routing::graph

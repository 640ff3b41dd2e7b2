// The charger side of charge planning: plug matching, the power a charger gives the vehicle with its
// display text, and placing chargers (and, for the final plan, chosen stops) onto a route.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "spine_overlay/path.hpp"
#include "spine_overlay/snapping.hpp"
#include "velor_router/order.hpp"
#include "velor_router/soc_forecast.hpp"
#include "zephrun_routing/geo.hpp"
#include "zephrun_routing/profile.hpp"

namespace velor_router::soc_forecast {

using spine::ChargerRecord;
using zephrun_routing::graph::MappedGraph;
using zephrun_routing::profile::fmax32;
using zephrun_routing::profile::fmin32;

namespace {

// ---- Plug names ---------------------------------------------------------------------------------

// Byte length of the Unicode white-space code point (the White_Space property) that `s` starts
// with, or 0. Plug texts come from JSON as UTF-8, where a no-break space is as likely as a blank.
size_t leading_space_len(std::string_view s) {
  if (s.empty()) return 0;
  const auto b = [&s](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (b(0) == 0x20 || (b(0) >= 0x09 && b(0) <= 0x0d)) return 1;
  if (s.size() >= 2 && b(0) == 0xc2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;  // U+0085, U+00A0
  if (s.size() >= 3) {
    const unsigned c0 = b(0), c1 = b(1), c2 = b(2);
    if (c0 == 0xe1 && c1 == 0x9a && c2 == 0x80) return 3;                           // U+1680
    if (c0 == 0xe2 && c1 == 0x80 && c2 >= 0x80 && c2 <= 0x8a) return 3;             // U+2000..U+200A
    if (c0 == 0xe2 && c1 == 0x80 && (c2 == 0xa8 || c2 == 0xa9 || c2 == 0xaf)) return 3;  // U+2028, 2029, 202F
    if (c0 == 0xe2 && c1 == 0x81 && c2 == 0x9f) return 3;                           // U+205F
    if (c0 == 0xe3 && c1 == 0x80 && c2 == 0x80) return 3;                           // U+3000
  }
  return 0;
}

// The same at the end of `s`. UTF-8 sequences cannot start inside another, so the last 1, 2 or 3
// bytes are tried as a whole code point.
size_t trailing_space_len(std::string_view s) {
  for (size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    if (leading_space_len(s.substr(s.size() - len)) == len) return len;
  }
  return 0;
}

std::string_view trim_space(std::string_view s) {
  while (const size_t len = leading_space_len(s)) s.remove_prefix(len);
  while (const size_t len = trailing_space_len(s)) s.remove_suffix(len);
  return s;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Equality after ASCII lower-casing both sides (other bytes compare as they are).
bool equal_lower(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// Two trimmed plug names match when they are equal after lower-casing, or when one is "type2" and
// the other "type2_cable" (a vehicle with either plug takes both).
bool trimmed_plugs_match(std::string_view a, std::string_view b) {
  if (equal_lower(a, b)) return true;
  return (equal_lower(a, "type2") && equal_lower(b, "type2_cable")) ||
         (equal_lower(a, "type2_cable") && equal_lower(b, "type2"));
}

// Whether the trimmed plug name fits one of the vehicle's plugs (tested in list order).
bool fits_some_vehicle_plug(std::string_view trimmed, std::span<const std::string> vehicle_plugs) {
  for (const std::string& plug : vehicle_plugs) {
    if (trimmed_plugs_match(trimmed, trim_space(plug))) return true;
  }
  return false;
}

// Display label of an offer's plug, looked up by the text exactly as stored.
std::string_view plug_label(std::string_view plug) {
  if (plug == "ccs") return "CCS";
  if (plug == "type2") return "Typ 2 Dose";
  if (plug == "type1") return "Typ 1";
  if (plug == "schuko") return "Schuko";
  if (plug == "chademo") return "CHAdeMO";
  if (plug == "type2_cable") return "Typ 2 Stecker";
  return plug;
}

// ---- Charging power -----------------------------------------------------------------------------

// Powers below this (kW) are no usable power. Charger powers are f32; a planned stop's power is f64.
constexpr float kMinPowerKw = 0.05f;
constexpr double kMinStopPowerKw = 0.05;

// The largest offer power the vehicle can use, from 0; nothing when no offer fits. fmax32 lets a
// NaN offer power lose.
std::optional<float> offers_power_kw(const ChargerRecord& charger, std::span<const std::string> vehicle_plugs) {
  float power = 0.0f;
  bool any = false;
  for (const auto& offer : charger.connector_offers) {
    if (!offer_matches_vehicle(offer.plug, vehicle_plugs)) continue;
    power = fmax32(power, offer.power_kw);
    any = true;
  }
  if (!any) return std::nullopt;
  return power;
}

// Without offers: the charger's own power, and its type 2 socket and cable powers where the vehicle
// takes those plugs; the largest of them (a NaN value loses to any other), nothing without one.
std::optional<float> record_power_kw(const ChargerRecord& charger, std::span<const std::string> vehicle_plugs) {
  if (!vehicle_plugs.empty() && !charger_has_compatible_plug(charger, vehicle_plugs)) return std::nullopt;
  std::optional<float> best;
  const auto consider = [&best](float kw) { best = best ? fmax32(*best, kw) : kw; };
  if (charger.power_kw) consider(*charger.power_kw);
  if (charger.type2_max_kw && offer_matches_vehicle("type2", vehicle_plugs)) consider(*charger.type2_max_kw);
  if (charger.type2_cable_max_kw && offer_matches_vehicle("type2_cable", vehicle_plugs)) {
    consider(*charger.type2_cable_max_kw);
  }
  return best;
}

// "CCS 150 kW × 4 · Typ 2 Dose 22 kW": each offer that fits, in record order.
std::string offers_display(const ChargerRecord& charger, std::span<const std::string> vehicle_plugs) {
  std::string text;
  for (const auto& offer : charger.connector_offers) {
    if (!offer_matches_vehicle(offer.plug, vehicle_plugs)) continue;
    if (!text.empty()) text += " \u00b7 ";
    fmt::format_to(std::back_inserter(text), "{} {:.0f} kW", plug_label(offer.plug), offer.power_kw);
    if (offer.count >= 2) fmt::format_to(std::back_inserter(text), " \u00d7 {}", offer.count);
  }
  return text;
}

// ---- Route geometry -----------------------------------------------------------------------------

// Distance along the route between coarse samples of the nearest-node search, in metres.
constexpr double kSampleSpacingM = 500.0;
constexpr size_t kMaxStep = 50;

// A node position and cumulated length of a route, and the stride of its coarse nearest-node pass.
struct RouteGeometry {
  std::vector<double> lat;  // degrees, the graph's f32 widened
  std::vector<double> lon;
  std::vector<double> cum_m;  // great-circle length from the first node; NaN from a NaN position on
  size_t step = 1;
  size_t size() const { return lat.size(); }
};

// truncate(x) as a count that cannot overflow: NaN and values up to 0 give 0, values beyond the
// range the largest count.
uint64_t truncate_saturating(double x) {
  if (!(x > 0.0)) return 0;
  if (x >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(x);
}

// About one coarse sample per 500 m: n / max(truncate(length / 500), 1), kept within 1..50.
size_t coarse_step(size_t n, double length_m) {
  const uint64_t k = std::max<uint64_t>(truncate_saturating(length_m / kSampleSpacingM), 1);
  size_t step = static_cast<size_t>(n / k);
  if (step < 2) step = 1;
  if (step > kMaxStep) step = kMaxStep;
  return step;
}

// For a route of at least two nodes.
RouteGeometry route_geometry(const MappedGraph& graph, std::span<const uint32_t> nodes) {
  RouteGeometry g;
  const size_t n = nodes.size();
  g.lat.resize(n);
  g.lon.resize(n);
  g.cum_m.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const auto [lat, lon] = graph.node_lat_lon(nodes[i]);
    g.lat[i] = lat;
    g.lon[i] = lon;
    if (i == 0) continue;  // cum_m[0] = 0
    g.cum_m[i] = g.cum_m[i - 1] + zephrun_routing::geo::haversine_m(g.lat[i - 1], g.lon[i - 1], g.lat[i], g.lon[i]);
  }
  g.step = coarse_step(n, g.cum_m[n - 1]);
  return g;
}

struct NodeDistance {
  size_t index = 0;
  double distance_m = 0.0;
};

// Takes route node i as the best when it is strictly nearer to (lat, lon): a distance that does not
// compare (NaN) never wins, so a found best always has an ordinary distance.
void consider_node(const RouteGeometry& g, size_t i, double lat, double lon, std::optional<NodeDistance>& best) {
  const double d = zephrun_routing::geo::haversine_m(g.lat[i], g.lon[i], lat, lon);
  if (best ? d < best->distance_m : d < std::numeric_limits<double>::infinity()) best = NodeDistance{i, d};
}

// The fine pass around the coarse winner: the nodes within one step of it.
std::optional<NodeDistance> refine_around(const RouteGeometry& g, std::optional<NodeDistance> best, double lat,
                                          double lon) {
  if (!best) return std::nullopt;
  const size_t n = g.size();
  const size_t p = best->index;
  const size_t first = p >= g.step ? p - g.step : 0;
  const size_t last = std::min(p + g.step, n - 1);
  for (size_t i = first; i <= last; ++i) consider_node(g, i, lat, lon, best);
  return best;
}

// Nearest route node to (lat, lon): every step-th node, then the nodes within one step of the
// coarse winner. Nothing when no distance compares.
std::optional<NodeDistance> nearest_route_node(const RouteGeometry& g, double lat, double lon) {
  std::optional<NodeDistance> best;
  for (size_t i = 0; i < g.size(); i += g.step) consider_node(g, i, lat, lon, best);
  return refine_around(g, best, lat, lon);
}

// ---- Projection ---------------------------------------------------------------------------------

struct Box {
  double min_lat, max_lat, min_lon, max_lon;
  // Bounds are inside; a NaN position is not.
  bool contains(double lat, double lon) const {
    return lat >= min_lat && lat <= max_lat && lon >= min_lon && lon <= max_lon;
  }
};

// The route's bounding box, widened on every side by max_offset_m / 111000 degrees. NaN positions
// take no part.
Box widened_box(const RouteGeometry& g, double max_offset_m) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  Box box{kInf, -kInf, kInf, -kInf};
  for (size_t i = 0; i < g.size(); ++i) {
    box.min_lat = std::fmin(box.min_lat, g.lat[i]);
    box.max_lat = std::fmax(box.max_lat, g.lat[i]);
    box.min_lon = std::fmin(box.min_lon, g.lon[i]);
    box.max_lon = std::fmax(box.max_lon, g.lon[i]);
  }
  const double widen = max_offset_m / zephrun_routing::geo::kMetresPerDegree;
  box.min_lat -= widen;
  box.max_lat += widen;
  box.min_lon -= widen;
  box.max_lon += widen;
  return box;
}

// interior[i]: the hop edges on both sides of node i carry flag1 (the route runs through a stretch
// where a charger cannot be reached). The end nodes are never interior.
std::vector<uint8_t> interior_nodes(const MappedGraph& graph, std::span<const uint32_t> nodes) {
  const size_t n = nodes.size();
  std::vector<uint8_t> interior(n, 0);
  bool flag_before = false;  // flag of the hop into node i
  for (size_t i = 0; i + 1 < n; ++i) {
    const auto edge = spine_overlay::path::hop_edge(graph, nodes[i], nodes[i + 1]);
    const bool flag_after = edge && graph.edge(*edge).flag1;
    if (i >= 1) interior[i] = flag_before && flag_after;
    flag_before = flag_after;
  }
  return interior;
}

// Route nodes bucketed in cells at least `reach_m` wide, for two questions about a point: is some
// route node within a distance, and which coarse sample is nearest.
//
// A great-circle distance d between two points bounds their latitude difference by d / R, and (with
// both points within latitude phi_max of the equator and less than 180 degrees of longitude apart)
// their longitude difference by 2 asin(sin(d / 2R) / cos phi_max). So every node within reach_m of a
// point lies in the point's cell or one of its eight neighbours, and every node outside those nine
// cells is at least reach_m away (lower_bound_outside_m, computed for the point's latitude).
// Without usable cells (near a pole, a route spanning half the globe in longitude, a reach that is
// no number) the index is inactive and its users fall back to looking at every node.
class RouteCells {
 public:
  // Indexes the nodes 0, stride, 2·stride, ... of the route.
  RouteCells(const RouteGeometry& g, double reach_m, double box_widen_deg, size_t stride) : g_(g) {
    if (!(reach_m > 0.0) || !std::isfinite(reach_m)) return;
    constexpr double kInf = std::numeric_limits<double>::infinity();
    double min_lon = kInf, max_lon = -kInf;
    for (size_t i = 0; i < g.size(); i += stride) {
      if (!finite(i)) continue;
      max_abs_lat_ = std::fmax(max_abs_lat_, std::fabs(g.lat[i]));
      min_lon = std::fmin(min_lon, g.lon[i]);
      max_lon = std::fmax(max_lon, g.lon[i]);
    }
    // Points of the charger box are then less than 180 degrees of longitude apart.
    if (!(max_lon - min_lon + 2.0 * box_widen_deg < 180.0)) return;
    constexpr double kMargin = 1.0 + 1e-6;  // rounding of distances and cell numbers on the edges
    const double angle = reach_m / zephrun_routing::geo::kEarthRadiusM;
    cell_lat_deg_ = angle * zephrun_routing::geo::kRadToDeg * kMargin;
    // Points of interest lie in the box, within box_widen_deg of the route's latitudes.
    const double cos_lat = std::cos((max_abs_lat_ + box_widen_deg) * zephrun_routing::geo::kDegToRad);
    const double x = std::sin(angle / 2.0) / cos_lat;
    if (!(cos_lat > 0.0) || !(x < 0.5)) return;
    cell_lon_deg_ = 2.0 * std::asin(x) * zephrun_routing::geo::kRadToDeg * kMargin;
    const double half_chord = std::sin(angle / 2.0);
    chord2_limit_ = 4.0 * half_chord * half_chord * kMargin;
    unit_.resize(g.size());
    for (size_t i = 0; i < g.size(); i += stride) {
      if (!finite(i)) continue;
      entries_.push_back({key(row(g.lat[i]), col(g.lon[i])), static_cast<uint32_t>(i)});
      unit_[i] = unit_vector(g.lat[i], g.lon[i]);
    }
    std::sort(entries_.begin(), entries_.end());
    active_ = true;
  }

  bool active() const { return active_; }

  // Calls fn(route node index) for the indexed nodes in the nine cells around a point in the box.
  template <class Fn>
  void for_each_around(double lat, double lon, Fn&& fn) const {
    const int64_t r = row(lat), c = col(lon);
    for (int64_t dr = -1; dr <= 1; ++dr) {
      for (int64_t dc = -1; dc <= 1; ++dc) {
        const uint64_t k = key(r + dr, c + dc);
        for (auto it = std::lower_bound(entries_.begin(), entries_.end(), Entry{k, 0});
             it != entries_.end() && it->key == k; ++it) {
          fn(static_cast<size_t>(it->node));
        }
      }
    }
  }

  // Whether some indexed node may lie within reach_m of a point in the box: true for every point
  // that has one (and, within rounding, a few just beyond); true when inactive. The straight-line
  // chord through the Earth grows with the great-circle distance (chord² = 4 · the haversine
  // term), so comparing chords needs no trigonometry per node.
  bool any_within(double lat, double lon) const {
    if (!active_) return true;
    const Unit p = unit_vector(lat, lon);
    bool found = false;
    for_each_around(lat, lon, [&](size_t i) {
      const double dx = unit_[i].x - p.x, dy = unit_[i].y - p.y, dz = unit_[i].z - p.z;
      found = found || dx * dx + dy * dy + dz * dz <= chord2_limit_;
    });
    return found;
  }

  // Every indexed node outside the nine cells around a point in the box is farther than this
  // (metres; 0 when nothing can be said).
  double lower_bound_outside_m(double lat) const {
    if (!active_ || !(std::fabs(lat) <= 90.0)) return 0.0;
    const double cos_lat = std::cos(std::fmax(max_abs_lat_, std::fabs(lat)) * zephrun_routing::geo::kDegToRad);
    if (!(cos_lat > 0.0)) return 0.0;
    constexpr double kR = zephrun_routing::geo::kEarthRadiusM;
    const double by_lat = kR * cell_lat_deg_ * zephrun_routing::geo::kDegToRad;
    const double by_lon =
        2.0 * kR * std::asin(cos_lat * std::sin(cell_lon_deg_ * zephrun_routing::geo::kDegToRad / 2.0));
    return std::fmin(by_lat, by_lon) * (1.0 - 1e-6);
  }

 private:
  struct Entry {
    uint64_t key;
    uint32_t node;
    bool operator<(const Entry& o) const { return key < o.key || (key == o.key && node < o.node); }
  };
  struct Unit {
    double x = 0.0, y = 0.0, z = 0.0;
  };
  static Unit unit_vector(double lat, double lon) {
    const double phi = lat * zephrun_routing::geo::kDegToRad, lambda = lon * zephrun_routing::geo::kDegToRad;
    return {std::cos(phi) * std::cos(lambda), std::cos(phi) * std::sin(lambda), std::sin(phi)};
  }
  bool finite(size_t i) const { return std::isfinite(g_.lat[i]) && std::isfinite(g_.lon[i]); }
  // Cell numbers of finite degrees (points in the box are finite).
  int64_t row(double lat) const { return static_cast<int64_t>(std::floor(lat / cell_lat_deg_)); }
  int64_t col(double lon) const { return static_cast<int64_t>(std::floor(lon / cell_lon_deg_)); }
  // Two cells may share a key only when their numbers differ by 2^32: never for neighbours.
  static uint64_t key(int64_t r, int64_t c) {
    return (static_cast<uint64_t>(r) << 32) ^ (static_cast<uint64_t>(c) & 0xffffffffu);
  }

  const RouteGeometry& g_;
  double chord2_limit_ = 0.0;  // squared chord of reach_m on the unit sphere, with a margin
  std::vector<Unit> unit_;     // by route node index, for the indexed nodes
  double max_abs_lat_ = 0.0;
  double cell_lat_deg_ = 0.0;
  double cell_lon_deg_ = 0.0;
  std::vector<Entry> entries_;
  bool active_ = false;
};

// The coarse winner among the samples near a point, when it provably beats every sample farther
// away; nothing when the caller has to look at every sample. The candidates are taken in route
// order with the strictly-nearer rule, so the winner is the one a pass over all samples finds.
std::optional<NodeDistance> coarse_winner_nearby(const RouteGeometry& g, const RouteCells& samples, double lat,
                                                 double lon, std::vector<size_t>& scratch) {
  if (!samples.active()) return std::nullopt;
  scratch.clear();
  samples.for_each_around(lat, lon, [&](size_t i) { scratch.push_back(i); });
  std::sort(scratch.begin(), scratch.end());
  std::optional<NodeDistance> best;
  for (const size_t i : scratch) consider_node(g, i, lat, lon, best);
  if (best && best->distance_m < samples.lower_bound_outside_m(lat)) return best;
  return std::nullopt;
}

// The search radius (in route nodes) for moving a charger off an interior node.
size_t interior_move_radius(size_t step) { return std::max<size_t>(4 * step, 20); }

// The nearest node that is not interior within `radius` nodes of p.
std::optional<NodeDistance> nearest_outside_stretch(const RouteGeometry& g, const std::vector<uint8_t>& interior,
                                                    size_t p, double lat, double lon) {
  const size_t radius = interior_move_radius(g.step);
  const size_t first = p >= radius ? p - radius : 0;
  const size_t last = std::min(p + radius, g.size() - 1);
  std::optional<NodeDistance> best;
  for (size_t i = first; i <= last; ++i) {
    if (!interior[i]) consider_node(g, i, lat, lon, best);
  }
  return best;
}

// What placing chargers on one route needs besides the geometry.
struct Placement {
  const RouteGeometry& g;
  const std::vector<uint8_t>& interior;
  const RouteCells& nodes;    // every node, cells max_offset_m wide
  const RouteCells& samples;  // the coarse samples, cells twice as wide
  double max_offset_m;
  std::vector<size_t> scratch;
};

// The route node a charger is assigned to, within max_offset_m, or nothing. A charger that no route
// node lies near is not looked at further; the coarse pass looks at the samples near the charger
// when they settle it, else at all of them.
std::optional<NodeDistance> assigned_node(Placement& p, double lat, double lon) {
  const RouteGeometry& g = p.g;
  if (!p.nodes.any_within(lat, lon)) return std::nullopt;
  std::optional<NodeDistance> best = coarse_winner_nearby(g, p.samples, lat, lon, p.scratch);
  best = best ? refine_around(g, best, lat, lon) : nearest_route_node(g, lat, lon);
  if (!best || best->distance_m > p.max_offset_m) return std::nullopt;
  if (!p.interior[best->index]) return best;
  best = nearest_outside_stretch(g, p.interior, best->index, lat, lon);
  if (!best || best->distance_m > p.max_offset_m) return std::nullopt;
  return best;
}


// Stations closer than this along the route compete; only the best of them stays (metres).
constexpr double kMergeDistanceM = 2000.0;

// Higher power wins, then the smaller offset; a tie keeps the station already kept.
bool better_station(const RouteStation& candidate, const RouteStation& kept) {
  return candidate.power_kw > kept.power_kw ||
         (candidate.power_kw == kept.power_kw && candidate.offset_m < kept.offset_m);
}

// Walks the sorted stations comparing each with the last one kept, so a run of close stations
// collapses into one. The stations left out (replaced, or not better) go to `dropped` when given,
// in the order of the sorted list.
std::vector<RouteStation> merge_close_stations(std::vector<RouteStation>&& sorted,
                                               std::vector<RouteStation>* dropped = nullptr) {
  std::vector<RouteStation> kept;
  kept.reserve(sorted.size());
  std::vector<size_t> kept_at;  // each kept station's index in `sorted`, to list the dropped in order
  std::vector<size_t> dropped_at;
  for (size_t i = 0; i < sorted.size(); ++i) {
    RouteStation& s = sorted[i];
    if (!kept.empty() && std::abs(s.distance_along_m - kept.back().distance_along_m) < kMergeDistanceM) {
      if (better_station(s, kept.back())) {
        dropped_at.push_back(kept_at.back());
        kept.back() = s;
        kept_at.back() = i;
      } else {
        dropped_at.push_back(i);
      }
      continue;
    }
    kept.push_back(s);
    kept_at.push_back(i);
  }
  if (dropped != nullptr) {
    std::sort(dropped_at.begin(), dropped_at.end());
    dropped->clear();
    dropped->reserve(dropped_at.size());
    for (size_t i : dropped_at) dropped->push_back(std::move(sorted[i]));
  }
  return kept;
}

// Where a route passes each of its nodes: (node, index) pairs sorted, built on first use.
class RoutePasses {
 public:
  explicit RoutePasses(std::span<const uint32_t> route) : route_(route) {}

  // The route indices at which the route passes `node`, in route order.
  std::vector<size_t> of(uint32_t node) {
    if (passes_.empty()) {
      passes_.reserve(route_.size());
      for (size_t i = 0; i < route_.size(); ++i) passes_.push_back({route_[i], i});
      std::sort(passes_.begin(), passes_.end());
    }
    std::vector<size_t> out;
    for (auto it = std::lower_bound(passes_.begin(), passes_.end(), std::pair<uint32_t, size_t>{node, 0});
         it != passes_.end() && it->first == node; ++it)
      out.push_back(it->second);
    return out;
  }

 private:
  std::span<const uint32_t> route_;
  std::vector<std::pair<uint32_t, size_t>> passes_;
};

// Passes through a road node closer than this along the route (metres) are one visit: the route
// turning round there.
constexpr double kSameVisitM = 100.0;

// The visits of a route to a charger whose road node it passes (`passes`, in route order), given the
// route node p the charger was assigned to.
struct RoadNodeVisits {
  std::optional<size_t> at_assigned;  // the pass nearest along the route to p, within reach_m of it
  std::vector<size_t> others;         // every further pass more than kSameVisitM from the visits before
};

RoadNodeVisits road_node_visits(const RouteGeometry& g, std::span<const size_t> passes, size_t p, double reach_m) {
  RoadNodeVisits v;
  double best_m = std::numeric_limits<double>::infinity();
  for (size_t i : passes) {
    const double d = std::fabs(g.cum_m[i] - g.cum_m[p]);
    if (d <= reach_m && d < best_m) {
      best_m = d;
      v.at_assigned = i;
    }
  }
  std::vector<size_t> taken{v.at_assigned.value_or(p)};
  for (size_t i : passes) {
    const bool apart = std::all_of(taken.begin(), taken.end(),
                                   [&](size_t t) { return std::fabs(g.cum_m[i] - g.cum_m[t]) > kSameVisitM; });
    if (!apart) continue;
    v.others.push_back(i);
    taken.push_back(i);
  }
  return v;
}

// How stations are placed for the planner (ProjectedStations); plain projection without.
struct PlanPlacement {
  std::span<const double> driven_m;  // distance driven to each route node
};

// The compatible chargers near the route, each placed at its route node, sorted along the route.
// For the planner, a station whose road node the route passes near its route node is placed at
// that pass instead (where the vehicle reaches the charger), every other pass through the road
// node is a station too, and distances are those driven.
std::vector<RouteStation> placed_stations(const MappedGraph& graph, std::span<const uint32_t> route_nodes,
                                          std::span<const ChargerRecord> chargers,
                                          std::span<const std::string> vehicle_plugs,
                                          std::optional<float> power_cap_kw, double max_offset_m,
                                          std::span<const std::optional<uint32_t>> local_nodes,
                                          std::optional<PlanPlacement> plan) {
  if (route_nodes.size() < 2 || chargers.empty()) return {};
  const RouteGeometry geometry = route_geometry(graph, route_nodes);
  const Box box = widened_box(geometry, max_offset_m);
  const std::vector<uint8_t> interior = interior_nodes(graph, route_nodes);
  const double box_widen_deg = max_offset_m / zephrun_routing::geo::kMetresPerDegree;
  const RouteCells node_cells(geometry, max_offset_m, box_widen_deg, 1);
  const RouteCells sample_cells(geometry, 2.0 * max_offset_m, box_widen_deg, geometry.step);
  Placement placement{geometry, interior, node_cells, sample_cells, max_offset_m, {}};

  std::vector<RouteStation> stations;
  RoutePasses passes(route_nodes);
  const bool known_local_nodes = local_nodes.size() == chargers.size();
  for (size_t c = 0; c < chargers.size(); ++c) {
    const ChargerRecord& charger = chargers[c];
    if (!box.contains(charger.lat, charger.lon)) continue;
    if (!vehicle_plugs.empty() && !charger_has_compatible_plug(charger, vehicle_plugs)) continue;
    auto node = assigned_node(placement, charger.lat, charger.lon);
    if (!node) continue;
    auto power = charger_effective_kw_and_display(charger, vehicle_plugs, power_cap_kw);
    if (!power) continue;
    // The road node the vehicle drives to.
    const auto snap = known_local_nodes ? local_nodes[c]
                                        : spine_overlay::snap_charger_local(graph, charger.lat, charger.lon,
                                                                            spine::kChargerLocalSnapRadiusM);
    if (!snap) continue;
    // Where the route passes the road node near the assigned node, the vehicle reaches the
    // charger there (the road node lies within the snap radius of the charger, the route node
    // within the offset: a pass farther along the route than both is not that one); every other
    // pass through the road node is another visit.
    RoadNodeVisits visits;
    if (plan) {
      const double reach_m = 2.0 * (node->distance_m + spine::kChargerLocalSnapRadiusM);
      visits = road_node_visits(geometry, passes.of(*snap), node->index, reach_m);
      if (visits.at_assigned) {
        const auto [lat, lon] = graph.node_lat_lon(*snap);
        node = NodeDistance{*visits.at_assigned, zephrun_routing::geo::haversine_m(lat, lon, charger.lat, charger.lon)};
      }
    }

    const auto along = [&](size_t i) {
      return plan && plan->driven_m.size() == route_nodes.size() ? plan->driven_m[i] : geometry.cum_m[i];
    };
    RouteStation station;
    station.name = station_name(charger);
    station.display = std::move(power->second);
    station.snap_node = *snap;
    station.distance_along_m = along(node->index);
    station.latitude = charger.lat;
    station.longitude = charger.lon;
    station.charger_id = charger.id;
    station.power_kw = power->first;
    station.offset_m = node->distance_m;
    station.route_index = node->index;
    for (const size_t i : visits.others) {
      RouteStation again = station;
      again.distance_along_m = along(i);
      again.route_index = i;
      if (!visits.at_assigned) {
        const auto [lat, lon] = graph.node_lat_lon(*snap);
        again.offset_m = zephrun_routing::geo::haversine_m(lat, lon, charger.lat, charger.lon);
      }
      stations.push_back(std::move(again));
    }
    stations.push_back(std::move(station));
  }
  sort_along_route(stations);
  return stations;
}

}  // namespace

std::string station_name(const ChargerRecord& charger) {
  if (charger.operator_) return *charger.operator_;
  if (charger.network) return *charger.network;
  return fmt::format("Station #{}", charger.id);
}

void sort_along_route(std::vector<RouteStation>& stations) {
  std::stable_sort(stations.begin(), stations.end(), [](const RouteStation& a, const RouteStation& b) {
    return less_nan_last(a.distance_along_m, b.distance_along_m);
  });
}

// ---- Plug matching and power ----------------------------------------------------------------------

bool offer_matches_vehicle(std::string_view offer_plug, std::span<const std::string> vehicle_plugs) {
  if (vehicle_plugs.empty()) return true;
  return fits_some_vehicle_plug(trim_space(offer_plug), vehicle_plugs);
}

bool charger_has_compatible_plug(const ChargerRecord& charger, std::span<const std::string> vehicle_plugs) {
  if (!charger.connector_offers.empty()) {
    return std::any_of(charger.connector_offers.begin(), charger.connector_offers.end(),
                       [&](const auto& offer) { return offer_matches_vehicle(offer.plug, vehicle_plugs); });
  }
  if (!charger.plug_types) return false;
  const std::string_view text = *charger.plug_types;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t comma = std::min(text.find(',', start), text.size());
    const std::string_view piece = trim_space(text.substr(start, comma - start));
    if (!piece.empty() && fits_some_vehicle_plug(piece, vehicle_plugs)) return true;
    start = comma + 1;
  }
  return false;
}

// Powers stay f32 up to the result. A NaN power (offer, record or after the cap) never becomes a
// result: it either loses to another value or fails the minimum; a NaN cap caps nothing.
std::optional<std::pair<double, std::string>> charger_effective_kw_and_display(
    const ChargerRecord& charger, std::span<const std::string> vehicle_plugs, std::optional<float> power_cap_kw) {
  const bool has_offers = !charger.connector_offers.empty();
  const std::optional<float> found =
      has_offers ? offers_power_kw(charger, vehicle_plugs) : record_power_kw(charger, vehicle_plugs);
  if (!found) return std::nullopt;
  float power = *found;
  if (!(power >= kMinPowerKw)) return std::nullopt;
  if (power_cap_kw) {
    power = fmin32(power, *power_cap_kw);
    if (!(power >= kMinPowerKw)) return std::nullopt;
  }
  return std::pair<double, std::string>{static_cast<double>(power),
                                        has_offers ? offers_display(charger, vehicle_plugs) : std::string()};
}

// ---- Placing onto a route -----------------------------------------------------------------------

std::vector<RouteStation> project_chargers_onto_route(const MappedGraph& graph, std::span<const uint32_t> route_nodes,
                                                      std::span<const ChargerRecord> chargers,
                                                      std::span<const std::string> vehicle_plugs,
                                                      std::optional<float> power_cap_kw, double max_offset_m,
                                                      std::span<const std::optional<uint32_t>> local_nodes) {
  return merge_close_stations(
      placed_stations(graph, route_nodes, chargers, vehicle_plugs, power_cap_kw, max_offset_m, local_nodes,
                      std::nullopt));
}

ProjectedStations project_chargers_for_plan(const MappedGraph& graph, std::span<const uint32_t> route_nodes,
                                            std::span<const double> driven_m, std::span<const ChargerRecord> chargers,
                                            std::span<const std::string> vehicle_plugs,
                                            std::optional<float> power_cap_kw, double max_offset_m,
                                            std::span<const std::optional<uint32_t>> local_nodes) {
  ProjectedStations out;
  out.merged = merge_close_stations(placed_stations(graph, route_nodes, chargers, vehicle_plugs, power_cap_kw,
                                                    max_offset_m, local_nodes, PlanPlacement{driven_m}),
                                    &out.dropped);
  return out;
}

ProjectedStations project_chargers_for_plan_per_leg(const MappedGraph& graph, std::span<const uint32_t> route_nodes,
                                                    std::span<const double> driven_m,
                                                    std::span<const size_t> leg_end_indices,
                                                    std::span<const ChargerRecord> chargers,
                                                    std::span<const std::string> vehicle_plugs,
                                                    std::optional<float> power_cap_kw, double max_offset_m,
                                                    std::span<const std::optional<uint32_t>> local_nodes) {
  if (driven_m.size() != route_nodes.size())
    return project_chargers_for_plan(graph, route_nodes, driven_m, chargers, vehicle_plugs, power_cap_kw,
                                     max_offset_m, local_nodes);
  std::vector<RouteStation> stations;
  size_t start = 0;
  for (const size_t end : leg_end_indices) {
    if (end <= start || end >= route_nodes.size()) continue;
    const size_t n = end - start + 1;
    for (RouteStation& s : placed_stations(graph, route_nodes.subspan(start, n), chargers, vehicle_plugs,
                                           power_cap_kw, max_offset_m, local_nodes,
                                           PlanPlacement{driven_m.subspan(start, n)})) {
      s.route_index = start + s.route_index.value_or(0);
      // The node two legs share (the leg's first) places a charger once.
      const bool placed_before =
          s.route_index == start && std::any_of(stations.begin(), stations.end(), [&](const RouteStation& t) {
            return t.charger_id == s.charger_id && t.route_index == s.route_index;
          });
      if (!placed_before) stations.push_back(std::move(s));
    }
    start = end;
  }
  sort_along_route(stations);
  ProjectedStations out;
  out.merged = merge_close_stations(std::move(stations), &out.dropped);
  return out;
}


// A stop whose position does not compare with any route node (NaN coordinates) cannot be placed and
// is left out; a NaN stop power counts as the minimum.
std::vector<RouteStation> reproject_charge_stops_onto_route(const MappedGraph& graph,
                                                            std::span<const uint32_t> route_nodes,
                                                            std::span<const PlannedChargeStop> stops) {
  if (route_nodes.size() < 2 || stops.empty()) return {};
  const RouteGeometry geometry = route_geometry(graph, route_nodes);

  std::vector<RouteStation> stations;
  stations.reserve(stops.size());
  for (const PlannedChargeStop& stop : stops) {
    const auto node = nearest_route_node(geometry, stop.latitude, stop.longitude);
    if (!node) continue;
    RouteStation station;
    station.name = stop.name;
    station.display = stop.display;
    station.snap_node = stop.snap_node;
    station.distance_along_m = geometry.cum_m[node->index];
    station.latitude = stop.latitude;
    station.longitude = stop.longitude;
    station.charger_id = stop.charger_id;
    station.power_kw = std::fmax(stop.power_kw, kMinStopPowerKw);
    station.offset_m = node->distance_m;
    station.route_index = node->index;
    stations.push_back(std::move(station));
  }
  sort_along_route(stations);
  return stations;
}

}  // namespace velor_router::soc_forecast

#include "osm_import/simplify.hpp"

#include <algorithm>
#include <cmath>
#include <tuple>
#include <utility>

#include "network_internal.hpp"
#include "zephrun_routing/geo.hpp"

namespace osm_import {
namespace {

namespace geo = zephrun_routing::geo;
using detail::kNone;
using detail::located;
using detail::segment_ok;

// Metres per degree of latitude on the sphere the haversine lengths use.
constexpr double kMetresPerDegree = geo::kEarthRadiusM * geo::kDegToRad;

struct Point {
  double x, y;  // metres east and north of the plane's origin
};

// The plane tangent at an origin (equirectangular). Over a chain of a few hundred metres its
// distortion is far below a millimetre; longer chains only keep a node more or less.
class LocalPlane {
 public:
  explicit LocalPlane(const std::pair<double, double>& origin)
      : lat0_(origin.first), lon0_(origin.second), x_scale_(kMetresPerDegree * std::cos(origin.first * geo::kDegToRad)) {}
  Point project(const std::pair<double, double>& lat_lon) const {
    return {(lat_lon.second - lon0_) * x_scale_, (lat_lon.first - lat0_) * kMetresPerDegree};
  }

 private:
  double lat0_, lon0_, x_scale_;
};

// Distance in metres from p to the segment from the origin to b.
double distance_to_segment(Point p, Point b) {
  const double len2 = b.x * b.x + b.y * b.y;
  const double t = len2 > 0.0 ? std::clamp((p.x * b.x + p.y * b.y) / len2, 0.0, 1.0) : 0.0;
  return std::hypot(p.x - t * b.x, p.y - t * b.y);
}

// Bend classes: the angles at which the turn instructions change (25, 35 and 55 degrees), left
// bends start to cost (90) and a bend reads as a U-turn (165). Signed: negative to the left.
constexpr double kBendClassesDeg[] = {25.0, 35.0, 55.0, 90.0, 165.0};

int bend_class(double signed_bend_deg) {
  int c = 0;
  for (const double limit : kBendClassesDeg) c += std::fabs(signed_bend_deg) >= limit ? 1 : 0;
  return signed_bend_deg < 0.0 ? -c : c;
}

class Simplifier {
 public:
  Simplifier(const OsmData& data, const std::vector<uint32_t>& ref_node, const SimplifyOptions& options)
      : data_(data), ref_node_(ref_node), options_(options) {}

  std::vector<uint8_t> run() {
    mark_fixed_nodes();
    keep_ = fixed_;
    for (const DrivableWay& way : data_.ways) shape_way(way);
    separate_chains();
    return std::move(keep_);
  }

 private:
  // Way position -> OsmData::node_ids position.
  uint32_t node_at(const DrivableWay& way, uint32_t p) const { return ref_node_[way.first_ref + p]; }
  const std::pair<double, double>& position(const DrivableWay& way, uint32_t p) const {
    return data_.node_lat_lon[node_at(way, p)];
  }
  bool usable(const DrivableWay& way, uint32_t p, uint32_t q) const {
    return segment_ok(data_, node_at(way, p), node_at(way, q));
  }

  // The bend of the road at position `at` coming from position `from` and going on to position
  // `to`, in degrees from -180 to 180 (negative: to the left), measured as routes see it: between
  // the initial great-circle bearings of the f32 node positions.
  double bend_deg(const DrivableWay& way, uint32_t from, uint32_t at, uint32_t to) const {
    auto f32 = [&](uint32_t p) {
      const auto& [lat, lon] = position(way, p);
      return std::pair<double, double>(static_cast<float>(lat), static_cast<float>(lon));
    };
    const auto [lat_a, lon_a] = f32(from);
    const auto [lat_b, lon_b] = f32(at);
    const auto [lat_c, lon_c] = f32(to);
    const double in = geo::initial_bearing_deg(lat_a, lon_a, lat_b, lon_b);
    const double out = geo::initial_bearing_deg(lat_b, lon_b, lat_c, lon_c);
    double s = std::fmod(out - in + 540.0, 360.0) - 180.0;
    return s == -180.0 ? 180.0 : s;
  }

  // The bend class at an inner position with its own neighbours; 0 where it has no bend.
  int own_bend_class(const DrivableWay& way, uint32_t p) const {
    if (p == 0 || p + 1 >= way.ref_count || !usable(way, p - 1, p) || !usable(way, p, p + 1)) return 0;
    return bend_class(bend_deg(way, p - 1, p, p + 1));
  }

  // The nodes kept whatever the shape says.
  void mark_fixed_nodes() {
    const size_t n = data_.node_ids.size();
    fixed_.assign(n, 0);
    std::vector<uint8_t> uses(n, 0);  // 0, 1, 2 = more than once
    // Nodes whose neighbours on every way stay too.
    std::vector<uint8_t> neighbours_stay(n, 0);
    for (const DrivableWay& way : data_.ways) {
      for (uint32_t p = 0; p < way.ref_count; ++p) {
        const uint32_t idx = node_at(way, p);
        if (!located(data_, idx)) continue;
        if (uses[idx] < 2) ++uses[idx];
        const bool end = p == 0 || p + 1 == way.ref_count;
        const bool next_to_missing = (p > 0 && !located(data_, node_at(way, p - 1))) ||
                                     (p + 1 < way.ref_count && !located(data_, node_at(way, p + 1)));
        if (end || next_to_missing) fixed_[idx] = 1;
        if (options_.keep_turns && own_bend_class(way, p) != 0) neighbours_stay[idx] = 1;
      }
    }
    for (size_t idx = 0; idx < n; ++idx) {
      if (uses[idx] < 2) continue;
      fixed_[idx] = 1;
      if (options_.keep_turns) neighbours_stay[idx] = 1;
    }
    for (const TurnRestriction& r : data_.restrictions) {
      if (const int64_t idx = data_.node_index(r.via_node); idx >= 0) neighbours_stay[idx] = 1;
    }
    for (const DrivableWay& way : data_.ways) {
      for (uint32_t p = 0; p < way.ref_count; ++p) {
        if (!neighbours_stay[node_at(way, p)]) continue;
        fixed_[node_at(way, p)] = 1;
        if (p > 0 && located(data_, node_at(way, p - 1))) fixed_[node_at(way, p - 1)] = 1;
        if (p + 1 < way.ref_count && located(data_, node_at(way, p + 1))) fixed_[node_at(way, p + 1)] = 1;
      }
    }
    for (const auto& [osm_id, ref_idx] : data_.junction_refs) {
      if (const int64_t idx = data_.node_index(osm_id); idx >= 0) fixed_[idx] = 1;
    }
    for (const auto& [osm_id, access] : data_.barriers) {
      if (const int64_t idx = data_.node_index(osm_id); idx >= 0) fixed_[idx] = 1;
    }
  }

  // Runs of other nodes between fixed nodes. Both ends of such a run are located (a node next to
  // one without location is fixed) and all its segments usable (a node repeated is fixed).
  void shape_way(const DrivableWay& way) {
    uint32_t anchor = kNone;  // the last fixed position
    uint32_t before = kNone;  // the kept position before the anchor, over usable segments
    for (uint32_t p = 0; p < way.ref_count; ++p) {
      const uint32_t idx = node_at(way, p);
      if (located(data_, idx) && !fixed_[idx]) continue;
      if (anchor == kNone || !located(data_, idx) || !usable(way, p - 1, p)) {
        before = kNone;
      } else if (p == anchor + 1) {
        before = anchor;
      } else {
        before = shape_run(way, before, anchor, p);
      }
      anchor = located(data_, idx) ? p : kNone;
    }
  }

  // Chooses the kept nodes from position `first` to position `last` (both fixed); `before` is the
  // kept position before `first` (kNone: none). Returns the last kept position before `last`.
  uint32_t shape_run(const DrivableWay& way, uint32_t before, uint32_t first, uint32_t last) {
    const uint32_t after_last = last + 1 < way.ref_count && usable(way, last, last + 1) ? last + 1 : kNone;
    // From each kept node as far as the chain fits; the bend at the chain's far end is judged with
    // the road's next segment until the next chain is chosen.
    std::vector<uint32_t> kept{first};
    while (kept.back() < last) {
      const uint32_t from = kept.back();
      const uint32_t prev = kept.size() > 1 ? kept[kept.size() - 2] : before;
      uint32_t to = from + 1;
      while (to < last && chain_fits(way, prev, from, to + 1, to + 2 <= last ? to + 2 : after_last)) ++to;
      kept.push_back(to);
    }
    // A node whose neighbours fit without it goes again.
    for (bool dropped = true; dropped;) {
      dropped = false;
      std::vector<uint32_t> thinned{kept.front()};
      for (size_t k = 1; k + 1 < kept.size(); ++k) {
        const uint32_t prev = thinned.size() > 1 ? thinned[thinned.size() - 2] : before;
        const uint32_t next = k + 2 < kept.size() ? kept[k + 2] : after_last;
        if (chain_fits(way, prev, thinned.back(), kept[k + 1], next)) {
          dropped = true;
        } else {
          thinned.push_back(kept[k]);
        }
      }
      thinned.push_back(kept.back());
      kept = std::move(thinned);
    }
    for (const uint32_t p : kept) keep_[node_at(way, p)] = 1;
    return kept[kept.size() - 2];
  }

  // Whether one edge from position `from` to position `to` of the way describes the road, with
  // kept positions `prev` before and `next` after it (kNone: none): every node in between lies
  // within the tolerance of the straight line, the road is at most the spacing long, and the
  // bends at both ends stay in the class of the road's own bends there.
  bool chain_fits(const DrivableWay& way, uint32_t prev, uint32_t from, uint32_t to, uint32_t next) const {
    if (to == from + 1) return true;
    double length_m = 0.0;
    for (uint32_t p = from; p < to; ++p) {
      const auto& [lat_a, lon_a] = position(way, p);
      const auto& [lat_b, lon_b] = position(way, p + 1);
      length_m += geo::haversine_m(lat_a, lon_a, lat_b, lon_b);
    }
    if (length_m > options_.max_spacing_m) return false;
    const LocalPlane plane(position(way, from));
    const Point end = plane.project(position(way, to));
    for (uint32_t p = from + 1; p < to; ++p) {
      if (distance_to_segment(plane.project(position(way, p)), end) > options_.tolerance_m) return false;
    }
    if (!options_.keep_turns) return true;
    if (prev != kNone && bend_class(bend_deg(way, prev, from, to)) != own_bend_class(way, from)) return false;
    if (next != kNone && bend_class(bend_deg(way, from, to, next)) != own_bend_class(way, to)) return false;
    return true;
  }

  // Keeps every node of a chain over dropped nodes that would become a loop or an edge parallel
  // to another (of two such chains one stays merged when no segment joins the two nodes).
  void separate_chains() {
    struct Chain {
      uint32_t lo, hi;  // end nodes, ordered
      uint32_t way;
      uint32_t from, to;  // way positions
      bool direct() const { return to == from + 1; }
    };
    std::vector<Chain> chains;
    for (uint32_t w = 0; w < data_.ways.size(); ++w) {
      const DrivableWay& way = data_.ways[w];
      uint32_t last = kNone;
      for (uint32_t p = 0; p < way.ref_count; ++p) {
        const uint32_t idx = node_at(way, p);
        if (p > 0 && !segment_ok(data_, node_at(way, p - 1), idx)) last = kNone;
        if (!located(data_, idx) || !keep_[idx]) continue;
        if (last != kNone) {
          const uint32_t other = node_at(way, last);
          chains.push_back({std::min(idx, other), std::max(idx, other), w, last, p});
        }
        last = p;
      }
    }
    auto key = [](const Chain& c) { return std::tuple(c.lo, c.hi, c.way, c.from); };
    std::sort(chains.begin(), chains.end(), [&](const Chain& a, const Chain& b) { return key(a) < key(b); });

    for (size_t g = 0; g < chains.size();) {
      size_t end = g + 1;
      while (end < chains.size() && chains[end].lo == chains[g].lo && chains[end].hi == chains[g].hi) ++end;
      const bool loop = chains[g].lo == chains[g].hi;
      // One chain between two nodes may stay merged when no segment joins them directly.
      bool one_may_stay = !loop && std::none_of(chains.begin() + g, chains.begin() + end,
                                                [](const Chain& c) { return c.direct(); });
      for (size_t i = g; i < end; ++i) {
        const Chain& c = chains[i];
        if (c.direct()) continue;
        if (one_may_stay) {
          one_may_stay = false;
          continue;
        }
        for (uint32_t p = c.from + 1; p < c.to; ++p) keep_[node_at(data_.ways[c.way], p)] = 1;
      }
      g = end;
    }
  }

  const OsmData& data_;
  const std::vector<uint32_t>& ref_node_;
  const SimplifyOptions& options_;
  std::vector<uint8_t> fixed_;  // node_ids position -> kept whatever the shape
  std::vector<uint8_t> keep_;
};

}  // namespace

Status check_simplify_options(const SimplifyOptions& options) {
  if (!std::isfinite(options.tolerance_m) || options.tolerance_m < 0.0) {
    return Error("simplify tolerance must be a finite number of metres, 0 or more");
  }
  if (!std::isfinite(options.max_spacing_m) || !(options.max_spacing_m > 0.0)) {
    return Error("maximum node spacing must be a finite number of metres above 0");
  }
  return zephrun_routing::Ok{};
}

std::vector<uint8_t> kept_way_nodes(const OsmData& data, const std::vector<uint32_t>& ref_node,
                                    const SimplifyOptions& options) {
  if (!options.enabled) return std::vector<uint8_t>(data.node_ids.size(), 1);
  return Simplifier(data, ref_node, options).run();
}

}  // namespace osm_import

#pragma once
// Cost and energy of one graph edge for the car and the electric vehicle.
//
// Edge arithmetic is f32 in a fixed order of operations (results are compared to the last bit;
// the build never fuses multiply-add). Maxima and minima ignore a NaN operand.
//
// The tables are keyed by road class name ("unclassified" for an edge without a class). Each
// profile also keeps the looked-up values per road-class code, rebuilt by every setter, so the
// per-edge forms taking a decoded graph::Edge do no hashing and allocate nothing, with results
// identical to the lookups by name.

#include <array>
#include <bitset>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "zephrun_routing/config.hpp"
#include "zephrun_routing/graph.hpp"

namespace zephrun_routing::profile {

// Hash of texts that also finds std::string keys by std::string_view (no key copy).
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
template <class T>
using TextMap = std::unordered_map<std::string, T, TextHash, std::equal_to<>>;

// The largest finite f32: the cost of a toll edge in an avoided country. Callers treat a cost
// at or above it as "edge not usable".
inline constexpr float kAvoidedTollCost = std::numeric_limits<float>::max();
inline constexpr std::string_view kNoClassKey = "unclassified";
inline constexpr float kMissingSpeedKmh = 30.0f;

// max / min of two f32 where a NaN operand loses (fmaxf / fminf). Written as selects so the
// compiler inlines them (no library call per edge).
inline float fmax32(float a, float b) {
  b = std::isnan(b) ? a : b;
  return a > b ? a : b;
}
inline float fmin32(float a, float b) {
  b = std::isnan(b) ? a : b;
  return a < b ? a : b;
}

// Toll avoidance by country code (as the edge carries it: two upper-case letters). The map is
// the record; a bit per two-letter upper-case code mirrors it, kept current by every change.
class TollAvoid {
 public:
  void set(std::string_view country, bool avoid);
  void erase(std::string_view country);
  void clear();
  const TextMap<bool>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

  // True when a country is given and the map holds it with the value true.
  bool avoids(std::optional<std::string_view> country) const {
    if (!country) return false;
    if (const int slot = code_slot(*country); slot >= 0) return avoided_[static_cast<size_t>(slot)];
    const auto it = entries_.find(*country);
    return it != entries_.end() && it->second;
  }

 private:
  static constexpr int kLetters = 26;
  static int code_slot(std::string_view c) {
    if (c.size() != 2 || c[0] < 'A' || c[0] > 'Z' || c[1] < 'A' || c[1] > 'Z') return -1;
    return (c[0] - 'A') * kLetters + (c[1] - 'A');
  }

  TextMap<bool> entries_;
  std::bitset<kLetters * kLetters> avoided_;
};

// Table slots: one per road-class code of the graph file, then one for an edge without a class.
inline constexpr size_t kNoClassSlot = graph::kRoadClassCount;
inline constexpr size_t kClassSlots = kNoClassSlot + 1;

namespace detail {
inline std::optional<float> posted_speed(const graph::Edge& e) {
  if (e.maxspeed_kmh == 0) return std::nullopt;
  return static_cast<float>(e.maxspeed_kmh);
}
inline std::optional<float> elev_from(const graph::Edge& e) {
  return e.has_elevation ? std::optional<float>(e.elev_from_m) : std::nullopt;
}
inline std::optional<float> elev_to(const graph::Edge& e) {
  return e.has_elevation ? std::optional<float>(e.elev_to_m) : std::nullopt;
}
inline std::optional<float> posted_speed(const graph::EdgeCore& e) {
  if (e.maxspeed_kmh == 0) return std::nullopt;
  return static_cast<float>(e.maxspeed_kmh);
}
inline std::optional<float> elev_from(const graph::EdgeCore& e) {
  return e.has_elevation ? std::optional<float>(e.elev_from_m) : std::nullopt;
}
inline std::optional<float> elev_to(const graph::EdgeCore& e) {
  return e.has_elevation ? std::optional<float>(e.elev_to_m) : std::nullopt;
}
// The toll test of an edge decoded by MappedGraph::edge_core: the country text is looked up
// only for a toll edge.
inline bool toll_avoided(const TollAvoid& avoid, const graph::EdgeCore& e) {
  return e.toll && avoid.avoids(graph::country_name(e.country));
}
}  // namespace detail

// Car profile: cost by distance (`shortest`) or by travel time.
class CarProfile {
 public:
  // "car-short": shortest distance, empty tables, no toll avoidance.
  static CarProfile car_short();

  std::string name;
  bool shortest = false;  // the cost is the edge length in metres
  TollAvoid toll_avoid;

  const TextMap<float>& speeds() const { return speeds_; }    // km/h by road class
  const TextMap<float>& factors() const { return factors_; }  // cost factor by road class
  void set_speed(std::string_view road_class, float kmh);
  void set_factor(std::string_view road_class, float factor);

  // Top speed in m/s: the greatest of 30 and every table speed, divided by 3.6.
  double max_speed_ms() const;

  // Edge cost: metres when `shortest`, else seconds times the class factor; kAvoidedTollCost
  // for a toll edge in an avoided country.
  float compute_cost_inline(std::optional<std::string_view> road_class, std::optional<float> maxspeed_kmh, bool toll,
                            std::optional<std::string_view> country, float length_m) const {
    return cost_with(lookup(road_class), maxspeed_kmh, toll, country, length_m);
  }
  float compute_cost_inline(const graph::Edge& e) const {
    return cost_with(values_for(e), detail::posted_speed(e), e.toll, e.country, e.length_m);
  }
  // The same cost from the route search's slim decode (MappedGraph::edge_core).
  float compute_cost_inline(const graph::EdgeCore& e) const {
    if (detail::toll_avoided(toll_avoid, e)) return kAvoidedTollCost;
    return cost_with(values_for(e.road_class), detail::posted_speed(e), false, std::nullopt, e.length_m);
  }

 private:
  struct ClassValues {
    float speed_kmh;
    float factor;
  };

  CarProfile() { refresh(); }
  ClassValues lookup(std::optional<std::string_view> road_class) const;
  void refresh();

  ClassValues values_for(const graph::Edge& e) const {
    if (e.road_class < graph::kRoadClassCount) return by_code_[e.road_class];
    if (e.highway) return lookup(e.highway);  // a class text without its code (hand-built edge)
    return by_code_[kNoClassSlot];
  }
  // A code from the file: past 13 it has no class name.
  ClassValues values_for(uint8_t road_class) const {
    return by_code_[road_class < graph::kRoadClassCount ? road_class : kNoClassSlot];
  }

  float cost_with(ClassValues cv, std::optional<float> maxspeed_kmh, bool toll, std::optional<std::string_view> country,
                  float length_m) const {
    if (toll && toll_avoid.avoids(country)) return kAvoidedTollCost;
    if (shortest) return length_m;
    float v = cv.speed_kmh;
    if (maxspeed_kmh) v = fmin32(*maxspeed_kmh, v);
    const float t = ((length_m / 1000.0f) / v) * 3600.0f;  // seconds
    return t * cv.factor;
  }

  TextMap<float> speeds_;
  TextMap<float> factors_;
  std::array<ClassValues, kClassSlots> by_code_{};
};

// EV profile: the cost is energy in Wh plus a weight of travel time, times a road class factor;
// the energy is what the edge takes from the battery.
class EvProfile {
 public:
  static EvProfile from_config(const config::EvConfig& config);

  std::string name;
  std::optional<float> speed_cap;  // km/h, caps the energy speed when > 0
  TollAvoid toll_avoid;
  double energy_scale = 1.0;
  double uphill_factor = 1.0;    // on the elevation energy when climbing
  double downhill_factor = 1.0;  // on the (negative) elevation energy when descending
  float vehicle_mass_kg = 0.0f;
  float battery_capacity_kwh = 0.0f;
  float base_consumption_wh_per_km = 0.0f;
  float regen_efficiency = 0.0f;
  float motor_efficiency = 0.0f;
  float aero_factor = 0.0f;  // kg/m: drag force in N = aero_factor * (m/s)^2
  float time_weight = 0.0f;  // Wh per second
  // Cap of the cost speed and the route search's top speed, km/h. from_config sets it from the
  // finished speed table; set_speed leaves it alone.
  float max_speed_kmh = 0.0f;
  float forecast_drive_speed_factor = 0.0f;
  float forecast_intersection_delay_s = 0.0f;
  uint32_t forecast_intersection_min_out_degree = 0;

  const TextMap<float>& speed_table() const { return speed_table_; }  // km/h by road class
  const TextMap<float>& road_class_factors() const { return road_class_factors_; }
  void set_speed(std::string_view road_class, float kmh);
  // Stored as at least 1.
  void set_road_class_factor(std::string_view road_class, float factor);

  // The class factor, or 1.18 for a class missing from the table; at least 1.
  float road_class_factor(std::optional<std::string_view> road_class) const;

  // Edge cost (Wh-equivalent), at least 0.1; kAvoidedTollCost for a toll edge in an avoided
  // country. The speed is the greater of the posted and the table speed, capped by
  // max_speed_kmh.
  float compute_cost_inline(std::optional<std::string_view> road_class, std::optional<float> maxspeed_kmh, bool toll,
                            std::optional<std::string_view> country, float length_m, std::optional<float> elev_from_m,
                            std::optional<float> elev_to_m) const {
    return cost_with(lookup(road_class), maxspeed_kmh, toll, country, length_m, elev_from_m, elev_to_m);
  }
  float compute_cost_inline(const graph::Edge& e) const {
    return cost_with(values_for(e), detail::posted_speed(e), e.toll, e.country, e.length_m, detail::elev_from(e),
                     detail::elev_to(e));
  }
  // The same cost from the route search's slim decode (MappedGraph::edge_core).
  float compute_cost_inline(const graph::EdgeCore& e) const {
    if (detail::toll_avoided(toll_avoid, e)) return kAvoidedTollCost;
    return cost_with(values_for(e.road_class), detail::posted_speed(e), false, std::nullopt, e.length_m,
                     detail::elev_from(e), detail::elev_to(e));
  }

  // Edge energy in Wh, at least 0.1. The speed is the smaller of the posted and the table speed,
  // capped by speed_cap; no toll test, time term or class factor.
  float compute_energy_inline(std::optional<std::string_view> road_class, std::optional<float> maxspeed_kmh,
                              float length_m, std::optional<float> elev_from_m, std::optional<float> elev_to_m) const {
    return energy_with(lookup(road_class).speed_kmh, maxspeed_kmh, length_m, elev_from_m, elev_to_m);
  }
  float compute_energy_inline(const graph::Edge& e) const {
    return energy_with(values_for(e).speed_kmh, detail::posted_speed(e), e.length_m, detail::elev_from(e),
                       detail::elev_to(e));
  }

 private:
  struct ClassValues {
    float speed_kmh;  // table speed, or 30
    float factor;     // road_class_factor
  };

  EvProfile() { refresh(); }
  ClassValues lookup(std::optional<std::string_view> road_class) const;
  void refresh();

  ClassValues values_for(const graph::Edge& e) const {
    if (e.road_class < graph::kRoadClassCount) return by_code_[e.road_class];
    if (e.highway) return lookup(e.highway);  // a class text without its code (hand-built edge)
    return by_code_[kNoClassSlot];
  }
  // A code from the file: past 13 it has no class name.
  ClassValues values_for(uint8_t road_class) const {
    return by_code_[road_class < graph::kRoadClassCount ? road_class : kNoClassSlot];
  }

  // Potential energy in Wh of a height change dh (m): through the motor uphill, regained
  // downhill (negative).
  float elevation_wh(float dh) const {
    const float p = dh * (vehicle_mass_kg * 9.81f);  // joules
    if (dh > 0.0f) return p / (motor_efficiency * 3600.0f);
    return (p * regen_efficiency) / 3600.0f;
  }

  float cost_with(ClassValues cv, std::optional<float> maxspeed_kmh, bool toll, std::optional<std::string_view> country,
                  float length_m, std::optional<float> elev_from_m, std::optional<float> elev_to_m) const {
    if (toll && toll_avoid.avoids(country)) return kAvoidedTollCost;
    const float base = (length_m / 1000.0f) * base_consumption_wh_per_km;
    const float e = (elev_from_m && elev_to_m) ? elevation_wh(*elev_to_m - *elev_from_m) : 0.0f;
    float v = cv.speed_kmh;
    if (maxspeed_kmh) v = fmax32(*maxspeed_kmh, v);
    v = fmin32(v, max_speed_kmh);
    const float w = v / 3.6f;  // m/s
    const float air = (length_m * (w * (aero_factor * w))) / 3600.0f;
    const float time = time_weight > 0.0f ? (length_m * time_weight) / w : 0.0f;
    const float sum = ((base + e) + air) + time;
    return fmax32(sum * cv.factor, 0.1f);
  }

  float energy_with(float table_speed_kmh, std::optional<float> maxspeed_kmh, float length_m,
                    std::optional<float> elev_from_m, std::optional<float> elev_to_m) const {
    float e = 0.0f;
    if (elev_from_m && elev_to_m) {
      const float dh = *elev_to_m - *elev_from_m;
      e = elevation_wh(dh) * (dh > 0.0f ? static_cast<float>(uphill_factor) : static_cast<float>(downhill_factor));
    }
    float v = table_speed_kmh;
    if (maxspeed_kmh) v = fmin32(*maxspeed_kmh, v);
    if (speed_cap && *speed_cap > 0.0f) v = fmin32(v, *speed_cap);
    const float w = v / 3.6f;
    const float air = (length_m * (w * (aero_factor * w))) / 3600.0f;
    const float base = (length_m / 1000.0f) * base_consumption_wh_per_km;
    float energy = fmax32((base + e) + air, 0.1f);
    energy = energy * static_cast<float>(energy_scale);
    return fmax32(energy, 0.1f);
  }

  TextMap<float> speed_table_;
  TextMap<float> road_class_factors_;
  std::array<ClassValues, kClassSlots> by_code_{};
};

using RoutingProfile = std::variant<EvProfile, CarProfile>;

// Edge cost under either variant (the route search's relaxation).
inline float edge_cost(const RoutingProfile& p, const graph::Edge& e) {
  if (const EvProfile* ev = std::get_if<EvProfile>(&p)) return ev->compute_cost_inline(e);
  return std::get_if<CarProfile>(&p)->compute_cost_inline(e);
}

// What the route search's remaining-cost estimate reads from the profile.
struct EstimateParams {
  bool ev = false;
  // Car variant.
  bool shortest = false;
  double max_speed_ms = 0.0;
  // EV variant.
  float base_consumption_wh_per_km = 0.0f;
  float time_weight = 0.0f;
  float max_speed_kmh = 0.0f;
};
EstimateParams estimate_params(const RoutingProfile& p);

// The toll avoidance of either variant (the planner writes the request's countries into it).
const TollAvoid& toll_avoid(const RoutingProfile& p);
TollAvoid& toll_avoid(RoutingProfile& p);

}  // namespace zephrun_routing::profile

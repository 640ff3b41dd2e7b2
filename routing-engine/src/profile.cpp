/*
 * Builds the car and EV routing profiles from road-class tables. Speeds and cost factors live in
 * string-keyed maps, with fixed fallbacks for classes absent from them. Each setter rewrites a map
 * and then calls refresh, which recomputes by_code_, one precomputed entry per graph road-class
 * code plus a slot for "no class". For EV profiles, built-in tables are laid down first and config
 * values override them class by class, with factors and forecast settings clamped. TollAvoid keeps
 * both a per-country map and a bitset for countries that have a code slot. The free functions
 * dispatch on the RoutingProfile variant, either EV or car.
 */
#include "zephrun_routing/profile.hpp"

#include <utility>

namespace zephrun_routing::profile {
namespace {

// A road class name paired with a number, used by both built-in EV tables.
struct ClassNumber {
  std::string_view road_class;
  float value;
};

// Built-in EV speeds, km/h.
constexpr std::array<ClassNumber, 14> kEvSpeeds = {{
    {"motorway", 120.0f},
    {"motorway_link", 80.0f},
    {"trunk", 100.0f},
    {"trunk_link", 60.0f},
    {"primary", 80.0f},
    {"primary_link", 50.0f},
    {"secondary", 70.0f},
    {"secondary_link", 40.0f},
    {"tertiary", 60.0f},
    {"tertiary_link", 30.0f},
    {"unclassified", 40.0f},
    {"residential", 30.0f},
    {"service", 20.0f},
    {"living_street", 10.0f},
}};

// Built-in EV road class factors (also classes the graph file has no code for).
constexpr std::array<ClassNumber, 16> kEvFactors = {{
    {"motorway", 1.0f},
    {"motorway_link", 1.0f},
    {"trunk", 1.0f},
    {"trunk_link", 1.0f},
    {"primary", 1.05f},
    {"primary_link", 1.06f},
    {"secondary", 1.12f},
    {"secondary_link", 1.14f},
    {"tertiary", 1.22f},
    {"tertiary_link", 1.24f},
    {"unclassified", 1.15f},
    {"road", 1.15f},
    {"residential", 1.45f},
    {"living_street", 1.55f},
    {"service", 1.5f},
    {"track", 1.6f},
}};

constexpr float kCarMissingFactor = 1.0f;
// Factor given to an EV road class found in neither the built-in table nor the config.
constexpr float kEvMissingFactor = 1.18f;
constexpr float kEvDefaultTimeWeight = 4.5f;
constexpr float kDefaultDriveSpeedFactor = 0.88f;
constexpr float kDefaultIntersectionDelayS = 3.0f;
constexpr uint32_t kDefaultMinOutDegree = 3;

template <class T>
std::optional<T> find(const TextMap<T>& map, std::string_view key) {
  const auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

// Roads without a class are looked up under kNoClassKey, so the tables can give them their own
// value.
std::string_view key_of(std::optional<std::string_view> road_class) { return road_class ? *road_class : kNoClassKey; }

// The lookup by name of every slot: codes 0 to 13 by their class name, then "no class".
template <class Values, class Lookup>
void fill_by_code(std::array<Values, kClassSlots>& by_code, Lookup lookup) {
  for (size_t code = 0; code < kNoClassSlot; ++code) {
    const auto name = graph::road_class_name(static_cast<uint8_t>(code));
    by_code[code] = lookup(name);
  }
  // The last slot is filled by looking up "no class", through key_of and kNoClassKey.
  by_code[kNoClassSlot] = lookup(std::nullopt);
}

}  // namespace

// ---- TollAvoid ----

void TollAvoid::set(std::string_view country, bool avoid) {
  // entries_ keeps every country given, while the avoided_ bitset has bits only for countries with
  // a code slot, where code_slot is not negative.
  entries_.insert_or_assign(std::string(country), avoid);
  if (const int slot = code_slot(country); slot >= 0) avoided_[static_cast<size_t>(slot)] = avoid;
}

void TollAvoid::erase(std::string_view country) {
  if (const auto it = entries_.find(country); it != entries_.end()) entries_.erase(it);
  // Clears the bit too, so avoided_ always agrees with entries_ for slotted countries.
  if (const int slot = code_slot(country); slot >= 0) avoided_[static_cast<size_t>(slot)] = false;
}

void TollAvoid::clear() {
  entries_.clear();
  avoided_.reset();
}

// ---- CarProfile ----

CarProfile CarProfile::car_short() {
  CarProfile p;
  p.name = "car-short";
  // shortest makes estimate_params request distance rather than time for the search estimate.
  p.shortest = true;
  return p;
}

void CarProfile::set_speed(std::string_view road_class, float kmh) {
  speeds_.insert_or_assign(std::string(road_class), kmh);
  refresh();
}

void CarProfile::set_factor(std::string_view road_class, float factor) {
  factors_.insert_or_assign(std::string(road_class), factor);
  refresh();
}

double CarProfile::max_speed_ms() const {
  // Starts from kMissingSpeedKmh because lookup gives that speed to unlisted classes, so the top
  // must cover them; e.g. a top of 120 km/h gives 33.3 m/s.
  float top = kMissingSpeedKmh;
  for (const auto& [road_class, kmh] : speeds_) top = fmax32(top, kmh);
  return static_cast<double>(top) / 3.6;
}

CarProfile::ClassValues CarProfile::lookup(std::optional<std::string_view> road_class) const {
  const std::string_view k = key_of(road_class);
  // An unlisted class gets kMissingSpeedKmh and factor 1.0.
  return {find(speeds_, k).value_or(kMissingSpeedKmh), find(factors_, k).value_or(kCarMissingFactor)};
}

void CarProfile::refresh() {
  fill_by_code(by_code_, [this](std::optional<std::string_view> c) { return lookup(c); });
}

// ---- EvProfile ----

EvProfile EvProfile::from_config(const config::EvConfig& config) {
  EvProfile p;
  p.name = "ev-default";
  for (const auto& [road_class, kmh] : kEvSpeeds) p.speed_table_.insert_or_assign(std::string(road_class), kmh);
  // Config entries overwrite built-in ones for the same class and add new classes.
  for (const auto& [road_class, kmh] : config.speed_table) p.speed_table_.insert_or_assign(road_class, kmh);
  for (const auto& [road_class, f] : kEvFactors) p.road_class_factors_.insert_or_assign(std::string(road_class), f);
  for (const auto& [road_class, f] : config.road_class_factors)
    p.road_class_factors_.insert_or_assign(road_class, fmax32(f, 1.0f));

  p.max_speed_kmh = kMissingSpeedKmh;
  // Taken over the merged table, so config speeds above the built-in ones count.
  for (const auto& [road_class, kmh] : p.speed_table_) p.max_speed_kmh = fmax32(p.max_speed_kmh, kmh);

  p.time_weight = config.time_weight.value_or(kEvDefaultTimeWeight);
  // Clamped to [0.3, 1.0], e.g. 1.5 becomes 1.0 and 0.1 becomes 0.3; an absent value gives 0.88.
  p.forecast_drive_speed_factor = config.forecast_drive_speed_factor
                                      ? fmin32(fmax32(*config.forecast_drive_speed_factor, 0.3f), 1.0f)
                                      : kDefaultDriveSpeedFactor;
  p.forecast_intersection_delay_s = config.forecast_intersection_delay_s
                                        ? fmax32(*config.forecast_intersection_delay_s, 0.0f)
                                        : kDefaultIntersectionDelayS;
  // At least 2, e.g. a configured 1 becomes 2; an absent value gives 3.
  p.forecast_intersection_min_out_degree =
      config.forecast_intersection_min_out_degree
          ? (*config.forecast_intersection_min_out_degree > 2 ? *config.forecast_intersection_min_out_degree : 2)
          : kDefaultMinOutDegree;

  p.vehicle_mass_kg = config.vehicle_mass_kg;
  p.battery_capacity_kwh = config.battery_capacity_kwh;
  p.base_consumption_wh_per_km = config.base_consumption_wh_per_km;
  p.regen_efficiency = config.regen_efficiency;
  p.motor_efficiency = config.motor_efficiency;
  p.aero_factor = config.aero_factor;
  // Must come after the tables are merged so by_code_ reflects them.
  p.refresh();
  return p;
}

void EvProfile::set_speed(std::string_view road_class, float kmh) {
  speed_table_.insert_or_assign(std::string(road_class), kmh);
  refresh();
}

void EvProfile::set_road_class_factor(std::string_view road_class, float factor) {
  road_class_factors_.insert_or_assign(std::string(road_class), fmax32(factor, 1.0f));
  refresh();
}

float EvProfile::road_class_factor(std::optional<std::string_view> road_class) const {
  // Unlisted classes get 1.18, and the result is floored at 1.0 again.
  return fmax32(find(road_class_factors_, key_of(road_class)).value_or(kEvMissingFactor), 1.0f);
}

EvProfile::ClassValues EvProfile::lookup(std::optional<std::string_view> road_class) const {
  return {find(speed_table_, key_of(road_class)).value_or(kMissingSpeedKmh), road_class_factor(road_class)};
}

void EvProfile::refresh() {
  fill_by_code(by_code_, [this](std::optional<std::string_view> c) { return lookup(c); });
}

// ---- RoutingProfile ----

EstimateParams estimate_params(const RoutingProfile& p) {
  EstimateParams out;
  if (const EvProfile* ev = std::get_if<EvProfile>(&p)) {
    out.ev = true;
    out.base_consumption_wh_per_km = ev->base_consumption_wh_per_km;
    out.time_weight = ev->time_weight;
    out.max_speed_kmh = ev->max_speed_kmh;
  } else {
    // Any profile that is not an EV is read as a CarProfile.
    const CarProfile& car = *std::get_if<CarProfile>(&p);
    out.shortest = car.shortest;
    out.max_speed_ms = car.max_speed_ms();
  }
  return out;
}

const TollAvoid& toll_avoid(const RoutingProfile& p) {
  if (const EvProfile* ev = std::get_if<EvProfile>(&p)) return ev->toll_avoid;
  return std::get_if<CarProfile>(&p)->toll_avoid;
}

TollAvoid& toll_avoid(RoutingProfile& p) {
  if (EvProfile* ev = std::get_if<EvProfile>(&p)) return ev->toll_avoid;
  return std::get_if<CarProfile>(&p)->toll_avoid;
}

}  // namespace zephrun_routing::profile

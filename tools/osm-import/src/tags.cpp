/*
 * Turns OSM tag values into the compact attributes the importer stores: road class codes, access
 * classes, speed limits in km/h, lane counts, oneway directions and signposted destinations.
 * classify_way is the entry point for a way: it rejects unknown highway values and areas, then
 * combines parse_oneway, tags_access_class, parse_maxspeed and parse_lanes, with per-direction
 * tags overriding the plain ones. The parsers share small helpers for trimming, leading numbers
 * and rounding to km/h, and they return 0 for no usable value rather than failing.
 */
#include "osm_import/tags.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <utility>

#include "zephrun_routing/graph.hpp"

namespace osm_import {
namespace {

// A road's class code is its index here, so motorway is 0, which classify_way uses to imply
// oneway; reordering changes every code.
constexpr std::array<std::string_view, 14> kRoadClasses = {
    "motorway", "motorway_link", "trunk", "trunk_link", "primary", "primary_link", "secondary",
    "secondary_link", "tertiary", "tertiary_link", "unclassified", "residential", "service", "living_street"};

// Only spaces and tabs are trimmed.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A missing key and an empty value both give an empty view, so callers cannot tell them apart.
std::string_view value_of(const osmium::TagList& tags, const char* key) {
  const char* v = tags.get_value_by_key(key);
  return v ? std::string_view(v) : std::string_view();
}

bool is_yes(std::string_view v) { return v == "yes" || v == "true" || v == "1"; }

// Leading decimal number of s ("50", "7.5"); the rest of s is returned in rest.
std::optional<double> leading_number(std::string_view s, std::string_view& rest) {
  // Digits and dots are taken as the number, and from_chars must consume all of them: "50 mph"
  // gives 50 with rest "mph", while "7.5.1" fails.
  size_t i = 0;
  while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) ++i;
  if (i == 0) return std::nullopt;
  double v = 0.0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + i, v);
  if (ec != std::errc() || ptr != s.data() + i) return std::nullopt;
  rest = trim(s.substr(i));
  return v;
}

uint8_t kmh_or_none(double kmh) {
  // Rounds to whole km/h and maps anything outside 1 to 254, NaN included, to 0: 0.4 gives 0, and
  // 254.6 rounds to 255 and gives 0.
  const double r = std::round(kmh);
  if (!(r >= 1.0) || r >= 255.0) return 0;
  return static_cast<uint8_t>(r);
}

uint8_t by_country(std::string_view country, std::initializer_list<std::pair<std::string_view, uint8_t>> table,
                   uint8_t otherwise) {
  // Linear lookup of the country in table, with otherwise for any country not listed.
  for (const auto& [c, v] : table) {
    if (c == country) return v;
  }
  return otherwise;
}

// "CC:kind" implicit limits.
uint8_t implicit_maxspeed(std::string_view country, std::string_view kind) {
  // 0 is returned where no number applies, as for DE motorways and any unknown kind.
  if (kind == "urban") return 50;
  if (kind == "rural") {
    return by_country(country,
                      {{"DE", 100}, {"AT", 100}, {"CH", 80}, {"LI", 80}, {"FR", 80}, {"NL", 80}, {"DK", 80},
                       {"NO", 80}, {"SE", 80}, {"FI", 80}, {"GB", 80}},
                      90);
  }
  if (kind == "motorway") {
    return by_country(country,
                      {{"DE", 0}, {"CH", 120}, {"ES", 120}, {"BE", 120}, {"NO", 120}, {"SE", 120}, {"FI", 120},
                       {"GB", 112}, {"NL", 100}},
                      130);
  }
  if (kind == "living_street") return 7;
  if (country == "GB" && kind == "nsl_single") return 96;
  if (country == "GB" && kind == "nsl_dual") return 112;
  // zone30 and zone:30 both give 30; anything after the number, such as "zone:30 mph", leaves rest
  // non-empty and gives 0.
  if (kind.starts_with("zone")) {
    kind.remove_prefix(4);
    if (kind.starts_with(":")) kind.remove_prefix(1);
    std::string_view rest;
    auto v = leading_number(kind, rest);
    if (v && rest.empty()) return kmh_or_none(*v);
  }
  return 0;
}

bool has_structure(const osmium::TagList& tags, const char* key) {
  const std::string_view v = value_of(tags, key);
  // Any value other than "no" counts, so bridge=viaduct marks the way as grade separated.
  return !v.empty() && v != "no";
}

}  // namespace

std::optional<uint8_t> road_class_code(std::string_view highway) {
  for (size_t i = 0; i < kRoadClasses.size(); ++i) {
    if (kRoadClasses[i] == highway) return static_cast<uint8_t>(i);
  }
  return std::nullopt;
}

std::optional<uint8_t> country_code(std::string_view code) {
  auto bit = zephrun_routing::graph::country_code_to_bit(code);
  if (!bit) return std::nullopt;
  // The bit position plus one, so a known code never yields 0.
  return static_cast<uint8_t>(*bit + 1);
}

std::optional<uint8_t> access_value_class(std::string_view value) {
  // Classes run from 0 for values like yes to 5 for values like no; a value not listed gives
  // nullopt.
  static constexpr std::pair<std::string_view, uint8_t> kTable[] = {
      {"yes", 0},         {"designated", 0},  {"official", 0},     {"public", 0},       {"destination", 1},
      {"local", 1},       {"delivery", 2},    {"customers", 3},    {"permissive", 3},   {"discouraged", 3},
      {"private", 4},     {"permit", 4},      {"residents", 4},    {"no", 5},           {"agricultural", 5},
      {"forestry", 5},    {"emergency", 5},   {"military", 5},     {"psv", 5},          {"bus", 5},
      {"taxi", 5},        {"hov", 5},         {"use_sidepath", 5}, {"dismount", 5},
  };
  for (const auto& [text, cls] : kTable) {
    if (text == value) return cls;
  }
  return std::nullopt;
}

std::optional<uint8_t> tags_access_class(const osmium::TagList& tags) {
  // Keys run from the one most specific to cars to the most general; a key whose values are all
  // unknown falls through to the next.
  for (const char* key : {"motorcar", "motor_vehicle", "vehicle", "access"}) {
    const std::string_view v = value_of(tags, key);
    if (v.empty()) continue;
    // "yes;destination": the first value that says something.
    size_t start = 0;
    // The <= lets a trailing empty item be tried: for "a;" start reaches 2, the empty item gives
    // nothing, and start becomes 3, ending the loop.
    while (start <= v.size()) {
      size_t end = v.find(';', start);
      if (end == std::string_view::npos) end = v.size();
      if (auto c = access_value_class(trim(v.substr(start, end - start)))) return *c;
      start = end + 1;
    }
  }
  return std::nullopt;
}

uint8_t parse_maxspeed(std::string_view value) {
  value = trim(value);
  // Only the first of several values counts: "50;30" gives 50.
  if (const size_t semi = value.find(';'); semi != std::string_view::npos) value = trim(value.substr(0, semi));
  if (value.empty()) return 0;
  if (value == "walk") return 7;
  // The country:kind form such as "DE:urban" is recognised by the colon at index 2.
  if (value.size() > 3 && value[2] == ':') return implicit_maxspeed(value.substr(0, 2), value.substr(3));
  std::string_view unit;
  auto number = leading_number(value, unit);
  if (!number) return 0;
  // A bare number is km/h; "30 mph" gives 30 × 1.609344 ≈ 48.3, rounded to 48. Unknown units, and
  // words such as "none" that have no leading number, give 0.
  if (unit.empty() || unit == "km/h" || unit == "kmh" || unit == "kph") return kmh_or_none(*number);
  if (unit == "mph") return kmh_or_none(*number * 1.609344);
  if (unit == "knots") return kmh_or_none(*number * 1.852);
  return 0;
}

uint8_t parse_lanes(std::string_view value) {
  value = trim(value);
  unsigned v = 0;
  // The count must end the text or be followed by ';': "2;3" gives 2, while "2 lanes", "-1", 0 and
  // anything over 255 give 0.
  auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
  if (ec != std::errc() || ptr == value.data()) return 0;
  if (ptr != value.data() + value.size() && *ptr != ';') return 0;
  return v >= 1 && v <= 255 ? static_cast<uint8_t>(v) : 0;
}

Oneway parse_oneway(const char* value, bool implied) {
  // implied decides the result when there is no tag or an unrecognised value; "reversible" gives
  // kNone.
  if (value == nullptr) return implied ? Oneway::kForward : Oneway::kBoth;
  const std::string_view v = trim(value);
  if (is_yes(v)) return Oneway::kForward;
  if (v == "-1" || v == "reverse") return Oneway::kBackward;
  if (v == "reversible") return Oneway::kNone;
  if (v == "no" || v == "false" || v == "0" || v == "alternating") return Oneway::kBoth;
  return implied ? Oneway::kForward : Oneway::kBoth;
}

std::optional<WayAttributes> classify_way(const osmium::TagList& tags) {
  const char* highway = tags.get_value_by_key("highway");
  if (highway == nullptr) return std::nullopt;
  auto cls = road_class_code(highway);
  if (!cls) return std::nullopt;
  // Ways tagged area=yes are dropped even with a known highway value.
  if (value_of(tags, "area") == "yes") return std::nullopt;

  WayAttributes w;
  w.road_class = *cls;
  const std::string_view junction = value_of(tags, "junction");
  w.roundabout = junction == "roundabout" || junction == "circular";
  // Motorways (class 0) and roundabouts are one-way unless their oneway tag says otherwise.
  const Oneway oneway = parse_oneway(tags.get_value_by_key("oneway"), w.road_class == 0 || w.roundabout);
  w.forward = oneway != Oneway::kBackward;
  w.backward = oneway != Oneway::kForward;
  // kNone still leaves both direction flags set, but its access becomes 5, the class of "no".
  w.access = oneway == Oneway::kNone ? uint8_t{5} : tags_access_class(tags).value_or(0);

  const std::string_view toll_car = value_of(tags, "toll:motorcar");
  // toll:motorcar, when present, overrides the general toll tag.
  w.toll = toll_car.empty() ? is_yes(value_of(tags, "toll")) : is_yes(toll_car);
  w.grade_separated = has_structure(tags, "bridge") || has_structure(tags, "tunnel");
  w.name = value_of(tags, "name");
  w.ref = value_of(tags, "ref");

  // Maximum speed: the direction's own tag, else maxspeed, else an implicit-limit tag.
  uint8_t both = parse_maxspeed(value_of(tags, "maxspeed"));
  // Fallback tags are read only when maxspeed is absent; a maxspeed that is present but
  // unparsable, such as "none", keeps 0. The first fallback that parses to a limit wins.
  if (both == 0 && value_of(tags, "maxspeed").empty()) {
    for (const char* key : {"maxspeed:type", "source:maxspeed", "zone:maxspeed"}) {
      both = parse_maxspeed(value_of(tags, key));
      if (both != 0) break;
    }
  }
  const std::string_view fwd_speed = value_of(tags, "maxspeed:forward");
  const std::string_view bwd_speed = value_of(tags, "maxspeed:backward");
  // A direction tag wins even when it parses to 0.
  w.fwd.maxspeed_kmh = fwd_speed.empty() ? both : parse_maxspeed(fwd_speed);
  w.bwd.maxspeed_kmh = bwd_speed.empty() ? both : parse_maxspeed(bwd_speed);

  // Lanes: a one-way road has all of them; a two-way road without per-direction counts half.
  const uint8_t lanes = parse_lanes(value_of(tags, "lanes"));
  const bool two_way = w.forward && w.backward;
  // e.g. lanes=5 on a two-way road gives 2 each and lanes=1 gives 1 each, while a one-way road
  // keeps all its lanes.
  const uint8_t lanes_each = two_way && lanes >= 2 ? static_cast<uint8_t>(lanes / 2) : lanes;
  const std::string_view fwd_lanes = value_of(tags, "lanes:forward");
  const std::string_view bwd_lanes = value_of(tags, "lanes:backward");
  w.fwd.lanes = fwd_lanes.empty() ? lanes_each : parse_lanes(fwd_lanes);
  w.bwd.lanes = bwd_lanes.empty() ? lanes_each : parse_lanes(bwd_lanes);

  // Signposted destinations: a plain tag applies to every direction the way is driven in.
  auto directed = [&](const char* plain, const char* dir_key) {
    const std::string_view d = value_of(tags, dir_key);
    // The direction's own key wins; otherwise the plain key applies to that direction.
    return d.empty() ? value_of(tags, plain) : d;
  };
  w.fwd.destination = directed("destination", "destination:forward");
  w.bwd.destination = directed("destination", "destination:backward");
  w.fwd.destination_ref = directed("destination:ref", "destination:ref:forward");
  w.bwd.destination_ref = directed("destination:ref", "destination:ref:backward");
  return w;
}

}  // namespace osm_import

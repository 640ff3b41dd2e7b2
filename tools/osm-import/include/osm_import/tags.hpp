#pragma once
// How OpenStreetMap tags become road attributes of the graph file.
//
// Access classes (what the route search does with them):
//   0 public: yes, designated, official, public (and no access tag at all)
//   1 destination-like: destination, local
//   2 delivery-like: delivery
//   3 customers/permissive-like: customers, permissive, discouraged
//   4 private-like: private, permit, residents
//   5 no: no, agricultural, forestry, emergency, military, psv, bus, taxi, hov, use_sidepath,
//     dismount; also ways a car may never use in either direction (oneway=reversible)
//   6, 7: not produced.
// The most specific key that carries a known value decides: motorcar, motor_vehicle, vehicle,
// access, in this order; unknown values are skipped.
//
// Maximum speed, km/h, 0 = none or unknown (the cost profiles then use their road-class speed):
//   plain numbers, "NN km/h", "NN mph", "NN knots"; the first of several values ("50;70");
//   "CC:urban" 50, "CC:rural" by country (DE and AT 100, CH, LI, FR, NL, DK, NO, SE, FI, GB 80,
//   others 90), "CC:motorway" by country (DE 0 = no limit, CH, ES, BE, NO, SE, FI, GB 120, NL 100,
//   others 130), "CC:living_street" and "walk" 7, "CC:zoneNN" / "CC:zone:NN" NN,
//   "GB:nsl_single" 96, "GB:nsl_dual" 112; "none", "signals", "variable", unknown texts and values
//   of 255 km/h or more give 0.

#include <osmium/osm/tag.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

namespace osm_import {

// Road-class code 0 to 13 of a highway value; nothing for roads that are not for cars.
std::optional<uint8_t> road_class_code(std::string_view highway);

// Country code 1 to 46 of an upper-case two-letter code; nothing for any other text.
std::optional<uint8_t> country_code(std::string_view code);

// Access class of one access-tag value; nothing when the value says nothing about cars.
std::optional<uint8_t> access_value_class(std::string_view value);

// Access class of an object's access tags (the most specific key with a known value, above; of
// a list such as "yes;destination" its first known value); nothing when no key says anything
// about cars. Shared by ways and barrier nodes.
std::optional<uint8_t> tags_access_class(const osmium::TagList& tags);

// Maximum speed in km/h of a maxspeed value (rules above), 0 = none.
uint8_t parse_maxspeed(std::string_view value);

// Leading whole number of a lanes value, 1 to 255; 0 when absent or invalid.
uint8_t parse_lanes(std::string_view value);

enum class Oneway : uint8_t {
  kBoth,      // two-way
  kForward,   // along the node order only
  kBackward,  // against the node order only (oneway=-1)
  kNone,      // no car traffic in either direction (oneway=reversible)
};
// value: the oneway tag (nullptr when absent); implied: motorway or roundabout.
Oneway parse_oneway(const char* value, bool implied);

// Per travel direction.
struct DirectionAttrs {
  uint8_t maxspeed_kmh = 0;
  uint8_t lanes = 0;
  std::string_view destination;
  std::string_view destination_ref;
};

// What the graph needs of a drivable way. Texts point into the tag list.
struct WayAttributes {
  uint8_t road_class = 0;
  bool forward = false;   // edges along the node order
  bool backward = false;  // edges against it
  uint8_t access = 0;
  bool toll = false;
  bool grade_separated = false;  // bridge or tunnel: one cannot stop or leave there
  bool roundabout = false;
  std::string_view name;
  std::string_view ref;
  DirectionAttrs fwd;
  DirectionAttrs bwd;
};

// Attributes of a way a car may be routed on; nothing for every other way.
std::optional<WayAttributes> classify_way(const osmium::TagList& tags);

}  // namespace osm_import

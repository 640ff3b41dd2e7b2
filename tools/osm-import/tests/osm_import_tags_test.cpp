// Tag values -> road attributes: the pure parsing rules, case by case.

#include <gtest/gtest.h>

#include <string>

#include "osm_import/chargers.hpp"
#include "osm_import/tags.hpp"
#include "osm_import/tile.hpp"

namespace osm_import {
namespace {

// Gives km/h rounded to whole numbers, such as 30 mph to 48.28 to 48, 10 knots to 18.52 to 19, and
// 7.5 to 8. A list takes its first value. Unknown text, "none", "0", "255" and other units give 0,
// while 254 is still accepted.
TEST(OsmTags, MaxspeedValues) {
  struct Case {
    const char* value;
    int kmh;
  };
  const Case cases[] = {
      {"50", 50},         {" 80 ", 80},       {"50 km/h", 50},       {"50kmh", 50},       {"30 mph", 48},
      {"70 mph", 113},    {"10 knots", 19},   {"7.5", 8},            {"50;70", 50},       {"DE:urban", 50},
      {"DE:rural", 100},  {"AT:rural", 100},  {"CH:rural", 80},      {"IT:rural", 90},    {"FR:motorway", 130},
      {"CH:motorway", 120}, {"DE:motorway", 0}, {"DE:living_street", 7}, {"walk", 7},      {"DE:zone30", 30},
      {"DE:zone:20", 20}, {"GB:nsl_single", 96}, {"GB:nsl_dual", 112}, {"XX:trunk", 0},    {"none", 0},
      {"signals", 0},     {"variable", 0},    {"", 0},               {"0", 0},            {"255", 0},
      {"254", 254},       {"fast", 0},        {"50 furlongs", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_maxspeed(c.value), c.kmh) << "'" << c.value << "'";
}

TEST(OsmTags, AccessValues) {
  struct Case {
    const char* value;
    // -1 stands for an empty optional: the value says nothing about cars.
    int cls;  // -1: says nothing about cars
  };
  const Case cases[] = {
      {"yes", 0},      {"designated", 0}, {"permissive", 3},   {"customers", 3}, {"destination", 1},
      {"delivery", 2}, {"private", 4},    {"permit", 4},       {"no", 5},        {"agricultural", 5},
      {"forestry", 5}, {"emergency", 5},  {"unknown", -1},     {"", -1},         {"YES", -1},
  };
  for (const Case& c : cases) {
    const auto got = access_value_class(c.value);
    // int{} widens the returned class so it can be compared with the -1 sentinel.
    EXPECT_EQ(got ? int{*got} : -1, c.cls) << "'" << c.value << "'";
  }
}

TEST(OsmTags, OnewayValues) {
  // The second argument is the direction the way implies; with no tag, that implied direction
  // decides alone.
  EXPECT_EQ(parse_oneway(nullptr, false), Oneway::kBoth);
  EXPECT_EQ(parse_oneway(nullptr, true), Oneway::kForward);  // motorway, roundabout
  EXPECT_EQ(parse_oneway("yes", false), Oneway::kForward);
  EXPECT_EQ(parse_oneway("1", false), Oneway::kForward);
  EXPECT_EQ(parse_oneway("true", false), Oneway::kForward);
  EXPECT_EQ(parse_oneway("-1", false), Oneway::kBackward);
  EXPECT_EQ(parse_oneway("reversible", false), Oneway::kNone);
  // An explicit value beats the implied one, but an unknown value such as "maybe" falls back to
  // it.
  EXPECT_EQ(parse_oneway("no", true), Oneway::kBoth);  // an explicit value overrides the implied one
  EXPECT_EQ(parse_oneway("-1", true), Oneway::kBackward);
  EXPECT_EQ(parse_oneway("alternating", false), Oneway::kBoth);
  EXPECT_EQ(parse_oneway("maybe", true), Oneway::kForward);
}

TEST(OsmTags, LanesValues) {
  EXPECT_EQ(parse_lanes("2"), 2);
  // A list takes its first count. Zero, values past 255, words and fractions all give 0.
  EXPECT_EQ(parse_lanes("3;2"), 3);
  EXPECT_EQ(parse_lanes("0"), 0);
  EXPECT_EQ(parse_lanes("256"), 0);
  EXPECT_EQ(parse_lanes("two"), 0);
  EXPECT_EQ(parse_lanes("2.5"), 0);
}

TEST(OsmTags, RoadClassesAndCountries) {
  EXPECT_EQ(road_class_code("motorway"), 0);
  EXPECT_EQ(road_class_code("tertiary_link"), 9);
  EXPECT_EQ(road_class_code("living_street"), 13);
  // Ways of these kinds get no road class code, so the optional is empty.
  EXPECT_FALSE(road_class_code("track"));
  EXPECT_FALSE(road_class_code("footway"));
  EXPECT_FALSE(road_class_code("construction"));
  EXPECT_EQ(country_code("AT"), 1);
  EXPECT_EQ(country_code("LI"), 40);
  EXPECT_EQ(country_code("TR"), 46);
  // Only listed uppercase two-letter codes map; lowercase, unlisted and three-letter codes give
  // none.
  EXPECT_FALSE(country_code("li"));
  EXPECT_FALSE(country_code("US"));
  EXPECT_FALSE(country_code("DEU"));
}

TEST(OsmTags, PowerValues) {
  struct Case {
    const char* value;
    double kw;  // < 0: none
  };
  // A bare number this large is read as watts ("11000" gives 11). A comma works as a decimal
  // point, a list takes its largest value, MW is multiplied by 1000, kVA is taken as kW, and amps
  // or 0 give none.
  const Case cases[] = {
      {"22 kW", 22.0}, {"22kW", 22.0},  {"22", 22.0},     {"22000 W", 22.0}, {"11000", 11.0}, {"7,4 kW", 7.4},
      {"50 kW;150 kW", 150.0}, {"0.5 MW", 500.0}, {"43 kVA", 43.0}, {"fast", -1.0}, {"", -1.0}, {"0", -1.0},
      {"22 A", -1.0},
  };
  for (const Case& c : cases) {
    const auto got = parse_power_kw(c.value);
    // Exact double comparison; each expected value must match the parser's arithmetic bit for bit.
    EXPECT_EQ(got ? *got : -1.0, c.kw) << "'" << c.value << "'";
  }
}

TEST(OsmTags, TileLayouts) {
  auto ok = parse_tile_layout("8x10");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->first, 8u);
  EXPECT_EQ(ok->second, 10u);
  // Each malformed layout must fail with the same message, which quotes the input verbatim.
  for (const char* bad : {"", "8", "8x", "x10", "0x3", "3x0", "-1x2", "2x2x2", "2X2", "ax2"}) {
    auto r = parse_tile_layout(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().display(),
              "invalid tile layout '" + std::string(bad) + "' (expected RxC, for example 8x10)");
  }
}

}  // namespace
}  // namespace osm_import

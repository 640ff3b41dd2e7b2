/*
 * Tests for build_maneuvers and upcoming_window. build_maneuvers walks a node path over a graph
 * file and emits one instruction per junction that needs one, plus a final arrival record. The
 * kind depends on turn angle, road class, junction code, whether the road continues, and short
 * slight turns after another maneuver. Each record carries ids, distances, bearings and labels.
 * upcoming_window picks the next maneuver after a travelled distance, rounds the distance to it
 * and builds the spoken text. The helpers draw a route as a GraphDef of fixed-length legs, open it
 * through the test fixture and run build_maneuvers over the route's nodes.
 */
#include "velor_router/maneuver.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "velor_testing/graph_fixture.hpp"
#include "zephrun_routing/graph_writer.hpp"

namespace {

using velor_router::ManeuverInstruction;
using velor_router::ManeuverKind;
using velor_router::maneuver::build_maneuvers;
using velor_router::maneuver::upcoming_window;
using zephrun_routing::graph::EdgeDef;
using zephrun_routing::graph::GraphDef;
using zephrun_routing::graph::NodeDef;

// These road class codes are written into the edges. In the Ramps cases only the two link classes
// produce ramp maneuvers, and 14 behaves as a class that is not a link.
constexpr uint8_t kPrimary = 4;
constexpr uint8_t kTrunk = 2;
constexpr uint8_t kMotorwayLink = 1;
constexpr uint8_t kTrunkLink = 3;
constexpr uint8_t kResidential = zephrun_routing::graph::kResidential;
constexpr uint8_t kNoClass = 14;

constexpr int kNone = 0;  // expected: no maneuver at the junction
// Used to feed non-finite positions into upcoming_window, which must then report a distance of 0.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Label pools of every drawn graph (indices are 1-based in the edges).
const std::vector<std::string> kNames = {"Main Street", "Harbour Road"};
// An edge's label index k picks entry k - 1 of its pool. For example, destination-ref index 2
// picks "A 7 North" from kDestinations, since both destination indices share that pool. Index 0,
// and any index past the end of a pool, give empty text.
const std::vector<std::string> kRefs = {"B 1", "A 7"};
const std::vector<std::string> kDestinations = {"Harbour", "A 7 North", "Old Town"};
// A node whose exit ref index is 1 reports "12a".
const std::vector<std::string> kExitRefs = {"12a"};

// ---- Drawing routes ----------------------------------------------------------------------------
//
// A route is drawn as legs from node 0 near (48, 11): leg k runs from node k to node k + 1, 200 m
// long on the map in its heading (degrees clockwise from north), with its own stored length. The
// node path is 0, 1, ..., legs.

struct Leg {
  double heading_deg = 0.0;
  float length_m = 200.0f;  // stored edge length, independent of the drawing
  uint8_t road_class = kResidential;
  // Indices into the label pools, 0 meaning no label; they are copied onto the edge that the leg
  // draws.
  uint32_t name = 0;
  uint32_t ref = 0;
  uint32_t dest = 0;
  uint32_t dest_ref = 0;
  // The lane count is copied onto the edge; it is reported only for version 7 files, as
  // AbsentLabelsAreEmpty shows.
  uint8_t lanes = 0;
};

enum class Side { kNone, kOut, kIn, kBoth };  // a side road at a node: leaving it, entering it, or both ways

struct Drawing {
  std::vector<Leg> legs;
  std::vector<uint8_t> junctions;  // code per route node; missing = 0
  uint32_t side_at = 1;            // route node with the side road
  Side side = Side::kNone;
  bool two_way = false;  // every leg also drawn backwards (the neighbours stay the same nodes)
  // The graph file version: the JunctionTypes cases show junction codes are ignored below version
  // 6, and AbsentLabelsAreEmpty shows that version 6 keeps only road refs among the labels and
  // reports no lanes.
  uint32_t version = 7;
  // The maximum value matches no node, so by default no node gets an exit ref.
  uint32_t exit_ref_at = std::numeric_limits<uint32_t>::max();  // node with exit ref 1
};

constexpr double kLat0 = 48.0;
constexpr double kLon0 = 11.0;
// Every leg is drawn this long on the map, whatever its stored length_m, so angles at the
// junctions are exact while route distances come only from the stored lengths.
constexpr double kDrawnM = 200.0;
constexpr double kPi = 3.14159265358979323846;

// A flat-earth offset from the origin: 111000 m per degree of latitude, and that figure times
// cos(48 degrees) per degree of longitude. For example, 200 m east is about 200 / 74270, which is
// 0.00269 degrees of longitude.
NodeDef point(double east_m, double north_m) {
  NodeDef n;
  n.lat = static_cast<float>(kLat0 + north_m / 111000.0);
  n.lon = static_cast<float>(kLon0 + east_m / (111000.0 * std::cos(kLat0 * kPi / 180.0)));
  return n;
}

// A 300 m edge with its other fields left at EdgeDef's defaults; it only adds a neighbour to the
// junction.
EdgeDef side_road(uint32_t from, uint32_t to) {
  EdgeDef e;
  e.source = from;
  e.target = to;
  e.length_m = 300.0f;
  return e;
}

// Node 0 sits at the origin and each leg moves 200 m along its heading: sin gives the east part
// and cos the north part, because headings run clockwise from north. For example, heading 90 moves
// 200 m east and 0 m north.
GraphDef draw(const Drawing& d) {
  GraphDef def;
  def.version = d.version;
  def.tnam = kNames;
  def.tref = kRefs;
  def.tdst = kDestinations;
  def.tjxr = kExitRefs;
  double east = 0.0, north = 0.0;
  def.nodes.push_back(point(east, north));
  for (const Leg& leg : d.legs) {
    east += kDrawnM * std::sin(leg.heading_deg * kPi / 180.0);
    north += kDrawnM * std::cos(leg.heading_deg * kPi / 180.0);
    def.nodes.push_back(point(east, north));
  }
  // Only route nodes get osm ids 100 + i, junction codes and the exit ref here, because the side
  // node is appended later with its own id 999.
  for (size_t i = 0; i < def.nodes.size(); ++i) {
    def.nodes[i].osm_id = 100 + static_cast<int64_t>(i);
    if (i < d.junctions.size()) def.nodes[i].junction_type = d.junctions[i];
    if (i == d.exit_ref_at) def.nodes[i].exit_ref_idx = 1;
  }
  // Edge k runs from node k to node k + 1. With two_way set, its reverse copy, with the same
  // length and labels, follows it at once in file order.
  for (uint32_t k = 0; k < d.legs.size(); ++k) {
    const Leg& leg = d.legs[k];
    EdgeDef e;
    e.source = k;
    e.target = k + 1;
    e.length_m = leg.length_m;
    e.road_class = leg.road_class;
    e.name_idx = leg.name;
    e.ref_idx = leg.ref;
    e.dest_idx = leg.dest;
    e.dest_ref_idx = leg.dest_ref;
    e.lanes = leg.lanes;
    def.edges.push_back(e);
    if (d.two_way) {
      std::swap(e.source, e.target);
      def.edges.push_back(e);
    }
  }
  // The side node lies 0.003 degrees of longitude west of node side_at, about 223 m at latitude
  // 48. Its edge or edges give that junction a third neighbour, which ContinuingRoad relies on.
  if (d.side != Side::kNone) {
    NodeDef side_node;
    side_node.lat = def.nodes[d.side_at].lat;
    side_node.lon = def.nodes[d.side_at].lon - 0.003f;  // to the west
    side_node.osm_id = 999;
    const uint32_t s = static_cast<uint32_t>(def.nodes.size());
    def.nodes.push_back(side_node);
    if (d.side == Side::kOut || d.side == Side::kBoth)
      def.edges.push_back(side_road(d.side_at, s));
    if (d.side == Side::kIn || d.side == Side::kBoth)
      def.edges.push_back(side_road(s, d.side_at));
  }
  return def;
}

// The path is 0, 1, ..., legs.size() and never includes the side node.
std::vector<uint32_t> route_nodes(const Drawing& d) {
  std::vector<uint32_t> nodes;
  for (uint32_t i = 0; i <= d.legs.size(); ++i) nodes.push_back(i);
  return nodes;
}

struct Built {
  GraphDef def;
  std::vector<ManeuverInstruction> maneuvers;
};

// If the fixture cannot open the drawing, the test gets a non-fatal failure and the maneuver list
// stays empty, which kinds() and junction_kind() read as no maneuvers. An empty node list means
// the whole drawn route.
Built build(const Drawing& d, std::vector<uint32_t> nodes = {}) {
  Built out{draw(d), {}};
  auto graph = velor_testing::open_graph(out.def);
  if (!graph) {
    ADD_FAILURE() << graph.error().alternate();
    return out;
  }
  if (nodes.empty()) nodes = route_nodes(d);
  out.maneuvers = build_maneuvers(*graph, nodes);
  return out;
}

// The kinds of the maneuvers before the arrival record.
std::vector<int> kinds(const std::vector<ManeuverInstruction>& maneuvers) {
  std::vector<int> out;
  // The condition i + 1 < size leaves out the last record, the arrival; it also keeps an empty
  // list from underflowing.
  for (size_t i = 0; i + 1 < maneuvers.size(); ++i) out.push_back(static_cast<int>(maneuvers[i].kind()));
  return out;
}

// The kind at the single junction of a two-leg route, or kNone.
int junction_kind(const std::vector<ManeuverInstruction>& maneuvers) {
  const std::vector<int> k = kinds(maneuvers);
  // A two-leg route has one junction, so at most one maneuver may come before the arrival.
  EXPECT_LE(k.size(), 1u);
  return k.empty() ? kNone : k.front();
}

// The initial great-circle bearing between two file positions, written out independently, as
// the f32 the message carries.
float expected_bearing(const NodeDef& a, const NodeDef& b) {
  // The standard initial-bearing formula: atan2(sin dLon cos lat2, cos lat1 sin lat2 - sin lat1
  // cos lat2 cos dLon). Adding 360 before fmod maps the (-180, 180] result into [0, 360). The
  // float coordinates are widened first and the result is narrowed last, so the exact EXPECT_EQ
  // against the message field can hold.
  const double deg = 0.017453292519943295;
  const double p1 = static_cast<double>(a.lat) * deg;
  const double p2 = static_cast<double>(b.lat) * deg;
  const double dl = (static_cast<double>(b.lon) - static_cast<double>(a.lon)) * deg;
  const double y = std::sin(dl) * std::cos(p2);
  const double x = std::cos(p1) * std::sin(p2) - std::sin(p1) * std::cos(p2) * std::cos(dl);
  return static_cast<float>(std::fmod(std::atan2(y, x) * 57.29577951308232 + 360.0, 360.0));
}

// The other fields keep their defaults: a residential leg with a stored length of 200 m and no
// labels.
Leg heading(double deg) { return Leg{.heading_deg = deg}; }

Drawing route(std::vector<Leg> legs) {
  Drawing d;
  d.legs = std::move(legs);
  return d;
}

// Straight north, then on at `turn_deg` (negative to the left).
Drawing turn(double turn_deg) { return route({heading(0.0), heading(turn_deg)}); }

// ---- build_maneuvers ---------------------------------------------------------------------------

TEST(BuildManeuvers, KindByTurnAngleWithExactBearings) {
  struct Case {
    double turn_deg;
    int kind;
  };
  const std::vector<Case> cases = {
      {0.0, kNone},     {10.0, kNone},    {-20.0, kNone},   {-30.0, 4},        {30.0, 5},  {-45.0, 2},
      {45.0, 3},        {-90.0, 6},       {120.0, 7},       {170.0, 8},        {-170.0, 8}, {180.0, 8},
      {-60.0, 6},       {50.0, 3},        {-28.0, 4},       {160.0, 7},
      // One degree off each threshold (the drawing is good to about 0.1 degrees).
      {24.0, kNone},    {-26.0, 4},       {34.0, 5},        {-36.0, 2},        {54.0, 3},  {-56.0, 6},
      {164.0, 7},       {-166.0, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.turn_deg);
    const Built b = build(turn(c.turn_deg));
    ASSERT_EQ(junction_kind(b.maneuvers), c.kind);
    if (c.kind == kNone) continue;
    const ManeuverInstruction& m = b.maneuvers[0];
    // The first emitted maneuver gets id 1. Both bearings are compared exactly with the
    // independent computation, and a non-roundabout reports exit number 0.
    EXPECT_EQ(m.id(), 1u);
    EXPECT_EQ(m.bearing_in_deg(), expected_bearing(b.def.nodes[0], b.def.nodes[1]));
    EXPECT_EQ(m.bearing_out_deg(), expected_bearing(b.def.nodes[1], b.def.nodes[2]));
    EXPECT_EQ(m.roundabout_exit_number(), 0u);
  }
}

// The heading change is wrapped into the signed half circle before it is classified. For example,
// 300 to 10 is +70, a sharp right (7), not -290; and 10 to 300 is -70, a sharp left (6).
TEST(BuildManeuvers, TurnsAcrossNorth) {
  // Heading 350 then 20: 30 degrees to the right, not 330 to the left.
  EXPECT_EQ(junction_kind(build(route({heading(350.0), heading(20.0)})).maneuvers), 5);
  EXPECT_EQ(junction_kind(build(route({heading(20.0), heading(350.0)})).maneuvers), 4);
  EXPECT_EQ(junction_kind(build(route({heading(300.0), heading(10.0)})).maneuvers), 7);
  EXPECT_EQ(junction_kind(build(route({heading(10.0), heading(300.0)})).maneuvers), 6);
}

// Kind 9 (enter ramp) comes from entering a link from a road that is not a link, at either 10 or
// 45 degrees. Kind 10 (take exit) comes from leaving a link onto a road that is not a link. Link
// to link falls back to the turn angle, so 10 degrees gives nothing and 45 gives turn right.
TEST(BuildManeuvers, Ramps) {
  struct Case {
    std::string name;
    uint8_t in_class, out_class;
    double turn_deg;
    int kind;
  };
  const std::vector<Case> cases = {
      {"onto a link at 10 degrees", kPrimary, kMotorwayLink, 10.0, 9},
      {"onto a link at 45 degrees", kPrimary, kMotorwayLink, 45.0, 9},
      {"off a link onto a trunk", kMotorwayLink, kTrunk, 10.0, 10},
      {"off a link at -90 degrees", kTrunkLink, kResidential, -90.0, 10},
      {"link to link straight on", kMotorwayLink, kTrunkLink, 10.0, kNone},
      {"link to link at 45 degrees", kMotorwayLink, kTrunkLink, 45.0, 3},
      {"no class is no link", kNoClass, kPrimary, 10.0, kNone},
      {"plain roads straight on", kPrimary, kTrunk, 10.0, kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Drawing d = turn(c.turn_deg);
    d.legs[0].road_class = c.in_class;
    d.legs[1].road_class = c.out_class;
    EXPECT_EQ(junction_kind(build(d).maneuvers), c.kind);
  }
}

// Code 1 makes a roundabout entry (11) over both turns and ramps, but only in files of version 6
// or later. Code 3 gives Continue (1) where the angle alone gives nothing, and otherwise keeps the
// turn kind. Code 4 gives keep left or right (13/14) by the sign of the angle, even over a turn or
// a ramp. Codes 2, 5, 8, 9 and 255 act like no code.
TEST(BuildManeuvers, JunctionTypes) {
  struct Case {
    std::string name;
    uint8_t code;
    double turn_deg;
    int kind;
    uint32_t version = 7;
    bool ramp_on = false;
  };
  const std::vector<Case> cases = {
      {"roundabout straight on", 1, 10.0, 11},
      {"roundabout over a turn", 1, -45.0, 11},
      {"roundabout over a ramp", 1, 10.0, 11, 7, true},
      {"roundabout in a version 6 file", 1, 10.0, 11, 6},
      {"no junction types before version 6", 1, 10.0, kNone, 5},
      {"code 2 makes no candidate", 2, 10.0, kNone},
      {"code 3 straight on", 3, 10.0, 1},
      {"code 3 keeps the turn", 3, 30.0, 5},
      {"fork to the left", 4, -5.0, 13},
      {"fork to the right", 4, 5.0, 14},
      {"fork over a turn", 4, 45.0, 14},
      {"fork over a ramp", 4, -10.0, 13, 7, true},
      {"code 5", 5, 10.0, kNone},
      {"code 8", 8, 10.0, kNone},
      {"code 9", 9, 10.0, kNone},
      {"code 255", 255, 10.0, kNone},
      {"code 9 keeps the turn", 9, 45.0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Drawing d = turn(c.turn_deg);
    d.version = c.version;
    // The code is set on the junction node 1 only; the ends of the route get 0.
    d.junctions = {0, c.code, 0};
    if (c.ramp_on) d.legs[1].road_class = kMotorwayLink;
    EXPECT_EQ(junction_kind(build(d).maneuvers), c.kind);
  }
}

// A named road that goes on through a junction needs no instruction; a bend with only two
// neighbours always gets one.
TEST(BuildManeuvers, ContinuingRoad) {
  struct Case {
    std::string name;
    Side side;
    bool two_way;
    uint32_t in_name, out_name, in_ref, out_ref;
    int kind;
    // The optional fields follow the positional ones in each case row: junction code, turn angle,
    // then the out-edge's road class.
    uint8_t code = 0;
    double turn_deg = 45.0;
    uint8_t out_class = kResidential;
  };
  // Together the rows show the rule. The road continues when both edges share a nonzero name, or
  // when both share a nonzero ref; a missing name on one side still lets the refs match. It
  // applies only where the junction has a third neighbour, in either direction. Codes 1 and 2 are
  // never suppressed. Continue, forks and ramps are suppressed when the road continues, while a
  // ramp onto a differently named edge stays.
  const std::vector<Case> cases = {
      {"two neighbours, same name", Side::kNone, false, 1, 1, 0, 0, 3},
      {"two neighbours both ways, same name", Side::kNone, true, 1, 1, 1, 1, 3},
      {"side road out, same name", Side::kOut, false, 1, 1, 0, 0, kNone},
      {"side road in, same name", Side::kIn, false, 1, 1, 0, 0, kNone},
      {"everything both ways, same name", Side::kBoth, true, 1, 1, 0, 0, kNone},
      {"different names", Side::kOut, false, 1, 2, 0, 0, 3},
      {"different names, same ref", Side::kOut, false, 1, 2, 1, 1, kNone},
      {"different names, different refs", Side::kOut, false, 1, 2, 1, 2, 3},
      {"unnamed in-edge, same ref", Side::kOut, false, 0, 1, 2, 2, kNone},
      {"unnamed out-edge, same ref", Side::kOut, false, 1, 0, 2, 2, kNone},
      {"no names, no refs", Side::kOut, false, 0, 0, 0, 0, 3},
      {"no name on either is no match", Side::kOut, false, 0, 0, 1, 2, 3},
      {"code 2 is exempt", Side::kOut, false, 1, 1, 1, 1, 3, 2},
      {"roundabout is exempt", Side::kOut, false, 1, 1, 1, 1, 11, 1},
      {"code 3 is not exempt", Side::kOut, false, 1, 1, 0, 0, kNone, 3, 10.0},
      {"fork is not exempt", Side::kOut, false, 1, 1, 0, 0, kNone, 4, -5.0},
      {"bend of 30 degrees, two neighbours, same name", Side::kNone, false, 1, 1, 1, 1, 4, 0, -30.0},
      {"ramp is not exempt", Side::kIn, false, 2, 2, 0, 0, kNone, 0, 10.0, kMotorwayLink},
      {"ramp with another name", Side::kIn, false, 2, 1, 0, 0, 9, 0, 10.0, kMotorwayLink},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Drawing d = turn(c.turn_deg);
    d.side = c.side;
    d.two_way = c.two_way;
    d.junctions = {0, c.code, 0};
    d.legs[0].name = c.in_name;
    d.legs[1].name = c.out_name;
    d.legs[0].ref = c.in_ref;
    d.legs[1].ref = c.out_ref;
    d.legs[1].road_class = c.out_class;
    EXPECT_EQ(junction_kind(build(d).maneuvers), c.kind);
  }
}

// After an announced turn, a slight turn at the end of a short in-edge belongs to it.
TEST(BuildManeuvers, ShortSlightTurnAfterATurn) {
  struct Case {
    std::string name;
    double first_turn;
    float between_m;  // stored length of the edge between the two junctions
    double second_turn;
    std::vector<int> kinds;
    uint8_t first_code = 0;
    uint8_t first_out_class = kResidential;
  };
  // Only slight turns (30 degrees) are dropped, and only after turn, sharp, U-turn, ramp or
  // roundabout maneuvers; after slight, continue or keep maneuvers they stay. The in-edge limit
  // includes 25 m itself, so 25.1 m keeps the second maneuver, while a 40 degree turn is never
  // dropped.
  const std::vector<Case> cases = {
      {"slight left after turn left", -45.0, 20.0f, -30.0, {2}},
      {"slight right after turn left", -45.0, 20.0f, 30.0, {2}},
      {"turn right after turn left", -45.0, 20.0f, 40.0, {2, 3}},
      {"in-edge of exactly 25 m", -45.0, 25.0f, -30.0, {2}},
      {"in-edge of 25.1 m", -45.0, 25.1f, -30.0, {2, 4}},
      {"after a sharp turn", -90.0, 20.0f, 30.0, {6}},
      {"after a U-turn", 170.0, 20.0f, 30.0, {8}},
      {"after a slight turn", -30.0, 20.0f, -30.0, {4, 4}},
      {"after continue", 0.0, 20.0f, 30.0, {1, 5}, 3},
      {"after a ramp on", 10.0, 20.0f, 30.0, {9}, 0, kMotorwayLink},
      {"after a roundabout", 10.0, 20.0f, 30.0, {11}, 1},
      {"after keep left", -5.0, 20.0f, 30.0, {13, 5}, 4},
      {"after keep right", 5.0, 20.0f, -30.0, {14, 4}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The third heading adds the second turn to the first, so second_turn is the angle at the
    // second junction.
    Drawing d = route({heading(0.0), heading(c.first_turn), heading(c.first_turn + c.second_turn)});
    d.legs[1].length_m = c.between_m;
    // Both later legs get the same class. With a link class, the second junction is then link to
    // link and is judged by its angle rather than producing another ramp.
    d.legs[1].road_class = c.first_out_class;
    d.legs[2].road_class = c.first_out_class;
    d.junctions = {0, c.first_code, 0, 0};
    EXPECT_EQ(kinds(build(d).maneuvers), c.kinds);
  }
}

TEST(BuildManeuvers, SuppressedSlightTurnIsNotThePreviousManeuver) {
  // Turn left, then two short slight turns: the previous emitted kind stays "turn left".
  Drawing d = route({heading(0.0), heading(-45.0), heading(-75.0), heading(-105.0)});
  d.legs[1].length_m = 20.0f;
  d.legs[2].length_m = 20.0f;
  EXPECT_EQ(kinds(build(d).maneuvers), std::vector<int>({2}));
}

TEST(BuildManeuvers, ShortFirstInEdgeDoesNotSuppressASlightTurn) {
  // The only junction's in-edge is 10 m long, but no maneuver precedes it, so the slight right
  // stays.
  Drawing d = turn(30.0);
  d.legs[0].length_m = 10.0f;
  EXPECT_EQ(junction_kind(build(d).maneuvers), 5);
}

TEST(BuildManeuvers, IdsDistancesAndArrival) {
  // The headings give turn left at node 1, nothing at node 2 (straight on) and +90, a sharp right,
  // at node 3.
  Drawing d = route({heading(0.0), heading(-45.0), heading(-45.0), heading(45.0)});
  d.legs[0].length_m = 123.4f;
  d.legs[1].length_m = 56.7f;
  d.legs[2].length_m = 8000.5f;  // long-length table
  d.legs[3].length_m = 0.3f;
  const Built b = build(d);
  ASSERT_EQ(b.maneuvers.size(), 3u);
  // The expected values add the f32 lengths as doubles in route order, because the comparisons
  // below are exact.
  const double l0 = static_cast<double>(123.4f), l1 = static_cast<double>(56.7f);
  const double l2 = static_cast<double>(8000.5f), l3 = static_cast<double>(0.3f);

  EXPECT_EQ(b.maneuvers[0].id(), 1u);
  EXPECT_EQ(b.maneuvers[0].kind(), velor_router::MANEUVER_TURN_LEFT);
  EXPECT_EQ(b.maneuvers[0].distance_along_route_m(), l0);
  EXPECT_EQ(b.maneuvers[0].step_distance_m(), l0);

  EXPECT_EQ(b.maneuvers[1].id(), 2u);
  EXPECT_EQ(b.maneuvers[1].kind(), velor_router::MANEUVER_SHARP_RIGHT);
  // The distance along the route sums every stored length up to the junction. The step distance is
  // the stored length of the maneuver's own in-edge, l2, rather than l1 + l2.
  EXPECT_EQ(b.maneuvers[1].distance_along_route_m(), l0 + l1 + l2);
  EXPECT_EQ(b.maneuvers[1].step_distance_m(), l2);

  const ManeuverInstruction& arrive = b.maneuvers[2];
  EXPECT_EQ(arrive.id(), 3u);
  EXPECT_EQ(arrive.kind(), velor_router::MANEUVER_ARRIVE);
  EXPECT_EQ(arrive.distance_along_route_m(), l0 + l1 + l2 + l3);
  // Comparing serialized bytes shows the arrival sets only id, kind and distance; no bearings,
  // labels or lanes.
  ManeuverInstruction empty_arrival;
  empty_arrival.set_id(3);
  empty_arrival.set_kind(velor_router::MANEUVER_ARRIVE);
  empty_arrival.set_distance_along_route_m(l0 + l1 + l2 + l3);
  EXPECT_EQ(arrive.SerializeAsString(), empty_arrival.SerializeAsString()) << arrive.DebugString();
}

TEST(BuildManeuvers, ShortPaths) {
  // This graph has three nodes and the one-way edges 0->1 and 1->2, each with a stored length of
  // 200 m.
  const Drawing d = route({heading(0.0), heading(-90.0)});
  const GraphDef def = draw(d);
  auto graph = velor_testing::open_graph(def);
  ASSERT_TRUE(graph.ok()) << graph.error().alternate();

  // A path of fewer than two nodes gives no records at all, not even an arrival.
  EXPECT_TRUE(build_maneuvers(*graph, std::vector<uint32_t>{}).empty());
  EXPECT_TRUE(build_maneuvers(*graph, std::vector<uint32_t>{1}).empty());

  struct Case {
    std::string name;
    std::vector<uint32_t> nodes;
    std::vector<int> kinds;
    double arrival_m;
  };
  // Otherwise the walk stops at the first hop without an edge, and an arrival always follows at
  // the distance reached by then. For example, in 0, 1, 2, 0, 1 the sharp left at node 1 is kept,
  // and the missing edge from 2 to 0 ends the walk at 400 m.
  const std::vector<Case> cases = {
      {"one edge", {0, 1}, {}, 200.0},
      {"first node without out-edges", {2, 1}, {}, 0.0},
      {"first node not in the graph", {77, 0, 1}, {}, 0.0},
      {"no edge to the second node", {0, 2, 1}, {}, 0.0},
      {"missing out-edge ends the walk at the next hop", {0, 1, 0, 1}, {}, 200.0},
      {"missing in-edge after a maneuver", {0, 1, 2, 0, 1}, {6}, 400.0},
      {"node past the graph ends the walk", {0, 1, 2, 77}, {6}, 400.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto maneuvers = build_maneuvers(*graph, c.nodes);
    ASSERT_FALSE(maneuvers.empty());
    EXPECT_EQ(kinds(maneuvers), c.kinds);
    EXPECT_EQ(maneuvers.back().kind(), velor_router::MANEUVER_ARRIVE);
    // The arrival's id is one past the last maneuver's.
    EXPECT_EQ(maneuvers.back().id(), c.kinds.size() + 1);
    EXPECT_EQ(maneuvers.back().distance_along_route_m(), c.arrival_m);
  }
}

TEST(BuildManeuvers, HopEdgeIsTheFirstEdgeToTheNextNode) {
  // Two parallel edges from node 0 to node 1: the first in file order is the in-edge.
  Drawing d = turn(-90.0);
  GraphDef def = draw(d);
  // The copy is appended after the original, so the 150 m edge comes first in file order; the
  // arrival is then 150 + 200 = 350 m.
  EdgeDef second = def.edges[0];
  def.edges[0].length_m = 150.0f;
  second.length_m = 999.0f;
  def.edges.push_back(second);
  auto graph = velor_testing::open_graph(def);
  ASSERT_TRUE(graph.ok()) << graph.error().alternate();
  const auto maneuvers = build_maneuvers(*graph, std::vector<uint32_t>{0, 1, 2});
  ASSERT_EQ(maneuvers.size(), 2u);
  EXPECT_EQ(maneuvers[0].step_distance_m(), 150.0);
  EXPECT_EQ(maneuvers[1].distance_along_route_m(), 350.0);
}

TEST(BuildManeuvers, LabelsComeFromTheOutEdgeAndTheNode) {
  Drawing d = turn(-90.0);
  // The in-edge carries other label indices, so the checks below show that every label comes from
  // the out-edge, and the exit ref from the junction node 1.
  d.legs[0] = Leg{.heading_deg = 0.0, .name = 2, .ref = 2, .dest = 3, .dest_ref = 3, .lanes = 1};
  d.legs[1] = Leg{.heading_deg = -90.0, .name = 1, .ref = 1, .dest = 1, .dest_ref = 2, .lanes = 3};
  d.exit_ref_at = 1;
  const auto maneuvers = build(d).maneuvers;
  ASSERT_EQ(maneuvers.size(), 2u);
  const ManeuverInstruction& m = maneuvers[0];
  EXPECT_EQ(m.street_name(), "Main Street");
  EXPECT_EQ(m.road_ref(), "B 1");
  EXPECT_EQ(m.destination(), "Harbour");
  EXPECT_EQ(m.destination_ref(), "A 7 North");
  EXPECT_EQ(m.exit_ref(), "12a");
  EXPECT_EQ(m.lanes(), 3u);
}

TEST(BuildManeuvers, AbsentLabelsAreEmpty) {
  struct Case {
    std::string name;
    uint32_t version;
    uint32_t index;  // every label index of the out-edge and the node's exit ref
    std::string ref;
  };
  // Index 9 lies past every pool. In the version 6 case, index 1 still resolves the road ref to "B
  // 1", while the other labels stay empty and lanes read 0.
  const std::vector<Case> cases = {
      {"index 0", 7, 0, ""},
      {"index past the pools", 7, 9, ""},
      {"version 6 has refs only", 6, 1, "B 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Drawing d = turn(-90.0);
    d.version = c.version;
    d.legs[1] = Leg{.heading_deg = -90.0, .name = c.index, .ref = c.index, .dest = c.index, .dest_ref = c.index,
                    .lanes = 2};
    GraphDef def = draw(d);
    // The exit ref is set after drawing because draw only ever writes index 1.
    def.nodes[1].exit_ref_idx = c.index;
    auto graph = velor_testing::open_graph(def);
    ASSERT_TRUE(graph.ok()) << graph.error().alternate();
    const auto maneuvers = build_maneuvers(*graph, std::vector<uint32_t>{0, 1, 2});
    ASSERT_EQ(maneuvers.size(), 2u);
    const ManeuverInstruction& m = maneuvers[0];
    EXPECT_EQ(m.street_name(), "");
    EXPECT_EQ(m.road_ref(), c.ref);
    EXPECT_EQ(m.destination(), "");
    EXPECT_EQ(m.destination_ref(), "");
    EXPECT_EQ(m.exit_ref(), "");
    EXPECT_EQ(m.lanes(), c.version == 7 ? 2u : 0u);
  }
}

// A node without usable coordinates (damaged file) must not put NaN into the answer.
TEST(BuildManeuvers, NonFiniteCoordinatesGiveFiniteBearings) {
  Drawing d = turn(-90.0);
  d.junctions = {0, 1, 0};  // a roundabout: a maneuver whatever the angle
  GraphDef def = draw(d);
  // Node 2's latitude becomes NaN: the out-bearing is reported as 0 while the in-bearing stays
  // exact.
  def.nodes[2].lat = std::numeric_limits<float>::quiet_NaN();
  auto graph = velor_testing::open_graph(def);
  ASSERT_TRUE(graph.ok()) << graph.error().alternate();
  const auto maneuvers = build_maneuvers(*graph, std::vector<uint32_t>{0, 1, 2});
  ASSERT_EQ(maneuvers.size(), 2u);
  EXPECT_EQ(maneuvers[0].kind(), velor_router::MANEUVER_ROUNDABOUT_ENTER);
  EXPECT_EQ(maneuvers[0].bearing_in_deg(), expected_bearing(def.nodes[0], def.nodes[1]));
  EXPECT_EQ(maneuvers[0].bearing_out_deg(), 0.0f);
}

// ---- upcoming_window ---------------------------------------------------------------------------

ManeuverInstruction maneuver(uint32_t id, int kind, double distance_m) {
  ManeuverInstruction m;
  m.set_id(id);
  m.set_kind(static_cast<ManeuverKind>(kind));
  m.set_distance_along_route_m(distance_m);
  return m;
}

std::vector<uint32_t> ids(const std::vector<ManeuverInstruction>& maneuvers) {
  std::vector<uint32_t> out;
  for (const auto& m : maneuvers) out.push_back(m.id());
  return out;
}

TEST(UpcomingWindow, EmptyList) {
  const auto w = upcoming_window({}, 10, 0.0);
  EXPECT_TRUE(w.maneuvers.empty());
  EXPECT_EQ(w.instruction, "");
  // An empty list gives an empty window, empty text, next id 0 and distance 0.
  EXPECT_EQ(w.next_id, 0u);
  EXPECT_EQ(w.distance_to_next_m, 0.0);
}

TEST(UpcomingWindow, RoundsTheDistanceToTheNextManeuver) {
  struct Case {
    double travelled_m;
    double maneuver_at_m;
    double distance_m;
  };
  // The rows show the rounding: under 100 m to the nearest 10, from 100 m up to the nearest 100,
  // with halves going up. For example, 1234 - 1000 = 234 rounds to 200, 45 rounds to 50 and 150 to
  // 200. A negative travelled distance is not clamped: 10 - (-50) = 60. Any non-finite input gives
  // 0.
  const std::vector<Case> cases = {
      {0.0, 44.0, 40.0},    {0.0, 45.0, 50.0},     {0.0, 149.0, 100.0},  {0.0, 150.0, 200.0},
      {0.0, 250.0, 300.0},  {0.0, 1234.0, 1200.0}, {0.0, 4.9, 0.0},      {0.0, 5.0, 10.0},
      {0.0, 95.0, 100.0},   {0.0, 99.9, 100.0},    {0.0, 100.0, 100.0},  {1000.0, 1234.0, 200.0},
      {-50.0, 10.0, 60.0},  {0.0, kInf, 0.0},      {-kInf, 10.0, 0.0},   {kNaN, 10.0, 0.0},
      {0.0, kNaN, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.travelled_m << " to " << c.maneuver_at_m);
    const std::vector<ManeuverInstruction> list = {maneuver(1, 2, c.maneuver_at_m)};
    EXPECT_EQ(upcoming_window(list, 10, c.travelled_m).distance_to_next_m, c.distance_m);
  }
}

TEST(UpcomingWindow, NextManeuverAndWindow) {
  const std::vector<ManeuverInstruction> list = {maneuver(1, 2, 1234.0), maneuver(2, 3, 5000.0),
                                                 maneuver(3, 15, 5000.0)};
  struct Case {
    std::string name;
    double travelled_m;
    size_t count;
    uint32_t next_id;
    double distance_m;
    std::vector<uint32_t> window;
  };
  // The next maneuver is the first one strictly ahead; one exactly at the travelled distance
  // counts as behind. When none is ahead, the last record is next, at distance 0. The window
  // starts at the next maneuver, holds up to count records and always includes that one, even for
  // count 0.
  const std::vector<Case> cases = {
      {"start", 0.0, 10, 1, 1200.0, {1, 2, 3}},
      {"count 2", 0.0, 2, 1, 1200.0, {1, 2}},
      {"count 0 still shows the next one", 0.0, 0, 1, 1200.0, {1}},
      {"at a maneuver it is behind", 1234.0, 10, 2, 3800.0, {2, 3}},
      {"past the last one", 6000.0, 10, 3, 0.0, {3}},
      {"at the arrival", 5000.0, 10, 3, 0.0, {3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto w = upcoming_window(list, c.count, c.travelled_m);
    EXPECT_EQ(w.next_id, c.next_id);
    EXPECT_EQ(w.distance_to_next_m, c.distance_m);
    EXPECT_EQ(ids(w.maneuvers), c.window);
  }
  EXPECT_EQ(upcoming_window(list, 10, 6000.0).instruction, "Arrive at destination");
}

TEST(UpcomingWindow, KindLabels) {
  // Kinds 0, 1 and 12, and anything outside 0 to 15, read "Continue"; 15 is the arrival.
  const std::vector<std::pair<int, std::string>> cases = {
      {0, "Continue"},          {1, "Continue"},         {2, "Turn left"},        {3, "Turn right"},
      {4, "Slight left"},       {5, "Slight right"},     {6, "Sharp left"},       {7, "Sharp right"},
      {8, "U-turn"},            {9, "Enter ramp"},       {10, "Take exit"},       {11, "Enter roundabout"},
      {12, "Continue"},         {13, "Keep left"},       {14, "Keep right"},      {15, "Arrive at destination"},
      {16, "Continue"},         {99, "Continue"},        {-1, "Continue"},
  };
  for (const auto& [kind, text] : cases) {
    SCOPED_TRACE(kind);
    const std::vector<ManeuverInstruction> list = {maneuver(1, kind, 100.0)};
    EXPECT_EQ(upcoming_window(list, 10, 0.0).instruction, text);
  }
}

TEST(UpcomingWindow, InstructionTextTakesTheFirstLabelThatIsSet) {
  struct Case {
    std::string street, ref, exit, dest_ref, dest;
    std::string text;
  };
  // The priority is street ("onto X"), then road ref ("(X)"), exit ref (appended bare),
  // destination ref ("(X)") and last destination ("toward X"). Only the first label that is set is
  // used.
  const std::vector<Case> cases = {
      {"Main Street", "B 1", "12a", "A 7", "Harbour", "Turn left onto Main Street"},
      {"", "B 1", "12a", "A 7", "Harbour", "Turn left (B 1)"},
      {"", "", "12a", "A 7", "Harbour", "Turn left 12a"},
      {"", "", "", "A 7", "Harbour", "Turn left (A 7)"},
      {"", "", "", "", "Harbour", "Turn left toward Harbour"},
      {"", "B 1", "", "", "Harbour", "Turn left (B 1)"},
      {"", "", "", "", "", "Turn left"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ManeuverInstruction m = maneuver(1, 2, 100.0);
    m.set_street_name(c.street);
    m.set_road_ref(c.ref);
    m.set_exit_ref(c.exit);
    m.set_destination_ref(c.dest_ref);
    m.set_destination(c.dest);
    EXPECT_EQ(upcoming_window(std::vector<ManeuverInstruction>{m}, 10, 0.0).instruction, c.text);
  }
}

TEST(UpcomingWindow, OverBuiltManeuvers) {
  // The headings 0, -45 and 0 give turn left, then turn right at +45. The out-edge's destination
  // index 1 supplies "Harbour", and 1234 m rounds to 1200.
  Drawing d = route({heading(0.0), heading(-45.0), heading(0.0)});
  d.legs[0].length_m = 1234.0f;
  d.legs[1] = Leg{.heading_deg = -45.0, .length_m = 3766.0f, .dest = 1};
  const auto maneuvers = build(d).maneuvers;
  ASSERT_EQ(kinds(maneuvers), std::vector<int>({2, 3}));
  const auto w = upcoming_window(maneuvers, 10, 0.0);
  EXPECT_EQ(w.instruction, "Turn left toward Harbour");
  EXPECT_EQ(w.distance_to_next_m, 1200.0);
  EXPECT_EQ(ids(w.maneuvers), std::vector<uint32_t>({1, 2, 3}));
}

}  // namespace

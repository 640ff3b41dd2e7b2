#include "velor_router/maneuver.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>

#include "spine_overlay/path.hpp"
#include "zephrun_routing/geo.hpp"

namespace velor_router::maneuver {
namespace {

using zephrun_routing::graph::Edge;
using zephrun_routing::graph::MappedGraph;

// Kind codes as in ManeuverKind. 12 has no name there but is a kind of its own for the
// short-turn rule and reads "Continue".
constexpr int kContinue = 1;
constexpr int kTurnLeft = 2;
constexpr int kTurnRight = 3;
constexpr int kSlightLeft = 4;
constexpr int kSlightRight = 5;
constexpr int kSharpLeft = 6;
constexpr int kSharpRight = 7;
constexpr int kUTurn = 8;
constexpr int kRampOn = 9;
constexpr int kRampOff = 10;
constexpr int kRoundaboutEnter = 11;
constexpr int kKeepLeft = 13;
constexpr int kKeepRight = 14;
constexpr int kArrive = 15;

// Junction type codes of a node (0 in files before version 6). Other codes have no effect here.
constexpr uint8_t kJunctionRoundabout = 1;       // roundabout entry: always a maneuver, never suppressed
constexpr uint8_t kJunctionNoSuppression = 2;    // the continuing-road test is not made
constexpr uint8_t kJunctionAlwaysCandidate = 3;  // always a candidate
constexpr uint8_t kJunctionFork = 4;             // keep left / keep right, always a candidate

// An in-edge up to this long (metres) is too short to announce a slight turn right after a turn.
constexpr float kShortInEdgeM = 25.0f;

// Initial bearing of the hop, degrees in [0, 360), kept as f32 like the message field. A node
// with non-finite coordinates (a damaged graph) gives a NaN bearing, which must not reach an
// answer: such a hop counts as heading north.
float hop_bearing_deg(const MappedGraph& graph, uint32_t from, uint32_t to) {
  const auto [lat1, lon1] = graph.node_lat_lon(from);
  const auto [lat2, lon2] = graph.node_lat_lon(to);
  const float bearing = static_cast<float>(zephrun_routing::geo::initial_bearing_deg(
      static_cast<double>(lat1), static_cast<double>(lon1), static_cast<double>(lat2), static_cast<double>(lon2)));
  return std::isfinite(bearing) ? bearing : 0.0f;
}

struct Turn {
  float absolute_deg;  // 0..180
  float signed_deg;    // -180..180, negative to the left
  bool left() const { return signed_deg < 0.0f; }
};

Turn turn_between(float bearing_in, float bearing_out) {
  float a = std::fmod(std::fabs(bearing_in - bearing_out), 360.0f);
  if (a > 180.0f) a = 360.0f - a;
  // fmod keeps the dividend's sign, so s starts in (-360, 360).
  float s = std::fmod(bearing_out - bearing_in, 360.0f);
  if (s > 180.0f) s -= 360.0f;
  if (s < -180.0f) s += 360.0f;
  return {a, s};
}

int kind_by_angle(Turn turn) {
  const float a = turn.absolute_deg;
  if (a >= 165.0f) return kUTurn;
  if (a < 25.0f) return kContinue;
  if (a >= 55.0f) return turn.left() ? kSharpLeft : kSharpRight;
  if (a >= 35.0f) return turn.left() ? kTurnLeft : kTurnRight;
  return turn.left() ? kSlightLeft : kSlightRight;
}

bool is_link(const Edge& edge) {
  return edge.highway && edge.highway->size() > 4 && edge.highway->ends_with("_link");
}

// What is known about the node between an in-edge and an out-edge of the path.
struct Junction {
  uint32_t node;
  const Edge& in;
  const Edge& out;
  uint8_t code;
  Turn turn;
  bool one_link;  // exactly one of the two edges is a link
};

int junction_kind(const Junction& j) {
  int kind = kind_by_angle(j.turn);
  if (j.one_link) kind = is_link(j.in) ? kRampOff : kRampOn;
  if (j.code == kJunctionFork) kind = j.turn.left() ? kKeepLeft : kKeepRight;
  if (j.code == kJunctionRoundabout) kind = kRoundaboutEnter;
  return kind;
}

bool is_candidate(const Junction& j) {
  return j.turn.absolute_deg >= 25.0f || j.one_link || j.code == kJunctionRoundabout ||
         j.code == kJunctionAlwaysCandidate || j.code == kJunctionFork;
}

// A slight turn right after an announced turn, on a short in-edge, is part of that turn.
bool is_short_slight_turn(int kind, const Edge& in, std::optional<int> previous_kind) {
  if (!previous_kind || (kind != kSlightLeft && kind != kSlightRight)) return false;
  if (!(in.length_m <= kShortInEdgeM)) return false;
  const int p = *previous_kind;
  return p == kTurnLeft || p == kTurnRight || (p >= kSharpLeft && p <= 12);
}

// Whether at least three distinct nodes are adjacent to `node` (targets of its out-edges and
// sources of its in-edges). Stops at the third, so nothing is allocated.
bool has_three_neighbours(const MappedGraph& graph, uint32_t node) {
  std::array<uint32_t, 3> seen{};
  size_t count = 0;
  auto add = [&](uint32_t v) {
    if (std::find(seen.begin(), seen.begin() + count, v) == seen.begin() + count) seen[count++] = v;
    return count == seen.size();
  };
  const auto range = graph.out_edge_range(node);
  for (uint32_t idx = range.begin; idx < range.end; ++idx)
    if (add(graph.edge_target(idx))) return true;
  const auto row = graph.in_edges(node);
  for (uint32_t i = 0; i < row.size(); ++i)
    if (add(row[i].source)) return true;
  return false;
}

// Driving on along the same road (same street name, else same ref) through a real junction needs
// no instruction. Roundabouts and junctions of code 2 are always announced.
bool continues_same_road(const MappedGraph& graph, const Junction& j) {
  if (j.code == kJunctionRoundabout || j.code == kJunctionNoSuppression) return false;
  const bool same_name = j.in.name_idx != 0 && j.in.name_idx == j.out.name_idx;
  const bool same_ref = j.in.ref_idx != 0 && j.in.ref_idx == j.out.ref_idx;
  if (!same_name && !same_ref) return false;
  return has_three_neighbours(graph, j.node);
}

std::string label(std::optional<std::string_view> text) { return text ? std::string(*text) : std::string(); }

ManeuverInstruction instruction(const MappedGraph& graph, const Junction& j, uint32_t id, int kind, double distance_m,
                                float bearing_in, float bearing_out) {
  ManeuverInstruction m;
  m.set_id(id);
  m.set_kind(static_cast<ManeuverKind>(kind));
  m.set_distance_along_route_m(distance_m);
  m.set_step_distance_m(static_cast<double>(j.in.length_m));
  m.set_street_name(label(graph.name_label_utf8(j.out.name_idx)));
  m.set_road_ref(label(graph.ref_label_utf8(j.out.ref_idx)));
  // Destinations and destination refs share one pool.
  m.set_destination(label(graph.dest_ref_label_utf8(j.out.dest_idx)));
  m.set_destination_ref(label(graph.dest_ref_label_utf8(j.out.dest_ref_idx)));
  m.set_exit_ref(label(graph.node_exit_ref_label_utf8(j.node)));
  m.set_lanes(j.out.lanes);
  m.set_bearing_in_deg(bearing_in);
  m.set_bearing_out_deg(bearing_out);
  m.set_roundabout_exit_number(0);
  return m;
}

ManeuverInstruction arrival(uint32_t id, double distance_m) {
  ManeuverInstruction m;
  m.set_id(id);
  m.set_kind(static_cast<ManeuverKind>(kArrive));
  m.set_distance_along_route_m(distance_m);
  return m;
}

std::string_view kind_label(int kind) {
  switch (kind) {
    case kTurnLeft: return "Turn left";
    case kTurnRight: return "Turn right";
    case kSlightLeft: return "Slight left";
    case kSlightRight: return "Slight right";
    case kSharpLeft: return "Sharp left";
    case kSharpRight: return "Sharp right";
    case kUTurn: return "U-turn";
    case kRampOn: return "Enter ramp";
    case kRampOff: return "Take exit";
    case kRoundaboutEnter: return "Enter roundabout";
    case kKeepLeft: return "Keep left";
    case kKeepRight: return "Keep right";
    case kArrive: return "Arrive at destination";
    default: return "Continue";
  }
}

// The kind's label and the first label of the maneuver that is set, by priority.
std::string instruction_text(const ManeuverInstruction& m) {
  std::string text(kind_label(static_cast<int>(m.kind())));
  if (!m.street_name().empty()) return text + " onto " + m.street_name();
  if (!m.road_ref().empty()) return text + " (" + m.road_ref() + ")";
  if (!m.exit_ref().empty()) return text + " " + m.exit_ref();
  if (!m.destination_ref().empty()) return text + " (" + m.destination_ref() + ")";
  if (!m.destination().empty()) return text + " toward " + m.destination();
  return text;
}

// Metres to the next maneuver as announced: to 10 m below 100 m, else to 100 m, halves away
// from zero.
double announced_distance_m(double remaining_m) {
  if (remaining_m == 0.0 || std::isinf(remaining_m)) return 0.0;
  const double unit = remaining_m < 100.0 ? 10.0 : 100.0;
  return std::round(remaining_m / unit) * unit;
}

}  // namespace

std::vector<ManeuverInstruction> build_maneuvers(const MappedGraph& graph, std::span<const uint32_t> nodes) {
  using spine_overlay::path::hop_edge;
  std::vector<ManeuverInstruction> out;
  if (nodes.size() < 2) return out;

  double distance_m = 0.0;  // along the path up to the current node
  uint32_t next_id = 1;
  std::optional<int> previous_kind;  // of the last emitted maneuver
  for (size_t i = 1; i < nodes.size(); ++i) {
    const auto in_idx = hop_edge(graph, nodes[i - 1], nodes[i]);
    if (!in_idx) break;  // the path leaves the graph: it ends here
    const Edge in = graph.edge(*in_idx);
    distance_m += static_cast<double>(in.length_m);
    if (i + 1 == nodes.size()) break;
    const auto out_idx = hop_edge(graph, nodes[i], nodes[i + 1]);
    if (!out_idx) continue;
    const Edge out_edge = graph.edge(*out_idx);

    const float bearing_in = hop_bearing_deg(graph, nodes[i - 1], nodes[i]);
    const float bearing_out = hop_bearing_deg(graph, nodes[i], nodes[i + 1]);
    const Junction j{nodes[i], in, out_edge, graph.node_junction_type(nodes[i]), turn_between(bearing_in, bearing_out),
                     is_link(in) != is_link(out_edge)};
    const int kind = junction_kind(j);
    if (!is_candidate(j)) continue;
    if (is_short_slight_turn(kind, in, previous_kind)) continue;
    if (continues_same_road(graph, j)) continue;

    out.push_back(instruction(graph, j, next_id, kind, distance_m, bearing_in, bearing_out));
    if (next_id < std::numeric_limits<uint32_t>::max()) ++next_id;
    previous_kind = kind;
  }
  out.push_back(arrival(next_id, distance_m));
  return out;
}

UpcomingWindow upcoming_window(std::span<const ManeuverInstruction> maneuvers, size_t count, double travelled_m) {
  UpcomingWindow window;
  if (maneuvers.empty()) return window;

  // The first maneuver still ahead, else the last one (the arrival).
  size_t next = maneuvers.size() - 1;
  for (size_t i = 0; i < maneuvers.size(); ++i) {
    if (maneuvers[i].distance_along_route_m() > travelled_m) {
      next = i;
      break;
    }
  }
  const ManeuverInstruction& m = maneuvers[next];
  // fmax lets a NaN (a client's route, a NaN position) lose: the distance is then 0.
  window.distance_to_next_m = announced_distance_m(std::fmax(m.distance_along_route_m() - travelled_m, 0.0));
  window.instruction = instruction_text(m);
  window.next_id = m.id();
  const size_t take = std::max<size_t>(1, std::min(count, maneuvers.size() - next));
  window.maneuvers.assign(maneuvers.begin() + static_cast<std::ptrdiff_t>(next),
                          maneuvers.begin() + static_cast<std::ptrdiff_t>(next + take));
  return window;
}

}  // namespace velor_router::maneuver

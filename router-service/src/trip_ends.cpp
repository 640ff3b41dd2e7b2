/*
 * Builds readable warnings about where a planned route starts, passes its via points and ends,
 * compared with the coordinates the request asked for. trip_end_warnings pairs each request point
 * with the route node that serves it and passes both to warning_for. warning_for reports either
 * that the point was moved off private roads or, when the straight-line gap to the node exceeds
 * kFarFromRoadM, that it lies far from any road. distance_text formats the gap for both kinds of
 * message.
 */
#include "velor_router/trip_ends.hpp"

#include <optional>

#include <fmt/format.h>

#include "charge_planning.hpp"
#include "zephrun_routing/geo.hpp"

namespace velor_router::grpc_service {
namespace {

// How one of the request's points is named, and what the route does there.
struct PointWords {
  std::string name;     // "The start", "Via point 'X'", "The destination"
  // verb fills the far-from-road message and verb_at fills the moved message, so each sentence
  // reads correctly before its place or distance.
  const char* verb;     // "starts", "passes", "ends"
  const char* verb_at;  // "starts at", "passes", "ends at"
};

// d is the haversine distance in metres from the requested coordinates to the node's coordinates.
// A moved point always warns whatever d is; an unmoved one warns only beyond kFarFromRoadM.
std::optional<std::string> warning_for(const zephrun_routing::graph::MappedGraph& graph, const PointWords& words,
                                       double lat, double lon, uint32_t node, bool moved) {
  const auto [node_lat, node_lon] = graph.node_lat_lon(node);
  const double d = zephrun_routing::geo::haversine_m(lat, lon, static_cast<double>(node_lat),
                                                     static_cast<double>(node_lon));
  if (moved) {
    return fmt::format("{} is on private roads; the route {} the nearest public road, {} away", words.name,
                       words.verb_at, distance_text(d));
  }
  // Written as a negated comparison so that a NaN distance also gives no warning.
  if (!(d > kFarFromRoadM)) return std::nullopt;
  return fmt::format("{} is {} from the nearest road; the route {} there", words.name, distance_text(d), words.verb);
}

}  // namespace

std::string distance_text(double distance_m) {
  // The cut-off is 999.5 so that nothing prints as "1000 m": 999.4 gives "999 m", 999.6 gives "1.0
  // km" and 1549 gives "1.5 km".
  if (distance_m < 999.5) return fmt::format("{:.0f} m", distance_m);
  return fmt::format("{:.1f} km", distance_m / 1000.0);
}

std::vector<std::string> trip_end_warnings(const zephrun_routing::graph::MappedGraph& graph,
                                           const velor_router::PlanRouteRequest& request, const MultiLegRoute& route) {
  std::vector<std::string> out;
  const std::vector<uint32_t>& nodes = route.route.nodes;
  const size_t vias = static_cast<size_t>(request.waypoints_size());
  // The route needs one leg end per via point plus one for the destination, and one moved flag per
  // point including start and destination. With 2 vias that is 3 leg ends and 4 flags; any
  // mismatch, or an empty route, yields no warnings instead of indexing out of range.
  if (nodes.empty() || route.leg_end_indices.size() != vias + 1 || route.point_moved.size() != vias + 2) return out;
  auto add = [&](const PointWords& words, double lat, double lon, uint32_t node, bool moved) {
    if (auto w = warning_for(graph, words, lat, lon, node, moved)) out.push_back(std::move(*w));
  };
  const auto& start = request.current_position();
  add({"The start", "starts", "starts at"}, start.latitude(), start.longitude(), nodes.front(), route.point_moved[0]);
  for (size_t j = 0; j < vias; ++j) {
    const velor_router::PlanRouteWaypoint& w = request.waypoints(static_cast<int>(j));
    // Charger waypoints get no warning.
    if (is_charger_waypoint(w)) continue;
    // Entry j is the node index where leg j ends, which is where the route reaches via point j; an
    // index past the node list is skipped.
    const size_t at = route.leg_end_indices[j];
    if (at >= nodes.size()) continue;
    add({fmt::format("Via point '{}'", w.label()), "passes", "passes"}, w.latitude(), w.longitude(), nodes[at],
        route.point_moved[j + 1]);
  }
  const auto& end = request.destination();
  // The destination is served by the last node, and its flag sits after all via flags at vias + 1.
  add({"The destination", "ends", "ends at"}, end.latitude(), end.longitude(), nodes.back(),
      route.point_moved[vias + 1]);
  return out;
}

}  // namespace velor_router::grpc_service

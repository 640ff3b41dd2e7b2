/*
 * Finds graph nodes that lie outside the public component yet close to it ("pockets"), builds plan
 * requests that start or end in them, and judges how a plan answer treats such an end.
 * pocket_nodes keeps a non-public node only if it is routable, has a public node within
 * max_public_m, and is what global snapping returns at its own position. pocket_trips shuffles the
 * pockets with the seed and pairs each with a public node 1 to 10 km away. It emits an "into" trip
 * and an "out of" trip per pair until count is reached. judge measures how far the answer's
 * pocket-side end lies from the pocket node and checks that the pocket warning matches that
 * distance.
 */
#include "velor_testing/plan_pockets.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <random>

#include "spine_overlay/snapping.hpp"
#include "velor_router/spine_plan.hpp"
#include "velor_router/trip_ends.hpp"
#include "zephrun_routing/geo.hpp"

namespace velor_testing::plan_pockets {

namespace {

using zephrun_routing::graph::MappedGraph;

// Bounds the great-circle distance from a pocket to its other end. Up to kOtherEndDraws random
// public nodes are tried before the pocket is skipped.
constexpr double kMinOtherEndM = 1000.0;
constexpr double kMaxOtherEndM = 10000.0;
constexpr int kOtherEndDraws = 200;

// Returns the node's stored coordinates widened to double, for the haversine and request setters
// below.
std::pair<double, double> position(const MappedGraph& graph, uint32_t node) {
  const auto [lat, lon] = graph.node_lat_lon(node);
  return {static_cast<double>(lat), static_cast<double>(lon)};
}

}  // namespace

std::vector<uint32_t> pocket_nodes(const MappedGraph& graph, double max_public_m) {
  std::vector<uint32_t> out;
  for (uint32_t v = 0; v < graph.node_count(); ++v) {
    // Nodes already in the public component are not pockets, and nodes snapping would never route
    // to cannot be a trip end.
    if (graph.in_public_component(v) || !spine_overlay::is_routable_node(graph, v)) continue;
    const auto [lat, lon] = position(graph, v);
    // The predicate restricts the nearest-node search to public nodes, so only pockets within
    // max_public_m of a public road are kept.
    if (!graph.find_nearest(lat, lon, max_public_m, [&graph](uint32_t n) { return graph.in_public_component(n); }))
      continue;
    // A request placed at v must snap back to v itself. If another routable node won the snap at
    // v's position, a trip aimed at v would not start or end in this pocket.
    if (spine_overlay::snap_global_routable(graph, lat, lon, velor_router::spine_plan::kSnapRadiusM) != v) continue;
    out.push_back(v);
  }
  return out;
}

std::vector<PocketTrip> pocket_trips(const MappedGraph& graph, const std::vector<uint32_t>& pockets, size_t count,
                                     uint64_t seed) {
  // Public nodes are gathered once per call. With none, no other end can be drawn and the result
  // stays empty.
  std::vector<uint32_t> publics;
  for (uint32_t v = 0; v < graph.node_count(); ++v)
    if (graph.in_public_component(v)) publics.push_back(v);
  std::vector<PocketTrip> out;
  if (publics.empty()) return out;
  // The same seed gives the same shuffle and the same draws, so a run can be repeated. The
  // caller's pockets vector is copied, never reordered.
  std::mt19937_64 rng(seed);
  std::vector<uint32_t> order = pockets;
  std::shuffle(order.begin(), order.end(), rng);
  // The range 0..size-1 is valid only because publics was checked to be non-empty above.
  std::uniform_int_distribution<size_t> pick(0, publics.size() - 1);
  for (uint32_t pocket : order) {
    // Each pocket adds up to two trips. With an odd count, the last pocket contributes only its
    // "into" trip, because of the check inside the inner loop.
    if (out.size() >= count) break;
    const auto [lat, lon] = position(graph, pocket);
    std::optional<uint32_t> other;
    // Rejection sampling over public nodes: a draw landing 500 m or 12 km away is discarded and
    // another one tried. The loop stops at the first draw within 1 to 10 km.
    for (int i = 0; i < kOtherEndDraws && !other; ++i) {
      const uint32_t candidate = publics[pick(rng)];
      const auto [c_lat, c_lon] = position(graph, candidate);
      const double d = zephrun_routing::geo::haversine_m(lat, lon, c_lat, c_lon);
      if (d >= kMinOtherEndM && d <= kMaxOtherEndM) other = candidate;
    }
    // A pocket for which no draw fell in range gives no trip at all.
    if (!other) continue;
    const auto [o_lat, o_lon] = position(graph, *other);
    // into=true drives from the other end to the pocket; into=false drives from the pocket to the
    // other end.
    for (bool into : {true, false}) {
      if (out.size() >= count) break;
      PocketTrip trip;
      trip.pocket = pocket;
      trip.into = into;
      velor_router::PlanRouteRequest& r = trip.request;
      r.mutable_current_position()->set_latitude(into ? o_lat : lat);
      r.mutable_current_position()->set_longitude(into ? o_lon : lon);
      r.mutable_destination()->set_latitude(into ? lat : o_lat);
      r.mutable_destination()->set_longitude(into ? lon : o_lon);
      r.mutable_destination()->set_label("Pocket trip");
      // Every pocket trip starts at the same 80 % charge, so only the pocket handling varies
      // between trips.
      r.set_initial_soc_percent(80.0);
      out.push_back(std::move(trip));
    }
  }
  return out;
}

PocketOutcome judge(const MappedGraph& graph, const PocketTrip& trip, const velor_router::PlanRouteResponse& answer) {
  PocketOutcome out;
  // A failed answer is reported with its message and not judged further.
  if (!answer.success()) {
    out.problem = fmt::format("failed: {}", answer.message());
    return out;
  }
  if (answer.route_polyline_size() == 0) {
    out.problem = "no route";
    return out;
  }
  // For an "into" trip the pocket is the destination, so the route's last point is compared;
  // otherwise its first point is.
  const auto& point = trip.into ? answer.route_polyline(answer.route_polyline_size() - 1) : answer.route_polyline(0);
  const auto [lat, lon] = position(graph, trip.pocket);
  const double d = zephrun_routing::geo::haversine_m(lat, lon, point.latitude(), point.longitude());
  // Only warnings that begin with this word plus a space count as being about the pocket end.
  const std::string who = trip.into ? "The destination" : "The start";
  const std::string said = fmt::format("{} is on private roads;", who);
  std::vector<std::string> about;
  for (const std::string& w : answer.warnings())
    if (w.starts_with(who + " ")) about.push_back(w);
  // moved is false only when the route end lies exactly at the pocket node's coordinates.
  out.moved = d > 0.0;
  if (!out.moved) {
    // If the route reaches the pocket node, any warning about that end is a problem; only the
    // first one is quoted.
    if (!about.empty()) out.problem = fmt::format("the route reaches the pocket node, yet warns \"{}\"", about.front());
    return out;
  }
  // The expected text embeds distance_text(d) of the measured gap, so the warning must state the
  // same distance the route actually shows.
  const std::string expected =
      fmt::format("{} is on private roads; the route {} the nearest public road, {} away", who,
                  trip.into ? "ends at" : "starts at", velor_router::grpc_service::distance_text(d));
  // Exactly one matching warning, equal to the expected text, passes. Zero warnings or several
  // warnings are reported, with "none" written when the list is empty.
  if (about.size() != 1 || about.front() != expected)
    out.problem = fmt::format("the route {} {:.0f} m from the pocket node; expected the one warning \"{}\", got {}",
                              trip.into ? "ends" : "starts", d, expected,
                              about.empty() ? std::string("none") : fmt::format("\"{}\"", fmt::join(about, "\", \"")));
  return out;
}

}  // namespace velor_testing::plan_pockets

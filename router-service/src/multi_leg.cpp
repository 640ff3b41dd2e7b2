#include "velor_router/multi_leg.hpp"

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "spine_overlay/path.hpp"
#include "spine_overlay/stitch.hpp"
#include "zephrun_routing/log.hpp"

namespace velor_router::grpc_service {

using spine_plan::DistanceRouteResult;
using zephrun_routing::Error;
using zephrun_routing::Result;
using zephrun_routing::graph::MappedGraph;

void append_osm(std::vector<int64_t>& list, std::span<const int64_t> piece) {
  spine_overlay::append_at_junction(list, piece);
}

void append_path(std::vector<uint32_t>& list, std::span<const uint32_t> piece) {
  spine_overlay::append_at_junction(list, piece);
}

namespace {

spdlog::logger& logger() {
  static spdlog::logger& l = zephrun_routing::log::get("velor_router::grpc_service");
  return l;
}

// Whether an end of the path is the node its point asked for.
std::string_view hint_tag(const std::optional<uint32_t>& hint, uint32_t path_node) {
  if (!hint) return "(no hint)";
  return *hint == path_node ? "\u2713match" : "\u2717MISMATCH";
}

void log_leg(size_t index, const RoutePoint& from, const RoutePoint& to, const DistanceRouteResult& leg) {
  logger().info("  leg {}: ({:.4f},{:.4f})[node={}]\u2192({:.4f},{:.4f})[node={}] = {:.1f} km, {:.0f} Wh, {:.0f}s",
                index, from.latitude, from.longitude, node_hint_text(from.node_hint), to.latitude, to.longitude,
                node_hint_text(to.node_hint), leg.distance_m / 1000.0, leg.energy_wh, leg.time_s);
}

// `nodes` is not empty. Coordinates are the graph's (f32, widened).
void log_path(const MappedGraph& graph, const RoutePoint& from, const RoutePoint& to,
              std::span<const uint32_t> nodes) {
  const uint32_t first = nodes.front();
  const uint32_t last = nodes.back();
  const auto [first_lat, first_lon] = graph.node_lat_lon(first);
  const auto [last_lat, last_lon] = graph.node_lat_lon(last);
  logger().info("    path: {} nodes, first={} ({:.5f},{:.5f}) {}, last={} ({:.5f},{:.5f}) {}", nodes.size(), first,
                static_cast<double>(first_lat), static_cast<double>(first_lon), hint_tag(from.node_hint, first), last,
                static_cast<double>(last_lat), static_cast<double>(last_lon), hint_tag(to.node_hint, last));
}

// Joins one leg onto the route. The sums are the legs' own values, not measured again on the
// joined path (a junction node standing once changes none of them).
void add_leg(MultiLegRoute& out, const DistanceRouteResult& leg) {
  append_osm(out.route.osm_ids, leg.osm_ids);
  append_path(out.route.nodes, leg.nodes);
  out.route.distance_m += leg.distance_m;
  out.route.cost += leg.cost;
  out.route.energy_wh += leg.energy_wh;
  out.route.time_s += leg.time_s;
  out.leg_end_distances_m.push_back(out.route.distance_m);
  out.leg_end_indices.push_back(out.route.nodes.empty() ? 0 : out.route.nodes.size() - 1);
}

// Where `leg` joins the route so far at a via and its first turn there is forbidden by the
// graph's turn restrictions, routes it once more between the same two nodes, entering the via from
// the node the route arrives from; the new route replaces the leg when there is one. Legs whose
// first turn is allowed stay as they are.
void obey_restrictions_at_via(LegRouter route_leg, const MappedGraph& graph, const std::vector<uint32_t>& joined,
                              const RoutePoint& from, const RoutePoint& to, DistanceRouteResult& leg) {
  if (joined.size() < 2 || leg.nodes.size() < 2 || leg.nodes.front() != joined.back()) return;
  const uint32_t before = joined[joined.size() - 2];
  if (spine_overlay::stitch::turn_allowed(graph, before, leg.nodes[0], leg.nodes[1])) return;
  spine_plan::LegOptions options;
  options.approach_node = before;
  const RoutePoint pinned_from{from.latitude, from.longitude, leg.nodes.front()};
  const RoutePoint pinned_to{to.latitude, to.longitude, leg.nodes.back()};
  Result<DistanceRouteResult> entered = route_leg(pinned_from, pinned_to, options);
  if (!entered) return;
  entered->start_moved = leg.start_moved;
  entered->end_moved = leg.end_moved;
  leg = std::move(entered).value();
}

// A via point with the node the route passes there.
RoutePoint to_via(const RoutePoint& via, uint32_t node) { return RoutePoint{via.latitude, via.longitude, node}; }

}  // namespace

MultiLegRoute::Mark MultiLegRoute::mark() const {
  return {route.osm_ids.size(), route.nodes.size(), route.distance_m, route.cost, route.energy_wh, route.time_s,
          leg_end_distances_m.size()};
}

void MultiLegRoute::restore(const Mark& m) {
  route.osm_ids.resize(m.osm_ids);
  route.nodes.resize(m.nodes);
  route.distance_m = m.distance_m;
  route.cost = m.cost;
  route.energy_wh = m.energy_wh;
  route.time_s = m.time_s;
  leg_end_distances_m.resize(m.legs);
  leg_end_indices.resize(m.legs);
}

std::string node_hint_text(const std::optional<uint32_t>& hint) {
  return hint ? fmt::format("Some({})", *hint) : std::string("None");
}

Result<MultiLegRoute> join_legs(LegRouter route_leg, const MappedGraph* graph, const RoutePoint& start,
                                std::span<const RoutePoint> vias, double end_lat, double end_lon) {
  const RoutePoint end{end_lat, end_lon, std::nullopt};
  MultiLegRoute out;
  out.leg_end_distances_m.reserve(vias.size() + 1);
  out.leg_end_indices.reserve(vias.size() + 1);
  out.point_moved.assign(vias.size() + 2, false);
  // The route before the last leg was added, and that leg's start, to route the leg again.
  MultiLegRoute::Mark before_last;
  RoutePoint last_from;
  bool previous_end_moved = false;
  for (size_t i = 0; i <= vias.size(); ++i) {
    RoutePoint from = i == 0 ? start : vias[i - 1];
    const RoutePoint& to = i == vias.size() ? end : vias[i];
    // The previous leg ended off the via's nearest node: this one goes on from where it ended.
    if (previous_end_moved && !from.node_hint && !out.route.nodes.empty()) from.node_hint = out.route.nodes.back();
    Result<DistanceRouteResult> leg = route_leg(from, to, {});
    if (!leg) return Error(leg.error().alternate());
    if (leg->start_moved && i > 0 && !leg->nodes.empty()) {
      // No way out of the via's node without private roads: the leg before goes to where this one
      // starts instead, so the two stay joined.
      out.restore(before_last);
      const RoutePoint moved_via{to_via(vias[i - 1], leg->nodes.front())};
      Result<DistanceRouteResult> previous = route_leg(last_from, moved_via, {});
      if (!previous) return Error(previous.error().alternate());
      if (graph != nullptr)
        obey_restrictions_at_via(route_leg, *graph, out.route.nodes, last_from, moved_via, *previous);
      log_leg(i - 1, last_from, moved_via, *previous);
      if (graph != nullptr && !previous->nodes.empty()) log_path(*graph, last_from, moved_via, previous->nodes);
      add_leg(out, *previous);
      from.node_hint = leg->nodes.front();
    }
    if (graph != nullptr) obey_restrictions_at_via(route_leg, *graph, out.route.nodes, from, to, *leg);
    if (leg->start_moved) out.point_moved[i] = true;
    if (leg->end_moved) out.point_moved[i + 1] = true;
    previous_end_moved = leg->end_moved;
    log_leg(i, from, to, *leg);
    if (graph != nullptr && !leg->nodes.empty()) log_path(*graph, from, to, leg->nodes);
    before_last = out.mark();
    last_from = from;
    add_leg(out, *leg);
  }
  return out;
}

Result<MultiLegRoute> route_multi_leg(const spine::SpineRoutingContext* context, const RoutePoint& start,
                                      std::span<const RoutePoint> vias,
                                      const zephrun_routing::profile::RoutingProfile& profile,
                                      double spine_min_trip_km, double end_lat, double end_lon,
                                      zephrun_routing::router::SearchContext search) {
  auto route_leg = [&](const RoutePoint& from, const RoutePoint& to,
                       const spine_plan::LegOptions& options) -> Result<DistanceRouteResult> {
    if (search.cancelled()) return Error(std::string(zephrun_routing::kCancelledText));
    return spine_plan::plan_route_extras_with_hints(profile, kLegMaxSteps, context, from.node_hint, to.node_hint,
                                                    from.latitude, from.longitude, to.latitude, to.longitude,
                                                    spine_min_trip_km, search, options);
  };
  return join_legs(route_leg, context != nullptr ? &context->graph : nullptr, start, vias, end_lat, end_lon);
}

}  // namespace velor_router::grpc_service

// A* over edge states (node, entering edge), used when the graph has restriction pairs: the
// entering edge makes forbidden edge-to-edge transitions and turn penalties expressible.

#include <algorithm>

#include "router_detail.hpp"

namespace zephrun_routing::router {

namespace {

using detail::EdgeEntry;

struct EdgeEntryBefore {
  bool operator()(const EdgeEntry& a, const EdgeEntry& b) const { return a.estimate < b.estimate; }
};

struct LatLon {
  double lat, lon;  // degrees
};

LatLon coordinates(const graph::MappedGraph& graph, uint32_t node) {
  const auto [lat, lon] = graph.node_lat_lon(node);
  return {lat, lon};
}

double bearing_deg(const LatLon& from, const LatLon& to) {
  return geo::initial_bearing_deg(from.lat, from.lon, to.lat, to.lon);
}

// Node path from the start state (entering edge `start_edge`, or none) to the state entered by
// `final_edge`, whose node is the end. The walk goes all the way back to the start state, so a
// route that passes through the start node again keeps the loop its cost includes.
RouteResult rebuild_path(const graph::MappedGraph& graph, const detail::EdgeStateTable& table, uint32_t start,
                         uint32_t start_edge, uint32_t final_edge, double cost, uint64_t steps) {
  Route route;
  route.cost = cost;
  route.steps = steps;
  uint32_t state = final_edge;
  // A chain longer than the number of states can only be a cycle.
  for (uint64_t walked = 0;; ++walked) {
    if (walked > graph.edge_count()) return RouteFindError::no_route();
    route.path.push_back(state == kNoEdge ? start : graph.edge_target(state));
    if (state == kNoEdge || state == start_edge) break;
    uint32_t pred;
    if (!table.pred(state, pred)) return RouteFindError::no_route();
    state = pred;
  }
  std::reverse(route.path.begin(), route.path.end());
  return route;
}

template <class Profile>
RouteResult search(const graph::MappedGraph& graph, uint32_t start, uint32_t end, const Profile& profile,
                   const profile::EstimateParams& estimate_params, uint64_t max_steps,
                   std::optional<int64_t> approach_osm_id) {
  const detail::Islands islands(graph, start, end);
  const detail::Estimate h(graph, estimate_params, end);
  const bool has_triples = !graph.restriction_triples().empty();

  detail::WorkspaceLease ws;
  detail::EdgeStateTable& table = ws->edge_states;
  table.reset(graph.edge_count());
  detail::MinHeap<EdgeEntry, EdgeEntryBefore> queue(ws->edge_queue);

  uint32_t start_edge = kNoEdge;
  if (approach_osm_id) {
    const auto e = graph.incoming_edge_idx_from_source_osm(start, *approach_osm_id);
    // The state is keyed by its entering edge, which must end at the start node.
    if (e && *e < graph.edge_count() && graph.edge_target(*e) == start) start_edge = *e;
  }
  if (start_edge != kNoEdge) table.set_start(start_edge);
  queue.push({h(start), 0.0, start, start_edge});

  uint64_t steps = 0;
  while (!queue.empty()) {
    if (steps == max_steps) return RouteFindError::step_limit(max_steps);
    const EdgeEntry entry = queue.pop();
    ++steps;
    const double known = entry.edge == kNoEdge ? 0.0 : table.cost(entry.edge);
    if (entry.cost > known + detail::kStaleTolerance) continue;
    const uint32_t x = entry.node;
    if (x == end) {
      if (end == start) return Route{{start}, entry.cost, steps};
      return rebuild_path(graph, table, start, start_edge, entry.edge, entry.cost, steps);
    }

    // What every out-edge of x shares: the entering edge's source p, bearings and OSM ids.
    const uint32_t i = entry.edge;
    const graph::EdgeRange range = graph.out_edge_range(x);
    const uint32_t out_degree = range.end - range.begin;
    const LatLon at_x = coordinates(graph, x);
    const int64_t osm_x = graph.node_osm_id(x);
    double b_in = 0.0;
    int64_t osm_p = 0;
    if (i != kNoEdge) {
      uint32_t pred;
      uint32_t p;
      if (table.pred(i, pred))  // the predecessor state sits at i's source
        p = pred == kNoEdge ? start : graph.edge_target(pred);
      else
        p = detail::edge_source(graph, i);
      b_in = bearing_deg(coordinates(graph, p), at_x);
      osm_p = graph.node_osm_id(p);
    }
    // Restrictions that can apply at x: pairs (i, ·) and triples (p, x, ·); from the start
    // without an entering edge, triples (approach id, start, ·).
    detail::PairsFrom forbidden_pairs;
    detail::TriplesFrom forbidden_triples;
    if (i != kNoEdge) {
      forbidden_pairs = detail::pairs_from(graph, i);
      if (has_triples) forbidden_triples = detail::triples_from(graph, osm_p, osm_x);
    } else if (x == start && approach_osm_id && has_triples) {
      forbidden_triples = detail::triples_from(graph, *approach_osm_id, osm_x);
    }

    for (uint32_t e = range.begin; e < range.end; ++e) {
      const graph::Edge edge = graph.edge(e);
      if (edge.access > 4) continue;
      const float c = profile.compute_cost_inline(edge);
      if (!detail::cost_usable(c)) continue;
      const uint32_t v = edge.target;
      if (forbidden_pairs.forbids(e)) continue;
      if (!forbidden_triples.empty() && forbidden_triples.forbids(graph.node_osm_id(v))) continue;
      double penalty;
      if (!detail::admit_access(edge.access, c, [&] { return islands.terminus(x, v); }, penalty)) continue;
      // An unknown state reads kUnreached, and kUnreached - epsilon is kUnreached: one test
      // serves both cases. The turn penalty is never negative, so an edge that does not
      // improve without it is dropped before its bearing is computed.
      const double bound = table.cost(e) - detail::kImprovementEpsilon;
      if (!(penalty + (entry.cost + static_cast<double>(c)) < bound)) continue;
      const double t = (i == kNoEdge || out_degree < 2)
                           ? 0.0
                           : turn_penalty(b_in, bearing_deg(at_x, coordinates(graph, v)), out_degree);
      const double g = penalty + ((entry.cost + static_cast<double>(c)) + t);
      if (!(g < bound)) continue;
      table.set(e, g, i);
      queue.push({g + h(v), g, v, e});
    }
  }
  return RouteFindError::no_route();
}

}  // namespace

RouteResult find_route_edge_states(const graph::MappedGraph& graph, uint32_t start, uint32_t end,
                                   const profile::RoutingProfile& profile, uint64_t max_steps,
                                   std::optional<int64_t> approach_osm_id) {
  if (!detail::ends_valid(graph, start, end)) return RouteFindError::no_route();
  const profile::EstimateParams params = profile::estimate_params(profile);
  return detail::with_profile(profile, [&](const auto& p) {
    return search(graph, start, end, p, params, max_steps, approach_osm_id);
  });
}

}  // namespace zephrun_routing::router

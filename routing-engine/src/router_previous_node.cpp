// A* over (previous node's OSM id, node) states, used when the graph has restriction triples
// but no pairs. Entries of equal estimate leave the queue in a fixed order: larger node first,
// then larger previous OSM id, so results do not depend on the queue's internals.

#include <algorithm>

#include "router_detail.hpp"

namespace zephrun_routing::router {

namespace {

using detail::PreviousNodeEntry;
using detail::PreviousNodeTable;

// search creates this state with its first table.get call, right after table.reset has emptied the
// state list, so the start always gets number 0 and rebuild_path stops when it reaches it.
constexpr uint32_t kStartState = 0;  // the first state inserted

// The heap's ordering predicate, true when a must leave the queue before b; for two entries of
// estimate 10.0 at nodes 5 and 7, node 7 leaves first.
struct PreviousNodeEntryBefore {
  bool operator()(const PreviousNodeEntry& a, const PreviousNodeEntry& b) const {
    if (a.estimate < b.estimate) return true;
    if (b.estimate < a.estimate) return false;  // not comparable (NaN) counts as equal
    if (a.node != b.node) return a.node > b.node;
    return a.prev > b.prev;
  }
};

// Follows pred links from final_state back to state 0 and collects each state's node, so the path
// is gathered end first and then reversed.
RouteResult rebuild_path(const PreviousNodeTable& table, uint32_t final_state, double cost, uint64_t steps) {
  Route route;
  route.cost = cost;
  route.steps = steps;
  uint32_t state = final_state;
  // Ends once the start state (number 0) is added; a chain longer than there are states can
  // only be a cycle.
  for (uint32_t walked = 0;; ++walked) {
    if (walked > table.size()) return RouteFindError::no_route();
    const PreviousNodeTable::State& s = table.state(state);
    route.path.push_back(s.node);
    if (state == kStartState) break;
    // A state other than the start with no predecessor cannot be joined to the start, so no route
    // is reported instead of a partial path.
    if (s.pred == PreviousNodeTable::kNone) return RouteFindError::no_route();
    state = s.pred;
  }
  std::reverse(route.path.begin(), route.path.end());
  return route;
}

// A* whose states are (previous node's OSM id, node) pairs kept in the workspace's
// PreviousNodeTable. A popped state expands over its node's out edges and skips moves forbidden by
// a restriction triple that starts at the previous node and the current node.
template <class Profile>
RouteResult search(const graph::MappedGraph& graph, uint32_t start, uint32_t end, const Profile& profile,
                   const profile::EstimateParams& estimate_params, uint64_t max_steps,
                   std::optional<int64_t> approach_osm_id, const std::optional<RouteEnds>& route_ends,
                   IslandTests* island_tests) {
  const detail::Islands islands(graph, start, end, route_ends, island_tests);
  const detail::Estimate h(graph, estimate_params, end);

  detail::WorkspaceLease ws;
  PreviousNodeTable& table = ws->previous_node_states;
  table.reset(graph.node_count());
  detail::NodeCache& nodes = ws->nodes;
  nodes.reset(graph.node_count());
  detail::Restrictions restrictions(graph, ws->pair_filter, ws->triple_filter);
  detail::MinHeap<PreviousNodeEntry, PreviousNodeEntryBefore> queue(ws->previous_node_queue);

  const int64_t start_prev = approach_osm_id.value_or(kNoPreviousOsmId);
  // The cost is kept both in the index slot, which the improvement test reads, and in the state,
  // which the stale test reads, so every update writes both.
  PreviousNodeTable::Slot& first = table.get(start_prev, start);  // state number 0
  first.cost = 0.0;
  table.state(first.id).cost = 0.0;
  queue.push({start_prev, nodes.estimate(start, h), 0.0, start, first.id});

  uint64_t steps = 0;
  while (!queue.empty()) {
    // This is checked before popping, so at most max_steps entries are popped; with max_steps 0
    // the search returns step_limit at once, even when start equals end.
    if (steps == max_steps) return RouteFindError::step_limit(max_steps);
    const PreviousNodeEntry entry = queue.pop();
    ++steps;
    restrictions.on_step(steps);
    const uint32_t id = entry.state;
    // Entries stay in the queue when their state improves; an entry whose cost is above the
    // state's current best is an old copy and is dropped.
    if (entry.cost > table.state(id).cost + detail::kStaleTolerance) continue;
    const uint32_t x = entry.node;
    if (x == end) return rebuild_path(table, id, entry.cost, steps);

    const int64_t osm_x = graph.node_osm_id(x);
    // The forbidden set is looked up once per popped state and then tested against each target's
    // OSM id.
    const detail::TriplesFrom forbidden = restrictions.triples_from(entry.prev, osm_x);
    const graph::EdgeRange range = graph.out_edge_range(x);
    for (uint32_t e = range.begin; e < range.end; ++e) {
      const graph::EdgeCore edge = graph.edge_core(e);
      if (edge.access > detail::kMaxUsableAccess) continue;
      const float c = profile.compute_cost_inline(edge);
      if (!detail::cost_usable(c)) continue;
      const uint32_t v = edge.target;
      if (!forbidden.empty() && forbidden.forbids(graph.node_osm_id(v))) continue;
      double penalty;
      if (!detail::admit_access(edge.access, c, [&](bool private_road) { return islands.terminus(x, v, private_road); }, penalty)) continue;
      const double g = (entry.cost + static_cast<double>(c)) + penalty;
      // A new state reads kUnreached, and kUnreached - epsilon is kUnreached.
      PreviousNodeTable::Slot& next = table.get(osm_x, v);
      // The test is written negated so that a NaN g is rejected; a state is updated only when g
      // beats its cost by more than kImprovementEpsilon.
      if (!(g < next.cost - detail::kImprovementEpsilon)) continue;
      next.cost = g;
      PreviousNodeTable::State& reached = table.state(next.id);
      reached.cost = g;
      reached.pred = id;
      queue.push({osm_x, g + nodes.estimate(v, h), g, v, next.id});
    }
  }
  return RouteFindError::no_route();
}

}  // namespace

// Rejects invalid ends before any workspace is taken, reads the estimate parameters once, and lets
// with_profile call search with the concrete profile type.
RouteResult find_route_previous_node(const graph::MappedGraph& graph, uint32_t start, uint32_t end,
                                     const profile::RoutingProfile& profile, uint64_t max_steps,
                                     std::optional<int64_t> approach_osm_id, std::optional<RouteEnds> route_ends,
                                   IslandTests* island_tests) {
  if (!detail::ends_valid(graph, start, end, route_ends)) return RouteFindError::no_route();
  const profile::EstimateParams params = profile::estimate_params(profile);
  return detail::with_profile(profile, [&](const auto& p) {
    return search(graph, start, end, p, params, max_steps, approach_osm_id, route_ends, island_tests);
  });
}

}  // namespace zephrun_routing::router

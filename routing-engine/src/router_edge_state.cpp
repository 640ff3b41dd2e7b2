// A* over edge states (node, entering edge), used when the graph has restriction pairs: the
// entering edge makes forbidden edge-to-edge transitions and turn penalties expressible.

#include <algorithm>
#include <atomic>
#include <limits>
#include <utility>

#include "router_detail.hpp"

namespace zephrun_routing::router {

namespace {

using detail::EdgeItem;
using Slot = detail::EdgeStateTable::Slot;

// set_compute_bearings_per_relaxation's switch.
std::atomic<bool> g_compute_bearings{false};

constexpr uint32_t kNoNode = std::numeric_limits<uint32_t>::max();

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

// kTable: the turn penalty reads the graph's edge bearing table; otherwise it computes both
// bearings from the node coordinates (the same formula, so the same bits).
template <bool kTable, class Profile>
RouteResult search(const graph::MappedGraph& graph, uint32_t start, uint32_t end, const Profile& profile,
                   const profile::EstimateParams& estimate_params, uint64_t max_steps,
                   std::optional<int64_t> approach_osm_id, const std::optional<RouteEnds>& route_ends,
                   IslandTests* island_tests) {
  const detail::Islands islands(graph, start, end, route_ends, island_tests);
  const detail::Estimate h(graph, estimate_params, end);
  const bool has_triples = !graph.restriction_triples().empty();
  [[maybe_unused]] const double* const bearing_table = graph.edge_bearings_deg();

  detail::WorkspaceLease ws;
  detail::EdgeStateTable& table = ws->edge_states;
  table.reset(graph.edge_count());
  detail::NodeCache& nodes = ws->nodes;
  nodes.reset(graph.node_count());
  detail::Restrictions restrictions(graph, ws->pair_filter, ws->triple_filter);
  detail::EstimateHeap<EdgeItem> queue(ws->edge_queue);

  uint32_t start_edge = kNoEdge;
  if (approach_osm_id) {
    const auto e = graph.incoming_edge_idx_from_source_osm(start, *approach_osm_id);
    // The state is keyed by its entering edge, which must end at the start node.
    if (e && *e < graph.edge_count() && graph.edge_target(*e) == start) start_edge = *e;
  }
  if (start_edge != kNoEdge) detail::EdgeStateTable::set_start(table.at(start_edge));
  queue.push(nodes.estimate(start, h), {0.0, start, start_edge});

  uint64_t steps = 0;
  while (!queue.empty()) {
    if (steps == max_steps) return RouteFindError::step_limit(max_steps);
    const EdgeItem entry = queue.pop();
    ++steps;
    restrictions.on_step(steps);
    if (!queue.empty()) {  // most often the next entry to expand: start loading what it reads first
      const EdgeItem& next = queue.item(0);
      graph.prefetch_node(next.node);
      if (next.edge != kNoEdge) table.prefetch(next.edge);
    }
    const uint32_t i = entry.edge;
    // Every entry with an entering edge was pushed with that edge's state set: its slot is live.
    Slot* const in = i == kNoEdge ? nullptr : &table.at(i);
    const double known = in == nullptr ? 0.0 : in->cost;
    if (entry.cost > known + detail::kStaleTolerance) continue;
    const uint32_t x = entry.node;
    if (x == end) {
      if (end == start) return Route{{start}, entry.cost, steps};
      return rebuild_path(graph, table, start, start_edge, entry.edge, entry.cost, steps);
    }

    const graph::EdgeRange range = graph.out_edge_range(x);
    const uint32_t out_degree = range.end - range.begin;
    // The entering edge's source p: the predecessor state sits there (the start's entering edge
    // has none; a search over the first edges finds it).
    uint32_t source_of_in = kNoNode;  // found once, when first needed
    auto entering_source = [&] {
      if (source_of_in == kNoNode) {
        if (detail::EdgeStateTable::has_pred(*in)) {
          source_of_in = in->pred == kNoEdge ? start : graph.edge_target(in->pred);
        } else {
          source_of_in = detail::edge_source(graph, i);
        }
      }
      return source_of_in;
    };
    // Restrictions that can apply at x: pairs (i, ·) and triples (p, x, ·); from the start
    // without an entering edge, triples (approach id, start, ·).
    const int64_t osm_x = has_triples ? graph.node_osm_id(x) : 0;
    detail::PairsFrom forbidden_pairs;
    detail::TriplesFrom forbidden_triples;
    if (in != nullptr) {
      forbidden_pairs = restrictions.pairs_from(i);
      if (has_triples) forbidden_triples = restrictions.triples_from(graph.node_osm_id(entering_source()), osm_x);
    } else if (x == start && approach_osm_id && has_triples) {
      forbidden_triples = restrictions.triples_from(*approach_osm_id, osm_x);
    }
    // Bearings are needed only for edges that improve their state before the turn penalty. The
    // entering edge i runs from its source p to x, each leaving edge e from x to its target.
    const bool turns = in != nullptr && out_degree >= 2;
    [[maybe_unused]] bool have_ends = false;
    [[maybe_unused]] detail::BearingEnd at_p{}, at_x{};
    auto bearings = [&](uint32_t e, uint32_t v) -> std::pair<double, double> {
      if constexpr (kTable) {
        return {bearing_table[i], bearing_table[e]};
      } else {
        if (!have_ends) {
          const auto [plat, plon] = graph.node_lat_lon(entering_source());
          at_p = detail::bearing_end(plat, plon);
          const auto [xlat, xlon] = graph.node_lat_lon(x);
          at_x = detail::bearing_end(xlat, xlon);
          have_ends = true;
        }
        const auto [vlat, vlon] = graph.node_lat_lon(v);
        return {detail::initial_bearing_deg(at_p, at_x),
                detail::initial_bearing_deg(at_x, detail::bearing_end(vlat, vlon))};
      }
    };
    for (uint32_t e = range.begin; e < range.end; ++e) {
      const graph::EdgeCore edge = graph.edge_core(e);
      if (edge.access > detail::kMaxUsableAccess) continue;
      const float c = profile.compute_cost_inline(edge);
      if (!detail::cost_usable(c)) continue;
      const uint32_t v = edge.target;
      if (forbidden_pairs.forbids(e)) continue;
      if (!forbidden_triples.empty() && forbidden_triples.forbids(graph.node_osm_id(v))) continue;
      double penalty;
      if (!detail::admit_access(edge.access, c, [&](bool private_road) { return islands.terminus(x, v, private_road); }, penalty)) continue;
      // An unknown state reads kUnreached, and kUnreached - epsilon is kUnreached: one test
      // serves both cases. The turn penalty is never negative, so an edge that does not
      // improve without it is dropped before its bearing is needed.
      Slot& out = table.at(e);
      const double bound = out.cost - detail::kImprovementEpsilon;
      if (!(penalty + (entry.cost + static_cast<double>(c)) < bound)) continue;
      double t = 0.0;
      if (turns) {
        const auto [b_in, b_out] = bearings(e, v);
        t = detail::turn_penalty(b_in, b_out, out_degree, v == entering_source());
      }
      const double g = penalty + ((entry.cost + static_cast<double>(c)) + t);
      if (!(g < bound)) continue;
      detail::EdgeStateTable::set(out, g, i);
      queue.push(g + nodes.estimate(v, h), {g, v, e});
    }
  }
  return RouteFindError::no_route();
}

}  // namespace

void set_compute_bearings_per_relaxation(bool on) { g_compute_bearings.store(on, std::memory_order_relaxed); }

RouteResult find_route_edge_states(const graph::MappedGraph& graph, uint32_t start, uint32_t end,
                                   const profile::RoutingProfile& profile, uint64_t max_steps,
                                   std::optional<int64_t> approach_osm_id, std::optional<RouteEnds> route_ends,
                                   IslandTests* island_tests) {
  if (!detail::ends_valid(graph, start, end, route_ends)) return RouteFindError::no_route();
  const profile::EstimateParams params = profile::estimate_params(profile);
  return detail::with_profile(profile, [&](const auto& p) {
    if (graph.edge_bearings_deg() != nullptr && !g_compute_bearings.load(std::memory_order_relaxed))
      return search<true>(graph, start, end, p, params, max_steps, approach_osm_id, route_ends, island_tests);
    return search<false>(graph, start, end, p, params, max_steps, approach_osm_id, route_ends, island_tests);
  });
}

}  // namespace zephrun_routing::router

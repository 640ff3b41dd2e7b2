// Bidirectional A* over nodes, used when the graph has no turn restrictions. The forward half
// grows from the start over out-edges, the backward half from the end over in-edges; after the
// first meeting the search runs at most kPostMeetingEntries more queue entries instead of
// proving optimality.

#include <algorithm>

#include "router_detail.hpp"
#include "zephrun_routing/binary.hpp"
#include "zephrun_routing/log.hpp"

namespace zephrun_routing::router {

namespace {

using NodeQueue = detail::EstimateHeap<uint32_t>;

spdlog::logger& logger() {
  static spdlog::logger& l = log::get("zephrun_routing::router");
  return l;
}

// Appends `from`, then the pred chain after it until `stop` has been appended. False when the
// chain breaks (or runs longer than the graph has nodes) before reaching `stop`.
bool walk_to(const SearchState& s, uint32_t from, uint32_t stop, std::vector<uint32_t>& out) {
  out.push_back(from);
  uint32_t node = from;
  for (uint32_t walked = 0; node != stop; ++walked) {
    node = s.pred(node);
    if (node == kNoNode || walked >= s.node_count()) return false;
    out.push_back(node);
  }
  return true;
}

// Relaxes the edges of n in one direction: forward over out-edges (n, v), backward over
// in-edges (u, n). `here` is this direction's state, `h` its estimate toward its goal.
template <bool kForward, class Profile>
void expand(const graph::MappedGraph& graph, const Profile& profile, const detail::Islands& islands,
            const detail::Estimate& h, SearchState& here, NodeQueue& queue, uint32_t n) {
  const double dist_n = here.dist(n);
  auto relax = [&](uint32_t edge_idx, uint32_t neighbour) {
    const graph::EdgeCore edge = graph.edge_core(edge_idx);
    if (edge.access > detail::kMaxUsableAccess) return;
    const float c = profile.compute_cost_inline(edge);
    if (!detail::cost_usable(c)) return;
    double penalty;
    const auto terminus = [&](bool private_road) {
      return kForward ? islands.terminus(n, neighbour, private_road) : islands.terminus(neighbour, n, private_road);
    };
    if (!detail::admit_access(edge.access, c, terminus, penalty)) return;
    const double g = (dist_n + static_cast<double>(c)) + penalty;
    if (!(g < here.dist(neighbour))) return;
    here.set(neighbour, g, n);
    // Each node is mostly pushed once per direction: the estimate is computed here, not cached.
    queue.push(g + h(neighbour), neighbour);
  };
  if constexpr (kForward) {
    const graph::EdgeRange range = graph.out_edge_range(n);
    for (uint32_t e = range.begin; e < range.end; ++e) relax(e, graph.edge_target(e));
  } else {
    const graph::InEdgeRow row = graph.in_edges(n);
    for (uint32_t k = 0; k < row.size(); ++k) {
      const graph::InEdge in = row[k];
      relax(in.edge, in.source);
    }
  }
}

template <class Profile>
RouteResult search(const graph::MappedGraph& graph, uint32_t start, uint32_t end, const Profile& profile,
                   const profile::EstimateParams& estimate_params, uint64_t max_steps,
                   const std::optional<RouteEnds>& route_ends, IslandTests* island_tests) {
  const detail::Islands islands(graph, start, end, route_ends, island_tests);
  const detail::Estimate h_forward(graph, estimate_params, end);
  const detail::Estimate h_backward(graph, estimate_params, start);

  detail::WorkspaceLease ws;
  SearchState& fwd = ws->forward;
  SearchState& bwd = ws->backward;
  fwd.reset(graph.node_count());
  bwd.reset(graph.node_count());
  NodeQueue fq(ws->forward_queue);
  NodeQueue bq(ws->backward_queue);
  fwd.set(start, 0.0, kNoNode);
  fq.push(h_forward(start), start);
  bwd.set(end, 0.0, kNoNode);
  bq.push(h_backward(end), end);

  double best = kUnreached;
  uint32_t meet = kNoNode;
  bool met = false;
  uint64_t meet_step = 0;
  uint64_t steps = 0;
  bool hit_limit = false;

  for (;;) {
    if (fq.empty() && bq.empty()) break;
    if (steps >= max_steps) {
      logger().info("Route search hit step limit ({} steps)", max_steps);
      hit_limit = true;
      break;
    }
    const double top_f = fq.empty() ? kUnreached : fq.top_estimate();
    const double top_b = bq.empty() ? kUnreached : bq.top_estimate();
    if (best < kUnreached && top_f >= best && top_b >= best) break;
    if (met && steps > binary::saturating_add(meet_step, kPostMeetingEntries)) {
      logger().info("Bidirectional A*: stopping after {} post-meeting expansions (best cost {:.1f})",
                    kPostMeetingEntries, best);
      break;
    }
    // Ties, and estimates that do not compare, go forward.
    const bool forward = bq.empty() || (!fq.empty() && !(top_f > top_b));
    SearchState& here = forward ? fwd : bwd;
    const SearchState& other = forward ? bwd : fwd;
    const uint32_t n = (forward ? fq : bq).pop();
    ++steps;
    if (here.settled(n)) continue;
    here.settle(n);
    if (other.dist(n) < kUnreached) {
      const double cand = other.dist(n) + here.dist(n);
      if (cand < best) {
        if (best == kUnreached) {
          met = true;
          meet_step = steps;
        }
        best = cand;
        meet = n;
      }
    }
    if (forward)
      expand<true>(graph, profile, islands, h_forward, fwd, fq, n);
    else
      expand<false>(graph, profile, islands, h_backward, bwd, bq, n);
  }

  Route route;
  route.steps = steps;
  if (best < kUnreached) {
    if (!walk_to(fwd, meet, start, route.path)) return RouteFindError::no_route();
    std::reverse(route.path.begin(), route.path.end());
    uint32_t walked = 0;
    for (uint32_t node = bwd.pred(meet); node != kNoNode; node = bwd.pred(node)) {
      if (++walked > graph.node_count()) return RouteFindError::no_route();
      route.path.push_back(node);
    }
    if (route.path.front() != start || route.path.back() != end) return RouteFindError::no_route();
    route.cost = best;
    return route;
  }
  if (fwd.dist(end) < kUnreached) {
    logger().info("Forward search DID reach end node with cost={:.1f}, using forward-only path", fwd.dist(end));
    if (!walk_to(fwd, end, start, route.path)) return RouteFindError::no_route();
    std::reverse(route.path.begin(), route.path.end());
    route.cost = fwd.dist(end);
    return route;
  }
  if (hit_limit) return RouteFindError::step_limit(max_steps);
  return RouteFindError::no_route();
}

}  // namespace

RouteResult find_route_bidirectional(const graph::MappedGraph& graph, uint32_t start, uint32_t end,
                                     const profile::RoutingProfile& profile, uint64_t max_steps,
                                     std::optional<RouteEnds> route_ends,
                                   IslandTests* island_tests) {
  if (!detail::ends_valid(graph, start, end, route_ends)) return RouteFindError::no_route();
  const profile::EstimateParams params = profile::estimate_params(profile);
  return detail::with_profile(
      profile,
      [&](const auto& p) { return search(graph, start, end, p, params, max_steps, route_ends, island_tests); });
}

}  // namespace zephrun_routing::router

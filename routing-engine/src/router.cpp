// Route search: form choice, error texts, private islands, estimate and turn penalty.

#include "zephrun_routing/router.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <unordered_set>

#include <fmt/format.h>

#include "router_detail.hpp"

namespace zephrun_routing::router {

// A step-limit error names the budget it hit; every other kind gets the no-route text.
std::string RouteFindError::display() const {
  if (kind_ == Kind::kStepLimit) {
    return fmt::format(
        "Route search hit the step budget ({}). The trip may be too long for this limit\u2014try increasing MaxSteps "
        "or splitting into shorter legs.",
        max_steps_);
  }
  return "No drivable route found between these points on the loaded map (disconnected network or impassable "
         "roads).";
}

// ---- Private islands ------------------------------------------------------------------------

PrivateIsland::PrivateIsland(std::vector<uint32_t> reached) : reached_(std::move(reached)), sorted_(reached_) {
  std::sort(sorted_.begin(), sorted_.end());
}

bool PrivateIsland::contains(uint32_t node) const {
  if (sorted_.size() == 1) return sorted_[0] == node;  // the usual island: the origin alone
  return std::binary_search(sorted_.begin(), sorted_.end(), node);
}

// Depth-first walk from origin over out-edges whose access value is from 1 to
// detail::kMaxUsableAccess, stopping at kIslandMaxNodes nodes; an origin past the node count gives
// an island of the origin alone.
PrivateIsland private_island_from(const graph::MappedGraph& graph, uint32_t origin) {
  std::vector<uint32_t> reached{origin};
  if (origin >= graph.node_count()) return PrivateIsland(std::move(reached));
  // Most islands are the origin alone or a few nodes: a linear look-up until the island grows.
  constexpr size_t kLinearLookup = 32;
  std::unordered_set<uint32_t> seen;
  // Returns false for a node already reached. Up to 32 nodes a linear scan is used; beyond that
  // the hash set is seeded once from reached and used from then on.
  auto add = [&](uint32_t v) {
    if (reached.size() < kLinearLookup) {
      if (std::find(reached.begin(), reached.end(), v) != reached.end()) return false;
    } else {
      if (seen.empty()) seen.insert(reached.begin(), reached.end());
      if (!seen.insert(v).second) return false;
    }
    reached.push_back(v);
    return true;
  };
  std::vector<uint32_t> stack{origin};
  while (reached.size() < kIslandMaxNodes && !stack.empty()) {
    const uint32_t u = stack.back();
    stack.pop_back();
    const graph::EdgeRange range = graph.out_edge_range(u);
    for (uint32_t e = range.begin; e < range.end; ++e) {
      const graph::Edge edge = graph.edge(e);
      if (edge.access < 1 || edge.access > detail::kMaxUsableAccess) continue;
      if (!add(edge.target)) continue;
      stack.push_back(edge.target);
      // Stops inside an edge list too, so reached never grows past kIslandMaxNodes.
      if (reached.size() >= kIslandMaxNodes) break;
    }
  }
  return PrivateIsland(std::move(reached));
}

// True when either end of edge u-v lies in either route end's island.
bool edge_is_terminus(const PrivateIsland& start_island, const PrivateIsland& end_island, uint32_t u, uint32_t v) {
  return start_island.contains(u) || start_island.contains(v) || end_island.contains(u) || end_island.contains(v);
}

// ---- Turn penalty ---------------------------------------------------------------------------

double turn_penalty(double b_in_deg, double b_out_deg, uint32_t out_degree, bool back_to_source) {
  return detail::turn_penalty(b_in_deg, b_out_deg, out_degree, back_to_source);
}

// ---- Form choice ----------------------------------------------------------------------------

RouteResult find_route_with_approach(const graph::MappedGraph& graph, uint32_t start, uint32_t end,
                                     const profile::RoutingProfile& profile, uint64_t max_steps,
                                     std::optional<int64_t> approach_osm_id, std::optional<RouteEnds> route_ends,
                                     IslandTests* island_tests) {
  // Restriction pairs take precedence over triples when a graph has both; only the restricted
  // searches receive approach_osm_id.
  if (!graph.restriction_pairs().empty())
    return find_route_edge_states(graph, start, end, profile, max_steps, approach_osm_id, route_ends, island_tests);
  if (!graph.restriction_triples().empty())
    return find_route_previous_node(graph, start, end, profile, max_steps, approach_osm_id, route_ends, island_tests);
  return find_route_bidirectional(graph, start, end, profile, max_steps, route_ends, island_tests);
}

namespace detail {

Estimate::Estimate(const graph::MappedGraph& graph, const profile::EstimateParams& p, uint32_t goal)
    : graph_(&graph) {
  const auto [lat, lon] = graph.node_lat_lon(goal);
  goal_lat_ = lat;
  goal_lon_ = lon;
  goal_cos_lat_ = std::cos(goal_lat_ * geo::kDegToRad);
  // The EV mode is checked first, so an EV estimate ignores shortest.
  if (p.ev) {
    mode_ = Mode::kEv;
    // Scales with base consumption, e.g. 150 Wh/km gives 12.
    ev_energy_share_ = 0.08 * static_cast<double>(p.base_consumption_wh_per_km);
    ev_time_weight_ = static_cast<double>(p.time_weight);
    // Converts km/h to m/s, e.g. 120 becomes 33.3.
    ev_top_speed_ms_ = static_cast<double>(p.max_speed_kmh) / 3.6;
  } else if (p.shortest) {
    mode_ = Mode::kShortest;
  } else {
    mode_ = Mode::kTime;
    car_top_speed_ms_ = p.max_speed_ms;
  }
}

namespace {
// The first element of sorted [first, first + n) for which `before` (the element orders before
// the key) is false. Branch-free halving: the probes of a short sorted list cost no mispredicts.
template <class T, class BeforeKey>
const T* lower_bound(const T* first, size_t n, BeforeKey before) {
  // Trace: [1,3,5,7,9] with key 6: first moves past 3, then past 5, then stays at 7 with n 1;
  // before(7) is false, so it returns index 3.
  if (n == 0) return first;
  while (n > 1) {
    const size_t half = n / 2;
    first = before(first[half - 1]) ? first + half : first;
    n -= half;
  }
  return first + static_cast<size_t>(before(*first));
}
}  // namespace

PairsFrom pairs_from(const graph::MappedGraph& graph, uint32_t from_edge) {
  // The pairs must be sorted by from_edge for the binary search; the result is the run of pairs
  // with that edge, empty when there are none.
  const auto& all = graph.restriction_pairs();
  const graph::RestrictionPair* const end = all.data() + all.size();
  const graph::RestrictionPair* const first =
      lower_bound(all.data(), all.size(), [from_edge](const graph::RestrictionPair& p) { return p.from_edge < from_edge; });
  const graph::RestrictionPair* last = first;
  while (last != end && last->from_edge == from_edge) ++last;
  return {first, last};
}

TriplesFrom triples_from(const graph::MappedGraph& graph, int64_t a, int64_t b) {
  // The triples must be sorted by a, then by b.
  const auto& all = graph.restriction_triples();
  const graph::RestrictionTriple* const end = all.data() + all.size();
  const graph::RestrictionTriple* const first =
      lower_bound(all.data(), all.size(), [a, b](const graph::RestrictionTriple& t) { return t.a != a ? t.a < a : t.b < b; });
  const graph::RestrictionTriple* last = first;
  while (last != end && last->a == a && last->b == b) ++last;
  return {first, last};
}

void KeyFilter::build(size_t keys) {
  // 16 bits per key, at least one word: a "maybe" for about one key in sixteen that is absent.
  const uint64_t bits = std::max<uint64_t>(64, std::bit_ceil(uint64_t{keys} * 16));
  // shift_ is 64 minus log2 of the bit count; e.g. 100 keys ask for 1600 bits, round up to 2048,
  // which is 32 words with shift 53, while 0 keys give one word and shift 58.
  shift_ = 64u - static_cast<unsigned>(std::countr_zero(bits));
  bits_.assign(bits / 64, 0);
}

void Restrictions::build() {
  const auto& pairs = graph_.restriction_pairs();
  const auto& triples = graph_.restriction_triples();
  pair_filter_.build(pairs.size());
  for (const graph::RestrictionPair& p : pairs) pair_filter_.add(p.from_edge);
  triple_filter_.build(triples.size());
  for (const graph::RestrictionTriple& t : triples) triple_filter_.add(KeyFilter::key(t.a, t.b));
  // Marks the filters as filled from every pair's from_edge and every triple's (a, b) key.
  built_ = true;
}

// Relies on edges being stored grouped by source node in node order. Trace: first edges 0, 3, 3
// for nodes 0, 1, 2 and e = 4: lo becomes 1, then 2, giving node 2, so a node with no edges is
// passed over.
uint32_t edge_source(const graph::MappedGraph& graph, uint32_t e) {
  const uint32_t n = graph.node_count();
  // Graphs with fewer than two nodes answer node 0 without searching.
  if (n < 2) return 0;
  // Largest node whose first edge is <= e: binary search for the first node whose first edge
  // is > e, then step back.
  uint32_t lo = 0, hi = n;  // first_edge(lo) <= e is not yet known; answer in [lo, hi)
  while (hi - lo > 1) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (graph.out_edge_range(mid).begin <= e)
      lo = mid;
    else
      hi = mid;
  }
  return lo;
}

}  // namespace detail
}  // namespace zephrun_routing::router

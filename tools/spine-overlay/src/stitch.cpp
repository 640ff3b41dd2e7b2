/*
 * Joins a spine route leg by leg and shortens its loops. stitch_spine_route routes from the
 * current node to each corridor's entry node, then through to its exit node, then finally to
 * spine_end. It appends node indices, OSM ids and per-leg measures as it goes. Every leg after the
 * first gets the second-to-last joined node's OSM id as its approach, so the turn into its first
 * node is checked and priced. Loop removal cuts a revisit back to the first occurrence when a
 * predicate allows it. loop_cut_allowed checks the turn restrictions, then weighs the turn cost
 * the cut adds against the turn and edge costs it removes. The trailing functions forward to the
 * path measures.
 */
#include "spine_overlay/stitch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <utility>
#include <variant>

#include "zephrun_routing/geo.hpp"

namespace spine_overlay::stitch {

namespace {

using zephrun_routing::Error;
using zephrun_routing::Result;
using zephrun_routing::graph::Edge;
using zephrun_routing::graph::MappedGraph;
using zephrun_routing::profile::CarProfile;
using zephrun_routing::profile::EvProfile;
using zephrun_routing::profile::RoutingProfile;

void append_leg(const MappedGraph& graph, const Leg& leg, SpineRouteResult& out, std::vector<int64_t>& osm_scratch) {
  // The scratch vector is reused across legs, so each leg only refills it instead of allocating.
  osm_scratch.clear();
  for (const uint32_t n : leg.nodes) osm_scratch.push_back(graph.node_osm_id(n));
  concat_osm(out.osm_ids, osm_scratch);
  concat_indices(out.nodes, leg.nodes);
}

void add_measures(const Leg& leg, SpineRouteResult& out) {
  // Distance, energy and time come from measure_path, and cost from the search that found the leg.
  out.distance_m += leg.distance_m;
  out.cost += leg.cost;
  out.energy_wh += leg.energy_wh;
  out.time_s += leg.time_s;
}

}  // namespace

// ---- Stitching --------------------------------------------------------------------------------

std::optional<int64_t> approach_after(const MappedGraph& graph, const std::vector<uint32_t>& joined,
                                      std::optional<int64_t> initial) {
  // With fewer than two joined nodes nothing precedes the next leg's first node, so the caller's
  // approach is kept. Otherwise the node before the last one is where that first node is entered
  // from.
  if (joined.size() < 2) return initial;
  return graph.node_osm_id(joined[joined.size() - 2]);
}

Result<SpineRouteResult> stitch_spine_route(const MappedGraph& graph, const overlay::SpineOverlay& overlay,
                                            const RoutingProfile& profile, uint32_t spine_start, uint32_t spine_end,
                                            std::span<const uint32_t> cluster_path,
                                            std::span<const uint32_t> candidate_path, uint64_t max_steps,
                                            std::optional<int64_t> approach_osm_id,
                                            std::optional<zephrun_routing::router::RouteEnds> route_ends,
                                            zephrun_routing::router::SearchContext search) {
  // Without explicit ends, restricted roads are priced by the spine ends themselves.
  if (!route_ends) route_ends = zephrun_routing::router::RouteEnds{spine_start, spine_end};
  if (cluster_path.empty()) return Error("empty cluster path");
  // n corridor hops need n + 1 clusters; apart from these checks the cluster path is not read.
  if (cluster_path.size() != candidate_path.size() + 1) {
    return Error(fmt::format("cluster path length {} does not match {} hops", cluster_path.size(),
                             candidate_path.size()));
  }

  SpineRouteResult out;
  std::vector<int64_t> osm_scratch;
  uint32_t current = spine_start;
  const auto& candidates = overlay.candidates();
  for (const uint32_t k : candidate_path) {
    if (search.cancelled()) return Error(std::string(zephrun_routing::kCancelledText));
    if (k >= candidates.size()) return Error(fmt::format("invalid candidate index {}", k));
    const overlay::SpineCandidate& corridor = candidates[k];

    // The approach is recomputed from the joined nodes before each leg, so it always reflects the
    // leg appended just before.
    auto to_entry = route_leg(graph, profile, current, corridor.entry_node, max_steps,
                              approach_after(graph, out.nodes, approach_osm_id), route_ends, search);
    if (!to_entry) return std::move(to_entry).error();
    append_leg(graph, *to_entry, out, osm_scratch);

    auto through = route_leg(graph, profile, corridor.entry_node, corridor.exit_node, max_steps,
                             approach_after(graph, out.nodes, approach_osm_id), route_ends, search);
    if (!through) return std::move(through).error();
    append_leg(graph, *through, out, osm_scratch);

    // Measures are added only after both legs succeed; on any error the partial result is dropped.
    add_measures(*to_entry, out);
    add_measures(*through, out);
    current = corridor.exit_node;
  }

  if (search.cancelled()) return Error(std::string(zephrun_routing::kCancelledText));
  // The final leg runs from the last corridor exit, or from spine_start when there were no hops.
  auto last = route_leg(graph, profile, current, spine_end, max_steps, approach_after(graph, out.nodes, approach_osm_id),
                        route_ends, search);
  if (!last) return std::move(last).error();
  append_leg(graph, *last, out, osm_scratch);
  add_measures(*last, out);
  return out;
}

Result<Leg> route_leg(const MappedGraph& graph, const RoutingProfile& profile, uint32_t from, uint32_t to,
                      uint64_t max_steps, std::optional<int64_t> approach_osm_id,
                      std::optional<zephrun_routing::router::RouteEnds> route_ends,
                      const zephrun_routing::router::SearchContext& search) {
  auto route =
      zephrun_routing::router::find_route(search, graph, from, to, profile, max_steps, approach_osm_id, route_ends);
  if (!route) return route_err(route.error());
  Leg leg;
  leg.nodes = std::move(route.value().path);
  // Distance, energy and time are measured again from the path, and the search cost is kept as the
  // leg cost.
  const path::PathMeasures measures = path::measure_path(graph, leg.nodes, profile);
  leg.distance_m = measures.distance_m;
  leg.cost = route->cost;
  leg.energy_wh = measures.energy_wh;
  leg.time_s = measures.time_s;
  return leg;
}

Error route_err(const zephrun_routing::router::RouteFindError& error) { return Error(error.display()); }

// ---- Loop removal -----------------------------------------------------------------------------

// One pass walks the path recording where each node was last seen; a node met again three or more
// places later cuts the path back to its first occurrence and the walk starts over. Starting over
// would re-walk the unchanged prefix to the same state (a decision at index k reads the path up to
// k + 1 only), so instead the records made from the kept occurrence on are undone and the walk goes
// on from that occurrence: the same result without walking the prefix again.
void remove_path_loops_where(std::vector<uint32_t>& path, zephrun_routing::FunctionRef<bool(const LoopCut& cut)> may_cut,
                             std::optional<uint32_t> entered_from) {
  // A cut needs a node seen again at least three places later, so indices 0 and 3, which takes
  // four nodes.
  if (path.size() < 4) return;
  constexpr size_t kUnseen = static_cast<size_t>(-1);
  struct Undo {
    uint32_t node;
    size_t previous;  // index recorded before, or kUnseen
  };
  std::unordered_map<uint32_t, size_t> last_seen;
  std::vector<Undo> undo;  // undo[i] reverts the record made at index i
  last_seen.reserve(path.size());
  undo.reserve(path.size());

  size_t i = 0;
  while (i < path.size()) {
    const uint32_t node = path[i];
    const auto it = last_seen.find(node);
    // A gap of 1 or 2 is a repeated node or a U-turn (u, v, u) and is never cut.
    if (it != last_seen.end() && i - it->second >= 3) {
      const size_t j = it->second;
      // A loop at the path start with no entered_from, or one ending at the last node, has no turn
      // to judge, so it is cut without asking the predicate. The short-circuit also keeps path[i +
      // 1] in range.
      const bool joins_nothing = (j == 0 && !entered_from) || i + 1 == path.size();
      if (joins_nothing || may_cut(LoopCut{j == 0 ? *entered_from : path[j - 1],
                                           std::span<const uint32_t>(path).subspan(j, i - j + 1), path[i + 1]})) {
        // Reverts every record made at index j or later, leaving last_seen exactly as it was after
        // the kept prefix before j.
        while (undo.size() > j) {
          const Undo u = undo.back();
          undo.pop_back();
          if (u.previous == kUnseen) {
            last_seen.erase(u.node);
          } else {
            last_seen[u.node] = u.previous;
          }
        }
        // Keeps path[j] and erases j + 1 through i. For example a b c d b e: at i = 4, b was last
        // seen at 1 with gap 3, so indices 2 to 4 go, leaving a b e.
        path.erase(path.begin() + static_cast<std::ptrdiff_t>(j + 1), path.begin() + static_cast<std::ptrdiff_t>(i + 1));
        // Resumes at j so the kept occurrence is recorded again with its undo entry.
        i = j;
        continue;
      }
    }
    // Stores the prior index so a later cut can restore it.
    undo.push_back({node, it == last_seen.end() ? kUnseen : it->second});
    last_seen[node] = i;
    ++i;
  }
}

void remove_path_loops(std::vector<uint32_t>& path,
                       zephrun_routing::FunctionRef<bool(uint32_t before, uint32_t at, uint32_t after)> may_join) {
  // Adapts the three-node predicate to a LoopCut, judging only the turn at the kept node.
  remove_path_loops_where(path, [&](const LoopCut& cut) { return may_join(cut.before, cut.at(), cut.after); });
}

void remove_path_loops(std::vector<uint32_t>& path) {
  // Cuts every loop the walk finds.
  remove_path_loops_where(path, [](const LoopCut&) { return true; });
}

bool turn_allowed(const MappedGraph& graph, uint32_t before, uint32_t at, uint32_t after) {
  // Pair restrictions are keyed by edge indices and triples by OSM node ids; either match forbids
  // the turn.
  if (!graph.restriction_pairs().empty()) {
    const auto in = hop_edge(graph, before, at);
    const auto out = hop_edge(graph, at, after);
    if (in && out && graph.has_restriction_pair(*in, *out)) return false;
  }
  if (!graph.restriction_triples().empty() && before < graph.node_count() && at < graph.node_count() &&
      after < graph.node_count()) {
    if (graph.has_restriction_triple(graph.node_osm_id(before), graph.node_osm_id(at), graph.node_osm_id(after)))
      return false;
  }
  return true;
}

double turn_cost(const MappedGraph& graph, uint32_t before, uint32_t at, uint32_t after) {
  // Turn costs are computed only when the graph has pair restrictions; otherwise every turn costs
  // zero.
  if (graph.restriction_pairs().empty()) return 0.0;
  const uint32_t n = graph.node_count();
  if (before >= n || at >= n || after >= n) return 0.0;
  auto bearing = [&](uint32_t from, uint32_t to) {
    const auto [lat1, lon1] = graph.node_lat_lon(from);
    const auto [lat2, lon2] = graph.node_lat_lon(to);
    return zephrun_routing::geo::initial_bearing_deg(lat1, lon1, lat2, lon2);
  };
  const auto exits = graph.out_edge_range(at);
  // The penalty comes from the in and out bearings, the out-degree at the turn node, and whether
  // the turn goes back to where it came from.
  return zephrun_routing::router::turn_penalty(bearing(before, at), bearing(at, after), exits.end - exits.begin,
                                              after == before);
}

bool loop_cut_allowed(const MappedGraph& graph, const RoutingProfile& profile, const LoopCut& cut) {
  const uint32_t at = cut.at();
  if (!turn_allowed(graph, cut.before, at, cut.after)) return false;
  const double added = turn_cost(graph, cut.before, at, cut.after);
  // The cut removes the turns into and out of the loop. For example an added turn of 5 against
  // removed turns of 2 + 1 = 3 falls through to adding the loop's edge costs.
  double removed = turn_cost(graph, cut.before, at, cut.loop_first()) + turn_cost(graph, cut.loop_last(), at, cut.after);
  if (added <= removed) return true;
  for (size_t k = 1; k < cut.loop.size(); ++k) {
    const uint32_t u = cut.loop[k - 1], v = cut.loop[k];
    // A loop node outside the graph has no edges to price, so the cut is refused.
    if (u >= graph.node_count()) return false;
    const auto range = graph.out_edge_range(u);
    float cheapest = std::numeric_limits<float>::infinity();
    for (uint32_t e = range.begin; e < range.end; ++e) {
      // The cheapest parallel edge for the hop is used, since that is the most the loop could have
      // cost.
      if (graph.edge_target(e) == v) cheapest = std::min(cheapest, zephrun_routing::profile::edge_cost(profile, graph.edge(e)));
    }
    // With no edge from u to v the removed cost is unknown, so the cut is refused.
    if (!(cheapest < std::numeric_limits<float>::infinity())) return false;  // no road: nothing known
    removed += static_cast<double>(cheapest);
  }
  return added <= removed;
}

// ---- Path measures ----------------------------------------------------------------------------

double graph_path_length_m_pub(const MappedGraph& graph, std::span<const uint32_t> path) {
  // leg_energy and leg_energy_pub make the same call, as do the two travel-time names below.
  return path::path_length_m(graph, path);
}
double leg_energy(const MappedGraph& graph, std::span<const uint32_t> path, const RoutingProfile& profile) {
  return path::path_energy_wh(graph, path, profile);
}
double leg_energy_pub(const MappedGraph& graph, std::span<const uint32_t> path, const RoutingProfile& profile) {
  return path::path_energy_wh(graph, path, profile);
}
double graph_path_travel_time_s(const MappedGraph& graph, std::span<const uint32_t> path,
                                const RoutingProfile& profile) {
  return path::path_travel_time_s(graph, path, profile);
}
double leg_travel_time_pub(const MappedGraph& graph, std::span<const uint32_t> path, const RoutingProfile& profile) {
  return path::path_travel_time_s(graph, path, profile);
}

}  // namespace spine_overlay::stitch

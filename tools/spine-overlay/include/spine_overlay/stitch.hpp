#pragma once
// Stitching a macro route into a road path by local route searches, and the stitch-level names of
// the path measures (spine_overlay/path.hpp holds them).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "spine_overlay/overlay.hpp"
#include "spine_overlay/path.hpp"
#include "zephrun_routing/route_cache.hpp"
#include "zephrun_routing/error.hpp"
#include "zephrun_routing/function_ref.hpp"
#include "zephrun_routing/graph.hpp"
#include "zephrun_routing/profile.hpp"
#include "zephrun_routing/router.hpp"

namespace spine_overlay::stitch {

using path::ev_speed_factor;
using path::hop_edge;
using path::intersection_delay_multiplier;
using path::TravelTimeModel;

// One local search's result.
struct Leg {
  std::vector<uint32_t> nodes;
  double distance_m = 0.0;
  double cost = 0.0;  // the route search's cost
  double energy_wh = 0.0;
  double time_s = 0.0;
};

// The OSM id of the node a search that continues a joined path enters its first node from: the
// one before the last of `joined`, or `initial` while `joined` has fewer than two nodes.
std::optional<int64_t> approach_after(const zephrun_routing::graph::MappedGraph& graph,
                                      const std::vector<uint32_t>& joined, std::optional<int64_t> initial);

// The macro route (cluster path and the candidates between them, as macro_dijkstra gives them)
// as one road path from spine_start to spine_end: per corridor a leg to its entry node and a leg
// through it, then a leg to spine_end. Every leg enters its first node from the node before it
// on the path joined so far; while that path is spine_start alone, from `approach_osm_id` (the
// node spine_start is entered from, if any). Each leg's cost thus includes the turn at its first
// node as the route search prices it, and the sum of the legs' costs is the cost of the joined
// path. `route_ends`: the ends of the whole route the stitched path is part of, handed to every
// leg's search (router::RouteEnds), so restricted roads cost what they cost in one search between
// those ends; nothing: spine_start and spine_end. Sums the legs' measures. `search`: its cancel flag
// is checked before each corridor's legs and before the last leg (once set, stitching fails with
// zephrun_routing::kCancelledText), and its cache, if any, answers the legs' searches.
zephrun_routing::Result<SpineRouteResult> stitch_spine_route(const zephrun_routing::graph::MappedGraph& graph,
                                                             const overlay::SpineOverlay& overlay,
                                                             const zephrun_routing::profile::RoutingProfile& profile,
                                                             uint32_t spine_start, uint32_t spine_end,
                                                             std::span<const uint32_t> cluster_path,
                                                             std::span<const uint32_t> candidate_path,
                                                             uint64_t max_steps,
                                                             std::optional<int64_t> approach_osm_id = std::nullopt,
                                                             std::optional<zephrun_routing::router::RouteEnds> route_ends =
                                                                 std::nullopt,
                                                             zephrun_routing::router::SearchContext search = {});

// One local search from `from` to `to`, measured. `approach_osm_id` is the node the leg's first
// node is entered from; `route_ends` the ends of the whole route the leg is part of, if any; the
// search goes through the cache of `search`, if it has one.
zephrun_routing::Result<Leg> route_leg(const zephrun_routing::graph::MappedGraph& graph,
                                       const zephrun_routing::profile::RoutingProfile& profile, uint32_t from,
                                       uint32_t to, uint64_t max_steps, std::optional<int64_t> approach_osm_id,
                                       std::optional<zephrun_routing::router::RouteEnds> route_ends = std::nullopt,
                                       const zephrun_routing::router::SearchContext& search = {});

// The route search's failure as an error value: its display text, nothing added.
zephrun_routing::Error route_err(const zephrun_routing::router::RouteFindError& error);

// Cuts detours out of a path in place: a node seen again three or more places later stands once
// (X a b X -> X); U-turns (X a X) stay. Paths of fewer than four nodes are left alone.
void remove_path_loops(std::vector<uint32_t>& path);

// One cut inside a path: it drives before -> loop -> after, the loop from a node back to it
// (at least four nodes: at, loop_first ... loop_last, at), and would drive before -> at -> after.
struct LoopCut {
  uint32_t before;
  std::span<const uint32_t> loop;
  uint32_t after;

  uint32_t at() const { return loop.front(); }
  uint32_t loop_first() const { return loop[1]; }
  uint32_t loop_last() const { return loop[loop.size() - 2]; }
};

// remove_path_loops, but a cut inside the path is made only where `may_cut` allows it (a cut at either end
// of the path joins nothing and is always made). After a cut the kept occurrence is looked at
// again, with its new next node, as a walk that starts over would. `entered_from`: the node the
// path's first node is entered from, if any; a cut at the first node then joins that node to the
// rest of the path and is asked about like a cut inside it.
void remove_path_loops_where(std::vector<uint32_t>& path, zephrun_routing::FunctionRef<bool(const LoopCut& cut)> may_cut,
                             std::optional<uint32_t> entered_from = std::nullopt);

// The same, with a rule on the joined turn alone: `may_join(before, at, after)` allows the path to
// go from the node before the first occurrence, through it, to the node after the second. With
// turn_allowed as the rule, a loop the path drives to get around a forbidden turn stays.
void remove_path_loops(std::vector<uint32_t>& path,
                       zephrun_routing::FunctionRef<bool(uint32_t before, uint32_t at, uint32_t after)> may_join);

// Whether a route may drive from `before` through `at` to `after` by the graph's turn
// restrictions: the hop edges (hop rule below) are no restriction pair and the nodes' OSM ids no
// restriction triple. Hops without an edge restrict nothing.
bool turn_allowed(const zephrun_routing::graph::MappedGraph& graph, uint32_t before, uint32_t at, uint32_t after);

// The turn penalty of driving from `before` through `at` to `after` where the route search prices
// turns (the graph has restriction pairs): router::turn_penalty of the initial bearings of the two
// hops and the number of `at`'s out-edges, turning back where `after` is `before`. 0 on other
// graphs and for nodes outside the graph.
double turn_cost(const zephrun_routing::graph::MappedGraph& graph, uint32_t before, uint32_t at, uint32_t after);

// Whether loop removal may make `cut` on a path routed under `profile` and keep the path's cost
// (that of the path with the loop) on the safe side: the new turn is allowed, and its turn cost is
// at most what the cut takes off: the two turns at the loop's node it replaces and the loop's edge
// costs (the cheapest edge of each hop; access penalties and the turns inside the loop, which come
// off too, are not counted). So no cut adds a turn the cost leaves out, such as a U-turn in place
// of a loop around a block, and a loop driven around a forbidden turn stays.
bool loop_cut_allowed(const zephrun_routing::graph::MappedGraph& graph,
                      const zephrun_routing::profile::RoutingProfile& profile, const LoopCut& cut);

// Path length in metres: the hop edges' lengths summed in f64.
double graph_path_length_m_pub(const zephrun_routing::graph::MappedGraph& graph, std::span<const uint32_t> path);

// EV energy in Wh (EvProfile::compute_energy_inline per hop edge, summed in f64); 0 for the car.
double leg_energy(const zephrun_routing::graph::MappedGraph& graph, std::span<const uint32_t> path,
                  const zephrun_routing::profile::RoutingProfile& profile);
double leg_energy_pub(const zephrun_routing::graph::MappedGraph& graph, std::span<const uint32_t> path,
                      const zephrun_routing::profile::RoutingProfile& profile);

// Travel time in seconds, per hop edge: speed from the profile's speed table (30 km/h without an
// entry) or the edge's greater posted speed; the EV profile scales it by its drive factor and the
// EV speed factor and adds the intersection delay at nodes with enough exits.
double graph_path_travel_time_s(const zephrun_routing::graph::MappedGraph& graph, std::span<const uint32_t> path,
                                const zephrun_routing::profile::RoutingProfile& profile);
double leg_travel_time_pub(const zephrun_routing::graph::MappedGraph& graph, std::span<const uint32_t> path,
                           const zephrun_routing::profile::RoutingProfile& profile);

// Junction rule (see spine_overlay::append_at_junction).
inline void concat_osm(std::vector<int64_t>& list, std::span<const int64_t> piece) {
  append_at_junction(list, piece);
}
inline void concat_indices(std::vector<uint32_t>& list, std::span<const uint32_t> piece) {
  append_at_junction(list, piece);
}

}  // namespace spine_overlay::stitch

#pragma once
// Stitching a macro route into a road path by local route searches, and the measures of a node
// path (length, EV energy, travel time) shared by the spine route and the direct route.
//
// Hop rule of every measure: the edge of two consecutive nodes u, v is the first edge of u's
// out-edge range whose target is v; a hop without such an edge counts as nothing, and a path of
// fewer than two nodes measures 0.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "spine_overlay/overlay.hpp"
#include "spine_overlay/spine_route.hpp"
#include "zephrun_routing/error.hpp"
#include "zephrun_routing/function_ref.hpp"
#include "zephrun_routing/graph.hpp"
#include "zephrun_routing/profile.hpp"
#include "zephrun_routing/router.hpp"

namespace spine_overlay::stitch {

// One local search's result.
struct Leg {
  std::vector<uint32_t> nodes;
  double distance_m = 0.0;
  double cost = 0.0;  // the route search's cost
  double energy_wh = 0.0;
  double time_s = 0.0;
};

// The macro route (cluster path and the candidates between them, as macro_dijkstra gives them)
// as one road path from spine_start to spine_end: per corridor a leg to its entry node and a leg
// through it, then a leg to spine_end. Legs after the first enter their start from the node
// before it on the previous leg. Sums the legs' measures.
zephrun_routing::Result<SpineRouteResult> stitch_spine_route(const zephrun_routing::graph::MappedGraph& graph,
                                                             const overlay::SpineOverlay& overlay,
                                                             const zephrun_routing::profile::RoutingProfile& profile,
                                                             uint32_t spine_start, uint32_t spine_end,
                                                             std::span<const uint32_t> cluster_path,
                                                             std::span<const uint32_t> candidate_path,
                                                             uint64_t max_steps);

// One local search from `from` to `to`, measured. `approach_osm_id` is the node the leg's first
// node is entered from.
zephrun_routing::Result<Leg> route_leg(const zephrun_routing::graph::MappedGraph& graph,
                                       const zephrun_routing::profile::RoutingProfile& profile, uint32_t from,
                                       uint32_t to, uint64_t max_steps, std::optional<int64_t> approach_osm_id);

// The route search's failure as an error value: its display text, nothing added.
zephrun_routing::Error route_err(const zephrun_routing::router::RouteFindError& error);

// Cuts detours out of a path in place: a node seen again three or more places later stands once
// (X a b X -> X); U-turns (X a X) stay. Paths of fewer than four nodes are left alone.
void remove_path_loops(std::vector<uint32_t>& path);

// The same, but a cut is made only where `may_join(before, at, after)` allows the path to go from
// the node before the first occurrence, through it, to the node after the second (a cut at either
// end of the path joins nothing and is always made). A loop the path drives to get around a
// forbidden turn thus stays. After a cut the kept occurrence is looked at again, with its new
// next node, as a walk that starts over would.
void remove_path_loops(std::vector<uint32_t>& path,
                       zephrun_routing::FunctionRef<bool(uint32_t before, uint32_t at, uint32_t after)> may_join);

// Whether a route may drive from `before` through `at` to `after` by the graph's turn
// restrictions: the hop edges (hop rule below) are no restriction pair and the nodes' OSM ids no
// restriction triple. Hops without an edge restrict nothing.
bool turn_allowed(const zephrun_routing::graph::MappedGraph& graph, uint32_t before, uint32_t at, uint32_t after);

// The hop edge from u to v (see above), or nothing; nothing also for u not below N.
std::optional<uint32_t> hop_edge(const zephrun_routing::graph::MappedGraph& graph, uint32_t u, uint32_t v);

// Travel-time factors by speed v (km/h): EV speed factor (1.0 from 100, 0.95 from 80, 0.9 from 60,
// 0.78 from 50, 0.72 from 30, else 0.6) and intersection delay multiplier (0.5 from 80, 1.0 from
// 50, else 1.8).
float ev_speed_factor(float v_kmh);
float intersection_delay_multiplier(float v_kmh);

// Travel time of single hop edges, for measuring paths edge by edge. Built once per profile (the
// speed table is looked up per road class here, not per edge); refers to the profile, which must
// outlive it.
class TravelTimeModel {
 public:
  explicit TravelTimeModel(const zephrun_routing::profile::RoutingProfile& profile);

  // Seconds for `edge` whose end node has `end_out_degree` outgoing edges. With an EV speed cap
  // (km/h, used when greater than 0) the EV driving speed is limited to it; the car ignores it.
  double edge_time_s(const zephrun_routing::graph::Edge& edge, uint32_t end_out_degree,
                     std::optional<float> ev_speed_cap_kmh = std::nullopt) const;

 private:
  float table_speed_kmh(const zephrun_routing::graph::Edge& edge) const;

  const zephrun_routing::profile::TextMap<float>* speed_table_;  // km/h by road class name
  bool ev_ = false;
  std::array<float, zephrun_routing::profile::kClassSlots> speed_by_code_{};  // table speed or 30
  float drive_factor_ = 0.0f;
  float intersection_delay_s_ = 0.0f;
  uint32_t intersection_min_out_degree_ = 0;
};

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

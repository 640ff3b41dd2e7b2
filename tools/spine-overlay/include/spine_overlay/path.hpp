#pragma once
// A routed node path on the global graph and its measures: the junction rule that joins paths,
// the hop edge of two consecutive nodes, and length, EV energy and travel time of a path. Shared
// by the spine route, stitching, the direct route and the planning blocks.
//
// Hop rule of every measure: the edge of two consecutive nodes u, v is the first edge of u's
// out-edge range whose target is v; a hop without such an edge counts as nothing, and a path of
// fewer than two nodes measures 0.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zephrun_routing/graph.hpp"
#include "zephrun_routing/profile.hpp"

namespace spine_overlay {

// A routed path on the global graph (the spine route's and the stitching's result).
struct SpineRouteResult {
  std::vector<int64_t> osm_ids;  // OSM id of each node of `nodes`
  std::vector<uint32_t> nodes;   // global-graph node path
  double distance_m = 0.0;
  double cost = 0.0;  // route cost under the profile in use
  double energy_wh = 0.0;  // 0 under the car profile
  double time_s = 0.0;
};

// Junction rule: appends `piece` to `list`, skipping the piece's first element when it equals the
// list's last one (the node where two legs meet stands once).
template <class T>
void append_at_junction(std::vector<T>& list, std::span<const T> piece) {
  if (piece.empty()) return;
  if (!list.empty() && piece.front() == list.back()) piece = piece.subspan(1);
  list.insert(list.end(), piece.begin(), piece.end());
}

inline void concat_osm(std::vector<int64_t>& list, std::span<const int64_t> piece) {
  append_at_junction(list, piece);
}
inline void concat_u32(std::vector<uint32_t>& list, std::span<const uint32_t> piece) {
  append_at_junction(list, piece);
}

namespace path {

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

// Length (m), EV energy (Wh, 0 for the car) and travel time (s) of a path in one walk; each is
// the same sum as the single measures below.
struct PathMeasures {
  double distance_m = 0.0;
  double energy_wh = 0.0;
  double time_s = 0.0;
};
PathMeasures measure_path(const zephrun_routing::graph::MappedGraph& graph, std::span<const uint32_t> path,
                          const zephrun_routing::profile::RoutingProfile& profile);

// Path length in metres: the hop edges' lengths summed in f64.
double path_length_m(const zephrun_routing::graph::MappedGraph& graph, std::span<const uint32_t> path);
// EV energy in Wh (EvProfile::compute_energy_inline per hop edge, summed in f64); 0 for the car.
double path_energy_wh(const zephrun_routing::graph::MappedGraph& graph, std::span<const uint32_t> path,
                      const zephrun_routing::profile::RoutingProfile& profile);
// Travel time in seconds, per hop edge: speed from the profile's speed table (30 km/h without an
// entry) or the edge's greater posted speed; the EV profile scales it by its drive factor and the
// EV speed factor and adds the intersection delay at nodes with enough exits.
double path_travel_time_s(const zephrun_routing::graph::MappedGraph& graph, std::span<const uint32_t> path,
                          const zephrun_routing::profile::RoutingProfile& profile);

}  // namespace path
}  // namespace spine_overlay

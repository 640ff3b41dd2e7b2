/*
 * Measures a node path over the graph by turning each consecutive pair into the first out-edge of
 * the earlier node that reaches the later one, then summing that edge's length, EV energy and
 * modelled travel time in path order. TravelTimeModel is built from the routing profile once per
 * call and caches one speed per road-class code. It prices an edge from that speed and the edge's
 * maxspeed, adding for EV profiles a drive factor, a speed-band factor, an optional cap and an
 * intersection delay. measure_path gets all three sums in one walk, while the single-measure
 * functions each walk the path again.
 */
#include "spine_overlay/path.hpp"

#include <string_view>
#include <variant>

namespace spine_overlay::path {

using zephrun_routing::graph::Edge;
using zephrun_routing::graph::MappedGraph;
using zephrun_routing::profile::CarProfile;
using zephrun_routing::profile::EvProfile;
using zephrun_routing::profile::RoutingProfile;

namespace {

// Dividing km/h by this gives m/s: 72 km/h / 3.6 = 20 m/s.
constexpr float kKmhPerMs = 3.6f;

// Calls fn(edge index, v) for the hop edge of every consecutive pair (u, v) that has one.
template <class Fn>
void for_each_hop_edge(const MappedGraph& graph, std::span<const uint32_t> path, Fn&& fn) {
  for (size_t i = 1; i < path.size(); ++i) {
    // A pair with no connecting edge is skipped without error, so a broken path yields a smaller
    // sum instead of failing.
    if (const auto idx = hop_edge(graph, path[i - 1], path[i])) fn(*idx, path[i]);
  }
}

}  // namespace

// Scans u's out-edges in index order and returns the first whose target is v, so among parallel
// edges the lowest index wins whatever its length. An out-of-range u gives nullopt; v is never
// range-checked, it just never matches.
std::optional<uint32_t> hop_edge(const MappedGraph& graph, uint32_t u, uint32_t v) {
  if (u >= graph.node_count()) return std::nullopt;
  const auto range = graph.out_edge_range(u);
  for (uint32_t idx = range.begin; idx < range.end; ++idx) {
    if (graph.edge_target(idx) == v) return idx;
  }
  return std::nullopt;
}

// Stepped bands chosen by the first threshold met, e.g. 65 km/h fails 100 and 80, meets 60, giving
// 0.9.
float ev_speed_factor(float v_kmh) {
  if (v_kmh >= 100.0f) return 1.0f;
  if (v_kmh >= 80.0f) return 0.95f;
  if (v_kmh >= 60.0f) return 0.9f;
  if (v_kmh >= 50.0f) return 0.78f;
  if (v_kmh >= 30.0f) return 0.72f;
  return 0.6f;
}

// Fast roads halve the intersection delay and roads under 50 km/h get 1.8 times it, e.g. 30 km/h
// gives 1.8.
float intersection_delay_multiplier(float v_kmh) {
  if (v_kmh >= 80.0f) return 0.5f;
  if (v_kmh >= 50.0f) return 1.0f;
  return 1.8f;
}

TravelTimeModel::TravelTimeModel(const RoutingProfile& profile) {
  // Only EV profiles set ev_ and the forecast parameters; the car branch leaves them at their
  // defaults and reads just the speed table.
  if (const EvProfile* ev = std::get_if<EvProfile>(&profile)) {
    ev_ = true;
    speed_table_ = &ev->speed_table();
    drive_factor_ = ev->forecast_drive_speed_factor;
    intersection_delay_s_ = ev->forecast_intersection_delay_s;
    intersection_min_out_degree_ = ev->forecast_intersection_min_out_degree;
  } else {
    speed_table_ = &std::get_if<CarProfile>(&profile)->speeds();
  }
  // A road-class name absent from the table gets kMissingSpeedKmh instead of failing.
  auto lookup = [this](std::string_view name) {
    const auto it = speed_table_->find(name);
    return it == speed_table_->end() ? zephrun_routing::profile::kMissingSpeedKmh : it->second;
  };
  // Resolves every known code's name once, so table_speed_kmh is an array index per edge; the
  // extra slot kNoClassSlot holds the speed stored under kNoClassKey.
  for (size_t code = 0; code < zephrun_routing::profile::kNoClassSlot; ++code) {
    speed_by_code_[code] = lookup(*zephrun_routing::graph::road_class_name(static_cast<uint8_t>(code)));
  }
  speed_by_code_[zephrun_routing::profile::kNoClassSlot] = lookup(zephrun_routing::profile::kNoClassKey);
}

float TravelTimeModel::table_speed_kmh(const Edge& edge) const {
  if (edge.road_class < zephrun_routing::graph::kRoadClassCount) return speed_by_code_[edge.road_class];
  // Falls back to a string lookup, the only per-edge map search.
  if (edge.highway) {  // a class text without its code (an edge not decoded from a file)
    const auto it = speed_table_->find(*edge.highway);
    return it == speed_table_->end() ? zephrun_routing::profile::kMissingSpeedKmh : it->second;
  }
  // An edge with neither a known code nor a class text is priced at the no-class speed.
  return speed_by_code_[zephrun_routing::profile::kNoClassSlot];
}

double TravelTimeModel::edge_time_s(const Edge& edge, uint32_t end_out_degree,
                                    std::optional<float> ev_speed_cap_kmh) const {
  float v = table_speed_kmh(edge);
  // A maxspeed of 0 means none. Otherwise the larger of the posted limit and the table speed wins,
  // e.g. table 50 and maxspeed 70 give 70.
  if (edge.maxspeed_kmh != 0) v = zephrun_routing::profile::fmax32(static_cast<float>(edge.maxspeed_kmh), v);
  // Car time is length over speed in m/s, e.g. 1000 m at 72 km/h gives 1000 / 20 = 50 s.
  if (!ev_) return static_cast<double>(edge.length_m / (v / kKmhPerMs));

  // The band factor is picked from v, not from the already-reduced speed, e.g. factor 0.9 at v =
  // 100 gives 90 * 1.0 = 90 km/h.
  float drive_kmh = (drive_factor_ * v) * ev_speed_factor(v);
  // A cap of zero or below counts as no cap; measure_path and path_travel_time_s pass none.
  if (ev_speed_cap_kmh && *ev_speed_cap_kmh > 0.0f) {
    drive_kmh = zephrun_routing::profile::fmin32(drive_kmh, *ev_speed_cap_kmh);
  }
  double t = static_cast<double>(edge.length_m / (drive_kmh / kKmhPerMs));
  // The delay depends on the out-degree of the node the edge ends at, and its multiplier on v
  // before the EV factors are applied.
  if (end_out_degree >= intersection_min_out_degree_) {
    t += static_cast<double>(intersection_delay_s_ * intersection_delay_multiplier(v));
  }
  return t;
}

PathMeasures measure_path(const MappedGraph& graph, std::span<const uint32_t> path, const RoutingProfile& profile) {
  PathMeasures out;
  // Fewer than two nodes have no hop, so all measures stay zero.
  if (path.size() < 2) return out;
  const EvProfile* ev = std::get_if<EvProfile>(&profile);
  const TravelTimeModel model(profile);
  // Three sums side by side, each in path order: the same values as summing them one by one.
  for_each_hop_edge(graph, path, [&](uint32_t idx, uint32_t v) {
    const Edge edge = graph.edge(idx);
    out.distance_m += static_cast<double>(edge.length_m);
    // Non-EV profiles leave energy at zero.
    if (ev != nullptr) out.energy_wh += static_cast<double>(ev->compute_energy_inline(edge));
    const auto exits = graph.out_edge_range(v);
    // The out-degree of the hop's end node v decides whether an intersection delay applies.
    out.time_s += model.edge_time_s(edge, exits.end - exits.begin);
  });
  return out;
}

double path_length_m(const MappedGraph& graph, std::span<const uint32_t> path) {
  double sum = 0.0;
  for_each_hop_edge(graph, path, [&](uint32_t idx, uint32_t) { sum += static_cast<double>(graph.edge(idx).length_m); });
  return sum;
}

double path_energy_wh(const MappedGraph& graph, std::span<const uint32_t> path, const RoutingProfile& profile) {
  const EvProfile* ev = std::get_if<EvProfile>(&profile);
  // Non-EV profiles have no energy model, so the sum is zero.
  if (ev == nullptr) return 0.0;
  double sum = 0.0;
  for_each_hop_edge(graph, path, [&](uint32_t idx, uint32_t) {
    sum += static_cast<double>(ev->compute_energy_inline(graph.edge(idx)));
  });
  return sum;
}

double path_travel_time_s(const MappedGraph& graph, std::span<const uint32_t> path, const RoutingProfile& profile) {
  // Returns early without building the model, which does a speed-table lookup per road class.
  if (path.size() < 2) return 0.0;
  const TravelTimeModel model(profile);
  double sum = 0.0;
  for_each_hop_edge(graph, path, [&](uint32_t idx, uint32_t v) {
    const auto exits = graph.out_edge_range(v);
    sum += model.edge_time_s(graph.edge(idx), exits.end - exits.begin);
  });
  return sum;
}

}  // namespace spine_overlay::path

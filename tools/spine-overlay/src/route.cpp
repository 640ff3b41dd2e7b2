#include "spine_overlay/route.hpp"

#include <algorithm>
#include <variant>

#include "zephrun_routing/geo.hpp"

namespace spine_overlay::route {

namespace {

using zephrun_routing::profile::CarProfile;
using zephrun_routing::profile::EvProfile;
using zephrun_routing::profile::RoutingProfile;

constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

enum class StoredCost : uint8_t { kCarShortest, kCarFastest, kEv };

// What a corridor's cost depends on besides the corridor, fixed for one search.
struct CorridorPricing {
  StoredCost field = StoredCost::kEv;
  uint64_t avoided_mask = 0;  // country bits of the toll avoidance entries that are true
};

CorridorPricing pricing_of(const RoutingProfile& profile) {
  CorridorPricing p;
  if (const CarProfile* car = std::get_if<CarProfile>(&profile)) {
    p.field = car->shortest ? StoredCost::kCarShortest : StoredCost::kCarFastest;
  }
  for (const auto& [country, avoid] : zephrun_routing::profile::toll_avoid(profile).entries()) {
    if (!avoid) continue;
    if (const auto bit = zephrun_routing::graph::country_code_to_bit(country)) p.avoided_mask |= uint64_t{1} << *bit;
  }
  return p;
}

double corridor_cost(const CorridorPricing& pricing, const overlay::SpineOverlay& overlay, uint32_t candidate) {
  const auto& candidates = overlay.candidates();
  if (candidate >= candidates.size()) return kExcludedCost;
  const overlay::SpineCandidate& c = candidates[candidate];
  if ((c.country_mask & pricing.avoided_mask) != 0) return kExcludedCost;
  float stored = c.cost_ev;
  if (pricing.field == StoredCost::kCarShortest) stored = c.cost_car_shortest;
  if (pricing.field == StoredCost::kCarFastest) stored = c.cost_car_fastest;
  // A negative or NaN cost in the file would let the search run in circles or lose its order.
  if (!(stored >= 0.0f)) return kExcludedCost;
  return static_cast<double>(stored);
}

struct QueueEntry {
  double f;  // g + estimate
  double g;  // cost from the source cluster
  uint32_t cluster;
};
// Max-heap order reversed: the smallest f on top; f alone decides.
bool later(const QueueEntry& a, const QueueEntry& b) { return a.f > b.f; }

}  // namespace

double candidate_routing_cost(const RoutingProfile& profile, const overlay::SpineOverlay& overlay, uint32_t candidate) {
  return corridor_cost(pricing_of(profile), overlay, candidate);
}

std::optional<MacroPath> macro_dijkstra(const overlay::SpineOverlay& overlay,
                                        const zephrun_routing::graph::MappedGraph& /*graph*/,
                                        const RoutingProfile& profile, uint32_t source, uint32_t target) {
  if (source == target) return MacroPath{{source}, {}};
  const uint32_t c_count = overlay.cluster_count();
  if (source >= c_count || target >= c_count) return std::nullopt;

  // Estimate in the cost's unit: metres, or seconds at the car's top speed.
  double scale = 1.0;
  if (const CarProfile* car = std::get_if<CarProfile>(&profile); car && !car->shortest) {
    scale = 1.0 / car->max_speed_ms();
  }
  const auto& centroids = overlay.centroids();
  const double target_lat = centroids[target].lat;
  const double target_lon = centroids[target].lon;
  auto estimate = [&](uint32_t c) {
    const double h = scale * zephrun_routing::geo::haversine_m(centroids[c].lat, centroids[c].lon, target_lat,
                                                                target_lon);
    return h >= 0.0 ? h : 0.0;  // a centroid that is not a number gives no estimate
  };

  const CorridorPricing pricing = pricing_of(profile);
  std::vector<double> best(c_count, kExcludedCost);
  std::vector<uint32_t> pred(c_count, kNone);
  std::vector<uint32_t> via(c_count, kNone);
  std::vector<QueueEntry> queue;

  best[source] = 0.0;
  queue.push_back({estimate(source), 0.0, source});
  while (!queue.empty()) {
    std::pop_heap(queue.begin(), queue.end(), later);
    const QueueEntry top = queue.back();
    queue.pop_back();
    if (top.g > best[top.cluster]) continue;
    if (top.cluster == target) break;
    for (const overlay::MacroLink& link : overlay.macro_links(top.cluster)) {
      const double next = top.g + corridor_cost(pricing, overlay, link.candidate);
      if (next < best[link.neighbour]) {
        best[link.neighbour] = next;
        pred[link.neighbour] = top.cluster;
        via[link.neighbour] = link.candidate;
        queue.push_back({next + estimate(link.neighbour), next, link.neighbour});
        std::push_heap(queue.begin(), queue.end(), later);
      }
    }
  }
  if (best[target] == kExcludedCost) return std::nullopt;

  // Walk back from the target; a chain longer than the cluster count cannot be a path.
  MacroPath path;
  uint32_t c = target;
  path.clusters.push_back(c);
  while (c != source) {
    if (path.clusters.size() > c_count || pred[c] == kNone) return std::nullopt;
    path.candidates.push_back(via[c]);
    c = pred[c];
    path.clusters.push_back(c);
  }
  std::reverse(path.clusters.begin(), path.clusters.end());
  std::reverse(path.candidates.begin(), path.candidates.end());
  return path;
}

}  // namespace spine_overlay::route

#pragma once
// Seeded trips between routable nodes of a graph, for the real-map measurements.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <vector>

#include "spine_overlay/snapping.hpp"
#include "velor_router/spine_plan.hpp"
#include "zephrun_routing/graph.hpp"

namespace velor_bench {

using zephrun_routing::graph::MappedGraph;

// Tries to find a node pair in one length band before giving up.
inline constexpr int kDrawTries = 1000000;

struct Trip {
  uint32_t from = 0;
  uint32_t to = 0;
  double km = 0.0;  // great-circle
};

// `count` trips, trip i with a great-circle length in the i-th of `count` equal bands of
// [min_km, max_km]; nothing when some band has no pair within kDrawTries tries.
inline std::optional<std::vector<Trip>> draw_trips(const MappedGraph& graph, int count, uint64_t seed, double min_km,
                                            double max_km) {
  std::vector<uint32_t> routable;
  for (uint32_t v = 0; v < graph.node_count(); ++v) {
    if (spine_overlay::is_routable_node(graph, v)) routable.push_back(v);
  }
  if (routable.size() < 2) return std::nullopt;
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<size_t> pick(0, routable.size() - 1);
  std::vector<Trip> trips;
  const double band = (max_km - min_km) / count;
  for (int i = 0; i < count; ++i) {
    const double lo = min_km + band * i;
    const double hi = lo + band;
    bool found = false;
    for (int t = 0; t < kDrawTries && !found; ++t) {
      const uint32_t a = routable[pick(rng)];
      const uint32_t b = routable[pick(rng)];
      const auto [alat, alon] = graph.node_lat_lon(a);
      const auto [blat, blon] = graph.node_lat_lon(b);
      const double km = velor_router::spine_plan::trip_km(alat, alon, blat, blon);
      if (a != b && km >= lo && km <= hi) {
        trips.push_back({a, b, km});
        found = true;
      }
    }
    if (!found) {
      std::fprintf(stderr, "no trip of %.1f to %.1f km on this graph\n", lo, hi);
      return std::nullopt;
    }
  }
  return trips;
}

}  // namespace velor_bench

#pragma once
// Shared by the overlay builder's tests: small road networks drawn in the test, a scratch folder,
// and the route-search cost an overlay's corridor must store.

#include "velor_testing/scratch.hpp"
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "spine_overlay/build/corridors.hpp"
#include "velor_testing/graph_fixture.hpp"
#include "velor_testing/graph_fixture.hpp"
#include "zephrun_routing/geo.hpp"
#include "zephrun_routing/graph.hpp"
#include "zephrun_routing/router.hpp"

namespace overlay_build_testing {

// Road-class and country codes of the graph file.
inline constexpr uint8_t kMotorway = 0;
inline constexpr uint8_t kPrimary = 4;
inline constexpr uint8_t kResidential = zephrun_routing::graph::kResidential;
inline constexpr uint8_t kCountryAT = 1;
inline constexpr uint8_t kCountryDE = zephrun_routing::graph::kCountryDE;

struct Road {
  uint32_t a = 0;
  uint32_t b = 0;
  uint8_t road_class = kResidential;
  bool both_ways = true;
  bool toll = false;
  uint8_t country = kCountryDE;
  uint8_t access = 0;
};

// Nodes at (lat, lon) with OSM ids 100, 101, ...; roads with their great-circle length.
inline zephrun_routing::graph::GraphDef network(const std::vector<std::pair<double, double>>& nodes,
                                        const std::vector<Road>& roads) {
  zephrun_routing::graph::GraphDef def;
  def.cell_size_deg = 0.01f;
  for (size_t i = 0; i < nodes.size(); ++i) {
    def.nodes.push_back({static_cast<float>(nodes[i].first), static_cast<float>(nodes[i].second),
                          static_cast<int64_t>(100 + i)});
  }
  auto edge = [&](uint32_t from, uint32_t to, const Road& r) {
    zephrun_routing::graph::EdgeDef e;
    e.source = from;
    e.target = to;
    e.length_m = static_cast<float>(zephrun_routing::geo::haversine_m(def.nodes[from].lat, def.nodes[from].lon,
                                                                        def.nodes[to].lat, def.nodes[to].lon));
    e.road_class = r.road_class;
    e.toll = r.toll;
    e.country = r.country;
    e.access = r.access;
    def.edges.push_back(e);
  };
  for (const Road& r : roads) {
    edge(r.a, r.b, r);
    if (r.both_ways) edge(r.b, r.a, r);
  }
  return def;
}

inline zephrun_routing::graph::MappedGraph open(const zephrun_routing::graph::GraphDef& def) {
  auto graph = velor_testing::open_graph(def);
  if (!graph) {
    ADD_FAILURE() << graph.error().alternate();
    std::abort();
  }
  return std::move(graph).value();
}

// The cost the route search gives a corridor under a profile, as the overlay stores it (f32).
inline std::optional<float> corridor_cost(const zephrun_routing::graph::MappedGraph& graph, uint32_t entry,
                                          uint32_t exit, const zephrun_routing::profile::RoutingProfile& profile) {
  const auto route = zephrun_routing::router::find_route_with_approach(
      graph, entry, exit, profile, spine_overlay::build::kDefaultCorridorSteps, std::nullopt);
  if (!route) return std::nullopt;
  return static_cast<float>(route->cost);
}

using velor_testing::ScratchDir;

}  // namespace overlay_build_testing

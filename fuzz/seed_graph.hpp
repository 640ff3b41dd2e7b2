#pragma once
// The small road graph that the overlay harness opens overlays against, and the overlay seed that
// fits it: a 3 x 3 grid of two-way residential streets (nodes row by row) and two clusters, the
// west and the east column, joined by one corridor each way.
#include "spine_overlay/overlay_writer.hpp"
#include "zephrun_routing/graph_writer.hpp"

namespace velor_fuzz {

inline zephrun_routing::graph::GraphDef seed_graph() {
  namespace g = zephrun_routing::graph;
  g::GraphDef def;
  def.version = 7;
  for (int row = 0; row < 3; ++row)
    for (int col = 0; col < 3; ++col)
      def.nodes.push_back(g::NodeDef{.lat = 47.0f + 0.001f * static_cast<float>(row),
                                     .lon = 9.5f + 0.001f * static_cast<float>(col),
                                     .osm_id = 1000 + row * 3 + col});
  const auto two_way = [&def](uint32_t a, uint32_t b, float length_m) {
    def.edges.push_back(g::EdgeDef{.source = a, .target = b, .length_m = length_m, .maxspeed_kmh = 50});
    def.edges.push_back(g::EdgeDef{.source = b, .target = a, .length_m = length_m, .maxspeed_kmh = 50});
  };
  for (uint32_t row = 0; row < 3; ++row) {
    two_way(row * 3, row * 3 + 1, 76.0f);
    two_way(row * 3 + 1, row * 3 + 2, 76.0f);
  }
  for (uint32_t col = 0; col < 3; ++col) {
    two_way(col, col + 3, 111.0f);
    two_way(col + 3, col + 6, 111.0f);
  }
  def.cell_size_deg = 0.001f;
  return def;
}

inline spine_overlay::overlay::OverlayDef seed_overlay(uint32_t node_count, uint32_t edge_count) {
  namespace o = spine_overlay::overlay;
  o::OverlayDef def;
  def.node_count = node_count;
  def.edge_count = edge_count;
  def.clusters = {o::OverlayClusterDef{.lat = 47.001f, .lon = 9.5f, .members = {0, 3, 6}},
                  o::OverlayClusterDef{.lat = 47.001f, .lon = 9.502f, .members = {2, 5, 8}}};
  def.portals = {o::OverlayPortalDef{.values = {0, 1, 3, 5, 0}}};
  def.candidates = {
      o::OverlayCandidateDef{.ids = {0, 1}, .entry_node = 3, .exit_node = 5, .cost_car_shortest = 152.0f,
                             .cost_car_fastest = 11.0f, .cost_ev = 30.0f},
      o::OverlayCandidateDef{.ids = {1, 0}, .entry_node = 5, .exit_node = 3, .cost_car_shortest = 152.0f,
                             .cost_car_fastest = 11.0f, .cost_ev = 30.0f, .country_mask = 1u << 4},
  };
  def.adjacency = {{o::OverlayLinkDef{.neighbour = 1, .candidate = 0}},
                   {o::OverlayLinkDef{.neighbour = 0, .candidate = 1}}};
  return def;
}

}  // namespace velor_fuzz

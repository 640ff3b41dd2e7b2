#pragma once
// Turn-by-turn instructions of a route: a maneuver at every node where the driver has to act
// (classified by the turn angle, ramps and the junction type stored in the graph, named from the
// graph's labels), always closed by an arrival record; and the window of upcoming maneuvers that
// a navigation session shows.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "velor_router/proto.hpp"
#include "zephrun_routing/graph.hpp"

namespace velor_router::maneuver {

// The maneuvers of a node path (ids from 1); empty for fewer than two nodes, else closed by the
// arrival record at the distance walked. Each hop u -> v drives the first out-edge of u that ends
// at v; the walk stops at the first hop without one (a path that leaves the graph ends there).
// Distances are the edges' lengths in metres summed in f64; bearings are f32 degrees in [0, 360).
std::vector<velor_router::ManeuverInstruction> build_maneuvers(const zephrun_routing::graph::MappedGraph& graph,
                                                              std::span<const uint32_t> nodes);

struct UpcomingWindow {
  std::vector<velor_router::ManeuverInstruction> maneuvers;  // the next one and those after it
  std::string instruction;                                   // text of the next maneuver
  uint32_t next_id = 0;
  double distance_to_next_m = 0.0;  // rounded to 10 m below 100 m, else to 100 m
};

// The next maneuver after `travelled_m` metres along the route (the first one strictly ahead, else
// the last) and at most `count` maneuvers from it on (at least the next one). The maneuvers may
// come from a client: any kind, NaN or infinite distances give a sound window.
UpcomingWindow upcoming_window(std::span<const velor_router::ManeuverInstruction> maneuvers, size_t count,
                               double travelled_m);

}  // namespace velor_router::maneuver

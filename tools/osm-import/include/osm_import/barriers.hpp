#pragma once
// Barrier nodes (barrier=*) on roads: whether and how a car may pass them.
//
// Blocking by default (class 5): bollard, block, jersey_barrier, cycle_barrier,
//   motorcycle_barrier, chain, kissing_gate, stile, turnstile, full-height_turnstile, bus_trap,
//   sump_buster, log, post, rope, spikes, planter, barrier_board, debris, fence, wall, hedge,
//   tank_trap, wedge, bar, yes.
// Passable by default: gate, lift_gate, swing_gate, sliding_gate, hampshire_gate, bump_gate,
//   toll_booth, border_control, cattle_grid, entrance, height_restrictor, sally_port, arch, kerb
//   (a kerb belongs to the footway; on a road node it does not stop a car) and no (barrier=no).
// Any other value blocks: a route must be drivable, and an obstacle of unknown kind on the road
//   may not be.
// The node's own access tags override the default, by the rule and value table of ways
// (tags.hpp: motorcar, motor_vehicle, vehicle, access; the most specific known value decides):
// a no-like value (class 5) blocks, a yes-like value (class 0) opens, a restricted value (1 to 4:
// destination, delivery, customers, private, ...) gives that class.
//
// What the graph makes of them (network.hpp): a blocking barrier cuts the road at its node, a
// restricted one gives its class to the edges at its node.

#include <osmium/osm/tag.hpp>

#include <cstdint>
#include <optional>

namespace osm_import {

inline constexpr uint8_t kBarrierBlocks = 5;

// The access class (1 to 5) a barrier node gives cars; nothing when the node has no barrier tag
// or cars pass it freely (class 0).
std::optional<uint8_t> barrier_access_class(const osmium::TagList& node_tags);

}  // namespace osm_import

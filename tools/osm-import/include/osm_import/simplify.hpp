#pragma once
// Fewer graph nodes: which way nodes become graph nodes.
//
// OpenStreetMap draws a winding road with a node every few metres; as graph nodes they only make
// route searches take more steps. A way's inner node is dropped when the way's other nodes
// around it describe the road just as well for everything the graph serves:
//   - kept always: the ends of a way; nodes of more than one way (or of one way twice); motorway
//     junctions (and with them every node with an exit ref); via nodes of turn restrictions and
//     their neighbours on every way through them; barriers that block cars or restrict them
//     (barriers.hpp: the graph cuts the road there or restricts the edges at them); the located
//     ends of segments that lead to a node without a location;
//   - kept to keep turns as they are (`keep_turns`, on by default): the neighbours of junctions on
//     every way, nodes where the way bends by 25 degrees or more, and their neighbours. So every
//     turn a route makes at a junction or a sharp bend has the bearings of the road's own
//     segments, as turn costs and turn instructions measure them (between consecutive nodes);
//   - of the other nodes, those are kept that the road's shape needs: going along the way, each
//     kept node is followed by the farthest node such that every node in between lies within
//     `tolerance_m` of the straight line between the two, the road between them is at most
//     `max_spacing_m` long (a single longer segment stays as it is) and, with `keep_turns`, the
//     bends at the two nodes stay in the class of the road's own bends there (the classes
//     change at 25, 35, 55, 90 and 165 degrees, where turn instructions and turn costs change).
//     Then a node is dropped again where its two kept neighbours already satisfy all of that.
//   - two chains of dropped nodes never end at the same pair of nodes, nor at one node at both
//     ends: such a chain keeps all its nodes, so merged edges never run parallel to other edges
//     where the ways did not already.
// Junction types come from the network built over the kept nodes; every node that gets one is a
// node of two or more ways (roundabout entries, forks) or a motorway junction, so kept.
// The edge over dropped nodes keeps the road length: the sum of its segments' lengths.
//
// Why the spacing: route ends snap to the nearest node, so a point on the road lies at most
// about half the spacing from the node it snaps to.

#include <cstdint>
#include <vector>

#include "osm_import/osm_read.hpp"

namespace osm_import {

struct SimplifyOptions {
  bool enabled = true;
  double tolerance_m = 3.0;      // largest distance of a dropped node from the line between kept ones
  double max_spacing_m = 100.0;  // largest road length between consecutive kept nodes of a way
  bool keep_turns = true;        // keep the geometry of turns at junctions and bends (above)
};

// Checks the option values (finite; tolerance 0 or more, spacing above 0).
Status check_simplify_options(const SimplifyOptions& options);

// Per OsmData::node_ids position: 1 when the node is kept (whether it lies on a usable segment
// is not decided here), 0 when dropped. ref_node maps OsmData::refs positions to node_ids
// positions. With simplification off every node is kept.
std::vector<uint8_t> kept_way_nodes(const OsmData& data, const std::vector<uint32_t>& ref_node,
                                    const SimplifyOptions& options);

}  // namespace osm_import

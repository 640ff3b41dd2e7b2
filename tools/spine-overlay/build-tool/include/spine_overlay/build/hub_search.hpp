#pragma once
// Which hubs a hub is directly joined to: a Dijkstra search from one hub over the profile's edge
// costs that marks every node whose cheapest path passes another hub as covered, and stops once
// nothing uncovered is left to expand. The hubs reached uncovered are the direct neighbours. Any
// cheapest path between two hubs splits at the hubs it passes into direct pairs, so corridors
// between direct neighbours let the macro search follow cheapest paths without detours at the
// hubs, while a hub's search ends at the ring of hubs around it.
//
// The search is a filter, not the route search: it applies the access classes roughly (classes 1
// to 3 at ten times the cost, 4 to 7 not at all) and knows no turn restrictions or penalties.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "zephrun_routing/graph.hpp"
#include "zephrun_routing/profile.hpp"

namespace spine_overlay::build {

class HubNeighbourSearch {
 public:
  // is_hub has one byte per node, 1 for a hub. Nodes farther than max_radius_m (great-circle)
  // from the source are not expanded. Returns the direct neighbours in the order they were
  // settled.
  std::vector<uint32_t> run(const zephrun_routing::graph::MappedGraph& graph,
                            const zephrun_routing::profile::RoutingProfile& profile, const std::vector<uint8_t>& is_hub,
                            uint32_t source, double max_radius_m);

 private:
  struct Slot {
    float cost;      // f32 is plenty for a filter and halves the table
    uint32_t stamp;  // generation << 2 | covered << 1 | settled
  };
  struct Free {
    void operator()(Slot* p) const { std::free(p); }
  };
  struct Entry {
    float cost;
    uint32_t node;
    bool operator>(const Entry& o) const { return cost > o.cost || (cost == o.cost && node > o.node); }
  };
  void prepare(uint32_t node_count);

  // Zero-filled on allocation: pages are committed only where a search goes.
  std::unique_ptr<Slot[], Free> slots_;
  uint32_t capacity_ = 0;
  uint32_t generation_ = 0;
  std::vector<Entry> heap_;
};

}  // namespace spine_overlay::build

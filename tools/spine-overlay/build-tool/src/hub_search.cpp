/*
 * Finds the hubs a source hub reaches directly, without passing another hub, using a Dijkstra
 * search over a profile's filtered edge costs. Each label carries a covered bit, which means its
 * cheapest path runs through another hub. Hubs that are settled without being covered are the
 * answer. The search stops once no open label is uncovered, so it rarely explores far past the
 * ring of neighbouring hubs. Per-node slots are reused between calls through a generation stamp
 * held in the upper stamp bits, so run does not clear them; prepare starts each new generation.
 */
#include "spine_overlay/build/hub_search.hpp"

#include <algorithm>
#include <functional>
#include <new>

#include "zephrun_routing/geo.hpp"

namespace spine_overlay::build {

namespace {

// Flags in the low two bits of a slot's stamp; the bits above hold the generation.
constexpr uint32_t kSettled = 1;
constexpr uint32_t kCovered = 2;

// The edge's cost for the filter, or a negative value for an edge it does not use.
float filter_cost(const zephrun_routing::profile::RoutingProfile& profile, const zephrun_routing::graph::Edge& e) {
  const float c = zephrun_routing::profile::edge_cost(profile, e);
  // A negative or NaN cost, or one at or above kAvoidedTollCost, leaves the edge out of the
  // search.
  if (!(c >= 0.0f) || c >= zephrun_routing::profile::kAvoidedTollCost) return -1.0f;
  if (e.access == 0) return c;
  // Access classes 1 to 3 cost ten times the profile cost; any class above 3 is never used.
  if (e.access <= 3) return 10.0f * c;
  return -1.0f;
}

}  // namespace

void HubNeighbourSearch::prepare(uint32_t node_count) {
  // Reallocates when the graph has outgrown the slots, or when the generation would no longer fit
  // above the two flag bits. calloc zeroes every stamp, and generation_ restarts at 1, so no
  // zeroed slot counts as live.
  if (capacity_ < node_count || generation_ >= (UINT32_MAX >> 2)) {
    slots_.reset(static_cast<Slot*>(std::calloc(node_count, sizeof(Slot))));
    if (!slots_) throw std::bad_alloc();
    capacity_ = node_count;
    generation_ = 0;
  }
  ++generation_;
}

std::vector<uint32_t> HubNeighbourSearch::run(const zephrun_routing::graph::MappedGraph& graph,
                                              const zephrun_routing::profile::RoutingProfile& profile,
                                              const std::vector<uint8_t>& is_hub, uint32_t source,
                                              double max_radius_m) {
  std::vector<uint32_t> neighbours;
  const uint32_t n = graph.node_count();
  // An out-of-range source, or a hub flag vector shorter than the graph, gives no neighbours.
  if (source >= n || is_hub.size() < n) return neighbours;
  prepare(n);
  const uint32_t live = generation_ << 2;
  const auto is_live = [&](const Slot& s) { return (s.stamp & ~3u) == live; };
  const auto [source_lat, source_lon] = graph.node_lat_lon(source);

  // Labelled, unsettled nodes that are not covered: the search ends when none is left.
  size_t open_uncovered = 1;
  // The source's slot is overwritten without checking it, so an older label there does not matter.
  heap_.clear();
  heap_.push_back({0.0f, source});
  slots_[source] = {0.0f, live};
  while (!heap_.empty() && open_uncovered > 0) {
    std::pop_heap(heap_.begin(), heap_.end(), std::greater<Entry>());
    const Entry top = heap_.back();
    heap_.pop_back();
    Slot& su = slots_[top.node];
    // Skips stale heap entries: nodes already settled, or entries pushed before a cheaper label
    // replaced them.
    if ((su.stamp & kSettled) != 0 || top.cost > su.cost) continue;
    su.stamp |= kSettled;
    const bool covered = (su.stamp & kCovered) != 0;
    if (!covered) --open_uncovered;
    const bool other_hub = top.node != source && is_hub[top.node] != 0;
    if (other_hub && !covered) neighbours.push_back(top.node);

    const auto [lat, lon] = graph.node_lat_lon(top.node);
    // A node past the radius is still settled and can still be reported as a neighbour, but its
    // edges are not followed; a NaN distance also stops here.
    if (!(zephrun_routing::geo::haversine_m(source_lat, source_lon, lat, lon) <= max_radius_m)) continue;
    // Whatever lies beyond another hub is reached through it.
    const bool child_covered = covered || other_hub;
    const auto range = graph.out_edge_range(top.node);
    for (uint32_t e = range.begin; e < range.end; ++e) {
      const auto edge = graph.edge(e);
      const float c = filter_cost(profile, edge);
      if (c < 0.0f || edge.target >= n) continue;
      const float cv = top.cost + c;
      Slot& sv = slots_[edge.target];
      if (is_live(sv)) {
        if ((sv.stamp & kSettled) != 0) continue;
        // Example: an uncovered label of cost 5 is replaced by a covered one of equal cost, but a
        // covered label of cost 5 is never replaced by an uncovered one.
        const bool was_covered = (sv.stamp & kCovered) != 0;
        // On equal cost the covered path wins: fewer direct neighbours, same cheapest paths.
        if (cv > sv.cost || (cv == sv.cost && (was_covered || !child_covered))) continue;
        // The replaced label was open and uncovered, so it leaves the count; the new label adds
        // itself back just below if it is uncovered.
        if (!was_covered) --open_uncovered;
      }
      sv = {cv, live | (child_covered ? kCovered : 0u)};
      if (!child_covered) ++open_uncovered;
      // The old heap entry for this node stays in the heap and is dropped by the cost check when
      // it is popped.
      heap_.push_back({cv, edge.target});
      std::push_heap(heap_.begin(), heap_.end(), std::greater<Entry>());
    }
  }
  return neighbours;
}

}  // namespace spine_overlay::build

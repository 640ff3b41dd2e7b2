// Route cache: keys, the island rule for searches that route a part of a longer route, and what the
// kept results hold.

#include "zephrun_routing/route_cache.hpp"

#include <algorithm>
#include <utility>

namespace zephrun_routing::router {

// One kept search result together with the island questions its answer depended on.
struct RouteCache::Entry {
  std::optional<RouteEnds> ends;  // as the search was made (nothing: a whole route)
  // The nodes the search asked about the route's ends, sorted: those inside the islands of `ends`,
  // and those outside.
  std::vector<uint32_t> inside, outside;
  RouteResult result;
};

size_t RouteCache::KeyHash::operator()(const Key& k) const {
  // A multiplicative mix of each field; the table only needs the fields spread over its buckets.
  uint64_t h = (uint64_t{k.start} << 32) ^ k.end;
  const auto mix = [&h](uint64_t v) {
    h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    h *= 0xff51afd7ed558ccdull;
  };
  mix(k.max_steps);
  mix(static_cast<uint64_t>(k.approach));
  // Both flags share one value in distinct bits, so all four combinations hash differently.
  mix((uint64_t{k.has_approach} << 1) | uint64_t{k.has_ends});
  return static_cast<size_t>(h ^ (h >> 33));
}

RouteCache::RouteCache(const graph::MappedGraph& graph, const profile::RoutingProfile& profile, CacheKey key,
                       size_t max_bytes, size_t max_island_questions)
    : graph_(graph), profile_(profile), key_(key), max_bytes_(max_bytes), max_island_questions_(max_island_questions) {}

RouteCache::~RouteCache() = default;

// Computes each node's island once and keeps it. Its size is added to figures_.bytes, counting the
// two node vectors a PrivateIsland holds, so islands also use up room that entries could take.
const PrivateIsland& RouteCache::island_of(uint32_t node) {
  auto it = islands_.find(node);
  if (it == islands_.end()) {
    it = islands_.emplace(node, private_island_from(graph_, node)).first;
    figures_.bytes += sizeof(PrivateIsland) + 2 * sizeof(uint32_t) * it->second.size();
  }
  return it->second;
}

bool RouteCache::in_route_islands(const RouteEnds& ends, uint32_t node) {
  return island_of(ends.start).contains(node) || island_of(ends.end).contains(node);
}

// An entry made for other route ends is reused only when every node its search asked about gets
// the same island answer for the new ends: inside nodes still inside and outside nodes still
// outside.
bool RouteCache::reusable(const Entry& entry, const std::optional<RouteEnds>& route_ends) {
  // In kWithoutRouteEnds mode ends are ignored, and an entry without ends came from a whole-route
  // search with no island tests.
  if (key_ == CacheKey::kWithoutRouteEnds || !entry.ends) return true;
  // Same key, so route_ends is there too.
  const RouteEnds& now = *route_ends;
  // Identical ends need no island checks.
  if (entry.ends->start == now.start && entry.ends->end == now.end) return true;
  for (const uint32_t node : entry.inside)
    if (!in_route_islands(now, node)) return false;
  for (const uint32_t node : entry.outside)
    if (in_route_islands(now, node)) return false;
  return true;
}

RouteResult RouteCache::find(const graph::MappedGraph& graph, uint32_t start, uint32_t end,
                             const profile::RoutingProfile& profile, uint64_t max_steps,
                             std::optional<int64_t> approach_osm_id, std::optional<RouteEnds> route_ends) {
  ++figures_.searches;
  const uint32_t n = graph.node_count();
  const bool on_graph = start < n && end < n && (!route_ends || (route_ends->start < n && route_ends->end < n));
  // Graph and profile are compared by address with those the cache was built for; a search on
  // other objects, or with ids past the node count, bypasses the cache.
  if (&graph != &graph_ || &profile != &profile_ || !on_graph) {
    ++figures_.uncached;
    return find_route_with_approach(graph, start, end, profile, max_steps, approach_osm_id, route_ends);
  }

  Key key{start, end, max_steps, approach_osm_id.value_or(kNoPreviousOsmId), approach_osm_id.has_value(),
          route_ends.has_value()};
  // These modes blank fields so that searches differing only in them share one bucket.
  if (key_ == CacheKey::kWithoutApproach) key.approach = kNoPreviousOsmId, key.has_approach = false;
  if (key_ == CacheKey::kWithoutRouteEnds) key.has_ends = false;
  // operator[] creates an empty bucket on a miss, where the new entry will go.
  std::vector<std::unique_ptr<Entry>>& kept = entries_[key];
  // Entries are tried in the order they were kept, and the first reusable one answers.
  for (const std::unique_ptr<Entry>& entry : kept) {
    if (reusable(*entry, route_ends)) {
      ++figures_.hits;
      const bool other_ends = entry->ends && route_ends &&
                              (entry->ends->start != route_ends->start || entry->ends->end != route_ends->end);
      if (other_ends) ++figures_.hits_other_ends;
      return entry->result;
    }
  }

  // Resets the record of nodes the search asks island questions about, capped at
  // max_island_questions_.
  scratch_.nodes.clear();
  scratch_.max_nodes = max_island_questions_;
  scratch_.incomplete = false;
  RouteResult result =
      find_route_with_approach(graph, start, end, profile, max_steps, approach_osm_id, route_ends, &scratch_);
  figures_.scratch_bytes = std::max(figures_.scratch_bytes, scratch_.nodes.capacity() * sizeof(uint32_t));
  // When the record is incomplete, the result cannot be checked for reuse later, so it is returned
  // without being kept.
  if (scratch_.incomplete) return result;
  auto entry = std::make_unique<Entry>(Entry{route_ends, {}, {}, result});
  if (route_ends) {
    std::vector<uint32_t>& asked = scratch_.nodes;
    // Sorted and deduplicated so each node is stored once and its island is tested once.
    std::sort(asked.begin(), asked.end());
    asked.erase(std::unique(asked.begin(), asked.end()), asked.end());
    for (const uint32_t node : asked)
      (in_route_islands(*route_ends, node) ? entry->inside : entry->outside).push_back(node);
    entry->inside.shrink_to_fit();
    entry->outside.shrink_to_fit();
  }
  const size_t path_nodes = result.ok() ? result.value().path.size() : 0;
  // Estimate of the entry's cost including its slot in the bucket vector; e.g. 100 path nodes, 10
  // inside and 5 outside add 4 * 115 = 460 bytes.
  const size_t bytes = sizeof(Entry) + sizeof(void*) + 4 * (path_nodes + entry->inside.size() + entry->outside.size());
  // Nothing is evicted: past the budget, new results are returned but not kept.
  if (figures_.bytes + bytes <= max_bytes_) {
    kept.push_back(std::move(entry));
    figures_.bytes += bytes;
    ++figures_.entries;
  }
  return result;
}

// Goes through the context's cache when one is set, otherwise searches directly.
RouteResult find_route(const SearchContext& context, const graph::MappedGraph& graph, uint32_t start, uint32_t end,
                       const profile::RoutingProfile& profile, uint64_t max_steps,
                       std::optional<int64_t> approach_osm_id, std::optional<RouteEnds> route_ends) {
  if (context.cache != nullptr)
    return context.cache->find(graph, start, end, profile, max_steps, approach_osm_id, route_ends);
  return find_route_with_approach(graph, start, end, profile, max_steps, approach_osm_id, route_ends);
}

}  // namespace zephrun_routing::router

#pragma once
// Comparing a route cache with the route search: a sequence of searches goes through one cache and
// each answer is set against the search's own, to the last bit.

#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zephrun_routing/graph.hpp"
#include "zephrun_routing/profile.hpp"
#include "zephrun_routing/route_cache.hpp"
#include "zephrun_routing/router.hpp"

namespace velor_testing {

struct RouteQuery {
  uint32_t start = 0, end = 0;
  uint64_t budget = 0;
  std::optional<int64_t> approach;
  std::optional<zephrun_routing::router::RouteEnds> ends;
};

inline std::string describe(const RouteQuery& q) {
  std::string s = std::to_string(q.start) + "->" + std::to_string(q.end) + " budget " + std::to_string(q.budget);
  if (q.approach) s += " approach " + std::to_string(*q.approach);
  if (q.ends) s += " ends " + std::to_string(q.ends->start) + "->" + std::to_string(q.ends->end);
  return s;
}

// Equal to the last bit: path, cost and steps, or the same error.
inline bool same_result(const zephrun_routing::router::RouteResult& a, const zephrun_routing::router::RouteResult& b) {
  if (a.ok() != b.ok()) return false;
  if (!a.ok()) return a.error() == b.error();
  return a->path == b->path && std::bit_cast<uint64_t>(a->cost) == std::bit_cast<uint64_t>(b->cost) &&
         a->steps == b->steps;
}

// The queries in order through one cache with the given key; the indices of those whose answer
// differs from the search's own. `figures`, when given, gets the cache's.
inline std::vector<size_t> cache_wrong_answers(const zephrun_routing::graph::MappedGraph& g,
                                               const zephrun_routing::profile::RoutingProfile& p,
                                               const std::vector<RouteQuery>& queries,
                                               zephrun_routing::router::CacheKey key,
                                               zephrun_routing::router::RouteCache::Figures* figures = nullptr) {
  zephrun_routing::router::RouteCache cache(g, p, key);
  std::vector<size_t> wrong;
  for (size_t i = 0; i < queries.size(); ++i) {
    const RouteQuery& q = queries[i];
    const auto cached = cache.find(g, q.start, q.end, p, q.budget, q.approach, q.ends);
    const auto searched =
        zephrun_routing::router::find_route_with_approach(g, q.start, q.end, p, q.budget, q.approach, q.ends);
    if (!same_result(cached, searched)) wrong.push_back(i);
  }
  if (figures != nullptr) *figures = cache.figures();
  return wrong;
}

}  // namespace velor_testing

#pragma once
// The route searches of one computation that makes many of them on one graph under one profile (a
// charge plan routes the rest of its trip again in every iteration): a search whose inputs are those
// of an earlier one gets the earlier result instead of running again. The search itself keeps
// nothing between calls; the cache sits above it, lives as long as the computation that owns it and
// is used by one thread at a time.
//
// A result depends on the start, the end, the step budget, the approach id, the search form (fixed
// by the graph), the graph, the profile and, for a part of a longer route, on which of the nodes the
// search asked about lie in the private islands of the whole route's ends (IslandTests). So an
// entry is reused for equal start, end, budget, approach and presence of route ends, and, with route
// ends, when the new ends are the same or put every node the earlier search asked about on the same
// side of their islands. Searches on another graph or under another profile object run uncached.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "zephrun_routing/cancel.hpp"
#include "zephrun_routing/graph.hpp"
#include "zephrun_routing/profile.hpp"
#include "zephrun_routing/router.hpp"

namespace zephrun_routing::router {

// Which inputs the cache compares. kFull compares all that a result depends on. Each other value
// leaves one of them out, so that cache serves wrong answers: they exist for the tests that show
// their comparisons catch such a cache.
enum class CacheKey : uint8_t { kFull, kWithoutApproach, kWithoutRouteEnds };

class RouteCache {
 public:
  // Results kept at most (paths and recorded island questions, bytes); past it new results are
  // still returned but no longer kept.
  static constexpr size_t kDefaultMaxBytes = size_t{64} << 20;
  // Island questions recorded of one search at most (4 bytes each); a search that asks more is not
  // kept.
  static constexpr size_t kMaxIslandQuestions = size_t{4} << 20;

  struct Figures {
    uint64_t searches = 0;         // find() calls
    uint64_t hits = 0;             // of them answered from the cache
    uint64_t hits_other_ends = 0;  // of the hits, those whose route ends differ from the kept search's
    uint64_t uncached = 0;         // of them run without the cache (another graph or profile, ends off the graph)
    size_t entries = 0;            // results kept
    size_t bytes = 0;              // what the kept results and the route ends' islands hold (never shrinks)
    size_t scratch_bytes = 0;      // room taken by one search's island questions while it ran, the most
  };

  // Serves searches on `graph` under `profile`; both must outlive the cache and stay unchanged.
  RouteCache(const graph::MappedGraph& graph, const profile::RoutingProfile& profile, CacheKey key = CacheKey::kFull,
             size_t max_bytes = kDefaultMaxBytes, size_t max_island_questions = kMaxIslandQuestions);
  RouteCache(const RouteCache&) = delete;
  RouteCache& operator=(const RouteCache&) = delete;
  ~RouteCache();

  // find_route_with_approach(graph, start, end, profile, max_steps, approach_osm_id, route_ends).
  RouteResult find(const graph::MappedGraph& graph, uint32_t start, uint32_t end,
                   const profile::RoutingProfile& profile, uint64_t max_steps, std::optional<int64_t> approach_osm_id,
                   std::optional<RouteEnds> route_ends);

  const Figures& figures() const { return figures_; }

 private:
  struct Key {
    uint32_t start, end;
    uint64_t max_steps;
    int64_t approach;  // kNoPreviousOsmId when there is none (has_approach tells the two apart)
    bool has_approach, has_ends;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const;
  };
  struct Entry;

  // The union of the private islands of both ends contains `node`.
  bool in_route_islands(const RouteEnds& ends, uint32_t node);
  const PrivateIsland& island_of(uint32_t node);
  bool reusable(const Entry& entry, const std::optional<RouteEnds>& route_ends);

  const graph::MappedGraph& graph_;
  const profile::RoutingProfile& profile_;
  CacheKey key_;
  size_t max_bytes_;
  size_t max_island_questions_;
  std::unordered_map<Key, std::vector<std::unique_ptr<Entry>>, KeyHash> entries_;
  std::unordered_map<uint32_t, PrivateIsland> islands_;  // by origin node
  IslandTests scratch_;
  Figures figures_;
};

// What a computation hands down to each of its route searches: the cancel flag, polled before each
// search, and the cache of the searches made so far (none: every search runs).
struct SearchContext {
  SearchContext() = default;
  // Implicit: a token alone is a context without a cache.
  SearchContext(CancelToken cancel, RouteCache* cache = nullptr) : cancel(cancel), cache(cache) {}  // NOLINT

  bool cancelled() const { return cancel.cancelled(); }

  CancelToken cancel;
  RouteCache* cache = nullptr;
};

// find_route_with_approach, answered by the context's cache when it has one.
RouteResult find_route(const SearchContext& context, const graph::MappedGraph& graph, uint32_t start, uint32_t end,
                       const profile::RoutingProfile& profile, uint64_t max_steps,
                       std::optional<int64_t> approach_osm_id, std::optional<RouteEnds> route_ends = std::nullopt);

}  // namespace zephrun_routing::router

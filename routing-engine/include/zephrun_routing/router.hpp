#pragma once
// The route search: least-cost node path between two nodes of a road graph under a cost profile.
//
// Three A* forms, chosen by the turn restrictions the graph carries:
//   restriction pairs present   -> search over edge states (node, entering edge), with turn penalties;
//   only restriction triples    -> search over (previous node's OSM id, node) states;
//   no restrictions             -> bidirectional search over nodes.
// All forms share the edge admission rules (profile cost, access classes, the private islands
// around both ends), the remaining-cost estimate and the step budget.
//
// Costs are in the profile's unit: metres (shortest-distance car), seconds (car by time),
// Wh-equivalent (EV). Each search owns its state; large per-node and per-edge tables are reused
// across calls on the same thread, so a short search on a large graph costs what it touches.

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "zephrun_routing/error.hpp"
#include "zephrun_routing/graph.hpp"
#include "zephrun_routing/profile.hpp"

namespace zephrun_routing::router {

inline constexpr uint32_t kNoNode = std::numeric_limits<uint32_t>::max();
inline constexpr uint32_t kNoEdge = std::numeric_limits<uint32_t>::max();
// Previous-node id of a state that has no previous node.
inline constexpr int64_t kNoPreviousOsmId = std::numeric_limits<int64_t>::min();
inline constexpr double kUnreached = std::numeric_limits<double>::max();

// A private island stops growing at this many nodes (the origin included).
inline constexpr size_t kIslandMaxNodes = 10000;
// Queue entries the bidirectional search may still take after its first meeting.
inline constexpr uint64_t kPostMeetingEntries = 1200000;

struct Route {
  std::vector<uint32_t> path;  // start .. end, both included; [start] when start == end
  double cost = 0.0;           // accumulated edge costs + access penalties (+ turn penalties)
  uint64_t steps = 0;          // queue entries taken, skipped ones included
};

class RouteFindError {
 public:
  enum class Kind : uint8_t { kNoRoute, kStepLimit };

  static RouteFindError no_route() { return RouteFindError(Kind::kNoRoute, 0); }
  static RouteFindError step_limit(uint64_t max_steps) { return RouteFindError(Kind::kStepLimit, max_steps); }

  Kind kind() const { return kind_; }
  // The step budget of the failed call (StepLimit only; 0 otherwise).
  uint64_t max_steps() const { return max_steps_; }
  // The text users see.
  std::string display() const;
  // The display text as an error value, for callers that wrap it in their own context.
  Error to_error() const { return Error(display()); }

  bool operator==(const RouteFindError&) const = default;

 private:
  RouteFindError(Kind kind, uint64_t max_steps) : kind_(kind), max_steps_(max_steps) {}
  Kind kind_;
  uint64_t max_steps_;
};

// A Route or a RouteFindError.
class [[nodiscard]] RouteResult {
 public:
  RouteResult(Route route) : v_(std::in_place_index<0>, std::move(route)) {}      // NOLINT: implicit by design
  RouteResult(RouteFindError error) : v_(std::in_place_index<1>, error) {}        // NOLINT
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  Route& value() & { return std::get<0>(v_); }
  const Route& value() const& { return std::get<0>(v_); }
  Route&& value() && { return std::get<0>(std::move(v_)); }
  const Route* operator->() const { return &value(); }
  const RouteFindError& error() const { return std::get<1>(v_); }

 private:
  std::variant<Route, RouteFindError> v_;
};

// Nodes reachable from an origin over access classes 1 to 4 (private and destination-only roads),
// depth-first, at most kIslandMaxNodes. Sorted for lookups; `reached()` keeps the walk's order.
class PrivateIsland {
 public:
  PrivateIsland() = default;
  explicit PrivateIsland(std::vector<uint32_t> reached);
  bool contains(uint32_t node) const;
  size_t size() const { return reached_.size(); }
  const std::vector<uint32_t>& reached() const { return reached_; }

 private:
  std::vector<uint32_t> reached_;  // in the order the walk reached them, origin first
  std::vector<uint32_t> sorted_;
};

PrivateIsland private_island_from(const graph::MappedGraph& graph, uint32_t origin);

// True when u or v lies in either island: restricted roads there are free of the access penalty.
bool edge_is_terminus(const PrivateIsland& start_island, const PrivateIsland& end_island, uint32_t u, uint32_t v);

// One direction of the bidirectional search: per node the best known cost, the neighbour toward
// the origin (kNoNode = none) and whether the node was expanded. A fresh state reads kUnreached,
// kNoNode and false everywhere; reset() brings it back there in O(1) (generation stamps), so
// the tables are written only where a search goes.
class SearchState {
 public:
  SearchState() = default;
  explicit SearchState(uint32_t node_count) { reset(node_count); }
  SearchState(SearchState&&) noexcept = default;
  SearchState& operator=(SearchState&&) noexcept = default;

  // Every entry back to its initial value, for a graph of node_count nodes.
  void reset(uint32_t node_count);
  uint32_t node_count() const { return node_count_; }

  // v below node_count().
  double dist(uint32_t v) const { return live(v) ? slots_[v].dist : kUnreached; }
  uint32_t pred(uint32_t v) const { return live(v) ? slots_[v].pred : kNoNode; }
  bool settled(uint32_t v) const { return live(v) && (slots_[v].mark & 1u) != 0; }

  void set(uint32_t v, double dist, uint32_t pred) {
    Slot& s = touch(v);
    s.dist = dist;
    s.pred = pred;
  }
  void settle(uint32_t v) { touch(v).mark |= 1u; }

 private:
  struct Slot {
    double dist;
    uint32_t pred;
    uint32_t mark;  // generation << 1 | settled
  };
  struct Free {
    void operator()(Slot* p) const;
  };
  bool live(uint32_t v) const { return (slots_[v].mark >> 1) == generation_; }
  Slot& touch(uint32_t v) {
    Slot& s = slots_[v];
    if ((s.mark >> 1) != generation_) s = {kUnreached, kNoNode, generation_ << 1};
    return s;
  }

  std::unique_ptr<Slot[], Free> slots_;  // zero-filled on allocation, pages committed on first touch
  uint32_t capacity_ = 0;
  uint32_t node_count_ = 0;
  uint32_t generation_ = 0;
};

// The two ends of a whole route that a search routes one part of. Restricted roads (access
// classes 1 to 3) then cost the access penalty everywhere but in the private islands of these two
// nodes, as in one search from end to end, so the parts of a route joined from several searches
// cost together what that route costs; private roads (class 4) stay usable around the search's own
// two ends too, so a part still reaches them.
struct RouteEnds {
  uint32_t start = 0;
  uint32_t end = 0;
};

// What a search with route ends asked about them: the nodes whose membership in the private
// islands of the whole route's ends decided the admission of an edge (both nodes of every
// restricted edge it considered). Everything else the search does depends on its own inputs only,
// so under other route ends that put each of these nodes on the same side of the islands it runs
// the same way and returns the same result.
struct IslandTests {
  std::vector<uint32_t> nodes;  // in the order asked, repeats included
  // Past this many nodes the search records no more and sets `incomplete`.
  size_t max_nodes = std::numeric_limits<size_t>::max();
  bool incomplete = false;

  void add(uint32_t u, uint32_t v) {
    if (nodes.size() + 2 > max_nodes) {
      incomplete = true;
      return;
    }
    nodes.push_back(u);
    nodes.push_back(v);
  }
};

// The route search. start and end must be nodes of the graph (otherwise NoRoute). The approach
// OSM id names the node the vehicle arrives from at the start; only the restricted forms use it.
// route_ends: the whole route's ends when this search routes a part of it (above); nothing when
// the search is the whole route. island_tests: when given, the search appends its questions about
// the route ends there (nothing without route ends).
RouteResult find_route_with_approach(const graph::MappedGraph& graph, uint32_t start, uint32_t end,
                                     const profile::RoutingProfile& profile, uint64_t max_steps,
                                     std::optional<int64_t> approach_osm_id,
                                     std::optional<RouteEnds> route_ends = std::nullopt,
                                     IslandTests* island_tests = nullptr);

// The three forms on their own (find_route_with_approach picks one by the graph's restrictions).
RouteResult find_route_edge_states(const graph::MappedGraph& graph, uint32_t start, uint32_t end,
                                   const profile::RoutingProfile& profile, uint64_t max_steps,
                                   std::optional<int64_t> approach_osm_id,
                                   std::optional<RouteEnds> route_ends = std::nullopt,
                                   IslandTests* island_tests = nullptr);
RouteResult find_route_previous_node(const graph::MappedGraph& graph, uint32_t start, uint32_t end,
                                     const profile::RoutingProfile& profile, uint64_t max_steps,
                                     std::optional<int64_t> approach_osm_id,
                                     std::optional<RouteEnds> route_ends = std::nullopt,
                                     IslandTests* island_tests = nullptr);
RouteResult find_route_bidirectional(const graph::MappedGraph& graph, uint32_t start, uint32_t end,
                                     const profile::RoutingProfile& profile, uint64_t max_steps,
                                     std::optional<RouteEnds> route_ends = std::nullopt,
                                     IslandTests* island_tests = nullptr);

// Test switch, process-wide, off by default: while on, the edge-state search computes both
// bearings of every turn from the node coordinates at the relaxation instead of reading the graph's
// edge bearing table (graphs without the table are always searched that way). The values are the
// same to the last bit; tests and benchmarks compare answers both ways.
void set_compute_bearings_per_relaxation(bool on);

// Turn penalty (cost units) of leaving a node with `out_degree` exits on bearing b_out after
// arriving on bearing b_in (degrees, [0, 360)): 500 for a reversal at three or more exits, plus a
// quadratic part for left turns sharper than 90 degrees at two or more exits. back_to_source: the
// exit leads back to the node the entering edge came from, which costs, whatever side of 180
// degrees the two bearings fall: 1000 at two exits (turning back in the middle of a road costs
// as much as the sharpest turn at a junction), at least 500 at three or more, 0 at a dead end.
double turn_penalty(double b_in_deg, double b_out_deg, uint32_t out_degree, bool back_to_source);

}  // namespace zephrun_routing::router

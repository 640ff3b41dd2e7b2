#pragma once
// What the three route-search forms share: estimate, edge admission, queue, per-thread
// workspace and the state tables.

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "zephrun_routing/geo.hpp"
#include "zephrun_routing/graph.hpp"
#include "zephrun_routing/profile.hpp"
#include "zephrun_routing/router.hpp"

namespace zephrun_routing::router::detail {

// Access penalty factor of restricted roads (classes 1-3) away from both ends of the route.
inline constexpr double kAccessPenaltyFactor = 9.0;
// An entry is stale when its cost exceeds the table's by more than this.
inline constexpr double kStaleTolerance = 1e-9;
// An improvement must be larger than this to count.
inline constexpr double kImprovementEpsilon = 1e-12;

// ---- Remaining-cost estimate ----------------------------------------------------------------

// h(n, goal): great-circle distance to the goal turned into the profile's unit, optimistic
// (EV: 8 % of the base consumption plus the time weight at the top speed).
class Estimate {
 public:
  Estimate(const graph::MappedGraph& graph, const profile::EstimateParams& p, uint32_t goal);
  double operator()(uint32_t node) const {
    const auto [lat, lon] = graph_->node_lat_lon(node);
    const double d = geo::haversine_m(lat, lon, goal_lat_, goal_lon_);
    switch (mode_) {
      case Mode::kEv:
        return d * ev_energy_share_ / 1000.0 + d * ev_time_weight_ / ev_top_speed_ms_;
      case Mode::kShortest:
        return d;
      case Mode::kTime:
        break;
    }
    return d / car_top_speed_ms_;
  }

 private:
  enum class Mode { kEv, kShortest, kTime };
  const graph::MappedGraph* graph_;
  double goal_lat_, goal_lon_;
  Mode mode_;
  double ev_energy_share_ = 0.0;  // 0.08 · base consumption, Wh/km
  double ev_time_weight_ = 0.0;   // Wh/s
  double ev_top_speed_ms_ = 1.0;
  double car_top_speed_ms_ = 1.0;
};

// ---- Edge admission -------------------------------------------------------------------------

// The private islands of both ends of one search.
class Islands {
 public:
  Islands(const graph::MappedGraph& graph, uint32_t start, uint32_t end)
      : start_(private_island_from(graph, start)), end_(private_island_from(graph, end)) {}
  bool terminus(uint32_t u, uint32_t v) const { return edge_is_terminus(start_, end_, u, v); }

 private:
  PrivateIsland start_, end_;
};

// Whether an edge of access class `access` and profile cost c may be used, and its access
// penalty. `terminus` is asked only for restricted classes (1-4).
template <class Terminus>
inline bool admit_access(uint8_t access, float c, const Terminus& terminus, double& penalty) {
  penalty = 0.0;
  if (access == 0) return true;
  if (access <= 3) {
    if (!terminus()) penalty = kAccessPenaltyFactor * static_cast<double>(c);
    return true;
  }
  if (access == 4) return terminus();
  return false;  // 5-7: never
}

inline bool cost_usable(float c) { return !(c >= profile::kAvoidedTollCost); }

// Calls fn(const ConcreteProfile&) for the profile's variant, so the searches are compiled once
// per variant and the edge cost is a direct call.
template <class Fn>
decltype(auto) with_profile(const profile::RoutingProfile& p, Fn&& fn) {
  if (const auto* ev = std::get_if<profile::EvProfile>(&p)) return fn(*ev);
  return fn(*std::get_if<profile::CarProfile>(&p));
}

// ---- Priority queue -------------------------------------------------------------------------

// A binary min-heap over a reused vector; Before(a, b) = a leaves first. Comparisons that do not
// hold (NaN estimates) never move an index outside the vector.
template <class T, class Before>
class MinHeap {
 public:
  explicit MinHeap(std::vector<T>& storage) : v_(storage) { v_.clear(); }
  bool empty() const { return v_.empty(); }
  const T& top() const { return v_.front(); }
  void push(const T& x) {
    size_t i = v_.size();
    v_.push_back(x);
    while (i > 0) {
      const size_t parent = (i - 1) / 2;
      if (!Before{}(x, v_[parent])) break;
      v_[i] = v_[parent];
      i = parent;
    }
    v_[i] = x;
  }
  T pop() {
    T out = v_.front();
    const T last = v_.back();
    v_.pop_back();
    const size_t n = v_.size();
    if (n > 0) {
      size_t i = 0;
      for (;;) {
        size_t child = 2 * i + 1;
        if (child >= n) break;
        if (child + 1 < n && Before{}(v_[child + 1], v_[child])) ++child;
        if (!Before{}(v_[child], last)) break;
        v_[i] = v_[child];
        i = child;
      }
      v_[i] = last;
    }
    return out;
  }

 private:
  std::vector<T>& v_;
};

// ---- State tables ---------------------------------------------------------------------------

// Costs and predecessors of the edge-state search, one slot per entering edge (a state's node is
// its entering edge's target). The start state without an entering edge is not stored: its cost
// is 0 and nothing can improve on it.
class EdgeStateTable {
 public:
  void reset(uint32_t edge_count);
  bool has(uint32_t e) const { return (slots_[e].mark >> 1) == generation_; }
  double cost(uint32_t e) const { return has(e) ? slots_[e].cost : kUnreached; }
  // The predecessor's entering edge (kNoEdge = the start state without one), or nothing.
  bool pred(uint32_t e, uint32_t& out) const {
    if (!has(e) || (slots_[e].mark & 1u) == 0) return false;
    out = slots_[e].pred;
    return true;
  }
  void set_start(uint32_t e) { slots_[e] = {0.0, kNoEdge, generation_ << 1}; }
  void set(uint32_t e, double cost, uint32_t pred) { slots_[e] = {cost, pred, (generation_ << 1) | 1u}; }

 private:
  struct Slot {
    double cost;
    uint32_t pred;
    uint32_t mark;  // generation << 1 | has predecessor
  };
  struct Free {
    void operator()(Slot* p) const;
  };
  std::unique_ptr<Slot[], Free> slots_;
  uint32_t capacity_ = 0;
  uint32_t generation_ = 0;
};

// States of the previous-node search, (previous node's OSM id, node), numbered densely in the
// order they are first seen. An open-addressing index with generation stamps finds a state's
// slot, which also holds its cost, so a relaxation costs one memory access.
class PreviousNodeTable {
 public:
  static constexpr uint32_t kNone = 0xffffffffu;
  struct Slot {
    int64_t prev;
    uint32_t node;
    uint32_t stamp;
    double cost;  // kUnreached until the state is first reached
    uint32_t id;
  };
  struct State {
    int64_t prev;
    uint32_t node;
    uint32_t pred;  // state number, kNone for the start state
    double cost;    // the same as the slot's, read when an entry leaves the queue
  };

  void reset(uint32_t node_count);
  // The slot of a state, added (unreached, without predecessor) when absent. Valid until the
  // next call that adds a state.
  Slot& get(int64_t prev, uint32_t node);
  State& state(uint32_t id) { return states_[id]; }
  const State& state(uint32_t id) const { return states_[id]; }
  uint32_t size() const { return static_cast<uint32_t>(states_.size()); }

 private:
  static uint64_t hash(int64_t prev, uint32_t node);
  void grow();

  std::vector<State> states_;
  std::vector<Slot> slots_;  // power-of-two size, at most half full
  uint64_t max_slots_ = 0;   // eight per node: beyond that, no two nodes share slots
  uint32_t generation_ = 0;
};

// ---- Per-thread workspace -------------------------------------------------------------------

struct EdgeEntry {
  double estimate;
  double cost;
  uint32_t node;
  uint32_t edge;  // entering edge, kNoEdge for the start state without one
};
struct PreviousNodeEntry {
  int64_t prev;
  double estimate;
  double cost;
  uint32_t node;
  uint32_t state;  // the state's number in the table (not part of the queue order)
};
struct NodeEntry {
  double estimate;
  uint32_t node;
};

struct Workspace {
  SearchState forward, backward;
  EdgeStateTable edge_states;
  PreviousNodeTable previous_node_states;
  std::vector<EdgeEntry> edge_queue;
  std::vector<PreviousNodeEntry> previous_node_queue;
  std::vector<NodeEntry> forward_queue, backward_queue;
  bool busy = false;
};

// The calling thread's workspace for the length of one search (a fresh one should a search ever
// run inside another on the same thread).
class WorkspaceLease {
 public:
  WorkspaceLease();
  ~WorkspaceLease();
  WorkspaceLease(const WorkspaceLease&) = delete;
  WorkspaceLease& operator=(const WorkspaceLease&) = delete;
  Workspace& operator*() const { return *ws_; }
  Workspace* operator->() const { return ws_; }

 private:
  Workspace* ws_;
  std::unique_ptr<Workspace> own_;
};

// Restrictions that share their leading part, found once per expansion so that each out-edge
// needs only a search among the few that remain.
struct PairsFrom {
  const graph::RestrictionPair* begin = nullptr;
  const graph::RestrictionPair* end = nullptr;
  bool forbids(uint32_t to_edge) const;
};
struct TriplesFrom {
  const graph::RestrictionTriple* begin = nullptr;
  const graph::RestrictionTriple* end = nullptr;
  bool forbids(int64_t c) const;
  bool empty() const { return begin == end; }
};
// The pairs (from_edge, ·) of the graph's sorted pair list.
PairsFrom pairs_from(const graph::MappedGraph& graph, uint32_t from_edge);
// The triples (a, b, ·) of the graph's sorted triple list.
TriplesFrom triples_from(const graph::MappedGraph& graph, int64_t a, int64_t b);

// Source node of edge e: the largest node whose first edge is at most e (0 below two nodes).
uint32_t edge_source(const graph::MappedGraph& graph, uint32_t e);

// True when start and end are nodes of the graph.
inline bool ends_valid(const graph::MappedGraph& graph, uint32_t start, uint32_t end) {
  return start < graph.node_count() && end < graph.node_count();
}

}  // namespace zephrun_routing::router::detail

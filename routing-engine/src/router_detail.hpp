#pragma once
// What the three route-search forms share: estimate, edge admission, queue, per-thread
// workspace and the state tables.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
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
// (EV: 8 % of the base consumption plus the time weight at the top speed). The haversine is
// geo::haversine_m's, operation for operation, with the goal's cos φ computed once.
class Estimate {
 public:
  Estimate(const graph::MappedGraph& graph, const profile::EstimateParams& p, uint32_t goal);
  double operator()(uint32_t node) const {
    const auto [lat, lon] = graph_->node_lat_lon(node);
    const double d = distance_m(lat, lon);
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
  double distance_m(double lat, double lon) const {
    const double phi1 = lat * geo::kDegToRad;
    const double dphi = (goal_lat_ - lat) * geo::kDegToRad;
    const double dlambda = (goal_lon_ - lon) * geo::kDegToRad;
    const double s1 = std::sin(dphi / 2.0);
    const double s2 = std::sin(dlambda / 2.0);
    const double a = s1 * s1 + std::cos(phi1) * goal_cos_lat_ * s2 * s2;
    return geo::kEarthDiameterM * std::asin(std::sqrt(a));
  }

  const graph::MappedGraph* graph_;
  double goal_lat_, goal_lon_;
  double goal_cos_lat_;
  Mode mode_;
  double ev_energy_share_ = 0.0;  // 0.08 · base consumption, Wh/km
  double ev_time_weight_ = 0.0;   // Wh/s
  double ev_top_speed_ms_ = 1.0;
  double car_top_speed_ms_ = 1.0;
};

// ---- Bearings -------------------------------------------------------------------------------

// The bearing formula of the turn penalty; the graph's edge bearing table holds its values.
using geo::BearingEnd;
using geo::bearing_end;
using geo::initial_bearing_deg;

// ---- Turn penalty ---------------------------------------------------------------------------

// fmod(v, 360) without the library call for the values bearings give: v itself in [0, 360), and
// in [360, 720) the subtraction of 360, which is exact there (v / 2 <= 360 <= v).
inline double wrap360(double v) {
  if (v >= 0.0 && v < 360.0) return v;
  if (v >= 360.0 && v < 720.0) return v - 360.0;
  return std::fmod(v, 360.0);
}

// router::turn_penalty, inline for the search.
inline double turn_penalty(double b_in_deg, double b_out_deg, uint32_t out_degree, bool back_to_source) {
  constexpr double kUTurnThresholdDeg = 150.0;
  constexpr double kUTurnPenalty = 500.0;
  constexpr double kLeftTurnThresholdDeg = 90.0;
  constexpr double kLeftTurnScale = 500.0;
  constexpr double kMidRoadUTurnPenalty = kUTurnPenalty + kLeftTurnScale;
  double t = 0.0;
  if (out_degree >= 3) {
    double diff = wrap360(std::fabs(b_in_deg - b_out_deg));
    if (diff > 180.0) diff = 360.0 - diff;
    if (diff > kUTurnThresholdDeg) t = kUTurnPenalty;
  }
  if (out_degree >= 2) {
    const double rel = wrap360(b_out_deg - b_in_deg + 360.0);
    if (rel > 180.0) {
      const double left = 360.0 - rel;
      if (left > kLeftTurnThresholdDeg) {
        const double q = (left - kLeftTurnThresholdDeg) / kLeftTurnThresholdDeg;
        t += q * q * kLeftTurnScale;
      }
    }
  }
  // Turning back to the node the entering edge came from, whatever side of 180 degrees the
  // bearings put it: in the middle of a road (two exits) it costs the most any turn at a junction
  // can cost, so a route never turns back on a road to save a turn at a junction; at a junction
  // it costs at least the reversal's 500. A dead end (one exit) turns back for nothing.
  if (back_to_source) {
    if (out_degree == 2) return kMidRoadUTurnPenalty;
    if (out_degree >= 3 && !(t >= kUTurnPenalty)) t = kUTurnPenalty;
  }
  return t;
}

// ---- Edge admission -------------------------------------------------------------------------

// The private islands of both ends of one search, and of the whole route's ends when the search
// routes a part of one (RouteEnds).
class Islands {
 public:
  // tests: where the questions about the route's ends go (see IslandTests); may be null.
  Islands(const graph::MappedGraph& graph, uint32_t start, uint32_t end, const std::optional<RouteEnds>& route,
          IslandTests* tests)
      : start_(private_island_from(graph, start)), end_(private_island_from(graph, end)) {
    if (route) {
      route_start_ = private_island_from(graph, route->start);
      route_end_ = private_island_from(graph, route->end);
      part_ = true;
      tests_ = tests;
    }
  }
  // Whether the edge u -> v lies at the route's ends: free of the access penalty if restricted,
  // usable if private (`private_road`), which also holds at the search's own ends.
  bool terminus(uint32_t u, uint32_t v, bool private_road) const {
    if (!part_) return edge_is_terminus(start_, end_, u, v);
    if (tests_ != nullptr) tests_->add(u, v);
    if (edge_is_terminus(route_start_, route_end_, u, v)) return true;
    return private_road && edge_is_terminus(start_, end_, u, v);
  }

 private:
  PrivateIsland start_, end_;
  PrivateIsland route_start_, route_end_;
  bool part_ = false;
  IslandTests* tests_ = nullptr;
};

// Access classes: 0 open; 1-3 restricted, usable with a penalty away from the route's ends; 4 usable
// only at the route's ends; above kMaxUsableAccess never usable.
inline constexpr uint8_t kMaxUsableAccess = 4;

// Whether an edge of access class `access` and profile cost c may be used, and its access
// penalty. `terminus(private_road)` (Islands::terminus of the edge) is asked only for restricted
// classes (1 to kMaxUsableAccess).
template <class Terminus>
inline bool admit_access(uint8_t access, float c, const Terminus& terminus, double& penalty) {
  penalty = 0.0;
  if (access == 0) return true;
  if (access <= 3) {
    if (!terminus(false)) penalty = kAccessPenaltyFactor * static_cast<double>(c);
    return true;
  }
  if (access == kMaxUsableAccess) return terminus(true);
  return false;  // never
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

// A binary min-heap over a reused vector (the previous-node search, whose order has tie keys);
// Before(a, b) = a leaves first. Comparisons that do not hold (NaN estimates) never move an index
// outside the vector. The sift-down picks the child without a branch (the choice is a coin toss
// for the predictor).
template <class T, class Before>
class MinHeap {
 public:
  explicit MinHeap(std::vector<T>& storage) : v_(storage) { v_.clear(); }
  bool empty() const { return v_.empty(); }
  const T& top() const { return v_.front(); }
  void push(const T& x) {
    size_t i = v_.size();
    v_.push_back(x);
    T* const v = v_.data();
    while (i > 0) {
      const size_t parent = (i - 1) / 2;
      if (!Before{}(x, v[parent])) break;
      v[i] = v[parent];
      i = parent;
    }
    v[i] = x;
  }
  T pop() {
    T* const v = v_.data();
    const T out = v[0];
    // The last entry fills the hole; the vector keeps it until the end, so v[child + 1] is
    // inside the vector even when it is that entry (the mask drops it then).
    const size_t n = v_.size() - 1;
    const T last = v[n];
    if (n > 0) {
      size_t i = 0;
      for (;;) {
        size_t child = 2 * i + 1;
        if (child >= n) break;
        child += static_cast<size_t>(child + 1 < n) & static_cast<size_t>(Before{}(v[child + 1], v[child]));
        if (!Before{}(v[child], last)) break;
        v[i] = v[child];
        i = child;
      }
      v[i] = last;
    }
    v_.pop_back();
    return out;
  }

 private:
  std::vector<T>& v_;
};

// The queue of the edge-state and bidirectional searches, ordered by the estimate alone: the same
// binary heap, with the estimates in an array of their own, so the sift steps compare and move
// 8-byte keys next to each other and the items beside them. During a pop the vacated last key
// reads +infinity, which never leaves before a real key, so the last child needs no bounds test.
template <class Item>
struct HeapStorage {
  std::vector<double> keys;
  std::vector<Item> items;
};

template <class Item>
class EstimateHeap {
 public:
  // The storage's vectors serve as buffers (their sizes are capacities); the heap keeps its own
  // count, so a push costs no vector bookkeeping.
  explicit EstimateHeap(HeapStorage<Item>& storage) : keys_(storage.keys), items_(storage.items) {
    if (keys_.size() < kInitialCapacity) grow(kInitialCapacity);
    key_ = keys_.data();
    item_ = items_.data();
  }
  bool empty() const { return n_ == 0; }
  size_t size() const { return n_; }
  double top_estimate() const { return key_[0]; }
  // Entry k in heap order: 0 is the top, 1 and 2 its children.
  const Item& item(size_t k) const { return item_[k]; }

  void push(double estimate, const Item& item) {
    // One spare slot past the entries: pop's sentinel.
    if (n_ + 1 >= keys_.size()) grow(2 * keys_.size());
    size_t i = n_++;
    while (i > 0) {
      const size_t parent = (i - 1) / 2;
      if (!(estimate < key_[parent])) break;
      key_[i] = key_[parent];
      item_[i] = item_[parent];
      i = parent;
    }
    key_[i] = estimate;
    item_[i] = item;
  }

  Item pop() {
    const Item out = item_[0];
    const size_t n = --n_;
    const double last_key = key_[n];
    const Item last = item_[n];
    if (n > 0) {
      key_[n] = std::numeric_limits<double>::infinity();
      size_t i = 0;
      for (;;) {
        size_t child = 2 * i + 1;
        if (child >= n) break;
        child += static_cast<size_t>(key_[child + 1] < key_[child]);  // the one that leaves first
        if (!(key_[child] < last_key)) break;
        key_[i] = key_[child];
        item_[i] = item_[child];
        i = child;
      }
      key_[i] = last_key;
      item_[i] = last;
    }
    return out;
  }

 private:
  static constexpr size_t kInitialCapacity = 1024;
  void grow(size_t capacity) {
    keys_.resize(capacity);
    items_.resize(capacity);
    key_ = keys_.data();
    item_ = items_.data();
  }

  std::vector<double>& keys_;
  std::vector<Item>& items_;
  double* key_ = nullptr;
  Item* item_ = nullptr;
  size_t n_ = 0;
};

// ---- State tables ---------------------------------------------------------------------------

// The remaining-cost estimate of each node, computed at most once per search. Stamped like the
// other tables, so a search touches only the nodes it reaches.
class NodeCache {
 public:
  void reset(uint32_t node_count);

  double estimate(uint32_t v, const Estimate& h) {
    Slot& s = slots_[v];
    if (s.generation != generation_) {
      s.h = h(v);
      s.generation = generation_;
    }
    return s.h;
  }

 private:
  // Packed: 12 bytes a node instead of 16 (the estimate is then read unaligned, which measured
  // no slower).
  struct __attribute__((packed)) Slot {
    double h;
    uint32_t generation;  // the search that computed h; 0: never written
  };
  static_assert(sizeof(Slot) == 12);
  struct Free {
    void operator()(Slot* p) const;
  };
  std::unique_ptr<Slot[], Free> slots_;
  uint32_t capacity_ = 0;
  uint32_t generation_ = 0;
};

// Costs and predecessors of the edge-state search, one slot per entering edge (a state's node is
// its entering edge's target). The start state without an entering edge is not stored: its cost
// is 0 and nothing can improve on it.
class EdgeStateTable {
 public:
  struct Slot {
    double cost;  // kUnreached: no state
    uint32_t pred;  // the predecessor state's entering edge, kNoEdge for the start state
    uint32_t mark;  // generation << 1 | has a predecessor
  };

  void reset(uint32_t edge_count);
  // The slot of edge e in this search (a new one: no state).
  Slot& at(uint32_t e) {
    Slot& s = slots_[e];
    if ((s.mark >> 1) != generation_) s = {kUnreached, kNoEdge, generation_ << 1};
    return s;
  }
  // The predecessor's entering edge (kNoEdge = the start state without one), or nothing.
  bool pred(uint32_t e, uint32_t& out) const {
    const Slot& s = slots_[e];
    if (!live(s) || (s.mark & kHasPred) == 0) return false;
    out = s.pred;
    return true;
  }
  static bool has_pred(const Slot& s) { return (s.mark & kHasPred) != 0; }
  static void set_start(Slot& s) {
    s.cost = 0.0;
    s.pred = kNoEdge;
    s.mark &= ~kHasPred;
  }
  static void set(Slot& s, double cost, uint32_t pred) {
    s.cost = cost;
    s.pred = pred;
    s.mark |= kHasPred;
  }
  void prefetch(uint32_t e) const { __builtin_prefetch(&slots_[e]); }

 private:
  static constexpr uint32_t kHasPred = 1u;
  static_assert(sizeof(Slot) == 16);
  struct Free {
    void operator()(Slot* p) const;
  };
  bool live(const Slot& s) const { return (s.mark >> 1) == generation_; }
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

// ---- Restrictions ---------------------------------------------------------------------------

// Restrictions that share their leading part, found once per expansion so that each out-edge
// needs only a look among the few that remain (usually none).
struct PairsFrom {
  const graph::RestrictionPair* begin = nullptr;
  const graph::RestrictionPair* end = nullptr;
  bool forbids(uint32_t to_edge) const {
    for (const graph::RestrictionPair* p = begin; p != end; ++p)
      if (p->to_edge == to_edge) return true;
    return false;
  }
};
struct TriplesFrom {
  const graph::RestrictionTriple* begin = nullptr;
  const graph::RestrictionTriple* end = nullptr;
  bool forbids(int64_t c) const {
    for (const graph::RestrictionTriple* t = begin; t != end; ++t)
      if (t->c == c) return true;
    return false;
  }
  bool empty() const { return begin == end; }
};
// The pairs (from_edge, ·) of the graph's sorted pair list.
PairsFrom pairs_from(const graph::MappedGraph& graph, uint32_t from_edge);
// The triples (a, b, ·) of the graph's sorted triple list.
TriplesFrom triples_from(const graph::MappedGraph& graph, int64_t a, int64_t b);

// A set of hashed keys as bits (16 bits per key, one hash): "no" is certain, "maybe" is
// answered by the sorted list.
class KeyFilter {
 public:
  void build(size_t keys);  // sized for this many keys, all bits clear
  void add(uint64_t key) {
    const uint64_t b = bit(key);
    bits_[b >> 6] |= uint64_t{1} << (b & 63);
  }
  bool may_hold(uint64_t key) const {
    const uint64_t b = bit(key);
    return (bits_[b >> 6] >> (b & 63)) & 1u;
  }
  static uint64_t key(int64_t a, int64_t b) {
    return (static_cast<uint64_t>(a) * 0x9e3779b97f4a7c15ull) ^ static_cast<uint64_t>(b);
  }

 private:
  uint64_t bit(uint64_t key) const { return (key * 0xd6e8feb86659fd93ull) >> shift_; }
  std::vector<uint64_t> bits_;
  unsigned shift_ = 63;
};

// The restriction look-ups of one search. Until the search has taken a quarter as many queue
// entries as there are restrictions, every look-up searches the sorted lists; then a filter per
// list is built once (its cost is then small against the search's), and most look-ups end at
// one bit.
class Restrictions {
 public:
  Restrictions(const graph::MappedGraph& graph, KeyFilter& pair_filter, KeyFilter& triple_filter)
      : graph_(graph),
        pair_filter_(pair_filter),
        triple_filter_(triple_filter),
        build_at_(std::max<uint64_t>(1, (graph.restriction_pairs().size() + graph.restriction_triples().size()) / 4)) {}
  // Called once per queue entry taken, with the steps so far.
  void on_step(uint64_t steps) {
    if (steps == build_at_) build();
  }
  PairsFrom pairs_from(uint32_t from_edge) const {
    if (built_ && !pair_filter_.may_hold(from_edge)) return {};
    return detail::pairs_from(graph_, from_edge);
  }
  TriplesFrom triples_from(int64_t a, int64_t b) const {
    if (built_ && !triple_filter_.may_hold(KeyFilter::key(a, b))) return {};
    return detail::triples_from(graph_, a, b);
  }

 private:
  void build();
  const graph::MappedGraph& graph_;
  KeyFilter& pair_filter_;
  KeyFilter& triple_filter_;
  uint64_t build_at_;
  bool built_ = false;
};

// ---- Per-thread workspace -------------------------------------------------------------------

// Queue items: the estimate is the heap's key.
struct EdgeItem {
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

struct Workspace {
  SearchState forward, backward;
  NodeCache nodes;
  EdgeStateTable edge_states;
  PreviousNodeTable previous_node_states;
  HeapStorage<EdgeItem> edge_queue;
  std::vector<PreviousNodeEntry> previous_node_queue;
  HeapStorage<uint32_t> forward_queue, backward_queue;  // node items
  KeyFilter pair_filter, triple_filter;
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

// Source node of edge e: the largest node whose first edge is at most e (0 below two nodes).
uint32_t edge_source(const graph::MappedGraph& graph, uint32_t e);

// True when start and end are nodes of the graph.
inline bool ends_valid(const graph::MappedGraph& graph, uint32_t start, uint32_t end,
                       const std::optional<RouteEnds>& route_ends) {
  const uint32_t n = graph.node_count();
  return start < n && end < n && (!route_ends || (route_ends->start < n && route_ends->end < n));
}

}  // namespace zephrun_routing::router::detail

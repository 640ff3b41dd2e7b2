// Working memory of the route search, reused across calls on one thread.
//
// Tables of node or edge count size are allocated zero-filled (calloc: large blocks come as
// fresh pages, committed only where a search writes) and cleared by bumping a generation number,
// so a short search on a large graph touches only what it visits.

#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <bit>
#include <new>

#include "router_detail.hpp"

namespace zephrun_routing::router {

namespace {

// Generations live in a 32-bit mark, the upper 31 bits in the tables with a flag bit; 0 marks a
// never-written slot.
constexpr uint32_t kLastGeneration32 = 0xffffffffu;
constexpr uint32_t kLastGeneration31 = 0x7fffffffu;

template <class Slot>
Slot* allocate_zeroed(uint32_t count) {
  void* p = std::calloc(count == 0 ? 1 : count, sizeof(Slot));
  if (p == nullptr) throw std::bad_alloc();
  return static_cast<Slot*>(p);
}

// Prepares a stamped table for `count` slots and a fresh generation.
template <class Slot, uint32_t kLastGeneration, class Ptr>
void reset_stamped(Ptr& slots, uint32_t& capacity, uint32_t& generation, uint32_t count) {
  if (!slots || count > capacity) {
    slots.reset(allocate_zeroed<Slot>(count));
    capacity = count;
    generation = 0;
  }
  if (generation == kLastGeneration) {
    std::memset(static_cast<void*>(slots.get()), 0, sizeof(Slot) * (capacity == 0 ? 1 : capacity));
    generation = 0;
  }
  ++generation;
}

}  // namespace

void SearchState::Free::operator()(Slot* p) const { std::free(p); }

void SearchState::reset(uint32_t node_count) {
  reset_stamped<Slot, kLastGeneration31>(slots_, capacity_, generation_, node_count);
  node_count_ = node_count;
}

namespace detail {

void EdgeStateTable::Free::operator()(Slot* p) const { std::free(p); }

void EdgeStateTable::reset(uint32_t edge_count) {
  reset_stamped<Slot, kLastGeneration31>(slots_, capacity_, generation_, edge_count);
}

void NodeCache::Free::operator()(Slot* p) const { std::free(p); }

void NodeCache::reset(uint32_t node_count) {
  reset_stamped<Slot, kLastGeneration32>(slots_, capacity_, generation_, node_count);
}

// ---- Previous-node states -------------------------------------------------------------------

namespace {
constexpr size_t kInitialIndexSlots = 1024;
constexpr size_t kKeptIndexSlots = size_t{1} << 20;  // 32 MiB of index kept between searches
constexpr size_t kLongProbe = 32;
}

// Node-major: the states of one node share a group of eight slots, and nearby nodes have nearby
// groups, so a search that moves through a region of the map touches few cache lines.
uint64_t PreviousNodeTable::hash(int64_t prev, uint32_t node) {
  uint64_t h = static_cast<uint64_t>(prev) * 0x9e3779b97f4a7c15ull;
  h ^= h >> 32;
  return uint64_t{node} * 8 + (h & 7);
}

void PreviousNodeTable::reset(uint32_t node_count) {
  // After a search far smaller than the one that grew the tables, give the memory back.
  if (slots_.size() > kKeptIndexSlots && states_.size() * 16 < slots_.size()) {
    std::vector<Slot>(kKeptIndexSlots, Slot{}).swap(slots_);
    generation_ = 0;
  }
  if (states_.capacity() > kKeptIndexSlots && states_.size() * 16 < states_.capacity()) std::vector<State>().swap(states_);
  states_.clear();
  if (slots_.empty()) slots_.assign(kInitialIndexSlots, Slot{});
  if (generation_ == UINT32_MAX) {
    std::fill(slots_.begin(), slots_.end(), Slot{});
    generation_ = 0;
  }
  ++generation_;
  max_slots_ = std::max<uint64_t>(kInitialIndexSlots, std::bit_ceil(uint64_t{node_count} * 8));
}

PreviousNodeTable::Slot& PreviousNodeTable::get(int64_t prev, uint32_t node) {
  for (;;) {
    const size_t mask = slots_.size() - 1;
    size_t i = hash(prev, node) & mask;
    size_t probes = 0;
    for (;; i = (i + 1) & mask, ++probes) {
      Slot& s = slots_[i];
      if (s.stamp != generation_) break;
      if (s.prev == prev && s.node == node) return s;
    }
    // Grow when half full, or when groups of far-apart nodes that share slots (the index is
    // smaller than eight slots per node) have run together.
    const bool crowded = probes > kLongProbe && slots_.size() < max_slots_;
    if ((states_.size() + 1) * 2 > slots_.size() || crowded) {
      grow();
      continue;
    }
    const auto id = static_cast<uint32_t>(states_.size());
    states_.push_back({prev, node, kNone, kUnreached});
    slots_[i] = {prev, node, generation_, kUnreached, id};
    return slots_[i];
  }
}

void PreviousNodeTable::grow() {
  std::vector<Slot> bigger(slots_.size() * 2, Slot{});
  const size_t mask = bigger.size() - 1;
  for (const Slot& s : slots_) {
    if (s.stamp != generation_) continue;
    size_t i = hash(s.prev, s.node) & mask;
    while (bigger[i].stamp == generation_) i = (i + 1) & mask;
    bigger[i] = s;
  }
  slots_.swap(bigger);
}

// ---- Lease ----------------------------------------------------------------------------------

namespace {
thread_local Workspace t_workspace;
}

WorkspaceLease::WorkspaceLease() {
  if (!t_workspace.busy) {
    ws_ = &t_workspace;
  } else {
    own_ = std::make_unique<Workspace>();
    ws_ = own_.get();
  }
  ws_->busy = true;
}

namespace {
// Queues above this many entries are freed after the search instead of kept for the next one.
constexpr size_t kKeptQueueEntries = size_t{1} << 20;
template <class T>
void trim(std::vector<T>& queue) {
  if (queue.capacity() > kKeptQueueEntries) std::vector<T>().swap(queue);
}
template <class Item>
void trim(HeapStorage<Item>& queue) {
  trim(queue.keys);
  trim(queue.items);
}
}  // namespace

WorkspaceLease::~WorkspaceLease() {
  trim(ws_->edge_queue);
  trim(ws_->previous_node_queue);
  trim(ws_->forward_queue);
  trim(ws_->backward_queue);
  ws_->busy = false;
}

}  // namespace detail
}  // namespace zephrun_routing::router

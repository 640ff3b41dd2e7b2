/*
 * Finds the largest strongly connected part of the graph when only edges with access up to
 * kMaxUsableAccess are followed. It first builds its own compressed adjacency of the usable edges,
 * so graph.edges need not be sorted by source. It then runs an iterative Tarjan search from every
 * unvisited node, keeping the biggest component seen. The result is that component's node indices
 * in ascending order.
 */
#include <algorithm>
#include <utility>
#include <vector>

#include "network_internal.hpp"

namespace osm_import {

using detail::kMaxUsableAccess;
using detail::kNone;
using zephrun_routing::graph::EdgeDef;
using zephrun_routing::graph::GraphDef;

// An empty graph gives an empty result; otherwise every node lies in some component, at least a
// single-node one, so a best one is always found.
std::vector<uint32_t> largest_usable_component(const GraphDef& graph) {
  const uint32_t n = static_cast<uint32_t>(graph.nodes.size());
  // Counts each usable edge at first[source + 1]; the prefix sum turns counts into row starts,
  // e.g. counts 2,0,1 give starts 0,2,2,3.
  std::vector<uint32_t> first(n + 1, 0);
  for (const EdgeDef& e : graph.edges) {
    if (e.access <= kMaxUsableAccess) ++first[e.source + 1];
  }
  for (uint32_t v = 0; v < n; ++v) first[v + 1] += first[v];
  std::vector<uint32_t> targets(first[n]);
  {
    // Per-node write positions, scoped so they are freed before the search.
    std::vector<uint32_t> cursor(first.begin(), first.end() - 1);
    for (const EdgeDef& e : graph.edges) {
      if (e.access <= kMaxUsableAccess) targets[cursor[e.source]++] = e.target;
    }
  }

  // Tarjan's algorithm with an explicit call stack.
  std::vector<uint32_t> index(n, kNone), low(n, 0), component(n, kNone);
  std::vector<uint8_t> on_stack(n, 0);
  std::vector<uint32_t> stack;
  // Each frame resumes scanning its node's out-edges at the stored position, replacing recursion.
  std::vector<std::pair<uint32_t, uint32_t>> calls;  // (node, next out-edge position)
  uint32_t counter = 0, components = 0;
  uint32_t best = kNone, best_size = 0, best_min = kNone;
  auto enter = [&](uint32_t v) {
    index[v] = low[v] = counter++;
    stack.push_back(v);
    on_stack[v] = 1;
    calls.emplace_back(v, first[v]);
  };
  for (uint32_t root = 0; root < n; ++root) {
    if (index[root] != kNone) continue;
    enter(root);
    while (!calls.empty()) {
      const uint32_t v = calls.back().first;
      const uint32_t pos = calls.back().second;
      if (pos < first[v + 1]) {
        calls.back().second = pos + 1;
        const uint32_t w = targets[pos];
        if (index[w] == kNone) {
          enter(w);
        } else if (on_stack[w]) {
          // A neighbour still on the stack belongs to the current search path's component, so its
          // index can lower v's low link.
          low[v] = std::min(low[v], index[w]);
        }
        continue;
      }
      calls.pop_back();
      // When a child finishes, its low link is passed up to the caller frame.
      if (!calls.empty()) low[calls.back().first] = std::min(low[calls.back().first], low[v]);
      // Only a node whose low link equals its own index is a component root; the others stay on
      // the stack.
      if (low[v] != index[v]) continue;
      uint32_t size = 0, smallest = kNone, w;
      do {
        w = stack.back();
        stack.pop_back();
        on_stack[w] = 0;
        component[w] = components;
        ++size;
        smallest = std::min(smallest, w);
      } while (w != v);
      // Equal sizes are decided by the smaller lowest node index, so the choice does not depend on
      // visiting order.
      if (size > best_size || (size == best_size && smallest < best_min)) {
        best = components, best_size = size, best_min = smallest;
      }
      ++components;
    }
  }
  std::vector<uint32_t> members;
  members.reserve(best_size);
  for (uint32_t v = 0; v < n; ++v) {
    if (component[v] == best) members.push_back(v);
  }
  return members;
}

}  // namespace osm_import

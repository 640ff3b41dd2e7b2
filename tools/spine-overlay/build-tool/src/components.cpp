/*
 * Splits a directed graph, given as a list of link targets for each node, into strongly connected
 * components, then picks the biggest one. strong_components runs Tarjan's lowlink search depth
 * first from every unvisited root. It keeps its own frame stack instead of recursing. Each
 * finished component is sorted, and the list is ordered by smallest member, so the result does not
 * depend on the order in which the search met the nodes. largest_part then returns an index into
 * that list.
 */
#include "spine_overlay/build/components.hpp"

#include <algorithm>
#include <limits>

namespace spine_overlay::build {

namespace {
// Marks a node that has not been reached yet; real index values come from counter, which starts at
// 0.
constexpr uint32_t kUnvisited = std::numeric_limits<uint32_t>::max();
}

// Tarjan's algorithm with an explicit stack (a cluster graph can be deep enough to overflow the
// call stack).
std::vector<std::vector<uint32_t>> strong_components(const std::vector<std::vector<uint32_t>>& links) {
  const auto n = static_cast<uint32_t>(links.size());
  std::vector<uint32_t> index(n, kUnvisited), low(n, 0);
  std::vector<uint8_t> on_stack(n, 0);
  std::vector<uint32_t> stack;
  struct Frame {
    uint32_t v;
    size_t next_link;
  };
  std::vector<Frame> calls;
  std::vector<std::vector<uint32_t>> parts;
  uint32_t counter = 0;

  for (uint32_t root = 0; root < n; ++root) {
    if (index[root] != kUnvisited) continue;
    calls.push_back({root, 0});
    index[root] = low[root] = counter++;
    stack.push_back(root);
    on_stack[root] = 1;
    while (!calls.empty()) {
      Frame& f = calls.back();
      // A frame resumes at next_link, so after a child finishes, its caller continues with the
      // next link instead of starting over.
      if (f.next_link < links[f.v].size()) {
        const uint32_t w = links[f.v][f.next_link++];
        if (index[w] == kUnvisited) {
          index[w] = low[w] = counter++;
          stack.push_back(w);
          on_stack[w] = 1;
          calls.push_back({w, 0});
        } else if (on_stack[w]) {
          low[f.v] = std::min(low[f.v], index[w]);
        }
        continue;
      }
      const uint32_t v = f.v;
      calls.pop_back();
      // A finished child passes its low value up to its caller, which is what the return of a
      // recursive call would do.
      if (!calls.empty()) low[calls.back().v] = std::min(low[calls.back().v], low[v]);
      // Example: for links {{1},{0},{}}, node 1 sees 0 still on the stack and gets low 0, so it is
      // not a root; node 0 keeps low 0 equal to its index, pops {1,0} and stores it as {0,1}; root
      // 2 later forms {2}.
      if (low[v] != index[v]) continue;
      std::vector<uint32_t> part;
      uint32_t w = 0;
      do {
        w = stack.back();
        stack.pop_back();
        on_stack[w] = 0;
        part.push_back(w);
      } while (w != v);
      std::sort(part.begin(), part.end());
      parts.push_back(std::move(part));
    }
  }
  std::sort(parts.begin(), parts.end(), [](const auto& a, const auto& b) { return a.front() < b.front(); });
  return parts;
}

size_t largest_part(const std::vector<std::vector<uint32_t>>& parts) {
  size_t best = 0;
  // Only a strictly larger size replaces best, so on a tie the earliest part wins, which is the
  // one with the smallest first node.
  for (size_t i = 1; i < parts.size(); ++i) {
    if (parts[i].size() > parts[best].size()) best = i;
  }
  return best;
}

}  // namespace spine_overlay::build

/*
 * Tests the build tool's helpers for grouping and parallel work. strong_components splits an
 * adjacency list (links[v] lists v's successors) into parts whose vertices reach each other both
 * ways. largest_part picks the index of the biggest part. run_parallel calls a function once per
 * index across threads and reports progress. Each test builds small inputs inline and compares
 * results directly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "spine_overlay/build/components.hpp"
#include "spine_overlay/build/parallel.hpp"

namespace spine_overlay::build {
namespace {

using Parts = std::vector<std::vector<uint32_t>>;

TEST(StrongComponents, GroupsClustersThatReachEachOtherBothWays) {
  struct Case {
    const char* name;
    std::vector<std::vector<uint32_t>> links;
    Parts parts;
  };
  // Expected parts hold each vertex once, members ascending, parts ordered by their smallest
  // vertex; self loops and repeated links leave the grouping unchanged.
  const Case cases[] = {
      {"empty", {}, {}},
      {"one vertex", {{}}, {{0}}},
      {"cycle", {{1}, {2}, {0}}, {{0, 1, 2}}},
      {"chain", {{1}, {2}, {}}, {{0}, {1}, {2}}},
      {"two cycles joined one way", {{1}, {0, 2}, {3}, {2}}, {{0, 1}, {2, 3}}},
      {"self loop and parallel links", {{0, 1, 1}, {0}, {2}}, {{0, 1}, {2}}},
      {"interleaved indices", {{2}, {3}, {0}, {1}}, {{0, 2}, {1, 3}}},
  };
  for (const Case& c : cases) EXPECT_EQ(strong_components(c.links), c.parts) << c.name;
}

// A ring of a million vertices is one part; searching it by plain recursion would nest a million
// calls deep.
TEST(StrongComponents, DeepChainDoesNotExhaustTheStack) {
  const uint32_t n = 1000000;
  std::vector<std::vector<uint32_t>> links(n);
  for (uint32_t v = 0; v < n; ++v) links[v].push_back((v + 1) % n);
  const Parts parts = strong_components(links);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].size(), n);
}

TEST(LargestPart, FirstOfTheLargest) {
  // Parts 1 and 2 tie at two members, so the first, index 1, wins.
  EXPECT_EQ(largest_part({{0}, {1, 2}, {3, 4}}), 1u);
  EXPECT_EQ(largest_part({{0, 5, 6}, {1, 2}}), 0u);
}

TEST(RunParallel, EveryIndexOnceWhateverTheThreadCount) {
  // A count of 0 must still yield one report, (0, 0).
  for (const size_t count : {size_t{0}, size_t{1}, size_t{7}, size_t{1000}}) {
    for (const uint32_t threads : {1u, 3u, 16u}) {
      std::vector<std::atomic<int>> seen(count);
      std::vector<std::pair<size_t, size_t>> reports;
      std::mutex m;
      run_parallel(
          count, threads, [&](size_t i) { ++seen[i]; },
          [&](size_t done, size_t total) {
            // The progress callback may run on several threads, so reports are collected under the
            // mutex.
            std::lock_guard lock(m);
            reports.emplace_back(done, total);
          },
          0.0);
      for (size_t i = 0; i < count; ++i) EXPECT_EQ(seen[i], 1) << count << " items, " << threads << " threads";
      ASSERT_FALSE(reports.empty());
      EXPECT_EQ(reports.back(), std::make_pair(count, count));
      for (const auto& [done, total] : reports) {
        EXPECT_LE(done, total);
        EXPECT_EQ(total, count);
      }
    }
  }
}

TEST(EffectiveThreads, ZeroMeansOnePerHardwareThread) {
  EXPECT_EQ(effective_threads(5), 5u);
  // Zero resolves to a hardware-dependent count, known only to be at least one.
  EXPECT_GE(effective_threads(0), 1u);
}

}  // namespace
}  // namespace spine_overlay::build

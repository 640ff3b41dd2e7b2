#pragma once
// Runs the edge-state route search with its bearings computed at every relaxation instead of read
// from the graph's edge bearing table, for the lifetime of a scope: tests compare answers both ways.

#include "zephrun_routing/router.hpp"

namespace velor_testing {

// Switches the per-relaxation bearings on (process-wide) and off again at the end of the scope,
// also when a test fails.
class ComputedBearings {
 public:
  ComputedBearings() { zephrun_routing::router::set_compute_bearings_per_relaxation(true); }
  ~ComputedBearings() { zephrun_routing::router::set_compute_bearings_per_relaxation(false); }
  ComputedBearings(const ComputedBearings&) = delete;
  ComputedBearings& operator=(const ComputedBearings&) = delete;
};

}  // namespace velor_testing

#pragma once
// Work spread over threads by index. Each index is handed out once; the work writes its result
// into its own slot, so the outcome does not depend on the thread count or the order of work.

#include <cstddef>
#include <cstdint>
#include <functional>

namespace spine_overlay::build {

// Runs work(i) for every i in [0, count) on `threads` threads (at least one; the caller's thread
// is one of them). `progress(done, count)` is called, never concurrently, after every finished
// index while at least `progress_interval_s` seconds have passed since its last call, and once at
// the end.
void run_parallel(size_t count, uint32_t threads, const std::function<void(size_t)>& work,
                  const std::function<void(size_t, size_t)>& progress = {}, double progress_interval_s = 1.0);

// The thread count for a requested count: 0 means one per hardware thread.
uint32_t effective_threads(uint32_t requested);

}  // namespace spine_overlay::build

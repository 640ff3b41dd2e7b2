/*
 * Runs a function over the indices from 0 to count - 1 on a pool that includes the calling thread.
 * Workers claim indices one at a time, and progress reports are throttled so that no worker waits
 * for one.
 */
#include "spine_overlay/build/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace spine_overlay::build {

uint32_t effective_threads(uint32_t requested) {
  if (requested > 0) return requested;
  // hardware_concurrency may return 0, so at least one thread is always used.
  return std::max(1u, std::thread::hardware_concurrency());
}

void run_parallel(size_t count, uint32_t threads, const std::function<void(size_t)>& work,
                  const std::function<void(size_t, size_t)>& progress, double progress_interval_s) {
  using Clock = std::chrono::steady_clock;
  std::atomic<size_t> next{0};
  std::atomic<size_t> done{0};
  std::mutex progress_mutex;
  Clock::time_point last_report = Clock::now();
  const auto interval = std::chrono::duration<double>(progress_interval_s);

  const auto worker = [&] {
    // Indices are claimed one by one from a shared counter, so one slow item does not hold up the
    // rest.
    for (size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
      work(i);
      const size_t finished = done.fetch_add(1) + 1;
      if (!progress) continue;
      // Never wait for the report: a busy reporter means another thread is reporting right now.
      std::unique_lock lock(progress_mutex, std::try_to_lock);
      // Workers skip the final count; the single (count, count) report made after the join covers
      // it.
      if (!lock.owns_lock() || finished == count || Clock::now() - last_report < interval) continue;
      last_report = Clock::now();
      progress(finished, count);
    }
  };

  // Example: count 5 with threads 8 gives n = 5, and count 0 gives n = 1. The caller is one of the
  // n threads, so only n - 1 are started.
  const uint32_t n = std::max<uint32_t>(1, std::min<size_t>(threads, std::max<size_t>(count, 1)));
  std::vector<std::thread> pool;
  pool.reserve(n - 1);
  for (uint32_t t = 1; t < n; ++t) {
    try {
      pool.emplace_back(worker);
    } catch (const std::system_error&) {
      break;  // no more threads to be had: the ones running share the work
    }
  }
  worker();
  for (std::thread& t : pool) t.join();
  // The final report is made even when count is 0.
  if (progress) progress(count, count);
}

}  // namespace spine_overlay::build

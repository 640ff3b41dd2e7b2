/*
 * Checks that the worker pool runs no more jobs at once than its thread count, runs them on its
 * own threads, finishes every queued job before its destructor returns, and never has fewer than
 * one thread. The first test blocks each job on a shared condition variable so that the pool's
 * concurrency can be observed and then released from the test thread.
 */
#include "velor_router/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace {

using velor_router::worker_pool::WorkerPool;

TEST(WorkerPoolTest, RunsAtMostItsThreadCountAtOnceAndEveryJobBeforeItEnds) {
  std::mutex mutex;
  std::condition_variable cv;
  int running = 0;
  int most = 0;
  int done = 0;
  bool open = false;
  std::set<std::thread::id> threads;
  {
    WorkerPool pool(3);
    EXPECT_EQ(pool.thread_count(), 3u);
    for (int i = 0; i < 20; ++i) {
      // Each job records its thread, counts itself as running, raises `most`, wakes the test
      // thread and blocks until `open`.
      pool.post([&] {
        std::unique_lock lock(mutex);
        threads.insert(std::this_thread::get_id());
        most = std::max(most, ++running);
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
        --running;
        ++done;
      });
    }
    // This lock is declared after the pool, so it is released before the pool's destructor waits
    // on the jobs, which need the same mutex to finish.
    std::unique_lock lock(mutex);
    // Three running jobs means every thread is busy; the ten-second limit turns a hang into a
    // failed assertion.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return running == 3; }));
    open = true;  // every job may finish; the pool's end waits for the queued ones
    cv.notify_all();
  }
  EXPECT_EQ(done, 20);
  EXPECT_EQ(most, 3);
  EXPECT_EQ(threads.size(), 3u);
  // No job ran on the test thread itself.
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

// Zero requested threads is raised to one.
TEST(WorkerPoolTest, AtLeastOneThread) { EXPECT_EQ(WorkerPool(0).thread_count(), 1u); }

}  // namespace

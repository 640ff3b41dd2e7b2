#pragma once
// A fixed set of worker threads that run CPU-heavy jobs (route planning) in arrival order, so they
// never occupy the threads that drive gRPC's callbacks.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace velor_router::worker_pool {

// One per CPU (at least one).
size_t default_thread_count();

class WorkerPool {
 public:
  explicit WorkerPool(size_t threads = default_thread_count());
  // Runs every job already posted, then joins the threads.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `job`; a free worker takes it. Jobs must not throw.
  void post(std::function<void()> job);

  size_t thread_count() const { return threads_.size(); }

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable work_;
  std::deque<std::function<void()>> jobs_;  // guarded by mutex_
  bool closing_ = false;                    // guarded by mutex_
  std::vector<std::thread> threads_;
};

}  // namespace velor_router::worker_pool

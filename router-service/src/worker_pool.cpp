/*
 * Runs posted jobs on a fixed set of threads that share one mutex-guarded FIFO queue and condition
 * variable. A worker exits only when closing is set and the queue is empty, so jobs still queued
 * at destruction run before the joins return.
 */
#include "velor_router/worker_pool.hpp"

#include <algorithm>
#include <utility>

namespace velor_router::worker_pool {

// hardware_concurrency() may report 0, so the count is raised to at least one.
size_t default_thread_count() { return std::max(1u, std::thread::hardware_concurrency()); }

WorkerPool::WorkerPool(size_t threads) {
  threads = std::max<size_t>(threads, 1);
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  work_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void WorkerPool::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  work_.notify_one();
}

void WorkerPool::run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      work_.wait(lock, [&] { return closing_ || !jobs_.empty(); });
      if (jobs_.empty()) return;  // closing and drained
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

}  // namespace velor_router::worker_pool

/*
 * Wakeup keeps a pending flag under a mutex: notify sets it and wakes all waiters, and a waiter
 * that returns clears it. Several notifies before a wait therefore collapse into one wakeup, and
 * only the first waiter to reacquire the lock consumes it.
 */
#include "velor_router/watch.hpp"

namespace velor_router::watch {

void Wakeup::notify() {
  {
    std::lock_guard lock(mutex_);
    pending_ = true;
  }
  cv_.notify_all();
}

bool Wakeup::wait_until(std::chrono::steady_clock::time_point deadline) {
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    wait();  // the far end of the clock overflows the timed wait
    return true;
  }
  std::unique_lock lock(mutex_);
  // On timeout the flag is left as it is and false is returned.
  if (!cv_.wait_until(lock, deadline, [&] { return pending_; })) return false;
  pending_ = false;
  return true;
}

void Wakeup::wait() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return pending_; });
  pending_ = false;
}

}  // namespace velor_router::watch

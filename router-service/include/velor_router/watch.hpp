#pragma once
// A single-value watch cell: the latest value of something, written by one or more senders and read
// by any number of receivers.
//
// - The value sits behind a read-write lock, held only to copy it in or out.
// - Every write raises the cell's version and wakes every waiter.
// - A receiver remembers the version it has last seen. A change wait completes at once when the
//   cell's version differs from that, else on the next write; on completing it marks the current
//   version seen, so several writes between two waits count as one change. Reading the value marks
//   nothing.
// - The cell closes when the last sender copy is gone; a wait on a closed cell whose version the
//   receiver has seen reports `closed` instead of blocking.
//
// One thread can wait for several things at once (a change here, a change elsewhere, a timer):
// register a `Wakeup` with every cell it watches (`notify_on_change`), wait on the Wakeup with the
// timer's deadline, then look at each source (`has_changed`, `mark_seen`, ...).
//
// A Receiver object is not for concurrent use by several threads; give each thread its own copy.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

namespace velor_router::watch {

// A wake-up point for one waiting thread; anything may notify it. Notifications do not queue up:
// any number of them before a wait make that wait return once.
class Wakeup {
 public:
  void notify();
  // Returns at once when notified since the last wait returned, else waits for a notification or
  // the deadline. True when it consumed a notification, false on the deadline.
  bool wait_until(std::chrono::steady_clock::time_point deadline);
  void wait();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool pending_ = false;  // guarded by mutex_
};

enum class Wait { changed, timed_out, closed };

namespace detail {

template <class T>
struct Cell {
  explicit Cell(T initial) : value(std::move(initial)) {}

  std::shared_mutex value_mutex;
  T value;                           // guarded by value_mutex
  std::atomic<uint64_t> version{0};  // raised while value_mutex is held exclusively
  std::atomic<bool> closed{false};

  // Waiters sleep on `changed` under wait_mutex; never held together with value_mutex.
  std::mutex wait_mutex;
  std::condition_variable changed;
  std::vector<std::weak_ptr<Wakeup>> hooks;  // guarded by wait_mutex

  // Call after raising the version or closing: a waiter that checked before the change is already
  // asleep on the condition variable (it holds wait_mutex from its check to its sleep).
  void wake_all() {
    std::vector<std::shared_ptr<Wakeup>> live;
    {
      std::lock_guard lock(wait_mutex);
      std::erase_if(hooks, [](const std::weak_ptr<Wakeup>& h) { return h.expired(); });
      for (const std::weak_ptr<Wakeup>& h : hooks)
        if (auto p = h.lock()) live.push_back(std::move(p));
      changed.notify_all();
    }
    for (const std::shared_ptr<Wakeup>& p : live) p->notify();
  }
};

// Shared by all copies of a Sender; closes the cell when the last copy goes.
template <class T>
struct SenderLife {
  explicit SenderLife(std::shared_ptr<Cell<T>> c) : cell(std::move(c)) {}
  SenderLife(const SenderLife&) = delete;
  SenderLife& operator=(const SenderLife&) = delete;
  ~SenderLife() {
    cell->closed.store(true);
    cell->wake_all();
  }
  std::shared_ptr<Cell<T>> cell;
};

}  // namespace detail

template <class T>
class Receiver {
 public:
  // A copy of the value; marks nothing seen.
  T get() const {
    std::shared_lock lock(cell_->value_mutex);
    return cell_->value;
  }

  // True when the cell was written since this receiver last saw it.
  bool has_changed() const { return cell_->version.load() != seen_; }
  // Marks the cell's current version seen.
  void mark_seen() { seen_ = cell_->version.load(); }
  // True once every sender is gone; no further write can come.
  bool closed() const { return cell_->closed.load(); }

  // Waits for a change (see the top of this file); `closed` when every sender is gone and this
  // receiver has seen the last write.
  Wait changed() { return changed_until(std::chrono::steady_clock::time_point::max()); }

  template <class Rep, class Period>
  Wait changed_for(std::chrono::duration<Rep, Period> timeout) {
    return changed_until(std::chrono::steady_clock::now() + timeout);
  }

  Wait changed_until(std::chrono::steady_clock::time_point deadline) {
    detail::Cell<T>& cell = *cell_;
    std::unique_lock lock(cell.wait_mutex);
    const auto ready = [&] { return cell.version.load() != seen_ || cell.closed.load(); };
    if (deadline == std::chrono::steady_clock::time_point::max()) {
      cell.changed.wait(lock, ready);
    } else if (!cell.changed.wait_until(lock, deadline, ready)) {
      return Wait::timed_out;
    }
    const uint64_t now = cell.version.load();
    if (now == seen_) return Wait::closed;
    seen_ = now;
    return Wait::changed;
  }

  // Every later write (and the close) also notifies `hook`, for as long as the hook lives.
  void notify_on_change(const std::shared_ptr<Wakeup>& hook) const {
    std::lock_guard lock(cell_->wait_mutex);
    cell_->hooks.push_back(hook);
  }

  // The version this receiver has last seen; the cell starts at 0 and counts writes.
  uint64_t seen_version() const { return seen_; }

 private:
  template <class U>
  friend class Sender;
  Receiver(std::shared_ptr<detail::Cell<T>> cell, uint64_t seen) : cell_(std::move(cell)), seen_(seen) {}

  std::shared_ptr<detail::Cell<T>> cell_;
  uint64_t seen_;
};

template <class T>
class Sender {
 public:
  explicit Sender(T initial)
      : life_(std::make_shared<detail::SenderLife<T>>(std::make_shared<detail::Cell<T>>(std::move(initial)))) {}

  void send(T value) {
    modify([&](T& v) { v = std::move(value); });
  }

  // Runs `f(value&)` under the write lock (keep it to copying fields in), raises the version and
  // wakes every waiter.
  template <class F>
  void modify(F&& f) {
    detail::Cell<T>& cell = *life_->cell;
    {
      std::unique_lock lock(cell.value_mutex);
      f(cell.value);
      cell.version.fetch_add(1);
    }
    cell.wake_all();
  }

  // A new receiver that has seen the current version.
  Receiver<T> subscribe() const { return Receiver<T>(life_->cell, life_->cell->version.load()); }

 private:
  std::shared_ptr<detail::SenderLife<T>> life_;
};

// A new cell holding `initial` at version 0, its sending side and a receiver that has seen version 0.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(T initial) {
  Sender<T> sender(std::move(initial));
  Receiver<T> receiver = sender.subscribe();
  return {std::move(sender), std::move(receiver)};
}

}  // namespace velor_router::watch

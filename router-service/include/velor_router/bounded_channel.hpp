#pragma once
// A bounded multi-producer, single-consumer channel: the update stream between a navigation session
// (sender) and the gRPC writer of its response (receiver).
//
// - A send waits while the channel holds `capacity` unread items; it also returns when the receiver
//   closes and when the sender's stop token is requested, so a producer whose consumer stalled can
//   still be stopped.
// - Sender copies share the sending side. When the last one is gone the receiver gets what is
//   still queued, then `ended`.
// - The receiver closes the channel explicitly or by going away: every waiting and later send fails
//   with `closed`, and what was queued is dropped.
// - A receiver that must not block (a callback reactor) registers an `on_ready` callback, run after
//   every item sent and when the sending side ends, and drains with `try_pop`.

#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <utility>

namespace velor_router::channel {

enum class SendResult { sent, closed, stopped };
// `empty`: nothing to take now (try_pop), by the deadline, or before the stop request.
enum class PopResult { item, empty, ended };

namespace detail {

template <class T>
struct State {
  explicit State(size_t cap) : capacity(cap) {}

  const size_t capacity;
  std::mutex mutex;
  std::condition_variable_any room;      // senders wait here for space or the close
  std::condition_variable_any arrivals;  // the receiver waits here for items or the end
  std::deque<T> items;                   // guarded by mutex
  size_t senders = 0;                    // live Sender copies; guarded by mutex
  size_t waiting_senders = 0;            // guarded by mutex
  bool closed = false;                   // by the receiver; guarded by mutex
  std::function<void()> on_ready;        // guarded by mutex; run without it

  void notify_receiver(std::unique_lock<std::mutex>& lock) {
    std::function<void()> ready = on_ready;
    lock.unlock();
    arrivals.notify_all();
    if (ready) ready();
  }
};

}  // namespace detail

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded(size_t capacity);

template <class T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) { attach(); }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { detach(); }

  // Queues `item`, waiting while the channel is full. `closed`: the receiver is gone (the item is
  // dropped); `stopped`: `stop` was requested while waiting for room (the item is dropped).
  SendResult send(T item, std::stop_token stop = {}) {
    std::unique_lock lock(state_->mutex);
    ++state_->waiting_senders;
    const bool room = state_->room.wait(
        lock, stop, [&] { return state_->closed || state_->items.size() < state_->capacity; });
    --state_->waiting_senders;
    if (state_->closed) return SendResult::closed;
    if (!room) return SendResult::stopped;
    state_->items.push_back(std::move(item));
    state_->notify_receiver(lock);
    return SendResult::sent;
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> bounded<T>(size_t capacity);
  explicit Sender(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) { attach(); }

  void attach() {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void detach() {
    if (!state_) return;  // moved from
    std::unique_lock lock(state_->mutex);
    if (--state_->senders == 0) state_->notify_receiver(lock);
  }

  std::shared_ptr<detail::State<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Takes the oldest item if there is one.
  PopResult try_pop(T& out) { return pop_until(out, std::chrono::steady_clock::time_point::min()); }

  // Waits for an item, the end of the sending side, or the stop request.
  PopResult pop(T& out, std::stop_token stop = {}) {
    std::unique_lock lock(state_->mutex);
    state_->arrivals.wait(lock, stop, [&] { return ready(); });
    return take(lock, out);
  }

  PopResult pop_until(T& out, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(state_->mutex);
    state_->arrivals.wait_until(lock, deadline, [&] { return ready(); });
    return take(lock, out);
  }

  // Refuses every later send, fails the waiting ones and drops what is queued. After the close the
  // pops report `ended` once the sending side is gone, and `empty` until then.
  void close() {
    if (!state_) return;  // moved from
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->closed) return;
      state_->closed = true;
      dropped.swap(state_->items);
    }
    state_->room.notify_all();
  }

  // Runs `ready` (on the sending thread, without locks held) after every item sent and when the
  // sending side ends. Replaces an earlier callback; an empty function removes it. A call that
  // started before the replacement may still be running when this returns, so the callback should
  // own (share) what it touches. It must not block.
  void set_on_ready(std::function<void()> ready) {
    std::lock_guard lock(state_->mutex);
    state_->on_ready = std::move(ready);
  }

  size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }
  // Sends currently waiting for room (or about to give up on it).
  size_t waiting_senders() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiting_senders;
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> bounded<T>(size_t capacity);
  explicit Receiver(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}

  bool ready() const { return !state_->items.empty() || state_->senders == 0; }

  PopResult take(std::unique_lock<std::mutex>& lock, T& out) {
    if (!state_->items.empty()) {
      out = std::move(state_->items.front());
      state_->items.pop_front();
      lock.unlock();
      state_->room.notify_all();
      return PopResult::item;
    }
    return state_->senders == 0 ? PopResult::ended : PopResult::empty;
  }

  std::shared_ptr<detail::State<T>> state_;
};

// A channel that holds at most `capacity` (at least 1) unread items.
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded(size_t capacity) {
  assert(capacity > 0);
  auto state = std::make_shared<detail::State<T>>(capacity);
  Sender<T> sender(state);
  Receiver<T> receiver(std::move(state));
  return {std::move(sender), std::move(receiver)};
}

}  // namespace velor_router::channel

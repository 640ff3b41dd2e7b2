#pragma once
// Navigation sessions driven by the test: a SessionLauncher whose sessions send what the test tells
// them to and record how StartNavigation and StopNavigation used them. For the service's tests:
// the includer links velor_router.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velor_router/request_methods.hpp"

namespace velor_testing {

// One started session: its route, its update queue and whether it was stopped.
class FakeSession {
 public:
  using Item = velor_router::grpc_service::UpdateStream::Item;
  using Next = velor_router::grpc_service::UpdateStream::Next;

  // Queues an update or a status; false when the receiving side has closed.
  bool send(Item item) {
    std::function<void()> ready;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      items_.push_back(std::move(item));
      ready = on_ready_;
    }
    if (ready) ready();
    return true;
  }
  // Ends the sending side: the stream ends once the queue is drained.
  void end() {
    std::function<void()> ready;
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
      ready = on_ready_;
    }
    if (ready) ready();
  }
  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  // True once the receiving side has closed; false after the timeout.
  bool wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return closed_; });
  }
  bool stopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
  }

  const velor_router::PlanRouteResponse route;
  const bool with_telemetry;
  const double fallback_capacity_wh;

  FakeSession(velor_router::PlanRouteResponse r, bool telemetry, double capacity_wh)
      : route(std::move(r)), with_telemetry(telemetry), fallback_capacity_wh(capacity_wh) {}

  velor_router::grpc_service::UpdateStream stream(const std::shared_ptr<FakeSession>& self) {
    velor_router::grpc_service::UpdateStream s;
    s.try_next = [self](Item& out) {
      std::lock_guard lock(self->mutex_);
      if (!self->items_.empty()) {
        out = std::move(self->items_.front());
        self->items_.pop_front();
        return Next::item;
      }
      return self->ended_ ? Next::ended : Next::empty;
    };
    s.set_on_ready = [self](std::function<void()> ready) {
      std::lock_guard lock(self->mutex_);
      self->on_ready_ = std::move(ready);
    };
    s.close = [self] {
      std::lock_guard lock(self->mutex_);
      self->closed_ = true;
      self->items_.clear();
      self->changed_.notify_all();
    };
    return s;
  }

  void mark_stopped() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<Item> items_;          // guarded by mutex_
  std::function<void()> on_ready_;  // guarded by mutex_
  bool ended_ = false;              // guarded by mutex_
  bool closed_ = false;             // guarded by mutex_
  bool stopped_ = false;            // guarded by mutex_
};

// The launcher and its record. Handles are opaque tokens: the test compares them, nothing
// dereferences them.
class FakeSessions {
 public:
  // What a stop does besides recording it (for example end the session's stream).
  std::function<void(FakeSession&)> on_stop = [](FakeSession&) {};

  velor_router::grpc_service::SessionLauncher launcher() {
    velor_router::grpc_service::SessionLauncher l;
    l.start = [this](velor_router::PlanRouteResponse route,
                     std::optional<velor_router::telemetry_sub::TelemetryHandle> telemetry, double capacity_wh) {
      auto session = std::make_shared<FakeSession>(std::move(route), telemetry.has_value(), capacity_wh);
      std::shared_ptr<velor_router::nav_session::NavigationSessionHandle> handle(
          session, reinterpret_cast<velor_router::nav_session::NavigationSessionHandle*>(session.get()));
      std::lock_guard lock(mutex_);
      events_.push_back("start " + std::to_string(sessions_.size()));
      sessions_.push_back(session);
      changed_.notify_all();
      return velor_router::grpc_service::StartedSession{std::move(handle), session->stream(session)};
    };
    l.stop = [this](std::shared_ptr<velor_router::nav_session::NavigationSessionHandle> handle) {
      std::shared_ptr<FakeSession> session;
      {
        std::lock_guard lock(mutex_);
        for (size_t i = 0; i < sessions_.size(); ++i) {
          if (static_cast<const void*>(sessions_[i].get()) == static_cast<const void*>(handle.get())) {
            events_.push_back("stop " + std::to_string(i));
            session = sessions_[i];
          }
        }
        if (!session) events_.push_back("stop of an unknown handle");
      }
      if (session) {
        session->mark_stopped();
        on_stop(*session);
      }
    };
    return l;
  }

  size_t started() const {
    std::lock_guard lock(mutex_);
    return sessions_.size();
  }
  // Session i (in start order); waits until it has started. Null after the timeout.
  std::shared_ptr<FakeSession> session(size_t i, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return sessions_.size() > i; })) return nullptr;
    return sessions_[i];
  }
  // "start 0", "stop 0", ... in the order they happened.
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::shared_ptr<FakeSession>> sessions_;  // guarded by mutex_
  std::vector<std::string> events_;                     // guarded by mutex_
};

}  // namespace velor_testing

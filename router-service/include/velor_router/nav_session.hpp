#pragma once
// Navigation sessions: one task per session follows the vehicle along a planned route and streams
// updates into a bounded channel that the StartNavigation response drains.
//
// The task sends the initial update at once, then a progress update on every tick of a 1 s interval
// (the first tick at once) and on every telemetry change, until its stop flag is set or its client
// is gone. Every wait of the task also watches the stop flag, a send blocked on a full channel
// included, so a stalled client cannot keep a stopped session alive.
//
// Log events go to the target velor_router::nav_session.

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <utility>

#include "velor_router/bounded_channel.hpp"
#include "velor_router/nav_progress.hpp"
#include "velor_router/proto.hpp"
#include "velor_router/telemetry_sub.hpp"
#include "velor_router/watch.hpp"

namespace velor_router::nav_session {

using telemetry_sub::TelemetryHandle;
using UpdateSender = channel::Sender<velor_router::NavigationUpdate>;
using UpdateReceiver = channel::Receiver<velor_router::NavigationUpdate>;

// A channel of kUpdateChannelCapacity updates.
std::pair<UpdateSender, UpdateReceiver> update_channel();

// How a session task reads the monotonic time and sleeps; tests drive both by hand.
struct SessionClock {
  std::function<MonotonicClock::time_point()> now;
  // Returns at `deadline` or once `wakeup` is notified (a notification that came before the call
  // counts), whichever is first.
  std::function<void(watch::Wakeup& wakeup, MonotonicClock::time_point deadline)> sleep_until;
};

SessionClock steady_session_clock();

struct SessionOptions {
  SessionClock clock = steady_session_clock();
  // NavState::fallback_capacity_wh of the session.
  double fallback_capacity_wh = kFallbackCapacityWh;
  // Seeds the order in which simultaneous events are taken; random when absent.
  std::optional<uint64_t> seed;
};

// The stop handle of one running session. Releasing it without stop() leaves the session running
// until its client goes away.
struct NavigationSessionHandle {
 public:
  // Starts the session task (detached) and returns at once.
  static NavigationSessionHandle start(velor_router::PlanRouteResponse initial_route,
                                       std::optional<TelemetryHandle> telemetry, UpdateSender updates,
                                       SessionOptions options = {});

  NavigationSessionHandle(NavigationSessionHandle&&) noexcept = default;
  NavigationSessionHandle& operator=(NavigationSessionHandle&&) noexcept = default;
  NavigationSessionHandle(const NavigationSessionHandle&) = delete;
  NavigationSessionHandle& operator=(const NavigationSessionHandle&) = delete;

  // Sets the stop flag and lets go of it. The task ends when it next looks at the flag, which it
  // does while idle and while blocked on a full channel. Harmless once the task has ended.
  void stop();

 private:
  explicit NavigationSessionHandle(std::stop_source cancel_tx) : cancel_tx_(std::move(cancel_tx)) {}

  std::stop_source cancel_tx_;
};

// The session task's body. Returns when the session ends; the sending side is released last, so a
// receiver that sees the end of the stream knows the task has let go of everything else.
void nav_loop(velor_router::PlanRouteResponse route, std::optional<TelemetryHandle> telemetry, UpdateSender updates,
              std::stop_token stop, SessionOptions options);

// Makes and sends one progress or re-routing update at monotonic time `now`. False when the session
// must end: the client is gone, or `stop` was requested while the channel was full (both logged).
// True otherwise, also when there was nothing to send.
bool send_navigation_progress_update(NavState& state, const std::optional<TelemetryHandle>& telemetry,
                                     UpdateSender& updates, const std::stop_token& stop,
                                     MonotonicClock::time_point now);

// The vehicle values an update reads from a snapshot.
VehicleReading reading_of(const telemetry_sub::VehicleSnapshot& snapshot);

}  // namespace velor_router::nav_session

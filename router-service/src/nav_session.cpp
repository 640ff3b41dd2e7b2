#include "velor_router/nav_session.hpp"

#include <array>
#include <exception>
#include <memory>
#include <random>
#include <string_view>
#include <thread>

#include "zephrun_routing/log.hpp"

namespace velor_router::nav_session {

namespace {

spdlog::logger& logger() {
  static spdlog::logger& l = zephrun_routing::log::get(kLogTarget);
  return l;
}

// The 1 s interval. The first tick is due at once; a tick taken late moves the ones after it
// instead of being made up in a burst.
struct Ticker {
  MonotonicClock::time_point due;

  bool ready(MonotonicClock::time_point now) const { return now >= due; }
  void take(MonotonicClock::time_point now) {
    due = now - due > kTickLateness ? now + kTickPeriod : due + kTickPeriod;
  }
};

enum class Event { stop, tick, telemetry };

// Sends `update` and tells whether the session goes on; logs why it does not.
bool deliver(UpdateSender& updates, velor_router::NavigationUpdate update, const std::stop_token& stop,
             std::string_view closed_text = "Navigation stream closed by client") {
  switch (updates.send(std::move(update), stop)) {
    case channel::SendResult::sent:
      return true;
    case channel::SendResult::closed:
      logger().info("{}", closed_text);
      return false;
    case channel::SendResult::stopped:
      logger().info("{}", "Navigation session cancelled");
      return false;
  }
  return false;
}

// The session until it ends; everything it owns is released on return.
void run_session(velor_router::PlanRouteResponse route, std::optional<TelemetryHandle> telemetry,
                 UpdateSender& updates, const std::stop_token& stop, const SessionOptions& options) {
  logger().info("{}", started_text(route));
  NavState state(std::move(route));
  state.fallback_capacity_wh = options.fallback_capacity_wh;
  if (!deliver(updates, initial_update(state), stop, "Navigation stream closed by client before first update")) return;

  // One wake-up point for the stop flag and the telemetry; the tick is the sleep's deadline.
  const auto wakeup = std::make_shared<watch::Wakeup>();
  const std::stop_callback wake_on_stop(stop, [&wakeup] { wakeup->notify(); });
  if (telemetry) telemetry->notify_on_change(wakeup);

  const SessionClock& clock = options.clock;
  std::mt19937_64 order(options.seed ? *options.seed : std::random_device{}());
  Ticker ticker{clock.now()};

  for (;;) {
    const MonotonicClock::time_point now = clock.now();
    // Writes since the last look count as one change. Once every writer is gone and the last
    // write was seen, this never holds again and the session runs on ticks alone.
    const std::array<bool, 3> ready = {stop.stop_requested(), ticker.ready(now),
                                       telemetry && telemetry->has_changed()};
    // None of the events has priority: the first ready one from a random start is taken.
    const size_t first = static_cast<size_t>(order() % 3);
    std::optional<Event> event;
    for (size_t i = 0; i < 3 && !event; ++i) {
      const size_t k = (first + i) % 3;
      if (ready[k]) event = static_cast<Event>(k);
    }
    if (!event) {
      clock.sleep_until(*wakeup, ticker.due);
      continue;
    }
    switch (*event) {
      case Event::stop:
        logger().info("{}", "Navigation session cancelled");
        return;
      case Event::tick:
        ticker.take(now);
        break;
      case Event::telemetry:
        telemetry->mark_seen();  // before reading, so a later write is a new change
        break;
    }
    if (!send_navigation_progress_update(state, telemetry, updates, stop, clock.now())) return;
  }
}

}  // namespace

std::pair<UpdateSender, UpdateReceiver> update_channel() {
  return channel::bounded<velor_router::NavigationUpdate>(kUpdateChannelCapacity);
}

SessionClock steady_session_clock() {
  return {[] { return MonotonicClock::now(); },
          [](watch::Wakeup& wakeup, MonotonicClock::time_point deadline) { wakeup.wait_until(deadline); }};
}

VehicleReading reading_of(const telemetry_sub::VehicleSnapshot& s) {
  return {s.latitude, s.longitude, s.soc_percent, s.odometer_fused_km, s.source_ok};
}

bool send_navigation_progress_update(NavState& state, const std::optional<TelemetryHandle>& telemetry,
                                     UpdateSender& updates, const std::stop_token& stop,
                                     MonotonicClock::time_point now) {
  std::optional<VehicleReading> vehicle;
  if (telemetry) vehicle = reading_of(telemetry->snapshot());
  std::optional<PlannedUpdate> planned = next_progress_update(state, vehicle, now);
  if (!planned) return true;
  if (!deliver(updates, std::move(planned->update), stop)) return false;
  update_sent(state, planned->kind);
  return true;
}

void nav_loop(velor_router::PlanRouteResponse route, std::optional<TelemetryHandle> telemetry, UpdateSender updates,
              std::stop_token stop, SessionOptions options) {
  run_session(std::move(route), std::move(telemetry), updates, stop, options);
  // The clock may hold test fixtures; let go of it and the flag before the stream ends.
  options.clock = {};
  stop = {};
  UpdateSender last = std::move(updates);
}

NavigationSessionHandle NavigationSessionHandle::start(velor_router::PlanRouteResponse initial_route,
                                                       std::optional<TelemetryHandle> telemetry,
                                                       UpdateSender updates, SessionOptions options) {
  std::stop_source cancel_tx;
  try {
    std::thread(nav_loop, std::move(initial_route), std::move(telemetry), std::move(updates), cancel_tx.get_token(),
                std::move(options))
        .detach();
  } catch (const std::exception& e) {
    // No thread: the sending side is gone with the arguments, so the client's stream just ends.
    logger().error("navigation session task not started: {}", e.what());
  }
  return NavigationSessionHandle(std::move(cancel_tx));
}

void NavigationSessionHandle::stop() {
  cancel_tx_.request_stop();
  cancel_tx_ = std::stop_source(std::nostopstate);
}

}  // namespace velor_router::nav_session

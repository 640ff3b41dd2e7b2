// The navigation sessions behind StartNavigation and StopNavigation: velor_router::nav_session, its
// bounded update channel drained by the StartNavigation stream.

#include <memory>
#include <utility>

#include "velor_router/nav_session.hpp"
#include "velor_router/request_methods.hpp"

namespace velor_router::grpc_service {

namespace {

// The session's receiving side as the StartNavigation stream drains it.
UpdateStream stream_of(nav_session::UpdateReceiver receiver) {
  // Shared so the three closures below use one receiver.
  auto rx = std::make_shared<nav_session::UpdateReceiver>(std::move(receiver));
  UpdateStream stream;
  stream.try_next = [rx](UpdateStream::Item& out) {
    velor_router::NavigationUpdate update;
    // try_pop does not block; on empty the stream waits for the callback given through
    // set_on_ready.
    switch (rx->try_pop(update)) {
      case channel::PopResult::item:
        out = std::move(update);
        return UpdateStream::Next::item;
      case channel::PopResult::ended:
        return UpdateStream::Next::ended;
      case channel::PopResult::empty:
        break;
    }
    return UpdateStream::Next::empty;
  };
  stream.set_on_ready = [rx](std::function<void()> ready) { rx->set_on_ready(std::move(ready)); };
  stream.close = [rx] { rx->close(); };
  return stream;
}

}  // namespace

SessionLauncher default_session_launcher() {
  SessionLauncher launcher;
  launcher.start = [](velor_router::PlanRouteResponse route, std::optional<telemetry_sub::TelemetryHandle> telemetry,
                      double fallback_capacity_wh) {
    // Each session gets its own channel: the sender goes to the session, the receiver to the
    // stream.
    auto [updates_tx, updates_rx] = nav_session::update_channel();
    nav_session::SessionOptions options;
    options.fallback_capacity_wh = fallback_capacity_wh;
    auto handle = std::make_shared<nav_session::NavigationSessionHandle>(nav_session::NavigationSessionHandle::start(
        std::move(route), std::move(telemetry), std::move(updates_tx), std::move(options)));
    return StartedSession{std::move(handle), stream_of(std::move(updates_rx))};
  };
  // Dereferences the handle without a check; stop_if_any passes only non-null handles.
  launcher.stop = [](std::shared_ptr<nav_session::NavigationSessionHandle> handle) { handle->stop(); };
  return launcher;
}

}  // namespace velor_router::grpc_service

// The navigation sessions behind StartNavigation and StopNavigation.
//
// Navigation sessions are not part of this library yet: until they are, StartNavigation answers
// with a stream that ends at once with the status Unavailable, so a client never mistakes the
// missing session for an empty one. The slot stays empty (no handle to stop).

#include <memory>
#include <string>
#include <utility>

#include "velor_router/request_methods.hpp"

namespace velor_router::grpc_service {

namespace {

inline constexpr const char* kNoSessions = "navigation sessions are not available in this build";

UpdateStream unavailable_stream() {
  auto pending = std::make_shared<bool>(true);  // the status item not yet taken
  UpdateStream stream;
  stream.try_next = [pending](UpdateStream::Item& out) {
    if (!*pending) return UpdateStream::Next::ended;
    *pending = false;
    out = grpc::Status(grpc::StatusCode::UNAVAILABLE, kNoSessions);
    return UpdateStream::Next::item;
  };
  stream.set_on_ready = [](std::function<void()>) {};
  stream.close = [] {};
  return stream;
}

}  // namespace

SessionLauncher default_session_launcher() {
  SessionLauncher launcher;
  launcher.start = [](velor_router::PlanRouteResponse, std::optional<telemetry_sub::TelemetryHandle>) {
    return StartedSession{nullptr, unavailable_stream()};
  };
  launcher.stop = [](std::shared_ptr<nav_session::NavigationSessionHandle>) {};
  return launcher;
}

}  // namespace velor_router::grpc_service

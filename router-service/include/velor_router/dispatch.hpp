#pragma once
// The service side of velor_router.VelorEvRoutingService on gRPC's callback API.
//
// Registered as gRPC's generic callback service, the dispatch receives every call of the server
// and matches its path byte for byte against the five method paths (an appended query part is
// ignored). For a method it reads the whole request body, message by message, as raw bytes: each
// message is checked against the size limit and decoded strictly (wire.hpp), the first one is kept
// and later ones are dropped; once the client has ended the body, the operation
// (request_methods.hpp) runs and its answer is sent. Outcomes that never reach an operation:
//
//   no method at the path                 UNIMPLEMENTED, no message
//   a message over 4194304 bytes          OUT_OF_RANGE "Error, message length too large: found N bytes,
//                                         the limit is: 4194304 bytes"
//   a message that does not decode        INTERNAL "failed to decode Protobuf message: ..."
//   the body ends without a message       INTERNAL "Missing request message."
//
//   the body does not end within         CANCELLED "request body not complete within N ms"
//   DispatchOptions::request_body_timeout
//
// PlanRoute and PlanRouteV2 run on the worker pool, never on gRPC's callback threads; the other
// operations are short and run where the request was read. A call that is cancelled (the client
// reset it or went away, or its deadline passed) stops its plan before the next route search, and
// a queued plan of such a call never starts. StartNavigation streams the session's update queue
// with at most one write outstanding.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <grpcpp/generic/async_generic_service.h>

#include "velor_router/grpc_service.hpp"
#include "velor_router/request_methods.hpp"
#include "velor_router/worker_pool.hpp"

namespace velor_router::dispatch {

enum class Method { plan_route, plan_route_v2, start_navigation, update_waypoints, stop_navigation };

inline constexpr std::string_view kPlanRoutePath = "/velor_router.VelorEvRoutingService/PlanRoute";
inline constexpr std::string_view kPlanRouteV2Path = "/velor_router.VelorEvRoutingService/PlanRouteV2";
inline constexpr std::string_view kStartNavigationPath = "/velor_router.VelorEvRoutingService/StartNavigation";
inline constexpr std::string_view kUpdateWaypointsPath = "/velor_router.VelorEvRoutingService/UpdateWaypoints";
inline constexpr std::string_view kStopNavigationPath = "/velor_router.VelorEvRoutingService/StopNavigation";

// Largest request message, bytes (inclusive).
inline constexpr size_t kMaxRequestMessageBytes = 4194304;
inline constexpr std::string_view kMissingRequestMessage = "Missing request message.";

// "Error, message length too large: found {length} bytes, the limit is: 4194304 bytes"
std::string message_too_large(size_t length);

// The method at `path` (the part before any '?'), compared byte for byte; nothing for any other.
std::optional<Method> method_of_path(std::string_view path);

struct DispatchOptions {
  grpc_service::SessionLauncher sessions = grpc_service::default_session_launcher();
  // Milliseconds since the Unix epoch, for the PlanRoute prechecks.
  std::function<int64_t()> now_ms = grpc_service::unix_now_ms;
  size_t worker_threads = worker_pool::default_thread_count();
  // How long a call may take to send its whole request body. A client that opens a call and never
  // ends its body would otherwise hold the call and its buffers for as long as the connection
  // lives. Navigation streams are not concerned: their body ends before the stream starts.
  std::chrono::milliseconds request_body_timeout{std::chrono::seconds(30)};
};

// "request body not complete within {timeout} ms"
std::string request_body_timed_out(std::chrono::milliseconds timeout);

class VelorEvRoutingServiceServer final : public grpc::CallbackGenericService {
 public:
  VelorEvRoutingServiceServer(std::shared_ptr<grpc_service::VelorRouterGrpc> service, DispatchOptions options);
  // Runs the planning jobs still queued; the gRPC server must be shut down before.
  ~VelorEvRoutingServiceServer() override;

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override;

  grpc_service::VelorRouterGrpc& service() const { return *service_; }
  const std::shared_ptr<grpc_service::VelorRouterGrpc>& shared_service() const { return service_; }
  const DispatchOptions& options() const { return options_; }
  worker_pool::WorkerPool& workers() { return workers_; }

 private:
  std::shared_ptr<grpc_service::VelorRouterGrpc> service_;
  DispatchOptions options_;
  worker_pool::WorkerPool workers_;
};

}  // namespace velor_router::dispatch

#pragma once
// Serving velor_router.VelorEvRoutingService: the gRPC server over cleartext HTTP/2 with the
// dispatch as its one service.
//
// Server settings besides gRPC's defaults:
// - gRPC's own receive cap is kFrameworkReceiveCapBytes, so the dispatch sees (and answers with its
//   own OUT_OF_RANGE text) request messages up to that size; gRPC itself answers RESOURCE_EXHAUSTED
//   above it.
// - gzip and deflate are switched off: a compressed request gets gRPC's UNIMPLEMENTED; responses are
//   never compressed.
// - SO_REUSEPORT is off, so a listen address that is in use fails instead of sharing the port.

#include <cstddef>
#include <memory>
#include <string>

#include <grpcpp/server.h>

#include "velor_router/dispatch.hpp"
#include "velor_router/grpc_service.hpp"
#include "zephrun_routing/error.hpp"

namespace velor_router::server {

inline constexpr int kFrameworkReceiveCapBytes = 16 * 1024 * 1024;

class RunningServer {
 public:
  // Binds `listen_address` (an IP literal and port, "0.0.0.0:50052" or "[::]:50052"; port 0 picks a
  // free one) and starts serving. Error "transport error" when the address cannot be bound, with the
  // listen address and, where the operating system tells, its error as causes.
  static zephrun_routing::Result<std::unique_ptr<RunningServer>> start(
      std::shared_ptr<grpc_service::VelorRouterGrpc> service, const std::string& listen_address,
      dispatch::DispatchOptions options = {});

  // Shuts down (see shutdown()).
  ~RunningServer();
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  // The bound port.
  int port() const { return port_; }
  // Blocks until the server is shut down.
  void wait();
  // Stops accepting calls, cancels the calls in flight (navigation streams end), waits until every
  // call is over, then stops the worker threads. Idempotent.
  void shutdown();

 private:
  RunningServer() = default;

  std::unique_ptr<dispatch::VelorEvRoutingServiceServer> dispatch_;
  std::unique_ptr<grpc::Server> server_;  // declared after dispatch_: gone before it
  int port_ = 0;
  bool shut_down_ = false;
};

// Serves on `listen_address` until the process ends. Returns only when the address cannot be bound
// (the error of RunningServer::start).
zephrun_routing::Status serve(std::shared_ptr<grpc_service::VelorRouterGrpc> service,
                              const std::string& listen_address);

}  // namespace velor_router::server

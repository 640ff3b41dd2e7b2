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
// - ServerLimits: what one client may hold of the server's memory, streams and connections.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <grpcpp/server.h>

#include "velor_router/dispatch.hpp"
#include "velor_router/grpc_service.hpp"
#include "zephrun_routing/error.hpp"

namespace velor_router::server {

inline constexpr int kFrameworkReceiveCapBytes = 16 * 1024 * 1024;

// The limits on what clients may hold, all in one place. gRPC applies each of them before a call
// reaches the dispatch; the time limit on a request body is the dispatch's own
// (DispatchOptions::request_body_timeout).
struct ServerLimits {
  // Memory that gRPC may use for all connections together: read buffers, calls, and the bytes of
  // messages still arriving. gRPC buffers a message until it is complete, whatever length its
  // prefix announces; past this quota it closes idle connections and cancels streams ("Buffers
  // full", RST_STREAM ENHANCE_YOUR_CALM) until it is back under, so no message is ever buffered
  // beyond it. It picks the streams by connection, in the order the connections registered, so a
  // call in flight on an older connection can be reset before the stream that took the memory.
  size_t memory_quota_bytes = size_t{128} << 20;
  // Threads of gRPC's synchronous server, which this server, with only callback methods, does not
  // start; gRPC's own polling and callback threads and the planning workers are not counted here.
  int max_threads = 64;
  // Streams open at once on one connection (HTTP/2 SETTINGS_MAX_CONCURRENT_STREAMS). A client
  // that opens more despite the setting has its connection closed; each open stream holds about
  // 18 KiB, so one connection holds at most about 2 MiB.
  int max_concurrent_streams = 100;
  // A connection without a call for this long is closed (GOAWAY), which gives its buffers back.
  // Clients reconnect when they call again.
  std::chrono::milliseconds max_connection_idle{std::chrono::minutes(5)};
  // A connection with calls is pinged after this long without activity, and dropped with all its
  // streams when the ping is not answered within keepalive_timeout: a peer that vanished (a cut
  // network) does not hold its streams, navigation streams included, until the operating system
  // gives up. A connection without calls is closed by the idle limit instead.
  std::chrono::milliseconds keepalive_time{std::chrono::minutes(1)};
  std::chrono::milliseconds keepalive_timeout{std::chrono::seconds(20)};
  // The HTTP/2 window a stream starts with, and no growth beyond it from bandwidth probing: a
  // stream whose reader is not waiting for a message buffers at most this much.
  int stream_window_bytes = 64 * 1024;
  // How often the server hands freed heap memory back to the operating system (malloc_trim). The
  // C library keeps what a closed connection or a cancelled stream freed for later allocations;
  // without this, one burst of hostile traffic would stay resident for the process's lifetime.
  std::chrono::milliseconds memory_trim_interval{std::chrono::seconds(2)};
};

class RunningServer {
 public:
  // Binds `listen_address` (an IP literal and port, "0.0.0.0:50052" or "[::]:50052"; port 0 picks a
  // free one) and starts serving. Error "transport error" when the address cannot be bound, with the
  // listen address and, where the operating system tells, its error as causes.
  static zephrun_routing::Result<std::unique_ptr<RunningServer>> start(
      std::shared_ptr<grpc_service::VelorRouterGrpc> service, const std::string& listen_address,
      dispatch::DispatchOptions options = {}, const ServerLimits& limits = {});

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

  void trim_memory_until_shutdown(std::chrono::milliseconds interval);

  std::unique_ptr<dispatch::VelorEvRoutingServiceServer> dispatch_;
  std::unique_ptr<grpc::Server> server_;  // declared after dispatch_: gone before it
  int port_ = 0;
  bool shut_down_ = false;
  std::mutex trim_mutex_;
  std::condition_variable trim_wake_;
  bool trim_stop_ = false;  // guarded by trim_mutex_
  std::thread trimmer_;
};

// Serves on `listen_address` until the process ends. Returns only when the address cannot be bound
// (the error of RunningServer::start).
zephrun_routing::Status serve(std::shared_ptr<grpc_service::VelorRouterGrpc> service,
                              const std::string& listen_address);

}  // namespace velor_router::server

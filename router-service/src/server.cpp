/*
 * Runs the routing gRPC service on one listening address: start builds a server around a generic
 * callback dispatcher owned by RunningServer, applies receive, compression, quota, keepalive and
 * HTTP/2 limits, and on a failed bind returns an error carrying the operating system's reason when
 * a second bind can recover it. After a successful start, a background thread calls malloc_trim at
 * a fixed interval until shutdown. shutdown cancels calls in flight, drops the server before the
 * dispatcher, then stops and joins the trimmer; shut_down_ makes it run once, and the destructor
 * calls it too. serve starts with only the service and address and blocks in wait.
 */
#include "velor_router/server.hpp"

#include <malloc.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include <grpc/compression.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

namespace velor_router::server {

using zephrun_routing::Error;
using zephrun_routing::Result;

namespace {

// gRPC reports a failed bind only in its own log. Binding the address once more, the way gRPC's
// listener does (SO_REUSEADDR on), recovers the operating system's reason. Nothing when that bind
// succeeds or the address does not parse.
std::optional<Error> probe_bind_error(std::string_view listen_address) {
  // rfind keeps an IPv6 host whole: "[::1]:50051" splits into "[::1]" and "50051", and the
  // brackets are stripped below.
  const size_t colon = listen_address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(listen_address.substr(0, colon));
  const std::string port(listen_address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  addrinfo hints{};
  // Numeric flags mean no name lookup: a host name fails getaddrinfo and yields no reason rather
  // than a guessed one.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) return std::nullopt;
  std::optional<Error> error;
  const int fd = socket(found->ai_family, found->ai_socktype, found->ai_protocol);
  if (fd < 0) {
    error = zephrun_routing::os_error(errno);
  } else {
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Only the first address returned is tried.
    if (bind(fd, found->ai_addr, found->ai_addrlen) != 0) error = zephrun_routing::os_error(errno);
    close(fd);
  }
  freeaddrinfo(found);
  return error;
}

Error bind_error(const std::string& listen_address) {
  Error error("transport error");
  // The chain reads transport error, then the address, then the probed reason when there is one.
  error = std::move(error).caused_by("cannot listen on " + listen_address);
  if (std::optional<Error> reason = probe_bind_error(listen_address)) {
    error = std::move(error).caused_by(reason->display());
  }
  return error;
}

// A duration as gRPC's integer channel arguments take it.
int milliseconds_arg(std::chrono::milliseconds ms) {
  // Negative durations become 0 and ones beyond int range become INT_MAX, e.g. 3000000000 ms gives
  // 2147483647.
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(ms.count(), 0, std::numeric_limits<int>::max()));
}

}  // namespace

Result<std::unique_ptr<RunningServer>> RunningServer::start(std::shared_ptr<grpc_service::VelorRouterGrpc> service,
                                                           const std::string& listen_address,
                                                           dispatch::DispatchOptions options,
                                                           const ServerLimits& limits) {
  std::unique_ptr<RunningServer> running(new RunningServer());
  running->dispatch_ = std::make_unique<dispatch::VelorEvRoutingServiceServer>(std::move(service), std::move(options));

  grpc::ServerBuilder builder;
  // BuildAndStart writes the bound port here; 0 means the bind failed.
  builder.AddListeningPort(listen_address, grpc::InsecureServerCredentials(), &running->port_);
  builder.RegisterCallbackGenericService(running->dispatch_.get());
  builder.SetMaxReceiveMessageSize(kFrameworkReceiveCapBytes);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, false);
  // With port reuse off, a second server on a taken port fails to bind instead of sharing it.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);

  grpc::ResourceQuota quota("velor-router-server");
  quota.Resize(limits.memory_quota_bytes);
  quota.SetMaxThreads(limits.max_threads);
  builder.SetResourceQuota(quota);
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, limits.max_concurrent_streams);
  builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS, milliseconds_arg(limits.max_connection_idle));
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, milliseconds_arg(limits.keepalive_time));
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, milliseconds_arg(limits.keepalive_timeout));
  builder.AddChannelArgument(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, limits.stream_window_bytes);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_BDP_PROBE, 0);

  running->server_ = builder.BuildAndStart();
  if (!running->server_ || running->port_ == 0) {
    running->server_.reset();
    // Marks the object shut down so the destructor's shutdown returns early instead of calling
    // Shutdown on a null server.
    running->shut_down_ = true;
    return bind_error(listen_address);
  }
  // The raw pointer stays valid because shutdown joins the thread before the object is destroyed.
  RunningServer* self = running.get();
  running->trimmer_ = std::thread([self, interval = limits.memory_trim_interval] {
    self->trim_memory_until_shutdown(interval);
  });
  return running;
}

void RunningServer::trim_memory_until_shutdown(std::chrono::milliseconds interval) {
  std::unique_lock lock(trim_mutex_);
  // wait_for returns true once trim_stop_ is set, false on timeout; the lock is dropped around
  // malloc_trim so shutdown can set the flag meanwhile.
  while (!trim_wake_.wait_for(lock, interval, [this] { return trim_stop_; })) {
    lock.unlock();
    malloc_trim(0);
    lock.lock();
  }
}

RunningServer::~RunningServer() { shutdown(); }

void RunningServer::wait() {
  if (server_) server_->Wait();
}

void RunningServer::shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  // A deadline already passed cancels every call in flight; Shutdown returns once they are all over.
  server_->Shutdown(std::chrono::system_clock::now());
  // The server goes before the dispatcher it calls into.
  server_.reset();
  dispatch_.reset();
  {
    std::lock_guard lock(trim_mutex_);
    trim_stop_ = true;
  }
  trim_wake_.notify_all();
  if (trimmer_.joinable()) trimmer_.join();
}

zephrun_routing::Status serve(std::shared_ptr<grpc_service::VelorRouterGrpc> service,
                              const std::string& listen_address) {
  auto running = RunningServer::start(std::move(service), listen_address);
  if (!running) return std::move(running).error();
  (*running)->wait();
  return zephrun_routing::Ok{};
}

}  // namespace velor_router::server

#include "velor_router/telemetry_sub.hpp"

#include "velor_router/byte_buffer.hpp"

#include <arpa/inet.h>

#include <condition_variable>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <grpc/support/time.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/support/client_callback.h>

#include "velor_router/wire.hpp"
#include "zephrun_routing/log.hpp"

namespace velor_router::telemetry_sub {

using zephrun_routing::Error;
using zephrun_routing::Result;

namespace {

spdlog::logger& logger() {
  static spdlog::logger& l = zephrun_routing::log::get("velor_router::telemetry_sub");
  return l;
}

// ---- URL to gRPC target ----

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// RFC 3986: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )
bool valid_scheme(std::string_view s) {
  if (s.empty() || !is_alpha(s[0])) return false;
  for (char c : s)
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

// A host name: letters, digits and "-._~" (no percent-encoding, no sub-delimiters).
bool valid_host_name(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!is_alpha(c) && !is_digit(c) && c != '-' && c != '.' && c != '_' && c != '~') return false;
  return true;
}

// "" (no port given) is 80, the scheme's default; else 1..65535 in decimal.
Result<int> parse_port(std::string_view s, bool given) {
  if (!given) return 80;
  if (s.empty() || s.size() > 5) return Error("invalid port");
  int port = 0;
  for (char c : s) {
    if (!is_digit(c)) return Error("invalid port");
    port = port * 10 + (c - '0');
  }
  if (port < 1 || port > 65535) return Error("invalid port");
  return port;
}

// ---- Status display ----

std::string_view code_name(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "CANCELLED";
    case grpc::StatusCode::UNKNOWN: return "UNKNOWN";
    case grpc::StatusCode::INVALID_ARGUMENT: return "INVALID_ARGUMENT";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DEADLINE_EXCEEDED";
    case grpc::StatusCode::NOT_FOUND: return "NOT_FOUND";
    case grpc::StatusCode::ALREADY_EXISTS: return "ALREADY_EXISTS";
    case grpc::StatusCode::PERMISSION_DENIED: return "PERMISSION_DENIED";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "RESOURCE_EXHAUSTED";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FAILED_PRECONDITION";
    case grpc::StatusCode::ABORTED: return "ABORTED";
    case grpc::StatusCode::OUT_OF_RANGE: return "OUT_OF_RANGE";
    case grpc::StatusCode::UNIMPLEMENTED: return "UNIMPLEMENTED";
    case grpc::StatusCode::INTERNAL: return "INTERNAL";
    case grpc::StatusCode::UNAVAILABLE: return "UNAVAILABLE";
    case grpc::StatusCode::DATA_LOSS: return "DATA_LOSS";
    case grpc::StatusCode::UNAUTHENTICATED: return "UNAUTHENTICATED";
    default: return "UNKNOWN";
  }
}

// "UNIMPLEMENTED", or "UNAVAILABLE: failed to connect to all addresses" with a message.
std::string status_text(const grpc::Status& status) {
  if (status.error_message().empty()) return std::string(code_name(status.error_code()));
  return fmt::format("{}: {}", code_name(status.error_code()), status.error_message());
}

// ---- Channel ----

std::shared_ptr<grpc::Channel> make_channel(const std::string& target) {
  grpc::ChannelArguments args;
  // Each connect() makes a fresh channel, so the retry rhythm is the tasks' own 5 s / 3 s; the
  // channel's backoff (120 s at most by default) only matters if a ready connection drops, and
  // is kept short. The connect timeout itself (min reconnect backoff, 20 s) stays gRPC's.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 1000);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 5000);
  // A subchannel of its own, not one shared with (and in backoff from) an earlier channel.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
}

// How often a stoppable connect looks at its stop token while the channel connects.
constexpr std::chrono::milliseconds kStopPoll{20};

// ---- One streaming call ----

// Server-streaming calls are made as a generic bidirectional call that writes its one request and
// half-closes at once (the same frames on the wire), so each message arrives as raw bytes for the
// strict decoder.
class StreamCall final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  // on_connected runs once the response headers came, before the first message is handed on.
  // on_message gets each message's bytes; false (undecodable) drops the stream.
  StreamCall(std::function<void()> on_connected, std::function<bool(std::span<const uint8_t>)> on_message)
      : on_connected_(std::move(on_connected)), on_message_(std::move(on_message)) {}

  void start(grpc::GenericStub& stub, const std::string& path, const std::string& request_bytes) {
    request_ = byte_buffer::from_bytes(request_bytes);
    stub.PrepareBidiStreamingCall(&context_, path, grpc::StubOptions(), this);
    StartWriteLast(&request_, grpc::WriteOptions());
    StartCall();
  }

  void cancel() { context_.TryCancel(); }

  // True when the call got its response headers, false when it ended without them.
  bool wait_headers() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return headers_ != Headers::pending; });
    return headers_ == Headers::received;
  }

  grpc::Status wait_done() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return done_; });
    return status_;
  }

  void OnReadInitialMetadataDone(bool ok) override {
    if (ok) {
      on_connected_();
      StartRead(&incoming_);
    }
    std::lock_guard lock(mutex_);
    headers_ = ok ? Headers::received : Headers::none;
    cv_.notify_all();
  }

  void OnReadDone(bool ok) override {
    if (!ok) return;  // the stream ended; OnDone follows
    if (!byte_buffer::to_bytes(incoming_, bytes_) ||
        !on_message_(std::span(reinterpret_cast<const uint8_t*>(bytes_.data()), bytes_.size()))) {
      // The decode error is dropped: cancelling ends the stream like any other break.
      context_.TryCancel();
      return;
    }
    StartRead(&incoming_);
  }

  void OnDone(const grpc::Status& status) override {
    // Notify under the lock: the owner may destroy this call as soon as it sees done_.
    std::lock_guard lock(mutex_);
    status_ = status;
    done_ = true;
    cv_.notify_all();
  }

 private:
  enum class Headers { pending, received, none };

  std::function<void()> on_connected_;
  std::function<bool(std::span<const uint8_t>)> on_message_;
  grpc::ClientContext context_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer incoming_;
  std::string bytes_;  // the current message, reused

  std::mutex mutex_;
  std::condition_variable cv_;
  Headers headers_ = Headers::pending;  // guarded by mutex_
  bool done_ = false;                   // guarded by mutex_
  grpc::Status status_;                 // guarded by mutex_
};

// ---- The stream task ----

struct StreamDef {
  std::string_view name;  // "GPS", "Vehicle telemetry": the start of every log text
  std::string path;
  std::string request_bytes;
  // Decodes one message and writes it into the snapshot; false when it does not decode.
  std::function<bool(std::span<const uint8_t>, SnapshotWriter&)> write;
};

template <class Request>
std::string encoded_request() {
  Request request;
  request.set_rate_hz(kRequestRateHz);
  return wire::encode(request);
}

template <class Update>
std::function<bool(std::span<const uint8_t>, SnapshotWriter&)> decoder(void (*write)(SnapshotWriter&,
                                                                                       const Update&)) {
  // One message object per task, reused for every message of its streams.
  auto update = std::make_shared<Update>();
  return [update, write](std::span<const uint8_t> bytes, SnapshotWriter& writer) {
    if (!wire::decode_into(bytes, *update)) return false;
    write(writer, *update);
    return true;
  };
}

StreamDef gps_stream() {
  return {"GPS", "/navigation.GpsService/StreamGps", encoded_request<navigation::StreamGpsRequest>(),
          decoder<navigation::GpsUpdate>(&write_gps)};
}

StreamDef telemetry_stream() {
  return {"Vehicle telemetry", "/navigation.VehicleTelemetryService/StreamVehicleTelemetry",
          encoded_request<navigation::StreamVehicleTelemetryRequest>(),
          decoder<navigation::VehicleTelemetryUpdate>(&write_vehicle_telemetry)};
}

void pause(const SubscriberOptions& options, std::chrono::milliseconds duration, std::stop_token stop) {
  if (stop.stop_requested()) return;
  if (options.pause) {
    options.pause(duration, stop);
    return;
  }
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  cv.wait_for(lock, stop, duration, [] { return false; });
}

void log_connected(const StreamDef& stream, const std::string& url) {
  logger().info("{} stream connected to {}", stream.name, url);
}

// One call on a connected channel, read to its end. Logs what the task logs for it.
void run_call(const StreamDef& stream, const std::string& url, const std::shared_ptr<grpc::Channel>& channel,
              SnapshotWriter& writer, std::stop_token stop) {
  grpc::GenericStub stub(channel);
  StreamCall call([&] { log_connected(stream, url); },
                  [&](std::span<const uint8_t> bytes) { return stream.write(bytes, writer); });
  call.start(stub, stream.path, stream.request_bytes);
  std::stop_callback cancel_on_stop(stop, [&] { call.cancel(); });
  const bool headers = call.wait_headers();
  const grpc::Status status = call.wait_done();
  if (stop.stop_requested()) return;
  if (!headers && !status.ok()) {
    logger().warn("{} stream RPC failed: {}", stream.name, status_text(status));
    return;
  }
  // A stream closed with OK before any message comes as a status alone: an empty stream.
  if (!headers) log_connected(stream, url);
  logger().warn("{} stream ended, reconnecting…", stream.name);
}

void run_stream(const StreamDef& stream, const std::string& url, SnapshotWriter& writer,
                const SubscriberOptions& options, std::stop_token stop) {
  while (!stop.stop_requested()) {
    std::shared_ptr<grpc::Channel> channel = connect(url, stop);
    if (!channel) {
      pause(options, options.connect_retry, stop);
      continue;
    }
    run_call(stream, url, channel, writer, stop);
    pause(options, options.stream_retry, stop);
  }
}

}  // namespace

// ---- Snapshot writes ----

void write_gps(SnapshotWriter& writer, const navigation::GpsUpdate& update) {
  writer.modify([&](VehicleSnapshot& s) {
    if (update.has_position()) {
      s.latitude = update.position().latitude();
      s.longitude = update.position().longitude();
    }
    s.speed_kmh = update.speed_kmh();
    s.heading_deg = update.direction_degrees();
    s.altitude_m = update.altitude_meters();
    s.gps_timestamp = update.timestamp();
  });
}

void write_vehicle_telemetry(SnapshotWriter& writer, const navigation::VehicleTelemetryUpdate& update) {
  writer.modify([&](VehicleSnapshot& s) {
    s.soc_percent = update.soc_percent();
    s.pack_voltage_v = update.pack_voltage_v();
    s.pack_current_a = update.pack_current_a();
    s.vehicle_speed_kmh = update.vehicle_speed_kmh();
    s.instant_power_kw = update.instant_power_kw();
    s.range_km = update.range_km();
    s.odometer_km = update.odometer_km();
    s.odometer_fused_km = update.odometer_fused_km();
    s.trip_energy_kwh = update.trip_energy_kwh();
    s.received_at_unix_ms = update.received_at_unix_ms();
    s.ambient_outdoor_c = update.ambient_outdoor_c();
    s.is_charging = update.is_charging();
    s.ignition_on = update.ignition_on();
    s.source_ok = update.source_ok();
  });
}

// ---- Connecting ----

Result<std::string> grpc_target(std::string_view url) {
  if (url.empty()) return Error("empty URL");
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return Error("missing scheme");
  const std::string_view scheme = url.substr(0, scheme_end);
  if (!valid_scheme(scheme)) return Error("invalid scheme");
  if (!equals_ignoring_case(scheme, "http")) {
    return Error(fmt::format("unsupported scheme {} (cleartext http only)", scheme));
  }

  std::string_view rest = url.substr(scheme_end + 3);
  const size_t authority_end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authority_end);
  const std::string_view tail = authority_end == std::string_view::npos ? "" : rest.substr(authority_end);
  if (!tail.empty() && tail != "/") return Error("a path, query or fragment is not supported");
  if (authority.empty()) return Error("missing host");
  if (authority.find('@') != std::string_view::npos) return Error("user information is not supported");

  std::string_view host;
  std::string_view after_host;  // "" or ":port"
  bool ipv6 = false;
  if (authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return Error("invalid IPv6 address");
    host = authority.substr(1, close - 1);
    after_host = authority.substr(close + 1);
    in6_addr addr;
    if (host.empty() || host.size() >= INET6_ADDRSTRLEN ||
        inet_pton(AF_INET6, std::string(host).c_str(), &addr) != 1) {
      return Error("invalid IPv6 address");
    }
    ipv6 = true;
  } else {
    const size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    after_host = colon == std::string_view::npos ? "" : authority.substr(colon);
    if (host.empty()) return Error("missing host");
    if (!valid_host_name(host)) return Error("invalid character in host");
  }
  if (!after_host.empty() && after_host.front() != ':') return Error("invalid port");
  Result<int> port = parse_port(after_host.empty() ? "" : after_host.substr(1), !after_host.empty());
  if (!port) return std::move(port).error();

  if (ipv6) return fmt::format("ipv6:[{}]:{}", host, *port);
  in_addr addr4;
  if (inet_pton(AF_INET, std::string(host).c_str(), &addr4) == 1) return fmt::format("ipv4:{}:{}", host, *port);
  return fmt::format("dns:///{}:{}", host, *port);
}

std::shared_ptr<grpc::Channel> connect(std::string_view url) { return connect(url, std::stop_token()); }

std::shared_ptr<grpc::Channel> connect(std::string_view url, std::stop_token stop) {
  Result<std::string> target = grpc_target(url);
  if (!target) {
    logger().warn("telemetry invalid URI {}: {}", url, target.error().display());
    return nullptr;
  }
  std::shared_ptr<grpc::Channel> channel = make_channel(*target);
  grpc_connectivity_state state = channel->GetState(/*try_to_connect=*/true);
  while (true) {
    if (state == GRPC_CHANNEL_READY) return channel;
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
      logger().warn("telemetry connect to {}: {}", url, "transport error");
      return nullptr;
    }
    if (stop.stop_requested()) return nullptr;
    if (stop.stop_possible()) {
      channel->WaitForStateChange(state, std::chrono::system_clock::now() + kStopPoll);
    } else {
      channel->WaitForStateChange(state, gpr_inf_future(GPR_CLOCK_MONOTONIC));
    }
    state = channel->GetState(/*try_to_connect=*/true);
  }
}

// ---- Tasks ----

void gps_loop(std::string url, SnapshotWriter writer, const SubscriberOptions& options, std::stop_token stop) {
  run_stream(gps_stream(), url, writer, options, stop);
}

void telemetry_loop(std::string url, SnapshotWriter writer, const SubscriberOptions& options,
                    std::stop_token stop) {
  run_stream(telemetry_stream(), url, writer, options, stop);
}

void gps_loop(std::string url, SnapshotWriter writer) {
  gps_loop(std::move(url), std::move(writer), SubscriberOptions{}, std::stop_token());
}

void telemetry_loop(std::string url, SnapshotWriter writer) {
  telemetry_loop(std::move(url), std::move(writer), SubscriberOptions{}, std::stop_token());
}

TelemetryHandle start_telemetry_subscriber(std::string url) {
  SnapshotWriter writer{VehicleSnapshot{}};
  TelemetryHandle handle(writer.subscribe());
  std::thread([url, writer]() mutable { gps_loop(std::move(url), std::move(writer)); }).detach();
  std::thread([url, writer]() mutable { telemetry_loop(std::move(url), std::move(writer)); }).detach();
  return handle;
}

Subscriber::Subscriber(std::string url, SubscriberOptions options)
    : Subscriber(std::move(url), std::move(options), SnapshotWriter(VehicleSnapshot{})) {}

// The tasks hold the writing side alone: once both have ended, the cell is closed.
Subscriber::Subscriber(std::string url, SubscriberOptions options, SnapshotWriter writer)
    : options_(std::move(options)), handle_(writer.subscribe()) {
  gps_ = std::jthread([this, url, writer](std::stop_token stop) mutable {
    gps_loop(std::move(url), std::move(writer), options_, stop);
  });
  telemetry_ = std::jthread([this, url, writer = std::move(writer)](std::stop_token stop) mutable {
    telemetry_loop(std::move(url), std::move(writer), options_, stop);
  });
}

void Subscriber::stop() {
  gps_.request_stop();
  telemetry_.request_stop();
  if (gps_.joinable()) gps_.join();
  if (telemetry_.joinable()) telemetry_.join();
}

std::unique_ptr<Subscriber> start_telemetry_subscriber(std::string url, SubscriberOptions options) {
  return std::make_unique<Subscriber>(std::move(url), std::move(options));
}

}  // namespace velor_router::telemetry_sub

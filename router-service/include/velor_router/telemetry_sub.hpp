#pragma once
// The vehicle's live state from the compute node: two server-streaming calls (GPS and vehicle CAN
// telemetry), each copied message by message into one shared VehicleSnapshot.
//
// Each stream has its own task, which connects, calls, reads until the stream ends and starts
// over: 5 s after a failed connection attempt, 3 s after a failed call or an ended stream. The tasks
// never end in production and report only through log events (target velor_router::telemetry_sub).
//
// The compute node's URL is a cleartext gRPC URL: http://HOST[:PORT][/], HOST a name, an IPv4
// address or an IPv6 address in brackets, PORT 1..65535 (80 when left out).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "velor_router/nav_proto.hpp"
#include "velor_router/watch.hpp"
#include "zephrun_routing/error.hpp"

namespace velor_router::telemetry_sub {

inline constexpr std::string_view kDefaultComputeNodeUrl = "http://127.0.0.1:50051";

// Sent as the request's only field on both streams.
inline constexpr double kRequestRateHz = 1.0;
inline constexpr std::chrono::milliseconds kConnectRetry{5000};
inline constexpr std::chrono::milliseconds kStreamRetry{3000};

// The latest known vehicle state. Every field starts at zero and keeps its last written value
// until the next message of its stream; nothing expires.
struct VehicleSnapshot {
  // GPS stream
  double latitude = 0.0;   // degrees WGS84; written only by messages with a position
  double longitude = 0.0;  // degrees WGS84; written only by messages with a position
  double speed_kmh = 0.0;
  double heading_deg = 0.0;
  double altitude_m = 0.0;
  int64_t gps_timestamp = 0;  // as sent
  // Vehicle telemetry stream
  double soc_percent = 0.0;
  double pack_voltage_v = 0.0;
  double pack_current_a = 0.0;
  double vehicle_speed_kmh = 0.0;
  double instant_power_kw = 0.0;
  double range_km = 0.0;
  double odometer_km = 0.0;
  double odometer_fused_km = 0.0;
  double trip_energy_kwh = 0.0;
  int64_t received_at_unix_ms = 0;
  double ambient_outdoor_c = 0.0;
  bool is_charging = false;
  bool ignition_on = false;
  bool source_ok = false;

  bool operator==(const VehicleSnapshot&) const = default;
};

// The writing side of the snapshot cell, shared by the two stream tasks.
using SnapshotWriter = watch::Sender<VehicleSnapshot>;

// Copies one GPS message in: the position only when the message has one, then speed, heading,
// altitude and time. One write, one version.
void write_gps(SnapshotWriter& writer, const navigation::GpsUpdate& update);
// Copies the fourteen vehicle-telemetry fields in. One write, one version.
void write_vehicle_telemetry(SnapshotWriter& writer, const navigation::VehicleTelemetryUpdate& update);

// A reader of the latest snapshot with the version it has last seen. Cheap to copy; a copy shares
// the cell and starts with the seen version of its source. Use one copy per thread.
class TelemetryHandle {
 public:
  explicit TelemetryHandle(watch::Receiver<VehicleSnapshot> receiver) : receiver_(std::move(receiver)) {}

  // A copy of the latest snapshot; changes nothing, the seen version included.
  VehicleSnapshot snapshot() const { return receiver_.get(); }

  // Change waits: complete at once when the snapshot was written since this handle last saw it,
  // else on the next write; on completing the current version becomes seen. `closed` only when
  // both stream tasks are gone.
  watch::Wait changed() { return receiver_.changed(); }
  template <class Rep, class Period>
  watch::Wait changed_for(std::chrono::duration<Rep, Period> timeout) {
    return receiver_.changed_for(timeout);
  }
  watch::Wait changed_until(std::chrono::steady_clock::time_point deadline) {
    return receiver_.changed_until(deadline);
  }

  // For a thread that waits on several sources (see watch.hpp).
  bool has_changed() const { return receiver_.has_changed(); }
  void mark_seen() { receiver_.mark_seen(); }
  void notify_on_change(const std::shared_ptr<watch::Wakeup>& hook) const { receiver_.notify_on_change(hook); }
  uint64_t seen_version() const { return receiver_.seen_version(); }

 private:
  watch::Receiver<VehicleSnapshot> receiver_;
};

// Creates the cell with an all-zero snapshot, starts the GPS task and then the vehicle-telemetry
// task (detached: they run for the life of the process) and returns at once.
TelemetryHandle start_telemetry_subscriber(std::string url);

// The gRPC target for a compute node URL ("ipv4:127.0.0.1:50051", "ipv6:[::1]:50051",
// "dns:///compute.local:50051"), or the reason the text is no valid URL.
zephrun_routing::Result<std::string> grpc_target(std::string_view url);

// A channel to the compute node once it is connected, or null after logging why not (the URL is no
// valid URI, or the connection failed). No time limit of its own: a connection attempt lasts as
// long as gRPC's own connect timeout.
std::shared_ptr<grpc::Channel> connect(std::string_view url);

// The task bodies: never return.
void gps_loop(std::string url, SnapshotWriter writer);
void telemetry_loop(std::string url, SnapshotWriter writer);

// ---- Stoppable form, for tests ----

struct SubscriberOptions {
  std::chrono::milliseconds connect_retry = kConnectRetry;  // after a failed connection attempt
  std::chrono::milliseconds stream_retry = kStreamRetry;    // after a failed call or an ended stream
  // Waits `duration` or until `stop` is requested. Empty: a plain wait. Shared by both tasks.
  std::function<void(std::chrono::milliseconds duration, std::stop_token stop)> pause;
};

// Stops connecting, cancels an open call, ends a pause.
std::shared_ptr<grpc::Channel> connect(std::string_view url, std::stop_token stop);
void gps_loop(std::string url, SnapshotWriter writer, const SubscriberOptions& options, std::stop_token stop);
void telemetry_loop(std::string url, SnapshotWriter writer, const SubscriberOptions& options, std::stop_token stop);

// The two tasks of a subscription; stopping or destroying it ends and joins them.
class Subscriber {
 public:
  Subscriber(std::string url, SubscriberOptions options);
  ~Subscriber() { stop(); }
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  // A handle that has seen the cell's first version.
  const TelemetryHandle& handle() const { return handle_; }
  void stop();

 private:
  Subscriber(std::string url, SubscriberOptions options, SnapshotWriter writer);

  SubscriberOptions options_;
  TelemetryHandle handle_;
  std::jthread gps_;
  std::jthread telemetry_;
};

std::unique_ptr<Subscriber> start_telemetry_subscriber(std::string url, SubscriberOptions options);

}  // namespace velor_router::telemetry_sub

/*
 * Tests the telemetry subscriber, in three parts. The first checks that write_gps and
 * write_vehicle_telemetry copy a GPS or vehicle-telemetry message into the VehicleSnapshot held by
 * a SnapshotWriter, and that a TelemetryHandle from subscribe() reads it and tracks a version
 * counter. The second checks that grpc_target turns an http URL into a gRPC target string or an
 * error text, driven by a table. The third runs gps_loop or telemetry_loop on a thread against
 * FakeComputeNode scripts, with PauseGate in place of the retry wait. Each reconnect delay is then
 * recorded and released one at a time, and the module's log lines are compared with expected ones.
 */
#include "velor_router/telemetry_sub.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "velor_testing/fake_compute_node.hpp"
#include "velor_testing/log_capture.hpp"

namespace {

using namespace std::chrono_literals;
using velor_router::telemetry_sub::SnapshotWriter;
using velor_router::telemetry_sub::SubscriberOptions;
using velor_router::telemetry_sub::TelemetryHandle;
using velor_router::telemetry_sub::VehicleSnapshot;
using velor_router::watch::Wait;
using velor_testing::ComputeStream;
using velor_testing::FakeComputeNode;
using velor_testing::StreamStep;

// Only reached when a test fails.
constexpr auto kLong = 10s;

// Only position and speed vary between calls; the other fields are fixed values so tests can
// compare them exactly. The first test's expected snapshot has no satellite count or accuracy, so
// those two never reach the snapshot.
navigation::GpsUpdate gps(double lat, double lon, double speed) {
  navigation::GpsUpdate u;
  u.mutable_position()->set_latitude(lat);
  u.mutable_position()->set_longitude(lon);
  u.set_speed_kmh(speed);
  u.set_direction_degrees(271.5);
  u.set_altitude_meters(455.25);
  u.set_timestamp(1767605400123);
  u.set_satellite_count(9);
  u.set_accuracy_meters(3.5);
  return u;
}

// soc_internal_percent is set one above soc so it differs from soc_percent. The second test's
// expected snapshot leaves it out, so it is not copied.
navigation::VehicleTelemetryUpdate telemetry(double soc) {
  navigation::VehicleTelemetryUpdate u;
  u.set_source_ok(true);
  u.set_received_at_unix_ms(1767605400456);
  u.set_soc_percent(soc);
  u.set_soc_internal_percent(soc + 1.0);
  u.set_pack_voltage_v(398.5);
  u.set_pack_current_a(-12.25);
  u.set_range_km(212.0);
  u.set_trip_energy_kwh(3.75);
  u.set_odometer_km(48211.0);
  u.set_odometer_fused_km(48211.375);
  u.set_vehicle_speed_kmh(61.0);
  u.set_is_charging(true);
  u.set_ignition_on(true);
  u.set_ambient_outdoor_c(-3.5);
  u.set_instant_power_kw(18.5);
  return u;
}

// ---- Writing messages into the snapshot ----

TEST(SnapshotWrite, GpsMessageSetsTheGpsFieldsAlone) {
  SnapshotWriter writer{VehicleSnapshot{}};
  TelemetryHandle handle(writer.subscribe());
  // The expected value below is a default VehicleSnapshot with only the GPS fields set, so the
  // whole-struct comparison also proves every vehicle field stayed at its default.
  write_gps(writer, gps(47.1, 9.5, 42.0));

  VehicleSnapshot expected;
  expected.latitude = 47.1;
  expected.longitude = 9.5;
  expected.speed_kmh = 42.0;
  expected.heading_deg = 271.5;
  expected.altitude_m = 455.25;
  expected.gps_timestamp = 1767605400123;
  EXPECT_EQ(handle.snapshot(), expected);
}

TEST(SnapshotWrite, TelemetryMessageSetsTheVehicleFieldsAlone) {
  SnapshotWriter writer{VehicleSnapshot{}};
  TelemetryHandle handle(writer.subscribe());
  // Here the expected snapshot keeps latitude, longitude and every other GPS field at default, so
  // the telemetry write touches none of them.
  write_vehicle_telemetry(writer, telemetry(64.5));

  VehicleSnapshot expected;
  expected.soc_percent = 64.5;
  expected.pack_voltage_v = 398.5;
  expected.pack_current_a = -12.25;
  expected.vehicle_speed_kmh = 61.0;
  expected.instant_power_kw = 18.5;
  expected.range_km = 212.0;
  expected.odometer_km = 48211.0;
  expected.odometer_fused_km = 48211.375;
  expected.trip_energy_kwh = 3.75;
  expected.received_at_unix_ms = 1767605400456;
  expected.ambient_outdoor_c = -3.5;
  expected.is_charging = true;
  expected.ignition_on = true;
  expected.source_ok = true;
  EXPECT_EQ(handle.snapshot(), expected);
}

TEST(SnapshotWrite, TheTwoStreamsWriteDisjointFields) {
  SnapshotWriter writer{VehicleSnapshot{}};
  TelemetryHandle handle(writer.subscribe());
  write_gps(writer, gps(47.1, 9.5, 42.0));
  write_vehicle_telemetry(writer, telemetry(64.5));
  // The second GPS write replaces the first one's values; the telemetry write between them leaves
  // the GPS fields alone, and vice versa.
  write_gps(writer, gps(47.2, 9.6, 43.0));
  const VehicleSnapshot s = handle.snapshot();
  EXPECT_EQ(s.latitude, 47.2);
  EXPECT_EQ(s.speed_kmh, 43.0);
  EXPECT_EQ(s.soc_percent, 64.5);
  EXPECT_EQ(s.odometer_fused_km, 48211.375);
  EXPECT_TRUE(s.source_ok);

  // An empty telemetry message zeroes the vehicle fields, but latitude 47.2 and the timestamp from
  // gps() survive, so the streams stay disjoint even for empty messages.
  write_vehicle_telemetry(writer, navigation::VehicleTelemetryUpdate());
  EXPECT_EQ(handle.snapshot().latitude, 47.2);
  EXPECT_EQ(handle.snapshot().gps_timestamp, 1767605400123);
}

TEST(SnapshotWrite, GpsMessageWithoutPositionKeepsThePosition) {
  SnapshotWriter writer{VehicleSnapshot{}};
  TelemetryHandle handle(writer.subscribe());
  write_gps(writer, gps(47.1, 9.5, 42.0));

  navigation::GpsUpdate no_position;
  no_position.set_speed_kmh(12.0);
  no_position.set_timestamp(5);
  // A message without a position sub-message keeps the old latitude and longitude. Its other GPS
  // fields are still written, so the unset heading and altitude become 0.
  write_gps(writer, no_position);
  VehicleSnapshot s = handle.snapshot();
  EXPECT_EQ(s.latitude, 47.1);
  EXPECT_EQ(s.longitude, 9.5);
  EXPECT_EQ(s.speed_kmh, 12.0);
  EXPECT_EQ(s.heading_deg, 0.0);  // not carried: its default is written
  EXPECT_EQ(s.altitude_m, 0.0);
  EXPECT_EQ(s.gps_timestamp, 5);

  // An empty position is a position at (0, 0).
  navigation::GpsUpdate empty_position;
  // mutable_position() creates the sub-message, so the position counts as present and its zero
  // coordinates overwrite 47.1 and 9.5.
  empty_position.mutable_position();
  write_gps(writer, empty_position);
  s = handle.snapshot();
  EXPECT_EQ(s.latitude, 0.0);
  EXPECT_EQ(s.longitude, 0.0);
}

TEST(SnapshotWrite, FieldLeftOutOfATelemetryMessageBecomesZero) {
  SnapshotWriter writer{VehicleSnapshot{}};
  TelemetryHandle handle(writer.subscribe());
  write_vehicle_telemetry(writer, telemetry(64.5));
  navigation::VehicleTelemetryUpdate without_soc = telemetry(0.0);
  // Cleared fields read as their defaults, and the writer copies them: soc_percent becomes 0 and
  // is_charging false. pack_voltage_v stays 398.5 because telemetry(0.0) still sets it.
  without_soc.clear_soc_percent();
  without_soc.clear_is_charging();
  write_vehicle_telemetry(writer, without_soc);
  EXPECT_EQ(handle.snapshot().soc_percent, 0.0);
  EXPECT_FALSE(handle.snapshot().is_charging);
  EXPECT_EQ(handle.snapshot().pack_voltage_v, 398.5);
}

TEST(TelemetryHandle, WaitsCountWritesAsOneChangeAndSnapshotsMarkNothing) {
  SnapshotWriter writer{VehicleSnapshot{}};
  TelemetryHandle handle(writer.subscribe());
  // A zero timeout polls without blocking; with no write yet it reports timed_out.
  EXPECT_EQ(handle.changed_for(0ms), Wait::timed_out);

  write_gps(writer, gps(47.1, 9.5, 42.0));
  write_vehicle_telemetry(writer, telemetry(64.5));
  EXPECT_EQ(handle.snapshot().soc_percent, 64.5);
  // Two writes happened but the seen version is still 0, so snapshot() reads without marking
  // anything seen.
  EXPECT_EQ(handle.seen_version(), 0u);  // the snapshot marked nothing

  TelemetryHandle copy = handle;  // keeps the seen version of its source
  // Both writes are reported as a single change, and the seen version jumps to 2, one per write. A
  // second poll then times out.
  EXPECT_EQ(handle.changed_for(0ms), Wait::changed);
  EXPECT_EQ(handle.seen_version(), 2u);
  EXPECT_EQ(handle.changed_for(0ms), Wait::timed_out);
  EXPECT_EQ(copy.seen_version(), 0u);
  // The copy took seen version 0 before the original advanced, so it still reports its own pending
  // change.
  EXPECT_EQ(copy.changed_for(0ms), Wait::changed);
}

// ---- Compute node URLs ----

struct UrlCase {
  std::string url;
  bool ok;
  // Holds the expected target string when ok is true, else the error's display text.
  std::string target_or_error;
};

// The case's name in test listings: its URL (not the bytes of the struct).
void PrintTo(const UrlCase& c, std::ostream* os) { *os << '"' << c.url << '"'; }

class GrpcTarget : public ::testing::TestWithParam<UrlCase> {};

TEST_P(GrpcTarget, MapsTheUrl) {
  const UrlCase& c = GetParam();
  auto target = velor_router::telemetry_sub::grpc_target(c.url);
  // Asserting first stops the test before dereferencing a failed result or reading the error of a
  // successful one.
  ASSERT_EQ(target.ok(), c.ok) << c.url;
  EXPECT_EQ(c.ok ? *target : target.error().display(), c.target_or_error) << c.url;
}

INSTANTIATE_TEST_SUITE_P(
    Urls, GrpcTarget,
    ::testing::Values(
        UrlCase{"http://127.0.0.1:50051", true, "ipv4:127.0.0.1:50051"},
        UrlCase{"http://127.0.0.1:50051/", true, "ipv4:127.0.0.1:50051"},
        UrlCase{"HTTP://127.0.0.1:50051", true, "ipv4:127.0.0.1:50051"},
        UrlCase{"http://[::1]:50051", true, "ipv6:[::1]:50051"},
        UrlCase{"http://compute-node.local:50051", true, "dns:///compute-node.local:50051"},
        UrlCase{"http://localhost", true, "dns:///localhost:80"},
        UrlCase{"http://127.0.0.1:65535", true, "ipv4:127.0.0.1:65535"},
        UrlCase{"", false, "empty URL"},
        UrlCase{"127.0.0.1:50051", false, "missing scheme"},
        UrlCase{"1http://127.0.0.1:50051", false, "invalid scheme"},
        UrlCase{"https://127.0.0.1:50051", false, "unsupported scheme https (cleartext http only)"},
        UrlCase{"http://", false, "missing host"},
        UrlCase{"http://:50051", false, "missing host"},
        UrlCase{"http://127.0.0.1:port", false, "invalid port"},
        UrlCase{"http://127.0.0.1:", false, "invalid port"},
        UrlCase{"http://127.0.0.1:0", false, "invalid port"},
        UrlCase{"http://127.0.0.1:65536", false, "invalid port"},
        UrlCase{"http://127.0.0.1:1:2", false, "invalid port"},
        UrlCase{"http://[::1", false, "invalid IPv6 address"},
        UrlCase{"http://[not:v6]:1", false, "invalid IPv6 address"},
        UrlCase{"http://[::1]x", false, "invalid port"},
        UrlCase{"http://compute node:1", false, "invalid character in host"},
        UrlCase{"http://user@127.0.0.1:1", false, "user information is not supported"},
        UrlCase{"http://127.0.0.1:1/grpc", false, "a path, query or fragment is not supported"},
        UrlCase{"http://127.0.0.1:1?x=1", false, "a path, query or fragment is not supported"}));

// ---- Stream tasks against the fake compute node ----

// Stands in for the retry waits: records each requested duration and holds the task there until
// the test lets it go on (or stops it), so each test steps through the retries deterministically.
class PauseGate {
 public:
  // Records the requested duration and wakes any wait_for, then blocks until allow() has granted a
  // pass or the task's stop is requested. On stop the wait can return with no pass left, so the
  // decrement is guarded to keep allowed_ from going negative.
  void operator()(std::chrono::milliseconds duration, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    requested_.push_back(duration);
    cv_.notify_all();
    cv_.wait(lock, stop, [&] { return allowed_ > 0; });
    if (allowed_ > 0) --allowed_;
  }
  // Waits until n pauses were requested; their durations.
  std::vector<std::chrono::milliseconds> wait_for(size_t n) {
    // Returns every duration requested so far, not only the newest. If fewer than n arrive within
    // kLong, the shorter list makes the caller's comparison fail instead of hanging.
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, kLong, [&] { return requested_.size() >= n; });
    return requested_;
  }
  // Passes accumulate, so an allow() before the next pause is requested lets that pause return at
  // once.
  void allow(int n = 1) {
    std::lock_guard lock(mutex_);
    allowed_ += n;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  // The _any variant is needed for the wait overload that also wakes on a std::stop_token.
  std::condition_variable_any cv_;
  std::vector<std::chrono::milliseconds> requested_;
  // Passes granted by allow() and not yet used by a pause; guarded by mutex_ like requested_.
  int allowed_ = 0;
};

// Compared byte for byte with each request the fake node received, on both streams.
const std::string kRequestBytes("\x09\x00\x00\x00\x00\x00\x00\xF0\x3F", 9);  // rate_hz 1.0

// The events of this module's target, without the timestamps.
std::vector<std::string> events(const velor_testing::LogCapture& log) {
  std::vector<std::string> out;
  for (std::string& e : log.events())
    if (e.find(" velor_router::telemetry_sub: ") != std::string::npos) out.push_back(std::move(e));
  return out;
}

// Builds an expected line in the same form the filter keeps: a leading space, the level, the
// target, then the message.
std::string info(const std::string& message) { return " INFO velor_router::telemetry_sub: " + message; }
std::string warn(const std::string& message) { return " WARN velor_router::telemetry_sub: " + message; }

// One stream task against a URL, with the pause gate; stopped and joined when it goes.
class StreamTask {
 public:
  // handle_ subscribes in the initializer list, which relies on writer_ being declared, and so
  // constructed, before it.
  StreamTask(ComputeStream stream, std::string url, PauseGate& gate) : handle_(writer_.subscribe()) {
    SubscriberOptions options;
    // The pause forwards to the gate by reference, so the gate must outlive the task; the
    // fixture's gate does.
    options.pause = [&gate](std::chrono::milliseconds d, std::stop_token stop) { gate(d, stop); };
    // The thread gets its own copy of writer_, and the handle still sees its writes, as the tests
    // below show. The jthread passes its stop token to the loop, which ends it when the StreamTask
    // is destroyed.
    task_ = std::jthread([stream, url = std::move(url), options, writer = writer_](std::stop_token stop) {
      if (stream == ComputeStream::gps) {
        velor_router::telemetry_sub::gps_loop(url, writer, options, stop);
      } else {
        velor_router::telemetry_sub::telemetry_loop(url, writer, options, stop);
      }
    });
  }

  TelemetryHandle& handle() { return handle_; }

  // The snapshot after the next change (a failed test when none comes).
  VehicleSnapshot next_snapshot() {
    // changed_for marks the change seen, so each call needs a new write after the previous one; a
    // missing write fails the test after kLong.
    EXPECT_EQ(handle_.changed_for(kLong), Wait::changed);
    return handle_.snapshot();
  }

 private:
  SnapshotWriter writer_{VehicleSnapshot{}};
  TelemetryHandle handle_;
  // Declared last, so it is destroyed first: stop is requested and the thread joined before
  // handle_ and writer_ go away.
  std::jthread task_;
};

class StreamTaskTest : public ::testing::Test {
 protected:
  // ASSERT aborts the test when the node cannot start, so no task runs against a dead address.
  void SetUp() override { ASSERT_TRUE(node_.start()); }

  velor_testing::LogCapture log_;
  FakeComputeNode node_;
  PauseGate gate_;
};

TEST_F(StreamTaskTest, GpsFirstMessageFillsTheSnapshotAndTheRequestAsksForOneHertz) {
  node_.set_scripts(ComputeStream::gps, {{StreamStep::send(gps(47.1, 9.5, 42.0))}});
  StreamTask task(ComputeStream::gps, node_.url(), gate_);
  const VehicleSnapshot s = task.next_snapshot();
  EXPECT_EQ(s.latitude, 47.1);
  EXPECT_EQ(s.longitude, 9.5);
  EXPECT_EQ(s.speed_kmh, 42.0);
  EXPECT_EQ(s.gps_timestamp, 1767605400123);
  EXPECT_EQ(s.soc_percent, 0.0);
  // Exactly one request reached the node, with the expected bytes, and the other stream was never
  // called.
  EXPECT_EQ(node_.requests(ComputeStream::gps), std::vector<std::string>{kRequestBytes});
  EXPECT_EQ(node_.calls(ComputeStream::vehicle_telemetry), 0);
  EXPECT_EQ(events(log_), std::vector<std::string>{info("GPS stream connected to " + node_.url())});
}

TEST_F(StreamTaskTest, TelemetryFirstMessageFillsTheSnapshotAndTheRequestAsksForOneHertz) {
  node_.set_scripts(ComputeStream::vehicle_telemetry, {{StreamStep::send(telemetry(64.5))}});
  StreamTask task(ComputeStream::vehicle_telemetry, node_.url(), gate_);
  const VehicleSnapshot s = task.next_snapshot();
  EXPECT_EQ(s.soc_percent, 64.5);
  EXPECT_EQ(s.odometer_fused_km, 48211.375);
  EXPECT_EQ(s.latitude, 0.0);
  EXPECT_EQ(node_.requests(ComputeStream::vehicle_telemetry), std::vector<std::string>{kRequestBytes});
  EXPECT_EQ(events(log_), std::vector<std::string>{info("Vehicle telemetry stream connected to " + node_.url())});
}

TEST_F(StreamTaskTest, CleanCloseReconnectsAfterThreeSecondsKeepingTheSnapshot) {
  // Two scripted calls: the first sends a message and closes cleanly, the second sends a new
  // position after the reconnect.
  node_.set_scripts(ComputeStream::gps, {{StreamStep::send(gps(47.1, 9.5, 42.0)), StreamStep::close()},
                                         {StreamStep::send(gps(47.3, 9.7, 50.0))}});
  StreamTask task(ComputeStream::gps, node_.url(), gate_);
  EXPECT_EQ(task.next_snapshot().latitude, 47.1);
  EXPECT_EQ(gate_.wait_for(1), std::vector<std::chrono::milliseconds>{3000ms});
  // The gate holds the 3000 ms pause, so the stream is down here, yet the snapshot still has the
  // first call's values.
  EXPECT_EQ(task.handle().snapshot().latitude, 47.1);  // the stream is down, the values stay
  EXPECT_EQ(events(log_), (std::vector<std::string>{info("GPS stream connected to " + node_.url()),
                                                    warn("GPS stream ended, reconnecting\u2026")}));

  gate_.allow();
  EXPECT_EQ(task.next_snapshot().latitude, 47.3);
  EXPECT_EQ(node_.calls(ComputeStream::gps), 2);
  EXPECT_EQ(events(log_).size(), 3u);
  EXPECT_EQ(events(log_).back(), info("GPS stream connected to " + node_.url()));
}

TEST_F(StreamTaskTest, StreamClosedBeforeAnyMessageIsAnEmptyStream) {
  // A call closed with no message still logs as connected, and then takes the same 3000 ms path as
  // any other ended stream.
  node_.set_scripts(ComputeStream::gps, {{StreamStep::close()}});
  StreamTask task(ComputeStream::gps, node_.url(), gate_);
  EXPECT_EQ(gate_.wait_for(1), std::vector<std::chrono::milliseconds>{3000ms});
  EXPECT_EQ(events(log_), (std::vector<std::string>{info("GPS stream connected to " + node_.url()),
                                                    warn("GPS stream ended, reconnecting\u2026")}));
}

// A status answered in place of the response headers is a failed call; one after them (after the
// headers alone or after messages) ends the stream.
TEST_F(StreamTaskTest, ErrorStatusFailsTheCallOrEndsTheStream) {
  // Traced per call. 1: fails before headers, so only an "RPC failed" line is logged. 2: headers,
  // then INTERNAL, giving connected and ended, with the status itself not logged. 3: message 70,
  // then ABORTED, again connected and ended. 4: message 71. Every retry here waits 3000 ms.
  node_.set_scripts(ComputeStream::vehicle_telemetry,
                    {{StreamStep::fail(grpc::StatusCode::UNAVAILABLE, "node restarting")},
                     {StreamStep::send_headers(), StreamStep::fail(grpc::StatusCode::INTERNAL, "sensor bus")},
                     {StreamStep::send(telemetry(70.0)), StreamStep::fail(grpc::StatusCode::ABORTED, "")},
                     {StreamStep::send(telemetry(71.0))}});
  StreamTask task(ComputeStream::vehicle_telemetry, node_.url(), gate_);
  const std::string connected = info("Vehicle telemetry stream connected to " + node_.url());
  const std::string ended = warn("Vehicle telemetry stream ended, reconnecting\u2026");

  EXPECT_EQ(gate_.wait_for(1).size(), 1u);
  EXPECT_EQ(events(log_),
            std::vector<std::string>{warn("Vehicle telemetry stream RPC failed: UNAVAILABLE: node restarting")});
  gate_.allow();
  EXPECT_EQ(gate_.wait_for(2).size(), 2u);
  gate_.allow();
  EXPECT_EQ(task.next_snapshot().soc_percent, 70.0);
  // All three pauses are 3000 ms, including the one after the failed call, unlike the 5000 ms
  // after a refused connection.
  EXPECT_EQ(gate_.wait_for(3), (std::vector<std::chrono::milliseconds>{3000ms, 3000ms, 3000ms}));
  gate_.allow();
  EXPECT_EQ(task.next_snapshot().soc_percent, 71.0);
  EXPECT_EQ(events(log_),
            (std::vector<std::string>{warn("Vehicle telemetry stream RPC failed: UNAVAILABLE: node restarting"),
                                      connected, ended, connected, ended, connected}));
}

TEST_F(StreamTaskTest, ServiceNotServedFailsTheCall) {
  // No script is set for GPS, so the node answers UNIMPLEMENTED; this counts as a failed call and
  // retries after 3000 ms.
  StreamTask task(ComputeStream::gps, node_.url(), gate_);
  EXPECT_EQ(gate_.wait_for(1), std::vector<std::chrono::milliseconds>{3000ms});
  EXPECT_EQ(events(log_), std::vector<std::string>{warn("GPS stream RPC failed: UNIMPLEMENTED")});
}

TEST_F(StreamTaskTest, UndecodableMessageEndsTheStreamWithoutItsError) {
  // Field 2 (source_ok, a bool) sent with wire type 1 (a double): the strict decoder rejects it.
  const std::string bad("\x11\x00\x00\x00\x00\x00\x00\xF0\x3F", 9);
  // The first call sends a good message, a valid raw one, the undecodable one, then one more that
  // must never be applied.
  node_.set_scripts(ComputeStream::vehicle_telemetry,
                    {{StreamStep::send(telemetry(64.5)), StreamStep::send_raw("\x08\x01"),
                      StreamStep::send_raw(bad), StreamStep::send(telemetry(10.0))},
                     {StreamStep::send(telemetry(65.0))}});
  StreamTask task(ComputeStream::vehicle_telemetry, node_.url(), gate_);
  EXPECT_EQ(gate_.wait_for(1), std::vector<std::chrono::milliseconds>{3000ms});
  // The first message and the valid two-byte one arrived; the one after the bad one did not.
  const VehicleSnapshot s = task.handle().snapshot();
  // Two writes were applied, so the seen version becomes 2. The raw message's write left
  // soc_percent at 0, because fields left out become zero. The decode error ends the stream with
  // only the usual "ended" line.
  EXPECT_EQ(s.soc_percent, 0.0);
  EXPECT_TRUE(s.source_ok);
  EXPECT_EQ(task.handle().changed_for(0ms), Wait::changed);
  EXPECT_EQ(task.handle().seen_version(), 2u);
  EXPECT_EQ(events(log_),
            (std::vector<std::string>{info("Vehicle telemetry stream connected to " + node_.url()),
                                      warn("Vehicle telemetry stream ended, reconnecting\u2026")}));
  gate_.allow();
  EXPECT_EQ(task.next_snapshot().soc_percent, 65.0);
}

// Refused connection, then the node comes back on its port.
TEST_F(StreamTaskTest, RefusedConnectionRetriesAfterFiveSeconds) {
  const int port = node_.port();
  const std::string url = node_.url();
  // Stopping the node before the task starts makes the first connect fail: a transport error is
  // logged, followed by a 5000 ms pause.
  node_.stop();
  node_.set_scripts(ComputeStream::gps, {{StreamStep::send(gps(47.1, 9.5, 42.0))}});
  StreamTask task(ComputeStream::gps, url, gate_);
  EXPECT_EQ(gate_.wait_for(1), std::vector<std::chrono::milliseconds>{5000ms});
  EXPECT_EQ(events(log_), std::vector<std::string>{warn("telemetry connect to " + url + ": transport error")});

  // Restarting on the same port keeps the saved URL valid for the retry the gate then releases.
  ASSERT_TRUE(node_.start(port));
  gate_.allow();
  EXPECT_EQ(task.next_snapshot().latitude, 47.1);
  EXPECT_EQ(events(log_), (std::vector<std::string>{warn("telemetry connect to " + url + ": transport error"),
                                                    info("GPS stream connected to " + url)}));
}

TEST_F(StreamTaskTest, NodeGoingDownEndsTheStreamAndItsReturnIsPickedUp) {
  node_.set_scripts(ComputeStream::gps, {{StreamStep::send(gps(47.1, 9.5, 42.0))}});
  StreamTask task(ComputeStream::gps, node_.url(), gate_);
  EXPECT_EQ(task.next_snapshot().latitude, 47.1);
  const int port = node_.port();
  const std::string url = node_.url();
  // Stopping the node ends the open stream, giving a 3000 ms pause. The retry's connect fails,
  // giving a 5000 ms pause.
  node_.stop();
  EXPECT_EQ(gate_.wait_for(1), std::vector<std::chrono::milliseconds>{3000ms});
  gate_.allow();
  EXPECT_EQ(gate_.wait_for(2), (std::vector<std::chrono::milliseconds>{3000ms, 5000ms}));
  ASSERT_TRUE(node_.start(port));
  gate_.allow();
  // next_snapshot needs a new write, so 47.1 here comes from the second call. That call count is 2
  // shows the refused connect was not counted as a call.
  EXPECT_EQ(task.next_snapshot().latitude, 47.1);
  EXPECT_EQ(node_.calls(ComputeStream::gps), 2);
  EXPECT_EQ(events(log_), (std::vector<std::string>{info("GPS stream connected to " + url),
                                                    warn("GPS stream ended, reconnecting\u2026"),
                                                    warn("telemetry connect to " + url + ": transport error"),
                                                    info("GPS stream connected to " + url)}));
}

TEST_F(StreamTaskTest, InvalidUriIsLoggedOnEveryAttempt) {
  // A URL without a scheme fails in grpc_target before any connect, so the node is never called.
  StreamTask task(ComputeStream::vehicle_telemetry, "compute-node:50051", gate_);
  // The error is logged on each attempt, and each retry waits 5000 ms like a refused connection.
  EXPECT_EQ(gate_.wait_for(1), std::vector<std::chrono::milliseconds>{5000ms});
  gate_.allow();
  EXPECT_EQ(gate_.wait_for(2), (std::vector<std::chrono::milliseconds>{5000ms, 5000ms}));
  const std::string line = warn("telemetry invalid URI compute-node:50051: missing scheme");
  EXPECT_EQ(events(log_), (std::vector<std::string>{line, line}));
  EXPECT_EQ(node_.calls(ComputeStream::vehicle_telemetry), 0);
}

// ---- Both tasks ----

TEST(Subscriber, BothStreamsFeedOneSnapshotAndStopJoinsTheTasks) {
  velor_testing::LogCapture log;
  FakeComputeNode node;
  ASSERT_TRUE(node.start());
  node.set_scripts(ComputeStream::gps, {{StreamStep::send(gps(47.1, 9.5, 42.0))}});
  // The 5 ms wait before the telemetry message keeps the two writes apart in time.
  node.set_scripts(ComputeStream::vehicle_telemetry,
                   {{StreamStep::wait(5ms), StreamStep::send(telemetry(64.5))}});

  // Default options, so the real pause is used; the test never reaches a retry.
  auto subscriber = velor_router::telemetry_sub::start_telemetry_subscriber(node.url(), SubscriberOptions{});
  TelemetryHandle handle = subscriber->handle();
  EXPECT_EQ(handle.seen_version(), 0u);
  VehicleSnapshot s = handle.snapshot();
  // The two tasks write in either order, so the loop waits until both the position and the charge
  // have arrived.
  while (s.latitude == 0.0 || s.soc_percent == 0.0) {
    ASSERT_EQ(handle.changed_for(kLong), Wait::changed);
    s = handle.snapshot();
  }
  EXPECT_EQ(s.latitude, 47.1);
  EXPECT_EQ(s.soc_percent, 64.5);
  EXPECT_EQ(node.requests(ComputeStream::gps), std::vector<std::string>{kRequestBytes});
  EXPECT_EQ(node.requests(ComputeStream::vehicle_telemetry), std::vector<std::string>{kRequestBytes});

  subscriber->stop();
  // Marking pending writes seen first makes the following wait report the closed state rather than
  // an old change.
  handle.mark_seen();
  EXPECT_EQ(handle.changed_for(kLong), Wait::closed);  // both tasks are gone
  EXPECT_TRUE(node.wait_for_finished(ComputeStream::gps, 1));
  EXPECT_TRUE(node.wait_for_finished(ComputeStream::vehicle_telemetry, 1));
  std::vector<std::string> lines = events(log);
  // The two tasks log concurrently, so lines are sorted before comparing.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{info("GPS stream connected to " + node.url()),
                                             info("Vehicle telemetry stream connected to " + node.url())}));
}

}  // namespace

/*
 * Drives the router's gRPC server end to end through a generic client that sends exact message
 * bytes. It checks path matching, per-method answers and status texts, request-body decoding and
 * size limits, navigation streams fed by fake or library sessions, the bounded planning pool, and
 * connection-level limits. DispatchTest starts a server on a free loopback port in SetUp, with a
 * five-node line map, a clock read through clock_, and fake sessions. Tests that change the body
 * timeout, worker count, sessions or limits first shut that server down and call start_server
 * again. RawCall drives one call on its own completion queue with one operation in flight at a
 * time, and exchange wraps it for whole calls.
 */
#include "velor_router/dispatch.hpp"
#include "velor_router/byte_buffer.hpp"
#include "velor_router/server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <grpc/compression.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>

#include "velor_router/watch.hpp"
#include "velor_router/wire.hpp"
#include "velor_testing/fake_sessions.hpp"
#include "velor_testing/graph_fixture.hpp"
#include "velor_testing/spine_fixture.hpp"
#include "wire_bytes.hpp"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using velor_router::dispatch::Method;
using velor_router::dispatch::method_of_path;
using velor_router::grpc_service::TelemetryFreshness;
using velor_router::grpc_service::VelorRouterGrpc;
using velor_router::server::RunningServer;
using namespace velor_router::testing::bytes;

// Requests built below date their fix and CAN snapshot 1000 ms before this, so they count as fresh
// while the clock returns kNow.
constexpr int64_t kNow = 1'700'000'000'000;  // the server's clock, ms since the epoch
// The request message limit: a message of exactly this size is accepted, and the size test expects
// the error text to name this many bytes.
constexpr size_t kLimit = 4194304;

// Method paths must match these byte for byte, including the leading slash and the case of
// package, service and method.
const std::string kService = "/velor_router.VelorEvRoutingService/";
const std::string kPlanRoute = kService + "PlanRoute";
const std::string kPlanRouteV2 = kService + "PlanRouteV2";
const std::string kStartNavigation = kService + "StartNavigation";
const std::string kUpdateWaypoints = kService + "UpdateWaypoints";
const std::string kStopNavigation = kService + "StopNavigation";

// ---- Paths --------------------------------------------------------------------------------------

TEST(MethodOfPathTest, WholePathByteForByte) {
  EXPECT_EQ(method_of_path(kPlanRoute), Method::plan_route);
  EXPECT_EQ(method_of_path(kPlanRouteV2), Method::plan_route_v2);
  EXPECT_EQ(method_of_path(kStartNavigation), Method::start_navigation);
  EXPECT_EQ(method_of_path(kUpdateWaypoints), Method::update_waypoints);
  EXPECT_EQ(method_of_path(kStopNavigation), Method::stop_navigation);
  // Everything from the first '?' on is dropped before matching, even an empty query.
  EXPECT_EQ(method_of_path(kPlanRoute + "?a=1"), Method::plan_route);
  EXPECT_EQ(method_of_path(kPlanRouteV2 + "?"), Method::plan_route_v2);
  // Each of these differs from a method path by case, a trailing slash or character, a missing or
  // extra part, a leading '?' or an embedded NUL, and none may match.
  for (const std::string& other : std::vector<std::string>{
           "/velor_router.velorevroutingservice/PlanRoute", kService + "planroute", kPlanRoute + "/",
        kService, kService + "PlanRouteV3", kPlanRoute.substr(0, kPlanRoute.size() - 1), "/other.Service/PlanRoute",
           "velor_router.VelorEvRoutingService/PlanRoute", "", "?" + kPlanRoute,
           kPlanRoute + std::string("\0", 1)}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(method_of_path(other), std::nullopt);
  }
}

// ---- A raw client -------------------------------------------------------------------------------

grpc::ByteBuffer to_buffer(const std::string& bytes) { return velor_router::byte_buffer::from_bytes(bytes); }

// The buffer's bytes; empty when it cannot be read.
std::string to_string(const grpc::ByteBuffer& buffer) {
  std::string out;
  velor_router::byte_buffer::to_bytes(buffer, out);
  return out;
}

// One call of any path with exact message bytes, driven step by step on its own completion queue.
class RawCall {
 public:
  // Starts the call and waits for the start to complete; if the start fails, live_ is false and
  // later writes are skipped. The 30 s deadline bounds any test that blocks on this call.
  RawCall(grpc::GenericStub& stub, const std::string& path,
          grpc_compression_algorithm compression = GRPC_COMPRESS_NONE) {
    context_.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    // Compression is set only when asked, so default calls send uncompressed messages.
    if (compression != GRPC_COMPRESS_NONE) context_.set_compression_algorithm(compression);
    call_ = stub.PrepareCall(&context_, path, &queue_);
    call_->StartCall(tag());
    live_ = step();
  }
  // A call that was never finished is cancelled and finished here so its Finish completes; the
  // queue is then shut down and drained, since a completion queue must hold no pending events when
  // it is destroyed.
  ~RawCall() {
    if (!status_) {
      context_.TryCancel();
      finish();
    }
    queue_.Shutdown();
    void* t;
    bool ok;
    while (queue_.Next(&t, &ok)) {
    }
  }

  // Returns false, and stays dead, once a write fails, which happens when the call has already
  // ended; exchange stops sending there.
  bool write(const std::string& bytes) {
    if (!live_) return false;
    const grpc::ByteBuffer buffer = to_buffer(bytes);
    call_->Write(buffer, tag());
    return live_ = step();
  }
  // Half-closes the request stream; skipped after a failed write, when the call is already over.
  void writes_done() {
    if (!live_) return;
    call_->WritesDone(tag());
    step();
  }
  // Returns nullopt when the read completes with ok false, meaning no further message will come;
  // unlike write it does not look at live_.
  std::optional<std::string> read() {
    grpc::ByteBuffer buffer;
    call_->Read(&buffer, tag());
    if (!step()) return std::nullopt;
    return to_string(buffer);
  }
  // Caches the status, so a second call, including the one from the destructor, returns it without
  // issuing another Finish.
  grpc::Status finish() {
    if (!status_) {
      grpc::Status status;
      call_->Finish(&status, tag());
      step();
      status_ = status;
    }
    return *status_;
  }
  // Only requests cancellation; the resulting status still comes from finish.
  void cancel() { context_.TryCancel(); }

 private:
  // Each operation gets the next number as its tag, so step can check that the event it pulls
  // belongs to the operation just issued.
  void* tag() { return reinterpret_cast<void*>(++tags_); }
  // Blocks for the next event; since only one operation is ever outstanding, that event must carry
  // the latest tag. Returns the event's ok flag.
  bool step() {
    void* t = nullptr;
    bool ok = false;
    EXPECT_TRUE(queue_.Next(&t, &ok));
    EXPECT_EQ(t, reinterpret_cast<void*>(tags_));
    return ok;
  }

  grpc::ClientContext context_;
  grpc::CompletionQueue queue_;
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> call_;
  uintptr_t tags_ = 0;
  // Becomes false when the start or a write fails.
  bool live_ = true;
  // Set once Finish has completed.
  std::optional<grpc::Status> status_;
};

struct Outcome {
  grpc::Status status;
  std::vector<std::string> messages;
};

// Sends the messages, ends the request body, reads every answer message and the status.
Outcome exchange(grpc::GenericStub& stub, const std::string& path, const std::vector<std::string>& messages,
                 grpc_compression_algorithm compression = GRPC_COMPRESS_NONE) {
  RawCall call(stub, path, compression);
  for (const std::string& m : messages) {
    if (!call.write(m)) break;
  }
  // Runs even after a failed write, where it is a no-op.
  call.writes_done();
  Outcome out;
  while (auto m = call.read()) out.messages.push_back(*m);
  out.status = call.finish();
  return out;
}

// Also requires that no answer message came before the error status.
void expect_status(const Outcome& outcome, grpc::StatusCode code, const std::string& message) {
  EXPECT_EQ(outcome.status.error_code(), code);
  EXPECT_EQ(outcome.status.error_message(), message);
  EXPECT_THAT(outcome.messages, IsEmpty());
}

// ---- The server under test ----------------------------------------------------------------------
//
// The map: 5 nodes eastwards along 48° N from 11° E, 0.001° apart, OSM ids 1000..1004, one cluster.

double node_lon(int i) { return 11.0 + i * 0.001; }

// Takes a temporary so tests can encode a freshly built message inline.
std::string encoded(google::protobuf::Message&& message) { return velor_router::wire::encode(message); }

// Each test gets its own server and its own FakeSessions, so session indexes and event lists start
// from zero.
class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The one cluster sits at 48° N, 11.002° E and holds nodes 0 to 4.
    auto context = velor_testing::load_spine_context(velor_testing::line_graph(5, 0.001),
                                                     {{48.0f, 11.002f, {0, 1, 2, 3, 4}}});
    ASSERT_TRUE(context) << context.error().alternate();
    service_ = VelorRouterGrpc::spine_only(
        std::make_shared<const velor_router::spine::SpineRoutingContext>(std::move(context).value()),
        TelemetryFreshness{120000, 300000, true},
        std::make_shared<const zephrun_routing::profile::RoutingProfile>(
            zephrun_routing::profile::CarProfile::car_short()),
        velor_router::telemetry_sub::TelemetryHandle(
            velor_router::watch::channel(velor_router::telemetry_sub::VehicleSnapshot{}).second),
        std::nullopt, 0.0);
    // Every test starts with two workers and fake sessions.
    start_server();
  }

  // With the test's sessions, or with the navigation sessions of the library.
  void start_server(size_t worker_threads = 2, bool real_sessions = false) {
    velor_router::dispatch::DispatchOptions options;
    // Leaving sessions unset keeps the library's own navigation sessions.
    if (!real_sessions) options.sessions = sessions_.launcher();
    // Reads clock_ through this at every call, so a test may replace clock_ even after the server
    // has started, as the precheck test does.
    options.now_ms = [this] { return clock_(); };
    options.worker_threads = worker_threads;
    options.request_body_timeout = body_timeout_;
    // Port 0 lets the system pick a free port; the real port is read back below.
    auto running = RunningServer::start(service_, "127.0.0.1:0", std::move(options), limits_);
    ASSERT_TRUE(running) << running.error().alternate();
    server_ = std::move(running).value();
    ASSERT_GT(server_->port(), 0);
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(server_->port()), grpc::InsecureChannelCredentials());
    stub_ = std::make_unique<grpc::GenericStub>(channel_);
  }

  // The client side is dropped before the server shuts down; a server replaced by start_server was
  // already shut down by its test.
  void TearDown() override {
    stub_.reset();
    channel_.reset();
    if (server_) server_->shutdown();
  }

  Outcome call(const std::string& path, const std::vector<std::string>& messages) {
    return exchange(*stub_, path, messages);
  }

  // Starts at node 0 with fix and CAN snapshot 1000 ms before kNow and asks for one waypoint at
  // node to_node; for to_node 2 the route lists OSM ids 1000 to 1002.
  static velor_router::VelorEvRouteRequest plan_route_request(int to_node) {
    velor_router::VelorEvRouteRequest request;
    auto* position = request.mutable_current_position();
    position->set_latitude(48.0);
    position->set_longitude(node_lon(0));
    position->set_fix_time_unix_ms(kNow - 1000);
    request.set_vehicle_can_snapshot_unix_ms(kNow - 1000);
    auto* waypoint = request.add_waypoints();
    waypoint->set_latitude(48.0);
    waypoint->set_longitude(node_lon(to_node));
    return request;
  }

  // Returns kNow unless a test replaces it.
  std::function<int64_t()> clock_ = [] { return kNow; };
  // Read only by start_server, so a change needs a restart, as with limits_.
  std::chrono::milliseconds body_timeout_ = std::chrono::seconds(30);
  velor_router::server::ServerLimits limits_;
  velor_testing::FakeSessions sessions_;
  std::shared_ptr<VelorRouterGrpc> service_;
  std::unique_ptr<RunningServer> server_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<grpc::GenericStub> stub_;
};

// ---- Every path ---------------------------------------------------------------------------------

TEST_F(DispatchTest, PlanRouteAnswersWithTheOperationsResponse) {
  const velor_router::VelorEvRouteRequest request = plan_route_request(3);
  // The expected answer comes from calling the operation directly with the same clock value, so
  // the test checks dispatch and encoding, not routing.
  const auto expected = velor_router::grpc_service::plan_route(*service_, request, kNow);
  ASSERT_TRUE(std::holds_alternative<velor_router::VelorEvRouteResponse>(expected));
  auto response = std::get<velor_router::VelorEvRouteResponse>(expected);
  ASSERT_TRUE(response.success());

  // The query part must not change the answer.
  for (const std::string& path : {kPlanRoute, kPlanRoute + "?client=test"}) {
    SCOPED_TRACE(path);
    const Outcome outcome = call(path, {request.SerializeAsString()});
    EXPECT_TRUE(outcome.status.ok()) << outcome.status.error_message();
    EXPECT_THAT(outcome.messages, ElementsAre(velor_router::wire::encode(response)));
  }
}

TEST_F(DispatchTest, PlanRoutePrechecksUseTheServersClock) {
  // Worked: the fix is at kNow - 1000, so its age is (kNow + 120001 - 1000) - (kNow - 1000) =
  // 120001 ms, one over the 120000 set in SetUp. The call still ends OK; the failure is in the
  // answer's message.
  clock_ = [] { return kNow + 120001 - 1000; };  // the fix is now one millisecond too old
  const Outcome outcome = call(kPlanRoute, {plan_route_request(3).SerializeAsString()});
  ASSERT_TRUE(outcome.status.ok());
  ASSERT_EQ(outcome.messages.size(), 1u);
  const auto response = velor_router::wire::decode<velor_router::VelorEvRouteResponse>(outcome.messages[0]);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->message(), "precheck: VelorRoutePrecheckGpsMissingOrStale");
}

TEST_F(DispatchTest, StatusesOfTheOperations) {
  velor_router::VelorEvRouteRequest no_waypoints = plan_route_request(3);
  no_waypoints.clear_waypoints();
  // Failures of an operation become error statuses with no answer message.
  expect_status(call(kPlanRoute, {no_waypoints.SerializeAsString()}), grpc::StatusCode::INVALID_ARGUMENT,
                "waypoints must contain at least one destination");
  expect_status(call(kUpdateWaypoints, {""}), grpc::StatusCode::UNIMPLEMENTED,
                "UpdateWaypoints will be wired once Phase 3 nav session is complete");
  // An empty StartNavigation message lacks initial_route and is refused before any session starts,
  // as the next check confirms.
  expect_status(call(kStartNavigation, {""}), grpc::StatusCode::INVALID_ARGUMENT, "initial_route required");
  EXPECT_EQ(sessions_.started(), 0u);
}

TEST_F(DispatchTest, PlanRouteV2AnswersWithThePlannersResponse) {
  velor_router::PlanRouteRequest request;
  request.mutable_current_position()->set_latitude(48.0);
  request.mutable_current_position()->set_longitude(node_lon(0));
  request.mutable_destination()->set_latitude(48.0);
  request.mutable_destination()->set_longitude(node_lon(4));
  request.mutable_destination()->set_label("East end");
  velor_router::PlanRouteResponse expected = service_->do_plan_route_v2(request);
  ASSERT_TRUE(expected.success()) << expected.message();

  const Outcome outcome = call(kPlanRouteV2, {request.SerializeAsString()});
  EXPECT_TRUE(outcome.status.ok()) << outcome.status.error_message();
  EXPECT_THAT(outcome.messages, ElementsAre(velor_router::wire::encode(expected)));
}

TEST_F(DispatchTest, EmptyStopNavigationMessageGetsOneEmptyMessage) {
  // An empty message is a valid StopNavigation request and, with no session running, still gets
  // one empty reply.
  const Outcome outcome = call(kStopNavigation, {""});
  EXPECT_TRUE(outcome.status.ok()) << outcome.status.error_message();
  EXPECT_THAT(outcome.messages, ElementsAre(""));
}

TEST_F(DispatchTest, PathsThatNameNoMethodAreUnimplementedWithoutAMessage) {
  for (const std::string& path :
       std::vector<std::string>{kService + "planroute", kPlanRoute + "/", kService + "PlanRouteV3",
                                "/other.Service/PlanRoute", "/velor_router.velorevroutingservice/PlanRoute"}) {
    SCOPED_TRACE(path);
    // The body is a valid PlanRoute request, so only the path decides; the status text is empty.
    expect_status(call(path, {plan_route_request(3).SerializeAsString()}), grpc::StatusCode::UNIMPLEMENTED, "");
  }
}

// ---- Request bodies -----------------------------------------------------------------------------

TEST_F(DispatchTest, UndecodableMessagesAreInternalWithTheDecodersText) {
  struct Case {
    const std::string* path;
    std::string bytes;
    std::string message;
  };
  // Each expected text names the failing field first and then its enclosing fields, innermost
  // outwards.
  const std::string prefix = "failed to decode Protobuf message: ";
  const std::vector<Case> cases = {
      {&kPlanRoute, record(2, record(3, "Z\xfc" "rich")),
       prefix + "VelorWaypoint.label: VelorEvRouteRequest.waypoints: invalid string value: data is not UTF-8 encoded"},
      {&kPlanRoute, f64(3, 1.0),
       prefix + "VelorEvRouteRequest.vehicle_can_snapshot_unix_ms: invalid wire type: SixtyFourBit (expected Varint)"},
      {&kPlanRouteV2, record(2, record(3, "\xff")),
       prefix + "PlanRouteWaypoint.label: PlanRouteRequest.destination: invalid string value: data is not UTF-8 "
                "encoded"},
      {&kStartNavigation, record(1, record(17, f64(11, 1.0))),
       prefix + "ManeuverInstruction.bearing_in_deg: PlanRouteResponse.maneuvers: "
                "StartNavigationRequest.initial_route: invalid wire type: SixtyFourBit (expected ThirtyTwoBit)"},
      {&kUpdateWaypoints, hex("0a 05 09"), prefix + "UpdateWaypointsRequest.waypoints: buffer underflow"},
      {&kStopNavigation, hex("00"), prefix + "invalid tag value: 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(*c.path);
    // Decode failures are INTERNAL, not INVALID_ARGUMENT.
    expect_status(call(*c.path, {c.bytes}), grpc::StatusCode::INTERNAL, c.message);
  }
  // The StartNavigation case fails in decoding, so no session is launched.
  EXPECT_EQ(sessions_.started(), 0u);
}

TEST_F(DispatchTest, MessageSizeLimitIsInclusive) {
  // A request message of exactly n bytes: one unknown length-delimited field (2-byte key, 4-byte
  // length at these sizes), which every request type skips.
  const auto exactly = [](size_t n) {
    // For n = kLimit the payload is 4194304 - 6 = 4194298 bytes; the size check guards the assumed
    // 2-byte key and 4-byte length.
    std::string m = record(99, std::string(n - 6, 'x'));
    EXPECT_EQ(m.size(), n);
    return m;
  };

  // StopNavigation skips the unknown field, so a message of exactly the limit is answered
  // normally.
  const Outcome at_limit = call(kStopNavigation, {exactly(kLimit)});
  EXPECT_TRUE(at_limit.status.ok()) << at_limit.status.error_message();
  EXPECT_THAT(at_limit.messages, ElementsAre(""));

  // One byte over the limit gives the server's own OUT_OF_RANGE text.
  expect_status(call(kStopNavigation, {exactly(kLimit + 1)}), grpc::StatusCode::OUT_OF_RANGE,
                "Error, message length too large: found 4194305 bytes, the limit is: 4194304 bytes");
  // Up to gRPC's own receive cap the text is ours; above it gRPC answers by itself.
  expect_status(call(kPlanRoute, {exactly(velor_router::server::kFrameworkReceiveCapBytes)}),
                grpc::StatusCode::OUT_OF_RANGE,
                "Error, message length too large: found 16777216 bytes, the limit is: 4194304 bytes");
  // One byte over the framework cap is rejected by gRPC itself, with its own code and text.
  const Outcome above_cap = call(kPlanRoute, {exactly(velor_router::server::kFrameworkReceiveCapBytes + 1)});
  EXPECT_EQ(above_cap.status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(above_cap.status.error_message(), "Received message larger than max (16777217 vs. 16777216)");
}

TEST_F(DispatchTest, BodyWithoutAMessageIsInternal) {
  // With no message written, the request body ends empty.
  for (const std::string* path : {&kPlanRoute, &kStopNavigation, &kStartNavigation}) {
    SCOPED_TRACE(*path);
    expect_status(call(*path, {}), grpc::StatusCode::INTERNAL, "Missing request message.");
  }
}

TEST_F(DispatchTest, LaterMessagesAreDecodedAndDropped) {
  velor_router::VelorEvRouteRequest to_node_2 = plan_route_request(2);
  velor_router::VelorEvRouteRequest empty;
  // The second, empty message decodes but is ignored: the route still ends at node 2.
  const Outcome two = call(kPlanRoute, {to_node_2.SerializeAsString(), empty.SerializeAsString()});
  ASSERT_TRUE(two.status.ok()) << two.status.error_message();
  ASSERT_EQ(two.messages.size(), 1u);
  const auto response = velor_router::wire::decode<velor_router::VelorEvRouteResponse>(two.messages[0]);
  ASSERT_TRUE(response);
  EXPECT_THAT(response->osm_node_ids(), ElementsAre(1000, 1001, 1002));

  // A later message that does not decode ends the call before the operation: the session started
  // below is not stopped.
  velor_router::StartNavigationRequest start;
  start.mutable_initial_route()->set_total_distance_m(10.0);
  // Left open until the test ends, when its destructor cancels it.
  RawCall navigation(*stub_, kStartNavigation);
  ASSERT_TRUE(navigation.write(start.SerializeAsString()));
  navigation.writes_done();
  // session(0) is the first session the fake launcher started.
  const auto session = sessions_.session(0);
  ASSERT_TRUE(session);

  // The first message is a valid stop request; the second fails to decode, so the call ends
  // INTERNAL and the stop never runs.
  expect_status(call(kStopNavigation, {"", hex("00")}), grpc::StatusCode::INTERNAL,
                "failed to decode Protobuf message: invalid tag value: 0");
  EXPECT_THAT(sessions_.events(), ElementsAre("start 0"));
  EXPECT_FALSE(session->stopped());
}

TEST_F(DispatchTest, CompressedRequestsAreRefusedByGrpc) {
  // gRPC refuses the gzip-compressed message before dispatch; only the code and a mention of gzip
  // are checked, not the exact text.
  const Outcome outcome = exchange(*stub_, kStopNavigation, {""}, GRPC_COMPRESS_GZIP);
  EXPECT_EQ(outcome.status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_THAT(outcome.status.error_message(), HasSubstr("gzip"));
  EXPECT_THAT(outcome.messages, IsEmpty());
}

// ---- Navigation streams -------------------------------------------------------------------------

velor_router::NavigationUpdate update_with(double remaining_distance_m) {
  // Only the remaining distance varies between calls, so updates for different distances encode
  // differently.
  velor_router::NavigationUpdate update;
  update.set_status(velor_router::NAV_STATUS_ON_ROUTE);
  update.set_remaining_distance_m(remaining_distance_m);
  update.set_next_instruction("Turn left");
  return update;
}

// Only total_distance_m is set; the fake session exposes the initial route as route.
std::string start_bytes(double total_distance_m) {
  velor_router::StartNavigationRequest request;
  request.mutable_initial_route()->set_total_distance_m(total_distance_m);
  return request.SerializeAsString();
}

TEST_F(DispatchTest, StartNavigationStreamsTheSessionsUpdatesInOrder) {
  RawCall navigation(*stub_, kStartNavigation);
  ASSERT_TRUE(navigation.write(start_bytes(1500.0)));
  navigation.writes_done();
  const auto session = sessions_.session(0);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->route.total_distance_m(), 1500.0);

  // More updates than one write at a time can carry, queued before the client reads.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(session->send(update_with(1500.0 - i)));
  for (int i = 0; i < 40; ++i) {
    const auto message = navigation.read();
    ASSERT_TRUE(message) << i;
    // Each read is compared byte for byte with the update of the same index, so any reordering
    // fails.
    EXPECT_EQ(*message, encoded(update_with(1500.0 - i)));
  }
  // Ending the session ends the stream with OK once the queued updates are read.
  session->end();
  EXPECT_EQ(navigation.read(), std::nullopt);
  EXPECT_TRUE(navigation.finish().ok());
}

TEST_F(DispatchTest, AStatusFromTheSessionEndsTheStream) {
  RawCall navigation(*stub_, kStartNavigation);
  ASSERT_TRUE(navigation.write(start_bytes(1.0)));
  navigation.writes_done();
  const auto session = sessions_.session(0);
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->send(update_with(1.0)));
  // The status is queued behind the update, so the update is read first and the status then
  // becomes the call's final status.
  ASSERT_TRUE(session->send(grpc::Status(grpc::StatusCode::UNAVAILABLE, "gone")));
  EXPECT_EQ(navigation.read(), encoded(update_with(1.0)));
  EXPECT_EQ(navigation.read(), std::nullopt);
  const grpc::Status status = navigation.finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(status.error_message(), "gone");
}

TEST_F(DispatchTest, ANewerSessionEndsTheOlderStream) {
  // Makes a stopped fake session end at once, so the older stream can finish.
  sessions_.on_stop = [](velor_testing::FakeSession& session) { session.end(); };
  RawCall first(*stub_, kStartNavigation);
  ASSERT_TRUE(first.write(start_bytes(1.0)));
  first.writes_done();
  ASSERT_TRUE(sessions_.session(0));
  ASSERT_TRUE(sessions_.session(0)->send(update_with(1.0)));
  EXPECT_EQ(first.read(), encoded(update_with(1.0)));

  RawCall second(*stub_, kStartNavigation);
  ASSERT_TRUE(second.write(start_bytes(2.0)));
  second.writes_done();
  EXPECT_EQ(first.read(), std::nullopt);
  EXPECT_TRUE(first.finish().ok());
  // The newer session is started before the older one is stopped.
  EXPECT_THAT(sessions_.events(), ElementsAre("start 0", "start 1", "stop 0"));

  ASSERT_TRUE(sessions_.session(1)->send(update_with(2.0)));
  EXPECT_EQ(second.read(), encoded(update_with(2.0)));

  // StopNavigation stops the current session, which ends the second stream with OK.
  EXPECT_THAT(call(kStopNavigation, {""}).messages, ElementsAre(""));
  EXPECT_EQ(second.read(), std::nullopt);
  EXPECT_TRUE(second.finish().ok());
}

TEST_F(DispatchTest, AClientThatGoesAwayClosesTheSessionsQueue) {
  {
    RawCall navigation(*stub_, kStartNavigation);
    ASSERT_TRUE(navigation.write(start_bytes(1.0)));
    navigation.writes_done();
    ASSERT_TRUE(sessions_.session(0));
    ASSERT_TRUE(sessions_.session(0)->send(update_with(1.0)));
    EXPECT_EQ(navigation.read(), encoded(update_with(1.0)));
    navigation.cancel();
    EXPECT_EQ(navigation.finish().error_code(), grpc::StatusCode::CANCELLED);
  }
  // Checked after the RawCall is destroyed; once the server has closed the session's queue, send
  // reports false.
  EXPECT_TRUE(sessions_.session(0)->wait_closed());
  EXPECT_FALSE(sessions_.session(0)->send(update_with(0.5)));
}

TEST_F(DispatchTest, ShutdownEndsOpenStreams) {
  RawCall navigation(*stub_, kStartNavigation);
  ASSERT_TRUE(navigation.write(start_bytes(1.0)));
  navigation.writes_done();
  ASSERT_TRUE(sessions_.session(0));
  // Shutting down with the stream open closes the session and ends the call with an error status.
  server_->shutdown();
  EXPECT_TRUE(sessions_.session(0)->closed());
  EXPECT_FALSE(navigation.finish().ok());
}

// With the library's navigation sessions: the initial update comes at once; a newer session and
// StopNavigation end their streams with OK once the session task has seen its stop flag (a stream
// ends only after its task has let go of everything).
TEST_F(DispatchTest, NavigationSessionsOfTheLibraryStreamUntilStopped) {
  // Replaces the fixture's server with one that uses the library's sessions.
  server_->shutdown();
  start_server(2, /*real_sessions=*/true);

  velor_router::StartNavigationRequest request;
  auto* route = request.mutable_initial_route();
  route->set_total_distance_m(300.0);
  route->set_total_time_s(30.0);
  // The route's polyline runs from node 0 to node 4.
  for (int i : {0, 4}) {
    auto* point = route->add_route_polyline();
    point->set_latitude(48.0);
    point->set_longitude(node_lon(i));
  }
  // Returns a default update when reading or decoding fails, so the checks after it fail instead
  // of the test crashing.
  const auto first_update = [](RawCall& call) {
    const auto message = call.read();
    EXPECT_TRUE(message);
    auto update = velor_router::wire::decode<velor_router::NavigationUpdate>(message.value_or(""));
    EXPECT_TRUE(update);
    return update ? *update : velor_router::NavigationUpdate();
  };

  RawCall first(*stub_, kStartNavigation);
  ASSERT_TRUE(first.write(request.SerializeAsString()));
  first.writes_done();
  const velor_router::NavigationUpdate initial = first_update(first);
  EXPECT_EQ(initial.status(), velor_router::NAV_STATUS_ON_ROUTE);
  // The initial update carries the route's totals unchanged.
  EXPECT_EQ(initial.remaining_distance_m(), 300.0);
  EXPECT_EQ(initial.remaining_time_s(), 30.0);

  RawCall second(*stub_, kStartNavigation);
  ASSERT_TRUE(second.write(request.SerializeAsString()));
  second.writes_done();
  EXPECT_EQ(first_update(second).remaining_distance_m(), 300.0);
  // Drains any further updates until the older stream ends.
  while (first.read()) {
  }
  EXPECT_TRUE(first.finish().ok());

  EXPECT_THAT(call(kStopNavigation, {""}).messages, ElementsAre(""));
  while (second.read()) {
  }
  EXPECT_TRUE(second.finish().ok());
}

// ---- Worker pool --------------------------------------------------------------------------------

// A clock that holds each PlanRoute at its precheck until released.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  // Counts calls of pass that have begun, including those still blocked.
  int entered = 0;
  // Once true it stays true, so every later pass returns at once.
  bool open = false;

  // Counts the caller and wakes wait_entered before blocking, so a test can see that a plan has
  // reached its clock read while it is held. Returns kNow, so plans see a fresh fix.
  int64_t pass() {
    std::unique_lock lock(mutex);
    ++entered;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    return kNow;
  }
  // False if fewer than n calls have entered within 10 s.
  bool wait_entered(int n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return entered >= n; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    cv.notify_all();
  }
};

TEST_F(DispatchTest, PlanningRunsOnTheBoundedPoolWhileOtherCallsGoOn) {
  server_->shutdown();
  auto gate = std::make_shared<Gate>();
  // Set before the restart so the new server's clock runs through the gate; the lambda holds the
  // gate by shared pointer.
  clock_ = [gate] { return gate->pass(); };
  // One worker: only one plan can run at a time.
  start_server(/*worker_threads=*/1);

  const std::string request = plan_route_request(3).SerializeAsString();
  std::optional<Outcome> first, second;
  std::thread a([&] { first = exchange(*stub_, kPlanRoute, {request}); });
  // Waits until the first plan holds the only worker before starting the second.
  ASSERT_TRUE(gate->wait_entered(1));
  std::thread b([&] { second = exchange(*stub_, kPlanRoute, {request}); });

  // The one worker is busy: other methods are answered, the second plan waits for the worker.
  expect_status(call(kUpdateWaypoints, {""}), grpc::StatusCode::UNIMPLEMENTED,
                "UpdateWaypoints will be wired once Phase 3 nav session is complete");
  EXPECT_THAT(call(kStopNavigation, {""}).messages, ElementsAre(""));
  {
    std::lock_guard lock(gate->mutex);
    // Still one: the second plan has not reached its clock read.
    EXPECT_EQ(gate->entered, 1);
  }
  // Releasing lets the first plan finish and the second take the worker.
  gate->release();
  a.join();
  b.join();
  EXPECT_EQ(gate->entered, 2);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->status.ok());
  EXPECT_TRUE(second->status.ok());
  // Same request and same clock value, so the answers must be identical.
  EXPECT_EQ(first->messages, second->messages);
}

// ---- What a client may hold -----------------------------------------------------------------------

TEST_F(DispatchTest, ARequestBodyThatDoesNotEndInTimeIsCancelled) {
  server_->shutdown();
  // Allows 200 ms to receive a whole request body.
  body_timeout_ = std::chrono::milliseconds(200);
  start_server();
  // A navigation stream started before lives on: its body ended before the stream began.
  RawCall navigation(*stub_, kStartNavigation);
  ASSERT_TRUE(navigation.write(start_bytes(1.0)));
  navigation.writes_done();
  ASSERT_TRUE(sessions_.session(0));

  // Two bodies that never end: one with no message, and one with a complete message but no
  // half-close.
  for (const std::vector<std::string>& sent : {std::vector<std::string>{}, {plan_route_request(3).SerializeAsString()}}) {
    SCOPED_TRACE(sent.size());
    RawCall call(*stub_, kPlanRoute);
    for (const std::string& m : sent) ASSERT_TRUE(call.write(m));
    // The server cancels the call once 200 ms pass without the body ending, so the read finds no
    // answer.
    EXPECT_EQ(call.read(), std::nullopt);
    const grpc::Status status = call.finish();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::CANCELLED);
    EXPECT_EQ(status.error_message(), "request body not complete within 200 ms");
  }
  // The navigation stream opened earlier still delivers.
  ASSERT_TRUE(sessions_.session(0)->send(update_with(1.0)));
  EXPECT_EQ(navigation.read(), encoded(update_with(1.0)));
  // A body that ends in time is answered as usual.
  EXPECT_THAT(call(kStopNavigation, {""}).messages, ElementsAre(""));
}

// The server's GOAWAY after the idle time takes the channel out of READY; an open stream keeps the
// connection from being idle.
TEST_F(DispatchTest, AConnectionWithoutCallsIsClosedAfterTheIdleTime) {
  server_->shutdown();
  // 300 ms without calls before the server ends the connection.
  limits_.max_connection_idle = std::chrono::milliseconds(300);
  start_server();
  auto navigation = std::make_unique<RawCall>(*stub_, kStartNavigation);
  ASSERT_TRUE(navigation->write(start_bytes(1.0)));
  navigation->writes_done();
  ASSERT_TRUE(sessions_.session(0));
  ASSERT_EQ(channel_->GetState(false), GRPC_CHANNEL_READY);
  // With the stream open the channel stays READY for 1.5 s, five times the idle limit;
  // WaitForStateChange returns false at the deadline.
  EXPECT_FALSE(channel_->WaitForStateChange(GRPC_CHANNEL_READY,
                                            std::chrono::system_clock::now() + std::chrono::milliseconds(1500)));
  navigation.reset();  // cancels the stream
  // Once no call remains, the idle close moves the channel out of READY within 10 s, and it
  // settles in IDLE.
  EXPECT_TRUE(channel_->WaitForStateChange(GRPC_CHANNEL_READY,
                                           std::chrono::system_clock::now() + std::chrono::seconds(10)));
  EXPECT_EQ(channel_->GetState(false), GRPC_CHANNEL_IDLE);
}

// A peer that stops answering (here: one that never acknowledges a ping) is dropped after the keepalive ping's
// time-out, even with a stream open.
TEST_F(DispatchTest, APeerThatDoesNotAnswerPingsIsDropped) {
  server_->shutdown();
  // Pings every 200 ms, each to be acknowledged within 200 ms.
  limits_.keepalive_time = std::chrono::milliseconds(200);
  limits_.keepalive_timeout = std::chrono::milliseconds(200);
  start_server();
  // A raw socket, so that nothing acknowledges the server's pings.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(server_->port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The client preface, an empty SETTINGS frame, and the HEADERS of one call that never ends
  // (literal header fields without indexing).
  std::string bytes = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  // Nine bytes: a frame header and no payload.
  bytes += std::string("\0\0\0\x04\0\0\0\0\0", 9);
  std::string block;
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {":method", "POST"}, {":scheme", "http"}, {":path", kStopNavigation}, {":authority", "x"},
           {"content-type", "application/grpc"}, {"te", "trailers"}}) {
    // Each field is a zero byte, then a one-byte length with the Huffman bit clear and the name,
    // then the same for the value, so each name and value must stay below 127 bytes.
    block += '\0';
    block += static_cast<char>(name.size());
    block += name;
    block += static_cast<char>(value.size());
    block += value;
  }
  // Only the third byte of the frame length is set from block.size(), with the two before it zero,
  // so the header block must stay below 256 bytes.
  bytes += std::string{'\0', '\0', static_cast<char>(block.size()), '\x01', '\x04', '\0', '\0', '\0', '\x01'};
  bytes += block;
  // The bytes must go out in one send; a short send fails the test.
  ASSERT_EQ(send(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  // The server's pings go unacknowledged; the connection ends.
  const timeval wait{10, 0};
  // recv gives up after 10 s and returns -1, which fails the check below.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  const auto started = std::chrono::steady_clock::now();
  char buffer[4096];
  ssize_t n;
  // Discards whatever the server sends, pings included, until the server closes (recv returns 0)
  // or the wait times out.
  while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) {
  }
  EXPECT_EQ(n, 0) << "no end of the connection within 10 s";
  // The close must come inside the 10 s receive timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  close(fd);
}

// ---- Listening ----------------------------------------------------------------------------------

TEST_F(DispatchTest, ABusyPortIsATransportError) {
  const std::string address = "127.0.0.1:" + std::to_string(server_->port());
  // A second server on the port the fixture already holds, started with only the service and the
  // address.
  auto second = RunningServer::start(service_, address);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().display(), "transport error");
  // The causes give the listen failure first and then the operating system's reason.
  EXPECT_THAT(second.error().causes(),
              ElementsAre("cannot listen on " + address, "Address already in use (os error 98)"));
}

}  // namespace

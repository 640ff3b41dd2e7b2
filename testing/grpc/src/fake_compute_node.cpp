/*
 * Serves the fake node by routing every incoming method to a ScriptReactor through a callback
 * generic service. The reactor maps the method path to a stream, reads one request, and hands it
 * to the shared State, which records it and picks the script. The reactor then runs the steps one
 * at a time, each completion callback starting the next. State is shared by the node, the service
 * and every reactor, so scripts, requests and counts survive stop and start. Tests block on
 * State's condition variable, which begin_call and end_call signal.
 */
#include "velor_testing/fake_compute_node.hpp"

#include "velor_router/byte_buffer.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include <grpcpp/alarm.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>

namespace velor_testing {

namespace {

// These must equal context->method() exactly, leading slash included; any other path makes the
// reactor answer UNIMPLEMENTED at once.
constexpr std::string_view kGpsPath = "/navigation.GpsService/StreamGps";
constexpr std::string_view kTelemetryPath = "/navigation.VehicleTelemetryService/StreamVehicleTelemetry";

// The index into State::streams; every value other than gps maps to 1.
size_t index_of(ComputeStream stream) { return stream == ComputeStream::gps ? 0 : 1; }

std::optional<ComputeStream> stream_of(std::string_view path) {
  if (path == kGpsPath) return ComputeStream::gps;
  if (path == kTelemetryPath) return ComputeStream::vehicle_telemetry;
  return std::nullopt;
}

grpc::ByteBuffer to_buffer(const std::string& bytes) { return velor_router::byte_buffer::from_bytes(bytes); }

// The buffer's bytes; empty when it cannot be read.
std::string to_string(const grpc::ByteBuffer& buffer) {
  std::string out;
  velor_router::byte_buffer::to_bytes(buffer, out);
  return out;
}

}  // namespace

// ---- Steps ----

StreamStep StreamStep::send(const google::protobuf::Message& message) { return send_raw(message.SerializeAsString()); }

StreamStep StreamStep::send_raw(std::string bytes) {
  StreamStep s;
  s.kind = Kind::message;
  s.bytes = std::move(bytes);
  return s;
}

StreamStep StreamStep::send_headers() {
  StreamStep s;
  s.kind = Kind::headers;
  return s;
}

StreamStep StreamStep::wait(std::chrono::milliseconds duration) {
  StreamStep s;
  s.kind = Kind::delay;
  s.duration = duration;
  return s;
}

// A finish step with status OK and an empty message, so next_step handles it like any fail step.
StreamStep StreamStep::close() { return fail(grpc::StatusCode::OK, ""); }

StreamStep StreamStep::fail(grpc::StatusCode code, std::string message) {
  StreamStep s;
  s.kind = Kind::finish;
  s.status = grpc::Status(code, std::move(message));
  return s;
}

// ---- Shared state (outlives any one server) ----

struct FakeComputeNode::State {
  // The size of requests is the stream's call count; finished is counted separately, from OnDone.
  struct PerStream {
    std::vector<StreamScript> scripts;
    std::vector<std::string> requests;
    int finished = 0;
  };

  mutable std::mutex mutex;
  mutable std::condition_variable cv;
  PerStream streams[2];

  // Records a call's request; the script it runs, or nothing when the stream is not served.
  std::optional<StreamScript> begin_call(ComputeStream stream, std::string request) {
    std::lock_guard lock(mutex);
    PerStream& s = streams[index_of(stream)];
    // k is the zero-based call number, taken before the push. With two scripts, calls 0, 1 and 2
    // run scripts[0], scripts[1] and scripts[1].
    const size_t k = s.requests.size();
    s.requests.push_back(std::move(request));
    // Waiters are woken even when the stream is not served, so wait_for_calls also sees unanswered
    // calls.
    cv.notify_all();
    if (s.scripts.empty()) return std::nullopt;
    // Returns a copy, so a later set_scripts leaves a running call's script unchanged.
    return s.scripts[std::min(k, s.scripts.size() - 1)];
  }

  void end_call(ComputeStream stream) {
    std::lock_guard lock(mutex);
    ++streams[index_of(stream)].finished;
    cv.notify_all();
  }
};

// ---- One call ----

namespace {

// Runs one script. Every gRPC operation is started outside `mutex_`; the step decisions are made
// under it, so a cancellation racing a step finishes the call exactly once.
class ScriptReactor final : public grpc::ServerGenericBidiReactor {
 public:
  // For an unknown path nothing is read, and OnDone skips end_call because stream_ is empty, so
  // such calls count in neither calls() nor finished().
  ScriptReactor(std::shared_ptr<FakeComputeNode::State> state, std::optional<ComputeStream> stream)
      : state_(std::move(state)), stream_(stream) {
    if (!stream_) {
      Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""));
      return;
    }
    StartRead(&request_);
  }

  void OnReadDone(bool ok) override {
    // The call is recorded even when the read failed, with an empty string as its request.
    std::optional<StreamScript> script = state_->begin_call(*stream_, ok ? to_string(request_) : std::string());
    if (!ok) {
      finish(grpc::Status(grpc::StatusCode::INTERNAL, "no request"));
      return;
    }
    if (!script) {
      finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""));
      return;
    }
    {
      std::lock_guard lock(mutex_);
      script_ = std::move(*script);
    }
    next_step();
  }

  // Both completions feed step_done; ok is false when the stream broke or was cancelled.
  void OnSendInitialMetadataDone(bool ok) override { step_done(ok); }
  void OnWriteDone(bool ok) override { step_done(ok); }

  void OnCancel() override {
    bool finish_now = false;
    grpc::Alarm* pending_alarm = nullptr;
    {
      std::lock_guard lock(mutex_);
      cancelled_ = true;
      // With an alarm pending, cancelling it makes its callback run with fired false. With the
      // script held open nothing is in flight, so the call is finished here.
      if (alarm_pending_) {
        pending_alarm = alarms_.back().get();  // its callback finishes the call
      } else if (holding_) {
        finish_now = true;
      }
      // A pending write or headers step finishes the call when it completes.
    }
    if (pending_alarm) pending_alarm->Cancel();
    if (finish_now) finish(grpc::Status::CANCELLED);
  }

  void OnDone() override {
    if (stream_) state_->end_call(*stream_);
    // OnDone is the reactor's last callback, so end_call and the delete come after every other use
    // of this reactor.
    delete this;
  }

 private:
  void step_done(bool ok) {
    if (!ok) {
      finish(grpc::Status::CANCELLED);
      return;
    }
    next_step();
  }

  void next_step() {
    const StreamStep* step = nullptr;
    grpc::Alarm* alarm = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (cancelled_) {
        step = nullptr;
      } else if (next_ == script_.size()) {
        holding_ = true;
        return;
      } else {
        // The pointer stays valid because script_ is not changed after OnReadDone sets it.
        step = &script_[next_++];
        if (step->kind == StreamStep::Kind::delay) {
          // One alarm per delay: an alarm's callback must not set that same alarm again.
          alarms_.push_back(std::make_unique<grpc::Alarm>());
          // Set under the same lock as the push, so OnCancel's alarms_.back() is this alarm.
          alarm_pending_ = true;
          alarm = alarms_.back().get();
        }
      }
    }
    if (step == nullptr) {
      finish(grpc::Status::CANCELLED);
      return;
    }
    switch (step->kind) {
      case StreamStep::Kind::message:
        // outgoing_ must live until OnWriteDone; only one write is in flight, since the next step
        // starts from that callback.
        outgoing_ = to_buffer(step->bytes);
        StartWrite(&outgoing_);
        break;
      case StreamStep::Kind::headers:
        StartSendInitialMetadata();
        break;
      case StreamStep::Kind::delay:
        // fired is false when OnCancel cancelled the alarm; either way the callback clears
        // alarm_pending_ before deciding.
        alarm->Set(std::chrono::system_clock::now() + step->duration, [this](bool fired) {
          bool cancelled;
          {
            std::lock_guard lock(mutex_);
            alarm_pending_ = false;
            cancelled = cancelled_;
          }
          if (!fired || cancelled) {
            finish(grpc::Status::CANCELLED);
          } else {
            next_step();
          }
        });
        break;
      case StreamStep::Kind::finish:
        finish(step->status);
        break;
    }
  }

  void finish(grpc::Status status) {
    {
      std::lock_guard lock(mutex_);
      // Finish may be called only once per reactor; the several paths that reach here (cancel,
      // step failure, alarm, finish step) are reduced to the first.
      if (finishing_) return;
      finishing_ = true;
    }
    Finish(std::move(status));
  }

  std::shared_ptr<FakeComputeNode::State> state_;
  std::optional<ComputeStream> stream_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer outgoing_;

  std::mutex mutex_;
  StreamScript script_;        // set once before the first step
  size_t next_ = 0;            // guarded by mutex_
  bool holding_ = false;       // guarded by mutex_: out of steps, open until cancelled
  bool alarm_pending_ = false; // guarded by mutex_
  bool cancelled_ = false;     // guarded by mutex_
  bool finishing_ = false;     // guarded by mutex_
  std::vector<std::unique_ptr<grpc::Alarm>> alarms_;  // guarded by mutex_
};

}  // namespace

// Creates a fresh, self-deleting reactor for every incoming call, whatever its method.
class FakeComputeNode::Service final : public grpc::CallbackGenericService {
 public:
  explicit Service(std::shared_ptr<State> state) : state_(std::move(state)) {}

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override {
    return new ScriptReactor(state_, stream_of(context->method()));
  }

 private:
  std::shared_ptr<State> state_;
};

// ---- The node ----

FakeComputeNode::FakeComputeNode() : state_(std::make_shared<State>()) {}

FakeComputeNode::~FakeComputeNode() { stop(); }

bool FakeComputeNode::start(int port) {
  // Returns false when already running, leaving the current server in place.
  if (server_) return false;
  auto service = std::make_unique<Service>(state_);
  grpc::ServerBuilder builder;
  int bound = 0;
  // bound receives the port actually bound; it stays 0 when binding failed.
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials(), &bound);
  // gRPC sets SO_REUSEPORT by default, under which a busy port binds "successfully".
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.RegisterCallbackGenericService(service.get());
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  // On failure the service is discarded and server_ stays null, so running() is false and port_
  // keeps its last value.
  if (!server || bound == 0) return false;
  service_ = std::move(service);
  server_ = std::move(server);
  port_ = bound;
  return true;
}

void FakeComputeNode::stop() {
  if (!server_) return;
  // A passed deadline cancels the open calls at once; Shutdown returns when they are done.
  server_->Shutdown(std::chrono::system_clock::now());
  // The server is reset before the service because the server uses the registered service until it
  // is destroyed.
  server_->Wait();
  server_.reset();
  service_.reset();
}

std::string FakeComputeNode::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Applies to calls whose request arrives afterwards; call numbering is not reset, so a new list is
// indexed from the current count.
void FakeComputeNode::set_scripts(ComputeStream stream, std::vector<StreamScript> scripts) {
  std::lock_guard lock(state_->mutex);
  state_->streams[index_of(stream)].scripts = std::move(scripts);
}

int FakeComputeNode::calls(ComputeStream stream) const {
  std::lock_guard lock(state_->mutex);
  return static_cast<int>(state_->streams[index_of(stream)].requests.size());
}

int FakeComputeNode::finished(ComputeStream stream) const {
  std::lock_guard lock(state_->mutex);
  return state_->streams[index_of(stream)].finished;
}

std::vector<std::string> FakeComputeNode::requests(ComputeStream stream) const {
  std::lock_guard lock(state_->mutex);
  return state_->streams[index_of(stream)].requests;
}

bool FakeComputeNode::wait_for_calls(ComputeStream stream, int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  const State::PerStream& s = state_->streams[index_of(stream)];
  // The predicate is checked under the mutex and rechecked on every notify from begin_call; on
  // timeout its last value is returned.
  return state_->cv.wait_for(lock, timeout, [&] { return static_cast<int>(s.requests.size()) >= n; });
}

bool FakeComputeNode::wait_for_finished(ComputeStream stream, int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  const State::PerStream& s = state_->streams[index_of(stream)];
  // Woken by end_call, which runs only from a served stream's OnDone.
  return state_->cv.wait_for(lock, timeout, [&] { return s.finished >= n; });
}

}  // namespace velor_testing

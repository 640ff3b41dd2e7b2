#include "velor_router/dispatch.hpp"

#include "velor_router/byte_buffer.hpp"

#include <array>
#include <atomic>
#include <mutex>
#include <span>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <grpc/grpc.h>
#include <grpcpp/alarm.h>
#include <grpcpp/support/byte_buffer.h>

#include "velor_router/wire.hpp"

namespace velor_router::dispatch {

namespace {

using grpc_service::Answer;
using grpc_service::UpdateStream;

struct MethodEntry {
  std::string_view path;
  Method method;
};

constexpr std::array<MethodEntry, 5> kMethods{{
    {kPlanRoutePath, Method::plan_route},
    {kPlanRouteV2Path, Method::plan_route_v2},
    {kStartNavigationPath, Method::start_navigation},
    {kUpdateWaypointsPath, Method::update_waypoints},
    {kStopNavigationPath, Method::stop_navigation},
}};

// An empty message of the method's request type.
std::unique_ptr<google::protobuf::Message> new_request(Method method) {
  switch (method) {
    case Method::plan_route:
      return std::make_unique<velor_router::VelorEvRouteRequest>();
    case Method::plan_route_v2:
      return std::make_unique<velor_router::PlanRouteRequest>();
    case Method::start_navigation:
      return std::make_unique<velor_router::StartNavigationRequest>();
    case Method::update_waypoints:
      return std::make_unique<velor_router::UpdateWaypointsRequest>();
    case Method::stop_navigation:
      return std::make_unique<velor_router::StopNavigationRequest>();
  }
  return nullptr;
}

// Decodes one received message into `out`: the size limit first, then the strict decode.
grpc::Status decode_message(const grpc::ByteBuffer& buffer, google::protobuf::Message& out) {
  const size_t length = buffer.Valid() ? buffer.Length() : 0;
  if (length > kMaxRequestMessageBytes) return {grpc::StatusCode::OUT_OF_RANGE, message_too_large(length)};
  grpc::Slice slice;
  if (length > 0 && !buffer.DumpToSingleSlice(&slice).ok()) {
    return {grpc::StatusCode::INTERNAL, "request message could not be read"};
  }
  const zephrun_routing::Status decoded = wire::decode_into(std::span(slice.begin(), slice.size()), out);
  if (!decoded) return {grpc::StatusCode::INTERNAL, decoded.error().alternate()};
  return grpc::Status::OK;
}

class CallReactor;

// What a call shares with its session's ready callback, which may run on the session's thread at
// any time, also after the call is gone. Every decision that leads to a gRPC operation is taken
// under `mutex`, the operation is started after it is released: the call finishes exactly once,
// nothing is started after the finish, and `call` is used only while the finish has not been
// started (until then gRPC keeps the call alive).
struct CallState {
  explicit CallState(CallReactor* c) : call(c) {}

  CallReactor* const call;
  std::mutex mutex;
  UpdateStream stream;      // guarded by mutex
  bool streaming = false;   // guarded by mutex
  bool writing = false;     // guarded by mutex: a write is outstanding
  bool finishing = false;   // guarded by mutex: the finish was started
  bool cancelled = false;   // guarded by mutex
  grpc::ByteBuffer outgoing;  // the message being written; written only while no write is outstanding
  // Set once the call is cancelled; the planning job polls it without the mutex.
  std::atomic<bool> gone{false};
};

// Cancels `call` with the body time-out's status when the alarm fires (ok), and lets go of the
// reference to the call taken for it in either case. The call itself may be over by then.
void arm_body_timeout(grpc::Alarm& alarm, grpc_call* call, std::chrono::milliseconds timeout) {
  grpc_call_ref(call);
  alarm.Set(std::chrono::system_clock::now() + timeout, [call, timeout](bool fired) {
    if (fired) {
      const std::string text = request_body_timed_out(timeout);
      grpc_call_cancel_with_status(call, GRPC_STATUS_CANCELLED, text.c_str(), nullptr);
    }
    grpc_call_unref(call);
  });
}

// One call, from its first read to its answer.
class CallReactor final : public grpc::ServerGenericBidiReactor {
 public:
  CallReactor(VelorEvRoutingServiceServer& server, grpc::GenericCallbackServerContext* context,
              std::optional<Method> method)
      : server_(server), service_(server.shared_service()), context_(context), method_(method) {
    if (!method_) {
      finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""));
      return;
    }
    request_ = new_request(*method_);
    arm_body_timeout(body_alarm_, context_->c_call(), server.options().request_body_timeout);
    StartRead(&incoming_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      body_ended();
      return;
    }
    // The first message is the request; later ones are decoded and dropped.
    if (received_ > 0 && !dropped_) dropped_.reset(request_->New());
    const grpc::Status decoded = decode_message(incoming_, received_ == 0 ? *request_ : *dropped_);
    incoming_.Clear();
    if (!decoded.ok()) {
      finish(decoded);
      return;
    }
    ++received_;
    StartRead(&incoming_);
  }

  void OnWriteDone(bool ok) override {
    {
      std::lock_guard lock(state_->mutex);
      state_->writing = false;
      if (!ok) state_->cancelled = true;  // the client is gone
    }
    pump(state_);
  }

  void OnCancel() override {
    state_->gone = true;
    bool finish_now = false;
    {
      std::lock_guard lock(state_->mutex);
      state_->cancelled = true;
      // Before the stream, the pending read or the operation finishes the call; while streaming,
      // an outstanding write does.
      if (state_->streaming) {
        state_->stream.close();
        if (!state_->writing && !state_->finishing) finish_now = state_->finishing = true;
      }
    }
    if (finish_now) Finish(grpc::Status::CANCELLED);
  }

  void OnDone() override {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->streaming) {
        // Lets go of the session's queue: the session ends at its next send.
        state_->stream.set_on_ready({});
        state_->stream.close();
        state_->stream = UpdateStream{};
      }
    }
    delete this;
  }

  // Starts the next write of the stream, or its finish, when nothing is outstanding.
  static void pump(const std::shared_ptr<CallState>& state) {
    enum class Action { none, write, finish } action = Action::none;
    grpc::Status status;
    {
      std::lock_guard lock(state->mutex);
      if (!state->streaming || state->writing || state->finishing) return;
      if (state->cancelled) {
        state->stream.close();
        status = grpc::Status::CANCELLED;
        action = Action::finish;
      } else {
        UpdateStream::Item item;
        switch (state->stream.try_next(item)) {
          case UpdateStream::Next::empty:
            return;
          case UpdateStream::Next::ended:
            action = Action::finish;
            break;
          case UpdateStream::Next::item:
            if (auto* update = std::get_if<velor_router::NavigationUpdate>(&item)) {
              state->outgoing = byte_buffer::from_bytes(wire::encode(*update));
              action = Action::write;
            } else {
              status = std::get<grpc::Status>(std::move(item));
              action = Action::finish;
            }
            break;
        }
      }
      if (action == Action::write) state->writing = true;
      if (action == Action::finish) state->finishing = true;
    }
    if (action == Action::write) state->call->StartWrite(&state->outgoing);
    if (action == Action::finish) state->call->Finish(std::move(status));
  }

 private:
  // The client has ended the request body (or the call is gone).
  void body_ended() {
    body_alarm_.Cancel();
    if (context_->IsCancelled()) {
      finish(grpc::Status::CANCELLED);
      return;
    }
    if (received_ == 0) {
      finish(grpc::Status(grpc::StatusCode::INTERNAL, std::string(kMissingRequestMessage)));
      return;
    }
    run_operation();
  }

  void run_operation() {
    grpc_service::VelorRouterGrpc& service = *service_;
    const DispatchOptions& options = server_.options();
    switch (*method_) {
      case Method::plan_route:
        server_.workers().post([this, &options] {
          if (state_->gone) return finish(grpc::Status::CANCELLED);
          const auto& request = static_cast<const velor_router::VelorEvRouteRequest&>(*request_);
          const zephrun_routing::CancelToken cancel(state_->gone);
          answer(grpc_service::plan_route(*service_, request, options.now_ms(), cancel));
        });
        return;
      case Method::plan_route_v2:
        server_.workers().post([this] {
          if (state_->gone) return finish(grpc::Status::CANCELLED);
          const auto& request = static_cast<const velor_router::PlanRouteRequest&>(*request_);
          const zephrun_routing::CancelToken cancel(state_->gone);
          answer(grpc_service::plan_route_v2(*service_, request, cancel));
        });
        return;
      case Method::update_waypoints:
        answer(grpc_service::update_waypoints(service,
                                              static_cast<const velor_router::UpdateWaypointsRequest&>(*request_)));
        return;
      case Method::stop_navigation:
        answer(grpc_service::stop_navigation(service, options.sessions,
                                             static_cast<const velor_router::StopNavigationRequest&>(*request_)));
        return;
      case Method::start_navigation: {
        auto& request = static_cast<velor_router::StartNavigationRequest&>(*request_);
        Answer<UpdateStream> started = grpc_service::start_navigation(service, options.sessions, std::move(request));
        if (auto* status = std::get_if<grpc::Status>(&started)) {
          finish(*status);
        } else {
          begin_stream(std::move(std::get<UpdateStream>(started)));
        }
        return;
      }
    }
  }

  // A unary answer: one message and status OK, or a status alone. Nothing touches the call after
  // the finish is started (gRPC may delete it at once).
  template <class Response>
  void answer(Answer<Response> result) {
    if (auto* status = std::get_if<grpc::Status>(&result)) {
      finish(*status);
      return;
    }
    {
      std::lock_guard lock(state_->mutex);
      if (state_->finishing) return;
      state_->finishing = true;
      state_->outgoing = byte_buffer::from_bytes(wire::encode(std::get<Response>(result)));
    }
    StartWriteAndFinish(&state_->outgoing, grpc::WriteOptions(), grpc::Status::OK);
  }

  void finish(grpc::Status status) {
    body_alarm_.Cancel();
    {
      std::lock_guard lock(state_->mutex);
      if (state_->finishing) return;
      state_->finishing = true;
    }
    Finish(std::move(status));
  }

  void begin_stream(UpdateStream stream) {
    {
      std::lock_guard lock(state_->mutex);
      state_->stream = std::move(stream);
      state_->streaming = true;
      std::weak_ptr<CallState> weak = state_;
      state_->stream.set_on_ready([weak] {
        if (auto state = weak.lock()) pump(state);
      });
    }
    pump(state_);  // what the session queued before the callback was in place
  }

  VelorEvRoutingServiceServer& server_;
  const std::shared_ptr<grpc_service::VelorRouterGrpc> service_;  // held for the call's lifetime
  grpc::GenericCallbackServerContext* const context_;
  const std::optional<Method> method_;

  std::unique_ptr<google::protobuf::Message> request_;
  std::unique_ptr<google::protobuf::Message> dropped_;  // decode target of the messages after the first
  size_t received_ = 0;
  grpc::ByteBuffer incoming_;
  grpc::Alarm body_alarm_;  // until the request body has ended
  const std::shared_ptr<CallState> state_ = std::make_shared<CallState>(this);
};

}  // namespace

std::string message_too_large(size_t length) {
  return fmt::format("Error, message length too large: found {} bytes, the limit is: {} bytes", length,
                     kMaxRequestMessageBytes);
}

std::string request_body_timed_out(std::chrono::milliseconds timeout) {
  return fmt::format("request body not complete within {} ms", timeout.count());
}

std::optional<Method> method_of_path(std::string_view path) {
  path = path.substr(0, path.find('?'));
  for (const MethodEntry& entry : kMethods) {
    if (entry.path == path) return entry.method;
  }
  return std::nullopt;
}

VelorEvRoutingServiceServer::VelorEvRoutingServiceServer(std::shared_ptr<grpc_service::VelorRouterGrpc> service,
                                                         DispatchOptions options)
    : service_(std::move(service)), options_(std::move(options)), workers_(options_.worker_threads) {}

VelorEvRoutingServiceServer::~VelorEvRoutingServiceServer() = default;

grpc::ServerGenericBidiReactor* VelorEvRoutingServiceServer::CreateReactor(grpc::GenericCallbackServerContext* context) {
  return new CallReactor(*this, context, method_of_path(context->method()));
}

}  // namespace velor_router::dispatch

#pragma once
// A fake vehicle compute node: a real gRPC server on 127.0.0.1 serving navigation.GpsService/StreamGps
// and navigation.VehicleTelemetryService/StreamVehicleTelemetry from scripts.
//
// Each call of a stream runs one script: a list of steps (send a message, send raw bytes as a
// message, send the response headers, wait, close with OK, fail with a status). A script that runs
// out of steps keeps the stream open until the client cancels it or the node stops. A stream
// without scripts is not served: its calls are answered UNIMPLEMENTED, as gRPC answers an unknown
// method. The node records every request and counts calls; tests wait for those counts instead of
// sleeping. It can stop and start again on the same port.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/message.h>
#include <grpcpp/server.h>
#include <grpcpp/support/status.h>

namespace velor_testing {

enum class ComputeStream { gps, vehicle_telemetry };

struct StreamStep {
  enum class Kind { message, headers, delay, finish };

  // The message's encoding, sent as one message.
  static StreamStep send(const google::protobuf::Message& message);
  // Any bytes as one message (to send what does not decode).
  static StreamStep send_raw(std::string bytes);
  // The response headers alone (otherwise they go with the first message or the status).
  static StreamStep send_headers();
  static StreamStep wait(std::chrono::milliseconds duration);
  // Ends the stream with status OK.
  static StreamStep close();
  static StreamStep fail(grpc::StatusCode code, std::string message);

  Kind kind = Kind::finish;
  std::string bytes;                    // message
  std::chrono::milliseconds duration{}; // delay
  grpc::Status status;                  // finish
};

using StreamScript = std::vector<StreamStep>;

class FakeComputeNode {
 public:
  FakeComputeNode();
  ~FakeComputeNode();
  FakeComputeNode(const FakeComputeNode&) = delete;
  FakeComputeNode& operator=(const FakeComputeNode&) = delete;

  // Serves on 127.0.0.1:port, any free port when 0; start(port()) after stop() comes back on the
  // same port. False when the port cannot be bound (SO_REUSEPORT is off, so a busy port fails).
  bool start(int port = 0);
  // Cancels the open streams, waits until their calls are done and closes the port.
  void stop();
  bool running() const { return server_ != nullptr; }
  // The bound port of the last start.
  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string url() const;

  // Call k of the stream (counted over the node's whole life, restarts included) runs
  // scripts[min(k, size - 1)]; an empty list: the stream is not served.
  void set_scripts(ComputeStream stream, std::vector<StreamScript> scripts);

  // Calls whose request arrived.
  int calls(ComputeStream stream) const;
  // Calls that are over (finished by the script, cancelled or failed).
  int finished(ComputeStream stream) const;
  // The request bytes of each call, in call order.
  std::vector<std::string> requests(ComputeStream stream) const;

  // True once calls(stream) >= n; false after the timeout.
  bool wait_for_calls(ComputeStream stream, int n,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool wait_for_finished(ComputeStream stream, int n,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  struct State;

 private:
  class Service;

  std::shared_ptr<State> state_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

}  // namespace velor_testing

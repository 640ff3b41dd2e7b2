// The request operations as the dispatch runs them, on a small map: the first input byte picks the
// method, the rest is the request message. It is decoded strictly; what decodes runs through the
// operation, and the answer is either a status or a response that encodes to a valid message of
// its type with only finite numbers in a successful answer. StartNavigation is left out (it starts a
// session thread per call).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>

#include "fuzz_support.hpp"
#include "seed_graph.hpp"
#include "velor_router/grpc_service.hpp"
#include "velor_router/request_methods.hpp"
#include "velor_router/spine.hpp"
#include "velor_router/telemetry_sub.hpp"
#include "velor_router/watch.hpp"
#include "velor_router/wire.hpp"
#include "zephrun_routing/config.hpp"
#include "zephrun_routing/profile.hpp"

namespace {

namespace gs = velor_router::grpc_service;
namespace wire = velor_router::wire;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// The clock of every PlanRoute precheck (the seeds' fix and snapshot times are just before it).
constexpr int64_t kNowMs = 1700000000000;

// Two chargers near the seed graph's middle row, one by object and one by array.
constexpr const char* kChargers = R"([
  {"id": 1, "source": "osm", "lat": 47.001, "lon": 9.501, "power_kw": 150.0,
   "connector_offers": [{"plug": "ccs", "count": 2, "power_kw": 150.0}], "is_fast_ac": false,
   "is_fast_dc": true, "nearest_node_id": 4},
  [2, "osm", 47.002, 9.5, 22.0, [["type2", 1, 22.0]], 22.0, null, null, null, "type2", true, false, 6,
   null, null, null]
])";

std::shared_ptr<gs::VelorRouterGrpc>* service = nullptr;
const gs::SessionLauncher* sessions = nullptr;

[[noreturn]] void fail(const Message& message, const char* what) {
  std::fprintf(stderr, "%s: %s\n", message.GetDescriptor()->full_name().c_str(), what);
  __builtin_trap();
}

template <class Response>
void check_answer(gs::Answer<Response> answer) {
  if (std::holds_alternative<grpc::Status>(answer)) return;
  Response& response = std::get<Response>(answer);
  const std::string bytes = wire::encode(response);
  if (!wire::decode<Response>(bytes)) fail(response, "the response does not decode");
  if constexpr (requires { response.success(); }) {
    if (const FieldDescriptor* bad = response.success() ? wire::first_non_finite_field(response) : nullptr) {
      std::fprintf(stderr, "%s\n", response.DebugString().c_str());
      std::fprintf(stderr, "%s: ", bad->full_name().c_str());
      fail(response, "a number that is not finite in a successful answer");
    }
  }
}

template <class Request>
std::optional<Request> decoded(std::span<const uint8_t> bytes) {
  auto request = wire::decode<Request>(bytes);
  if (!request) return std::nullopt;
  return std::move(request).value();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velor_fuzz::quiet_logs();
  static const velor_fuzz::ScratchFile graph_file("methods-graph.bin");
  static const velor_fuzz::ScratchFile overlay_file("methods-overlay.bin");
  static const velor_fuzz::ScratchFile charger_file("methods-chargers.json");
  const auto graph = zephrun_routing::graph::build_graph(velor_fuzz::seed_graph());
  const auto overlay = spine_overlay::overlay::build_overlay(velor_fuzz::seed_overlay(graph.node_count, graph.edge_count));
  graph_file.write(graph.bytes.data(), graph.bytes.size());
  overlay_file.write(overlay.bytes.data(), overlay.bytes.size());
  charger_file.write(reinterpret_cast<const uint8_t*>(kChargers), std::char_traits<char>::length(kChargers));
  auto context =
      velor_router::spine::SpineRoutingContext::load_with_chargers(graph_file.path(), overlay_file.path(), charger_file.path());
  if (!context) {
    std::fprintf(stderr, "%s\n", context.error().display().c_str());
    std::abort();
  }
  const zephrun_routing::config::EvConfig car{};
  auto telemetry = velor_router::watch::channel(velor_router::telemetry_sub::VehicleSnapshot{});
  service = new std::shared_ptr<gs::VelorRouterGrpc>(gs::VelorRouterGrpc::spine_only(
      std::make_shared<const velor_router::spine::SpineRoutingContext>(std::move(context).value()),
      gs::TelemetryFreshness{120000, 300000, true},
      std::make_shared<const zephrun_routing::profile::RoutingProfile>(zephrun_routing::profile::EvProfile::from_config(car)),
      velor_router::telemetry_sub::TelemetryHandle(std::move(telemetry.second)), gs::vehicle_charge_info_from(car), 0.0));
  sessions = new gs::SessionLauncher(gs::default_session_launcher());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> bytes(data + 1, size - 1);
  gs::VelorRouterGrpc& s = **service;
  switch (data[0] % 4) {
    case 0:
      if (auto r = decoded<velor_router::VelorEvRouteRequest>(bytes)) check_answer(gs::plan_route(s, *r, kNowMs));
      break;
    case 1:
      if (auto r = decoded<velor_router::PlanRouteRequest>(bytes)) check_answer(gs::plan_route_v2(s, *r));
      break;
    case 2:
      if (auto r = decoded<velor_router::UpdateWaypointsRequest>(bytes)) check_answer(gs::update_waypoints(s, *r));
      break;
    default:
      if (auto r = decoded<velor_router::StopNavigationRequest>(bytes)) check_answer(gs::stop_navigation(s, *sessions, *r));
      break;
  }
  return 0;
}

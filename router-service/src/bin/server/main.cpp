// velor-router-server: start-up in its fixed order, then serving until the process is ended.
// Status 0 after help, 2 for a rejected command line (both from Cli::parse), 1 with the error
// report on standard error when a later step fails.

#include <cstdio>
#include <memory>
#include <utility>

#include "server/cli.hpp"
#include "server/startup.hpp"
#include "velor_router/grpc_service.hpp"
#include "velor_router/server.hpp"
#include "velor_router/spine.hpp"
#include "velor_router/telemetry_sub.hpp"
#include "zephrun_routing/error.hpp"

namespace velor_router_server {
namespace {

using zephrun_routing::Status;

Status run(const Cli& cli) {
  const velor_router::grpc_service::TelemetryFreshness freshness = freshness_from(cli);
  auto cost = build_cost_setup(cli);
  if (!cost) return std::move(cost).error();

  const std::optional<std::string> charger_path = checked_charger_path(cli.charger_overlay);
  auto spine_paths = required_spine_paths(cli);
  if (!spine_paths) return std::move(spine_paths).error();

  auto loaded = velor_router::spine::SpineRoutingContext::load_with_chargers(spine_paths->graph, spine_paths->overlay,
                                                                            charger_path);
  if (!loaded) return std::move(loaded).error();
  auto spine = std::make_shared<const velor_router::spine::SpineRoutingContext>(std::move(loaded).value());

  velor_router::telemetry_sub::TelemetryHandle telemetry =
      velor_router::telemetry_sub::start_telemetry_subscriber(cli.compute_node);
  log_telemetry_started(cli.compute_node);

  auto service = velor_router::grpc_service::VelorRouterGrpc::spine_only(
      std::move(spine), freshness, std::move(cost->profile), std::move(telemetry), std::move(cost->vehicle_charge_info),
      cli.spine_min_trip_km);

  auto addr = parse_socket_address(cli.listen);
  if (!addr) return std::move(addr).error();
  log_listening(*addr);

  return velor_router::server::serve(std::move(service), addr->display());
}

}  // namespace
}  // namespace velor_router_server

int main(int argc, char** argv) {
  // gRPC's callback API brings its own threads; start-up itself runs on this thread.
  velor_router_server::install_logging();
  const velor_router_server::Cli cli = velor_router_server::Cli::parse(argc, argv);
  const zephrun_routing::Status status = velor_router_server::run(cli);
  if (!status) {
    std::fflush(stdout);
    std::fputs(status.error().report().c_str(), stderr);
    return 1;
  }
  return 0;
}

// velor-router-server: start-up in its fixed order, then serving until the process is ended.
// Status 0 after help, 2 for a rejected command line (both from Cli::parse), 1 with the error
// report on standard error when a later step fails.

#include <cstdio>
#include <memory>
#include <utility>

#include "server/cli.hpp"
#include "server/startup.hpp"
#include "velor_router/spine.hpp"
#include "velor_router/telemetry_sub.hpp"
#include "zephrun_routing/error.hpp"

namespace velor_router_server {
namespace {

using zephrun_routing::Error;
using zephrun_routing::Status;

// TODO(vehicle files): use velor_router::vehicle_config::load_ev_config_yaml / load_ev_config_named
// once their implementation is in the library.
VehicleLoaders vehicle_loaders() {
  auto unavailable = [](const std::filesystem::path& path) -> zephrun_routing::Result<zephrun_routing::config::EvConfig> {
    return Error("vehicle configuration files cannot be read by this build").context("read vehicle YAML " +
                                                                                       path.native());
  };
  return VehicleLoaders{unavailable, [unavailable](const std::filesystem::path& dir, std::string_view name) {
                          return unavailable(dir / "vehicles" / (std::string(name) + ".yaml"));
                        }};
}

Status run(const Cli& cli) {
  auto cost = build_cost_setup(cli, vehicle_loaders());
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

  // TODO(service object): build VelorRouterGrpc::spine_only from `spine`, the freshness limits of
  // the command line, `cost`, `telemetry` and --spine-min-trip-km once it is in the library.
  (void)telemetry;

  auto addr = parse_socket_address(cli.listen);
  if (!addr) return std::move(addr).error();
  log_listening(*addr);

  // TODO(dispatch): register the service and serve on `addr` until the process is ended.
  return Error("this build cannot serve: the gRPC service is not built in yet");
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

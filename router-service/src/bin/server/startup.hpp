#pragma once
// Start-up steps of velor-router-server: logging, the cost profile and vehicle charging data from
// the vehicle options, the freshness limits, the charger file check, the spine file check, the
// listen address and the start-up log events (target velor_router_server). main.cpp runs them in
// order.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/cli.hpp"
#include "velor_router/grpc_service.hpp"
#include "zephrun_routing/config.hpp"
#include "zephrun_routing/error.hpp"
#include "zephrun_routing/profile.hpp"

namespace velor_router_server {

inline constexpr std::string_view kLogTarget = "velor_router_server";

// Applies the logging environment (SPDLOG_LEVEL, NO_COLOR) and routes gRPC's own log lines
// (target "grpc") into the same output.
void install_logging();
void route_grpc_logs();

// ---- Cost profile ----------------------------------------------------------------------------

// Reading vehicle files: the YAML file of --vehicle-yaml, or <dir>/vehicles/<name>.yaml.
struct VehicleLoaders {
  std::function<zephrun_routing::Result<zephrun_routing::config::EvConfig>(const std::filesystem::path& path)> yaml;
  std::function<zephrun_routing::Result<zephrun_routing::config::EvConfig>(const std::filesystem::path& config_dir,
                                                                          std::string_view vehicle_name)>
      named;

  // load_ev_config_yaml and load_ev_config_named of the vehicle_config module.
  static VehicleLoaders files();
};

struct CostSetup {
  std::shared_ptr<const zephrun_routing::profile::RoutingProfile> profile;
  // From the same EvConfig as the EV profile; absent with --distance-only.
  std::optional<velor_router::grpc_service::VehicleChargeInfo> vehicle_charge_info;
};

// With --distance-only the shortest-distance car profile, and no file is read. Otherwise the EV
// profile of --vehicle-yaml, else of --vehicle-name under --config-dir, else of the built-in
// EvConfig, and the vehicle charging data of that EvConfig. A loading error is returned as the
// loader gave it.
zephrun_routing::Result<CostSetup> build_cost_setup(const Cli& cli,
                                                    const VehicleLoaders& loaders = VehicleLoaders::files());

// The PlanRoute freshness limits: the GPS limit always; with --allow-missing-can no CAN limit and
// no CAN requirement.
velor_router::grpc_service::TelemetryFreshness freshness_from(const Cli& cli);

// ---- Input files -----------------------------------------------------------------------------

// The charger file to load: none when the option is absent or empty; none, after a WARN event,
// when the path cannot be stat()ed (following symbolic links); else the path unchanged (a
// directory counts as existing, its loading fails later).
std::optional<std::string> checked_charger_path(const std::optional<std::filesystem::path>& charger_overlay);

struct SpinePaths {
  std::string graph;
  std::string overlay;
};
// Both spine files, or "--spine-global-graph and --spine-overlay are required".
zephrun_routing::Result<SpinePaths> required_spine_paths(const Cli& cli);

// ---- Listen address --------------------------------------------------------------------------

// An IP socket address: an IPv4 or IPv6 address and a port.
struct SocketAddress {
  bool v6 = false;
  std::array<uint8_t, 16> ip{};  // network order; IPv4 uses the first four bytes
  uint16_t port = 0;

  // "0.0.0.0:50052", "[::]:50052": IPv6 in its shortest form (RFC 5952), an IPv4-mapped
  // address as "::ffff:a.b.c.d". gRPC takes this form as a listen address.
  std::string display() const;
  bool operator==(const SocketAddress&) const = default;
};

// Only "a.b.c.d:port" and "[ipv6]:port"; no host names, no zone ids. Octets are decimal without
// leading zeros, IPv6 groups 1 to 4 hex digits, "::" stands for at least one zero group and a
// dotted IPv4 may end an IPv6 address; the port is decimal up to 65535. Error: "invalid socket
// address syntax".
zephrun_routing::Result<SocketAddress> parse_socket_address(std::string_view text);

// ---- Start-up log events ---------------------------------------------------------------------

void log_telemetry_started(std::string_view compute_node);
void log_listening(const SocketAddress& addr);

}  // namespace velor_router_server

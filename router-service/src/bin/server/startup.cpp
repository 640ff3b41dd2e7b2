/*
 * Carries out the start-up steps that main.cpp calls: it routes gRPC's log callback into a spdlog
 * logger, builds the cost profile and charging data through loaders that can be swapped, sets the
 * freshness limits, checks the charger and spine files, and parses and prints the listen address.
 * The address parser reads text into a SocketAddress byte array in network order, and display()
 * turns that array back into the text passed to gRPC. Failures come back as Result errors; only
 * the charger check logs a warning and carries on.
 */
#include "server/startup.hpp"

#include <grpc/support/log.h>
#include <sys/stat.h>

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "velor_router/vehicle_config.hpp"
#include "zephrun_routing/log.hpp"

namespace velor_router_server {

using zephrun_routing::Error;
using zephrun_routing::Result;
using zephrun_routing::config::EvConfig;
using zephrun_routing::profile::CarProfile;
using zephrun_routing::profile::EvProfile;
using zephrun_routing::profile::RoutingProfile;

namespace {

spdlog::logger& logger() {
  // Looked up once, on the first call; later calls reuse the same logger reference.
  static spdlog::logger& l = zephrun_routing::log::get(kLogTarget);
  return l;
}

// Called on gRPC's own threads; gRPC filters by GRPC_VERBOSITY (default: errors only) first.
void grpc_log_line(gpr_log_func_args* args) {
  static spdlog::logger& grpc = zephrun_routing::log::get("grpc");
  // Any severity other than debug or info, such as GPR_LOG_SEVERITY_ERROR, is logged at err.
  spdlog::level::level_enum level = spdlog::level::err;
  if (args->severity == GPR_LOG_SEVERITY_DEBUG) level = spdlog::level::debug;
  if (args->severity == GPR_LOG_SEVERITY_INFO) level = spdlog::level::info;
  grpc.log(level, "{}", args->message);
}

}  // namespace

void install_logging() {
  zephrun_routing::log::configure_from_env();
  route_grpc_logs();
}

void route_grpc_logs() { gpr_set_log_function(&grpc_log_line); }

// ---- Cost profile ----------------------------------------------------------------------------

VehicleLoaders VehicleLoaders::files() {
  return VehicleLoaders{&velor_router::vehicle_config::load_ev_config_yaml,
                        &velor_router::vehicle_config::load_ev_config_named};
}

Result<CostSetup> build_cost_setup(const Cli& cli, const VehicleLoaders& loaders) {
  // Returns before any loader runs, so no vehicle file is read and the charge info is absent.
  if (cli.distance_only) {
    return CostSetup{std::make_shared<const RoutingProfile>(CarProfile::car_short()), std::nullopt};
  }
  // Starts from a default-built EvConfig, so with neither option the built-in vehicle is used;
  // --vehicle-yaml wins when both options are given.
  Result<EvConfig> config = EvConfig{};
  if (cli.vehicle_yaml) {
    config = loaders.yaml(*cli.vehicle_yaml);
  } else if (cli.vehicle_name) {
    config = loaders.named(cli.config_dir, *cli.vehicle_name);
  }
  if (!config) return std::move(config).error();
  auto profile = std::make_shared<const RoutingProfile>(EvProfile::from_config(*config));
  // The config is moved out only after the profile has been built from it, so both parts come from
  // the same EvConfig.
  return CostSetup{std::move(profile), velor_router::grpc_service::vehicle_charge_info_from(std::move(config).value())};
}

velor_router::grpc_service::TelemetryFreshness freshness_from(const Cli& cli) {
  velor_router::grpc_service::TelemetryFreshness f;
  f.gps_max_age_ms = cli.gps_max_age_ms;
  // With --allow-missing-can the CAN limit keeps the default that TelemetryFreshness gives it.
  if (!cli.allow_missing_can) f.can_max_age_ms = cli.can_max_age_ms;
  f.require_can = !cli.allow_missing_can;
  return f;
}

// ---- Input files -----------------------------------------------------------------------------

std::optional<std::string> checked_charger_path(const std::optional<std::filesystem::path>& charger_overlay) {
  if (!charger_overlay || charger_overlay->empty()) return std::nullopt;
  const std::string& path = charger_overlay->native();
  struct stat st;
  // Any stat() failure counts as missing, not only a nonexistent file.
  if (::stat(path.c_str(), &st) != 0) {
    logger().warn(zephrun_routing::log::with_fields(
        "charger overlay path set but file missing; continuing without charger stops", {{"path", path}}));
    return std::nullopt;
  }
  return path;
}

Result<SpinePaths> required_spine_paths(const Cli& cli) {
  if (!cli.spine_global_graph || !cli.spine_overlay) {
    return Error("--spine-global-graph and --spine-overlay are required");
  }
  return SpinePaths{cli.spine_global_graph->native(), cli.spine_overlay->native()};
}

// ---- Listen address --------------------------------------------------------------------------

namespace {

bool is_dec(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four decimal octets; "0" but not "01".
bool parse_ipv4(std::string_view s, uint8_t* out) {
  for (int k = 0; k < 4; ++k) {
    if (k > 0) {
      if (s.empty() || s.front() != '.') return false;
      s.remove_prefix(1);
    }
    size_t n = 0;
    unsigned v = 0;
    while (n < s.size() && is_dec(s[n]) && n < 4) v = v * 10 + static_cast<unsigned>(s[n++] - '0');
    // Examples: "1234" fails on n > 3, "256" on v > 255, "01" on its leading zero; "0" passes.
    if (n == 0 || n > 3 || v > 255 || (n > 1 && s.front() == '0')) return false;
    out[k] = static_cast<uint8_t>(v);
    s.remove_prefix(n);
  }
  return s.empty();
}

// Colon-separated groups of 1 to 4 hex digits, the last of which may be a dotted IPv4 address
// (two groups) when `ipv4_tail`. Empty text: no groups.
bool parse_groups(std::string_view s, bool ipv4_tail, std::vector<uint16_t>& out) {
  // An empty half of a "::" split, as in "::1", adds no groups.
  if (s.empty()) return true;
  while (true) {
    const size_t colon = s.find(':');
    const std::string_view part = s.substr(0, colon);
    if (colon == std::string_view::npos && ipv4_tail && part.find('.') != std::string_view::npos) {
      uint8_t b[4];
      if (!parse_ipv4(part, b)) return false;
      out.push_back(static_cast<uint16_t>(b[0] << 8 | b[1]));
      out.push_back(static_cast<uint16_t>(b[2] << 8 | b[3]));
      return true;
    }
    // An empty part comes from a stray colon, e.g. the ":" left after splitting ":::".
    if (part.empty() || part.size() > 4) return false;
    unsigned v = 0;
    for (char c : part) {
      const int h = hex_value(c);
      if (h < 0) return false;
      v = v * 16 + static_cast<unsigned>(h);
    }
    out.push_back(static_cast<uint16_t>(v));
    if (colon == std::string_view::npos) return true;
    s.remove_prefix(colon + 1);
  }
}

bool parse_ipv6(std::string_view s, uint8_t* out) {
  std::vector<uint16_t> head;
  std::vector<uint16_t> tail;
  // Only the first "::" splits the text; a second "::" leaves an empty part in the tail, which
  // parse_groups rejects.
  const size_t gap = s.find("::");
  if (gap == std::string_view::npos) {
    if (!parse_groups(s, true, head) || head.size() != 8) return false;
  } else {
    if (!parse_groups(s.substr(0, gap), false, head) || !parse_groups(s.substr(gap + 2), true, tail)) return false;
    // "1:2:3:4:5:6:7::" gives seven groups and is accepted; eight groups plus "::" are rejected.
    if (head.size() + tail.size() > 7) return false;  // "::" stands for at least one group
  }
  std::array<uint16_t, 8> groups{};
  std::copy(head.begin(), head.end(), groups.begin());
  // The tail is right-aligned and the gap is left as zeros: "fe80::1" gives fe80,0,0,0,0,0,0,1.
  std::copy(tail.begin(), tail.end(), groups.end() - static_cast<std::ptrdiff_t>(tail.size()));
  for (size_t k = 0; k < 8; ++k) {
    out[2 * k] = static_cast<uint8_t>(groups[k] >> 8);
    out[2 * k + 1] = static_cast<uint8_t>(groups[k] & 0xff);
  }
  return true;
}

// Decimal, leading zeros allowed, up to 65535.
bool parse_port(std::string_view s, uint16_t& port) {
  if (s.empty()) return false;
  unsigned v = 0;
  for (char c : s) {
    if (!is_dec(c)) return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so leading zeros of any length pass and "65536" fails on its last
    // digit.
    if (v > 65535) return false;
  }
  port = static_cast<uint16_t>(v);
  return true;
}

std::string ipv6_text(const std::array<uint8_t, 16>& ip) {
  std::array<uint16_t, 8> g{};
  for (size_t k = 0; k < 8; ++k) g[k] = static_cast<uint16_t>(ip[2 * k] << 8 | ip[2 * k + 1]);
  // Five zero groups followed by ffff mark an IPv4-mapped address, which is printed with a dotted
  // tail.
  if (g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xffff) {
    return fmt::format("::ffff:{}.{}.{}.{}", ip[12], ip[13], ip[14], ip[15]);
  }
  // The first longest run of two or more zero groups becomes "::".
  size_t best_at = 8;
  // Because best_len starts at 1, only runs of two or more zero groups qualify, and the strict >
  // keeps the first of equal runs: 1:0:0:2:0:0:3:4 prints as "1::2:0:0:3:4".
  size_t best_len = 1;
  for (size_t k = 0; k < 8;) {
    size_t n = 0;
    while (k + n < 8 && g[k + n] == 0) ++n;
    if (n > best_len) best_at = k, best_len = n;
    // Skips past a whole zero run, or one non-zero group.
    k += n == 0 ? 1 : n;
  }
  std::string out;
  for (size_t k = 0; k < 8; ++k) {
    if (k == best_at) {
      out += "::";
      k += best_len - 1;
      continue;
    }
    // No separator is added at the start or straight after "::"; all zeros gives "::".
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", g[k]);
  }
  return out;
}

}  // namespace

std::string SocketAddress::display() const {
  if (v6) return fmt::format("[{}]:{}", ipv6_text(ip), port);
  return fmt::format("{}.{}.{}.{}:{}", ip[0], ip[1], ip[2], ip[3], port);
}

Result<SocketAddress> parse_socket_address(std::string_view text) {
  SocketAddress addr;
  bool ok = false;
  // A leading '[' selects IPv6, and "]:" is required, so "[::1]" without a port fails.
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find("]:");
    addr.v6 = true;
    ok = close != std::string_view::npos && parse_ipv6(text.substr(1, close - 1), addr.ip.data()) &&
         parse_port(text.substr(close + 2), addr.port);
  } else {
    // Splits at the first colon, so unbracketed IPv6 text fails inside parse_ipv4.
    const size_t colon = text.find(':');
    ok = colon != std::string_view::npos && parse_ipv4(text.substr(0, colon), addr.ip.data()) &&
         parse_port(text.substr(colon + 1), addr.port);
  }
  if (!ok) return Error("invalid socket address syntax");
  return addr;
}

// ---- Start-up log events ---------------------------------------------------------------------

void log_telemetry_started(std::string_view compute_node) {
  logger().info(zephrun_routing::log::with_fields("telemetry subscriber started",
                                                  {{"compute_node", std::string(compute_node)}}));
}

void log_listening(const SocketAddress& addr) {
  logger().info(zephrun_routing::log::with_fields("velor-router-server listening", {{"addr", addr.display()}}));
}

}  // namespace velor_router_server

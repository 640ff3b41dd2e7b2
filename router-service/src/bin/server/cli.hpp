#pragma once
// The command line of velor-router-server: thirteen long options, the eleven value options each
// with an environment fallback VELOR_ROUTER_<OPTION>. The parser checks only the form of each
// value; which options go together is start-up's business.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace velor_router_server {

// Help output or a rejected command line: what to print where, and the exit status.
struct CliExit {
  enum class Stream { out, err };
  int status = 0;  // 0 after help, 2 for a usage error
  std::string text;
  Stream stream = Stream::out;
};

// Looks an environment variable up; nothing when it is unset (an empty value is a value).
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment.
std::optional<std::string> process_env(const std::string& name);

struct Cli {
  std::string listen = "0.0.0.0:50052";
  uint64_t gps_max_age_ms = 120000;
  uint64_t can_max_age_ms = 300000;
  bool allow_missing_can = false;
  bool distance_only = false;
  std::optional<std::filesystem::path> vehicle_yaml;
  std::optional<std::string> vehicle_name;
  std::filesystem::path config_dir = "config";
  std::optional<std::filesystem::path> spine_global_graph;
  std::optional<std::filesystem::path> spine_overlay;
  double spine_min_trip_km = 80.0;  // km
  std::string compute_node;         // default: the telemetry subscription's compute-node URL
  std::optional<std::filesystem::path> charger_overlay;

  // `args` as the process got them: args[0] is the program's file name (its last component
  // goes into the usage line).
  static std::variant<Cli, CliExit> try_parse(const std::vector<std::string>& args, const EnvLookup& env);

  // try_parse on the process arguments and environment; prints help (status 0) or the usage
  // error (status 2) and exits instead of returning.
  static Cli parse(int argc, char** argv);

  bool operator==(const Cli&) const = default;
};

}  // namespace velor_router_server

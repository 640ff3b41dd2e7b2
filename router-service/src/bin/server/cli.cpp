// The only translation unit that includes CLI11 (it costs seconds per file to compile).
//
// CLI11 finds help, unknown options and stray arguments and collects the values. Two of its habits
// are mended before it sees the arguments: it takes the argument after a value option even when
// that is another option ("--listen --distance-only"), and it reads "--listen=" as a missing value
// rather than an empty one. Flags given a value ("--distance-only=true") are rejected there too.
// Environment fallbacks are applied here, not by CLI11: it skips empty variables, and an empty
// path in the environment must be rejected like one on the command line.

#include "server/cli.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "velor_router/telemetry_sub.hpp"
#include "zephrun_routing/utf8.hpp"

namespace velor_router_server {
namespace {

constexpr std::string_view kDefaultComputeNode = velor_router::telemetry_sub::kDefaultComputeNodeUrl;
constexpr std::string_view kEnvPrefix = "VELOR_ROUTER_";

// Sets one field from a raw value; the reason when the value has the wrong form.
using Setter = std::optional<std::string> (*)(Cli& cli, const std::string& raw);

std::optional<std::string> text_error(const std::string& raw) {
  if (!zephrun_routing::is_valid_utf8(raw)) return "invalid UTF-8";
  return std::nullopt;
}

// Decimal digits with an optional leading '+', up to 2^64 - 1.
std::optional<std::string> parse_u64(std::string_view s, uint64_t& out) {
  if (s.empty()) return "cannot parse integer from empty string";
  if (s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return "invalid digit found in string";
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return "invalid digit found in string";
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - digit) / 10) return "number too large to fit in target type";
    v = v * 10 + digit;
  }
  out = v;
  return std::nullopt;
}

bool equals_ignoring_case(std::string_view a, std::string_view lower) {
  return a.size() == lower.size() && std::equal(a.begin(), a.end(), lower.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? static_cast<char>(x - 'A' + 'a') : x) == y;
         });
}

// [+-] then inf, infinity or nan in any case, or digits with an optional point and exponent
// ("1e2", ".5", "7.", "-0.25E-3"). No spaces, no hexadecimal, no "nan(...)".
bool is_float_literal(std::string_view s) {
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  if (equals_ignoring_case(s, "inf") || equals_ignoring_case(s, "infinity") || equals_ignoring_case(s, "nan")) {
    return true;
  }
  size_t i = 0;
  size_t digits = 0;
  auto is_digit = [&](size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
  while (is_digit(i)) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (is_digit(i)) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!is_digit(i)) return false;
    while (is_digit(i)) ++i;
  }
  return i == s.size();
}

// Out-of-range literals become infinity or zero, as the decimal parser rounds them.
std::optional<std::string> parse_f64(const std::string& s, double& out) {
  if (!is_float_literal(s)) return "invalid float literal";
  out = std::strtod(s.c_str(), nullptr);
  return std::nullopt;
}

template <auto Member>
std::optional<std::string> set_text(Cli& cli, const std::string& raw) {
  if (auto why = text_error(raw)) return why;
  cli.*Member = raw;
  return std::nullopt;
}

template <auto Member>
std::optional<std::string> set_path(Cli& cli, const std::string& raw) {
  if (raw.empty()) return "a path must not be empty";
  cli.*Member = std::filesystem::path(raw);
  return std::nullopt;
}

template <auto Member>
std::optional<std::string> set_u64(Cli& cli, const std::string& raw) {
  return parse_u64(raw, cli.*Member);
}

template <auto Member>
std::optional<std::string> set_f64(Cli& cli, const std::string& raw) {
  return parse_f64(raw, cli.*Member);
}

template <auto Member>
std::optional<std::string> set_flag(Cli& cli, const std::string&) {
  cli.*Member = true;
  return std::nullopt;
}

struct OptionSpec {
  std::string_view name;          // the long name without "--"
  std::string_view value_name;    // also the environment variable's suffix; empty for a flag
  std::string_view default_text;  // shown in the help; empty: no default
  std::string_view help;          // empty: none
  Setter set;

  bool flag() const { return value_name.empty(); }
  std::string env_name() const { return fmt::format("{}{}", kEnvPrefix, value_name); }
  std::string display() const {
    return flag() ? fmt::format("--{}", name) : fmt::format("--{} <{}>", name, value_name);
  }
};

// Declaration order is help order.
const OptionSpec kOptions[] = {
    {"listen", "LISTEN", "0.0.0.0:50052", "", &set_text<&Cli::listen>},
    {"gps-max-age-ms", "GPS_MAX_AGE_MS", "120000", "", &set_u64<&Cli::gps_max_age_ms>},
    {"can-max-age-ms", "CAN_MAX_AGE_MS", "300000", "", &set_u64<&Cli::can_max_age_ms>},
    {"allow-missing-can", "", "", "Allow requests without `vehicle_can_snapshot_unix_ms` (development only)",
     &set_flag<&Cli::allow_missing_can>},
    {"distance-only", "", "", "Use shortest **distance** on corridor + CH instead of default EV energy profile",
     &set_flag<&Cli::distance_only>},
    {"vehicle-yaml", "VEHICLE_YAML", "",
     "Load [`EvConfig`](zephrun_routing::config::EvConfig) from this YAML file (overrides `--vehicle-name`)",
     &set_path<&Cli::vehicle_yaml>},
    {"vehicle-name", "VEHICLE_NAME", "",
     "Load `config/vehicles/<name>.yaml` under `--config-dir` (e.g. `zephrun_ev`)", &set_text<&Cli::vehicle_name>},
    {"config-dir", "CONFIG_DIR", "config", "Base directory for `--vehicle-name` (default: `config` next to cwd)",
     &set_path<&Cli::config_dir>},
    {"spine-global-graph", "SPINE_GLOBAL_GRAPH", "",
     "Global `global_routing_graph.bin` for spine-first routing (with `--spine-overlay`)",
     &set_path<&Cli::spine_global_graph>},
    {"spine-overlay", "SPINE_OVERLAY", "", "`spine_overlay_v1.bin` from `spine-overlay-build` (with `--spine-global-graph`)",
     &set_path<&Cli::spine_overlay>},
    {"spine-min-trip-km", "SPINE_MIN_TRIP_KM", "80",
     "Minimum great-circle trip length (km) to try spine-first (default 80)", &set_f64<&Cli::spine_min_trip_km>},
    {"compute-node", "COMPUTE_NODE", kDefaultComputeNode,
     "compute-node gRPC address for GPS + vehicle telemetry subscription", &set_text<&Cli::compute_node>},
    {"charger-overlay", "CHARGER_OVERLAY", "", "`charger-overlay.json` for charge stop planning (optional)",
     &set_path<&Cli::charger_overlay>},
};

const OptionSpec* find_option(std::string_view name) {
  for (const OptionSpec& o : kOptions)
    if (o.name == name) return &o;
  return nullptr;
}

// The program's file name as invoked, without its folder.
std::string program_name(const std::vector<std::string>& args) {
  if (args.empty() || args.front().empty()) return "velor-router-server";
  const std::string& a = args.front();
  const size_t slash = a.find_last_of('/');
  return slash == std::string::npos ? a : a.substr(slash + 1);
}

std::string help_text(const std::string& program, const EnvLookup& env) {
  std::string out = fmt::format("Usage: {} [OPTIONS]\n\nOptions:\n", program);
  for (const OptionSpec& o : kOptions) {
    out += fmt::format("      {}\n", o.display());
    if (!o.help.empty()) out += fmt::format("          {}\n", o.help);
    if (!o.flag()) {
      const std::string name = o.env_name();
      out += fmt::format("          [env: {}={}]\n", name, env(name).value_or(""));
      if (!o.default_text.empty()) out += fmt::format("          [default: {}]\n", o.default_text);
    }
    out += "\n";
  }
  out += "  -h, --help\n          Print help\n";
  return out;
}

CliExit usage_error(const std::string& program, const std::string& message) {
  return CliExit{2,
                 fmt::format("error: {}\n\nUsage: {} [OPTIONS]\n\nFor more information, try '--help'.\n", message,
                             program),
                 CliExit::Stream::err};
}

// Splits "--name=value" of a value option into two arguments and checks that a value option is
// followed by a value (an argument that does not begin with '-', or "-" alone). Anything that is
// no long option of ours passes unchanged, for CLI11 to recognise or reject.
std::variant<std::vector<std::string>, std::string> normalise(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      // Everything after it would be a positional argument, and there are none.
      if (i + 1 < args.size()) return fmt::format("The following argument was not expected: {}", args[i + 1]);
      break;
    }
    if (a.rfind("--", 0) != 0) {
      out.push_back(a);
      continue;
    }
    const std::string_view body = std::string_view(a).substr(2);
    const size_t eq = body.find('=');
    const std::string_view name = body.substr(0, eq);
    const OptionSpec* option = find_option(name);
    if (name == "help" || (option != nullptr && option->flag())) {
      if (eq != std::string_view::npos) {
        return fmt::format("unexpected value '{}' for '--{}' found; no more were expected", body.substr(eq + 1), name);
      }
      out.push_back(a);
      continue;
    }
    if (option == nullptr) {
      out.push_back(a);
      continue;
    }
    out.push_back(fmt::format("--{}", name));
    if (eq != std::string_view::npos) {
      out.emplace_back(body.substr(eq + 1));
      continue;
    }
    if (i + 1 == args.size() || (args[i + 1].size() > 1 && args[i + 1].front() == '-')) {
      return fmt::format("a value is required for '{}' but none was supplied", option->display());
    }
    out.push_back(args[++i]);
  }
  return out;
}

}  // namespace

std::optional<std::string> process_env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::variant<Cli, CliExit> Cli::try_parse(const std::vector<std::string>& args, const EnvLookup& env) {
  const std::string program = program_name(args);
  auto normalised = normalise(args);
  if (auto* message = std::get_if<std::string>(&normalised)) return usage_error(program, *message);

  CLI::App app{"", program};
  app.set_help_flag("-h,--help");
  std::vector<CLI::Option*> parsed;
  for (const OptionSpec& o : kOptions) {
    const std::string name = fmt::format("--{}", o.name);
    CLI::Option* opt = o.flag() ? app.add_flag(name) : app.add_option(name)->expected(1);
    // Repetition is counted below, with one message for every option.
    opt->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    parsed.push_back(opt);
  }
  std::vector<std::string> reversed = std::move(std::get<std::vector<std::string>>(normalised));
  std::reverse(reversed.begin(), reversed.end());
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    return CliExit{0, help_text(program, env), CliExit::Stream::out};
  } catch (const CLI::ParseError& e) {
    return usage_error(program, e.what());
  }

  Cli cli;
  cli.compute_node = std::string(kDefaultComputeNode);
  for (size_t k = 0; k < std::size(kOptions); ++k) {
    const OptionSpec& o = kOptions[k];
    if (parsed[k]->count() > 1) {
      return usage_error(program, fmt::format("the argument '{}' cannot be used multiple times", o.display()));
    }
    std::string raw;
    std::string source;
    if (parsed[k]->count() == 1) {
      raw = o.flag() ? std::string() : parsed[k]->results().front();
    } else if (o.flag()) {
      continue;
    } else if (auto value = env(o.env_name())) {
      raw = std::move(*value);
      source = fmt::format(" (from environment variable {})", o.env_name());
    } else {
      continue;
    }
    if (auto why = o.set(cli, raw)) {
      return usage_error(program, fmt::format("invalid value '{}' for '{}'{}: {}", raw, o.display(), source, *why));
    }
  }
  return cli;
}

Cli Cli::parse(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto result = try_parse(args, &process_env);
  if (auto* cli = std::get_if<Cli>(&result)) return std::move(*cli);
  const CliExit& exit = std::get<CliExit>(result);
  std::FILE* stream = exit.stream == CliExit::Stream::out ? stdout : stderr;
  std::fputs(exit.text.c_str(), stream);
  std::fflush(stream);
  std::exit(exit.status);
}

}  // namespace velor_router_server

/*
 * Tests Cli::try_parse, which takes a program name, arguments and an environment lookup and
 * returns either a Cli of settings or a CliExit with a status, a stream and the text to print. The
 * parse helper puts the program name first and serves environment variables from a map, so each
 * case states its whole environment. Value cases compare against defaults() as changed by one
 * lambda. Error cases compare the full error text, usage block included, and help cases compare
 * the entire help screen.
 */
#include "server/cli.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace {

using velor_router_server::Cli;
using velor_router_server::CliExit;
using Env = std::map<std::string, std::string>;

// An absent key returns nullopt, while a key mapped to "" returns an empty value, so cases can
// tell an unset variable from one that is set but empty.
std::variant<Cli, CliExit> parse(std::vector<std::string> args, const Env& env = {}, const std::string& program =
                                                                                         "velor-router-server") {
  args.insert(args.begin(), program);
  return Cli::try_parse(args, [&env](const std::string& name) -> std::optional<std::string> {
    const auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

// Every field written out, so a changed default shows here.
Cli defaults() {
  // The optional paths and names start unset; only listen, config_dir, compute_node and the
  // numeric settings have defaults.
  Cli c;
  c.listen = "0.0.0.0:50052";
  c.gps_max_age_ms = 120000;
  c.can_max_age_ms = 300000;
  c.allow_missing_can = false;
  c.distance_only = false;
  c.vehicle_yaml.reset();
  c.vehicle_name.reset();
  c.config_dir = "config";
  c.spine_global_graph.reset();
  c.spine_overlay.reset();
  c.spine_min_trip_km = 80.0;
  c.compute_node = "http://127.0.0.1:50051";
  c.charger_overlay.reset();
  return c;
}

// Brackets each argument so empty ones show in traces: {"--listen", ""} prints [--listen][].
std::string join(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) out += "[" + a + "]";
  return out;
}

TEST(Cli, NoArgumentsAndNoEnvironmentGiveTheDefaults) {
  const auto r = parse({});
  ASSERT_TRUE(std::holds_alternative<Cli>(r));
  EXPECT_EQ(std::get<Cli>(r), defaults());
}

// One combination of command line and environment, and how it should change the defaults.
struct ValueCase {
  std::vector<std::string> args;
  Env env;
  std::function<void(Cli&)> expect;  // applied to the defaults
};

TEST(Cli, EveryOptionFromTheCommandLineAndTheEnvironment) {
  // Rules shown by this table: a value joined with '=' may be empty or begin with '-'. Integers
  // accept a leading '+' and leading zeros, up to UINT64_MAX. Floats accept exponents, a missing
  // integer or fraction part, and inf, and overflow to infinity as 1e400 does. vehicle_yaml keeps
  // raw non-UTF-8 bytes, and a lone trailing "--" is accepted.
  const std::vector<ValueCase> cases = {
      {{"--listen", "[::]:1"}, {}, [](Cli& c) { c.listen = "[::]:1"; }},
      {{"--listen=127.0.0.1:9"}, {}, [](Cli& c) { c.listen = "127.0.0.1:9"; }},
      {{"--listen="}, {}, [](Cli& c) { c.listen = ""; }},  // an empty text passes; start-up rejects it
      {{"--listen", ""}, {}, [](Cli& c) { c.listen = ""; }},
      {{"--listen=a=b"}, {}, [](Cli& c) { c.listen = "a=b"; }},
      {{"--listen=-x"}, {}, [](Cli& c) { c.listen = "-x"; }},  // joined with '=', a value may begin with '-'
      {{"--listen", "-"}, {}, [](Cli& c) { c.listen = "-"; }},
      {{"--gps-max-age-ms", "7000"}, {}, [](Cli& c) { c.gps_max_age_ms = 7000; }},
      {{"--gps-max-age-ms=0"}, {}, [](Cli& c) { c.gps_max_age_ms = 0; }},
      {{"--gps-max-age-ms", "+7"}, {}, [](Cli& c) { c.gps_max_age_ms = 7; }},
      {{"--gps-max-age-ms", "18446744073709551615"}, {}, [](Cli& c) { c.gps_max_age_ms = UINT64_MAX; }},
      {{"--can-max-age-ms", "007"}, {}, [](Cli& c) { c.can_max_age_ms = 7; }},
      {{"--allow-missing-can"}, {}, [](Cli& c) { c.allow_missing_can = true; }},
      {{"--distance-only"}, {}, [](Cli& c) { c.distance_only = true; }},
      {{"--vehicle-yaml", "v.yaml"}, {}, [](Cli& c) { c.vehicle_yaml = "v.yaml"; }},
      {{"--vehicle-yaml", "\xff\xfe.yaml"}, {}, [](Cli& c) { c.vehicle_yaml = "\xff\xfe.yaml"; }},  // raw bytes
      {{"--vehicle-name", "zephrun_ev"}, {}, [](Cli& c) { c.vehicle_name = "zephrun_ev"; }},
      {{"--vehicle-name="}, {}, [](Cli& c) { c.vehicle_name = ""; }},
      {{"--config-dir", "/etc/velor"}, {}, [](Cli& c) { c.config_dir = "/etc/velor"; }},
      {{"--spine-global-graph", "g.bin"}, {}, [](Cli& c) { c.spine_global_graph = "g.bin"; }},
      {{"--spine-overlay", "o.bin"}, {}, [](Cli& c) { c.spine_overlay = "o.bin"; }},
      {{"--spine-min-trip-km", "1e2"}, {}, [](Cli& c) { c.spine_min_trip_km = 100.0; }},
      {{"--spine-min-trip-km=-5"}, {}, [](Cli& c) { c.spine_min_trip_km = -5.0; }},
      {{"--spine-min-trip-km", ".5"}, {}, [](Cli& c) { c.spine_min_trip_km = 0.5; }},
      {{"--spine-min-trip-km", "+7."}, {}, [](Cli& c) { c.spine_min_trip_km = 7.0; }},
      {{"--spine-min-trip-km", "1E-3"}, {}, [](Cli& c) { c.spine_min_trip_km = 0.001; }},
      {{"--spine-min-trip-km", "inf"}, {}, [](Cli& c) { c.spine_min_trip_km = INFINITY; }},
      {{"--spine-min-trip-km", "1e400"}, {}, [](Cli& c) { c.spine_min_trip_km = INFINITY; }},
      {{"--compute-node", "http://10.0.0.2:50051"}, {}, [](Cli& c) { c.compute_node = "http://10.0.0.2:50051"; }},
      {{"--charger-overlay", "c.json"}, {}, [](Cli& c) { c.charger_overlay = "c.json"; }},
      // Every value option falls back to its environment variable.
      {{}, {{"VELOR_ROUTER_LISTEN", "[::1]:2"}}, [](Cli& c) { c.listen = "[::1]:2"; }},
      {{}, {{"VELOR_ROUTER_LISTEN", ""}}, [](Cli& c) { c.listen = ""; }},  // set but empty is a value
      {{}, {{"VELOR_ROUTER_GPS_MAX_AGE_MS", "5000"}}, [](Cli& c) { c.gps_max_age_ms = 5000; }},
      {{}, {{"VELOR_ROUTER_CAN_MAX_AGE_MS", "6000"}}, [](Cli& c) { c.can_max_age_ms = 6000; }},
      {{}, {{"VELOR_ROUTER_VEHICLE_YAML", "e.yaml"}}, [](Cli& c) { c.vehicle_yaml = "e.yaml"; }},
      {{}, {{"VELOR_ROUTER_VEHICLE_NAME", "e"}}, [](Cli& c) { c.vehicle_name = "e"; }},
      {{}, {{"VELOR_ROUTER_CONFIG_DIR", "cfg"}}, [](Cli& c) { c.config_dir = "cfg"; }},
      {{}, {{"VELOR_ROUTER_SPINE_GLOBAL_GRAPH", "eg"}}, [](Cli& c) { c.spine_global_graph = "eg"; }},
      {{}, {{"VELOR_ROUTER_SPINE_OVERLAY", "eo"}}, [](Cli& c) { c.spine_overlay = "eo"; }},
      {{}, {{"VELOR_ROUTER_SPINE_MIN_TRIP_KM", "12.5"}}, [](Cli& c) { c.spine_min_trip_km = 12.5; }},
      {{}, {{"VELOR_ROUTER_COMPUTE_NODE", "http://h:1"}}, [](Cli& c) { c.compute_node = "http://h:1"; }},
      {{}, {{"VELOR_ROUTER_CHARGER_OVERLAY", "ec.json"}}, [](Cli& c) { c.charger_overlay = "ec.json"; }},
      // The command line wins over the environment.
      {{"--gps-max-age-ms", "7000"}, {{"VELOR_ROUTER_GPS_MAX_AGE_MS", "5000"}}, [](Cli& c) { c.gps_max_age_ms = 7000; }},
      {{"--gps-max-age-ms", "7000"}, {{"VELOR_ROUTER_GPS_MAX_AGE_MS", "x"}}, [](Cli& c) { c.gps_max_age_ms = 7000; }},
      // The flags have no environment variable.
      {{}, {{"VELOR_ROUTER_DISTANCE_ONLY", "true"}, {"VELOR_ROUTER_ALLOW_MISSING_CAN", "1"}}, [](Cli&) {}},
      // Values may come in any order, flags among them.
      {{"--distance-only", "--spine-overlay", "o", "--allow-missing-can", "--spine-global-graph=g"},
       {},
       [](Cli& c) {
         c.distance_only = true;
         c.allow_missing_can = true;
         c.spine_overlay = "o";
         c.spine_global_graph = "g";
       }},
      {{"--listen", "1.2.3.4:5", "--"}, {}, [](Cli& c) { c.listen = "1.2.3.4:5"; }},
  };
  // Each case starts from defaults() and applies only its own changes, so any other difference
  // fails. A command-line value is used without parsing its variable, so an unparsable "x" there
  // does no harm, and flags ignore variables entirely.
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(join(c.args));
    const auto r = parse(c.args, c.env);
    // The streamed operand is evaluated only when the assertion fails, that is, when r holds a
    // CliExit, and it prints the parser's message.
    ASSERT_TRUE(std::holds_alternative<Cli>(r)) << std::get<CliExit>(r).text;
    Cli expected = defaults();
    c.expect(expected);
    EXPECT_EQ(std::get<Cli>(r), expected);
  }
}

// Joined with '=', "-nan" parses as NaN. Given as a separate argument it is taken for an option,
// as the error table shows, and "nan(1)" is refused.
TEST(Cli, NanIsAFloat) {
  for (const char* text : {"nan", "NaN", "-nan"}) {
    const auto r = parse({std::string("--spine-min-trip-km=") + text});
    ASSERT_TRUE(std::holds_alternative<Cli>(r)) << text;
    EXPECT_TRUE(std::isnan(std::get<Cli>(r).spine_min_trip_km));
  }
}

struct ErrorCase {
  std::vector<std::string> args;
  Env env;
  std::string message;  // the "error: " line without its prefix
};

TEST(Cli, UsageErrorsGoToStandardErrorWithStatusTwo) {
  // Rules shown by this table: after "--" every argument is positional and refused. Each option
  // may appear only once, and flags take no value, not even an empty one. A separate value that
  // starts with '-' counts as missing. Integers reject '-', fractions, a bare '+', empty text and
  // 2^64. Floats reject hex, spaces, "." and nan(1). config_dir and charger_overlay must not be
  // empty, and vehicle_name and compute_node must be UTF-8. A bad environment value names its
  // variable in the message.
  const std::vector<ErrorCase> cases = {
      {{"--version"}, {}, "The following argument was not expected: --version"},
      {{"-V"}, {}, "The following argument was not expected: -V"},
      {{"--Listen", "x"}, {}, "The following arguments were not expected: x --Listen"},
      {{"extra"}, {}, "The following argument was not expected: extra"},
      {{"--", "extra"}, {}, "The following argument was not expected: extra"},
      {{"--", "--listen", "x"}, {}, "The following argument was not expected: --listen"},
      {{"--spine-min-trip-km", "-nan"},
       {},
       "a value is required for '--spine-min-trip-km <SPINE_MIN_TRIP_KM>' but none was supplied"},
      {{"--distance-only", "--distance-only"}, {}, "the argument '--distance-only' cannot be used multiple times"},
      {{"--listen", "a", "--listen=b"}, {}, "the argument '--listen <LISTEN>' cannot be used multiple times"},
      {{"--distance-only=true"}, {}, "unexpected value 'true' for '--distance-only' found; no more were expected"},
      {{"--allow-missing-can="}, {}, "unexpected value '' for '--allow-missing-can' found; no more were expected"},
      {{"--help=x"}, {}, "unexpected value 'x' for '--help' found; no more were expected"},
      {{"--listen"}, {}, "a value is required for '--listen <LISTEN>' but none was supplied"},
      {{"--listen", "--distance-only"}, {}, "a value is required for '--listen <LISTEN>' but none was supplied"},
      {{"--gps-max-age-ms", "-5"},
       {},
       "a value is required for '--gps-max-age-ms <GPS_MAX_AGE_MS>' but none was supplied"},
      {{"--gps-max-age-ms=-5"},
       {},
       "invalid value '-5' for '--gps-max-age-ms <GPS_MAX_AGE_MS>': invalid digit found in string"},
      {{"--gps-max-age-ms", "1.5"},
       {},
       "invalid value '1.5' for '--gps-max-age-ms <GPS_MAX_AGE_MS>': invalid digit found in string"},
      {{"--gps-max-age-ms", "+"},
       {},
       "invalid value '+' for '--gps-max-age-ms <GPS_MAX_AGE_MS>': invalid digit found in string"},
      {{"--can-max-age-ms", ""},
       {},
       "invalid value '' for '--can-max-age-ms <CAN_MAX_AGE_MS>': cannot parse integer from empty string"},
      {{"--can-max-age-ms", "18446744073709551616"},
       {},
       "invalid value '18446744073709551616' for '--can-max-age-ms <CAN_MAX_AGE_MS>': number too large to fit in "
       "target type"},
      {{"--spine-min-trip-km", "abc"},
       {},
       "invalid value 'abc' for '--spine-min-trip-km <SPINE_MIN_TRIP_KM>': invalid float literal"},
      {{"--spine-min-trip-km", "1e"}, {}, "invalid value '1e' for '--spine-min-trip-km <SPINE_MIN_TRIP_KM>': invalid float literal"},
      {{"--spine-min-trip-km", "0x10"},
       {},
       "invalid value '0x10' for '--spine-min-trip-km <SPINE_MIN_TRIP_KM>': invalid float literal"},
      {{"--spine-min-trip-km", " 5"}, {}, "invalid value ' 5' for '--spine-min-trip-km <SPINE_MIN_TRIP_KM>': invalid float literal"},
      {{"--spine-min-trip-km", "nan(1)"},
       {},
       "invalid value 'nan(1)' for '--spine-min-trip-km <SPINE_MIN_TRIP_KM>': invalid float literal"},
      {{"--spine-min-trip-km", "."}, {}, "invalid value '.' for '--spine-min-trip-km <SPINE_MIN_TRIP_KM>': invalid float literal"},
      {{"--charger-overlay="}, {}, "invalid value '' for '--charger-overlay <CHARGER_OVERLAY>': a path must not be empty"},
      {{"--config-dir", ""}, {}, "invalid value '' for '--config-dir <CONFIG_DIR>': a path must not be empty"},
      {{"--vehicle-name", "\xff"}, {}, "invalid value '\xff' for '--vehicle-name <VEHICLE_NAME>': invalid UTF-8"},
      // Environment values are checked like command-line values.
      {{},
       {{"VELOR_ROUTER_GPS_MAX_AGE_MS", "soon"}},
       "invalid value 'soon' for '--gps-max-age-ms <GPS_MAX_AGE_MS>' (from environment variable "
       "VELOR_ROUTER_GPS_MAX_AGE_MS): invalid digit found in string"},
      {{},
       {{"VELOR_ROUTER_CHARGER_OVERLAY", ""}},
       "invalid value '' for '--charger-overlay <CHARGER_OVERLAY>' (from environment variable "
       "VELOR_ROUTER_CHARGER_OVERLAY): a path must not be empty"},
      {{},
       {{"VELOR_ROUTER_SPINE_MIN_TRIP_KM", "far"}},
       "invalid value 'far' for '--spine-min-trip-km <SPINE_MIN_TRIP_KM>' (from environment variable "
       "VELOR_ROUTER_SPINE_MIN_TRIP_KM): invalid float literal"},
      {{},
       {{"VELOR_ROUTER_COMPUTE_NODE", "\xc0\x80"}},
       "invalid value '\xc0\x80' for '--compute-node <COMPUTE_NODE>' (from environment variable "
       "VELOR_ROUTER_COMPUTE_NODE): invalid UTF-8"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(join(c.args));
    const auto r = parse(c.args, c.env);
    ASSERT_TRUE(std::holds_alternative<CliExit>(r));
    const CliExit& exit = std::get<CliExit>(r);
    EXPECT_EQ(exit.status, 2);
    EXPECT_EQ(exit.stream, CliExit::Stream::err);
    // The full text is "error: ", the message, a blank line, the usage line with the default
    // program name, and the --help hint.
    EXPECT_EQ(exit.text, "error: " + c.message +
                             "\n\nUsage: velor-router-server [OPTIONS]\n\nFor more information, try '--help'.\n");
  }
}

TEST(Cli, UsageLineNamesTheProgramFileAsInvoked) {
  // Only the last path component of the invoked program appears in the usage line, here
  // velor-router-server-dev.
  const auto r = parse({"--bogus"}, {}, "/opt/velor/bin/velor-router-server-dev");
  ASSERT_TRUE(std::holds_alternative<CliExit>(r));
  EXPECT_NE(std::get<CliExit>(r).text.find("\nUsage: velor-router-server-dev [OPTIONS]\n"), std::string::npos);
}

// This is the whole expected help screen. Each [env: NAME=value] line shows the variable's value
// from the test environment, empty when unset. The flags and --help have no env line, and only
// options with defaults have a [default: ...] line.
constexpr const char* kHelp =
    "Usage: velor-router-server [OPTIONS]\n"
    "\n"
    "Options:\n"
    "      --listen <LISTEN>\n"
    "          [env: VELOR_ROUTER_LISTEN=]\n"
    "          [default: 0.0.0.0:50052]\n"
    "\n"
    "      --gps-max-age-ms <GPS_MAX_AGE_MS>\n"
    "          [env: VELOR_ROUTER_GPS_MAX_AGE_MS=5000]\n"
    "          [default: 120000]\n"
    "\n"
    "      --can-max-age-ms <CAN_MAX_AGE_MS>\n"
    "          [env: VELOR_ROUTER_CAN_MAX_AGE_MS=]\n"
    "          [default: 300000]\n"
    "\n"
    "      --allow-missing-can\n"
    "          Allow requests without `vehicle_can_snapshot_unix_ms` (development only)\n"
    "\n"
    "      --distance-only\n"
    "          Use shortest **distance** on corridor + CH instead of default EV energy profile\n"
    "\n"
    "      --vehicle-yaml <VEHICLE_YAML>\n"
    "          Load [`EvConfig`](zephrun_routing::config::EvConfig) from this YAML file (overrides `--vehicle-name`)\n"
    "          [env: VELOR_ROUTER_VEHICLE_YAML=]\n"
    "\n"
    "      --vehicle-name <VEHICLE_NAME>\n"
    "          Load `config/vehicles/<name>.yaml` under `--config-dir` (e.g. `zephrun_ev`)\n"
    "          [env: VELOR_ROUTER_VEHICLE_NAME=]\n"
    "\n"
    "      --config-dir <CONFIG_DIR>\n"
    "          Base directory for `--vehicle-name` (default: `config` next to cwd)\n"
    "          [env: VELOR_ROUTER_CONFIG_DIR=]\n"
    "          [default: config]\n"
    "\n"
    "      --spine-global-graph <SPINE_GLOBAL_GRAPH>\n"
    "          Global `global_routing_graph.bin` for spine-first routing (with `--spine-overlay`)\n"
    "          [env: VELOR_ROUTER_SPINE_GLOBAL_GRAPH=]\n"
    "\n"
    "      --spine-overlay <SPINE_OVERLAY>\n"
    "          `spine_overlay_v1.bin` from `spine-overlay-build` (with `--spine-global-graph`)\n"
    "          [env: VELOR_ROUTER_SPINE_OVERLAY=/data/o.bin]\n"
    "\n"
    "      --spine-min-trip-km <SPINE_MIN_TRIP_KM>\n"
    "          Minimum great-circle trip length (km) to try spine-first (default 80)\n"
    "          [env: VELOR_ROUTER_SPINE_MIN_TRIP_KM=]\n"
    "          [default: 80]\n"
    "\n"
    "      --compute-node <COMPUTE_NODE>\n"
    "          compute-node gRPC address for GPS + vehicle telemetry subscription\n"
    "          [env: VELOR_ROUTER_COMPUTE_NODE=]\n"
    "          [default: http://127.0.0.1:50051]\n"
    "\n"
    "      --charger-overlay <CHARGER_OVERLAY>\n"
    "          `charger-overlay.json` for charge stop planning (optional)\n"
    "          [env: VELOR_ROUTER_CHARGER_OVERLAY=]\n"
    "\n"
    "  -h, --help\n"
    "          Print help\n";

TEST(Cli, HelpOnStandardOutputWithStatusZero) {
  // The help shows each variable's current value, even one that would not parse.
  const Env env = {{"VELOR_ROUTER_GPS_MAX_AGE_MS", "5000"}, {"VELOR_ROUTER_SPINE_OVERLAY", "/data/o.bin"}};
  // Help wins wherever it appears: after a flag, and before an unexpected argument that would
  // otherwise be an error.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-h"}, {"--help"}, {"--distance-only", "--help"}, {"--help", "extra"}}) {
    SCOPED_TRACE(join(args));
    const auto r = parse(args, env);
    ASSERT_TRUE(std::holds_alternative<CliExit>(r));
    const CliExit& exit = std::get<CliExit>(r);
    EXPECT_EQ(exit.status, 0);
    EXPECT_EQ(exit.stream, CliExit::Stream::out);
    EXPECT_EQ(exit.text, kHelp);
  }
  // Help comes before the values are checked.
  const auto bad_env = parse({"-h"}, {{"VELOR_ROUTER_GPS_MAX_AGE_MS", "x"}});
  ASSERT_TRUE(std::holds_alternative<CliExit>(bad_env));
  // Status 0, even though "x" would fail as a --gps-max-age-ms value.
  EXPECT_EQ(std::get<CliExit>(bad_env).status, 0);
}

}  // namespace

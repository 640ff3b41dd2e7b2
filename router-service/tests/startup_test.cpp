/*
 * Tests the server's start-up helpers: parsing and printing the listen address, checking the
 * charger and spine paths, choosing the cost profile through replaceable vehicle loaders,
 * telemetry freshness limits, and the start-up log events. When VELOR_ROUTER_SERVER_BIN is
 * defined, it also runs the built binary through a shell in an empty environment. Those runs check
 * the exit status, the log lines on standard output and the report on standard error. They pin the
 * start-up order: argument parsing, then the vehicle file and charger path checks, then the spine
 * path check, spine loading and telemetry start, and only then the listen address.
 */
#include "server/startup.hpp"

#include <gtest/gtest.h>
#include <grpc/support/log.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "spine_overlay/overlay_writer.hpp"
#include "velor_testing/graph_fixture.hpp"
#include "velor_testing/log_capture.hpp"
#include "velor_testing/scratch.hpp"

namespace {

using velor_router_server::Cli;
using velor_router_server::CostSetup;
using velor_router_server::SocketAddress;
using velor_router_server::VehicleLoaders;
using velor_router::grpc_service::TelemetryFreshness;
using velor_router::grpc_service::VehicleChargeInfo;
using zephrun_routing::Error;
using zephrun_routing::Result;
using zephrun_routing::config::EvConfig;
using zephrun_routing::profile::CarProfile;
using zephrun_routing::profile::EvProfile;

// ---- Listen address ---------------------------------------------------------------------------

TEST(ListenAddress, AcceptedFormsAndTheirDisplay) {
  // Each pair is an accepted input and its expected display. The display drops leading zeros and
  // lowercases hex, and writes "::" only for a run of two or more zero groups, the longest run or
  // the first of equal runs. It shows IPv4-mapped addresses in dotted form and every other
  // embedded IPv4 address as two hex groups. For example, 2001:db8:0:0:1:0:0:1 has two runs of two
  // zero groups, so the first becomes "::", giving 2001:db8::1:0:0:1.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"0.0.0.0:50052", "0.0.0.0:50052"},
      {"127.0.0.1:0", "127.0.0.1:0"},
      {"255.255.255.255:65535", "255.255.255.255:65535"},
      {"10.0.0.1:0080", "10.0.0.1:80"},  // leading zeros in the port only
      {"[::]:50052", "[::]:50052"},
      {"[::1]:1", "[::1]:1"},
      {"[0:0:0:0:0:0:0:1]:1", "[::1]:1"},
      {"[2001:DB8::1]:443", "[2001:db8::1]:443"},
      {"[2001:db8:0:0:1:0:0:1]:1", "[2001:db8::1:0:0:1]:1"},    // the first of two equal runs
      {"[2001:db8:0:1:0:0:0:1]:1", "[2001:db8:0:1::1]:1"},      // the longer run
      {"[2001:db8:0:1:1:1:1:1]:1", "[2001:db8:0:1:1:1:1:1]:1"},  // one zero group stays
      {"[1:2:3:4:5:6:7::]:1", "[1:2:3:4:5:6:7:0]:1"},
      {"[::2:3:4:5:6:7:8]:1", "[0:2:3:4:5:6:7:8]:1"},
      {"[0001:00ab::]:1", "[1:ab::]:1"},
      {"[::ffff:192.0.2.1]:9", "[::ffff:192.0.2.1]:9"},
      {"[::ffff:c000:201]:9", "[::ffff:192.0.2.1]:9"},
      {"[64:ff9b::192.0.2.1]:9", "[64:ff9b::c000:201]:9"},
      {"[1:2:3:4:5:6:1.2.3.4]:9", "[1:2:3:4:5:6:102:304]:9"},
  };
  for (const auto& [text, display] : cases) {
    SCOPED_TRACE(text);
    const Result<SocketAddress> addr = velor_router_server::parse_socket_address(text);
    ASSERT_TRUE(addr.ok());
    EXPECT_EQ(addr->display(), display);
  }
  // The parsed value keeps the sixteen address bytes in network order and the port as a number;
  // 2001:db8::ff01 fills bytes 0 to 3 and 14 to 15, with zeros between.
  const auto v6 = velor_router_server::parse_socket_address("[2001:db8::ff01]:7");
  ASSERT_TRUE(v6.ok());
  EXPECT_TRUE(v6->v6);
  EXPECT_EQ(v6->port, 7);
  EXPECT_EQ(v6->ip, (std::array<uint8_t, 16>{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0x01}));
}

TEST(ListenAddress, RejectedForms) {
  // Every rejected form gives the same one-line report with no cause. Leading zeros are allowed in
  // the port but not in an IPv4 octet. The last case's explicit length keeps its trailing NUL
  // inside the string, which the literal alone would cut off.
  const std::vector<std::string> cases = {
      "",
      "localhost:50052",  // host names are not resolved
      "example.com:1",
      "0.0.0.0",
      "0.0.0.0:",
      "0.0.0.0:65536",
      "0.0.0.0:-1",
      "0.0.0.0:+1",
      "0.0.0.0:1 ",
      " 0.0.0.0:1",
      "0.0.0.0:1:2",
      "1.2.3:4",
      "1.2.3.4.5:6",
      "256.0.0.1:1",
      "01.2.3.4:1",
      "1..3.4:1",
      "1.2.3.4.:1",
      "1.2.3.0x4:1",
      "::1:50052",  // IPv6 only in brackets
      "[::1]",
      "[::1]:",
      "[::1]50052",
      "[::1:50052",
      "::1]:50052",
      "[0.0.0.0]:1",
      "[:::]:1",
      "[1::2::3]:1",
      "[:1::2]:1",
      "[1::2:]:1",
      "[12345::]:1",
      "[g::]:1",
      "[1:2:3:4:5:6:7:8:9]:1",
      "[1:2:3:4:5:6:7]:1",
      "[1:2:3:4:5:6:7:8::]:1",  // "::" must stand for at least one group
      "[1:2:3:4::5:6:7:8]:1",
      "[1.2.3.4::]:1",  // a dotted IPv4 only at the end
      "[::1.2.3]:1",
      "[::ffff:1.2.3.04]:1",
      "[1:2:3:4:5:6:7:1.2.3.4]:1",
      "[fe80::1%eth0]:1",
      "[::1]:1\n",
      std::string("0.0.0.0:1\0", 10),
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    const Result<SocketAddress> addr = velor_router_server::parse_socket_address(text);
    ASSERT_FALSE(addr.ok());
    EXPECT_EQ(addr.error().report(), "Error: invalid socket address syntax\n");
  }
}

// ---- Charger file and spine files -------------------------------------------------------------

constexpr const char* kChargerMissing =
    " WARN velor_router_server: charger overlay path set but file missing; continuing without charger stops path=";

// An absent option and an empty path both mean no charger file, and neither case logs.
TEST(ChargerPath, AbsentOrEmptyMeansNoFileAndNoEvent) {
  velor_testing::LogCapture log;
  EXPECT_EQ(velor_router_server::checked_charger_path(std::nullopt), std::nullopt);
  EXPECT_EQ(velor_router_server::checked_charger_path(std::filesystem::path()), std::nullopt);
  EXPECT_TRUE(log.events().empty());
}

// A regular file, a symlink to it and even a directory all pass, unchanged, as long as the path
// resolves to something that exists.
TEST(ChargerPath, ExistingPathsPassUnchanged) {
  velor_testing::ScratchDir dir;
  std::ofstream(dir.file("c.json")) << "[]";
  std::filesystem::create_symlink(dir.file("c.json"), dir.file("link.json"));
  velor_testing::LogCapture log;
  for (const std::string& path : {dir.file("c.json"), dir.file("link.json"), dir.path().string()}) {
    EXPECT_EQ(velor_router_server::checked_charger_path(std::filesystem::path(path)), path);
  }
  EXPECT_TRUE(log.events().empty());
}

// A dangling symlink counts as missing because its target is followed. A path below a missing file
// and a relative path that does not exist also warn, with the path appended to the warning exactly
// as given.
TEST(ChargerPath, MissingPathWarnsAndGivesNoFile) {
  velor_testing::ScratchDir dir;
  std::filesystem::create_symlink(dir.file("gone.json"), dir.file("dangling.json"));
  const std::vector<std::string> paths = {dir.file("missing.json"), dir.file("dangling.json"),
                                          dir.file("missing.json/x"), "relative/none.json"};
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    velor_testing::LogCapture log;
    EXPECT_EQ(velor_router_server::checked_charger_path(std::filesystem::path(path)), std::nullopt);
    EXPECT_EQ(log.events(), std::vector<std::string>{kChargerMissing + path});
  }
}

TEST(SpinePaths, BothAreRequired) {
  Cli both;
  both.spine_global_graph = "g.bin";
  both.spine_overlay = "o.bin";
  const auto ok = velor_router_server::required_spine_paths(both);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->graph, "g.bin");
  EXPECT_EQ(ok->overlay, "o.bin");

  Cli only_graph;
  only_graph.spine_global_graph = "g.bin";
  Cli only_overlay;
  only_overlay.spine_overlay = "o.bin";
  // Cli{} has neither path, so all three incomplete cases give the same report.
  for (const Cli& cli : {Cli{}, only_graph, only_overlay}) {
    const auto r = velor_router_server::required_spine_paths(cli);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().report(), "Error: --spine-global-graph and --spine-overlay are required\n");
  }
}

// ---- Cost profile -----------------------------------------------------------------------------

// Loaders that record their calls and answer with a configuration whose capacity tells them apart.
struct FakeLoaders {
  // Each loader call appends "yaml <path>" or "named <dir> <name>", so a test can see which loader
  // ran and with which arguments.
  std::vector<std::string> calls;
  // When set, both loaders return this error instead of a configuration.
  std::optional<Error> fail;

  // The lambdas capture this, so the VehicleLoaders must not outlive the FakeLoaders. The path
  // loader answers 60 kWh with plug CCS2; the name loader answers 40 kWh with no plugs.
  VehicleLoaders loaders() {
    return VehicleLoaders{
        [this](const std::filesystem::path& path) -> Result<EvConfig> {
          calls.push_back("yaml " + path.string());
          if (fail) return *fail;
          EvConfig c;
          c.battery_capacity_kwh = 60.0f;
          c.plug_types = {"CCS2"};
          return c;
        },
        [this](const std::filesystem::path& dir, std::string_view name) -> Result<EvConfig> {
          calls.push_back("named " + dir.string() + " " + std::string(name));
          if (fail) return *fail;
          EvConfig c;
          c.battery_capacity_kwh = 40.0f;
          return c;
        }};
  }
};

// distance_only picks the shortest car profile, ignores both vehicle options and gives no charging
// info.
TEST(CostSetup, DistanceOnlyReadsNoVehicleFile) {
  FakeLoaders fake;
  Cli cli;
  cli.distance_only = true;
  cli.vehicle_yaml = "missing.yaml";
  cli.vehicle_name = "missing";
  const auto r = velor_router_server::build_cost_setup(cli, fake.loaders());
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(std::holds_alternative<CarProfile>(*r->profile));
  const auto& car = std::get<CarProfile>(*r->profile);
  EXPECT_TRUE(car.shortest);
  EXPECT_EQ(car.name, CarProfile::car_short().name);
  EXPECT_FALSE(r->vehicle_charge_info.has_value());
  EXPECT_TRUE(fake.calls.empty());
}

TEST(CostSetup, VehicleFileChoice) {
  struct Case {
    std::optional<std::string> yaml;
    std::optional<std::string> name;
    std::vector<std::string> calls;
    float capacity_kwh;
    std::vector<std::string> plug_types;
  };
  // The order of choice is vehicle_yaml, then vehicle_name looked up in config_dir, then a
  // built-in 75 kWh configuration that calls no loader.
  const std::vector<Case> cases = {
      {"v.yaml", "named", {"yaml v.yaml"}, 60.0f, {"CCS2"}},  // the YAML file wins; the name is not looked at
      {std::nullopt, "zephrun_ev", {"named /etc/velor zephrun_ev"}, 40.0f, {}},
      {std::nullopt, std::nullopt, {}, 75.0f, {}},  // the built-in configuration
  };
  for (const Case& c : cases) {
    FakeLoaders fake;
    Cli cli;
    cli.vehicle_yaml = c.yaml;
    cli.vehicle_name = c.name;
    cli.config_dir = "/etc/velor";
    const auto r = velor_router_server::build_cost_setup(cli, fake.loaders());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(fake.calls, c.calls);
    ASSERT_TRUE(std::holds_alternative<EvProfile>(*r->profile));
    EXPECT_EQ(std::get<EvProfile>(*r->profile).battery_capacity_kwh, c.capacity_kwh);
    ASSERT_TRUE(r->vehicle_charge_info.has_value());
    EXPECT_EQ(r->vehicle_charge_info->battery_capacity_kwh, c.capacity_kwh);
    EXPECT_EQ(r->vehicle_charge_info->plug_types, c.plug_types);
  }
}

TEST(CostSetup, BuiltInConfigurationGivesTheDefaultChargingData) {
  FakeLoaders fake;
  const auto r = velor_router_server::build_cost_setup(Cli{}, fake.loaders());
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->vehicle_charge_info.has_value());
  const VehicleChargeInfo& info = *r->vehicle_charge_info;
  EXPECT_EQ(info.battery_capacity_kwh, 75.0f);
  EXPECT_EQ(info.charge_target_pct, 0.8f);
  EXPECT_TRUE(info.plug_types.empty());
  // The optional limits of the built-in configuration stay unset instead of taking a number.
  EXPECT_FALSE(info.max_charge_power_kw.has_value());
  EXPECT_FALSE(info.min_charge_kwh.has_value());
}

TEST(CostSetup, VehicleFilesFromDisk) {
  velor_testing::ScratchDir dir;
  std::filesystem::create_directory(dir.path() / "vehicles");
  std::ofstream(dir.file("vehicles/small.yaml"))
      << "battery_capacity_kwh: 42.5\ncharge_target_pct: 0.9\nmin_charge_kwh: 4\nmax_charge_power_kw: 50\n"
         "plug_types: [Type2, CCS2]\nvehicle_mass_kg: 1500\n";
  Cli by_name;
  by_name.vehicle_name = "small";
  by_name.config_dir = dir.path();
  // Uses the real loaders through the overload without a loader argument. A name resolves to
  // vehicles/<name>.yaml under config_dir, and every charging field plus the vehicle mass reaches
  // the results.
  const auto r = velor_router_server::build_cost_setup(by_name);
  ASSERT_TRUE(r.ok()) << r.error().report();
  ASSERT_TRUE(r->vehicle_charge_info.has_value());
  const VehicleChargeInfo& info = *r->vehicle_charge_info;
  EXPECT_EQ(info.battery_capacity_kwh, 42.5f);
  EXPECT_EQ(info.charge_target_pct, 0.9f);
  EXPECT_EQ(info.min_charge_kwh, 4.0f);
  EXPECT_EQ(info.max_charge_power_kw, 50.0f);
  EXPECT_EQ(info.plug_types, (std::vector<std::string>{"Type2", "CCS2"}));
  EXPECT_EQ(std::get<EvProfile>(*r->profile).vehicle_mass_kg, 1500.0f);

  // The named file may be missing when --vehicle-yaml is given.
  Cli by_path;
  by_path.vehicle_yaml = dir.file("vehicles/small.yaml");
  by_path.vehicle_name = "missing";
  const auto p = velor_router_server::build_cost_setup(by_path);
  ASSERT_TRUE(p.ok()) << p.error().report();
  EXPECT_EQ(p->vehicle_charge_info->battery_capacity_kwh, 42.5f);

  Cli missing;
  missing.vehicle_name = "missing";
  missing.config_dir = dir.path();
  const auto m = velor_router_server::build_cost_setup(missing);
  ASSERT_FALSE(m.ok());
  // Only the outermost message is compared; it names the resolved path of the missing named file.
  EXPECT_EQ(m.error().display(), "read vehicle YAML " + dir.file("vehicles/missing.yaml"));
}

TEST(CostSetup, LoadingErrorKeepsItsContextChain) {
  FakeLoaders fake;
  fake.fail = std::move(Error("No such file or directory (os error 2)")).context("read vehicle YAML v.yaml");
  Cli cli;
  cli.vehicle_yaml = "v.yaml";
  const auto r = velor_router_server::build_cost_setup(cli, fake.loaders());
  ASSERT_FALSE(r.ok());
  // The loader's error passes through unchanged: report() prints the outermost message, then a
  // "Caused by:" block with each cause indented by four spaces.
  EXPECT_EQ(r.error().report(),
            "Error: read vehicle YAML v.yaml\n\nCaused by:\n    No such file or directory (os error 2)\n");
}

TEST(Freshness, FromTheCommandLine) {
  Cli cli;
  cli.gps_max_age_ms = 7000;
  cli.can_max_age_ms = 9000;
  const TelemetryFreshness strict = velor_router_server::freshness_from(cli);
  EXPECT_EQ(strict.gps_max_age_ms, 7000u);
  EXPECT_EQ(strict.can_max_age_ms, 9000u);
  EXPECT_TRUE(strict.require_can);

  // Allowing missing CAN data drops the CAN age limit and the requirement, while the GPS limit
  // stays.
  cli.allow_missing_can = true;
  const TelemetryFreshness lax = velor_router_server::freshness_from(cli);
  EXPECT_EQ(lax.gps_max_age_ms, 7000u);
  EXPECT_FALSE(lax.can_max_age_ms.has_value());
  EXPECT_FALSE(lax.require_can);
}

// ---- Log events -------------------------------------------------------------------------------

TEST(StartupLog, EventsAndTheirFields) {
  velor_testing::LogCapture log;
  velor_router_server::log_telemetry_started("http://127.0.0.1:50051");
  velor_router_server::log_listening(*velor_router_server::parse_socket_address("[::]:50052"));
  // Each event carries its value as a key=value field after the message, and the address is
  // printed through display().
  EXPECT_EQ(log.events(), (std::vector<std::string>{
                              " INFO velor_router_server: telemetry subscriber started compute_node=http://127.0.0.1:50051",
                              " INFO velor_router_server: velor-router-server listening addr=[::]:50052",
                          }));
}

TEST(StartupLog, GrpcLinesGoThroughOurLogger) {
  // The redirect is installed first, then the verbosity is set as gRPC's start does. A GPR_ERROR
  // line then shows up as an ERROR event of target grpc, with its format arguments filled in.
  velor_router_server::route_grpc_logs();
  gpr_log_verbosity_init();  // what gRPC's own start does: errors pass unless GRPC_VERBOSITY says otherwise
  velor_testing::LogCapture log;
  gpr_log(GPR_ERROR, "bind failed on port %d", 50052);
  EXPECT_EQ(log.events(), std::vector<std::string>{"ERROR grpc: bind failed on port 50052"});
}

// ---- The whole process ------------------------------------------------------------------------

#ifdef VELOR_ROUTER_SERVER_BIN

struct ProcessRun {
  // Stays -1 until run_command reports a status.
  int status = -1;
  std::string out;
  std::string err;
};

std::string quoted(const std::string& s) {
  std::string out = "'";
  // Each embedded single quote becomes '\'' (close the quote, an escaped quote, reopen), so any
  // argument reaches the binary unchanged; it's becomes 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs the server in an empty environment (plus `env`, colours off); standard output and
// standard error apart.
ProcessRun run_server(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  // The scratch directory holds the captured standard error and lives until the function returns,
  // after the file has been read.
  velor_testing::ScratchDir dir;
  // env -i clears the environment, so only NO_COLOR and the given variables reach the server. The
  // braces group the command so that 2> applies to it, while run_command captures standard output.
  std::string line = "{ env -i NO_COLOR=1";
  for (const std::string& e : env) line += " " + quoted(e);
  line += " " + quoted(VELOR_ROUTER_SERVER_BIN);
  for (const std::string& a : args) line += " " + quoted(a);
  line += " 2>" + quoted(dir.file("err")) + "; }";
  const velor_testing::CommandRun r = velor_testing::run_command(line);
  ProcessRun out{r.status, r.output, ""};
  std::ifstream err(dir.file("err"));
  out.err.assign(std::istreambuf_iterator<char>(err), std::istreambuf_iterator<char>());
  return out;
}

// The log lines without their timestamps.
std::vector<std::string> events(const std::string& out) {
  // Splits on newlines; a final line without a newline is still kept, and no empty entry is added
  // after a trailing newline.
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < out.size()) {
    const size_t nl = out.find('\n', start);
    const std::string line = out.substr(start, nl - start);
    // The first 28 characters are taken as the timestamp prefix; a line of 28 characters or fewer
    // is kept whole.
    lines.push_back(line.size() > 28 ? line.substr(28) : line);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return lines;
}

// The binary prints the same report that required_spine_paths gives, on standard error.
constexpr const char* kSpineRequired = "Error: --spine-global-graph and --spine-overlay are required\n";

TEST(ServerProcess, HelpAndUsageErrors) {
  for (const char* flag : {"-h", "--help"}) {
    const ProcessRun help = run_server({flag});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: velor-router-server [OPTIONS]\n\nOptions:\n      --listen <LISTEN>\n", 0), 0u)
        << help.out;
    EXPECT_EQ(help.err, "");
  }
  // Usage errors cover an unknown flag, a repeated flag, an unparsable number from the environment
  // and an empty charger path by flag or variable. Each exits with 2 and prints "error: " and the
  // usage on standard error. Unlike checked_charger_path, the parser rejects an empty charger path
  // outright.
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> rejected = {
      {{"--version"}, {}},
      {{"--distance-only", "--distance-only"}, {}},
      {{}, {"VELOR_ROUTER_GPS_MAX_AGE_MS=soon"}},
      {{"--charger-overlay="}, {}},
      {{}, {"VELOR_ROUTER_CHARGER_OVERLAY="}},
  };
  for (const auto& [args, env] : rejected) {
    const ProcessRun r = run_server(args, env);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("\nUsage: velor-router-server [OPTIONS]\n"), std::string::npos);
  }
}

TEST(ServerProcess, SpineFilesAreRequired) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--spine-global-graph", "/nonexistent/g.bin"},
      {"--spine-overlay", "/nonexistent/o.bin"},
      {"--listen="},  // passes the parser; the spine check comes first
      {"--distance-only", "--vehicle-yaml", "/nonexistent/v.yaml"},  // no vehicle file is read
  };
  for (const auto& args : cases) {
    const ProcessRun r = run_server(args);
    // Exit 1 with nothing on standard output: the spine check fails before any event is logged.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");  // nothing logged
    EXPECT_EQ(r.err, kSpineRequired);
  }
}

TEST(ServerProcess, VehicleFileErrorComesBeforeTheSpineCheck) {
  // The vehicle file is read before the spine check, so its error is what the process reports.
  const ProcessRun r = run_server({"--vehicle-yaml", "/nonexistent/v.yaml"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: read vehicle YAML /nonexistent/v.yaml\n\nCaused by:\n    No such file or directory (os error 2)\n");

  velor_testing::ScratchDir dir;
  // A value no car has, at the top level or in a road class map (named by its key path).
  const std::pair<std::string, std::string> out_of_range[] = {
      {"battery_capacity_kwh: -77\n", "battery_capacity_kwh: -77 is out of range, expected a finite number above 0"},
      {"speed_table:\n  primary: -80\n", "speed_table.primary: -80 is out of range, expected a finite number above 0"},
      {"road_class_factors: {residential: 0.5}\n",
       "road_class_factors.residential: 0.5 is out of range, expected a finite number at least 1"},
  };
  // bad.yaml is rewritten on each pass; out-of-range values are named by their key path, and road
  // class factors must be at least 1 rather than above 0.
  for (const auto& [text, cause] : out_of_range) {
    std::ofstream(dir.file("bad.yaml")) << text;
    const ProcessRun bad = run_server({"--vehicle-yaml", dir.file("bad.yaml")});
    EXPECT_EQ(bad.status, 1) << text;
    EXPECT_EQ(bad.err, "Error: check vehicle YAML " + dir.file("bad.yaml") + "\n\nCaused by:\n    " + cause + "\n");
  }

  // A misspelt key only warns, also in a road class map; start-up goes on to the spine check.
  std::ofstream(dir.file("misspelt.yaml")) << "battery_capcity_kwh: 50\nspeed_table: {motorwya: 120}\n";
  // Unknown keys warn with the nearest known key and are ignored, so the file loads and the
  // process fails later, at the spine check.
  const ProcessRun misspelt = run_server({"--vehicle-yaml", dir.file("misspelt.yaml")});
  EXPECT_EQ(misspelt.status, 1);
  EXPECT_EQ(events(misspelt.out),
            std::vector<std::string>({" WARN velor_router::vehicle_config: unknown key 'battery_capcity_kwh' in " +
                                          dir.file("misspelt.yaml") + " (did you mean 'battery_capacity_kwh'?); ignored",
                                      " WARN velor_router::vehicle_config: unknown key 'speed_table.motorwya' in " +
                                          dir.file("misspelt.yaml") +
                                          " (did you mean 'speed_table.motorway'?); ignored"}));
  EXPECT_EQ(misspelt.err, kSpineRequired);
}

TEST(ServerProcess, MissingChargerFileWarnsBeforeTheSpineCheck) {
  const ProcessRun r = run_server({"--charger-overlay", "/nonexistent/c.json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(events(r.out), std::vector<std::string>{std::string(kChargerMissing) + "/nonexistent/c.json"});
  EXPECT_EQ(r.err, kSpineRequired);

  // SPDLOG_LEVEL=error filters out the warning without changing the exit status or the report.
  const ProcessRun quiet = run_server({"--charger-overlay", "/nonexistent/c.json"}, {"SPDLOG_LEVEL=error"});
  EXPECT_EQ(quiet.status, 1);
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(quiet.err, kSpineRequired);

  // An unparsable filter counts as unset.
  const ProcessRun unparsable = run_server({"--charger-overlay", "/nonexistent/c.json"}, {"SPDLOG_LEVEL=loud"});
  EXPECT_EQ(events(unparsable.out), std::vector<std::string>{std::string(kChargerMissing) + "/nonexistent/c.json"});
}

TEST(ServerProcess, MissingGraphFileIsReportedWithItsCauses) {
  const ProcessRun r = run_server({"--spine-global-graph", "/nonexistent/g.bin", "--spine-overlay", "/nonexistent/o.bin"});
  EXPECT_EQ(r.status, 1);
  // Only the start of the report is pinned; the causes below it come from the graph reader.
  EXPECT_EQ(r.err.rfind("Error: open global graph /nonexistent/g.bin\n\nCaused by:\n", 0), 0u) << r.err;
}

// A five-node line graph and an overlay for it, as files.
class ServerWithMap : public ::testing::Test {
 protected:
  // Writes the same five-node graph and single-cluster overlay as the spine tests, as binary files
  // in a scratch directory the server process can open.
  ServerWithMap() {
    const auto graph = zephrun_routing::graph::build_graph(velor_testing::line_graph(5));
    std::ofstream(graph_path(), std::ios::binary).write(reinterpret_cast<const char*>(graph.bytes.data()),
                                                        static_cast<std::streamsize>(graph.bytes.size()));
    spine_overlay::overlay::OverlayDef def;
    def.node_count = graph.node_count;
    def.edge_count = graph.edge_count;
    def.clusters = {{48.0f, 11.002f, {0, 4}}};
    const auto overlay = spine_overlay::overlay::build_overlay(def);
    std::ofstream(overlay_path(), std::ios::binary).write(reinterpret_cast<const char*>(overlay.bytes.data()),
                                                          static_cast<std::streamsize>(overlay.bytes.size()));
  }
  std::string graph_path() const { return dir_.file("g.bin"); }
  std::string overlay_path() const { return dir_.file("o.bin"); }

  velor_testing::ScratchDir dir_;
};

TEST_F(ServerWithMap, HostNameAsListenAddressFailsAfterTheTelemetryStarted) {
  // --distance-only: the missing vehicle file is not read. The missing charger file only warns.
  const ProcessRun r = run_server({"--spine-global-graph", graph_path(), "--spine-overlay", overlay_path(), "--listen",
                                   "localhost:50052", "--compute-node", "http://127.0.0.1:1", "--distance-only",
                                   "--vehicle-yaml", "/nonexistent/v.yaml", "--charger-overlay", "/nonexistent/c.json"});
  // With valid spine files, start-up gets through the charger check, spine loading and telemetry
  // start, and only then fails on the host name used as listen address.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: invalid socket address syntax\n");
  // Our own events in order (the graph reader and the telemetry tasks log too).
  std::vector<std::string> ours;
  for (const std::string& e : events(r.out)) {
    if (e.find(" velor_router_server: ") != std::string::npos || e.find(" velor_router::spine: ") != std::string::npos) {
      ours.push_back(e);
    }
  }
  // An absent charger file shows up both as the server's warning and as the spine context's
  // no-file event, since the missing path was turned into no path.
  EXPECT_EQ(ours, (std::vector<std::string>{
                      std::string(kChargerMissing) + "/nonexistent/c.json",
                      " INFO velor_router::spine: No charger overlay file specified; charge stop planning disabled",
                      " INFO velor_router_server: telemetry subscriber started compute_node=http://127.0.0.1:1",
                  }))
      << r.out;
}

#endif  // VELOR_ROUTER_SERVER_BIN

}  // namespace

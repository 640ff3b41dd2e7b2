// plan-check: PlanRouteV2 answers on one imported map, judged by the plan checker.
//
//   plan-check --graph G --overlay O --chargers C [--trips 1000] [--seed 18] [--examples 3]
//              [--vehicle-set standard|margins] [--vehicle NAME:YAML:MIN_SOC:MAX_SOC ...]
//              [--map-name NAME] [--json FILE]
//   plan-check ... --replay INDEX [--vehicle ...]
//   plan-check ... --pocket-trips N
//
// For each vehicle (the standard set: the example vehicle with 5-30 % at the start and the stress
// vehicle with 10-100 %; the margins set: the example and the small vehicle, both 2-100 %; or the
// --vehicle ones) it plans trips 0..N-1 of the seed through the service object as the server builds
// it, one after another, times each planner call and checks each answer (the oracle asked about
// those that gave up, ran empty or fell below the reserve). It prints a Markdown table (one column
// per vehicle: trips, successes, plans breaking each rule, latency median and p95) and the first
// failing trips of each rule with the command that replays them against a server; --json writes
// the same as data for plans/plan_check.py, with each trip's answer digest and rules for comparing
// two runs trip by trip. --replay plans one trip and prints its request, answer, findings and the
// oracle's chains. --pocket-trips also plans N trips into and out of the map's pockets behind
// private roads (nodes within 150 m of the public road network, velor_testing/plan_pockets.hpp)
// with the first vehicle and reports those that failed or did not say where the route ends.

#include "velor_testing/plan_check.hpp"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "velor_router/spine.hpp"
#include "velor_testing/plan_pockets.hpp"
#include "velor_testing/plan_trips.hpp"
#include "velor_testing/plan_vehicle.hpp"
#include "zephrun_routing/log.hpp"

namespace {

using velor_testing::plan_check::PlanCheckContext;
using velor_testing::plan_check::PlanVehicle;
using velor_testing::plan_check::Rule;
using velor_testing::plan_check::TripRun;

struct Example {
  uint64_t index = 0;
  std::string kind;
  std::string detail;
  std::string command;
};

struct Tally {
  std::string vehicle;
  uint64_t trips = 0;
  uint64_t successes = 0;
  uint64_t iteration_limit = 0;    // plans cut short by the iteration limit
  uint64_t gave_up_or_empty = 0;   // answers that gave up or ran empty, whether or not stops could help
  uint64_t below_reserve = 0;      // answers below the reserve
  std::map<Rule, uint64_t> plans;  // plans with at least one finding of the rule
  std::map<Rule, std::vector<Example>> examples;
  std::vector<double> plan_ms;  // per trip, in trip order
  std::vector<int> stops;       // per trip: charge stops of the answer (-1: no success)
  std::vector<double> route_m;  // per trip: the answer's route length (0: no success)
  std::vector<std::string> digests;            // per trip: the answer's digest
  std::vector<std::string> plan_digests;       // per trip: the digest of the answer without its warnings
  std::vector<std::vector<std::string>> short_of;  // per trip: gave_up, ran_empty, below_reserve as found
  std::vector<std::vector<std::string>> rules;  // per trip: the rules it broke or was counted by
  double check_ms = 0.0;                        // all checks, oracle included
};

// Nearest-rank percentile (q in 0..100) of a non-empty list.
double percentile(std::vector<double> values, double q) {
  std::sort(values.begin(), values.end());
  const size_t rank = std::max<size_t>(1, static_cast<size_t>(std::ceil(values.size() * q / 100.0)));
  return values[rank - 1];
}

zephrun_routing::Result<PlanVehicle> parse_vehicle(
    const std::string& vehicle_arg, const std::shared_ptr<const velor_router::spine::SpineRoutingContext>& map) {
  // NAME:YAML:MIN_SOC:MAX_SOC, the path may hold colons.
  const size_t first = vehicle_arg.find(':');
  const size_t last = vehicle_arg.rfind(':');
  const size_t middle = last == std::string::npos || last == 0 ? std::string::npos : vehicle_arg.rfind(':', last - 1);
  if (first == std::string::npos || middle == std::string::npos || middle <= first)
    return zephrun_routing::Error("--vehicle expects NAME:YAML:MIN_SOC:MAX_SOC, got " + vehicle_arg);
  velor_testing::plan_trips::TripOptions trips;
  try {
    trips.min_soc_percent = std::stod(vehicle_arg.substr(middle + 1, last - middle - 1));
    trips.max_soc_percent = std::stod(vehicle_arg.substr(last + 1));
  } catch (const std::exception&) {
    return zephrun_routing::Error("--vehicle: state of charge is not a number in " + vehicle_arg);
  }
  return velor_testing::plan_check::plan_vehicle(vehicle_arg.substr(0, first), vehicle_arg.substr(first + 1, middle - first - 1), map,
                                                 trips);
}

Tally run_vehicle(const PlanVehicle& vehicle, const PlanCheckContext& context,
                  const velor_testing::plan_trips::TripDrawer& drawer, uint64_t trips, size_t examples) {
  Tally t;
  t.vehicle = vehicle.name;
  for (uint64_t i = 0; i < trips; ++i) {
    const TripRun run = velor_testing::plan_check::run_trip(vehicle, context, drawer, i);
    ++t.trips;
    t.plan_ms.push_back(run.plan_ms);
    t.check_ms += run.check_ms;
    t.stops.push_back(run.response.success() ? run.response.charge_stops_size() : -1);
    t.route_m.push_back(run.response.success() ? run.response.total_distance_m() : 0.0);
    t.digests.push_back(velor_testing::plan_check::answer_digest(run.response));
    velor_router::PlanRouteResponse plan = run.response;
    plan.clear_warnings();
    t.plan_digests.push_back(velor_testing::plan_check::answer_digest(plan));
    t.rules.emplace_back();
    const auto shortfall =
        velor_testing::plan_check::shortfall(context, vehicle.limits, run.trip.request, run.response);
    t.short_of.emplace_back();
    if (shortfall.gave_up) t.short_of.back().push_back("gave_up");
    if (shortfall.ran_empty) t.short_of.back().push_back("ran_empty");
    if (shortfall.below_reserve) t.short_of.back().push_back("below_reserve");
    if (shortfall.gave_up || shortfall.ran_empty) ++t.gave_up_or_empty;
    if (shortfall.below_reserve) ++t.below_reserve;
    if (run.response.success()) ++t.successes;
    for (const std::string& w : run.response.warnings())
      if (w.find("max iterations") != std::string::npos) {
        ++t.iteration_limit;
        break;
      }
    std::map<Rule, bool> seen;
    for (const auto& f : run.findings) {
      if (seen[f.rule]) continue;
      seen[f.rule] = true;
      ++t.plans[f.rule];
      t.rules.back().emplace_back(velor_testing::plan_check::rule_name(f.rule));
      auto& list = t.examples[f.rule];
      if (list.size() < examples)
        list.push_back({i, std::string(velor_testing::plan_trips::trip_kind_name(run.trip.kind)), f.detail,
                        velor_testing::plan_trips::plan_route_command(run.trip.request)});
    }
    if ((i + 1) % 100 == 0)
      std::fprintf(stderr, "plan-check: %s %llu/%llu\n", vehicle.name.c_str(), static_cast<unsigned long long>(i + 1),
                   static_cast<unsigned long long>(trips));
  }
  return t;
}

void print_table(const std::string& map_name, const std::vector<Tally>& tallies) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> head{"map " + map_name};
  for (const Tally& t : tallies) head.push_back(t.vehicle);
  rows.push_back(head);
  auto row = [&](std::string name, auto value) {
    std::vector<std::string> r{std::move(name)};
    for (const Tally& t : tallies) r.push_back(value(t));
    rows.push_back(std::move(r));
  };
  row("trips", [](const Tally& t) { return std::to_string(t.trips); });
  row("successes", [](const Tally& t) { return std::to_string(t.successes); });
  row("cut short by the iteration limit (info)", [](const Tally& t) { return std::to_string(t.iteration_limit); });
  row("gave up or ran empty (info)", [](const Tally& t) { return std::to_string(t.gave_up_or_empty); });
  row("below the reserve (info)", [](const Tally& t) { return std::to_string(t.below_reserve); });
  for (Rule rule : velor_testing::plan_check::all_rules()) {
    std::string name(velor_testing::plan_check::rule_name(rule));
    if (!velor_testing::plan_check::is_fault(rule)) name += " (info)";
    row(name, [rule](const Tally& t) {
      const auto it = t.plans.find(rule);
      return std::to_string(it == t.plans.end() ? 0 : it->second);
    });
  }
  row("plan ms, median",
      [](const Tally& t) { return t.plan_ms.empty() ? "-" : fmt::format("{:.1f}", percentile(t.plan_ms, 50)); });
  row("plan ms, p95",
      [](const Tally& t) { return t.plan_ms.empty() ? "-" : fmt::format("{:.1f}", percentile(t.plan_ms, 95)); });

  std::vector<size_t> widths(head.size(), 0);
  for (const auto& r : rows)
    for (size_t i = 0; i < r.size(); ++i) widths[i] = std::max(widths[i], r[i].size());
  auto print_row = [&](const std::vector<std::string>& r) {
    std::string line = "|";
    for (size_t i = 0; i < r.size(); ++i) line += fmt::format(" {:<{}} |", r[i], widths[i]);
    std::puts(line.c_str());
  };
  print_row(rows[0]);
  std::string rule_line = "|";
  for (size_t w : widths) rule_line += std::string(w + 2, '-') + "|";
  std::puts(rule_line.c_str());
  for (size_t i = 1; i < rows.size(); ++i) print_row(rows[i]);
}

void print_examples(const std::vector<Tally>& tallies) {
  for (const Tally& t : tallies) {
    for (const auto& [rule, list] : t.examples) {
      for (const Example& e : list)
        std::printf("- %s, %s, trip %llu (%s): %s\n  `%s`\n", t.vehicle.c_str(),
                    std::string(velor_testing::plan_check::rule_name(rule)).c_str(),
                    static_cast<unsigned long long>(e.index), e.kind.c_str(), e.detail.c_str(), e.command.c_str());
    }
  }
}

nlohmann::ordered_json to_json(const std::string& map_name, uint64_t seed, const std::vector<Tally>& tallies) {
  nlohmann::ordered_json out{{"map", map_name}, {"seed", seed}, {"vehicles", nlohmann::ordered_json::array()}};
  for (const Tally& t : tallies) {
    nlohmann::ordered_json v{
        {"vehicle", t.vehicle},          {"trips", t.trips},
        {"successes", t.successes},      {"iteration_limit", t.iteration_limit},
        {"gave_up_or_empty", t.gave_up_or_empty}, {"below_reserve", t.below_reserve}};
    v["rules"] = nlohmann::ordered_json::object();
    for (Rule rule : velor_testing::plan_check::all_rules()) {
      const auto it = t.plans.find(rule);
      v["rules"][std::string(velor_testing::plan_check::rule_name(rule))] = it == t.plans.end() ? 0 : it->second;
    }
    v["plan_ms_median"] = t.plan_ms.empty() ? 0.0 : percentile(t.plan_ms, 50);
    v["plan_ms_p95"] = t.plan_ms.empty() ? 0.0 : percentile(t.plan_ms, 95);
    // Per trip, for comparing two builds trip by trip.
    v["trip_plan_ms"] = t.plan_ms;
    v["trip_stops"] = t.stops;
    v["trip_route_m"] = t.route_m;
    v["trip_digest"] = t.digests;
    v["trip_plan_digest"] = t.plan_digests;
    v["trip_short_of"] = t.short_of;
    v["trip_rules"] = t.rules;
    v["check_s"] = t.check_ms / 1000.0;
    v["examples"] = nlohmann::ordered_json::array();
    for (const auto& [rule, list] : t.examples)
      for (const Example& e : list)
        v["examples"].push_back({{"rule", std::string(velor_testing::plan_check::rule_name(rule))},
                                 {"index", e.index},
                                 {"kind", e.kind},
                                 {"detail", e.detail},
                                 {"command", e.command}});
    out["vehicles"].push_back(std::move(v));
  }
  return out;
}

// Trips into and out of pockets behind private roads, each judged on its own.
struct PocketTally {
  size_t pockets = 0;  // pocket nodes found on the map
  size_t trips = 0;
  size_t moved = 0;  // answers whose route starts or ends at the public road instead
  std::vector<std::string> moved_examples;  // the first --examples of them, with their warning
  std::vector<std::string> problems;
};

constexpr double kPocketReachM = 150.0;

PocketTally run_pockets(const PlanVehicle& vehicle, const velor_router::spine::SpineRoutingContext& map, size_t count,
                        uint64_t seed, size_t examples) {
  namespace pockets = velor_testing::plan_pockets;
  PocketTally t;
  const std::vector<uint32_t> nodes = pockets::pocket_nodes(map.graph, kPocketReachM);
  t.pockets = nodes.size();
  for (const pockets::PocketTrip& trip : pockets::pocket_trips(map.graph, nodes, count, seed)) {
    const velor_router::PlanRouteResponse answer = vehicle.service->do_plan_route_v2(trip.request);
    const pockets::PocketOutcome outcome = pockets::judge(map.graph, trip, answer);
    ++t.trips;
    t.moved += outcome.moved;
    if (outcome.moved && !outcome.problem && t.moved_examples.size() < examples)
      t.moved_examples.push_back(fmt::format("{} pocket node {}: \"{}\"\n  `{}`", trip.into ? "into" : "out of",
                                             trip.pocket, answer.warnings(0),
                                             velor_testing::plan_trips::plan_route_command(trip.request)));
    if (outcome.problem)
      t.problems.push_back(fmt::format("{} pocket node {}: {}\n  `{}`", trip.into ? "into" : "out of", trip.pocket,
                                       *outcome.problem,
                                       velor_testing::plan_trips::plan_route_command(trip.request)));
  }
  return t;
}

void replay(const PlanVehicle& vehicle, const PlanCheckContext& context,
            const velor_testing::plan_trips::TripDrawer& drawer, uint64_t index) {
  const TripRun run = velor_testing::plan_check::run_trip(vehicle, context, drawer, index);
  std::printf("%s, trip %llu (%s), planned in %.1f ms\n  %s\n", vehicle.name.c_str(),
              static_cast<unsigned long long>(index),
              std::string(velor_testing::plan_trips::trip_kind_name(run.trip.kind)).c_str(), run.plan_ms,
              velor_testing::plan_trips::plan_route_command(run.trip.request).c_str());
  std::fputs(velor_testing::plan_check::answer_summary(run.response).c_str(), stdout);
  std::printf("  answer digest %s\n", velor_testing::plan_check::answer_digest(run.response).c_str());
  for (const auto& f : run.findings)
    std::printf("  %s: %s\n", std::string(velor_testing::plan_check::rule_name(f.rule)).c_str(), f.detail.c_str());
  if (run.findings.empty()) std::puts("  no findings");
  const double reserve = vehicle.limits.reserve_percent;
  for (const double floor : {0.0, reserve}) {
    const auto chain = vehicle.oracle->find_chain(run.trip.request, floor);
    std::printf("  oracle, never below %.2f %%: %s\n", floor,
                chain ? chain->describe().c_str() : "no sequence of stops completes the trip");
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"PlanRouteV2 answers over seeded random trips on one map, judged by the plan checker"};
  std::string graph, overlay, chargers, map_name = "map", json_path;
  uint64_t trips = 1000, seed = 18;
  size_t examples = 3;
  std::vector<std::string> vehicle_specs;
  std::string vehicle_set = "standard";
  std::optional<uint64_t> replay_index;
  size_t pocket_trips = 0;
  app.add_option("--graph", graph, "global graph file (osm-import)")->required();
  app.add_option("--overlay", overlay, "spine overlay file (spine-overlay-build)")->required();
  app.add_option("--chargers", chargers, "charger file (osm-import --synthetic-chargers-at-fuel --chargers)");
  app.add_option("--map-name", map_name, "name of the map in the output");
  app.add_option("--trips", trips, "trips per vehicle (default 1000)");
  app.add_option("--seed", seed, "seed of the trips (default 18)");
  app.add_option("--examples", examples, "failing trips listed per rule and vehicle (default 3)");
  app.add_option("--vehicle-set", vehicle_set,
                 "standard (the example vehicle at 5-30 % and the stress vehicle at 10-100 %, the default) or "
                 "margins (the example and the small vehicle, both at 2-100 %)")
      ->check(CLI::IsMember({"standard", "margins"}));
  app.add_option("--vehicle", vehicle_specs,
                 "NAME:YAML:MIN_SOC:MAX_SOC (repeatable; instead of the vehicle set)");
  app.add_option("--json", json_path, "also write the results as JSON to this file");
  app.add_option("--pocket-trips", pocket_trips,
                 "also plan this many trips into and out of pockets behind private roads (default 0)");
  app.add_option("--replay", replay_index, "plan this one trip and print its request, answer and findings");
  CLI11_PARSE(app, argc, argv);

  // The planner logs every iteration at INFO; only warnings and errors unless asked otherwise.
  ::setenv("SPDLOG_LEVEL", "warn", 0);
  zephrun_routing::log::configure_from_env();

  auto loaded = velor_router::spine::SpineRoutingContext::load_with_chargers(
      graph, overlay, chargers.empty() ? std::nullopt : std::optional<std::string>(chargers));
  if (!loaded) {
    std::fprintf(stderr, "plan-check: %s\n", loaded.error().alternate().c_str());
    return 1;
  }
  const auto map = std::make_shared<const velor_router::spine::SpineRoutingContext>(std::move(loaded).value());

  std::vector<PlanVehicle> vehicles;
  if (vehicle_specs.empty()) {
    auto standard = vehicle_set == "margins" ? velor_testing::plan_check::margin_vehicles(map)
                                             : velor_testing::plan_check::standard_vehicles(map);
    if (!standard) {
      std::fprintf(stderr, "plan-check: %s\n", standard.error().alternate().c_str());
      return 1;
    }
    vehicles = std::move(standard).value();
  }
  for (const std::string& vehicle_arg : vehicle_specs) {
    auto v = parse_vehicle(vehicle_arg, map);
    if (!v) {
      std::fprintf(stderr, "plan-check: %s\n", v.error().alternate().c_str());
      return 1;
    }
    vehicles.push_back(std::move(v).value());
  }

  const PlanCheckContext context(*map);
  const velor_testing::plan_trips::TripDrawer drawer(*map, seed);
  if (drawer.empty()) {
    std::fprintf(stderr, "plan-check: the map has no routable node\n");
    return 1;
  }
  if (replay_index) {
    for (const PlanVehicle& v : vehicles) replay(v, context, drawer, *replay_index);
    return 0;
  }

  std::vector<Tally> tallies;
  for (const PlanVehicle& v : vehicles) tallies.push_back(run_vehicle(v, context, drawer, trips, examples));
  std::printf("%llu trips per vehicle, seed %llu\n\n", static_cast<unsigned long long>(trips),
              static_cast<unsigned long long>(seed));
  for (const Tally& t : tallies) std::printf("%s: checks and oracle %.1f s\n", t.vehicle.c_str(), t.check_ms / 1000.0);
  std::puts("");
  print_table(map_name, tallies);
  std::puts("");
  print_examples(tallies);
  std::optional<PocketTally> pockets;
  if (pocket_trips > 0 && !vehicles.empty()) {
    pockets = run_pockets(vehicles.front(), *map, pocket_trips, seed, examples);
    std::printf("\nPocket trips (%s): %zu pocket nodes, %zu trips, %zu ending at the public road, %zu with problems\n",
                vehicles.front().name.c_str(), pockets->pockets, pockets->trips, pockets->moved,
                pockets->problems.size());
    for (const std::string& p : pockets->problems) std::printf("- %s\n", p.c_str());
    for (const std::string& m : pockets->moved_examples) std::printf("- ending at the public road, %s\n", m.c_str());
  }
  if (!json_path.empty()) {
    std::ofstream out(json_path);
    nlohmann::ordered_json json = to_json(map_name, seed, tallies);
    if (pockets)
      json["pockets"] = {{"pocket_nodes", pockets->pockets},
                         {"trips", pockets->trips},
                         {"moved", pockets->moved},
                         {"moved_examples", pockets->moved_examples},
                         {"problems", pockets->problems}};
    out << json.dump(1) << "\n";
    if (!out) {
      std::fprintf(stderr, "plan-check: cannot write %s\n", json_path.c_str());
      return 1;
    }
  }
  return 0;
}

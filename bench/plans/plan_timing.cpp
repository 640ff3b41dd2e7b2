// plan-timing: the planner alone on the seeded random trips of plan-check, for comparing the plan
// latency of two builds on the same trips.
//
//   plan-timing --graph G --overlay O [--chargers C] --vehicle NAME:YAML:MIN_SOC:MAX_SOC
//               [--seed 18] [--first 0] [--count 100] [--repeat 3]
//
// Draws trips first .. first+count-1 of the seed as plan-check does, plans each `repeat` times in a
// row through the service object as the server builds it (no checks, no oracle) and prints one
// tab-separated line per trip: the trip's index, the fastest of its plans in ms, a 64-bit FNV-1a
// digest of the serialized answer (plans are deterministic: the digest tells the same answer) and how
// the answer falls short: "failed" (no plan), "empty" (it warns that the battery runs empty), "limit"
// (it hit the iteration limit), else "-".
// bench/plans/plan_timing.py runs two builds over the same trips in alternating chunks.
//
// Exit status 0 on success, 1 when the map or the vehicle cannot be loaded, 2 on a usage error.

#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "velor_router/spine.hpp"
#include "velor_testing/plan_trips.hpp"
#include "velor_testing/plan_vehicle.hpp"
#include "zephrun_routing/log.hpp"

namespace {

uint64_t fnv1a(const std::string& bytes) {
  uint64_t h = 14695981039346656037ull;
  for (const unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

const char* shortfall(const velor_router::PlanRouteResponse& answer) {
  if (!answer.success()) return "failed";
  auto warns = [&](std::string_view text) {
    return std::any_of(answer.warnings().begin(), answer.warnings().end(),
                       [&](const std::string& w) { return w.find(text) != std::string::npos; });
  };
  if (warns("falls below 0%")) return "empty";
  if (warns("max iterations")) return "limit";
  return "-";
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"PlanRouteV2 plan times on plan-check's seeded random trips, the planner alone"};
  std::string graph, overlay, chargers, vehicle_arg;
  uint64_t seed = 18, first = 0, count = 100;
  int repeat = 3;
  app.add_option("--graph", graph, "global graph file (osm-import)")->required();
  app.add_option("--overlay", overlay, "spine overlay file (spine-overlay-build)")->required();
  app.add_option("--chargers", chargers, "charger file (osm-import --synthetic-chargers-at-fuel --chargers)");
  app.add_option("--vehicle", vehicle_arg, "NAME:YAML:MIN_SOC:MAX_SOC")->required();
  app.add_option("--seed", seed, "seed of the trips (default 18)");
  app.add_option("--first", first, "first trip (default 0)");
  app.add_option("--count", count, "trips (default 100)");
  app.add_option("--repeat", repeat, "plans per trip, the fastest counts (default 3)")->check(CLI::PositiveNumber);
  CLI11_PARSE(app, argc, argv);

  ::setenv("SPDLOG_LEVEL", "warn", 0);
  zephrun_routing::log::configure_from_env();

  const size_t name_end = vehicle_arg.find(':');
  const size_t max_at = vehicle_arg.rfind(':');
  const size_t min_at = max_at == std::string::npos || max_at == 0 ? std::string::npos : vehicle_arg.rfind(':', max_at - 1);
  if (name_end == std::string::npos || min_at == std::string::npos || min_at <= name_end) {
    std::fprintf(stderr, "plan-timing: --vehicle expects NAME:YAML:MIN_SOC:MAX_SOC, got %s\n", vehicle_arg.c_str());
    return 2;
  }
  velor_testing::plan_trips::TripOptions options;
  try {
    options.min_soc_percent = std::stod(vehicle_arg.substr(min_at + 1, max_at - min_at - 1));
    options.max_soc_percent = std::stod(vehicle_arg.substr(max_at + 1));
  } catch (const std::exception&) {
    std::fprintf(stderr, "plan-timing: --vehicle: state of charge is not a number in %s\n", vehicle_arg.c_str());
    return 2;
  }

  auto loaded = velor_router::spine::SpineRoutingContext::load_with_chargers(
      graph, overlay, chargers.empty() ? std::nullopt : std::optional<std::string>(chargers));
  if (!loaded) {
    std::fprintf(stderr, "plan-timing: %s\n", loaded.error().alternate().c_str());
    return 1;
  }
  const auto map = std::make_shared<const velor_router::spine::SpineRoutingContext>(std::move(loaded).value());
  auto vehicle = velor_testing::plan_check::plan_vehicle(vehicle_arg.substr(0, name_end),
                                                          vehicle_arg.substr(name_end + 1, min_at - name_end - 1), map,
                                                          options);
  if (!vehicle) {
    std::fprintf(stderr, "plan-timing: %s\n", vehicle.error().alternate().c_str());
    return 1;
  }
  const velor_testing::plan_trips::TripDrawer drawer(*map, seed);
  if (drawer.empty()) {
    std::fprintf(stderr, "plan-timing: the map has no routable node\n");
    return 1;
  }

  using Clock = std::chrono::steady_clock;
  for (uint64_t i = first; i < first + count; ++i) {
    const velor_testing::plan_trips::Trip trip = drawer.draw(i, vehicle->trips);
    double best_ms = std::numeric_limits<double>::infinity();
    velor_router::PlanRouteResponse answer;
    for (int r = 0; r < repeat; ++r) {
      const auto t0 = Clock::now();
      answer = vehicle->service->do_plan_route_v2(trip.request);
      best_ms = std::min(best_ms, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::printf("%llu\t%.3f\t%016llx\t%s\n", static_cast<unsigned long long>(i), best_ms,
                static_cast<unsigned long long>(fnv1a(answer.SerializeAsString())), shortfall(answer));
  }
  return 0;
}

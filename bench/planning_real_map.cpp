// planning-real-map: the route planning blocks timed on a real (tiled) map, next to the route search
// whose result they work on.
//
//   planning-real-map blocks GRAPH OVERLAY CHARGERS [--trips 20] [--seed S] [--min-km 280] [--max-km 320]
//                          [--repeat 3]
//       Per seeded trip: the route (plan_route_extras_with_hints from the trip's end coordinates, the
//       EV profile of the built-in vehicle), then on that route build_maneuvers, build_sim_edges +
//       forecast_soc (automatic stations from the projection, a 40 kWh battery from 80 % so that the
//       forecast plans stops) and project_chargers_onto_route (every charger of the file, no plug
//       filter, 5000 m). One tab-separated line per trip with the fastest of `repeat` runs of each,
//       then the medians and 95th percentiles and each block's share of the route time.
//
//   planning-real-map plan GRAPH OVERLAY CHARGERS [--trips 20] [--seed S] [--min-km 300] [--max-km 800]
//                        [--soc 30]
//       Per seeded trip: one PlanRouteV2 plan (do_plan_route_v2 on a service object with the built-in
//       vehicle, 75 kWh, starting at --soc percent) from the trip's start to its end, one core. One
//       line per trip (time, route length, stops, warnings), then the median and 95th percentile.
//       Where the time goes inside a plan: run it under `perf record -g` and read the inclusive
//       shares of route_multi_leg, build_sim_edges, project_chargers_onto_route, forecast_soc and
//       build_forecast_response. --answers FILE writes every plan's response (a little-endian u64
//       byte count, then the serialized message), so that two builds' answers compare with cmp.
//       Last line: how much the process's anonymous resident memory grew over the plans (mostly
//       the search tables this thread faulted in). Per plan also the route searches it asked for,
//       how many of them its route cache answered and the bytes that cache held at the end.
//       --compare: every trip is planned four times, the configurations in turn (the first one
//       moving on by one each trip): "before" (turn bearings computed at every relaxation, no
//       route cache), "table" (the bearing table alone), "cache" (the route cache alone) and "both".
//       One line per plan, then per configuration the median and p95 over the trips and the
//       median and spread of the per-trip ratios to "before"; every answer is compared with the
//       trip's "before" answer byte for byte (a difference is reported and fails the run), and
//       --answers writes the "both" answers. The load average is printed before and after.
//
//   planning-real-map open GRAPH [--repeat 5]
//       Opens the graph file `repeat` times (the first run reads it into the page cache; the others
//       are warm) and prints each MappedGraph::open time, then, on that opened graph, the time of
//       the public component's computation alone (a step of open) and its members, so the share
//       of open it takes is measured in the same run, the two alternating.
//
// Exit status 0 on success, 1 when a file cannot be read or trips cannot be drawn, 2 on a usage error.

#include <CLI/CLI.hpp>
#include <bit>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "process_memory.hpp"
#include "trips.hpp"
#include "velor_router/grpc_service.hpp"
#include "velor_router/plan_route_v2.hpp"
#include "velor_router/maneuver.hpp"
#include "velor_router/watch.hpp"
#include "velor_router/soc_forecast.hpp"
#include "velor_router/spine.hpp"
#include "velor_router/spine_plan.hpp"
#include "zephrun_routing/config.hpp"
#include "zephrun_routing/log.hpp"
#include "zephrun_routing/router.hpp"

namespace {

using velor_router::spine::SpineRoutingContext;
using zephrun_routing::profile::EvProfile;
using zephrun_routing::profile::RoutingProfile;
using Clock = std::chrono::steady_clock;
namespace forecast = velor_router::soc_forecast;

constexpr uint64_t kServiceSteps = 30000000;
constexpr double kChargerMaxOffsetM = 5000.0;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Fastest of `repeat` runs of fn, in milliseconds.
template <class Fn>
double fastest_ms(int repeat, Fn&& fn) {
  double best = 1e300;
  for (int r = 0; r < repeat; ++r) {
    const auto t0 = Clock::now();
    fn();
    best = std::min(best, ms_since(t0));
  }
  return best;
}

double percentile(std::vector<double> values, double q) {
  std::sort(values.begin(), values.end());
  const size_t rank = static_cast<size_t>(std::max(1.0, std::ceil(q / 100.0 * values.size())));
  return values[rank - 1];
}

struct BlockTimes {
  double route_ms, maneuvers_ms, forecast_ms, projection_ms;
};

int run_blocks(const SpineRoutingContext& ctx, const std::vector<velor_bench::Trip>& trips, int repeat) {
  const RoutingProfile profile = EvProfile::from_config(zephrun_routing::config::EvConfig{});
  const forecast::SocForecastParams params{40.0, 80.0, 5.0, 80.0};
  const std::vector<std::string> no_plugs;
  std::vector<BlockTimes> rows;
  std::printf("trip\tkm\troute_km\tnodes\tstations\tstops\troute_ms\tmaneuvers_ms\tforecast_ms\tprojection_ms\n");
  for (size_t i = 0; i < trips.size(); ++i) {
    const auto [alat, alon] = ctx.graph.node_lat_lon(trips[i].from);
    const auto [blat, blon] = ctx.graph.node_lat_lon(trips[i].to);
    auto plan = [&] {
      return velor_router::spine_plan::plan_route_extras_with_hints(profile, kServiceSteps, &ctx, std::nullopt,
                                                                    std::nullopt, alat, alon, blat, blon, 0.0);
    };
    auto route = plan();
    if (!route) {
      std::printf("%zu\t%.1f\terror\t%s\n", i, trips[i].km, route.error().display().c_str());
      continue;
    }
    const std::vector<uint32_t>& nodes = route->nodes;
    BlockTimes t{};
    t.route_ms = fastest_ms(repeat, [&] { (void)plan(); });
    size_t maneuvers = 0;
    t.maneuvers_ms = fastest_ms(repeat, [&] { maneuvers = velor_router::maneuver::build_maneuvers(ctx.graph, nodes).size(); });
    std::vector<forecast::RouteStation> stations;
    t.projection_ms = fastest_ms(repeat, [&] {
      stations = forecast::project_chargers_onto_route(ctx.graph, nodes, ctx.chargers, no_plugs, std::nullopt,
                                                       kChargerMaxOffsetM, ctx.charger_local_nodes);
    });
    size_t stops = 0;
    t.forecast_ms = fastest_ms(repeat, [&] {
      const auto edges = forecast::build_sim_edges(ctx.graph, nodes, profile);
      stops = forecast::forecast_soc(params, edges, stations, {}).stops.size();
    });
    (void)maneuvers;
    rows.push_back(t);
    std::printf("%zu\t%.1f\t%.1f\t%zu\t%zu\t%zu\t%.3f\t%.3f\t%.3f\t%.3f\n", i, trips[i].km, route->distance_m / 1000.0,
                nodes.size(), stations.size(), stops, t.route_ms, t.maneuvers_ms, t.forecast_ms, t.projection_ms);
    std::fflush(stdout);
  }
  if (rows.empty()) return 1;
  auto column = [&](double BlockTimes::*field) {
    std::vector<double> v;
    for (const BlockTimes& r : rows) v.push_back(r.*field);
    return v;
  };
  auto share = [&](double BlockTimes::*field) {
    std::vector<double> v;
    for (const BlockTimes& r : rows) v.push_back(100.0 * (r.*field) / r.route_ms);
    return v;
  };
  std::printf("\n| block | median ms | p95 ms | median share of the route time | p95 share |\n|---|---|---|---|---|\n");
  const std::pair<const char*, double BlockTimes::*> blocks[] = {{"route search (spine + direct)", &BlockTimes::route_ms},
                                                                 {"build_maneuvers", &BlockTimes::maneuvers_ms},
                                                                 {"build_sim_edges + forecast_soc", &BlockTimes::forecast_ms},
                                                                 {"project_chargers_onto_route", &BlockTimes::projection_ms}};
  for (const auto& [name, field] : blocks) {
    std::printf("| %s | %.3f | %.3f | %.2f %% | %.2f %% |\n", name, percentile(column(field), 50),
                percentile(column(field), 95), percentile(share(field), 50), percentile(share(field), 95));
  }
  return 0;
}

std::string load_average() {
  std::FILE* f = std::fopen("/proc/loadavg", "r");
  if (f == nullptr) return "?";
  char line[128] = {};
  if (std::fgets(line, sizeof line, f) == nullptr) line[0] = 0;
  std::fclose(f);
  std::string text(line);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// A configuration of the planner's search: bearings from the table or computed per relaxation,
// route cache on or off.
struct SearchSetup {
  const char* name;
  bool table;
  bool cache;
};
constexpr SearchSetup kSetups[] = {{"before", false, false}, {"table", true, false}, {"cache", false, true},
                                   {"both", true, true}};

void apply(const SearchSetup& s) {
  zephrun_routing::router::set_compute_bearings_per_relaxation(!s.table);
  velor_router::grpc_service::set_plan_search_cache(
      s.cache ? std::optional(zephrun_routing::router::CacheKey::kFull) : std::nullopt);
}

void write_answer(std::FILE* answers, const std::string& bytes) {
  uint8_t size[8];
  for (int k = 0; k < 8; ++k) size[k] = static_cast<uint8_t>(uint64_t{bytes.size()} >> (8 * k));
  std::fwrite(size, 1, sizeof size, answers);
  std::fwrite(bytes.data(), 1, bytes.size(), answers);
}

int run_plans(std::shared_ptr<const SpineRoutingContext> ctx, const std::vector<velor_bench::Trip>& trips,
              double soc_percent, const std::string& answers_path, bool compare) {
  std::FILE* answers = nullptr;
  if (!answers_path.empty() && (answers = std::fopen(answers_path.c_str(), "wb")) == nullptr) {
    std::fprintf(stderr, "planning-real-map: cannot write %s\n", answers_path.c_str());
    return 1;
  }
  namespace grpc_service = velor_router::grpc_service;
  const zephrun_routing::config::EvConfig vehicle;
  auto profile = std::make_shared<const RoutingProfile>(EvProfile::from_config(vehicle));
  velor_router::telemetry_sub::TelemetryHandle telemetry(
      velor_router::watch::channel(velor_router::telemetry_sub::VehicleSnapshot{}).second);
  const auto service = grpc_service::VelorRouterGrpc::spine_only(ctx, {}, profile, telemetry,
                                                                 grpc_service::vehicle_charge_info_from(vehicle), 0.0);
  const size_t setups = compare ? std::size(kSetups) : 1;
  std::vector<std::vector<double>> times_ms(setups);
  std::vector<double> searches, hits, other_ends, cache_mb, scratch_mb;
  bool all_equal = true;
  const double rss_before = velor_bench::rss_anon_mb();
  std::printf("load average before: %s\n", load_average().c_str());
  std::printf("trip\tkm\tsetup\tstatus\tplan_ms\troute_km\tstops\twarnings\tsearches\thits\tcache_MB\tfirst warning\n");
  for (size_t i = 0; i < trips.size(); ++i) {
    const auto [alat, alon] = ctx->graph.node_lat_lon(trips[i].from);
    const auto [blat, blon] = ctx->graph.node_lat_lon(trips[i].to);
    velor_router::PlanRouteRequest request;
    request.mutable_current_position()->set_latitude(alat);
    request.mutable_current_position()->set_longitude(alon);
    request.mutable_destination()->set_latitude(blat);
    request.mutable_destination()->set_longitude(blon);
    request.set_initial_soc_percent(soc_percent);
    std::vector<std::string> bytes(setups);
    std::vector<double> ms(setups);
    bool ok = true;
    for (size_t turn = 0; turn < setups; ++turn) {
      const size_t s = (i + turn) % setups;
      if (compare) apply(kSetups[s]);
      const auto t0 = Clock::now();
      const velor_router::PlanRouteResponse plan = service->do_plan_route_v2(request);
      ms[s] = ms_since(t0);
      bytes[s] = plan.SerializeAsString();
      const auto figures = velor_router::grpc_service::last_plan_search_figures();
      if (figures.searches > 0) {
        searches.push_back(static_cast<double>(figures.searches));
        hits.push_back(static_cast<double>(figures.hits));
        other_ends.push_back(static_cast<double>(figures.hits_other_ends));
        cache_mb.push_back(static_cast<double>(figures.bytes) / 1e6);
        scratch_mb.push_back(static_cast<double>(figures.scratch_bytes) / 1e6);
      }
      ok = plan.success();
      std::printf("%zu\t%.1f\t%s\t%s\t%.3f\t%.1f\t%d\t%d\t%llu\t%llu\t%.2f\t%s\n", i, trips[i].km,
                  compare ? kSetups[s].name : "-", ok ? "ok" : "error", ms[s], plan.total_distance_m() / 1000.0,
                  plan.charge_stops_size(), plan.warnings_size(), static_cast<unsigned long long>(figures.searches),
                  static_cast<unsigned long long>(figures.hits), static_cast<double>(figures.bytes) / 1e6,
                  ok ? (plan.warnings_size() ? plan.warnings(0).c_str() : "") : plan.message().c_str());
      std::fflush(stdout);
    }
    for (size_t s = 1; s < setups; ++s) {
      if (bytes[s] != bytes[0]) {
        all_equal = false;
        std::printf("trip %zu: the %s answer differs from the before answer\n", i, kSetups[s].name);
      }
    }
    if (answers != nullptr) write_answer(answers, bytes[setups - 1]);
    if (!ok) continue;
    for (size_t s = 0; s < setups; ++s) times_ms[s].push_back(ms[s]);
  }
  if (answers != nullptr && std::fclose(answers) != 0) return 1;
  std::printf("load average after: %s\n", load_average().c_str());
  if (times_ms[0].empty()) return 1;
  std::printf("\n");
  for (size_t s = 0; s < setups; ++s) {
    std::printf("%s: plans %zu, median %.1f ms, p95 %.1f ms", compare ? kSetups[s].name : "plans", times_ms[s].size(),
                percentile(times_ms[s], 50), percentile(times_ms[s], 95));
    if (s > 0) {
      std::vector<double> ratio;
      for (size_t k = 0; k < times_ms[s].size(); ++k) ratio.push_back(times_ms[s][k] / times_ms[0][k]);
      std::printf("; of before: median %.1f %%, p95 %.1f %%; per-trip ratio median %.2f (%.2f to %.2f)",
                  100.0 * percentile(times_ms[s], 50) / percentile(times_ms[0], 50),
                  100.0 * percentile(times_ms[s], 95) / percentile(times_ms[0], 95), percentile(ratio, 50),
                  *std::min_element(ratio.begin(), ratio.end()), *std::max_element(ratio.begin(), ratio.end()));
    }
    std::printf("\n");
  }
  if (!searches.empty()) {
    std::printf("route cache per plan: searches median %.0f (max %.0f), answered by the cache median %.0f (max %.0f; "
                "under other route ends median %.0f), held median %.2f MB (max %.2f MB), island questions of one "
                "search at most %.2f MB\n",
                percentile(searches, 50), percentile(searches, 100), percentile(hits, 50), percentile(hits, 100),
                percentile(other_ends, 50), percentile(cache_mb, 50), percentile(cache_mb, 100),
                percentile(scratch_mb, 100));
  }
  if (compare) std::printf("answers byte-identical to before: %s\n", all_equal ? "all" : "NO");
  std::printf("resident anonymous memory grown by the plans: %.1f MB\n", velor_bench::rss_anon_mb() - rss_before);
  return all_equal ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Times the route planning blocks on a road graph with its spine overlay and charger file."};
  app.require_subcommand(1);
  std::string graph_path, overlay_path, chargers_path;
  int trips = 20, repeat = 3;
  uint64_t seed = 20240611;
  double min_km = 280.0, max_km = 320.0;
  CLI::App* blocks_cmd = app.add_subcommand("blocks", "maneuvers, forecast and charger projection per route");
  blocks_cmd->add_option("graph", graph_path, "road graph file")->required();
  blocks_cmd->add_option("overlay", overlay_path, "spine overlay file of the graph")->required();
  blocks_cmd->add_option("chargers", chargers_path, "charger overlay file")->required();
  blocks_cmd->add_option("--trips", trips, "number of trips")->capture_default_str()->check(CLI::Range(1, 100000));
  blocks_cmd->add_option("--seed", seed, "generator seed")->capture_default_str();
  blocks_cmd->add_option("--min-km", min_km, "shortest great-circle trip length")->capture_default_str();
  blocks_cmd->add_option("--max-km", max_km, "longest great-circle trip length")->capture_default_str();
  blocks_cmd->add_option("--repeat", repeat, "runs of each step; the fastest counts")
      ->capture_default_str()
      ->check(CLI::Range(1, 100));
  double soc_percent = 30.0;
  CLI::App* plan_cmd = app.add_subcommand("plan", "PlanRouteV2 plans with charge stops");
  plan_cmd->add_option("graph", graph_path, "road graph file")->required();
  plan_cmd->add_option("overlay", overlay_path, "spine overlay file of the graph")->required();
  plan_cmd->add_option("chargers", chargers_path, "charger overlay file")->required();
  plan_cmd->add_option("--trips", trips, "number of trips")->capture_default_str()->check(CLI::Range(1, 100000));
  plan_cmd->add_option("--seed", seed, "generator seed")->capture_default_str();
  double plan_min_km = 300.0, plan_max_km = 800.0;
  plan_cmd->add_option("--min-km", plan_min_km, "shortest great-circle trip length")->capture_default_str();
  plan_cmd->add_option("--max-km", plan_max_km, "longest great-circle trip length")->capture_default_str();
  plan_cmd->add_option("--soc", soc_percent, "start state of charge, percent")->capture_default_str();
  std::string answers_path;
  plan_cmd->add_option("--answers", answers_path, "file to write every plan's serialized response to");
  bool compare = false;
  plan_cmd->add_flag("--compare", compare, "plan each trip before, with the bearing table, the route cache and both");
  CLI::App* open_cmd = app.add_subcommand("open", "times MappedGraph::open");
  open_cmd->add_option("graph", graph_path, "road graph file")->required();
  open_cmd->add_option("--repeat", repeat, "number of opens")->capture_default_str()->check(CLI::Range(1, 100));
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int status = app.exit(e);
    return status == 0 ? 0 : 2;
  }
  if (plan_cmd->parsed()) min_km = plan_min_km, max_km = plan_max_km;
  if (!(min_km >= 0.0 && max_km > min_km)) {
    std::fprintf(stderr, "planning-real-map: --max-km must be greater than --min-km >= 0\n");
    return 2;
  }
  setenv("SPDLOG_LEVEL", "warn", /*overwrite=*/0);
  zephrun_routing::log::configure_from_env();
  if (open_cmd->parsed()) {
    for (int r = 0; r < repeat; ++r) {
      const auto t0 = Clock::now();
      auto graph = zephrun_routing::graph::MappedGraph::open(graph_path);
      const double ms = ms_since(t0);
      if (!graph) {
        std::fprintf(stderr, "%s", graph.error().report().c_str());
        return 1;
      }
      const auto t1 = Clock::now();
      const std::vector<uint64_t> public_bits = zephrun_routing::graph::compute_public_component(*graph);
      const double public_ms = ms_since(t1);
      uint64_t members = 0, differing = 0;
      for (uint64_t w : public_bits) members += static_cast<uint64_t>(std::popcount(w));
      for (uint32_t v = 0; v < graph->node_count(); ++v)
        differing += graph->in_public_component(v) != (((public_bits[v / 64] >> (v % 64)) & 1u) != 0);
      std::printf("open %d: %.1f ms (%u nodes, %u edges, public component %s); computing the public component "
                  "alone %.1f ms (%.1f %% of open), %llu members, %zu bytes, %llu nodes differing from the graph's\n",
                  r + 1, ms, graph->node_count(), graph->edge_count(),
                  graph->public_component_embedded() ? "from the file" : "computed at open", public_ms,
                  public_ms / ms * 100.0, static_cast<unsigned long long>(members),
                  public_bits.size() * sizeof(uint64_t), static_cast<unsigned long long>(differing));
    }
    return 0;
  }

  auto loaded = SpineRoutingContext::load_with_chargers(graph_path, overlay_path, chargers_path);
  if (!loaded) {
    std::fprintf(stderr, "%s", loaded.error().report().c_str());
    return 1;
  }
  const auto ctx = std::make_shared<const SpineRoutingContext>(std::move(loaded).value());
  const auto drawn = velor_bench::draw_trips(ctx->graph, trips, seed, min_km, max_km);
  if (!drawn) return 1;
  if (plan_cmd->parsed()) return run_plans(ctx, *drawn, soc_percent, answers_path, compare);
  return run_blocks(*ctx, *drawn, repeat);
}

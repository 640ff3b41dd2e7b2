// spine-real-map: spine routes measured on real maps, the driver of bench/spine/measure.py.
//
//   spine-real-map info GRAPH
//       Prints the node count and the latitude / longitude extent of the graph (one "key value" per
//       line), so the script can choose a tiling.
//   spine-real-map quality GRAPH OVERLAY [--trips 200] [--seed S] [--min-km 20] [--max-km 80] [--jobs J]
//       Per profile (car shortest, car fastest, default EV) and seeded trip: the spine route against
//       the direct route between the same two nodes, with the spine route's extra cost split by
//       where it arises. One tab-separated line per trip and profile.
//   spine-real-map timing GRAPH OVERLAY [--trips 50] [--seed S] [--min-km 100] [--max-km 800] [--profile ev]
//       Per seeded trip: the time of plan_route_extras_with_hints from coordinates, and of its parts
//       run on their own: snapping both ends, the spine route, and the spine route's steps (end
//       legs, macro search, stitching). One line per trip.
//
// Trips join two routable nodes drawn from a seeded generator, their great-circle length spread
// evenly over [min-km, max-km] (trip i is drawn from the i-th of `trips` equal length bands). The
// ends are given by their node positions, so both attempts route between exactly those nodes.
//
// Results go to -o FILE (default standard output). Exit status 0 on success, 1 when a file cannot
// be read or written or trips cannot be drawn, 2 on a usage error.

#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "trips.hpp"

#include "spine_overlay/route.hpp"
#include "spine_overlay/snapping.hpp"
#include "spine_overlay/spine_route.hpp"
#include "spine_overlay/stitch.hpp"
#include "velor_router/spine.hpp"
#include "velor_router/spine_plan.hpp"
#include "zephrun_routing/config.hpp"
#include "zephrun_routing/geo.hpp"
#include "zephrun_routing/graph.hpp"
#include "zephrun_routing/log.hpp"
#include "zephrun_routing/router.hpp"

namespace {

using velor_router::spine::SpineRoutingContext;
using zephrun_routing::graph::MappedGraph;
using zephrun_routing::profile::CarProfile;
using zephrun_routing::profile::EvProfile;
using zephrun_routing::profile::RoutingProfile;
using Clock = std::chrono::steady_clock;
namespace router = zephrun_routing::router;

// The budgets of the running service: every local search of the spine route, and the direct
// search. The reference route of `quality` gets the larger one, so that it always exists.
constexpr uint64_t kServiceSteps = 30000000;
constexpr uint64_t kDirectSteps = 2000000;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

struct NamedProfile {
  std::string name;
  RoutingProfile profile;
};

// The three profiles the overlay stores corridor costs for; the car by time drives at the EV's
// built-in road-class speeds, as the overlay builder prices it.
std::vector<NamedProfile> all_profiles() {
  EvProfile ev = EvProfile::from_config(zephrun_routing::config::EvConfig{});
  CarProfile fastest = CarProfile::car_short();
  fastest.name = "car-fast";
  fastest.shortest = false;
  for (const auto& [road_class, kmh] : ev.speed_table()) fastest.set_speed(road_class, kmh);
  return {{"car-shortest", CarProfile::car_short()}, {"car-fastest", std::move(fastest)}, {"ev", std::move(ev)}};
}

using velor_bench::draw_trips;
using velor_bench::Trip;

// The spine route's steps run one by one, as the spine route runs them, with their costs and
// times: the legs joining each end to the skeleton, the macro search, and the middle part (the
// stitched corridors, or one search inside a single cluster). As in the spine route, every search
// after the first enters its first node from the path joined before it, so the end leg follows
// the middle.
struct SpineParts {
  bool ok = false;
  uint32_t spine_start = 0, spine_end = 0;
  std::vector<uint32_t> start_leg, end_leg, middle;  // node paths (legs empty for an end on the skeleton)
  double start_leg_cost = 0.0, end_leg_cost = 0.0, middle_cost = 0.0;
  std::vector<uint32_t> clusters, candidates;  // macro path; one cluster when both ends share it
  double ends_ms = 0.0, macro_ms = 0.0, middle_ms = 0.0;
};

// The skeleton node an end joins (the end itself when it is on the skeleton); false when there is none.
bool skeleton_node_of(const SpineRoutingContext& ctx, uint32_t node, uint32_t& spine_node) {
  if (ctx.overlay.is_skeleton_node(node)) {
    spine_node = node;
    return true;
  }
  const auto nearest = spine_overlay::nearest_skeleton_node(ctx.graph, ctx.overlay, node);
  if (!nearest) return false;
  spine_node = *nearest;
  return true;
}

// One search from `from` to `to` entered from the node before the last of `joined` (if any);
// false when it cannot be routed.
bool search_after(const SpineRoutingContext& ctx, const RoutingProfile& profile, router::RouteEnds route_ends,
                  const std::vector<uint32_t>& joined, uint32_t from, uint32_t to, std::vector<uint32_t>& path,
                  double& cost) {
  std::optional<int64_t> approach;
  if (joined.size() >= 2) approach = ctx.graph.node_osm_id(joined[joined.size() - 2]);
  auto route = router::find_route_with_approach(ctx.graph, from, to, profile, kServiceSteps, approach, route_ends);
  if (!route) return false;
  path = std::move(route.value().path);
  cost = route->cost;
  return true;
}

SpineParts spine_parts(const SpineRoutingContext& ctx, const RoutingProfile& profile, uint32_t from, uint32_t to) {
  SpineParts p;
  const router::RouteEnds route_ends{from, to};
  auto t0 = Clock::now();
  if (!skeleton_node_of(ctx, from, p.spine_start) || !skeleton_node_of(ctx, to, p.spine_end)) return p;
  if (p.spine_start != from &&
      !search_after(ctx, profile, route_ends, {}, from, p.spine_start, p.start_leg, p.start_leg_cost)) {
    return p;
  }
  p.ends_ms = ms_since(t0);

  const uint32_t cs = *ctx.overlay.cluster_of(p.spine_start);
  const uint32_t ce = *ctx.overlay.cluster_of(p.spine_end);
  t0 = Clock::now();
  const auto macro = spine_overlay::route::macro_dijkstra(ctx.overlay, ctx.graph, profile, cs, ce);
  p.macro_ms = ms_since(t0);
  if (!macro) return p;
  p.clusters = macro->clusters;
  p.candidates = macro->candidates;

  t0 = Clock::now();
  if (cs == ce) {
    if (!search_after(ctx, profile, route_ends, p.start_leg, p.spine_start, p.spine_end, p.middle, p.middle_cost)) {
      return p;
    }
  } else {
    std::optional<int64_t> approach;
    if (p.start_leg.size() >= 2) approach = ctx.graph.node_osm_id(p.start_leg[p.start_leg.size() - 2]);
    auto stitched = spine_overlay::stitch::stitch_spine_route(ctx.graph, ctx.overlay, profile, p.spine_start,
                                                              p.spine_end, p.clusters, p.candidates, kServiceSteps,
                                                              approach, route_ends);
    if (!stitched) return p;
    p.middle = std::move(stitched->nodes);
    p.middle_cost = stitched->cost;
  }
  p.middle_ms = ms_since(t0);

  t0 = Clock::now();
  std::vector<uint32_t> joined = p.start_leg;
  spine_overlay::concat_u32(joined, p.middle);
  if (p.spine_end != to &&
      !search_after(ctx, profile, route_ends, joined, p.spine_end, to, p.end_leg, p.end_leg_cost)) {
    return p;
  }
  p.ends_ms += ms_since(t0);
  p.ok = true;
  return p;
}

// Cost of the least-cost route between two nodes (the reference), or -1 when there is none.
double best_cost(const SpineRoutingContext& ctx, const RoutingProfile& profile, uint32_t from, uint32_t to) {
  const auto route = router::find_route_with_approach(ctx.graph, from, to, profile, kServiceSteps, std::nullopt);
  return route ? route->cost : -1.0;
}

// The nodes of a path where it turns against the graph's turn restrictions: a restricted pair of
// hop edges, or a restricted triple of OSM ids.
std::vector<uint32_t> restricted_turns(const MappedGraph& graph, const std::vector<uint32_t>& path) {
  std::vector<uint32_t> at;
  for (size_t i = 2; i < path.size(); ++i) {
    const auto in = spine_overlay::stitch::hop_edge(graph, path[i - 2], path[i - 1]);
    const auto out = spine_overlay::stitch::hop_edge(graph, path[i - 1], path[i]);
    if ((in && out && graph.has_restriction_pair(*in, *out)) ||
        graph.has_restriction_triple(graph.node_osm_id(path[i - 2]), graph.node_osm_id(path[i - 1]),
                                     graph.node_osm_id(path[i]))) {
      at.push_back(path[i - 1]);
    }
  }
  return at;
}

// Where the spine route joins its searches at a node: the skeleton node of an end that has a leg,
// a corridor's entry or exit (hub), or a node where loop removal cut the joined path; "other"
// inside one search.
std::string junction_kind(const SpineRoutingContext& ctx, const SpineParts& p, const std::vector<uint32_t>& joined,
                          uint32_t node) {
  if (std::count(joined.begin(), joined.end(), node) > 1) return "loop-cut";
  if (node == p.spine_start && !p.start_leg.empty()) return "start-leg";
  if (node == p.spine_end && !p.end_leg.empty()) return "end-leg";
  for (const uint32_t c : p.candidates) {
    const auto& candidate = ctx.overlay.candidates()[c];
    if (node == candidate.entry_node || node == candidate.exit_node) return "hub";
  }
  return "other";
}

// ---- quality -----------------------------------------------------------------------------------

constexpr const char* kQualityHeader =
    "profile\ttrip\tkm\tstatus\tdirect_m\tdirect_cost\tdirect_steps\tspine_m\tspine_cost\tjoined_m\t"
    "start_leg_m\tend_leg_m\tclusters\tends_excess\thub_excess\tcorridor_excess\tspine_restricted\t"
    "direct_restricted\trestricted_at\tspine_below_direct\n";

// One trip under one profile. The spine route's extra cost over the direct route,
//   spine - D(s, e) = ends_excess + hub_excess + corridor_excess,
// with D the least cost between two nodes, ss / se the skeleton nodes of the two ends and h1 / hn
// the entry of the first and the exit of the last corridor:
//   ends_excess     = D(s, ss) + D(ss, se) + D(se, e) - D(s, e)     the detour through the two skeleton nodes
//   hub_excess      = D(ss, h1) + D(h1, hn) + D(hn, se) - D(ss, se)  the detour through the corridor hubs
//   corridor_excess = middle - (D(ss, h1) + D(h1, hn) + D(hn, se))   the macro route's corridors
//                                                                       against the best hub-to-hub route
// (inside one cluster: hub_excess = 0 and corridor_excess = middle - D(ss, se)).
// spine_below_direct is 1 when the spine route's cost is below the direct route's by more than the
// rounding of summing the same costs in another order (a relative 1e-9): the direct route is the
// least-cost one, so such a spine cost leaves out part of its own path's cost.
std::string quality_line(const SpineRoutingContext& ctx, const NamedProfile& np, size_t index, const Trip& trip) {
  const RoutingProfile& profile = np.profile;
  const auto head = fmt::format("{}\t{}\t{:.3f}", np.name, index, trip.km);
  const auto direct = router::find_route_with_approach(ctx.graph, trip.from, trip.to, profile, kServiceSteps,
                                                       std::nullopt);
  if (!direct) return head + "\tno-direct\n";
  const auto spine =
      spine_overlay::try_spine_global_route(ctx.graph, ctx.overlay, profile, trip.from, trip.to, kServiceSteps);
  if (!spine) return head + "\tno-spine\t" + spine.error().display() + "\n";
  const SpineParts p = spine_parts(ctx, profile, trip.from, trip.to);
  if (!p.ok) return head + "\tno-parts\n";

  const double d_direct = direct->cost;
  const double d_skeleton = best_cost(ctx, profile, p.spine_start, p.spine_end);
  const double ends_excess = p.start_leg_cost + d_skeleton + p.end_leg_cost - d_direct;
  double hub_excess = 0.0;
  double corridor_excess = p.middle_cost - d_skeleton;
  if (!p.candidates.empty()) {
    const uint32_t h1 = ctx.overlay.candidates()[p.candidates.front()].entry_node;
    const uint32_t hn = ctx.overlay.candidates()[p.candidates.back()].exit_node;
    const double via_hubs = best_cost(ctx, profile, p.spine_start, h1) + best_cost(ctx, profile, h1, hn) +
                            best_cost(ctx, profile, hn, p.spine_end);
    hub_excess = via_hubs - d_skeleton;
    corridor_excess = p.middle_cost - via_hubs;
  }

  std::vector<uint32_t> joined = p.start_leg;
  spine_overlay::concat_u32(joined, p.middle);
  spine_overlay::concat_u32(joined, p.end_leg);
  const std::vector<uint32_t> spine_restricted = restricted_turns(ctx.graph, spine->nodes);
  std::string restricted_at;
  for (const uint32_t node : spine_restricted) {
    restricted_at += (restricted_at.empty() ? "" : ",") + junction_kind(ctx, p, joined, node);
  }
  using spine_overlay::stitch::graph_path_length_m_pub;
  return head + fmt::format("\tok\t{:.1f}\t{:.3f}\t{}\t{:.1f}\t{:.3f}\t{:.1f}\t{:.1f}\t{:.1f}\t{}\t{:.3f}\t{:.3f}\t{:.3f}\t{}\t{}\t{}\t{}\n",
                            graph_path_length_m_pub(ctx.graph, direct->path), d_direct, direct->steps,
                            spine->distance_m, spine->cost, graph_path_length_m_pub(ctx.graph, joined),
                            graph_path_length_m_pub(ctx.graph, p.start_leg),
                            graph_path_length_m_pub(ctx.graph, p.end_leg), p.clusters.size(), ends_excess,
                            hub_excess, corridor_excess, spine_restricted.size(),
                            restricted_turns(ctx.graph, direct->path).size(), restricted_at.empty() ? "-" : restricted_at,
                            spine->cost < d_direct * (1.0 - 1e-9) ? 1 : 0);
}

int run_quality(std::FILE* out, const SpineRoutingContext& ctx, const std::vector<Trip>& trips, unsigned jobs) {
  const std::vector<NamedProfile> profiles = all_profiles();
  const size_t total = profiles.size() * trips.size();
  std::vector<std::string> lines(total);
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t job = next++; job < total; job = next++) {
      lines[job] = quality_line(ctx, profiles[job / trips.size()], job % trips.size(), trips[job % trips.size()]);
    }
  };
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < jobs; ++i) threads.emplace_back(work);
  work();
  for (std::thread& t : threads) t.join();
  std::fputs(kQualityHeader, out);
  for (const std::string& line : lines) std::fputs(line.c_str(), out);
  return 0;
}

// ---- timing ------------------------------------------------------------------------------------

constexpr const char* kTimingHeader =
    "trip\tkm\tstatus\ttotal_ms\tsnap_ms\tspine_ms\tends_ms\tmacro_ms\tmiddle_ms\troute_m\tnodes\tclusters\n";

int run_timing(std::FILE* out, const SpineRoutingContext& ctx, const std::vector<Trip>& trips,
               const RoutingProfile& profile, int repeat) {
  auto plan = [&](const Trip& trip) {
    const auto [alat, alon] = ctx.graph.node_lat_lon(trip.from);
    const auto [blat, blon] = ctx.graph.node_lat_lon(trip.to);
    return velor_router::spine_plan::plan_route_extras_with_hints(profile, kServiceSteps, &ctx, std::nullopt,
                                                                  std::nullopt, alat, alon, blat, blon, 0.0);
  };
  // The first route sizes the search tables of this thread, as the first request of a server does.
  (void)plan(trips.front());

  std::fputs(kTimingHeader, out);
  for (size_t i = 0; i < trips.size(); ++i) {
    const Trip& trip = trips[i];
    double total_ms = 1e300, snap_ms = 1e300, spine_ms = 1e300;
    SpineParts parts;
    std::optional<velor_router::spine_plan::DistanceRouteResult> route;
    for (int r = 0; r < repeat; ++r) {
      auto t0 = Clock::now();
      auto planned = plan(trip);
      total_ms = std::min(total_ms, ms_since(t0));
      if (!planned) {
        std::fprintf(out, "%zu\t%.3f\terror\t%s\n", i, trip.km, planned.error().display().c_str());
        break;
      }
      route = std::move(planned).value();
      t0 = Clock::now();
      for (const uint32_t node : {trip.from, trip.to}) {
        const auto [lat, lon] = ctx.graph.node_lat_lon(node);
        (void)spine_overlay::snap_global_routable(ctx.graph, lat, lon, velor_router::spine_plan::kSnapRadiusM);
      }
      snap_ms = std::min(snap_ms, ms_since(t0));
      t0 = Clock::now();
      (void)spine_overlay::try_spine_global_route(ctx.graph, ctx.overlay, profile, trip.from, trip.to, kServiceSteps);
      spine_ms = std::min(spine_ms, ms_since(t0));
      SpineParts p = spine_parts(ctx, profile, trip.from, trip.to);
      if (r == 0 || p.ends_ms + p.macro_ms + p.middle_ms < parts.ends_ms + parts.macro_ms + parts.middle_ms) {
        parts = std::move(p);
      }
    }
    if (!route) continue;
    std::fprintf(out, "%zu\t%.3f\tok\t%.3f\t%.4f\t%.3f\t%.3f\t%.3f\t%.3f\t%.1f\t%zu\t%zu\n", i, trip.km, total_ms,
                 snap_ms, spine_ms,
                 parts.ends_ms, parts.macro_ms, parts.middle_ms, route->distance_m, route->nodes.size(),
                 parts.clusters.size());
    std::fflush(out);
  }
  return 0;
}

// ---- info --------------------------------------------------------------------------------------

int run_info(std::FILE* out, const MappedGraph& graph) {
  double min_lat = 90.0, max_lat = -90.0, min_lon = 180.0, max_lon = -180.0;
  for (uint32_t v = 0; v < graph.node_count(); ++v) {
    const auto [lat, lon] = graph.node_lat_lon(v);
    min_lat = std::min<double>(min_lat, lat), max_lat = std::max<double>(max_lat, lat);
    min_lon = std::min<double>(min_lon, lon), max_lon = std::max<double>(max_lon, lon);
  }
  const double mid_lat = (min_lat + max_lat) / 2.0;
  std::fprintf(out, "nodes %u\nedges %u\nmin_lat %.7f\nmax_lat %.7f\nmin_lon %.7f\nmax_lon %.7f\n", graph.node_count(),
               graph.edge_count(), min_lat, max_lat, min_lon, max_lon);
  std::fprintf(out, "width_km %.3f\nheight_km %.3f\n",
               zephrun_routing::geo::haversine_m(mid_lat, min_lon, mid_lat, max_lon) / 1000.0,
               zephrun_routing::geo::haversine_m(min_lat, min_lon, max_lat, min_lon) / 1000.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Measures spine routes on a road graph and its spine overlay."};
  app.require_subcommand(1);

  std::string graph_path, overlay_path, output_path = "-", profile_name = "ev";
  int trips = 0;
  uint64_t seed = 20240611;
  double min_km = 0.0, max_km = 0.0;
  unsigned jobs = 4;
  int repeat = 1;

  CLI::App* info_cmd = app.add_subcommand("info", "node count and extent of a graph");
  info_cmd->add_option("graph", graph_path, "road graph file")->required();

  auto add_trip_options = [&](CLI::App* cmd, int default_trips, double lo, double hi) {
    cmd->add_option("graph", graph_path, "road graph file")->required();
    cmd->add_option("overlay", overlay_path, "spine overlay file of the graph")->required();
    cmd->add_option("--trips", trips, "number of trips")->default_val(default_trips)->check(CLI::Range(1, 1000000));
    cmd->add_option("--seed", seed, "generator seed")->capture_default_str();
    cmd->add_option("--min-km", min_km, "shortest great-circle trip length")->default_val(lo);
    cmd->add_option("--max-km", max_km, "longest great-circle trip length")->default_val(hi);
    cmd->add_option("-o,--output", output_path, "result file to write (- for standard output)");
  };
  CLI::App* quality_cmd = app.add_subcommand("quality", "spine routes against direct routes, per profile");
  add_trip_options(quality_cmd, 200, 20.0, 80.0);
  quality_cmd->add_option("--jobs", jobs, "threads (trips are independent)")->capture_default_str()->check(
      CLI::Range(1u, 256u));
  CLI::App* timing_cmd = app.add_subcommand("timing", "time per route request and of the spine route's steps");
  add_trip_options(timing_cmd, 50, 100.0, 800.0);
  timing_cmd->add_option("--profile", profile_name, "car-shortest, car-fastest or ev")
      ->capture_default_str()
      ->check(CLI::IsMember({"car-shortest", "car-fastest", "ev"}));
  timing_cmd->add_option("--repeat", repeat, "runs per trip; the fastest counts")
      ->capture_default_str()
      ->check(CLI::Range(1, 100));

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int status = app.exit(e);
    return status == 0 ? 0 : 2;
  }
  if (!info_cmd->parsed() && !(min_km >= 0.0 && max_km > min_km)) {
    std::fprintf(stderr, "spine-real-map: --max-km must be greater than --min-km >= 0\n");
    return 2;
  }
  setenv("SPDLOG_LEVEL", "warn", /*overwrite=*/0);
  zephrun_routing::log::configure_from_env();

  std::FILE* out = output_path == "-" ? stdout : std::fopen(output_path.c_str(), "w");
  if (out == nullptr) {
    std::fprintf(stderr, "spine-real-map: cannot write %s\n", output_path.c_str());
    return 1;
  }
  int status = 1;
  if (info_cmd->parsed()) {
    auto graph = MappedGraph::open(graph_path);
    if (graph) {
      status = run_info(out, *graph);
    } else {
      std::fprintf(stderr, "%s", std::move(graph).error().context("open graph " + graph_path).report().c_str());
    }
  } else {
    auto ctx = SpineRoutingContext::load_with_chargers(graph_path, overlay_path, std::nullopt);
    if (!ctx) {
      std::fprintf(stderr, "%s", ctx.error().report().c_str());
    } else if (const auto drawn = draw_trips(ctx->graph, trips, seed, min_km, max_km)) {
      if (quality_cmd->parsed()) {
        status = run_quality(out, *ctx, *drawn, jobs);
      } else {
        for (const NamedProfile& p : all_profiles()) {
          if (p.name == profile_name) status = run_timing(out, *ctx, *drawn, p.profile, repeat);
        }
      }
    }
  }
  if (out != stdout && std::fclose(out) != 0 && status == 0) {
    std::fprintf(stderr, "spine-real-map: cannot write %s\n", output_path.c_str());
    return 1;
  }
  return status;
}

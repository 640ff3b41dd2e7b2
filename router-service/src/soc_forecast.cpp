// Simulation edges of a path and the state-of-charge forecast: choosing charge stops, then
// simulating the battery along the route with them.
//
// Energies inside the forecast are Wh (f64); the stops report charge energy in kWh. The order of
// every operation is fixed: plans are compared to the last bit.

#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "spine_overlay/path.hpp"
#include "velor_router/soc_forecast.hpp"

namespace velor_router::soc_forecast {

using zephrun_routing::graph::MappedGraph;
using zephrun_routing::profile::EvProfile;
using zephrun_routing::profile::RoutingProfile;

// ---- Simulation edges -----------------------------------------------------------------------

std::vector<SimEdge> build_sim_edges(const MappedGraph& graph, std::span<const uint32_t> nodes,
                                     const RoutingProfile& profile) {
  const EvProfile* ev = std::get_if<EvProfile>(&profile);
  if (ev == nullptr || nodes.size() < 2) return {};

  const spine_overlay::path::TravelTimeModel travel_time(profile);
  std::vector<SimEdge> out;
  out.reserve(nodes.size() - 1);
  for (size_t k = 1; k < nodes.size(); ++k) {
    const auto idx = spine_overlay::path::hop_edge(graph, nodes[k - 1], nodes[k]);
    if (!idx) {
      out.push_back({});
      continue;
    }
    const zephrun_routing::graph::Edge edge = graph.edge(*idx);
    // The hop's end is the edge's target, a node of the graph; its exits decide the intersection delay.
    const auto exits = graph.out_edge_range(edge.target);
    SimEdge sim;
    sim.distance_m = static_cast<double>(edge.length_m);
    sim.time_s = travel_time.edge_time_s(edge, exits.end - exits.begin, ev->speed_cap);
    sim.energy_wh = static_cast<double>(ev->compute_energy_inline(edge));
    out.push_back(sim);
  }
  return out;
}

std::vector<double> driven_distances(std::span<const SimEdge> edges) {
  std::vector<double> along(edges.size() + 1, 0.0);
  for (size_t i = 0; i < edges.size(); ++i) along[i + 1] = along[i] + edges[i].distance_m;
  return along;
}

PlannedChargeStop stop_at_station(const RouteStation& s) {
  PlannedChargeStop stop;
  stop.name = s.name;
  stop.display = s.display;
  stop.snap_node = s.snap_node;
  stop.latitude = s.latitude;
  stop.longitude = s.longitude;
  stop.charger_id = s.charger_id;
  stop.distance_along_m = s.distance_along_m;
  stop.power_kw = s.power_kw;
  stop.route_index = s.route_index;
  return stop;
}

std::optional<double> first_below_zero_m(std::span<const SocSample> samples) {
  for (const SocSample& s : samples)
    if (s.soc_percent < 0.0) return s.distance_m;
  return std::nullopt;
}

// ---- Forecast -------------------------------------------------------------------------------

namespace {

constexpr double kMinStationPowerKw = 0.05;
constexpr double kStopOverheadS1 = 120.0;  // arriving and plugging in
constexpr double kStopOverheadS2 = 240.0;  // unplugging and leaving
constexpr double kWindowM = 5000.0;        // how far before the shortfall a stop is looked for first

// The battery in Wh.
struct Battery {
  double capacity_wh = 0.0;
  double reserve_wh = 0.0;
  double target_wh = 0.0;
};

Battery battery_of(const SocForecastParams& params) {
  Battery b;
  b.capacity_wh = params.capacity_kwh * 1000.0;
  b.reserve_wh = b.capacity_wh * params.reserve_percent / 100.0;
  b.target_wh = b.capacity_wh * params.target_percent / 100.0;
  return b;
}

// starts[i] = the distance at which edge i starts (sum of the distances of the edges before it).
std::vector<double> edge_starts(std::span<const SimEdge> edges) {
  std::vector<double> starts(edges.size());
  double sum = 0.0;
  for (size_t i = 0; i < edges.size(); ++i) {
    starts[i] = sum;
    sum += edges[i].distance_m;
  }
  return starts;
}

// The first edge from `from` on whose energy the battery would fall below the reserve, driving
// from `energy_wh`; the scan ends before the first edge starting at or beyond `limit_m` (a NaN
// limit ends nothing).
std::optional<size_t> first_shortfall(std::span<const SimEdge> edges, std::span<const double> starts, size_t from,
                                      double energy_wh, double reserve_wh, double limit_m) {
  for (size_t i = from; i < edges.size(); ++i) {
    if (starts[i] >= limit_m) return std::nullopt;
    energy_wh -= edges[i].energy_wh;
    if (energy_wh < reserve_wh) return i;
  }
  return std::nullopt;
}

// Drives every edge from `from` that starts before `station_m`; returns the index of the next
// edge to drive. Driving to a station beyond the last edge start drives the rest of the path, so
// the index moves to the end: those edges are never counted again.
size_t drive_to(std::span<const SimEdge> edges, std::span<const double> starts, size_t from, double station_m,
                double& energy_wh) {
  size_t i = from;
  while (i < edges.size() && starts[i] < station_m) {
    energy_wh -= edges[i].energy_wh;
    ++i;
  }
  return i;
}

// Ranking keys of the window choice: a NaN power ranks below every power, a NaN offset behind
// every offset, so the comparison stays a strict order.
double power_rank(double power_kw) {
  return std::isnan(power_kw) ? -std::numeric_limits<double>::infinity() : power_kw;
}
double offset_rank(double offset_m) {
  return std::isnan(offset_m) ? std::numeric_limits<double>::infinity() : offset_m;
}

// Whether `s` takes the place of `best` in the window: higher power, then smaller offset, then
// the later one in the list (the caller walks the list forward).
bool beats_in_window(const RouteStation& s, const RouteStation& best) {
  const double p = power_rank(s.power_kw), best_p = power_rank(best.power_kw);
  if (p != best_p) return p > best_p;
  const double o = offset_rank(s.offset_m), best_o = offset_rank(best.offset_m);
  if (o != best_o) return o < best_o;
  return true;
}

// The automatic station for a stop after `last_m` and at most at `upper_m`: the best within the
// last 5 km before `upper_m`, else the one nearest to `upper_m`; nothing when none lies in
// (last_m, upper_m]. With `latest`, the window is skipped and the station nearest to `upper_m`
// counts the way to it and back (twice its offset) against its distance along the route. NaN
// distances fall out of every comparison.
const RouteStation* choose_automatic(std::span<const RouteStation> automatic, double last_m, double upper_m,
                                     bool latest) {
  const RouteStation* best = nullptr;
  if (!latest) {
    const double window_start_m = std::fmax(upper_m - kWindowM, last_m);
    for (const RouteStation& s : automatic) {
      const double d = s.distance_along_m;
      if (!(last_m < d && d <= upper_m && d >= window_start_m)) continue;
      if (best == nullptr || beats_in_window(s, *best)) best = &s;
    }
    if (best != nullptr) return best;
  }
  double best_reach_m = 0.0;
  for (const RouteStation& s : automatic) {
    const double d = s.distance_along_m;
    if (!(last_m < d && d <= upper_m)) continue;
    const double reach_m = latest ? d - 2.0 * offset_rank(s.offset_m) : d;
    if (best == nullptr || reach_m >= best_reach_m) {
      best = &s;
      best_reach_m = reach_m;
    }
  }
  return best;
}

// Energy on arrival at distance `station_m` driving from edge `from` with `energy_wh`, and whether it
// stays at or above 0 all the way there.
struct Reach {
  double energy_wh = 0.0;
  bool above_zero = true;
};
Reach reach(std::span<const SimEdge> edges, std::span<const double> starts, size_t from, double station_m,
            double energy_wh) {
  Reach r{energy_wh, !(energy_wh < 0.0)};
  for (size_t i = from; i < edges.size() && starts[i] < station_m; ++i) {
    r.energy_wh -= edges[i].energy_wh;
    if (!(r.energy_wh >= 0.0)) r.above_zero = false;
  }
  return r;
}

// Among the stations after `after_m` and at most at `limit_m` (NaN: no limit), the one the battery
// reaches at or above 0 % with the most energy; the earlier on equal energy. Nothing when the
// battery reaches none.
const RouteStation* reachable_beyond(std::span<const RouteStation> stations, std::span<const SimEdge> edges,
                                     std::span<const double> starts, size_t from, double energy_wh, double after_m,
                                     double limit_m, double& best_energy_wh) {
  const RouteStation* best = nullptr;
  for (const RouteStation& s : stations) {
    const double d = s.distance_along_m;
    if (!(d > after_m) || d > limit_m) continue;
    const Reach r = reach(edges, starts, from, d, energy_wh);
    if (!r.above_zero) continue;
    if (best == nullptr || r.energy_wh > best_energy_wh) {
      best = &s;
      best_energy_wh = r.energy_wh;
    }
  }
  return best;
}

// The distances are those on the path plus where the path starts on the whole route.
std::string no_charger_warning(double route_start_m, double last_m, double shortfall_edge_start_m) {
  return fmt::format("No compatible charger between {:.0f} km and {:.0f} km; cannot plan charge stop",
                     (route_start_m + last_m) / 1000.0, (route_start_m + shortfall_edge_start_m) / 1000.0);
}

// A stop at `s`, arriving with `energy_wh`. A power that is not a positive number (0, negative,
// NaN) charges at the floor, so the charge time stays finite.
PlannedChargeStop take_stop(const RouteStation& s, double energy_wh, const Battery& battery,
                            const SocForecastParams& params, bool user_requested) {
  PlannedChargeStop stop = stop_at_station(s);
  stop.arrival_soc_percent = energy_wh / battery.capacity_wh * 100.0;
  stop.departure_soc_percent = params.target_percent;
  stop.charge_energy_kwh = std::fmax(battery.target_wh - energy_wh, 0.0) / 1000.0;
  stop.power_kw = std::fmax(s.power_kw, kMinStationPowerKw);
  stop.charge_time_s = stop.charge_energy_kwh / stop.power_kw * 3600.0 + kStopOverheadS1 + kStopOverheadS2;
  stop.is_user_requested = user_requested;
  return stop;
}

// Chooses the stops: every manual station in list order, and before each point where the energy
// would fall below the reserve an automatic one. A missing charger ends the choice with a warning.
void choose_stops(const SocForecastParams& params, const Battery& battery, std::span<const SimEdge> edges,
                  std::span<const double> starts, std::span<const RouteStation> automatic,
                  std::span<const RouteStation> manual, std::span<const RouteStation> fallback,
                  SocForecastResult& out) {
  constexpr double kNoLimit = std::numeric_limits<double>::quiet_NaN();
  double energy_wh = battery.capacity_wh * params.start_soc_percent / 100.0;
  size_t next_edge = 0;
  double last_stop_m = 0.0;
  size_t next_manual = 0;

  // Drives to the pending manual station and stops there.
  auto take_manual = [&](const RouteStation& station) {
    next_edge = drive_to(edges, starts, next_edge, station.distance_along_m, energy_wh);
    out.stops.push_back(take_stop(station, energy_wh, battery, params, true));
    energy_wh = battery.target_wh;
    last_stop_m = station.distance_along_m;
    ++next_manual;
  };

  for (;;) {
    const RouteStation* pending = next_manual < manual.size() ? &manual[next_manual] : nullptr;
    std::optional<size_t> shortfall;
    double upper_m = 0.0;
    if (pending != nullptr) {
      const double station_m = pending->distance_along_m;
      shortfall = first_shortfall(edges, starts, next_edge, energy_wh, battery.reserve_wh, station_m);
      if (!shortfall) {
        take_manual(*pending);
        continue;
      }
      upper_m = std::fmin(starts[*shortfall], station_m);
    } else {
      if (next_edge >= edges.size()) return;
      shortfall = first_shortfall(edges, starts, next_edge, energy_wh, battery.reserve_wh, kNoLimit);
      if (!shortfall) return;
      upper_m = starts[*shortfall];
    }

    const RouteStation* winner = choose_automatic(automatic, last_stop_m, upper_m, params.latest_before_shortfall);
    if (winner == nullptr)
      winner = choose_automatic(fallback, last_stop_m, upper_m, params.latest_before_shortfall);
    if (winner == nullptr && pending != nullptr && params.keep_manual_stops) {
      take_manual(*pending);
      continue;
    }
    if (winner == nullptr && params.reach_beyond_shortfall) {
      if (pending != nullptr &&
          reach(edges, starts, next_edge, pending->distance_along_m, energy_wh).above_zero) {
        take_manual(*pending);
        continue;
      }
      // A battery that reaches the end at or above 0 % (below the reserve) goes without.
      if (pending != nullptr || first_shortfall(edges, starts, next_edge, energy_wh, 0.0, kNoLimit)) {
        const double after_m = std::fmax(upper_m, last_stop_m);
        const double limit_m = pending != nullptr ? pending->distance_along_m : kNoLimit;
        double automatic_wh = 0.0, fallback_wh = 0.0;
        winner = reachable_beyond(automatic, edges, starts, next_edge, energy_wh, after_m, limit_m, automatic_wh);
        const RouteStation* dropped =
            reachable_beyond(fallback, edges, starts, next_edge, energy_wh, after_m, limit_m, fallback_wh);
        if (dropped != nullptr && (winner == nullptr || fallback_wh > automatic_wh)) winner = dropped;
      }
    }
    if (winner == nullptr) {
      out.warnings.push_back(no_charger_warning(params.route_start_m, last_stop_m, starts[*shortfall]));
      return;
    }
    next_edge = drive_to(edges, starts, next_edge, winner->distance_along_m, energy_wh);
    out.stops.push_back(take_stop(*winner, energy_wh, battery, params, false));
    energy_wh = battery.target_wh;
    last_stop_m = winner->distance_along_m;
  }
}

// The stretch being driven since the last stop (or the start).
struct OpenSegment {
  double start_m = 0.0;
  double start_time_s = 0.0;
  double energy_wh = 0.0;
  double start_soc_percent = 0.0;
};

ForecastSegment close_segment(const OpenSegment& open, double distance_m, double time_s, double end_soc_percent) {
  return {distance_m - open.start_m, time_s - open.start_time_s, open.energy_wh, open.start_soc_percent,
          end_soc_percent};
}

// Drives the route with the chosen stops. A stop is applied before the first edge that starts at
// or beyond it, so a stop past the last edge start (at the very end) changes nothing here.
void simulate(const SocForecastParams& params, const Battery& battery, std::span<const SimEdge> edges,
              SocForecastResult& out) {
  const double capacity_wh = battery.capacity_wh;
  double energy_wh = capacity_wh * params.start_soc_percent / 100.0;
  double travelled_m = 0.0;
  OpenSegment open{0.0, 0.0, 0.0, params.start_soc_percent};
  out.soc_samples.reserve(edges.size() + 1 + 2 * out.stops.size());
  out.soc_samples.push_back({0.0, params.start_soc_percent});
  size_t next_stop = 0;

  for (const SimEdge& edge : edges) {
    while (next_stop < out.stops.size() && travelled_m >= out.stops[next_stop].distance_along_m) {
      const PlannedChargeStop& stop = out.stops[next_stop];
      const double arrival_soc = energy_wh / capacity_wh * 100.0;
      out.soc_samples.push_back({travelled_m, arrival_soc});
      out.segments.push_back(close_segment(open, travelled_m, out.total_time_s, arrival_soc));
      energy_wh = capacity_wh * stop.departure_soc_percent / 100.0;
      out.total_time_s += stop.charge_time_s;
      open = {travelled_m, out.total_time_s, 0.0, stop.departure_soc_percent};
      out.soc_samples.push_back({travelled_m, stop.departure_soc_percent});
      ++next_stop;
    }
    energy_wh -= edge.energy_wh;
    travelled_m += edge.distance_m;
    out.total_energy_wh += edge.energy_wh;
    out.total_time_s += edge.time_s;
    open.energy_wh += edge.energy_wh;
    out.soc_samples.push_back({travelled_m, energy_wh / capacity_wh * 100.0});
  }

  out.arrival_soc_percent = energy_wh / capacity_wh * 100.0;
  out.segments.push_back(close_segment(open, travelled_m, out.total_time_s, out.arrival_soc_percent));
  out.total_distance_m = travelled_m;
  if (out.arrival_soc_percent < params.reserve_percent) {
    out.warnings.push_back(fmt::format("Arrival SOC {:.1f}% is below threshold {:.1f}%", out.arrival_soc_percent,
                                       params.reserve_percent));
  }
}

}  // namespace

SocForecastResult forecast_soc(const SocForecastParams& params, std::span<const SimEdge> edges,
                               std::span<const RouteStation> automatic, std::span<const RouteStation> manual,
                               std::span<const RouteStation> fallback) {
  const Battery battery = battery_of(params);
  const std::vector<double> starts = edge_starts(edges);
  SocForecastResult out;
  choose_stops(params, battery, edges, starts, automatic, manual, fallback, out);
  simulate(params, battery, edges, out);
  return out;
}

}  // namespace velor_router::soc_forecast

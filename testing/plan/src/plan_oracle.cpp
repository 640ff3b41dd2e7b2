/*
 * Finds, for one route request, a sequence of stops from the start through the requested waypoints
 * in order to the destination, where no hop drains the battery below a given floor and charging
 * happens at usable chargers near the straight legs. PlanOracle's constructor filters the usable
 * chargers once, snaps them to road nodes and measures the map's height span; Shared keeps these
 * with a mutex-guarded cache of charger-to-charger hops and counters across queries. Each
 * find_chain or legs_routable call builds a Search that snaps its places, routes and
 * energy-simulates hops on demand, and runs a best-first label search over (place, waypoints
 * passed) states. The result is a Chain, which describe renders as text.
 */
#include "velor_testing/plan_oracle.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <queue>
#include <unordered_map>
#include <tuple>
#include <variant>

#include "spine_overlay/snapping.hpp"
#include "velor_router/multi_leg.hpp"
#include "velor_router/plan_route_v2.hpp"
#include "velor_router/soc_forecast.hpp"
#include "velor_router/spine_plan.hpp"
#include "velor_testing/plan_check.hpp"
#include "zephrun_routing/geo.hpp"

namespace velor_testing::plan_check {

namespace {

using velor_router::PlanRouteRequest;
using zephrun_routing::graph::MappedGraph;
using zephrun_routing::profile::EvProfile;
using zephrun_routing::profile::RoutingProfile;

// Slack on energies compared with the floor, Wh.
constexpr double kEnergySlackWh = 1e-6;

// Distance in metres from point p to the segment a-b, on a local flat projection around p.
double segment_distance_m(double plat, double plon, double alat, double alon, double blat, double blon) {
  // Equirectangular projection: longitude degrees shrink by cos(latitude) around p, so p sits at
  // the origin and a, b become metre offsets.
  const double ky = zephrun_routing::geo::kMetresPerDegree;
  const double kx = ky * std::cos(plat * M_PI / 180.0);
  const double ax = (alon - plon) * kx, ay = (alat - plat) * ky;
  const double bx = (blon - plon) * kx, by = (blat - plat) * ky;
  const double dx = bx - ax, dy = by - ay;
  const double len2 = dx * dx + dy * dy;
  // t is the projection of the origin onto the line a-b, clamped to the segment. For example,
  // a=(-100,50) m and b=(100,50) m give t=0.5, the foot (0,50) and a distance of 50 m. When a and
  // b coincide, t=0 and the distance to a is returned.
  double t = len2 > 0.0 ? -(ax * dx + ay * dy) / len2 : 0.0;
  t = std::clamp(t, 0.0, 1.0);
  return std::hypot(ax + t * dx, ay + t * dy);
}

// What changes the profiles of a request: hops routed under one key can be shared.
std::string profile_key(const PlanRouteRequest& r) {
  // Fields are joined with '|' so that different requests sharing these settings produce the same
  // key and reuse cached charger hops.
  return fmt::format("{}|{}|{}|{}|{}", r.toll_avoidance().SerializeAsString(), r.plan_max_speed_kmh(),
                     r.learned_energy_scale(), r.learned_uphill_energy_factor(), r.learned_downhill_energy_factor());
}

}  // namespace

// Renders e.g. "start (80.0 %) -> charger 12 at 150.0 km (20.0 % -> 80.0 %) -> destination at
// 300.0 km (25.0 %)".
std::string Chain::describe() const {
  std::string out;
  for (const ChainPlace& p : places) {
    if (!out.empty()) out += " -> ";
    switch (p.kind) {
      // The start shows only its departure charge; continue skips the distance and arrival suffix
      // appended for every other place.
      case ChainPlace::Kind::start: out += fmt::format("start ({:.1f} %)", p.departure_soc_percent); continue;
      case ChainPlace::Kind::waypoint: out += fmt::format("waypoint {}", p.waypoint); break;
      case ChainPlace::Kind::charger_waypoint:
        out += fmt::format("charger waypoint {} (charger {})", p.waypoint, p.charger_id);
        break;
      case ChainPlace::Kind::charger: out += fmt::format("charger {}", p.charger_id); break;
      case ChainPlace::Kind::destination: out += "destination"; break;
    }
    out += fmt::format(" at {:.1f} km ({:.1f} %", p.distance_m / 1000.0, p.arrival_soc_percent);
    out += p.charges ? fmt::format(" -> {:.1f} %)", p.departure_soc_percent) : ")";
  }
  return out;
}

// What all queries share: the usable chargers with their road nodes, the bound on the energy
// regained downhill, and the hops between chargers already routed.
struct PlanOracle::Shared {
  // Parallel to charger_nodes: entry i is an index into the context's charger records, and
  // charger_nodes[i] is its road node.
  std::vector<size_t> chargers;            // usable charger records
  std::vector<uint32_t> charger_nodes;     // their road nodes
  std::optional<double> regain_per_kg_m;   // Wh per kg and metre of descent at most (none: unbounded)
  // Difference between the highest and lowest edge elevation on the map; 0 when no edge carries
  // elevation.
  double elevation_span_m = 0.0;
  mutable std::mutex mutex;
  // Outer key is profile_key; the inner key packs two indices into chargers. nullopt records a
  // pair that could not be routed, so failures are cached too.
  std::map<std::string, std::unordered_map<uint64_t, std::optional<Hop>>> hops;  // by profile key
  // Number of route searches run, counted whether or not they succeed; cache_hits counts charger
  // hops answered from hops instead.
  uint64_t searches = 0;
  uint64_t cache_hits = 0;
};

PlanOracle::PlanOracle(const velor_router::grpc_service::VelorRouterGrpc& service)
    : service_(service), shared_(std::make_unique<Shared>()) {
  const velor_router::spine::SpineRoutingContext& ctx = *service.spine;
  const MappedGraph& graph = ctx.graph;
  std::vector<std::string> plugs;
  std::optional<float> cap;
  if (service.vehicle_charge_info) {
    plugs = service.vehicle_charge_info->plug_types;
    cap = service.vehicle_charge_info->max_charge_power_kw;
  }
  // Precomputed local nodes are used only when there is one per charger record; otherwise each
  // charger is snapped here.
  const bool local_known = ctx.charger_local_nodes.size() == ctx.chargers.size();
  for (size_t c = 0; c < ctx.chargers.size(); ++c) {
    const auto& rec = ctx.chargers[c];
    // With no plug types known, every charger passes the plug test.
    if (!plugs.empty() && !velor_router::soc_forecast::charger_has_compatible_plug(rec, plugs)) continue;
    // A charger that yields no effective power for these plugs and the power cap is left out
    // entirely.
    if (!velor_router::soc_forecast::charger_effective_kw_and_display(rec, plugs, cap)) continue;
    std::optional<uint32_t> node =
        local_known ? ctx.charger_local_nodes[c]
                    : spine_overlay::snap_charger_local(graph, rec.lat, rec.lon,
                                                        velor_router::spine::kChargerLocalSnapRadiusM);
    // Chargers that cannot be snapped to a road node are dropped, which keeps chargers and
    // charger_nodes the same length.
    if (!node) continue;
    shared_->chargers.push_back(c);
    shared_->charger_nodes.push_back(*node);
  }

  // Energy regained downhill over a hop is at most what the map's whole height span gives back.
  float lowest = std::numeric_limits<float>::infinity(), highest = -lowest;
  // Scans every edge once; only edges flagged with elevation contribute their two end heights.
  for (uint32_t e = 0; e < graph.edge_count(); ++e) {
    const auto edge = graph.edge(e);
    if (!edge.has_elevation) continue;
    lowest = std::min({lowest, edge.elev_from_m, edge.elev_to_m});
    highest = std::max({highest, edge.elev_from_m, edge.elev_to_m});
  }
  // With no elevation data, lowest stays +inf and highest -inf, so the span falls back to 0.
  shared_->elevation_span_m = highest > lowest ? static_cast<double>(highest - lowest) : 0.0;
}

PlanOracle::~PlanOracle() = default;

// Read under the mutex because concurrent searches update the counters.
uint64_t PlanOracle::searches() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->searches;
}

uint64_t PlanOracle::cache_hits() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->cache_hits;
}

// One query: its places, the hops between them and the search over (place, waypoints passed).
struct PlanOracle::Search {
  // A candidate stop. Indices into Search::places are fixed: 0 is the start, 1..waypoints are the
  // waypoints, waypoints+1 is the destination, and corridor chargers follow.
  struct Place {
    ChainPlace::Kind kind = ChainPlace::Kind::start;
    int waypoint = -1;
    std::optional<size_t> charger;  // index into Shared::chargers
    int64_t charger_id = 0;
    double lat = 0.0, lon = 0.0;
    std::optional<uint32_t> hint;  // the node the route search is given
    uint32_t node = 0;             // the road node the search starts or ends at
    bool charges = false;
  };

  // Per-query state; the hop cache in Shared outlives it, local_hops does not.
  const PlanOracle& oracle;
  const velor_router::spine::SpineRoutingContext& ctx;
  const PlanRouteRequest& request;
  RoutingProfile routing;
  RoutingProfile simulation;
  velor_router::grpc_service::PlanInputs inputs;
  std::string key;
  std::vector<Place> places;  // start, waypoints, destination, chargers
  size_t waypoints = 0;
  // Cache of hops that involve a non-charger place, keyed by (from, to) place indices; nullopt
  // marks an unroutable pair.
  std::map<std::pair<size_t, size_t>, std::optional<Hop>> local_hops;
  double min_wh_per_m = 0.0;  // lower bound of the energy per metre driven, before the regain
  double regain_wh = std::numeric_limits<double>::infinity();  // most energy a hop can regain

  // routing drives the route searches and simulation the energy model; key selects the shared hop
  // cache for this request's profile.
  Search(const PlanOracle& o, const PlanRouteRequest& r)
      : oracle(o),
        ctx(*o.service_.spine),
        request(r),
        routing(velor_router::grpc_service::routing_profile_for_request(*o.service_.profile, r)),
        simulation(velor_router::grpc_service::simulation_profile_for_request(routing, r)),
        key(profile_key(r)) {
    std::optional<double> telemetry_soc;
    // The live state of charge, when telemetry exists, is handed to plan_inputs, which derives the
    // start, target and capacity values.
    if (o.service_.telemetry) telemetry_soc = o.service_.telemetry->snapshot().soc_percent;
    inputs = velor_router::grpc_service::plan_inputs(o.service_.vehicle_charge_info, r, telemetry_soc);
    if (const EvProfile* ev = std::get_if<EvProfile>(&simulation)) {
      // Every edge takes at least energy_scale * (base + elevation energy); the elevation energy of
      // a hop is at least minus what the map's height span regains, when climbing costs at least as
      // much per metre as descending gives back.
      const double scale = static_cast<double>(static_cast<float>(ev->energy_scale));
      min_wh_per_m = scale * static_cast<double>(ev->base_consumption_wh_per_km) / 1000.0;
      const double up = static_cast<double>(static_cast<float>(ev->uphill_factor)) /
                        static_cast<double>(ev->motor_efficiency);
      const double down = static_cast<double>(ev->regen_efficiency) *
                          static_cast<double>(static_cast<float>(ev->downhill_factor));
      // Without an EV profile, or when descending can give back more than climbing costs,
      // regain_wh stays infinite and lower_bound_wh prunes nothing. Example: scale 1, down 0.6,
      // 2000 kg and a 1000 m span give 0.6*2000*9.81*1000/3600 ≈ 3270 Wh.
      if (up >= down && down >= 0.0)
        regain_wh = scale * down * static_cast<double>(ev->vehicle_mass_kg) * 9.81 *
                    o.shared_->elevation_span_m / 3600.0;
    }
  }

  // Converts battery percent to Wh: a 60 kWh battery at 20 % gives 12000 Wh. percent is the
  // inverse.
  double wh(double percent) const { return inputs.capacity_kwh * 1000.0 * percent / 100.0; }
  double percent(double wh_value) const { return wh_value / (inputs.capacity_kwh * 1000.0) * 100.0; }

  // The places; false when the start, a waypoint or the destination has no road node.
  bool make_places() {
    // Fails as soon as any start, waypoint or destination place cannot be snapped, so later code
    // can rely on the fixed index layout.
    const MappedGraph& graph = ctx.graph;
    auto end_place = [&](ChainPlace::Kind kind, double lat, double lon, int waypoint) -> std::optional<Place> {
      Place p;
      p.kind = kind;
      p.waypoint = waypoint;
      p.lat = lat;
      p.lon = lon;
      const auto node = spine_overlay::snap_global_routable(graph, lat, lon, velor_router::spine_plan::kSnapRadiusM);
      if (!node) return std::nullopt;
      p.node = *node;
      return p;
    };
    auto start = end_place(ChainPlace::Kind::start, request.current_position().latitude(),
                           request.current_position().longitude(), -1);
    if (!start) return false;
    places.push_back(*start);
    const std::vector<std::string>& plugs = inputs.vehicle_plugs;
    for (int i = 0; i < request.waypoints_size(); ++i) {
      const auto& w = request.waypoints(i);
      if (w.type() != velor_router::WAYPOINT_TYPE_CHARGER) {
        auto via = end_place(ChainPlace::Kind::waypoint, w.latitude(), w.longitude(), i);
        if (!via) return false;
        places.push_back(*via);
        continue;
      }
      // Routed to as the planner does: to its local road node within 5000 m when there is one.
      Place p;
      p.kind = ChainPlace::Kind::charger_waypoint;
      p.waypoint = i;
      p.lat = w.latitude();
      p.lon = w.longitude();
      // hint is set only on a local snap; when the global snap is the fallback, the hint stays
      // empty and only node is set.
      p.hint = spine_overlay::snap_charger_local(graph, w.latitude(), w.longitude(),
                                                 velor_router::grpc_service::kChargerSnapRadiusM);
      if (p.hint) {
        p.node = *p.hint;
      } else if (auto via = end_place(ChainPlace::Kind::charger_waypoint, w.latitude(), w.longitude(), i)) {
        p.node = via->node;
      } else {
        return false;
      }
      // It charges at the nearest charger record when that gives the vehicle power and stands at it.
      std::optional<size_t> nearest;
      double best_m = std::numeric_limits<double>::infinity();
      // Scans all charger records, including those filtered out in the constructor, so it picks
      // the nearest record regardless of usability.
      for (size_t c = 0; c < ctx.chargers.size(); ++c) {
        const double m =
            zephrun_routing::geo::haversine_m(w.latitude(), w.longitude(), ctx.chargers[c].lat, ctx.chargers[c].lon);
        if (m < best_m) {
          best_m = m;
          nearest = c;
        }
      }
      // Beyond kRequestedChargerRadiusM, or when the nearest record is unusable, the waypoint is
      // still visited but charges stays false and charger_id stays 0.
      if (nearest && best_m <= kRequestedChargerRadiusM) {
        const auto& rec = ctx.chargers[*nearest];
        const bool plug_fits = plugs.empty() || velor_router::soc_forecast::charger_has_compatible_plug(rec, plugs);
        p.charges = plug_fits && velor_router::soc_forecast::charger_effective_kw_and_display(rec, plugs,
                                                                                             inputs.power_cap_kw);
        if (p.charges) p.charger_id = rec.id;
      }
      places.push_back(p);
    }
    // Must be set before destination() is used; it fixes the destination at index waypoints+1.
    waypoints = static_cast<size_t>(request.waypoints_size());
    auto destination = end_place(ChainPlace::Kind::destination, request.destination().latitude(),
                                 request.destination().longitude(), -1);
    if (!destination) return false;
    places.push_back(*destination);

    // Chargers within the corridor of the straight legs.
    const size_t legs_end = places.size();
    const auto& shared = *oracle.shared_;
    for (size_t i = 0; i < shared.chargers.size(); ++i) {
      const uint32_t node = shared.charger_nodes[i];
      const auto [nlat, nlon] = graph.node_lat_lon(node);
      double nearest_m = std::numeric_limits<double>::infinity();
      // Distance from the charger node to the nearest of the straight segments between consecutive
      // places.
      for (size_t k = 0; k + 1 < legs_end; ++k)
        nearest_m = std::min(nearest_m, segment_distance_m(nlat, nlon, places[k].lat, places[k].lon, places[k + 1].lat,
                                                           places[k + 1].lon));
      if (legs_end == 1) nearest_m = 0.0;
      // Chargers beyond kCorridorM of every leg are not searched at all.
      if (nearest_m > kCorridorM) continue;
      Place p;
      p.kind = ChainPlace::Kind::charger;
      p.charger = i;
      p.charger_id = ctx.chargers[shared.chargers[i]].id;
      p.lat = nlat;
      p.lon = nlon;
      p.hint = node;
      p.node = node;
      p.charges = true;
      places.push_back(p);
    }
    return true;
  }

  size_t destination() const { return waypoints + 1; }

  // Least energy the hop between two places can take, Wh.
  double lower_bound_wh(const Place& a, const Place& b) const {
    // With an unbounded regain no finite bound holds, so -inf disables pruning.
    if (!std::isfinite(regain_wh)) return -std::numeric_limits<double>::infinity();
    const auto [alat, alon] = ctx.graph.node_lat_lon(a.node);
    const auto [blat, blon] = ctx.graph.node_lat_lon(b.node);
    const double m = zephrun_routing::geo::haversine_m(alat, alon, blat, blon);
    // The straight-line distance underestimates the road distance. Scaling by 0.99 and subtracting
    // 1 Wh keeps the bound below the true energy. Example: 0.15 Wh/m over 100 km with 3270 Wh
    // regain gives 0.99*(15000-3270)-1 ≈ 11611.7 Wh.
    return 0.99 * (min_wh_per_m * m - regain_wh) - 1.0;
  }

  std::optional<Hop> route(const Place& a, const Place& b) const {
    // Routes with the same planner entry point and step limit as the real plan, using each place's
    // hint and coordinates.
    auto routed = velor_router::spine_plan::plan_route_extras_with_hints(
        routing, velor_router::grpc_service::kLegMaxSteps, &ctx, a.hint, b.hint, a.lat, a.lon, b.lat, b.lon,
        oracle.service_.spine_min_trip_km);
    {
      // Counted before the result is checked, so failed routes also count as searches.
      std::lock_guard lock(oracle.shared_->mutex);
      ++oracle.shared_->searches;
    }
    if (!routed) return std::nullopt;
    // Energy comes from simulating the routed node sequence under the simulation profile, not from
    // the routing cost.
    const auto sim = velor_router::soc_forecast::build_sim_edges(ctx.graph, routed->nodes, simulation);
    Hop hop;
    for (const auto& e : sim) {
      hop.energy_wh += e.energy_wh;
      // peak_wh is the highest cumulative draw along the hop; with downhill regain, the end energy
      // can lie below it, and feasibility is checked against the peak.
      hop.peak_wh = std::max(hop.peak_wh, hop.energy_wh);
      hop.distance_m += e.distance_m;
    }
    // When simulation yields no edges, the planner's own distance is used.
    if (sim.empty()) hop.distance_m = routed->distance_m;
    return hop;
  }

  std::optional<Hop> hop(size_t from, size_t to) {
    const Place& a = places[from];
    const Place& b = places[to];
    // Only charger-to-charger hops are shared across queries, since their ends do not depend on
    // the request's places.
    if (a.charger && b.charger) {
      // Upper 32 bits hold the source charger index and lower bits the target: chargers 3 and 7
      // give (3<<32)|7.
      const uint64_t k = (static_cast<uint64_t>(*a.charger) << 32) | *b.charger;
      auto& shared = *oracle.shared_;
      {
        std::lock_guard lock(shared.mutex);
        auto& cache = shared.hops[key];
        if (auto it = cache.find(k); it != cache.end()) {
          ++shared.cache_hits;
          return it->second;
        }
      }
      // The lock is released while routing, so two threads may route the same pair; emplace keeps
      // whichever result arrived first.
      std::optional<Hop> h = route(a, b);
      std::lock_guard lock(shared.mutex);
      shared.hops[key].emplace(k, h);
      return h;
    }
    const auto k = std::make_pair(from, to);
    if (auto it = local_hops.find(k); it != local_hops.end()) return it->second;
    return local_hops.emplace(k, route(a, b)).first->second;
  }

  bool legs() {
    if (!make_places()) return false;
    // Checks only that each consecutive leg start→waypoints→destination can be routed, without
    // energy limits or chargers.
    for (size_t k = 0; k <= waypoints; ++k)
      if (!hop(k, k + 1)) return false;
    return true;
  }

  // Best known state at a (place, waypoints passed) pair. wh is the energy on leaving, which
  // equals the target after charging. distance_m is cumulative to arrival, and parent is the
  // previous state for rebuilding the chain.
  struct Label {
    double wh = -std::numeric_limits<double>::infinity();  // on leaving the place
    double arrival_wh = 0.0;
    double distance_m = 0.0;
    int stops = 0;
    std::optional<size_t> parent;
  };

  std::optional<Chain> run(double floor_percent) {
    if (!make_places()) return std::nullopt;
    // The slack lets a value equal to the floor up to rounding still count as reachable.
    const double floor_wh = wh(floor_percent) - kEnergySlackWh;
    const double target_wh = wh(inputs.target_percent);
    const size_t layers = waypoints + 1;  // waypoints passed: 0..n
    // State index: with 2 waypoints, layers is 3, so charger place 5 having passed 1 waypoint is
    // state 16.
    auto id = [layers](size_t place, size_t passed) { return place * layers + passed; };
    std::vector<Label> labels(places.size() * layers);
    // Depth first towards the destination: the state with the most waypoints passed goes first, and
    // a state is first driven on to its next waypoint (or the destination); only when that leads
    // nowhere are its ways to the chargers tried (phase 1). Labels only grow, so an entry whose
    // label grew since it was queued is left to the newer entry.
    using Entry = std::tuple<int, int, int, double, size_t>;  // minus passed, phase, stops, minus energy, state
    // Min-heap on the tuple: most waypoints passed first, then phase 0 before 1, fewer stops, and
    // more energy.
    std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue;

    const double start_wh = wh(inputs.start_soc_percent);
    // A start charge below the floor, or NaN, yields no chain.
    if (!(start_wh >= floor_wh)) return std::nullopt;
    labels[id(0, 0)] = Label{start_wh, start_wh, 0.0, 0, std::nullopt};
    queue.emplace(0, 0, 0, -start_wh, id(0, 0));

    auto relax = [&](size_t from_state, size_t to_state, const Hop& h, double leave_wh, int stops) {
      const Label& from = labels[from_state];
      Label& to = labels[to_state];
      // A label is replaced only when it leaves with more than slack more energy; otherwise the
      // new way is dropped.
      if (!(leave_wh > to.wh + kEnergySlackWh)) return;
      to = Label{leave_wh, from.wh - h.energy_wh, from.distance_m + h.distance_m, stops, from_state};
      // New entries always start in phase 0, so the improved state is first driven onward before
      // trying chargers.
      queue.emplace(-static_cast<int>(to_state % layers), 0, stops, -leave_wh, to_state);
    };

    while (!queue.empty()) {
      const auto [minus_passed, phase, stops, minus_wh, state] = queue.top();
      queue.pop();
      const Label here = labels[state];
      // Phase 1 re-entries carry the same energy as the label, so they pass this check unless the
      // label improved meanwhile.
      if (-minus_wh < here.wh) continue;  // improved since
      const size_t place = state / layers;
      const size_t passed = state % layers;
      const double e = here.wh;
      // Feasible when leaving energy minus the hop's peak draw stays at or above the floor.
      auto reaches = [&](const std::optional<Hop>& h) { return h && e - h->peak_wh >= floor_wh; };

      if (phase == 0) {
        if (passed == waypoints) {
          // The first state that reaches the destination ends the search; its chain is returned at
          // once.
          const std::optional<Hop> h = hop(place, destination());
          if (reaches(h)) return chain(labels, layers, state, *h);
        } else {
          const size_t next = 1 + passed;
          const std::optional<Hop> h = hop(place, next);
          if (reaches(h)) {
            const bool charges = places[next].charges;
            // A charging waypoint leaves at the target charge and counts a stop; otherwise the
            // energy drops by the hop's net draw.
            relax(state, id(next, passed + 1), *h, charges ? target_wh : e - h->energy_wh,
                  stops + (charges ? 1 : 0));
          }
        }
        // Re-queued as phase 1 so its charger detours are tried only after states further along
        // the waypoints have been expanded.
        queue.emplace(minus_passed, 1, stops, minus_wh, state);
        continue;
      }
      for (size_t c = destination() + 1; c < places.size(); ++c) {
        // A charger already leaving at the target in this layer cannot be improved, since every
        // charger detour leaves at the target.
        if (c == place || labels[id(c, passed)].wh >= target_wh - kEnergySlackWh) continue;
        // Pruned before routing when even the lower bound of the hop would cross the floor, which
        // saves a route search.
        if (e - lower_bound_wh(places[place], places[c]) < floor_wh) continue;
        const std::optional<Hop> h = hop(place, c);
        if (reaches(h)) relax(state, id(c, passed), *h, target_wh, stops + 1);
      }
    }
    return std::nullopt;
  }

  // The destination entry is built first from the final hop, then the parent links are walked back
  // to the start and the list is reversed.
  Chain chain(const std::vector<Label>& labels, size_t layers, size_t last, const Hop& to_destination) const {
    Chain out;
    ChainPlace end;
    end.kind = ChainPlace::Kind::destination;
    end.road_node = places[destination()].node;
    end.distance_m = labels[last].distance_m + to_destination.distance_m;
    end.arrival_soc_percent = percent(labels[last].wh - to_destination.energy_wh);
    end.departure_soc_percent = end.arrival_soc_percent;
    out.places.push_back(end);
    for (std::optional<size_t> s = last; s; s = labels[*s].parent) {
      const Place& p = places[*s / layers];
      const Label& l = labels[*s];
      ChainPlace c;
      c.kind = p.kind;
      c.waypoint = p.waypoint;
      c.charger_id = p.charger_id;
      c.road_node = p.node;
      c.distance_m = l.distance_m;
      c.arrival_soc_percent = percent(l.arrival_wh);
      c.departure_soc_percent = percent(l.wh);
      // The start never counts as a charge, whatever its place says.
      c.charges = p.charges && p.kind != ChainPlace::Kind::start;
      out.places.push_back(c);
    }
    std::reverse(out.places.begin(), out.places.end());
    return out;
  }
};

// Without a spine context no search is possible, so there is no chain. Each call builds a fresh
// Search; only Shared persists.
std::optional<Chain> PlanOracle::find_chain(const PlanRouteRequest& request, double floor_percent) const {
  if (!service_.spine) return std::nullopt;
  Search search(*this, request);
  return search.run(floor_percent);
}

// Without a spine context the legs count as unroutable.
bool PlanOracle::legs_routable(const PlanRouteRequest& request) const {
  if (!service_.spine) return false;
  Search search(*this, request);
  return search.legs();
}

}  // namespace velor_testing::plan_check

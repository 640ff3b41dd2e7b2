#include "velor_testing/plan_check.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <regex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "spine_overlay/snapping.hpp"
#include "velor_router/plan_route_v2.hpp"
#include "velor_router/soc_forecast.hpp"
#include "velor_router/spine_plan.hpp"
#include "velor_testing/plan_oracle.hpp"
#include "zephrun_routing/geo.hpp"

namespace velor_testing::plan_check {

namespace {

using velor_router::PlanRouteRequest;
using velor_router::PlanRouteResponse;
using zephrun_routing::graph::MappedGraph;

// The radius within which a charger or a route end finds its road node, metres.
constexpr double kRoadSnapRadiusM = 5000.0;
// Slack on distances compared along the route, metres.
constexpr double kSlackM = 1.0;
// State-of-charge slack for "below", percentage points.
constexpr double kSocSlack = 1e-6;
// Largest difference between a stop's arrival value and the profile there, percentage points.
constexpr double kArrivalSlack = 0.01;

// Warnings that explain why a plan ends early or leaves waypoints out.
constexpr std::string_view kShortenedPlanWarnings[] = {"max iterations", "Re-route failed", "Charge planning failed",
                                                       "no snap node"};
// Warnings that own up to a state of charge below the reserve.
constexpr std::string_view kReserveWarnings[] = {"No compatible charger", "below threshold", "below the reserve",
                                                 "cannot be completed"};
constexpr std::string_view kCannotCompleteWarning = "cannot be completed";
// Warnings of a plan that stops short of what was asked.
constexpr std::string_view kGaveUpWarnings[] = {"incomplete", "max iterations"};
constexpr std::string_view kIterationLimitWarnings[] = {"max iterations"};
// Half a km: the most a distance that a warning gives in whole km lies off, metres.
constexpr double kHalfKmM = 500.0;
// A charger waypoint asks for the charger within this distance of it, metres.
// Stops at one charger within this route distance of each other, with one other charger between
// them, go back and forth between the two, metres.
constexpr double kShuttleSpanM = 3000.0;
constexpr int kShuttleStops = 3;

// The route of an answer on the graph: per node its graph node, per hop the length of the edge
// driven (0 where there is none), per node the length driven up to it.
struct Route {
  std::vector<uint32_t> nodes;
  std::vector<double> hop_m;
  std::vector<double> along_m;
  std::vector<double> gc_along_m;  // great-circle hop by hop, as chargers are placed along a route
  double length_m = 0.0;

  // Distance slack at route node k: the longer of its two adjacent edges plus kSlackM.
  double slack_at(size_t k) const {
    double edge = 0.0;
    if (k > 0) edge = std::max(edge, hop_m[k - 1]);
    if (k < hop_m.size()) edge = std::max(edge, hop_m[k]);
    return edge + kSlackM;
  }

  // The pass of `node` nearest in distance to `distance_m`, any distance.
  std::optional<size_t> nearest_pass(uint32_t node, double distance_m) const {
    std::optional<size_t> best;
    for (size_t k = 0; k < nodes.size(); ++k) {
      if (nodes[k] != node) continue;
      if (!best || std::abs(along_m[k] - distance_m) < std::abs(along_m[*best] - distance_m)) best = k;
    }
    return best;
  }

  // The pass of `node` at `distance_m`, within the slack of that route node.
  std::optional<size_t> pass_at(uint32_t node, double distance_m) const {
    const std::optional<size_t> k = nearest_pass(node, distance_m);
    if (k && std::abs(along_m[*k] - distance_m) <= slack_at(*k)) return k;
    return std::nullopt;
  }

  // The same with distances measured great-circle from node to node.
  std::optional<size_t> gc_pass_at(uint32_t node, double distance_m) const {
    std::optional<size_t> best;
    for (size_t k = 0; k < nodes.size(); ++k) {
      if (nodes[k] != node || std::abs(gc_along_m[k] - distance_m) > slack_at(k)) continue;
      if (!best || std::abs(gc_along_m[k] - distance_m) < std::abs(gc_along_m[*best] - distance_m)) best = k;
    }
    return best;
  }

  // Great-circle distance from a point to the nearest route node.
  double closest_approach_m(const MappedGraph& graph, double lat, double lon) const {
    double best = std::numeric_limits<double>::infinity();
    for (uint32_t n : nodes) {
      const auto [nlat, nlon] = graph.node_lat_lon(n);
      best = std::min(best, zephrun_routing::geo::haversine_m(nlat, nlon, lat, lon));
    }
    return best;
  }
};

bool warned(const PlanRouteResponse& r, std::span<const std::string_view> texts) {
  for (const std::string& w : r.warnings())
    for (std::string_view t : texts)
      if (w.find(t) != std::string::npos) return true;
  return false;
}

class Checker {
 public:
  Checker(const PlanCheckContext& context, const VehicleLimits& vehicle, const PlanRouteRequest& request,
          const PlanRouteResponse& response, const PlanOracle* oracle)
      : ctx_(context),
        graph_(context.spine().graph),
        vehicle_(vehicle),
        request_(request),
        r_(response),
        oracle_(oracle) {}

  std::vector<Finding> run() && {
    if (!r_.success()) {
      check_against_oracle();
      return std::move(findings_);
    }
    resolve_route();
    check_profile();
    check_stops();
    check_shuttles();
    check_arrivals();
    check_listed_vias();
    check_requested_waypoints();
    check_requested_stops();
    check_state_of_charge();
    check_uturns();
    check_warnings();
    check_against_oracle();
    return std::move(findings_);
  }

  Shortfall shortfall() && {
    if (r_.success()) resolve_route();
    return assess_shortfall();
  }

 private:
  template <typename... Args>
  void add(Rule rule, fmt::format_string<Args...> format, Args&&... args) {
    findings_.push_back({rule, fmt::format(format, std::forward<Args>(args)...)});
  }

  bool matches(uint32_t node, int64_t osm_id, const velor_router::LatLon& p) const {
    const auto [lat, lon] = graph_.node_lat_lon(node);
    return graph_.node_osm_id(node) == osm_id && static_cast<double>(lat) == p.latitude() &&
           static_cast<double>(lon) == p.longitude();
  }

  // The first out-edge of `from` reaching a node with this id and position: its target and length.
  // Of two such neighbours (barrier copies) the one that leads on to route point `next` wins.
  std::optional<std::pair<uint32_t, double>> hop_to(uint32_t from, int next) const {
    const int i = next - 1;
    std::optional<std::pair<uint32_t, double>> first;
    const auto range = graph_.out_edge_range(from);
    for (uint32_t e = range.begin; e < range.end; ++e) {
      const uint32_t t = graph_.edge_target(e);
      if (!matches(t, r_.osm_node_ids(i), r_.route_polyline(i))) continue;
      const std::pair<uint32_t, double> hop{t, static_cast<double>(graph_.edge(e).length_m)};
      if (next >= points_ || leads_to(t, next)) return hop;
      if (!first) first = hop;
    }
    return first;
  }

  bool leads_to(uint32_t from, int i) const {
    const auto range = graph_.out_edge_range(from);
    for (uint32_t e = range.begin; e < range.end; ++e)
      if (matches(graph_.edge_target(e), r_.osm_node_ids(i), r_.route_polyline(i))) return true;
    return false;
  }

  std::vector<uint32_t> candidates(int64_t osm_id, const velor_router::LatLon& p) const {
    std::vector<uint32_t> out;
    for (uint32_t n : ctx_.nodes_with_osm_id(osm_id))
      if (matches(n, osm_id, p)) out.push_back(n);
    std::sort(out.begin(), out.end());
    return out;
  }

  // Route nodes from the polyline and the OSM ids: per hop the neighbour with the next id and
  // position; where there is none, a jump to any node with them.
  void resolve_route() {
    const int n = points_ = std::min(r_.route_polyline_size(), r_.osm_node_ids_size());
    if (r_.route_polyline_size() != r_.osm_node_ids_size())
      add(Rule::route_jump, "{} polyline points but {} OSM ids", r_.route_polyline_size(), r_.osm_node_ids_size());
    for (int i = 0; i < n; ++i) {
      const int64_t id = r_.osm_node_ids(i);
      const velor_router::LatLon& p = r_.route_polyline(i);
      if (i > 0) {
        if (auto hop = hop_to(route_.nodes.back(), i + 1)) {
          route_.nodes.push_back(hop->first);
          route_.hop_m.push_back(hop->second);
          continue;
        }
      }
      const std::vector<uint32_t> found = candidates(id, p);
      if (found.empty()) {
        add(Rule::route_jump, "route point {} (OSM id {} at {},{}) is no node of the map; the rest is not checked", i,
            id, p.latitude(), p.longitude());
        break;
      }
      uint32_t pick = found.front();
      if (i == 0 && n > 1) {
        // Of barrier copies at the start, the one with an edge to the next point.
        for (uint32_t c : found)
          if (leads_to(c, 1)) {
            pick = c;
            break;
          }
      }
      if (i > 0) {
        const auto [plat, plon] = graph_.node_lat_lon(route_.nodes.back());
        add(Rule::route_jump, "no edge from route point {} (OSM id {}) to {} (OSM id {}), {:.0f} m apart", i - 1,
            r_.osm_node_ids(i - 1), i, id, zephrun_routing::geo::haversine_m(plat, plon, p.latitude(), p.longitude()));
        route_.hop_m.push_back(0.0);
      }
      route_.nodes.push_back(pick);
    }
    route_.along_m.assign(route_.nodes.size(), 0.0);
    for (size_t k = 1; k < route_.nodes.size(); ++k) route_.along_m[k] = route_.along_m[k - 1] + route_.hop_m[k - 1];
    route_.length_m = route_.along_m.empty() ? 0.0 : route_.along_m.back();
    route_.gc_along_m.assign(route_.nodes.size(), 0.0);
    for (size_t k = 1; k < route_.nodes.size(); ++k) {
      const auto [lat0, lon0] = graph_.node_lat_lon(route_.nodes[k - 1]);
      const auto [lat1, lon1] = graph_.node_lat_lon(route_.nodes[k]);
      route_.gc_along_m[k] = route_.gc_along_m[k - 1] + zephrun_routing::geo::haversine_m(lat0, lon0, lat1, lon1);
    }
  }

  void check_profile() {
    const auto& s = r_.soc_profile();
    for (int j = 1; j < s.size(); ++j) {
      if (s[j].distance_m() < s[j - 1].distance_m()) {
        add(Rule::profile_mismatch, "SOC sample {} at {:.1f} m lies before sample {} at {:.1f} m", j, s[j].distance_m(),
            j - 1, s[j - 1].distance_m());
        break;
      }
    }
    if (!s.empty() && std::abs(s[s.size() - 1].distance_m() - r_.total_distance_m()) > kSlackM)
      add(Rule::profile_mismatch, "last SOC sample at {:.1f} m, total distance {:.1f} m", s[s.size() - 1].distance_m(),
          r_.total_distance_m());
    if (std::abs(r_.total_distance_m() - route_.length_m) > kSlackM + 1e-6 * route_.length_m)
      add(Rule::profile_mismatch, "total distance {:.1f} m, the route's edges add up to {:.1f} m",
          r_.total_distance_m(), route_.length_m);
  }

  // Each stop arrives with the profile's value at its listed distance: the first sample at or
  // beyond it, where the profile charges. Stops listed before it at the same distance take the
  // samples there first (arrival and departure each).
  void check_arrivals() {
    const auto& s = r_.soc_profile();
    for (int i = 0; i < r_.charge_stops_size(); ++i) {
      const auto& stop = r_.charge_stops(i);
      const double d = stop.distance_along_m();
      int j = 0;
      while (j < s.size() && s[j].distance_m() < d) ++j;
      for (int k = 0; k < i; ++k)
        if (r_.charge_stops(k).distance_along_m() == d && j + 2 < s.size() &&
            s[j + 2].distance_m() == s[j].distance_m())
          j += 2;
      if (j >= s.size()) {
        // A stop at the very end of a plan cut short: the last sample is its arrival.
        j = s.size() - 1;
        const double slack = route_.nodes.empty() ? kSlackM : route_.slack_at(route_.nodes.size() - 1);
        if (j < 0 || d > s[j].distance_m() + slack) {
          add(Rule::profile_mismatch, "stop {} (charger {}) at {:.1f} m lies beyond the last SOC sample", i,
              stop.station_id(), d);
          continue;
        }
      }
      if (std::abs(s[j].soc_percent() - stop.arrival_soc_percent()) > kArrivalSlack)
        add(Rule::profile_mismatch, "stop {} (charger {}) arrives with {:.3f} %, the profile has {:.3f} % at {:.1f} m",
            i, stop.station_id(), stop.arrival_soc_percent(), s[j].soc_percent(), s[j].distance_m());
    }
  }

  // A stop whose road node the route does not pass at its distance along the edges driven.
  void report_stop_off_route(int i, size_t record, uint32_t node) {
    const auto& stop = r_.charge_stops(i);
    const double d = stop.distance_along_m();
    // On the route, but at a distance measured great-circle node to node rather than driven.
    if (const auto gc = route_.gc_pass_at(node, d)) {
      stop_passes_[static_cast<size_t>(i)] = gc;
      add(Rule::stop_distance_great_circle,
          "stop {} (charger {}) at {:.1f} m: the route passes its road node {} at {:.1f} m driven, {:.1f} m "
          "great-circle",
          i, stop.station_id(), d, node, route_.along_m[*gc], route_.gc_along_m[*gc]);
      return;
    }
    const auto& c = ctx_.spine().chargers[record];
    if (const auto near = route_.nearest_pass(node, d))
      add(Rule::stop_off_route,
          "stop {} (charger {}) at {:.1f} m: the route passes its road node {} at {:.1f} m ({:.1f} m great-circle)", i,
          stop.station_id(), d, node, route_.along_m[*near], route_.gc_along_m[*near]);
    else
      add(Rule::stop_off_route,
          "stop {} (charger {}) at {:.1f} m: the route never passes its road node {} (closest approach to the charger "
          "{:.0f} m)",
          i, stop.station_id(), d, node, route_.closest_approach_m(graph_, c.lat, c.lon));
  }

  void check_stops() {
    std::vector<std::optional<size_t>>& passes = stop_passes_;
    passes.assign(static_cast<size_t>(r_.charge_stops_size()), std::nullopt);
    for (int i = 0; i < r_.charge_stops_size(); ++i) {
      const auto& stop = r_.charge_stops(i);
      const double d = stop.distance_along_m();
      if (i > 0 && d < r_.charge_stops(i - 1).distance_along_m())
        add(Rule::stop_order, "stop {} (charger {}) at {:.1f} m comes after stop {} at {:.1f} m", i, stop.station_id(),
            d, i - 1, r_.charge_stops(i - 1).distance_along_m());

      const std::optional<size_t> record = ctx_.charger_index(stop.station_id());
      if (!record) {
        add(Rule::stop_off_route, "stop {}: charger {} is no charger record of the map", i, stop.station_id());
        continue;
      }
      const std::optional<uint32_t> node = ctx_.charger_road_node(*record);
      if (!node) {
        add(Rule::stop_off_route, "stop {}: charger {} has no road node within {:.0f} m", i, stop.station_id(),
            kRoadSnapRadiusM);
        continue;
      }
      stop_nodes_.insert(*node);
      passes[static_cast<size_t>(i)] = route_.pass_at(*node, d);
      if (!passes[static_cast<size_t>(i)]) report_stop_off_route(i, *record, *node);
      for (int j = 0; j < i; ++j) {
        const auto& other = r_.charge_stops(j);
        if (other.station_id() != stop.station_id()) continue;
        const auto& pi = passes[static_cast<size_t>(i)];
        const auto& pj = passes[static_cast<size_t>(j)];
        const double slack = pi ? route_.slack_at(*pi) : kSlackM;
        if ((pi && pj && *pi == *pj) || std::abs(other.distance_along_m() - d) <= slack) {
          add(Rule::stop_twice, "charger {} is listed as stop {} and stop {} at {:.1f} m and {:.1f} m",
              stop.station_id(), j, i, other.distance_along_m(), d);
          break;
        }
      }
    }
  }

  // The road node a route to (lat, lon) ends at: the nearest routable node, or, where the answer
  // says that `who` ("The destination", "Via point 'X'") is on private roads, the nearest node of
  // the public road network.
  std::optional<uint32_t> end_road_node(double lat, double lon, std::string_view who) const {
    const std::optional<uint32_t> node =
        spine_overlay::snap_global_routable(graph_, lat, lon, velor_router::spine_plan::kSnapRadiusM);
    if (!node || !said_on_private_roads(who)) return node;
    if (const auto moved = velor_router::spine_plan::public_road_end(graph_, *node, lat, lon)) return moved;
    return node;
  }

  bool said_on_private_roads(std::string_view who) const {
    const std::string said = fmt::format("{} is on private roads;", who);
    for (const std::string& w : r_.warnings())
      if (w.starts_with(said)) return true;
    return false;
  }

  static std::string via_words(std::string_view label) { return fmt::format("Via point '{}'", label); }

  void check_listed_vias() {
    for (int i = 0; i < r_.via_waypoints_size(); ++i) {
      const auto& v = r_.via_waypoints(i);
      const double d = v.distance_along_m();
      if (d > route_.length_m + kSlackM)
        add(Rule::via_beyond_end, "via '{}' listed at {:.1f} m on a route of {:.1f} m", v.label(), d, route_.length_m);
      const std::optional<uint32_t> node = end_road_node(v.latitude(), v.longitude(), via_words(v.label()));
      if (!node) {
        add(Rule::via_not_passed, "via '{}' listed at {:.1f} m has no road node within {:.0f} m", v.label(), d,
            kRoadSnapRadiusM);
        continue;
      }
      via_nodes_.insert(*node);
      if (route_.pass_at(*node, d)) continue;
      if (const auto near = route_.nearest_pass(*node, d))
        add(Rule::via_not_passed, "via '{}' listed at {:.1f} m: the route passes its road node {} at {:.1f} m",
            v.label(), d, *node, route_.along_m[*near]);
      else
        add(Rule::via_not_passed,
            "via '{}' listed at {:.1f} m: the route never passes its road node {} (closest approach {:.0f} m)",
            v.label(), d, *node, route_.closest_approach_m(graph_, v.latitude(), v.longitude()));
    }
  }

  void check_requested_waypoints() {
    const bool shortened = warned(r_, kShortenedPlanWarnings);
    std::vector<bool> used(static_cast<size_t>(r_.via_waypoints_size()), false);
    for (int i = 0; i < request_.waypoints_size(); ++i) {
      const auto& w = request_.waypoints(i);
      if (w.type() == velor_router::WAYPOINT_TYPE_CHARGER) {
        // Routed through as a via point, so it has a road node to pass.
        if (const auto node = spine_overlay::snap_charger_local(graph_, w.latitude(), w.longitude(), kRoadSnapRadiusM))
          via_nodes_.insert(*node);
        if (!shortened) check_charger_waypoint(i, w);
        continue;
      }
      bool listed = false;
      for (int j = 0; j < r_.via_waypoints_size() && !listed; ++j) {
        const auto& v = r_.via_waypoints(j);
        if (!used[static_cast<size_t>(j)] && v.label() == w.label() && v.latitude() == w.latitude() &&
            v.longitude() == w.longitude()) {
          used[static_cast<size_t>(j)] = true;
          listed = true;
        }
      }
      if (!listed && !shortened)
        add(Rule::via_dropped, "waypoint {} '{}' at {},{} is not among the answer's vias and no warning says why", i,
            w.label(), w.latitude(), w.longitude());
    }
  }

  // The charger record nearest to a position and its distance, metres.
  std::optional<std::pair<size_t, double>> nearest_charger(double lat, double lon) const {
    const auto& chargers = ctx_.spine().chargers;
    std::optional<std::pair<size_t, double>> best;
    for (size_t c = 0; c < chargers.size(); ++c) {
      const double m = zephrun_routing::geo::haversine_m(lat, lon, chargers[c].lat, chargers[c].lon);
      if (!best || m < best->second) best = std::pair{c, m};
    }
    return best;
  }

  void check_charger_waypoint(int i, const velor_router::PlanRouteWaypoint& w) {
    const auto found = nearest_charger(w.latitude(), w.longitude());
    if (!found) return;
    const std::optional<size_t> nearest = found->first;
    const auto& charger = ctx_.spine().chargers[*nearest];
    if (!velor_router::soc_forecast::charger_effective_kw_and_display(charger, vehicle_.plugs, vehicle_.power_cap_kw))
      return;
    for (const auto& s : r_.charge_stops())
      if (s.station_id() == charger.id) return;
    const std::optional<uint32_t> node = ctx_.charger_road_node(*nearest);
    const auto hint = spine_overlay::snap_charger_local(graph_, w.latitude(), w.longitude(), kRoadSnapRadiusM);
    for (uint32_t n : route_.nodes)
      if ((node && n == *node) || (hint && n == *hint)) return;
    add(Rule::charger_waypoint_missed,
        "charger waypoint {} '{}' (charger {}) is neither a stop nor passed (closest approach {:.0f} m)", i, w.label(),
        charger.id, route_.closest_approach_m(graph_, charger.lat, charger.lon));
  }

  bool compatible(size_t charger) const {
    const auto& c = ctx_.spine().chargers[charger];
    if (!vehicle_.plugs.empty() && !velor_router::soc_forecast::charger_has_compatible_plug(c, vehicle_.plugs))
      return false;
    return velor_router::soc_forecast::charger_effective_kw_and_display(c, vehicle_.plugs, vehicle_.power_cap_kw)
        .has_value();
  }

  // The state of charge at a distance: the last sample at or before it.
  double soc_at(double distance_m) const {
    double soc = r_.soc_profile(0).soc_percent();
    for (const auto& s : r_.soc_profile()) {
      if (s.distance_m() > distance_m) break;
      soc = s.soc_percent();
    }
    return soc;
  }

  // A compatible charger whose road node the route passes strictly between the two distances,
  // reached above the reserve, where charging to the target would have lifted `dip_soc` (the lowest
  // state of charge from to_m on) to the reserve.
  std::optional<std::pair<size_t, size_t>> charger_between(double from_m, double to_m, double dip_soc) const {
    for (size_t k = 0; k < route_.nodes.size(); ++k) {
      if (!(route_.along_m[k] > from_m + kSlackM && route_.along_m[k] < to_m)) continue;
      const double soc = soc_at(route_.along_m[k]);
      if (soc < vehicle_.reserve_percent || dip_soc + (vehicle_.target_percent - soc) < vehicle_.reserve_percent)
        continue;
      for (size_t c : ctx_.chargers_at(route_.nodes[k]))
        if (compatible(c)) return std::pair{c, k};
    }
    return std::nullopt;
  }

  void check_state_of_charge() {
    const double reserve = vehicle_.reserve_percent;
    double lowest = std::numeric_limits<double>::infinity();
    double lowest_at = 0.0;
    auto consider = [&](double soc, double at) {
      if (soc < lowest) {
        lowest = soc;
        lowest_at = at;
      }
    };
    for (const auto& s : r_.soc_profile()) consider(s.soc_percent(), s.distance_m());
    for (const auto& s : r_.charge_stops()) consider(s.arrival_soc_percent(), s.distance_along_m());
    consider(r_.arrival_soc_percent(), r_.total_distance_m());

    if (lowest < reserve - kSocSlack && !warned(r_, kReserveWarnings))
      add(Rule::reserve_dip_unwarned, "{:.3f} % at {:.1f} m, below the reserve of {:.3f} %, and no warning", lowest,
          lowest_at, reserve);
    if (lowest < -kSocSlack && !warned(r_, std::span<const std::string_view>(&kCannotCompleteWarning, 1)))
      add(Rule::below_zero_unwarned, "{:.2f} % at {:.1f} m and no warning that the trip cannot be completed", lowest,
          lowest_at);

    // Per stretch from the start or a stop: its first sample below the reserve, and the lowest of
    // the stretch from there (charging before the dip must lift all of it).
    const auto& s = r_.soc_profile();
    auto stop_between = [&](int j) {
      return j > 0 && s[j].distance_m() == s[j - 1].distance_m() && s[j].soc_percent() != s[j - 1].soc_percent();
    };
    double stretch_start = 0.0;
    bool dipped = false;
    for (int j = 0; j < s.size(); ++j) {
      if (stop_between(j)) {
        stretch_start = s[j].distance_m();
        dipped = false;
      }
      if (dipped || !(s[j].soc_percent() < reserve - kSocSlack)) continue;
      dipped = true;
      double stretch_lowest = s[j].soc_percent();
      for (int m = j + 1; m < s.size() && !stop_between(m); ++m)
        stretch_lowest = std::fmin(stretch_lowest, s[m].soc_percent());
      if (const auto found = charger_between(stretch_start, s[j].distance_m(), stretch_lowest)) {
        const auto [c, k] = *found;
        add(Rule::reserve_dip_with_charger,
            "{:.3f} % at {:.1f} m, below the reserve of {:.3f} %; compatible charger {} lies on the route at {:.1f} m "
            "(stretch from {:.1f} m)",
            s[j].soc_percent(), s[j].distance_m(), reserve, ctx_.spine().chargers[c].id, route_.along_m[k],
            stretch_start);
      }
    }
  }

  void check_uturns() {
    const auto& n = route_.nodes;
    for (size_t i = 1; i + 1 < n.size(); ++i) {
      if (n[i - 1] != n[i + 1] || n[i] == n[i - 1]) continue;
      const uint32_t b = n[i];
      std::set<uint32_t> exits;
      const auto range = graph_.out_edge_range(b);
      for (uint32_t e = range.begin; e < range.end; ++e) exits.insert(graph_.edge_target(e));
      if (exits.size() < 2) continue;  // a dead end: turning back is the only way on
      if (stop_nodes_.count(b)) {
        add(Rule::stop_uturn, "turns back at stop road node {} at {:.1f} m", b, route_.along_m[i]);
      } else if (via_nodes_.count(b)) {
        add(Rule::via_uturn, "turns back at via road node {} at {:.1f} m", b, route_.along_m[i]);
      } else {
        std::string listed;
        for (uint32_t t : exits) listed += fmt::format(" {}", t);
        add(ctx_.neighbour_count(b) >= 3 ? Rule::junction_uturn : Rule::mid_road_uturn,
            "turns back at node {} (OSM id {}, {} neighbours, exits to{}) at {:.1f} m", b, graph_.node_osm_id(b),
            ctx_.neighbour_count(b), listed, route_.along_m[i]);
      }
    }
  }

  // Stops that go back and forth without getting anywhere: within one stretch between listed vias
  // (a tour may come back to a charger's place for its next via), a charger stopped at
  // kShuttleStops times, or stops A, B, A within kShuttleSpanM.
  void check_shuttles() {
    std::vector<double> vias;
    for (const auto& v : r_.via_waypoints()) vias.push_back(v.distance_along_m());
    auto stretch = [&](double distance_m) {
      return std::count_if(vias.begin(), vias.end(), [&](double v) { return v < distance_m - kSlackM; });
    };
    std::map<std::pair<int64_t, std::ptrdiff_t>, int> visits;
    // Stops the user asked for are the user's itinerary, not the planner's: only automatic stops
    // repeat a charger.
    for (const auto& stop : r_.charge_stops()) {
      if (stop.is_user_requested()) continue;
      if (++visits[{stop.station_id(), stretch(stop.distance_along_m())}] != kShuttleStops) continue;
      add(Rule::shuttle, "charger {} is a stop {} times between two vias", stop.station_id(), kShuttleStops);
    }
    for (int i = 0; i + 2 < r_.charge_stops_size(); ++i) {
      const auto& a = r_.charge_stops(i);
      const auto& b = r_.charge_stops(i + 1);
      const auto& again = r_.charge_stops(i + 2);
      const double span = again.distance_along_m() - a.distance_along_m();
      if (again.is_user_requested() || a.station_id() != again.station_id() || a.station_id() == b.station_id() ||
          span > kShuttleSpanM ||
          stretch(a.distance_along_m()) != stretch(again.distance_along_m()))
        continue;
      add(Rule::shuttle, "stops {} to {} go from charger {} to {} and back, {:.0f} m apart along the route", i, i + 2,
          a.station_id(), b.station_id(), span);
      break;
    }
  }

  // The state of charge on reaching a distance: the first sample at or beyond it (before any charge
  // there).
  double soc_reaching(double distance_m) const {
    for (const auto& s : r_.soc_profile())
      if (s.distance_m() >= distance_m - kSlackM) return s.soc_percent();
    return r_.arrival_soc_percent();
  }

  // Charger waypoints against the stops: a waypoint's charger (the record nearest to it, within
  // kRequestedChargerRadiusM, that gives the vehicle power) passed with charge left is a stop; a
  // requested stop is at the charger of its waypoint, and that charger stands at the waypoint.
  void check_requested_stops() {
    std::vector<int> charger_waypoints;
    for (int i = 0; i < request_.waypoints_size(); ++i)
      if (request_.waypoints(i).type() == velor_router::WAYPOINT_TYPE_CHARGER) charger_waypoints.push_back(i);
    const auto& chargers = ctx_.spine().chargers;
    // Waypoints are served in order: waypoint i from the route's pass of waypoint i - 1 on (each
    // waypoint's road node taken at its first pass after the one before).
    std::vector<size_t> served_from(static_cast<size_t>(request_.waypoints_size()), 0);
    for (size_t j = 0, k = 0; j < served_from.size(); ++j) {
      served_from[j] = k;
      const std::optional<uint32_t> node = waypoint_road_node(request_.waypoints(static_cast<int>(j)));
      if (!node) continue;
      const auto pass = std::find(route_.nodes.begin() + static_cast<std::ptrdiff_t>(k), route_.nodes.end(), *node);
      if (pass != route_.nodes.end()) k = static_cast<size_t>(pass - route_.nodes.begin());
    }
    for (int i : charger_waypoints) {
      const auto& w = request_.waypoints(i);
      const auto found = nearest_charger(w.latitude(), w.longitude());
      if (!found || found->second > kRequestedChargerRadiusM || !compatible(found->first)) continue;
      const auto& charger = chargers[found->first];
      const bool stopped = std::any_of(r_.charge_stops().begin(), r_.charge_stops().end(),
                                       [&](const auto& s) { return s.station_id() == charger.id; });
      const std::optional<uint32_t> node = ctx_.charger_road_node(found->first);
      if (stopped || !node) continue;
      for (size_t k = served_from[static_cast<size_t>(i)]; k < route_.nodes.size(); ++k) {
        if (route_.nodes[k] != *node) continue;
        const double soc = soc_reaching(route_.along_m[k]);
        if (!(soc > kSocSlack)) continue;
        add(Rule::requested_stop_dropped,
            "charger waypoint {} '{}': the route passes its charger {} at {:.1f} m with {:.2f} % and does not stop", i,
            w.label(), charger.id, route_.along_m[k], soc);
        break;
      }
    }
    for (int s = 0; s < r_.charge_stops_size(); ++s) {
      const auto& stop = r_.charge_stops(s);
      if (!stop.is_user_requested()) continue;
      double lat = stop.latitude(), lon = stop.longitude();
      if (const auto record = ctx_.charger_index(stop.station_id())) {
        lat = chargers[*record].lat;
        lon = chargers[*record].lon;
      }
      // Its waypoint: the charger waypoint nearest to the stop's charger.
      std::optional<std::pair<int, double>> waypoint;
      for (int i : charger_waypoints) {
        const auto& w = request_.waypoints(i);
        const double m = zephrun_routing::geo::haversine_m(lat, lon, w.latitude(), w.longitude());
        if (!waypoint || m < waypoint->second) waypoint = std::pair{i, m};
      }
      if (!waypoint) continue;
      const auto& w = request_.waypoints(waypoint->first);
      const auto asked = nearest_charger(w.latitude(), w.longitude());
      if (!asked) continue;
      const auto& charger = chargers[asked->first];
      const double from_asked = zephrun_routing::geo::haversine_m(lat, lon, charger.lat, charger.lon);
      if (from_asked > kRequestedChargerRadiusM)
        add(Rule::requested_stop_far,
            "requested stop {} (charger {}) lies {:.0f} m from charger {}, the one at charger waypoint {} '{}'", s,
            stop.station_id(), from_asked, charger.id, waypoint->first, w.label());
      else if (asked->second > kRequestedChargerRadiusM)
        add(Rule::requested_stop_far,
            "requested stop {} (charger {}) for charger waypoint {} '{}', whose nearest charger is {:.0f} m away", s,
            stop.station_id(), waypoint->first, w.label(), asked->second);
    }
  }

  // The road node of a waypoint as the route search finds it: a charger waypoint's local road node
  // within the charger snap radius, else the nearest routable node.
  std::optional<uint32_t> waypoint_road_node(const velor_router::PlanRouteWaypoint& w) const {
    if (w.type() == velor_router::WAYPOINT_TYPE_CHARGER)
      if (const auto node = spine_overlay::snap_charger_local(graph_, w.latitude(), w.longitude(), kRoadSnapRadiusM))
        return node;
    return end_road_node(w.latitude(), w.longitude(), via_words(w.label()));
  }

  Shortfall assess_shortfall() const {
    Shortfall out;
    if (!r_.success()) {
      out.gave_up = true;
      out.detail = fmt::format("failed: {}", r_.message());
      return out;
    }
    std::set<int64_t> passed;
    for (uint32_t n : route_.nodes) passed.insert(graph_.node_osm_id(n));
    const auto& dest = request_.destination();
    const std::optional<uint32_t> end = end_road_node(dest.latitude(), dest.longitude(), "The destination");
    for (const std::string& w : r_.warnings())
      for (std::string_view t : kGaveUpWarnings)
        if (!out.gave_up && w.find(t) != std::string::npos) {
          out.gave_up = true;
          out.detail = fmt::format("warns \"{}\"", w);
        }
    if (!out.gave_up && (route_.nodes.empty() || !end ||
                         graph_.node_osm_id(route_.nodes.back()) != graph_.node_osm_id(*end))) {
      out.gave_up = true;
      out.detail = route_.nodes.empty() ? std::string("no route")
                   : fmt::format("the route ends {:.0f} m from the destination",
                                 route_.closest_approach_m(graph_, dest.latitude(), dest.longitude()));
    }
    for (int i = 0; i < request_.waypoints_size() && !out.gave_up; ++i) {
      const std::optional<uint32_t> node = waypoint_road_node(request_.waypoints(i));
      if (node && passed.count(graph_.node_osm_id(*node))) continue;
      out.gave_up = true;
      out.detail = fmt::format("the route does not reach waypoint {}", i);
    }
    double lowest = r_.arrival_soc_percent(), lowest_at = r_.total_distance_m();
    for (const auto& s : r_.soc_profile())
      if (s.soc_percent() < lowest) {
        lowest = s.soc_percent();
        lowest_at = s.distance_m();
      }
    out.ran_empty = lowest < -kSocSlack;
    out.below_reserve = lowest < vehicle_.reserve_percent - kSocSlack;
    if (out.ran_empty) {
      if (!out.detail.empty()) out.detail += "; ";
      out.detail += fmt::format("{:.2f} % at {:.1f} m", lowest, lowest_at);
    }
    return out;
  }

  // Each warning once; a stretch a warning names ("between A km and B km", whole km counted from
  // the route's start) within the route, in order, and not before the last stop ahead of its end.
  void check_warnings() {
    for (int i = 0; i < r_.warnings_size(); ++i) {
      for (int j = 0; j < i; ++j) {
        if (r_.warnings(j) != r_.warnings(i)) continue;
        add(Rule::warning_repeated, "warning {} repeats warning {}: \"{}\"", i, j, r_.warnings(i));
        break;
      }
    }
    static const std::regex kBetween(R"(between (-?[0-9]+(?:\.[0-9]+)?) km and (-?[0-9]+(?:\.[0-9]+)?) km)");
    for (const std::string& w : r_.warnings()) {
      std::smatch m;
      if (!std::regex_search(w, m, kBetween)) continue;
      const double from_m = std::stod(m[1].str()) * 1000.0;
      const double to_m = std::stod(m[2].str()) * 1000.0;
      if (from_m < -kHalfKmM || from_m > to_m || to_m > route_.length_m + kHalfKmM + kSlackM) {
        add(Rule::warning_distance_off, "\"{}\" on a route of {:.1f} m", w, route_.length_m);
        continue;
      }
      // The last stop surely before the stretch's end: the stretch starts at it or after it.
      std::optional<double> stop_before_m;
      for (const auto& stop : r_.charge_stops())
        if (stop.distance_along_m() < to_m - kHalfKmM - kSlackM)
          stop_before_m = std::max(stop_before_m.value_or(stop.distance_along_m()), stop.distance_along_m());
      if (stop_before_m && from_m + kHalfKmM + kSlackM < *stop_before_m)
        add(Rule::warning_distance_off, "\"{}\" starts before the stop at {:.1f} m", w, *stop_before_m);
    }
  }

  // Answers that gave up or ran empty, and those below the reserve, against what the oracle finds.
  void check_against_oracle() {
    if (!oracle_) return;
    const Shortfall s = assess_shortfall();
    if (s.gave_up || s.ran_empty) {
      // A trip that cannot be routed at all is no plan given up.
      const bool routable = r_.success() || oracle_->legs_routable(request_);
      if (routable) {
        const auto chain = oracle_->find_chain(request_, 0.0);
        // A plan has at most kMaxChargePlanIterations stops, and may not fall below the reserve
        // where charging earlier keeps it (reserve_dip_with_charger): where the answer stopped at
        // that limit, only a chain that keeps the reserve within the limit is a plan it could give.
        bool beyond_limit = false;
        if (chain && warned(r_, kIterationLimitWarnings)) {
          const auto kept = oracle_->find_chain(request_, vehicle_.reserve_percent);
          const auto stops = kept ? std::count_if(kept->places.begin(), kept->places.end(),
                                                  [](const ChainPlace& p) { return p.charges; })
                                  : 0;
          beyond_limit =
              !kept || stops > static_cast<std::ptrdiff_t>(velor_router::grpc_service::kMaxChargePlanIterations);
        }
        if (chain && !beyond_limit)
          add(Rule::gave_up_feasible, "{} {}, but stops complete the trip: {}", s.ran_empty ? "ran empty" : "gave up",
              s.detail, chain->describe());
      }
    }
    if (s.below_reserve) {
      if (const auto chain = oracle_->find_chain(request_, vehicle_.reserve_percent))
        add(Rule::below_reserve_feasible, "below the reserve of {:.2f} %, but stops keep it: {}",
            vehicle_.reserve_percent, chain->describe());
    }
  }

  const PlanCheckContext& ctx_;
  const MappedGraph& graph_;
  const VehicleLimits& vehicle_;
  const PlanRouteRequest& request_;
  const PlanRouteResponse& r_;
  const PlanOracle* oracle_;
  Route route_;
  int points_ = 0;                                  // route points resolved (polyline and OSM ids both have them)
  std::vector<std::optional<size_t>> stop_passes_;  // per stop, its pass of the charger's road node
  std::set<uint32_t> stop_nodes_;
  std::set<uint32_t> via_nodes_;
  std::vector<Finding> findings_;
};

}  // namespace

std::string_view rule_name(Rule rule) {
  switch (rule) {
    case Rule::route_jump: return "route_jump";
    case Rule::stop_off_route: return "stop_off_route";
    case Rule::stop_distance_great_circle: return "stop_distance_great_circle";
    case Rule::stop_order: return "stop_order";
    case Rule::stop_twice: return "stop_twice";
    case Rule::via_not_passed: return "via_not_passed";
    case Rule::via_beyond_end: return "via_beyond_end";
    case Rule::via_dropped: return "via_dropped";
    case Rule::charger_waypoint_missed: return "charger_waypoint_missed";
    case Rule::reserve_dip_with_charger: return "reserve_dip_with_charger";
    case Rule::reserve_dip_unwarned: return "reserve_dip_unwarned";
    case Rule::below_zero_unwarned: return "below_zero_unwarned";
    case Rule::mid_road_uturn: return "mid_road_uturn";
    case Rule::stop_uturn: return "stop_uturn";
    case Rule::via_uturn: return "via_uturn";
    case Rule::junction_uturn: return "junction_uturn";
    case Rule::profile_mismatch: return "profile_mismatch";
    case Rule::shuttle: return "shuttle";
    case Rule::requested_stop_dropped: return "requested_stop_dropped";
    case Rule::requested_stop_far: return "requested_stop_far";
    case Rule::gave_up_feasible: return "gave_up_feasible";
    case Rule::below_reserve_feasible: return "below_reserve_feasible";
    case Rule::warning_repeated: return "warning_repeated";
    case Rule::warning_distance_off: return "warning_distance_off";
  }
  return "unknown";
}

bool is_fault(Rule rule) {
  return rule != Rule::stop_uturn && rule != Rule::via_uturn && rule != Rule::junction_uturn &&
         rule != Rule::below_reserve_feasible;
}

std::array<Rule, kRuleCount> all_rules() {
  std::array<Rule, kRuleCount> out{};
  for (size_t i = 0; i < kRuleCount; ++i) out[i] = static_cast<Rule>(i);
  return out;
}

VehicleLimits vehicle_limits(const std::optional<velor_router::grpc_service::VehicleChargeInfo>& info) {
  VehicleLimits v;
  v.reserve_percent = velor_router::grpc_service::kDefaultReservePercent;
  v.target_percent = velor_router::grpc_service::kDefaultTargetPercent;
  if (!info) return v;
  v.target_percent = static_cast<double>(info->charge_target_pct) * 100.0;
  if (info->min_charge_kwh && info->battery_capacity_kwh > 0.0f)
    v.reserve_percent =
        static_cast<double>(*info->min_charge_kwh) / static_cast<double>(info->battery_capacity_kwh) * 100.0;
  v.plugs = info->plug_types;
  v.power_cap_kw = info->max_charge_power_kw;
  return v;
}

PlanCheckContext::PlanCheckContext(const velor_router::spine::SpineRoutingContext& context) : spine_(context) {
  const MappedGraph& g = context.graph;
  by_osm_.reserve(g.node_count());
  for (uint32_t n = 0; n < g.node_count(); ++n) by_osm_.emplace(g.node_osm_id(n), n);

  // Distinct neighbours, in or out: every edge joins its two ends both ways.
  std::vector<std::pair<uint32_t, uint32_t>> links;
  links.reserve(2ull * g.edge_count());
  for (uint32_t n = 0; n < g.node_count(); ++n) {
    const auto range = g.out_edge_range(n);
    for (uint32_t e = range.begin; e < range.end; ++e) {
      const uint32_t t = g.edge_target(e);
      if (t == n || t >= g.node_count()) continue;
      links.emplace_back(n, t);
      links.emplace_back(t, n);
    }
  }
  std::sort(links.begin(), links.end());
  links.erase(std::unique(links.begin(), links.end()), links.end());
  neighbours_.assign(g.node_count(), 0);
  for (const auto& [a, b] : links) ++neighbours_[a];

  const bool local_known = context.charger_local_nodes.size() == context.chargers.size();
  charger_nodes_.reserve(context.chargers.size());
  for (size_t c = 0; c < context.chargers.size(); ++c) {
    const auto& rec = context.chargers[c];
    std::optional<uint32_t> node = local_known ? context.charger_local_nodes[c] : std::nullopt;
    if (!node) node = spine_overlay::snap_charger_local(g, rec.lat, rec.lon, kRoadSnapRadiusM);
    charger_nodes_.push_back(node);
    charger_by_id_.emplace(rec.id, c);
    if (node) chargers_by_node_.emplace(*node, c);
  }
}

std::optional<size_t> PlanCheckContext::charger_index(int64_t id) const {
  const auto it = charger_by_id_.find(id);
  if (it == charger_by_id_.end()) return std::nullopt;
  return it->second;
}

std::vector<uint32_t> PlanCheckContext::nodes_with_osm_id(int64_t osm_id) const {
  std::vector<uint32_t> out;
  const auto [first, last] = by_osm_.equal_range(osm_id);
  for (auto it = first; it != last; ++it) out.push_back(it->second);
  return out;
}

std::vector<size_t> PlanCheckContext::chargers_at(uint32_t node) const {
  std::vector<size_t> out;
  const auto [first, last] = chargers_by_node_.equal_range(node);
  for (auto it = first; it != last; ++it) out.push_back(it->second);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<Finding> check_plan(const PlanCheckContext& context, const VehicleLimits& vehicle,
                                const PlanRouteRequest& request, const PlanRouteResponse& response,
                                const PlanOracle* oracle) {
  return Checker(context, vehicle, request, response, oracle).run();
}

Shortfall shortfall(const PlanCheckContext& context, const VehicleLimits& vehicle, const PlanRouteRequest& request,
                    const PlanRouteResponse& response) {
  return Checker(context, vehicle, request, response, nullptr).shortfall();
}

}  // namespace velor_testing::plan_check

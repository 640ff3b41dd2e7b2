#include "velor_router/nav_progress.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "velor_router/maneuver.hpp"
#include "zephrun_routing/geo.hpp"
#include "zephrun_routing/log.hpp"

namespace velor_router::nav_session {

namespace {

spdlog::logger& logger() {
  static spdlog::logger& l = zephrun_routing::log::get(kLogTarget);
  return l;
}

// Fixed-point text of a log value; NaN reads "NaN" (fmt would write "nan").
std::string fixed(double v, int decimals) {
  if (std::isnan(v)) return "NaN";
  return fmt::format("{:.{}f}", v, decimals);
}

// max(total − along, 0); a NaN difference counts as 0.
double remaining_distance_m(double total_m, double along_m) {
  const double d = total_m - along_m;
  return d > 0.0 ? d : 0.0;
}

// Seconds of a monotonic interval as whole seconds plus nanoseconds / 1e9.
double seconds_of(MonotonicClock::duration d) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  const auto whole = ns / 1000000000;
  const auto nanos = ns % 1000000000;
  return static_cast<double>(whole) + static_cast<double>(nanos) / 1e9;
}

maneuver::UpcomingWindow window_at(const NavState& state, double along_m) {
  return maneuver::upcoming_window(state.maneuvers, kWindowManeuvers, along_m);
}

void fill_window(velor_router::NavigationUpdate& update, maneuver::UpcomingWindow&& window) {
  for (velor_router::ManeuverInstruction& m : window.maneuvers) *update.add_upcoming_maneuvers() = std::move(m);
  update.set_next_maneuver_id(window.next_id);
}

// Dead reckoning needs a live, sane fused odometer.
bool odometer_usable(const std::optional<VehicleReading>& vehicle) {
  return vehicle && vehicle->source_ok && std::isfinite(vehicle->odometer_fused_km) &&
         !(vehicle->odometer_fused_km < 0.0);
}

// Distance along the route: the projection, or the odometer driven since the last anchoring while
// it stays within kReanchorGapM of the projection.
double distance_along(NavState& state, const std::optional<VehicleReading>& vehicle, double projected_along_m) {
  if (!odometer_usable(vehicle)) {
    state.odometer_anchor_km.reset();
    return projected_along_m;
  }
  const double odometer_km = vehicle->odometer_fused_km;
  if (state.odometer_anchor_km) {
    double reckoned = state.along_anchor_m + (odometer_km - *state.odometer_anchor_km) * kMetresPerKm;
    // Bounded to [0, total]; with an empty range (a negative total) the upper bound wins, and a NaN
    // total bounds nothing above.
    if (reckoned < 0.0) reckoned = 0.0;
    if (reckoned > state.route_total_m) reckoned = state.route_total_m;
    if (!(std::fabs(reckoned - projected_along_m) > kReanchorGapM)) return reckoned;
  }
  state.odometer_anchor_km = odometer_km;
  state.along_anchor_m = projected_along_m;
  return projected_along_m;
}

// Whether this update is the re-routing notice: true once the vehicle has been farther than
// kOffRouteDistanceM for longer than kOffRouteTime. Starts or ends the off-route spell.
bool off_route_expired(NavState& state, double off_route_m, MonotonicClock::time_point now) {
  if (!(off_route_m > kOffRouteDistanceM)) {
    state.off_route_since.reset();
    return false;
  }
  if (!state.off_route_since) {
    state.off_route_since = now;
    return false;
  }
  const MonotonicClock::duration off_for = now - *state.off_route_since;
  if (!(off_for > kOffRouteTime)) return false;
  logger().info("Deviation detected: {} m off-route for {}s, triggering re-route", fixed(off_route_m, 0),
                fixed(seconds_of(off_for), 0));
  return true;
}

velor_router::NavigationUpdate rerouting_update(const NavState& state, double soc_percent, double along_m) {
  velor_router::NavigationUpdate u;
  u.set_status(velor_router::NAV_STATUS_REROUTING);
  u.set_remaining_distance_m(remaining_distance_m(state.route_total_m, along_m));
  u.set_current_soc_percent(soc_percent);
  u.set_predicted_arrival_soc_percent(state.planned_arrival_soc_percent);
  u.set_next_instruction(std::string(kReroutingInstruction));
  fill_window(u, window_at(state, along_m));
  return u;
}

// Capacity (Wh) from the energy used so far and the state-of-charge drop since departure.
double estimated_capacity_wh(const NavState& state, double used_wh, double soc_percent) {
  const velor_router::PlanRouteResponse& route = state.route;
  if (route.legs_size() == 0 || !(used_wh > 0.0)) return state.fallback_capacity_wh;
  const double departure = route.legs(0).departure_soc_percent();
  if (!(departure > 0.0)) return state.fallback_capacity_wh;
  // fmax: a NaN drop loses to the floor.
  return used_wh / std::fmax(departure - soc_percent, kMinSocDropPoints) * 100.0;
}

velor_router::NavigationUpdate progress_update(const NavState& state, double soc_percent, double along_m) {
  const velor_router::PlanRouteResponse& route = state.route;
  const double remaining_m = remaining_distance_m(state.route_total_m, along_m);
  const double fraction = state.route_total_m > 0.0 ? remaining_m / state.route_total_m : 1.0;
  const double used_wh = route.total_energy_wh() * (1.0 - fraction);
  const double capacity_wh = estimated_capacity_wh(state, used_wh, soc_percent);
  const double predicted = soc_percent - (route.total_energy_wh() * fraction / capacity_wh) * 100.0;
  // Before the car has used energy on the route there is nothing to deviate from.
  const bool deviates =
      used_wh > 0.0 && std::fabs(predicted - state.planned_arrival_soc_percent) > kSocDeviationPoints;

  maneuver::UpcomingWindow window = window_at(state, along_m);
  velor_router::NavigationUpdate u;
  u.set_status(deviates ? velor_router::NAV_STATUS_SOC_DEVIATION : velor_router::NAV_STATUS_ON_ROUTE);
  u.set_remaining_distance_m(remaining_m);
  u.set_remaining_time_s(route.total_time_s() * fraction);
  u.set_remaining_energy_wh(route.total_energy_wh() * fraction);
  u.set_current_soc_percent(soc_percent);
  u.set_predicted_arrival_soc_percent(predicted);
  u.set_next_instruction(std::move(window.instruction));
  u.set_distance_to_next_maneuver_m(window.distance_to_next_m);
  fill_window(u, std::move(window));
  return u;
}

}  // namespace

RouteProjection project_onto_route(std::span<const Point> points, double latitude, double longitude) {
  using zephrun_routing::geo::haversine_m;
  constexpr double kFar = std::numeric_limits<double>::max();
  if (points.empty()) return {kFar, 0.0};
  if (points.size() == 1) return {haversine_m(latitude, longitude, points[0].latitude, points[0].longitude), 0.0};

  RouteProjection best{kFar, 0.0};
  double before_m = 0.0;  // length of the segments before this one
  for (size_t i = 0; i + 1 < points.size(); ++i) {
    const Point& a = points[i];
    const Point& b = points[i + 1];
    const double length_m = haversine_m(a.latitude, a.longitude, b.latitude, b.longitude);
    const double dlat = b.latitude - a.latitude;
    const double dlon = b.longitude - a.longitude;
    const double len2 = dlat * dlat + dlon * dlon;
    double t = 0.0;
    if (!(len2 < kDegenerateSegmentDeg2)) {
      t = ((latitude - a.latitude) * dlat + (longitude - a.longitude) * dlon) / len2;
      if (t < 0.0) t = 0.0;
      if (t > 1.0) t = 1.0;
    }
    const double foot_lat = a.latitude + t * dlat;
    const double foot_lon = a.longitude + t * dlon;
    const double distance_m = haversine_m(latitude, longitude, foot_lat, foot_lon);
    if (distance_m < best.distance_m) best = {distance_m, before_m + length_m * t};
    before_m += length_m;
  }
  return best;
}

NavState::NavState(velor_router::PlanRouteResponse r) : route(std::move(r)) {
  maneuvers.reserve(static_cast<size_t>(route.maneuvers_size()));
  for (velor_router::ManeuverInstruction& m : *route.mutable_maneuvers()) maneuvers.push_back(std::move(m));
  route.clear_maneuvers();
  polyline.reserve(static_cast<size_t>(route.route_polyline_size()));
  for (const velor_router::LatLon& p : route.route_polyline()) polyline.push_back({p.latitude(), p.longitude()});
  route_total_m = route.total_distance_m();
  planned_arrival_soc_percent = route.arrival_soc_percent();
}

std::string started_text(const velor_router::PlanRouteResponse& route) {
  return fmt::format("Navigation session started, {} legs, {} m total, arrival SOC {}%", route.legs_size(),
                     fixed(route.total_distance_m(), 0), fixed(route.arrival_soc_percent(), 1));
}

velor_router::NavigationUpdate initial_update(const NavState& state) {
  const velor_router::PlanRouteResponse& route = state.route;
  maneuver::UpcomingWindow window = window_at(state, 0.0);
  velor_router::NavigationUpdate u;
  u.set_status(velor_router::NAV_STATUS_ON_ROUTE);
  u.set_remaining_distance_m(route.total_distance_m());
  u.set_remaining_time_s(route.total_time_s());
  u.set_remaining_energy_wh(route.total_energy_wh());
  u.set_current_soc_percent(route.legs_size() > 0 ? route.legs(0).departure_soc_percent() : 0.0);
  u.set_predicted_arrival_soc_percent(route.arrival_soc_percent());
  u.set_next_instruction(std::move(window.instruction));
  u.set_distance_to_next_maneuver_m(window.distance_to_next_m);
  fill_window(u, std::move(window));
  return u;
}

std::optional<PlannedUpdate> next_progress_update(NavState& state, const std::optional<VehicleReading>& vehicle,
                                                  MonotonicClock::time_point now) {
  double latitude = vehicle ? vehicle->latitude : 0.0;
  double longitude = vehicle ? vehicle->longitude : 0.0;
  const double soc_percent = vehicle ? vehicle->soc_percent : 0.0;
  // (0, 0) is what the snapshot holds before the first GPS fix.
  if (latitude == 0.0 && longitude == 0.0 && !state.polyline.empty()) {
    latitude = state.polyline.front().latitude;
    longitude = state.polyline.front().longitude;
  }
  if (latitude == 0.0 && longitude == 0.0) return std::nullopt;

  const RouteProjection projection = project_onto_route(state.polyline, latitude, longitude);
  const double along_m = distance_along(state, vehicle, projection.along_m);
  if (off_route_expired(state, projection.distance_m, now)) {
    return PlannedUpdate{UpdateKind::rerouting, rerouting_update(state, soc_percent, along_m)};
  }
  return PlannedUpdate{UpdateKind::progress, progress_update(state, soc_percent, along_m)};
}

void update_sent(NavState& state, UpdateKind kind) {
  if (kind == UpdateKind::rerouting) state.off_route_since.reset();
}

}  // namespace velor_router::nav_session

#include "velor_router/nav_progress.hpp"

#include <algorithm>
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

// The distance along that the odometer gives since the last anchoring, bounded to [0, total];
// absent while dead reckoning is off or not anchored.
std::optional<double> reckoned_along(const NavState& state, const std::optional<VehicleReading>& vehicle) {
  if (!odometer_usable(vehicle) || !state.odometer_anchor_km) return std::nullopt;
  double reckoned = state.along_anchor_m + (vehicle->odometer_fused_km - *state.odometer_anchor_km) * kMetresPerKm;
  // With an empty range (a negative total) the upper bound wins, and a NaN total bounds nothing
  // above.
  if (reckoned < 0.0) reckoned = 0.0;
  if (reckoned > state.route_total_m) reckoned = state.route_total_m;
  return reckoned;
}

// Distance along the route: the projection, or the odometer driven since the last anchoring while
// it stays within kReanchorGapM of the projection.
double distance_along(NavState& state, const std::optional<VehicleReading>& vehicle, double projected_along_m) {
  if (!odometer_usable(vehicle)) {
    state.odometer_anchor_km.reset();
    return projected_along_m;
  }
  const std::optional<double> reckoned = reckoned_along(state, vehicle);
  if (reckoned && !(std::fabs(*reckoned - projected_along_m) > kReanchorGapM)) return *reckoned;
  state.odometer_anchor_km = vehicle->odometer_fused_km;
  state.along_anchor_m = projected_along_m;
  return projected_along_m;
}

// The position projected onto the pass of the route the car drives: near where the odometer puts
// the car or, without it, the last distance along plus the straight distance from the last
// position (a car moves forward; this tells the two passes of a road driven out and back apart
// once the car has turned). The whole polyline decides at the first update, when nothing near
// that place lies within kOffRouteDistanceM, and when it holds a point nearer by more than
// kMatchToleranceM: the car is back on the route elsewhere (after a spell off it, where the last
// distance along was only the nearest point to a place off the route). So the off-route distance
// is the same as over the whole polyline.
RouteProjection match_to_route(const NavState& state, const std::optional<VehicleReading>& vehicle, double latitude,
                               double longitude, MonotonicClock::time_point now) {
  const RouteProjection whole = project_onto_route(state.polyline, latitude, longitude);
  if (!state.last_along_m) return whole;
  const std::optional<double> reckoned = reckoned_along(state, vehicle);
  const double expected_m =
      reckoned ? *reckoned
               : *state.last_along_m + zephrun_routing::geo::haversine_m(state.last_position.latitude,
                                                                        state.last_position.longitude, latitude,
                                                                        longitude);
  const double since_s = std::chrono::duration<double>(now - state.last_along_at).count();
  RouteWindow window{expected_m - kMatchBehindM, expected_m + kMatchAheadM, expected_m};
  // With the odometer the expected distance tells the passes apart; the GPS fix may then come from
  // a moment before the odometer reading, which puts the car behind its last distance along.
  if (!reckoned) window.least_m = *state.last_along_m - kMatchBacktrackM;
  if (since_s > 0.0) window.to_m += kMatchGrowthMps * since_s;
  const std::optional<RouteProjection> near =
      project_onto_route_window(state.polyline, state.polyline_along_m, latitude, longitude, window);
  if (near && near->distance_m <= kOffRouteDistanceM && near->distance_m <= whole.distance_m + kMatchToleranceM) {
    return *near;
  }
  return whole;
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

// The plan's energy (Wh) used from the start to `plan_m`: from its state-of-charge samples (charging
// left out) at the vehicle's capacity, or the route's energy spread evenly over its distance.
double plan_used_wh(const NavState& state, double plan_m) {
  const auto& used = state.plan_used_points;
  if (used.size() < 2) {
    const double total_m = state.route_total_m;
    const double share = total_m > 0.0 ? std::clamp(plan_m / total_m, 0.0, 1.0) : 1.0;
    return state.route.total_energy_wh() * share;
  }
  // The first sample beyond plan_m; linear between it and the one before.
  const auto after = std::upper_bound(used.begin(), used.end(), plan_m,
                                      [](double m, const std::pair<double, double>& s) { return m < s.first; });
  double points = 0.0;
  if (after == used.end()) {
    points = used.back().second;
  } else if (after != used.begin()) {
    const auto& [m0, p0] = *(after - 1);
    const auto& [m1, p1] = *after;
    points = m1 > m0 ? p0 + (p1 - p0) * (plan_m - m0) / (m1 - m0) : p0;
  }
  return points / 100.0 * state.fallback_capacity_wh;
}

// The stint the car is in: the last one that starts at or before `plan_m`, except within
// kStopMarginM of the stop between two stints, where the car is in the later one once it has
// charged there (its charge above the stint's charged_soc_percent) and in the earlier one before.
size_t stint_at(const NavState& state, double plan_m, double soc_percent) {
  size_t k = 0;
  while (k + 1 < state.stints.size() && state.stints[k + 1].start_m <= plan_m) ++k;
  if (k > 0 && plan_m < state.stints[k].start_m + kStopMarginM &&
      soc_percent < state.stints[k].charged_soc_percent) {
    return k - 1;
  }
  if (k + 1 < state.stints.size() && plan_m >= state.stints[k + 1].start_m - kStopMarginM &&
      soc_percent >= state.stints[k + 1].charged_soc_percent) {
    return k + 1;
  }
  return k;
}

// The battery capacity (Wh) to predict with: estimated from the plan's energy for the stretch
// driven in this stint and the charge the car used on it, once that drop and the plan's for the
// stretch are large enough to say something (kMinSocDropForEstimatePoints); else the last such
// estimate of an earlier stint (not of this one: one reading off, say a charge of another moment,
// would linger), else the vehicle's. The first stint is measured from the plan's departure charge,
// a later one from the highest charge seen in it (the car leaves a stop with what it charged).
double capacity_wh(NavState& state, size_t stint, double plan_m, double soc_percent) {
  std::optional<SocReference>& ref = state.soc_reference;
  if (!ref || ref->stint != stint) {
    if (state.stint_capacity_wh) state.earlier_capacity_wh = state.stint_capacity_wh;
    state.stint_capacity_wh.reset();
    ref.reset();
    if (stint > 0) {
      ref = SocReference{stint, plan_m, soc_percent};
    } else if (state.route.legs(0).departure_soc_percent() > 0.0) {
      ref = SocReference{0, 0.0, state.route.legs(0).departure_soc_percent()};
    }
  } else if (stint > 0 && soc_percent > ref->soc_percent) {
    *ref = SocReference{stint, plan_m, soc_percent};
  }
  if (ref) {
    const double drop = ref->soc_percent - soc_percent;
    const double used_wh = plan_used_wh(state, plan_m) - plan_used_wh(state, ref->plan_m);
    // The plan's drop over the same stretch must be as clear: a charge of another moment read
    // with this place (the two come on separate streams) is no measure of the battery.
    const double planned_drop = used_wh / state.fallback_capacity_wh * 100.0;
    if (drop >= kMinSocDropForEstimatePoints && planned_drop >= kMinSocDropForEstimatePoints) {
      state.stint_capacity_wh = used_wh / drop * 100.0;
      return *state.stint_capacity_wh;
    }
  }
  return state.earlier_capacity_wh.value_or(state.fallback_capacity_wh);
}

// The predicted state of charge on arrival. Without legs: the charge on board less the route's
// energy still ahead, at the vehicle's capacity. With them, the plan's stops count: a stop charges
// to its target, so what the car brings to the next stop matters only while it reaches it with
// charge left; then the arrival is the last stop's target less the last stretch's energy. Behind
// the last stop it is the charge on board less the energy still ahead.
double predicted_arrival_soc(NavState& state, double soc_percent, double plan_m, double fraction) {
  if (state.stints.empty()) {
    return soc_percent - (state.route.total_energy_wh() * fraction / state.fallback_capacity_wh) * 100.0;
  }
  const size_t k = stint_at(state, plan_m, soc_percent);
  const double capacity = capacity_wh(state, k, plan_m, soc_percent);
  const double to_stint_end_wh = plan_used_wh(state, state.stints[k].end_m) - plan_used_wh(state, plan_m);
  const double at_stint_end = soc_percent - (to_stint_end_wh / capacity) * 100.0;
  const PlanStint& last = state.stints.back();
  if (k + 1 == state.stints.size() || !(at_stint_end > 0.0)) return at_stint_end;
  const double last_stint_wh = plan_used_wh(state, last.end_m) - plan_used_wh(state, last.start_m);
  return last.departure_soc_percent - (last_stint_wh / capacity) * 100.0;
}

// The plan's time still ahead: the driving time of the route ahead (of the current stint the share
// of its distance still ahead) and the charging at the stops not yet reached. Without legs: the
// route's time in proportion to the distance ahead.
double remaining_time_s(const NavState& state, double plan_m, double soc_percent, double fraction) {
  if (state.stints.empty()) return state.route.total_time_s() * fraction;
  const size_t k = stint_at(state, plan_m, soc_percent);
  const PlanStint& current = state.stints[k];
  const double length_m = current.end_m - current.start_m;
  const double ahead = length_m > 0.0 ? std::clamp((current.end_m - plan_m) / length_m, 0.0, 1.0) : 1.0;
  double time_s = current.time_s * ahead + current.charge_after_s;
  for (size_t j = k + 1; j < state.stints.size(); ++j) {
    time_s += state.stints[j].time_s + state.stints[j].charge_after_s;
  }
  return time_s;
}

velor_router::NavigationUpdate progress_update(NavState& state, double soc_percent, double along_m) {
  const velor_router::PlanRouteResponse& route = state.route;
  const double remaining_m = remaining_distance_m(state.route_total_m, along_m);
  const double fraction = state.route_total_m > 0.0 ? remaining_m / state.route_total_m : 1.0;
  const double used_wh = route.total_energy_wh() * (1.0 - fraction);
  const double plan_m = along_m * state.plan_m_per_polyline_m;
  const double predicted = predicted_arrival_soc(state, soc_percent, plan_m, fraction);
  // Before the car has used energy on the route there is nothing to deviate from.
  const bool deviates =
      used_wh > 0.0 && std::fabs(predicted - state.planned_arrival_soc_percent) > kSocDeviationPoints;

  maneuver::UpcomingWindow window = window_at(state, along_m);
  velor_router::NavigationUpdate u;
  u.set_status(deviates ? velor_router::NAV_STATUS_SOC_DEVIATION : velor_router::NAV_STATUS_ON_ROUTE);
  u.set_remaining_distance_m(remaining_m);
  u.set_remaining_time_s(remaining_time_s(state, plan_m, soc_percent, fraction));
  u.set_remaining_energy_wh(route.total_energy_wh() * fraction);
  u.set_current_soc_percent(soc_percent);
  u.set_predicted_arrival_soc_percent(predicted);
  u.set_next_instruction(std::move(window.instruction));
  u.set_distance_to_next_maneuver_m(window.distance_to_next_m);
  fill_window(u, std::move(window));
  return u;
}

constexpr double kFar = std::numeric_limits<double>::max();
// Nearest points of neighbouring segments this close count as one place (a corner of the route).
constexpr double kSamePlaceM = 1.0;

double segment_length_m(const Point& a, const Point& b) {
  return zephrun_routing::geo::haversine_m(a.latitude, a.longitude, b.latitude, b.longitude);
}

// The nearest point of a segment: its great-circle distance and its parameter t in [0, 1] along the
// segment, found in raw degrees (no longitude scaling).
struct Foot {
  double distance_m = 0.0;
  double t = 0.0;
};

Foot foot_on_segment(const Point& a, const Point& b, double latitude, double longitude) {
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
  return {zephrun_routing::geo::haversine_m(latitude, longitude, foot_lat, foot_lon), t};
}

}  // namespace

RouteProjection project_onto_route(std::span<const Point> points, double latitude, double longitude) {
  using zephrun_routing::geo::haversine_m;
  if (points.empty()) return {kFar, 0.0};
  if (points.size() == 1) return {haversine_m(latitude, longitude, points[0].latitude, points[0].longitude), 0.0};

  RouteProjection best{kFar, 0.0};
  double before_m = 0.0;  // length of the segments before this one
  for (size_t i = 0; i + 1 < points.size(); ++i) {
    const double length_m = segment_length_m(points[i], points[i + 1]);
    const Foot foot = foot_on_segment(points[i], points[i + 1], latitude, longitude);
    if (foot.distance_m < best.distance_m) best = {foot.distance_m, before_m + length_m * foot.t};
    before_m += length_m;
  }
  return best;
}

std::vector<double> polyline_along_m(std::span<const Point> points) {
  std::vector<double> along;
  along.reserve(points.size());
  double before_m = 0.0;
  for (size_t i = 0; i < points.size(); ++i) {
    along.push_back(before_m);
    if (i + 1 < points.size()) before_m += segment_length_m(points[i], points[i + 1]);
  }
  return along;
}

std::optional<RouteProjection> project_onto_route_window(std::span<const Point> points, std::span<const double> along_m,
                                                         double latitude, double longitude, const RouteWindow& window) {
  if (points.size() < 2 || along_m.size() != points.size()) return std::nullopt;
  // Segment i runs from along_m[i] to along_m[i + 1]; the window takes those that overlap it.
  const auto ends = along_m.subspan(1);
  const size_t first = static_cast<size_t>(std::lower_bound(ends.begin(), ends.end(), window.from_m) - ends.begin());
  size_t end = first;
  while (end + 1 < points.size() && along_m[end] <= window.to_m) ++end;
  if (first >= end) return std::nullopt;

  const auto foot_of = [&](size_t i) { return foot_on_segment(points[i], points[i + 1], latitude, longitude); };
  double nearest_m = kFar;
  for (size_t i = first; i < end; ++i) nearest_m = std::fmin(nearest_m, foot_of(i).distance_m);

  // One pass over the window with the segments before and after each one, so that a pass counts
  // once (at its nearest point) and not at every corner of it within the tolerance.
  std::optional<RouteProjection> best;
  bool best_behind = true;
  double best_gap_m = kFar;
  double previous_m = kFar;
  Foot current = foot_of(first);
  for (size_t i = first; i < end; ++i) {
    const double next_m = i + 1 < end ? foot_of(i + 1).distance_m : kFar;
    const bool pass_nearest = !(current.distance_m > previous_m + kSamePlaceM) &&
                              !(current.distance_m > next_m + kSamePlaceM);
    if (pass_nearest && current.distance_m <= nearest_m + kMatchToleranceM) {
      const double along = along_m[i] + segment_length_m(points[i], points[i + 1]) * current.t;
      const double gap_m = std::fabs(along - window.expected_m);
      const bool behind = along < window.least_m;
      if (!best || (best_behind && !behind) || (behind == best_behind && gap_m < best_gap_m)) {
        best = RouteProjection{current.distance_m, along};
        best_behind = behind;
        best_gap_m = gap_m;
      }
    }
    previous_m = current.distance_m;
    if (i + 1 < end) current = foot_of(i + 1);
  }
  return best;
}

NavState::NavState(velor_router::PlanRouteResponse r) : route(std::move(r)) {
  maneuvers.reserve(static_cast<size_t>(route.maneuvers_size()));
  for (velor_router::ManeuverInstruction& m : *route.mutable_maneuvers()) maneuvers.push_back(std::move(m));
  route.clear_maneuvers();
  polyline.reserve(static_cast<size_t>(route.route_polyline_size()));
  for (const velor_router::LatLon& p : route.route_polyline()) polyline.push_back({p.latitude(), p.longitude()});
  polyline_along_m = nav_session::polyline_along_m(polyline);
  route_total_m = route.total_distance_m();
  planned_arrival_soc_percent = route.arrival_soc_percent();

  const double polyline_m = polyline_along_m.empty() ? 0.0 : polyline_along_m.back();
  if (polyline_m > 0.0 && route_total_m > 0.0 && std::isfinite(route_total_m)) {
    plan_m_per_polyline_m = route_total_m / polyline_m;
  }
  // A stop between two legs was charged at on the way; one after the last leg (at the very end)
  // is not part of the trip. A route without a length has no stretches to place the car in.
  double start_m = 0.0;
  const int legs = route_total_m > 0.0 && std::isfinite(route_total_m) ? route.legs_size() : 0;
  for (int i = 0; i < legs; ++i) {
    const velor_router::RouteLeg& leg = route.legs(i);
    const bool stop_after = i + 1 < legs && i < route.charge_stops_size();
    const double charge_s = stop_after ? route.charge_stops(i).charge_time_s() : 0.0;
    const double charged_soc =
        i > 0 ? (route.legs(i - 1).arrival_soc_percent() + leg.departure_soc_percent()) / 2.0 : 0.0;
    stints.push_back(
        {start_m, start_m + leg.distance_m(), leg.time_s(), leg.departure_soc_percent(), charge_s, charged_soc});
    start_m += leg.distance_m();
  }
  // At a stop the profile holds two samples at one distance, arriving and leaving: the rise
  // between them is charging, not driving.
  double used = 0.0;
  for (int i = 0; i < route.soc_profile_size(); ++i) {
    const velor_router::SocSample& s = route.soc_profile(i);
    if (i > 0) {
      const velor_router::SocSample& before = route.soc_profile(i - 1);
      const bool charged = s.distance_m() == before.distance_m() && s.soc_percent() > before.soc_percent();
      if (!charged) used += before.soc_percent() - s.soc_percent();
    }
    plan_used_points.emplace_back(s.distance_m(), used);
  }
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

  const RouteProjection projection = match_to_route(state, vehicle, latitude, longitude, now);
  const double along_m = distance_along(state, vehicle, projection.along_m);
  state.last_along_m = along_m;
  state.last_along_at = now;
  state.last_position = {latitude, longitude};
  if (off_route_expired(state, projection.distance_m, now)) {
    return PlannedUpdate{UpdateKind::rerouting, rerouting_update(state, soc_percent, along_m)};
  }
  return PlannedUpdate{UpdateKind::progress, progress_update(state, soc_percent, along_m)};
}

void update_sent(NavState& state, UpdateKind kind) {
  if (kind == UpdateKind::rerouting) state.off_route_since.reset();
}

}  // namespace velor_router::nav_session

#pragma once
// The updates of a navigation session (see nav_session.hpp): remaining distance, time and energy,
// current and predicted arrival state of charge, the next maneuvers, and a re-routing notice once
// the vehicle has been far off the route for a while. Computed from the session state, the
// vehicle's values and the monotonic time alone; the session task supplies these and sends.
// Log events go to the target velor_router::nav_session.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velor_router/proto.hpp"

namespace velor_router::nav_session {

using MonotonicClock = std::chrono::steady_clock;

inline constexpr std::string_view kLogTarget = "velor_router::nav_session";

inline constexpr size_t kUpdateChannelCapacity = 32;
inline constexpr size_t kWindowManeuvers = 10;
inline constexpr std::chrono::seconds kTickPeriod{1};
// A tick taken later than this after it was due moves the following ticks (no burst of late ones).
inline constexpr std::chrono::milliseconds kTickLateness{5};
// Farther than this (strictly) from the polyline counts as off the route.
inline constexpr double kOffRouteDistanceM = 500.0;
// Off the route for longer than this (strictly) announces re-routing.
inline constexpr std::chrono::seconds kOffRouteTime{30};
// Dead reckoning that drifts farther than this (strictly) from the projection is anchored anew.
inline constexpr double kReanchorGapM = 40.0;
inline constexpr double kMetresPerKm = 1000.0;
// Battery capacity assumed when the driven part of the route gives no estimate and the vehicle's
// own capacity is not known.
inline constexpr double kFallbackCapacityWh = 17600.0;
// Smallest state-of-charge drop (points) the capacity is estimated from. The telemetry reports the
// charge in steps of 0.1 points, so one reading can be off by up to a step: over a drop of 2 points
// (20 steps) that moves the estimate by 5 % at most, and a prediction by 5 % of the charge still to
// be used, less than the 5-point deviation. Below it the vehicle's capacity stands. The plan's drop
// over the same stretch must reach it too.
inline constexpr double kMinSocDropForEstimatePoints = 2.0;
// Predicted arrival state of charge this far (strictly, points) from the plan is a deviation.
inline constexpr double kSocDeviationPoints = 5.0;
// Squared segment length in degrees below which a segment projects onto its start.
inline constexpr double kDegenerateSegmentDeg2 = 1e-18;

// Matching the car to the pass of the route it drives (a route may use a road twice): the nearest
// point is looked for in a window from kMatchBehindM behind the distance along the car is expected
// at (the GPS fix may be older than the odometer reading) to kMatchAheadM ahead of it, widened by
// kMatchGrowthMps for every second since the last match (about 250 km/h: the car cannot have gone
// farther meanwhile).
inline constexpr double kMatchBehindM = 1000.0;
inline constexpr double kMatchAheadM = 1000.0;
inline constexpr double kMatchGrowthMps = 70.0;
// Passes whose nearest points lie within this of the nearest one count as equally near (GPS noise,
// the two carriageways of one road); of those, the one nearest to the expected distance wins.
inline constexpr double kMatchToleranceM = 25.0;
// Without the odometer, of those the passes that do not take the car back more than this behind its
// last distance along come first (a car drives forward; just past a U-turn its position alone is
// also one before it).
inline constexpr double kMatchBacktrackM = 5.0;
// Within this of a charge stop (more than the dead reckoning's 40 m) the car's place alone does not
// tell whether it has charged there; its charge does.
inline constexpr double kStopMarginM = 50.0;

inline constexpr std::string_view kReroutingInstruction = "Re-routing...";

struct Point {
  double latitude = 0.0;   // degrees WGS84
  double longitude = 0.0;  // degrees WGS84
};

struct RouteProjection {
  double distance_m = 0.0;  // great-circle distance to the nearest point of the polyline
  double along_m = 0.0;     // distance along the polyline from its first point to that point
};

// Nearest point of the polyline to the position. Segments are parameterised in raw degrees (no
// longitude scaling); distances are great-circle. No points: the largest finite distance, along 0.
// The first of equal minima wins; a NaN distance never wins.
RouteProjection project_onto_route(std::span<const Point> points, double latitude, double longitude);

// Distance along the polyline at each of its points (0 at the first), summed in the order
// project_onto_route sums, so both give the same distance along for the same foot point.
std::vector<double> polyline_along_m(std::span<const Point> points);

// The part of the route a windowed projection looks at, in metres along the polyline, the
// distance along at which the car is expected, and the least distance along a pass should give.
struct RouteWindow {
  double from_m = 0.0;
  double to_m = 0.0;
  double expected_m = 0.0;
  double least_m = -std::numeric_limits<double>::infinity();
};

// project_onto_route restricted to the segments that overlap the window (`along_m` from
// polyline_along_m), with the pass chosen by the expected distance: each pass of the route near
// the position is represented by its nearest point (a segment at least as near, within a metre, as
// its neighbours); of the passes within kMatchToleranceM of the nearest one, the one whose
// distance along is closest to `expected_m` wins (the first on a tie), where passes at `least_m`
// or beyond go before those behind it. Empty when the window holds no segment.
std::optional<RouteProjection> project_onto_route_window(std::span<const Point> points, std::span<const double> along_m,
                                                         double latitude, double longitude, const RouteWindow& window);

// One stretch of the plan between two charge stops (or the route's ends): a leg of the route, in the
// plan's distances.
struct PlanStint {
  double start_m = 0.0;
  double end_m = 0.0;
  double time_s = 0.0;                 // driving time
  double departure_soc_percent = 0.0;  // at the start (at a stop: the charge target)
  double charge_after_s = 0.0;         // charging at the stop that ends it (0 after the last)
  // After a stop: the charge half way from the plan's arrival at the stop to its target, above
  // which the car has charged there.
  double charged_soc_percent = 0.0;
};

// Where the state-of-charge estimate of the current stint starts: the charge the car had there.
struct SocReference {
  size_t stint = 0;
  double plan_m = 0.0;
  double soc_percent = 0.0;
};

// What one session task keeps between updates.
struct NavState {
  explicit NavState(velor_router::PlanRouteResponse route);

  // The route as handed to StartNavigation, except its maneuvers, which are moved to `maneuvers`
  // (the window needs them contiguous).
  velor_router::PlanRouteResponse route;
  std::vector<velor_router::ManeuverInstruction> maneuvers;
  std::vector<Point> polyline;
  std::vector<double> polyline_along_m;  // polyline_along_m(polyline)
  // Start of the current spell farther than kOffRouteDistanceM from the route.
  std::optional<MonotonicClock::time_point> off_route_since;
  double route_total_m = 0.0;
  double planned_arrival_soc_percent = 0.0;
  // Fused odometer reading (km) at the last anchoring; absent while dead reckoning is off.
  std::optional<double> odometer_anchor_km;
  double along_anchor_m = 0.0;  // distance along the route at the last anchoring
  // The distance along of the last update, when it was taken and the position it was taken at;
  // absent before the first. The next position is matched to the pass of the route near it.
  std::optional<double> last_along_m;
  MonotonicClock::time_point last_along_at{};
  Point last_position;
  // Battery capacity (Wh) used while the driven part of the route gives no estimate: the vehicle's
  // when the service knows it.
  double fallback_capacity_wh = kFallbackCapacityWh;

  // The plan as the predicted arrival charge and the time to go read it. Distances along the
  // polyline are taken to the plan's distances (the sums of its edges) by this factor.
  double plan_m_per_polyline_m = 1.0;
  std::vector<PlanStint> stints;  // one per leg
  // The plan's charge used from the start (points, charging left out) at the distances of its
  // state-of-charge samples; fewer than two: the route's energy spread evenly over its distance.
  std::vector<std::pair<double, double>> plan_used_points;
  // The capacity estimate: where the current stint's drop is measured from (absent at the start
  // with no departure charge), the current stint's last estimate, and the last estimate of the
  // stints before it (each absent until a drop was large enough).
  std::optional<SocReference> soc_reference;
  std::optional<double> stint_capacity_wh;
  std::optional<double> earlier_capacity_wh;
};

// The vehicle values an update reads from the latest telemetry snapshot.
struct VehicleReading {
  double latitude = 0.0;
  double longitude = 0.0;
  double soc_percent = 0.0;
  double odometer_fused_km = 0.0;
  bool source_ok = false;
};

// The log text of a session's start: number of legs, total distance and planned arrival state of
// charge.
std::string started_text(const velor_router::PlanRouteResponse& route);

// The first update of every session: the route's totals and the maneuver window at 0 m.
velor_router::NavigationUpdate initial_update(const NavState& state);

enum class UpdateKind { progress, rerouting };

struct PlannedUpdate {
  UpdateKind kind = UpdateKind::progress;
  velor_router::NavigationUpdate update;
};

// The next progress or re-routing update for the vehicle values (none without telemetry) at
// monotonic time `now`. Moves the dead-reckoning anchor and the off-route spell in `state`; logs the
// deviation before a re-routing update. Nothing (and `state` unchanged) when there is no position:
// the vehicle reads (0, 0) and the polyline has no first point to fall back to.
std::optional<PlannedUpdate> next_progress_update(NavState& state, const std::optional<VehicleReading>& vehicle,
                                                  MonotonicClock::time_point now);

// After an update went out: a re-routing notice ends the off-route spell, so the next one comes
// only after a new spell of kOffRouteTime.
void update_sent(NavState& state, UpdateKind kind);

}  // namespace velor_router::nav_session

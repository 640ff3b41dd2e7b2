#pragma once
// The energy side of charge planning.
//
// Chargers: which chargers a vehicle can plug into, the power a charger gives it and how its plugs
// are shown, and the placing of chargers onto a route as stations (candidates for stops).
// Forecast: one simulation record per hop of a route (distance, time, energy), the choice of charge
// stops among the stations, and the state of charge along the route with those stops.
//
// Units: metres, seconds, Wh for route energy, kWh for battery and charge energy, kW, percent of
// state of charge (0 to 100).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velor_router/spine.hpp"
#include "zephrun_routing/graph.hpp"
#include "zephrun_routing/profile.hpp"

namespace velor_router::soc_forecast {

// ---- Chargers -------------------------------------------------------------------------------

// One charger placed on a route.
struct RouteStation {
  std::string name;
  std::string display;  // plug display text, may be empty
  std::optional<uint32_t> snap_node;  // the local road node the vehicle drives to
  double distance_along_m = 0.0;      // from the route's first node to the node assigned to the charger
  double latitude = 0.0;              // charger position, degrees
  double longitude = 0.0;
  int64_t charger_id = 0;
  double power_kw = 0.0;  // effective charging power, at least 0.05
  double offset_m = 0.0;  // great-circle distance from the assigned route node to the charger
  // Index of the assigned route node in the route's node list: where along the route the station
  // was placed, which a node id alone does not tell on a route that passes a place twice.
  std::optional<size_t> route_index;
};

// The name of a charger's station: its operator, else its network, else "Station #<id>".
std::string station_name(const spine::ChargerRecord& charger);

// Sorts stations by distance along the route, stably; distances that are not numbers go last.
void sort_along_route(std::vector<RouteStation>& stations);

// Whether an offer's plug fits the vehicle: an empty vehicle list fits everything; otherwise the
// normalised names (trimmed, ASCII lower-case) are equal, or one is "type2" and the other
// "type2_cable".
bool offer_matches_vehicle(std::string_view offer_plug, std::span<const std::string> vehicle_plugs);

// Whether some plug of the charger fits (offers first, else its comma-separated plug_types text).
// Callers pass a non-empty vehicle list.
bool charger_has_compatible_plug(const spine::ChargerRecord& charger, std::span<const std::string> vehicle_plugs);

// The charger's power for the vehicle (kW, capped, at least 0.05) and its plug display text, or
// nothing when the charger gives the vehicle no usable power.
std::optional<std::pair<double, std::string>> charger_effective_kw_and_display(
    const spine::ChargerRecord& charger, std::span<const std::string> vehicle_plugs,
    std::optional<float> power_cap_kw);

// The chargers within max_offset_m of the route, each assigned to a route node, sorted by distance
// along the route, with stations closer than 2000 m to each other merged into the best one.
// `local_nodes`, when it has one entry per charger, holds each charger's local road node within
// spine::kChargerLocalSnapRadiusM (SpineRoutingContext::charger_local_nodes); otherwise each
// charger is snapped here.
std::vector<RouteStation> project_chargers_onto_route(const zephrun_routing::graph::MappedGraph& graph,
                                                      std::span<const uint32_t> route_nodes,
                                                      std::span<const spine::ChargerRecord> chargers,
                                                      std::span<const std::string> vehicle_plugs,
                                                      std::optional<float> power_cap_kw, double max_offset_m,
                                                      std::span<const std::optional<uint32_t>> local_nodes = {});

// The projection as the planner uses it, sharper than project_chargers_onto_route in three points:
// - distances along the route are those driven (`driven_m`, one per route node: the simulation
//   edges' lengths summed), the measure the forecast drives by, not great-circle hops;
// - a station whose road node the route passes near the route node nearest to its charger is
//   placed at that pass, where the vehicle reaches the charger, and every further pass of the
//   route through the road node is a station of its own (a route may pass a place twice);
// - the stations the merge of close stations replaced are kept: a merged station stands for its
//   whole run at the place of the best of them, which may lie beyond where the battery reaches
//   while one it replaced does not.
struct ProjectedStations {
  std::vector<RouteStation> merged;   // the merged stations
  std::vector<RouteStation> dropped;  // the stations the merge replaced, by distance along the route
};
ProjectedStations project_chargers_for_plan(const zephrun_routing::graph::MappedGraph& graph,
                                            std::span<const uint32_t> route_nodes, std::span<const double> driven_m,
                                            std::span<const spine::ChargerRecord> chargers,
                                            std::span<const std::string> vehicle_plugs,
                                            std::optional<float> power_cap_kw, double max_offset_m,
                                            std::span<const std::optional<uint32_t>> local_nodes = {});

// As project_chargers_for_plan, with the chargers placed on each leg of a multi-leg route on its own
// (`leg_end_indices`: the route index of each leg's last node, the last one the route's end), so a
// charger near several passes of the route (out and back, a tour) has a station on each leg it is
// near; the stations of all legs are merged as one list. `driven_m` must have one entry per route
// node, else the plain placement along the whole route is returned.
ProjectedStations project_chargers_for_plan_per_leg(const zephrun_routing::graph::MappedGraph& graph,
                                                    std::span<const uint32_t> route_nodes,
                                                    std::span<const double> driven_m,
                                                    std::span<const size_t> leg_end_indices,
                                                    std::span<const spine::ChargerRecord> chargers,
                                                    std::span<const std::string> vehicle_plugs,
                                                    std::optional<float> power_cap_kw, double max_offset_m,
                                                    std::span<const std::optional<uint32_t>> local_nodes = {});

// ---- Forecast -------------------------------------------------------------------------------

// One hop of a path; a hop without a connecting edge is all zeros.
struct SimEdge {
  double distance_m = 0.0;
  double time_s = 0.0;
  double energy_wh = 0.0;  // negative with recuperation
};

struct SocForecastParams {
  double capacity_kwh = 0.0;
  double start_soc_percent = 0.0;
  double reserve_percent = 0.0;  // the state of charge must not fall below it
  double target_percent = 0.0;   // every stop charges to it
  // The manual stations are stops already decided (a finished plan's): when the energy would fall
  // below the reserve before one and no automatic station helps, the stop is still taken (reached
  // below the reserve) instead of ending the choice of stops.
  bool keep_manual_stops = false;
  // Below the reserve is not empty: when no station lies between the last stop and the point where
  // the energy falls below the reserve, the stop is taken past that point, at the pending manual
  // station when the battery reaches it at or above 0 %, else, where the battery would run empty,
  // at the automatic station it reaches with the most energy (at or above 0 %, before the pending
  // manual station). Such a stop is reached below the reserve.
  bool reach_beyond_shortfall = false;
  // The automatic station for a stop is the one nearest before the shortfall, the way to it and
  // back (twice its offset) counted against its distance along the route, not the best of the
  // last 5 km before the shortfall: the fewest stops for a long trip.
  bool latest_before_shortfall = false;
  // Where the edges' path starts on the whole route (metres): the distances the warnings name count
  // from the whole route's start. The choice of stops and every other distance of the result count
  // from the path's start.
  double route_start_m = 0.0;
};

struct PlannedChargeStop {
  std::string name;
  std::string display;
  std::optional<uint32_t> snap_node;
  double latitude = 0.0;
  double longitude = 0.0;
  int64_t charger_id = 0;
  double distance_along_m = 0.0;
  double arrival_soc_percent = 0.0;
  double departure_soc_percent = 0.0;  // always the target
  double charge_time_s = 0.0;          // energy / power * 3600 + 120 + 240
  double charge_energy_kwh = 0.0;
  double power_kw = 0.0;  // at least 0.05
  bool is_user_requested = false;  // taken from the manual stations
  std::optional<size_t> route_index;  // the station's route node index (copied)
};

// One stretch between consecutive stops (or the route's ends). The charge time of a stop belongs
// to neither neighbour.
struct ForecastSegment {
  double distance_m = 0.0;
  double time_s = 0.0;
  double energy_wh = 0.0;
  double start_soc_percent = 0.0;
  double end_soc_percent = 0.0;
};

struct SocSample {
  double distance_m = 0.0;
  double soc_percent = 0.0;
};

struct SocForecastResult {
  std::vector<ForecastSegment> segments;  // at least one
  std::vector<PlannedChargeStop> stops;   // route order
  std::vector<SocSample> soc_samples;     // starts with (0, start)
  std::vector<std::string> warnings;
  double arrival_soc_percent = 0.0;
  double total_energy_wh = 0.0;
  double total_time_s = 0.0;  // driving plus the charge times of the stops applied
  double total_distance_m = 0.0;
};

// A stop at station `s` with the station's fields (name, display, road node, position, charger,
// distance along the route, power, place on the route) and no battery values yet.
PlannedChargeStop stop_at_station(const RouteStation& s);

// Where the state of charge first falls below 0 % along the samples, if it does.
std::optional<double> first_below_zero_m(std::span<const SocSample> samples);

// The distance driven to each node of a path from its simulation edges: 0, then the edges' lengths
// summed in order (one entry more than edges).
std::vector<double> driven_distances(std::span<const SimEdge> edges);

// One record per hop of `nodes` under the EV profile; empty for fewer than two nodes and for the
// car profile.
std::vector<SimEdge> build_sim_edges(const zephrun_routing::graph::MappedGraph& graph,
                                     std::span<const uint32_t> nodes,
                                     const zephrun_routing::profile::RoutingProfile& profile);

// Chooses stops among the automatic stations (where the energy would fall below the reserve) and
// the manual ones (always taken), then simulates the state of charge with them. Both station lists
// in ascending distance_along_m, on the same path as the edges. Never fails: a missing charger ends
// the choice with a warning, and the simulation runs with the stops chosen so far. A station power
// that is not a positive number charges at 0.05 kW.
// `fallback` (ProjectedStations::dropped) is looked at only where no automatic station lies
// between the last stop and the point where the energy runs short; it then takes the place of the
// automatic list for that one choice.
SocForecastResult forecast_soc(const SocForecastParams& params, std::span<const SimEdge> edges,
                               std::span<const RouteStation> automatic, std::span<const RouteStation> manual,
                               std::span<const RouteStation> fallback = {});

// Places the stops of a finished plan onto the (final) route: the nearest route node of each stop
// gives its distance along the route. Sorted by that distance; nothing merged.
std::vector<RouteStation> reproject_charge_stops_onto_route(const zephrun_routing::graph::MappedGraph& graph,
                                                            std::span<const uint32_t> route_nodes,
                                                            std::span<const PlannedChargeStop> stops);

}  // namespace velor_router::soc_forecast

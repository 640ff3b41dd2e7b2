#pragma once
// Judges a successful PlanRouteV2 answer from the answer alone (route polyline and OSM ids, charge
// stops, via points, state-of-charge samples, warnings, totals), the map it was planned on (road
// graph, charger records) and the vehicle's charging limits. Nothing of the planner's own state is
// read: the checks hold for any planner that answers on this map.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "velor_router/grpc_service.hpp"
#include "velor_router/proto.hpp"
#include "velor_router/spine.hpp"

namespace velor_testing::plan_check {

class PlanOracle;

// A charger waypoint asks for the charger within this distance of it, metres: the checks and the
// oracle judge requested stops by it.
inline constexpr double kRequestedChargerRadiusM = 500.0;

// What a check can find. Every rule but stop_uturn, via_uturn, junction_uturn and
// below_reserve_feasible is a fault.
enum class Rule : uint8_t {
  route_jump,                  // consecutive route nodes without an edge between them
  stop_off_route,              // the route does not pass the stop's charger road node at the stop's distance
  stop_distance_great_circle,  // the route passes the stop's road node at the stop's distance only when
                               // measured great-circle node to node, not along the edges driven
  stop_order,                  // stops not in route order
  stop_twice,                  // one charger listed twice for the same pass
  via_not_passed,              // a listed via whose road node the route does not pass at its listed distance
  via_beyond_end,              // a listed via beyond the route's length
  via_dropped,                 // a requested via point missing from the answer without a warning saying why
  charger_waypoint_missed,     // a charger waypoint whose charger gives power is neither a stop nor passed
  reserve_dip_with_charger,    // below the reserve although charging at a compatible charger on the route
                               // before, reached above the reserve, would have kept it above
  reserve_dip_unwarned,        // below the reserve without a warning
  below_zero_unwarned,         // below 0 % without a warning that the trip cannot be completed
  mid_road_uturn,              // the route turns back in the middle of a road: at a node of two neighbours
                               // where it could go on
  stop_uturn,                  // the route turns back at a stop's road node (not a fault)
  via_uturn,                   // the route turns back at a waypoint's road node (not a fault)
  junction_uturn,              // the route turns back at a junction of three or more roads (not a fault:
                               // the route search prices it as a turn)
  profile_mismatch,            // SOC samples, totals and stops' arrival values disagree with the route
  shuttle,                     // between two listed vias: one charger stopped at 3 times or more, or
                               // stops A, B, A with the two A within 3 km of route distance
  requested_stop_dropped,      // a charger waypoint whose charger the route passes with charge left, but
                               // no requested stop is at it
  requested_stop_far,          // a requested stop away from the charger at its waypoint, or at a
                               // waypoint with no charger near it
  gave_up_feasible,            // the answer gave up or ran empty where the oracle finds a plan keeping the
                               // state of charge at 0 % or more (needs an oracle)
  below_reserve_feasible,      // below the reserve where the oracle finds a plan keeping it (not a fault;
                               // needs an oracle)
  warning_repeated,            // one warning given twice in the answer
  warning_distance_off,        // a warning's stretch "between A km and B km" reaches beyond the route's
                               // length, runs backwards, or starts before the stop before it
};
inline constexpr size_t kRuleCount = 24;

// The rule's short stable name ("route_jump", ...).
std::string_view rule_name(Rule rule);
bool is_fault(Rule rule);
std::array<Rule, kRuleCount> all_rules();

struct Finding {
  Rule rule;
  std::string detail;
};

// The vehicle's limits that the checks need: the reserve in percent of the capacity, its plugs
// (empty: every plug fits) and its charging power cap.
struct VehicleLimits {
  double reserve_percent = 0.0;
  std::vector<std::string> plugs;
  std::optional<float> power_cap_kw;
  double target_percent = 0.0;  // every stop charges to it
};

// The limits of a vehicle's charging data as the service holds it; without charging data, the
// service's fallbacks (reserve 5 %, every plug, no cap).
VehicleLimits vehicle_limits(const std::optional<velor_router::grpc_service::VehicleChargeInfo>& info);

// What the checks look up on a map, worked out once: nodes by OSM id, each node's number of
// distinct neighbours, each charger's road node and the chargers at each road node. Holds a
// reference to the routing context, which must outlive it.
class PlanCheckContext {
 public:
  explicit PlanCheckContext(const velor_router::spine::SpineRoutingContext& context);

  const velor_router::spine::SpineRoutingContext& spine() const { return spine_; }
  // The road node a vehicle drives to for charger record `index`: the context's local road node
  // when it has one, else the nearest local node within 5000 m.
  std::optional<uint32_t> charger_road_node(size_t index) const { return charger_nodes_[index]; }
  // Index of the charger record with this id.
  std::optional<size_t> charger_index(int64_t id) const;
  // Graph nodes with this OSM id (barrier copies share one).
  std::vector<uint32_t> nodes_with_osm_id(int64_t osm_id) const;
  uint32_t neighbour_count(uint32_t node) const { return neighbours_[node]; }
  // Charger records whose road node is `node`.
  std::vector<size_t> chargers_at(uint32_t node) const;

 private:
  const velor_router::spine::SpineRoutingContext& spine_;
  std::unordered_multimap<int64_t, uint32_t> by_osm_;
  std::vector<uint32_t> neighbours_;
  std::vector<std::optional<uint32_t>> charger_nodes_;
  std::unordered_map<int64_t, size_t> charger_by_id_;
  std::unordered_multimap<uint32_t, size_t> chargers_by_node_;
};

// How an answer falls short of the trip asked for, whatever the cause.
struct Shortfall {
  bool gave_up = false;        // failed, stopped short of the destination or a waypoint, or said it is incomplete
  bool ran_empty = false;      // a state of charge below 0 %
  bool below_reserve = false;  // a state of charge below the reserve
  std::string detail;          // what gave up or where the charge ran out
};
Shortfall shortfall(const PlanCheckContext& context, const VehicleLimits& vehicle,
                    const velor_router::PlanRouteRequest& request, const velor_router::PlanRouteResponse& response);

// Every finding of one answer. An answer without success is judged only by gave_up_feasible, and
// that rule and below_reserve_feasible only with an oracle (for the vehicle the answer was planned
// for).
std::vector<Finding> check_plan(const PlanCheckContext& context, const VehicleLimits& vehicle,
                                const velor_router::PlanRouteRequest& request,
                                const velor_router::PlanRouteResponse& response, const PlanOracle* oracle = nullptr);

}  // namespace velor_testing::plan_check

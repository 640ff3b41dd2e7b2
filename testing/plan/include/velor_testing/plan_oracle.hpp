#pragma once
// Whether a trip can be driven at all with the vehicle's battery: some sequence of stops at
// compatible chargers that takes the vehicle from the start through every waypoint in order to the
// destination with the state of charge never below a floor (0 %, or the reserve). Independent of
// the planner: it routes each hop with the service's route search and profile, simulates its
// energy edge by edge and searches over (place, waypoints passed). Slow, and meant to be asked only
// about answers that gave up or ran short.
//
// The model: the vehicle leaves the start at the start state of charge and every charge stop at the
// target (as the planner charges); a hop's energy is the simulated energy along the route the
// search finds between the two places' road nodes. Places: the start, each waypoint, the
// destination and the chargers with a compatible plug and power whose road node lies within the
// corridor of the straight legs. A charger waypoint whose charger gives power is a waypoint at which
// the vehicle charges.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velor_router/grpc_service.hpp"
#include "velor_router/proto.hpp"
#include "velor_router/spine.hpp"

namespace velor_testing::plan_check {

// One place of a chain, in driving order.
struct ChainPlace {
  enum class Kind : uint8_t { start, waypoint, charger_waypoint, charger, destination };
  Kind kind = Kind::start;
  int waypoint = -1;         // request waypoint index (waypoints)
  int64_t charger_id = 0;    // charger record id (chargers, charger waypoints that charge)
  uint32_t road_node = 0;    // where the route reaches the place
  double distance_m = 0.0;   // driven from the start
  double arrival_soc_percent = 0.0;
  double departure_soc_percent = 0.0;  // the target where the vehicle charges
  bool charges = false;
};

struct Chain {
  std::vector<ChainPlace> places;  // start first, destination last
  // One line: each place with its distance and states of charge.
  std::string describe() const;
};

class PlanOracle {
 public:
  // Chargers whose road node lies farther than this from every straight leg are left out, metres.
  static constexpr double kCorridorM = 15000.0;

  // The service gives the map, the profile and the vehicle's charging data; it must outlive the
  // oracle.
  explicit PlanOracle(const velor_router::grpc_service::VelorRouterGrpc& service);
  ~PlanOracle();
  PlanOracle(const PlanOracle&) = delete;
  PlanOracle& operator=(const PlanOracle&) = delete;

  // A chain completing the trip with the state of charge never below `floor_percent` on the way
  // (nor at the start), or nothing when there is none.
  std::optional<Chain> find_chain(const velor_router::PlanRouteRequest& request, double floor_percent) const;

  // Whether the route search finds every leg of the trip (start, each waypoint, destination, each
  // to the next), battery aside: false where there is no route at all.
  bool legs_routable(const velor_router::PlanRouteRequest& request) const;

  // Route searches made so far, and hop energies answered from the cache of charger-to-charger hops.
  uint64_t searches() const;
  uint64_t cache_hits() const;

 private:
  struct Search;
  struct Hop {
    double energy_wh = 0.0;
    double peak_wh = 0.0;  // the most energy used at any node along the hop
    double distance_m = 0.0;
  };
  struct Shared;

  const velor_router::grpc_service::VelorRouterGrpc& service_;
  std::unique_ptr<Shared> shared_;
};

}  // namespace velor_testing::plan_check

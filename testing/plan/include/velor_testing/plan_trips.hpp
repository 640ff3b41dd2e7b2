#pragma once
// Seeded random PlanRouteV2 requests on a map: trip i of a seed is the same request whatever else
// is drawn, so any one trip can be replayed by its index. Ends and via points lie at routable nodes
// (the main component), some moved up to 200 m off the node; charger waypoints sit exactly at a
// charger's position.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "velor_router/proto.hpp"
#include "velor_router/spine.hpp"

namespace velor_testing::plan_trips {

enum class TripKind : uint8_t {
  a_to_b,               // origin to destination
  round_trip,           // back to the origin through one far via point
  loop_three_vias,      // back to the origin through three via points
  charger_waypoints,    // through one or two charger waypoints (and maybe a via point)
  charger_destination,  // to a charger, asked for as a charger waypoint at the same position
  long_itinerary,       // through 20 to 60 via points, each next to a charger near the one before
};
std::string_view trip_kind_name(TripKind kind);

// The range the start state of charge is drawn from, percent (a long itinerary starts at the top).
struct TripOptions {
  double min_soc_percent = 5.0;
  double max_soc_percent = 30.0;
};

struct Trip {
  uint64_t index = 0;
  TripKind kind = TripKind::a_to_b;
  velor_router::PlanRouteRequest request;
};

class TripDrawer {
 public:
  // The context must outlive the drawer.
  TripDrawer(const velor_router::spine::SpineRoutingContext& context, uint64_t seed);

  // Trip `index`: its kind follows a fixed pattern over the indices, so every kind has its share in
  // any run of 20 trips; the places come from (seed, index) alone and do not depend on the
  // options, which only give the start state of charge.
  Trip draw(uint64_t index, const TripOptions& options) const;

  bool empty() const { return routable_.empty(); }

 private:
  const velor_router::spine::SpineRoutingContext& context_;
  uint64_t seed_;
  std::vector<uint32_t> routable_;
};

// The request as a command line of scripts/plan-route.py (origin, destination, waypoints with
// ",charger" for charger waypoints, --soc); numbers printed to round-trip exactly.
std::string plan_route_command(const velor_router::PlanRouteRequest& request);

}  // namespace velor_testing::plan_trips

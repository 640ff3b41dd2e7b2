#pragma once
// What every successful PlanRouteV2 answer holds, measured independently of the planner: for the
// planner's tests on small drawn maps and on the sample map.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <google/protobuf/message.h>

#include "velor_router/proto.hpp"
#include "velor_router/soc_forecast.hpp"
#include "velor_router/spine.hpp"
#include "zephrun_routing/config.hpp"
#include "zephrun_routing/geo.hpp"
#include "zephrun_routing/profile.hpp"

namespace velor_plan_invariants {

// Largest distance (metres) between a charge stop's charger and the route: chargers become
// stations within this offset, and a stop's snap node lies even closer.
inline constexpr double kMaxStopOffsetM = 5000.0;

// The graph nodes of an answer, looked up by their OSM ids.
inline std::vector<uint32_t> nodes_of(const velor_router::spine::SpineRoutingContext& c,
                                      const velor_router::PlanRouteResponse& r) {
  std::unordered_map<int64_t, uint32_t> by_osm;
  for (uint32_t n = 0; n < c.graph.node_count(); ++n) by_osm[c.graph.node_osm_id(n)] = n;
  std::vector<uint32_t> nodes;
  for (int64_t id : r.osm_node_ids()) nodes.push_back(by_osm.at(id));
  return nodes;
}

// Every double or float of a message (nested ones included) that is not finite, by field name.
inline void collect_non_finite(const google::protobuf::Message& m, std::vector<std::string>& out) {
  using google::protobuf::FieldDescriptor;
  const auto* d = m.GetDescriptor();
  const auto* r = m.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    const int n = f->is_repeated() ? r->FieldSize(m, f) : 1;
    for (int j = 0; j < n; ++j) {
      double v = 0.0;
      switch (f->cpp_type()) {
        case FieldDescriptor::CPPTYPE_DOUBLE:
          v = f->is_repeated() ? r->GetRepeatedDouble(m, f, j) : r->GetDouble(m, f);
          break;
        case FieldDescriptor::CPPTYPE_FLOAT:
          v = f->is_repeated() ? r->GetRepeatedFloat(m, f, j) : r->GetFloat(m, f);
          break;
        case FieldDescriptor::CPPTYPE_MESSAGE:
          if (f->is_repeated())
            collect_non_finite(r->GetRepeatedMessage(m, f, j), out);
          else if (r->HasField(m, f))
            collect_non_finite(r->GetMessage(m, f), out);
          continue;
        default:
          continue;
      }
      if (!std::isfinite(v)) out.push_back(f->full_name());
    }
  }
}
inline std::vector<std::string> non_finite_numbers(const google::protobuf::Message& m) {
  std::vector<std::string> out;
  collect_non_finite(m, out);
  return out;
}

// Great-circle distance from the route's first node to each node, as stops are placed along it.
inline std::vector<double> distances_along_nodes(const zephrun_routing::graph::MappedGraph& graph,
                                                 const std::vector<uint32_t>& nodes) {
  std::vector<double> cum(nodes.size(), 0.0);
  for (size_t i = 1; i < nodes.size(); ++i) {
    const auto [lat0, lon0] = graph.node_lat_lon(nodes[i - 1]);
    const auto [lat1, lon1] = graph.node_lat_lon(nodes[i]);
    cum[i] = cum[i - 1] + zephrun_routing::geo::haversine_m(lat0, lon0, lat1, lon1);
  }
  return cum;
}

// What every successful plan holds: finite numbers only; the polyline is the route nodes'
// coordinates; each SOC sample is the previous one less that hop's energy over the capacity, except
// at a stop (applied before the first hop starting at or beyond its distance), where the arrival
// value is repeated and then the charge target follows; one leg more than stops passed (a stop at
// the route's very end, where a plan cut short by the iteration limit or a failure ends, is listed
// but starts no leg); totals are the legs' sums plus the charge times of the stops passed; stops in
// route order, each at the distance driven to a route node within kMaxStopOffsetM of its charger;
// vias sorted.
inline void expect_sound_plan(
    const velor_router::PlanRouteResponse& r, const velor_router::spine::SpineRoutingContext& c, double capacity_kwh,
    double target_percent,
    const zephrun_routing::profile::RoutingProfile& simulation =
        zephrun_routing::profile::EvProfile::from_config(zephrun_routing::config::EvConfig{})) {
  ASSERT_TRUE(r.success()) << r.message();
  EXPECT_EQ(r.message(), "ok");
  EXPECT_EQ(r.route_mode(), velor_router::ROUTE_MODE_PLANNED);
  EXPECT_EQ(r.precheck_failure(), velor_router::VelorRoutePrecheckNone);
  EXPECT_THAT(non_finite_numbers(r), ::testing::IsEmpty());

  const std::vector<uint32_t> nodes = nodes_of(c, r);
  ASSERT_EQ(r.route_polyline_size(), static_cast<int>(nodes.size()));
  for (size_t i = 0; i < nodes.size(); ++i) {
    const auto [lat, lon] = c.graph.node_lat_lon(nodes[i]);
    EXPECT_EQ(r.route_polyline(static_cast<int>(i)).latitude(), static_cast<double>(lat)) << i;
    EXPECT_EQ(r.route_polyline(static_cast<int>(i)).longitude(), static_cast<double>(lon)) << i;
  }

  // Walk the samples along the hops: before each hop, a stop whose distance the hop's start has
  // reached adds its arrival (the previous value repeated) and the target; then the hop adds one.
  // A hop without an edge drives nothing.
  const auto sim = velor_router::soc_forecast::build_sim_edges(c.graph, nodes, simulation);
  ASSERT_FALSE(sim.empty());
  ASSERT_GE(r.soc_profile_size(), 1);
  EXPECT_EQ(r.soc_profile(0).distance_m(), 0.0);
  int sample = 0;
  int passed = 0;
  auto next = [&]() -> const velor_router::SocSample* {
    return sample + 1 < r.soc_profile_size() ? &r.soc_profile(++sample) : nullptr;
  };
  for (size_t hop = 0; hop < sim.size(); ++hop) {
    const double d = r.soc_profile(sample).distance_m();
    while (passed < r.charge_stops_size() && d >= r.charge_stops(passed).distance_along_m()) {
      const double before = r.soc_profile(sample).soc_percent();
      const velor_router::SocSample* arrival = next();
      const velor_router::SocSample* departure = next();
      ASSERT_TRUE(arrival && departure) << "samples end at stop " << passed;
      EXPECT_EQ(arrival->distance_m(), d) << "stop " << passed;
      EXPECT_EQ(arrival->soc_percent(), before) << "stop " << passed;
      EXPECT_EQ(departure->distance_m(), d) << "stop " << passed;
      EXPECT_EQ(departure->soc_percent(), target_percent) << "stop " << passed;
      ++passed;
    }
    const double before = r.soc_profile(sample).soc_percent();
    const velor_router::SocSample* after = next();
    ASSERT_TRUE(after) << "samples end before hop " << hop;
    EXPECT_NEAR(after->distance_m(), d + sim[hop].distance_m, 1e-6) << "hop " << hop;
    EXPECT_NEAR(after->soc_percent(), before - sim[hop].energy_wh / (capacity_kwh * 1000.0) * 100.0, 1e-9)
        << "hop " << hop;
  }
  EXPECT_EQ(sample + 1, r.soc_profile_size()) << "samples beyond the last hop";
  EXPECT_EQ(r.arrival_soc_percent(), r.soc_profile(r.soc_profile_size() - 1).soc_percent());

  ASSERT_EQ(r.legs_size(), passed + 1);
  // Stops not passed lie beyond the start of the last hop (the simulation never reached them): at
  // most one, at the very end, where a plan cut short ends.
  EXPECT_LE(r.charge_stops_size() - passed, 1);
  double distance = 0.0, energy = 0.0, time = 0.0;
  for (const auto& leg : r.legs()) {
    distance += leg.distance_m();
    energy += leg.energy_wh();
    time += leg.time_s();
  }
  for (int i = 0; i < passed; ++i) time += r.charge_stops(i).charge_time_s();
  EXPECT_NEAR(r.total_distance_m(), distance, 1e-6);
  EXPECT_NEAR(r.total_energy_wh(), energy, 1e-6);
  EXPECT_NEAR(r.total_time_s(), time, 1e-6);

  // Each stop's distance is the distance driven to a route node (the hops' lengths summed in order).
  std::vector<double> along(sim.size() + 1, 0.0);
  for (size_t hop = 0; hop < sim.size(); ++hop) along[hop + 1] = along[hop] + sim[hop].distance_m;
  for (int i = 0; i < r.charge_stops_size(); ++i) {
    const auto& s = r.charge_stops(i);
    if (i > 0) {
      EXPECT_LE(r.charge_stops(i - 1).distance_along_m(), s.distance_along_m()) << "stop " << i;
    }
    size_t at = 0;
    while (at < along.size() && along[at] != s.distance_along_m()) ++at;
    ASSERT_LT(at, along.size()) << "stop " << i << " at " << s.distance_along_m() << " m is at no route node";
    const auto [lat, lon] = c.graph.node_lat_lon(nodes[at]);
    EXPECT_LE(zephrun_routing::geo::haversine_m(lat, lon, s.latitude(), s.longitude()), kMaxStopOffsetM)
        << "stop " << i << " (charger " << s.station_id() << ")";
  }
  for (int i = 1; i < r.via_waypoints_size(); ++i)
    EXPECT_LE(r.via_waypoints(i - 1).distance_along_m(), r.via_waypoints(i).distance_along_m());
}

}  // namespace velor_plan_invariants

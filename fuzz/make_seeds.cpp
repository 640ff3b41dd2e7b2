// Writes the generated seed inputs into a corpus folder (argument: fuzz/corpus):
//   graph_file/    small road graphs of several format versions, with and without restrictions
//   overlay_file/  the overlay that fits the overlay harness's graph, and a variant
//   wire_decode/   one encoded sample of each decoded message
//   request_methods/  a request of each method on the seed graph, after its method byte
// The vehicle and charger seeds are plain text files kept by hand.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>

#include "navigation.pb.h"
#include "seed_graph.hpp"
#include "velor_router.pb.h"
#include "velor_router/wire.hpp"

namespace {

namespace g = zephrun_routing::graph;
namespace o = spine_overlay::overlay;

// Opening the stream truncates any existing file and never creates folders, so a missing subfolder
// makes the open fail and the function return false.
bool save(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // The stream converts to false if opening or writing failed, which ends the caller's && chain at
  // this file.
  return static_cast<bool>(out);
}

// Copies the builder's byte vector into a string and writes it like any other sample.
bool save(const std::string& path, const std::vector<uint8_t>& bytes) {
  return save(path, std::string(bytes.begin(), bytes.end()));
}

// Builds five graph files from variants of seed_graph and returns false at the first save that
// fails; the files after it are not written.
bool graphs(const std::string& dir) {
  g::GraphDef v7 = velor_fuzz::seed_graph();
  // The label tables hold one, two, two and one entries, and the edge and node fields below use
  // indices 1 and 2 into them.
  v7.tref = std::vector<std::string>{"B 1"};
  v7.tnam = std::vector<std::string>{"Hauptstrasse", "Kirchweg"};
  v7.tdst = std::vector<std::string>{"Vaduz", "FL"};
  v7.tjxr = std::vector<std::string>{"12"};
  // Node 4 is the centre of the 3 x 3 grid (row 1, column 1), since seed_graph adds nodes row by
  // row.
  v7.nodes[4].junction_type = 1;
  v7.nodes[4].exit_ref_idx = 1;
  // Edge indices follow seed_graph's push order: edges 0 to 3 are row 0's links (0->1, 1->0, 1->2,
  // 2->1), and edges 4 to 7 are row 1's (3->4, 4->3, 4->5, 5->4).
  v7.edges[0].ref_idx = 1;
  v7.edges[0].name_idx = 1;
  v7.edges[1].name_idx = 2;
  v7.edges[2].dest_idx = 1;
  v7.edges[2].dest_ref_idx = 2;
  v7.edges[2].lanes = 2;
  v7.edges[3].access = 2;
  v7.edges[4].toll = true;
  v7.edges[4].country = g::kCountryDE;
  v7.edges[5].has_elevation = true;
  // The two values differ by 120, so this edge has a non-zero rise.
  v7.edges[5].elev_from_dm = 4500;
  v7.edges[5].elev_to_dm = 4620;
  v7.edges[6].length_m = 7000.0f;  // long-length table
  v7.public_component_block = true;  // as the importer writes it

  g::GraphDef pairs = velor_fuzz::seed_graph();
  // Same grid at version 5; the seed graph has 24 edges (12 two-way links), so both pairs name
  // existing edge indices.
  pairs.version = 5;
  pairs.restriction_pairs = {{0, 2}, {1, 3}};

  g::GraphDef triples = velor_fuzz::seed_graph();
  triples.version = 4;
  // These values equal the osm_id of nodes 0 to 5, since seed_graph gives node row*3+col the id
  // 1000 + row*3 + col.
  triples.restriction_triples = {{1000, 1001, 1002}, {1003, 1004, 1005}};

  g::GraphDef v3 = velor_fuzz::seed_graph();
  v3.version = 3;
  v3.block_chain = false;

  g::GraphDef v1 = velor_fuzz::seed_graph();
  // Version 1 graph with only edge 0 marked as having elevation, its start value left at the
  // default.
  v1.version = 1;
  v1.edges[0].has_elevation = true;
  v1.edges[0].elev_to_dm = 300;

  // File names record each variant's version and its restriction form.
  return save(dir + "/v7_labels.bin", g::build_graph(v7).bytes) &&
         save(dir + "/v5_pairs.bin", g::build_graph(pairs).bytes) &&
         save(dir + "/v4_triples.bin", g::build_graph(triples).bytes) &&
         save(dir + "/v3_plain.bin", g::build_graph(v3).bytes) && save(dir + "/v1.bin", g::build_graph(v1).bytes);
}

bool overlays(const std::string& dir) {
  // The overlay is sized from the built road graph, so seed_overlay receives the same node and
  // edge counts the overlay harness opens it against.
  const g::GraphFile road = g::build_graph(velor_fuzz::seed_graph());
  o::OverlayDef def = velor_fuzz::seed_overlay(road.node_count, road.edge_count);
  // A copy, so def still yields the two-cluster file.
  o::OverlayDef three = def;
  // The third cluster holds node 7, the bottom row's middle node.
  three.clusters.push_back(o::OverlayClusterDef{.lat = 47.002f, .lon = 9.501f, .members = {7}});
  three.candidates.push_back(o::OverlayCandidateDef{.entry_node = 5, .exit_node = 7, .cost_car_shortest = 200.0f,
                                                    .cost_car_fastest = 15.0f, .cost_ev = 40.0f});
  // Candidate 2 is the one pushed just above, after the seed's candidates 0 and 1.
  three.adjacency[1].push_back(o::OverlayLinkDef{.neighbour = 2, .candidate = 2});
  three.adjacency.push_back({o::OverlayLinkDef{.neighbour = 0, .candidate = 7}});
  return save(dir + "/two_clusters.bin", o::build_overlay(def).bytes) &&
         save(dir + "/three_clusters.bin", o::build_overlay(three).bytes);
}

// Parses protobuf text format into M and encodes it with wire::encode; on a text parse error it
// prints the text and returns false, leaving out unchanged.
template <class M>
bool encoded(const std::string& text, std::string& out) {
  M m;
  if (!google::protobuf::TextFormat::ParseFromString(text, &m)) {
    std::fprintf(stderr, "bad sample text: %s\n", text.c_str());
    return false;
  }
  out = velor_router::wire::encode(m);
  return true;
}

template <class M>
bool message(const std::string& path, const std::string& text) {
  std::string bytes;
  // The file is written only when the text parsed.
  return encoded<M>(text, bytes) && save(path, bytes);
}

// The request harness's input: the method byte, then the message.
template <class M>
bool request(const std::string& path, char method, const std::string& text) {
  std::string bytes;
  // char plus std::string yields a string whose first byte is the method byte, followed by the
  // encoded message.
  return encoded<M>(text, bytes) && save(path, method + bytes);
}

// One sample for each of the seven message types that the wire_decode harness checks, so that
// harness starts from inputs its decoder accepts.
bool messages(const std::string& dir) {
  return message<velor_router::VelorEvRouteRequest>(
             dir + "/plan_route.bin",
             "current_position { latitude: 47.14 longitude: 9.52 fix_time_unix_ms: 1700000000000 "
             "horizontal_accuracy_m: 4.5 } waypoints { latitude: 47.05 longitude: 9.49 label: \"Ziel\" } "
             "vehicle_can_snapshot_unix_ms: 1700000000000") &&
         message<velor_router::PlanRouteRequest>(
             dir + "/plan_route_v2.bin",
             "current_position { latitude: 47.14 longitude: 9.52 } "
             "destination { latitude: 47.05 longitude: 9.49 label: \"Ziel\" type: WAYPOINT_TYPE_CHARGER } "
             "waypoints { latitude: 47.1 longitude: 9.5 label: \"\303\234ber\" } "
             "vehicle_config { battery_capacity_kwh: 75 current_soc_percent: 80 base_consumption_wh_per_km: 180 "
             "vehicle_name: \"ev\" } toll_avoidance { avoid_tolls { key: \"AT\" value: true } "
             "avoid_tolls { key: \"CH\" value: false } } initial_soc_percent: 80 plan_max_speed_kmh: 120 "
             "learned_energy_scale: 1.05") &&
         message<velor_router::StartNavigationRequest>(
             dir + "/start_navigation.bin",
             "initial_route { success: true route_polyline { latitude: 47.14 longitude: 9.52 } "
             "route_polyline { latitude: 47.15 longitude: 9.53 } total_distance_m: 1500 "
             "legs { distance_m: 1500 time_s: 120 start_label: \"A\" end_label: \"B\" } "
             "charge_stops { latitude: 47.15 longitude: 9.53 station_label: \"S\" station_id: 7 } "
             "osm_node_ids: [1, 2] warnings: \"w\" maneuvers { id: 1 kind: MANEUVER_CONTINUE "
             "street_name: \"Landstrasse\" bearing_in_deg: 90 } segment_max_speed_kmh: [50] }") &&
         message<velor_router::UpdateWaypointsRequest>(
             dir + "/update_waypoints.bin",
             "waypoints { latitude: 47.1 longitude: 9.5 } destination { latitude: 47.05 longitude: 9.49 }") &&
         message<velor_router::StopNavigationRequest>(dir + "/stop_navigation.bin", "") &&
         message<navigation::GpsUpdate>(
             dir + "/gps_update.bin",
             "position { latitude: 47.14 longitude: 9.52 } speed_kmh: 48.5 direction_degrees: 270 "
             "altitude_meters: 455 timestamp: 1700000000000 satellite_count: 9 accuracy_meters: 3.2 "
             "distance_driven_km: 12.5") &&
         message<navigation::VehicleTelemetryUpdate>(
             dir + "/vehicle_telemetry_update.bin",
             "source_ok: true received_at_unix_ms: 1700000000000 can_status: -1 soc_percent: 76.5 "
             "pack_voltage_v: 398.2 pack_current_a: -12.5 vehicle_speed_kmh: 50 is_charging: false "
             "last_speed_ms: 1700000000000 estimated_charge_seconds_to_full: 3600 ignition_on: true");
}

// Positions on the seed graph (rows 47.000 to 47.002, columns 9.500 to 9.502).
bool requests(const std::string& dir) {
  // Coordinates fall on the seed grid: 47.0/9.5 is node 0 and 47.002/9.502 is node 8. Method bytes
  // 0, 1, 2 and 3 are used; no StartNavigation request is written. The stale sample's fix time is
  // 99999999000 ms before plan_route.bin's. The via sample starts at node 2, routes through node 4
  // (47.001/9.501) and ends at node 6.
  return request<velor_router::VelorEvRouteRequest>(
             dir + "/plan_route.bin", 0,
             "current_position { latitude: 47.0 longitude: 9.5 fix_time_unix_ms: 1699999999000 "
             "horizontal_accuracy_m: 4.5 } waypoints { latitude: 47.002 longitude: 9.502 label: \"Ziel\" } "
             "vehicle_can_snapshot_unix_ms: 1699999999000") &&
         request<velor_router::VelorEvRouteRequest>(
             dir + "/plan_route_stale.bin", 0,
             "current_position { latitude: 47.0 longitude: 9.5 fix_time_unix_ms: 1600000000000 } "
             "waypoints { latitude: 47.002 longitude: 9.502 }") &&
         request<velor_router::PlanRouteRequest>(
             dir + "/plan_route_v2.bin", 1,
             "current_position { latitude: 47.0 longitude: 9.5 } "
             "destination { latitude: 47.002 longitude: 9.502 label: \"Ziel\" } "
             "vehicle_config { battery_capacity_kwh: 75 current_soc_percent: 15 } initial_soc_percent: 15") &&
         request<velor_router::PlanRouteRequest>(
             dir + "/plan_route_v2_via.bin", 1,
             "current_position { latitude: 47.0 longitude: 9.502 } "
             "destination { latitude: 47.002 longitude: 9.5 } "
             "waypoints { latitude: 47.001 longitude: 9.501 label: \"Laden\" type: WAYPOINT_TYPE_CHARGER } "
             "toll_avoidance { avoid_tolls { key: \"DE\" value: true } } plan_max_speed_kmh: 90 "
             "learned_energy_scale: 1.1 learned_uphill_energy_factor: 1.2 learned_downhill_energy_factor: 0.8") &&
         request<velor_router::UpdateWaypointsRequest>(dir + "/update_waypoints.bin", 2,
                                                       "destination { latitude: 47.002 longitude: 9.502 }") &&
         request<velor_router::StopNavigationRequest>(dir + "/stop_navigation.bin", 3, "");
}

}  // namespace

// Expects exactly one argument, the corpus folder, whose four subfolders must already exist.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
    // Exit status 2 marks a usage error, unlike status 1 for a failed write.
    return 2;
  }
  const std::string corpus = argv[1];
  // Runs graphs, overlays, messages and requests in that order and stops at the first group that
  // fails.
  const bool ok = graphs(corpus + "/graph_file") && overlays(corpus + "/overlay_file") &&
                  messages(corpus + "/wire_decode") && requests(corpus + "/request_methods");
  return ok ? 0 : 1;
}

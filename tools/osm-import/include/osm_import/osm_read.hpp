#pragma once
// Reading an OpenStreetMap file (.osm.pbf, .osm, compressed .osm) into what the importer needs:
// the drivable ways with their attributes, the locations of their nodes, turn restrictions,
// motorway-junction refs, the barriers on the ways and the charging-station and fuel-station
// objects.
//
// Two passes over the file: ways and relations first (which nodes are needed), then nodes.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "osm_import/tags.hpp"
#include "zephrun_routing/error.hpp"

namespace osm_import {

using zephrun_routing::Error;
using zephrun_routing::Result;
using zephrun_routing::Status;

// Distinct texts numbered from 1 in first-use order (0 = no text).
class LabelPool {
 public:
  uint32_t intern(std::string_view text);
  const std::vector<std::string>& strings() const { return strings_; }

 private:
  std::vector<std::string> strings_;
  std::unordered_map<std::string, uint32_t> index_;
};

struct WayDirection {
  uint8_t maxspeed_kmh = 0;
  uint8_t lanes = 0;
  uint32_t dest_idx = 0;      // TDST
  uint32_t dest_ref_idx = 0;  // TDST
};

struct DrivableWay {
  int64_t id = 0;
  uint32_t first_ref = 0;  // the way's node ids are refs[first_ref, first_ref + ref_count)
  uint32_t ref_count = 0;
  uint8_t road_class = 0;
  uint8_t access = 0;
  bool forward = false;
  bool backward = false;
  bool toll = false;
  bool grade_separated = false;
  bool roundabout = false;
  uint32_t name_idx = 0;  // TNAM
  uint32_t ref_idx = 0;   // TREF
  WayDirection fwd;
  WayDirection bwd;
};

// A turn restriction with one via node. A prohibitive one (no_*) forbids every from -> to
// movement; a mandatory one (only_*) forbids every movement from a from way other than onto a
// to way.
struct TurnRestriction {
  int64_t relation_id = 0;
  bool mandatory = false;
  std::vector<int64_t> from_ways;
  int64_t via_node = 0;
  std::vector<int64_t> to_ways;
};

enum class PoiKind : uint8_t { kCharging, kFuel };

// A charging or fuel station: a node, or a way at the centroid of its nodes.
struct Poi {
  PoiKind kind = PoiKind::kCharging;
  int64_t osm_id = 0;
  bool is_way = false;
  double lat = 0.0;
  double lon = 0.0;
  std::vector<std::pair<std::string, std::string>> tags;

  const std::string* tag(std::string_view key) const;
};

struct ReadCounts {
  uint64_t nodes = 0;  // node objects in the file
  uint64_t ways = 0;
  uint64_t relations = 0;
  uint64_t missing_nodes = 0;           // drivable-way node references without a location in the file
  uint64_t restrictions_skipped = 0;    // via ways, missing members, other modes
  uint64_t barriers_passable = 0;       // barrier nodes among the way nodes that cars pass freely
};

struct OsmData {
  std::vector<DrivableWay> ways;  // in file order
  std::vector<int64_t> refs;
  // Every node the ways (drivable and station ways) refer to, sorted, with its location;
  // NaN when the file has no location for it.
  std::vector<int64_t> node_ids;
  std::vector<std::pair<double, double>> node_lat_lon;
  std::vector<TurnRestriction> restrictions;
  // Motorway-junction nodes among the way nodes and their ref (TJXR index, 0 = none), sorted by id.
  std::vector<std::pair<int64_t, uint32_t>> junction_refs;
  // Barrier nodes among the way nodes that cars may not pass freely, with the access class they
  // give (1 to 5, barriers.hpp), sorted by id.
  std::vector<std::pair<int64_t, uint8_t>> barriers;
  std::vector<Poi> pois;  // nodes in file order, then ways in file order
  LabelPool tref, tnam, tdst, tjxr;
  ReadCounts counts;

  // Index into node_ids, or -1.
  int64_t node_index(int64_t id) const;
};

struct ReadOptions {
  bool progress = false;  // progress lines on standard error
};

Result<OsmData> read_osm(const std::string& path, const ReadOptions& options);

}  // namespace osm_import

/*
 * Reads an OSM file with libosmium in two passes and fills an OsmData. The first pass reads ways
 * and relations: drivable ways, classified by their tags, append their node ids to one shared refs
 * list; fuel and charging station ways are kept aside with their node ids; usable turn restriction
 * relations are collected. Between the passes the needed node ids are sorted and deduplicated so
 * node_index can binary-search them, and every location starts as NaN. The second pass reads
 * nodes, fills in the locations of needed nodes and records stations, motorway junction refs and
 * barriers. Station ways then get the centroid of their located nodes.
 */
#include "osm_import/osm_read.hpp"

#include <osmium/handler.hpp>
#include <osmium/io/any_input.hpp>
#include <osmium/osm/node.hpp>
#include <osmium/osm/relation.hpp>
#include <osmium/osm/way.hpp>
#include <osmium/visitor.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <filesystem>
#include <limits>

#include <fmt/core.h>

#include "osm_import/barriers.hpp"

namespace osm_import {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Whether a semicolon list holds wanted as one item after trimming spaces: for "bus; motorcar",
// "motorcar" matches but "motor" does not; a null list gives false.
bool has_list_value(const char* list, std::string_view wanted) {
  if (list == nullptr) return false;
  std::string_view v(list);
  while (!v.empty()) {
    const size_t semi = v.find(';');
    std::string_view item = v.substr(0, semi);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item == wanted) return true;
    if (semi == std::string_view::npos) break;
    v.remove_prefix(semi + 1);
  }
  return false;
}

// Only amenity=charging_station and amenity=fuel make a station; any other value, or no amenity,
// gives nothing.
std::optional<PoiKind> poi_kind(const osmium::TagList& tags) {
  const char* amenity = tags.get_value_by_key("amenity");
  if (amenity == nullptr) return std::nullopt;
  if (std::strcmp(amenity, "charging_station") == 0) return PoiKind::kCharging;
  if (std::strcmp(amenity, "fuel") == 0) return PoiKind::kFuel;
  return std::nullopt;
}

Poi make_poi(PoiKind kind, const osmium::OSMObject& object, bool is_way) {
  Poi poi;
  poi.kind = kind;
  poi.osm_id = object.id();
  poi.is_way = is_way;
  // Every tag is copied into the Poi, so later code can read any of them through Poi::tag.
  for (const osmium::Tag& t : object.tags()) poi.tags.emplace_back(t.key(), t.value());
  return poi;
}

// Pass 1: drivable ways, station ways and turn restrictions.
class WayPass : public osmium::handler::Handler {
 public:
  WayPass(OsmData& data, std::vector<std::vector<int64_t>>& poi_way_refs, std::vector<Poi>& poi_ways)
      : data_(data), poi_way_refs_(poi_way_refs), poi_ways_(poi_ways) {}

  void way(const osmium::Way& way) {
    // Every way is counted, and one way can become both a station and a drivable way.
    ++data_.counts.ways;
    if (auto kind = poi_kind(way.tags())) {
      poi_ways_.push_back(make_poi(*kind, way, true));
      auto& refs = poi_way_refs_.emplace_back();
      for (const osmium::NodeRef& r : way.nodes()) refs.push_back(r.ref());
    }
    auto attrs = classify_way(way.tags());
    // Ways that are not drivable or have fewer than two nodes add nothing to refs.
    if (!attrs || way.nodes().size() < 2) return;
    DrivableWay w;
    w.id = way.id();
    // A drivable way's nodes occupy refs from first_ref for ref_count entries; the restriction and
    // simplify code read them by first_ref plus a way position.
    w.first_ref = static_cast<uint32_t>(data_.refs.size());
    w.ref_count = static_cast<uint32_t>(way.nodes().size());
    for (const osmium::NodeRef& r : way.nodes()) data_.refs.push_back(r.ref());
    w.road_class = attrs->road_class;
    w.access = attrs->access;
    w.forward = attrs->forward;
    w.backward = attrs->backward;
    w.toll = attrs->toll;
    w.grade_separated = attrs->grade_separated;
    w.roundabout = attrs->roundabout;
    // Names and refs are interned so each way stores small indices; empty text interns to 0.
    w.name_idx = data_.tnam.intern(attrs->name);
    w.ref_idx = data_.tref.intern(attrs->ref);
    auto direction = [&](const DirectionAttrs& d) {
      WayDirection out;
      out.maxspeed_kmh = d.maxspeed_kmh;
      out.lanes = d.lanes;
      // Destinations and destination refs share the tdst pool, so an equal text gets the same
      // index in either field.
      out.dest_idx = data_.tdst.intern(d.destination);
      out.dest_ref_idx = data_.tdst.intern(d.destination_ref);
      return out;
    };
    w.fwd = direction(attrs->fwd);
    w.bwd = direction(attrs->bwd);
    data_.ways.push_back(w);
  }

  void relation(const osmium::Relation& rel) {
    ++data_.counts.relations;
    const osmium::TagList& tags = rel.tags();
    const char* type = tags.get_value_by_key("type");
    if (type == nullptr || std::strcmp(type, "restriction") != 0) return;
    // The motorcar tag wins over motor_vehicle, which wins over the plain restriction tag; with
    // none of them the relation is dropped without being counted as skipped.
    const char* value = tags.get_value_by_key("restriction:motorcar");
    if (value == nullptr) value = tags.get_value_by_key("restriction:motor_vehicle");
    if (value == nullptr) value = tags.get_value_by_key("restriction");
    if (value == nullptr) return;  // only for other modes, or only conditional
    const char* except = tags.get_value_by_key("except");
    // A restriction whose except list names motorcar or motor_vehicle is dropped without being
    // counted.
    if (has_list_value(except, "motorcar") || has_list_value(except, "motor_vehicle")) return;

    TurnRestriction r;
    r.relation_id = rel.id();
    const std::string_view kind(value);
    // only_ values become mandatory restrictions; no_ values pass on as they are; any other value
    // is counted as skipped.
    if (kind.starts_with("only_")) {
      r.mandatory = true;
    } else if (!kind.starts_with("no_")) {
      ++data_.counts.restrictions_skipped;
      return;
    }
    int via_nodes = 0;
    bool via_way = false;
    for (const osmium::RelationMember& m : rel.members()) {
      const std::string_view role(m.role());
      // Members with other roles, and from or to members that are not ways, are ignored.
      if (role == "from" && m.type() == osmium::item_type::way) {
        r.from_ways.push_back(m.ref());
      } else if (role == "to" && m.type() == osmium::item_type::way) {
        r.to_ways.push_back(m.ref());
      } else if (role == "via") {
        if (m.type() == osmium::item_type::node) {
          r.via_node = m.ref();
          ++via_nodes;
        } else {
          via_way = true;
        }
      }
    }
    // Exactly one via node and at least one from and one to way are required; a relation with two
    // via nodes, for example, is counted as skipped.
    if (via_way || via_nodes != 1 || r.from_ways.empty() || r.to_ways.empty()) {
      ++data_.counts.restrictions_skipped;
      return;
    }
    data_.restrictions.push_back(std::move(r));
  }

 private:
  OsmData& data_;
  std::vector<std::vector<int64_t>>& poi_way_refs_;
  std::vector<Poi>& poi_ways_;
};

// Pass 2: locations of the needed nodes, station nodes, motorway-junction refs, barriers.
class NodePass : public osmium::handler::Handler {
 public:
  explicit NodePass(OsmData& data) : data_(data) {}

  void node(const osmium::Node& node) {
    ++data_.counts.nodes;
    const osmium::Location loc = node.location();
    const bool located = loc.valid();
    // Station nodes are recorded whether or not any way uses them, but only with a valid location.
    if (auto kind = poi_kind(node.tags()); kind && located) {
      Poi poi = make_poi(*kind, node, false);
      poi.lat = loc.lat_without_check();
      poi.lon = loc.lon_without_check();
      data_.pois.push_back(std::move(poi));
    }
    const int64_t idx = data_.node_index(node.id());
    // Nodes outside node_ids stop here, so junction refs and barriers are recorded only for nodes
    // the ways use.
    if (idx < 0) return;
    // A node without a valid location keeps its NaN entry, which read_osm then counts as missing.
    if (located) data_.node_lat_lon[idx] = {loc.lat_without_check(), loc.lon_without_check()};
    const char* highway = node.tags().get_value_by_key("highway");
    const char* ref = node.tags().get_value_by_key("ref");
    if (highway != nullptr && std::strcmp(highway, "motorway_junction") == 0) {
      // A junction without a ref is recorded with 0, the pool's index for empty text.
      data_.junction_refs.emplace_back(node.id(), ref != nullptr ? data_.tjxr.intern(ref) : 0);
    }
    // A barrier with an access class is stored with it; a barrier tag for which
    // barrier_access_class gives nothing is only counted as passable.
    if (auto cls = barrier_access_class(node.tags())) {
      data_.barriers.emplace_back(node.id(), *cls);
    } else if (node.tags().has_key("barrier")) {
      ++data_.counts.barriers_passable;
    }
  }

 private:
  OsmData& data_;
};

template <class Handler>
Status read_pass(const std::string& path, osmium::osm_entity_bits::type entities, Handler& handler) {
  try {
    osmium::io::File file(path);
    // read_meta::no skips object metadata, and only the requested entity kinds reach the handler.
    osmium::io::Reader reader(file, entities, osmium::io::read_meta::no);
    osmium::apply(reader, handler);
    reader.close();
  } catch (const std::exception& e) {
    // Any exception from reading, such as a parse error, becomes an Error that carries its
    // message.
    return Error("cannot read OSM file " + path).caused_by(e.what());
  }
  return zephrun_routing::Ok{};
}

}  // namespace

uint32_t LabelPool::intern(std::string_view text) {
  // Index 0 is kept for empty text, so each other text gets its position in strings_ plus one: the
  // first text gets 1, and a repeat returns its earlier index and stores nothing.
  if (text.empty()) return 0;
  auto [it, inserted] = index_.try_emplace(std::string(text), static_cast<uint32_t>(strings_.size() + 1));
  if (inserted) strings_.emplace_back(text);
  return it->second;
}

const std::string* Poi::tag(std::string_view key) const {
  for (const auto& [k, v] : tags) {
    // Returns the first tag with that key as a pointer into tags, valid only while tags is
    // unchanged.
    if (k == key) return &v;
  }
  return nullptr;
}

int64_t OsmData::node_index(int64_t id) const {
  // node_ids must already be sorted and deduplicated; -1 marks an id that is not in it.
  auto it = std::lower_bound(node_ids.begin(), node_ids.end(), id);
  if (it == node_ids.end() || *it != id) return -1;
  return it - node_ids.begin();
}

Result<OsmData> read_osm(const std::string& path, const ReadOptions& options) {
  std::error_code ec;
  // Checked first so that a missing path or a directory gives a clear cause; the error_code
  // overloads keep these checks from throwing.
  if (!std::filesystem::is_regular_file(path, ec)) {
    return Error("cannot read OSM file " + path)
        .caused_by(std::filesystem::exists(path, ec) ? "not a regular file" : "no such file");
  }
  OsmData data;
  std::vector<std::vector<int64_t>> poi_way_refs;
  std::vector<Poi> poi_ways;

  auto start = Clock::now();
  {
    // The way pass must finish before node_ids can be built from its refs, as the node pass looks
    // nodes up in it.
    WayPass pass(data, poi_way_refs, poi_ways);
    if (Status s = read_pass(path, osmium::osm_entity_bits::way | osmium::osm_entity_bits::relation, pass); !s)
      return std::move(s).error();
  }
  if (options.progress) {
    fmt::print(stderr, "osm-import: {} ways, {} relations read: {} drivable ways, {} turn restrictions ({:.2f} s)\n",
               data.counts.ways, data.counts.relations, data.ways.size(), data.restrictions.size(),
               seconds_since(start));
  }

  // The nodes the ways need, sorted for lookup.
  data.node_ids = data.refs;
  // Station way nodes join the list so their locations are read too, for the centroids below.
  for (const auto& refs : poi_way_refs) data.node_ids.insert(data.node_ids.end(), refs.begin(), refs.end());
  std::sort(data.node_ids.begin(), data.node_ids.end());
  data.node_ids.erase(std::unique(data.node_ids.begin(), data.node_ids.end()), data.node_ids.end());
  // NaN marks a node not yet located; the node pass overwrites it when the file gives a valid
  // location.
  data.node_lat_lon.assign(data.node_ids.size(), {kNaN, kNaN});

  start = Clock::now();
  {
    NodePass pass(data);
    if (Status s = read_pass(path, osmium::osm_entity_bits::node, pass); !s) return std::move(s).error();
  }
  // Both lists sort by node id first, then by their second value.
  std::sort(data.junction_refs.begin(), data.junction_refs.end());
  std::sort(data.barriers.begin(), data.barriers.end());
  // Counted per occurrence in refs, so a missing node shared by two ways counts twice; node_index
  // cannot return -1 here because every ref is in node_ids.
  for (const int64_t id : data.refs) {
    if (std::isnan(data.node_lat_lon[data.node_index(id)].first)) ++data.counts.missing_nodes;
  }

  // Station ways at the centroid of their located nodes (a closed way's repeated end counted once).
  for (size_t i = 0; i < poi_ways.size(); ++i) {
    std::vector<int64_t>& refs = poi_way_refs[i];
    // e.g. a closed square A B C D A becomes A B C D, so A is not weighted twice in the mean.
    if (refs.size() > 1 && refs.front() == refs.back()) refs.pop_back();
    // A plain mean of the degree values, with no spherical correction.
    double lat = 0.0, lon = 0.0;
    size_t located = 0;
    for (const int64_t id : refs) {
      const auto [la, lo] = data.node_lat_lon[data.node_index(id)];
      if (std::isnan(la)) continue;
      lat += la;
      lon += lo;
      ++located;
    }
    // A station way none of whose nodes is located is dropped.
    if (located == 0) continue;
    poi_ways[i].lat = lat / static_cast<double>(located);
    poi_ways[i].lon = lon / static_cast<double>(located);
    // Station ways are appended after the station nodes in pois.
    data.pois.push_back(std::move(poi_ways[i]));
  }
  if (options.progress) {
    fmt::print(stderr, "osm-import: {} nodes read: {} of {} way nodes located, {} stations ({:.2f} s)\n",
               data.counts.nodes,
               std::count_if(data.node_lat_lon.begin(), data.node_lat_lon.end(),
                             [](const auto& p) { return !std::isnan(p.first); }),
               data.node_ids.size(), data.pois.size(), seconds_since(start));
  }
  return data;
}

}  // namespace osm_import

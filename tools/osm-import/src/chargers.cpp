/*
 * Turns charging-station and fuel-station points of interest into charger records, snaps each one
 * onto the routing graph and writes them all as JSON. from_charging_station builds connectors from
 * socket tags, and synthetic_at gives a fuel station one of four fixed connector sets; both then
 * call summarise_connectors, which needs the connector list filled first. snap_chargers builds a
 * cell lattice over main-component nodes and an index of out-edges per node once, then snap_one
 * searches them for each charger's nearest node and nearest usable edge.
 */
#include "osm_import/chargers.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "network_internal.hpp"
#include "zephrun_routing/geo.hpp"

namespace osm_import {
namespace {

using zephrun_routing::graph::EdgeDef;
using zephrun_routing::graph::GraphDef;

using detail::kMaxUsableAccess;
// Side of a snapping lattice cell in degrees, roughly 1.1 km of latitude.
constexpr double kSnapCellDeg = 0.01;
// An AC connector at or above this power marks the whole site as fast AC.
constexpr double kFastAcMinKw = 43.0;

// Only spaces are stripped; tabs and other whitespace stay.
std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // Setting bit 0x20 maps ASCII upper-case letters onto lower-case, so "KW" matches "kw";
           // callers compare against lower-case units only.
           return (x | 0x20) == (y | 0x20);
         });
}

// Parses one power value made of leading digits and dots plus an optional unit, e.g. "11 kW" gives
// 11, "3700" gives 3.7 and "0.5 MW" gives 500; no digits, zero or an unknown unit gives nothing.
std::optional<double> one_power_kw(std::string_view text) {
  text = trim(text);
  size_t i = 0;
  while (i < text.size() && ((text[i] >= '0' && text[i] <= '9') || text[i] == '.')) ++i;
  if (i == 0) return std::nullopt;
  double v = 0.0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + i, v);
  // The pointer check rejects text such as "1.2.3", where from_chars stops at the second dot.
  if (ec != std::errc() || ptr != text.data() + i || !(v > 0.0) || !std::isfinite(v)) return std::nullopt;
  const std::string_view unit = trim(text.substr(i));
  if (unit.empty()) return v >= 1000.0 ? v / 1000.0 : v;  // bare numbers that large are watts
  if (iequals(unit, "kw") || iequals(unit, "kva")) return v;
  if (iequals(unit, "w")) return v / 1000.0;
  if (iequals(unit, "mw")) return v * 1000.0;
  return std::nullopt;
}

// Unknown socket types pass through unchanged as their own plug name.
std::string plug_name(std::string_view socket_type) {
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"type2_combo", "ccs"},   {"type1_combo", "ccs1"},   {"type2", "type2"},
      {"type2_cable", "type2_cable"}, {"chademo", "chademo"}, {"type1", "type1"},
      {"schuko", "schuko"},     {"tesla_supercharger", "tesla"},
  };
  for (const auto& [osm, name] : kNames) {
    if (osm == socket_type) return std::string(name);
  }
  return std::string(socket_type);
}

// The assumed power when neither the socket nor the station gives one; unlisted plugs get 11 kW.
double usual_power_kw(std::string_view plug) {
  if (plug == "ccs" || plug == "ccs1" || plug == "chademo") return 50.0;
  if (plug == "tesla") return 120.0;
  if (plug == "type2" || plug == "type2_cable") return 22.0;
  if (plug == "type1") return 7.4;
  if (plug == "schuko") return 2.3;
  return 11.0;
}

// Every other plug counts as AC in summarise_connectors.
bool is_dc(std::string_view plug) { return plug == "ccs" || plug == "ccs1" || plug == "chademo" || plug == "tesla"; }

// "yes" counts as one socket; otherwise only a positive whole number with nothing after it is
// accepted, so "0" or "2x" skip the socket.
std::optional<uint32_t> socket_count(std::string_view value) {
  value = trim(value);
  if (value == "yes") return 1;
  uint32_t n = 0;
  auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc() || ptr != value.data() + value.size() || n == 0) return std::nullopt;
  return n;
}

// Way ids are negated so a node and a way sharing an OSM id stay distinct; max_abs_charger_id and
// tile_chargers depend on this sign.
int64_t charger_id(const Poi& poi) { return poi.is_way ? -poi.osm_id : poi.osm_id; }

// An absent tag and an empty one both give no value.
std::optional<std::string> tag_text(const Poi& poi, std::string_view key) {
  const std::string* v = poi.tag(key);
  if (v == nullptr || v->empty()) return std::nullopt;
  return *v;
}

// Offer-derived fields: the largest type 2 powers, the plug list, the fast flags.
void summarise_connectors(ChargerSite& c) {
  std::string plugs;
  for (const Connector& k : c.connectors) {
    // A field still empty starts from 0, so the first matching connector sets it to its own power.
    auto raise = [&](std::optional<double>& field) { field = std::max(field.value_or(0.0), k.power_kw); };
    if (k.plug == "type2") raise(c.type2_max_kw);
    if (k.plug == "type2_cable") raise(c.type2_cable_max_kw);
    if (is_dc(k.plug)) c.is_fast_dc = true;
    if (!is_dc(k.plug) && k.power_kw >= kFastAcMinKw) c.is_fast_ac = true;
    // Wrapping both sides in commas matches whole names only, so "type2" is not found inside
    // ",type2_cable,".
    if (("," + plugs + ",").find("," + k.plug + ",") == std::string::npos) {
      if (!plugs.empty()) plugs += ',';
      plugs += k.plug;
    }
  }
  // With no connectors plug_types stays empty and is written as null.
  if (!plugs.empty()) c.plug_types = plugs;
}

ChargerSite from_charging_station(const Poi& poi) {
  ChargerSite c;
  c.id = charger_id(poi);
  c.source = "osm";
  c.lat = poi.lat;
  c.lon = poi.lon;
  c.operator_name = tag_text(poi, "operator");
  c.network = tag_text(poi, "network");
  std::optional<double> station_kw;
  // charging_station:output wins; output is read only when the first is missing or gives no
  // parsable power.
  for (const char* key : {"charging_station:output", "output"}) {
    if (const std::string* v = poi.tag(key)) station_kw = parse_power_kw(*v);
    if (station_kw) break;
  }
  for (const auto& [key, value] : poi.tags) {
    if (!key.starts_with("socket:")) continue;
    const std::string_view type = std::string_view(key).substr(7);
    // Keys such as "socket:type2:output" are sub-tags of a socket, not socket counts.
    if (type.empty() || type.find(':') != std::string_view::npos) continue;
    const auto count = socket_count(value);
    if (!count) continue;
    Connector k;
    k.plug = plug_name(type);
    k.count = *count;
    std::optional<double> kw;
    if (const std::string* out = poi.tag(key + ":output")) kw = parse_power_kw(*out);
    // Power priority: the socket's own output, then the station's output, then the usual power for
    // the plug.
    k.power_kw = kw ? *kw : station_kw ? *station_kw : usual_power_kw(k.plug);
    c.connectors.push_back(std::move(k));
  }
  summarise_connectors(c);
  c.power_kw = station_kw;
  // The site power is the largest of the station output and every connector power; with neither it
  // stays empty.
  for (const Connector& k : c.connectors) c.power_kw = std::max(c.power_kw.value_or(0.0), k.power_kw);
  return c;
}

// Mixes the id so the chosen connector set is spread over the four sets and is the same for the
// same id on every run.
uint64_t splitmix64(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

ChargerSite synthetic_at(const Poi& poi) {
  static const std::vector<Connector> kSets[] = {
      {{"ccs", 2, 150.0}, {"type2", 2, 22.0}},
      {{"ccs", 1, 50.0}, {"chademo", 1, 50.0}, {"type2", 1, 43.0}},
      {{"ccs", 4, 300.0}},
      {{"type2", 2, 22.0}},
  };
  ChargerSite c;
  c.id = charger_id(poi);
  c.source = "synthetic";
  c.lat = poi.lat;
  c.lon = poi.lon;
  c.connectors = kSets[splitmix64(static_cast<uint64_t>(c.id)) % 4];
  c.operator_name = tag_text(poi, "operator");
  // Fuel stations often carry only a brand, which then stands in for the operator.
  if (!c.operator_name) c.operator_name = tag_text(poi, "brand");
  c.network = "synthetic";
  summarise_connectors(c);
  // No station output is read here, so the site power is the largest connector power.
  for (const Connector& k : c.connectors) c.power_kw = std::max(c.power_kw.value_or(0.0), k.power_kw);
  return c;
}

// Main-component nodes bucketed by a fixed lattice of cells, for nearest searches.
class NodeBuckets {
 public:
  // Needs main_component set; snap_chargers checks this first. Sorting by (key, node) puts each
  // cell's nodes together in ascending node order.
  explicit NodeBuckets(const GraphDef& graph) {
    for (const uint32_t v : *graph.main_component) {
      keyed_.emplace_back(key(cell(graph.nodes[v].lat), cell(graph.nodes[v].lon)), v);
    }
    std::sort(keyed_.begin(), keyed_.end());
  }
  // floor keeps negative coordinates in the right cell: -0.005 degrees gives cell -1, not 0.
  static int64_t cell(double deg) { return static_cast<int64_t>(std::floor(deg / kSnapCellDeg)); }
  template <class F>
  void for_each_in(int64_t row, int64_t col, F&& f) const {
    const uint64_t k = key(row, col);
    // (k, 0) is the smallest possible entry for cell k, so the search lands on its first node.
    auto it = std::lower_bound(keyed_.begin(), keyed_.end(), std::pair<uint64_t, uint32_t>(k, 0));
    for (; it != keyed_.end() && it->first == k; ++it) f(it->second);
  }

 private:
  static uint64_t key(int64_t row, int64_t col) {
    // Row and column are shifted by 2^20 to be non-negative, then packed with the row in the upper
    // 32 bits; 0.01-degree cells span at most ±18000, well inside that shift.
    return (static_cast<uint64_t>(row + (1 << 20)) << 32) | static_cast<uint32_t>(col + (1 << 20));
  }
  std::vector<std::pair<uint64_t, uint32_t>> keyed_;
};

// first holds the out-edge offsets per node and member marks main-component nodes, both built by
// snap_chargers.
void snap_one(ChargerSite& c, const GraphDef& graph, const NodeBuckets& buckets, const std::vector<uint32_t>& first,
              const std::vector<uint8_t>& member) {
  // ring_m is a lower bound on the distance to any cell beyond the rings searched: the cosine is
  // taken one degree nearer the pole (capped at 89) and scaled by 0.99, so the east-west cell
  // width is underestimated, e.g. about 690 m at latitude 50.
  const double cos_lat = std::cos(std::min(89.0, std::fabs(c.lat) + 1.0) * zephrun_routing::geo::kDegToRad);
  const double ring_m = kSnapCellDeg * zephrun_routing::geo::kMetresPerDegree * cos_lat * 0.99;
  const int64_t row0 = NodeBuckets::cell(c.lat), col0 = NodeBuckets::cell(c.lon);
  std::vector<uint32_t> seen;
  uint32_t best = 0;
  double best_m = std::numeric_limits<double>::infinity();
  // Ring k holds the cells at Chebyshev distance k from the charger's cell; the search stops once
  // even ring k's inner bound passes kSnapRadiusM.
  for (int64_t k = 0; k * ring_m <= kSnapRadiusM; ++k) {
    for (int64_t r = row0 - k; r <= row0 + k; ++r) {
      for (int64_t col = col0 - k; col <= col0 + k; ++col) {
        if (std::max(std::llabs(r - row0), std::llabs(col - col0)) != k) continue;  // the ring only
        buckets.for_each_in(r, col, [&](uint32_t v) {
          seen.push_back(v);
          const double d = zephrun_routing::geo::haversine_m(c.lat, c.lon, graph.nodes[v].lat, graph.nodes[v].lon);
          // Ties go to the lower node index, so the result does not depend on the order cells are
          // visited.
          if (d < best_m || (d == best_m && v < best)) best = v, best_m = d;
        });
      }
    }
    if (best_m <= k * ring_m) break;  // nothing outside the rings searched can be nearer
  }
  // The negated test also catches infinity when no node was found; the charger then keeps every
  // snap field empty.
  if (!(best_m <= kSnapRadiusM)) return;
  c.nearest_node_id = graph.nodes[best].osm_id;

  // Nearest edge among the out-edges of the nodes searched, in a local plane around the charger.
  const double mx = zephrun_routing::geo::kMetresPerDegree * std::cos(c.lat * zephrun_routing::geo::kDegToRad);
  const double my = zephrun_routing::geo::kMetresPerDegree;
  double best_edge_m = std::numeric_limits<double>::infinity();
  // Candidates are only the out-edges of the nodes collected while searching for the nearest node.
  for (const uint32_t v : seen) {
    for (uint32_t e = first[v]; e < first[v + 1]; ++e) {
      const EdgeDef& edge = graph.edges[e];
      // An edge counts only if its access is at most kMaxUsableAccess and it stays inside the main
      // component.
      if (edge.access > kMaxUsableAccess || !member[edge.target]) continue;
      const double ax = (graph.nodes[v].lon - c.lon) * mx, ay = (graph.nodes[v].lat - c.lat) * my;
      const double bx = (graph.nodes[edge.target].lon - c.lon) * mx, by = (graph.nodes[edge.target].lat - c.lat) * my;
      const double dx = bx - ax, dy = by - ay;
      const double len2 = dx * dx + dy * dy;
      // t projects the charger, at the origin, onto a→b and clamps it to the segment; a
      // zero-length edge uses a. With a=(-10,5) and b=(10,5), t=0.5 and d=5.
      const double t = len2 > 0.0 ? std::clamp(-(ax * dx + ay * dy) / len2, 0.0, 1.0) : 0.0;
      const double px = ax + t * dx, py = ay + t * dy;
      const double d = std::sqrt(px * px + py * py);
      if (d < best_edge_m) {
        best_edge_m = d;
        c.nearest_edge_from_node = graph.nodes[v].osm_id;
        c.nearest_edge_to_node = graph.nodes[edge.target].osm_id;
        // The offset from the edge's source uses the edge's stored length, not the planar one, and
        // is rounded to centimetres.
        c.edge_offset_m = std::round(t * edge.length_m * 100.0) / 100.0;
      }
    }
  }
}

// An empty optional becomes JSON null.
nlohmann::ordered_json optional_json(const auto& value) {
  if (!value) return nullptr;
  return *value;
}

}  // namespace

// Several values split by ';' give the largest one, e.g. "22 kW;50 kW" gives 50; parts that fail
// to parse are ignored, and nothing parses gives nothing.
std::optional<double> parse_power_kw(std::string_view value) {
  std::string text(value);
  std::replace(text.begin(), text.end(), ',', '.');  // "7,4 kW"
  std::optional<double> best;
  std::string_view rest(text);
  while (true) {
    const size_t semi = rest.find(';');
    if (auto kw = one_power_kw(rest.substr(0, semi))) best = std::max(best.value_or(0.0), *kw);
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return best;
}

// Real stations come first, then synthetic ones, each group in the order of pois.
std::vector<ChargerSite> chargers_from_pois(const std::vector<Poi>& pois, bool synthetic_at_fuel) {
  std::vector<ChargerSite> out;
  for (const Poi& poi : pois) {
    if (poi.kind == PoiKind::kCharging) out.push_back(from_charging_station(poi));
  }
  if (synthetic_at_fuel) {
    for (const Poi& poi : pois) {
      if (poi.kind == PoiKind::kFuel) out.push_back(synthetic_at(poi));
    }
  }
  return out;
}

int64_t max_abs_charger_id(const std::vector<ChargerSite>& chargers) {
  int64_t m = 0;
  // -(id + 1) takes the size of a negative id without overflow even at the most negative value; a
  // way id of -5 counts as 4.
  for (const ChargerSite& c : chargers) m = std::max(m, c.id < 0 ? -(c.id + 1) : c.id);
  return m;
}

std::vector<ChargerSite> tile_chargers(const std::vector<ChargerSite>& chargers, const TileLayout& layout) {
  std::vector<ChargerSite> out;
  // The output holds every charger of copy 0, then every charger of copy 1, and so on.
  out.reserve(chargers.size() * layout.copies());
  for (uint32_t k = 0; k < layout.copies(); ++k) {
    for (const ChargerSite& c : chargers) {
      ChargerSite copy = c;
      // Offsets away from zero keep negative (way) ids negative.
      copy.id = c.id < 0 ? c.id - layout.id_offset(k) : c.id + layout.id_offset(k);
      copy.lat += layout.lat_shift(k);
      copy.lon += layout.lon_shift(k);
      out.push_back(std::move(copy));
    }
  }
  return out;
}

void snap_chargers(std::vector<ChargerSite>& chargers, const GraphDef& graph) {
  // Without a main component nothing is snapped and every snap field stays empty.
  if (chargers.empty() || !graph.main_component) return;
  const NodeBuckets buckets(graph);
  // first[v] to first[v + 1] is meant to be the edges leaving v, which holds only when graph.edges
  // are ordered by source.
  std::vector<uint32_t> first(graph.nodes.size() + 1, 0);
  for (const EdgeDef& e : graph.edges) ++first[e.source + 1];
  for (size_t v = 0; v < graph.nodes.size(); ++v) first[v + 1] += first[v];
  std::vector<uint8_t> member(graph.nodes.size(), 0);
  for (const uint32_t v : *graph.main_component) member[v] = 1;
  for (ChargerSite& c : chargers) snap_one(c, graph, buckets, first, member);
}

// One JSON object per line inside an array, keys in the fixed order given below.
std::string chargers_to_json(const std::vector<ChargerSite>& chargers) {
  std::string out = "[";
  for (size_t i = 0; i < chargers.size(); ++i) {
    const ChargerSite& c = chargers[i];
    nlohmann::ordered_json offers = nlohmann::ordered_json::array();
    for (const Connector& k : c.connectors) {
      offers.push_back({{"plug", k.plug}, {"count", k.count}, {"power_kw", k.power_kw}});
    }
    nlohmann::ordered_json record = {
        {"id", c.id},
        {"source", c.source},
        {"lat", c.lat},
        {"lon", c.lon},
        {"power_kw", optional_json(c.power_kw)},
        {"connector_offers", std::move(offers)},
        {"type2_max_kw", optional_json(c.type2_max_kw)},
        {"type2_cable_max_kw", optional_json(c.type2_cable_max_kw)},
        {"operator", optional_json(c.operator_name)},
        {"network", optional_json(c.network)},
        {"plug_types", optional_json(c.plug_types)},
        {"is_fast_ac", c.is_fast_ac},
        {"is_fast_dc", c.is_fast_dc},
        {"nearest_node_id", optional_json(c.nearest_node_id)},
        {"nearest_edge_from_node", optional_json(c.nearest_edge_from_node)},
        {"nearest_edge_to_node", optional_json(c.nearest_edge_to_node)},
        {"edge_offset_m", optional_json(c.edge_offset_m)},
    };
    out += i == 0 ? "\n" : ",\n";
    // Invalid UTF-8 in a tag becomes U+FFFD instead of failing the whole file.
    out += record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }
  out += "\n]\n";
  return out;
}

}  // namespace osm_import

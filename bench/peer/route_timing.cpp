// route-timing: times the direct route search on a real map, for comparison with other routers.
//
//   route-timing pairs GRAPH --count N --seed S [--min-separation-m M] [-o FILE]
//       Draws N distinct origin-destination pairs of main-network junctions (the largest strongly
//       connected component over public non-service roads), at least M metres apart, from a seeded
//       generator. Prints "lat1 lon1 lat2 lon2" per line (degrees), so any router can take them.
//       A small map may not have N such pairs: then the ones found are printed and the status is 1.
//   route-timing time GRAPH PAIRS [--repeat R] [-o FILE]
//       Snaps both ends of every pair to routable nodes (5000 m), runs the direct search (car
//       shortest-distance profile, 2000000 steps, no approach) and prints one tab-separated line
//       per pair: the search time (steady clock around the search call only, fastest of R runs)
//       and the route length (sum of the hop edge lengths), then the route's mid-road U-turns (a
//       node entered from a node and left back to it although it has two or more exits; their
//       count and the nodes' OSM ids) and the route's node path as OSM node ids.
//   route-timing roads OSM_FILE [-o FILE]
//       Reads an OpenStreetMap file directly (not through the importer) and prints its drivable
//       ways (highway motorway ... living_street, not areas), one line each: "way", the way id, the
//       directions a car may take it (both, forward, backward, none) and its node ids; then the
//       nodes tagged barrier=* on those ways: "barrier", the node id, the barrier value and the
//       node's motorcar, motor_vehicle, vehicle and access values ("-" where missing). compare.py
//       checks our routes against them.
//
// Results go to FILE (default standard output). The graph's progress lines are logged to standard
// output as well, so the log filter defaults to "warn" here unless SPDLOG_LEVEL says otherwise.
//
// Exit status 0 on success, 1 when the graph, the pair file or the OSM file cannot be read, 2 on a
// usage error.

#include <CLI/CLI.hpp>
#include <osmium/handler.hpp>
#include <osmium/io/any_input.hpp>
#include <osmium/osm/node.hpp>
#include <osmium/osm/way.hpp>
#include <osmium/visitor.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "spine_overlay/snapping.hpp"
#include "zephrun_routing/error.hpp"
#include "zephrun_routing/geo.hpp"
#include "zephrun_routing/graph.hpp"
#include "zephrun_routing/log.hpp"
#include "zephrun_routing/profile.hpp"
#include "zephrun_routing/router.hpp"

namespace {

using zephrun_routing::Error;
using zephrun_routing::Result;
using zephrun_routing::graph::MappedGraph;
namespace router = zephrun_routing::router;
namespace profile = zephrun_routing::profile;

constexpr double kSnapRadiusM = 5000.0;
constexpr uint64_t kDirectMaxSteps = 2000000;

struct OdPair {
  double lat1, lon1, lat2, lon2;
};

Result<MappedGraph> open_graph(const std::string& path) {
  return MappedGraph::open(path).context("open graph " + path);
}

// An edge every car may use (access class 0), off service roads (parking aisles, driveways).
bool is_main_road(const MappedGraph& g, uint32_t edge) {
  const auto e = g.edge(edge);
  return e.access == 0 && e.highway != std::optional<std::string_view>("service");
}

// Membership (1) in the largest strongly connected component over main-road edges: there both
// routers can get from any node to any other without private, destination-only or service roads,
// whose handling differs between routers. Kosaraju's two passes, iterative.
std::vector<uint8_t> main_road_component(const MappedGraph& g) {
  const uint32_t n = g.node_count();
  std::vector<uint32_t> finish_order;
  finish_order.reserve(n);
  std::vector<uint8_t> seen(n, 0);
  struct Frame {
    uint32_t node, next_edge;
  };
  std::vector<Frame> stack;
  for (uint32_t root = 0; root < n; ++root) {
    if (seen[root]) continue;
    seen[root] = 1;
    stack.push_back({root, g.out_edge_range(root).begin});
    while (!stack.empty()) {
      const uint32_t v = stack.back().node;
      const uint32_t end = g.out_edge_range(v).end;
      uint32_t e = stack.back().next_edge;
      while (e < end && (!is_main_road(g, e) || seen[g.edge_target(e)])) ++e;
      if (e == end) {
        finish_order.push_back(v);
        stack.pop_back();
        continue;
      }
      stack.back().next_edge = e + 1;
      const uint32_t w = g.edge_target(e);
      seen[w] = 1;
      stack.push_back({w, g.out_edge_range(w).begin});
    }
  }

  // Second pass over the reversed edges, roots in reverse finishing order: one component per root.
  constexpr uint32_t kNone = UINT32_MAX;
  std::vector<uint32_t> component(n, kNone);
  std::vector<uint32_t> sizes, todo;
  for (auto it = finish_order.rbegin(); it != finish_order.rend(); ++it) {
    if (component[*it] != kNone) continue;
    const auto id = static_cast<uint32_t>(sizes.size());
    sizes.push_back(0);
    component[*it] = id;
    todo.push_back(*it);
    while (!todo.empty()) {
      const uint32_t v = todo.back();
      todo.pop_back();
      ++sizes[id];
      const auto in = g.in_edges(v);
      for (uint32_t i = 0; i < in.size(); ++i) {
        if (component[in[i].source] != kNone || !is_main_road(g, in[i].edge)) continue;
        component[in[i].source] = id;
        todo.push_back(in[i].source);
      }
    }
  }
  std::vector<uint8_t> member(n, 0);
  if (sizes.empty()) return member;
  const auto largest = static_cast<uint32_t>(std::max_element(sizes.begin(), sizes.end()) - sizes.begin());
  for (uint32_t v = 0; v < n; ++v) member[v] = component[v] == largest;
  return member;
}

// A junction (three or more distinct neighbours): every router keeps it as a node, so a route end
// placed exactly on it snaps to the same place everywhere, not to a nearby carriageway.
bool is_junction(const MappedGraph& g, uint32_t node) {
  uint32_t first = UINT32_MAX, second = UINT32_MAX;
  auto distinct = [&](uint32_t w) {
    if (w == first || w == second) return false;
    if (first == UINT32_MAX) {
      first = w;
      return false;
    }
    if (second == UINT32_MAX) {
      second = w;
      return false;
    }
    return true;  // a third neighbour
  };
  const auto out = g.out_edge_range(node);
  for (uint32_t e = out.begin; e < out.end; ++e)
    if (distinct(g.edge_target(e))) return true;
  const auto in = g.in_edges(node);
  for (uint32_t i = 0; i < in.size(); ++i)
    if (distinct(in[i].source)) return true;
  return false;
}

int draw_pairs(std::FILE* out, const std::string& graph_path, size_t count, uint64_t seed, double min_separation_m) {
  auto opened = open_graph(graph_path);
  if (!opened) {
    std::fputs(opened.error().report().c_str(), stderr);
    return 1;
  }
  const MappedGraph& g = *opened;
  const std::vector<uint8_t> main_roads = main_road_component(g);
  std::vector<uint32_t> candidates;
  for (uint32_t v = 0; v < g.node_count(); ++v)
    if (main_roads[v] && g.in_main_component(v) && is_junction(g, v)) candidates.push_back(v);
  if (candidates.size() < 2) {
    std::fprintf(stderr, "route-timing: only %zu main-network nodes in %s\n", candidates.size(), graph_path.c_str());
    return 1;
  }

  // Modulo draws from a fixed generator: the same pairs on every platform.
  std::mt19937_64 rng(seed);
  std::fprintf(out, "# %zu pairs from %s, seed %llu, %zu candidate nodes, at least %.0f m apart\n", count,
              graph_path.c_str(), static_cast<unsigned long long>(seed), candidates.size(), min_separation_m);
  size_t drawn = 0;
  std::unordered_set<uint64_t> seen;  // (a, b) drawn so far
  for (size_t attempts = 0; drawn < count; ++attempts) {
    if (attempts > 1000 * count) {
      std::fprintf(stderr, "route-timing: found only %zu distinct pairs %.0f m apart\n", drawn, min_separation_m);
      return 1;
    }
    const uint32_t a = candidates[rng() % candidates.size()];
    const uint32_t b = candidates[rng() % candidates.size()];
    const auto [lat1, lon1] = g.node_lat_lon(a);
    const auto [lat2, lon2] = g.node_lat_lon(b);
    if (a == b || zephrun_routing::geo::haversine_m(lat1, lon1, lat2, lon2) < min_separation_m) continue;
    if (!seen.insert(uint64_t{a} << 32 | b).second) continue;
    // Nine significant digits print an f32 degree value exactly enough to read back the same float.
    std::fprintf(out, "%.9g %.9g %.9g %.9g\n", lat1, lon1, lat2, lon2);
    ++drawn;
  }
  return 0;
}

Result<std::vector<OdPair>> read_pairs(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Error("cannot read pair file " + path);
  std::vector<OdPair> pairs;
  std::string line;
  for (size_t line_no = 1; std::getline(in, line); ++line_no) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    OdPair p{};
    if (!(fields >> p.lat1 >> p.lon1 >> p.lat2 >> p.lon2))
      return Error(path + ":" + std::to_string(line_no) + ": expected \"lat1 lon1 lat2 lon2\"");
    pairs.push_back(p);
  }
  return pairs;
}

// Sum of the hop edge lengths in metres: the first out-edge of u reaching v; a hop without one adds nothing.
double path_length_m(const MappedGraph& g, const std::vector<uint32_t>& path) {
  double total = 0.0;
  for (size_t i = 1; i < path.size(); ++i) {
    const auto range = g.out_edge_range(path[i - 1]);
    for (uint32_t e = range.begin; e < range.end; ++e) {
      if (g.edge_target(e) == path[i]) {
        total += static_cast<double>(g.edge(e).length_m);
        break;
      }
    }
  }
  return total;
}

// Mid-road U-turns: positions where the route enters a node from p and leaves it back to p although
// the node has two or more exits (at a dead end, turning back is the only way on).
std::vector<uint32_t> mid_road_uturns(const MappedGraph& g, const std::vector<uint32_t>& path) {
  std::vector<uint32_t> nodes;
  for (size_t i = 1; i + 1 < path.size(); ++i) {
    if (path[i - 1] != path[i + 1]) continue;
    const auto range = g.out_edge_range(path[i]);
    if (range.end - range.begin >= 2) nodes.push_back(path[i]);
  }
  return nodes;
}

// Comma-separated OSM node ids of graph nodes.
void print_osm_ids(std::FILE* out, const MappedGraph& g, const std::vector<uint32_t>& nodes) {
  if (nodes.empty()) {
    std::fputc('-', out);
    return;
  }
  for (size_t i = 0; i < nodes.size(); ++i)
    std::fprintf(out, i == 0 ? "%lld" : ",%lld", static_cast<long long>(g.node_osm_id(nodes[i])));
}

const char* status_name(const router::RouteResult& r) {
  if (r.ok()) return "ok";
  return r.error().kind() == router::RouteFindError::Kind::kNoRoute ? "no_route" : "step_limit";
}

int time_pairs(std::FILE* out, const std::string& graph_path, const std::string& pairs_path, int repeat) {
  auto opened = open_graph(graph_path);
  if (!opened) {
    std::fputs(opened.error().report().c_str(), stderr);
    return 1;
  }
  auto pairs = read_pairs(pairs_path);
  if (!pairs) {
    std::fputs(pairs.error().report().c_str(), stderr);
    return 1;
  }
  const MappedGraph& g = *opened;
  const profile::RoutingProfile car_short = profile::CarProfile::car_short();

  struct Query {
    std::optional<uint32_t> from, to;
  };
  std::vector<Query> queries;
  for (const OdPair& p : *pairs)
    queries.push_back({spine_overlay::snap_global_routable(g, p.lat1, p.lon1, kSnapRadiusM),
                       spine_overlay::snap_global_routable(g, p.lat2, p.lon2, kSnapRadiusM)});

  // One untimed search sizes the thread's search tables, as the first request of a running server does.
  for (const Query& q : queries) {
    if (q.from && q.to) {
      (void)router::find_route_with_approach(g, *q.from, *q.to, car_short, kDirectMaxSteps, std::nullopt);
      break;
    }
  }

  std::fprintf(out, "pair\tfrom_node\tto_node\tstatus\ttime_us\tlength_m\tcost\tsteps\tnodes\tuturns\tuturn_nodes\tosm_path\n");
  for (size_t i = 0; i < queries.size(); ++i) {
    const Query& q = queries[i];
    if (!q.from || !q.to) {
      std::fprintf(out, "%zu\t-\t-\tno_snap\t-\t-\t-\t-\t-\t-\t-\t-\n", i);
      continue;
    }
    std::optional<router::RouteResult> result;
    double best_us = 0.0;
    for (int run = 0; run < repeat; ++run) {
      const auto t0 = std::chrono::steady_clock::now();
      router::RouteResult r = router::find_route_with_approach(g, *q.from, *q.to, car_short, kDirectMaxSteps,
                                                                std::nullopt);
      const auto t1 = std::chrono::steady_clock::now();
      const double us = std::chrono::duration<double, std::micro>(t1 - t0).count();
      if (run == 0 || us < best_us) best_us = us;
      result.emplace(std::move(r));
    }
    if (result->ok()) {
      const router::Route& route = result->value();
      const std::vector<uint32_t> uturns = mid_road_uturns(g, route.path);
      std::fprintf(out, "%zu\t%u\t%u\tok\t%.3f\t%.1f\t%.1f\t%llu\t%zu\t%zu\t", i, *q.from, *q.to, best_us,
                  path_length_m(g, route.path), route.cost, static_cast<unsigned long long>(route.steps),
                  route.path.size(), uturns.size());
      print_osm_ids(out, g, uturns);
      std::fputc('\t', out);
      print_osm_ids(out, g, route.path);
      std::fputc('\n', out);
    } else {
      std::fprintf(out, "%zu\t%u\t%u\t%s\t%.3f\t-\t-\t-\t-\t-\t-\t-\n", i, *q.from, *q.to, status_name(*result), best_us);
    }
  }
  return 0;
}

// ---- Drivable ways and their barriers, read straight from the OSM file ----
//
// Kept apart from the importer on purpose: compare.py checks the importer's graph against this.

// The road classes a car graph keeps.
constexpr std::string_view kDrivableHighways[] = {
    "motorway",       "motorway_link", "trunk",         "trunk_link",    "primary",
    "primary_link",   "secondary",     "secondary_link", "tertiary",     "tertiary_link",
    "unclassified",   "residential",   "service",        "living_street"};

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view tag_value(const osmium::TagList& tags, const char* key) {
  const char* v = tags.get_value_by_key(key);
  return v ? std::string_view(v) : std::string_view();
}

// The directions a car may take a way in, from oneway=* (yes/true/1, -1/reverse, reversible closes
// it, no/false/0/alternating opens both); without a known value, one-way forward where implied
// (highway=motorway, junction=roundabout or circular), else both.
const char* way_directions(const osmium::TagList& tags, std::string_view highway) {
  const std::string_view junction = tag_value(tags, "junction");
  const bool implied = highway == "motorway" || junction == "roundabout" || junction == "circular";
  const char* raw = tags.get_value_by_key("oneway");
  if (raw != nullptr) {
    const std::string_view v = trim_blanks(raw);
    if (v == "yes" || v == "true" || v == "1") return "forward";
    if (v == "-1" || v == "reverse") return "backward";
    if (v == "reversible") return "none";
    if (v == "no" || v == "false" || v == "0" || v == "alternating") return "both";
  }
  return implied ? "forward" : "both";
}

// A tag value as one output field: "-" when missing, tabs and line breaks as spaces.
std::string field(std::string_view v) {
  if (v.empty()) return "-";
  std::string s(v);
  for (char& c : s)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  return s;
}

class DrivableWays : public osmium::handler::Handler {
 public:
  DrivableWays(std::FILE* out, std::unordered_set<int64_t>& nodes) : out_(out), nodes_(nodes) {}

  void way(const osmium::Way& way) {
    const osmium::TagList& tags = way.tags();
    const std::string_view highway = tag_value(tags, "highway");
    if (std::find(std::begin(kDrivableHighways), std::end(kDrivableHighways), highway) ==
            std::end(kDrivableHighways) ||
        tag_value(tags, "area") == "yes")
      return;
    std::fprintf(out_, "way\t%lld\t%s\t", static_cast<long long>(way.id()), way_directions(tags, highway));
    bool first = true;
    for (const osmium::NodeRef& ref : way.nodes()) {
      std::fprintf(out_, first ? "%lld" : ",%lld", static_cast<long long>(ref.ref()));
      first = false;
      nodes_.insert(ref.ref());
    }
    std::fputc('\n', out_);
  }

 private:
  std::FILE* out_;
  std::unordered_set<int64_t>& nodes_;
};

class WayBarriers : public osmium::handler::Handler {
 public:
  WayBarriers(std::FILE* out, const std::unordered_set<int64_t>& nodes) : out_(out), nodes_(nodes) {}

  void node(const osmium::Node& node) {
    const osmium::TagList& tags = node.tags();
    const char* barrier = tags.get_value_by_key("barrier");
    if (barrier == nullptr || !nodes_.contains(node.id())) return;
    std::fprintf(out_, "barrier\t%lld", static_cast<long long>(node.id()));
    for (const char* key : {"barrier", "motorcar", "motor_vehicle", "vehicle", "access"})
      std::fprintf(out_, "\t%s", field(tag_value(tags, key)).c_str());
    std::fputc('\n', out_);
  }

 private:
  std::FILE* out_;
  const std::unordered_set<int64_t>& nodes_;
};

template <class Handler>
bool read_osm_pass(const std::string& path, osmium::osm_entity_bits::type entities, Handler& handler) {
  try {
    osmium::io::Reader reader(osmium::io::File(path), entities, osmium::io::read_meta::no);
    osmium::apply(reader, handler);
    reader.close();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "route-timing: cannot read OSM file %s: %s\n", path.c_str(), e.what());
    return false;
  }
  return true;
}

// Two passes, ways first, so the barriers come out whatever order the file keeps.
int dump_roads(std::FILE* out, const std::string& osm_path) {
  std::unordered_set<int64_t> way_nodes;
  std::fprintf(out, "# drivable ways of %s: way ID DIRECTIONS NODE,NODE,...; then their barrier nodes: "
                    "barrier ID BARRIER MOTORCAR MOTOR_VEHICLE VEHICLE ACCESS\n", osm_path.c_str());
  DrivableWays ways(out, way_nodes);
  if (!read_osm_pass(osm_path, osmium::osm_entity_bits::way, ways)) return 1;
  WayBarriers barriers(out, way_nodes);
  if (!read_osm_pass(osm_path, osmium::osm_entity_bits::node, barriers)) return 1;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Times the direct route search on a road graph file."};
  app.require_subcommand(1);

  std::string graph_path, pairs_path, output_path = "-";
  size_t count = 200;
  uint64_t seed = 1;
  double min_separation_m = 1000.0;
  int repeat = 1;

  CLI::App* pairs_cmd = app.add_subcommand("pairs", "draw seeded origin-destination pairs of main-network nodes");
  pairs_cmd->add_option("graph", graph_path, "road graph file")->required();
  pairs_cmd->add_option("--count", count, "number of pairs")->capture_default_str();
  pairs_cmd->add_option("--seed", seed, "generator seed")->capture_default_str();
  pairs_cmd->add_option("--min-separation-m", min_separation_m, "least great-circle distance of a pair (m)")
      ->capture_default_str();
  pairs_cmd->add_option("-o,--output", output_path, "pair file to write (- for standard output)");

  CLI::App* time_cmd = app.add_subcommand("time", "time the direct search for every pair of a pair file");
  time_cmd->add_option("graph", graph_path, "road graph file")->required();
  time_cmd->add_option("pairs", pairs_path, "pair file: \"lat1 lon1 lat2 lon2\" per line, # comments")->required();
  time_cmd->add_option("--repeat", repeat, "runs per pair; the fastest counts")
      ->capture_default_str()
      ->check(CLI::Range(1, 1000));
  time_cmd->add_option("-o,--output", output_path, "result file to write (- for standard output)");

  std::string osm_path;
  CLI::App* roads_cmd =
      app.add_subcommand("roads", "dump the drivable ways and their barrier nodes of an OpenStreetMap file");
  roads_cmd->add_option("osm_file", osm_path, "OpenStreetMap file (.osm.pbf, .osm, ...)")->required();
  roads_cmd->add_option("-o,--output", output_path, "file to write (- for standard output)");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int status = app.exit(e);
    return status == 0 ? 0 : 2;
  }
  setenv("SPDLOG_LEVEL", "warn", /*overwrite=*/0);
  zephrun_routing::log::configure_from_env();

  std::FILE* out = output_path == "-" ? stdout : std::fopen(output_path.c_str(), "w");
  if (out == nullptr) {
    std::fprintf(stderr, "route-timing: cannot write %s\n", output_path.c_str());
    return 1;
  }
  const int status = pairs_cmd->parsed()   ? draw_pairs(out, graph_path, count, seed, min_separation_m)
                     : roads_cmd->parsed() ? dump_roads(out, osm_path)
                                           : time_pairs(out, graph_path, pairs_path, repeat);
  if (out != stdout && std::fclose(out) != 0 && status == 0) {
    std::fprintf(stderr, "route-timing: cannot write %s\n", output_path.c_str());
    return 1;
  }
  return status;
}

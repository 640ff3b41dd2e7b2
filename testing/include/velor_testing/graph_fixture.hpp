#pragma once
// Graphs for tests and benchmarks: generated networks, temporary files, and opening a written
// graph (the file goes to a temporary path, is opened and removed again; the mapping outlives the
// path).

#include <cstdint>
#include <string>
#include <vector>

#include "zephrun_routing/graph.hpp"
#include "zephrun_routing/graph_writer.hpp"

namespace velor_testing {

using zephrun_routing::graph::EdgeDef;
using zephrun_routing::graph::GraphDef;
using zephrun_routing::graph::GraphFile;
using zephrun_routing::graph::GridDef;
using zephrun_routing::graph::NodeDef;
using zephrun_routing::graph::kCountryDE;
using zephrun_routing::graph::kResidential;

// A file in the temporary directory, removed when this goes out of scope.
class TempFile {
 public:
  explicit TempFile(const std::vector<uint8_t>& bytes);
  explicit TempFile(const GraphFile& file) : TempFile(file.bytes) {}
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// ---- Convenience networks -------------------------------------------------------------------

// A rows × cols lattice of nodes `spacing_deg` apart, neighbours joined both ways, lengths the
// great-circle distance. Node (r, c) has index r·cols + c and OSM id first_osm_id + index.
// Edges come node by node, so their order in GraphDef::edges is their file order.
struct GridNetworkOptions {
  uint32_t rows = 10;
  uint32_t cols = 10;
  double origin_lat = 48.0;
  double origin_lon = 11.0;
  double spacing_deg = 0.001;
  double jitter_fraction = 0.0;  // random offset of each node, as a fraction of the spacing
  uint32_t version = 7;
  float cell_size_deg = 0.01f;
  int64_t first_osm_id = 1000;
  uint64_t seed = 1;
  double oneway_fraction = 0.0;  // share of links that keep only one (random) direction
  double toll_fraction = 0.0;
  bool random_access = false;        // access classes 0..7 at random (else 0)
  bool random_road_classes = false;  // codes 0..13 at random with a fitting maxspeed (else residential, 50)
  bool random_elevation = false;     // elevations 0..1000 m at random per node
  uint8_t country = kCountryDE;
  uint32_t random_restriction_pairs = 0;    // (in-edge, out-edge) pairs at random nodes
  uint32_t random_restriction_triples = 0;  // (from, via, to) OSM id triples at random nodes
};
GraphDef grid_network(const GridNetworkOptions& options);

// n nodes on a line eastwards from (lat, lon), `spacing_deg` apart, consecutive nodes joined
// (both ways unless one_way). OSM id = 1000 + index.
GraphDef line_graph(uint32_t n, double spacing_deg = 0.001, bool one_way = false, uint32_t version = 7,
                     double lat = 48.0, double lon = 11.0);
// The same, closed into a ring (node n - 1 joined to node 0) on a circle of `radius_deg`.
GraphDef ring_graph(uint32_t n, double radius_deg = 0.01, bool one_way = true, uint32_t version = 7,
                     double lat = 48.0, double lon = 11.0);


inline zephrun_routing::Result<zephrun_routing::graph::MappedGraph> open_graph(const GraphFile& file) {
  TempFile temp(file);
  return zephrun_routing::graph::MappedGraph::open(temp.path());
}

inline zephrun_routing::Result<zephrun_routing::graph::MappedGraph> open_graph(const GraphDef& def) {
  return open_graph(zephrun_routing::graph::build_graph(def));
}

}  // namespace velor_testing

#pragma once
// Opening a written graph file in a test: the file goes to a temporary path, is opened and removed
// again (the mapping outlives the path).

#include "velor_testing/graph_writer.hpp"
#include "zephrun_routing/graph.hpp"

namespace velor_testing {

inline zephrun_routing::Result<zephrun_routing::graph::MappedGraph> open_graph(const GraphFile& file) {
  TempFile temp(file);
  return zephrun_routing::graph::MappedGraph::open(temp.path());
}

inline zephrun_routing::Result<zephrun_routing::graph::MappedGraph> open_graph(const GraphDef& def) {
  return open_graph(build_graph(def));
}

}  // namespace velor_testing

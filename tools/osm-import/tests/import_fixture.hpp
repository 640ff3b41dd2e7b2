#pragma once
// Shared by the importer's tests: a scratch folder, and lookups by OSM id in an opened graph.

#include "velor_testing/scratch.hpp"
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "zephrun_routing/graph.hpp"

namespace osm_import::testing {

inline std::string test_data(const std::string& name) { return std::string(OSM_IMPORT_TEST_DATA) + "/" + name; }

using velor_testing::ScratchDir;

// Node and edge lookups by OSM id. The nodes a cut barrier is split into share its id.
class ById {
 public:
  explicit ById(const zephrun_routing::graph::MappedGraph& g) : g_(g) {
    for (uint32_t v = 0; v < g.node_count(); ++v) node_[g.node_osm_id(v)].push_back(v);
  }
  // The node with the id (of several, the first).
  std::optional<uint32_t> node(int64_t osm_id) const {
    auto it = node_.find(osm_id);
    if (it == node_.end()) return std::nullopt;
    return it->second.front();
  }
  // Every node with the id, ascending.
  std::vector<uint32_t> nodes(int64_t osm_id) const {
    auto it = node_.find(osm_id);
    return it == node_.end() ? std::vector<uint32_t>{} : it->second;
  }
  // The first edge from a node with one OSM id to a node with another.
  std::optional<uint32_t> edge(int64_t from, int64_t to) const {
    const std::vector<uint32_t> targets = nodes(to);
    for (const uint32_t u : nodes(from)) {
      const auto range = g_.out_edge_range(u);
      for (uint32_t e = range.begin; e < range.end; ++e) {
        if (std::find(targets.begin(), targets.end(), g_.edge(e).target) != targets.end()) return e;
      }
    }
    return std::nullopt;
  }

 private:
  const zephrun_routing::graph::MappedGraph& g_;
  std::unordered_map<int64_t, std::vector<uint32_t>> node_;
};

}  // namespace osm_import::testing

#pragma once
// Shared by the importer's tests: a scratch folder, and lookups by OSM id in an opened graph.

#include "velor_testing/scratch.hpp"
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>

#include "zephrun_routing/graph.hpp"

namespace osm_import::testing {

inline std::string test_data(const std::string& name) { return std::string(OSM_IMPORT_TEST_DATA) + "/" + name; }

using velor_testing::ScratchDir;

// Node and edge lookups by OSM id.
class ById {
 public:
  explicit ById(const zephrun_routing::graph::MappedGraph& g) : g_(g) {
    for (uint32_t v = 0; v < g.node_count(); ++v) node_.emplace(g.node_osm_id(v), v);
  }
  std::optional<uint32_t> node(int64_t osm_id) const {
    auto it = node_.find(osm_id);
    if (it == node_.end()) return std::nullopt;
    return it->second;
  }
  // The first edge from one OSM node to another.
  std::optional<uint32_t> edge(int64_t from, int64_t to) const {
    auto u = node(from), v = node(to);
    if (!u || !v) return std::nullopt;
    const auto range = g_.out_edge_range(*u);
    for (uint32_t e = range.begin; e < range.end; ++e) {
      if (g_.edge(e).target == *v) return e;
    }
    return std::nullopt;
  }

 private:
  const zephrun_routing::graph::MappedGraph& g_;
  std::unordered_map<int64_t, uint32_t> node_;
};

}  // namespace osm_import::testing

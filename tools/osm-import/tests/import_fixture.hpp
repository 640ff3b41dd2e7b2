#pragma once
// Shared by the importer's tests: a scratch folder, and lookups by OSM id in an opened graph.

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

// A fresh folder in the temporary directory, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "osm_import_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  size_t entry_count() const {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(path_)) ++n;
    return n;
  }

 private:
  std::filesystem::path path_;
};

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

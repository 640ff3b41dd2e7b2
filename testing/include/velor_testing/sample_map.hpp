#pragma once
// The bundled sample map (an OpenStreetMap extract) as a road graph, a spine overlay and a charger
// file, made with the project's own tools (osm-import, spine-overlay-build) in a scratch folder
// that lives until the test program ends. Each distinct set of tool options is built once per
// program.
//
// A test target gets the tool and map paths with velor_use_sample_map(<target>) in CMake; the
// program then calls sample_map_files() with the options it needs.

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>
#include <string>
#include <utility>

#include "velor_testing/scratch.hpp"
#include "zephrun_routing/error.hpp"

namespace velor_testing {

struct SampleMapOptions {
  std::string import_options = "--country LI";  // extra osm-import options
  std::string overlay_options;                  // extra spine-overlay-build options
  bool chargers = false;                        // also write a charger file with synthetic chargers at fuel stations

  auto key() const { return std::make_tuple(import_options, overlay_options, chargers); }
};

struct SampleMapFiles {
  std::string graph;
  std::string overlay;
  std::optional<std::string> chargers;
};

// Whether this program was built with the tools and the map (velor_use_sample_map).
inline bool sample_map_available() {
#if defined(VELOR_SAMPLE_MAP) && defined(VELOR_OSM_IMPORT) && defined(VELOR_OVERLAY_BUILD)
  return true;
#else
  return false;
#endif
}

inline zephrun_routing::Result<SampleMapFiles> sample_map_files(const SampleMapOptions& options) {
#if defined(VELOR_SAMPLE_MAP) && defined(VELOR_OSM_IMPORT) && defined(VELOR_OVERLAY_BUILD)
  using Key = decltype(options.key());
  static std::mutex mutex;
  static ScratchDir dir;  // removed when the program ends
  static std::map<Key, zephrun_routing::Result<SampleMapFiles>> built;
  const std::lock_guard lock(mutex);
  if (const auto it = built.find(options.key()); it != built.end()) return it->second;

  const std::string stem = dir.file("map" + std::to_string(built.size()));
  auto make = [&]() -> zephrun_routing::Result<SampleMapFiles> {
    SampleMapFiles files{stem + ".graph", stem + ".spine", std::nullopt};
    std::string import = std::string(VELOR_OSM_IMPORT) + " -q " + options.import_options + " " + VELOR_SAMPLE_MAP +
                         " -o " + files.graph;
    if (options.chargers) {
      files.chargers = stem + ".chargers.json";
      import += " --synthetic-chargers-at-fuel --chargers " + *files.chargers;
    }
    if (const CommandRun r = run_command(import); r.status != 0) {
      return zephrun_routing::Error("osm-import failed: " + r.output);
    }
    const std::string build = std::string(VELOR_OVERLAY_BUILD) + " -q " + options.overlay_options + " " +
                              files.graph + " -o " + files.overlay;
    if (const CommandRun r = run_command(build); r.status != 0) {
      return zephrun_routing::Error("spine-overlay-build failed: " + r.output);
    }
    return files;
  };
  return built.emplace(options.key(), make()).first->second;
#else
  (void)options;
  return zephrun_routing::Error("built without osm-import, spine-overlay-build and the sample map");
#endif
}

}  // namespace velor_testing

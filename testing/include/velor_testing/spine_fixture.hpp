#pragma once
// A spine routing context from a small graph and overlay drawn in a test: both are written to
// temporary files, loaded (without chargers) and the files removed again (the mappings outlive
// the paths). For the service's tests: the includer links velor_router.

#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "spine_overlay/overlay_writer.hpp"
#include "spine_overlay/spine_route.hpp"
#include "velor_router/spine.hpp"
#include "velor_testing/graph_fixture.hpp"
#include "velor_testing/sample_map.hpp"
#include "zephrun_routing/error.hpp"
#include "zephrun_routing/graph_writer.hpp"

namespace velor_testing {

// The overlay gets the graph's node and edge counts.
inline zephrun_routing::Result<velor_router::spine::SpineRoutingContext> load_spine_context(
    const zephrun_routing::graph::GraphDef& graph, spine_overlay::overlay::OverlayDef overlay) {
  const zephrun_routing::graph::GraphFile file = zephrun_routing::graph::build_graph(graph);
  TempFile graph_file(file);
  overlay.node_count = file.node_count;
  overlay.edge_count = file.edge_count;
  TempFile overlay_file(spine_overlay::overlay::build_overlay(overlay).bytes);
  return velor_router::spine::SpineRoutingContext::load_with_chargers(graph_file.path(), overlay_file.path(),
                                                                      std::nullopt);
}

inline zephrun_routing::Result<velor_router::spine::SpineRoutingContext> load_spine_context(
    const zephrun_routing::graph::GraphDef& graph, std::vector<spine_overlay::overlay::OverlayClusterDef> clusters) {
  spine_overlay::overlay::OverlayDef overlay;
  overlay.clusters = std::move(clusters);
  return load_spine_context(graph, std::move(overlay));
}

// The bundled sample map built with `options` (sample_map_files), loaded as a spine routing
// context with its charger file when it has one.
inline zephrun_routing::Result<velor_router::spine::SpineRoutingContext> load_sample_map_context(
    const SampleMapOptions& options) {
  auto files = sample_map_files(options);
  if (!files) return std::move(files).error();
  return velor_router::spine::SpineRoutingContext::load_with_chargers(files->graph, files->overlay, files->chargers);
}

// The sample map with its synthetic chargers as a routing context, loaded once per test program
// and shared by the suites that route on it. Loop removal is switched on first
// (VELOR_DISABLE_LOOP_REMOVAL unset), so route shapes do not depend on a developer's setting. The
// error is the reason the map could not be made. Call it only where sample_map_available().
inline const zephrun_routing::Result<std::shared_ptr<const velor_router::spine::SpineRoutingContext>>&
sample_map_with_chargers() {
  using Context = velor_router::spine::SpineRoutingContext;
  static const auto loaded = []() -> zephrun_routing::Result<std::shared_ptr<const Context>> {
    ::unsetenv(spine_overlay::kDisableLoopRemovalEnv);
    SampleMapOptions options;
    options.chargers = true;
    auto context = load_sample_map_context(options);
    if (!context) return std::move(context).error();
    return std::make_shared<const Context>(std::move(context).value());
  }();
  return loaded;
}

}  // namespace velor_testing

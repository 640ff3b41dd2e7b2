// spine-overlay-build: builds the spine overlay file of a road graph. Exit status 0 on success,
// 1 when the build or the write fails, 2 on a usage error.

#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdio>
#include <string>

#include <fmt/core.h>

#include "spine_overlay/build/build.hpp"
#include "spine_overlay/overlay_writer.hpp"
#include "zephrun_routing/graph.hpp"
#include "zephrun_routing/log.hpp"

namespace {

// Prints the error's full report to stderr and returns exit status 1; open, build and write
// failures all end here.
int fail(const zephrun_routing::Error& error) {
  fmt::print(stderr, "{}", error.report());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  namespace build = spine_overlay::build;
  build::BuildOptions options;
  std::string graph_path;
  std::string output;
  bool quiet = false;

  CLI::App app{"Builds the spine overlay file of a road graph."};
  app.add_option("graph", graph_path, "road graph file")->required();
  app.add_option("-o,--output", output, "spine overlay file to write (for example spine_overlay_v1.bin)")->required();
  // A cell size outside the build's allowed range is rejected during parsing and so ends with
  // status 2.
  app.add_option("--cell-size", options.cell_size_deg, "cluster grid cell size in degrees")
      ->capture_default_str()
      ->check(CLI::Range(build::kMinCellSizeDeg, build::kMaxCellSizeDeg));
  bool major_road_skeleton = false;
  app.add_flag("--major-road-skeleton", major_road_skeleton,
               "skeleton of the nodes on major roads only (default: every main-component node)");
  app.add_option("--threads", options.threads, "worker threads (0: one per hardware thread)")
      ->capture_default_str()
      ->check(CLI::Range(0u, 1024u));
  app.add_option("--max-steps", options.max_steps, "step budget of one corridor's route search")
      ->capture_default_str();
  app.add_flag("-q,--quiet", quiet, "warnings and errors only: no progress lines, no INFO log lines");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // app.exit prints the help or error text and returns 0 for --help; every other parse failure
    // is mapped to status 2.
    const int status = app.exit(e);
    return status == 0 ? 0 : 2;
  }
  if (major_road_skeleton) options.skeleton = build::SkeletonRule::kMajorRoads;
  // Quiet lowers logging to warnings and errors and leaves options.progress unset, so the build
  // prints no progress lines.
  if (quiet) zephrun_routing::log::set_minimum_level(spdlog::level::warn);
  if (!quiet) options.progress = [](std::string_view line) { fmt::print(stderr, "{}\n", line); };

  // Timing starts before the graph is opened, so the reported seconds cover the open, the build
  // and the write.
  const auto started = std::chrono::steady_clock::now();
  auto graph = zephrun_routing::graph::MappedGraph::open(graph_path);
  // The context names the failing step and the path; the CLI test looks for this wording after
  // "Error: ".
  if (!graph) return fail(std::move(graph).error().context(fmt::format("open graph {}", graph_path)));

  auto built = build::build_spine_overlay(*graph, options);
  if (!built) return fail(std::move(built).error().context(fmt::format("build spine overlay of {}", graph_path)));
  // Write errors pass through with no added context; the writer's own message names the output
  // path.
  if (auto written = spine_overlay::overlay::write_overlay_file(built->def, output); !written) {
    return fail(std::move(written).error());
  }
  // Quiet also drops this summary, so a successful quiet run writes nothing at all.
  if (!quiet) {
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    fmt::print(stderr, "spine-overlay-build: wrote {} ({} clusters, {} corridors) in {:.1f} s\n", output,
               built->stats.clusters, built->stats.corridors, took.count());
  }
  return 0;
}

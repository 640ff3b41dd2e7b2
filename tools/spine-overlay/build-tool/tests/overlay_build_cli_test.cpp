// The spine-overlay-build command: exit statuses, messages, and the file it writes.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

#include "overlay_build_fixture.hpp"
#include "spine_overlay/overlay.hpp"

namespace spine_overlay::build {
namespace {

using namespace overlay_build_testing;

using velor_testing::CommandRun;

// Appends the arguments to the built command's path and runs it, capturing the exit status and the
// output.
CommandRun run(const std::string& args) { return velor_testing::run_command(std::string(OVERLAY_BUILD_COMMAND) + " " + args); }

// Writes a 12 x 12 grid road graph into the scratch directory and returns its path; every test
// here builds from it.
std::string grid_graph(const ScratchDir& dir) {
  velor_testing::GridNetworkOptions o;
  o.rows = 12;
  o.cols = 12;
  o.origin_lat = 48.0005;
  o.origin_lon = 11.0005;
  const std::string path = dir.file("grid.graph");
  EXPECT_TRUE(zephrun_routing::graph::write_graph_file(velor_testing::grid_network(o), path));
  return path;
}

TEST(OverlayBuildCommand, BuildsAndReports) {
  ScratchDir dir;
  const std::string graph_path = grid_graph(dir);
  // Two threads send the build through its parallel path.
  const CommandRun r = run(graph_path + " -o " + dir.file("grid.spine") + " --cell-size 0.004 --threads 2");
  ASSERT_EQ(r.status, 0) << r.output;
  // The build's own report: 144 skeleton nodes is every node of the 12 x 12 grid, the default
  // skeleton rule.
  EXPECT_NE(r.output.find("spine-overlay-build: 9 clusters of 0.004 degrees, 144 skeleton nodes"), std::string::npos)
      << r.output;
  // main's closing summary line, checked up to the cluster count.
  EXPECT_NE(r.output.find("spine-overlay-build: wrote " + dir.file("grid.spine") + " (9 clusters, "),
            std::string::npos)
      << r.output;

  auto graph = zephrun_routing::graph::MappedGraph::open(graph_path);
  ASSERT_TRUE(graph);
  // The written file must load as an overlay of the same graph, not just exist.
  const auto overlay = overlay::SpineOverlay::open(dir.file("grid.spine"), *graph);
  ASSERT_TRUE(overlay) << overlay.error().alternate();
  EXPECT_EQ(overlay->cluster_count(), 9u);
  EXPECT_EQ(dir.entries().size(), 2u);  // graph and overlay, no temporary file left
}

TEST(OverlayBuildCommand, QuietWritesNothing) {
  ScratchDir dir;
  const std::string graph_path = grid_graph(dir);
  // Without -q the graph's INFO log lines come too; -q leaves warnings and errors only, whatever
  // the log filter allows.
  const CommandRun loud = velor_testing::run_command(std::string("NO_COLOR=1 ") + OVERLAY_BUILD_COMMAND + " " +
                                                     graph_path + " -o " + dir.file("grid.spine"));
  EXPECT_NE(loud.output.find(" INFO zephrun_routing::graph: "), std::string::npos) << loud.output;
  // Runs once with no extra environment and once with SPDLOG_LEVEL=debug, so -q must override the
  // environment's log filter.
  for (const std::string env : {"", "SPDLOG_LEVEL=debug "}) {
    const CommandRun r = velor_testing::run_command(env + OVERLAY_BUILD_COMMAND + " " + graph_path + " -o " +
                                                    dir.file("grid.spine") + " -q");
    EXPECT_EQ(r.status, 0) << r.output;
    // Empty output also means no progress lines and no closing summary.
    EXPECT_EQ(r.output, "") << env;
  }
}

TEST(OverlayBuildCommand, UsageErrorsEndWithStatusTwo) {
  ScratchDir dir;
  const std::string graph_path = grid_graph(dir);
  // In turn: no arguments, no -o, a cell size below and one above the allowed range, a non-numeric
  // thread count, and an unknown option.
  for (const std::string& args : {std::string(""), graph_path, graph_path + " -o x --cell-size 0",
                                 graph_path + " -o x --cell-size 6", graph_path + " -o x --threads many",
                                 graph_path + " -o x --no-such-option"}) {
    const CommandRun r = run(args);
    EXPECT_EQ(r.status, 2) << args << "\n" << r.output;
  }
  // --help also ends parsing with an exception, but app.exit returns 0 for it, so main exits with
  // 0.
  EXPECT_EQ(run("--help").status, 0);
}

TEST(OverlayBuildCommand, FailuresEndWithStatusOneAndNoFile) {
  ScratchDir dir;
  // A graph path that does not exist fails with status 1, and the message carries main's "open
  // graph" context.
  const CommandRun missing = run(dir.file("none.graph") + " -o " + dir.file("out.spine"));
  EXPECT_EQ(missing.status, 1) << missing.output;
  EXPECT_NE(missing.output.find("Error: open graph " + dir.file("none.graph")), std::string::npos) << missing.output;

  // -q keeps progress lines out of the output, leaving only the error.
  const CommandRun unwritable = run(grid_graph(dir) + " -o " + dir.file("no/such/folder.spine") + " -q");
  EXPECT_EQ(unwritable.status, 1) << unwritable.output;
  EXPECT_NE(unwritable.output.find("Error: cannot create " + dir.file("no/such/folder.spine")), std::string::npos)
      << unwritable.output;
  // Neither failure leaves an output file or a temporary file behind.
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"grid.graph"}));
}

}  // namespace
}  // namespace spine_overlay::build

// The osm-import command: exit statuses, error messages and never a half-written output.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "import_fixture.hpp"
#include "osm_import/import.hpp"
#include "zephrun_routing/file_write.hpp"
#include "zephrun_routing/graph.hpp"

namespace osm_import {
namespace {

using testing::ScratchDir;
using testing::test_data;

using velor_testing::CommandRun;

// Prefixes the arguments with the command under test and one space, and returns the exit status
// and the captured output that every test below checks.
CommandRun run(const std::string& args) { return velor_testing::run_command(std::string(OSM_IMPORT_COMMAND) + " " + args); }

// The temporary stream is binary, so the text is written byte for byte, and it is closed at the
// end of the statement, so the file is complete before the next line reads it.
void write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
// Reads the whole file as bytes; a missing file gives an empty string, because the failed stream
// makes the iterator start at its end.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// One import with chargers, synthetic fuel-station chargers, a country and a cell size must exit
// 0, print both summary lines and leave a graph that opens with the requested cell size.
TEST(OsmImportCommand, ImportsAndReports) {
  ScratchDir dir;
  const CommandRun r = run(test_data("tags-and-restrictions.osm") + " -o " + dir.file("g") + " --chargers " +
                    dir.file("c.json") + " --synthetic-chargers-at-fuel --country LI --cell-size 0.005");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("osm-import: 55 nodes (5 in the main component), 70 edges"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("network: 55 nodes (of 65 way nodes)"), std::string::npos) << r.output;
  auto g = zephrun_routing::graph::MappedGraph::open(dir.file("g"));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->cell_size_deg(), 0.005f);
  EXPECT_EQ(dir.entry_count(), 2u);  // graph and charger file, no temporary left behind
}

// Each case runs the same map with different simplification options. The empty options and the
// explicit "--simplify --keep-turns" give the same 55 nodes, which shows both are on by default.
// "--no-simplify" keeps all 65 way nodes.
TEST(OsmImportCommand, SimplificationIsOnByDefaultAndSetByOptions) {
  struct Case {
    std::string options;
    std::string summary;
  };
  const Case cases[] = {
      {"", "osm-import: 55 nodes (5 in the main component), 70 edges"},
      {"--simplify --keep-turns", "osm-import: 55 nodes (5 in the main component), 70 edges"},
      {"--no-simplify", "osm-import: 65 nodes (5 in the main component), 81 edges"},
      {"--no-keep-turns", "osm-import: 49 nodes (5 in the main component), 63 edges"},
      {"--simplify-tolerance-m 40 --max-node-spacing-m 200", "osm-import: 53 nodes (5 in the main component), 68 edges"},
  };
  // Each case gets a fresh ScratchDir, so no case can see another case's output.
  for (const Case& c : cases) {
    ScratchDir dir;
    const CommandRun r = run(test_data("tags-and-restrictions.osm") + " -o " + dir.file("g") + " " + c.options);
    EXPECT_EQ(r.status, 0) << c.options << "\n" << r.output;
    EXPECT_NE(r.output.find(c.summary), std::string::npos) << c.options << "\n" << r.output;
  }
  // The help text must name both option pairs and the defaults that the cases above rely on: a
  // tolerance of 3 m and a node spacing of 100 m.
  const CommandRun help = run("--help");
  EXPECT_NE(help.output.find("--simplify,--no-simplify"), std::string::npos) << help.output;
  EXPECT_NE(help.output.find("(default: on;"), std::string::npos) << help.output;
  EXPECT_NE(help.output.find("--simplify-tolerance-m FLOAT=3"), std::string::npos) << help.output;
  EXPECT_NE(help.output.find("--max-node-spacing-m FLOAT=100"), std::string::npos) << help.output;
  EXPECT_NE(help.output.find("--keep-turns,--no-keep-turns"), std::string::npos) << help.output;
}

// Usage mistakes exit with 2, while "--help" exits with 0. "--tile 3" fails because the layout
// must be rows x columns.
TEST(OsmImportCommand, UsageErrorsExitWithTwo) {
  EXPECT_EQ(run("").status, 2);
  EXPECT_EQ(run("--help").status, 0);
  EXPECT_EQ(run(test_data("tags-and-restrictions.osm")).status, 2);  // no --output
  const CommandRun tile = run(test_data("tags-and-restrictions.osm") + " -o /tmp/unused --tile 3");
  EXPECT_EQ(tile.status, 2);
  EXPECT_NE(tile.output.find("invalid tile layout '3' (expected RxC, for example 8x10)"), std::string::npos);
}

// Every case is a failed import and must exit with 1. The message must name the file or value at
// fault, with the cause below it where there is one.
TEST(OsmImportCommand, FailedImportsExitWithOneAndNameTheFile) {
  ScratchDir dir;
  const std::string out = dir.file("g");
  struct Case {
    std::string args;
    std::string message;
  };
  const std::string missing = dir.file("missing.osm.pbf");
  const std::string garbage = dir.file("garbage.osm.pbf");
  const std::string empty = dir.file("empty.osm");
  write(garbage, "this is not a protocol buffer file at all");
  write(empty, "<?xml version='1.0' encoding='UTF-8'?>\n<osm version='0.6'></osm>\n");
  const Case cases[] = {
      {missing + " -o " + out, "Error: cannot read OSM file " + missing + "\n\nCaused by:\n    no such file"},
      {garbage + " -o " + out, "Error: cannot read OSM file " + garbage},
      {empty + " -o " + out, "Error: cannot import " + empty + "\n\nCaused by:\n    no drivable roads found"},
      {test_data("tags-and-restrictions.osm") + " -o " + out + " --country XX",
       "Error: unknown country code 'XX' (expected an upper-case two-letter code such as DE)"},
      {test_data("tags-and-restrictions.osm") + " -o " + out + " --cell-size 0",
       "Error: cell size must be above 0 and at most 10 degrees"},
      {test_data("tags-and-restrictions.osm") + " -o " + out + " --simplify-tolerance-m -1",
       "Error: simplify tolerance must be a finite number of metres, 0 or more"},
      {test_data("tags-and-restrictions.osm") + " -o " + out + " --max-node-spacing-m 0",
       "Error: maximum node spacing must be a finite number of metres above 0"},
      {test_data("tags-and-restrictions.osm") + " -o " + dir.file("no/such/folder/g"),
       "Error: cannot create " + dir.file("no/such/folder/g")},
      // A charger file that cannot be written leaves the graph unwritten too.
      {test_data("tags-and-restrictions.osm") + " -o " + out + " --chargers " + dir.file("no/such/folder/c.json"),
       "Error: cannot create " + dir.file("no/such/folder/c.json")},
      {test_data("tags-and-restrictions.osm") + " -o " + out + " --chargers " + dir.path().string(),
       "Error: cannot write " + dir.path().string() + "\n\nCaused by:\n    Is a directory (os error 21)"},
  };
  // The old graph is written once, before the loop, so every case also checks that a failing run
  // leaves the existing output byte for byte as it was.
  write(out, "previous graph");
  for (const Case& c : cases) {
    const CommandRun r = run(c.args);
    EXPECT_EQ(r.status, 1) << c.args << "\n" << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    EXPECT_EQ(slurp(out), "previous graph") << "a failed import leaves the old file alone";
  }
  EXPECT_EQ(dir.entry_count(), 3u);  // the two inputs and the old graph: no temporaries
}

// write_file_atomically must replace the old content only on success. A missing parent folder must
// fail with the path and the OS reason, and leave no temporary next to the file.
TEST(OsmImportWrite, ReplacesTheFileOnlyWhenComplete) {
  ScratchDir dir;
  const std::string path = dir.file("out.bin");
  write(path, "old");
  const std::string text = "new content";
  // The span views the string's bytes without copying them, so text must stay alive while bytes is
  // used.
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  ASSERT_TRUE(zephrun_routing::write_file_atomically(path, bytes));
  EXPECT_EQ(slurp(path), "new content");
  auto failed = zephrun_routing::write_file_atomically(dir.file("missing/out.bin"), bytes);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().alternate(),
            "cannot create " + dir.file("missing/out.bin") + ": No such file or directory (os error 2)");
  // Only out.bin remains, because the failed write targeted a folder that never existed.
  EXPECT_EQ(dir.entry_count(), 1u);
}

}  // namespace
}  // namespace osm_import

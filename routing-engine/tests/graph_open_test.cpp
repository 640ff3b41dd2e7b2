// Opening graph files: every error in its order, corrupt files, and the events of open.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <cctype>

#include "velor_testing/graph_fixture.hpp"
#include "velor_testing/log_capture.hpp"
#include "zephrun_routing/graph.hpp"
#include "zephrun_routing/log.hpp"
#include "velor_testing/damage.hpp"

namespace {

using zephrun_routing::graph::Block;
using zephrun_routing::graph::build_graph;
using zephrun_routing::graph::GraphFile;
using velor_testing::line_graph;
using velor_testing::open_graph;
using velor_testing::TempFile;
namespace header = zephrun_routing::graph::format::header;
using zephrun_routing::graph::MappedGraph;

// Nodes 0 - 1 - 2 joined both ways: edges 0→1 | 1→0, 1→2 | 2→1; first_edge 0, 1, 3; one grid cell.
GraphFile small_file(uint32_t version = 7) { return build_graph(line_graph(3, 0.001, false, version)); }

// Keeps only events carrying the graph logger's prefix, so events from other loggers cannot shift
// the exact ElementsAre comparisons below.
std::vector<std::string> graph_events(const velor_testing::LogCapture& capture) {
  std::vector<std::string> out;
  for (const std::string& e : capture.events())
    if (e.find("zephrun_routing::graph: ") != std::string::npos) out.push_back(e);
  return out;
}

// Opening a path that does not exist gives an error whose display names the path; the operating
// system's message comes back as the single cause.
TEST(GraphOpen, MissingFileNamesPathAndSystemError) {
  auto g = MappedGraph::open("/nonexistent-velor-dir/graph.bin");
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error().display(), "Failed to open graph file: /nonexistent-velor-dir/graph.bin");
  EXPECT_THAT(g.error().causes(), testing::ElementsAre("No such file or directory (os error 2)"));
}

// One way to break a file: `name` becomes the test-name suffix, `damage` edits the built file in
// place, and `message` builds the expected error text from the damaged file.
struct DamageCase {
  std::string name;
  std::function<void(GraphFile&)> damage;
  std::function<std::string(const GraphFile&)> message;
};

class GraphOpenErrors : public testing::TestWithParam<DamageCase> {};

// The expected message is built after `damage` has run, so a case can quote sizes of the file as
// damaged. Each case starts from the same three-node version-7 file.
TEST_P(GraphOpenErrors, RejectsWithMessage) {
  GraphFile file = small_file();
  GetParam().damage(file);
  const std::string expected = GetParam().message(file);
  auto g = open_graph(file);
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error().display(), expected);
}

// The text is captured by value, so the returned function still holds it after `fixed` returns.
std::function<std::string(const GraphFile&)> fixed(std::string text) {
  return [text](const GraphFile&) { return text; };
}

// The header needs 64 bytes: 0 and 63 bytes fail the size check before anything else is read. The
// magic check prints the four bytes as decimals, and versions outside 1 to 7 are refused.
INSTANTIATE_TEST_SUITE_P(
    Header, GraphOpenErrors,
    testing::Values(
        DamageCase{"Empty", [](GraphFile& f) { velor_testing::truncate(f, 0); }, fixed("Graph file too small for header (0 bytes)")},
        DamageCase{"Bytes63", [](GraphFile& f) { velor_testing::truncate(f, 63); },
                   fixed("Graph file too small for header (63 bytes)")},
        DamageCase{"Magic", [](GraphFile& f) { velor_testing::overwrite(f, 0, "ABC\xff"); },
                   fixed("Invalid magic bytes: [65, 66, 67, 255]")},
        DamageCase{"Version0", [](GraphFile& f) { velor_testing::set_u32(f, header::kVersion, 0); },
                   fixed("Unsupported graph format version: 0 (expected 1\u20137)")},
        DamageCase{"Version8", [](GraphFile& f) { velor_testing::set_u32(f, header::kVersion, 8); },
                   fixed("Unsupported graph format version: 8 (expected 1\u20137)")},
        DamageCase{"OneByteShort",
                   [](GraphFile& f) { velor_testing::truncate(f, f.base_end - 1); },
                   [](const GraphFile& f) {
                     // Cutting one byte below `base_end` fails, so `base_end` is the least size
                     // the sections listed in the header need.
                     return "Graph file truncated: " + std::to_string(f.base_end - 1) + " bytes, expected at least " +
                            std::to_string(f.base_end);
                   }},
        DamageCase{"SectionSizesPast64Bits",
                   [](GraphFile& f) {
                     // With rows, cols and node count all at 2^32-1, the section sizes overflow 64
                     // bits. The expected text shows the required size as 18446744073709551615,
                     // the largest uint64, rather than a wrapped small value that the file could
                     // satisfy.
                     velor_testing::set_u32(f, header::kRows, 0xffffffff);
                     velor_testing::set_u32(f, header::kCols, 0xffffffff);
                     velor_testing::set_u32(f, header::kNodeCount, 0xffffffff);
                   },
                   [](const GraphFile& f) {
                     // Only header fields change, so the reported size is the file's unchanged
                     // length.
                     return "Graph file truncated: " + std::to_string(f.bytes.size()) +
                            " bytes, expected at least 18446744073709551615";
                   }}),
    [](const auto& info) { return info.param.name; });

// Each case writes one bad value into `small_file`'s sections, whose first_edge values are 0, 1, 3
// with 4 edges. Node 1's first_edge becomes 5, past 4 edges. Node 2's becomes 0, below node 1's 1.
// Edge 3's target becomes 3, equal to the node count. The second grid offset becomes 4, past 3
// nodes. Grid node entry 1 becomes 7. The NaN origin is printed with the other origin coordinate,
// 11, still in place.
INSTANTIATE_TEST_SUITE_P(
    Corrupt, GraphOpenErrors,
    testing::Values(
        DamageCase{"FirstEdgePastEdgeCount", [](GraphFile& f) { velor_testing::set_u32(f, f.node_offset(1) + 8, 5); },
                   fixed("Graph file corrupt: first_edge of node 1 is 5, past the edge count 4")},
        DamageCase{"FirstEdgeDecreasing", [](GraphFile& f) { velor_testing::set_u32(f, f.node_offset(2) + 8, 0); },
                   fixed("Graph file corrupt: first_edge of node 2 is 0, below the previous node's 1")},
        DamageCase{"EdgeTargetPastNodes", [](GraphFile& f) { velor_testing::set_u32(f, f.edge_offset(3), 3); },
                   fixed("Graph file corrupt: edge 3 ends at node 3, past the node count 3")},
        DamageCase{"GridOffsetPastNodes", [](GraphFile& f) { velor_testing::set_u32(f, f.grid_offsets_offset + 4, 4); },
                   fixed("Graph file corrupt: grid cell offset 1 is 4, past the node count 3")},
        DamageCase{"GridOffsetsDecreasing",
                   [](GraphFile& f) {
                     // Offsets 3 then 2 both stay within the node count, so only the ordering
                     // check fires, and it reports index 1.
                     velor_testing::set_u32(f, f.grid_offsets_offset, 3);
                     velor_testing::set_u32(f, f.grid_offsets_offset + 4, 2);
                   },
                   fixed("Graph file corrupt: grid cell offset 1 is 2, below the previous 3")},
        DamageCase{"GridEntryPastNodes", [](GraphFile& f) { velor_testing::set_u32(f, f.grid_nodes_offset + 4, 7); },
                   fixed("Graph file corrupt: grid node list entry 1 is 7, past the node count 3")},
        DamageCase{"CellSizeNaN",
                   [](GraphFile& f) { velor_testing::set_f32(f, header::kCellSize, std::numeric_limits<float>::quiet_NaN()); },
                   fixed("Graph file corrupt: grid cell size nan is not a positive finite number of degrees")},
        DamageCase{"CellSizeZero", [](GraphFile& f) { velor_testing::set_f32(f, header::kCellSize, 0.0f); },
                   fixed("Graph file corrupt: grid cell size 0 is not a positive finite number of degrees")},
        DamageCase{"CellSizeNegative", [](GraphFile& f) { velor_testing::set_f32(f, header::kCellSize, -0.5f); },
                   fixed("Graph file corrupt: grid cell size -0.5 is not a positive finite number of degrees")},
        DamageCase{"CellSizeInfinite",
                   [](GraphFile& f) { velor_testing::set_f32(f, header::kCellSize, std::numeric_limits<float>::infinity()); },
                   fixed("Graph file corrupt: grid cell size inf is not a positive finite number of degrees")},
        DamageCase{"OriginNaN",
                   [](GraphFile& f) { velor_testing::set_f32(f, header::kOriginLat, std::numeric_limits<float>::quiet_NaN()); },
                   fixed("Graph file corrupt: grid origin (nan, 11) is not finite")}),
    [](const auto& info) { return info.param.name; });

// Each bad value sits at index 1 behind a valid 7000, so the message must name entry 1. A fresh
// graph is built for every case.
TEST(GraphOpen, RejectsLongLengthsThatAreNoLengths) {
  const struct {
    float bad;
    const char* message;
  } cases[] = {
      {-1.0f, "Graph file corrupt: long-length table entry 1 is -1, not a length in metres"},
      {std::numeric_limits<float>::quiet_NaN(), "Graph file corrupt: long-length table entry 1 is nan, not a length in metres"},
      {std::numeric_limits<float>::infinity(), "Graph file corrupt: long-length table entry 1 is inf, not a length in metres"},
  };
  for (const auto& c : cases) {
    auto def = line_graph(3);
    def.long_lengths = {7000.0f, c.bad};
    auto g = open_graph(build_graph(def));
    ASSERT_FALSE(g.ok());
    EXPECT_EQ(g.error().display(), c.message);
  }
  // Zero counts as a length, so only negative and non-finite entries are refused.
  auto def = line_graph(3);
  def.long_lengths = {0.0f, 7000.0f};
  EXPECT_TRUE(open_graph(build_graph(def)).ok());
}

// An empty version-2 graph with no grid still holds one grid cell offset after the header.
TEST(GraphOpen, HeaderOnlyFileMissesItsGridCellOffset) {
  // N = E = L = 0 and no grid cells: the one grid cell offset is still required.
  zephrun_routing::graph::GraphDef def;
  def.version = 2;
  GraphFile file = build_graph(def);
  // 68 bytes is the 64-byte header plus one 4-byte cell offset.
  ASSERT_EQ(file.bytes.size(), 68u);
  // At 64 bytes the header is whole, so the header-size check passes and the section-size check
  // reports the missing 4 bytes.
  velor_testing::truncate(file, 64);
  auto g = open_graph(file);
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error().display(), "Graph file truncated: 64 bytes, expected at least 68");
}

// Every supported version opens the same three-node graph, and the version decides the record
// layouts and which blocks are embedded.
TEST(GraphOpen, EveryVersionFromOneToSevenOpens) {
  for (uint32_t version = 1; version <= 7; ++version) {
    SCOPED_TRACE(version);
    auto g = open_graph(small_file(version));
    ASSERT_TRUE(g.ok()) << g.error().display();
    EXPECT_EQ(g->version(), version);
    EXPECT_EQ(g->node_count(), 3u);
    EXPECT_EQ(g->edge_count(), 4u);
    // Versions 1 to 5 use 12-byte nodes and 14-byte edges, version 6 uses 16 and 18, and version 7
    // uses 20 and 32. Reverse adjacency is embedded from version 4 and the main component from
    // version 5.
    EXPECT_EQ(g->node_record_size(), version == 7 ? 20u : version == 6 ? 16u : 12u);
    EXPECT_EQ(g->edge_record_size(), version == 7 ? 32u : version == 6 ? 18u : 14u);
    EXPECT_EQ(g->reverse_adjacency_embedded(), version >= 4);
    EXPECT_EQ(g->main_component_embedded(), version >= 5);
  }
}

// 0.5, 47.5 and 10.5 are exact in float, so exact equality on the read-back values is sound.
TEST(GraphOpen, HeaderFieldsAreReadable) {
  zephrun_routing::graph::GraphDef def = line_graph(3);
  def.grid = zephrun_routing::graph::GridDef{.cell_size_deg = 0.5f, .origin_lat = 47.5f, .origin_lon = 10.5f, .rows = 2,
                                      .cols = 3};
  def.long_lengths = {1.0f, 2.0f};
  auto g = open_graph(def);
  ASSERT_TRUE(g.ok()) << g.error().display();
  EXPECT_EQ(g->cell_size_deg(), 0.5f);
  EXPECT_EQ(g->origin_lat(), 47.5f);
  EXPECT_EQ(g->origin_lon(), 10.5f);
  EXPECT_EQ(g->grid_rows(), 2u);
  EXPECT_EQ(g->grid_cols(), 3u);
  EXPECT_EQ(g->long_length_count(), 2u);
}

// "... in 12.3ms" at the end of an event becomes "... in <t>ms" (timings vary).
std::string without_time(std::string e) {
  // Events not ending in "ms" pass through unchanged. The scan then walks back over digits and
  // dots before "ms".
  if (e.size() < 2 || e.compare(e.size() - 2, 2, "ms") != 0) return e;
  size_t start = e.size() - 2;
  while (start > 0 && (std::isdigit(static_cast<unsigned char>(e[start - 1])) || e[start - 1] == '.')) --start;
  // The event is left unchanged when no digit or dot precedes "ms", or when "in " does not come
  // directly before the number. For example, "Reverse adjacency built in 12.3ms" stops the scan
  // after "in " and becomes "Reverse adjacency built in <t>ms".
  if (start == e.size() - 2 || start < 3 || e.compare(start - 3, 3, "in ") != 0) return e;
  return e.substr(0, start) + "<t>ms";
}

// Takes the vector by value, rewrites each event in place and returns the copy.
std::vector<std::string> without_times(std::vector<std::string> events) {
  for (std::string& e : events) e = without_time(e);
  return events;
}

// A version-7 file embeds both blocks, so open only maps them and logs no timings; the events can
// therefore be compared without `without_times`.
TEST(GraphOpen, EventsWithEmbeddedBlocks) {
  const GraphFile file = small_file(7);
  velor_testing::LogCapture capture;
  ASSERT_TRUE(open_graph(file).ok());
  const uint64_t r = file.block_offset(Block::kRcsr);
  // The bitset is reported at 12 bytes past the start of the MCCM block.
  const uint64_t bits = file.block_offset(Block::kMccm) + 12;
  EXPECT_THAT(graph_events(capture),
              testing::ElementsAre(
                  " INFO zephrun_routing::graph: Opened graph: 3 nodes, 4 edges, 1x1 grid, 0 restriction pairs, "
                  "0 OSM triples, 0.0 MB",
                  " INFO zephrun_routing::graph: Reverse CSR: mmap-backed at offset " + std::to_string(r) +
                      " (zero-copy, 4 edges)",
                  " INFO zephrun_routing::graph: Main SCC: mmap-backed bitset at offset " + std::to_string(bits) +
                      " \u2014 3 nodes (100.0%)"));
}

// A version-2 file embeds neither block, so open builds the reverse adjacency and computes the
// main component itself, and both steps log a timing.
TEST(GraphOpen, EventsWhenBuildingAndComputing) {
  zephrun_routing::graph::GraphDef def = line_graph(3, 0.001, false, 2);
  def.restriction_pairs = {{0, 1}};  // not read below version 3
  velor_testing::LogCapture capture;
  ASSERT_TRUE(open_graph(def).ok());
  EXPECT_THAT(without_times(graph_events(capture)),
              testing::ElementsAre(
                  " INFO zephrun_routing::graph: Opened graph: 3 nodes, 4 edges, 1x1 grid, 0 restriction pairs, "
                  "0 OSM triples, 0.0 MB",
                  " INFO zephrun_routing::graph: Building reverse adjacency (4 edges)...",
                  " INFO zephrun_routing::graph: Reverse adjacency built in <t>ms",
                  " INFO zephrun_routing::graph: Computing main strongly connected component...",
                  " INFO zephrun_routing::graph: Main SCC: 3 nodes (100.0%), fwd-reach=3, bwd-reach=3, computed in "
                  "<t>ms"));
}

// A 40 by 40 network gives 1600 nodes, and its random restrictions give 3 pairs and 2 triples.
TEST(GraphOpen, OpenedEventShowsMegabytesWithOneDecimal) {
  // 1600 nodes, 6240 edges at 32 bytes: a little over 0.25 MB.
  velor_testing::GridNetworkOptions options;
  options.rows = 40;
  options.cols = 40;
  options.cell_size_deg = 0.1f;
  options.random_restriction_pairs = 3;
  options.random_restriction_triples = 2;
  const GraphFile file = build_graph(velor_testing::grid_network(options));
  velor_testing::LogCapture capture;
  ASSERT_TRUE(open_graph(file).ok());
  char mb[32];
  // Computes the file size in MiB to one decimal, the same figure the opened event prints.
  std::snprintf(mb, sizeof mb, "%.1f", static_cast<double>(file.bytes.size()) / 1048576.0);
  // Pins the figure to 0.3, so the literal event text below is checked against the real file size.
  ASSERT_EQ(std::string(mb), "0.3");
  EXPECT_TRUE(capture.contains("Opened graph: 1600 nodes, 6240 edges, 1x1 grid, 3 restriction pairs, 2 OSM triples, "
                               "0.3 MB"));
}

// An empty graph opens in both modes: version 2 computes an empty main component, and version 7
// reads an empty embedded bitset. Node 0 is out of range here, so membership is false, in-edges
// are empty and find_nearest finds nothing.
TEST(GraphOpen, EmptyGraphOpensWithEmptyMainComponent) {
  for (uint32_t version : {2u, 7u}) {
    SCOPED_TRACE(version);
    zephrun_routing::graph::GraphDef def;
    def.version = version;
    const GraphFile file = build_graph(def);
    velor_testing::LogCapture capture;
    auto g = open_graph(file);
    ASSERT_TRUE(g.ok()) << g.error().display();
    EXPECT_EQ(g->node_count(), 0u);
    EXPECT_FALSE(g->in_main_component(0));
    EXPECT_TRUE(g->in_edges(0).empty());
    EXPECT_FALSE(g->find_nearest(48.0, 11.0, 1000.0, [](uint32_t) { return true; }));
    const std::vector<std::string> events = without_times(graph_events(capture));
    if (version == 2) {
      EXPECT_EQ(events.back(),
                " INFO zephrun_routing::graph: Main SCC: 0 nodes (0.0%), fwd-reach=0, bwd-reach=0, computed in <t>ms");
    } else {
      EXPECT_EQ(events.back(), " INFO zephrun_routing::graph: Main SCC: mmap-backed bitset at offset " +
                                   std::to_string(file.block_offset(Block::kMccm) + 12) + " \u2014 0 nodes (0.0%)");
    }
  }
}

// The graph returned by `open_graph` keeps answering after that call returns and after two moves.
// The values follow `small_file`: edge 3 runs 2→1, and node 1 has in-edges from 0 and 2.
TEST(GraphOpen, GraphOutlivesItsPathAndMoves) {
  auto g = open_graph(small_file());
  ASSERT_TRUE(g.ok());
  MappedGraph moved = std::move(g.value());
  EXPECT_EQ(moved.node_osm_id(2), 1002);
  EXPECT_EQ(moved.edge(3).target, 1u);
  MappedGraph again = std::move(moved);
  EXPECT_EQ(again.in_edges(1).size(), 2u);
}

}  // namespace

namespace {

// Damaged files either fail to open or open into a graph whose every operation stays inside the
// mapping (run under the sanitizers to see out-of-bounds reads).
TEST(GraphOpen, RandomDamageNeverBreaksAnOpenedGraph) {
  // The six-node version-7 graph gets labels in all four string pools, a junction label, a pair
  // and a triple. This gives every block some bytes for the random damage to hit.
  zephrun_routing::graph::GraphDef def = line_graph(6, 0.001, false, 7);
  def.nodes[2].exit_ref_idx = 1;
  def.edges[0].ref_idx = 1;
  def.edges[0].name_idx = 1;
  def.edges[0].dest_idx = 2;
  def.tref = std::vector<std::string>{"A 1"};
  def.tnam = std::vector<std::string>{"Ring"};
  def.tdst = std::vector<std::string>{"Nord", "S\u00fcd"};
  def.tjxr = std::vector<std::string>{"3"};
  def.restriction_pairs = {{0, 1}};
  def.restriction_triples = {{1000, 1001, 1002}};
  const GraphFile pristine = build_graph(def);
  // Thousands of opens: keep their events off the output.
  spdlog::logger& log = zephrun_routing::log::get("zephrun_routing::graph");
  const auto level = log.level();
  log.set_level(spdlog::level::off);
  struct Restore {
    spdlog::logger& log;
    spdlog::level::level_enum level;
    ~Restore() { log.set_level(level); }
  } restore{log, level};
  // A fixed seed makes every failing round repeat.
  std::mt19937_64 rng(12345);
  int opened = 0;
  for (int round = 0; round < 3000; ++round) {
    GraphFile file = pristine;
    // Each round applies one to four damages to a fresh copy of the file.
    const int damages = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < damages; ++k) {
      // Positions are drawn from the current size, which earlier truncations in the same round may
      // have shrunk.
      const uint64_t at = rng() % file.bytes.size();
      switch (rng() % 4) {
        case 0: file.bytes[at] = static_cast<uint8_t>(rng()); break;
        case 1: file.bytes[at] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
        // The write position is clamped so the four bytes stay inside the file.
        case 2: velor_testing::set_u32(file, std::min<uint64_t>(at, file.bytes.size() - 4), static_cast<uint32_t>(rng())); break;
        // Truncation never goes below 64 bytes, so the damaged file still holds a whole header.
        default: velor_testing::truncate(file, std::max<uint64_t>(at, 64)); break;
      }
    }
    auto g = open_graph(file);
    // Refused files are fine; only graphs that opened must behave.
    if (!g.ok()) continue;
    ++opened;
    const uint32_t n = g->node_count(), e = g->edge_count();
    // Indices run two past the counts, so the accessors are also probed out of range.
    for (uint32_t i = 0; i < e + 2; ++i) {
      const auto edge = g->edge(i);
      (void)g->ref_label_utf8(edge.ref_idx);
      (void)g->name_label_utf8(edge.name_idx);
      (void)g->dest_label_utf8(edge.dest_idx);
      (void)g->dest_ref_label_utf8(i);
    }
    for (uint32_t v = 0; v < n + 2; ++v) {
      const auto range = g->out_edge_range(v);
      // Every node's out-edge range must be ordered and lie within the edge count, even in a
      // damaged file that opened.
      EXPECT_LE(range.begin, range.end);
      EXPECT_LE(range.end, e);
      (void)g->node_exit_ref_label_utf8(v);
      (void)g->in_main_component(v);
      (void)g->node_junction_type(v);
      const auto row = g->in_edges(v);
      for (uint32_t i = 0; i < row.size(); ++i) {
        // In-edge rows must name existing source nodes and existing edges.
        EXPECT_LT(row[i].source, n);
        EXPECT_LT(row[i].edge, e);
      }
      (void)g->incoming_edge_idx_from_source_osm(v, 1001);
    }
    // The latitudes lie around the line's nodes at 48.0 and beyond them.
    for (double lat : {47.99, 48.0, 48.0004, 48.01})
      (void)g->find_nearest(lat, 11.002, 500.0, [](uint32_t) { return true; });
  }
  // At least 100 of the 3000 rounds must open, so the checks above run on real damaged graphs and
  // not only on refusals.
  EXPECT_GT(opened, 100);
}

}  // namespace

// Reverse adjacency (embedded or built), the main component (embedded or computed) and the
// approach-edge lookup.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <cctype>

#include "velor_testing/graph_fixture.hpp"
#include "velor_testing/log_capture.hpp"
#include "zephrun_routing/graph.hpp"
#include "velor_testing/damage.hpp"

namespace {

using zephrun_routing::graph::Block;
using zephrun_routing::graph::build_graph;
using zephrun_routing::graph::EdgeDef;
using zephrun_routing::graph::GraphFile;
using zephrun_routing::graph::GraphDef;
using velor_testing::TempFile;
using zephrun_routing::graph::InEdge;
using zephrun_routing::graph::InEdgeRow;
using zephrun_routing::graph::MappedGraph;

// "... in 12.3ms" at the end of an event becomes "... in <t>ms" (timings vary).
std::string without_time(std::string e) {
  // Only an event ending in "ms" can carry a timing; anything else comes back as it was.
  if (e.size() < 2 || e.compare(e.size() - 2, 2, "ms") != 0) return e;
  // start walks back from the "m" over digits and dots; for "computed in 12.3ms" it stops just
  // after "in ", so the text up to there plus "<t>ms" is returned.
  size_t start = e.size() - 2;
  while (start > 0 && (std::isdigit(static_cast<unsigned char>(e[start - 1])) || e[start - 1] == '.')) --start;
  // Unchanged if nothing numeric precedes "ms" or the number is not preceded by "in ", so a word
  // such as "items" is left alone.
  if (start == e.size() - 2 || start < 3 || e.compare(start - 3, 3, "in ") != 0) return e;
  return e.substr(0, start) + "<t>ms";
}

// Result of opening a graph under log capture; path is kept so tests can match it inside warning
// texts.
struct Opened {
  std::optional<MappedGraph> graph;
  std::vector<std::string> events;  // graph events, timings replaced by <t>
  std::string path;
};

// Writes the file to a temporary path, opens it as a mapped graph and keeps the graph target's
// events with timings masked. The capture is created before open so that every event open logs is
// recorded.
Opened open_capturing(const GraphFile& file) {
  TempFile temp(file);
  velor_testing::LogCapture capture;
  auto g = MappedGraph::open(temp.path());
  Opened out;
  out.path = temp.path();
  // A failed open leaves graph empty instead of failing here; each test asserts has_value itself.
  if (g.ok()) out.graph.emplace(std::move(g.value()));
  // Matching " zephrun_routing::graph: " drops other targets' events, so tests can index the
  // remaining events by position.
  for (const std::string& e : capture.events())
    if (e.find(" zephrun_routing::graph: ") != std::string::npos) out.events.push_back(without_time(e));
  return out;
}

// Copies a node's incoming row in row order, so built and embedded rows compare with == against a
// plain vector of pairs.
std::vector<std::pair<uint32_t, uint32_t>> row_of(const MappedGraph& g, uint32_t node) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  const InEdgeRow row = g.in_edges(node);
  for (uint32_t i = 0; i < row.size(); ++i) out.emplace_back(row[i].source, row[i].edge);
  return out;
}

// Appends an edge with a fixed 10 m length; the tests here only look at its endpoints.
void add_edge(GraphDef& def, uint32_t source, uint32_t target) {
  EdgeDef e;
  e.source = source;
  e.target = target;
  e.length_m = 10.0f;
  def.edges.push_back(e);
}

// Node i lies at latitude 48 + 0.001·i, longitude 11, with OSM id 1000 + i, so 1003 is node 3; no
// edges are added.
GraphDef nodes_only(uint32_t n, uint32_t version) {
  GraphDef def;
  def.version = version;
  for (uint32_t i = 0; i < n; ++i)
    def.nodes.push_back({48.0f + 0.001f * static_cast<float>(i), 11.0f, 1000 + int64_t{i}});
  return def;
}

// Builds one random grid twice, with the reverse rows computed at open and with them embedded, and
// requires both to equal a model taken from the forward CSR.
TEST(GraphReverse, BuiltAndEmbeddedRowsListEveryIncomingEdge) {
  velor_testing::GridNetworkOptions options;
  options.rows = 12;
  options.cols = 9;
  options.oneway_fraction = 0.3;
  options.seed = 7;
  GraphDef def = velor_testing::grid_network(options);
  // block_chain chooses the form: false leaves the reverse adjacency to be built at open, true
  // writes it into the file, as the two asserts confirm.
  def.block_chain = false;
  auto built = velor_testing::open_graph(def);
  def.block_chain = true;
  auto embedded = velor_testing::open_graph(def);
  ASSERT_TRUE(built.ok() && embedded.ok());
  ASSERT_FALSE(built->reverse_adjacency_embedded());
  ASSERT_TRUE(embedded->reverse_adjacency_embedded());

  // The obvious model: every edge, by target, in (source, edge) order.
  std::vector<std::vector<std::pair<uint32_t, uint32_t>>> model(built->node_count());
  // Visiting sources in ascending order and each source's edges by ascending index puts every
  // model row in (source, edge) order, the order both forms must give.
  for (uint32_t u = 0; u < built->node_count(); ++u)
    for (uint32_t e = built->out_edge_range(u).begin; e < built->out_edge_range(u).end; ++e)
      model[built->edge(e).target].emplace_back(u, e);
  for (uint32_t v = 0; v < built->node_count(); ++v) {
    EXPECT_EQ(row_of(*built, v), model[v]) << v;
    EXPECT_EQ(row_of(*embedded, v), model[v]) << v;
  }
}

// Calls the builder directly on the written bytes of a four-node, four-edge graph that holds one
// edge twice.
TEST(GraphReverse, BuildFunctionCountingSort) {
  GraphDef def = nodes_only(4, 2);
  add_edge(def, 3, 1);
  add_edge(def, 0, 1);
  add_edge(def, 2, 0);
  add_edge(def, 0, 1);
  const GraphFile file = build_graph(def);
  const zephrun_routing::binary::Bytes bytes{file.bytes.data(), file.bytes.size()};
  const auto csr = zephrun_routing::graph::build_reverse_adjacency_from_mmap(bytes, file.edges_offset, 4, 4, 12, 14);
  // Node 0 has one incoming edge, node 1 three (the repeated 0→1 counts twice), nodes 2 and 3
  // none, so the N + 1 = 5 offsets are 0, 1, 4, 4, 4.
  EXPECT_THAT(csr.offsets, testing::ElementsAre(0u, 1u, 4u, 4u, 4u));
  // File edges: 0→1, 0→1 (0, 1) | 2→0 (2) | 3→1 (3).
  std::vector<std::pair<uint32_t, uint32_t>> entries;
  for (const InEdge& e : csr.entries) entries.emplace_back(e.source, e.edge);
  // Row 1 keeps both copies of 0→1 as separate entries, with indices 0 and 1, ahead of 3→1.
  EXPECT_THAT(entries, testing::ElementsAre(std::pair{2u, 2u}, std::pair{0u, 0u}, std::pair{0u, 1u},
                                            std::pair{3u, 3u}));
}

TEST(GraphReverse, ApproachEdgeFollowsRowOrder) {
  // Node 5 is entered from sources 9 and 4, which share an OSM id.
  GraphDef def = nodes_only(10, 7);
  // Sharing one OSM id makes the lookup ambiguous, so its answer shows which row entry is checked
  // first.
  def.nodes[9].osm_id = 77;
  def.nodes[4].osm_id = 77;
  add_edge(def, 9, 5);
  add_edge(def, 4, 5);
  add_edge(def, 3, 5);
  def.block_chain = false;
  const GraphFile built_file = build_graph(def);
  auto built = velor_testing::open_graph(built_file);
  ASSERT_TRUE(built.ok());
  // Built rows are in ascending source order, so source 4 precedes 9 and the definition's second
  // edge, 4→5, is the first match.
  EXPECT_EQ(built->incoming_edge_idx_from_source_osm(5, 77), built_file.edge_index[1]);  // from source 4
  // 1003 is node 3's id from nodes_only, matching the edge 3→5.
  EXPECT_EQ(built->incoming_edge_idx_from_source_osm(5, 1003), built_file.edge_index[2]);
  // 1005 is node 5 itself, and no edge 5→5 exists.
  EXPECT_EQ(built->incoming_edge_idx_from_source_osm(5, 1005), std::nullopt);
  // Node 4 has no incoming edges, so no id matches.
  EXPECT_EQ(built->incoming_edge_idx_from_source_osm(4, 77), std::nullopt);

  // An embedded block keeps the writer's order inside rows.
  def.block_chain = true;
  // The writer emits each row in descending source order and the embedded row is used as stored,
  // so source 9's edge becomes the first match.
  def.rcsr_rows_descending = true;
  const GraphFile embedded_file = build_graph(def);
  auto embedded = velor_testing::open_graph(embedded_file);
  ASSERT_TRUE(embedded.ok());
  ASSERT_TRUE(embedded->reverse_adjacency_embedded());
  EXPECT_EQ(embedded->incoming_edge_idx_from_source_osm(5, 77), embedded_file.edge_index[0]);  // from source 9
}

// ---- Embedded RCSR checks -------------------------------------------------------------------

struct RcsrCase {
  // Used as the suffix of the generated test name.
  std::string name;
  // Edits the bytes of a freshly built file before it is opened; each case breaks one property the
  // open checks.
  std::function<void(GraphFile&)> damage;
};

// Each instance opens one damaged file and expects the embedded reverse block to be rejected and
// rebuilt.
class GraphEmbeddedRcsr : public testing::TestWithParam<RcsrCase> {};

// Entry i of the block: (source, edge) at R + 16 + 4·N + 8·i.
uint64_t entry_at(const GraphFile& f, uint32_t i) {
  // The block starts with a 12-byte header (tag, u32 node count at 4, u32 edge count at 8)
  // followed by N + 1 row offsets, so entries begin at R + 12 + 4·(N + 1); each entry holds
  // source, then edge at +4.
  return f.block_offset(Block::kRcsr) + 16 + 4ull * f.node_count + 8ull * i;
}
// Row offset v is the u32 at R + 12 + 4·v, directly after the header.
uint64_t row_offset_at(const GraphFile& f, uint32_t v) { return f.block_offset(Block::kRcsr) + 12 + 4ull * v; }

// Every case uses the same version 5 three-node line; the graph must still open with the reverse
// adjacency rebuilt and the embedded component still used.
TEST_P(GraphEmbeddedRcsr, UnsoundBlockIsRebuilt) {
  // line_graph(3): edges 0→1 | 1→0, 1→2 | 2→1; rows 0: (1,1) | 1: (0,0), (2,3) | 2: (1,2).
  GraphFile file = build_graph(velor_testing::line_graph(3, 0.001, false, 5));
  GetParam().damage(file);
  const Opened opened = open_capturing(file);
  ASSERT_TRUE(opened.graph.has_value());
  const MappedGraph& g = *opened.graph;
  EXPECT_FALSE(g.reverse_adjacency_embedded());
  const uint64_t r = file.block_offset(Block::kRcsr);
  ASSERT_GE(opened.events.size(), 2u);
  // Event 0 is the open event; the warning must follow it directly, naming the block's offset, and
  // be followed by the rebuild.
  EXPECT_EQ(opened.events[1], " WARN zephrun_routing::graph: V4+ graph: embedded reverse CSR at offset " +
                                  std::to_string(r) + " invalid; rebuilding from forward CSR");
  EXPECT_EQ(opened.events[2], " INFO zephrun_routing::graph: Building reverse adjacency (4 edges)...");
  // Row 1 comes out as in the undamaged file, whatever the damage changed.
  EXPECT_EQ(row_of(g, 1), (std::vector<std::pair<uint32_t, uint32_t>>{{0, 0}, {2, 3}}));
  // The MCCM block is still found at R + 16 + 4·N + 8·E.
  EXPECT_TRUE(g.main_component_embedded());
  // The bits start 12 bytes past the bitset block's start, after its header; 3 of 3 nodes gives
  // 100.0%.
  EXPECT_EQ(opened.events.back(), " INFO zephrun_routing::graph: Main SCC: mmap-backed bitset at offset " +
                                      std::to_string(file.block_offset(Block::kMccm) + 12) + " \u2014 3 nodes (100.0%)");
}

// Each case damages one field; the last lambda turns the case name into the test-name suffix.
INSTANTIATE_TEST_SUITE_P(
    Damage, GraphEmbeddedRcsr,
    testing::Values(
        RcsrCase{"LastRowOffsetNotE", [](GraphFile& f) { velor_testing::set_rcsr_last_row_offset(f, 3); }},
        RcsrCase{"Tag", [](GraphFile& f) { velor_testing::set_block_tag(f, Block::kRcsr, "RCSX"); }},
        RcsrCase{"NodeCount", [](GraphFile& f) { velor_testing::set_block_u32(f, Block::kRcsr, 4, 4); }},
        RcsrCase{"EdgeCount", [](GraphFile& f) { velor_testing::set_block_u32(f, Block::kRcsr, 8, 5); }},
        RcsrCase{"FirstRowOffsetNotZero", [](GraphFile& f) { velor_testing::set_u32(f, row_offset_at(f, 0), 1); }},
        RcsrCase{"RowOffsetsDecreasing",
                 [](GraphFile& f) {
                   // The true offsets are 0, 1, 3, 4 for rows of 1, 2 and 1 entries; writing 3 and
                   // 2 gives 0, 3, 2, 4, which falls between rows 1 and 2.
                   velor_testing::set_u32(f, row_offset_at(f, 1), 3);
                   velor_testing::set_u32(f, row_offset_at(f, 2), 2);
                 }},
        RcsrCase{"SourcePastNodes", [](GraphFile& f) { velor_testing::set_u32(f, entry_at(f, 0), 3); }},
        RcsrCase{"EdgePastEdges", [](GraphFile& f) { velor_testing::set_u32(f, entry_at(f, 0) + 4, 4); }},
        RcsrCase{"EdgeEndsElsewhere",
                 [](GraphFile& f) {
                   // Rows 0 and 2 swap entries: (1,1) ends at 0, not 2.
                   velor_testing::set_u32(f, entry_at(f, 0) + 4, 2);
                   // Entry 3, in row 2, now names edge 1, which ends at node 0.
                   velor_testing::set_u32(f, entry_at(f, 3) + 4, 1);
                 }},
        RcsrCase{"WrongSource", [](GraphFile& f) { velor_testing::set_u32(f, entry_at(f, 1), 2); }},
        RcsrCase{"EdgeListedTwice",
                 [](GraphFile& f) {
                   // Row 1 lists edge 0 twice (source 0); edge 3 is missing.
                   velor_testing::set_u32(f, entry_at(f, 2), 0);
                   // Entry 2 becomes (0, 0), a copy of entry 1, while offsets and counts stay
                   // unchanged.
                   velor_testing::set_u32(f, entry_at(f, 2) + 4, 0);
                 }}),
    [](const auto& info) { return info.param.name; });

// Points the header's block-chain offset 4 bytes before the end of the file, where not even a
// 12-byte header fits; both embedded blocks must be rejected while the graph still opens.
TEST(GraphEmbeddedRcsr, BlockChainOffsetPastTheFile) {
  GraphFile file = build_graph(velor_testing::line_graph(3, 0.001, false, 6));
  const uint64_t bad = file.bytes.size() - 4;
  velor_testing::set_u64(file, zephrun_routing::graph::format::header::kBlockChainOffset, bad);
  const Opened opened = open_capturing(file);
  ASSERT_TRUE(opened.graph.has_value());
  // The bitset offset follows the intact-chain layout R + 16 + 4·N + 8·E: with N = 3 and E = 4
  // that is bad + 16 + 12 + 32.
  const std::string mccm = std::to_string(bad + 16 + 12 + 32);
  EXPECT_THAT(opened.events,
              testing::Contains(" WARN zephrun_routing::graph: V4+ graph: embedded reverse CSR at offset " +
                                std::to_string(bad) + " invalid; rebuilding from forward CSR"));
  EXPECT_THAT(opened.events, testing::Contains(" WARN zephrun_routing::graph: V5 graph " + opened.path +
                                               ": embedded main SCC at offset " + mccm +
                                               " invalid; computing at open"));
  EXPECT_FALSE(opened.graph->ref_label_utf8(1).has_value());
}

// validate_embedded_rcsr looks at the header and at whether the block fits in the file, not at
// entries.
TEST(GraphEmbeddedRcsr, ValidateFunctionChecksTheHeaderOnly) {
  GraphFile file = build_graph(velor_testing::line_graph(3, 0.001, false, 4));
  const uint64_t r = file.block_offset(Block::kRcsr);
  auto valid = [&] {
    // After the offset come the line graph's 3 nodes and 4 edges.
    return zephrun_routing::graph::validate_embedded_rcsr({file.bytes.data(), file.bytes.size()}, r, 3, 4);
  };
  EXPECT_TRUE(valid());
  velor_testing::set_u32(file, entry_at(file, 0), 99);  // entries are not looked at
  EXPECT_TRUE(valid());
  // The block must end before restriction_offset; a file one byte short fails although the header
  // itself is intact.
  velor_testing::truncate(file, file.restriction_offset - 1);  // the block's last byte is gone
  EXPECT_FALSE(valid());
}

// ---- Main component -------------------------------------------------------------------------

TEST(GraphMainComponent, Version4WithValidRcsrComputesWithoutWarning) {
  // A version 4 file carries the reverse block but no component bitset, so the component is
  // computed at open without any warning.
  const Opened opened = open_capturing(build_graph(velor_testing::line_graph(3, 0.001, false, 4)));
  ASSERT_TRUE(opened.graph.has_value());
  EXPECT_TRUE(opened.graph->reverse_adjacency_embedded());
  EXPECT_FALSE(opened.graph->main_component_embedded());
  // ElementsAre fixes both the events and their order: open, reverse block mapped, then the
  // computation and its summary.
  EXPECT_THAT(opened.events,
              testing::ElementsAre(testing::HasSubstr("Opened graph"), testing::HasSubstr("Reverse CSR: mmap-backed"),
                                   " INFO zephrun_routing::graph: Computing main strongly connected component...",
                                   " INFO zephrun_routing::graph: Main SCC: 3 nodes (100.0%), fwd-reach=3, "
                                   "bwd-reach=3, computed in <t>ms"));
}

// Without a block chain, a version 5 file has nothing embedded to reject, so building and
// computing log only INFO events.
TEST(GraphMainComponent, Version5WithoutBlockChainBuildsAndComputesQuietly) {
  GraphDef def = velor_testing::line_graph(3, 0.001, false, 5);
  def.block_chain = false;
  const Opened opened = open_capturing(build_graph(def));
  ASSERT_TRUE(opened.graph.has_value());
  EXPECT_FALSE(opened.graph->reverse_adjacency_embedded());
  EXPECT_FALSE(opened.graph->main_component_embedded());
  EXPECT_THAT(opened.events, testing::Each(testing::StartsWith(" INFO")));
  EXPECT_THAT(opened.events, testing::Contains(" INFO zephrun_routing::graph: Building reverse adjacency (4 edges)..."));
  EXPECT_THAT(opened.events,
              testing::Contains(" INFO zephrun_routing::graph: Computing main strongly connected component..."));
}

TEST(GraphMainComponent, EmbeddedBitsetIsUsedAsWritten) {
  GraphDef def = velor_testing::line_graph(10, 0.001, false, 7);
  // The bitset marks only nodes 0, 8 and 9, and in_main_component must report exactly these.
  def.main_component = std::vector<uint32_t>{0, 8, 9};  // not what a computation would give
  const Opened opened = open_capturing(build_graph(def));
  ASSERT_TRUE(opened.graph.has_value());
  ASSERT_TRUE(opened.graph->main_component_embedded());
  for (uint32_t v = 0; v < 10; ++v) EXPECT_EQ(opened.graph->in_main_component(v), v == 0 || v >= 8) << v;
  // 3 of 10 nodes gives 30.0%.
  EXPECT_THAT(opened.events.back(), testing::EndsWith(" \u2014 3 nodes (30.0%)"));
}

// The undamaged bitset would mark only node 0, so a result covering all ten nodes shows the
// component was computed instead of read.
TEST(GraphMainComponent, UnsoundBitsetIsComputedInstead) {
  struct Case {
    std::string name;
    std::function<void(GraphFile&)> damage;
  };
  // NodeCount 11 disagrees with the graph's 10 nodes, ByteCount 1 is too small for 10 bits, and
  // BitsPastFile cuts the file one byte into the bits.
  const std::vector<Case> cases = {
      {"Tag", [](GraphFile& f) { velor_testing::set_block_tag(f, Block::kMccm, "MCCN"); }},
      {"NodeCount", [](GraphFile& f) { velor_testing::set_block_u32(f, Block::kMccm, 4, 11); }},
      {"ByteCount", [](GraphFile& f) { velor_testing::set_block_u32(f, Block::kMccm, 8, 1); }},
      {"BitsPastFile", [](GraphFile& f) { velor_testing::truncate(f, f.block_offset(Block::kMccm) + 12 + 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GraphDef def = velor_testing::line_graph(10, 0.001, false, 5);
    def.main_component = std::vector<uint32_t>{0};
    GraphFile file = build_graph(def);
    c.damage(file);
    const Opened opened = open_capturing(file);
    ASSERT_TRUE(opened.graph.has_value());
    EXPECT_FALSE(opened.graph->main_component_embedded());
    EXPECT_THAT(opened.events, testing::Contains(" WARN zephrun_routing::graph: V5 graph " + opened.path +
                                                 ": embedded main SCC at offset " +
                                                 std::to_string(file.block_offset(Block::kMccm)) +
                                                 " invalid; computing at open"));
    // A two-way line is one component: 10 of 10 nodes, with both reaches 10.
    EXPECT_EQ(opened.events.back(), " INFO zephrun_routing::graph: Main SCC: 10 nodes (100.0%), fwd-reach=10, "
                                    "bwd-reach=10, computed in <t>ms");
    for (uint32_t v = 0; v < 10; ++v) EXPECT_TRUE(opened.graph->in_main_component(v));
  }
}

// Nodes 3 and 7 tie at out-degree 3 and the result is 7's cycle {7, 8}: forward from 7 reaches 7,
// 8, 5 and 6 (fwd-reach 4), backward only 8 and 7 (bwd-reach 2), and 2 of 9 nodes is 22.2%.
TEST(GraphMainComponent, SeedIsTheHighestNodeOfGreatestOutDegree) {
  // 3 and 7 both have out-degree 3; they lie in different cycles, so the seed decides.
  GraphDef def = nodes_only(9, 2);
  for (auto [u, v] : {std::pair{3u, 4u}, {4u, 3u}, {3u, 0u}, {3u, 1u}, {7u, 8u}, {8u, 7u}, {7u, 5u}, {7u, 6u}})
    add_edge(def, u, v);
  const Opened opened = open_capturing(build_graph(def));
  ASSERT_TRUE(opened.graph.has_value());
  for (uint32_t v = 0; v < 9; ++v) EXPECT_EQ(opened.graph->in_main_component(v), v == 7 || v == 8) << v;
  EXPECT_EQ(opened.events.back(), " INFO zephrun_routing::graph: Main SCC: 2 nodes (22.2%), fwd-reach=4, "
                                  "bwd-reach=2, computed in <t>ms");
}

// Only node 6 has out-degree 3 (to 7, 0 and 2), so it seeds. Forward it reaches all 8 nodes,
// backward only 5, 6 and 7, giving {5, 6, 7}: 3 of 8 is 37.5%, although the other cycle has five
// nodes.
TEST(GraphMainComponent, SeedsCycleEvenWhenAnotherIsLarger) {
  // Cycle 0→1→2→3→4→0 (five nodes) and cycle 5→6→7→5 (three); node 6 also leads into the
  // larger cycle, which makes it the seed.
  GraphDef def = nodes_only(8, 7);
  for (auto [u, v] : {std::pair{0u, 1u}, {1u, 2u}, {2u, 3u}, {3u, 4u}, {4u, 0u}, {5u, 6u}, {6u, 7u}, {7u, 5u},
                      {6u, 0u}, {6u, 2u}})
    add_edge(def, u, v);
  // Without a block chain the component is computed at open and not read from the file.
  def.block_chain = false;
  const GraphFile file = build_graph(def);
  const Opened opened = open_capturing(file);
  ASSERT_TRUE(opened.graph.has_value());
  for (uint32_t v = 0; v < 8; ++v) EXPECT_EQ(opened.graph->in_main_component(v), v >= 5) << v;
  EXPECT_EQ(opened.events.back(), " INFO zephrun_routing::graph: Main SCC: 3 nodes (37.5%), fwd-reach=8, "
                                  "bwd-reach=3, computed in <t>ms");
  // The writer's own computation agrees (it is what an embedded bitset would hold).
  EXPECT_THAT(file.main_component, testing::ElementsAre(0, 0, 0, 0, 0, 1, 1, 1));
}

// A single node without edges seeds itself and reaches only itself: 1 of 1 node.
TEST(GraphMainComponent, SingleNodeIsItsOwnComponent) {
  const Opened opened = open_capturing(build_graph(nodes_only(1, 3)));
  ASSERT_TRUE(opened.graph.has_value());
  EXPECT_TRUE(opened.graph->in_main_component(0));
  EXPECT_EQ(opened.events.back(), " INFO zephrun_routing::graph: Main SCC: 1 nodes (100.0%), fwd-reach=1, "
                                  "bwd-reach=1, computed in <t>ms");
}

// Version 4 gives an embedded reverse block with a computed component, and turning off the block
// chain gives a built reverse adjacency; both must agree with the writer's component flags.
TEST(GraphMainComponent, ComputedFromEitherReverseForm) {
  velor_testing::GridNetworkOptions options;
  options.rows = 15;
  options.cols = 15;
  options.oneway_fraction = 0.5;
  options.seed = 3;
  GraphDef def = velor_testing::grid_network(options);
  def.version = 4;  // embedded RCSR, computed component
  auto embedded_rcsr = velor_testing::open_graph(def);
  def.block_chain = false;
  auto built_rcsr = velor_testing::open_graph(def);
  // Built from the same definition only to obtain file.main_component, one flag per node.
  const GraphFile file = build_graph(def);
  ASSERT_TRUE(embedded_rcsr.ok() && built_rcsr.ok());
  ASSERT_TRUE(embedded_rcsr->reverse_adjacency_embedded());
  size_t members = 0;
  for (uint32_t v = 0; v < def.nodes.size(); ++v) {
    EXPECT_EQ(embedded_rcsr->in_main_component(v), file.main_component[v] == 1) << v;
    EXPECT_EQ(built_rcsr->in_main_component(v), file.main_component[v] == 1) << v;
    members += file.main_component[v];
  }
  // Half of the links one-way: a real but partial component.
  EXPECT_GT(members, 1u);
  EXPECT_LT(members, def.nodes.size());
}

}  // namespace

// The public road network's strongly connected part: computed at open, or read in place from the
// PUBC block the writer puts at the end of the block chain.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "velor_testing/graph_fixture.hpp"
#include "zephrun_routing/graph.hpp"

namespace {

using velor_testing::open_graph;
using zephrun_routing::graph::Block;
using zephrun_routing::graph::build_graph;
using zephrun_routing::graph::EdgeDef;
using zephrun_routing::graph::GraphDef;
using zephrun_routing::graph::GraphFile;
using zephrun_routing::graph::MappedGraph;

void road(GraphDef& def, uint32_t a, uint32_t b, uint8_t access, bool both_ways) {
  EdgeDef e;
  e.source = a;
  e.target = b;
  e.length_m = 100.0f;
  e.access = access;
  def.edges.push_back(e);
  if (both_ways) {
    std::swap(e.source, e.target);
    def.edges.push_back(e);
  }
}

//   0 == 1 == 2 == 3        public two-way roads (3 has the most out-edges: the seed)
//   |         \\   ||
//   4 (private)  5  6 == 7   4: two-way private road 0 - 4;  5: public one-way 2 -> 5 only;
//                            6, 7: public two-way, reached from 3 only over a destination-only
//                            road (access 1) both ways
//   8 == 9                   a public pair of its own, joined to 0 by a private road
GraphDef network() {
  GraphDef def;
  for (uint32_t i = 0; i < 10; ++i)
    def.nodes.push_back({48.0f + 0.001f * static_cast<float>(i / 4), 11.0f + 0.001f * static_cast<float>(i % 4),
                         1000 + i});
  road(def, 0, 1, 0, true);
  road(def, 1, 2, 0, true);
  road(def, 2, 3, 0, true);
  road(def, 3, 1, 0, true);
  road(def, 0, 4, 4, true);
  road(def, 2, 5, 0, false);
  road(def, 3, 6, 1, true);
  road(def, 6, 7, 0, true);
  road(def, 8, 9, 0, true);
  road(def, 0, 8, 4, true);
  return def;
}

std::vector<uint32_t> members(const MappedGraph& g) {
  std::vector<uint32_t> out;
  for (uint32_t v = 0; v < g.node_count(); ++v)
    if (g.in_public_component(v)) out.push_back(v);
  return out;
}

const std::vector<uint32_t> kExpected = {0, 1, 2, 3};

TEST(PublicComponentTest, OnlyWhatPublicRoadsJoinBothWays) {
  for (uint32_t version : {1u, 4u, 5u, 7u}) {
    SCOPED_TRACE(version);
    GraphDef def = network();
    def.version = version;
    auto g = open_graph(def);
    ASSERT_TRUE(g) << g.error().alternate();
    EXPECT_FALSE(g->public_component_embedded());
    EXPECT_EQ(members(*g), kExpected);
    EXPECT_FALSE(g->in_public_component(10));
    EXPECT_FALSE(g->in_public_component(UINT32_MAX));
  }
}

TEST(PublicComponentTest, SeedIsTheBusiestMainComponentNodeWithPublicRoadsInAndOut) {
  // Node 10 gets the most out-edges, one of them public, but no public road leads into it: it
  // cannot be the seed (the part around it would be 10 alone).
  GraphDef def = network();
  def.nodes.push_back({48.003f, 11.0f, 1010});
  for (uint32_t v : {1u, 2u, 3u, 4u, 5u, 6u}) road(def, 10, v, 4, false);
  road(def, 10, 9, 0, false);
  road(def, 0, 10, 4, false);
  auto g = open_graph(def);
  ASSERT_TRUE(g);
  EXPECT_EQ(members(*g), kExpected);
  // Without a public road the part is empty.
  GraphDef closed;
  closed.nodes = {{48.0f, 11.0f, 1}, {48.0f, 11.001f, 2}};
  road(closed, 0, 1, 4, true);
  auto c = open_graph(closed);
  ASSERT_TRUE(c);
  EXPECT_TRUE(members(*c).empty());
}

TEST(PublicComponentTest, BlockReadInPlaceAfterTheLastBlockOfTheChain) {
  struct Case {
    const char* name;
    uint32_t version;
    bool pools;
  };
  for (const Case& c : {Case{"v5", 5, false}, Case{"v6 with TREF", 6, true}, Case{"v7 with pools", 7, true},
                        Case{"v7 without pools", 7, false}}) {
    SCOPED_TRACE(c.name);
    GraphDef def = network();
    def.version = c.version;
    if (c.pools) def.tref = def.tnam = def.tdst = def.tjxr = std::vector<std::string>{"A 1", "B 2"};
    def.edges[0].ref_idx = 1;
    def.edges[0].name_idx = 2;
    def.public_component_block = true;
    const GraphFile file = build_graph(def);
    ASSERT_NE(file.block_offset(Block::kPubc), 0u);
    auto g = open_graph(file);
    ASSERT_TRUE(g);
    EXPECT_TRUE(g->public_component_embedded());
    EXPECT_EQ(members(*g), kExpected);
    // The labels before it read as without it.
    if (c.pools) EXPECT_EQ(g->ref_label_utf8(1), "A 1");
    if (c.pools && c.version == 7) {
      EXPECT_EQ(g->name_label_utf8(2), "B 2");
      EXPECT_EQ(g->node_exit_ref_label_utf8(0), std::nullopt);
    }
  }
  // The block holds what it is given, and it is what the graph answers.
  GraphDef def = network();
  def.public_component_block = true;
  def.public_component = std::vector<uint32_t>{7, 9};
  auto g = open_graph(def);
  ASSERT_TRUE(g);
  EXPECT_EQ(members(*g), (std::vector<uint32_t>{7, 9}));
}

TEST(PublicComponentTest, DamagedOrMisplacedBlockIsComputedInstead) {
  GraphDef def = network();
  def.public_component_block = true;
  def.public_component = std::vector<uint32_t>{7, 9};  // what a sound block would give
  const GraphFile file = build_graph(def);
  const uint64_t at = file.block_offset(Block::kPubc);
  struct Damage {
    const char* name;
    uint64_t offset;
    uint32_t value;
  };
  for (const Damage& d : {Damage{"tag", at, 0x58585858u}, Damage{"node count", at + 4, 11u},
                          Damage{"byte count", at + 8, 1u},
                          Damage{"MCCM tag before it", file.block_offset(Block::kMccm), 0u}}) {
    SCOPED_TRACE(d.name);
    GraphFile damaged = file;
    std::memcpy(damaged.bytes.data() + d.offset, &d.value, 4);
    auto g = open_graph(damaged);
    ASSERT_TRUE(g);
    EXPECT_FALSE(g->public_component_embedded());
    EXPECT_EQ(members(*g), kExpected);
  }
  GraphDef v4 = network();
  v4.version = 4;  // no MCCM: the block is never looked for
  v4.public_component_block = true;
  auto g = open_graph(v4);
  ASSERT_TRUE(g);
  EXPECT_FALSE(g->public_component_embedded());
  EXPECT_EQ(members(*g), kExpected);
}

TEST(PublicComponentTest, WriterAndOpenAgreeOnRandomNetworks) {
  size_t total = 0;
  for (uint64_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    velor_testing::GridNetworkOptions options;
    options.rows = 12;
    options.cols = 12;
    options.seed = seed;
    options.oneway_fraction = 0.3;
    GraphDef def = velor_testing::grid_network(options);
    // One road in four restricted, private or closed.
    for (size_t i = 0; i < def.edges.size(); i += 4) def.edges[i].access = static_cast<uint8_t>(1 + (seed + i) % 7);
    auto computed = open_graph(def);
    def.public_component_block = true;
    auto stored = open_graph(def);
    ASSERT_TRUE(computed && stored);
    ASSERT_TRUE(stored->public_component_embedded());
    EXPECT_EQ(members(*computed), members(*stored));
    total += members(*stored).size();
  }
  EXPECT_GT(total, 20u * 12 * 12 / 4);  // the networks hold sizeable public parts
}

}  // namespace

// Decoding edges and nodes, the code tables, and road labels from the string pools.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "velor_testing/graph_fixture.hpp"
#include "zephrun_routing/graph.hpp"
#include "velor_testing/damage.hpp"

namespace {

using zephrun_routing::graph::Block;
using zephrun_routing::graph::build_graph;
using zephrun_routing::graph::EdgeDef;
using zephrun_routing::graph::GraphFile;
using zephrun_routing::graph::GraphDef;
using zephrun_routing::graph::NodeDef;
using velor_testing::open_graph;
using zephrun_routing::graph::country_code_to_bit;
using zephrun_routing::graph::Edge;
using zephrun_routing::graph::MappedGraph;

// Two nodes and one edge 0 → 1 described by `edge`.
GraphDef one_edge(uint32_t version, EdgeDef edge) {
  GraphDef def;
  def.version = version;
  def.nodes = {{48.0f, 11.0f, 100}, {48.001f, 11.0f, 101}};
  // The endpoints are always overwritten, so any source and target the caller put in edge are
  // ignored.
  edge.source = 0;
  edge.target = 1;
  def.edges = {edge};
  return def;
}

Edge decode_one(const GraphDef& def) {
  auto g = open_graph(def);
  EXPECT_TRUE(g.ok()) << g.error().display();
  // On a failed open the expectation records why, and a default Edge lets the caller's checks keep
  // running instead of reaching into a missing graph.
  return g.ok() ? g->edge(0) : Edge{};
}

TEST(GraphEdge, VersionOneTurnsElevatedLengthsIntoSlopeLengths) {
  EdgeDef e;
  e.raw_length = 30;
  e.has_elevation = true;
  e.elev_from_dm = 0;
  e.elev_to_dm = 40;
  // Raw 30 decodes as 3.0 m and the rise from 0 to 40 dm is 4 m, so version 1 returns the slope
  // length √(3² + 4²) = 5 m, while version 2 keeps the flat 3 m.
  EXPECT_EQ(decode_one(one_edge(1, e)).length_m, 5.0f);
  EXPECT_EQ(decode_one(one_edge(2, e)).length_m, 3.0f);
  // Without the elevation flag the values are not used.
  e.has_elevation = false;
  EXPECT_EQ(decode_one(one_edge(1, e)).length_m, 3.0f);
  // Long lengths are corrected too.
  e.raw_length = 0;
  e.long_flag = true;
  e.has_elevation = true;
  e.elev_from_dm = 100;
  e.elev_to_dm = 60;
  GraphDef long_def = one_edge(1, e);
  long_def.long_lengths = {3.0f};
  // The table's 3 m and the 4 m fall from 10 m to 6 m give 5 m again, so a descent is corrected
  // the same way as a climb.
  EXPECT_EQ(decode_one(long_def).length_m, 5.0f);
}

TEST(GraphEdge, LongLengthIndexMustBeBelowTableSize) {
  EdgeDef e;
  e.raw_length = 5;
  e.long_flag = true;
  GraphDef def = one_edge(7, e);
  def.long_lengths = {1.0f, 2.0f, 3.0f, 4.0f, 5.0f};
  // With long_flag set, the raw value 5 is an index into long_lengths. Five entries cover indices
  // 0–4, so it decodes as 0 m rather than reading past the table.
  EXPECT_EQ(decode_one(def).length_m, 0.0f);
  def.long_lengths.push_back(7000.25f);
  // A sixth entry makes index 5 valid, and the table value comes back as stored.
  EXPECT_EQ(decode_one(def).length_m, 7000.25f);
}

TEST(GraphEdge, WriterStoresLengthsAsDecimetresOrInTheTable) {
  struct Case {
    float length_m;
    float decoded;
  };
  // Up to 6553.5 m (65535 dm) a length comes back as whole decimetres divided by 10, so 123.4 m
  // returns 1234 / 10. From 6553.6 m on it returns the exact float, as held in the long table.
  for (const Case& c : {Case{123.4f, 1234.0f / 10.0f}, Case{6553.5f, 65535.0f / 10.0f}, Case{6553.6f, 6553.6f},
                        Case{250000.5f, 250000.5f}}) {
    SCOPED_TRACE(c.length_m);
    EdgeDef e;
    e.length_m = c.length_m;
    EXPECT_EQ(decode_one(one_edge(7, e)).length_m, c.decoded);
  }
}

TEST(GraphEdge, DecodesEveryField) {
  EdgeDef e;
  e.length_m = 12.5f;
  e.road_class = 4;
  e.maxspeed_kmh = 90;
  e.toll = true;
  e.flag1 = false;
  e.flag2 = true;
  e.has_elevation = true;
  e.elev_from_dm = 4321;
  e.elev_to_dm = 65535;
  e.access = 5;
  e.country = 5;
  e.ref_idx = 7;
  e.name_idx = 8;
  e.dest_idx = 9;
  e.dest_ref_idx = 10;
  e.lanes = 3;
  // Version 7 returns every field set here: 12.5 m is 125 dm, road class 4 maps to "primary" and
  // country code 5 to "DE".
  const Edge d = decode_one(one_edge(7, e));
  EXPECT_EQ(d.target, 1u);
  EXPECT_EQ(d.length_m, 125.0f / 10.0f);
  EXPECT_EQ(d.highway, "primary");
  EXPECT_EQ(d.road_class, 4);
  EXPECT_EQ(d.maxspeed_kmh, 90);
  EXPECT_TRUE(d.toll);
  EXPECT_FALSE(d.flag1);
  EXPECT_TRUE(d.flag2);
  EXPECT_TRUE(d.has_elevation);
  EXPECT_EQ(d.elev_from_m, 4321.0f / 10.0f);
  EXPECT_EQ(d.elev_to_m, 65535.0f / 10.0f);
  EXPECT_EQ(d.access, 5);
  EXPECT_EQ(d.country, "DE");
  EXPECT_EQ(d.ref_idx, 7u);
  EXPECT_EQ(d.name_idx, 8u);
  EXPECT_EQ(d.dest_idx, 9u);
  EXPECT_EQ(d.dest_ref_idx, 10u);
  EXPECT_EQ(d.lanes, 3);

  // Fields a version does not have decode as 0, whatever the writer was given.
  const Edge v6 = decode_one(one_edge(6, e));
  // Version 6 keeps ref_idx but loses name, destination, destination ref and lanes. Version 5
  // loses ref_idx as well, while access and country still decode.
  EXPECT_EQ(v6.ref_idx, 7u);
  EXPECT_EQ(v6.name_idx, 0u);
  EXPECT_EQ(v6.dest_idx, 0u);
  EXPECT_EQ(v6.dest_ref_idx, 0u);
  EXPECT_EQ(v6.lanes, 0);
  const Edge v5 = decode_one(one_edge(5, e));
  EXPECT_EQ(v5.ref_idx, 0u);
  EXPECT_EQ(v5.access, 5);
  EXPECT_EQ(v5.country, "DE");

  e = EdgeDef{};
  e.flag1 = true;
  e.access = 7;
  // With every other field at its default, flag1 alone being true in version 3 shows that each
  // flag is read independently and none leaks into toll, flag2 or has_elevation.
  const Edge f = decode_one(one_edge(3, e));
  EXPECT_TRUE(f.flag1);
  EXPECT_FALSE(f.toll);
  EXPECT_FALSE(f.flag2);
  EXPECT_FALSE(f.has_elevation);
  EXPECT_EQ(f.access, 7);
}

TEST(GraphEdge, CodesOutsideTheTablesDecodeToNothing) {
  struct Case {
    uint8_t road_class;
    uint8_t country;
    std::optional<std::string_view> highway;
    std::optional<std::string_view> country_text;
  };
  // Road classes 0–13 and country codes 1–46 are the ends of the tables. 14, 255, 0 and 47 lie
  // outside and give no text, while road_class still carries the raw number.
  for (const Case& c : {Case{0, 1, "motorway", "AT"}, Case{13, 46, "living_street", "TR"},
                        Case{14, 0, std::nullopt, std::nullopt}, Case{255, 47, std::nullopt, std::nullopt}}) {
    SCOPED_TRACE(int(c.road_class));
    EdgeDef e;
    e.road_class = c.road_class;
    e.country = c.country;
    const Edge d = decode_one(one_edge(7, e));
    EXPECT_EQ(d.highway, c.highway);
    EXPECT_EQ(d.country, c.country_text);
    EXPECT_EQ(d.road_class, c.road_class);
  }
}

TEST(GraphEdge, CountryBits) {
  EXPECT_EQ(country_code_to_bit("AT"), 0u);
  EXPECT_EQ(country_code_to_bit("DE"), 4u);
  EXPECT_EQ(country_code_to_bit("GB"), 9u);
  EXPECT_EQ(country_code_to_bit("TR"), 45u);
  // The lookup is exact and case-sensitive: lower or mixed case, the wrong length, empty and
  // unknown codes all give nullopt.
  for (std::string_view bad : {"de", "D", "DEU", "", "XX", "De"}) EXPECT_EQ(country_code_to_bit(bad), std::nullopt) << bad;
  // The bit of every table code is its code − 1.
  for (uint8_t code = 1; code <= 46; ++code)
    EXPECT_EQ(country_code_to_bit(*zephrun_routing::graph::country_name(code)), code - 1u);
}

TEST(GraphNodes, Accessors) {
  GraphDef def;
  // The fourth value is the junction type (3, 0, 200), read back only from version 6 on. The osm
  // ids include a negative one and 2^53 + 1, which a double cannot hold, so ids must round-trip as
  // integers.
  def.nodes = {{48.0f, 11.0f, -5, 3, 0}, {48.5f, 11.25f, 9007199254740993, 0, 0}, {49.0f, 12.0f, 7, 200, 0}};
  for (auto [source, target] : {std::pair{2u, 0u}, {0u, 1u}, {2u, 1u}, {0u, 2u}}) {
    def.edges.emplace_back();
    def.edges.back().source = source;
    def.edges.back().target = target;
  }
  for (uint32_t version : {5u, 6u, 7u}) {
    SCOPED_TRACE(version);
    def.version = version;
    const GraphFile file = build_graph(def);
    auto g = open_graph(file);
    ASSERT_TRUE(g.ok());
    EXPECT_EQ(g->node_lat_lon(1), std::make_pair(48.5f, 11.25f));
    EXPECT_EQ(g->node_osm_id(0), -5);
    EXPECT_EQ(g->node_osm_id(1), 9007199254740993);
    // Edges regrouped by source, stably: 0→1, 0→2 | (none) | 2→0, 2→1.
    EXPECT_THAT(file.edge_index, testing::ElementsAre(2u, 0u, 3u, 1u));
    EXPECT_EQ(g->out_edge_range(0).begin, 0u);
    EXPECT_EQ(g->out_edge_range(0).end, 2u);
    EXPECT_EQ(g->out_edge_range(1).begin, 2u);
    // Node 1 has no out-edges, so its range is empty and sits where node 2's range begins.
    EXPECT_EQ(g->out_edge_range(1).end, 2u);
    EXPECT_EQ(g->out_edge_range(2).begin, 2u);
    EXPECT_EQ(g->out_edge_range(2).end, 4u);
    // In file order, edge 1 is 0→2 and edge 2 is 2→0.
    EXPECT_EQ(g->edge(1).target, 2u);
    EXPECT_EQ(g->edge_target(2), 0u);
    EXPECT_EQ(g->node_junction_type(0), version >= 6 ? 3 : 0);
    EXPECT_EQ(g->node_junction_type(2), version >= 6 ? 200 : 0);
  }
}

TEST(GraphNodes, IndicesPastTheGraphReadNothing) {
  auto g = open_graph(velor_testing::line_graph(3));
  ASSERT_TRUE(g.ok());
  // Out-of-range edge and node ids give defaults instead of failing: target 0, no highway, osm id
  // 0, junction type 0, an empty edge range, no in-edges, not in the main component and no exit
  // ref.
  EXPECT_EQ(g->edge(4).target, 0u);
  EXPECT_EQ(g->edge(0xffffffff).highway, std::nullopt);
  EXPECT_EQ(g->edge_target(4), 0u);
  EXPECT_EQ(g->out_edge_range(3).begin, g->out_edge_range(3).end);
  EXPECT_EQ(g->node_osm_id(3), 0);
  EXPECT_EQ(g->node_junction_type(0xffffffff), 0);
  EXPECT_TRUE(g->in_edges(3).empty());
  EXPECT_FALSE(g->in_main_component(3));
  EXPECT_EQ(g->node_exit_ref_label_utf8(3), std::nullopt);
}

// ---- Labels ---------------------------------------------------------------------------------

GraphDef labelled(uint32_t version = 7) {
  GraphDef def = velor_testing::line_graph(3, 0.001, false, version);
  // Label indices are 1-based, with 0 meaning none: node 1 takes the second exit ref, "13a", and
  // node 2 the first, "12".
  def.nodes[1].exit_ref_idx = 2;
  def.nodes[2].exit_ref_idx = 1;
  def.tref = std::vector<std::string>{"A 8", "E 52"};
  def.tnam = std::vector<std::string>{"Hauptstra\u00dfe"};
  def.tdst = std::vector<std::string>{"M\u00fcnchen", "", "Salzburg"};
  def.tjxr = std::vector<std::string>{"12", "13a"};
  return def;
}

TEST(GraphLabels, LooksUpEveryPool) {
  auto g = open_graph(labelled());
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g->ref_label_utf8(1), "A 8");
  EXPECT_EQ(g->ref_label_utf8(2), "E 52");
  EXPECT_EQ(g->name_label_utf8(1), "Hauptstra\u00dfe");
  EXPECT_EQ(g->dest_label_utf8(1), "M\u00fcnchen");
  // Destination refs are looked up in TDST, the same pool as destinations, so index 3 is its third
  // string.
  EXPECT_EQ(g->dest_ref_label_utf8(3), "Salzburg");
  // A stored empty string comes back as "", which differs from nullopt for a missing label.
  EXPECT_EQ(g->dest_label_utf8(2), "");
  EXPECT_EQ(g->node_exit_ref_label_utf8(1), "13a");
  EXPECT_EQ(g->node_exit_ref_label_utf8(2), "12");
  EXPECT_EQ(g->node_exit_ref_label_utf8(0), std::nullopt);  // index 0
}

TEST(GraphLabels, IndexZeroAndPastTheCountGiveNothing) {
  auto g = open_graph(labelled());
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g->ref_label_utf8(0), std::nullopt);
  // TREF holds two strings, so 3 is just past the count, and the largest index must not wrap
  // around either.
  EXPECT_EQ(g->ref_label_utf8(3), std::nullopt);
  EXPECT_EQ(g->name_label_utf8(2), std::nullopt);
  EXPECT_EQ(g->dest_label_utf8(4), std::nullopt);
  EXPECT_EQ(g->ref_label_utf8(0xffffffff), std::nullopt);
}

TEST(GraphLabels, MissingPoolIsSkippedAndTheNextFoundInItsPlace) {
  GraphDef def = labelled();
  // With TNAM gone, TDST and TJXR are found where TNAM would have been.
  def.tnam.reset();
  auto g = open_graph(def);
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g->ref_label_utf8(1), "A 8");
  EXPECT_EQ(g->name_label_utf8(1), std::nullopt);
  EXPECT_EQ(g->dest_label_utf8(3), "Salzburg");
  EXPECT_EQ(g->node_exit_ref_label_utf8(1), "13a");
}

TEST(GraphLabels, WhichPoolsAVersionHas) {
  struct Case {
    std::string name;
    std::function<void(GraphDef&)> change;
    bool ref, name_pool, dest, exit_ref;
  };
  // Version 6 reads only TREF and version 5 no pool at all. Without the block chain, or without
  // TREF, nothing is read. Dropping TNAM and TJXR still leaves TREF and TDST readable.
  const std::vector<Case> cases = {
      {"Version6ReadsOnlyTref", [](GraphDef& s) { s.version = 6; }, true, false, false, false},
      {"Version5HasNone", [](GraphDef& s) { s.version = 5; }, false, false, false, false},
      {"NoBlockChain", [](GraphDef& s) { s.block_chain = false; }, false, false, false, false},
      {"NoTrefMeansNone", [](GraphDef& s) { s.tref.reset(); }, false, false, false, false},
      {"OnlyTdst", [](GraphDef& s) { s.tnam.reset(), s.tjxr.reset(); }, true, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GraphDef def = labelled();
    c.change(def);
    auto g = open_graph(def);
    ASSERT_TRUE(g.ok());
    EXPECT_EQ(g->ref_label_utf8(1).has_value(), c.ref);
    EXPECT_EQ(g->name_label_utf8(1).has_value(), c.name_pool);
    EXPECT_EQ(g->dest_label_utf8(1).has_value(), c.dest);
    EXPECT_EQ(g->node_exit_ref_label_utf8(1).has_value(), c.exit_ref);
  }
}

TEST(GraphLabels, DamagedPoolsGiveNothing) {
  struct Case {
    std::string name;
    std::function<void(GraphFile&)> damage;
    bool ref, name_pool, dest;
  };
  // Pool layout: tag, count, count + 1 offsets, then the string bytes.
  const std::vector<Case> cases = {
      // The pools are found behind a sound MCCM header, used or not.
      {"MccmTag", [](GraphFile& f) { velor_testing::set_block_tag(f, Block::kMccm, "MCCX"); }, false, false, false},
      {"MccmByteCount", [](GraphFile& f) { velor_testing::set_block_u32(f, Block::kMccm, 8, 2); }, false, false, false},
      // TREF's last offset past the file: TREF and so every pool is missing.
      {"TrefPastFile", [](GraphFile& f) { velor_testing::set_block_u32(f, Block::kTref, 8 + 4 * 2, 0x7fffffff); }, false, false,
       false},
      {"TrefCountPastFile", [](GraphFile& f) { velor_testing::set_block_u32(f, Block::kTref, 4, 0x40000000); }, false, false, false},
      // A bad TNAM tag: TDST and TJXR are then looked for at TNAM's place and not found.
      {"TnamTag", [](GraphFile& f) { velor_testing::set_block_tag(f, Block::kTnam, "tnam"); }, true, false, false},
  };
  // TrefPastFile overwrites byte 8 + 4·2 of TREF, the last of the three offsets for its two
  // strings, and TrefCountPastFile overwrites the count at byte 4. Each case damages a freshly
  // built file.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GraphFile file = build_graph(labelled());
    c.damage(file);
    auto g = open_graph(file);
    ASSERT_TRUE(g.ok());
    EXPECT_EQ(g->ref_label_utf8(1).has_value(), c.ref);
    EXPECT_EQ(g->name_label_utf8(1).has_value(), c.name_pool);
    EXPECT_EQ(g->dest_label_utf8(1).has_value(), c.dest);
  }
}

TEST(GraphLabels, BadStringsGiveNothingWhileOthersStillWork) {
  GraphDef def = labelled();
  def.tdst = std::vector<std::string>{"ok", "\xff\xfe", "\xc0\xaf", "\xed\xa0\x80", "caf\xc3", "x"};
  GraphFile file = build_graph(def);
  // String 6's end offset set below its start.
  const uint64_t tdst_offsets = file.block_offset(Block::kTdst) + 8;
  // The five strings before it take 2 + 2 + 2 + 3 + 4 = 13 bytes, so string 6, "x", starts at 13,
  // which the assertion checks against the written offset.
  const uint32_t start6 = 2 + 2 + 2 + 3 + 4;
  uint32_t written_start6 = 0;
  std::memcpy(&written_start6, file.bytes.data() + tdst_offsets + 4 * 5, 4);
  ASSERT_EQ(written_start6, start6);
  // Offset 6 is the pool's last and string 6's end. Writing 12 puts it one byte before that
  // string's start, while every other offset stays sound.
  velor_testing::set_u32(file, tdst_offsets + 4 * 6, start6 - 1);
  auto g = open_graph(file);
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g->dest_label_utf8(1), "ok");
  EXPECT_EQ(g->dest_label_utf8(2), std::nullopt);  // not UTF-8
  EXPECT_EQ(g->dest_label_utf8(3), std::nullopt);  // overlong
  EXPECT_EQ(g->dest_label_utf8(4), std::nullopt);  // surrogate
  EXPECT_EQ(g->dest_label_utf8(5), std::nullopt);  // cut short
  EXPECT_EQ(g->dest_label_utf8(6), std::nullopt);  // end below start
  // A bad string affects only its own lookup, and the TREF pool beside it still reads.
  EXPECT_EQ(g->ref_label_utf8(2), "E 52");
}

TEST(GraphLabels, StringEndPastTheFileGivesNothing) {
  GraphFile file = build_graph(labelled());
  // String 1's end (= string 2's start) points far past the file; the pool's last offset is sound.
  velor_testing::set_u32(file, file.block_offset(Block::kTjxr) + 8 + 4, 0xfffffff0);
  auto g = open_graph(file);
  ASSERT_TRUE(g.ok());
  // Node 2 uses string 1, whose end is the damaged offset, and node 1 uses string 2, whose start
  // it is, so both give nothing.
  EXPECT_EQ(g->node_exit_ref_label_utf8(2), std::nullopt);
  EXPECT_EQ(g->node_exit_ref_label_utf8(1), std::nullopt);
}

}  // namespace

// Turn restrictions: loading the payload, its four warnings, sorting and lookups.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "velor_testing/graph_fixture.hpp"
#include "velor_testing/log_capture.hpp"
#include "zephrun_routing/graph.hpp"
#include "velor_testing/damage.hpp"

namespace {

using zephrun_routing::graph::build_graph;
using zephrun_routing::graph::GraphFile;
using zephrun_routing::graph::GraphDef;
using velor_testing::TempFile;
using zephrun_routing::graph::MappedGraph;
using zephrun_routing::graph::RestrictionPair;
using zephrun_routing::graph::RestrictionTriple;

// `graph` stays empty when open fails. `warnings` holds WARN messages with their level and logger
// prefix removed. `path` is the temporary file's path, which the warning texts quote.
struct Opened {
  std::optional<MappedGraph> graph;
  std::vector<std::string> warnings;  // messages of the WARN events
  std::string path;
};

// Writes the file to a temporary path and records events only while it opens. `rfind(prefix, 0) ==
// 0` tests that the event starts with the prefix, so only graph WARN events are kept.
Opened open_capturing(const GraphFile& file) {
  TempFile temp(file);
  velor_testing::LogCapture capture;
  auto g = MappedGraph::open(temp.path());
  Opened out;
  out.path = temp.path();
  if (g.ok()) out.graph.emplace(std::move(g.value()));
  const std::string prefix = " WARN zephrun_routing::graph: ";
  for (const std::string& e : capture.events())
    if (e.rfind(prefix, 0) == 0) out.warnings.push_back(e.substr(prefix.size()));
  return out;
}

// Expected text for a payload offset outside the file. It quotes the offset, `base_end`, the file
// length and the header's counts.
std::string invalid_offset(const std::string& path, uint64_t off, const GraphFile& f, uint32_t pairs,
                           uint32_t triples) {
  return "V3 graph " + path + ": restriction_payload_offset " + std::to_string(off) + " invalid (base_file_end=" +
         std::to_string(f.base_end) + ", len=" + std::to_string(f.bytes.size()) + "); header lists " +
         std::to_string(pairs) + " pairs + " + std::to_string(triples) +
         " triples \u2014 turn restrictions were NOT loaded (routing behaves like unrestricted)";
}

// Expected text when the loaded counts differ from the header's counts.
std::string mismatch(const std::string& path, int lp, int lt, int hp, int ht) {
  return "V3 graph " + path + ": restriction payload/header mismatch \u2014 loaded " + std::to_string(lp) +
         " pairs + " + std::to_string(lt) + " triples vs header " + std::to_string(hp) + " + " + std::to_string(ht) +
         " (file may be corrupt or from an incompatible writer)";
}

// `def` edits the graph before it is built, `damage` edits the bytes after. `pairs` and `triples`
// are the counts expected to load, and `warnings` builds the expected list from the damaged file
// and the temporary path.
struct Case {
  std::string name;
  std::function<void(GraphDef&)> def;
  std::function<void(GraphFile&)> damage;
  size_t pairs, triples;  // loaded
  std::function<std::vector<std::string>(const GraphFile&, const std::string& path)> warnings;
};

class GraphRestrictionLoading : public testing::TestWithParam<Case> {};

// Version 3 is the first that reads restrictions. Every case must still open, because payload
// faults only warn and load less.
TEST_P(GraphRestrictionLoading, LoadsAndWarns) {
  GraphDef def = velor_testing::line_graph(3, 0.001, false, 3);
  GetParam().def(def);
  GraphFile file = build_graph(def);
  GetParam().damage(file);
  const Opened opened = open_capturing(file);
  ASSERT_TRUE(opened.graph.has_value());
  EXPECT_EQ(opened.graph->restriction_pairs().size(), GetParam().pairs);
  EXPECT_EQ(opened.graph->restriction_triples().size(), GetParam().triples);
  EXPECT_EQ(opened.warnings, GetParam().warnings(file, opened.path));
}

void no_change(GraphDef&) {}
void no_damage(GraphFile&) {}
std::vector<std::string> no_warning(const GraphFile&, const std::string&) { return {}; }

void two_pairs_one_triple(GraphDef& s) {
  s.restriction_pairs = {{0, 2}, {1, 3}};
  s.restriction_triples = {{1000, 1001, 1002}};
}

// A valid offset lies from `base_end` up to but not including the file length: `base_end - 1` and
// the length itself are refused. An offset with under four bytes left loads nothing and warns only
// about the mismatch.
INSTANTIATE_TEST_SUITE_P(
    Payload, GraphRestrictionLoading,
    testing::Values(
        Case{"EmptyPayloadAtBaseEnd", no_change,
             [](GraphFile& f) { ASSERT_EQ(f.restriction_offset, f.base_end); }, 0, 0, no_warning},
        Case{"PairsAndTriples", two_pairs_one_triple, no_damage, 2, 1, no_warning},
        Case{"OffsetBelowBaseEnd", two_pairs_one_triple,
             [](GraphFile& f) { velor_testing::set_restriction_payload_offset(f, f.base_end - 1); }, 0, 0,
             [](const GraphFile& f, const std::string& p) {
               return std::vector{invalid_offset(p, f.base_end - 1, f, 2, 1)};
             }},
        Case{"OffsetAtFileEnd", two_pairs_one_triple,
             [](GraphFile& f) { velor_testing::set_restriction_payload_offset(f, f.bytes.size()); }, 0, 0,
             [](const GraphFile& f, const std::string& p) {
               return std::vector{invalid_offset(p, f.bytes.size(), f, 2, 1)};
             }},
        Case{"OffsetPast64Bits", no_change,
             [](GraphFile& f) { velor_testing::set_restriction_payload_offset(f, std::numeric_limits<uint64_t>::max()); }, 0, 0,
             [](const GraphFile& f, const std::string& p) {
               return std::vector{invalid_offset(p, std::numeric_limits<uint64_t>::max(), f, 0, 0)};
             }},
        Case{"HeaderCountsAboveLoaded",
             [](GraphDef& s) {
               // Four pairs load but the header claims five, so only the mismatch warning appears.
               s.restriction_pairs = {{0, 1}, {1, 2}, {2, 3}, {3, 0}};
               s.header_pair_count = 5;
             },
             no_damage, 4, 0,
             [](const GraphFile&, const std::string& p) { return std::vector{mismatch(p, 4, 0, 5, 0)}; }},
        Case{"PairsTruncated", two_pairs_one_triple,
             [](GraphFile& f) { velor_testing::set_u32(f, f.restriction_offset, 1000); }, 0, 0,
             [](const GraphFile& f, const std::string& p) {
               // A count of 1000 pairs at 8 bytes each needs 8000 bytes after the 4-byte count.
               // Nothing loads, and the header's nonzero counts add a mismatch warning.
               return std::vector{"V3 graph " + p + ": restriction pairs truncated at offset " +
                                      std::to_string(f.restriction_offset + 4) + " (expected 8000 bytes past count)",
                                  mismatch(p, 0, 0, 2, 1)};
             }},
        Case{"PairsTruncatedWithHeaderCountsZero", no_change,
             [](GraphFile& f) { velor_testing::set_u32(f, f.restriction_offset, 1000); }, 0, 0,
             [](const GraphFile& f, const std::string& p) {
               // With zero header counts, loading nothing matches the header, so only the
               // truncation warning appears.
               return std::vector{"V3 graph " + p + ": restriction pairs truncated at offset " +
                                  std::to_string(f.restriction_offset + 4) + " (expected 8000 bytes past count)"};
             }},
        Case{"TriplesTruncated", two_pairs_one_triple,
             [](GraphFile& f) { velor_testing::set_u32(f, f.restriction_offset + 4 + 16, 1000); }, 2, 0,
             [](const GraphFile& f, const std::string& p) {
               // The triple count sits after the pair count and two 8-byte pairs, at offset +20.
               // 1000 triples at 24 bytes each need 24000 bytes, and the two pairs already read
               // stay loaded.
               return std::vector{"V3 graph " + p + ": restriction triples truncated at offset " +
                                      std::to_string(f.restriction_offset + 24) + " (expected 24000 bytes past count)",
                                  mismatch(p, 2, 0, 2, 1)};
             }},
        Case{"TripleCountCutOff", [](GraphDef& s) { s.restriction_pairs = {{0, 2}}; },
             [](GraphFile& f) { velor_testing::truncate(f, f.restriction_offset + 4 + 8 + 2); }, 1, 0, no_warning},
        Case{"OffsetInLastThreeBytes", [](GraphDef& s) { s.header_pair_count = 1; },
             [](GraphFile& f) { velor_testing::set_restriction_payload_offset(f, f.bytes.size() - 3); }, 0, 0,
             [](const GraphFile&, const std::string& p) { return std::vector{mismatch(p, 0, 0, 1, 0)}; }},
        Case{"Version2ReadsNoRestrictions",
             [](GraphDef& s) { s.version = 2; },
             [](GraphFile& f) {
               // Writes arbitrary values into header bytes 40 to 55. A version-2 file ignores
               // them, so nothing loads and nothing warns.
               velor_testing::set_u64(f, 40, 12345);
               velor_testing::set_u32(f, 48, 7);
               velor_testing::set_u32(f, 52, 9);
             },
             0, 0, no_warning}),
    [](const auto& info) { return info.param.name; });

// Pairs and triples are sorted in order, first field first, with duplicates kept. Lookups match
// the exact order of their arguments, so (2, 1) is not found although (1, 2) is.
TEST(GraphRestrictions, SortedForBinarySearch) {
  GraphDef def = velor_testing::line_graph(3, 0.001, false, 7);
  def.restriction_pairs = {{4294967295u, 0}, {1, 2}, {1, 1}, {1, 2}};
  def.restriction_triples = {{1, 2, 3}, {-1, 5, 5}, {1, 2, -3}};
  auto g = velor_testing::open_graph(def);
  ASSERT_TRUE(g.ok());
  EXPECT_THAT(g->restriction_pairs(), testing::ElementsAre(RestrictionPair{1, 1}, RestrictionPair{1, 2},
                                                           RestrictionPair{1, 2}, RestrictionPair{4294967295u, 0}));
  EXPECT_THAT(g->restriction_triples(),
              testing::ElementsAre(RestrictionTriple{-1, 5, 5}, RestrictionTriple{1, 2, -3}, RestrictionTriple{1, 2, 3}));
  EXPECT_TRUE(g->has_restriction_pair(1, 2));
  EXPECT_TRUE(g->has_restriction_pair(4294967295u, 0));
  EXPECT_FALSE(g->has_restriction_pair(2, 1));
  EXPECT_FALSE(g->has_restriction_pair(0, 4294967295u));
  EXPECT_TRUE(g->has_restriction_triple(-1, 5, 5));
  EXPECT_TRUE(g->has_restriction_triple(1, 2, -3));
  EXPECT_FALSE(g->has_restriction_triple(1, 2, 4));
  EXPECT_FALSE(g->has_restriction_triple(5, 5, -1));
}

// A version-2 graph loads no restrictions, so every lookup on the empty lists returns false.
TEST(GraphRestrictions, EmptyListsFindNothing) {
  auto g = velor_testing::open_graph(velor_testing::line_graph(3, 0.001, false, 2));
  ASSERT_TRUE(g.ok());
  EXPECT_FALSE(g->has_restriction_pair(0, 0));
  EXPECT_FALSE(g->has_restriction_triple(0, 0, 0));
}

}  // namespace

/*
 * Builds a six-node line graph file, maps it once per test, and turns overlay definitions into
 * overlay files through build_overlay, then opens each file against that graph with
 * SpineOverlay::open. The tests check several things. Every table must come back with the values
 * that were written. A node listed by several clusters must map to the last one. Padding and
 * trailing bytes must be skipped. Each kind of damaged file must be refused with its own message,
 * and the checks must run in a fixed order. Random damage must end either in a refusal or in an
 * overlay whose nodes and neighbours lie in range.
 */
#include "spine_overlay/overlay.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <random>

#include "velor_testing/graph_fixture.hpp"
#include "spine_overlay/overlay_writer.hpp"
#include "velor_testing/overlay_damage.hpp"

namespace {

using spine_overlay::overlay::SpineOverlay;
using spine_overlay::overlay::OverlayFile;
using spine_overlay::overlay::OverlayDef;
using velor_testing::TempFile;
namespace header = spine_overlay::overlay::format::header;

// A 6-node line graph (nodes 0..5, joined both ways) and an overlay for it:
//   cluster 0: {0, 1}   cluster 1: {2, 3, 5}   cluster 2: {}   cluster 3: {4, 1}
//   candidates 0 (1 -> 2) and 1 (3 -> 4); links 0 -> 1 (cand 0), 1 -> 3 (cand 1), 3 -> 0 (cand 7,
//   past the table), 3 -> 1 (cand 1). Seven members, so the candidate table ends 4 bytes short of a
//   multiple of 8 and the adjacency follows 4 padding bytes.
class OverlayOpen : public ::testing::Test {
 protected:
  // The initialisers run in the order the fields are declared below: the graph is built, then
  // written to a temporary file, then mapped from that file's path, so graph_ needs graph_tmp_ to
  // exist first.
  OverlayOpen()
      : graph_file_(zephrun_routing::graph::build_graph(velor_testing::line_graph(6))),
        graph_tmp_(graph_file_),
        graph_(open_graph(graph_tmp_.path())) {}

  // Throws so that a graph that fails to map stops the fixture instead of letting the tests run on
  // nothing.
  static zephrun_routing::graph::MappedGraph open_graph(const std::string& path) {
    auto g = zephrun_routing::graph::MappedGraph::open(path);
    if (!g) throw std::runtime_error(g.error().alternate());
    return std::move(g).value();
  }

  // Node and edge counts are copied from the mapped graph so that the header's graph-match check
  // passes. Tests that need a mismatch overwrite these fields.
  OverlayDef base_def() const {
    OverlayDef s;
    s.node_count = graph_.node_count();
    s.edge_count = graph_.edge_count();
    // Each cluster is a centroid (lat, lon) and its member node list. Cluster 3 has a negative
    // latitude, and node 1 appears in both cluster 0 and cluster 3.
    s.clusters = {{48.0f, 11.0f, {0, 1}}, {48.5f, 11.5f, {2, 3, 5}}, {49.0f, 12.0f, {}}, {-1.5f, 2.25f, {4, 1}}};
    s.portals = {{{{1, 2, 3, 4, 5}}}};
    spine_overlay::overlay::OverlayCandidateDef a;
    a.ids = {10, 11};
    a.entry_node = 1;
    a.exit_node = 2;
    a.cost_car_shortest = 111.5f;
    a.cost_car_fastest = 7.25f;
    a.cost_ev = 1234.125f;
    a.extra = {0.5f, -3.0f};
    // Both the top and bottom bits are set, so a mask narrowed to fewer than 64 bits would fail
    // the comparison.
    a.country_mask = 0x8000000000000001ull;
    spine_overlay::overlay::OverlayCandidateDef b;
    b.entry_node = 3;
    b.exit_node = 4;
    b.cost_car_shortest = 1.0f;
    b.cost_car_fastest = 2.0f;
    b.cost_ev = 3.0f;
    s.candidates = {a, b};
    // Each inner list holds {neighbour cluster, candidate index} pairs for one cluster in order.
    // Cluster 2 has no links.
    s.adjacency = {{{1, 0}}, {{3, 1}}, {}, {{0, 7}, {1, 1}}};
    return s;
  }

  // tmp lives only for this call, so every test holds an overlay opened from a file that is
  // already out of scope.
  zephrun_routing::Result<SpineOverlay> open(const OverlayFile& file) const {
    TempFile tmp(file.bytes);
    return SpineOverlay::open(tmp.path(), graph_);
  }
  zephrun_routing::Result<SpineOverlay> open(const OverlayDef& def) const {
    return open(spine_overlay::overlay::build_overlay(def));
  }
  // Returns "opened" on success, so success and failure can both be compared against a single
  // expected string.
  std::string open_error(const OverlayFile& file) const {
    auto r = open(file);
    return r ? "opened" : r.error().alternate();
  }

  // Declaration order here sets the construction order used by the constructor. Moving graph_
  // above graph_tmp_ would open a path that does not exist yet.
  zephrun_routing::graph::GraphFile graph_file_;
  TempFile graph_tmp_;
  zephrun_routing::graph::MappedGraph graph_;
};

TEST_F(OverlayOpen, CopiesEveryTable) {
  const OverlayDef def = base_def();
  const OverlayFile file = spine_overlay::overlay::build_overlay(def);
  auto r = open(file);
  ASSERT_TRUE(r) << r.error().alternate();
  const SpineOverlay& o = *r;

  EXPECT_EQ(o.node_count(), 6u);
  // Five joined pairs in both directions give 5 × 2 = 10 edges.
  EXPECT_EQ(o.edge_count(), 10u);
  EXPECT_EQ(o.cluster_count(), 4u);

  ASSERT_EQ(o.centroids().size(), 4u);
  EXPECT_EQ(o.centroids()[3].lat, -1.5f);
  EXPECT_EQ(o.centroids()[3].lon, 2.25f);
  ASSERT_EQ(o.member_ranges().size(), 4u);
  // Member ranges are byte offsets into the file, and each member takes 4 bytes. For example,
  // cluster 1 has three members and spans start..start+12, while the empty cluster 2 has start ==
  // end.
  for (uint32_t c = 0; c < 4; ++c) {
    EXPECT_EQ(o.member_ranges()[c].start, file.member_offsets[c]);
    EXPECT_EQ(o.member_ranges()[c].end, file.member_offsets[c] + 4 * def.clusters[c].members.size());
  }

  ASSERT_EQ(o.portals().size(), 1u);
  // The one portal carries its five u32 values unchanged.
  EXPECT_EQ(o.portals()[0].values, (std::array<uint32_t, 5>{1, 2, 3, 4, 5}));

  ASSERT_EQ(o.candidates().size(), 2u);
  const auto& c0 = o.candidates()[0];
  EXPECT_EQ(c0.ids, (std::array<uint32_t, 2>{10, 11}));
  EXPECT_EQ(c0.entry_node, 1u);
  EXPECT_EQ(c0.exit_node, 2u);
  EXPECT_EQ(c0.cost_car_shortest, 111.5f);
  EXPECT_EQ(c0.cost_car_fastest, 7.25f);
  EXPECT_EQ(c0.cost_ev, 1234.125f);
  EXPECT_EQ(c0.extra, (std::array<float, 2>{0.5f, -3.0f}));
  EXPECT_EQ(c0.country_mask, 0x8000000000000001ull);
  EXPECT_EQ(o.candidates()[1].entry_node, 3u);
  EXPECT_EQ(o.candidates()[1].exit_node, 4u);

  // Flattens a cluster's macro links into (neighbour, candidate) pairs so whole lists can be
  // compared.
  auto links = [&](uint32_t c) {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (const auto& l : o.macro_links(c)) out.emplace_back(l.neighbour, l.candidate);
    return out;
  };
  using Links = std::vector<std::pair<uint32_t, uint32_t>>;
  EXPECT_EQ(links(0), (Links{{1, 0}}));
  EXPECT_EQ(links(1), (Links{{3, 1}}));
  EXPECT_EQ(links(2), Links{});
  // A candidate index past the table is kept: routing prices such a link out.
  EXPECT_EQ(links(3), (Links{{0, 7}, {1, 1}}));
}

// The expected array traces the last-listing rule. Node 1 is in clusters 0 and 3, so it maps to 3.
// Nodes 2, 3 and 5 are only in cluster 1, and node 4 is only in cluster 3.
TEST_F(OverlayOpen, NodeToClusterLastClusterWinsAndEmptyClustersAddNothing) {
  auto r = open(base_def());
  ASSERT_TRUE(r) << r.error().alternate();
  const SpineOverlay& o = *r;
  const std::optional<uint32_t> expected[6] = {0, 3, 1, 1, 3, 1};  // node 1 is listed by 0 and then 3
  for (uint32_t n = 0; n < 6; ++n) {
    EXPECT_EQ(o.cluster_of(n), expected[n]) << "node " << n;
    EXPECT_TRUE(o.is_skeleton_node(n));
  }
  EXPECT_EQ(o.skeleton_size(), 6u);
  // Node 6 is one past the graph's last node, so it has no cluster, as does the largest u32 below.
  EXPECT_FALSE(o.cluster_of(6));
  EXPECT_FALSE(o.is_skeleton_node(std::numeric_limits<uint32_t>::max()));
}

// Node 2 is listed by clusters 2 and 5 and ends in 5. Node 3 is listed by no cluster. The skeleton
// therefore counts the four distinct listed nodes 0, 1, 2 and 4.
TEST_F(OverlayOpen, NodeListedByClustersTwoAndFiveBelongsToFive) {
  OverlayDef def = base_def();
  def.clusters = {{0, 0, {0}}, {0, 0, {}}, {0, 0, {4, 2}}, {0, 0, {}}, {0, 0, {1}}, {0, 0, {2}}};
  def.adjacency.clear();
  auto r = open(def);
  ASSERT_TRUE(r) << r.error().alternate();
  EXPECT_EQ(r->cluster_of(2), 5u);
  EXPECT_EQ(r->cluster_of(4), 2u);
  EXPECT_EQ(r->cluster_of(1), 4u);
  EXPECT_FALSE(r->cluster_of(3));
  EXPECT_EQ(r->skeleton_size(), 4u);
}

// Two empty clusters still open, and then no node is a skeleton node.
TEST_F(OverlayOpen, EmptySkeletonAndMembersOutsideTheGraph) {
  OverlayDef def = base_def();
  def.clusters = {{0, 0, {}}, {0, 0, {}}};
  def.adjacency.clear();
  auto empty = open(def);
  ASSERT_TRUE(empty) << empty.error().alternate();
  EXPECT_EQ(empty->skeleton_size(), 0u);
  for (uint32_t n = 0; n < 6; ++n) EXPECT_FALSE(empty->is_skeleton_node(n));

  // A member that is no node of the graph can never be snapped to; it is accepted and ignored.
  def.clusters = {{0, 0, {6, 0xFFFFFFFFu, 3}}};
  // Of the members 6, 0xFFFFFFFF and 3, only node 3 is below the graph's 6 nodes, so the skeleton
  // size is 1.
  auto outside = open(def);
  ASSERT_TRUE(outside) << outside.error().alternate();
  EXPECT_EQ(outside->skeleton_size(), 1u);
  EXPECT_EQ(outside->cluster_of(3), 0u);
}

// The base definition leaves 4 padding bytes between the end of the candidates and the 8-aligned
// adjacency. Filling them with 0xAB must not change the links read.
TEST_F(OverlayOpen, AdjacencyStartsAtNextMultipleOfEightWhateverThePadding) {
  OverlayFile file = spine_overlay::overlay::build_overlay(base_def());
  ASSERT_EQ(file.adjacency_offset - file.candidates_end, 4u);
  velor_testing::fill_padding(file, 0xAB);
  auto r = open(file);
  ASSERT_TRUE(r) << r.error().alternate();
  EXPECT_EQ(r->macro_links(3).size(), 2u);

  // Padding that looks like a count is not read either.
  velor_testing::set_u32(file, file.candidates_end, 99);
  EXPECT_EQ(open_error(file), "opened");

  // Bytes after the last cluster's pairs are not read.
  velor_testing::append(file, 13, 0xFF);
  EXPECT_EQ(open_error(file), "opened");
}

TEST_F(OverlayOpen, MissingFileCarriesTheOperatingSystemError) {
  auto r = SpineOverlay::open("/nonexistent/overlay.bin", graph_);
  ASSERT_FALSE(r);
  // The top-level message names the path, and the operating system's error is kept as a separate
  // cause.
  EXPECT_EQ(r.error().display(), "open spine overlay /nonexistent/overlay.bin");
  EXPECT_EQ(r.error().causes(), std::vector<std::string>{"No such file or directory (os error 2)"});
}

// One refusal case. change_def edits the base definition before writing, damage edits the written
// bytes, and message is the expected error.
struct ErrorCase {
  const char* name;
  std::function<void(OverlayDef&)> change_def;  // applied before the file is built
  std::function<void(OverlayFile&)> damage;       // applied to the built file
  std::string message;                            // with {C} for the cluster count, {N}, {E}
};

TEST_F(OverlayOpen, RejectsDamagedFilesWithTheirMessage) {
  const uint32_t kMax = std::numeric_limits<uint32_t>::max();
  auto none = [](OverlayDef&) {};
  auto intact = [](OverlayFile&) {};
  // The cases also fix the order of checks. 63 bytes is too small, while 64 bytes passes the size
  // check and fails later. A bad version is reported before a node-count mismatch. A format fault
  // in the adjacency count is reported before an out-of-range candidate node. A member list of 3
  // entries ending exactly at the end of the file is accepted and then leaves no room for the
  // portals. Ending one byte later, or wrapping past 2^64, is out of range.
  const std::vector<ErrorCase> cases = {
      {"empty file", none, [](OverlayFile& f) { velor_testing::truncate(f, 0); }, "spine overlay file too small"},
      {"63 bytes", none, [](OverlayFile& f) { velor_testing::truncate(f, 63); }, "spine overlay file too small"},
      {"64 bytes without clusters",
       [](OverlayDef& s) {
         // With the header alone and all tables empty, the file passes the size check and fails on
         // its zero clusters.
         s.clusters.clear();
         s.portals.clear();
         s.candidates.clear();
         s.adjacency.clear();
       },
       [](OverlayFile& f) { velor_testing::truncate(f, 64); }, "spine overlay: invalid members section"},
      {"no clusters, whole file",
       [](OverlayDef& s) {
         // Zero clusters are refused even when the rest of the file is intact.
         s.clusters.clear();
         s.adjacency.clear();
       },
       intact, "spine overlay: invalid members section"},
      {"magic reversed", none, [](OverlayFile& f) { velor_testing::overwrite(f, header::kMagic, "NIPS"); },
       "spine overlay: bad magic (expected SPIN)"},
      {"version 2", none, [](OverlayFile& f) { velor_testing::set_u32(f, header::kVersion, 2); },
       "spine overlay: unsupported format version 2"},
      {"version 4", [](OverlayDef& s) { s.version = 4; }, intact, "spine overlay: unsupported format version 4"},
      {"other graph's node count", [](OverlayDef& s) { s.node_count = 7; }, intact,
       "spine overlay does not match loaded graph (overlay nodes 7 edges 10, graph 6 10)"},
      {"other graph's edge count", [](OverlayDef& s) { s.edge_count = 12; }, intact,
       "spine overlay does not match loaded graph (overlay nodes 6 edges 12, graph 6 10)"},
      {"version before counts", [](OverlayDef& s) { s.node_count = 7; },
       [](OverlayFile& f) { velor_testing::set_u32(f, header::kVersion, 1); }, "spine overlay: unsupported format version 1"},
      {"largest cluster count", none, [kMax](OverlayFile& f) { velor_testing::set_u32(f, header::kClusterCount, kMax); },
       "spine overlay: truncated cluster table"},
      {"cluster table one byte short", none,
       [](OverlayFile& f) { velor_testing::truncate(f, OverlayFile::cluster_record_offset(f.cluster_count) - 1); },
       "spine overlay: truncated cluster table"},
      {"member list ending at the end of the file (then the portals do not fit)", none,
       [](OverlayFile& f) { velor_testing::set_member_list(f, 1, f.bytes.size() - 12, 3); }, "spine overlay: truncated portals"},
      {"member list one byte past the end", none,
       [](OverlayFile& f) { velor_testing::set_member_list(f, 1, f.bytes.size() - 11, 3); },
       "spine overlay: cluster members out of range"},
      {"member list end overflowing 64 bits", none,
       [](OverlayFile& f) { velor_testing::set_member_list(f, 2, std::numeric_limits<uint64_t>::max() - 7, 3); },
       "spine overlay: cluster members out of range"},
      {"member lists inside the cluster table", none,
       [](OverlayFile& f) {
         // Pointing every list at offset 64 lands inside the cluster table, which is refused as an
         // invalid members section rather than as out of range.
         for (uint32_t c = 0; c < f.cluster_count; ++c) velor_testing::set_member_list(f, c, 64, 2);
       },
       "spine overlay: invalid members section"},
      {"last portal one byte short", [](OverlayDef& s) { s.portals.resize(3); },
       [](OverlayFile& f) { velor_testing::truncate(f, f.portal_offset(2) + 23); }, "spine overlay: truncated portals"},
      {"largest portal count", none, [kMax](OverlayFile& f) { velor_testing::set_u32(f, header::kPortalCount, kMax); },
       "spine overlay: truncated portals"},
      {"last candidate one byte short", none, [](OverlayFile& f) { velor_testing::truncate(f, f.candidates_end - 1); },
       "spine overlay: truncated candidate records"},
      {"largest candidate count", none, [kMax](OverlayFile& f) { velor_testing::set_u32(f, header::kCandidateCount, kMax); },
       "spine overlay: truncated candidate records"},
      {"file ends in the padding", none, [](OverlayFile& f) { velor_testing::truncate(f, f.candidates_end + 2); },
       "spine overlay: missing macro adjacency"},
      {"adjacency count cut short", none, [](OverlayFile& f) { velor_testing::truncate(f, f.adjacency_offset + 3); },
       "spine overlay: missing macro adjacency"},
      {"adjacency count C + 1", none, [](OverlayFile& f) { velor_testing::set_adjacency_count(f, f.cluster_count + 1); },
       "spine overlay: macro adj cluster count mismatch 5 vs 4"},
      {"last cluster's link count cut short",
       [](OverlayDef& s) { s.adjacency.resize(3); },
       [](OverlayFile& f) { velor_testing::truncate(f, f.adjacency_end - 1); }, "spine overlay: truncated macro adjacency"},
      {"last cluster's pairs cut short", none, [](OverlayFile& f) { velor_testing::truncate(f, f.adjacency_end - 1); },
       "spine overlay: truncated macro adjacency pairs"},
      {"largest link count", none,
       [kMax](OverlayFile& f) { velor_testing::set_u32(f, f.adjacency_end - 4 - 2 * 8, kMax); },
       "spine overlay: truncated macro adjacency pairs"},
      {"candidate entry node past the graph", [](OverlayDef& s) { s.candidates[1].entry_node = 6; }, intact,
       "spine overlay: candidate 1 entry node 6 out of range (6 nodes)"},
      {"candidate exit node past the graph", [kMax](OverlayDef& s) { s.candidates[0].exit_node = kMax; }, intact,
       "spine overlay: candidate 0 exit node 4294967295 out of range (6 nodes)"},
      {"link to a cluster past the table", [](OverlayDef& s) { s.adjacency[1].push_back({4, 0}); }, intact,
       "spine overlay: cluster 1 links to cluster 4 out of range (4 clusters)"},
      {"own checks come after the format's", [](OverlayDef& s) { s.candidates[0].entry_node = 9; },
       [](OverlayFile& f) { velor_testing::set_adjacency_count(f, 3); }, "spine overlay: macro adj cluster count mismatch 3 vs 4"},
  };
  // Every case starts again from base_def, so no change carries over into the next case.
  for (const ErrorCase& c : cases) {
    OverlayDef def = base_def();
    c.change_def(def);
    OverlayFile file = spine_overlay::overlay::build_overlay(def);
    c.damage(file);
    EXPECT_EQ(open_error(file), c.message) << c.name;
  }
}

// Random damage to counts, offsets and lengths: open either succeeds or names the problem, and never
// reads outside the file (the sanitizer build checks the reads). Seed from VELOR_TEST_SEED if set.
TEST_F(OverlayOpen, RandomDamageIsRefusedOrReadSafely) {
  const char* env = std::getenv("VELOR_TEST_SEED");
  // VELOR_TEST_SEED, read as a base-10 number, replaces the fixed seed so that a failing run can
  // be repeated.
  std::mt19937_64 rng(env ? std::strtoull(env, nullptr, 10) : 20240611u);
  const OverlayFile intact = spine_overlay::overlay::build_overlay(base_def());
  for (int round = 0; round < 400; ++round) {
    OverlayFile file = intact;
    // One to three damages are applied per round, drawn from the four kinds below.
    const int changes = 1 + static_cast<int>(rng() % 3);
    for (int i = 0; i < changes; ++i) {
      switch (rng() % 4) {
        case 0:  // a header count
          // Picks one of the u32 fields at byte 20, 24 or 28. One draw in eight writes a full
          // random value, and the rest write 0..15.
          velor_testing::set_u32(file, 20 + 4 * (rng() % 3), static_cast<uint32_t>(rng() % 8 == 0 ? rng() : rng() % 16));
          break;
        case 1:  // a member list
          // Random cluster 0..3, an offset up to 63 bytes past the end of the file, and 0..39
          // members.
          velor_testing::set_member_list(file, static_cast<uint32_t>(rng() % 4), rng() % (file.bytes.size() + 64),
                               static_cast<uint32_t>(rng() % 40));
          break;
        case 2:  // any u32 after the header
          // Needs at least one whole u32 after the 64-byte header. For example, with 100 bytes
          // there are (100 − 64) / 4 = 9 slots, at offsets 64, 68, …, 96.
          if (file.bytes.size() < 68) break;
          velor_testing::set_u32(file, 64 + 4 * (rng() % ((file.bytes.size() - 64) / 4)), static_cast<uint32_t>(rng()));
          break;
        default:
          // Truncates to any length from 0 up to the current size, where the current size leaves
          // the file whole.
          velor_testing::truncate(file, rng() % (file.bytes.size() + 1));
      }
    }
    auto r = open(file);
    if (!r) {
      // rfind with position 0 only matches at the start, so this checks that every refusal message
      // begins with "spine overlay".
      EXPECT_EQ(r.error().display().rfind("spine overlay", 0), 0u) << r.error().display();
      continue;
    }
    // A file that opens must have passed the range checks: candidate nodes below the graph's 6
    // nodes and link neighbours below the cluster count. Candidate indices in links are not
    // checked, since an index past the table is kept.
    for (const auto& c : r->candidates()) {
      EXPECT_LT(c.entry_node, 6u);
      EXPECT_LT(c.exit_node, 6u);
    }
    for (uint32_t c = 0; c < r->cluster_count(); ++c) {
      for (const auto& link : r->macro_links(c)) EXPECT_LT(link.neighbour, r->cluster_count());
    }
  }
}

}  // namespace

/*
 * Tests how SpineRoutingContext::load_with_chargers builds a routing context from a graph file, a
 * spine overlay and an optional charger JSON file, and what it logs on the spine target. The
 * fixture writes a five-node line graph and a matching overlay to temporary files. Each test then
 * loads them with a different charger file and checks the records, the nearest road node kept for
 * each charger, and the events. The failure tests compare the context's whole error chain with the
 * chain the underlying reader gives on its own, so each loading step must add exactly one message
 * on top.
 */
#include "velor_router/spine.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "routing_store/charger_overlay.hpp"
#include "velor_testing/graph_fixture.hpp"
#include "velor_testing/log_capture.hpp"
#include "spine_overlay/overlay_writer.hpp"

namespace {

using routing_store::ConnectorOffer;
using velor_router::spine::ChargerRecord;
using velor_router::spine::SpineRoutingContext;
using velor_testing::TempFile;
using zephrun_routing::Error;

// The exact event expected when no charger path is given; the leading space before the level is
// part of how LogCapture formats each event.
constexpr const char* kNoChargersEvent =
    " INFO velor_router::spine: No charger overlay file specified; charge stop planning disabled";

// Writes the string's bytes to a temporary file, so charger JSON can be given inline.
TempFile text_file(const std::string& text) { return TempFile(std::vector<uint8_t>(text.begin(), text.end())); }

// Message first, then the causes, outermost first.
std::vector<std::string> chain(const Error& e) {
  // The outermost message goes first, so index 0 is always the context added last.
  std::vector<std::string> out{e.display()};
  for (std::string& c : e.causes()) out.push_back(std::move(c));
  return out;
}

// The events of the context's own target (the graph reader logs its progress too).
std::vector<std::string> spine_events(const velor_testing::LogCapture& log) {
  std::vector<std::string> out;
  // Matching on the target text drops the events of other targets, such as the graph reader.
  for (std::string& e : log.events())
    if (e.find(" velor_router::spine: ") != std::string::npos) out.push_back(std::move(e));
  return out;
}

// Expresses "the same chain with one step added on top" by putting one message in front of an
// existing chain.
std::vector<std::string> prepend(std::string outer, std::vector<std::string> rest) {
  rest.insert(rest.begin(), std::move(outer));
  return rest;
}

// A five-node line graph on disk and an overlay for it (one cluster holding both ends).
class SpineContextTest : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, so graph_file_ exists before graph_ and overlay_
  // are built from it, and the overlay gets its node and edge counts.
  SpineContextTest()
      : graph_file_(zephrun_routing::graph::build_graph(velor_testing::line_graph(5))),
        graph_(graph_file_),
        overlay_(spine_overlay::overlay::build_overlay(overlay_def(graph_file_.node_count, graph_file_.edge_count)).bytes) {}

  // One cluster whose skeleton nodes are 0 and 4, the two ends of the line; nodes 1 to 3 are not
  // skeleton nodes.
  static spine_overlay::overlay::OverlayDef overlay_def(uint32_t nodes, uint32_t edges) {
    spine_overlay::overlay::OverlayDef def;
    def.node_count = nodes;
    def.edge_count = edges;
    def.clusters = {{48.0f, 11.002f, {0, 4}}};
    return def;
  }

  // Always uses the fixture's graph and overlay; std::nullopt means no charger file at all.
  zephrun_routing::Result<SpineRoutingContext> load(const std::optional<std::string>& chargers) {
    return SpineRoutingContext::load_with_chargers(graph_.path(), overlay_.path(), chargers);
  }

  zephrun_routing::graph::GraphFile graph_file_;
  TempFile graph_;
  TempFile overlay_;
  // Collects the events logged while the test runs; clear() drops those seen so far.
  velor_testing::LogCapture log_;
};

TEST_F(SpineContextTest, WithoutChargerFileHasNoChargersAndSaysSo) {
  auto context = load(std::nullopt);
  ASSERT_TRUE(context.ok()) << context.error().alternate();
  EXPECT_TRUE(context->chargers.empty());
  EXPECT_EQ(context->graph.node_count(), 5u);
  EXPECT_TRUE(context->overlay.is_skeleton_node(0));
  EXPECT_TRUE(context->overlay.is_skeleton_node(4));
  EXPECT_FALSE(context->overlay.is_skeleton_node(2));
  // Exactly one spine event: the no-file message, not a count of zero records.
  EXPECT_EQ(spine_events(log_), std::vector<std::string>{kNoChargersEvent});
}

TEST_F(SpineContextTest, EmptyChargerArrayLoadsNoRecords) {
  // Whitespace around an empty array is accepted, and the result is logged as a loaded count of 0,
  // unlike the no-file case.
  TempFile chargers = text_file(" [ ] \n");
  auto context = load(chargers.path());
  ASSERT_TRUE(context.ok()) << context.error().alternate();
  EXPECT_TRUE(context->chargers.empty());
  EXPECT_EQ(spine_events(log_), std::vector<std::string>{" INFO velor_router::spine: Loaded 0 charger records"});
}

// Records may be JSON objects or positional arrays, and connector offers may be either form too;
// the second record uses the array form with nulls.
TEST_F(SpineContextTest, RecordsKeepOrderAndTheKeptFields) {
  TempFile chargers = text_file(R"([
    {"id": 7, "source": "osm", "lat": 48.1, "lon": 11.2, "power_kw": 150,
     "connector_offers": [{"plug": "ccs", "count": 2, "power_kw": 150.5}, ["type2", 1, 22]],
     "type2_max_kw": 22, "type2_cable_max_kw": 11.5, "operator": "Op", "network": "Net",
     "plug_types": "ccs,type2", "is_fast_ac": false, "is_fast_dc": true,
     "nearest_node_id": 3, "nearest_edge_from_node": 3, "nearest_edge_to_node": 4, "edge_offset_m": 1.5},
    [-3, "fuel", 47.5, 10.5, null, [], null, null, null, null, null, true, false, null, null, null, null]
  ])");
  auto context = load(chargers.path());
  ASSERT_TRUE(context.ok()) << context.error().alternate();

  // The expected records set only the kept fields and leave the rest at their defaults. So source,
  // is_fast_ac and the nearest node, edge and offset values from the file must not appear in a
  // record. Whole numbers such as 150 and 22 become the floats 150.0f and 22.0f.
  ChargerRecord first;
  first.id = 7;
  first.lat = 48.1;
  first.lon = 11.2;
  first.power_kw = 150.0f;
  first.connector_offers = {ConnectorOffer{"ccs", 2, 150.5f}, ConnectorOffer{"type2", 1, 22.0f}};
  first.type2_max_kw = 22.0f;
  first.type2_cable_max_kw = 11.5f;
  first.operator_ = "Op";
  first.network = "Net";
  first.plug_types = "ccs,type2";
  first.is_fast_dc = true;
  ChargerRecord second;  // AC fast charger: only the DC flag (false) is kept
  second.id = -3;
  second.lat = 47.5;
  second.lon = 10.5;

  // Equality over the whole vector also checks that the file order is kept.
  EXPECT_EQ(context->chargers, (std::vector<ChargerRecord>{first, second}));
  EXPECT_EQ(spine_events(log_), std::vector<std::string>{" INFO velor_router::spine: Loaded 2 charger records"});
}

TEST_F(SpineContextTest, EachChargerKeepsItsLocalRoadNode) {
  // 111 m north of node 2; far away from every road.
  TempFile chargers = text_file(R"([
    {"id": 1, "source": "osm", "lat": 48.001, "lon": 11.002, "is_fast_ac": false, "is_fast_dc": false},
    {"id": 2, "source": "osm", "lat": 47.5, "lon": 10.5, "is_fast_ac": false, "is_fast_dc": false}
  ])");
  auto context = load(chargers.path());
  ASSERT_TRUE(context.ok()) << context.error().alternate();
  // The node list runs parallel to chargers by index: the first charger maps to node 2, and the
  // second, with no road nearby, gets std::nullopt.
  EXPECT_EQ(context->charger_local_nodes, (std::vector<std::optional<uint32_t>>{2u, std::nullopt}));
}

TEST(ChargerRecordTest, MovesTextsAndOffersOutOfTheFileRecord) {
  routing_store::ChargerOverlayRecord record;
  record.id = 1;
  record.operator_ = std::string(100, 'o');  // long enough to live on the heap
  record.connector_offers = {ConnectorOffer{"ccs", 1, 50.0f}};
  // The pointers are taken before the move. Finding the same addresses afterwards shows the
  // conversion hands over the heap buffers instead of copying them.
  const char* operator_text = record.operator_->data();
  const ConnectorOffer* offers = record.connector_offers.data();

  const ChargerRecord kept = velor_router::spine::charger_record_from(std::move(record));
  EXPECT_EQ(kept.operator_->data(), operator_text);
  EXPECT_EQ(kept.connector_offers.data(), offers);
}

// ---- Failures: the whole chain, outermost first ------------------------------------------------

TEST_F(SpineContextTest, MissingGraphFileNamesTheGraphStep) {
  // A path next to the real graph that does not exist.
  const std::string path = graph_.path() + ".missing";
  auto context = SpineRoutingContext::load_with_chargers(path, overlay_.path(), std::nullopt);
  ASSERT_FALSE(context.ok());
  auto direct = zephrun_routing::graph::MappedGraph::open(path);
  ASSERT_FALSE(direct.ok());
  // The context adds only "open global graph <path>" above whatever MappedGraph::open reports on
  // its own.
  EXPECT_EQ(chain(context.error()), prepend("open global graph " + path, chain(direct.error())));
  // A failure before the charger step logs nothing on the spine target.
  EXPECT_TRUE(spine_events(log_).empty());
}

TEST_F(SpineContextTest, MissingOverlayFileShowsTheOverlayStepTwice) {
  const std::string path = overlay_.path() + ".missing";
  auto context = SpineRoutingContext::load_with_chargers(graph_.path(), path, std::nullopt);
  ASSERT_FALSE(context.ok());
  // The overlay message appears twice, above the OS error, and the test pins that exact shape.
  EXPECT_EQ(chain(context.error()), (std::vector<std::string>{"open spine overlay " + path,
                                                              "open spine overlay " + path,
                                                              "No such file or directory (os error 2)"}));
  EXPECT_TRUE(spine_events(log_).empty());
}

TEST_F(SpineContextTest, OverlayOfAnotherGraphIsAMismatchUnderTheOverlayStep) {
  // An overlay built for 6 nodes and 10 edges does not fit the 5-node graph. The message reports
  // both sets of counts, and the graph's edge count is taken from graph_file_.
  TempFile other(spine_overlay::overlay::build_overlay(overlay_def(6, 10)).bytes);
  auto context = SpineRoutingContext::load_with_chargers(graph_.path(), other.path(), std::nullopt);
  ASSERT_FALSE(context.ok());
  EXPECT_EQ(chain(context.error()),
            (std::vector<std::string>{
                "open spine overlay " + other.path(),
                fmt::format("spine overlay does not match loaded graph (overlay nodes 6 edges 10, graph 5 {})",
                            graph_file_.edge_count)}));
  EXPECT_TRUE(spine_events(log_).empty());
}

TEST_F(SpineContextTest, BadChargerFileNamesTheChargerStepOverTheReadersChain) {
  struct Case {
    const char* name;
    std::string text;
  };
  // The second case lacks "lat"; the third is valid JSON but not an array.
  const std::vector<Case> cases = {
      {"malformed JSON", R"([{"id": 1, "source": "x",)"},
      {"record missing a field", R"([{"id": 1, "source": "x", "lon": 2, "is_fast_ac": true, "is_fast_dc": true}])"},
      {"top level object", R"({"id": 1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing first means each case's check sees only its own events.
    log_.clear();
    TempFile chargers = text_file(c.text);
    auto context = load(chargers.path());
    ASSERT_FALSE(context.ok());
    auto direct = routing_store::load_charger_overlay_records(chargers.path());
    ASSERT_FALSE(direct.ok());
    const std::vector<std::string> reader_chain = chain(direct.error());
    // The second entry is the parser's own message and is not pinned; only the reader's first
    // entry is.
    ASSERT_EQ(reader_chain.size(), 2u);
    EXPECT_EQ(reader_chain[0], "Failed to parse charger overlay records: " + chargers.path());
    EXPECT_EQ(chain(context.error()), prepend("load charger overlay " + chargers.path(), reader_chain));
    EXPECT_TRUE(spine_events(log_).empty());
  }
}

TEST_F(SpineContextTest, MissingChargerFileNamesTheChargerStep) {
  const std::string path = graph_.path() + ".chargers-missing";
  auto context = load(path);
  ASSERT_FALSE(context.ok());
  // A missing file fails the load here, with a read message rather than a parse message, over the
  // OS error.
  EXPECT_EQ(chain(context.error()), (std::vector<std::string>{"load charger overlay " + path,
                                                              "Failed to read charger overlay records: " + path,
                                                              "No such file or directory (os error 2)"}));
}

}  // namespace

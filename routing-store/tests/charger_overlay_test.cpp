/*
 * Exercises load_charger_overlay_records end to end: each test writes a text into a fresh
 * temporary directory, loads it, and compares the records or the exact error. Errors are checked
 * in two layers: the display line names the action and the path, and a single cause holds the
 * reader's message with its line and column. parse_failure and expect_messages let whole tables of
 * texts be checked this way. The cases cover the object and 17-value array forms, optional and
 * unknown fields, number and integer limits, escapes, wrong shapes, float printing, malformed
 * JSON, deep nesting, randomly damaged files and files that cannot be read.
 */
#include "routing_store/charger_overlay.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <vector>

namespace {

using routing_store::ChargerOverlayRecord;
using routing_store::ConnectorOffer;
using routing_store::load_charger_overlay_records;

// A file text and the reader's message for it, with its line and column (the column counts the
// bytes before the place on its line).
struct ErrorCase {
  // Shown through SCOPED_TRACE together with the text, so a failing row can be found.
  std::string name;
  std::string text;
  // The exact expected cause, including its place.
  std::string message;
};

// A fresh directory per test for the charger files.
class ChargerOverlayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "charger-overlay-XXXXXX";
    // mkdtemp writes the generated name into the buffer in place, so pattern holds the created
    // path afterwards. A failed ASSERT in SetUp stops the test before its body runs.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  // Removes the directory together with every file written into it.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Binary mode writes the bytes unchanged. With the default name, a later write in the same test
  // replaces the earlier file.
  std::string write(const std::string& text, const std::string& name = "charger-overlay.json") {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  std::vector<ChargerOverlayRecord> load_ok(const std::string& text) {
    auto result = load_charger_overlay_records(write(text));
    // EXPECT rather than ASSERT lets the helper still return. On failure it prints the error's
    // alternate form and hands back an empty vector.
    EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().alternate());
    return result.ok() ? std::move(result).value() : std::vector<ChargerOverlayRecord>{};
  }

  // The reader's message under the "Failed to parse" context.
  std::string parse_failure(const std::string& text) {
    const std::string path = write(text);
    auto result = load_charger_overlay_records(path);
    // A success becomes a string that no expected message equals, so the caller's comparison fails
    // and shows the record count.
    if (result.ok()) return "<loaded " + std::to_string(result->size()) + " records>";
    // The top-level error carries only the context and the path; the reader's own message must be
    // its one and only cause.
    EXPECT_EQ(result.error().display(), "Failed to parse charger overlay records: " + path);
    const auto causes = result.error().causes();
    EXPECT_EQ(causes.size(), 1u);
    return causes.empty() ? "" : causes.front();
  }

  void expect_messages(const std::vector<ErrorCase>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + ": " + c.text);
      EXPECT_EQ(parse_failure(c.text), c.message);
    }
  }

  // The path mkdtemp created in SetUp; write places every file here.
  std::string dir_;
};

// One charger with every field given, as an object and as the 17-value array.
const std::string kFullObject = R"({
  "id": 4711, "source": "osm", "lat": 52.520008, "lon": 13.404954, "power_kw": 150,
  "connector_offers": [{"plug": "ccs", "count": 2, "power_kw": 150}, ["type2", 4, 22.5]],
  "type2_max_kw": 22, "type2_cable_max_kw": 11.5, "operator": "Stadtwerke", "network": "net-1",
  "plug_types": "ccs,type2", "is_fast_ac": false, "is_fast_dc": true, "nearest_node_id": -12,
  "nearest_edge_from_node": 9223372036854775807, "nearest_edge_to_node": -9223372036854775808,
  "edge_offset_m": 3.25
})";
// The same values in field order: id, source, lat, lon, power_kw, connector_offers, type2_max_kw,
// type2_cable_max_kw, operator, network, plug_types, is_fast_ac, is_fast_dc, nearest_node_id,
// nearest_edge_from_node, nearest_edge_to_node, edge_offset_m.
const std::string kFullArray =
    R"([4711, "osm", 52.520008, 13.404954, 150, [{"plug": "ccs", "count": 2, "power_kw": 150}, ["type2", 4, 22.5]],
        22, 11.5, "Stadtwerke", "net-1", "ccs,type2", false, true, -12, 9223372036854775807,
        -9223372036854775808, 3.25])";

// The expected result of both kFullObject and kFullArray. The kW and offset fields are float, lat
// and lon double, and the edge nodes sit at the int64 limits.
ChargerOverlayRecord full_record() {
  ChargerOverlayRecord r;
  r.id = 4711;
  r.source = "osm";
  r.lat = 52.520008;
  r.lon = 13.404954;
  r.power_kw = 150.0f;
  r.connector_offers = {ConnectorOffer{"ccs", 2, 150.0f}, ConnectorOffer{"type2", 4, 22.5f}};
  r.type2_max_kw = 22.0f;
  r.type2_cable_max_kw = 11.5f;
  r.operator_ = "Stadtwerke";
  r.network = "net-1";
  r.plug_types = "ccs,type2";
  r.is_fast_ac = false;
  r.is_fast_dc = true;
  r.nearest_node_id = -12;
  r.nearest_edge_from_node = INT64_MAX;
  r.nearest_edge_to_node = INT64_MIN;
  r.edge_offset_m = 3.25f;
  return r;
}

// The smallest valid record object; cases below change one thing in it.
const std::string kMinimal = R"({"id":1,"source":"osm","lat":52.5,"lon":13.4,"is_fast_ac":false,"is_fast_dc":true)";

TEST_F(ChargerOverlayTest, ObjectAndArrayFormsReadEveryField) {
  // Both forms are read from one file and must give equal records.
  const auto records = load_ok("[" + kFullObject + ",\n" + kFullArray + "]");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], full_record());
  EXPECT_EQ(records[1], full_record());
}

TEST_F(ChargerOverlayTest, EmptyArrayGivesNoRecords) {
  EXPECT_TRUE(load_ok("[]").empty());
  // White space of all four kinds is allowed around and inside the array.
  EXPECT_TRUE(load_ok(" \r\n\t[ \n ] \n\t ").empty());
}

TEST_F(ChargerOverlayTest, RecordsKeepFileOrder) {
  std::string text = "[";
  for (int id = 10; id > 0; --id)
    text += std::string(id == 10 ? "" : ",") + R"({"id":)" + std::to_string(id) + kMinimal.substr(7) + "}";
  const auto records = load_ok(text + "]");
  ASSERT_EQ(records.size(), 10u);
  // Record i must carry id 10 - i, so text order is kept rather than id order.
  for (size_t i = 0; i < records.size(); ++i) EXPECT_EQ(records[i].id, static_cast<int64_t>(10 - i));
}

TEST_F(ChargerOverlayTest, OptionalFieldsMissingOrNullAreAbsent) {
  const std::string nulls = R"(,"power_kw":null,"type2_max_kw":null,"type2_cable_max_kw":null,"operator":null,)"
                            R"("network":null,"plug_types":null,"nearest_node_id":null,"nearest_edge_from_node":null,)"
                            R"("nearest_edge_to_node":null,"edge_offset_m":null)";
  // The first record leaves every optional field out and the second sets them all to null. Both
  // must equal a default record with only the required fields set.
  const auto records = load_ok("[" + kMinimal + "}," + kMinimal + nulls + "}]");
  ASSERT_EQ(records.size(), 2u);
  ChargerOverlayRecord expected;
  expected.id = 1;
  expected.source = "osm";
  expected.lat = 52.5;
  expected.lon = 13.4;
  expected.is_fast_dc = true;
  EXPECT_EQ(records[0], expected);
  EXPECT_EQ(records[1], expected);
  // A missing connector_offers yields an empty list rather than an error.
  EXPECT_TRUE(records[0].connector_offers.empty());
}

TEST_F(ChargerOverlayTest, NumbersReadWithOrWithoutFraction) {
  struct Case {
    std::string fields;
    float power_kw;
    double lat;
  };
  // Integers are accepted for float fields. 16777217 is 2^24 + 1, which f32 cannot hold, so it
  // narrows to 16777216. 1e-400 underflows to 0 for f64 without error. 3.4028235e38 is the f32
  // limit and still fits, and -0 keeps its sign.
  const std::vector<Case> cases = {
      {R"("power_kw":50,"lat":52)", 50.0f, 52.0},
      {R"("power_kw":50.0,"lat":52.0)", 50.0f, 52.0},
      {R"("power_kw":7.4,"lat":48.137154)", static_cast<float>(7.4), 48.137154},
      {R"("power_kw":0.1,"lat":-33.8688197)", static_cast<float>(0.1), -33.8688197},
      {R"("power_kw":1E2,"lat":5e-1)", 100.0f, 0.5},
      {R"("power_kw":16777217,"lat":1e-400)", 16777216.0f, 0.0},  // narrowed to f32; f64 underflow is 0
      {R"("power_kw":3.4028235e38,"lat":-0)", 3.4028235e38f, -0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    // The base object lacks lat and power_kw, so every row supplies both.
    const auto records = load_ok(R"([{"id":1,"source":"s","lon":0,"is_fast_ac":true,"is_fast_dc":false,)" + c.fields + "}]");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(*records[0].power_kw, c.power_kw);
    EXPECT_EQ(records[0].lat, c.lat);
    // EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign is compared separately.
    EXPECT_EQ(std::signbit(records[0].lat), std::signbit(c.lat));
  }
}

TEST_F(ChargerOverlayTest, IntegerRangesAreInclusive) {
  // Both ends of the ranges are accepted: the i64 minimum as id, and 0 and 4294967295 as u32
  // counts.
  const auto records = load_ok(
      R"([{"id":-9223372036854775808,"source":"s","lat":0,"lon":0,"is_fast_ac":true,"is_fast_dc":false,)"
      R"("connector_offers":[{"plug":"a","count":0,"power_kw":1},{"plug":"b","count":4294967295,"power_kw":1}]}])");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].id, INT64_MIN);
  ASSERT_EQ(records[0].connector_offers.size(), 2u);
  EXPECT_EQ(records[0].connector_offers[0].count, 0u);
  EXPECT_EQ(records[0].connector_offers[1].count, 4294967295u);
}

TEST_F(ChargerOverlayTest, StringEscapesAreDecoded) {
  const auto records = load_ok(
      "[" + kMinimal + R"(,"operator":"Caf\u00e9 \"Nord\"\\\/\b\f\n\r\t","network":"\ud83d\ude00 ü"}])");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(*records[0].operator_, "Caf\xC3\xA9 \"Nord\"\\/\b\f\n\r\t");
  // The surrogate pair becomes one four-byte UTF-8 sequence, and the raw character passes through
  // unchanged.
  EXPECT_EQ(*records[0].network, "\xF0\x9F\x98\x80 \xC3\xBC");
}

TEST_F(ChargerOverlayTest, UnknownKeysAreSkippedWhateverTheirValue) {
  // The skipped values include strings holding brackets, quotes and colons, nested empty
  // containers, an underflowing number, an unknown key given twice and a key that differs from a
  // real one only in case.
  const std::string extras =
      R"(,"vendor":{"a":[1,{"b":"]}\"[,:"}],"c":null,"d":[[],{}]},"vendor":1e-400,"x":"\ud83d\ude00",)"
      R"("tags":["x",true,false,null,-1.5e-3],"IS_FAST_DC":7)";
  // Unknown keys inside an offer are skipped too, among them "plug " with a trailing space, which
  // does not match plug.
  const auto records = load_ok("[" + kMinimal + extras + R"(,"connector_offers":[{"plug":"ccs","extra":[1],"count":1,"power_kw":50,"plug ":2}]}])");
  ASSERT_EQ(records.size(), 1u);
  // is_fast_dc stays true because IS_FAST_DC is a different key.
  EXPECT_TRUE(records[0].is_fast_dc);
  EXPECT_EQ(records[0].connector_offers, (std::vector<ConnectorOffer>{{"ccs", 1, 50.0f}}));
}

TEST_F(ChargerOverlayTest, MissingAndDuplicateFields) {
  // A missing field is reported just past its object's closing brace, and fields are checked in
  // declaration order: with lat and is_fast_dc both absent, lat is named. A duplicate is reported
  // after its key and any white space, at the colon's offset, or just past the next byte when no
  // colon follows. Keys are compared after unescaping, and a null value still counts as given.
  const std::vector<ErrorCase> cases = {
      {"empty record", "[{}]", "missing field `id` at line 1 column 3"},
      {"no source", R"([{"id":1}])", "missing field `source` at line 1 column 9"},
      {"lat before is_fast_dc", R"([{"id":1,"source":"s","lon":2,"is_fast_ac":true}])",
       "missing field `lat` at line 1 column 48"},
      {"only is_fast_dc", R"([{"id":1,"source":"s","lat":1,"lon":2,"is_fast_ac":true}])",
       "missing field `is_fast_dc` at line 1 column 56"},
      {"offer without count", "[" + kMinimal + R"(,"connector_offers":[{"plug":"ccs","power_kw":5}]}])",
       "missing field `count` at line 1 column 130"},
      {"offer without plug", "[" + kMinimal + R"(,"connector_offers":[{}]}])",
       "missing field `plug` at line 1 column 105"},
      {"id twice", R"([{"id":1,"id":2}])", "duplicate field `id` at line 1 column 13"},
      {"after white space", R"([{"id":1, "id"  :2}])", "duplicate field `id` at line 1 column 16"},
      {"null counts as given", "[" + kMinimal + R"(,"power_kw":null,"power_kw":5}])",
       "duplicate field `power_kw` at line 1 column 109"},
      {"escaped key", R"([{"id":1,"\u0069d":2}])", "duplicate field `id` at line 1 column 18"},
      {"offer list twice", "[" + kMinimal + R"(,"connector_offers":[],"connector_offers":[]}])",
       "duplicate field `connector_offers` at line 1 column 123"},
      {"plug twice", "[" + kMinimal + R"(,"connector_offers":[{"plug":"a","plug":"b"}]}])",
       "duplicate field `plug` at line 1 column 121"},
      {"before a missing colon", R"([{"id":1,"id"})", "duplicate field `id` at line 1 column 14"},
      {"multi-line", "[\n  {\"id\": 1,\n   \"id\": 2}\n]", "duplicate field `id` at line 3 column 7"},
  };
  expect_messages(cases);
}

TEST_F(ChargerOverlayTest, ShortRecordArraysReportTheirLength) {
  // The values of the 17-value form, each closing with the array.
  const std::vector<std::string> values = {"1",     "\"s\"", "1.5", "2.5", "null", "[]",   "null", "null", "null",
                                           "null",  "null",  "true", "false", "null", "null", "null", "null"};
  // Pairs of (values given, length reported). The reported length equals the count given, except
  // that five to eight values all report 8.
  const std::vector<std::pair<size_t, int>> lengths = {{0, 0}, {1, 1}, {4, 4}, {5, 8}, {6, 8},
                                                       {7, 8}, {8, 8}, {9, 9}, {16, 16}};
  for (const auto& [given, reported] : lengths) {
    std::string text = "[[";
    for (size_t i = 0; i < given; ++i) text += (i ? "," : "") + values[i];
    text += "]]";
    SCOPED_TRACE(text);
    // The place is just past the inner ], one byte before the end of the text.
    EXPECT_EQ(parse_failure(text), "invalid length " + std::to_string(reported) +
                                       ", expected struct ChargerOverlayRecord with 17 elements at line 1 column " +
                                       std::to_string(text.size() - 1));
  }
  std::string all = "[[";
  for (size_t i = 0; i < values.size(); ++i) all += (i ? "," : "") + values[i];
  // All 17 values form a valid record, so each shorter list fails only by its length.
  EXPECT_EQ(load_ok(all + "]]").size(), 1u);
}

TEST_F(ChargerOverlayTest, ArrayFormsOfWrongLength) {
  // The first five values. The sixth, the offer list, goes between r17 and tail, which holds the
  // remaining eleven.
  const std::string r17 = R"([1,"s",1.5,2.5,null,)";
  const std::string tail = R"(,null,null,null,null,null,true,false,null,null,null,null)";
  // An offer array with too few values reports its length. One with too many, or a record array
  // past 17 values, reports trailing characters instead, and a comma before the closing bracket
  // reports trailing comma.
  const std::vector<ErrorCase> cases = {
      {"offer of none", "[" + r17 + "[[]]" + tail + "]]",
       "invalid length 0, expected struct ConnectorOffer with 3 elements at line 1 column 24"},
      {"offer of two", "[" + r17 + R"([["ccs",2]])" + tail + "]]",
       "invalid length 2, expected struct ConnectorOffer with 3 elements at line 1 column 31"},
      {"offer of four", "[" + r17 + R"([["ccs",2,50,1]])" + tail + "]]", "trailing characters at line 1 column 35"},
      {"offer trailing comma", "[" + r17 + R"([["ccs",2,50,]])" + tail + "]]", "trailing comma at line 1 column 35"},
      {"record of eighteen", "[" + r17 + "[]" + tail + ",7]]", "trailing characters at line 1 column 81"},
      {"record of eighteen arrays", "[" + r17 + "[]" + tail + ",[]]]", "trailing characters at line 1 column 81"},
      {"record trailing comma", "[" + r17 + "[]" + tail + ",]]", "trailing comma at line 1 column 81"},
      {"record missing comma", "[" + r17 + "[]" + tail + " 7]]", "trailing characters at line 1 column 81"},
  };
  expect_messages(cases);
}

TEST_F(ChargerOverlayTest, ValuesOfTheWrongShape) {
  // Builds a record from kMinimal plus one extra field, so only that field can be at fault.
  const auto with = [](const std::string& fields) { return "[" + kMinimal + "," + fields + "}]"; };
  // kMinimal is 81 bytes, so a field added after it begins at offset 83.
  const std::vector<ErrorCase> cases = {
      {"top-level object", R"({"id":1})", "invalid type: map, expected a sequence at line 1 column 0"},
      {"top-level null", "null", "invalid type: null, expected a sequence at line 1 column 4"},
      {"top-level number", " 12", "invalid type: integer `12`, expected a sequence at line 1 column 3"},
      {"record number", "[5]", "invalid type: integer `5`, expected struct ChargerOverlayRecord at line 1 column 2"},
      {"record string", R"([{}, "x"])", "missing field `id` at line 1 column 3"},
      {"record string alone", R"(["x"])",
       "invalid type: string \"x\", expected struct ChargerOverlayRecord at line 1 column 4"},
      {"record null", "[null]", "invalid type: null, expected struct ChargerOverlayRecord at line 1 column 5"},
      {"offer boolean", with(R"("connector_offers":[true])"),
       "invalid type: boolean `true`, expected struct ConnectorOffer at line 1 column 107"},
      {"offer list null", with(R"("connector_offers":null)"),
       "invalid type: null, expected a sequence at line 1 column 106"},
      {"offer list object", with(R"("connector_offers":{})"),
       "invalid type: map, expected a sequence at line 1 column 102"},
      {"id text", R"([{"id":"7"}])", "invalid type: string \"7\", expected i64 at line 1 column 10"},
      {"id fraction", R"([{"id":1.5}])", "invalid type: floating point `1.5`, expected i64 at line 1 column 10"},
      {"id exponent", R"([{"id":1e3}])", "invalid type: floating point `1000.0`, expected i64 at line 1 column 10"},
      {"id negative zero", R"([{"id":-0}])", "invalid type: floating point `-0.0`, expected i64 at line 1 column 9"},
      {"id above i64", R"([{"id":9223372036854775808}])",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 26"},
      {"id above u64", R"([{"id":18446744073709551616}])",
       "invalid type: floating point `1.8446744073709552e19`, expected i64 at line 1 column 27"},
      {"id below i64", R"([{"id":-9223372036854775809}])",
       "invalid type: floating point `-9.223372036854776e18`, expected i64 at line 1 column 27"},
      {"id array", R"([{"id":[1]}])", "invalid type: sequence, expected i64 at line 1 column 7"},
      {"id object", R"([{"id":{}}])", "invalid type: map, expected i64 at line 1 column 7"},
      {"id null", R"([{"id":null}])", "invalid type: null, expected i64 at line 1 column 11"},
      {"source number", R"([{"id":1,"source":5}])", "invalid type: integer `5`, expected a string at line 1 column 19"},
      {"source null", R"([{"id":1,"source":null}])", "invalid type: null, expected a string at line 1 column 22"},
      {"lat text", R"([{"id":1,"source":"s","lat":"52"}])",
       "invalid type: string \"52\", expected f64 at line 1 column 32"},
      {"lat boolean", R"([{"id":1,"source":"s","lat":false}])",
       "invalid type: boolean `false`, expected f64 at line 1 column 33"},
      {"is_fast_dc number", R"([{"id":1,"source":"osm","lat":52.5,"lon":13.4,"is_fast_ac":false,"is_fast_dc":1}])",
       "invalid type: integer `1`, expected a boolean at line 1 column 79"},
      {"is_fast_ac text", R"([{"is_fast_ac":"true"}])",
       "invalid type: string \"true\", expected a boolean at line 1 column 21"},
      {"power text", with(R"("power_kw":"50")"), "invalid type: string \"50\", expected f32 at line 1 column 98"},
      {"power array", with(R"("power_kw":[50])"), "invalid type: sequence, expected f32 at line 1 column 94"},
      {"power past f32", with(R"("power_kw":1e39)"),
       "invalid value: floating point `1e39`, expected f32 at line 1 column 98"},
      {"offset past f32", with(R"("edge_offset_m":-3.5e38)"),
       "invalid value: floating point `-3.5e38`, expected f32 at line 1 column 106"},
      {"operator number", with(R"("operator":5)"), "invalid type: integer `5`, expected a string at line 1 column 95"},
      {"plug_types list", with(R"("plug_types":["ccs"])"), "invalid type: sequence, expected a string at line 1 column 96"},
      {"nearest node fraction", with(R"("nearest_node_id":0.5)"),
       "invalid type: floating point `0.5`, expected i64 at line 1 column 104"},
      {"count negative", with(R"("connector_offers":[["ccs",-1,50]])"),
       "invalid value: integer `-1`, expected u32 at line 1 column 112"},
      {"count past u32", with(R"("connector_offers":[["ccs",4294967296,50]])"),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 120"},
      {"count fraction", with(R"("connector_offers":[{"count":2.0}])"),
       "invalid type: floating point `2.0`, expected u32 at line 1 column 115"},
      {"offer power null", with(R"("connector_offers":[["ccs",1,null]])"),
       "invalid type: null, expected f32 at line 1 column 116"},
      {"plug number", with(R"("connector_offers":[[7]])"), "invalid type: integer `7`, expected a string at line 1 column 105"},
      {"text shown escaped", R"([{"id":"a\"b\\\n\u0001\u007f\u0085é"}])",
       "invalid type: string \"a\\\"b\\\\\\n\\u{1}\\u{7f}\\u{85}é\", expected i64 at line 1 column 37"},
  };
  // Scalars are placed just past their last byte, arrays and objects at their opening byte. A
  // fraction, an exponent or a negative zero makes a number floating point even when it is whole.
  // Integers above i64 that fit u64 are invalid values, while those past u64 or below i64 are read
  // as floats and shown by float_text. Strings appear escaped as quoted writes them. The first bad
  // record decides the message, as in the "record string" row.
  expect_messages(cases);
}

// A number that is no integer is shown by its shortest digits: plainly from 0.0001 up to 16 integer
// digits, else with an exponent.
TEST_F(ChargerOverlayTest, FloatsInMessagesAreShownShortest) {
  // Every written number has a fraction or an exponent, so it is read as a float and rejected for
  // the i64 id, which puts it in the message. Trailing zeros are dropped, 1e-5 and 1e15 are the
  // last plain forms, and 12345678901234567.5 keeps only the digits that round-trip.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2.0", "2.0"},           {"-2.50", "-2.5"},         {"0.5", "0.5"},
      {"1e-4", "0.0001"},       {"0.000012", "0.000012"},  {"1e-5", "0.00001"},
      {"1e-6", "1e-6"},         {"1.25e-7", "1.25e-7"},    {"5e-324", "5e-324"},
      {"1234567890123456.0", "1234567890123456.0"},        {"1e15", "1000000000000000.0"},
      {"1e16", "1e16"},         {"12345678901234567.5", "1.2345678901234568e16"},
      {"0.1e1", "1.0"},         {"123.456e-1", "12.3456"}, {"1.7976931348623157e308", "1.7976931348623157e308"},
  };
  for (const auto& [written, shown] : cases) {
    const std::string text = R"([{"id":)" + written + "}]";
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_failure(text), "invalid type: floating point `" + shown + "`, expected i64 at line 1 column " +
                                       std::to_string(7 + written.size()));
  }
}

TEST_F(ChargerOverlayTest, MalformedJson) {
  const std::vector<ErrorCase> cases = {
      {"empty file", "", "EOF while parsing a value at line 1 column 0"},
      {"only white space", "  \n ", "EOF while parsing a value at line 2 column 1"},
      {"byte-order mark", "\xEF\xBB\xBF[]", "expected value at line 1 column 1"},
      {"bare word", "x", "expected value at line 1 column 1"},
      {"open array", "[", "EOF while parsing a list at line 1 column 1"},
      {"after a record", "[" + kMinimal + "}", "EOF while parsing a list at line 1 column 83"},
      {"open record", "[{", "EOF while parsing an object at line 1 column 2"},
      {"after a key", R"([{"id")", "EOF while parsing an object at line 1 column 6"},
      {"after a colon", R"([{"id":)", "EOF while parsing a value at line 1 column 7"},
      {"after a comma", R"([{"id":1,)", "EOF while parsing a value at line 1 column 9"},
      {"open string", R"([{"source":"ab)", "EOF while parsing a string at line 1 column 14"},
      {"text after the array", "[] x", "trailing characters at line 1 column 4"},
      {"second array", "[]\n[]", "trailing characters at line 2 column 1"},
      {"extra bracket", "[]]", "trailing characters at line 1 column 3"},
      {"NUL after the array", std::string("[] \0 ", 5), "trailing characters at line 1 column 4"},
      {"NUL in the array", std::string("[\0]", 3), "expected value at line 1 column 2"},
      {"NUL after a value", std::string(R"([{"id":1\0}])", 11), "expected `,` or `}` at line 1 column 9"},
      {"trailing comma in list", "[" + kMinimal + "},]", "trailing comma at line 1 column 85"},
      {"missing comma in list", "[" + kMinimal + "} {}]", "expected `,` or `]` at line 1 column 85"},
      {"trailing comma in record", R"([{"id":1,}])", "trailing comma at line 1 column 10"},
      {"missing comma in record", R"([{"id":1 "source":"s"}])", "expected `,` or `}` at line 1 column 10"},
      {"bracket closes record", R"([{"id":1])", "expected `,` or `}` at line 1 column 9"},
      {"missing colon", R"([{"id" 1}])", "expected `:` at line 1 column 8"},
      {"bare key", "[{id:1}]", "key must be a string at line 1 column 3"},
      {"number key", R"([{"id":1,2:3}])", "key must be a string at line 1 column 10"},
      {"no value", R"([{"id":}])", "expected value at line 1 column 8"},
      {"cut literal", R"([{"id":tru}])", "expected ident at line 1 column 11"},
      {"literal at the end", R"([{"id":nu)", "EOF while parsing a value at line 1 column 9"},
      {"leading zero", R"([{"id":01}])", "invalid number at line 1 column 9"},
      {"negative leading zero", R"([{"lat":-01}])", "invalid number at line 1 column 11"},
      {"no digit after point", R"([{"id":1.}])", "invalid number at line 1 column 10"},
      {"no digit after minus", R"([{"id":-}])", "invalid number at line 1 column 9"},
      {"no exponent digit", R"([{"id":1e+]])", "invalid number at line 1 column 11"},
      {"point at the end", R"([{"id":1.)", "EOF while parsing a value at line 1 column 9"},
      {"number too large", R"([{"lat":1e400}])", "number out of range at line 1 column 13"},
      {"control character", "[{\"source\":\"a\tb\"}]",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 14"},
      {"invalid escape", R"([{"source":"a\x"}])", "invalid escape at line 1 column 15"},
      {"short unicode escape", R"([{"source":"\u12G4"}])", "invalid escape at line 1 column 18"},
      {"lone trailing surrogate", R"([{"source":"\udc00"}])", "lone leading surrogate in hex escape at line 1 column 18"},
      {"unpaired leading surrogate", R"([{"source":"\ud800x"}])", "unexpected end of hex escape at line 1 column 19"},
      {"bad key string", "[{\"i\nd\":1}]", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"ignored list trailing comma", "[" + kMinimal + R"(,"x":[1,]}])", "expected value at line 1 column 91"},
      {"ignored object missing colon", "[" + kMinimal + R"(,"x":{"a" 1}}])", "expected `:` at line 1 column 93"},
      {"ignored object trailing comma", "[" + kMinimal + R"(,"x":{"a":1,}}])", "key must be a string at line 1 column 95"},
      {"ignored list unclosed", "[" + kMinimal + R"(,"x":[1)", "EOF while parsing a list at line 1 column 89"},
  };
  expect_messages(cases);
}

// Nesting depth in a skipped value costs no stack, closed or not.
TEST_F(ChargerOverlayTest, DeeplyNestedSkippedValue) {
  // Levels alternate between [ and {"k":, so both kinds of skipped container are nested; closing
  // is built in reverse with the matching brackets.
  const size_t depth = 200000;
  std::string nested;
  for (size_t i = 0; i < depth; ++i) nested += i % 2 ? "{\"k\":" : "[";
  std::string closing;
  for (size_t i = depth; i-- > 0;) closing += i % 2 ? "}" : "]";
  const std::string prefix = "[" + kMinimal + R"(,"deep":)";
  // Closed, the file loads. Left open after the innermost value, the fault lies at the end of the
  // text and names an object, since the innermost level, 199999, is odd and opens {"k":.
  EXPECT_EQ(load_ok(prefix + nested + "0" + closing + "}]").size(), 1u);
  EXPECT_EQ(parse_failure(prefix + nested + "0"), "EOF while parsing an object at line 1 column " +
                                                      std::to_string(prefix.size() + nested.size() + 1));
}

// Damaged files never crash the reader, and every message names a place inside the text in the
// reader's own words. Seeded; CHARGER_OVERLAY_SEED picks another run.
TEST_F(ChargerOverlayTest, DamagedFilesGiveSoundMessages) {
  const char* seed_env = std::getenv("CHARGER_OVERLAY_SEED");
  // The seed is 17 unless the variable gives another base-10 number, so a failing run can be
  // repeated.
  std::mt19937_64 rng(seed_env ? std::strtoull(seed_env, nullptr, 10) : 17);
  const std::string valid = "[" + kFullObject + ",\n" + kFullArray + "," + kMinimal + R"(,"x":[{"y":"\u00e9"}]}])";
  // JSON punctuation, digits, the letters of the literals and of exponents, a control byte and the
  // bytes of a two-byte UTF-8 sequence, which on their own make invalid UTF-8.
  const std::string alphabet = "[]{},:\"\\ \n0123456789-+.eEtrufalsn\x01\xc3\xa9u";
  const std::regex shape(R"((.*) at line (\d+) column (\d+))");
  for (int round = 0; round < 3000; ++round) {
    std::string text = valid;
    const int edits = 1 + static_cast<int>(rng() % 3);
    // Each edit replaces one byte, erases one to eight bytes, or cuts the text at a random place.
    // The emptiness check stops further edits once a cut leaves nothing, since rng() % 0 would
    // divide by zero.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const size_t at = rng() % text.size();
      switch (rng() % 3) {
        case 0: text[at] = alphabet[rng() % alphabet.size()]; break;
        case 1: text.erase(at, 1 + rng() % 8); break;
        default: text.resize(at); break;
      }
    }
    const std::string path = write(text);
    const auto result = load_charger_overlay_records(path);
    // Some edits still leave valid JSON; only failures are checked.
    if (result.ok()) continue;
    const auto causes = result.error().causes();
    ASSERT_EQ(causes.size(), 1u) << text;
    // Invalid UTF-8 fails while reading, before there is any message with a place.
    if (result.error().display().starts_with("Failed to read")) continue;  // damaged UTF-8
    std::smatch m;
    ASSERT_TRUE(std::regex_match(causes[0], m, shape)) << causes[0] << "\n" << text;
    // The message must be one of the reader's own, not a generic syntax error.
    EXPECT_EQ(m[1].str().find("syntax error"), std::string::npos) << causes[0] << "\n" << text;
    const size_t line = std::stoul(m[2].str());
    const size_t column = std::stoul(m[3].str());
    size_t line_start = 0;
    // Walks to the start of the named line; any line the message names must exist in the text.
    for (size_t l = 1; l < line; ++l) {
      line_start = text.find('\n', line_start);
      ASSERT_NE(line_start, std::string::npos) << causes[0] << "\n" << text;
      ++line_start;
    }
    // The place may be the end of the text but never beyond it; the column is not checked against
    // the length of its own line.
    EXPECT_LE(line_start + column, text.size()) << causes[0] << "\n" << text;
  }
}

TEST_F(ChargerOverlayTest, FilesThatCannotBeRead) {
  struct Case {
    std::string name;
    std::string path;
    std::string cause;
  };
  // Both files must be rejected at read time as invalid UTF-8, before parsing begins.
  const std::string invalid_utf8 = write("[{\"source\":\"\xC3\x28\"}]", "latin1.json");
  const std::string surrogate_utf8 = write("[\"\xED\xA0\x80\"]", "surrogate.json");
  const std::vector<Case> cases = {
      {"missing file", dir_ + "/absent.json", "No such file or directory (os error 2)"},
      {"directory", dir_, "Is a directory (os error 21)"},
      {"invalid UTF-8", invalid_utf8, "stream did not contain valid UTF-8"},
      {"encoded surrogate", surrogate_utf8, "stream did not contain valid UTF-8"},
  };
  // The alternate form joins the context, the path and the system message with ": ", and the
  // system message carries the OS error number.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = load_charger_overlay_records(c.path);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().alternate(), "Failed to read charger overlay records: " + c.path + ": " + c.cause);
  }
}

TEST_F(ChargerOverlayTest, UnreadableFileReportsPermission) {
  // Root bypasses permission bits, so the file would load.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  const std::string path = write("[]");
  // Mode 0 removes every permission, so opening the file fails.
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  const auto result = load_charger_overlay_records(path);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().alternate(),
            "Failed to read charger overlay records: " + path + ": Permission denied (os error 13)");
}

TEST_F(ChargerOverlayTest, OneBadRecordFailsTheWholeFile) {
  // Two valid records precede one that lacks source; the result is an error rather than the first
  // two records.
  const std::string text = "[" + kMinimal + "}," + kMinimal + "},{\"id\":3}]";
  const std::string path = write(text);
  const auto result = load_charger_overlay_records(path);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().alternate(), "Failed to parse charger overlay records: " + path +
                                            ": missing field `source` at line 1 column " + std::to_string(text.size() - 1));
}

}  // namespace

/*
 * Turns a YAML text into an EvConfig and checks its values. read_text has the document scan count
 * documents and catch syntax and depth faults, then loads the single document with yaml-cpp and
 * passes it to read_document. read_document walks the top-level map and sends each key through the
 * kFields table to a typed reader. Readers classify scalars by the core schema with kind_of, so a
 * quoted "5" is a string and a plain 5 an integer, and their errors carry the key path and a
 * one-based position. When the caller asks, unknown keys and unknown road classes are collected
 * with a near spelling. check_ev_config then checks the ranges of a config already read.
 */
#include "zephrun_routing/config.hpp"

#include <algorithm>
#include <array>
#include <bitset>
#include <charconv>
#include <cmath>
#include <exception>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include "yaml_documents.hpp"
#include "zephrun_routing/graph.hpp"

namespace zephrun_routing::config {
namespace {

// YAML scalars are typed by the core schema: quoted scalars are strings, plain ones are null,
// booleans, integers or floats when they look like one, strings otherwise.
enum class Kind { Null, Bool, Int, Float, String, Sequence, Map };

// True only when s is non-empty and every byte passes pred, so an empty digit run, such as the
// exponent of "1e", counts as no number.
bool all_of(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}
bool is_dec(char c) { return c >= '0' && c <= '9'; }
bool is_oct(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Drops one leading sign only: "+-1" keeps "-1", which then fails the digit checks.
std::string_view without_sign(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  return s;
}

// Only these six spellings are booleans; "yes", "on" and "tRue" fall through and end up as
// strings.
bool is_bool_text(std::string_view s) {
  return s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE";
}

// The 0o and 0x forms take no sign and need a digit after the prefix; decimal takes one optional
// sign, so "-12" and "+0" are integers while "-0x1F" is not.
bool is_int_text(std::string_view s) {
  if (s.size() > 2 && s[0] == '0' && s[1] == 'o') return all_of(s.substr(2), is_oct);
  if (s.size() > 2 && s[0] == '0' && s[1] == 'x') return all_of(s.substr(2), is_hex);
  return all_of(without_sign(s), is_dec);
}

// ".nan" takes no sign while ".inf" takes one, so "-.inf" is special and "-.nan" is not.
bool is_special_float_text(std::string_view s) {
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  s = without_sign(s);
  return s == ".inf" || s == ".Inf" || s == ".INF";
}

// [-+]? ( \.[0-9]+ | [0-9]+ ( \.[0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
bool is_float_text(std::string_view s) {
  if (is_special_float_text(s)) return true;
  s = without_sign(s);
  // The exponent is split off at the first e or E and must be a signed digit run; the mantissa
  // needs digits on at least one side of the dot, so "1.", ".5" and "2e-3" pass while "." and "e5"
  // fail.
  const size_t e = s.find_first_of("eE");
  std::string_view mantissa = s.substr(0, e);
  if (e != std::string_view::npos && !all_of(without_sign(s.substr(e + 1)), is_dec)) return false;
  const size_t dot = mantissa.find('.');
  if (dot == std::string_view::npos) return all_of(mantissa, is_dec);
  std::string_view whole = mantissa.substr(0, dot);
  std::string_view frac = mantissa.substr(dot + 1);
  if (whole.empty()) return all_of(frac, is_dec);
  return all_of(whole, is_dec) && (frac.empty() || all_of(frac, is_dec));
}

// Nodes that are not a scalar, sequence or map count as Null. The "!" tag of quoted scalars and
// the explicit str tag make a string whatever the text. Otherwise bool, int and float are tried in
// that order, so "10" is an integer and "1e1" a float.
Kind kind_of(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Sequence:
      return Kind::Sequence;
    case YAML::NodeType::Map:
      return Kind::Map;
    case YAML::NodeType::Scalar:
      break;
    default:
      return Kind::Null;
  }
  if (node.Tag() == "!" || node.Tag() == "tag:yaml.org,2002:str") return Kind::String;
  const std::string& s = node.Scalar();
  if (is_bool_text(s)) return Kind::Bool;
  if (is_int_text(s)) return Kind::Int;
  if (is_float_text(s)) return Kind::Float;
  return Kind::String;
}

// Names a value as the messages show it: a plain 12 gives "integer `12`", and a string is quoted
// and escaped by fmt's debug format. The last return is only reached for a value outside the enum.
std::string describe(const YAML::Node& node) {
  switch (kind_of(node)) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return fmt::format("boolean `{}`", node.Scalar());
    case Kind::Int:
      return fmt::format("integer `{}`", node.Scalar());
    case Kind::Float:
      return fmt::format("floating point `{}`", node.Scalar());
    case Kind::String:
      return fmt::format("string {:?}", node.Scalar());
    case Kind::Sequence:
      return "sequence";
    case Kind::Map:
      return "map";
  }
  return "value";
}

// yaml-cpp counts lines and columns from 0, so both are shown plus one; a null or negative mark
// gives an empty suffix and the message just ends.
std::string at(const YAML::Mark& mark) {
  if (mark.is_null() || mark.line < 0 || mark.column < 0) return "";
  return fmt::format(" at line {} column {}", mark.line + 1, mark.column + 1);
}

// The document root has an empty path, so its errors carry no "path: " prefix.
std::string prefixed(std::string_view path, std::string text) {
  if (path.empty()) return text;
  return fmt::format("{}: {}", path, text);
}

Error type_error(std::string_view path, const YAML::Node& node, std::string_view expected) {
  return Error(
      prefixed(path, fmt::format("invalid type: {}, expected {}{}", describe(node), expected, at(node.Mark()))));
}

Error value_error(std::string_view path, const YAML::Node& node, std::string_view what) {
  return Error(prefixed(path, fmt::format("invalid value: {}{}", what, at(node.Mark()))));
}

// Integer text of the core schema: decimal with sign, 0o octal or 0x hex. Nothing when the
// magnitude passes 64 bits.
struct IntText {
  bool negative = false;
  std::optional<uint64_t> magnitude;
};
// Only decimal text reads a sign; prefixed text reaches from_chars with its digits alone.
// from_chars fails on trailing bytes or past 64 bits, leaving magnitude empty:
// "18446744073709551615" fits, "18446744073709551616" does not.
IntText parse_int_text(std::string_view s) {
  int base = 10;
  IntText out;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'x')) {
    base = s[1] == 'o' ? 8 : 16;
    s.remove_prefix(2);
  } else {
    out.negative = !s.empty() && s[0] == '-';
    s = without_sign(s);
  }
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec == std::errc() && ptr == s.data() + s.size()) out.magnitude = v;
  return out;
}

// A float or decimal integer text as the nearest f64; nothing when it is outside the f64 range.
std::optional<double> parse_float_text(std::string_view s) {
  // The sign is taken off and put back afterwards because from_chars rejects a leading '+'. A text
  // beyond the double range, such as "1e400", makes from_chars fail, which gives nothing.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  const bool negative = !s.empty() && s[0] == '-';
  s = without_sign(s);
  if (s == ".inf" || s == ".Inf" || s == ".INF")
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  double v = 0.0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return negative ? -v : v;
}

// f64 to f32 with round-to-nearest; magnitudes past the f32 range become infinite (a plain cast
// of such a value is undefined).
float narrow(double v) {
  constexpr double kOverflow = 0x1.ffffffp+127;  // FLT_MAX plus half an ulp: rounds to infinity
  // Example: 3.5e38 is above kOverflow and becomes +inf, while 3.4e38 lies below FLT_MAX (about
  // 3.4028e38) and is cast with normal rounding.
  if (v >= kOverflow) return std::numeric_limits<float>::infinity();
  if (v <= -kOverflow) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(v);
}

// Floats and decimal integers both go through parse_float_text, so "1e3" and "1000" both give
// 1000.0, and a decimal integer past 64 bits still reads as its nearest double. Only 0o and 0x
// texts use the integer parser: "0x10" gives 16.0. The type error names f32 because read_f32
// narrows the result.
Result<double> read_f64(std::string_view path, const YAML::Node& node) {
  const Kind kind = kind_of(node);
  if (kind != Kind::Int && kind != Kind::Float) return type_error(path, node, "f32");
  const std::string& s = node.Scalar();
  if (kind == Kind::Float) {
    const auto v = parse_float_text(s);
    if (!v) return value_error(path, node, fmt::format("floating point `{}` out of range", s));
    return *v;
  }
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'x')) {
    IntText t = parse_int_text(s);
    if (!t.magnitude) return value_error(path, node, fmt::format("integer `{}` out of range", s));
    return static_cast<double>(*t.magnitude);
  }
  // Decimal integers of any length: the nearest f64, as for decimal fractions.
  const auto v = parse_float_text(s);
  if (!v) return value_error(path, node, fmt::format("integer `{}` out of range", s));
  return *v;
}

// A value inside the double range but past the float range becomes an infinity here rather than an
// error; check_ev_config rejects infinities for the keys it tests.
Result<float> read_f32(std::string_view path, const YAML::Node& node) {
  auto v = read_f64(path, node);
  if (!v) return std::move(v).error();
  return narrow(*v);
}

// A null or absent value leaves the field unset instead of failing.
Result<std::optional<float>> read_optional_f32(std::string_view path, const YAML::Node& node) {
  if (node.IsNull()) return std::optional<float>();
  auto v = read_f32(path, node);
  if (!v) return std::move(v).error();
  return std::optional<float>(*v);
}

// Accepts 0 through 4294967295. "-0" passes as zero, "-1" and "4294967296" fail with the u32 value
// error, and a float text such as "3.0" is a type error.
Result<std::optional<uint32_t>> read_optional_u32(std::string_view path, const YAML::Node& node) {
  if (node.IsNull()) return std::optional<uint32_t>();
  if (kind_of(node) != Kind::Int) return type_error(path, node, "u32");
  IntText t = parse_int_text(node.Scalar());
  const bool fits = t.magnitude && (*t.magnitude == 0 || !t.negative) &&
                    *t.magnitude <= std::numeric_limits<uint32_t>::max();
  if (!fits) return value_error(path, node, fmt::format("integer `{}`, expected u32", node.Scalar()));
  return std::optional<uint32_t>(static_cast<uint32_t>(*t.magnitude));
}

// Only string-kind scalars pass, so a plain 42 or true given as a name is a type error unless it
// is quoted.
Result<std::string> read_string(std::string_view path, const YAML::Node& node) {
  if (kind_of(node) != Kind::String) return type_error(path, node, "a string");
  return node.Scalar();
}

Result<std::optional<std::string>> read_optional_string(std::string_view path, const YAML::Node& node) {
  if (node.IsNull()) return std::optional<std::string>();
  auto s = read_string(path, node);
  if (!s) return std::move(s).error();
  return std::optional<std::string>(std::move(*s));
}

// Road class text -> number; a key given twice keeps its last value.
Result<std::map<std::string, float>> read_f32_map(std::string_view path, const YAML::Node& node) {
  // Value errors carry the path "map.key", for example "speed_table.<class>". Keys must be strings
  // too, so a plain integer key is a type error.
  if (kind_of(node) != Kind::Map) return type_error(path, node, "a map");
  std::map<std::string, float> out;
  for (auto it = node.begin(); it != node.end(); ++it) {
    auto key = read_string(path, it->first);
    if (!key) return std::move(key).error();
    auto v = read_f32(fmt::format("{}.{}", path, *key), it->second);
    if (!v) return std::move(v).error();
    out[std::move(*key)] = *v;
  }
  return out;
}

// Element paths carry their index, such as "plug_types[2]", and the first bad element stops the
// read.
Result<std::vector<std::string>> read_string_list(std::string_view path, const YAML::Node& node) {
  if (kind_of(node) != Kind::Sequence) return type_error(path, node, "a sequence");
  std::vector<std::string> out;
  out.reserve(node.size());
  for (size_t i = 0; i < node.size(); ++i) {
    auto s = read_string(fmt::format("{}[{}]", path, i), node[i]);
    if (!s) return std::move(s).error();
    out.push_back(std::move(*s));
  }
  return out;
}

// Reads a value with Reader and stores it into the field, or passes the error on.
template <auto Member, auto Reader>
Status read_into(EvConfig& c, std::string_view key, const YAML::Node& v) {
  // Member points at an EvConfig field and Reader is a reader function. The field is assigned only
  // on success, so a failed read leaves its earlier value in place.
  auto r = Reader(key, v);
  if (!r) return std::move(r).error();
  c.*Member = std::move(*r);
  return Ok{};
}

// One table row: the YAML key and the read_into instance that parses and stores its value. Plain
// function pointers let kFields be constexpr.
struct Field {
  std::string_view key;
  Status (*read)(EvConfig& c, std::string_view key, const YAML::Node& v);
};

// The 18 keys, in declaration order.
constexpr std::array<Field, 18> kFields = {{
    {"name", read_into<&EvConfig::name, read_optional_string>},
    {"vehicle_mass_kg", read_into<&EvConfig::vehicle_mass_kg, read_f32>},
    {"battery_capacity_kwh", read_into<&EvConfig::battery_capacity_kwh, read_f32>},
    {"base_consumption_wh_per_km", read_into<&EvConfig::base_consumption_wh_per_km, read_f32>},
    {"regen_efficiency", read_into<&EvConfig::regen_efficiency, read_f32>},
    {"motor_efficiency", read_into<&EvConfig::motor_efficiency, read_f32>},
    {"aero_factor", read_into<&EvConfig::aero_factor, read_f32>},
    {"time_weight", read_into<&EvConfig::time_weight, read_optional_f32>},
    {"road_class_factors", read_into<&EvConfig::road_class_factors, read_f32_map>},
    {"speed_table", read_into<&EvConfig::speed_table, read_f32_map>},
    {"initial_charge_kwh", read_into<&EvConfig::initial_charge_kwh, read_optional_f32>},
    {"min_charge_kwh", read_into<&EvConfig::min_charge_kwh, read_optional_f32>},
    {"charge_target_pct", read_into<&EvConfig::charge_target_pct, read_f32>},
    {"max_charge_power_kw", read_into<&EvConfig::max_charge_power_kw, read_optional_f32>},
    {"plug_types", read_into<&EvConfig::plug_types, read_string_list>},
    {"forecast_drive_speed_factor", read_into<&EvConfig::forecast_drive_speed_factor, read_optional_f32>},
    {"forecast_intersection_delay_s", read_into<&EvConfig::forecast_intersection_delay_s, read_optional_f32>},
    {"forecast_intersection_min_out_degree",
     read_into<&EvConfig::forecast_intersection_min_out_degree, read_optional_u32>},
}};

// The key texts alone, in kFields order, built at compile time for nearest_of suggestions and
// ev_config_keys.
constexpr std::array<std::string_view, kFields.size()> kKeyNames = [] {
  std::array<std::string_view, kFields.size()> keys;
  for (size_t i = 0; i < kFields.size(); ++i) keys[i] = kFields[i].key;
  return keys;
}();

// Linear search over the table; -1 means the key names no field.
int field_index(std::string_view key) {
  for (size_t i = 0; i < kFields.size(); ++i)
    if (kFields[i].key == key) return static_cast<int>(i);
  return -1;
}

// Levenshtein distance: insertions, deletions and substitutions of single bytes.
size_t edit_distance(std::string_view a, std::string_view b) {
  // Only one row of the distance table is kept; diagonal holds the previous row's value at j-1
  // before that cell is overwritten. Example: "kitten" to "sitting" gives 3.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t substituted = diagonal + (a[i - 1] == b[j - 1] ? 0 : 1);
      diagonal = row[j];
      row[j] = std::min({substituted, row[j] + 1, row[j - 1] + 1});
    }
  }
  return row[b.size()];
}

// The known key closest to a misspelt one, when it is close (the first of equally close ones).
template <class Keys>
std::optional<std::string_view> nearest_of(std::string_view key, const Keys& known) {
  // Only a strictly smaller distance replaces best, so ties keep the earliest key. A match is near
  // when its distance is at most a third of the typed key's length: "vehicle_mas_kg" (14 bytes,
  // distance 1) suggests vehicle_mass_kg, and a 6-byte key needs distance 2 or less.
  std::optional<std::string_view> best;
  size_t best_distance = 0;
  for (std::string_view k : known) {
    const size_t d = edit_distance(key, k);
    if (!best || d < best_distance) {
      best = k;
      best_distance = d;
    }
  }
  // Only a near miss is a likely misspelling.
  if (!best || best_distance * 3 > key.size()) return std::nullopt;
  return best;
}

// The road classes a graph edge can have, the keys of both road class maps; the built-in factor
// table also holds "road" and "track", which a file may set as well.
std::vector<std::string_view> road_class_keys(bool factors) {
  // Every code below graph::kRoadClassCount is turned into its name; the factors list adds "road"
  // and "track".
  std::vector<std::string_view> out;
  for (int code = 0; code < graph::kRoadClassCount; ++code) {
    out.push_back(*graph::road_class_name(static_cast<uint8_t>(code)));
  }
  if (factors) {
    out.push_back("road");
    out.push_back("track");
  }
  return out;
}

// The entries of a road class map (already read) whose class no graph has.
void note_unknown_road_classes(std::string_view map_key, const YAML::Node& map, bool factors,
                               std::vector<UnknownKey>& unknown_keys) {
  // Both lists are built on the first call and reused afterwards.
  static const std::vector<std::string_view> kClasses = road_class_keys(false);
  static const std::vector<std::string_view> kFactorClasses = road_class_keys(true);
  const std::vector<std::string_view>& known = factors ? kFactorClasses : kClasses;
  for (auto it = map.begin(); it != map.end(); ++it) {
    // Keys are strings here because read_f32_map has already rejected any other key kind.
    const std::string& key = it->first.Scalar();
    if (std::find(known.begin(), known.end(), key) != known.end()) continue;
    const std::optional<std::string_view> near = nearest_of(key, known);
    unknown_keys.push_back({fmt::format("{}.{}", map_key, key),
                            near ? std::optional<std::string>(fmt::format("{}.{}", map_key, *near)) : std::nullopt});
  }
}

// Unknown keys go to `unknown_keys` when it is given.
Result<EvConfig> read_document(const YAML::Node& root, std::vector<UnknownKey>* unknown_keys) {
  // A root that is null, such as a document holding only "~", yields the default config.
  EvConfig config;
  if (root.IsNull()) return config;
  if (!root.IsMap()) return type_error("", root, "struct EvConfig");
  // Marks fields already set, so a second occurrence of a key is an error instead of overwriting
  // the first.
  std::bitset<kFields.size()> seen;
  for (auto it = root.begin(); it != root.end(); ++it) {
    // Keys that are not texts (null, sequences, mappings) can name no field.
    if (!it->first.IsScalar()) continue;
    const int idx = field_index(it->first.Scalar());
    if (idx < 0) {
      if (unknown_keys != nullptr) {
        // Unknown keys are only recorded, never errors, each with the closest field name when one
        // is near.
        const std::optional<std::string_view> near = nearest_of(it->first.Scalar(), kKeyNames);
        unknown_keys->push_back({it->first.Scalar(), near ? std::optional<std::string>(*near) : std::nullopt});
      }
      continue;
    }
    const Field& field = kFields[static_cast<size_t>(idx)];
    if (seen[static_cast<size_t>(idx)]) return Error(fmt::format("duplicate field `{}`", field.key));
    seen[static_cast<size_t>(idx)] = true;
    // The first failing field ends the read, and later keys are not looked at.
    if (Status s = field.read(config, field.key, it->second); !s) return std::move(s).error();
    // Road class maps are checked for unknown classes only after they have read without error.
    if (unknown_keys != nullptr && (field.key == "speed_table" || field.key == "road_class_factors")) {
      note_unknown_road_classes(field.key, it->second, field.key == "road_class_factors", *unknown_keys);
    }
  }
  return config;
}

// An empty yaml-cpp message becomes "invalid YAML", followed by the position suffix.
std::string parser_message(const YAML::ParserException& e) {
  std::string msg = e.msg.empty() ? std::string("invalid YAML") : e.msg;
  return msg + at(e.mark);
}

Result<EvConfig> read_text(std::string_view text, std::vector<UnknownKey>* unknown_keys) {
  // libyaml counts the documents and checks the syntax first: yaml-cpp is only asked for one
  // document, as LoadAll may never return on a malformed text.
  const YamlDocumentScan scan = scan_yaml_documents(text);
  // yaml-cpp reports through exceptions; none may leave this function.
  if (scan.too_deep) return Error(scan.error);
  try {
    if (!scan.error.empty()) {
      // The two libraries word the same fault differently; yaml-cpp's words are kept where it
      // rejects the text as well, so syntax errors read like the reader's other messages. A
      // text only libyaml rejects (yaml-cpp reads a lone "," as an empty document) gets libyaml's.
      YAML::Load(std::string(text));
      // Reached only when yaml-cpp loaded the text without throwing.
      return Error(scan.error);
    }
    // After a clean scan, zero and several documents are both errors, so only exactly one reaches
    // read_document.
    if (scan.documents == 0) return Error("the text holds no YAML document");
    if (scan.documents > 1) return Error("the text holds more than one YAML document");
    return read_document(YAML::Load(std::string(text)), unknown_keys);
  } catch (const YAML::DeepRecursion& e) {
    return Error("YAML nesting too deep" + at(e.mark));
  } catch (const YAML::ParserException& e) {
    return Error(parser_message(e));
  } catch (const YAML::Exception& e) {
    return Error((e.msg.empty() ? std::string("invalid YAML") : e.msg) + at(e.mark));
  } catch (const std::exception& e) {
    return Error(fmt::format("reading YAML failed: {}", e.what()));
  } catch (...) {
    return Error("reading YAML failed");
  }
}

}  // namespace

// The field keys in kFields order.
std::span<const std::string_view> ev_config_keys() { return kKeyNames; }

// Without a list, unknown keys are dropped silently.
Result<EvConfig> ev_config_from_yaml(std::string_view text) { return read_text(text, nullptr); }

Result<EvConfig> ev_config_from_yaml(std::string_view text, std::vector<UnknownKey>& unknown_keys) {
  return read_text(text, &unknown_keys);
}

// Checks run in a fixed order and return the first failure. Example: regen_efficiency 1.2 gives
// "regen_efficiency: 1.2 is out of range, expected above 0 and at most 1".
Status check_ev_config(const EvConfig& c) {
  constexpr std::string_view kPositive = "a finite number above 0";
  constexpr std::string_view kFraction = "above 0 and at most 1";
  constexpr std::string_view kFactor = "a finite number at least 1";
  const auto positive = [](float v) { return std::isfinite(v) && v > 0.0f; };
  const auto fraction = [](float v) { return v > 0.0f && v <= 1.0f; };  // NaN fails
  const auto factor = [](float v) { return std::isfinite(v) && v >= 1.0f; };
  const auto out_of_range = [](std::string_view key, float value, std::string_view expected) {
    return Error(fmt::format("{}: {} is out of range, expected {}", key, value, expected));
  };
  struct Check {
    std::string_view key;
    std::optional<float> value;  // absent: not given, nothing to check
    bool (*ok)(float);
    std::string_view expected;
  };
  // Plain float fields convert to an optional that is always present, so they are always checked;
  // optional fields left unset are skipped.
  const Check checks[] = {
      {"vehicle_mass_kg", c.vehicle_mass_kg, positive, kPositive},
      {"battery_capacity_kwh", c.battery_capacity_kwh, positive, kPositive},
      {"base_consumption_wh_per_km", c.base_consumption_wh_per_km, positive, kPositive},
      {"regen_efficiency", c.regen_efficiency, fraction, kFraction},
      {"motor_efficiency", c.motor_efficiency, fraction, kFraction},
      {"charge_target_pct", c.charge_target_pct, fraction, kFraction},
      {"max_charge_power_kw", c.max_charge_power_kw, positive, kPositive},
  };
  for (const Check& check : checks) {
    if (check.value && !check.ok(*check.value)) return out_of_range(check.key, *check.value, check.expected);
  }
  // The maps are walked in key order, so with several bad classes the alphabetically first is
  // reported.
  for (const auto& [road_class, f] : c.road_class_factors) {
    if (!factor(f)) return out_of_range(fmt::format("road_class_factors.{}", road_class), f, kFactor);
  }
  for (const auto& [road_class, kmh] : c.speed_table) {
    if (!positive(kmh)) return out_of_range(fmt::format("speed_table.{}", road_class), kmh, kPositive);
  }
  // The reserve against the capacity, given or built in (already checked above).
  if (c.min_charge_kwh && !(*c.min_charge_kwh >= 0.0f && *c.min_charge_kwh < c.battery_capacity_kwh)) {
    return Error(fmt::format("min_charge_kwh: {} is out of range, expected at least 0 and below "
                             "battery_capacity_kwh ({})",
                             *c.min_charge_kwh, c.battery_capacity_kwh));
  }
  return Ok{};
}

}  // namespace zephrun_routing::config

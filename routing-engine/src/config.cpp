#include "zephrun_routing/config.hpp"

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

namespace zephrun_routing::config {
namespace {

// YAML scalars are typed by the core schema: quoted scalars are strings, plain ones are null,
// booleans, integers or floats when they look like one, strings otherwise.
enum class Kind { Null, Bool, Int, Float, String, Sequence, Map };

bool all_of(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}
bool is_dec(char c) { return c >= '0' && c <= '9'; }
bool is_oct(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string_view without_sign(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  return s;
}

bool is_bool_text(std::string_view s) {
  return s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE";
}

bool is_int_text(std::string_view s) {
  if (s.size() > 2 && s[0] == '0' && s[1] == 'o') return all_of(s.substr(2), is_oct);
  if (s.size() > 2 && s[0] == '0' && s[1] == 'x') return all_of(s.substr(2), is_hex);
  return all_of(without_sign(s), is_dec);
}

bool is_special_float_text(std::string_view s) {
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  s = without_sign(s);
  return s == ".inf" || s == ".Inf" || s == ".INF";
}

// [-+]? ( \.[0-9]+ | [0-9]+ ( \.[0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
bool is_float_text(std::string_view s) {
  if (is_special_float_text(s)) return true;
  s = without_sign(s);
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

std::string at(const YAML::Mark& mark) {
  if (mark.is_null() || mark.line < 0 || mark.column < 0) return "";
  return fmt::format(" at line {} column {}", mark.line + 1, mark.column + 1);
}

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
  if (v >= kOverflow) return std::numeric_limits<float>::infinity();
  if (v <= -kOverflow) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(v);
}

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

Result<float> read_f32(std::string_view path, const YAML::Node& node) {
  auto v = read_f64(path, node);
  if (!v) return std::move(v).error();
  return narrow(*v);
}

Result<std::optional<float>> read_optional_f32(std::string_view path, const YAML::Node& node) {
  if (node.IsNull()) return std::optional<float>();
  auto v = read_f32(path, node);
  if (!v) return std::move(v).error();
  return std::optional<float>(*v);
}

Result<std::optional<uint32_t>> read_optional_u32(std::string_view path, const YAML::Node& node) {
  if (node.IsNull()) return std::optional<uint32_t>();
  if (kind_of(node) != Kind::Int) return type_error(path, node, "u32");
  IntText t = parse_int_text(node.Scalar());
  const bool fits = t.magnitude && (*t.magnitude == 0 || !t.negative) &&
                    *t.magnitude <= std::numeric_limits<uint32_t>::max();
  if (!fits) return value_error(path, node, fmt::format("integer `{}`, expected u32", node.Scalar()));
  return std::optional<uint32_t>(static_cast<uint32_t>(*t.magnitude));
}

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
  auto r = Reader(key, v);
  if (!r) return std::move(r).error();
  c.*Member = std::move(*r);
  return Ok{};
}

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

int field_index(std::string_view key) {
  for (size_t i = 0; i < kFields.size(); ++i)
    if (kFields[i].key == key) return static_cast<int>(i);
  return -1;
}

// Unknown keys go to `unknown_keys` when it is given.
Result<EvConfig> read_document(const YAML::Node& root, std::vector<std::string>* unknown_keys) {
  EvConfig config;
  if (root.IsNull()) return config;
  if (!root.IsMap()) return type_error("", root, "struct EvConfig");
  std::bitset<kFields.size()> seen;
  for (auto it = root.begin(); it != root.end(); ++it) {
    // Keys that are not texts (null, sequences, mappings) can name no field.
    if (!it->first.IsScalar()) continue;
    const int idx = field_index(it->first.Scalar());
    if (idx < 0) {
      if (unknown_keys != nullptr) unknown_keys->push_back(it->first.Scalar());
      continue;
    }
    const Field& field = kFields[static_cast<size_t>(idx)];
    if (seen[static_cast<size_t>(idx)]) return Error(fmt::format("duplicate field `{}`", field.key));
    seen[static_cast<size_t>(idx)] = true;
    if (Status s = field.read(config, field.key, it->second); !s) return std::move(s).error();
  }
  return config;
}

std::string parser_message(const YAML::ParserException& e) {
  std::string msg = e.msg.empty() ? std::string("invalid YAML") : e.msg;
  return msg + at(e.mark);
}

Result<EvConfig> read_text(std::string_view text, std::vector<std::string>* unknown_keys) {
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
      return Error(scan.error);
    }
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

constexpr std::array<std::string_view, kFields.size()> kKeys = [] {
  std::array<std::string_view, kFields.size()> keys;
  for (size_t i = 0; i < kFields.size(); ++i) keys[i] = kFields[i].key;
  return keys;
}();

}  // namespace

std::span<const std::string_view> ev_config_keys() { return kKeys; }

Result<EvConfig> ev_config_from_yaml(std::string_view text) { return read_text(text, nullptr); }

Result<EvConfig> ev_config_from_yaml(std::string_view text, std::vector<std::string>& unknown_keys) {
  return read_text(text, &unknown_keys);
}

}  // namespace zephrun_routing::config

// The charger overlay text is read with the JSON library's event interface, so that records and
// offers are built directly and a key given twice in one object is noticed (the library's own
// document type silently keeps the last one). The handler follows the parser token by token with
// its own cursor into the text, which places every message at a line and column.

#include "charger_overlay_reader.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json_text.hpp"

namespace routing_store {
namespace {

using json_text::float_text;
using json_text::is_digit;
using json_text::is_space;
using zephrun_routing::Error;
using zephrun_routing::Result;

// Keys in field order, which is also the order of the 17-value array form.
constexpr std::array<std::string_view, 17> kRecordKeys{
    "id",           "source",     "lat",        "lon",           "power_kw",
    "connector_offers",           "type2_max_kw",                "type2_cable_max_kw",
    "operator",     "network",    "plug_types", "is_fast_ac",    "is_fast_dc",
    "nearest_node_id",            "nearest_edge_from_node",      "nearest_edge_to_node",
    "edge_offset_m"};
constexpr std::array<std::string_view, 3> kOfferKeys{"plug", "count", "power_kw"};
constexpr uint32_t kRecordArrayLength = 17;
constexpr uint32_t kOfferArrayLength = 3;

// Where the value of one field goes; the pointer type is the field's type.
using Slot = std::variant<int64_t*, std::optional<int64_t>*, uint32_t*, double*, float*, std::optional<float>*,
                          std::string*, std::optional<std::string>*, bool*, std::vector<ConnectorOffer>*>;

Slot record_slot(ChargerOverlayRecord& r, size_t field) {
  switch (field) {
    case 0: return &r.id;
    case 1: return &r.source;
    case 2: return &r.lat;
    case 3: return &r.lon;
    case 4: return &r.power_kw;
    case 5: return &r.connector_offers;
    case 6: return &r.type2_max_kw;
    case 7: return &r.type2_cable_max_kw;
    case 8: return &r.operator_;
    case 9: return &r.network;
    case 10: return &r.plug_types;
    case 11: return &r.is_fast_ac;
    case 12: return &r.is_fast_dc;
    case 13: return &r.nearest_node_id;
    case 14: return &r.nearest_edge_from_node;
    case 15: return &r.nearest_edge_to_node;
    default: return &r.edge_offset_m;
  }
}

Slot offer_slot(ConnectorOffer& o, size_t field) {
  switch (field) {
    case 0: return &o.plug;
    case 1: return &o.count;
    default: return &o.power_kw;
  }
}

// Required fields are the plain ones; optional fields and the offer list may be missing.
template <class T>
bool required(T*) { return true; }
template <class T>
bool required(std::optional<T>*) { return false; }
bool required(std::vector<ConnectorOffer>*) { return false; }

// What a field expects, as the messages name it.
std::string_view expecting(int64_t*) { return "i64"; }
std::string_view expecting(uint32_t*) { return "u32"; }
std::string_view expecting(double*) { return "f64"; }
std::string_view expecting(float*) { return "f32"; }
std::string_view expecting(std::string*) { return "a string"; }
std::string_view expecting(bool*) { return "a boolean"; }
std::string_view expecting(std::vector<ConnectorOffer>*) { return "a sequence"; }
template <class T>
std::string_view expecting(std::optional<T>*) { return expecting(static_cast<T*>(nullptr)); }

// One scalar as the parser delivered it.
struct Scalar {
  enum class Kind : uint8_t { Null, Bool, Unsigned, Signed, Float, String };
  Kind kind = Kind::Null;
  bool b = false;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0.0;
  std::string* s = nullptr;
};

std::string shown(const Scalar& v) {
  switch (v.kind) {
    case Scalar::Kind::Null: return "null";
    case Scalar::Kind::Bool: return fmt::format("boolean `{}`", v.b);
    case Scalar::Kind::Unsigned: return fmt::format("integer `{}`", v.u);
    case Scalar::Kind::Signed: return fmt::format("integer `{}`", v.i);
    case Scalar::Kind::Float: return fmt::format("floating point `{}`", float_text(v.f));
    case Scalar::Kind::String: return "string " + json_text::quoted(*v.s);
  }
  return {};
}

std::string invalid_type(std::string_view what, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", what, expected);
}
std::string invalid_value(std::string_view what, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", what, expected);
}

std::optional<double> number(const Scalar& v) {
  switch (v.kind) {
    case Scalar::Kind::Unsigned: return static_cast<double>(v.u);
    case Scalar::Kind::Signed: return static_cast<double>(v.i);
    case Scalar::Kind::Float: return v.f;
    default: return std::nullopt;
  }
}

// Each store gives the reason the scalar does not fit the field, or nothing when it was stored.
using Refusal = std::optional<std::string>;

Refusal store(const Scalar& v, int64_t* out) {
  if (v.kind == Scalar::Kind::Signed) {
    *out = v.i;
    return std::nullopt;
  }
  if (v.kind == Scalar::Kind::Unsigned) {
    if (v.u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return invalid_value(shown(v), "i64");
    *out = static_cast<int64_t>(v.u);
    return std::nullopt;
  }
  return invalid_type(shown(v), "i64");
}

Refusal store(const Scalar& v, uint32_t* out) {
  if (v.kind == Scalar::Kind::Signed) return invalid_value(shown(v), "u32");  // always negative
  if (v.kind != Scalar::Kind::Unsigned) return invalid_type(shown(v), "u32");
  if (v.u > std::numeric_limits<uint32_t>::max()) return invalid_value(shown(v), "u32");
  *out = static_cast<uint32_t>(v.u);
  return std::nullopt;
}

Refusal store(const Scalar& v, double* out) {
  const std::optional<double> d = number(v);
  if (!d) return invalid_type(shown(v), "f64");
  *out = *d;
  return std::nullopt;
}

// Read as f64 and narrowed. A value that would narrow to infinity is refused: it is no power or
// length, and infinity would spread through the charging arithmetic.
Refusal store(const Scalar& v, float* out) {
  const std::optional<double> d = number(v);
  if (!d) return invalid_type(shown(v), "f32");
  // From half a unit past the largest float on, narrowing rounds to infinity.
  if (std::fabs(*d) >= 0x1.ffffffp+127) return invalid_value(fmt::format("floating point `{}`", float_text(*d)), "f32");
  *out = static_cast<float>(*d);
  return std::nullopt;
}

Refusal store(const Scalar& v, std::string* out) {
  if (v.kind != Scalar::Kind::String) return invalid_type(shown(v), "a string");
  *out = std::move(*v.s);
  return std::nullopt;
}

Refusal store(const Scalar& v, bool* out) {
  if (v.kind != Scalar::Kind::Bool) return invalid_type(shown(v), "a boolean");
  *out = v.b;
  return std::nullopt;
}

Refusal store(const Scalar& v, std::vector<ConnectorOffer>*) { return invalid_type(shown(v), "a sequence"); }

// null is the absent value.
template <class T>
Refusal store(const Scalar& v, std::optional<T>* out) {
  if (v.kind == Scalar::Kind::Null) {
    out->reset();
    return std::nullopt;
  }
  T value{};
  if (Refusal r = store(v, &value)) return r;
  *out = std::move(value);
  return std::nullopt;
}

// The text after the library's "[json.exception.…] parse error at line …, column …: " prefix.
std::string library_message(std::string_view what) {
  if (const size_t bracket = what.find("] "); bracket != std::string_view::npos) what.remove_prefix(bracket + 2);
  if (what.starts_with("parse error")) {
    if (const size_t colon = what.find(": "); colon != std::string_view::npos) what.remove_prefix(colon + 2);
  }
  return std::string(what);
}

class Reader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  std::vector<ChargerOverlayRecord> take_records() { return std::move(records_); }
  const std::string& error() const { return error_; }

  bool null() override {
    skip_token(4);
    return scalar(Scalar{});
  }
  bool boolean(bool value) override {
    skip_token(value ? 4 : 5);
    Scalar v{.kind = Scalar::Kind::Bool};
    v.b = value;
    return scalar(v);
  }
  bool number_integer(number_integer_t value) override {
    skip_number();
    Scalar v{.kind = Scalar::Kind::Signed};
    v.i = value;
    if (value == 0) {
      // Non-negative integers arrive as unsigned, so this zero was written "-0": like every
      // negative zero it is the float -0.0.
      v.kind = Scalar::Kind::Float;
      v.f = -0.0;
    }
    return scalar(v);
  }
  bool number_unsigned(number_unsigned_t value) override {
    skip_number();
    Scalar v{.kind = Scalar::Kind::Unsigned};
    v.u = value;
    return scalar(v);
  }
  bool number_float(number_float_t value, const string_t&) override {
    skip_number();
    Scalar v{.kind = Scalar::Kind::Float};
    v.f = value;
    return scalar(v);
  }
  bool string(string_t& value) override {
    skip_string();
    Scalar v{.kind = Scalar::Kind::String};
    v.s = &value;
    return scalar(v);
  }
  bool binary(binary_t&) override { return true; }  // not produced by JSON text
  bool start_object(std::size_t) override {
    skip_token(1);
    return open(false);
  }
  bool start_array(std::size_t) override {
    skip_token(1);
    return open(true);
  }
  bool end_object() override {
    skip_token(1);
    return close();
  }
  bool end_array() override {
    skip_token(1);
    return close();
  }
  bool key(string_t& name) override {
    skip_string();
    return on_key(name);
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    error_ = syntax_error(std::min(position, text_.size()), library_message(ex.what()));
    return false;
  }

  // After a successful parse: the library ends the text at a NUL byte, JSON only at its end.
  bool check_end() {
    size_t i = pos_;
    while (i < text_.size() && is_space(text_[i])) ++i;
    return i == text_.size() || fail("trailing characters", i + 1);
  }

  // The fault at the cursor, worded like the other messages. `library_position` and
  // `library_text` describe it when the token looks well-formed by these rules.
  std::string syntax_error(size_t library_position, std::string_view library_text) const;

 private:
  enum class Frame : uint8_t { Records, RecordMap, RecordArray, Offers, OfferMap, OfferArray };
  struct Open {
    Frame frame;
    uint32_t count = 0;  // arrays: values read
    int field = -1;      // objects: field of the last key, -1 for a key not in the table
  };
  // Where the cursor stands within the innermost open container.
  enum class Phase : uint8_t { Start, AfterOpen, AfterKey, AfterValue, Done };

  // What the next value is read as.
  struct Expect {
    enum class Kind : uint8_t { Records, Record, Offer, Field, Ignored, Surplus } kind;
    Slot slot{};
  };

  // --- cursor: each event moves it over the separators and the token just parsed -----------------
  void begin_token() {
    while (pos_ < text_.size() && (is_space(text_[pos_]) || text_[pos_] == ',' || text_[pos_] == ':')) ++pos_;
    token_start_ = pos_;
  }
  void skip_token(size_t length) {
    begin_token();
    pos_ = std::min(text_.size(), pos_ + length);
  }
  // The parser has checked the number, so only its end is sought: "01" is the number 0 and then 1.
  void skip_number() {
    begin_token();
    const auto next_is = [&](std::string_view chars) {
      return pos_ < text_.size() && chars.find(text_[pos_]) != std::string_view::npos;
    };
    const auto skip_digits = [&] {
      while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    };
    if (next_is("-")) ++pos_;
    if (next_is("0")) {
      ++pos_;
    } else {
      skip_digits();
    }
    if (next_is(".")) {
      ++pos_;
      skip_digits();
    }
    if (next_is("eE")) {
      ++pos_;
      if (next_is("+-")) ++pos_;
      skip_digits();
    }
  }
  void skip_string() {
    begin_token();
    size_t i = pos_ + 1;
    while (i < text_.size() && text_[i] != '"') i += text_[i] == '\\' ? 2 : 1;
    pos_ = std::min(text_.size(), i + 1);
  }

  bool fail(std::string_view message, size_t offset) {
    error_ = json_text::at(message, text_, offset);
    return false;
  }

  Expect expected() {
    if (open_.empty()) return {Expect::Kind::Records};
    const Open& o = open_.back();
    switch (o.frame) {
      case Frame::Records: return {Expect::Kind::Record};
      case Frame::Offers: return {Expect::Kind::Offer};
      case Frame::RecordMap:
        if (o.field < 0) return {Expect::Kind::Ignored};
        return {Expect::Kind::Field, record_slot(record_, static_cast<size_t>(o.field))};
      case Frame::RecordArray:
        if (o.count >= kRecordArrayLength) return {Expect::Kind::Surplus};
        return {Expect::Kind::Field, record_slot(record_, o.count)};
      case Frame::OfferMap:
        if (o.field < 0) return {Expect::Kind::Ignored};
        return {Expect::Kind::Field, offer_slot(offer_, static_cast<size_t>(o.field))};
      case Frame::OfferArray:
        if (o.count >= kOfferArrayLength) return {Expect::Kind::Surplus};
        return {Expect::Kind::Field, offer_slot(offer_, o.count)};
    }
    return {Expect::Kind::Ignored};
  }

  // A value of the innermost open container is complete.
  bool value_done() {
    phase_ = Phase::AfterValue;
    if (!ignored_.empty()) return true;
    if (open_.empty()) {
      phase_ = Phase::Done;
      return true;
    }
    Open& o = open_.back();
    if (o.frame == Frame::RecordMap || o.frame == Frame::OfferMap) {
      uint32_t& seen = o.frame == Frame::RecordMap ? record_seen_ : offer_seen_;
      if (o.field >= 0) seen |= 1u << o.field;
    } else {
      ++o.count;
    }
    return true;
  }

  bool scalar(const Scalar& v) {
    if (!ignored_.empty()) return value_done();
    const Expect e = expected();
    switch (e.kind) {
      case Expect::Kind::Ignored: return value_done();
      case Expect::Kind::Surplus: return fail("trailing characters", token_start_ + 1);
      case Expect::Kind::Records: return fail(invalid_type(shown(v), "a sequence"), pos_);
      case Expect::Kind::Record: return fail(invalid_type(shown(v), "struct ChargerOverlayRecord"), pos_);
      case Expect::Kind::Offer: return fail(invalid_type(shown(v), "struct ConnectorOffer"), pos_);
      case Expect::Kind::Field: {
        const Refusal refusal = std::visit([&](auto* field) { return store(v, field); }, e.slot);
        if (refusal) return fail(*refusal, pos_);
        return value_done();
      }
    }
    return false;
  }

  // An array or object begins. A misplaced one is reported where it begins.
  bool open(bool array) {
    phase_ = Phase::AfterOpen;
    if (!ignored_.empty()) {
      ignored_.push_back(array);
      return true;
    }
    const std::string_view shape = array ? "sequence" : "map";
    const Expect e = expected();
    switch (e.kind) {
      case Expect::Kind::Ignored:
        ignored_.push_back(array);
        return true;
      case Expect::Kind::Surplus: return fail("trailing characters", token_start_ + 1);
      case Expect::Kind::Records:
        if (!array) return fail(invalid_type(shape, "a sequence"), token_start_);
        open_.push_back({Frame::Records});
        return true;
      case Expect::Kind::Record:
        record_ = {};
        record_seen_ = 0;
        open_.push_back({array ? Frame::RecordArray : Frame::RecordMap});
        return true;
      case Expect::Kind::Offer:
        offer_ = {};
        offer_seen_ = 0;
        open_.push_back({array ? Frame::OfferArray : Frame::OfferMap});
        return true;
      case Expect::Kind::Field:
        if (array && std::holds_alternative<std::vector<ConnectorOffer>*>(e.slot)) {
          record_.connector_offers.clear();
          open_.push_back({Frame::Offers});
          return true;
        }
        return fail(invalid_type(shape, std::visit([](auto* field) { return expecting(field); }, e.slot)),
                    token_start_);
    }
    return false;
  }

  // The first required field not seen, in field order.
  template <size_t N, class Slots>
  static std::optional<std::string_view> missing(const std::array<std::string_view, N>& keys, uint32_t seen,
                                                 Slots slots) {
    for (size_t f = 0; f < N; ++f) {
      const bool needed = std::visit([](auto* field) { return required(field); }, slots(f));
      if (needed && (seen & (1u << f)) == 0) return keys[f];
    }
    return std::nullopt;
  }

  // An array or object ends: a record or offer is checked and kept.
  bool close() {
    if (!ignored_.empty()) {
      ignored_.pop_back();
      return value_done();
    }
    if (open_.empty()) return fail("unbalanced close", token_start_);  // the parser never does this
    const Open o = open_.back();
    open_.pop_back();
    switch (o.frame) {
      case Frame::Records:
      case Frame::Offers: break;
      case Frame::RecordMap:
        if (auto key = missing(kRecordKeys, record_seen_, [&](size_t f) { return record_slot(record_, f); }))
          return fail(fmt::format("missing field `{}`", *key), pos_);
        records_.push_back(std::move(record_));
        break;
      case Frame::RecordArray:
        if (o.count < kRecordArrayLength) {
          // connector_offers and the two type 2 powers (values 5 to 7) may be left out at the end,
          // the value after them may not.
          const uint32_t reported = o.count >= 5 && o.count <= 8 ? 8 : o.count;
          return fail(fmt::format("invalid length {}, expected struct ChargerOverlayRecord with 17 elements", reported),
                      pos_);
        }
        records_.push_back(std::move(record_));
        break;
      case Frame::OfferMap:
        if (auto key = missing(kOfferKeys, offer_seen_, [&](size_t f) { return offer_slot(offer_, f); }))
          return fail(fmt::format("missing field `{}`", *key), pos_);
        record_.connector_offers.push_back(std::move(offer_));
        break;
      case Frame::OfferArray:
        if (o.count < kOfferArrayLength)
          return fail(fmt::format("invalid length {}, expected struct ConnectorOffer with 3 elements", o.count), pos_);
        record_.connector_offers.push_back(std::move(offer_));
        break;
    }
    return value_done();
  }

  bool on_key(const std::string& name) {
    phase_ = Phase::AfterKey;
    if (!ignored_.empty() || open_.empty()) return true;
    Open& o = open_.back();
    const bool record = o.frame == Frame::RecordMap;
    const auto position = [&](const auto& keys) {
      const auto it = std::find(keys.begin(), keys.end(), name);
      return it == keys.end() ? -1 : static_cast<int>(it - keys.begin());
    };
    o.field = record ? position(kRecordKeys) : position(kOfferKeys);
    if (o.field < 0) return true;  // keys not in the table are skipped with their values
    const uint32_t seen = record ? record_seen_ : offer_seen_;
    if ((seen & (1u << o.field)) == 0) return true;
    // Placed past the white space after the key, and past a closing brace right there.
    size_t at = pos_;
    while (at < text_.size() && is_space(text_[at])) ++at;
    if (at < text_.size() && text_[at] == '}') ++at;
    return fail(fmt::format("duplicate field `{}`", name), at);
  }

  std::string_view text_;
  size_t pos_ = 0;          // just past the last token the parser delivered
  size_t token_start_ = 0;  // where that token began
  Phase phase_ = Phase::Start;
  std::vector<Open> open_;     // records array, record, offer list, offer: at most four deep
  std::vector<bool> ignored_;  // containers inside an ignored value, true for arrays
  ChargerOverlayRecord record_;
  uint32_t record_seen_ = 0;  // bit per field given
  ConnectorOffer offer_;
  uint32_t offer_seen_ = 0;
  std::vector<ChargerOverlayRecord> records_;
  std::string error_;
};

std::string Reader::syntax_error(size_t library_position, std::string_view library_text) const {
  const size_t n = text_.size();
  size_t i = pos_;
  const auto skip_space = [&] {
    while (i < n && is_space(text_[i])) ++i;
  };
  // At the byte looked at (one past i), or at the end of the text.
  const auto here = [&](std::string_view message) { return json_text::at(message, text_, std::min(i + 1, n)); };
  const auto at_end = [&](std::string_view message) { return json_text::at(message, text_, n); };
  const auto token = [&] {
    if (const auto fault = json_text::token_fault(text_, i)) return json_text::at(fault->message, text_, fault->offset);
    return json_text::at(library_text, text_, library_position);
  };
  const auto value = [&] {
    skip_space();
    if (i == n) return at_end("EOF while parsing a value");
    if (!json_text::can_start_value(text_[i])) return here("expected value");
    return token();
  };

  // A digit right after a number: only a leading zero ends a number before a digit.
  if (i > 0 && i < n && is_digit(text_[i - 1]) && is_digit(text_[i])) return here("invalid number");

  if (phase_ == Phase::Start) return value();
  skip_space();
  if (phase_ == Phase::Done) return here("trailing characters");

  bool array = false;
  bool ignored = false;
  bool full = false;  // a record or offer array that has all its values
  if (!ignored_.empty()) {
    array = ignored_.back();
    ignored = true;
  } else if (!open_.empty()) {
    const Open& o = open_.back();
    array = o.frame != Frame::RecordMap && o.frame != Frame::OfferMap;
    full = (o.frame == Frame::RecordArray && o.count >= kRecordArrayLength) ||
           (o.frame == Frame::OfferArray && o.count >= kOfferArrayLength);
  }
  const std::string_view eof_in = array ? "EOF while parsing a list" : "EOF while parsing an object";

  switch (phase_) {
    case Phase::AfterOpen:
      if (i == n) return at_end(eof_in);
      if (array) return value();
      return text_[i] == '"' ? token() : here("key must be a string");
    case Phase::AfterKey:
      if (i == n) return at_end(eof_in);
      if (text_[i] != ':') return here("expected `:`");
      ++i;
      return value();
    case Phase::AfterValue:
      if (i == n) return at_end(eof_in);
      if (full) {
        // Only the end of the array may follow.
        if (text_[i] == ',') {
          ++i;
          skip_space();
          if (i < n && text_[i] == ']') return here("trailing comma");
        }
        return here("trailing characters");
      }
      if (text_[i] != ',') return here(array ? "expected `,` or `]`" : "expected `,` or `}`");
      ++i;
      skip_space();
      if (array) {
        if (!ignored && i < n && text_[i] == ']') return here("trailing comma");
        return value();
      }
      if (i == n) return at_end(ignored ? "EOF while parsing an object" : "EOF while parsing a value");
      if (!ignored && text_[i] == '}') return here("trailing comma");
      return text_[i] == '"' ? token() : here("key must be a string");
    default: break;
  }
  return json_text::at(library_text, text_, library_position);
}

}  // namespace

Result<std::vector<ChargerOverlayRecord>> read_charger_overlay_json(std::string_view text) {
  Reader reader(text);
  // The library would skip a byte-order mark; JSON text does not start with one.
  if (text.starts_with("\xEF\xBB\xBF")) return Error(reader.syntax_error(0, "expected value"));
  try {
    if (!nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &reader) || !reader.check_end())
      return Error(reader.error());
  } catch (const std::exception& e) {
    return Error(e.what());
  }
  return reader.take_records();
}

}  // namespace routing_store

/*
 * Checks a serialized protobuf message strictly against its descriptor and rewrites checked bytes
 * into a minimal form. check_message runs a Checker that walks keys, scalars, length-delimited
 * records, nested messages, map entries and groups in one pass under a nesting budget. The first
 * failure stores a description, and as the recursion unwinds it collects message and field names
 * that check_message puts in front of that description. The Checker also notes skipped unknown
 * fields, and keys or length prefixes longer than five bytes. canonical_form runs a Canonicaliser,
 * which reads without validating and so relies on the bytes having passed check_message for the
 * same type.
 */
#include "wire_check.hpp"

#include <velor_router/wire.hpp>
#include <zephrun_routing/utf8.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

namespace velor_router::wire::detail {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

// A request or stream message may nest this many levels: messages, map entries and skipped
// groups each take one.
constexpr int kNestingBudget = 100;
// libprotobuf reads keys and length prefixes of at most this many bytes.
constexpr std::ptrdiff_t kLongestNativePrefix = 5;

// These are the protobuf wire types, the low three bits of every key. key() rejects 6 and 7, so
// only these six values ever reach the code below.
enum WireType : int {
  kVarint = 0,
  kSixtyFourBit = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kThirtyTwoBit = 5,
};

// Only called with values 0 to 5, so the default branch names wire type 5.
const char* wire_type_name(int wire_type) {
  switch (wire_type) {
    case kVarint: return "Varint";
    case kSixtyFourBit: return "SixtyFourBit";
    case kLengthDelimited: return "LengthDelimited";
    case kStartGroup: return "StartGroup";
    case kEndGroup: return "EndGroup";
    default: return "ThirtyTwoBit";
  }
}

// The wire type of one value of the field (of one element for repeated fields).
int value_wire_type(const FieldDescriptor& field) {
  switch (field.type()) {
    case FieldDescriptor::TYPE_DOUBLE:
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
      return kSixtyFourBit;
    case FieldDescriptor::TYPE_FLOAT:
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32:
      return kThirtyTwoBit;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE:
      return kLengthDelimited;
    case FieldDescriptor::TYPE_GROUP:
      return kStartGroup;
    // Every remaining scalar type (bool, enums, int32/64, uint32/64, sint32/64) is varint-encoded,
    // hence the default.
    default:
      return kVarint;
  }
}

// Fields are usually numbered 1, 2, 3, ... in declaration order: index first, hash lookup else.
const FieldDescriptor* find_field(const Descriptor& type, uint32_t number) {
  // Example: fields numbered 1, 2, 5 give field_count 3. Number 2 finds field(1) directly. Number
  // 3 lands on field(2), which is numbered 5, and falls back to the hash lookup, which returns
  // null. Number 5 exceeds the count and goes straight to the lookup. Callers pass a number of at
  // least 1, since key() rejects 0.
  if (number <= static_cast<uint32_t>(type.field_count())) {
    const FieldDescriptor* field = type.field(static_cast<int>(number) - 1);
    if (static_cast<uint32_t>(field->number()) == number) return field;
  }
  return type.FindFieldByNumber(static_cast<int>(number));
}


// Walks the bytes once. Every read is bounded by the end of the whole input; a nested record's own
// length is checked when its loop ends, so a last element that runs past it is reported as
// "delimited length exceeded" (and one that runs past the input as "buffer underflow").
class Checker {
 public:
  // The cursor p_ only moves forward, and end_ is the one bound that every read is checked
  // against.
  explicit Checker(std::span<const uint8_t> bytes) : p_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  // An empty input is a valid empty message. Each top-level field starts with the full nesting
  // budget, and the first failing field stops the walk with description set.
  bool message(const Descriptor& type) {
    while (p_ < end_) {
      if (!field(type, kNestingBudget)) return false;
    }
    return true;
  }

  std::string description;
  // These are pointers into the descriptors' own name strings, pushed as a failure unwinds through
  // each enclosing declared field. They stay valid as long as the descriptors do.
  std::vector<std::pair<const std::string*, const std::string*>> context;  // innermost first
  bool has_unknown_fields = false;
  bool needs_canonical_form = false;

 private:
  // Stores the text and returns false, so a failing step can end with `return fail(...)`. Every
  // caller returns on false, so the text kept is always the first failure's.
  bool fail(std::string text) {
    description = std::move(text);
    return false;
  }

  // At most ten bytes; the tenth may only carry the 64th bit.
  bool varint(uint64_t& value) {
    // Fast path for the common one-byte varint. An empty input falls through to the loop, which
    // reports it as invalid.
    if (p_ < end_ && *p_ < 0x80) {
      value = *p_++;
      return true;
    }
    uint64_t result = 0;
    for (int i = 0; i < 10; ++i) {
      if (p_ == end_) return fail("invalid varint");
      const uint8_t b = *p_++;
      // The tenth byte supplies bit 63 and up, so only 0 or 1 fits in 64 bits. Any larger byte,
      // including one with the continuation bit set, is refused, so the loop always ends on a byte
      // below 0x80.
      if (i == 9 && b > 1) return fail("invalid varint");
      result |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
      if (b < 0x80) break;
    }
    value = result;
    return true;
  }

  bool key(uint32_t& number, int& wire_type) {
    const uint8_t* start = p_;
    uint64_t k;
    if (!varint(k)) return false;
    // A six- to ten-byte key can still hold a small number when padded with 0x80 bytes. For
    // example, 0x88 0x80 0x80 0x80 0x80 0x00 decodes to 8 (field 1, varint); it is accepted but
    // flagged for canonicalisation.
    if (p_ - start > kLongestNativePrefix) needs_canonical_form = true;
    // Keys are 32-bit, so anything above 0xFFFFFFFF is refused before it is split into number and
    // wire type.
    if (k > 0xFFFFFFFFULL) return fail(fmt::format("invalid key value: {}", k));
    wire_type = static_cast<int>(k & 7);
    if (wire_type > kThirtyTwoBit) return fail(fmt::format("invalid wire type value: {}", wire_type));
    // With a 32-bit key, field numbers range from 1 to 0xFFFFFFFF >> 3 = 536870911.
    number = static_cast<uint32_t>(k) >> 3;
    if (number == 0) return fail("invalid tag value: 0");
    return true;
  }

  // A length prefix whose record fits in the rest of the input.
  bool length(uint64_t& len) {
    const uint8_t* start = p_;
    if (!varint(len)) return false;
    if (p_ - start > kLongestNativePrefix) needs_canonical_form = true;
    // Comparing against the remaining byte count, instead of forming p_ + len, keeps a huge length
    // such as 2^63 from overflowing the pointer.
    if (len > static_cast<uint64_t>(end_ - p_)) return fail("buffer underflow");
    return true;
  }

  // Reads the 8- and 4-byte fixed-width values.
  bool fixed(std::ptrdiff_t size) {
    if (end_ - p_ < size) return fail("buffer underflow");
    p_ += size;
    return true;
  }

  // Reads one scalar. Callers pass only kVarint, kSixtyFourBit or kThirtyTwoBit, so the default
  // covers the 32-bit case.
  bool value(int wire_type) {
    uint64_t ignored;
    switch (wire_type) {
      case kVarint: return varint(ignored);
      case kSixtyFourBit: return fixed(8);
      default: return fixed(4);
    }
  }

  // A length-delimited record read element by element with `element`.
  template <class Element>
  bool delimited(Element&& element) {
    uint64_t len;
    if (!length(len)) return false;
    // limit lies within the input because length() checked it. Element reads are bounded only by
    // end_, so the loop can overshoot limit, and the check after the loop reports that. A zero
    // length reads no elements.
    const uint8_t* limit = p_ + len;
    while (p_ < limit) {
      if (!element()) return false;
    }
    if (p_ != limit) return fail("delimited length exceeded");
    return true;
  }

  bool field(const Descriptor& type, int budget) {
    uint32_t number;
    int wire_type;
    if (!key(number, wire_type)) return false;
    // An unknown number is skipped rather than treated as an error, but it sets has_unknown_fields
    // for the caller.
    const FieldDescriptor* declared = find_field(type, number);
    if (declared == nullptr) {
      has_unknown_fields = true;
      return skip(wire_type, number, budget);
    }
    if (!declared_field(*declared, wire_type, budget)) {
      // Pushed after the inner failure has already returned, so the pairs run from the innermost
      // field outwards.
      context.emplace_back(&type.name(), &declared->name());
      return false;
    }
    return true;
  }

  bool declared_field(const FieldDescriptor& field, int wire_type, int budget) {
    const int expected = value_wire_type(field);
    // Repeated numbers come packed or one per record.
    if (field.is_packable() && wire_type == kLengthDelimited) {
      // Each element of a packed run is one scalar of the field's element wire type, read until
      // the record's end. A packable field sent one value per record falls through to the check
      // below instead.
      return delimited([&] { return value(expected); });
    }
    if (wire_type != expected) {
      return fail(fmt::format("invalid wire type: {} (expected {})", wire_type_name(wire_type),
                              wire_type_name(expected)));
    }
    switch (field.type()) {
      case FieldDescriptor::TYPE_STRING: return string_value();
      case FieldDescriptor::TYPE_BYTES: return bytes_value();
      case FieldDescriptor::TYPE_MESSAGE: return nested(field, budget);
      // A declared group is skipped like an unknown one, so its contents are not checked against
      // its type and do not set has_unknown_fields.
      case FieldDescriptor::TYPE_GROUP: return skip(kStartGroup, static_cast<uint32_t>(field.number()), budget);
      default: return value(expected);
    }
  }

  bool bytes_value() {
    uint64_t len;
    if (!length(len)) return false;
    // length() has already shown that len fits in the remaining bytes.
    p_ += len;
    return true;
  }

  bool string_value() {
    uint64_t len;
    if (!length(len)) return false;
    const uint8_t* start = p_;
    p_ += len;
    // Every TYPE_STRING field must hold UTF-8; bytes fields are not checked.
    if (!zephrun_routing::is_valid_utf8(start, static_cast<uint64_t>(p_ - start))) return fail("invalid string value: data is not UTF-8 encoded");
    return true;
  }

  bool nested(const FieldDescriptor& field, int budget) {
    // The budget drops by one per nested message or map entry. A top-level field has 100, the
    // fields of its nested message have 99, and a message reached with budget 0 fails.
    if (budget == 0) return fail("recursion limit reached");
    const Descriptor& type = *field.message_type();
    // Map entries are read like a message of the entry type, but through map_entry_field, so their
    // key and value push no context pair.
    if (field.is_map()) return delimited([&] { return map_entry_field(type, budget - 1); });
    return delimited([&] { return this->field(type, budget - 1); });
  }

  // A map entry's key and value add no context pair of their own: the map field names the failure.
  bool map_entry_field(const Descriptor& entry, int budget) {
    uint32_t number;
    int wire_type;
    if (!key(number, wire_type)) return false;
    const FieldDescriptor* declared = find_field(entry, number);
    if (declared == nullptr) {
      has_unknown_fields = true;
      return skip(wire_type, number, budget);
    }
    return declared_field(*declared, wire_type, budget);
  }

  // Skips an unknown field; a group runs to the end-group marker of the same number.
  bool skip(int wire_type, uint32_t number, int budget) {
    // The check comes before the switch, so at budget zero even an unknown scalar is refused.
    if (budget == 0) return fail("recursion limit reached");
    switch (wire_type) {
      case kVarint:
      case kSixtyFourBit:
      case kThirtyTwoBit:
        return value(wire_type);
      case kLengthDelimited:
        return bytes_value();
      // Each group level recurses with one less budget. Running out of input inside a group
      // surfaces as key()'s "invalid varint".
      case kStartGroup:
        for (;;) {
          uint32_t inner;
          int inner_wire_type;
          if (!key(inner, inner_wire_type)) return false;
          if (inner_wire_type == kEndGroup) {
            // An end-group key for a different number, such as a start at 5 closed by an end at 6,
            // fails.
            if (inner != number) return fail("unexpected end group tag");
            return true;
          }
          if (!skip(inner_wire_type, inner, budget - 1)) return false;
        }
      default:  // an end-group marker without an open group
        return fail("unexpected end group tag");
    }
  }

  const uint8_t* p_;
  const uint8_t* end_;
};

// Minimal little-endian base-128 encoding: 300 becomes 0xAC 0x02, and 0 becomes the single byte
// 0x00.
void append_varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Rewrites checked bytes: declared fields copied with minimal keys and length prefixes, unknown
// fields dropped. Reads stay bounded by the input even though the input has been checked.
class Canonicaliser {
 public:
  // Keeps its own cursor over the same checked bytes, bounded by end_ just as in Checker.
  explicit Canonicaliser(std::span<const uint8_t> bytes) : p_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  // Copies fields of type from p_ until limit (the enclosing record's end) or the end of the
  // input, and appends them to out.
  void message(const Descriptor& type, const uint8_t* limit, std::string& out) {
    while (p_ < limit && p_ < end_) {
      const uint64_t k = varint();
      // Nothing is validated here; the key is trusted to have passed check_message for the same
      // type.
      const auto number = static_cast<uint32_t>(k >> 3);
      const int wire_type = static_cast<int>(k & 7);
      const FieldDescriptor* field = find_field(type, number);
      // Unknown fields are dropped, and so is every start-group record, whether declared or not.
      if (field == nullptr || wire_type == kStartGroup) {
        skip(wire_type, number);
        continue;
      }
      // The key is re-encoded minimally. The mask leaves a checked key unchanged, since keys above
      // 32 bits were already refused.
      append_varint(out, k & 0xFFFFFFFFULL);
      // start marks the value, so fixed and varint values are copied byte for byte and their
      // encoding is not rewritten.
      const uint8_t* start = p_;
      switch (wire_type) {
        case kVarint:
          varint();
          break;
        case kSixtyFourBit:
          advance(8);
          break;
        case kThirtyTwoBit:
          advance(4);
          break;
        default: {  // length-delimited
          const uint64_t len = varint();
          // Clamped to the end of the input, so the record never reaches past the bytes.
          const uint8_t* record_end = p_ + std::min<uint64_t>(len, static_cast<uint64_t>(end_ - p_));
          if (field->type() == FieldDescriptor::TYPE_MESSAGE) {
            std::string inner;
            // A nested message is rewritten into its own buffer first, because its minimal length
            // prefix depends on the rewritten size. p_ is then reset to the record's end.
            message(*field->message_type(), record_end, inner);
            p_ = record_end;
            append_varint(out, inner.size());
            out += inner;
          } else {
            // Strings, bytes and packed runs are copied unchanged behind a minimal length prefix.
            append_varint(out, static_cast<uint64_t>(record_end - p_));
            out.append(reinterpret_cast<const char*>(p_), static_cast<size_t>(record_end - p_));
            p_ = record_end;
          }
          // continue skips the raw copy below, which would otherwise append the record a second
          // time.
          continue;
        }
      }
      out.append(reinterpret_cast<const char*>(start), static_cast<size_t>(p_ - start));
    }
  }

 private:
  // Reads at most ten bytes, stops at the end of the input, and returns whatever bits it gathered.
  uint64_t varint() {
    uint64_t result = 0;
    for (int i = 0; i < 10 && p_ < end_; ++i) {
      const uint8_t b = *p_++;
      result |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
      if (b < 0x80) break;
    }
    return result;
  }
  void advance(uint64_t n) { p_ += std::min<uint64_t>(n, static_cast<uint64_t>(end_ - p_)); }

  // Mirrors Checker::skip without checks. A group is consumed up to and including its matching
  // end-group key; a stray end-group key consumes nothing more.
  void skip(int wire_type, uint32_t number) {
    switch (wire_type) {
      case kVarint: varint(); break;
      case kSixtyFourBit: advance(8); break;
      case kThirtyTwoBit: advance(4); break;
      case kLengthDelimited: advance(varint()); break;
      case kStartGroup:
        while (p_ < end_) {
          const uint64_t k = varint();
          const int inner_wire_type = static_cast<int>(k & 7);
          const auto inner = static_cast<uint32_t>(k >> 3);
          if (inner_wire_type == kEndGroup && inner == number) return;
          skip(inner_wire_type, inner);
        }
        break;
      default: break;
    }
  }

  const uint8_t* p_;
  const uint8_t* end_;
};

}  // namespace

// The error text is kDecodeErrorPrefix, then each context pair as "Message.field: " from the
// innermost outwards, then the description. The flags are copied even on failure, and then cover
// only the bytes read before it.
CheckResult check_message(const Descriptor& type, std::span<const uint8_t> bytes) {
  Checker checker(bytes);
  CheckResult result;
  result.ok = checker.message(type);
  result.has_unknown_fields = checker.has_unknown_fields;
  result.needs_canonical_form = checker.needs_canonical_form;
  if (!result.ok) {
    result.error = kDecodeErrorPrefix;
    for (const auto& [message, field] : checker.context) {
      result.error += *message;
      result.error += '.';
      result.error += *field;
      result.error += ": ";
    }
    result.error += checker.description;
  }
  return result;
}

// Every rewritten key and prefix is no longer than the one it replaces, and dropped fields add
// nothing, so reserving the input's size covers the whole output.
std::string canonical_form(const Descriptor& type, std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  Canonicaliser canonicaliser(bytes);
  canonicaliser.message(type, bytes.data() + bytes.size(), out);
  return out;
}

}  // namespace velor_router::wire::detail

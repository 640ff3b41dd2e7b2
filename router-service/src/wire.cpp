/*
 * Decodes and encodes Protocol Buffers messages, with a strict byte check in front of the library.
 * decode_into runs detail::check_message first and only then gives the bytes, or their canonical
 * form when the check asks for it, to libprotobuf, and it drops unknown fields. encode first
 * clears singular float and double fields without presence that compare equal to zero, so a -0.0
 * is not written. first_non_finite_field walks a message recursively through reflection to find
 * the first NaN or infinite value.
 */
#include <velor_router/wire.hpp>

#include "wire_check.hpp"

#include <climits>
#include <cmath>
#include <string>
#include <utility>

namespace velor_router::wire {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using zephrun_routing::Error;
using zephrun_routing::Ok;
using zephrun_routing::Status;

// Validates only and leaves no decoded message behind.
Status check(std::span<const uint8_t> bytes, const google::protobuf::Descriptor& type) {
  detail::CheckResult result = detail::check_message(type, bytes);
  if (!result.ok) return Error(std::move(result.error));
  return Ok{};
}

Status decode_into(std::span<const uint8_t> bytes, Message& out) {
  // Cleared first, so on any failure `out` is empty rather than holding a previous message's
  // fields.
  out.Clear();
  const google::protobuf::Descriptor& type = *out.GetDescriptor();
  detail::CheckResult result = detail::check_message(type, bytes);
  if (!result.ok) return Error(std::move(result.error));

  bool parsed;
  if (result.needs_canonical_form) {
    // The canonical bytes are parsed instead of the originals; unknown fields are not discarded on
    // this path.
    parsed = out.ParseFromString(detail::canonical_form(type, bytes));
  } else {
    // ParseFromArray takes an int length, so input longer than INT_MAX is treated as a parse
    // failure.
    parsed = bytes.size() <= static_cast<size_t>(INT_MAX) &&
             out.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
    // Unknown fields are discarded only when the check reported some, which avoids an extra walk
    // otherwise.
    if (parsed && result.has_unknown_fields) out.DiscardUnknownFields();
  }
  if (!parsed) {
    // Not expected for checked input: the check accepts nothing libprotobuf rejects.
    out.Clear();
    return Error(std::string(kDecodeErrorPrefix) + "message rejected by the Protocol Buffers library");
  }
  return Ok{};
}

namespace {

// `type` and `reflection` are those of `message`; list elements share them, so they are looked up
// once per list (a route holds one polyline point per node).
void clear_negative_zeros_in(Message& message, const google::protobuf::Descriptor& type,
                             const google::protobuf::Reflection& reflection) {
  // A comparison with 0.0 is true for both +0.0 and -0.0, and clearing resets either one to the
  // default +0.0. Repeated floating-point values are left untouched.
  for (int i = 0; i < type.field_count(); ++i) {
    const FieldDescriptor& field = *type.field(i);
    switch (field.cpp_type()) {
      case FieldDescriptor::CPPTYPE_DOUBLE:
        // A field with presence is written whenever it is set, -0.0 included.
        if (!field.is_repeated() && !field.has_presence() && reflection.GetDouble(message, &field) == 0.0) {
          reflection.ClearField(&message, &field);
        }
        break;
      case FieldDescriptor::CPPTYPE_FLOAT:
        if (!field.is_repeated() && !field.has_presence() && reflection.GetFloat(message, &field) == 0.0f) {
          reflection.ClearField(&message, &field);
        }
        break;
      case FieldDescriptor::CPPTYPE_MESSAGE:
        if (field.is_map()) break;  // no floating-point map values in these packages
        if (field.is_repeated()) {
          const int n = reflection.FieldSize(message, &field);
          if (n == 0) break;
          // Taken from element 0 and reused for all n elements, which is valid because they share
          // one type.
          const google::protobuf::Reflection& element_reflection =
              *reflection.GetRepeatedMessage(message, &field, 0).GetReflection();
          for (int j = 0; j < n; ++j) {
            clear_negative_zeros_in(*reflection.MutableRepeatedMessage(&message, &field, j), *field.message_type(),
                                    element_reflection);
          }
        } else if (reflection.HasField(message, &field)) {
          Message& nested = *reflection.MutableMessage(&message, &field);
          clear_negative_zeros_in(nested, *field.message_type(), *nested.GetReflection());
        }
        break;
      default:
        break;
    }
  }
}

}  // namespace

void clear_negative_zeros(Message& message) {
  clear_negative_zeros_in(message, *message.GetDescriptor(), *message.GetReflection());
}

// Mutates its argument, so the caller's message loses its negative zeros as well.
std::string encode(Message& message) {
  clear_negative_zeros(message);
  std::string out;
  message.SerializeToString(&out);
  return out;
}

// Fields are visited in declaration order, depth first; the returned descriptor can belong to a
// nested message type rather than to `message` itself.
const google::protobuf::FieldDescriptor* first_non_finite_field(const google::protobuf::Message& message) {
  using google::protobuf::FieldDescriptor;
  const auto* type = message.GetDescriptor();
  const auto* reflection = message.GetReflection();
  for (int i = 0; i < type->field_count(); ++i) {
    const FieldDescriptor* f = type->field(i);
    const bool repeated = f->is_repeated();
    // Unset singular messages are skipped; a singular scalar counts as one value through n below.
    if (!repeated && f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE && !reflection->HasField(message, f)) continue;
    const int n = repeated ? reflection->FieldSize(message, f) : 1;
    for (int j = 0; j < n; ++j) {
      switch (f->cpp_type()) {
        case FieldDescriptor::CPPTYPE_DOUBLE:
          if (!std::isfinite(repeated ? reflection->GetRepeatedDouble(message, f, j) : reflection->GetDouble(message, f)))
            return f;
          break;
        case FieldDescriptor::CPPTYPE_FLOAT:
          if (!std::isfinite(repeated ? reflection->GetRepeatedFloat(message, f, j) : reflection->GetFloat(message, f)))
            return f;
          break;
        case FieldDescriptor::CPPTYPE_MESSAGE: {
          const auto& inner = repeated ? reflection->GetRepeatedMessage(message, f, j) : reflection->GetMessage(message, f);
          if (const FieldDescriptor* bad = first_non_finite_field(inner)) return bad;
          break;
        }
        default:
          break;
      }
    }
  }
  // Null means every float and double reached is finite, which includes a message with no such
  // fields.
  return nullptr;
}

}  // namespace velor_router::wire

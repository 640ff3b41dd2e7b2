#pragma once
// The strict wire check behind wire::decode (internal to the wire module).

#include <google/protobuf/descriptor.h>

#include <cstdint>
#include <span>
#include <string>

namespace velor_router::wire::detail {

struct CheckResult {
  bool ok = true;
  std::string error;  // the full display text when !ok
  // Some field was skipped as unknown: the parsed message must not keep it.
  bool has_unknown_fields = false;
  // Some key or length prefix is longer than the five bytes libprotobuf reads (valid, but
  // non-minimal): parse canonical_form() instead of the input.
  bool needs_canonical_form = false;
};

CheckResult check_message(const google::protobuf::Descriptor& type, std::span<const uint8_t> bytes);

// The same message with minimal keys and length prefixes and without unknown fields. Only for
// bytes that passed check_message with the same type.
std::string canonical_form(const google::protobuf::Descriptor& type, std::span<const uint8_t> bytes);

}  // namespace velor_router::wire::detail

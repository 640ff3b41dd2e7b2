#pragma once
// Encoding and decoding of the service messages (packages `velor_router` and `navigation`).
//
// Decoding checks the raw bytes against the wire rules first, driven by the message descriptor,
// then lets libprotobuf parse them. The check rejects what libprotobuf would silently accept (a
// declared field with the wrong wire type, invalid UTF-8, malformed keys, nesting deeper than 100
// levels, ...) with the text clients see:
//   "failed to decode Protobuf message: PlanRouteWaypoint.label: PlanRouteRequest.destination: "
//   "invalid string value: data is not UTF-8 encoded"
// (the (message, field) pairs innermost first). Unknown fields are skipped and not kept.
//
// Encoding is libprotobuf's, except that a double or float field without presence holding -0.0 is
// not written (it equals the default); NaN is written.

#include <zephrun_routing/error.hpp>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace velor_router::wire {

// Prefix of every decode error's display text.
inline constexpr std::string_view kDecodeErrorPrefix = "failed to decode Protobuf message: ";

// Checks `bytes` as an encoded message of type `type` without building it. The error's display
// text is the one decode would give.
zephrun_routing::Status check(std::span<const uint8_t> bytes, const google::protobuf::Descriptor& type);

// Replaces `out` with the message decoded from `bytes`. On error `out` is left cleared.
zephrun_routing::Status decode_into(std::span<const uint8_t> bytes, google::protobuf::Message& out);

template <class M>
zephrun_routing::Result<M> decode(std::span<const uint8_t> bytes) {
  M message;
  zephrun_routing::Status status = decode_into(bytes, message);
  if (!status) return std::move(status).error();
  return message;
}

template <class M>
zephrun_routing::Result<M> decode(std::string_view bytes) {
  return decode<M>(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// The first double or float field (of `message` or a message nested in it, in field order) that holds
// NaN or an infinity, or null when every number is finite.
const google::protobuf::FieldDescriptor* first_non_finite_field(const google::protobuf::Message& message);

// Sets every singular double/float field without presence that holds -0.0 to +0.0 (which is not
// written), in `message` and every message nested in it. The value stays numerically equal. Call
// it before handing a message to any serialiser that is not encode() (e.g. a gRPC stream write).
void clear_negative_zeros(google::protobuf::Message& message);

// The wire bytes of `message`; clears its negative zeros first (see above).
std::string encode(google::protobuf::Message& message);

}  // namespace velor_router::wire

// Strict decoding of every request message and of the two compute-node messages.
//
// Whatever the strict decoder accepts must mean what libprotobuf makes of it: where libprotobuf
// parses the same bytes, both results encode alike (unknown fields dropped, as the strict decoder
// drops them). libprotobuf alone refuses keys and length prefixes longer than five bytes, which the
// strict decoder accepts; there its result must still encode to bytes that libprotobuf and the
// strict decoder both read back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include "fuzz_support.hpp"
#include "navigation.pb.h"
#include "velor_router.pb.h"
#include "velor_router/wire.hpp"

namespace {

namespace wire = velor_router::wire;

// wire::encode's bytes with map entries in key order, so equal messages give equal bytes.
std::string canonical(google::protobuf::Message& message) {
  wire::clear_negative_zeros(message);
  std::string out;
  {
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    message.SerializeToCodedStream(&coded);
  }
  return out;
}

[[noreturn]] void fail(const google::protobuf::Descriptor& type, const char* what) {
  std::fprintf(stderr, "%s: %s\n", type.full_name().c_str(), what);
  __builtin_trap();
}

template <class M>
void check_type(std::span<const uint8_t> bytes) {
  const auto& type = *M::descriptor();
  M strict;
  const auto status = wire::decode_into(bytes, strict);
  const bool checked = static_cast<bool>(wire::check(bytes, type));
  if (checked != static_cast<bool>(status)) fail(type, "check and decode disagree");
  if (!status) {
    if (!status.error().display().starts_with(wire::kDecodeErrorPrefix)) fail(type, "decode error without prefix");
    if (strict.ByteSizeLong() != 0) fail(type, "decode error left the message filled");
    return;
  }
  const std::string strict_bytes = canonical(strict);
  M parsed;
  if (parsed.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    parsed.DiscardUnknownFields();
    if (canonical(parsed) != strict_bytes) fail(type, "strict and libprotobuf decodes differ");
  }
  const std::string encoded = wire::encode(strict);
  M reparsed;
  if (!reparsed.ParseFromString(encoded)) fail(type, "libprotobuf refuses the encoding of a decoded message");
  if (canonical(reparsed) != strict_bytes) fail(type, "libprotobuf reads the encoding differently");
  auto again = wire::decode<M>(encoded);
  if (!again) fail(type, "own encoding does not decode");
  if (canonical(again.value()) != strict_bytes) fail(type, "re-encoding changes the message");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velor_fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  check_type<velor_router::VelorEvRouteRequest>(bytes);
  check_type<velor_router::PlanRouteRequest>(bytes);
  check_type<velor_router::StartNavigationRequest>(bytes);
  check_type<velor_router::UpdateWaypointsRequest>(bytes);
  check_type<velor_router::StopNavigationRequest>(bytes);
  check_type<navigation::GpsUpdate>(bytes);
  check_type<navigation::VehicleTelemetryUpdate>(bytes);
  return 0;
}

#pragma once
// Messages as raw bytes on gRPC calls: the service and the telemetry client read and write them
// unparsed, so the strict decoder sees exactly what came over the wire.

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>

#include <string>
#include <string_view>
#include <vector>

namespace velor_router::byte_buffer {

inline grpc::ByteBuffer from_bytes(std::string_view bytes) {
  grpc::Slice slice(bytes.data(), bytes.size());
  return grpc::ByteBuffer(&slice, 1);
}

// The buffer's bytes in `out` (replaced); false when the buffer cannot be read.
inline bool to_bytes(const grpc::ByteBuffer& buffer, std::string& out) {
  out.clear();
  std::vector<grpc::Slice> slices;
  if (!buffer.Dump(&slices).ok()) return false;
  for (const grpc::Slice& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return true;
}

}  // namespace velor_router::byte_buffer

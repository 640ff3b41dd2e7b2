#pragma once
// Byte writes of the damage helpers. Writes past the end grow the file with zero bytes.

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace velor_testing {

template <class T>
void put(std::vector<uint8_t>& bytes, uint64_t offset, T v) {
  if (bytes.size() < offset + sizeof(T)) bytes.resize(offset + sizeof(T), 0);
  std::memcpy(bytes.data() + offset, &v, sizeof(T));
}

inline void overwrite_bytes(std::vector<uint8_t>& bytes, uint64_t offset, std::string_view data) {
  if (bytes.size() < offset + data.size()) bytes.resize(offset + data.size(), 0);
  std::memcpy(bytes.data() + offset, data.data(), data.size());
}

}  // namespace velor_testing

#pragma once
// Little-endian loads from unaligned bytes and overflow-checked offset arithmetic for reading
// files in place. Every load goes through memcpy (records are unaligned).

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>

namespace zephrun_routing::binary {

static_assert(std::endian::native == std::endian::little, "the file formats are read in place on little-endian hosts");

template <class T>
inline T load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}
inline uint8_t u8(const uint8_t* p) { return *p; }
inline uint16_t u16(const uint8_t* p) { return load<uint16_t>(p); }
inline uint32_t u32(const uint8_t* p) { return load<uint32_t>(p); }
inline uint64_t u64(const uint8_t* p) { return load<uint64_t>(p); }
inline int64_t i64(const uint8_t* p) { return load<int64_t>(p); }
inline float f32(const uint8_t* p) { return load<float>(p); }

// a + b, or nothing when the sum passes the largest 64-bit value.
inline std::optional<uint64_t> checked_add(uint64_t a, uint64_t b) {
  if (a > std::numeric_limits<uint64_t>::max() - b) return std::nullopt;
  return a + b;
}
// a · b, or nothing on overflow.
inline std::optional<uint64_t> checked_mul(uint64_t a, uint64_t b) {
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) return std::nullopt;
  return a * b;
}
inline uint64_t saturating_add(uint64_t a, uint64_t b) {
  auto s = checked_add(a, b);
  return s ? *s : std::numeric_limits<uint64_t>::max();
}
inline uint64_t saturating_mul(uint64_t a, uint64_t b) {
  auto s = checked_mul(a, b);
  return s ? *s : std::numeric_limits<uint64_t>::max();
}

// A bounds-checked view of file bytes. `fits(off, n)`: bytes [off, off + n) lie inside.
struct Bytes {
  const uint8_t* data = nullptr;
  uint64_t size = 0;

  bool fits(uint64_t off, uint64_t n) const { return off <= size && n <= size - off; }
  const uint8_t* at(uint64_t off) const { return data + off; }
  std::span<const uint8_t> span() const { return {data, static_cast<size_t>(size)}; }
};

}  // namespace zephrun_routing::binary

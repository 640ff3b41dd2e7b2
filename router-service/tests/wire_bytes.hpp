/*
 * Each builder returns raw bytes as a std::string, laid out in the protocol buffer wire format,
 * and the pieces are joined by plain concatenation. key() packs a field number and a wire type
 * into one varint tag. The other field builders put that tag in front of their value, length and
 * payload, or closing tag. hex and to_hex convert between spaced hex text and bytes.
 */
#pragma once
// Builders for hand-made wire bytes in tests: keys, varints, fixed-width values, records.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace velor_router::testing::bytes {

// These are the values placed in the low three bits of every key.
enum WireType : uint32_t { kVarint = 0, k64 = 1, kLen = 2, kStartGroup = 3, kEndGroup = 4, k32 = 5 };

// Writes seven bits per byte, lowest group first, with the high bit set on every byte except the
// last. For example, 300 becomes 0xAC 0x02, and 0 becomes a single 0x00 byte.
inline std::string varint(uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}

inline std::string key(uint32_t number, WireType wire_type) {
  // The number is widened before the shift, so large field numbers keep their high bits. Field 1
  // with kLen gives 0x0A.
  return varint((static_cast<uint64_t>(number) << 3) | wire_type);
}

// Field `number` as a varint.
inline std::string num(uint32_t number, uint64_t v) { return key(number, kVarint) + varint(v); }

inline std::string f64(uint32_t number, double v) {
  std::string out = key(number, k64);
  char b[8];
  // The eight bytes follow the key in the machine's own byte order.
  std::memcpy(b, &v, 8);
  return out.append(b, 8);
}

inline std::string f32(uint32_t number, float v) {
  std::string out = key(number, k32);
  char b[4];
  std::memcpy(b, &v, 4);
  return out.append(b, 4);
}

// A length-delimited record: string, bytes, nested message or packed list.
inline std::string record(uint32_t number, std::string_view payload) {
  // The length is the payload's byte count, written as a varint.
  return key(number, kLen) + varint(payload.size()) + std::string(payload);
}

inline std::string group(uint32_t number, std::string_view contents) {
  // A group has no length; the contents sit between a start key and an end key with the same
  // number.
  return key(number, kStartGroup) + std::string(contents) + key(number, kEndGroup);
}

// "0a 02 ff" -> bytes.
inline std::string hex(std::string_view text) {
  std::string out;
  int high = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    // Any character that is not a hex digit is skipped, so spaces can go anywhere. Digits pair up
    // into bytes, and an odd digit at the end is dropped.
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<char>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

// Bytes -> "0a 02 ff" (for readable failures).
inline std::string to_hex(std::string_view data) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // Reading through unsigned char keeps both digit indexes within 0 to 15, even for bytes of 0x80
  // and above.
  for (unsigned char c : data) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

}  // namespace velor_router::testing::bytes

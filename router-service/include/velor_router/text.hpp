#pragma once
// Unicode text helpers of the request handling: full upper-casing (one character may become
// several: "ß" → "SS") and trimming of Unicode white space.
//
// Input is UTF-8; bytes that do not form a valid UTF-8 sequence are passed through unchanged.

#include <string>
#include <string_view>

namespace velor_router::text {

// Full Unicode upper-casing without language rules: the simple upper-case mapping of each
// character, or its unconditional multi-character mapping where it has one.
std::string to_upper_full(std::string_view s);

// `s` without leading and trailing characters of the Unicode White_Space property.
std::string_view trim_white_space(std::string_view s);

}  // namespace velor_router::text

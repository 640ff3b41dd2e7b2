/*
 * Converts UTF-8 text to full upper case and trims Unicode white space from both ends, working
 * byte by byte so that malformed input passes through unchanged. Each character is decoded by
 * next_char, which turns an invalid sequence into one pass-through byte. to_upper_full first looks
 * the character up in a sorted table of multi-character upper cases and otherwise uses utf8proc's
 * one-to-one mapping, then re-encodes the result. trim_white_space returns a view into its
 * argument rather than a copy, so the result is only valid while the caller's buffer lives.
 */
#include "velor_router/text.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>

namespace velor_router::text {

namespace {

// The characters whose upper case is more than one character (unconditional mappings of the
// Unicode special casing data; every other character maps through utf8proc_toupper), sorted by
// code point. Unused slots are 0.
struct MultiUpper {
  utf8proc_int32_t from;
  // Holds up to three code points in order; slots holding 0 are skipped by to_upper_full, so
  // shorter mappings are padded with zeros.
  std::array<utf8proc_int32_t, 3> to;
};
// Must stay strictly ascending by `from`, because multi_upper binary-searches it; the
// static_assert below rejects a misordered or duplicated entry at compile time.
constexpr MultiUpper kMultiUpper[] = {
    {0x00DF, {0x0053, 0x0053}},
    {0x0149, {0x02BC, 0x004E}},
    {0x01F0, {0x004A, 0x030C}},
    {0x0390, {0x0399, 0x0308, 0x0301}},
    {0x03B0, {0x03A5, 0x0308, 0x0301}},
    {0x0587, {0x0535, 0x0552}},
    {0x1E96, {0x0048, 0x0331}},
    {0x1E97, {0x0054, 0x0308}},
    {0x1E98, {0x0057, 0x030A}},
    {0x1E99, {0x0059, 0x030A}},
    {0x1E9A, {0x0041, 0x02BE}},
    {0x1F50, {0x03A5, 0x0313}},
    {0x1F52, {0x03A5, 0x0313, 0x0300}},
    {0x1F54, {0x03A5, 0x0313, 0x0301}},
    {0x1F56, {0x03A5, 0x0313, 0x0342}},
    {0x1F80, {0x1F08, 0x0399}},
    {0x1F81, {0x1F09, 0x0399}},
    {0x1F82, {0x1F0A, 0x0399}},
    {0x1F83, {0x1F0B, 0x0399}},
    {0x1F84, {0x1F0C, 0x0399}},
    {0x1F85, {0x1F0D, 0x0399}},
    {0x1F86, {0x1F0E, 0x0399}},
    {0x1F87, {0x1F0F, 0x0399}},
    {0x1F88, {0x1F08, 0x0399}},
    {0x1F89, {0x1F09, 0x0399}},
    {0x1F8A, {0x1F0A, 0x0399}},
    {0x1F8B, {0x1F0B, 0x0399}},
    {0x1F8C, {0x1F0C, 0x0399}},
    {0x1F8D, {0x1F0D, 0x0399}},
    {0x1F8E, {0x1F0E, 0x0399}},
    {0x1F8F, {0x1F0F, 0x0399}},
    {0x1F90, {0x1F28, 0x0399}},
    {0x1F91, {0x1F29, 0x0399}},
    {0x1F92, {0x1F2A, 0x0399}},
    {0x1F93, {0x1F2B, 0x0399}},
    {0x1F94, {0x1F2C, 0x0399}},
    {0x1F95, {0x1F2D, 0x0399}},
    {0x1F96, {0x1F2E, 0x0399}},
    {0x1F97, {0x1F2F, 0x0399}},
    {0x1F98, {0x1F28, 0x0399}},
    {0x1F99, {0x1F29, 0x0399}},
    {0x1F9A, {0x1F2A, 0x0399}},
    {0x1F9B, {0x1F2B, 0x0399}},
    {0x1F9C, {0x1F2C, 0x0399}},
    {0x1F9D, {0x1F2D, 0x0399}},
    {0x1F9E, {0x1F2E, 0x0399}},
    {0x1F9F, {0x1F2F, 0x0399}},
    {0x1FA0, {0x1F68, 0x0399}},
    {0x1FA1, {0x1F69, 0x0399}},
    {0x1FA2, {0x1F6A, 0x0399}},
    {0x1FA3, {0x1F6B, 0x0399}},
    {0x1FA4, {0x1F6C, 0x0399}},
    {0x1FA5, {0x1F6D, 0x0399}},
    {0x1FA6, {0x1F6E, 0x0399}},
    {0x1FA7, {0x1F6F, 0x0399}},
    {0x1FA8, {0x1F68, 0x0399}},
    {0x1FA9, {0x1F69, 0x0399}},
    {0x1FAA, {0x1F6A, 0x0399}},
    {0x1FAB, {0x1F6B, 0x0399}},
    {0x1FAC, {0x1F6C, 0x0399}},
    {0x1FAD, {0x1F6D, 0x0399}},
    {0x1FAE, {0x1F6E, 0x0399}},
    {0x1FAF, {0x1F6F, 0x0399}},
    {0x1FB2, {0x1FBA, 0x0399}},
    {0x1FB3, {0x0391, 0x0399}},
    {0x1FB4, {0x0386, 0x0399}},
    {0x1FB6, {0x0391, 0x0342}},
    {0x1FB7, {0x0391, 0x0342, 0x0399}},
    {0x1FBC, {0x0391, 0x0399}},
    {0x1FC2, {0x1FCA, 0x0399}},
    {0x1FC3, {0x0397, 0x0399}},
    {0x1FC4, {0x0389, 0x0399}},
    {0x1FC6, {0x0397, 0x0342}},
    {0x1FC7, {0x0397, 0x0342, 0x0399}},
    {0x1FCC, {0x0397, 0x0399}},
    {0x1FD2, {0x0399, 0x0308, 0x0300}},
    {0x1FD3, {0x0399, 0x0308, 0x0301}},
    {0x1FD6, {0x0399, 0x0342}},
    {0x1FD7, {0x0399, 0x0308, 0x0342}},
    {0x1FE2, {0x03A5, 0x0308, 0x0300}},
    {0x1FE3, {0x03A5, 0x0308, 0x0301}},
    {0x1FE4, {0x03A1, 0x0313}},
    {0x1FE6, {0x03A5, 0x0342}},
    {0x1FE7, {0x03A5, 0x0308, 0x0342}},
    {0x1FF2, {0x1FFA, 0x0399}},
    {0x1FF3, {0x03A9, 0x0399}},
    {0x1FF4, {0x038F, 0x0399}},
    {0x1FF6, {0x03A9, 0x0342}},
    {0x1FF7, {0x03A9, 0x0342, 0x0399}},
    {0x1FFC, {0x03A9, 0x0399}},
    {0xFB00, {0x0046, 0x0046}},
    {0xFB01, {0x0046, 0x0049}},
    {0xFB02, {0x0046, 0x004C}},
    {0xFB03, {0x0046, 0x0046, 0x0049}},
    {0xFB04, {0x0046, 0x0046, 0x004C}},
    {0xFB05, {0x0053, 0x0054}},
    {0xFB06, {0x0053, 0x0054}},
    {0xFB13, {0x0544, 0x0546}},
    {0xFB14, {0x0544, 0x0535}},
    {0xFB15, {0x0544, 0x053B}},
    {0xFB16, {0x054E, 0x0546}},
    {0xFB17, {0x0544, 0x053D}},
};

// Evaluated at compile time; using >= rather than > also rejects two entries with the same code
// point.
constexpr bool sorted_by_code_point() {
  for (size_t i = 1; i < std::size(kMultiUpper); ++i)
    if (kMultiUpper[i - 1].from >= kMultiUpper[i].from) return false;
  return true;
}
static_assert(sorted_by_code_point());

// Returns the entry for c, or null. lower_bound yields the first entry whose `from` is not below
// c, which is a hit only when it equals c; a c between two entries lands on the later one and
// fails that test.
const MultiUpper* multi_upper(utf8proc_int32_t c) {
  const auto it = std::lower_bound(std::begin(kMultiUpper), std::end(kMultiUpper), c,
                                   [](const MultiUpper& m, utf8proc_int32_t v) { return m.from < v; });
  return it != std::end(kMultiUpper) && it->from == c ? &*it : nullptr;
}

void append_char(std::string& out, utf8proc_int32_t c) {
  utf8proc_uint8_t buf[4];
  const utf8proc_ssize_t n = utf8proc_encode_char(c, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

// The White_Space property: tab to carriage return, space, next line, no-break space, ogham space
// mark, the spaces U+2000 to U+200A, line and paragraph separators, narrow no-break space, medium
// mathematical space and ideographic space.
bool is_white_space(utf8proc_int32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the character at `i`; an invalid sequence counts as one byte that is no character (-1).
utf8proc_ssize_t next_char(std::string_view s, size_t i, utf8proc_int32_t& c) {
  // Converts utf8proc_iterate's error or zero length into a one-byte step, so every caller's loop
  // always advances and never spins on bad input.
  const utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                              static_cast<utf8proc_ssize_t>(s.size() - i), &c);
  if (n <= 0) {
    c = -1;
    return 1;
  }
  return n;
}

}  // namespace

// The reserve is only a starting size: the output can be longer than the input because one
// character may become up to three code points.
std::string to_upper_full(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    utf8proc_int32_t c;
    const utf8proc_ssize_t n = next_char(s, i, c);
    // An invalid byte is copied as it is, so a lone 0xFF byte survives upper-casing unchanged.
    if (c < 0) {
      out.push_back(s[i]);
    } else if (const MultiUpper* m = multi_upper(c)) {
      for (utf8proc_int32_t u : m->to)
        if (u != 0) append_char(out, u);
    } else {
      append_char(out, utf8proc_toupper(c));
    }
    i += static_cast<size_t>(n);
  }
  return out;
}

// Trims from the front by decoding forward, then from the back by finding each last character's
// lead byte. For " x \t", begin stops at 1 on 'x', end walks back past the tab and the space to 2,
// and the result is "x".
std::string_view trim_white_space(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    utf8proc_int32_t c;
    const utf8proc_ssize_t n = next_char(s, begin, c);
    // An invalid byte also stops the trim, so it and everything inside it are kept.
    if (c < 0 || !is_white_space(c)) break;
    begin += static_cast<size_t>(n);
  }
  // From the back: step over continuation bytes to the start of the last character.
  size_t end = s.size();
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    utf8proc_int32_t c;
    const utf8proc_ssize_t n = next_char(s, start, c);
    // The decoded character must end exactly at `end`; if the walk lands on a lead byte whose
    // sequence is malformed or has the wrong length, trimming stops and those bytes are kept.
    if (c < 0 || start + static_cast<size_t>(n) != end || !is_white_space(c)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

}  // namespace velor_router::text

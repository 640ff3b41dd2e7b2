/*
 * Builds the wording of the charger reader's messages. `at` turns a byte offset into a " at line L
 * column C" suffix, and `float_text` and `quoted` render numbers and strings the way messages show
 * them. `token_fault` checks one literal, number or string token against the JSON grammar. It
 * dispatches on the token's first byte to `literal_fault`, `number_fault` or `string_fault`. Each
 * of these scans forward from `start` and returns the first fault, placed just past the byte that
 * caused it, or at the end of the text when input runs out. No state is kept between calls.
 */
#include "json_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

namespace routing_store::json_text {

std::string at(std::string_view message, std::string_view text, size_t offset) {
  // An offset past the end is clamped to the end, so the place never lies beyond the text; only
  // newlines before the offset are counted.
  if (offset > text.size()) offset = text.size();
  size_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format("{} at line {} column {}", message, line, offset - line_start);
}

std::string float_text(double v) {
  if (!std::isfinite(v)) return std::isnan(v) ? "NaN" : (v < 0 ? "-inf" : "inf");
  // The sign comes from signbit, so -0.0 renders as "-0.0"; the digits below are taken from the
  // magnitude.
  std::string out = std::signbit(v) ? "-" : "";
  if (v == 0) return out + "0.0";
  // Shortest round-trip digits from the scientific form "-d.ddde+XX".
  char buf[64];
  // With no precision given, to_chars in scientific form writes the shortest digits that read back
  // as the same double, e.g. 50 -> "5e+01".
  const auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  const size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits += c;
  const int length = static_cast<int>(digits.size());
  // atoi reads the exponent with its sign ("+19", "-04"). Example 2^64: sci is
  // "1.8446744073709552e+19", digits has 17 bytes, kk 20, k 3.
  const int kk = std::atoi(std::string(sci.substr(e_pos + 1)).c_str()) + 1;  // 10^(kk-1) <= |v| < 10^kk
  const int k = kk - length;                                                // exponent of the last digit
  // Whole number of at most 16 digits: append k zeros. Example 50: digits "5", kk 2, k 1 ->
  // "50.0".
  if (k >= 0 && kk <= 16) return out + digits + std::string(static_cast<size_t>(k), '0') + ".0";
  // Integer part plus fraction: 1.5 gives digits "15", kk 1 -> "1" + "." + "5".
  if (kk > 0 && kk <= 16) return out + digits.substr(0, static_cast<size_t>(kk)) + "." + digits.substr(static_cast<size_t>(kk));
  // Small values down to 1e-5: 0.00012 gives digits "12", kk -3 -> "0." + "000" + "12". At 1e-6 kk
  // is -5, so the exponent form below is used.
  if (kk > -5 && kk <= 0) return out + "0." + std::string(static_cast<size_t>(-kk), '0') + digits;
  // All other values, e.g. 2^64 where kk 20 passes 16, use d.ddd with exponent kk-1, written with
  // no plus sign or padding.
  const std::string exponent = "e" + std::to_string(kk - 1);
  if (length == 1) return out + digits + exponent;
  return out + digits.substr(0, 1) + "." + digits.substr(1) + exponent;
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    // Taken as unsigned so bytes above 0x7f compare as 0x80..0xff rather than as negative values.
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xa0) {
      // U+0080..U+009F, the second control block.
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(s[i + 1]));
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

bool can_start_value(char c) {
  return c == 'n' || c == 't' || c == 'f' || c == '-' || is_digit(c) || c == '"' || c == '[' || c == '{';
}

namespace {

bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Four hex digits at `i` (which has at least four bytes after it), or nothing.
std::optional<unsigned> hex4(std::string_view text, size_t i) {
  unsigned v = 0;
  for (size_t k = 0; k < 4; ++k) {
    const char c = text[i + k];
    if (!is_hex(c)) return std::nullopt;
    // (c | 0x20) folds 'A'..'F' to lowercase before the subtraction, so either case yields 10..15.
    v = v * 16 + static_cast<unsigned>(is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return v;
}

std::optional<Fault> literal_fault(std::string_view text, size_t start) {
  // token_fault sends only n, t and f here; any first byte other than n or t is checked against
  // "false".
  const std::string_view word = text[start] == 'n' ? "null" : text[start] == 't' ? "true" : "false";
  // The first byte already matched, so checking starts at the second. A cut reports the end of the
  // text; a wrong byte is reported just past itself, e.g. "tru}" in [{"id":tru}] faults at offset
  // 11.
  for (size_t k = 1; k < word.size(); ++k) {
    const size_t i = start + k;
    if (i >= text.size()) return Fault{"EOF while parsing a value", text.size()};
    if (text[i] != word[k]) return Fault{"expected ident", i + 1};
  }
  return std::nullopt;
}

std::optional<Fault> number_fault(std::string_view text, size_t start) {
  const size_t n = text.size();
  const Fault eof{"EOF while parsing a value", n};
  size_t i = start;
  // An optional minus comes first, then either a single 0 or a run of digits. A 0 followed by a
  // digit is a leading zero and faults just past that digit: [{"id":01}] gives 9.
  if (text[i] == '-') ++i;
  if (i == n) return eof;
  const char first = text[i++];
  if (first == '0') {
    if (i < n && is_digit(text[i])) return Fault{"invalid number", i + 1};
  } else if (is_digit(first)) {
    while (i < n && is_digit(text[i])) ++i;
  } else {
    // i has already stepped over the byte that is not a digit, so the offset lies just after it,
    // as with "-}".
    return Fault{"invalid number", i};
  }
  if (i < n && text[i] == '.') {
    ++i;
    if (i == n) return eof;
    if (!is_digit(text[i])) return Fault{"invalid number", i + 1};
    while (i < n && is_digit(text[i])) ++i;
  }
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    if (i == n) return eof;
    // The post-increment places the offset past the byte that is not a digit, as after the sign in
    // "1e+]".
    if (!is_digit(text[i++])) return Fault{"invalid number", i};
    while (i < n && is_digit(text[i])) ++i;
  }
  const std::string token(text.substr(start, i - start));
  // The grammar holds here; strtod on the token detects overflow. 1e400 reads as infinity and
  // faults, while 1e-400 underflows to a finite 0 and passes.
  if (!std::isfinite(std::strtod(token.c_str(), nullptr))) return Fault{"number out of range", i};
  return std::nullopt;
}

std::optional<Fault> string_fault(std::string_view text, size_t start) {
  const size_t n = text.size();
  const Fault eof{"EOF while parsing a string", n};
  const auto is_low = [](unsigned u) { return u >= 0xdc00 && u <= 0xdfff; };
  const auto is_high = [](unsigned u) { return u >= 0xd800 && u <= 0xdbff; };
  // start is the opening quote. From here i always points at the next unread byte, so every fault
  // offset lies just past the byte that caused it.
  size_t i = start + 1;
  while (true) {
    if (i == n) return eof;
    const char c = text[i++];
    if (c == '"') return std::nullopt;
    if (static_cast<unsigned char>(c) < 0x20)
      return Fault{"control character (\\u0000-\\u001F) found while parsing a string", i};
    if (c != '\\') continue;
    if (i == n) return eof;
    const char e = text[i++];
    if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') continue;
    if (e != 'u') return Fault{"invalid escape", i};
    if (n - i < 4) return eof;
    const auto first = hex4(text, i);
    i += 4;
    if (!first) return Fault{"invalid escape", i};
    // A trailing surrogate with no leading one before it also gets this message.
    if (is_low(*first)) return Fault{"lone leading surrogate in hex escape", i};
    if (!is_high(*first)) continue;
    // A leading surrogate must be followed by the escape of a trailing one.
    if (i == n) return eof;
    if (text[i++] != '\\') return Fault{"unexpected end of hex escape", i};
    if (i == n) return eof;
    if (text[i++] != 'u') return Fault{"unexpected end of hex escape", i};
    if (n - i < 4) return eof;
    const auto second = hex4(text, i);
    i += 4;
    if (!second) return Fault{"invalid escape", i};
    if (!is_low(*second)) return Fault{"lone leading surrogate in hex escape", i};
  }
}

}  // namespace

std::optional<Fault> token_fault(std::string_view text, size_t start) {
  // At or past the end there is no token to check; bytes that start no token also give no fault.
  if (start >= text.size()) return std::nullopt;
  switch (text[start]) {
    case 'n':
    case 't':
    case 'f': return literal_fault(text, start);
    case '"': return string_fault(text, start);
    default: break;
  }
  if (text[start] == '-' || is_digit(text[start])) return number_fault(text, start);
  return std::nullopt;
}

}  // namespace routing_store::json_text

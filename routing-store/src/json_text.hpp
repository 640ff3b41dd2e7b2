#pragma once
// Wording of the charger reader's messages: where in the text a fault lies, how values are shown,
// and what is wrong with a malformed token.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace routing_store::json_text {

// `message` followed by " at line L column C" for a byte offset into `text`: lines count from 1;
// the column is the number of bytes before the offset on its line, so it names the last byte
// read (0 at the start of a line).
std::string at(std::string_view message, std::string_view text, size_t offset);

// The shortest decimal that reads back as `v`: plain up to 16 integer digits and down to 0.0001,
// always with a decimal point there, else with an exponent:
// 1.5 -> "1.5", 50 -> "50.0", 0.00012 -> "0.00012", 1e20 -> "1e20", 2^64 -> "1.8446744073709552e19".
std::string float_text(double v);

// `s` between double quotes; quote, backslash and control characters escaped ("\n", "\u{1}").
std::string quoted(std::string_view s);

inline bool is_space(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
// The first byte of a literal, number, string, array or object.
bool can_start_value(char c);

struct Fault {
  std::string message;
  size_t offset;  // where the message places it
};

// The first fault of the literal, number or string that begins at `start`, or nothing when the
// token is well-formed.
std::optional<Fault> token_fault(std::string_view text, size_t start);

}  // namespace routing_store::json_text

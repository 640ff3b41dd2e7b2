#include "velor_router/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using velor_router::text::to_upper_full;
using velor_router::text::trim_white_space;

TEST(UpperFullTest, MapsEveryCharacterIncludingMultiCharacterUpperCases) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"de", "DE"},
      {"At", "AT"},
      {"CH", "CH"},
      {"\xC3\x9F", "SS"},                      // ß
      {"stra\xC3\x9F" "e", "STRASSE"},         // straße
      {"\xEF\xAC\x81", "FI"},                  // ﬁ ligature
      {"\xEF\xAC\x83", "FFI"},                 // ﬃ ligature
      {"\xC5\x89", "\xCA\xBCN"},               // ŉ → ʼN
      {"\xCE\x90", "\xCE\x99\xCC\x88\xCC\x81"},  // ΐ → Ι + diaeresis + acute
      {"\xE1\xBE\xB3", "\xCE\x91\xCE\x99"},    // ᾳ → ΑΙ
      {"\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89"},  // été → ÉTÉ
      {"\xC3\xBF", "\xC5\xB8"},                // ÿ → Ÿ (two bytes to two bytes, other block)
      {"\xC7\x85", "\xC7\x84"},                // ǅ (title case) → Ǆ
      {"\xE2\x84\xAA", "\xE2\x84\xAA"},        // Kelvin sign has no upper case of its own
      {"\xF0\x90\x90\xA8", "\xF0\x90\x90\x80"},  // Deseret small letter → capital (4 bytes)
      {"1-x", "1-X"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_upper_full(c.in), c.out) << c.in;
}

TEST(UpperFullTest, PassesInvalidBytesThroughUnchanged) {
  EXPECT_EQ(to_upper_full(std::string("a\xFF" "b", 3)), std::string("A\xFF" "B", 3));
  EXPECT_EQ(to_upper_full(std::string("\xC3", 1)), std::string("\xC3", 1));  // cut-off sequence
  EXPECT_EQ(to_upper_full(std::string("x\0y", 3)), std::string("X\0Y", 3));
}

TEST(TrimWhiteSpaceTest, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"   ", ""},
      {"Lunch stop", "Lunch stop"},
      {"  Lunch  stop \t\n", "Lunch  stop"},
      {"\xC2\xA0" "Caf\xC3\xA9" "\xE3\x80\x80", "Caf\xC3\xA9"},  // no-break space, ideographic space
      {"\xE2\x80\xA8x\xE2\x80\x89", "x"},                        // line separator, thin space
      {"\xC2\x85" "a\x0B\x0C\r", "a"},                            // next line, vertical tab, form feed
      {"\xE2\x80\x8B" "a", "\xE2\x80\x8B" "a"},                   // zero width space is no white space
      {"a\xC3", "a\xC3"},                                         // a cut-off sequence stays
      {"\xFF ", "\xFF"},
  };
  for (const Case& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
}

}  // namespace

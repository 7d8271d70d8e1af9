/*
 * Pins how util::utf8 treats well-formed and ill-formed bytes, with tables of literal byte
 * strings. decode_at gives a code point and the number of bytes to step over, U+FFFD standing for
 * a bad sequence; repair's cases follow the same steps, and trim's show bad bytes left in place.
 */
#include "util/utf8.hpp"

#include <gtest/gtest.h>

namespace {

using util::utf8::decode_at;
using util::utf8::is_valid;
using util::utf8::repair;
using util::utf8::trim;

TEST(Utf8, DecodesWellFormedSequencesOnly) {
  struct Case {
    std::string_view bytes;
    std::uint32_t cp;
    // For a bad sequence, the bytes that could still have begun a good one, at least 1. E2 82 78
    // gives 2, so the next step starts at the "x"; ED A0 80 gives 1, since A0 cannot follow ED.
    std::size_t len;
  } cases[] = {
      {"a", 'a', 1},
      {"\xC3\xA7", 0xE7, 2},
      {"\xE3\x80\x80", 0x3000, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xC0\xA0", 0xFFFD, 1},          // overlong space
      {"\xE0\x80\x80", 0xFFFD, 1},      // overlong three-byte form
      {"\xED\xA0\x80", 0xFFFD, 1},      // surrogate
      {"\xE3\x80", 0xFFFD, 2},          // cut short: the maximal subpart
      {"\xE2\x82\x78", 0xFFFD, 2},      // broken by an ASCII byte
      {"\xF0\x9F\x98", 0xFFFD, 3},      // four-byte form cut short
      {"\x80", 0xFFFD, 1},              // lone continuation byte
      {"\xF4\x90\x80\x80", 0xFFFD, 1},  // beyond U+10FFFF
      {"\xF5\x80", 0xFFFD, 1},          // no lead byte
  };
  for (const auto& c : cases) {
    auto [cp, len] = decode_at(c.bytes, 0);
    EXPECT_EQ(cp, c.cp) << testing::PrintToString(std::string(c.bytes));
    EXPECT_EQ(len, c.len) << testing::PrintToString(std::string(c.bytes));
  }
}

// One U+FFFD per maximal invalid subpart, as WHATWG's decoder gives.
TEST(Utf8, RepairReplacesEachMaximalInvalidSubpart) {
  constexpr std::string_view R = "\xEF\xBF\xBD";
  struct Case {
    std::string_view bytes;
    std::string repaired;
  } cases[] = {
      {"", ""},
      {"plain \xC3\xA7", "plain \xC3\xA7"},
      {"\xE2\x82\x78", std::string(R) + "x"},
      {"\xE2\x82", std::string(R)},
      {"\xED\xA0\x80", std::string(R) + std::string(R) + std::string(R)},
      {"\xF0\x9F\x98\xF0\x9F\x98\x80", std::string(R) + "\xF0\x9F\x98\x80"},
      {"a\x80\x80" "b", "a" + std::string(R) + std::string(R) + "b"},
      {"\xC0\xAF", std::string(R) + std::string(R)},
      {"\xEF\xBF\xBD", std::string(R)},
      {std::string_view("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(repair(c.bytes), c.repaired) << testing::PrintToString(std::string(c.bytes));
    // Valid means that repair changes nothing. Looking for U+FFFD in the output would not do: EF
    // BF BD in the input is well formed and stays.
    EXPECT_EQ(is_valid(c.bytes), repair(c.bytes) == c.bytes) << testing::PrintToString(std::string(c.bytes));
  }
}

TEST(Utf8, TrimRemovesUnicodeWhiteSpaceOnly) {
  // Trimming goes by whole sequences, not bytes: C0 A0 is no space though overlong for one, and
  // the cut-short E3 80 stays while the space before it goes.
  struct Case {
    std::string_view text;
    std::string_view trimmed;
  } cases[] = {
      {"", ""},
      {" \t\n", ""},
      {"\u00A0\t x y \u3000\n", "x y"},
      {"\u2028a\u2029", "a"},
      {"\u200Ba\u200B", "\u200Ba\u200B"},  // zero-width space is not White_Space
      {"\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0"},
      {" \xE3\x80", "\xE3\x80"},
      {"a \t", "a"},
      {"a\u00A0 ", "a"},
      {"\xE2\x80 ", "\xE2\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.text), c.trimmed) << testing::PrintToString(std::string(c.text));
}

}  // namespace

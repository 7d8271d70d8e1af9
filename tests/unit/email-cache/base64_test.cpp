/*
 * Checks util::base64 both ways against fixed values: encode must give padded, unbroken output,
 * and decode_lenient must recover the whole bytes from unpadded, spaced or damaged text.
 */
#include "util/base64.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

struct Case {
  std::string input;
  std::string expected;
};

TEST(Base64, EncodesTheRfc4648Vectors) {
  const Case cases[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  // The quotes keep an empty input visible in a failure message.
  for (const auto& c : cases) EXPECT_EQ(util::base64::encode(c.input), c.expected) << '"' << c.input << '"';
}

TEST(Base64, UsesPlusAndSlashAndKeepsEveryByte) {
  // The first three bytes split into the six-bit values 62, 63, 62, 63, the symbols beyond letters
  // and digits; the last three give 0, 1, 2, 3.
  const std::vector<std::uint8_t> bytes{0xfb, 0xff, 0xbf, 0x00, 0x10, 0x83};
  EXPECT_EQ(util::base64::encode(bytes), "+/+/ABCD");
  const std::vector<std::uint8_t> nul_and_high{0x00, 0x00, 0xff};
  EXPECT_EQ(util::base64::encode(nul_and_high), "AAD/");
}

TEST(Base64, WritesOneLineForLongInput) {
  const std::string input(1000, 'a');
  const std::string out = util::base64::encode(input);
  EXPECT_EQ(out.size(), 1336u);  // 334 groups, the last one padded
  EXPECT_EQ(out.find('\n'), std::string::npos);
  // 1000 is 333 * 3 + 1, so one 'a' is left for the last group.
  EXPECT_EQ(out.substr(out.size() - 4), "YQ==");
}

TEST(Base64, LenientDecodingKeepsEveryByteOfUnpaddedAndBrokenInput) {
  // A lone "Y" carries six bits, too few for a byte, so it yields nothing; in "aGk=aGk=" the
  // padding ends a group, not the input.
  const Case cases[] = {
      {"aGVsbG8=", "hello"},      {"aGVsbG8", "hello"},          {"aGVsbA", "hell"},     {"aGVsbA==", "hell"},
      {"aGk", "hi"},              {"YWJj", "abc"},               {"", ""},               {"Zm9v\r\nYmFy", "foobar"},
      {" Zm 9v\tYg ", "foob"},   {"aGk=aGk=", "hihi"},          {"YQ", "a"},            {"Y", ""},
      {"*Zm9v!", "foo"},          {"Zm9vYg=\r\n", "foob"},
      // A break inside a group of four, and a group that ends early before whole ones.
      {"Zm9vY\r\nmFyYmF6", "foobarbaz"}, {"Zm8=Zm9vYmFy", "fofoobar"},
  };
  for (const auto& c : cases) {
    const auto bytes = util::base64::decode_lenient(c.input);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.expected) << '"' << c.input << '"';
  }
  const std::vector<std::uint8_t> high{0xfb, 0xff, 0xbf, 0x00, 0x10, 0x83};
  EXPECT_EQ(util::base64::decode_lenient("+/+/ABCD"), high);
}

}  // namespace

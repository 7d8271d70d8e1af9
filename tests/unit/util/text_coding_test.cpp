/*
 * Covers the small text helpers: percent-encoding and its reverse, form bodies, ASCII case folding
 * and the wording of system errors. The encoders work byte by byte, so a two-byte UTF-8 letter
 * becomes two escapes. Decoding has no failure result, and what is not an escape comes out
 * unchanged.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "util/ascii.hpp"
#include "util/os_error.hpp"
#include "util/percent.hpp"

namespace {

TEST(Percent, EncodesAllButTheKeptCharacters) {
  struct Case {
    std::string_view text;
    std::string component;
    std::string alnum_only;
  } cases[] = {
      {"", "", ""},
      {"aZ09", "aZ09", "aZ09"},
      {"a b/c?d=e&f", "a%20b%2Fc%3Fd%3De%26f", "a%20b%2Fc%3Fd%3De%26f"},
      {"-._~", "-._~", "%2D%2E%5F%7E"},
      {"\xC3\xA7\xFF", "%C3%A7%FF", "%C3%A7%FF"},
      {"%", "%25", "%25"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::percent::encode_component(c.text), c.component) << c.text;
    // The second argument lists the characters kept besides letters and digits; with none, even
    // "-._~" is escaped.
    EXPECT_EQ(util::percent::encode(c.text, ""), c.alnum_only) << c.text;
  }
}

TEST(Percent, DecodesEscapesAndKeepsBrokenOnes) {
  struct Case {
    std::string_view text;
    std::string decoded;
  } cases[] = {
      {"a%20b", "a b"},
      {"%c3%A7", "\xC3\xA7"},
      {"%", "%"},
      {"%4", "%4"},
      {"%zz%41", "%zzA"},
      {"100%", "100%"},
      {"%41%", "A%"},
      {"a+b", "a+b"},  // "+" is a blank only in form bodies
      {"%00", std::string("\0", 1)},
  };
  // After a broken escape only the "%" is passed over and reading goes on at the next character,
  // so "%zz%41" gives "%zzA".
  for (const auto& c : cases) EXPECT_EQ(util::percent::decode(c.text), c.decoded) << c.text;
  for (std::string_view text : {"a b/\xC3\xA7~%", "x=1&y=2"})
    EXPECT_EQ(util::percent::decode(util::percent::encode_component(text)), text);
}

TEST(Percent, FormEncodesFieldsInOrder) {
  EXPECT_EQ(util::percent::form_encode({}), "");
  EXPECT_EQ(util::percent::form_encode({{"a", "1"}, {"b", "x y"}}), "a=1&b=x+y");
  // Form encoding has its own set of kept characters: "*" stays and "~" is escaped, the reverse of
  // a component for "~". An empty name and value still yield a lone "=".
  EXPECT_EQ(util::percent::form_encode({{"ctl00$x", "*-._~!"}, {"", ""}}), "ctl00%24x=*-._%7E%21&=");
  EXPECT_EQ(util::percent::form_encode({{"k", "\xC3\xA7&="}}), "k=%C3%A7%26%3D");
}

TEST(Ascii, FoldsOnlyAsciiLetters) {
  // The bytes of "Ç" must come through untouched, since changing one of them could break the
  // sequence.
  EXPECT_EQ(util::ascii_lower("Login.ASPX \xC3\x87"), "login.aspx \xC3\x87");
  EXPECT_TRUE(util::equal_ascii_fold("Content-Type", "content-type"));
  EXPECT_FALSE(util::equal_ascii_fold("\xC3\x87", "\xC3\xA7"));
  EXPECT_FALSE(util::equal_ascii_fold("ab", "abc"));
}

TEST(OsError, NamesTheTextAndTheNumber) {
  EXPECT_EQ(util::os_error_text(EACCES), "Permission denied (os error 13)");
  EXPECT_EQ(util::os_error_text(ENOENT), "No such file or directory (os error 2)");
}

}  // namespace

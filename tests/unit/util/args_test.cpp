/*
 * Drives util::args::Reader over small parsed JSON values and checks which arguments it decodes
 * and which it refuses. A test makes a reader from the arguments and a command name, pulls keys
 * with required or optional, and then looks at ok() or error(), since a failed pull is remembered
 * in the reader instead of being thrown. Error texts are compared whole or by their prefix, so
 * their wording is under test too.
 */
#include "util/args.hpp"

#include <gtest/gtest.h>

namespace {

using util::Json;
using util::args::Reader;

TEST(ArgsReader, OptionalsAbsentOrNullAreNotGiven) {
  for (const char* text : {R"({"accountId":"a"})", R"({"accountId":"a","folder":null,"limit":null,"offset":null})"}) {
    Json args = Json::parse(text);
    Reader r(args, "email_list_messages");
    auto account = r.required<std::string>("accountId");
    auto folder = r.optional<std::string>("folder");
    auto limit = r.optional<std::int64_t>("limit");
    auto offset = r.optional<std::int64_t>("offset");
    // One check after the four pulls covers them all, because a failure stays in the reader once
    // it is set.
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(account, "a");
    EXPECT_FALSE(folder.has_value());
    EXPECT_FALSE(limit.has_value());
    EXPECT_FALSE(offset.has_value());
  }
}

TEST(ArgsReader, WholeNumbersAreSigned64Bit) {
  struct Case {
    const char* value;
    bool ok;
    std::int64_t decoded;
  } cases[] = {
      {"0", true, 0},
      {"-1", true, -1},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},   // 2^63
      {"18446744073709551615", false, 0},  // 2^64 - 1
      {"18446744073709551616", false, 0},  // beyond 64 bits
      {"-9223372036854775809", false, 0},
      {"1.0", false, 0},
      {"1e3", false, 0},
      {"\"5\"", false, 0},
      {"true", false, 0},
  };
  for (const auto& c : cases) {
    // The value is spliced in as raw text, so numbers beyond 64 bits and spellings such as 1.0
    // reach the JSON parser as written. 1e3 is a whole number in value and is still refused: the
    // form counts, not just the value.
    Json args = Json::parse(std::string(R"({"limit":)") + c.value + "}");
    Reader r(args, "email_list_messages");
    auto limit = r.required<std::int64_t>("limit");
    EXPECT_EQ(r.ok(), c.ok) << c.value << ": " << r.error();
    // The 0 in the refused rows is filler; what required returns after a failure is not looked at.
    if (c.ok) {
      EXPECT_EQ(limit, c.decoded) << c.value;
    }
    else EXPECT_TRUE(r.error().starts_with("invalid args `limit` for command `email_list_messages`: ")) << r.error();
  }
}

TEST(ArgsReader, FirstFailureWinsAndNamesKeyAndCommand) {
  Json args = Json::parse(R"({"path":"x"})");
  Reader r(args, "set_file_readonly");
  r.required<std::string>("path");
  // The first key that fails. "other" is missing as well, but pulling it must leave the error
  // already set untouched.
  r.required<bool>("readonly");
  r.required<std::string>("other");
  EXPECT_EQ(r.error(),
            "invalid args `readonly` for command `set_file_readonly`: command set_file_readonly missing required key readonly");
}

TEST(ArgsReader, TypeMismatchesAreRefused) {
  struct Case {
    const char* args;
    bool ok;
  } cases[] = {
      {R"({"v":["a","b"]})", true},
      {R"({"v":[]})", true},
      {R"({"v":"a"})", false},
      {R"({"v":["a",1]})", false},
      {R"({"v":null})", false},
  };
  for (const auto& c : cases) {
    Json args = Json::parse(c.args);
    Reader r(args, "cmd");
    // One element of the wrong type refuses the whole array, while an empty array passes. A null
    // is refused here, though optional takes it as not given.
    r.required<std::vector<std::string>>("v");
    EXPECT_EQ(r.ok(), c.ok) << c.args;
  }
  // Pairs are arrays of exactly two.
  struct PairCase {
    const char* args;
    bool ok;
  } pairs[] = {
      {R"({"s":[["c1","r1"],["c2","r2"]]})", true},
      {R"({"s":[["c1"]]})", false},
      {R"({"s":[["c1","r1","x"]]})", false},
      {R"({"s":[{"a":"b"}]})", false},
  };
  for (const auto& c : pairs) {
    Json args = Json::parse(c.args);
    Reader r(args, "cmd");
    r.required<std::vector<std::pair<std::string, std::string>>>("s");
    EXPECT_EQ(r.ok(), c.ok) << c.args;
  }
}

TEST(ArgsReader, ArgumentsThatAreNotAnObjectMissEveryKey) {
  // The string row equals the key itself and must still not count as having it.
  for (const char* text : {"null", "[]", "\"accountId\"", "3"}) {
    Json args = Json::parse(text);
    Reader r(args, "email_sync");
    r.required<std::string>("accountId");
    EXPECT_EQ(r.error(), "invalid args `accountId` for command `email_sync`: command email_sync missing required key accountId");
  }
}

}  // namespace

// The services make the command's name for each call ("fs." and the operation) and drop it when
// the reader is made; the reader's errors, read later, must still carry it whole.
TEST(ArgsReader, ErrorsNameACommandWhoseTextIsGoneSinceTheReaderWasMade) {
  const util::Json args{{"path", 12}};
  std::string operation = "read_text_file";
  // 3 + 14 + 32 = 49 characters, too long for the usual small-string buffer, so the text lies on
  // the heap. A reader that kept only a view of it would read freed memory when it builds the
  // error.
  util::args::Reader r(args, "fs." + operation + std::string(32, '_'));  // a temporary, freed here
  std::string overwrite(64, '#');  // the freed bytes are likely taken again
  (void)r.required<std::string>("path");
  EXPECT_EQ(r.error(), "invalid args `path` for command `fs.read_text_file" + std::string(32, '_') +
                           "`: invalid type: integer `12`, expected a string");
  util::args::Reader missing(args, "fs." + operation);
  (void)missing.required<std::string>("data");
  EXPECT_EQ(missing.error(),
            "invalid args `data` for command `fs.read_text_file`: command fs.read_text_file missing required key data");
}

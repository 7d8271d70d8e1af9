/*
 * Pins down the strict JSON reader, which returns either a parsed value or a ReadError with a kind
 * and a message. The options passed to read_strict set how deep values may nest and down to which
 * depth repeated keys are refused. The tests go through both limits, then malformed input, then
 * ordinary values. Messages matter as much as kinds here, since they must not give away the text
 * that was read.
 */
#include "util/json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using util::json::ReadError;
using util::json::read_strict;
using util::json::StrictOptions;
using Kind = ReadError::Kind;

TEST(StrictJson, RefusesRepeatedKeysUpToTheChosenDepth) {
  struct Case {
    std::string_view text;
    // The outermost value is depth 1 and arrays count as a level. In {"a":[{"x":1,"x":1}]} the
    // inner object is at depth 3, so a depth of 2 lets the repeated x pass and 3 refuses it.
    int unique_keys_depth;
    std::optional<std::string> error;
  } cases[] = {
      {R"({"a":1,"b":2})", util::json::kEveryDepth, std::nullopt},
      {R"({"a":1,"a":2})", 1, "duplicate field `a`"},
      {R"({"a":1,"a":2})", util::json::kEveryDepth, "duplicate field `a`"},
      {R"({"a":{"x":1,"x":2}})", 1, std::nullopt},
      {R"({"a":{"x":1,"x":2}})", 2, "duplicate field `x`"},
      {R"([{"x":1},{"x":2}])", util::json::kEveryDepth, std::nullopt},  // one key in each object
      {R"({"a":{"x":1},"b":{"x":2}})", util::json::kEveryDepth, std::nullopt},
      {R"({"a":[{"x":1,"x":1}]})", 2, std::nullopt},
      {R"({"a":[{"x":1,"x":1}]})", 3, "duplicate field `x`"},
      {R"({"a":{"x":1},"a":2})", util::json::kEveryDepth, "duplicate field `a`"},
  };
  for (const auto& c : cases) {
    auto read = read_strict(c.text, {.unique_keys_depth = c.unique_keys_depth});
    if (!c.error) {
      EXPECT_TRUE(read.has_value()) << c.text << ": " << read.error().message;
      // A value that was read holds no error, so the checks below do not apply to it.
      continue;
    }
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_EQ(read.error().kind, Kind::duplicate_key) << c.text;
    EXPECT_EQ(read.error().message, *c.error) << c.text;
  }
  // Without a refusal the last of repeated keys stands, as the library keeps it.
  auto deeper = read_strict(R"({"a":{"x":1,"x":2}})", {.unique_keys_depth = 1});
  ASSERT_TRUE(deeper.has_value());
  EXPECT_EQ((*deeper)["a"]["x"], 2);
}

TEST(StrictJson, LimitsNesting) {
  const std::string at_limit = std::string(4, '[') + std::string(4, ']');
  const std::string beyond = std::string(5, '[') + std::string(5, ']');
  // The limit is inclusive: four open brackets pass with max_depth 4, and the fifth is refused.
  EXPECT_TRUE(read_strict(at_limit, {.max_depth = 4}).has_value());
  auto deep = read_strict(beyond, {.max_depth = 4});
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().kind, Kind::too_deep);
  // A depth far beyond the limit is refused without building it.
  auto very_deep = read_strict(std::string(100000, '[') + std::string(100000, ']'));
  ASSERT_FALSE(very_deep.has_value());
  EXPECT_EQ(very_deep.error().kind, Kind::too_deep);
  EXPECT_EQ(very_deep.error().message, "nested too deeply");
  // Objects count as arrays do.
  EXPECT_FALSE(read_strict(R"({"a":{"b":{"c":1}}})", {.max_depth = 2}).has_value());
}

// Every failure of the library is an error value, and none quotes the text read.
TEST(StrictJson, ErrorsAreValuesThatNeverQuoteTheInput) {
  // Each text below except the empty one contains this word, placed near the point where reading
  // fails.
  const std::string_view secret = "s3cr3tPa55";
  const std::string texts[] = {
      R"({"password":"s3cr3tPa55)",             // unterminated string
      R"({"password":s3cr3tPa55})",              // invalid literal
      R"({"password":"s3cr3tPa55"} s3cr3tPa55)",  // trailing characters
      R"({"n":1e999,"password":"s3cr3tPa55"})",   // number beyond the double range
      R"({"n":-1e999s3cr3tPa55})",
      "{\"password\":\"s3cr3tPa55\xFF\"}",        // ill-formed UTF-8
      R"({"password":"\ud800s3cr3tPa55"})",       // lone surrogate
      "",
  };
  for (const auto& text : texts) {
    auto read = read_strict(text);
    ASSERT_FALSE(read.has_value()) << text;
    // A number out of range and ill-formed UTF-8 are reported as syntax errors too, so callers
    // need no separate case for them.
    EXPECT_EQ(read.error().kind, Kind::syntax) << text;
    EXPECT_FALSE(read.error().message.empty()) << text;
    EXPECT_EQ(read.error().message.find(secret), std::string::npos) << read.error().message;
    // The JSON library's own parse messages use these words to introduce the offending token, so
    // finding them would mean that such a message came through.
    EXPECT_EQ(read.error().message.find("last read"), std::string::npos) << read.error().message;
  }
}

TEST(StrictJson, ReadsWholeValuesWithSurroundingWhiteSpace) {
  auto read = read_strict(" \n{\"b\":1,\"a\":[true,null,\"x\"]}\t");
  ASSERT_TRUE(read.has_value());
  // Keys keep the order in which they were written: b stays before a.
  EXPECT_EQ(read->dump(), R"({"b":1,"a":[true,null,"x"]})");
  EXPECT_EQ(read_strict("42")->get<int>(), 42);
}

}  // namespace

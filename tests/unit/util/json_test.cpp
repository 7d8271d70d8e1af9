#include "util/json.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "thread_time.hpp"

namespace {

using util::json::ReadError;
using util::json::read_strict;
using util::json::StrictOptions;
using Json = util::Json;
using Kind = ReadError::Kind;

// `{"k0":0,"k1":1,...` with n members, the object left open.
std::string many_keys(int n) {
  std::string text = "{";
  for (int i = 0; i < n; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  return text;
}

using testsupport::seconds_per_call;

TEST(StrictJson, RefusesRepeatedKeysUpToTheChosenDepth) {
  struct Case {
    std::string text;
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
      // Past the members an object looks through one by one, and once indexed.
      {many_keys(40) + R"(,"k7":0})", util::json::kEveryDepth, "duplicate field `k7`"},
      {many_keys(40) + R"(,"k39":0})", util::json::kEveryDepth, "duplicate field `k39`"},
      {many_keys(15) + R"(,"k3":0})", util::json::kEveryDepth, "duplicate field `k3`"},
      {many_keys(40) + "}", util::json::kEveryDepth, std::nullopt},
      {"[" + many_keys(40) + "}," + many_keys(40) + "}]", util::json::kEveryDepth, std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = read_strict(c.text, {.unique_keys_depth = c.unique_keys_depth});
    if (!c.error) {
      EXPECT_TRUE(read.has_value()) << c.text << ": " << read.error().message;
      continue;
    }
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_EQ(read.error().kind, Kind::duplicate_key) << c.text;
    EXPECT_EQ(read.error().message, *c.error) << c.text;
  }
  // Without a refusal the last of repeated keys stands, at the place of the first, as the
  // library keeps it; in small and in indexed objects alike.
  for (const std::string& text : {std::string(R"({"a":{"x":1,"y":0,"x":2}})"),
                                  R"({"a":)" + many_keys(40) + R"(,"x":1,"y":0,"x":2}})"}) {
    auto deeper = read_strict(text, {.unique_keys_depth = 1});
    ASSERT_TRUE(deeper.has_value()) << text;
    EXPECT_EQ(deeper->dump(), Json::parse(text).dump());
    EXPECT_EQ((*deeper)["a"]["x"], 2);
  }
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
  auto read = read_strict(" \n{\"b\":1,\"a\":[true,null,\"x\",{\"c\":[]},-2,1.5,18446744073709551615]}\t");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->dump(), R"({"b":1,"a":[true,null,"x",{"c":[]},-2,1.5,18446744073709551615]})");
  EXPECT_EQ(read_strict("42")->get<int>(), 42);
  // Nothing but white space may follow the value: a NUL byte neither (the library's reader
  // would stop at it and take the rest for the end).
  for (std::string_view text : {std::string_view("{\"a\":1}\0garbage", 16), std::string_view("{\"a\":1}\0", 8),
                                std::string_view("{\"a\":\"x\0\"}", 10), std::string_view("{\"a\":1} x")}) {
    auto refused = read_strict(text);
    ASSERT_FALSE(refused.has_value()) << text;
    EXPECT_EQ(refused.error().kind, Kind::syntax);
  }
}

// The reader's time grows as the text does: arrays of many small objects (each closing once
// rescanned its parent), and one object of many keys.
TEST(StrictJson, ReadsInLinearTime) {
  const std::function<std::string(int)> shapes[] = {
      [](int n) {
        std::string text = "[";
        for (int i = 0; i < n; ++i) text += (i ? "," : "") + std::string(R"({"a":1,"b":"x"})");
        return text + "]";
      },
      [](int n) { return many_keys(n / 4) + "}"; },
  };
  for (const auto& shape : shapes) {
    const std::string once = shape(20'000), twice = shape(40'000);
    ASSERT_TRUE(read_strict(once).has_value());
    const double small = seconds_per_call([&] { (void)read_strict(once); });
    const double large = seconds_per_call([&] { (void)read_strict(twice); });
    EXPECT_LT(large / small, 3.0) << once.substr(0, 20);
  }
}

}  // namespace

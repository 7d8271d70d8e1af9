/*
 * Checks the random source and the reading of settings from environment variables. The random
 * tests look at size, format and variety, since the values themselves can't be predicted. The
 * settings test passes in a lookup function backed by a map instead of the real environment, which
 * lets it count the lookups and leaves the process untouched.
 */
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>

#include "platform/random.hpp"
#include "platform/settings.hpp"

namespace {

TEST(Random, DrawsBytesUuidsAndTexts) {
  auto bytes = platform::random::bytes(64);
  ASSERT_TRUE(bytes.has_value()) << bytes.error();
  EXPECT_EQ(bytes->size(), 64u);
  // Asking for zero bytes is a valid request with an empty result, not an error.
  EXPECT_TRUE(platform::random::bytes(0)->empty());

  // The third group must start with 4, the UUID version, and the fourth with 8, 9, a or b, the
  // variant bits; letters are in lower case.
  const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto id = platform::random::uuid_v4();
    ASSERT_TRUE(id.has_value()) << id.error();
    EXPECT_TRUE(std::regex_match(*id, v4)) << *id;
    seen.insert(*id);
  }
  // The set drops duplicates, so its size reaches 50 only if all the identifiers differ.
  EXPECT_EQ(seen.size(), 50u);

  auto text = platform::random::text(2000, "AB");
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->size(), 2000u);
  EXPECT_EQ(text->find_first_not_of("AB"), std::string::npos);
  // Both characters come up; a draw this long that misses one is a broken source.
  EXPECT_NE(text->find('A'), std::string::npos);
  EXPECT_NE(text->find('B'), std::string::npos);
  // No character can be drawn from an empty alphabet, so this is an error.
  EXPECT_FALSE(platform::random::text(4, "").has_value());
}

TEST(Settings, ReadsEachOverrideOnceAndTakesEmptyAsUnset) {
  std::map<std::string, std::string> environment{
      {"TAVRINCO_TEST_LIMITS_MS", "connect=300,stall=500"},
      {"TAVRINCO_PORTAL_ORIGIN", "https://127.0.0.1:4443/"},
      {"TAVRINCO_MS_GRAPH_ORIGIN", ""},
      {"TAVRINCO_UPDATE_CA_FILE", "/tmp/ca.pem"},
      {"TAVRINCO_TEST_NAVIGATION_ORIGINS", " http://127.0.0.1:3000\thttp://localhost:3001  "},
  };
  int lookups = 0;
  // Like getenv, the lookup returns null for an absent name. Its pointers lead into the map's
  // strings, so the map must not change while read runs.
  auto settings = platform::Settings::read([&](const char* name) -> const char* {
    ++lookups;
    auto found = environment.find(name);
    return found == environment.end() ? nullptr : found->second.c_str();
  });
  EXPECT_EQ(settings.limits.connect, std::chrono::milliseconds(300));
  EXPECT_EQ(settings.limits.stall, std::chrono::milliseconds(500));
  EXPECT_EQ(settings.limits.request, platform::limits::Limits{}.request);
  EXPECT_EQ(settings.portal_origin, "https://127.0.0.1:4443/");
  // This variable is present but empty, and gives the same result as the absent one for
  // extra_roots_file.
  EXPECT_EQ(settings.ms_graph_origin, std::nullopt);
  EXPECT_EQ(settings.update_ca_file, "/tmp/ca.pem");
  EXPECT_EQ(settings.extra_roots_file, std::nullopt);
  // Spaces and tabs both separate origins, and those at the ends produce no empty entries.
  EXPECT_EQ(settings.test_navigation_origins,
            (std::vector<std::string>{"http://127.0.0.1:3000", "http://localhost:3001"}));
  // The total covers the absent variables too, so a setting added to read changes this number.
  EXPECT_EQ(lookups, 10);

  // Trailing slashes are removed from the override and from the built-in origin alike.
  EXPECT_EQ(platform::origin_or(settings.portal_origin, "https://built.in"), "https://127.0.0.1:4443");
  EXPECT_EQ(platform::origin_or(std::nullopt, "https://built.in//"), "https://built.in");

  // A malformed limits text leaves the defaults.
  environment["TAVRINCO_TEST_LIMITS_MS"] = "connect=fast";
  auto malformed = platform::Settings::read([&](const char* name) -> const char* {
    auto found = environment.find(name);
    return found == environment.end() ? nullptr : found->second.c_str();
  });
  EXPECT_EQ(malformed.limits.connect, platform::limits::Limits{}.connect);
}

}  // namespace

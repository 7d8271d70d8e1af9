#include "platform/limits.hpp"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

TEST(Limits, DefaultsAreTheDocumentedBounds) {
  platform::limits::Limits limits;
  EXPECT_EQ(limits.connect, 30s);
  EXPECT_EQ(limits.stall, 60s);
  EXPECT_EQ(limits.stall_bytes, 1024u);
  EXPECT_EQ(limits.body_bytes, 64u * 1024 * 1024);
  EXPECT_EQ(limits.request, 10min);
  EXPECT_EQ(limits.sign_in, 10min);
  EXPECT_EQ(limits.hand_over, 5s);
}

TEST(Limits, OverridesShortenOnlyTheNamedLimits) {
  auto limits = platform::limits::parse_overrides("connect=300,stall=500,sign_in=1000");
  ASSERT_TRUE(limits);
  EXPECT_EQ(limits->connect, 300ms);
  EXPECT_EQ(limits->stall, 500ms);
  EXPECT_EQ(limits->sign_in, 1000ms);
  EXPECT_EQ(limits->request, 10min);
  EXPECT_EQ(limits->hand_over, 5s);
}

TEST(Limits, MalformedOverridesAreRefused) {
  for (const char* text : {"connect", "connect=", "connect=-5", "connect=0", "connect=1x", "nope=5",
                           "=5"}) {
    EXPECT_FALSE(platform::limits::parse_overrides(text)) << text;
  }
  EXPECT_TRUE(platform::limits::parse_overrides(""));
}

}  // namespace

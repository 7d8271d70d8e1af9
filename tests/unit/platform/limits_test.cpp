/*
 * Pins down the default limits, the text form that overrides them, the wording of durations and
 * sizes, and the watch that fails a transfer once it moves too slowly. The cases share no state.
 * Time is handed to the watch as made-up points counted from a fixed start, so nothing here sleeps
 * or depends on how fast the machine runs.
 */
#include "platform/limits.hpp"

#include <gtest/gtest.h>

#include <vector>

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
  EXPECT_EQ(limits.install, 15min);
}

TEST(Limits, OverridesShortenOnlyTheNamedLimits) {
  // Bare numbers are milliseconds for the durations and bytes for `body`. A name left out keeps
  // its default, as `request` and `hand_over` do below.
  auto limits = platform::limits::parse_overrides("connect=300,stall=500,sign_in=1000,body=4096,install=2000");
  ASSERT_TRUE(limits);
  EXPECT_EQ(limits->body_bytes, 4096u);
  EXPECT_EQ(limits->connect, 300ms);
  EXPECT_EQ(limits->stall, 500ms);
  EXPECT_EQ(limits->sign_in, 1000ms);
  EXPECT_EQ(limits->install, 2000ms);
  EXPECT_EQ(limits->request, 10min);
  EXPECT_EQ(limits->hand_over, 5s);
  EXPECT_EQ(platform::limits::parse_overrides("stall=500")->body_bytes, 64u << 20);
}

TEST(Limits, MalformedOverridesAreRefused) {
  // Zero is refused like a negative number, so neither `connect` nor `body` can be overridden down
  // to nothing.
  for (const char* text : {"connect", "connect=", "connect=-5", "connect=0", "connect=1x", "nope=5",
                           "=5", "body=0", "body=1.5"}) {
    EXPECT_FALSE(platform::limits::parse_overrides(text)) << text;
  }
  EXPECT_TRUE(platform::limits::parse_overrides(""));
}

TEST(Limits, DurationsAndSizesReadInTheirLargestWholeUnit) {
  // A larger unit is taken only when it divides the value exactly: 1536 bytes is one and a half
  // KiB, so it stays in bytes. Sixty seconds also stay in seconds, while two minutes read as
  // minutes.
  const std::pair<std::chrono::milliseconds, const char*> durations[] = {
      {30s, "30 s"}, {10min, "10 min"}, {300ms, "300 ms"}, {1500ms, "1500 ms"},
      {90s, "90 s"}, {60s, "60 s"},     {2min, "2 min"},   {0ms, "0 ms"}};
  for (auto [duration, text] : durations) EXPECT_EQ(platform::limits::duration_text(duration), text);
  const std::pair<std::uint64_t, const char*> sizes[] = {{1024, "1 KiB"},       {64u << 20, "64 MiB"},
                                                         {1000, "1000 bytes"},  {1536, "1536 bytes"},
                                                         {3ull << 30, "3 GiB"}, {0, "0 bytes"}};
  for (auto [bytes, text] : sizes) EXPECT_EQ(platform::limits::size_text(bytes), text);
}

// A transfer's byte count over time against a window of 1600 ms and 1000 bytes (samples every
// 100 ms).
TEST(Limits, StallWatchFailsOnlyWhenAWholeWindowMovedTooLittle) {
  using Clock = platform::limits::StallWatch::Clock;
  const Clock::time_point t0{};
  struct Step {
    // Counted from the start of the watch.
    std::chrono::milliseconds at;
    // The running total so far, not the bytes of this step.
    std::uint64_t moved;
    bool ok;
  };
  // Traced for the silence case: at 2000 ms the window reaches back to 400 ms, before the 1000
  // bytes came, so it passes. At 2200 ms it reaches back to 600 ms, when all 1000 were already
  // counted, so nothing moved and it fails.
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"nothing at all, the first window", {{0ms, 0, true}, {1599ms, 0, true}, {1600ms, 0, false}}},
      {"enough within the first window", {{500ms, 1000, true}, {1600ms, 1000, true}, {2099ms, 1000, true}}},
      {"enough early, then silence for a window",
       {{500ms, 1000, true}, {1600ms, 1000, true}, {2000ms, 1000, true}, {2200ms, 1000, false}}},
      {"a steady trickle below the rate", {{400ms, 200, true}, {800ms, 400, true}, {1200ms, 600, true},
                                           {1600ms, 800, false}}},
      {"a steady flow at the rate", {{400ms, 250, true}, {800ms, 500, true}, {1200ms, 750, true}, {1600ms, 1000, true},
                                     {2000ms, 1250, true}, {2400ms, 1500, true}, {3200ms, 2000, true}}},
  };
  for (const auto& c : cases) {
    // A new watch for each case, since the samples of one would count in the next.
    platform::limits::StallWatch watch(1600ms, 1000);
    EXPECT_EQ(watch.granularity(), 100ms);
    watch.start(t0, 0);
    for (const Step& step : c.steps) EXPECT_EQ(watch.update(t0 + step.at, step.moved), step.ok) << c.name << " at " << step.at.count();
  }
  platform::limits::StallWatch idle(1600ms, 1000);
  EXPECT_TRUE(idle.update(t0 + 1h, 0)) << "a watch counts only once started";
}

}  // namespace

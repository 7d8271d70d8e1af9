// The portal client against servers that misbehave (short limits): each request fails on its
// limit, in time, with a text that names it, and the same client's next request works.
#include <gtest/gtest.h>

#include <chrono>

#include "portal_test.hpp"
#include "short_limits.hpp"
#include "stalling_server.hpp"

namespace {

using namespace std::chrono_literals;
using citius::CitiusErrorCode;
using Clock = std::chrono::steady_clock;
using fakeportal::FakePortal;

// Initialised before main, so the short limits are requested before a test builds a client; the
// first test stops at once if that failed.
const bool limits_set = testsupport::use_short_limits();

TEST(CitiusClientLimits, EachMisbehavingServerFailsOnItsLimitAndTheNextRequestWorks) {
  ASSERT_TRUE(limits_set);
  auto& portal = FakePortal::instance();
  auto client = portaltest::fresh_client();
  testsupport::StallingServer bad(portal.certificate(), portal.key());
  const std::string stall = "network error: less than 1 KiB transferred in " + testsupport::stall_text() + " (stall limit)";
  const struct {
    const char* name;
    std::string url;
    std::chrono::milliseconds bound;
    std::string message;
  } cases[] = {
      {"TLS handshake never completes", bad.silent_origin() + "/x", testsupport::kShortConnect,
       "network error: connection not established within " + testsupport::connect_text() + " (connect limit)"},
      {"no answer", bad.origin() + "/silent", testsupport::kShortStall, stall},
      {"a trickle", bad.origin() + "/trickle", testsupport::kShortStall, stall},
      {"stops mid-body", bad.origin() + "/half", testsupport::kShortStall, stall},
      {"never ends", bad.origin() + "/endless", testsupport::kShortRequest,
       "network error: request not completed within " + testsupport::request_text() + " (request limit)"},
      {"declares a page too large", bad.origin() + "/huge", 0ms,
       "network error: response body larger than 1 MiB (body size limit)"},
      {"sends a page too large", bad.origin() + "/huge-chunked", 0ms,
       "network error: response body larger than 1 MiB (body size limit)"},
  };
  for (const auto& c : cases) {
    const auto start = Clock::now();
    auto page = client.get_text(c.url);
    const auto took = Clock::now() - start;
    ASSERT_FALSE(page) << c.name;
    EXPECT_EQ(page.error().code, CitiusErrorCode::Network) << c.name;
    EXPECT_EQ(page.error().message, c.message) << c.name;
    EXPECT_GE(took, c.bound) << c.name;
    EXPECT_LT(took, c.bound + testsupport::kLimitMargin) << c.name;

    auto next = client.get_text("/chain/0");
    ASSERT_TRUE(next) << c.name << ": " << next.error().message;
    EXPECT_EQ(next->body, "end of chain") << c.name;
  }
}

TEST(CitiusClientLimits, ADocumentIsNotCappedLikeAPage) {
  auto& portal = FakePortal::instance();
  auto client = portaltest::fresh_client();
  testsupport::StallingServer bad(portal.certificate(), portal.key());
  auto document = client.get_bytes(bad.origin() + "/huge-chunked");
  ASSERT_TRUE(document) << document.error().message;
  // 65 << 20 is 68157440 bytes, 1 MiB above the 64 MiB at which get_text gives up on this same
  // path.
  EXPECT_EQ(document->content.size(), 65u << 20);
}

}  // namespace

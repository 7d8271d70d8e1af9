// The Graph client and the token request against servers that misbehave (short limits): each
// request fails on its limit, in time, with a text that names it, and the next one works.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>

#include "platform/settings.hpp"
#include "fake_microsoft.hpp"
#include "email/graph.hpp"
#include "email/oauth.hpp"
#include "run_task.hpp"
#include "short_limits.hpp"
#include "stalling_server.hpp"

namespace {

using namespace std::chrono_literals;
using namespace email::graph;
using Clock = std::chrono::steady_clock;
using fakems::FakeMicrosoft;

// Initialised at namespace scope, so the call runs before any test body; the first test asserts
// its result.
const bool limits_set = testsupport::use_short_limits();

// Points the Graph and identity origins at `origin` while it lives.
class Origins {
 public:
  explicit Origins(const std::string& origin) {
    // Both variables are set before the one reread, so the settings pick up the two new values
    // together.
    setenv("TAVRINCO_MS_GRAPH_ORIGIN", origin.c_str(), 1);
    setenv("TAVRINCO_MS_IDENTITY_ORIGIN", origin.c_str(), 1);
    platform::reread_settings_for_tests();
  }
  ~Origins() {
    // Goes back to the shared fake's origin, not to the values found at construction, so an inner
    // instance would not restore the origin of an outer one.
    const std::string& fake = FakeMicrosoft::instance().origin();
    setenv("TAVRINCO_MS_GRAPH_ORIGIN", fake.c_str(), 1);
    setenv("TAVRINCO_MS_IDENTITY_ORIGIN", fake.c_str(), 1);
    platform::reread_settings_for_tests();
  }
};

TEST(GraphLimits, EachMisbehavingServerFailsOnItsLimitAndTheNextRequestWorks) {
  ASSERT_TRUE(limits_set);
  auto& ms = FakeMicrosoft::instance();
  ms.set_handler([](const httplib::Request&, httplib::Response& res) { res.set_content(R"({"ok":1})", "application/json"); });
  testsupport::StallingServer bad(ms.certificate(), ms.key());
  const std::string stall = "less than 1 KiB transferred in " + testsupport::stall_text() + " (stall limit)";
  // `bound` is the least time a case must take: the limit that has to run out, or 0 ms for the two
  // size cases, which fail on what arrives and not on a timer.
  const struct {
    const char* name;
    std::string origin, path;
    std::chrono::milliseconds bound;
    std::string limit;
  } cases[] = {
      {"TLS handshake never completes", bad.silent_origin(), "/x", testsupport::kShortConnect,
       "connection not established within " + testsupport::connect_text() + " (connect limit)"},
      {"no answer", bad.origin(), "/silent", testsupport::kShortStall, stall},
      {"a trickle", bad.origin(), "/trickle", testsupport::kShortStall, stall},
      {"stops mid-body", bad.origin(), "/half", testsupport::kShortStall, stall},
      {"never ends", bad.origin(), "/endless", testsupport::kShortRequest,
       "request not completed within " + testsupport::request_text() + " (request limit)"},
      {"declares a body too large", bad.origin(), "/huge", 0ms, "response body larger than 1 MiB (body size limit)"},
      {"sends a body too large", bad.origin(), "/huge-chunked", 0ms,
       "response body larger than 1 MiB (body size limit)"},
  };
  for (const auto& c : cases) {
    // Declared outside the block because both are still checked after `pointed` is gone.
    std::expected<util::Json, std::string> json;
    std::string url;
    const auto start = Clock::now();
    {
      Origins pointed(c.origin);
      // Built while `pointed` lives, since graph_base() follows the origin setting; the expected
      // error text repeats this exact url.
      url = graph_base() + c.path;
      json = testsupport::run_task(graph_get("t", url));
    }
    const auto took = Clock::now() - start;
    ASSERT_FALSE(json) << c.name;
    EXPECT_EQ(json.error(), "error sending request for url (" + url + "): " + c.limit) << c.name;
    // An earlier failure would mean that something other than the named limit ended the request;
    // the upper check shows that the request did not hang on past it.
    EXPECT_GE(took, c.bound) << c.name;
    EXPECT_LT(took, c.bound + testsupport::kLimitMargin) << c.name;

    // The origins are back at the fake here, so this shows that the failed request left the client
    // usable.
    auto next = testsupport::run_task(graph_get("t", graph_base() + "/me"));
    ASSERT_TRUE(next) << c.name << ": " << next.error();
    EXPECT_EQ(*next, util::Json({{"ok", 1}})) << c.name;
  }
}

TEST(GraphLimits, TokenRequestsAreHeldToTheLimitsToo) {
  auto& ms = FakeMicrosoft::instance();
  testsupport::StallingServer bad(ms.certificate(), ms.key());
  Origins pointed(bad.silent_origin());
  const auto start = Clock::now();
  // The silent origin never completes the TLS handshake, so the connect limit has to end this
  // request, as in the first case of the table above.
  auto token = token_request("grant_type=refresh_token");
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error(), "error sending request for url (" + token_endpoint() +
                               "): connection not established within " + testsupport::connect_text() + " (connect limit)");
  EXPECT_LT(Clock::now() - start, testsupport::kShortConnect + testsupport::kLimitMargin);
}

TEST(GraphLimits, AMessagesRawBytesAreNotCappedLikeJson) {
  auto& ms = FakeMicrosoft::instance();
  testsupport::StallingServer bad(ms.certificate(), ms.key());
  Origins pointed(bad.origin());
  auto raw = testsupport::run_task(graph_bytes("t", graph_base() + "/me/messages/m/huge-chunked", false));
  ASSERT_TRUE(raw) << raw.error();
  // 65 << 20 is 68,157,440 bytes, 65 times the 1 MiB at which graph_get gives up on the same kind
  // of reply.
  EXPECT_EQ(raw->size(), 65u << 20);
}

}  // namespace

// The short limits under which the request-limit tests run, short enough for quick tests and
// long enough for a loaded machine. The limits are read once, at the first request of a test
// program, so a program of its own sets them from a namespace-scope initializer:
//   const bool limits_set = testsupport::use_short_limits();
#pragma once

#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/limits.hpp"
#include "slowdown.hpp"

namespace testsupport {

// Longer under the sanitizers, whose set-up requests at full speed take a few times as long.
inline constexpr std::chrono::milliseconds kShortConnect{1000 * kSlowdown}, kShortStall{1000 * kSlowdown},
    kShortRequest{3000 * kSlowdown};
// The largest page or JSON response kept in memory: small, so that a test of the body limit
// moves 1 MiB, not 64, before the limit ends it.
inline constexpr std::uint64_t kShortBody = 1u << 20;
// How late past its bound a limit may end a request in these tests.
inline constexpr std::chrono::milliseconds kLimitMargin{1000 * kSlowdown};

// Adds the connect, stall, request and body limits above to TAVRINCO_TEST_LIMITS_MS.
inline bool use_short_limits() {
  const char* before = getenv("TAVRINCO_TEST_LIMITS_MS");
  std::string text = before != nullptr && *before != '\0' ? std::string(before) + "," : std::string();
  text += "connect=" + std::to_string(kShortConnect.count()) + ",stall=" + std::to_string(kShortStall.count()) +
          ",request=" + std::to_string(kShortRequest.count()) + ",body=" + std::to_string(kShortBody);
  return setenv("TAVRINCO_TEST_LIMITS_MS", text.c_str(), 1) == 0;
}

// The limits as the errors name them: "1 s".
inline std::string connect_text() { return platform::limits::duration_text(kShortConnect); }
inline std::string stall_text() { return platform::limits::duration_text(kShortStall); }
inline std::string request_text() { return platform::limits::duration_text(kShortRequest); }

}  // namespace testsupport

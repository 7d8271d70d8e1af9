// Time and size limits on every wait for a peer: HTTP requests, IMAP commands, the browser's
// sign-in redirect, the hand-over to a running instance and the package tool that installs an
// update. One place holds them all.
//
// Tests shorten them through the environment variable TAVRINCO_TEST_LIMITS_MS, a comma list of
// name=milliseconds (connect, stall, request, sign_in, hand_over, install), for example
// "connect=300,stall=500", and body=bytes for the size of a page or JSON response kept in
// memory; it is read once, the first time the limits are asked for. Unset in normal use.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::limits {

inline constexpr std::string_view kTestLimitsVariable = "TAVRINCO_TEST_LIMITS_MS";

struct Limits {
  // Connecting and the TLS handshake.
  std::chrono::milliseconds connect{std::chrono::seconds(30)};
  // A transfer fails when less than stall_bytes arrive within any stall window.
  std::chrono::milliseconds stall{std::chrono::seconds(60)};
  std::size_t stall_bytes = 1024;
  // A page or JSON response larger than this fails instead of being read whole.
  std::uint64_t body_bytes = std::uint64_t{64} << 20;
  // A document larger than this (a portal PDF) is not stored.
  std::uint64_t document_bytes = std::uint64_t{1} << 30;
  // One whole request (downloads included), or one IMAP command.
  std::chrono::milliseconds request{std::chrono::minutes(10)};
  // The browser's redirect back to the loopback listener after a sign-in.
  std::chrono::milliseconds sign_in{std::chrono::minutes(10)};
  // Handing a second launch's arguments to the running instance.
  std::chrono::milliseconds hand_over{std::chrono::seconds(5)};
  // The system's package tool installing an update, its privilege prompt included.
  std::chrono::milliseconds install{std::chrono::minutes(15)};
};

// Applies a TAVRINCO_TEST_LIMITS_MS text to the defaults; nullopt when the text is malformed
// (an unknown name, a value that is not a positive whole number).
std::optional<Limits> parse_overrides(std::string_view text, Limits base = {});

// The forms in which an error text names a limit. Times: "300 ms", "30 s", "60 s", "10 min"
// (whole seconds, or whole minutes from 2 minutes on); sizes: "1 KiB", "64 MiB", "1000 bytes"
// (the largest whole binary unit).
std::string duration_text(std::chrono::milliseconds time);
std::string size_text(std::uint64_t bytes);

// The limits in force: the defaults, shortened by the test variable when it is set and well
// formed (a malformed value is ignored).
const Limits& current();

// Watches one transfer (an HTTP request, an IMAP command) for stalls: false from update()
// once less than `least` bytes moved in the last `window` (measured from start()). Samples are
// kept at a granularity of a sixteenth of the window, so a stall is seen at most that much late.
class StallWatch {
 public:
  using Clock = std::chrono::steady_clock;
  StallWatch(std::chrono::milliseconds window, std::uint64_t least);
  // `moved`: the count so far, from which the first window counts.
  void start(Clock::time_point now, std::uint64_t moved);
  bool started() const { return started_; }
  // `moved`: every byte moved since the transfer began.
  bool update(Clock::time_point now, std::uint64_t moved);
  std::chrono::milliseconds granularity() const { return granularity_; }

 private:
  std::chrono::milliseconds window_, granularity_;
  std::uint64_t least_;
  bool started_ = false;
  Clock::time_point start_;
  std::vector<std::pair<Clock::time_point, std::uint64_t>> samples_;  // oldest first
};

}  // namespace platform::limits

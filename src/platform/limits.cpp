/*
 * Parses limit overrides, words limits for error texts and detects stalled transfers. A StallWatch
 * reports no stall until start() has run; after that, update() compares the caller's running byte
 * count with the one sampled about a window earlier. The caller supplies the times, and neither
 * they nor the count may go backwards.
 */
#include "platform/limits.hpp"

#include "platform/settings.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>

namespace platform::limits {

// `base` is a copy, so a bad item late in the list discards the earlier overrides too. A repeated
// name keeps its last value, a trailing comma is accepted, and an empty text returns `base`
// unchanged.
std::optional<Limits> parse_overrides(std::string_view text, Limits base) {
  while (!text.empty()) {
    auto comma = text.find(',');
    auto item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    auto equals = item.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    auto name = item.substr(0, equals);
    auto digits = item.substr(equals + 1);
    long long millis = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), millis);
    if (error != std::errc{} || end != digits.data() + digits.size() || millis <= 0) return std::nullopt;
    std::chrono::milliseconds value(millis);
    if (name == "body") base.body_bytes = std::uint64_t(millis);  // a size in bytes, not a time
    else if (name == "connect") base.connect = value;
    else if (name == "stall") base.stall = value;
    else if (name == "request") base.request = value;
    else if (name == "sign_in") base.sign_in = value;
    else if (name == "hand_over") base.hand_over = value;
    else if (name == "install") base.install = value;
    else return std::nullopt;
  }
  return base;
}

std::string duration_text(std::chrono::milliseconds time) {
  const auto ms = time.count();
  // 90000 gives "90 s" because minutes start at 120000, and 1500 stays "1500 ms".
  if (ms >= 120000 && ms % 60000 == 0) return std::to_string(ms / 60000) + " min";
  if (ms != 0 && ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

// The largest unit is tried first; 1536 divides by none and stays "1536 bytes", and 0 gives "0
// bytes".
std::string size_text(std::uint64_t bytes) {
  if (bytes != 0 && bytes % (1u << 30) == 0) return std::to_string(bytes >> 30) + " GiB";
  if (bytes != 0 && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes != 0 && bytes % (1u << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

const Limits& current() { return settings().limits; }

StallWatch::StallWatch(std::chrono::milliseconds window, std::uint64_t least)
    : window_(window), granularity_(std::max<std::chrono::milliseconds>(window / 16, std::chrono::milliseconds(1))),
      least_(least) {}

void StallWatch::start(Clock::time_point now, std::uint64_t moved) {
  started_ = true;
  start_ = now;
  // The first sample marks where the first window begins.
  samples_.assign(1, {now, moved});
}

bool StallWatch::update(Clock::time_point now, std::uint64_t moved) {
  if (!started_) return true;
  if (now - samples_.back().first >= granularity_) samples_.emplace_back(now, moved);
  if (now - start_ < window_) return true;
  // The count at the window's beginning: the newest sample taken no later than then.
  const auto begins = now - window_;
  // With a 1600 ms window sampled every 100 ms, an update 2050 ms after the start has `begins` at
  // 450: the sample at 400 becomes the front and older ones go.
  auto newer = std::find_if(samples_.begin(), samples_.end(), [&](const auto& s) { return s.first > begins; });
  if (newer != samples_.begin()) samples_.erase(samples_.begin(), std::prev(newer));
  return moved - samples_.front().second >= least_;
}

}  // namespace platform::limits

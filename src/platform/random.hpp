// Random values from the operating system's source (getrandom(2)).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace platform::random {

// `count` random bytes; the error is the operating system's ("text (os error N)").
std::expected<std::vector<std::uint8_t>, std::string> bytes(std::size_t count);

// A random version-4 UUID in its lower-case hyphenated form.
std::expected<std::string, std::string> uuid_v4();

// `length` characters drawn uniformly from `alphabet` (at most 256 characters, not empty).
std::expected<std::string, std::string> text(std::size_t length, std::string_view alphabet);

}  // namespace platform::random

// Reading UTF-8 text one code point at a time, and Unicode white space.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace util::utf8 {

// The code point at `pos` and its byte length. Where no well-formed sequence starts (overlong
// forms, surrogates and values beyond U+10FFFF included), U+FFFD stands for the maximal
// invalid subpart: the longest run of bytes that could begin a well-formed sequence, at least
// one byte (WHATWG's decoder rule: E2 82 78 reads as U+FFFD of length 2, then "x").
std::pair<std::uint32_t, std::size_t> decode_at(std::string_view text, std::size_t pos);

// Whether the bytes are well-formed UTF-8 (NUL bytes included).
bool is_valid(std::string_view bytes);

// Whether the bytes hold at least one well-formed UTF-8 sequence of two bytes or more.
bool has_multibyte(std::string_view bytes);

// The bytes as well-formed UTF-8, each maximal invalid subpart replaced by one U+FFFD.
std::string repair(std::string_view bytes);

// The Unicode White_Space property.
constexpr bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// The text without leading and trailing Unicode white space; malformed bytes are never white.
std::string_view trim(std::string_view text);

}  // namespace util::utf8

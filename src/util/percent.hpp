// Percent coding of URL parts and application/x-www-form-urlencoded bodies.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace util::percent {

// The value of one hexadecimal digit, or -1.
constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Every byte except ASCII letters, digits and the characters of `keep` as "%XX" (upper-case
// digits).
std::string encode(std::string_view text, std::string_view keep);

// A URI component: every byte except the unreserved letters, digits and "-._~" encoded.
inline std::string encode_component(std::string_view text) { return encode(text, "-._~"); }

// Each "%XX" with two hexadecimal digits as its byte; every other character, a "%" without two
// digits after it included, as it stands. The result is bytes, not necessarily UTF-8.
std::string decode(std::string_view text);

using FormFields = std::vector<std::pair<std::string, std::string>>;

// The fields as an application/x-www-form-urlencoded body, in the given order: letters,
// digits and "*-._" as they are, a blank as "+", every other byte "%XX" ("a=1&b=x+y").
std::string form_encode(const FormFields& fields);

}  // namespace util::percent

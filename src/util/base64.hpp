// Standard Base64 (RFC 4648): alphabet with "+" and "/", padded with "=", on one line.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace util::base64 {

std::string encode(std::span<const std::uint8_t> bytes);
std::string encode(std::string_view bytes);

}  // namespace util::base64

// Standard Base64 (RFC 4648): alphabet with "+" and "/", padded with "=", on one line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace util::base64 {

std::string encode(std::span<const std::uint8_t> bytes);
std::string encode(std::string_view bytes);

// The length of the encoding of `size` bytes.
constexpr std::size_t encoded_size(std::size_t size) { return (size + 2) / 3 * 4; }

// Appends the encoding of `bytes` to `out`. A text encoded in pieces is the encoding of the
// whole when every piece but the last holds a multiple of three bytes.
void encode_append(std::span<const std::uint8_t> bytes, std::string& out);

// Decodes Base64 as mail carries it: bytes outside the alphabet (line breaks, blanks) are
// passed over, "=" ends a group, and a last group without its padding still gives every
// byte its characters carry (two characters one byte, three two). A lone character left
// over carries no whole byte and gives none. Never fails.
std::vector<std::uint8_t> decode_lenient(std::string_view text);

}  // namespace util::base64

#include "util/base64.hpp"

#include <array>

namespace util::base64 {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void append_encoded(const unsigned char* data, std::size_t size, std::string& out) {
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const std::uint32_t n = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    out.push_back(alphabet[(n >> 6) & 63]);
    out.push_back(alphabet[n & 63]);
  }
  const std::size_t rest = size - i;
  if (rest == 1) {
    const std::uint32_t n = std::uint32_t{data[i]} << 16;
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    out.append("==");
  } else if (rest == 2) {
    const std::uint32_t n = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    out.push_back(alphabet[(n >> 6) & 63]);
    out.push_back('=');
  }
}

std::string encode_bytes(const unsigned char* data, std::size_t size) {
  std::string out;
  out.reserve(encoded_size(size));
  append_encoded(data, size, out);
  return out;
}

// The value of each byte in the alphabet; kSkip for every other byte, kEnd for "=".
constexpr std::uint8_t kSkip = 0xFF, kEnd = 0xFE;
constexpr auto kValues = [] {
  std::array<std::uint8_t, 256> values{};
  values.fill(kSkip);
  for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  values['='] = kEnd;
  return values;
}();

}  // namespace

std::vector<std::uint8_t> decode_lenient(std::string_view text) {
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t n = 0;
  std::uint32_t bits = 0;
  int held = 0;  // characters of the current group
  auto flush = [&] {
    // Two characters carry 12 bits (one byte), three carry 18 (two bytes).
    if (held >= 2) out[n++] = static_cast<std::uint8_t>(bits >> (6 * held - 8));
    if (held == 3) out[n++] = static_cast<std::uint8_t>(bits >> 2);
    bits = 0;
    held = 0;
  };
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  while (p != end) {
    // Whole groups of four alphabet characters, as nearly all of a body is, four at a time.
    if (held == 0 && end - p >= 4) {
      const std::uint32_t a = kValues[p[0]], b = kValues[p[1]], c = kValues[p[2]], d = kValues[p[3]];
      if ((a | b | c | d) < 64) {
        const std::uint32_t group = (a << 18) | (b << 12) | (c << 6) | d;
        out[n++] = static_cast<std::uint8_t>(group >> 16);
        out[n++] = static_cast<std::uint8_t>(group >> 8);
        out[n++] = static_cast<std::uint8_t>(group);
        p += 4;
        continue;
      }
    }
    const std::uint8_t v = kValues[*p++];
    if (v == kSkip) continue;
    if (v == kEnd) {
      flush();
      continue;
    }
    bits = (bits << 6) | v;
    if (++held == 4) {
      out[n++] = static_cast<std::uint8_t>(bits >> 16);
      out[n++] = static_cast<std::uint8_t>(bits >> 8);
      out[n++] = static_cast<std::uint8_t>(bits);
      bits = 0;
      held = 0;
    }
  }
  flush();
  out.resize(n);
  return out;
}

void encode_append(std::span<const std::uint8_t> bytes, std::string& out) {
  append_encoded(bytes.data(), bytes.size(), out);
}

std::string encode(std::span<const std::uint8_t> bytes) { return encode_bytes(bytes.data(), bytes.size()); }

std::string encode(std::string_view bytes) {
  return encode_bytes(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

}  // namespace util::base64

#include "util/utf8.hpp"

#include <cstring>

namespace util::utf8 {

// `pos` must be below text.size(); the first byte is read without a check.
std::pair<std::uint32_t, std::size_t> decode_at(std::string_view text, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = 0;
  std::uint32_t cp = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F;
    // The narrowed second byte rules out overlong forms after E0 and F0, surrogates after ED, and
    // values past U+10FFFF after F4.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0xFFFD, 1};
  }
  for (std::size_t i = 1; i < len; ++i) {
    if (pos + i >= text.size()) return {0xFFFD, i};
    const auto b = static_cast<unsigned char>(text[pos + i]);
    if (b < lo || b > hi) return {0xFFFD, i};
    // Only the second byte has a special range; later ones take any continuation byte.
    lo = 0x80, hi = 0xBF;
    // Each step adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, len};
}

namespace {

// The end of the run of ASCII bytes that begins at `pos`, eight bytes at a time.
std::size_t ascii_run_end(std::string_view text, std::size_t pos) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080u;
  while (pos + 8 <= text.size()) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + pos, 8);
    if ((word & kHighBits) != 0) break;
    pos += 8;
  }
  while (pos < text.size() && static_cast<unsigned char>(text[pos]) < 0x80) ++pos;
  return pos;
}

// Whether the sequence at `pos` of length `len` decoded as U+FFFD stands for bytes lost (and
// is not a well-formed U+FFFD).
bool is_invalid(std::string_view text, std::size_t pos, std::uint32_t cp, std::size_t len) {
  return cp == 0xFFFD && text.substr(pos, len) != "\xEF\xBF\xBD";
}

}  // namespace

bool is_valid(std::string_view bytes) {
  for (std::size_t pos = ascii_run_end(bytes, 0); pos < bytes.size(); pos = ascii_run_end(bytes, pos)) {
    const auto [cp, len] = decode_at(bytes, pos);
    if (is_invalid(bytes, pos, cp, len)) return false;
    pos += len;
  }
  return true;
}

bool has_multibyte(std::string_view bytes) {
  for (std::size_t pos = ascii_run_end(bytes, 0); pos < bytes.size(); pos = ascii_run_end(bytes, pos)) {
    const auto [cp, len] = decode_at(bytes, pos);
    if (!is_invalid(bytes, pos, cp, len)) return true;
    pos += len;
  }
  return false;
}

std::string repair(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    // ASCII runs are copied whole.
    const std::size_t run = ascii_run_end(bytes, pos);
    out.append(bytes.substr(pos, run - pos));
    if ((pos = run) == bytes.size()) break;
    const auto [cp, len] = decode_at(bytes, pos);
    // A well-formed U+FFFD is written back as itself.
    if (cp == 0xFFFD) out += "\xEF\xBF\xBD";
    else out += bytes.substr(pos, len);
    pos += len;
  }
  return out;
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto [cp, len] = decode_at(text, begin);
    if (!is_white_space(cp)) break;
    begin += len;
  }
  // A text that ends in an ASCII byte (most do) is trimmed from its end: the decoder never
  // takes an ASCII byte into another character, so each is a character of its own.
  for (std::size_t end = text.size(); end > begin;) {
    const auto last = static_cast<unsigned char>(text[end - 1]);
    if (last >= 0x80) break;
    if (!is_white_space(last)) return text.substr(begin, end - begin);
    --end;
  }
  std::size_t end = begin;
  for (std::size_t pos = begin; pos < text.size();) {
    const auto [cp, len] = decode_at(text, pos);
    pos += len;
    if (!is_white_space(cp)) end = pos;
  }
  return text.substr(begin, end - begin);
}

}  // namespace util::utf8

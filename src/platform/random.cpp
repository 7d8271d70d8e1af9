/*
 * Draws bytes from the kernel and shapes them into UUIDs or text. uuid_v4 and text both get their
 * randomness from bytes and pass its error on unchanged; nothing is kept between calls.
 */
#include "platform/random.hpp"

#include <sys/random.h>

#include <cerrno>

#include <fmt/format.h>

#include "util/os_error.hpp"

namespace platform::random {

std::expected<std::vector<std::uint8_t>, std::string> bytes(std::size_t count) {
  std::vector<std::uint8_t> out(count);
  std::size_t filled = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
  // resumes at filled. A count of 0 makes no system call.
  while (filled < count) {
    const ssize_t got = ::getrandom(out.data() + filled, count - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(util::os_error_text(errno));
    }
    filled += static_cast<std::size_t>(got);
  }
  return out;
}

std::expected<std::string, std::string> uuid_v4() {
  auto got = bytes(16);
  if (!got) return std::unexpected(got.error());
  auto& b = *got;
  // Sets the version nibble to 4 and the two variant bits to binary 10: bytes of 0xFF become 0x4F
  // here and 0xBF below.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

std::expected<std::string, std::string> text(std::size_t length, std::string_view alphabet) {
  // One byte picks one character, so a longer alphabet could not be fully reached, and an empty
  // one would divide by zero below.
  if (alphabet.empty() || alphabet.size() > 256) return std::unexpected(std::string("the alphabet takes 1 to 256 characters"));
  // Bytes at or above the largest multiple of the alphabet's size are drawn again, so that
  // every character is equally likely.
  const std::size_t limit = 256 - 256 % alphabet.size();
  std::string out;
  out.reserve(length);
  // Each round asks only for what is still missing. With 62 characters the limit is 248: byte 247
  // picks index 61, while 248 to 255 are dropped and made up for in another round.
  while (out.size() < length) {
    auto got = bytes(length - out.size());
    if (!got) return std::unexpected(got.error());
    for (std::uint8_t b : *got)
      if (b < limit) out += alphabet[b % alphabet.size()];
  }
  return out;
}

}  // namespace platform::random

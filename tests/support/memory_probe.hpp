// The memory of this process as the kernel counts it, for tests and benchmarks that bound a
// phase's peak; and large messages made at run time (never committed).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "util/base64.hpp"

namespace testsupport {

inline constexpr std::size_t kMiB = std::size_t{1} << 20;

// A line of /proc/self/status ("VmRSS", "VmHWM"), in bytes.
inline std::size_t status_bytes(std::string_view field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::stoull(line.substr(field.size() + 1)) * 1024;
  return 0;
}
inline std::size_t resident() { return status_bytes("VmRSS"); }
inline std::size_t peak_resident() { return status_bytes("VmHWM"); }

// Starts a new phase: the peak becomes the current size. False where the kernel refuses it.
inline bool reset_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return clear.good() && peak_resident() <= resident() + kMiB;
}

// Free memory the allocator keeps: `mib` MiB allocated in blocks of 8 KiB and touched, then
// freed but for one block in 16, which pins the holes between them in place (no trim of the
// heap's top reaches them). What a long run of small allocations among longer-lived ones
// leaves behind, made at once. The pins go with the object.
class FreeHoles {
 public:
  explicit FreeHoles(std::size_t mib) {
    constexpr std::size_t kBlock = 8 << 10;
    std::vector<char*> blocks(mib * kMiB / kBlock);
    for (auto& b : blocks) {
      b = new char[kBlock];
      std::fill_n(b, kBlock, char(1));
    }
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      if (i % 16 == 15) pins_.push_back(blocks[i]);
      else delete[] blocks[i];
    }
  }
  ~FreeHoles() {
    for (char* pin : pins_) delete[] pin;
  }
  FreeHoles(const FreeHoles&) = delete;
  FreeHoles& operator=(const FreeHoles&) = delete;

 private:
  std::vector<char*> pins_;
};

// The attachment of a message of about `size` bytes: 57 bytes per 76 characters and CRLF.
constexpr std::size_t attachment_of(std::size_t size) { return size / 78 * 57; }

// A message of about `size` bytes: a line of text and a base64 PDF attachment of
// attachment_of(size) pseudo-random bytes, drawn from `seed`.
inline std::string large_message(const std::string& message_id, std::size_t size, std::uint32_t seed) {
  std::vector<std::uint8_t> content(attachment_of(size));
  for (auto& b : content) b = static_cast<std::uint8_t>((seed = seed * 1103515245u + 12345u) >> 24);
  const std::string encoded = util::base64::encode(content);
  std::string out =
      "From: ana@example.pt\r\nTo: lawyer@example.pt\r\nSubject: scan " + message_id +
      "\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\nMessage-ID: <" + message_id +
      ">\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n\r\nSegue a digitaliza\xC3\xA7\xC3\xA3o.\r\n--b\r\n"
      "Content-Type: application/pdf\r\nContent-Disposition: attachment; filename=\"scan.pdf\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\n";
  out.reserve(out.size() + encoded.size() + encoded.size() / 38 + 16);
  for (std::size_t i = 0; i < encoded.size(); i += 76) out.append(encoded, i, 76).append("\r\n");
  return out + "--b--\r\n";
}

}  // namespace testsupport

// Loopback servers that misbehave the way real ones do, for the request limits. One HTTPS
// server (with a certificate that the caller's client trusts) whose paths, by their last
// segment, answer:
//   /silent   reads the request and never answers;
//   /trickle  200, then one byte every 100 ms, never ending;
//   /endless  200, then 4 KiB every 20 ms, never ending (too fast for any stall);
//   /half     200 with a length of 10000 bytes, 5000 of them, then silence;
//   /huge     200 with a length over 64 MiB, then silence;
//   /huge-chunked  200 without a length, 65 MiB in chunks of 1 MiB;
//   anything else 200 "ok".
// Beside it, a plain TCP listener that accepts connections and never sends a byte, so a TLS
// handshake with it never completes. Whatever is held is let go when the server goes.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace testsupport {

class StallingServer {
 public:
  StallingServer(const std::filesystem::path& cert, const std::filesystem::path& key);
  ~StallingServer();
  StallingServer(const StallingServer&) = delete;
  StallingServer& operator=(const StallingServer&) = delete;

  // "https://127.0.0.1:<port>"
  const std::string& origin() const;
  // "https://127.0.0.1:<port>" of the listener that never answers.
  const std::string& silent_origin() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport

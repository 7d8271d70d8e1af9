// A TCP proxy on loopback in front of a test server, whose answers can be held back: while it
// holds, what the server sends stays with the proxy, so a client waits for its answer for as
// long as a test needs (a slow server, made deterministic).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class DelayProxy {
 public:
  // Listens on a free loopback port and forwards each connection to 127.0.0.1:target_port.
  explicit DelayProxy(std::uint16_t target_port);
  // Closes every connection and waits for the proxy's threads.
  ~DelayProxy();
  DelayProxy(const DelayProxy&) = delete;
  DelayProxy& operator=(const DelayProxy&) = delete;

  // "localhost:<port>"
  std::string host() const;

  // From now on the server's bytes are kept back, until release().
  void hold();
  // Sends on what was kept back, and everything after it at once.
  void release();
  // Waits at most `limit` until the proxy keeps some bytes back: a client is then waiting.
  bool wait_until_holding(std::chrono::milliseconds limit);

 private:
  void accept_loop();
  void pump(int client, int server);

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::uint16_t target_port_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool holding_ = false;
  bool kept_ = false;  // bytes are kept back right now
  bool stopping_ = false;
  std::thread acceptor_;
  std::vector<std::thread> pumps_;
};

}  // namespace testsupport

// A loopback TCP relay for tests of slow servers: it forwards each connection to a server on
// another loopback port, the client's bytes unchanged, the server's bytes as the test says:
// all of them, up to a budget and then none (a server that stops answering, or one that never
// finishes the TLS handshake, or a slow one held back for as long as a test needs), or a few
// at a time (a server that trickles). TLS passes through it end to end.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class StallProxy {
 public:
  // Listens on a free loopback port; every connection goes on to `upstream_port`.
  explicit StallProxy(std::uint16_t upstream_port);
  // Closes every connection and waits for the relay threads.
  ~StallProxy();
  StallProxy(const StallProxy&) = delete;
  StallProxy& operator=(const StallProxy&) = delete;

  std::uint16_t port() const { return port_; }
  // "localhost:<port>", for a client that checks the server's name.
  std::string host() const;

  // The settings apply at once to the connections open and to later ones; each one starts
  // wait_until_holding() afresh.
  // Every byte of the server is forwarded as it comes.
  void pass();
  // `bytes` more of the server's bytes are forwarded (across all connections), then none.
  void stall_after(std::size_t bytes);
  // At most `chunk` bytes of the server per `interval`, per connection.
  void trickle(std::size_t chunk, std::chrono::milliseconds interval);
  // Waits at most `limit` until the server has bytes that the proxy keeps back: a client is
  // then waiting for them.
  bool wait_until_holding(std::chrono::milliseconds limit);

 private:
  struct Setting {
    enum class Kind { pass, budget, trickle } kind = Kind::pass;
    std::size_t bytes = 0;  // the budget left, or the trickle's chunk
    std::chrono::milliseconds interval{0};
  };
  void set(const Setting& setting);
  void accept_loop();
  void relay(int client);
  // How many of the server's bytes may be forwarded now; `next` is the connection's next
  // trickle time, `version` is set to the setting's version.
  std::size_t allowance(std::chrono::steady_clock::time_point& next, std::uint64_t& version);
  void spent(std::size_t bytes);
  // Bytes were kept back under the setting of `version`.
  void note_held(std::uint64_t version);

  std::uint16_t upstream_;
  std::uint16_t port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  Setting setting_;
  std::uint64_t version_ = 0;  // counts the settings made
  bool held_ = false;          // the server had bytes that were kept back under this setting
  std::condition_variable held_changed_;
  std::vector<std::thread> relays_;  // guarded by mutex_
  std::thread acceptor_;
};

}  // namespace testsupport

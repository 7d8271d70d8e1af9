// A loopback TCP relay that gives each connection a fault of its own: it forwards each
// connection to a server on another loopback port, the client's bytes unchanged, the server's
// as the connection's fault says. The fault is chosen when the connection is accepted, by a
// function of the test (drawn from a seed, say). TLS passes through it end to end, so the
// faults are those of the network: a reset, a peer that stops sending, one that trickles, one
// that is slow to start.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace testsupport {

struct Fault {
  enum class Kind {
    pass,     // every byte as it comes
    reset,    // `after` bytes of the server, then the connection is reset (an RST to the client)
    stall,    // `after` bytes of the server, then none, the connection left open
    trickle,  // `chunk` bytes of the server per `interval`
    delay,    // nothing of the server for `interval`, then every byte
  };
  Kind kind = Kind::pass;
  std::size_t after = 0;
  std::size_t chunk = 0;
  std::chrono::milliseconds interval{0};
};

std::string_view kind_name(Fault::Kind kind);

class FaultRelay {
 public:
  // Chooses the fault of one new connection; called on the relay's accepting thread, one
  // connection at a time, in the order they come.
  using Plan = std::function<Fault()>;

  // Listens on a free loopback port; every connection goes on to `upstream_port`.
  FaultRelay(std::uint16_t upstream_port, Plan plan);
  // Closes every connection and waits for their threads.
  ~FaultRelay();
  FaultRelay(const FaultRelay&) = delete;
  FaultRelay& operator=(const FaultRelay&) = delete;

  std::uint16_t port() const { return port_; }
  // "localhost:<port>", for a client that checks the server's name.
  std::string host() const;
  // Every connection open now passes every byte from now on, whatever its fault: a connection
  // kept open by its client outlives the faults of its time.
  void heal_all() { ++epoch_; }
  // The connections accepted so far.
  std::uint64_t accepted() const { return accepted_; }

 private:
  void accept_loop();
  void relay(int client, Fault fault, std::uint64_t epoch);

  std::uint16_t upstream_;
  std::uint16_t port_ = 0;
  int listener_ = -1;
  Plan plan_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> accepted_{0};
  std::atomic<std::uint64_t> epoch_{0};  // counts heal_all()
  std::mutex mutex_;
  std::condition_variable ended_;
  std::size_t running_ = 0;  // relay threads not yet ended; guarded by mutex_
  std::thread acceptor_;
};

}  // namespace testsupport

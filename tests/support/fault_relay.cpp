#include "fault_relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "sockets.hpp"

namespace testsupport {

namespace {

using sockets::send_all;

using Clock = std::chrono::steady_clock;
// How often a relay looks at the stop flag and its fault's clock.
constexpr int kTickMs = 10;
// A stalled connection is let go after this long, should its client never give up.
constexpr auto kLongestHold = std::chrono::seconds(60);

// Closes with an RST rather than a FIN: the peer's next read fails with "connection reset".
void reset(int fd) {
  linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd);
}

}  // namespace

std::string_view kind_name(Fault::Kind kind) {
  switch (kind) {
    case Fault::Kind::pass: return "pass";
    case Fault::Kind::reset: return "reset";
    case Fault::Kind::stall: return "stall";
    case Fault::Kind::trickle: return "trickle";
    case Fault::Kind::delay: return "delay";
  }
  return "?";
}

FaultRelay::FaultRelay(std::uint16_t upstream_port, Plan plan) : upstream_(upstream_port), plan_(std::move(plan)) {
  listener_ = sockets::listen_on_loopback(port_, 64, "fault relay cannot listen");
  acceptor_ = std::thread([this] { accept_loop(); });
}

FaultRelay::~FaultRelay() {
  stopping_ = true;
  acceptor_.join();
  std::unique_lock lock(mutex_);
  ended_.wait(lock, [this] { return running_ == 0; });
  ::close(listener_);
}

std::string FaultRelay::host() const { return "localhost:" + std::to_string(port_); }

void FaultRelay::accept_loop() {
  while (!stopping_) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, kTickMs) <= 0) continue;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    ++accepted_;
    const Fault fault = plan_ ? plan_() : Fault{};
    const std::uint64_t epoch = epoch_;
    {
      std::lock_guard lock(mutex_);
      ++running_;
    }
    // Thousands of connections come and go in a soak: each thread ends on its own, and the
    // destructor waits for the count to reach zero.
    std::thread([this, client, fault, epoch] {
      relay(client, fault, epoch);
      std::lock_guard lock(mutex_);
      --running_;
      ended_.notify_all();
    }).detach();
  }
}

void FaultRelay::relay(int client, Fault fault, std::uint64_t epoch) {
  const int server = sockets::connect_to_loopback(upstream_);
  if (server < 0) {
    ::close(client);
    return;
  }
  // Each piece goes on at once: with Nagle's algorithm, a small piece that follows another
  // would wait for the peer's delayed ACK.
  const int on = 1;
  for (int fd : {client, server}) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  char buffer[16384];
  const auto start = Clock::now();
  Clock::time_point next_chunk = start;
  std::size_t forwarded = 0;
  bool open = true, was_reset = false;
  while (open && !stopping_ && Clock::now() - start < kLongestHold) {
    if (epoch != epoch_) fault = Fault{};
    // How many of the server's bytes may go to the client now.
    std::size_t allowed = sizeof buffer;
    switch (fault.kind) {
      case Fault::Kind::pass: break;
      case Fault::Kind::reset:
      case Fault::Kind::stall: allowed = std::min(allowed, fault.after - std::min(fault.after, forwarded)); break;
      case Fault::Kind::trickle: allowed = Clock::now() < next_chunk ? 0 : std::min(allowed, fault.chunk); break;
      case Fault::Kind::delay: allowed = Clock::now() - start < fault.interval ? 0 : allowed; break;
    }
    if (allowed == 0 && fault.kind == Fault::Kind::reset) {
      was_reset = true;
      break;
    }
    pollfd p[2] = {{client, POLLIN, 0}, {server, short(allowed > 0 ? POLLIN : 0), 0}};
    if (::poll(p, 2, kTickMs) <= 0) continue;
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      open = n > 0 && send_all(server, buffer, std::size_t(n));
    }
    if (!open || allowed == 0 || !(p[1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    const ssize_t n = ::recv(server, buffer, allowed, 0);
    open = n > 0 && send_all(client, buffer, std::size_t(n));
    if (n > 0) {
      forwarded += std::size_t(n);
      if (fault.kind == Fault::Kind::trickle) next_chunk = Clock::now() + fault.interval;
    }
  }
  ::close(server);
  was_reset ? reset(client) : (void)::close(client);
}

}  // namespace testsupport

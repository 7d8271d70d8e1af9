/*
 * Relays loopback TCP connections to one upstream port and holds back the server's bytes as the
 * current setting says. One thread accepts and starts a relay thread per connection; the relays
 * share the setting under the mutex and ask it before they read from the server. A version number
 * ties each report of held bytes to the setting it was seen under.
 */
#include "stall_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "sockets.hpp"
#include <thread>

namespace testsupport {

namespace {

using sockets::send_all;

using Clock = std::chrono::steady_clock;
// How often a relay looks at the stop flag and its setting.
constexpr int kTickMs = 10;

}  // namespace

StallProxy::StallProxy(std::uint16_t upstream_port) : upstream_(upstream_port) {
  listener_ = sockets::listen_on_loopback(port_, 16, "test proxy cannot listen");
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The acceptor is joined first, so no relay can be added after the list is taken. The relays are
// joined without the mutex, since they take it in allowance() and could otherwise never end.
StallProxy::~StallProxy() {
  stopping_ = true;
  acceptor_.join();
  std::vector<std::thread> relays;
  {
    std::lock_guard lock(mutex_);
    relays.swap(relays_);
  }
  for (auto& t : relays) t.join();
  ::close(listener_);
}

std::string StallProxy::host() const { return "localhost:" + std::to_string(port_); }

void StallProxy::pass() { set(Setting{}); }

void StallProxy::stall_after(std::size_t bytes) { set(Setting{Setting::Kind::budget, bytes, {}}); }

void StallProxy::trickle(std::size_t chunk, std::chrono::milliseconds interval) {
  set(Setting{Setting::Kind::trickle, chunk, interval});
}

void StallProxy::set(const Setting& setting) {
  std::lock_guard lock(mutex_);
  setting_ = setting;
  ++version_;
  held_ = false;
}

bool StallProxy::wait_until_holding(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return held_changed_.wait_for(lock, limit, [this] { return held_; });
}

void StallProxy::note_held(std::uint64_t version) {
  {
    std::lock_guard lock(mutex_);
    // A relay that looked at the setting before it changed says nothing of the new one.
    if (version != version_) return;
    held_ = true;
  }
  held_changed_.notify_all();
}

void StallProxy::accept_loop() {
  while (!stopping_) {
    // The timeout lets the loop see the stop flag within about 10 ms when nobody connects.
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, kTickMs) <= 0) continue;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard lock(mutex_);
    relays_.emplace_back([this, client] { relay(client); });
  }
}

// With stall_after(20000), a full first read takes 16384 bytes, spent() leaves 3616, the next read
// takes at most those, and then this gives 0.
std::size_t StallProxy::allowance(Clock::time_point& next, std::uint64_t& version) {
  constexpr std::size_t kBuffer = 16384;
  std::lock_guard lock(mutex_);
  version = version_;
  switch (setting_.kind) {
    case Setting::Kind::pass: return kBuffer;
    case Setting::Kind::budget: return std::min(kBuffer, setting_.bytes);
    case Setting::Kind::trickle:
      if (Clock::now() < next) return 0;
      next = Clock::now() + setting_.interval;
      return std::min(kBuffer, setting_.bytes);
  }
  return 0;
}

void StallProxy::spent(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  // The min keeps the unsigned budget from wrapping below zero when a smaller setting came in
  // after the read was allowed.
  if (setting_.kind == Setting::Kind::budget) setting_.bytes -= std::min(bytes, setting_.bytes);
}

void StallProxy::relay(int client) {
  const int server = sockets::connect_to_loopback(upstream_);
  if (server < 0) {
    ::close(client);
    return;
  }
  char buffer[16384];
  Clock::time_point next_trickle{};
  std::uint64_t version = 0;
  bool open = true;
  while (open && !stopping_) {
    const std::size_t allowed = allowance(next_trickle, version);
    pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    if (::poll(p, 2, kTickMs) <= 0) continue;
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      // Zero (the peer closed) or an error ends the relay in both directions.
      open = n > 0 && send_all(server, buffer, std::size_t(n));
    }
    if (!open || !(p[1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    if (allowed == 0) {
      // The server's bytes wait in the socket until the setting lets them through.
      note_held(version);
      // Unread bytes make poll return at once, so without this pause the loop would spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(kTickMs));
      continue;
    }
    // Cannot overrun the buffer: allowance() caps its answer at the same 16384.
    const ssize_t n = ::recv(server, buffer, allowed, 0);
    open = n > 0 && send_all(client, buffer, std::size_t(n));
    if (n > 0) spent(std::size_t(n));
  }
  ::close(server);
  ::close(client);
}

}  // namespace testsupport

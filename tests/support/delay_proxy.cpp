/*
 * Relays bytes between clients and a loopback server, and can keep the server's bytes to itself
 * for a while. An acceptor thread pairs each client with its own connection to the target and
 * gives the pair to a pump thread. The test's thread steers the pumps through flags guarded by one
 * mutex; the held bytes themselves stay local to each pump. Pumps learn of a release or a stop by
 * looking at the flags on each round, while the condition variable serves only the waiting test.
 */
#include "delay_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace testsupport {
namespace {

// Every wait of the proxy wakes this often to see whether it is to stop or to send on.
constexpr int kTickMillis = 20;

// One send may take only part of the bytes, so it repeats from where the last one ended.
// MSG_NOSIGNAL turns a peer that has gone into a false result instead of a SIGPIPE that would end
// the test program.
bool send_all(int fd, const std::vector<char>& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

DelayProxy::DelayProxy(std::uint16_t target_port) : target_port_(target_port) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  // The port in addr is still 0 at the bind, so the kernel picks a free one; getsockname then
  // writes the chosen port back into addr.
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 8) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &size) != 0)
    throw std::runtime_error("delay proxy cannot listen");
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

DelayProxy::~DelayProxy() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  // The acceptor is joined first because it appends to pumps_; after that the vector can be walked
  // without the lock.
  acceptor_.join();
  for (auto& t : pumps_) t.join();
  ::close(listener_);
}

std::string DelayProxy::host() const { return "localhost:" + std::to_string(port_); }

void DelayProxy::hold() {
  std::lock_guard lock(mutex_);
  holding_ = true;
}

void DelayProxy::release() {
  {
    std::lock_guard lock(mutex_);
    holding_ = false;
    kept_ = false;
  }
  changed_.notify_all();
}

bool DelayProxy::wait_until_holding(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // kept_ is set by a pump that has bytes in hand, so hold() alone does not satisfy this wait.
  // False means the limit passed first.
  return changed_.wait_for(lock, limit, [this] { return kept_; });
}

void DelayProxy::accept_loop() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, kTickMillis) <= 0) continue;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(target_port_);
    // A target that cannot be reached costs only this client its connection; the acceptor goes on.
    if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(client);
      if (server >= 0) ::close(server);
      continue;
    }
    std::lock_guard lock(mutex_);
    pumps_.emplace_back([this, client, server] { pump(client, server); });
  }
}

void DelayProxy::pump(int client, int server) {
  std::vector<char> kept;
  char buffer[16384];
  for (bool open = true; open;) {
    bool hold_now = false;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
      hold_now = holding_;
      // Set under the same lock that read holding_, so a release() cannot slip in between and
      // leave kept_ true afterwards.
      if (hold_now && !kept.empty()) kept_ = true;
    }
    if (!kept.empty()) {
      if (hold_now) changed_.notify_all();
      else if (!send_all(client, kept)) break;
      else kept.clear();
    }
    pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    // The timeout brings an idle pump back to the flags, so kept bytes go out within about 20 ms
    // of a release.
    if (::poll(p, 2, kTickMillis) <= 0) continue;
    for (int i = 0; i < 2 && open; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::recv(p[i].fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        open = false;
        break;
      }
      if (i == 0) {
        // Requests pass at once even while holding; only the direction from the server is delayed.
        open = send_all(server, std::vector<char>(buffer, buffer + n));
      } else {
        kept.insert(kept.end(), buffer, buffer + n);  // sent on at the top of the loop unless held
      }
    }
  }
  ::close(client);
  ::close(server);
}

}  // namespace testsupport

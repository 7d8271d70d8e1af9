/*
 * Binds a test's HTTP server, starts its listening thread and returns once the server reports that
 * it is running.
 */
#include "loopback_server.hpp"

#include <chrono>
#include <stdexcept>

namespace testsupport {

int serve_on_loopback(httplib::Server& server, std::thread& thread, int port) {
  using namespace std::chrono_literals;
  // Set before the bind: the connections accepted take it from the listening socket.
  server.set_tcp_nodelay(true);
  if (port == 0)
    port = server.bind_to_any_port("127.0.0.1");
  else if (!server.bind_to_port("127.0.0.1", port))
    port = 0;
  // Covers both failed binds, and returns before a thread exists, so the caller has nothing to
  // join.
  if (port <= 0) return 0;
  thread = std::thread([&server] { server.listen_after_bind(); });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!server.is_running()) {
    if (std::chrono::steady_clock::now() > deadline) {
      server.stop();
      // Joined before the throw, since destroying a std::thread that is still joinable ends the
      // program.
      thread.join();
      throw std::runtime_error("test server: not accepting connections after 10 s");
    }
    std::this_thread::sleep_for(1ms);
  }
  return port;
}

}  // namespace testsupport

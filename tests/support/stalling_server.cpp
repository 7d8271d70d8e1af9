/*
 * Runs an HTTPS server whose handlers stall, trickle or send too much on purpose, beside a TCP
 * listener that nobody accepts from. The handlers pause on one condition variable, and the
 * destructor's flag cuts those pauses short. Routes are registered before serving starts, and the
 * flag is set before the server is stopped and its thread joined.
 */
#include "stalling_server.hpp"
#include "loopback_server.hpp"
#include "slowdown.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace testsupport {

using namespace std::chrono_literals;

struct StallingServer::Impl {
  httplib::SSLServer server;
  std::thread thread;
  std::string origin, silent_origin;
  int listener = -1;
  std::mutex mutex;
  std::condition_variable changed;
  bool stopping = false;

  Impl(const std::filesystem::path& cert, const std::filesystem::path& key)
      : server(cert.c_str(), key.c_str()) {}

  // Waits `pause`, or less when the server goes; false once it goes.
  bool wait(std::chrono::milliseconds pause) {
    std::unique_lock lock(mutex);
    // wait_for gives the predicate's value, so a full pause yields true and the stop flag yields
    // false, which a content provider passes on to break off its response.
    return !changed.wait_for(lock, pause, [this] { return stopping; });
  }
  // Holds until the server goes (at most a minute, so a forgotten hold ends).
  void hold() { wait(60s); }

  // httplib takes the first route that matches the whole path, so the catch-all comes last and
  // /huge does not take /huge-chunked.
  void routes() {
    server.Get(R"(.*/silent)", [this](const httplib::Request&, httplib::Response& res) {
      hold();
      res.status = 503;
    });
    server.Get(R"(.*/trickle)", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [this](std::size_t, httplib::DataSink& sink) {
        return wait(100ms) && sink.write("x", 1);
      });
    });
    server.Get(R"(.*/endless)", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [this](std::size_t, httplib::DataSink& sink) {
        // Slower where the request limit is longer (short_limits.hpp), so that the limit ends
        // it before the body limit: about 600 KB in any case.
        static const std::string block(4096, 'e');
        // A 3 s request limit leaves room for about 150 blocks of 4096 bytes, 614400 in all, below
        // the 1 MiB body limit. With a slowdown of 4 it is 12 s at 80 ms a block, again 150.
        return wait(20ms * kSlowdown) && sink.write(block.data(), block.size());
      });
    });
    server.Get(R"(.*/half)", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(10000, "text/plain", [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        // httplib calls the provider again with the offset reached: 0 sends 5000 bytes, 5000
        // holds, and false then ends the response short of its 10000.
        if (offset == 0) return sink.write(std::string(5000, 'h').data(), 5000);
        hold();
        return false;
      });
    });
    server.Get(R"(.*/huge)", [this](const httplib::Request&, httplib::Response& res) {
      // The header announces 68157440 bytes and no body byte follows, so a client can only refuse
      // it early by the length.
      res.set_content_provider((65u << 20), "application/json", [this](std::size_t, std::size_t, httplib::DataSink&) {
        hold();
        return false;
      });
    });
    server.Get(R"(.*/huge-chunked)", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/json", [](std::size_t offset, httplib::DataSink& sink) {
        static const std::string block(1u << 20, 'j');
        // Offsets from 0 to 64 MiB send one block each, 65 in all; at 65 MiB done() ends the
        // chunked body properly.
        if (offset >= (65u << 20)) {
          sink.done();
          return true;
        }
        return sink.write(block.data(), block.size());
      });
    });
    const auto ok = [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); };
    server.Get(".*", ok);
    server.Post(".*", ok);
  }
};

StallingServer::StallingServer(const std::filesystem::path& cert, const std::filesystem::path& key)
    : impl_(std::make_unique<Impl>(cert, key)) {
  if (!impl_->server.is_valid()) throw std::runtime_error("stalling server: TLS set-up failed");
  impl_->routes();
  // One request per connection: no idle connection keeps the server waiting when it stops.
  impl_->server.set_keep_alive_max_count(1);
  const int port = serve_on_loopback(impl_->server, impl_->thread);
  if (port <= 0) throw std::runtime_error("stalling server: cannot bind a loopback port");
  impl_->origin = "https://127.0.0.1:" + std::to_string(port);

  // Never accepted: the kernel completes the TCP handshake and the bytes sent wait unread.
  impl_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel picks a free one, which getsockname reads back.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (impl_->listener < 0 || ::bind(impl_->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(impl_->listener, 16) != 0 ||
      ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("stalling server: cannot listen on loopback");
  impl_->silent_origin = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

StallingServer::~StallingServer() {
  {
    // Set under the mutex, or a handler between its check and its sleep could miss the
    // notification and sit out its whole pause.
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->changed.notify_all();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  if (impl_->listener >= 0) ::close(impl_->listener);
}

const std::string& StallingServer::origin() const { return impl_->origin; }
const std::string& StallingServer::silent_origin() const { return impl_->silent_origin; }

}  // namespace testsupport

/*
 * Runs an HTTPS server on loopback that logs each GET and POST it routes and lets a handler
 * installed by the test write the answer. The constructor makes the certificates, starts the
 * server, exports its address and CA file as environment variables and has the settings read
 * again. Server threads and the test share the handler and the log under one mutex, while the
 * origin and CA path are written during construction and read without it.
 */
#include "platform/settings.hpp"
#include "fake_microsoft.hpp"

#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "loopback_server.hpp"
#include "temp_dir.hpp"
#include "test_certs.hpp"

namespace fakems {
namespace {

}  // namespace

struct FakeMicrosoft::Impl {
  testsupport::TempDir dir;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  std::string origin;
  std::string ca_file;
  mutable std::mutex mutex;
  Handler handler;
  std::vector<Request> requests;

  // The request is logged before it is answered, so a test that has its answer finds it in the
  // log. The handler is copied under the lock but called without it, so it may itself call
  // requests() or set_handler() without a deadlock.
  void serve(const httplib::Request& req, httplib::Response& res) {
    Handler current;
    {
      std::lock_guard lock(mutex);
      requests.push_back({req.method, req.target, req.body, req.get_header_value("Authorization"),
                          req.get_header_value("Prefer"), req.get_header_value("Content-Type")});
      current = handler;
    }
    if (current) current(req, res);
    else res.status = 500;
  }
};

FakeMicrosoft::FakeMicrosoft() : impl_(std::make_unique<Impl>()) {
  testsupport::make_test_certificates(impl_->dir.path());
  const std::string cert = (impl_->dir / "server.pem").string(), key = (impl_->dir / "server.key").string();
  impl_->server = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
  if (!impl_->server->is_valid()) throw std::runtime_error("fake Microsoft: TLS set-up failed");
  auto serve = [this](const httplib::Request& req, httplib::Response& res) { impl_->serve(req, res); };
  impl_->server->Get(R"(.*)", serve);
  impl_->server->Post(R"(.*)", serve);
  const int port = testsupport::serve_on_loopback(*impl_->server, impl_->thread);
  if (port <= 0) throw std::runtime_error("fake Microsoft: cannot bind a loopback port");
  impl_->origin = "https://127.0.0.1:" + std::to_string(port);
  impl_->ca_file = (impl_->dir / "ca.pem").string();
  // The origin contains the port, so this has to follow the bind; the settings are read again
  // last, once all three variables are in place.
  setenv("TAVRINCO_MS_IDENTITY_ORIGIN", impl_->origin.c_str(), 1);
  setenv("TAVRINCO_MS_GRAPH_ORIGIN", impl_->origin.c_str(), 1);
  setenv("TAVRINCO_EXTRA_ROOTS_FILE", impl_->ca_file.c_str(), 1);
  platform::reread_settings_for_tests();
}

FakeMicrosoft::~FakeMicrosoft() {
  // The thread has to be joined before impl_ goes, since destroying a joinable std::thread ends
  // the program.
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

FakeMicrosoft& FakeMicrosoft::instance() {
  static FakeMicrosoft server;
  return server;
}

const std::string& FakeMicrosoft::origin() const { return impl_->origin; }
const std::string& FakeMicrosoft::ca_file() const { return impl_->ca_file; }
std::filesystem::path FakeMicrosoft::certificate() const { return impl_->dir / "server.pem"; }
std::filesystem::path FakeMicrosoft::key() const { return impl_->dir / "server.key"; }

// A request already being answered goes on with its copy of the former handler.
void FakeMicrosoft::set_handler(Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handler = std::move(handler);
  impl_->requests.clear();
}

std::vector<Request> FakeMicrosoft::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

void FakeMicrosoft::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->requests.clear();
}

std::vector<std::string> FakeMicrosoft::targets() const {
  std::vector<std::string> out;
  for (const Request& r : requests()) out.push_back(r.target);
  return out;
}

}  // namespace fakems

// Fake Microsoft endpoints for the tests: one HTTPS server on a free loopback port, with a
// test CA made at start, that serves both the identity platform and Graph. One per test
// process: the first call of FakeMicrosoft::instance() starts it and points the program's
// settings at it (TAVRINCO_MS_IDENTITY_ORIGIN, TAVRINCO_MS_GRAPH_ORIGIN and the test CA in
// TAVRINCO_EXTRA_ROOTS_FILE). Each test installs the handler that plays Microsoft.
#pragma once

#include <httplib.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace fakems {

struct Request {
  std::string method;
  std::string target;  // path and query as sent, still percent-encoded
  std::string body;
  std::string authorization;
  std::string prefer;
  std::string content_type;
};

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

class FakeMicrosoft {
 public:
  static FakeMicrosoft& instance();

  // "https://127.0.0.1:<port>"
  const std::string& origin() const;
  // The test CA's PEM file.
  const std::string& ca_file() const;
  // The server's certificate and key, signed by the test CA, for other servers to use.
  std::filesystem::path certificate() const;
  std::filesystem::path key() const;

  // Answers every request from now on; the request log is emptied. Without a handler the
  // server answers 500.
  void set_handler(Handler handler);
  std::vector<Request> requests() const;
  // Empties the request log (a long run's memory stays flat).
  void clear_requests();
  // The targets of the requests seen so far.
  std::vector<std::string> targets() const;

  FakeMicrosoft(const FakeMicrosoft&) = delete;
  FakeMicrosoft& operator=(const FakeMicrosoft&) = delete;
  ~FakeMicrosoft();

 private:
  FakeMicrosoft();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fakems

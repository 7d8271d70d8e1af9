// A fake court portal for the tests: an HTTPS server on a free loopback port, with a test CA
// and server certificate made at start, serving pages shaped like the portal's from the
// fixtures in tests/fixtures/citius. One per test process: the first call of
// FakePortal::instance() starts it and points the client's settings at it (environment
// variables TAVRINCO_PORTAL_ORIGIN, TAVRINCO_PORTAL_CA_FILE, TAVRINCO_PORTAL_AUTH_COOKIE),
// so it must come before the first CitiusClient::create().
#pragma once

#include <filesystem>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace fakeportal {

// What the login page answers to a GET.
enum class LoginPage {
  Form,          // the form, 200
  Captcha,       // the form with a CAPTCHA image and field
  Redirected,    // 302 to another URL that serves the form
  Unavailable,   // 503
  NoViewstate,   // a form without __VIEWSTATE
  SilentOnce,    // this once, the request is read and never answered (until reset); then Form
};

// What the login post answers.
enum class LoginPost {
  Accept,               // auth cookie for "/", 302 to the entry page
  Refused,              // the form again with an error text
  RefusedPlain,         // the form again, empty error label
  Captcha,              // the form again with a CAPTCHA
  NoCookie,             // a 200 page that is not the login form, no cookie
  HabilusCookie,        // auth cookie for "/habilus" only, 302 to the entry page
  FormAgainWithCookie,  // auth cookie for "/", and the form again
};

// What the entry page answers to a request that carries the auth cookie (without it, it
// redirects to the login page as the portal does).
enum class Entrada {
  Normal,     // the entry page, 200
  LoopOnce,   // this once, a redirect into an endless loop; then Normal again
  Status500,  // the error page, 500
  LoginUrl,   // 302 to ".../LOGIN.aspx?..." which serves a page that is not the login form
  LoginFormTwice,  // the next two times the login form, 200, as a session that ended; then Normal
};

struct Request {
  std::string method;
  std::string path;
  std::string body;
  std::string cookie;  // the Cookie header
  std::string target;  // path and query as sent
};

// A page that a test serves beside the built-in routes.
struct Page {
  int status = 200;
  std::string body;
  std::string content_type = "text/html; charset=utf-8";
  std::string location;  // sent as the Location header when not empty
  bool silent = false;   // the request is read and never answered (until reset)
  // When not 0: the body is this many bytes, "%PDF-1.4\n" and then filler, made while it is
  // sent (never held whole); with its length declared, or chunked.
  std::uint64_t streamed = 0;
  bool chunked = false;
  // When not 0, with `streamed`: the connection is closed once this many bytes of the body
  // are sent, short of the length declared (a document cut off).
  std::uint64_t cut_after = 0;
};

// Answers the requests that no built-in route takes; none gives 404.
using Route = std::function<std::optional<Page>(const Request&)>;

class FakePortal {
 public:
  static FakePortal& instance();

  // "https://127.0.0.1:<port>"
  const std::string& origin() const;
  // The same server under the name "localhost" (another cookie domain).
  std::string localhost_origin() const;
  const std::string& auth_cookie() const;
  // A second server whose self-signed certificate no one trusts.
  const std::string& untrusted_origin() const;
  // The portal's certificate and key (signed by the CA the client trusts), for other servers
  // the client is to trust.
  std::filesystem::path certificate() const;
  std::filesystem::path key() const;

  void set_login_page(LoginPage mode);
  void set_login_post(LoginPost mode);
  void set_entrada(Entrada mode);
  // Replaces the test's route (none: every other request is 404).
  void set_route(Route route);
  // Back to Form / Accept / Normal, no test route, request log emptied; silent requests are
  // let go.
  void reset();

  std::vector<Request> requests() const;
  void clear_requests();

  FakePortal(const FakePortal&) = delete;
  FakePortal& operator=(const FakePortal&) = delete;
  ~FakePortal();

 private:
  FakePortal();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fakeportal

/*
 * Runs two HTTPS servers on loopback: a portal whose login and entry pages follow modes the test
 * can switch, and a second server with its own certificate that answers "rogue". Paths without a
 * fixed page go to the route the test installs. The constructor starts both servers and then
 * exports the portal's address, CA file and cookie name as environment variables. Tests and server
 * threads share the modes, the route and the request log under one mutex. reset() restores the
 * defaults and wakes requests held without an answer.
 */
#include "fake_portal.hpp"

#include <httplib.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "loopback_server.hpp"
#include "temp_dir.hpp"
#include "test_certs.hpp"

namespace fakeportal {
namespace {

constexpr char auth_name[] = "9C3F2A71-5B0E-4D8A-B6C1-0E7F3D2A9B44";
constexpr char login_path[] = "/habilus/myhabilus/login.aspx";
constexpr char entrada_path[] = "/habilus/myhabilus/Entrada.aspx";
constexpr char html[] = "text/html; charset=utf-8";

// Opened as binary, so the fixture's bytes and line ends reach the client unchanged.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(TAVRINCO_FIXTURES) + "/citius/" + name, std::ios::binary);
  if (!in) throw std::runtime_error("missing fixture " + name);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The cookie's presence is what counts: its value is not compared with the one handed out at
// login.
bool has_auth(const httplib::Request& req) {
  return req.get_header_value("Cookie").find(std::string(auth_name) + "=") != std::string::npos;
}

// The path decides which later requests carry the cookie: with "/habilus" a client sends it to
// entrada_path but not to "/echo".
std::string auth_cookie_for(const char* path) {
  return std::string(auth_name) + "=session-token-1; Path=" + path + "; Secure; HttpOnly";
}

}  // namespace

struct FakePortal::Impl {
  testsupport::TempDir dir;
  std::unique_ptr<httplib::SSLServer> server, rogue;
  std::thread thread, rogue_thread;
  std::string origin, rogue_origin;
  int port = 0;

  // Guards the modes, the route, the log and the generation below. It is not recursive, so a
  // handler must let go of it before calling mode(), hold() or a record function.
  mutable std::mutex mutex;
  LoginPage login_page = LoginPage::Form;
  LoginPost login_post = LoginPost::Accept;
  Entrada entrada = Entrada::Normal;
  int entrada_logins = 0;
  Route route;
  std::vector<Request> log;
  std::condition_variable released;
  int generation = 0;  // counts resets: a silent request waits for the next one

  // Holds a request unanswered until the next reset (at most a minute).
  void hold() {
    std::unique_lock lock(mutex);
    // Read under the lock, so a reset from here on changes the number and cannot be missed, even
    // if its notification comes early. Comparing numbers also sees through spurious wake-ups. The
    // wait gives up the mutex, so other requests go on meanwhile.
    const int now = generation;
    released.wait_for(lock, std::chrono::minutes(1), [&] { return generation != now; });
  }

  void record(const httplib::Request& req) {
    std::lock_guard lock(mutex);
    log.push_back({req.method, req.path, req.body, req.get_header_value("Cookie"), req.target});
  }
  // The body is read after routing: it joins the request's record here.
  void record_body(const httplib::Request& req) {
    std::lock_guard lock(mutex);
    // Searched from the newest entry back, so a second POST to the same path fills its own entry
    // and not the first one's. If the log was emptied in between, nothing matches and the body is
    // dropped.
    for (auto it = log.rbegin(); it != log.rend(); ++it)
      if (it->method == req.method && it->path == req.path) {
        it->body = req.body;
        break;
      }
  }
  // Takes the field by reference so that it is read under the lock; passed by value, it would be
  // copied before the lock is taken. The lock is free again on return, so a handler's case may
  // lock once more to change the mode.
  template <class T>
  T mode(const T& field) const {
    std::lock_guard lock(mutex);
    return field;
  }

  void routes();
};

// httplib tries the patterns in the order they were registered and takes the first match, so a new
// fixed page belongs above the catch-all pair at the end.
void FakePortal::Impl::routes() {
  auto& s = *server;
  // Recorded before the answer is sent, so a test that has its answer sees its request.
  s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    record(req);
    // Unhandled lets the request go on to its route; Handled would end it here.
    return httplib::Server::HandlerResponse::Unhandled;
  });

  s.Get(entrada_path, [this](const httplib::Request& req, httplib::Response& res) {
    // Without the cookie the mode plays no part, so a test must log in before its Entrada mode
    // shows.
    if (!has_auth(req)) return res.set_redirect("/habilus/myhabilus/login.aspx?ReturnUrl=%2fhabilus%2fmyhabilus%2fEntrada.aspx");
    switch (mode(entrada)) {
      case Entrada::Normal: return res.set_content(fixture("entrada.html"), html);
      case Entrada::LoopOnce: {
        std::lock_guard lock(mutex);
        // Switched back before the answer, so one request is sent into the endless redirect and
        // the next one gets the normal page.
        entrada = Entrada::Normal;
        return res.set_redirect("/loop");
      }
      case Entrada::Status500:
        res.status = 500;
        return res.set_content(fixture("entrada_error500.html"), html);
      case Entrada::LoginUrl: return res.set_redirect("/habilus/myhabilus/LOGIN.aspx?ReturnUrl=%2fhabilus%2f");
      case Entrada::LoginFormTwice: {
        std::lock_guard lock(mutex);
        // The first request counts 1 and keeps the mode; the second counts 2 and restores both
        // fields. Both get the login form, and a third gets the normal page.
        if (++entrada_logins >= 2) {
          entrada = Entrada::Normal;
          entrada_logins = 0;
        }
        return res.set_content(fixture("login_form.html"), html);
      }
    }
  });
  // Where Entrada::LoginUrl leads. Paths are matched with regard to case, so this does not clash
  // with login_path, and it serves the entry page under a login address.
  s.Get("/habilus/myhabilus/LOGIN.aspx", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(fixture("entrada.html"), html);
  });
  s.Get("/habilus/outra/Login2.aspx", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(fixture("login_form.html"), html);
  });
  s.Get(login_path, [this](const httplib::Request&, httplib::Response& res) {
    switch (mode(login_page)) {
      case LoginPage::Form: return res.set_content(fixture("login_form.html"), html);
      case LoginPage::Captcha: return res.set_content(fixture("login_captcha.html"), html);
      case LoginPage::Redirected: return res.set_redirect("/habilus/outra/Login2.aspx?from=login");
      case LoginPage::Unavailable:
        res.status = 503;
        return res.set_content("<html><body>Servi&ccedil;o indispon&iacute;vel</body></html>", html);
      case LoginPage::NoViewstate: return res.set_content(fixture("login_no_viewstate.html"), html);
      case LoginPage::SilentOnce: {
        {
          // The mode changes before the wait, so a retry gets the form while this request is still
          // held. The inner block ends the lock first, because hold() takes the same mutex.
          std::lock_guard lock(mutex);
          login_page = LoginPage::Form;
        }
        hold();
        res.status = 503;
        return;
      }
    }
  });
  // The posted fields are logged but not checked: the mode alone decides whether the login
  // succeeds.
  s.Post(login_path, [this](const httplib::Request& req, httplib::Response& res) {
    record_body(req);
    switch (mode(login_post)) {
      case LoginPost::Accept:
        // The cookie has to come with the redirect, or entrada_path would send the client straight
        // back to the login page.
        res.set_header("Set-Cookie", auth_cookie_for("/"));
        return res.set_redirect(entrada_path);
      case LoginPost::Refused: return res.set_content(fixture("login_refused.html"), html);
      case LoginPost::RefusedPlain: return res.set_content(fixture("login_again.html"), html);
      case LoginPost::Captcha: return res.set_content(fixture("login_captcha.html"), html);
      case LoginPost::NoCookie: return res.set_content(fixture("login_welcome.html"), html);
      case LoginPost::HabilusCookie:
        res.set_header("Set-Cookie", auth_cookie_for("/habilus"));
        return res.set_redirect(entrada_path);
      case LoginPost::FormAgainWithCookie:
        res.set_header("Set-Cookie", auth_cookie_for("/"));
        return res.set_content(fixture("login_again.html"), html);
    }
  });

  // The number is how many redirects are still to come: /chain/2 leads to /chain/1, then /chain/0,
  // which answers with text.
  s.Get(R"(/chain/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    int left = std::stoi(req.matches[1]);
    if (left == 0) return res.set_content("end of chain", "text/plain");
    res.set_redirect("/chain/" + std::to_string(left - 1));
  });
  s.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
  s.Get("/status500", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content(fixture("entrada_error500.html"), html);
  });
  // Tables nested around the page's content, as deep as the path says.
  s.Get(R"(/nested/(\d+)/h[.]aspx)", [](const httplib::Request& req, httplib::Response& res) {
    std::string page = "<html><body>";
    const int depth = std::stoi(req.matches[1]);
    for (int i = 0; i < depth; ++i) page += "<table><tr><td>";
    page += "<span id=process>1/24.0T8LSB</span>";
    for (int i = 0; i < depth; ++i) page += "</td></tr></table>";
    res.set_content(page + "<p>after</body></html>", html);
  });
  // The body is not valid UTF-8, so a client has to follow the declared charset to read \xE1 as
  // "á".
  s.Get("/latin1", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("Ol\xE1 S\xE3o Jo\xE3o \xE2\x82 fim", "text/html; charset=iso-8859-1");
  });
  s.Get("/bytes", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string("%PDF-1.4\n\x00\xFF\xFE binary", 18), "application/pdf");
  });
  s.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_header_value("Content-Type") + "\n" + req.body, "text/plain");
  });
  // Max-Age=0 deletes a cookie with the same name and path. That fits the one set for "/"; one set
  // for "/habilus" is a different cookie and stays.
  s.Get("/expire-auth", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Set-Cookie", std::string(auth_name) + "=; Path=/; Max-Age=0; Secure");
    res.set_content("expired", "text/plain");
  });
  // The two b_pref cookies differ in path, so a client keeps both: below /habilus it sends both
  // values, elsewhere just the 1.
  s.Get("/cookies", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Set-Cookie", "b_pref=1; Path=/");
    res.set_header("Set-Cookie", "a_session=2; Path=/");
    res.set_header("Set-Cookie", "b_pref=3; Path=/habilus");
    res.set_content("cookies", "text/plain");
  });
  s.Get("/ua", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_header_value("User-Agent"), "text/plain");
  });

  // Last: whatever the routes above do not take goes to the test's route.
  const auto by_route = [this](const httplib::Request& req, httplib::Response& res) {
    record_body(req);
    // The route is copied out and called without the lock, so it may use the portal's own methods,
    // such as requests() or set_route().
    const Route current = mode(route);
    const std::optional<Page> page =
        current ? current(Request{req.method, req.path, req.body, req.get_header_value("Cookie"), req.target})
                : std::nullopt;
    // Reached without a route as well as when the route declines the request by returning nullopt.
    if (!page) {
      res.status = 404;
      return res.set_content("not found", "text/plain");
    }
    // Once released, the request still gets its page as configured.
    if (page->silent) hold();
    res.status = page->status;
    if (!page->location.empty()) res.set_header("Location", page->location);
    if (page->streamed == 0) return res.set_content(page->body, page->content_type);
    // Made piece by piece as it is sent.
    const std::uint64_t size = page->streamed;
    // Writes the bytes from offset up to 65536 further on, or less if length or size ends sooner.
    // Each byte follows from its position alone, so any starting offset gives consistent content.
    // With size 100000 the first call writes 9 bytes of head and 65527 of filler, and the next, at
    // 65536, the remaining 34464.
    const auto piece = [size](std::uint64_t offset, std::uint64_t length, httplib::DataSink& sink) {
      static const std::string head = "%PDF-1.4\n";
      static const std::string filler(1 << 16, 'x');
      std::uint64_t end = std::min(size, offset + std::min<std::uint64_t>(length, filler.size()));
      for (std::uint64_t at = offset; at < end;) {
        const bool in_head = at < head.size();
        const std::uint64_t n = in_head ? head.size() - at : end - at;
        // The second limit matters when the end falls inside the head: a size of 5 sends its first
        // 5 bytes.
        if (!sink.write(in_head ? head.data() + at : filler.data(), static_cast<std::size_t>(std::min(n, end - at))))
          return false;
        at += std::min(n, end - at);
      }
      return true;
    };
    if (page->chunked) {
      // Progress is counted here and not taken from the provider's offset. The counter is shared
      // because the lambda is copied into a std::function, and it is made anew for each response.
      auto sent = std::make_shared<std::uint64_t>(0);
      return res.set_chunked_content_provider(page->content_type, [piece, size, sent](std::size_t, httplib::DataSink& sink) {
        // Takes a call of its own after the last piece: size 100000 goes 65536, 100000, then
        // done(), which ends the chunked body.
        if (*sent >= size) {
          sink.done();
          return true;
        }
        const std::uint64_t before = *sent;
        *sent = std::min(size, before + (1 << 16));
        return piece(before, *sent - before, sink);
      });
    }
    // The response announces the full size, but the provider fails once cut bytes are out, so the
    // client sees the transfer break off. With size 100000 and cut 70000 it sends 65536 bytes,
    // then 4464, and returns false at offset 70000. Zero means no cut.
    const std::uint64_t cut = page->cut_after;
    res.set_content_provider(static_cast<std::size_t>(size), page->content_type,
                             [piece, cut](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               if (cut == 0) return piece(offset, length, sink);
                               if (offset >= cut) return false;
                               return piece(offset, std::min<std::uint64_t>(length, cut - offset), sink);
                             });
  };
  s.Get(".*", by_route);
  s.Post(".*", by_route);
}

FakePortal::FakePortal() : impl_(std::make_unique<Impl>()) {
  testsupport::make_test_certificates(impl_->dir.path());
  const std::string cert = (impl_->dir / "server.pem").string(), key = (impl_->dir / "server.key").string();
  impl_->server = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
  if (!impl_->server->is_valid()) throw std::runtime_error("fake portal: TLS set-up failed");
  // Registered before the server listens, since its threads read the route tables without a lock.
  impl_->routes();
  impl_->port = testsupport::serve_on_loopback(*impl_->server, impl_->thread);
  if (impl_->port <= 0) throw std::runtime_error("fake portal: cannot bind a loopback port");
  impl_->origin = "https://127.0.0.1:" + std::to_string(impl_->port);

  const std::string rogue_cert = (impl_->dir / "rogue.pem").string(), rogue_key = (impl_->dir / "rogue.key").string();
  impl_->rogue = std::make_unique<httplib::SSLServer>(rogue_cert.c_str(), rogue_key.c_str());
  impl_->rogue->Get(R"(/.*)", [](const httplib::Request&, httplib::Response& res) { res.set_content("rogue", "text/plain"); });
  const int rogue_port = testsupport::serve_on_loopback(*impl_->rogue, impl_->rogue_thread);
  if (rogue_port <= 0) throw std::runtime_error("fake portal: cannot bind a loopback port");
  impl_->rogue_origin = "https://127.0.0.1:" + std::to_string(rogue_port);

  // Comes last because the origin needs the bound port; code that reads these variables before the
  // first instance() call does not see them.
  setenv("TAVRINCO_PORTAL_ORIGIN", impl_->origin.c_str(), 1);
  setenv("TAVRINCO_PORTAL_CA_FILE", (impl_->dir / "ca.pem").c_str(), 1);
  setenv("TAVRINCO_PORTAL_AUTH_COOKIE", auth_name, 1);
}

FakePortal::~FakePortal() {
  // Wakes held requests first; otherwise shutting down could wait up to a minute for a handler
  // still inside hold().
  reset();
  impl_->server->stop();
  impl_->rogue->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  if (impl_->rogue_thread.joinable()) impl_->rogue_thread.join();
}

FakePortal& FakePortal::instance() {
  static FakePortal portal;
  return portal;
}

const std::string& FakePortal::origin() const { return impl_->origin; }
const std::string& FakePortal::untrusted_origin() const { return impl_->rogue_origin; }
std::filesystem::path FakePortal::certificate() const { return impl_->dir / "server.pem"; }
std::filesystem::path FakePortal::key() const { return impl_->dir / "server.key"; }
// The same server by name instead of address, which a client treats as a different host, for
// cookies too.
std::string FakePortal::localhost_origin() const { return "https://localhost:" + std::to_string(impl_->port); }

const std::string& FakePortal::auth_cookie() const {
  // Kept in a static because the method returns a reference and auth_name is a plain character
  // array.
  static const std::string name = auth_name;
  return name;
}

void FakePortal::set_login_page(LoginPage mode) {
  std::lock_guard lock(impl_->mutex);
  impl_->login_page = mode;
}
void FakePortal::set_login_post(LoginPost mode) {
  std::lock_guard lock(impl_->mutex);
  impl_->login_post = mode;
}
void FakePortal::set_entrada(Entrada mode) {
  std::lock_guard lock(impl_->mutex);
  impl_->entrada = mode;
}

// A request that has already copied the former route finishes with it.
void FakePortal::set_route(Route route) {
  std::lock_guard lock(impl_->mutex);
  impl_->route = std::move(route);
}

void FakePortal::reset() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->login_page = LoginPage::Form;
    impl_->login_post = LoginPost::Accept;
    impl_->entrada = Entrada::Normal;
    impl_->entrada_logins = 0;
    impl_->route = nullptr;
    impl_->log.clear();
    // Changed under the mutex that hold() checks it with, so a request about to wait cannot miss
    // it. The notification goes to all, as several requests may be held.
    ++impl_->generation;
  }
  impl_->released.notify_all();
}

std::vector<Request> FakePortal::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

// Modes, route and generation stay as they are, so unlike reset() this does not release held
// requests.
void FakePortal::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->log.clear();
}

}  // namespace fakeportal

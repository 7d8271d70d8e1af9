// The Microsoft sign-in end to end: the test plays the browser (it is the opener, and it
// sends the redirect to the loopback listener) and the fake server plays Microsoft.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <regex>
#include <thread>

#include "email/commands.hpp"
#include "util/percent.hpp"
#include "email/oauth.hpp"
#include "email/state.hpp"
#include "fake_microsoft.hpp"
#include "platform/limits.hpp"
#include "platform/opener.hpp"
#include "runtime/events.hpp"
#include "runtime/reply.hpp"
#include "tavrinco/build_settings.hpp"

namespace {

// The sign-in limit, shortened for this program before anything reads the limits.
const bool kShortSignIn = ::setenv(std::string(platform::limits::kTestLimitsVariable).c_str(), "sign_in=1500", 1) == 0;

using namespace email::graph;
using email::EmailState;
using fakems::FakeMicrosoft;

// The handler compares this with the raw request target, so the literal dollar signs, the commas
// and the order of the parameters must match exactly.
const std::string kSelect = "?$top=100&$select=id,displayName,wellKnownName";

// Gives the first capture group of the first place where the pattern fits, or an empty string when
// it fits nowhere. Callers that hand the result to std::stoi depend on a match, since std::stoi
// throws on an empty string.
std::string match(const std::string& url, const std::string& pattern) {
  std::smatch m;
  if (!std::regex_search(url, m, std::regex(pattern))) return "";
  return m[1];
}

// The caller owns the returned descriptor. A result of -1 is an answer as well as a failure:
// several tests take it as proof that a finished sign-in no longer listens on its port.
int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// MSG_NOSIGNAL turns a write to a closed connection into an error return, where SIGPIPE would end
// the whole test program. A failed ASSERT_EQ returns from this function only, so the calling
// script carries on.
void send_text(int fd, const std::string& text) { ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), (ssize_t)text.size()); }

// Everything the listener sends until it closes the connection.
std::string read_to_end(int fd) {
  std::string all;
  char buffer[4096];
  // The loop ends on 0, an orderly close, and on -1, such as a reset. Either way the caller gets
  // the bytes received so far, possibly none.
  ssize_t got;
  while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) all.append(buffer, static_cast<std::size_t>(got));
  return all;
}

// Computes the PKCE S256 challenge for a verifier. The digest has 32 bytes, which unpadded
// base64url writes as 43 characters, the length the URL patterns below ask for.
std::string s256(const std::string& verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base64url(std::span<const std::uint8_t>(digest, sizeof digest));
}

// The browser: remembers the URL it was asked to open and, on its own thread, sends the
// redirect that `request` makes from the URL's port and state, then reads the page.
class Browser {
 public:
  using Script = std::function<void(int port, const std::string& state, Browser& self)>;

  explicit Browser(Script script) : script_(std::move(script)) {}
  // Joins even when a failed assertion leaves the test early. Destroying a joinable std::thread
  // would terminate the program, and the script still uses this object.
  ~Browser() { finish(); }

  // The returned opener holds a pointer to this Browser, which must outlive it. It starts the
  // script on a thread and returns at once, because the script waits for a page that the sign-in
  // has yet to send. Call it once per Browser: assigning to a thread that is still joinable
  // terminates the program.
  Opener opener() {
    return [this](const std::string& url) -> std::expected<void, std::string> {
      url_ = url;
      int port = std::stoi(match(url, "redirect_uri=http%3A%2F%2F127\\.0\\.0\\.1%3A([0-9]+)%2Fcallback&"));
      std::string state = match(url, "&state=([A-Za-z0-9_-]+)$");
      thread_ = std::thread([this, port, state] { script_(port, state, *this); });
      return {};
    };
  }

  // The usual browser: one connection, the redirect with `query`, the page read to the end.
  static Script redirect(std::function<std::string(const std::string& state)> query) {
    return [query](int port, const std::string& state, Browser& self) {
      int fd = connect_to(port);
      // On a failed connection this returns from the script and page stays empty.
      ASSERT_GE(fd, 0);
      // The query text is inserted as it is, so each test decides the order, the encoding and the
      // presence of code and state.
      send_text(fd, "GET /callback?" + query(state) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
      self.page = read_to_end(fd);
      ::close(fd);
    };
  }

  // Call this before reading page or second_page: the script thread writes them without a lock,
  // and the join makes the writes visible here. Further calls do nothing.
  void finish() {
    if (thread_.joinable()) thread_.join();
  }
  const std::string& url() const { return url_; }

  std::string page;
  // Starts with a value that no read produces here, so an empty string later proves that the
  // script read the second connection to its end and got nothing.
  std::string second_page = "unset";

 private:
  Script script_;
  std::thread thread_;
  std::string url_;
};

// Microsoft: the token endpoint answers `token`, Graph serves the profile and two folders.
class SignIn : public ::testing::Test {
 protected:
  void serve(std::string token_body, int token_status = 200,
             std::string profile = R"({"mail":"ana@firm.pt","userPrincipalName":"upn@firm.pt"})") {
    // Captures copies, because the handler answers requests after serve has returned.
    ms.set_handler([=](const httplib::Request& req, httplib::Response& res) {
      if (req.method == "POST" && req.path == "/common/oauth2/v2.0/token") {
        res.status = token_status;
        // The refresh of list_choices gets a second, different token.
        bool refresh = req.body.find("grant_type=refresh_token") != std::string::npos;
        // AT-2 and RT-2 come from a refresh alone, so finding them in a secret proves that the
        // refreshed tokens were stored. The status set above applies to both kinds of token
        // request.
        res.set_content(refresh ? R"({"access_token":"AT-2","refresh_token":"RT-2","expires_in":7200})" : token_body,
                        "application/json");
      } else if (req.target == "/v1.0/me?$select=mail,userPrincipalName") {
        res.set_content(profile, "application/json");
      } else if (req.target == "/v1.0/me/mailFolders" + kSelect) {
        res.set_content(R"({"value":[{"id":"IN","displayName":"Inbox","wellKnownName":"inbox"},)"
                        R"({"id":"JK","displayName":"Junk Email","wellKnownName":"junkemail"}]})",
                        "application/json");
      } else if (req.target.starts_with("/v1.0/me/mailFolders/")) {
        // Requests beneath a folder get an empty list, which leaves the two folders above as the
        // whole result.
        res.set_content(R"({"value":[]})", "application/json");
      } else {
        res.status = 404;
      }
    });
  }

  // Keeps the order of the recorded requests, so index 0 is the code exchange and index 1 the
  // refresh. It selects by method alone, whatever the path.
  std::vector<fakems::Request> token_posts() const {
    std::vector<fakems::Request> posts;
    for (const fakems::Request& r : ms.requests())
      if (r.method == "POST") posts.push_back(r);
    return posts;
  }

  // Looks at the fixture's own state only. If with_pending reports an error, value() throws and
  // the test fails instead of seeing a count of zero.
  std::size_t pending_count() {
    auto count = state.with_pending([](EmailState::PendingMap& m) -> std::expected<std::size_t, std::string> { return m.size(); });
    return count.value();
  }

  // The sign-in and email_begin_graph, waited for (their own limit bounds them).
  std::expected<SignedIn, std::string> sign_in_now(const Opener& opener) {
    std::promise<std::expected<SignedIn, std::string>> done;
    // The callback refers to the local promise, which stays alive because get() holds this frame
    // until a result is set. The callback must run exactly once: a second set_value throws, and
    // without one get() never returns.
    sign_in(pool, opener, [&](std::expected<SignedIn, std::string> r) { done.set_value(std::move(r)); });
    return done.get_future().get();
  }
  std::expected<util::Json, std::string> begin_now(const Opener& opener) {
    std::promise<std::expected<util::Json, std::string>> done;
    // Unlike sign_in_now, this goes through the command with the fixture's state, so a success
    // also leaves a pending entry there.
    email::commands::begin_graph_with(state, pool, opener,
                                      [&](std::expected<util::Json, std::string> r) { done.set_value(std::move(r)); });
    return done.get_future().get();
  }

  FakeMicrosoft& ms = FakeMicrosoft::instance();
  // GoogleTest builds a new fixture for each test, so the pending entries start at zero, while ms
  // is one instance shared by the tests.
  EmailState state;
  // Declared after state and therefore destroyed before it.
  runtime::TaskPool pool{2};
};

TEST_F(SignIn, BeginGraphParksThePendingSignInAndRepliesGraphBegin) {
  // A lifetime of 30 seconds is short enough that the token is refreshed before the folders are
  // listed, which brings the refresh path into this test.
  serve(R"({"access_token":"AT-1","refresh_token":"RT-1","expires_in":30})");
  // In a query a plus sign means a space and %2F a slash, so this code decodes to "M.a b/c". The
  // exchange below must send it as "M.a%20b%2Fc". The extra x=1 must do no harm.
  Browser browser(Browser::redirect([](const std::string& state) { return "code=M.a+b%2Fc&state=" + state + "&x=1"; }));
  const std::int64_t before = now_seconds();
  auto reply = begin_now(browser.opener());
  browser.finish();
  ASSERT_TRUE(reply.has_value()) << reply.error();

  // The authorization URL as sent to the browser.
  const std::string url = browser.url();
  // Port, challenge and state differ on each run. They are picked out by their shape and put back
  // into the expected URL, so that the comparison still fixes every other character and the order
  // of the parameters.
  const std::string port = match(url, "127\\.0\\.0\\.1%3A([0-9]+)%2F");
  const std::string challenge = match(url, "code_challenge=([A-Za-z0-9_-]{43})&");
  const std::string state_value = match(url, "&state=([A-Za-z0-9_-]{43})$");
  ASSERT_FALSE(challenge.empty());
  ASSERT_FALSE(state_value.empty());
  const std::string client = tavrinco::build::ms_client_id;
  EXPECT_EQ(url, ms.origin() + "/common/oauth2/v2.0/authorize?client_id=" + client +
                     "&response_type=code&redirect_uri=http%3A%2F%2F127.0.0.1%3A" + port +
                     "%2Fcallback&response_mode=query&scope=" + util::percent::encode_component(ms.origin() + "/Mail.Read offline_access") +
                     "&code_challenge=" + challenge + "&code_challenge_method=S256&prompt=select_account&state=" +
                     state_value);

  // The code exchange: the decoded code encoded again, the verifier that hashes to the challenge.
  auto posts = token_posts();
  ASSERT_EQ(posts.size(), 2u);  // the exchange, then the refresh of the short-lived token
  const std::string verifier = match(posts[0].body, "&code_verifier=([A-Za-z0-9_-]{43})$");
  EXPECT_EQ(posts[0].body, "client_id=" + client + "&grant_type=authorization_code&code=M.a%20b%2Fc" +
                               "&redirect_uri=http%3A%2F%2F127.0.0.1%3A" + port + "%2Fcallback&code_verifier=" + verifier);
  // Ties the two halves together: the verifier sent to the token endpoint must be the one whose
  // hash went out in the browser's URL.
  EXPECT_EQ(s256(verifier), challenge);
  EXPECT_EQ(posts[1].body, "client_id=" + client + "&grant_type=refresh_token&refresh_token=RT-1&scope=" +
                               util::percent::encode_component(ms.origin() + "/Mail.Read offline_access"));

  // The page was read straight from the socket, so this compares the status line and headers along
  // with the body.
  EXPECT_EQ(browser.page, std::string(loopback_reply()));

  const std::string pending_id = (*reply)["pendingId"].get<std::string>();
  // The pattern is that of a version 4 UUID: the third group starts with 4 and the fourth with 8,
  // 9, a or b.
  EXPECT_TRUE(std::regex_match(pending_id, std::regex("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")));
  // Comparing the whole text also shows that the reply contains no token. The inbox starts out
  // checked and the junk folder does not.
  EXPECT_EQ(reply->dump(), R"({"pendingId":")" + pending_id +
                               R"(","address":"ana@firm.pt","folders":[{"id":"IN","name":"Inbox","checked":true},)"
                               R"({"id":"JK","name":"Junk Email","checked":false}]})");

  // The pending entry holds the secret as the folder listing left it.
  auto entry = state.with_pending([&](EmailState::PendingMap& m) -> std::expected<email::PendingGraph, std::string> {
    // Returns a copy, so the entry can be examined after with_pending has returned. An unknown id
    // makes at() throw.
    return m.at(pending_id);
  });
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->address, "ana@firm.pt");
  const auto& secret = std::get<email::secrets::Graph>(entry->secret);
  EXPECT_EQ(secret.access_token, "AT-2");
  EXPECT_EQ(secret.refresh_token, "RT-2");
  // The first token's 30 seconds could not reach this bound, so the expiry must have been computed
  // from the refresh answer.
  EXPECT_GE(secret.expires_at, before + 7200);
}

TEST_F(SignIn, SecretWithoutRefreshTokenAndProfileFallsBackToThePrincipalName) {
  serve(R"({"access_token":"AT-1","expires_in":3600})", 200, R"({"userPrincipalName":"upn@firm.pt"})");
  // Here state comes before code, the reverse of the other redirects, so the parameters must be
  // found by name.
  Browser browser(Browser::redirect([](const std::string& state) { return "state=" + state + "&code=C1"; }));
  const std::int64_t before = now_seconds();
  auto signed_in = sign_in_now(browser.opener());
  browser.finish();
  ASSERT_TRUE(signed_in.has_value()) << signed_in.error();
  EXPECT_EQ(signed_in->address, "upn@firm.pt");
  const auto& secret = std::get<email::secrets::Graph>(signed_in->secret);
  // A token answer without refresh_token is accepted and stored as an empty string.
  EXPECT_EQ(secret.refresh_token, "");
  EXPECT_EQ(secret.access_token, "AT-1");
  EXPECT_GE(secret.expires_at, before + 3600);
  // With the lower bound above, this confines the expiry to 3600 seconds after some moment of this
  // sign-in.
  EXPECT_LE(secret.expires_at, now_seconds() + 3600);
  // The profile request carried the new token.
  for (const fakems::Request& r : ms.requests()) {
    if (r.method == "GET") {
      EXPECT_EQ(r.authorization, "Bearer AT-1");
    }
  }
}

TEST_F(SignIn, RedirectWithoutUsableCodeFailsAndTheBrowserGetsNoPage) {
  serve(R"({"access_token":"AT","expires_in":3600})");
  struct Case {
    std::function<std::string(const std::string&)> query;
    std::string error;
  };
  // The first two cases carry the right state but no code; "Code" shows that the name is
  // case-sensitive. The last two carry a code with a wrong or absent state, and both give the same
  // error.
  const std::vector<Case> cases = {
      {[](const std::string& s) { return "error=access_denied&error_description=x&state=" + s; },
       "Microsoft sign-in did not return a code"},
      {[](const std::string& s) { return "Code=1&state=" + s; }, "Microsoft sign-in did not return a code"},
      {[](const std::string&) { return std::string("code=C1&state=forged"); },
       "Microsoft sign-in returned another sign-in's state"},
      {[](const std::string&) { return std::string("code=C1"); }, "Microsoft sign-in returned another sign-in's state"},
  };
  for (const Case& c : cases) {
    Browser browser(Browser::redirect(c.query));
    auto reply = begin_now(browser.opener());
    browser.finish();
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), c.error);
    EXPECT_EQ(browser.page, "");
    // The state must be checked before the code is used, so a forged redirect causes no token
    // request.
    EXPECT_TRUE(token_posts().empty());
  }
  EXPECT_EQ(pending_count(), 0u);
}

TEST_F(SignIn, OnlyTheFirstReadOfTheFirstConnectionCounts) {
  serve(R"({"access_token":"AT","expires_in":3600})");
  // The request line arrives in two parts: the first read ends before the query.
  Browser split([](int port, const std::string& state, Browser& self) {
    int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    send_text(fd, "GET /callback");
    // The pause lets the listener read the first part by itself. Without it both parts could
    // arrive in one read and the code would be found. The sends that follow are unchecked because
    // the listener may already have closed the connection.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::send(fd, "?code=C1&state=", 15, MSG_NOSIGNAL);
    ::send(fd, state.data(), state.size(), MSG_NOSIGNAL);
    self.page = read_to_end(fd);
    ::close(fd);
  });
  auto reply = sign_in_now(split.opener());
  split.finish();
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), "Microsoft sign-in did not return a code");

  // A second connection, made before the first sends its redirect, is never served.
  Browser twice([](int port, const std::string& state, Browser& self) {
    int first = connect_to(port);
    // connect() can succeed as soon as the kernel has queued the connection, so a valid descriptor
    // does not mean that the listener accepted it.
    int second = connect_to(port);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    const std::string redirect = "GET /callback?code=C1&state=" + state + " HTTP/1.1\r\n\r\n";
    send_text(first, redirect);
    ::send(second, redirect.data(), redirect.size(), MSG_NOSIGNAL);
    self.page = read_to_end(first);
    self.second_page = read_to_end(second);
    ::close(first);
    ::close(second);
  });
  auto signed_in = sign_in_now(twice.opener());
  twice.finish();
  ASSERT_TRUE(signed_in.has_value()) << signed_in.error();
  EXPECT_EQ(twice.page, std::string(loopback_reply()));
  EXPECT_EQ(twice.second_page, "");
  // One token request for both runs: the split request caused none, and the second connection did
  // not repeat the exchange.
  EXPECT_EQ(token_posts().size(), 1u);
}

TEST_F(SignIn, FailuresAfterTheRedirect) {
  auto code = [](const std::string& s) { return "code=C1&state=" + s; };
  struct Case {
    std::string token_body;
    int token_status;
    std::string profile;
    std::string error;
    bool browser_gets_page;
  };
  // In the first two cases the token answer is refused, by its status or for lacking expires_in,
  // and the browser gets no page. In the third the exchange succeeds, so the page is sent before
  // the profile fails. A null mail does not fall back to the principal name, although an absent
  // one does.
  const std::vector<Case> cases = {
      {R"({"error":"invalid_grant"})", 400, "{}", "Microsoft token request failed", false},
      {R"({"access_token":"AT"})", 200, "{}", "error decoding response body", false},
      {R"({"access_token":"AT","expires_in":3600})", 200, R"({"mail":null,"userPrincipalName":"u@x.pt"})",
       "Microsoft profile has no mailbox address", true},
  };
  for (const Case& c : cases) {
    serve(c.token_body, c.token_status, c.profile);
    Browser browser(Browser::redirect(code));
    auto reply = begin_now(browser.opener());
    browser.finish();
    ASSERT_FALSE(reply.has_value());
    // Compares the beginning only, since the message may go on with details.
    EXPECT_TRUE(reply.error().starts_with(c.error)) << reply.error();
    EXPECT_EQ(browser.page, c.browser_gets_page ? std::string(loopback_reply()) : std::string()) << c.error;
  }
  EXPECT_EQ(pending_count(), 0u);
}

TEST_F(SignIn, OpenerFailureEndsTheSignInAndFreesThePort) {
  serve("{}");
  std::string seen_url;
  auto reply = sign_in_now([&](const std::string& url) -> std::expected<void, std::string> {
    seen_url = url;
    return std::unexpected(std::string("no browser here"));
  });
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), "no browser here");
  int port = std::stoi(match(seen_url, "127\\.0\\.0\\.1%3A([0-9]+)%2F"));
  EXPECT_EQ(connect_to(port), -1);
}

// A browser that is sent off and never comes back: the user abandoned the sign-in.
Opener abandoned(std::vector<std::string>& urls) {
  // Holds a reference to the caller's vector, which must outlive the opener.
  return [&urls](const std::string& url) -> std::expected<void, std::string> {
    urls.push_back(url);
    return {};
  };
}

TEST_F(SignIn, ANewerSignInReplacesTheWaitingOneOnItsOwnPort) {
  serve(R"({"access_token":"AT","expires_in":3600})");
  std::vector<std::string> urls;
  std::promise<std::expected<SignedIn, std::string>> first;
  // Calls sign_in directly because sign_in_now would block until this sign-in ended. The assertion
  // below expects the opener to have run by the time the call returns.
  sign_in(pool, abandoned(urls), [&](std::expected<SignedIn, std::string> r) { first.set_value(std::move(r)); });
  ASSERT_EQ(urls.size(), 1u);

  Browser second(Browser::redirect([](const std::string& s) { return "code=TWO&state=" + s; }));
  auto next = begin_now(second.opener());
  second.finish();
  auto earlier = first.get_future();
  // The bounded wait makes the test fail, not hang, if the first sign-in is still waiting. The
  // error text then tells a replacement from a timeout.
  ASSERT_EQ(earlier.wait_for(std::chrono::seconds(1)), std::future_status::ready);
  auto replaced = earlier.get();
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error(), "microsoft sign-in replaced by a newer one");
  EXPECT_EQ(connect_to(std::stoi(match(urls[0], "127\\.0\\.0\\.1%3A([0-9]+)%2F"))), -1);

  ASSERT_TRUE(next.has_value()) << next.error();
  EXPECT_NE(match(second.url(), "code_challenge=([A-Za-z0-9_-]+)&"), match(urls[0], "code_challenge=([A-Za-z0-9_-]+)&"));
  EXPECT_NE(match(second.url(), "127\\.0\\.0\\.1%3A([0-9]+)%2F"), match(urls[0], "127\\.0\\.0\\.1%3A([0-9]+)%2F"));
  // The replaced sign-in leaves no entry; the one counted belongs to the second.
  EXPECT_EQ(pending_count(), 1u);
}

TEST_F(SignIn, AnAbandonedSignInTimesOut) {
  std::vector<std::string> urls;
  const auto start = std::chrono::steady_clock::now();
  auto reply = begin_now(abandoned(urls));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "microsoft sign-in timed out");
  // With the limit at 1500 ms, the run must take at least 1.5 and less than 2.5 seconds.
  EXPECT_GE(took, platform::limits::current().sign_in);
  EXPECT_LT(took, platform::limits::current().sign_in + std::chrono::seconds(1));
  EXPECT_EQ(connect_to(std::stoi(match(urls.at(0), "127\\.0\\.0\\.1%3A([0-9]+)%2F"))), -1);
}

TEST_F(SignIn, CommandRepliesThroughItsChannelWithTheDesktopHook) {
  serve(R"({"access_token":"AT","expires_in":3600})");
  Browser browser(Browser::redirect([](const std::string& s) { return "code=C&state=" + s; }));
  // The hook keeps a copy of the opener, which points to browser, so it must be removed before
  // browser goes out of scope.
  platform::opener::set_test_hook([open = browser.opener()](const platform::opener::Launch& launch) {
    return open(launch.target);
  });
  auto app = runtime::AppHandle("test", std::make_shared<runtime::RecordingSink>(), std::make_shared<runtime::TaskPool>(2));
  auto shared = std::make_shared<EmailState>();
  // The command receives the app and no state of its own, so the test registers this one first and
  // later looks for the pending entry in it.
  app.manage(shared);
  std::promise<runtime::Reply> replied;
  runtime::ReplyChannel channel([&](runtime::Reply reply) { replied.set_value(std::move(reply)); });
  email::commands::begin_graph(app, util::Json::object(), channel);
  browser.finish();
  auto reply = replied.get_future().get();
  // Removed before the assertions, so that a failure cannot leave the hook in place for the next
  // test.
  platform::opener::set_test_hook(nullptr);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ((*reply)["address"], "ana@firm.pt");
  // pending_count() would look at the fixture's state, which this command does not use.
  auto count = shared->with_pending([](EmailState::PendingMap& m) -> std::expected<std::size_t, std::string> { return m.size(); });
  EXPECT_EQ(count.value(), 1u);
}

TEST_F(SignIn, TheDefaultOpenerAsksTheDesktopForTheDefaultHandler) {
  std::vector<platform::opener::Launch> launches;
  // Records the request and refuses it, so no browser starts and the test can see whether the
  // hook's error comes back unchanged.
  platform::opener::set_test_hook([&](const platform::opener::Launch& launch) -> std::expected<void, std::string> {
    launches.push_back(launch);
    return std::unexpected(std::string("no default browser"));
  });
  auto app = runtime::AppHandle("test", std::make_shared<runtime::RecordingSink>(), std::make_shared<runtime::TaskPool>(2));
  auto opened = email::commands::browser_opener(app)("https://login.test/authorize?x=1");
  platform::opener::set_test_hook(nullptr);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), "no default browser");
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].action, platform::opener::Action::open_url);
  EXPECT_EQ(launches[0].target, "https://login.test/authorize?x=1");
  // No program is named, which leaves the choice to the desktop's default handler.
  EXPECT_EQ(launches[0].program, std::nullopt);
}

}  // namespace

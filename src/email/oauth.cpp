/*
 * Signs a user in to Microsoft with the OAuth authorization code flow and PKCE, keeps the
 * resulting tokens fresh, and parks a finished sign-in until the mailbox is set up. A sign-in
 * listens on a loopback port, opens the browser, takes the code and state from the redirect's
 * request line, exchanges the code for tokens and asks Graph for the mailbox address. Until the
 * sign-in is registered as the newest, its state is touched by the starting thread alone;
 * afterwards it is touched on its own strand. The result then passes to the command half, which
 * lists the folders, stores the secret under a fresh id and replies with that id.
 */
#include "email/oauth.hpp"

#include <fmt/format.h>
#include <gnutls/crypto.h>

#include <asio/co_spawn.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "platform/limits.hpp"
#include "platform/opener.hpp"
#include "platform/random.hpp"
#include "platform/settings.hpp"
#include "runtime/async_reply.hpp"
#include "tavrinco/build_settings.hpp"
#include "util/base64.hpp"
#include "util/os_error.hpp"
#include "util/percent.hpp"
#include "util/utf8.hpp"

namespace email::graph {
namespace {

constexpr std::string_view kNoCode = "Microsoft sign-in did not return a code";
constexpr std::string_view kStateMismatch = "Microsoft sign-in returned another sign-in's state";
constexpr std::string_view kTokenFailed = "Microsoft token request failed";
constexpr std::string_view kNoAddress = "Microsoft profile has no mailbox address";
// Used as a prefix: the parser appends a colon and the reason.
constexpr std::string_view kUndecodable = "error decoding response body";

std::string identity_origin() {
  return platform::origin_or(platform::settings().ms_identity_origin, tavrinco::build::ms_identity_origin);
}

// Adds without signed overflow, which is undefined behaviour in C++. Each test subtracts on the
// side that cannot overflow: for max + 5, a > max - 5 holds, so the result is max. An enormous
// token lifetime therefore gives a far-off expiry instead of a wrapped, negative one.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
  if (b < 0 && a < std::numeric_limits<std::int64_t>::min() - b) return std::numeric_limits<std::int64_t>::min();
  return a + b;
}

}  // namespace

std::string client_id() { return tavrinco::build::ms_client_id; }
std::string authorize_endpoint() { return identity_origin() + "/common/oauth2/v2.0/authorize"; }
std::string token_endpoint() { return identity_origin() + "/common/oauth2/v2.0/token"; }
// The resource part follows the Graph origin, so a token is asked for the same host that is later
// called. The offline_access part is what asks for a refresh token.
std::string scope() { return graph_origin() + "/Mail.Read offline_access"; }

// Base64 in the URL alphabet and without padding, so the result can stand in a query or a form
// unescaped. 32 bytes encode to 44 characters ending in one '=', which leaves 43.
std::string base64url(std::span<const std::uint8_t> bytes) {
  std::string text = util::base64::encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return text;
}

// The verifier stays here until the code exchange, while only its hash travels through the
// browser. 32 random bytes give 43 characters, the shortest verifier PKCE allows, so callers
// should not pass fewer.
Pkce pkce_from(std::span<const std::uint8_t> random) {
  Pkce pkce;
  pkce.verifier = base64url(random);
  std::uint8_t digest[32];
  // The hash covers the verifier's text, not the random bytes behind it, because the server
  // repeats the calculation on the text it receives.
  if (gnutls_hash_fast(GNUTLS_DIG_SHA256, pkce.verifier.data(), pkce.verifier.size(), digest) != 0)
    throw std::runtime_error("SHA-256 is not available");
  pkce.challenge = base64url(digest);
  return pkce;
}

std::string redirect_uri(std::uint16_t port) { return fmt::format("http://127.0.0.1:{}/callback", port); }

// The challenge and the state go in unescaped, so both must already be URL-safe, as base64url
// output is. The redirect address and the scope hold characters such as ':' and '/' and are
// escaped.
std::string authorization_url(std::string_view redirect_uri, std::string_view challenge, std::string_view state) {
  return fmt::format(
      "{}?client_id={}&response_type=code&redirect_uri={}&response_mode=query&scope={}&code_challenge={}"
      "&code_challenge_method=S256&prompt=select_account&state={}",
      authorize_endpoint(), client_id(), util::percent::encode_component(redirect_uri), util::percent::encode_component(scope()), challenge, state);
}

// The redirect address must be the very one sent in the authorization request, port included, or
// the server refuses the code. The verifier is base64url text and needs no escaping.
std::string code_exchange_form(std::string_view code, std::string_view redirect_uri, std::string_view verifier) {
  return fmt::format("client_id={}&grant_type=authorization_code&code={}&redirect_uri={}&code_verifier={}", client_id(),
                     util::percent::encode_component(code), util::percent::encode_component(redirect_uri), verifier);
}

std::string refresh_form(std::string_view refresh_token) {
  return fmt::format("client_id={}&grant_type=refresh_token&refresh_token={}&scope={}", client_id(),
                     util::percent::encode_component(refresh_token), util::percent::encode_component(scope()));
}

std::string_view loopback_reply() {
  // There is no Content-Length, so the body ends when the connection closes; RedirectWait::finish
  // does that.
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n"
         "<html><body>Pode voltar \xC3\xA0 Tavrinco.</body></html>";
}

// Reads one parameter from the request line of a raw HTTP request; headers and body are not looked
// at. Names are compared as they stand, without decoding, and the first match wins. An absent
// parameter gives nullopt, while "code=" gives an empty string.
std::optional<std::string> query_param(std::string_view request, std::string_view name) {
  if (request.empty()) return std::nullopt;
  std::string_view line = request.substr(0, request.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  std::size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  std::string_view target = line.substr(blank + 1);
  // Cuts off the HTTP version. Without a second blank, find gives npos and the target runs to the
  // end of the line.
  target = target.substr(0, target.find(' '));
  std::size_t mark = target.find('?');
  if (mark == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(mark + 1);
  while (true) {
    std::size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    std::size_t eq = piece.find('=');
    if (eq != std::string_view::npos && piece.substr(0, eq) == name) {
      std::string value(piece.substr(eq + 1));
      // Plus signs become blanks before percent-decoding, so that an escaped plus survives:
      // "a%2Bb+c" turns into "a%2Bb c" and then "a+b c". In the other order both would end up as
      // blanks.
      for (char& c : value)
        if (c == '+') c = ' ';
      return util::utf8::repair(util::percent::decode(value));
    }
    // This was the last piece; going on would compute npos + 1, which is 0, and loop forever on
    // the same text.
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

// Demands an object with a string access_token and an integer expires_in that fits in 64 signed
// bits. The messages name the member at fault but never quote its value, so no token ends up in an
// error text.
std::expected<TokenResponse, std::string> parse_token_response(std::string_view body) {
  // A repeated member keeps its last value.
  auto read = util::json::read_strict(body, {.unique_keys_depth = 0});
  if (!read) return std::unexpected(fmt::format("{}: {}", kUndecodable, read.error().message));
  const util::Json& json = *read;
  auto unreadable = [](std::string_view why) { return std::unexpected(fmt::format("{}: {}", kUndecodable, why)); };
  if (!json.is_object()) return unreadable("expected struct TokenResponse");
  TokenResponse token;
  auto access = json.find("access_token");
  if (access == json.end()) return unreadable("missing field `access_token`");
  if (!access->is_string()) return unreadable("invalid type for `access_token`, expected a string");
  token.access_token = access->get<std::string>();
  // A null refresh_token counts as absent; a value of another type is an error.
  if (auto refresh = json.find("refresh_token"); refresh != json.end() && !refresh->is_null()) {
    if (!refresh->is_string()) return unreadable("invalid type for `refresh_token`, expected a string");
    token.refresh_token = refresh->get<std::string>();
  }
  auto expires = json.find("expires_in");
  if (expires == json.end()) return unreadable("missing field `expires_in`");
  // Unsigned values are handled first so that the range check comes before the cast; one above the
  // signed maximum would otherwise turn negative.
  if (expires->is_number_unsigned()) {
    if (expires->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return unreadable("invalid value for `expires_in`, expected i64");
    token.expires_in = static_cast<std::int64_t>(expires->get<std::uint64_t>());
  } else if (expires->is_number_integer()) {
    token.expires_in = expires->get<std::int64_t>();
  } else {
    return unreadable("invalid type for `expires_in`, expected i64");
  }
  return token;
}

// Shared by the code exchange and the refresh. A transport error is passed on as it is, while a
// status outside 200 to 299 gives one fixed text and the response body is dropped.
std::expected<TokenResponse, std::string> token_request(const std::string& form) {
  auto response = https_request(token_endpoint(), {"Content-Type: application/x-www-form-urlencoded"}, &form);
  if (!response) return std::unexpected(response.error());
  if (response->status < 200 || response->status > 299) return std::unexpected(std::string(kTokenFailed));
  return parse_token_response(response->body);
}

std::int64_t now_seconds() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

// Turns the lifetime in seconds into an absolute expiry time, counted from now. A missing refresh
// token is stored as an empty string.
EmailSecret secret_from_token(const TokenResponse& token) {
  return secrets::Graph{token.refresh_token.value_or(""), token.access_token,
                        saturating_add(now_seconds(), token.expires_in)};
}

// A token counts as due 60 seconds early, so that it does not run out during the request it is
// fetched for. With an expiry of 1000, it is still fresh at 939 and due from 940 on.
bool refresh_due(const secrets::Graph& secret, std::int64_t now) { return secret.expires_at <= saturating_add(now, 60); }

// Hands back the secret unchanged when it is not a Graph one or is not yet due; otherwise it makes
// a token request. The result can hold new tokens, so callers must keep it in place of the one
// they passed in.
std::expected<EmailSecret, std::string> ensure_fresh(EmailSecret secret) {
  auto* graph = std::get_if<secrets::Graph>(&secret);
  if (graph == nullptr || !refresh_due(*graph, now_seconds())) return secret;
  auto token = token_request(refresh_form(graph->refresh_token));
  if (!token) return std::unexpected(token.error());
  // A refresh response may leave out the refresh token, which means the old one stays in use;
  // dropping it would make the next refresh impossible.
  return secrets::Graph{token->refresh_token.value_or(graph->refresh_token), token->access_token,
                        saturating_add(now_seconds(), token->expires_in)};
}

std::expected<std::string, std::string> access_of(const EmailSecret& secret) {
  if (const auto* graph = std::get_if<secrets::Graph>(&secret)) return graph->access_token;
  return std::unexpected(std::string(kNotGraph));
}

namespace {

// One sign-in waiting for the browser's redirect. Its listener, connection and timer live on
// a strand of the task pool, so the wait holds no worker; the wait ends with the redirect's
// first read, the time limit, or a newer sign-in.
class RedirectWait : public std::enable_shared_from_this<RedirectWait> {
 public:
  RedirectWait(runtime::TaskPool& pool, SignInDone done)
      : strand_(pool.make_strand()), acceptor_(strand_), connection_(strand_), timer_(strand_), done_(std::move(done)) {}

  // The verifier, the state, the listener and the browser, then the wait; `done` is called
  // exactly once.
  void start(const Opener& opener) {
    // Up to become_newest nobody else can reach this object, so failures call finish directly. The
    // callback can therefore run on the caller's thread before start returns.
    auto random = platform::random::bytes(32);
    if (!random) return finish(std::unexpected(random.error()));
    pkce_ = pkce_from(*random);
    // The state ties the redirect to this sign-in; a redirect without it is not ours.
    auto state_bytes = platform::random::bytes(32);
    if (!state_bytes) return finish(std::unexpected(state_bytes.error()));
    state_ = base64url(*state_bytes);

    asio::error_code error;
    // Port 0 lets the system choose a free port; the real number is read back after the bind and
    // goes into the redirect address. Binding to the loopback address keeps the listener
    // unreachable from other machines.
    const asio::ip::tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
    acceptor_.open(loopback.protocol(), error);
    if (!error) acceptor_.bind(loopback, error);
    if (!error) acceptor_.listen(1, error);
    if (error) return finish(std::unexpected(util::os_error_text(error.value())));
    const auto bound = acceptor_.local_endpoint(error);
    if (error) return finish(std::unexpected(util::os_error_text(error.value())));
    redirect_ = redirect_uri(bound.port());

    // The listener is already open here, so a redirect that arrives before the accept is waiting
    // in the backlog.
    become_newest();
    auto opened = opener(authorization_url(redirect_, pkce_.challenge, state_));
    // From here on a newer sign-in may post finish to the strand, so this failure is posted there
    // too instead of touching the members from this thread.
    if (!opened) return asio::post(strand_, [self = shared_from_this(), e = opened.error()] { self->finish(std::unexpected(e)); });

    asio::post(strand_, [self = shared_from_this()] { self->wait(); });
  }

 private:
  // Only the newest sign-in waits: the front-end has nothing to cancel an earlier one with.
  void become_newest() {
    std::shared_ptr<RedirectWait> earlier;
    {
      // The lock covers only the exchange of the pointer. The earlier sign-in is ended on its own
      // strand, because its sockets, timer and flags belong there.
      std::lock_guard lock(newest_mutex());
      earlier = newest().lock();
      newest() = weak_from_this();
    }
    if (earlier)
      asio::post(earlier->strand_, [earlier] {
        // Once its redirect has arrived, an earlier sign-in is left to complete, so two can then
        // be running side by side.
        if (!earlier->redirected_) earlier->finish(std::unexpected(std::string(kSignInReplaced)));
      });
  }

  static std::mutex& newest_mutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::weak_ptr<RedirectWait>& newest() {
    // A weak pointer, so that this static does not keep a finished sign-in and its open handles
    // alive.
    static std::weak_ptr<RedirectWait> wait;
    return wait;
  }

  void wait() {
    // A newer sign-in may have ended this one between the post and this call; its acceptor would
    // then be closed.
    if (finished_) return;
    // The limit covers the time until the redirect's first read; the token exchange and the
    // profile request after it are not timed here.
    timer_.expires_after(platform::limits::current().sign_in);
    timer_.async_wait([self = shared_from_this()](asio::error_code error) {
      // A timer that expired just as the redirect came is queued all the same: the redirect wins.
      if (!error && !self->redirected_) self->finish(std::unexpected(std::string(kSignInTimedOut)));
    });
    acceptor_.async_accept(connection_, [self = shared_from_this()](asio::error_code error) {
      if (self->finished_) return;
      if (error) return self->finish(std::unexpected(util::os_error_text(error.value())));
      // No second connection is ever accepted; the listener stays until the sign-in ends.
      self->read();
    });
  }

  void read() {
    buffer_.resize(8192);
    connection_.async_read_some(asio::buffer(buffer_), [self = shared_from_this()](asio::error_code error, std::size_t got) {
      if (self->finished_) return;
      // End of file is let through as an empty request, which then fails with the missing-code
      // text rather than a system error.
      if (error && error != asio::error::eof) return self->finish(std::unexpected(util::os_error_text(error.value())));
      // Set before the timer is cancelled, since an expiry already queued still runs and looks at
      // this flag. It also keeps a newer sign-in from ending this one.
      self->redirected_ = true;
      self->timer_.cancel();
      self->buffer_.resize(error ? 0 : got);
      // The rest goes over the network: it runs on this sign-in's strand.
      asio::co_spawn(self->strand_, self->complete(util::utf8::repair(self->buffer_)),
                     [self](std::exception_ptr escaped, std::expected<SignedIn, std::string> result) {
                       // An exception that escapes the coroutine becomes an ordinary error result,
                       // so the callback still gets its answer.
                       if (escaped) result = std::unexpected(runtime::failure_text("email_begin_graph", escaped));
                       self->finish(std::move(result));
                     });
    });
  }

  // After the redirect: the code, its exchange, the browser's page and the profile.
  // The coroutine's owner keeps this sign-in alive until it ends.
  Task<SignedIn> complete(std::string request) {
    auto code = query_param(request, "code");
    if (!code) co_return std::unexpected(std::string(kNoCode));
    // A missing state parameter compares unequal as well, so it is refused like a wrong one,
    // before the code is spent.
    if (query_param(request, "state") != state_) co_return std::unexpected(std::string(kStateMismatch));
    auto token = token_request(code_exchange_form(*code, redirect_, pkce_.verifier));
    if (!token) co_return std::unexpected(token.error());

    // A failed write is ignored: the sign-in goes on without the page.
    asio::error_code ignored;
    // The page is sent only after the exchange has succeeded, and before the profile request, so
    // the browser does not wait for Graph.
    asio::write(connection_, asio::buffer(loopback_reply()), ignored);

    auto mailbox = co_await profile_address(token->access_token);
    if (!mailbox) co_return std::unexpected(mailbox.error());
    co_return SignedIn{std::move(*mailbox), secret_from_token(*token)};
  }

  // Closes the listener and the connection, and answers once.
  void finish(std::expected<SignedIn, std::string> result) {
    if (finished_) return;
    // Set before the closes below, which make pending accept and read handlers run with an error;
    // they see the flag and return.
    finished_ = true;
    asio::error_code ignored;
    timer_.cancel();
    acceptor_.close(ignored);
    connection_.close(ignored);
    // Moved out first, so that whatever the callback captured is released when this call ends and
    // not when the last handler lets go of the object.
    auto done = std::move(done_);
    done(std::move(result));
  }

  // Must stay the first member: members are built in the order of declaration, and the acceptor,
  // socket and timer are built on this strand.
  runtime::TaskPool::Strand strand_;
  asio::ip::tcp::acceptor acceptor_;
  asio::ip::tcp::socket connection_;
  asio::steady_timer timer_;
  SignInDone done_;
  // On the strand once the sign-in is the newest; before that, only start touches anything.
  bool finished_ = false;
  // On the strand: the redirect has arrived and the sign-in is completing.
  bool redirected_ = false;
  Pkce pkce_;
  std::string state_;
  std::string redirect_;
  std::string buffer_;
};

}  // namespace

void sign_in(runtime::TaskPool& pool, const Opener& opener, SignInDone done) {
  // The object has to be owned by a shared pointer before start runs, because start calls
  // shared_from_this. After that the queued handlers keep it alive, and it goes away with the last
  // of them.
  std::make_shared<RedirectWait>(pool, std::move(done))->start(opener);
}

// The token is taken by value so that the coroutine owns it across its suspension; a reference
// could outlive the caller's string.
Task<std::string> profile_address(std::string access_token) {
  auto profile = co_await graph_get(std::move(access_token), graph_base() + "/me?$select=mail,userPrincipalName");
  if (!profile) co_return std::unexpected(profile.error());
  if (!profile->is_object()) co_return std::unexpected(std::string(kNoAddress));
  auto chosen = profile->find("mail");
  if (chosen == profile->end()) chosen = profile->find("userPrincipalName");
  if (chosen == profile->end() || !chosen->is_string()) co_return std::unexpected(std::string(kNoAddress));
  co_return chosen->get<std::string>();
}

// Returns the secret along with the folders because the refresh may have replaced its tokens; the
// caller should store the returned one.
Task<Choices> list_choices(EmailSecret secret) {
  auto fresh = ensure_fresh(std::move(secret));
  if (!fresh) co_return std::unexpected(fresh.error());
  auto access = access_of(*fresh);
  if (!access) co_return std::unexpected(access.error());
  auto folders = co_await list_folders(*access);
  if (!folders) co_return std::unexpected(folders.error());
  // The access token was copied out of the secret above, so the secret can be moved away now.
  Choices choices{std::move(*fresh), {}};
  for (const GraphFolder& folder : *folders) choices.folders.push_back(folder_choice(folder));
  co_return choices;
}

}  // namespace email::graph

namespace email::commands {

graph::Opener browser_opener(const runtime::AppHandle&) {
  // The default handler for https links: the user's browser.
  return [](const std::string& url) { return platform::opener::open_url(url); };
}

namespace {

// The rest of email_begin_graph once the browser sign-in has given its result: the folder
// choices, the pending entry and the GraphBegin record.
// `state` is the application's managed state and outlives the coroutine.
asio::awaitable<runtime::Reply> park_sign_in(EmailState& state, graph::SignedIn signed_in) {
  auto choices = co_await graph::list_choices(signed_in.secret);
  if (!choices) co_return std::unexpected(choices.error());
  auto pending_id = platform::random::uuid_v4();
  if (!pending_id) co_return std::unexpected(pending_id.error());
  auto inserted = state.with_pending([&](EmailState::PendingMap& pending) -> std::expected<void, std::string> {
    // Stores the secret that list_choices returned, not the one from the sign-in, which may have
    // been refreshed since.
    pending.insert_or_assign(*pending_id, PendingGraph{signed_in.address, choices->secret});
    return {};
  });
  if (!inserted) co_return std::unexpected(inserted.error());
  util::Json folders = util::Json::array();
  for (const graph::FolderChoice& choice : choices->folders)
    folders.push_back(util::Json(MailboxFolderChoice{choice.id, choice.name, choice.checked}));
  util::Json reply = util::Json::object();
  // The front-end gets only this id, the address and the folders; the tokens stay in the pending
  // map, to be found by the id.
  reply["pendingId"] = *pending_id;
  reply["address"] = signed_in.address;
  reply["folders"] = std::move(folders);
  co_return reply;
}

}  // namespace

// The callback holds references to `state` and `pool` until the browser sign-in ends, so both must
// outlive it. A failed sign-in is answered at once, while a successful one goes on as a coroutine
// whose reply is delivered through `done`.
void begin_graph_with(EmailState& state, runtime::TaskPool& pool, const graph::Opener& opener, BeginDone done) {
  graph::sign_in(pool, opener,
                 [&state, &pool, done = std::move(done)](std::expected<graph::SignedIn, std::string> signed_in) {
                   if (!signed_in) return done(std::unexpected(std::move(signed_in.error())));
                   runtime::reply_later(pool, "email_begin_graph", park_sign_in(state, std::move(*signed_in)), done);
                 });
}

}  // namespace email::commands

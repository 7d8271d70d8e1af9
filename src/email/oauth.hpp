// Microsoft sign-in (OAuth 2.0 authorization code with PKCE, browser sent back to a one-shot
// listener on 127.0.0.1) and the token functions every Graph user goes through.
//
// The identity origin is the build setting ms_identity_origin; the environment variable
// TAVRINCO_MS_IDENTITY_ORIGIN replaces it (tests point it at a loopback server). The client
// identifier is the build setting ms_client_id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "email/graph.hpp"
#include "email/secrets.hpp"
#include "email/state.hpp"
#include "runtime/app_handle.hpp"
#include "util/json.hpp"

namespace email::graph {

inline constexpr std::string_view kNotGraph = "mailbox is not a Microsoft 365 account";

// Opens the authorization URL in the user's browser.
using Opener = std::function<std::expected<void, std::string>(const std::string& url)>;

// The body of a successful token response.
struct TokenResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::int64_t expires_in = 0;
};

struct SignedIn {
  std::string address;
  EmailSecret secret;  // the Graph variant
};

struct Choices {
  EmailSecret secret;  // as ensure_fresh left it
  std::vector<FolderChoice> folders;
};

struct Pkce {
  std::string verifier;   // unpadded URL-safe Base64 of the random bytes
  std::string challenge;  // the same encoding of SHA-256 of the verifier
};

std::string client_id();
std::string authorize_endpoint();
std::string token_endpoint();
// "https://<graph host>/Mail.Read offline_access"
std::string scope();

std::string base64url(std::span<const std::uint8_t> bytes);
Pkce pkce_from(std::span<const std::uint8_t> random);

// "http://127.0.0.1:<port>/callback"
std::string redirect_uri(std::uint16_t port);
// The authorization URL; `state` comes back with the redirect and is checked there.
std::string authorization_url(std::string_view redirect_uri, std::string_view challenge, std::string_view state);
std::string code_exchange_form(std::string_view code, std::string_view redirect_uri, std::string_view verifier);
std::string refresh_form(std::string_view refresh_token);

// The reply the browser gets once the code has been exchanged.
std::string_view loopback_reply();

// The decoded value of a query parameter of the request's first line, or none.
std::optional<std::string> query_param(std::string_view request, std::string_view name);

// Reads a token response body; the error is the reader's text.
std::expected<TokenResponse, std::string> parse_token_response(std::string_view body);

// POSTs the form to the token endpoint; a status outside 200-299 gives
// "Microsoft token request failed".
std::expected<TokenResponse, std::string> token_request(const std::string& form);

EmailSecret secret_from_token(const TokenResponse& token);

// Whole seconds since the Unix epoch, 0 before it.
std::int64_t now_seconds();

// Whether a Graph secret is refreshed at `now`: from 60 seconds before its expiry on.
bool refresh_due(const secrets::Graph& secret, std::int64_t now);

// The secret, refreshed when due; an IMAP secret comes back unchanged.
std::expected<EmailSecret, std::string> ensure_fresh(EmailSecret secret);

// The access token of a Graph secret, else kNotGraph.
std::expected<std::string, std::string> access_of(const EmailSecret& secret);

inline constexpr std::string_view kSignInTimedOut = "microsoft sign-in timed out";
inline constexpr std::string_view kSignInReplaced = "microsoft sign-in replaced by a newer one";

using SignInDone = std::function<void(std::expected<SignedIn, std::string>)>;

// The whole browser sign-in: the mailbox address and a new Graph secret, given to `done`
// exactly once, on the pool. The wait for the browser's redirect is asynchronous I/O on the
// pool and holds no worker; it ends after the sign-in limit (kSignInTimedOut), or at once
// when a later sign-in starts (kSignInReplaced): only the newest sign-in waits. The code
// exchange and the profile request then run on a worker; once the redirect has arrived, a
// later sign-in no longer replaces this one.
void sign_in(runtime::TaskPool& pool, const Opener& opener, SignInDone done);

// The mailbox address of the profile ("mail", else "userPrincipalName").
Task<std::string> profile_address(std::string access_token);

// ensure_fresh, then the folder choices in listing order.
Task<Choices> list_choices(EmailSecret secret);

}  // namespace email::graph

namespace email::commands {

// The opener that sign_in uses: the system's default handler for https links (tests answer in
// its place through platform::opener's test hook).
graph::Opener browser_opener(const runtime::AppHandle& app);

using BeginDone = std::function<void(std::expected<util::Json, std::string>)>;

// email_begin_graph without its reply channel: signs in with `opener`, lists the folder
// choices, parks the pending sign-in in `state` and gives `done` the GraphBegin record.
// `state` and `pool` outlive the call (they are the application's).
void begin_graph_with(EmailState& state, runtime::TaskPool& pool, const graph::Opener& opener, BeginDone done);

}  // namespace email::commands

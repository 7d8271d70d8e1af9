// The portal session: one HTTP client (a platform::http handle) with its own in-memory cookie
// store, for the life of the process. It behaves like one browser: cookies are kept across
// requests and redirects, connections are reused, TLS is verified against the system's
// trust store.
//
// Where the portal is: the build settings portal_origin and portal_auth_cookie, which the
// process settings' TAVRINCO_PORTAL_ORIGIN and TAVRINCO_PORTAL_AUTH_COOKIE override;
// TAVRINCO_PORTAL_CA_FILE names an extra CA bundle to trust beside the system's (see
// platform/settings.hpp).
//
// The login and the entry-page check (verify_entrada, login, ensure_session_with,
// ensure_session) are in session.cpp; see citius/session.hpp.
#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "citius/error.hpp"
#include "util/percent.hpp"

namespace util::html {
class Document;
}

namespace citius {

struct CitiusCredentials;

// A page: status of the final response, URL after redirects, body decoded as UTF-8 (each
// invalid sequence becomes one U+FFFD, whatever charset the page declares), and the body's
// tree, parsed once for every reader of the page (within the parser's depth bound).
struct TextResponse {
  std::uint16_t status = 0;
  std::string final_url;
  std::string body;
  std::shared_ptr<const util::html::Document> document;
};

// A document: as TextResponse, the body unchanged.
struct BytesResponse {
  std::uint16_t status = 0;
  std::string final_url;
  std::string content;
  std::string content_type;  // the Content-Type header as sent, empty when absent
};

// Form fields in the order they are sent.
using util::percent::FormFields;

namespace client {

// What went wrong below HTTP: the client's own text and the causes under it, outermost first.
struct TransportError {
  std::string text;
  std::vector<std::string> causes;
};

// Where a document's body goes instead of memory: the file, emptied before each attempt, and
// the largest size accepted (a larger one fails with the body size limit's text).
struct Download {
  std::FILE* file = nullptr;
  std::uint64_t cap = 0;
};

// One response as received, before the body is decoded. For a download, the body is empty
// unless the answer is a page (HTML by its type or its first bytes): then the page is read back
// from the file, at most the page limit, so that a login or error page is seen as such.
struct Response {
  std::uint16_t status = 0;
  std::string final_url;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower case, in order
  std::string body;
};

// The portal's origin ("https://host[:port]", no path) and authentication-cookie name in force.
const std::string& portal_origin();
const std::string& auth_cookie_name();

// An absolute http(s) URL as it is, anything else resolved against the portal's origin.
std::expected<std::string, CitiusError> resolve_url(std::string_view path);

// "network error: " + the error's text + ": " + each cause; code Network.
CitiusError map_network(const TransportError& error);

// A response as a page (TextResponse): the body repaired as UTF-8 and parsed. Every page reader
// reads that tree, and the parser stops at its depth bound: a deeper page would reach them as a
// partial tree, the rest of the page gone without a word. Such a page is refused here, by name:
// "<page>: page nested too deeply (<url>)", code UnexpectedResponse.
std::expected<TextResponse, CitiusError> page_of(Response&& response);

// "HTTP 302 Found url=... content-type=... server=... location=... cf-ray=..." for the log.
std::string response_meta(const Response& response);

// Writes label + " body: " + the page's visible text (at most 400 characters).
void log_excerpt(std::string_view label, std::string_view body);

// Writes one information record on the session code's logger.
void log_info(std::string_view text);

}  // namespace client

class CitiusClient {
 public:
  // Sets up the HTTP library and its TLS stack for the process (once), then configures the handle:
  // cookie engine, at most 10 redirects, the browser user agent, TLS 1.2 or 1.3 verified.
  static std::expected<CitiusClient, CitiusError> create();

  CitiusClient(CitiusClient&&) noexcept;
  CitiusClient& operator=(CitiusClient&&) noexcept;
  ~CitiusClient();

  // Empties the cookie store and clears the login flag.
  void reset();

  // Whether the store holds the authentication cookie for a request to the origin's root
  // path "/" (unexpired, host and path matching, exact name).
  bool has_auth_cookie() const;

  bool logged_in() const { return logged_in_; }

  // Requests to the portal. None checks the HTTP status: the caller decides what it means.
  // Each goes through send_in_session: an answer that is the login page is never returned.
  std::expected<TextResponse, CitiusError> get_text(std::string_view path);
  std::expected<TextResponse, CitiusError> post_form(std::string_view path, const FormFields& fields);
  std::expected<BytesResponse, CitiusError> get_bytes(std::string_view path);

  // A document streamed into download.file (see client::Download), with the checks of
  // send_in_session. The response's content stays empty unless the answer is a page.
  std::expected<client::Response, CitiusError> get_document(std::string_view path, const client::Download& download);

  // A request to an absolute URL: GET, or POST of the form when `form` is given. A page's
  // body is capped by the body size limit; a download goes to its file within its own cap.
  // Transport errors, and the limits of platform/http.hpp, are mapped by client::map_network.
  std::expected<client::Response, CitiusError> send(const std::string& url, const FormFields* form,
                                                    const client::Download* download = nullptr);

  // Writes label + ": " + meta + the body's size, title, whether it is the login page and the
  // sorted names of the cookies in the store. Only when information records are admitted.
  void log_page(std::string_view label, std::string_view meta, std::string_view body) const;

  // The names of all unexpired cookies in the store, every domain, sorted, without repeats.
  std::vector<std::string> cookie_names() const;

  // Session (session.cpp).
  // send, and when the answer is the login page (the session ended on the portal's side):
  // one fresh login with the credentials of the last ensure_session, and the request once
  // more. A login page again, or a failed login, gives "session expired while reading <page>"
  // (the file name of the URL's path), failure SessionExpired. A login that the portal refuses
  // gives failure LoginRefused, and from then on until the next ensure_session no login is
  // sent: every later login page fails at once with the same refusal.
  std::expected<client::Response, CitiusError> send_in_session(const std::string& url, const FormFields* form,
                                                               const client::Download* download = nullptr);
  std::expected<void, CitiusError> verify_entrada();
  std::expected<void, CitiusError> login(const CitiusCredentials& credentials);
  std::expected<void, CitiusError> ensure_session_with(const CitiusCredentials& credentials);
  // Loads the credentials stored under the keychain service (citius/secrets.hpp), then
  // ensure_session_with them.
  std::expected<void, CitiusError> ensure_session(std::string_view keychain_service);

 private:
  struct Handle;
  explicit CitiusClient(std::unique_ptr<Handle> handle);

  std::unique_ptr<Handle> handle_;
  bool logged_in_ = false;
  std::string keychain_service_;  // of the last ensure_session: where a new login finds its credentials
  std::optional<CitiusError> refused_;  // the login refused since the last ensure_session
};

}  // namespace citius

#include "citius/client.hpp"

#include <spdlog/logger.h>
#include <spdlog/spdlog.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <optional>

#include "citius/html.hpp"
#include "platform/http.hpp"
#include "platform/limits.hpp"
#include "platform/settings.hpp"
#include "tavrinco/build_settings.hpp"
#include "util/ascii.hpp"
#include "util/html.hpp"
#include "util/http_status.hpp"
#include "util/os_error.hpp"
#include "util/percent.hpp"
#include "util/utf8.hpp"

namespace citius {
namespace {

constexpr char user_agent[] = "Mozilla/5.0 (Macintosh; Intel Mac OS X 10.15; rv:155.0) Gecko/20100101 Firefox/155.0";
constexpr long max_redirects = 10;
constexpr char logger_name[] = "app_lib::citius::client";

struct Settings {
  std::string origin;
  std::string auth_cookie;
  std::string ca_file;  // empty: the system's trust store only
};

// Built once, on the first call, and fixed from then on. A run-time cookie name or CA file
// replaces its default; without one the cookie name comes from the build and the CA file stays
// empty.
const Settings& settings() {
  static const Settings s = [] {
    const platform::Settings& process = platform::settings();
    return Settings{
        platform::origin_or(process.portal_origin, tavrinco::build::portal_origin),
        process.portal_auth_cookie.value_or(tavrinco::build::portal_auth_cookie),
        process.portal_ca_file.value_or(""),
    };
  }();
  return s;
}

// The session code's logger: no sink and level off unless someone attaches one.
const std::shared_ptr<spdlog::logger>& logger() {
  static const std::shared_ptr<spdlog::logger> instance = [] {
    // A logger registered earlier under this name is reused, since spdlog throws when a name is
    // registered twice.
    if (auto existing = spdlog::get(logger_name)) return existing;
    auto created = std::make_shared<spdlog::logger>(logger_name);
    created->set_level(spdlog::level::off);
    spdlog::register_logger(created);
    return created;
  }();
  return instance;
}

// One line of the cookie engine (Netscape format, tab-separated).
struct CookieLine {
  std::string domain;  // without the leading "." and the "#HttpOnly_" mark
  bool include_subdomains = false;
  std::string path;
  std::int64_t expires = 0;  // 0: session cookie
  std::string name;
};

// Splits at tabs and needs seven fields, else returns nothing. "#HttpOnly_.Portal.example",
// "TRUE", "/", "FALSE", "0", "sid", "v" gives domain "portal.example", subdomains included, path
// "/", a session cookie named "sid". The value, the seventh field, is deliberately not kept in the
// result.
std::optional<CookieLine> parse_cookie_line(std::string_view line) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (parts.size() < 7) {
    auto tab = line.find('\t', start);
    parts.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  if (parts.size() < 7) return std::nullopt;
  CookieLine c;
  std::string_view domain = parts[0];
  // The mark stands before the dot, so it has to be removed first; 10 is its length.
  if (domain.starts_with("#HttpOnly_")) domain.remove_prefix(10);
  if (domain.starts_with('.')) domain.remove_prefix(1);
  c.domain = util::ascii_lower(domain);
  c.include_subdomains = parts[1] == "TRUE";
  c.path = std::string(parts[2]);
  // strtoll needs a terminated string, hence the copy. Text that is not a number gives 0 and so
  // counts as a session cookie.
  c.expires = std::strtoll(std::string(parts[4]).c_str(), nullptr, 10);
  c.name = std::string(parts[5]);
  return c;
}

// The last segment of the URL's path: "h.aspx".
std::string_view page_name(std::string_view url) {
  std::string_view path = url.substr(0, url.find_first_of("?#"));
  if (auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return path;
}

// A cookie whose expiry equals the current second is already expired.
bool expired(const CookieLine& c, std::int64_t now) { return c.expires != 0 && c.expires <= now; }

// Accepts tab and 0x20 to 0x7e. Line breaks and bytes above ASCII fail, so a header value
// containing them is left out of the log line.
bool visible_ascii(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); });
}

}  // namespace

// Defined only here, which is why the constructor, moves and destructor of CitiusClient are too:
// unique_ptr needs the complete type to delete it.
struct CitiusClient::Handle {
  platform::http::Easy http;

  // Reads the store afresh on each call and skips lines that do not parse.
  std::vector<CookieLine> cookies() const {
    std::vector<CookieLine> out;
    for (const auto& line : http.cookie_lines())
      if (auto c = parse_cookie_line(line)) out.push_back(std::move(*c));
    return out;
  }
};

namespace client {

const std::string& portal_origin() { return settings().origin; }
const std::string& auth_cookie_name() { return settings().auth_cookie; }

std::expected<std::string, CitiusError> resolve_url(std::string_view path) {
  std::string text(path);
  auto invalid = [](std::string message) {
    return std::unexpected(CitiusError::create(CitiusErrorCode::UnexpectedResponse, std::move(message)));
  };
  if ((text.size() >= 7 && text.starts_with("http://")) || (text.size() >= 8 && text.starts_with("https://"))) {
    auto url = platform::http::parse_url(text);
    if (!url) return invalid("invalid URL " + text + ": " + url.error());
    return *url;
  }
  auto base = platform::http::parse_url(portal_origin());
  if (!base) return invalid("invalid base URL: " + base.error());
  auto url = platform::http::resolve_url(*base, text);
  if (!url) return invalid("invalid relative URL " + text + ": " + url.error());
  return *url;
}

// Joins the causes in order: text "a" with causes "b" and "c" gives "network error: a: b: c".
CitiusError map_network(const TransportError& error) {
  std::string message = "network error: " + error.text;
  for (const auto& cause : error.causes) message += ": " + cause;
  return CitiusError::create(CitiusErrorCode::Network, message);
}

std::expected<TextResponse, CitiusError> page_of(Response&& response) {
  // Most pages are well-formed already: their bytes are kept, not copied.
  std::string body = util::utf8::is_valid(response.body) ? std::move(response.body) : util::utf8::repair(response.body);
  TextResponse page{response.status, std::move(response.final_url), std::move(body), nullptr};
  auto document = std::make_shared<const util::html::Document>(page.body);
  if (document->too_deep())
    return std::unexpected(CitiusError::create(
        CitiusErrorCode::UnexpectedResponse,
        std::string(page_name(page.final_url)) + ": page nested too deeply (" + page.final_url + ")"));
  page.document = std::move(document);
  return page;
}

std::string response_meta(const Response& response) {
  std::string line = "HTTP " + util::http_status_text(response.status) + " url=" + response.final_url;
  for (std::string_view name : {"content-type", "server", "location", "cf-ray"}) {
    // Takes the first header of that name. The comparison is exact, so it relies on header names
    // arriving in lower case.
    auto it = std::find_if(response.headers.begin(), response.headers.end(),
                           [&](const auto& header) { return header.first == name; });
    if (it != response.headers.end() && visible_ascii(it->second)) line += " " + std::string(name) + "=" + it->second;
  }
  return line;
}

// The text is passed as an argument, not as the format, so braces in it are printed as they are.
void log_info(std::string_view text) { logger()->info("{}", text); }

void log_excerpt(std::string_view label, std::string_view body) {
  // Spares the work of extracting the excerpt when the line would be dropped.
  if (!logger()->should_log(spdlog::level::info)) return;
  std::string excerpt = html::text_excerpt(body, 400);
  logger()->info("{} body: {}", label, excerpt.empty() ? std::string("(empty)") : excerpt);
}

}  // namespace client

CitiusClient::CitiusClient(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
CitiusClient::CitiusClient(CitiusClient&&) noexcept = default;
CitiusClient& CitiusClient::operator=(CitiusClient&&) noexcept = default;
CitiusClient::~CitiusClient() = default;

std::expected<CitiusClient, CitiusError> CitiusClient::create() {
  // Easy::create does the process-wide set-up first; either part may fail.
  auto fail = [](const platform::http::SetupError& error) {
    return std::unexpected(CitiusError::create(
        CitiusErrorCode::Network,
        (error.tls ? "failed to create TLS verifier: " : "failed to create HTTP client: ") + error.text));
  };
  const Settings& s = settings();
  // Called for its effect: the logger is registered from here on and can be found by name before
  // the first line is logged.
  logger();
  platform::http::Options options;
  options.protocols = "http,https";
  options.max_redirects = max_redirects;
  options.user_agent = user_agent;
  options.cookies = true;
  options.ca_file = s.ca_file;  // the extra bundle beside the system's
  options.tls12_or_newer = true;
  auto http = platform::http::Easy::create(options);
  if (!http) return fail(http.error());
  return CitiusClient(std::make_unique<Handle>(Handle{std::move(*http)}));
}

// The cookies and the flag go together; clearing one alone would leave a session that contradicts
// the flag. The handle itself is kept for the next login.
void CitiusClient::reset() {
  handle_->http.clear_cookies();
  logged_in_ = false;
}

// Looks only at the local store and sends nothing, so true means the cookie is held, not that the
// portal still accepts it.
bool CitiusClient::has_auth_cookie() const {
  auto origin_host = platform::http::url_host(client::portal_origin());
  if (!origin_host) return false;
  const std::string& host = *origin_host;

  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  for (const auto& c : handle_->cookies()) {
    // Only an unexpired cookie for the whole site counts; one with a narrower path is passed over.
    if (c.name != client::auth_cookie_name() || expired(c, now) || c.path != "/") continue;
    bool domain_ok = c.domain == host || (c.include_subdomains && host.size() > c.domain.size() &&
                                           host.ends_with(c.domain) && host[host.size() - c.domain.size() - 1] == '.');
    if (domain_ok) return true;
  }
  return false;
}

std::vector<std::string> CitiusClient::cookie_names() const {
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  std::vector<std::string> names;
  for (const auto& c : handle_->cookies())
    if (!expired(c, now)) names.push_back(c.name);
  // Sorting comes first because unique drops only neighbouring duplicates, such as one name set
  // for two paths.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

namespace {

// The answer is a page rather than a document: its media type, or markup at its start (after a
// byte order mark and white space).
bool looks_like_page(std::string_view content_type, std::string_view start) {
  std::string media = util::ascii_lower(content_type.substr(0, content_type.find(';')));
  media.erase(0, media.find_first_not_of(" \t"));
  media.erase(media.find_last_not_of(" \t") + 1);
  if (media == "text/html" || media == "application/xhtml+xml") return true;
  if (start.starts_with("\xEF\xBB\xBF")) start.remove_prefix(3);
  const std::size_t first = start.find_first_not_of(" \t\r\n\f");
  return first != std::string_view::npos && start[first] == '<';
}

// Up to `limit` bytes of the file from its start.
std::string read_back(std::FILE* file, std::uint64_t limit) {
  std::string out;
  if (std::fflush(file) != 0 || std::fseek(file, 0, SEEK_SET) != 0) return out;
  char buffer[1 << 16];
  while (out.size() < limit) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, limit - out.size()));
    const std::size_t n = std::fread(buffer, 1, want, file);
    if (n == 0) break;
    out.append(buffer, n);
  }
  std::fseek(file, 0, SEEK_END);
  return out;
}

std::string header_value(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
  for (const auto& [key, value] : headers)
    if (key == name) return value;
  return {};
}

}  // namespace

std::expected<client::Response, CitiusError> CitiusClient::send(const std::string& url, const FormFields* form,
                                                               const client::Download* download) {
  platform::http::Request request;
  request.url = url;
  std::string encoded;
  if (form != nullptr) {
    encoded = util::percent::form_encode(*form);
    request.headers = {"Content-Type: application/x-www-form-urlencoded", "Expect:"};
    request.post = encoded;
  }
  if (download != nullptr) {
    // Each attempt starts from an empty file.
    std::fflush(download->file);
    if (::ftruncate(::fileno(download->file), 0) != 0 || std::fseek(download->file, 0, SEEK_SET) != 0)
      return std::unexpected(CitiusError::create(CitiusErrorCode::UnexpectedResponse,
                                                 "failed to write temp file: " + util::os_error_text(errno)));
    request.download = download->file;
    request.download_cap = download->cap;
  }
  auto response = handle_->http.perform(request);
  if (!response) {
    client::TransportError error{response.error().text, {}};
    if (response.error().cause) error.causes.push_back(*response.error().cause);
    CitiusError mapped = client::map_network(error);
    if (download != nullptr && response.error().limit == platform::http::Limit::body)
      mapped.failure = CitiusFailure::DocumentTooLarge;
    return std::unexpected(std::move(mapped));
  }
  client::Response out{static_cast<std::uint16_t>(response->status), std::move(response->final_url),
                       std::move(response->headers), std::move(response->body)};
  if (download != nullptr) {
    // A page in place of the document is read back, so that it is seen for what it is.
    const std::string start = read_back(download->file, 1024);
    if (looks_like_page(header_value(out.headers, "content-type"), start))
      out.body = read_back(download->file, platform::limits::current().body_bytes);
    else if (std::fflush(download->file) != 0)
      return std::unexpected(CitiusError::create(CitiusErrorCode::UnexpectedResponse,
                                                 "failed to write temp file: " + util::os_error_text(errno)));
  }
  return out;
}

namespace {
// A portal path as a request: resolved, sent, answered.
std::expected<client::Response, CitiusError> request(CitiusClient& c, std::string_view path, const FormFields* form,
                                                     const client::Download* download = nullptr) {
  auto url = client::resolve_url(path);
  if (!url) return std::unexpected(url.error());
  return c.send_in_session(*url, form, download);
}

std::expected<TextResponse, CitiusError> as_text(std::expected<client::Response, CitiusError>&& response) {
  if (!response) return std::unexpected(std::move(response.error()));
  return client::page_of(std::move(*response));
}
}  // namespace

std::expected<TextResponse, CitiusError> CitiusClient::get_text(std::string_view path) {
  return as_text(request(*this, path, nullptr));
}

std::expected<TextResponse, CitiusError> CitiusClient::post_form(std::string_view path, const FormFields& fields) {
  return as_text(request(*this, path, &fields));
}

std::expected<BytesResponse, CitiusError> CitiusClient::get_bytes(std::string_view path) {
  // In memory, within the document cap: the runs stream their documents (get_document).
  std::FILE* file = std::tmpfile();
  if (file == nullptr)
    return std::unexpected(CitiusError::create(CitiusErrorCode::UnexpectedResponse,
                                               "failed to create temp file: " + util::os_error_text(errno)));
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> owned(file, &std::fclose);
  const client::Download download{file, platform::limits::current().document_bytes};
  auto response = request(*this, path, nullptr, &download);
  if (!response) return std::unexpected(std::move(response.error()));
  std::string content = response->body.empty() ? read_back(file, download.cap) : std::move(response->body);
  return BytesResponse{response->status, std::move(response->final_url), std::move(content),
                       header_value(response->headers, "content-type")};
}

std::expected<client::Response, CitiusError> CitiusClient::get_document(std::string_view path,
                                                                      const client::Download& download) {
  return request(*this, path, nullptr, &download);
}

void CitiusClient::log_page(std::string_view label, std::string_view meta, std::string_view body) const {
  // Title, login check and cookie list are worked out only when the line will be written.
  if (!logger()->should_log(spdlog::level::info)) return;
  auto title = html::page_title(body);
  bool login_page = html::looks_like_login_page(body);
  std::string cookies;
  // Lists names only, joined as "a, b".
  for (const auto& name : cookie_names()) cookies += (cookies.empty() ? "" : ", ") + name;
  logger()->info("{}: {} bytes={} title={} login_page={} cookies=[{}]", label, meta, body.size(),
                 title ? *title : std::string("(none)"), login_page, cookies.empty() ? std::string("(none)") : cookies);
}

}  // namespace citius

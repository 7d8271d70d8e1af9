// The one HTTP layer of the program (libcurl underneath): the library's process-wide set-up,
// one easy handle type, CA bundles, and the limits of platform::limits on every request:
//   - connecting and the TLS handshake within `connect`;
//   - less than `stall_bytes` moved (received or sent) in any `stall` window fails, counted
//     once the connection is up;
//   - a body kept in memory larger than its cap (`body_bytes` for pages and JSON) fails as
//     soon as it is known to be larger, without reading it whole; a body written to a file
//     is bounded by the request time and by its own cap when it has one;
//   - the whole request, redirects included, within `request`.
// Errors are values; a failure on a limit says which limit it was.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/limits.hpp"

namespace platform::http {

enum class Limit { connect, stall, request, body };

// What a request that hit the limit fails with, naming the limit and its value, for example
// "connection not established within 30 s (connect limit)". `body_cap` is the cap of the
// body limit that was exceeded.
std::string limit_text(Limit limit, const limits::Limits& values, std::uint64_t body_cap = 0);

struct Error {
  std::string text;                 // the limit's text, or the HTTP library's text
  std::optional<std::string> cause; // the library's detail under it, when it says more
  std::optional<Limit> limit;       // set when the request ended on a limit
  // text, then ": " and the cause when there is one.
  std::string message() const;
  // The limit's text, else the library's most specific text (the cause, else text).
  std::string detail() const;
};

// One header line of a response ("Name: value\r\n") as a lower-case name and the value
// without the blanks around it; none for a status line or a line without a name.
std::optional<std::pair<std::string, std::string>> parse_header_line(std::string_view line);

// URLs by the HTTP library's rules; the errors are its texts.
std::expected<std::string, std::string> parse_url(std::string_view absolute);
// `reference` resolved against the absolute URL `base`.
std::expected<std::string, std::string> resolve_url(std::string_view base, std::string_view reference);
// The host of an absolute URL, lower case, without the brackets of an IPv6 address.
std::expected<std::string, std::string> url_host(std::string_view absolute);

// Writes a PEM text to a private file of the process (removed at exit) for the library,
// which reads CA bundles from files only; the same text gives the same file.
std::expected<std::string, std::string> pem_file(const std::string& pem);

// How a handle is set up once.
struct Options {
  std::string protocols = "https";  // also the protocols redirects may lead to
  long max_redirects = 0;           // 0: redirects are not followed
  std::string user_agent;           // empty: none
  bool cookies = false;             // the in-memory cookie engine
  std::string ca_file;              // a PEM bundle to trust; empty: the system's only
  bool system_store = true;         // the system's trust store besides ca_file
  bool tls12_or_newer = false;      // refuse TLS versions before 1.2
};

// How the library could not be set up: `tls` when the TLS part failed.
struct SetupError {
  bool tls = false;
  std::string text;
};

// Bytes moved so far, and the whole size when known.
using Progress = std::function<void(std::uint64_t done, std::optional<std::uint64_t> total)>;

inline constexpr std::uint64_t kNoBodyCap = UINT64_MAX;

struct Request {
  std::string url;
  std::vector<std::string> headers;      // "Name: value" lines
  std::optional<std::string_view> post;  // a POST of these bytes
  std::FILE* upload = nullptr;           // or a POST of `upload_size` bytes read from here
  std::uint64_t upload_size = 0;
  std::FILE* download = nullptr;         // the body goes here, else into Response::body
  std::uint64_t download_cap = 0;        // cap of a body written to `download`; 0: none
  std::uint64_t body_cap = 0;            // cap of a body kept in memory; 0: the page limit
  bool keep_error_bodies = true;         // false: the body of a status of 400 or more is dropped
  Progress progress;                     // on every chunk of a download or an upload
};

struct Response {
  long status = 0;
  std::string final_url;
  std::vector<std::pair<std::string, std::string>> headers;  // the final response's, in order
  std::string body;
  // The first value of a header (lower-case name).
  std::optional<std::string> header(std::string_view name) const;
};

// One easy handle. Connections (and cookies, when on) are kept across its requests; it is
// used by one thread at a time.
class Easy {
 public:
  static std::expected<Easy, SetupError> create(const Options& options);
  Easy(Easy&&) noexcept;
  Easy& operator=(Easy&&) noexcept;
  ~Easy();

  // One request within the limits in force.
  std::expected<Response, Error> perform(const Request& request);

  // The cookie engine's cookies, one Netscape-format line each.
  std::vector<std::string> cookie_lines() const;
  void clear_cookies();

 private:
  struct State;
  explicit Easy(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Sets up the library for the process, once; later calls give the first result. Every
// handle is made after it.
std::expected<void, SetupError> global_init();

}  // namespace platform::http

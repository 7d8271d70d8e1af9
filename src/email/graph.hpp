// Microsoft Graph: authenticated GETs with the throttling retry, and the listing of every mail
// folder of a mailbox with its display path and default tick.
//
// The Graph origin is the build setting ms_graph_origin; the environment variable
// TAVRINCO_MS_GRAPH_ORIGIN replaces it (tests point it at a loopback server). TLS is verified
// against platform::trust_roots only.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <asio/awaitable.hpp>

#include "util/json.hpp"

namespace email::graph {

// A step of the Graph request chain: a coroutine that runs inside its caller's task. Each
// HTTP transfer blocks the worker that runs it, within the limits of platform/http.hpp; the
// wait after a 429 is a timer, during which the task holds no worker.
template <class T>
using Task = asio::awaitable<std::expected<T, std::string>>;

// "https://<graph host>", without a trailing slash.
std::string graph_origin();
// The Graph origin followed by "/v1.0".
std::string graph_base();

// One HTTPS request on a new client of its own: no cookies, TLS verified against the trust
// roots only, within the limits of platform/http.hpp. A GET without `post_body`, else a POST
// of it. Fails only when no response arrives: "error sending request for url (<url>): " and
// the HTTP client's text, or the text of the limit that was hit. A `capped` body (JSON) larger
// than the body size limit fails; a message's raw bytes are bounded by the request time only.
struct HttpResponse {
  long status = 0;
  std::string body;
  std::optional<std::string> retry_after;  // the first "retry-after" header
};
std::expected<HttpResponse, std::string> https_request(const std::string& url, const std::vector<std::string>& headers,
                                                       const std::string* post_body = nullptr, bool capped = true);

// One listed folder.
struct GraphFolder {
  std::string id;    // the immutable folder identifier
  std::string path;  // parent path, "/" and display name; the display name at the top
  std::string display_name;
  std::optional<std::string> well_known_name;  // never empty
  bool operator==(const GraphFolder&) const = default;
};

// A folder offered to the user: the folder's id, its path as name, and the default tick.
struct FolderChoice {
  std::string id;
  std::string name;
  bool checked = false;
  bool operator==(const FolderChoice&) const = default;
};

// One GET with the bearer token and the immutable-id preference; on 429 waits (retry_wait)
// and tries again, at most three times. Any other status outside 200-299 gives
// "Microsoft Graph returned <status> <reason>". A URL that does not begin with the Graph
// origin and "/" is refused without a request, so the token never leaves Graph. `capped` as
// for https_request: false only for a message's raw bytes.
Task<std::vector<std::uint8_t>> graph_bytes(std::string access_token, std::string url, bool capped = true);

// The error text of graph_bytes for a status outside 200-299.
std::string status_error(long status);

// graph_bytes, then the body read as one JSON value.
Task<util::Json> graph_get(std::string access_token, std::string url);

// A failed GET with Graph's answer beside the text: `status` is the HTTP status outside
// 200-299 that Graph gave, 0 when the failure was anything else (no answer, a refused link,
// a body that is no JSON).
struct GraphFailure {
  long status = 0;
  std::string message;  // the error text of graph_bytes or graph_get
};
asio::awaitable<std::expected<util::Json, GraphFailure>> graph_get_page(std::string access_token, std::string url);

// The wait before another try after a 429: the "retry-after" seconds, at most 30; 2 seconds
// when the header is absent or not a plain unsigned number.
std::chrono::seconds retry_wait(std::optional<std::string_view> retry_after);

// Every folder of the mailbox, level by level within each branch. The first error fails
// the whole listing.
Task<std::vector<GraphFolder>> list_folders(std::string access_token);

// Adds the folder level at `url` (all its pages) and everything below it to `out`; a
// folder id already in `seen` is skipped with its branch. `seen` and `out` must outlive the
// coroutine (its caller awaits it).
Task<void> collect_folders(std::string access_token, std::string url, std::string parent_path,
                           std::unordered_set<std::string>& seen, std::vector<GraphFolder>& out);

// The default choice for a folder: junk and trash are told by the well-known name.
FolderChoice folder_choice(const GraphFolder& folder);

}  // namespace email::graph

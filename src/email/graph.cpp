#include "email/graph.hpp"

#include <fmt/format.h>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdlib>

#include "email/rules.hpp"
#include "platform/http.hpp"
#include "platform/settings.hpp"
#include "platform/trust_roots.hpp"
#include "tavrinco/build_settings.hpp"
#include "util/ascii.hpp"
#include "util/http_status.hpp"

namespace email::graph {
namespace {

// Shared by the top-level and child listings. read_folder fails without id and displayName, and
// folder_choice tells junk and trash by wellKnownName.
constexpr std::string_view kFolderSelect = "?$top=100&$select=id,displayName,wellKnownName";
constexpr int kMaxRetries = 3;

// A folder page, whose elements ("value": [{...}]) are the objects at depth 3: no object down
// to that depth may hold a member twice. A repeated member of an element is named as the
// element's; one of the page itself refuses the page.
std::expected<util::Json, std::string> read_folder_page(std::string_view text) {
  auto page = util::json::read_strict(text, {.unique_keys_depth = 3});
  if (page) return std::move(*page);
  // The page is read again with only the outermost object checked: if that passes, the repeated
  // member lies deeper, in an element, and the text names the element's record. If it fails too,
  // the page itself holds the repeat and the plain message stands.
  if (page.error().kind == util::json::ReadError::Kind::duplicate_key &&
      util::json::read_strict(text, {.unique_keys_depth = 1}))
    return std::unexpected(page.error().message + " in struct GraphFolderJson");
  return std::unexpected(page.error().message);
}

// A repeated member keeps its last value.
std::expected<util::Json, std::string> read_json(std::string_view text) {
  auto value = util::json::read_strict(text, {.unique_keys_depth = 0});
  if (!value) return std::unexpected(value.error().message);
  return std::move(*value);
}

// One element of a folder page as a GraphFolderJson: "id" and "displayName" texts,
// "wellKnownName" a text or null or absent (read_folder_page has refused a member twice).
std::expected<GraphFolder, std::string> read_folder(const util::Json& element) {
  constexpr std::string_view record = "struct GraphFolderJson";
  if (!element.is_object())
    return std::unexpected(fmt::format("invalid type: {}, expected {}", element.type_name(), record));
  auto text = [&](std::string_view name) -> std::expected<std::string, std::string> {
    auto it = element.find(name);
    if (it == element.end()) return std::unexpected(fmt::format("missing field `{}` in {}", name, record));
    if (!it->is_string())
      return std::unexpected(fmt::format("invalid type: {}, expected a string for `{}` in {}", it->type_name(), name, record));
    return it->get<std::string>();
  };
  auto id = text("id");
  if (!id) return std::unexpected(id.error());
  auto display_name = text("displayName");
  if (!display_name) return std::unexpected(display_name.error());
  // The path stays empty here, because an element doesn't know its parent; collect_folders fills
  // it in.
  GraphFolder folder{*id, "", *display_name, std::nullopt};
  if (auto it = element.find("wellKnownName"); it != element.end() && !it->is_null()) {
    if (!it->is_string())
      return std::unexpected(
          fmt::format("invalid type: {}, expected a string for `wellKnownName` in {}", it->type_name(), record));
    if (!it->get_ref<const std::string&>().empty()) folder.well_known_name = it->get<std::string>();
  }
  return folder;
}

}  // namespace

std::string graph_origin() {
  return platform::origin_or(platform::settings().ms_graph_origin, tavrinco::build::ms_graph_origin);
}

std::string graph_base() { return graph_origin() + "/v1.0"; }

// Client and trust roots are set up anew on each call, and a failure there returns before anything
// is sent. A 404 or 429 is a success here, and the caller judges the status.
std::expected<HttpResponse, std::string> https_request(const std::string& url, const std::vector<std::string>& headers,
                                                       const std::string* post_body, bool capped) {
  auto pem = platform::trust_roots::pem();
  if (!pem) return std::unexpected(pem.error());
  auto roots = platform::http::pem_file(*pem);
  if (!roots) return std::unexpected(roots.error());
  platform::http::Options options;
  options.ca_file = *roots;
  options.system_store = false;
  auto http = platform::http::Easy::create(options);
  if (!http) return std::unexpected("error sending request: cannot create HTTP client: " + http.error().text);

  platform::http::Request request;
  // A blank (the backfill page's $orderby holds one) is sent percent-encoded, as %20.
  for (char c : url) request.url += c == ' ' ? std::string("%20") : std::string(1, c);
  request.headers = headers;
  if (post_body != nullptr) request.post = *post_body;
  if (!capped) request.body_cap = platform::http::kNoBodyCap;
  auto response = http->perform(request);
  if (!response)
    return std::unexpected(fmt::format("error sending request for url ({}): {}", url, response.error().detail()));
  return HttpResponse{response->status, std::move(response->body), response->header("retry-after")};
}

// Accepts one leading plus sign and then digits only: "+7" gives 7 seconds, "45" is cut to 30, and
// "1.5" or an empty text gives the fallback of 2.
std::chrono::seconds retry_wait(std::optional<std::string_view> retry_after) {
  constexpr std::chrono::seconds fallback(2), longest(30);
  if (!retry_after) return fallback;
  std::string_view value = *retry_after;
  for (char c : value)
    if (!(c == '\t' || (c >= 0x20 && c < 0x7f))) return fallback;
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return fallback;
  std::uint64_t seconds = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return fallback;
    unsigned digit = static_cast<unsigned>(c - '0');
    // Tested before multiplying, so that seconds * 10 + digit cannot wrap. A number too large for
    // 64 bits therefore waits 2 seconds, not 30.
    if (seconds > (UINT64_MAX - digit) / 10) return fallback;
    seconds = seconds * 10 + digit;
  }
  return seconds > static_cast<std::uint64_t>(longest.count()) ? longest : std::chrono::seconds(seconds);
}

namespace {

asio::awaitable<std::expected<std::vector<std::uint8_t>, GraphFailure>> bytes_or_status(std::string access_token,
                                                                                         std::string url, bool capped) {
  // The token goes to Graph only: a next-page or delta link (from a response, or stored with
  // a folder) that names another origin is refused before anything is sent.
  const std::string base = graph_origin() + "/";
  if (url.size() < base.size() || !util::equal_ascii_fold(std::string_view(url).substr(0, base.size()), base))
    co_return std::unexpected(GraphFailure{0, "Microsoft Graph link leads outside Microsoft Graph"});
  const std::vector<std::string> headers = {"Authorization: Bearer " + access_token,
                                            "Prefer: IdType=\"ImmutableId\""};
  for (int retries = 0;; ++retries) {
    auto response = https_request(url, headers, nullptr, capped);
    if (!response) co_return std::unexpected(GraphFailure{0, std::move(response.error())});
    if (response->status == 429 && retries < kMaxRetries) {
      // A timer, not a sleep: the task gives its worker back until the wait is over.
      asio::steady_timer timer(co_await asio::this_coro::executor, retry_wait(response->retry_after));
      asio::error_code ignored;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      continue;
    }
    if (response->status >= 200 && response->status <= 299)
      co_return std::vector<std::uint8_t>(response->body.begin(), response->body.end());
    co_return std::unexpected(GraphFailure{response->status, status_error(response->status)});
  }
}

}  // namespace

Task<std::vector<std::uint8_t>> graph_bytes(std::string access_token, std::string url, bool capped) {
  auto body = co_await bytes_or_status(std::move(access_token), std::move(url), capped);
  if (!body) co_return std::unexpected(std::move(body.error().message));
  co_return std::move(*body);
}

// sync_folder compares an error with status_error(410) to recognise an expired cursor, so the text
// for a status must be made here alone and stay the same for the same status.
std::string status_error(long status) { return "Microsoft Graph returned " + util::http_status_text(status); }

Task<util::Json> graph_get(std::string access_token, std::string url) {
  auto body = co_await graph_bytes(std::move(access_token), std::move(url));
  if (!body) co_return std::unexpected(body.error());
  co_return read_json(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
}

asio::awaitable<std::expected<util::Json, GraphFailure>> graph_get_page(std::string access_token, std::string url) {
  auto body = co_await bytes_or_status(std::move(access_token), std::move(url), true);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto page = read_json(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
  if (!page) co_return std::unexpected(GraphFailure{0, std::move(page.error())});
  co_return std::move(*page);
}

// seen and folders live in this coroutine's frame, which is suspended until collect_folders ends,
// so the references handed down stay valid. The empty parent path makes the top folders' paths
// plain display names.
Task<std::vector<GraphFolder>> list_folders(std::string access_token) {
  std::unordered_set<std::string> seen;
  std::vector<GraphFolder> folders;
  auto listed = co_await collect_folders(
      std::move(access_token), graph_base() + "/me/mailFolders" + std::string(kFolderSelect), "", seen, folders);
  if (!listed) co_return std::unexpected(listed.error());
  co_return folders;
}

// Works in two passes: the pages of this level are read to the end first, then each new folder is
// descended into. With top folders A and B, and C inside A, `out` receives A, B, A/C. The token
// and url are taken by value so that the frame owns them across suspensions.
Task<void> collect_folders(std::string access_token, std::string url, std::string parent_path,
                           std::unordered_set<std::string>& seen, std::vector<GraphFolder>& out) {
  struct Child {
    std::string id;
    std::string path;
  };
  std::vector<Child> children;
  std::optional<std::string> next = std::move(url);
  while (next) {
    // Read here rather than through graph_get: a folder element must not repeat a member.
    auto body = co_await graph_bytes(access_token, *next);
    if (!body) co_return std::unexpected(body.error());
    auto page = read_folder_page(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
    if (!page) co_return std::unexpected(page.error());
    // Cleared before the page is looked at, so a page without a next link, or one that isn't an
    // object, ends the loop.
    next.reset();
    if (!page->is_object()) continue;
    if (auto value = page->find("value"); value != page->end() && value->is_array()) {
      for (const util::Json& element : *value) {
        auto folder = read_folder(element);
        if (!folder) co_return std::unexpected(folder.error());
        // An id met before is neither listed nor descended into, which also ends the recursion if
        // the server's folders form a loop.
        if (!seen.insert(folder->id).second) continue;
        folder->path = parent_path.empty() ? folder->display_name : parent_path + "/" + folder->display_name;
        children.push_back({folder->id, folder->path});
        out.push_back(std::move(*folder));
      }
    }
    if (auto link = page->find("@odata.nextLink"); link != page->end() && link->is_string())
      next = link->get<std::string>();
  }
  for (const Child& child : children) {
    auto below = co_await collect_folders(
        access_token, graph_base() + "/me/mailFolders/" + child.id + "/childFolders" + std::string(kFolderSelect),
        child.path, seen, out);
    if (!below) co_return below;
  }
  co_return std::expected<void, std::string>{};
}

// A folder without a well-known name counts as neither junk nor trash here. The default tick is
// judged from the display name, while the path is what the user gets as the name.
FolderChoice folder_choice(const GraphFolder& folder) {
  bool junk = folder.well_known_name && util::equal_ascii_fold(*folder.well_known_name, "junkemail");
  bool trash = folder.well_known_name && util::equal_ascii_fold(*folder.well_known_name, "deleteditems");
  return {folder.id, folder.path, rules::folder_checked_by_default(folder.display_name, junk, trash)};
}

}  // namespace email::graph

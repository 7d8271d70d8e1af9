/*
 * Runs HTTP requests through libcurl and turns each outcome into a value: a response, or an error
 * that names the limit it hit. Easy::create does the process set-up and fixes the options that
 * last as long as the handle; Easy::perform sets the per-request ones, drives the transfer in its
 * own loop and takes its pointers back out of the handle. During that loop the callbacks share one
 * Transfer, which stores the body and headers and counts the bytes the stall watch looks at. The
 * URL, header-line and PEM helpers need no Easy.
 */
#include "platform/http.hpp"

#include <curl/curl.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "util/ascii.hpp"

namespace platform::http {
namespace {

using Clock = std::chrono::steady_clock;

// A URL handle of the library.
struct UrlHandle {
  // Null when memory runs out; set() checks this, so it has to succeed before get() is called.
  CURLU* url = curl_url();
  UrlHandle() = default;
  UrlHandle(const UrlHandle&) = delete;
  UrlHandle& operator=(const UrlHandle&) = delete;
  ~UrlHandle() { curl_url_cleanup(url); }

  // Setting a whole URL on a handle that already holds one resolves the new text against the old,
  // which resolve_url relies on. No flag here lets the library guess a scheme, so the first text
  // set must carry its own.
  std::expected<void, std::string> set(std::string_view text) {
    if (url == nullptr) return std::unexpected(std::string(curl_url_strerror(CURLUE_OUT_OF_MEMORY)));
    auto rc = curl_url_set(url, CURLUPART_URL, std::string(text).c_str(), CURLU_URLENCODE);
    if (rc != CURLUE_OK) return std::unexpected(std::string(curl_url_strerror(rc)));
    return {};
  }
  std::expected<std::string, std::string> get(CURLUPart part = CURLUPART_URL) const {
    char* out = nullptr;
    auto rc = curl_url_get(url, part, &out, 0);
    if (rc != CURLUE_OK || out == nullptr) return std::unexpected(std::string(curl_url_strerror(rc)));
    // The text belongs to the library's allocator: it is copied first, then released with
    // curl_free.
    std::string text = out;
    curl_free(out);
    return text;
  }
};

// A header list that frees itself.
class HeaderList {
 public:
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() { curl_slist_free_all(list_); }
  bool add(const std::string& line) {
    // On failure the append returns null and leaves the old list intact, so list_ is overwritten
    // only on success and the destructor can still free what was added before.
    curl_slist* grown = curl_slist_append(list_, line.c_str());
    if (grown == nullptr) return false;
    list_ = grown;
    return true;
  }
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

// What the callbacks of one request share.
struct Transfer {
  // The request and response are held by reference and the Transfer lives on the stack of perform,
  // so it is valid for one call only.
  const Request& request;
  Response& response;
  CURL* easy;
  // Cap of a body kept in memory; a body going to a file is checked against request.download_cap
  // instead.
  std::uint64_t cap;
  std::uint64_t moved = 0;  // headers, body and upload: what the stall watch counts
  // Counts only bytes written to the download file; a body in memory is measured by its own size.
  std::uint64_t received = 0;
  std::uint64_t sent = 0;
  std::optional<std::uint64_t> total;
  // Tells a body refused for its size from a failed file write: libcurl reports both as the same
  // write error.
  bool too_large = false;
};

// Stores one chunk of the body. Returning fewer bytes than were given makes libcurl end the
// transfer, which is how the caps and a failed fwrite stop it.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // Counted before any decision, so a dropped error body still counts as activity for the stall
  // watch.
  t.moved += n;
  if (!t.request.keep_error_bodies) {
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    // Reporting the chunk as consumed lets the transfer finish normally, so the caller still gets
    // the status and headers.
    if (status >= 400) return n;
  }
  if (t.request.download != nullptr) {
    // Checked before writing, so the file never grows past the cap. With a cap of 100 and 90
    // received, a chunk of 10 is written, while a chunk of 20 is refused whole.
    if (t.request.download_cap != 0 && t.received + n > t.request.download_cap) {
      t.too_large = true;
      return 0;
    }
    if (std::fwrite(data, 1, n, t.request.download) != n) return 0;
    t.received += n;
    if (t.request.progress) {
      // The size is asked for until it is known; a response that declares no length gives -1, and
      // progress is then called without a total.
      if (!t.total) {
        curl_off_t length = -1;
        if (curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
          t.total = static_cast<std::uint64_t>(length);
      }
      t.request.progress(t.received, t.total);
    }
    return n;
  }
  // With kNoBodyCap the sum cannot exceed the cap, so this branch is not taken.
  if (t.response.body.size() + n > t.cap) {
    t.too_large = true;
    return 0;
  }
  t.response.body.append(data, n);
  return n;
}

// Keeps the headers of the last response of the request (a status line starts a new one).
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t.moved += n;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) t.response.headers.clear();
  else if (auto header = parse_header_line(line)) t.response.headers.push_back(std::move(*header));
  return n;
}

// Feeds the upload to libcurl. Zero bytes means the end of the data, so a read error has to be
// told apart with ferror and abort the request, or a broken file would look like a finished one.
std::size_t on_read(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = std::fread(data, 1, size * count, t.request.upload);
  if (n == 0 && std::ferror(t.request.upload)) return CURL_READFUNC_ABORT;
  t.sent += n;
  t.moved += n;
  if (n > 0 && t.request.progress) t.request.progress(t.sent, t.request.upload_size);
  return n;
}

Error library_error(CURLcode code, const char* buffer) {
  Error error{curl_easy_strerror(code), std::nullopt, std::nullopt};
  // The buffer is empty when the library has no detail; a detail equal to the general text is
  // dropped so that message() does not say it twice.
  if (buffer[0] != '\0' && error.text != buffer) error.cause = buffer;
  return error;
}

// The cap matters only for Limit::body; the other texts take their values from the limits.
Error limit_error(Limit limit, const limits::Limits& values, std::uint64_t cap = 0) {
  return Error{limit_text(limit, values, cap), std::nullopt, limit};
}

}  // namespace

std::string limit_text(Limit limit, const limits::Limits& values, std::uint64_t body_cap) {
  using limits::duration_text, limits::size_text;
  switch (limit) {
    case Limit::connect: return "connection not established within " + duration_text(values.connect) + " (connect limit)";
    case Limit::stall:
      return "less than " + size_text(values.stall_bytes) + " transferred in " + duration_text(values.stall) +
             " (stall limit)";
    case Limit::request: return "request not completed within " + duration_text(values.request) + " (request limit)";
    case Limit::body: return "response body larger than " + size_text(body_cap) + " (body size limit)";
  }
  return {};
}

std::string Error::message() const { return cause ? text + ": " + *cause : text; }

std::string Error::detail() const { return limit || !cause ? text : *cause; }

std::optional<std::pair<std::string, std::string>> parse_header_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) return std::nullopt;
  // Only the first colon separates, so a value may hold more of them: "X-Time: 10:30\r\n" gives
  // "x-time" and "10:30". An empty value is kept, an empty name is not.
  auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return std::pair{util::ascii_lower(line.substr(0, colon)), std::string(value)};
}

// Reads the text into a handle and back out, so the result is the library's own spelling of the
// URL, with characters such as spaces percent-encoded.
std::expected<std::string, std::string> parse_url(std::string_view absolute) {
  UrlHandle url;
  if (auto set = url.set(absolute); !set) return std::unexpected(set.error());
  return url.get();
}

std::expected<std::string, std::string> resolve_url(std::string_view base, std::string_view reference) {
  UrlHandle url;
  if (auto set = url.set(base); !set) return std::unexpected(set.error());
  // The second set works on the handle that holds the base: a base path of /a/b with the reference
  // c gives /a/c, and an absolute reference replaces the base.
  if (auto set = url.set(reference); !set) return std::unexpected(set.error());
  return url.get();
}

std::expected<std::string, std::string> url_host(std::string_view absolute) {
  UrlHandle url;
  if (auto set = url.set(absolute); !set) return std::unexpected(set.error());
  auto host = url.get(CURLUPART_HOST);
  if (!host) return host;
  std::string lower = util::ascii_lower(*host);
  // The size check leaves at least one character between the brackets; a bracketed host of 5
  // characters keeps the middle 3.
  if (lower.size() > 2 && lower.front() == '[' && lower.back() == ']') lower = lower.substr(1, lower.size() - 2);
  return lower;
}

// The lock covers the whole call, because the remembered text, path and counter are shared by all
// threads. Only the latest text is remembered: asking for A, B and then A again writes three
// files.
std::expected<std::string, std::string> pem_file(const std::string& pem) {
  static std::mutex mutex;
  static std::string written_pem;
  static std::string path;
  static int generation = 0;
  std::lock_guard lock(mutex);
  if (!path.empty() && written_pem == pem) return path;
  // The folder goes with the process.
  static struct Folder {
    std::string path;
    ~Folder() {
      std::error_code ignored;
      if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
  } folder;
  if (folder.path.empty()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavrinco-roots-XXXXXX").string();
    // mkdtemp replaces the X characters in the string itself and creates the folder with access
    // for its owner only. Later calls reuse the folder.
    if (mkdtemp(pattern.data()) == nullptr) return std::unexpected(std::string("cannot write trust roots"));
    folder.path = pattern;
  }
  // A new name each time, so that a request still reading the old file is not disturbed.
  std::string next = folder.path + "/roots-" + std::to_string(++generation) + ".pem";
  {
    std::ofstream out(next, std::ios::binary | std::ios::trunc);
    out << pem;
    // Flushed and checked before path and written_pem change, so a failed write is not remembered
    // and the next call tries again under a new number.
    if (!out.flush()) return std::unexpected(std::string("cannot write trust roots"));
  }
  path = next;
  written_pem = pem;
  return path;
}

std::optional<std::string> Response::header(std::string_view name) const {
  // Compares exactly; parse_header_line has already lowered the stored names, so a name with
  // capitals finds nothing.
  for (const auto& [key, value] : headers)
    if (key == name) return value;
  return std::nullopt;
}

std::expected<void, SetupError> global_init() {
  // A local static is initialised once even when several threads arrive together; the others wait
  // for its result.
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (code != CURLE_OK) return std::unexpected(SetupError{true, curl_easy_strerror(code)});
  return {};
}

// Lives on the heap because libcurl keeps the address of the error buffer: moving an Easy moves
// only the pointer to this state, and the address stays valid.
struct Easy::State {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;  // holds the connections kept between requests
  char error[CURL_ERROR_SIZE] = {};
  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
};

// These members are defined here because the unique_ptr needs the complete State to destroy it. A
// moved-from Easy has no state, so it may only be assigned to or destroyed.
Easy::Easy(std::unique_ptr<State> state) : state_(std::move(state)) {}
Easy::Easy(Easy&&) noexcept = default;
Easy& Easy::operator=(Easy&&) noexcept = default;
Easy::~Easy() = default;

std::expected<Easy, SetupError> Easy::create(const Options& options) {
  if (auto ready = global_init(); !ready) return std::unexpected(ready.error());
  auto state = std::make_unique<State>();
  state->easy = curl_easy_init();
  state->multi = curl_multi_init();
  if (state->easy == nullptr || state->multi == nullptr)
    return std::unexpected(SetupError{false, "cannot create a transfer handle"});
  CURL* h = state->easy;
  CURLcode rc = CURLE_OK;
  // Keeps the first failure: once rc is set, later options are skipped and the next check reports
  // it.
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, option, value);
  };
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, state->error);
  set(CURLOPT_PROTOCOLS_STR, options.protocols.c_str());
  set(CURLOPT_REDIR_PROTOCOLS_STR, options.protocols.c_str());
  if (options.max_redirects > 0) {
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, options.max_redirects);
  }
  if (!options.user_agent.empty()) set(CURLOPT_USERAGENT, options.user_agent.c_str());
  // An empty cookie file starts the in-memory cookie engine.
  if (options.cookies) set(CURLOPT_COOKIEFILE, "");
  // Checked here and again after the TLS options, so that SetupError::tls tells which group
  // failed.
  if (rc != CURLE_OK) return std::unexpected(SetupError{false, curl_easy_strerror(rc)});

  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  // One value carries both ends of the range: 1.2 as the lowest version and 1.3 as the highest.
  if (options.tls12_or_newer)
    set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3));
  // system_store is looked at only when a bundle is given; without one the library's default trust
  // settings stay as they are.
  if (!options.ca_file.empty()) {
    set(CURLOPT_CAINFO, options.ca_file.c_str());
    // The bundle beside the system's: the system's folder stays.
    const auto* info = curl_version_info(CURLVERSION_NOW);
    if (!options.system_store) set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    else if (info->capath != nullptr) set(CURLOPT_CAPATH, info->capath);
  }
  if (rc != CURLE_OK) return std::unexpected(SetupError{true, curl_easy_strerror(rc)});
  return Easy(std::move(state));
}

// Blocks until the transfer ends, fails or stalls. The handle is reused, so every option that
// depends on the request is set again here, and the data behind the request's views and file
// pointers must stay valid until the return.
std::expected<Response, Error> Easy::perform(const Request& request) {
  const limits::Limits& values = limits::current();
  CURL* h = state_->easy;
  CURLM* multi = state_->multi;
  Response response;
  Transfer t{request, response, h, request.body_cap == 0 ? values.body_bytes : request.body_cap};
  HeaderList headers;
  for (const std::string& line : request.headers)
    if (!headers.add(line)) return std::unexpected(Error{"out of memory", std::nullopt, std::nullopt});

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  // `post` wins when both it and `upload` are set.
  if (request.post) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.post->size()));
    // libcurl does not copy these bytes. The explicit size set above allows zero bytes inside
    // them.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.post->data());
  } else if (request.upload != nullptr) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // With no fields set, libcurl takes the POST body from the read callback.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(h, CURLOPT_READDATA, &t);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.upload_size));
  } else {
    // Brings the handle back to GET after an earlier POST.
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(values.connect.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(values.request.count()));
  // A declared length over the cap fails before the body is read.
  const std::uint64_t declared_cap =
      request.download != nullptr ? request.download_cap : (t.cap != kNoBodyCap ? t.cap : 0);
  // Zero means no limit and also clears the value of the previous request. kNoBodyCap is mapped to
  // zero above because it would turn negative in this signed type. A body without a declared
  // length is caught by on_body instead.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(declared_cap));
  // Cleared so that library_error cannot pick up text left by an earlier request.
  state_->error[0] = '\0';

  // The library's own loop wakes once a second when idle; this one wakes as often as the
  // stall watch needs.
  const auto started = Clock::now();
  limits::StallWatch watch(values.stall, values.stall_bytes);
  // A granularity of 250 ms gives a wait of 250, one of 5 s is cut to 1000.
  const int wait_ms = static_cast<int>(std::min<std::chrono::milliseconds>(watch.granularity(), std::chrono::seconds(1)).count());
  bool stalled = false;
  CURLcode result = CURLE_OK;
  // A failure of the multi interface is kept apart from the transfer's own result, which arrives
  // as a message after the loop.
  std::optional<CURLMcode> multi_failure;
  curl_off_t pretransfer = 0;
  if (auto added = curl_multi_add_handle(multi, h); added != CURLM_OK) multi_failure = added;
  while (!multi_failure) {
    int running = 0;
    if (auto performed = curl_multi_perform(multi, &running); performed != CURLM_OK) {
      multi_failure = performed;
      break;
    }
    // Tested before the stall watch, so a request that has just finished is not reported as
    // stalled.
    if (running == 0) break;
    const auto now = Clock::now();
    if (!watch.started()) {
      // The window starts once the connection is up and the request goes out.
      curl_easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
      // The time stays zero while the connection is being made; that phase is bounded by the
      // connect timeout, not by the stall watch.
      if (pretransfer > 0) watch.start(now, t.moved);
    } else if (!watch.update(now, t.moved)) {
      stalled = true;
      break;
    }
    // Returns early when a socket has something to do, so the wait delays only the checks of an
    // idle transfer.
    if (auto polled = curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr); polled != CURLM_OK) {
      multi_failure = polled;
      break;
    }
  }
  if (!multi_failure && !stalled) {
    int left = 0;
    // Read before the handle is removed from the multi, because a message does not outlive the
    // removal.
    while (CURLMsg* message = curl_multi_info_read(multi, &left))
      if (message->msg == CURLMSG_DONE && message->easy_handle == h) result = message->data.result;
  }
  // Read again because the transfer may have ended before the loop saw the connection come up; the
  // choice between the connect and request limits below depends on it.
  curl_easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  const auto elapsed = Clock::now() - started;
  // Removing a transfer that has not ended closes its connection.
  curl_multi_remove_handle(multi, h);
  // The handle outlives this call, while the header list, the Transfer and the post bytes may not,
  // so no pointer to them is left behind.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
  curl_easy_setopt(h, CURLOPT_WRITEDATA, static_cast<void*>(nullptr));
  curl_easy_setopt(h, CURLOPT_HEADERDATA, static_cast<void*>(nullptr));
  curl_easy_setopt(h, CURLOPT_READDATA, static_cast<void*>(nullptr));

  if (multi_failure) return std::unexpected(Error{curl_multi_strerror(*multi_failure), std::nullopt, std::nullopt});
  if (stalled) return std::unexpected(limit_error(Limit::stall, values));
  // Comes before the general error check, since a chunk refused by on_body would otherwise be
  // reported as a plain write error.
  if (t.too_large || result == CURLE_FILESIZE_EXCEEDED)
    return std::unexpected(
        limit_error(Limit::body, values, request.download != nullptr ? request.download_cap : t.cap));
  // libcurl has one code for both timeouts. With a connect limit of 30 s and a request limit of
  // 300 s, ending at 30 s with no connection is the connect limit; ending at 300 s is the request
  // limit.
  if (result == CURLE_OPERATION_TIMEDOUT)
    return std::unexpected(
        limit_error(pretransfer == 0 && elapsed < values.request ? Limit::connect : Limit::request, values));
  if (result != CURLE_OK) return std::unexpected(library_error(result, state_->error));

  char* effective = nullptr;
  // An HTTP error status is not an Error: a 404 comes back as a Response, and the caller has to
  // look at its status.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
  // The effective URL belongs to the handle, so it is copied into the response.
  response.final_url = effective != nullptr ? effective : request.url;
  return response;
}

std::vector<std::string> Easy::cookie_lines() const {
  std::vector<std::string> out;
  curl_slist* list = nullptr;
  // A failed query gives an empty result, the same as having no cookies.
  if (curl_easy_getinfo(state_->easy, CURLINFO_COOKIELIST, &list) != CURLE_OK) return out;
  for (curl_slist* item = list; item != nullptr; item = item->next) out.emplace_back(item->data);
  // The caller owns this list, so it is freed once its lines are copied.
  curl_slist_free_all(list);
  return out;
}

// "ALL" is libcurl's command to erase every cookie held in memory; the connections are kept.
void Easy::clear_cookies() { curl_easy_setopt(state_->easy, CURLOPT_COOKIELIST, "ALL"); }

}  // namespace platform::http

#include "shell/services/upload.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "shell/router.hpp"
#include "shell/services/operations.hpp"
#include "shell/services/scope_cache.hpp"
#include "util/args.hpp"
#include "util/ascii.hpp"

namespace shell::services {

namespace fs = std::filesystem;
using util::Json;

namespace transfer {
namespace {

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// What the callbacks of one transfer share.
struct Transfer {
  std::FILE* out = nullptr;        // body written here, or
  std::string* text = nullptr;     // kept here
  std::size_t limit = 0;           // for text
  bool too_large = false;
  std::FILE* in = nullptr;         // request body read from here
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
  const Progress* progress = nullptr;
  CURL* curl = nullptr;             // during the transfer only
  long status = 0;                  // the response status, once known
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t.out != nullptr) {
    if (std::fwrite(data, 1, n, t.out) != n) return 0;
    t.received += n;
    if (t.progress != nullptr && *t.progress) {
      if (!t.total) {
        curl_off_t length = -1;
        if (curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
          t.total = static_cast<std::uint64_t>(length);
      }
      (*t.progress)(t.received, t.total);
    }
    return n;
  }
  if (t.text != nullptr) {
    if (t.text->size() + n > t.limit) {
      t.too_large = true;
      return 0;
    }
    t.text->append(data, n);
  }
  return n;
}

std::size_t on_read(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = std::fread(data, 1, size * count, t.in);
  if (n == 0 && std::ferror(t.in)) return CURL_READFUNC_ABORT;
  t.sent += n;
  if (n > 0 && t.progress != nullptr && *t.progress) (*t.progress)(t.sent, t.total);
  return n;
}

std::expected<void, std::string> perform(const Request& request, Transfer& transfer,
                                         const std::function<void(CURL*)>& prepare) {
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!initialised) return std::unexpected(std::string("failed to create HTTP client"));
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return std::unexpected(std::string("failed to create HTTP client"));
  CURL* h = curl.get();
  transfer.curl = h;
  char error[CURL_ERROR_SIZE] = {0};
  std::unique_ptr<curl_slist, ListDeleter> headers;
  for (const auto& [name, value] : request.headers) {
    if (name.find_first_of(":\r\n") != std::string::npos || value.find_first_of("\r\n") != std::string::npos)
      return std::unexpected("invalid header " + name);
    curl_slist* grown = curl_slist_append(headers.get(), (name + ": " + value).c_str());
    if (grown == nullptr) return std::unexpected(std::string("failed to create HTTP client"));
    headers.release();
    headers.reset(grown);
  }
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!request.ca_file.empty()) {
    // The extra bundle beside the system's: the CA file is added, the system's folder stays.
    curl_easy_setopt(h, CURLOPT_CAINFO, request.ca_file.c_str());
    if (const auto* info = curl_version_info(CURLVERSION_NOW); info->capath != nullptr)
      curl_easy_setopt(h, CURLOPT_CAPATH, info->capath);
  }
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  prepare(h);
  const CURLcode rc = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &transfer.status);
  transfer.curl = nullptr;
  if (transfer.too_large) return std::unexpected(std::string("response too large"));
  if (rc != CURLE_OK) return std::unexpected(std::string("request failed: ") + (error[0] != '\0' ? error : curl_easy_strerror(rc)));
  if (transfer.status >= 400) return std::unexpected("request failed with status " + std::to_string(transfer.status));
  return {};
}

}  // namespace

std::expected<void, std::string> get_to(const Request& request, std::FILE* out, const Progress& progress) {
  Transfer t;
  t.out = out;
  t.progress = &progress;
  // A failed status must not leave its error page in the file.
  auto done = perform(request, t, [](CURL* h) { curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L); });
  if (!done) {
    // curl reports the refused status itself under FAILONERROR.
    if (t.status >= 400) return std::unexpected("request failed with status " + std::to_string(t.status));
    return done;
  }
  if (std::fflush(out) != 0) return std::unexpected(std::string("failed to write file: ") + std::strerror(errno));
  return {};
}

std::expected<std::string, std::string> get_text(const Request& request, std::size_t limit) {
  std::string text;
  Transfer t;
  t.text = &text;
  t.limit = limit;
  if (auto done = perform(request, t, [](CURL*) {}); !done) return std::unexpected(done.error());
  return text;
}

std::expected<std::string, std::string> post_from(const Request& request, std::FILE* body, std::uint64_t size,
                                                  const Progress& progress) {
  // A file is not a form: without a type of the caller's, curl would call it one.
  Request typed = request;
  const bool has_type = std::any_of(request.headers.begin(), request.headers.end(), [](const auto& header) {
    return util::equal_ascii_fold(header.first, "Content-Type");
  });
  if (!has_type) typed.headers.emplace_back("Content-Type", "application/octet-stream");
  std::string text;
  Transfer t;
  t.text = &text;
  t.limit = 64u << 20;
  t.in = body;
  t.total = size;
  t.progress = &progress;
  auto done = perform(typed, t, [&](CURL* h) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(h, CURLOPT_READDATA, &t);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
  });
  if (!done) return std::unexpected(done.error());
  return text;
}

std::expected<fs::path, std::string> download_to_temp(const Request& request, const fs::path& folder,
                                                      std::string_view prefix, const Progress& progress) {
  std::string name = (folder / (std::string(prefix) + "XXXXXX")).string();
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return std::unexpected(std::string("failed to create temp file: ") + std::strerror(errno));
  std::FILE* out = ::fdopen(fd, "wb");
  if (out == nullptr) {
    ::close(fd);
    ::unlink(name.c_str());
    return std::unexpected(std::string("failed to create temp file: ") + std::strerror(errno));
  }
  auto got = get_to(request, out, progress);
  const bool closed = std::fclose(out) == 0;
  if (got && !closed) got = std::unexpected(std::string("failed to write file: ") + std::strerror(errno));
  if (!got) {
    ::unlink(name.c_str());
    return std::unexpected(got.error());
  }
  return fs::path(name);
}

}  // namespace transfer

namespace {

struct Arguments {
  std::string url;
  std::string file_path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::int64_t> id;
};

std::expected<Arguments, std::string> read_arguments(std::string_view operation, const Json& args) {
  const std::string command = "upload." + std::string(operation);
  util::args::Reader r(args, command);
  Arguments out;
  out.url = r.required<std::string>("url");
  out.file_path = r.required<std::string>("filePath");
  const auto headers = r.optional<Json>("headers");
  out.id = r.optional<std::int64_t>("id");
  if (!r.ok()) return std::unexpected(r.error());
  if (headers) {
    if (!headers->is_object()) return std::unexpected(std::string("invalid type: headers must be a map"));
    for (const auto& [name, value] : headers->items()) {
      if (!value.is_string()) return std::unexpected("invalid type: header " + name + " must be a string");
      out.headers.emplace_back(name, value.get<std::string>());
    }
  }
  return out;
}

}  // namespace

UploadService::UploadService(const config::AccessAuthority& authority, FsService& files, runtime::AppHandle app)
    : authority_(authority), files_(files), app_(std::move(app)) {}

void UploadService::upload(const Caller& caller, const Json& args, runtime::ReplyChannel& reply) {
  transfer(true, caller, args, reply);
}

void UploadService::download(const Caller& caller, const Json& args, runtime::ReplyChannel& reply) {
  transfer(false, caller, args, reply);
}

namespace {

constexpr OperationTable<void (UploadService::*)(const Caller&, const Json&, runtime::ReplyChannel&), 2> operations{{
    {"download", &UploadService::download},
    {"upload", &UploadService::upload},
}};
static_assert(sorted_table(operations));

}  // namespace

void UploadService::run(std::string_view operation, const Caller& caller, const Json& args,
                        runtime::ReplyChannel& reply) {
  if (const auto* entry = find_operation(operations, operation)) return (this->*entry->run)(caller, args, reply);
  reply.fail(not_found(operation_key(upload_service, operation)));
}

void UploadService::transfer(bool upload, const Caller& caller, const Json& args, runtime::ReplyChannel& reply) {
  const std::string_view operation = upload ? "upload" : "download";
  auto read = read_arguments(operation, args);
  if (!read) return reply.fail(read.error());

  // The file is reached as the file-system service would reach it for this page.
  const std::string fs_key = upload ? "fs.read_file" : "fs.write_file";
  auto grants = grants_of(authority_, Caller{fs_key, caller.window_label, caller.page_url});
  if (!grants) return reply.fail(config::AccessAuthority::refusal(fs_key));
  auto path = files_.test_path(*grants, read->file_path, std::nullopt);
  if (!path) return reply.fail(path.error());

  const std::int64_t id = read->id ? *read->id : next_id_++;
  auto channel = std::make_shared<runtime::ReplyChannel>(std::move(reply));
  app_.tasks().post([app = app_, upload, id, path = *path, arguments = std::move(*read), channel] {
    const transfer::Request request{arguments.url, arguments.headers, {}};
    transfer::Progress progress = [&app, id](std::uint64_t done, std::optional<std::uint64_t> total) {
      Json event = Json::object();
      event["id"] = id;
      event["progress"] = done;
      event["total"] = total ? Json(*total) : Json(nullptr);
      app.emit(upload_progress_event, event);
    };
    if (upload) {
      std::FILE* body = std::fopen(path.c_str(), "rbe");
      if (body == nullptr)
        return channel->fail("failed to open file " + path.string() + ": " + std::strerror(errno));
      struct stat st {};
      if (::fstat(::fileno(body), &st) != 0) {
        const int error = errno;
        std::fclose(body);
        return channel->fail("failed to read file " + path.string() + ": " + std::strerror(error));
      }
      auto sent = transfer::post_from(request, body, static_cast<std::uint64_t>(st.st_size), progress);
      std::fclose(body);
      if (!sent) return channel->fail(sent.error());
      return channel->ok(Json(std::move(*sent)));
    }
    // The body goes to a hidden file beside the target, which replaces the target at the end.
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    auto got = transfer::download_to_temp(request, folder, "." + path.filename().string() + ".part-", progress);
    if (!got) return channel->fail(got.error());
    std::error_code ec;
    fs::rename(*got, path, ec);
    if (ec) {
      fs::remove(*got, ec);
      return channel->fail("failed to write file " + path.string() + ": " + ec.message());
    }
    channel->ok(Json(nullptr));
  });
}

void UploadService::register_operations(ServiceRegistry& registry) {
  serve_operations(registry, upload_service, *this, operations);
}

}  // namespace shell::services

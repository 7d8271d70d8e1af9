/*
 * Moves a file between the disk and a URL for a calling page, and offers the HTTP helpers it uses
 * to other callers. An operation name is looked up in a fixed table, and both entries lead to one
 * shared method that differs by a flag. That method checks the arguments and the page's grants on
 * the calling thread, then posts a task that tests the path, opens the file and runs the transfer.
 * The reply channel moves into the task, so a call is answered either before the post or from the
 * task. The helpers report failure as text, which goes to the page unchanged.
 */
#include "shell/services/upload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "platform/http.hpp"
#include "shell/router.hpp"
#include "shell/services/operations.hpp"
#include "shell/services/scope_cache.hpp"
#include "util/args.hpp"
#include "util/files.hpp"
#include "util/os_error.hpp"
#include "util/ascii.hpp"

namespace shell::services {

namespace fs = std::filesystem;
using util::Json;

namespace transfer {
namespace {

// One transfer on a handle of its own: redirects followed (at most 10, http and https only),
// the request's CA bundle trusted beside the system's store. A status of 400 or more fails.
std::expected<platform::http::Response, std::string> perform(const Request& request, platform::http::Request& call) {
  for (const auto& [name, value] : request.headers) {
    // Each pair becomes one "name: value" line. A line break in either part would start a further
    // header, and a colon in the name would move the point where the value begins, so the transfer
    // fails before anything is sent.
    if (name.find_first_of(":\r\n") != std::string::npos || value.find_first_of("\r\n") != std::string::npos)
      return std::unexpected("invalid header " + name);
    call.headers.push_back(name + ": " + value);
  }
  platform::http::Options options;
  options.protocols = "http,https";
  options.max_redirects = 10;
  options.ca_file = request.ca_file;
  auto http = platform::http::Easy::create(options);
  if (!http) return std::unexpected(std::string("failed to create HTTP client"));
  call.url = request.url;
  auto response = http->perform(call);
  if (!response) return std::unexpected("request failed: " + response.error().detail());
  if (response->status >= 400) return std::unexpected("request failed with status " + std::to_string(response->status));
  return std::move(*response);
}

}  // namespace

// `out` stays open and belongs to the caller. A transfer that breaks off midway can leave part of
// the body in it, so after an error the caller must discard what was written.
std::expected<void, std::string> get_to(const Request& request, std::FILE* out, const Progress& progress) {
  platform::http::Request call;
  call.download = out;
  // A failed status must not leave its error page in the file.
  call.keep_error_bodies = false;
  call.progress = progress;
  if (auto done = perform(request, call); !done) return std::unexpected(done.error());
  // stdio may still hold the last bytes in its buffer, so a full disk can show up only at this
  // flush.
  if (std::fflush(out) != 0) return std::unexpected("failed to write file: " + util::os_error_text(errno));
  return {};
}

std::expected<std::string, std::string> get_text(const Request& request, std::size_t limit) {
  platform::http::Request call;
  call.body_cap = limit;
  auto done = perform(request, call);
  if (!done) return std::unexpected(done.error());
  return std::move(done->body);
}

std::expected<std::string, std::string> post_from(const Request& request, std::FILE* body, std::uint64_t size,
                                                  const Progress& progress) {
  // A file is not a form: without a type of the caller's, the HTTP library would call it one.
  Request typed = request;
  // Header names are compared without regard to case, so a caller's "content-type" counts and no
  // second type is added.
  const bool has_type = std::any_of(request.headers.begin(), request.headers.end(), [](const auto& header) {
    return util::equal_ascii_fold(header.first, "Content-Type");
  });
  if (!has_type) typed.headers.emplace_back("Content-Type", "application/octet-stream");
  platform::http::Request call;
  call.upload = body;
  call.upload_size = size;
  call.progress = progress;
  auto done = perform(typed, call);
  if (!done) return std::unexpected(done.error());
  return std::move(done->body);
}

std::expected<fs::path, std::string> download_to_temp(const Request& request, const fs::path& folder,
                                                      std::string_view prefix, const Progress& progress) {
  // mkostemp overwrites the six X characters in place, so `name` holds the real path afterwards
  // and serves for both the unlink calls and the result.
  std::string name = (folder / (std::string(prefix) + "XXXXXX")).string();
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return std::unexpected("failed to create temp file: " + util::os_error_text(errno));
  std::FILE* out = ::fdopen(fd, "wb");
  if (out == nullptr) {
    // close and unlink may change errno, so the reason fdopen failed is kept first.
    const int error = errno;
    ::close(fd);
    ::unlink(name.c_str());
    return std::unexpected("failed to create temp file: " + util::os_error_text(error));
  }
  auto got = get_to(request, out, progress);
  // The stream is closed whether or not the transfer worked, and before any unlink or return. A
  // failed close counts as a failed write, but it does not replace an earlier error.
  const bool closed = std::fclose(out) == 0;
  if (got && !closed) got = std::unexpected("failed to write file: " + util::os_error_text(errno));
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
  // Empty when the call named none; a number from next_id_ is then used in the progress events.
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
  // The reader's outcome is checked once, after all four reads; the values are not used before
  // this test passes.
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

// `authority` and `files` are kept by reference and must outlive the service; `files` must also
// outlive every posted task, which holds a plain pointer to it.
UploadService::UploadService(const config::AccessAuthority& authority, FsService& files, runtime::AppHandle app)
    : authority_(authority), files_(files), app_(std::move(app)) {}

void UploadService::upload(const Caller& caller, const Json& args, runtime::ReplyChannel& reply) {
  transfer(true, caller, args, reply);
}

void UploadService::download(const Caller& caller, const Json& args, runtime::ReplyChannel& reply) {
  transfer(false, caller, args, reply);
}

namespace {

// The entries must keep the order that sorted_table checks, or the build stops at the assertion
// below; the size 2 has to grow with a new entry.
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
  // The grants are looked up under the file-system key but with this caller's window and page. A
  // download, for instance, needs the page's grant for fs.write_file.
  auto grants = grants_of(authority_, Caller{fs_key, caller.window_label, caller.page_url});
  if (!grants) return reply.fail(config::AccessAuthority::refusal(fs_key));
  // The counter is advanced here, before the post, so tasks on the pool never touch it.
  const std::int64_t id = read->id ? *read->id : next_id_++;
  // `reply` is moved from after this line, so every later outcome must go through `channel`.
  auto channel = std::make_shared<runtime::ReplyChannel>(std::move(reply));
  // Everything from the path test on runs on the pool: the test and the open touch the disk.
  app_.tasks().post([app = app_, files = &files_, grants = std::move(*grants), upload, id, arguments = std::move(*read),
                     channel] {
    auto tested = files->test_path(grants, arguments.file_path, std::nullopt);
    if (!tested) return channel->fail(tested.error());
    // From here on the path that the test returned is used, not the text the page sent.
    const fs::path path = std::move(*tested);

    // The file to send is opened here, right after the test, so that what is sent is the file
    // tested, whatever is put at its path before the transfer starts. What is no regular file (a
    // FIFO, a device) is refused at the open, which never waits.
    std::shared_ptr<std::FILE> body;
    std::uint64_t size = 0;
    if (upload) {
      std::FILE* opened = util::files::open_stream(path, O_RDONLY, "rb");
      if (opened == nullptr) return channel->fail("failed to open file " + path.string() + ": " + util::os_error_text(errno));
      // The deleter closes the file on every way out of the task, early failures included.
      body.reset(opened, [](std::FILE* file) { std::fclose(file); });
      // The open handle is asked, not the path, so type and size belong to the very file that will
      // be sent.
      struct stat st {};
      if (::fstat(::fileno(body.get()), &st) != 0)
        return channel->fail("failed to read file " + path.string() + ": " + util::os_error_text(errno));
      if (!S_ISREG(st.st_mode))
        return channel->fail("failed to read file " + path.string() + ": " + std::string(util::files::not_regular_text));
      size = static_cast<std::uint64_t>(st.st_size);
    }
    const transfer::Request request{arguments.url, arguments.headers, {}};
    // `app` is the task's own copy. Holding it by reference works because the transfer ends before
    // the task does.
    transfer::Progress progress = [&app, id](std::uint64_t done, std::optional<std::uint64_t> total) {
      Json event = Json::object();
      event["id"] = id;
      event["progress"] = done;
      // With id 7, 4096 bytes moved and no known size, the event is {id: 7, progress: 4096, total:
      // null}.
      event["total"] = total ? Json(*total) : Json(nullptr);
      app.emit(upload_progress_event, event);
    };
    if (upload) {
      auto sent = transfer::post_from(request, body.get(), size, progress);
      if (!sent) return channel->fail(sent.error());
      return channel->ok(Json(std::move(*sent)));
    }
    // The body goes to a hidden file beside the target, which replaces the target at the end;
    // only a regular file is ever replaced.
    if (struct stat st {}; ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
      return channel->fail("failed to write file " + path.string() + ": " + std::string(util::files::not_regular_text));
    // A bare name such as "a.txt" has no parent, so its temporary file is made in "." as
    // ".a.txt.part-" plus six characters. It must share the target's folder because a rename
    // cannot cross file systems.
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    auto got = transfer::download_to_temp(request, folder, "." + path.filename().string() + ".part-", progress);
    if (!got) return channel->fail(got.error());
    std::error_code ec;
    fs::rename(*got, path, ec);
    if (ec) {
      fs::remove(*got, ec);
      return channel->fail("failed to write file " + path.string() + ": " + ec.message());
    }
    // The page gets its null only after the rename, so a success means the target already holds
    // the new content.
    channel->ok(Json(nullptr));
  });
}

void UploadService::register_operations(ServiceRegistry& registry) {
  // This is the same table that run searches, so an entry added there reaches both.
  serve_operations(registry, upload_service, *this, operations);
}

}  // namespace shell::services

// The upload service: a file sent to a URL, or a URL saved to a file, with progress events.
// The file must pass the file-system service's path test for the calling page: an upload
// reads the file as fs.read_file would, a download writes it as fs.write_file would.
//
//   upload {url, filePath, headers?: {name: value}, id?}   -> the response body (text)
//       the file is the body of an HTTP POST, of type application/octet-stream unless the
//       headers name one
//   download {url, filePath, headers?: {name: value}, id?} -> null
//       the file is replaced only once the whole body has arrived; it is then readable and
//       writable by the user only
//
// While bytes move, the event "upload://progress" is sent with {id, progress, total}:
// `id` the call's "id" argument (or a number the service picks), `progress` the bytes moved
// so far, `total` the size of the whole transfer, or null when the server does not say.
// Only http and https URLs are followed; a response status of 400 or more fails the call
// with "request failed with status <code>". The work runs on the task pool.
//
// The transfer helpers below are shared with the self-update service.
#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/access.hpp"
#include "platform/http.hpp"
#include "runtime/app_handle.hpp"
#include "shell/registry.hpp"
#include "shell/services/fs.hpp"

namespace shell::services {

inline constexpr std::string_view upload_service = "upload";
inline constexpr std::string_view upload_progress_event = "upload://progress";

namespace transfer {

struct Request {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string ca_file;  // trusted beside the system's store; empty: the system's store only
};

// Bytes moved so far, and the whole size when known.
using Progress = platform::http::Progress;

// Every transfer is held to the limits of platform/http.hpp: a download only to the request
// time, a text reply also to its size.

// GET into `out`; fails for a status of 400 or more.
std::expected<void, std::string> get_to(const Request& request, std::FILE* out, const Progress& progress);

// GET of a small text (at most `limit` bytes).
std::expected<std::string, std::string> get_text(const Request& request, std::size_t limit);

// POST of the `size` bytes of `body`; the response body.
std::expected<std::string, std::string> post_from(const Request& request, std::FILE* body, std::uint64_t size,
                                                  const Progress& progress);

// Downloads to a new file that only the user can read, in `folder`, named from `prefix`;
// the file's path. On failure nothing is left behind.
std::expected<std::filesystem::path, std::string> download_to_temp(const Request& request,
                                                                   const std::filesystem::path& folder,
                                                                   std::string_view prefix, const Progress& progress);

}  // namespace transfer

class UploadService {
 public:
  UploadService(const config::AccessAuthority& authority, FsService& files, runtime::AppHandle app);

  // Runs the operation of that name on the task pool; the reply is sent from there.
  void run(std::string_view operation, const Caller& caller, const util::Json& args, runtime::ReplyChannel& reply);

  void download(const Caller& caller, const util::Json& args, runtime::ReplyChannel& reply);
  void upload(const Caller& caller, const util::Json& args, runtime::ReplyChannel& reply);

  // Gives the registry's "upload" service (registered already) its two operations.
  void register_operations(ServiceRegistry& registry);

 private:
  const config::AccessAuthority& authority_;
  FsService& files_;
  runtime::AppHandle app_;
  std::int64_t next_id_ = 1;

  void transfer(bool upload, const Caller& caller, const util::Json& args, runtime::ReplyChannel& reply);
};

}  // namespace shell::services

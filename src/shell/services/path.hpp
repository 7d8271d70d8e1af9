// The path service: path texts taken apart and put together, without touching the disk
// (resolve reads the working folder, resolve_directory the platform's folders). Results are
// in normal form: no "." components, ".." folded where it can be, no trailing "/".
//
//   basename {path, ext (optional)}   -> the last component ("/a/b.txt" -> "b.txt"), without
//                                        `ext` when it ends with it
//   dirname {path}                    -> all but the last component ("/a/b.txt" -> "/a")
//   extname {path}                    -> the extension of the last component without the "."
//   is_absolute {path}                -> boolean
//   join {paths: [text]}              -> the paths joined; an absolute one starts afresh
//   normalize {path}                  -> the path in normal form ("" -> ".")
//   resolve {paths: [text]}           -> join taken against the working folder: absolute
//   resolve_directory {directory, path (optional)}
//                                     -> the folder named by `directory` ("AppCache",
//                                        "AppConfig", "AppData", "AppLocalData", "AppLog",
//                                        "Home", "Download", "Document", "Desktop"), with
//                                        `path` joined to it
// basename, dirname and extname fail when the path has no such part.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "config/scopes.hpp"
#include "runtime/reply.hpp"
#include "shell/registry.hpp"

namespace shell::services {

inline constexpr std::string_view path_service = "path";

// `path` in the normal form described above.
std::string normal_path(const std::filesystem::path& path);

class PathService {
 public:
  explicit PathService(config::FolderResolver folders) : folders_(std::move(folders)) {}

  // The operation of that name ("Command path.<name> not found" for any other).
  runtime::Reply run(std::string_view operation, const util::Json& args) const;

  runtime::Reply basename(const util::Json& args) const;
  runtime::Reply dirname(const util::Json& args) const;
  runtime::Reply extname(const util::Json& args) const;
  runtime::Reply is_absolute(const util::Json& args) const;
  runtime::Reply join(const util::Json& args) const;
  runtime::Reply normalize(const util::Json& args) const;
  runtime::Reply resolve(const util::Json& args) const;
  runtime::Reply resolve_directory(const util::Json& args) const;

  // Gives the registry's "path" service (registered already) its operations.
  void register_operations(ServiceRegistry& registry);

 private:
  config::FolderResolver folders_;
};

}  // namespace shell::services

// The file-system service: the granted operations of "fs", each path argument tested against
// the call's command scope, the service's global scope and its run-time scope before it is
// touched (a refused call changes nothing on disk).
//
// Arguments are one JSON record. A path is a text, either a path or a file URL. Wherever a
// path is read, "options" may name the folder that a relative path is taken against:
// "baseDir" (for rename "oldPathBaseDir" and "newPathBaseDir", for copy_file "fromPathBaseDir"
// and "toPathBaseDir"), one of the path variable names "$APPCACHE", "$APPCONFIG", "$APPDATA",
// "$APPLOCALDATA", "$APPLOG", "$HOME", "$DOWNLOAD", "$DOCUMENT", "$DESKTOP". Bytes travel as
// JSON arrays of numbers 0 to 255.
//
//   read_file {path, options}                      -> [bytes]
//   read_text_file {path, options}                 -> text (UTF-8)
//   read_text_file_lines {path, options}           -> rid of a line reader
//   read_text_file_lines_next {rid}                -> the next line without its ending, or null
//                                                     at the end (the reader is then closed)
//   read_dir {path, options}                       -> [{name, isDirectory, isFile, isSymlink}]
//   write_file {path, data: [bytes], options}      -> null
//   write_text_file {path, data: text, options}    -> null
//       options also: append (false), create (true), createNew (false)
//   create {path, options}                         -> rid of a file open for writing, emptied
//   write {rid, data: [bytes]}                     -> number of bytes written
//   ftruncate {rid, len (0)}                       -> null
//   truncate {path, len (0), options}              -> null
//   mkdir {path, options: {baseDir, recursive}}    -> null
//   remove {path, options: {baseDir, recursive}}   -> null
//   rename {oldPath, newPath, options}             -> null
//   copy_file {fromPath, toPath, options}          -> null
//   exists {path, options}                         -> boolean
//   stat {path, options}                           -> {isFile, isDirectory, isSymlink, size,
//                                                     mtime, atime (ms since the epoch or null),
//                                                     readonly, mode, uid, gid}
//   watch {paths: [text], options: {baseDir, recursive (false), delayMs}}
//                                                  -> rid of the watch; every path is tested.
//       Each change goes to the watch sink as {rid, kind, paths}: kind "create", "modify",
//       "remove" or "rename" (paths then holds the old and the new path). With delayMs the
//       changes of that many milliseconds are sent together as {rid, kind: "any", paths}.
//       recursive also watches the sub-folders that exist when the watch starts and that pass
//       the path test themselves. Changes are seen on the main loop of the thread that started
//       the watch.
#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "config/access.hpp"
#include "config/scopes.hpp"
#include "runtime/reply.hpp"
#include "shell/registry.hpp"
#include "shell/resource_table.hpp"
#include "shell/services/offload.hpp"
#include "shell/services/scope_cache.hpp"

namespace shell::services {

inline constexpr std::string_view fs_service = "fs";

// The bytes of a file whose path passed the path test, opened with util::files::open_resolved;
// at most `limit` of them. Fails with "failed to open file <path>: <cause>" or "failed to read
// file <path>: <cause>".
std::expected<std::string, std::string> read_tested_file(const std::filesystem::path& path,
                                                         std::size_t limit = std::string::npos);

class FsService {
 public:
  // Open files, line readers and watches get their ids from `resources`.
  FsService(const config::AccessAuthority& authority, config::FolderResolver folders, ResourceTable& resources);
  ~FsService();
  FsService(const FsService&) = delete;
  FsService& operator=(const FsService&) = delete;

  // Runs one operation for a call admitted by `grants` (in row order, as grants_for_call gives
  // them). An unknown operation fails with "Command fs.<operation> not found".
  runtime::Reply run(std::string_view operation, const Grants& grants, const util::Json& args);

  // The operations, each for a call admitted by `grants`.
  runtime::Reply copy_file(const Grants& grants, const util::Json& args);
  runtime::Reply create(const Grants& grants, const util::Json& args);
  runtime::Reply exists(const Grants& grants, const util::Json& args);
  runtime::Reply ftruncate(const Grants& grants, const util::Json& args);
  runtime::Reply mkdir(const Grants& grants, const util::Json& args);
  runtime::Reply read_dir(const Grants& grants, const util::Json& args);
  runtime::Reply read_file(const Grants& grants, const util::Json& args);
  runtime::Reply read_text_file(const Grants& grants, const util::Json& args);
  runtime::Reply read_text_file_lines(const Grants& grants, const util::Json& args);
  runtime::Reply read_text_file_lines_next(const Grants& grants, const util::Json& args);
  runtime::Reply remove(const Grants& grants, const util::Json& args);
  runtime::Reply rename(const Grants& grants, const util::Json& args);
  runtime::Reply stat(const Grants& grants, const util::Json& args);
  runtime::Reply truncate(const Grants& grants, const util::Json& args);
  runtime::Reply watch(const Grants& grants, const util::Json& args);
  runtime::Reply write(const Grants& grants, const util::Json& args);
  runtime::Reply write_file(const Grants& grants, const util::Json& args);
  runtime::Reply write_text_file(const Grants& grants, const util::Json& args);

  // The path test of one path argument: the path to work on, or the refusal.
  std::expected<std::filesystem::path, std::string> test_path(const Grants& grants, std::string_view path,
                                                              const std::optional<std::string>& base_dir);

  // Files picked in the save dialog, reachable until the program exits.
  config::RuntimeScope& runtime_scope() { return runtime_; }

  // Where the changes that watches see are sent (the shell: the page's event "fs-watch").
  using WatchSink = std::function<void(const util::Json& change)>;
  void set_watch_sink(WatchSink sink) { watch_sink_ = std::move(sink); }

  // Where the registered operations do their work (in place until this is called).
  void set_offload(Offload offload) { offload_ = std::move(offload); }

  // Gives the registry's "fs" service (registered already) the granted operations. Each runs
  // off the main thread when an offload is set; a watch then starts its monitors back on the
  // main thread, where its changes are seen.
  void register_operations(ServiceRegistry& registry);

 private:
  struct OpenFile;
  struct Watch;
  struct WatchPlan;
  // A watch call's arguments read and its paths tested (disk work), then its monitors started.
  std::expected<WatchPlan, std::string> plan_watch(const Grants& grants, const util::Json& args);
  runtime::Reply start_watch(const WatchPlan& plan);
  runtime::Reply keep(std::FILE* file);
  // The path argument `name` of the call `key`, with its base folder option, read and tested.
  std::expected<std::filesystem::path, std::string> tested(const Grants& grants, const util::Json& args,
                                                           std::string_view key, const char* name,
                                                           const char* base_name);
  // The open file that the call's "rid" names, held until the caller lets it go.
  std::expected<std::shared_ptr<OpenFile>, std::string> file_of(const util::Json& args, std::string_view key);
  runtime::Reply read_whole(const Grants& grants, const util::Json& args, bool text);
  runtime::Reply write_whole(const Grants& grants, const util::Json& args, bool text);
  runtime::Reply move_or_copy(const Grants& grants, const util::Json& args, bool rename);

  const config::AccessAuthority& authority_;
  config::FolderResolver folders_;
  ScopeCache scopes_;
  config::RuntimeScope runtime_;
  ResourceTable& resources_;
  WatchSink watch_sink_;
  Offload offload_;
};

}  // namespace shell::services

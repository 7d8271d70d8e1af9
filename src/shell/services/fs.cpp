#include "shell/services/fs.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <vector>

#include "platform/glib.hpp"
#include "shell/services/byte_arrays.hpp"
#include "util/args.hpp"
#include "util/files.hpp"
#include "util/os_error.hpp"
#include "util/utf8.hpp"

namespace shell::services {

namespace fs = std::filesystem;

namespace {

using util::Json;
using Result = std::expected<Json, std::string>;

std::string failure(std::string_view what, const fs::path& path, const std::string& cause) {
  return std::string(what) + " " + path.string() + ": " + cause;
}

// The defaults replace the whole content and create the file when it is missing.
struct WriteOptions {
  bool append = false;
  bool create = true;
  bool create_new = false;
};

// Opens, writes and closes in one go. With append set and create off, the flags are O_WRONLY,
// O_CLOEXEC and O_APPEND, so a missing file is an error.
std::expected<void, std::string> write_all(const fs::path& path, std::string_view bytes, const WriteOptions& options) {
  int flags = O_WRONLY | O_CLOEXEC;
  flags |= options.append ? O_APPEND : O_TRUNC;
  // create_new outranks create: O_EXCL makes the open fail when the file exists, so nothing is
  // overwritten.
  if (options.create_new)
    flags |= O_CREAT | O_EXCL;
  else if (options.create)
    flags |= O_CREAT;
  const int fd = util::files::open_resolved(path, flags, 0644);
  if (fd < 0) return std::unexpected(failure("failed to open file", path, util::os_error_text(errno)));
  if (const int error = util::files::write_fully(fd, bytes); error != 0) {
    ::close(fd);
    return std::unexpected(failure("failed to write file", path, util::os_error_text(error)));
  }
  // The result of close counts too, as some file systems report a failed write only there.
  if (::close(fd) != 0) return std::unexpected(failure("failed to write file", path, util::os_error_text(errno)));
  return {};
}

// Whole milliseconds since the epoch, the rest cut off: 12 s and 345678901 ns give 12345.
Json time_ms(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000 + static_cast<std::int64_t>(t.tv_nsec / 1000000);
}

Json file_info(const struct stat& st, bool symlink) {
  Json out = Json::object();
  out["isFile"] = S_ISREG(st.st_mode);
  out["isDirectory"] = S_ISDIR(st.st_mode);
  out["isSymlink"] = symlink;
  out["size"] = static_cast<std::uint64_t>(st.st_size);
  out["mtime"] = time_ms(st.st_mtim);
  out["atime"] = time_ms(st.st_atim);
  // True when no write bit is set for owner, group or others: mode 0444 is read-only, 0644 is not.
  // It does not tell whether this process may write.
  out["readonly"] = (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
  // The full st_mode with the file type bits, so a regular file of mode 0644 gives 33188 (octal
  // 100644).
  out["mode"] = static_cast<std::uint32_t>(st.st_mode);
  out["uid"] = static_cast<std::uint32_t>(st.st_uid);
  out["gid"] = static_cast<std::uint32_t>(st.st_gid);
  return out;
}

// The "options" record of a call, or an empty one.
Json options_of(const Json& args) {
  // Options of another type than object count as absent, so the call goes on with its defaults.
  if (args.is_object()) {
    auto it = args.find("options");
    if (it != args.end() && it->is_object()) return *it;
  }
  return Json::object();
}

}  // namespace

// Makes no scope test of its own: the caller must pass a path that has been tested already.
std::expected<std::string, std::string> read_tested_file(const fs::path& path, std::size_t limit) {
  const int fd = util::files::open_resolved(path, O_RDONLY);
  if (fd < 0) return std::unexpected(failure("failed to open file", path, util::os_error_text(errno)));
  auto bytes = util::files::read_fully(fd, limit);
  ::close(fd);
  if (!bytes) return std::unexpected(failure("failed to read file", path, util::os_error_text(bytes.error())));
  return std::move(*bytes);
}

// A file open for reading lines or for writing, closed with its resource.
struct FsService::OpenFile final : Resource {
  explicit OpenFile(std::FILE* opened) : file(opened) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() override { std::fclose(file); }
  std::FILE* file;
  std::mutex lock;  // calls on one open file may run at once on the pool: one at a time
};

// One watch: a monitor for each watched path, and the changes held back for delayMs.
struct FsService::Watch final : Resource {
  // Not owned; it is where send finds the sink for the changes.
  FsService* service = nullptr;
  // Stays 0 until the resource table has given the watch its id.
  std::int64_t rid = 0;
  // Empty sends each change at once. A value of 0 still collects changes and sends them from a
  // timer.
  std::optional<guint> delay_ms;
  std::vector<platform::glib::GPtr<GFileMonitor>> monitors;
  // Paths changed since the last batch, each once, in the order they were first seen.
  std::vector<std::string> pending;
  // The GLib source id of the running timer, 0 when none runs.
  guint timer = 0;

  Watch() = default;
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  // The timer and the signal handlers hold a plain pointer to this watch, so they are removed
  // before it goes. The handlers are disconnected before the monitor is cancelled, so no late
  // signal can reach it.
  ~Watch() override {
    if (timer != 0) g_source_remove(timer);
    for (const auto& monitor : monitors) {
      g_signal_handlers_disconnect_by_data(monitor.get(), this);
      g_file_monitor_cancel(monitor.get());
    }
  }

  // Called once per path. On an error the watch keeps the monitors it has, and dropping the watch
  // undoes them.
  std::expected<void, std::string> add(const fs::path& path) {
    const platform::glib::GPtr<GFile> file(g_file_new_for_path(path.c_str()));
    GError* raw_error = nullptr;
    // WATCH_MOVES makes a rename within a directory arrive as one event with both names instead of
    // a deletion and a creation.
    platform::glib::GPtr<GFileMonitor> monitor(g_file_monitor(file.get(), G_FILE_MONITOR_WATCH_MOVES, nullptr, &raw_error));
    const platform::glib::GPtr<GError> error(raw_error);
    if (!monitor) return std::unexpected(failure("failed to watch", path, platform::glib::error_text(error.get())));
    g_signal_connect(monitor.get(), "changed", G_CALLBACK(on_changed), this);
    monitors.push_back(std::move(monitor));
    return {};
  }

  void send(const Json& change) const {
    // With no sink set the change is dropped.
    if (service->watch_sink_) service->watch_sink_(change);
  }

  // A file without a local path gives an empty text.
  static std::string path_of(GFile* file) {
    const platform::glib::GText path(g_file_get_path(file));
    return path ? std::string(path.get()) : std::string();
  }

  // Translates a GIO event into one of the page's kinds. Without a delay it is sent as it is; with
  // one only its paths are kept, since a batch may mix kinds and goes out as "any".
  static void on_changed(GFileMonitor*, GFile* file, GFile* other, GFileMonitorEvent event, gpointer data) {
    auto* watch = static_cast<Watch*>(data);
    const char* kind = nullptr;
    Json paths = Json::array({path_of(file)});
    switch (event) {
      case G_FILE_MONITOR_EVENT_CREATED:
      case G_FILE_MONITOR_EVENT_MOVED_IN: kind = "create"; break;
      case G_FILE_MONITOR_EVENT_CHANGED:
      case G_FILE_MONITOR_EVENT_ATTRIBUTE_CHANGED: kind = "modify"; break;
      case G_FILE_MONITOR_EVENT_DELETED:
      case G_FILE_MONITOR_EVENT_MOVED_OUT: kind = "remove"; break;
      case G_FILE_MONITOR_EVENT_RENAMED:
        kind = "rename";
        // A rename lists the old path first, then the new one.
        if (other != nullptr) paths.push_back(path_of(other));
        break;
      default: return;  // hints and unmounts carry no change of their own
    }
    if (!watch->delay_ms) return watch->send(Json{{"rid", watch->rid}, {"kind", kind}, {"paths", std::move(paths)}});
    for (const auto& path : paths) {
      const auto text = path.get<std::string>();
      if (std::find(watch->pending.begin(), watch->pending.end(), text) == watch->pending.end())
        watch->pending.push_back(text);
    }
    // The timer starts with the first change and later ones do not restart it, so steady changes
    // cannot put off a batch for ever. With a delay of 200 ms, changes at 0, 50 and 150 ms go out
    // together at about 200 ms.
    if (watch->timer == 0) watch->timer = g_timeout_add(*watch->delay_ms, on_delay, watch);
  }

  static gboolean on_delay(gpointer data) {
    auto* watch = static_cast<Watch*>(data);
    // Returning G_SOURCE_REMOVE ends this source, so its id is cleared for the next change to
    // start a new timer and for the destructor not to remove a dead one.
    watch->timer = 0;
    // The exchange empties the list for the next batch while this one is sent.
    Json paths(std::exchange(watch->pending, {}));
    watch->send(Json{{"rid", watch->rid}, {"kind", "any"}, {"paths", std::move(paths)}});
    return G_SOURCE_REMOVE;
  }
};

// The resolver is copied for folders_ and then moved into scopes_, so folders_ must be declared
// before scopes_ in the class.
FsService::FsService(const config::AccessAuthority& authority, config::FolderResolver folders, ResourceTable& resources)
    : authority_(authority),
      folders_(folders),
      scopes_(authority, config::fs_service_id, std::move(folders), false),
      resources_(resources) {}

FsService::~FsService() = default;

// Gives the path to work on, or the reason it is refused. A base folder is named by a path
// variable and must resolve before the path is tested; an unknown name fails the call instead of
// being ignored. The test weighs the global scopes, those of this call's grants and the run-time
// scope.
std::expected<fs::path, std::string> FsService::test_path(const Grants& grants, std::string_view path,
                                                          const std::optional<std::string>& base_dir) {
  std::optional<fs::path> base;
  if (base_dir) {
    const auto variable = config::path_variable(*base_dir);
    if (!variable) return std::unexpected("unknown base folder " + *base_dir);
    auto folder = folders_(*variable);
    if (!folder) return std::unexpected("unknown path: the folder of " + *base_dir + " cannot be resolved");
    base = std::move(*folder);
  }
  return config::fs_path_test(path, base, scopes_.global(), scopes_.command(grants), runtime_);
}

runtime::Reply FsService::keep(std::FILE* file) {
  auto rid = resources_.try_add(std::make_shared<OpenFile>(file));
  if (!rid) return std::unexpected(rid.error());
  return Json(*rid);
}

// Reads the path from the arguments themselves but the base folder from their options, under the
// names given, since rename and copy have two of each. Callers must use the returned path, not the
// text the page sent.
std::expected<fs::path, std::string> FsService::tested(const Grants& grants, const Json& args, std::string_view key,
                                                      const char* name, const char* base_name) {
  util::args::Reader r(args, std::string(key));
  const Json options = options_of(args);
  util::args::Reader o(options, std::string(key));
  const auto path = r.required<std::string>(name);
  const auto base = o.optional<std::string>(base_name);
  if (!r.ok()) return std::unexpected(r.error());
  if (!o.ok()) return std::unexpected(o.error());
  return test_path(grants, path, base);
}

std::expected<std::shared_ptr<FsService::OpenFile>, std::string> FsService::file_of(const Json& args,
                                                                                  std::string_view key) {
  util::args::Reader r(args, std::string(key));
  const auto rid = r.required<std::int64_t>("rid");
  if (!r.ok()) return std::unexpected(r.error());
  // The shared pointer keeps the stream open for the rest of the call, even if its id is closed
  // meanwhile.
  auto held = resources_.get<OpenFile>(rid);
  if (!held) return std::unexpected(invalid_resource(rid));
  return held;
}

// One body for both read operations: a file holding "hi" comes back as [104, 105], or as "hi" when
// text is set.
runtime::Reply FsService::read_whole(const Grants& grants, const Json& args, bool text) {
  auto path = tested(grants, args, text ? "fs.read_text_file" : "fs.read_file", "path", "baseDir");
  if (!path) return std::unexpected(path.error());
  auto bytes = read_tested_file(*path);
  if (!bytes) return std::unexpected(bytes.error());
  if (!text) return bytes_json(*bytes);
  // A text reply has to be Unicode, so other content is refused and not altered; read_file still
  // reads it.
  if (!util::utf8::is_valid(*bytes)) return std::unexpected(failure("failed to read file", *path, "stream did not contain valid UTF-8"));
  return Json(std::move(*bytes));
}

runtime::Reply FsService::read_file(const Grants& grants, const Json& args) { return read_whole(grants, args, false); }
runtime::Reply FsService::read_text_file(const Grants& grants, const Json& args) { return read_whole(grants, args, true); }

// Only opens the file and returns an id; the lines are fetched by read_text_file_lines_next, one
// per call.
runtime::Reply FsService::read_text_file_lines(const Grants& grants, const Json& args) {
  auto path = tested(grants, args, "fs.read_text_file_lines", "path", "baseDir");
  if (!path) return std::unexpected(path.error());
  std::FILE* file = util::files::open_stream(*path, O_RDONLY, "rb");
  if (file == nullptr) return std::unexpected(failure("failed to open file", *path, util::os_error_text(errno)));
  return keep(file);
}

runtime::Reply FsService::read_text_file_lines_next(const Grants&, const Json& args) {
  auto file = file_of(args, "fs.read_text_file_lines_next");
  if (!file) return std::unexpected(file.error());
  std::lock_guard guard((*file)->lock);
  std::string line;
  int c = 0;
  bool any = false;
  while ((c = std::fgetc((*file)->file)) != EOF) {
    any = true;
    if (c == '\n') break;
    line.push_back(static_cast<char>(c));
  }
  // fgetc answers EOF for a failed read too; that is no end of the lines.
  if (std::ferror((*file)->file)) {
    const int error = errno;
    std::clearerr((*file)->file);
    return std::unexpected("failed to read: " + util::os_error_text(error));
  }
  if (!any) {
    resources_.close(args["rid"].get<std::int64_t>());
    return Json(nullptr);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (!util::utf8::is_valid(line)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return Json(std::move(line));
}

runtime::Reply FsService::read_dir(const Grants& grants, const Json& args) {
  auto path = tested(grants, args, "fs.read_dir", "path", "baseDir");
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  std::vector<Json> entries;
  // An error in opening or stepping ends the loop through ec and fails the call, so a partial
  // listing is never returned.
  for (fs::directory_iterator it(*path, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    Json entry = Json::object();
    entry["name"] = it->path().filename().string();
    // These two follow links while isSymlink does not: a link to a directory is both directory and
    // link, and a dangling link is only a link. An entry that cannot be examined gives false.
    entry["isDirectory"] = it->is_directory(ignored);
    entry["isFile"] = it->is_regular_file(ignored);
    entry["isSymlink"] = it->is_symlink(ignored);
    entries.push_back(std::move(entry));
  }
  if (ec) return std::unexpected(failure("failed to read directory", *path, ec.message()));
  // The system gives no fixed order, so entries are sorted by the bytes of their names: "B" comes
  // before "a".
  std::sort(entries.begin(), entries.end(),
            [](const Json& a, const Json& b) { return a["name"].get<std::string>() < b["name"].get<std::string>(); });
  return Json(std::move(entries));
}

// Reads all arguments before the file is opened, since opening may truncate it: a bad data or
// options value leaves the file as it was.
runtime::Reply FsService::write_whole(const Grants& grants, const Json& args, bool text) {
  const std::string key = text ? "fs.write_text_file" : "fs.write_file";
  auto path = tested(grants, args, key, "path", "baseDir");
  if (!path) return std::unexpected(path.error());
  util::args::Reader r(args, key);
  const Json options = options_of(args);
  util::args::Reader o(options, key);
  std::string bytes;
  if (!text) {
    const auto data = r.required<Json>("data");
    if (!r.ok()) return std::unexpected(r.error());
    auto decoded = bytes_of(data);
    if (!decoded) return std::unexpected(decoded.error());
    bytes = std::move(*decoded);
  } else {
    bytes = r.required<std::string>("data");
    if (!r.ok()) return std::unexpected(r.error());
  }
  WriteOptions write;
  write.append = o.optional<bool>("append").value_or(false);
  write.create = o.optional<bool>("create").value_or(true);
  write.create_new = o.optional<bool>("createNew").value_or(false);
  if (!o.ok()) return std::unexpected(o.error());
  auto written = write_all(*path, bytes, write);
  if (!written) return std::unexpected(written.error());
  return Json(nullptr);
}

runtime::Reply FsService::write_file(const Grants& grants, const Json& args) { return write_whole(grants, args, false); }
runtime::Reply FsService::write_text_file(const Grants& grants, const Json& args) {
  return write_whole(grants, args, true);
}

// Creates the file or empties an existing one, and returns the id that write and ftruncate take.
runtime::Reply FsService::create(const Grants& grants, const Json& args) {
  auto path = tested(grants, args, "fs.create", "path", "baseDir");
  if (!path) return std::unexpected(path.error());
  std::FILE* file = util::files::open_stream(*path, O_WRONLY | O_CREAT | O_TRUNC, "wb");
  if (file == nullptr) return std::unexpected(failure("failed to create file", *path, util::os_error_text(errno)));
  return keep(file);
}

runtime::Reply FsService::write(const Grants&, const Json& args) {
  util::args::Reader r(args, "fs.write");
  auto file = file_of(args, "fs.write");
  if (!file) return std::unexpected(file.error());
  const auto data = r.required<Json>("data");
  if (!r.ok()) return std::unexpected(r.error());
  auto bytes = bytes_of(data);
  if (!bytes) return std::unexpected(bytes.error());
  std::lock_guard guard((*file)->lock);
  const std::size_t n = std::fwrite(bytes->data(), 1, bytes->size(), (*file)->file);
  if (n != bytes->size() || std::fflush((*file)->file) != 0) return std::unexpected("failed to write: " + util::os_error_text(errno));
  return Json(static_cast<std::uint64_t>(n));
}

namespace {

// The "len" of a truncation: 0 when absent, never negative.
std::expected<std::int64_t, std::string> length_of(const Json& args, std::string_view key) {
  util::args::Reader r(args, std::string(key));
  const auto len = r.optional<std::int64_t>("len").value_or(0);
  if (!r.ok()) return std::unexpected(r.error());
  if (len < 0) return std::unexpected(std::string("invalid value: len must not be negative"));
  return len;
}

}  // namespace

runtime::Reply FsService::ftruncate(const Grants&, const Json& args) {
  auto file = file_of(args, "fs.ftruncate");
  const auto len = length_of(args, "fs.ftruncate");
  if (!len) return std::unexpected(len.error());
  if (!file) return std::unexpected(file.error());
  std::lock_guard guard((*file)->lock);
  if (std::fflush((*file)->file) != 0 || ::ftruncate(fileno((*file)->file), *len) != 0)
    return std::unexpected("failed to truncate: " + util::os_error_text(errno));
  return Json(nullptr);
}

// Without O_CREAT a missing file is an error. A length beyond the end extends the file with zeros,
// and an absent one empties it.
runtime::Reply FsService::truncate(const Grants& grants, const Json& args) {
  auto path = tested(grants, args, "fs.truncate", "path", "baseDir");
  const auto len = length_of(args, "fs.truncate");
  if (!len) return std::unexpected(len.error());
  if (!path) return std::unexpected(path.error());
  // O_NONBLOCK: a FIFO met here fails at once instead of holding the call at the open.
  const int fd = util::files::open_resolved(*path, O_WRONLY | O_NONBLOCK);
  const bool done = fd >= 0 && ::ftruncate(fd, *len) == 0;
  // Kept before close, which may overwrite errno.
  const int error = errno;
  if (fd >= 0) ::close(fd);
  if (!done) return std::unexpected(failure("failed to truncate file", *path, util::os_error_text(error)));
  return Json(nullptr);
}

// With recursive set, missing parents are made and an existing directory is no error. Without it
// the parent must exist and the directory must not.
runtime::Reply FsService::mkdir(const Grants& grants, const Json& args) {
  auto path = tested(grants, args, "fs.mkdir", "path", "baseDir");
  const Json options = options_of(args);
  util::args::Reader o(options, "fs.mkdir");
  const bool recursive = o.optional<bool>("recursive").value_or(false);
  if (!path) return std::unexpected(path.error());
  if (!o.ok()) return std::unexpected(o.error());
  std::error_code ec;
  if (recursive)
    fs::create_directories(*path, ec);
  else if (::mkdir(path->c_str(), 0755) != 0)
    ec = std::error_code(errno, std::generic_category());
  if (ec) return std::unexpected(failure("failed to create directory", *path, ec.message()));
  return Json(nullptr);
}

// A path that does not exist is an error, not a quiet success.
runtime::Reply FsService::remove(const Grants& grants, const Json& args) {
  auto path = tested(grants, args, "fs.remove", "path", "baseDir");
  const Json options = options_of(args);
  util::args::Reader o(options, "fs.remove");
  const bool recursive = o.optional<bool>("recursive").value_or(false);
  if (!path) return std::unexpected(path.error());
  if (!o.ok()) return std::unexpected(o.error());
  std::error_code ec;
  // Looks at the entry itself, so a link to a directory falls through to unlink and its target
  // stays untouched.
  const auto status = fs::symlink_status(*path, ec);
  if (ec) return std::unexpected(failure("failed to remove", *path, ec.message()));
  if (fs::is_directory(status) && recursive) {
    fs::remove_all(*path, ec);
  } else if (fs::is_directory(status)) {
    // rmdir refuses a directory that still has entries, so without recursive no content is lost.
    if (::rmdir(path->c_str()) != 0) ec = std::error_code(errno, std::generic_category());
  } else if (::unlink(path->c_str()) != 0) {
    ec = std::error_code(errno, std::generic_category());
  }
  if (ec) return std::unexpected(failure("failed to remove", *path, ec.message()));
  return Json(nullptr);
}

// Both paths must pass the scope test before anything changes on disk. The failure text names the
// source even when the target is the cause.
runtime::Reply FsService::move_or_copy(const Grants& grants, const Json& args, bool rename) {
  const std::string_view key = rename ? "fs.rename" : "fs.copy_file";
  auto from = rename ? tested(grants, args, key, "oldPath", "oldPathBaseDir")
                     : tested(grants, args, key, "fromPath", "fromPathBaseDir");
  if (!from) return std::unexpected(from.error());
  auto to = rename ? tested(grants, args, key, "newPath", "newPathBaseDir")
                   : tested(grants, args, key, "toPath", "toPathBaseDir");
  if (!to) return std::unexpected(to.error());
  if (rename) {
    // Replaces an existing target file, and fails when the two paths lie on different file
    // systems.
    if (::rename(from->c_str(), to->c_str()) != 0)
      return std::unexpected(failure("failed to rename", *from, util::os_error_text(errno)));
  } else {
    const auto ec = util::files::copy_resolved(*from, *to);
    if (ec) return std::unexpected(failure("failed to copy file", *from, ec.message()));
  }
  return Json(nullptr);
}

runtime::Reply FsService::rename(const Grants& grants, const Json& args) { return move_or_copy(grants, args, true); }
runtime::Reply FsService::copy_file(const Grants& grants, const Json& args) { return move_or_copy(grants, args, false); }

// A path outside the scopes is an error, not false. Links are followed, so a dangling one does not
// exist, and a path that cannot be examined answers false too.
runtime::Reply FsService::exists(const Grants& grants, const Json& args) {
  auto path = tested(grants, args, "fs.exists", "path", "baseDir");
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  return Json(fs::exists(*path, ec));
}

runtime::Reply FsService::stat(const Grants& grants, const Json& args) {
  auto path = tested(grants, args, "fs.stat", "path", "baseDir");
  if (!path) return std::unexpected(path.error());
  struct stat st {};
  // Follows links, so the record describes the target and isSymlink is false.
  if (::stat(path->c_str(), &st) != 0) return std::unexpected(failure("failed to stat", *path, util::os_error_text(errno)));
  return file_info(st, false);
}

// What a watch call asks for, once its paths have passed the test: the paths to watch, the
// sub-folders below them included.
struct FsService::WatchPlan {
  std::vector<fs::path> paths;
  std::optional<guint> delay_ms;
};

std::expected<FsService::WatchPlan, std::string> FsService::plan_watch(const Grants& grants, const Json& args) {
  util::args::Reader r(args, "fs.watch");
  const Json options = options_of(args);
  util::args::Reader o(options, "fs.watch");
  const auto paths = r.required<std::vector<std::string>>("paths");
  const auto base = o.optional<std::string>("baseDir");
  const bool recursive = o.optional<bool>("recursive").value_or(false);
  const auto delay = o.optional<std::int64_t>("delayMs");
  if (!r.ok()) return std::unexpected(r.error());
  if (!o.ok()) return std::unexpected(o.error());
  if (delay && (*delay < 0 || *delay > std::numeric_limits<guint>::max()))
    return std::unexpected(std::string("invalid value: delayMs out of range"));
  std::vector<fs::path> watched;
  for (const auto& path : paths) {
    auto tested_path = test_path(grants, path, base);
    if (!tested_path) return std::unexpected(tested_path.error());
    watched.push_back(std::move(*tested_path));
  }
  WatchPlan plan;
  if (delay) plan.delay_ms = static_cast<guint>(*delay);
  for (const auto& path : watched) {
    plan.paths.push_back(path);
    std::error_code ec;
    if (!recursive || !fs::is_directory(path, ec)) continue;
    for (fs::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code ignored;
      if (!it->is_directory(ignored) || it->is_symlink(ignored)) continue;
      if (!test_path(grants, it->path().string(), std::nullopt)) continue;  // out of scope: not watched
      plan.paths.push_back(it->path());
    }
  }
  return plan;
}

runtime::Reply FsService::start_watch(const WatchPlan& plan) {
  auto watch = std::make_unique<Watch>();
  watch->service = this;
  watch->delay_ms = plan.delay_ms;
  for (const auto& path : plan.paths)
    if (auto added = watch->add(path); !added) return std::unexpected(added.error());
  // The id is known only once the table holds the watch; its changes reach the main loop
  // after this call, so none goes out without it.
  Watch& kept = *watch;
  auto rid = resources_.try_add(std::shared_ptr<Watch>(std::move(watch)));
  if (!rid) return std::unexpected(rid.error());  // the watch is gone, and its monitors with it
  kept.rid = *rid;
  return kept.rid;
}

runtime::Reply FsService::watch(const Grants& grants, const Json& args) {
  auto plan = plan_watch(grants, args);
  if (!plan) return std::unexpected(plan.error());
  return start_watch(*plan);
}

namespace {

// A new operation needs its entry in name order and the count raised; the assertion below stops
// the build when the order is wrong.
constexpr OperationTable<runtime::Reply (FsService::*)(const Grants&, const Json&), 18> operations{{
    {"copy_file", &FsService::copy_file},
    {"create", &FsService::create},
    {"exists", &FsService::exists},
    {"ftruncate", &FsService::ftruncate},
    {"mkdir", &FsService::mkdir},
    {"read_dir", &FsService::read_dir},
    {"read_file", &FsService::read_file},
    {"read_text_file", &FsService::read_text_file},
    {"read_text_file_lines", &FsService::read_text_file_lines},
    {"read_text_file_lines_next", &FsService::read_text_file_lines_next},
    {"remove", &FsService::remove},
    {"rename", &FsService::rename},
    {"stat", &FsService::stat},
    {"truncate", &FsService::truncate},
    {"watch", &FsService::watch},
    {"write", &FsService::write},
    {"write_file", &FsService::write_file},
    {"write_text_file", &FsService::write_text_file},
}};
static_assert(sorted_table(operations));

}  // namespace

runtime::Reply FsService::run(std::string_view operation, const Grants& grants, const Json& args) {
  return run_operation(*this, operations, fs_service, operation, grants, args);
}

void FsService::register_operations(ServiceRegistry& registry) {
  // The grants are found here, on the main thread, while the caller's texts live; the work
  // goes to the pool, and a watch comes back to the main thread for its monitors.
  for (const auto& entry : operations) {
    const auto run = entry.run;
    const bool watching = entry.name == "watch";
    registry.add_caller_operation(
        fs_service, entry.name,
        [this, run, watching](const Caller& caller, const Json& args, runtime::ReplyChannel& reply) {
          auto grants = grants_of(authority_, caller);
          if (!grants) return reply.fail(config::AccessAuthority::refusal(caller.key));
          offload_.work([this, run, watching, grants = std::move(*grants), args,
                         reply = std::move(reply)]() mutable {
            if (!watching) return reply.send((this->*run)(grants, args));
            auto plan = plan_watch(grants, args);
            if (!plan) return reply.fail(plan.error());
            offload_.main([this, plan = std::move(*plan), reply = std::move(reply)]() mutable {
              reply.send(start_watch(plan));
            });
          });
        });
  }
}

}  // namespace shell::services

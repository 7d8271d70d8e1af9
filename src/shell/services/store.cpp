/*
 * Keeps JSON records in memory under resource ids and moves them between there and files in the
 * data folder. load turns a path into a checked file, gives back the id of a store already loaded
 * from it, or reads the record and adds a new Store; later calls find that Store again by its rid.
 * Changes touch the entries in memory, and save is what puts them in the file. A Store has no lock
 * of its own: the registered operations rely on being queued one after another through
 * offload_.serial.
 */
#include "shell/services/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "shell/bridge.hpp"
#include "shell/services/operations.hpp"
#include "util/args.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/os_error.hpp"

namespace shell::services {

namespace fs = std::filesystem;
using util::Json;

namespace {

// What failed, with the operating system's error.
std::string failed(const std::string& what) { return what + ": " + util::os_error_text(errno); }

// The record in `file`; nothing when there is no such file.
std::expected<std::optional<Json>, std::string> read_record(const fs::path& file) {
  const int fd = util::files::open_resolved(file, O_RDONLY);
  if (fd < 0) {
    // A missing file alone counts as no record yet. If a permission error did too, load would
    // start from the defaults and a later save could replace a record that exists.
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(failed("cannot open " + file.string()));
  }
  struct stat info{};
  // Checked on the open descriptor, so the file examined is the very one read below.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return std::unexpected("the store file " + file.string() + " is not a regular file");
  }
  const auto text = util::files::read_fully(fd);
  ::close(fd);
  if (!text) return std::unexpected("cannot read " + file.string() + ": " + util::os_error_text(text.error()));
  // The file is written as one record; values as deep as a call may carry are read back.
  auto record = util::json::read_strict(*text, {.max_depth = bridge::max_nesting + 1});
  // An array or a bare value is refused as well, because the operations look up keys in the
  // entries as an object.
  if (!record || !record->is_object())
    return std::unexpected("the store file " + file.string() + " does not hold a JSON record");
  return std::move(*record);
}

// Writes `record` next to `file` and renames it into place, so that the file is either the
// old one or the whole new one.
std::expected<void, std::string> write_record(const fs::path& file, const Json& record) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return std::unexpected("cannot create " + file.parent_path().string() + ": " + ec.message());
  // The temporary file shares the target's folder because rename cannot cross file systems.
  // mkstemp overwrites the six X's in this string, which then names the file for the rename or the
  // unlink.
  std::string temp = file.string() + ".XXXXXX";
  const int fd = mkstemp(temp.data());  // mode 0600
  if (fd < 0) return std::unexpected(failed("cannot create a file beside " + file.string()));
  const std::string text = record.dump(2);
  int error = util::files::write_fully(fd, text);
  // The data must reach the disk before the rename; otherwise a crash could leave the new name on
  // a file whose contents were not written.
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  // The descriptor is closed on the failure path too, and closing can itself report a write error.
  // The first error is the one kept.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) {
    ::unlink(temp.c_str());
    return std::unexpected("cannot write " + temp + ": " + util::os_error_text(error));
  }
  if (std::rename(temp.c_str(), file.c_str()) != 0) {
    // The message is built before unlink, which may change errno.
    auto error = failed("cannot replace " + file.string());
    ::unlink(temp.c_str());
    return std::unexpected(error);
  }
  return {};
}

// Whether `path` (in normal form) lies below `folder` (in normal form), component by component.
bool inside(const fs::path& path, const fs::path& folder) {
  // With the folder /d/app, the path /d/app/s.json leaves f at the end and p at "s.json".
  // /d/application/s.json stops at "app" against "application" and is refused, where a comparison
  // of text prefixes would let it through.
  auto [f, p] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  if (f != folder.end()) return false;
  // Something must follow the folder itself (an empty last component is a trailing "/").
  for (; p != path.end(); ++p)
    if (!p->empty()) return true;
  // The path is the folder itself, which cannot be a store.
  return false;
}

}  // namespace

// One loaded store. `file` is the link-free path from store_file, which loaded_from compares;
// `defaults` stays as load was given it, for reset and reload; `entries` is the working copy that
// the page reads and changes.
struct StoreService::Store final : Resource {
  Store(fs::path f, Json d, Json e) : file(std::move(f)), defaults(std::move(d)), entries(std::move(e)) {}
  fs::path file;
  Json defaults;
  Json entries;
};

// Exact comparison is enough because both sides come from store_file, so different spellings of
// one file have already become the same path. This keeps two stores from being loaded over one
// file and overwriting each other's saves.
std::optional<std::int64_t> StoreService::loaded_from(const fs::path& file) const {
  for (const auto& [rid, store] : resources_.all<Store>())
    if (store->file == file) return rid;
  return std::nullopt;
}

std::expected<fs::path, std::string> StoreService::store_file(const std::string& path) const {
  if (util::files::has_nul(path)) return std::unexpected(std::string(util::files::nul_refusal));
  const fs::path requested(path);
  // Any ".." is refused as written, even in "a/../b", which would stay inside the folder.
  for (const auto& component : requested)
    if (component == "..") return std::unexpected("the store path " + path + " may not contain \"..\"");
  const auto folder = data_folder_();
  if (!folder) return std::unexpected("the data folder cannot be found: " + folder.error());
  // Both with every link resolved: a linked folder or file inside the data folder must not
  // lead a store outside it.
  const auto base = util::files::resolve_links(*folder);
  if (!base) return std::unexpected(base.error());
  // An absolute `requested` replaces the folder in this join: "/etc/x" stays "/etc/x" and is
  // refused by inside() below, while "s.json" lands in the data folder.
  const fs::path named = *folder / requested;
  const auto file = util::files::resolve_links(named);
  if (!file) return std::unexpected(file.error());
  if (!inside(*file, *base)) return std::unexpected("the store path " + path + " is outside the data folder");
  // The name is checked on the path as asked for: "sub/" and "sub/." both normalise to "sub/",
  // which has no last component, although they lie inside the folder.
  if (!named.lexically_normal().has_filename()) return std::unexpected("the store path " + path + " names no file");
  return *file;
}

runtime::Reply StoreService::load(const Json& args) {
  util::args::Reader r(args, "store.load");
  const auto path = r.required<std::string>("path");
  const auto defaults = r.optional<Json>("defaults").value_or(Json::object());
  if (!r.ok()) return std::unexpected(r.error());
  if (!defaults.is_object()) return std::unexpected(std::string("the defaults must be a JSON record"));
  auto file = store_file(path);
  if (!file) return std::unexpected(file.error());
  // For a store already loaded, the defaults of this call are ignored and the file is not read
  // again, so unsaved changes survive a second load.
  if (auto rid = loaded_from(*file)) return Json(*rid);
  auto record = read_record(*file);
  if (!record) return std::unexpected(record.error());
  // The defaults are not merged into a record from the file: a file with {"a":1} and defaults
  // {"b":2} give the entries {"a":1}. The defaults are still kept for a later reset.
  auto rid = resources_.try_add(std::make_shared<Store>(*file, defaults, record->value_or(defaults)));
  if (!rid) return std::unexpected(rid.error());
  return Json(*rid);
}

// Resolves the path just as load does, so a refused path is an error here too, while a permitted
// path with no loaded store gives null. The file itself is not read.
runtime::Reply StoreService::get_store(const Json& args) {
  util::args::Reader r(args, "store.get_store");
  const auto path = r.required<std::string>("path");
  if (!r.ok()) return std::unexpected(r.error());
  auto file = store_file(path);
  if (!file) return std::unexpected(file.error());
  auto rid = loaded_from(*file);
  return rid ? Json(*rid) : Json(nullptr);
}

// `key` is the operation's name for error messages, such as "store.get", not an entry's key. The
// shared pointer keeps the store alive until the call is done, even if its id is closed meanwhile.
std::expected<std::shared_ptr<StoreService::Store>, std::string> StoreService::loaded(const Json& args,
                                                                                   const char* key) {
  util::args::Reader r(args, key);
  const auto rid = r.required<std::int64_t>("rid");
  if (!r.ok()) return std::unexpected(r.error());
  auto store = resources_.get<Store>(rid);
  if (!store) return std::unexpected("store " + std::to_string(rid) + " is not loaded");
  return store;
}

std::expected<StoreService::Found, std::string> StoreService::entry(const Json& args, const char* key) {
  auto store = loaded(args, key);
  if (!store) return std::unexpected(store.error());
  util::args::Reader r(args, key);
  auto name = r.required<std::string>("key");
  if (!r.ok()) return std::unexpected(r.error());
  auto found = (*store)->entries.find(name);
  // The iterator points into the entries of the store held beside it, and holds until those
  // entries are changed. The name is moved out after the lookup has used it.
  return Found{*store, found, std::move(name)};
}

runtime::Reply StoreService::get(const Json& args) {
  auto found = entry(args, "store.get");
  if (!found) return std::unexpected(found.error());
  // An absent key and a key set to null both reply null; has tells them apart.
  return found->entry == found->store->entries.end() ? Json(nullptr) : *found->entry;
}

runtime::Reply StoreService::has(const Json& args) {
  auto found = entry(args, "store.has");
  if (!found) return std::unexpected(found.error());
  return Json(found->entry != found->store->entries.end());
}

runtime::Reply StoreService::delete_key(const Json& args) {
  auto found = entry(args, "store.delete");
  if (!found) return std::unexpected(found.error());
  // Answered before erase, which needs an iterator to an existing entry.
  if (found->entry == found->store->entries.end()) return Json(false);
  found->store->entries.erase(found->entry);
  return Json(true);
}

runtime::Reply StoreService::set(const Json& args) {
  auto found = entry(args, "store.set");
  if (!found) return std::unexpected(found.error());
  // Looked up directly, so that a null that is present counts as a value and is stored; a missing
  // "value" is refused before the entries are touched.
  const auto value = args.find("value");
  if (value == args.end())
    return std::unexpected(std::string(
        "invalid args `value` for command `store.set`: command store.set missing required key value"));
  // Goes by the key rather than by found->entry, which is end() for a new key; an existing value
  // is overwritten.
  found->store->entries[found->key] = *value;
  return Json(nullptr);
}

// The file keeps its record until save, so a reload straight after clear brings the old entries
// back.
runtime::Reply StoreService::clear(const Json& args) {
  auto store = loaded(args, "store.clear");
  if (!store) return std::unexpected(store.error());
  (*store)->entries = Json::object();
  return Json(nullptr);
}

// Copies the defaults, so later changes to the entries leave them as they were for the next reset.
// The file is not touched.
runtime::Reply StoreService::reset(const Json& args) {
  auto store = loaded(args, "store.reset");
  if (!store) return std::unexpected(store.error());
  (*store)->entries = (*store)->defaults;
  return Json(nullptr);
}

// keys, values and entries all walk the store through here, so for an unchanged store their
// results line up by position. `item` is a plain function pointer: the lambdas passed in cannot
// capture anything.
std::expected<Json, std::string> StoreService::listed(const Json& args, const char* key,
                                                      Json (*item)(const std::string&, const Json&)) {
  auto store = loaded(args, key);
  if (!store) return std::unexpected(store.error());
  Json out = Json::array();
  for (const auto& [name, value] : (*store)->entries.items()) out.push_back(item(name, value));
  return out;
}

runtime::Reply StoreService::keys(const Json& args) {
  return listed(args, "store.keys", [](const std::string& name, const Json&) { return Json(name); });
}

runtime::Reply StoreService::values(const Json& args) {
  return listed(args, "store.values", [](const std::string&, const Json& value) { return value; });
}

runtime::Reply StoreService::entries(const Json& args) {
  return listed(args, "store.entries",
                [](const std::string& name, const Json& value) { return Json::array({name, value}); });
}

runtime::Reply StoreService::length(const Json& args) {
  auto store = loaded(args, "store.length");
  if (!store) return std::unexpected(store.error());
  return Json((*store)->entries.size());
}

runtime::Reply StoreService::save(const Json& args) {
  auto store = loaded(args, "store.save");
  if (!store) return std::unexpected(store.error());
  // Writes the whole record, not just what changed. On failure the entries stay in memory, so save
  // can be tried again.
  if (auto written = write_record((*store)->file, (*store)->entries); !written) return std::unexpected(written.error());
  return Json(nullptr);
}

runtime::Reply StoreService::reload(const Json& args) {
  auto store = loaded(args, "store.reload");
  if (!store) return std::unexpected(store.error());
  auto record = read_record((*store)->file);
  // Returns before the entries are replaced, so an unreadable or malformed file leaves the store
  // and its unsaved changes as they were.
  if (!record) return std::unexpected(record.error());
  (*store)->entries = record->value_or((*store)->defaults);
  return Json(nullptr);
}

namespace {

// Rows stand in name order, which the assertion below enforces at build time; a new operation goes
// in at its place and the count grows with it.
constexpr OperationTable<runtime::Reply (StoreService::*)(const Json&), 14> operations{{
    {"clear", &StoreService::clear},
    {"delete", &StoreService::delete_key},
    {"entries", &StoreService::entries},
    {"get", &StoreService::get},
    {"get_store", &StoreService::get_store},
    {"has", &StoreService::has},
    {"keys", &StoreService::keys},
    {"length", &StoreService::length},
    {"load", &StoreService::load},
    {"reload", &StoreService::reload},
    {"reset", &StoreService::reset},
    {"save", &StoreService::save},
    {"set", &StoreService::set},
    {"values", &StoreService::values},
}};
static_assert(sorted_table(operations));

}  // namespace

// Carries the operation out on the calling thread, outside the serial queue that the registered
// operations use, so it must not overlap with them on the same store.
runtime::Reply StoreService::run(std::string_view operation, const Json& args) {
  return run_operation(*this, operations, store_service, operation, args);
}

void StoreService::register_operations(ServiceRegistry& registry) {
  // One at a time, in the order of the calls, off the main thread: a store's record is read and
  // changed by one call at a time, and its file read and written away from the window.
  for (const auto& entry : operations) {
    const auto run = entry.run;
    registry.add_operation(store_service, entry.name, [this, run](const Json& args, runtime::ReplyChannel& reply) {
      // The job may run after this handler has returned, so it takes its own copy of the arguments
      // and the reply channel itself. It also holds `this`: the service must outlive the queued
      // jobs.
      offload_.serial([this, run, args, reply = std::move(reply)]() mutable { reply.send((this->*run)(args)); });
    });
  }
}

}  // namespace shell::services

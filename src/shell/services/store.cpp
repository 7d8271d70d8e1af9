#include "shell/services/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "shell/router.hpp"
#include "shell/services/basic.hpp"
#include "util/args.hpp"
#include "util/files.hpp"

namespace shell::services {

namespace fs = std::filesystem;
using util::Json;

namespace {

std::string os_error(const std::string& what) { return what + ": " + std::strerror(errno); }

// The record in `file`; nothing when there is no such file.
std::expected<std::optional<Json>, std::string> read_record(const fs::path& file) {
  const int fd = util::files::open_resolved(file, O_RDONLY);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(os_error("cannot open " + file.string()));
  }
  std::string text;
  struct stat info{};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return std::unexpected("the store file " + file.string() + " is not a regular file");
  }
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto error = os_error("cannot read " + file.string());
      ::close(fd);
      return std::unexpected(error);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  Json record = Json::parse(text, nullptr, false);
  if (record.is_discarded() || !record.is_object())
    return std::unexpected("the store file " + file.string() + " does not hold a JSON record");
  return record;
}

// Writes `record` next to `file` and renames it into place, so that the file is either the
// old one or the whole new one.
std::expected<void, std::string> write_record(const fs::path& file, const Json& record) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return std::unexpected("cannot create " + file.parent_path().string() + ": " + ec.message());
  std::string temp = file.string() + ".XXXXXX";
  const int fd = mkstemp(temp.data());  // mode 0600
  if (fd < 0) return std::unexpected(os_error("cannot create a file beside " + file.string()));
  const std::string text = record.dump(2);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto error = os_error("cannot write " + temp);
      ::close(fd);
      ::unlink(temp.c_str());
      return std::unexpected(error);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    auto error = os_error("cannot write " + temp);
    ::unlink(temp.c_str());
    return std::unexpected(error);
  }
  if (std::rename(temp.c_str(), file.c_str()) != 0) {
    auto error = os_error("cannot replace " + file.string());
    ::unlink(temp.c_str());
    return std::unexpected(error);
  }
  return {};
}

// Whether `path` (in normal form) lies below `folder` (in normal form), component by component.
bool inside(const fs::path& path, const fs::path& folder) {
  auto [f, p] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  if (f != folder.end()) return false;
  // Something must follow the folder itself (an empty last component is a trailing "/").
  for (; p != path.end(); ++p)
    if (!p->empty()) return true;
  return false;
}

}  // namespace

struct StoreService::Store final : Resource {
  Store(fs::path f, Json d, Json e) : file(std::move(f)), defaults(std::move(d)), entries(std::move(e)) {}
  fs::path file;
  Json defaults;
  Json entries;
};

std::optional<std::int64_t> StoreService::loaded(const fs::path& file) const {
  for (const auto& [rid, store] : resources_.all<Store>())
    if (store->file == file) return rid;
  return std::nullopt;
}

std::expected<fs::path, std::string> StoreService::store_file(const std::string& path) const {
  if (util::files::has_nul(path)) return std::unexpected(std::string(util::files::nul_refusal));
  const fs::path requested(path);
  for (const auto& component : requested)
    if (component == "..") return std::unexpected("the store path " + path + " may not contain \"..\"");
  const auto folder = data_folder_();
  if (!folder) return std::unexpected("the data folder cannot be found: " + folder.error());
  // Both with every link resolved: a linked folder or file inside the data folder must not
  // lead a store outside it.
  const auto base = util::files::resolve_links(*folder);
  if (!base) return std::unexpected(base.error());
  const fs::path named = *folder / requested;
  const auto file = util::files::resolve_links(named);
  if (!file) return std::unexpected(file.error());
  if (!inside(*file, *base)) return std::unexpected("the store path " + path + " is outside the data folder");
  if (!named.lexically_normal().has_filename()) return std::unexpected("the store path " + path + " names no file");
  return *file;
}

runtime::Reply StoreService::load(const std::string& path, const Json& defaults) {
  auto file = store_file(path);
  if (!file) return std::unexpected(file.error());
  if (auto rid = loaded(*file)) return Json(*rid);
  auto record = read_record(*file);
  if (!record) return std::unexpected(record.error());
  return Json(resources_.add(std::make_shared<Store>(*file, defaults, record->value_or(defaults))));
}

runtime::Reply StoreService::on_store(std::string_view operation, Store& store, const Json& args) {
  const std::string key_name = operation_key(store_service, operation);
  auto& entries = store.entries;
  if (operation == "get" || operation == "has" || operation == "delete" || operation == "set") {
    util::args::Reader r(args, key_name);
    const auto key = r.required<std::string>("key");
    if (!r.ok()) return std::unexpected(r.error());
    const auto found = entries.find(key);
    if (operation == "get") return found == entries.end() ? Json(nullptr) : *found;
    if (operation == "has") return Json(found != entries.end());
    if (operation == "delete") {
      if (found == entries.end()) return Json(false);
      entries.erase(found);
      return Json(true);
    }
    const auto value = args.find("value");
    if (value == args.end()) return std::unexpected("invalid args `value` for command `" + key_name + "`: command " + key_name +
                             " missing required key value");
    entries[key] = *value;
    return Json(nullptr);
  }
  if (operation == "clear") {
    entries = Json::object();
    return Json(nullptr);
  }
  if (operation == "reset") {
    entries = store.defaults;
    return Json(nullptr);
  }
  if (operation == "keys" || operation == "values" || operation == "entries") {
    Json out = Json::array();
    for (const auto& [key, value] : entries.items()) {
      if (operation == "keys") out.push_back(key);
      else if (operation == "values") out.push_back(value);
      else out.push_back(Json::array({key, value}));
    }
    return out;
  }
  if (operation == "length") return Json(entries.size());
  if (operation == "save") {
    if (auto written = write_record(store.file, entries); !written) return std::unexpected(written.error());
    return Json(nullptr);
  }
  if (operation == "reload") {
    auto record = read_record(store.file);
    if (!record) return std::unexpected(record.error());
    entries = record->value_or(store.defaults);
    return Json(nullptr);
  }
  return std::unexpected(not_found(key_name));
}

runtime::Reply StoreService::run(std::string_view operation, const Json& args) {
  const std::string key = operation_key(store_service, operation);
  util::args::Reader r(args, key);
  if (operation == "load" || operation == "get_store") {
    const auto path = r.required<std::string>("path");
    const auto defaults = operation == "load" ? r.optional<Json>("defaults") : std::nullopt;
    if (!r.ok()) return std::unexpected(r.error());
    if (defaults && !defaults->is_object()) return std::unexpected(std::string("the defaults must be a JSON record"));
    if (operation == "load") return load(path, defaults.value_or(Json::object()));
    auto file = store_file(path);
    if (!file) return std::unexpected(file.error());
    auto rid = loaded(*file);
    return rid ? Json(*rid) : Json(nullptr);
  }
  const auto rid = r.required<std::int64_t>("rid");
  if (!r.ok()) return std::unexpected(r.error());
  const auto store = resources_.get<Store>(rid);
  if (!store) return std::unexpected("store " + std::to_string(rid) + " is not loaded");
  return on_store(operation, *store, args);
}

void StoreService::register_operations(ServiceRegistry& registry) {
  add_immediate_operations(registry, store_service,
                           {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load",
                            "reload", "reset", "save", "set", "values"},
                           [this](std::string_view operation, const Json& args) { return run(operation, args); });
}

}  // namespace shell::services

/*
 * Takes paths apart and puts them together as text; a path need not exist. Answers that are whole
 * paths go through normal_path, which gives them one spelling, while basename, dirname and extname
 * share last_component and so agree on which paths have no name. Only resolve and
 * resolve_directory depend on more than their arguments: the working folder and the folders_
 * resolver.
 */
#include "shell/services/path.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "shell/services/operations.hpp"
#include "util/args.hpp"

namespace shell::services {

namespace fs = std::filesystem;

// "a/./b/../c/" becomes "a/c/" and then "a/c". The size test keeps the root "/" from being
// emptied. Since ".." is folded by text alone, the result can name another file when the folder
// before it is a symbolic link.
std::string normal_path(const fs::path& path) {
  std::string text = path.lexically_normal().string();
  if (text.empty()) return ".";
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

namespace {

using util::Json;

// Names are matched exactly by a walk from the start, so unlike the operation table this one needs
// no order.
const std::pair<std::string_view, config::PathVariable> directories[] = {
    {"AppCache", config::PathVariable::app_cache},       {"AppConfig", config::PathVariable::app_config},
    {"AppData", config::PathVariable::app_data},         {"AppLocalData", config::PathVariable::app_local_data},
    {"AppLog", config::PathVariable::app_log},           {"Home", config::PathVariable::home},
    {"Download", config::PathVariable::download},        {"Document", config::PathVariable::document},
    {"Desktop", config::PathVariable::desktop},
};

// The last component, trailing "/" ignored; nothing for "", "/" and paths ending in "..".
std::optional<fs::path> last_component(const std::string& text) {
  // Normalizing first turns "a/b/", whose filename() would be empty, into "a/b"; it also folds
  // "a/.." to ".", which counts as no name.
  const fs::path name = fs::path(normal_path(text)).filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

fs::path joined(const std::vector<std::string>& paths) {
  fs::path out;
  // An absolute part replaces what came before it: "a", "/b", "c" give "/b/c". No parts give an
  // empty path, which normal_path turns into ".".
  for (const auto& part : paths) out /= part;
  return out;
}

// The one text argument `name` of the operation `key`.
std::expected<std::string, std::string> text_argument(const Json& args, const char* key, const char* name = "path") {
  util::args::Reader r(args, key);
  auto text = r.required<std::string>(name);
  if (!r.ok()) return std::unexpected(r.error());
  return text;
}

std::expected<std::vector<std::string>, std::string> paths_argument(const Json& args, const char* key) {
  util::args::Reader r(args, key);
  auto paths = r.required<std::vector<std::string>>("paths");
  if (!r.ok()) return std::unexpected(r.error());
  return paths;
}

}  // namespace

runtime::Reply PathService::basename(const Json& args) const {
  util::args::Reader r(args, "path.basename");
  const auto path = r.required<std::string>("path");
  const auto ext = r.optional<std::string>("ext");
  if (!r.ok()) return std::unexpected(r.error());
  const auto name = last_component(path);
  if (!name) return std::unexpected("the path " + path + " has no file name");
  std::string base = name->string();
  // The name must be longer than ext, so a file called ".txt" keeps its name when ext is ".txt".
  // No dot is added: "notes.txt" gives "notes" for ".txt" but "notes." for "txt".
  if (ext && !ext->empty() && base.size() > ext->size() && base.ends_with(*ext)) base.resize(base.size() - ext->size());
  return Json(base);
}

runtime::Reply PathService::extname(const Json& args) const {
  const auto path = text_argument(args, "path.extname");
  if (!path) return std::unexpected(path.error());
  const auto name = last_component(*path);
  if (!name) return std::unexpected("the path " + *path + " has no file name");
  // Only the last dot counts, and one at the start does not: "a.tar.gz" gives "gz", while
  // ".bashrc" has no extension. The extension includes its dot, so "a." passes the test below and
  // answers an empty text.
  const auto extension = name->extension().string();
  if (extension.empty()) return std::unexpected("the path " + *path + " has no extension");
  return Json(extension.substr(1));
}

runtime::Reply PathService::dirname(const Json& args) const {
  const auto path = text_argument(args, "path.dirname");
  if (!path) return std::unexpected(path.error());
  const fs::path normal(normal_path(*path));
  // Both tests are needed: "/" and "../.." have a parent path but no last component, while "a" has
  // a component but no parent path. "/a" passes and gives "/".
  if (!last_component(*path) || !normal.has_parent_path())
    return std::unexpected("the path " + *path + " has no parent folder");
  return Json(normal_path(normal.parent_path()));
}

runtime::Reply PathService::is_absolute(const Json& args) const {
  const auto path = text_argument(args, "path.is_absolute");
  if (!path) return std::unexpected(path.error());
  return Json(fs::path(*path).is_absolute());
}

runtime::Reply PathService::normalize(const Json& args) const {
  const auto path = text_argument(args, "path.normalize");
  if (!path) return std::unexpected(path.error());
  return Json(normal_path(*path));
}

runtime::Reply PathService::join(const Json& args) const {
  const auto paths = paths_argument(args, "path.join");
  if (!paths) return std::unexpected(paths.error());
  return Json(normal_path(joined(*paths)));
}

runtime::Reply PathService::resolve(const Json& args) const {
  const auto paths = paths_argument(args, "path.resolve");
  if (!paths) return std::unexpected(paths.error());
  std::error_code ec;
  const auto here = fs::current_path(ec);
  if (ec) return std::unexpected("the working folder cannot be read: " + ec.message());
  // An absolute part leaves the working folder out; with no parts the answer is the working folder
  // itself.
  return Json(normal_path(here / joined(*paths)));
}

runtime::Reply PathService::resolve_directory(const Json& args) const {
  util::args::Reader r(args, "path.resolve_directory");
  const auto directory = r.required<std::string>("directory");
  const auto path = r.optional<std::string>("path");
  if (!r.ok()) return std::unexpected(r.error());
  for (const auto& [name, variable] : directories) {
    if (name != directory) continue;
    const auto folder = folders_(variable);
    if (!folder) return std::unexpected("the folder " + directory + " cannot be found");
    return Json(normal_path(path ? *folder / *path : *folder));
  }
  return std::unexpected("unknown directory " + directory);
}

namespace {

// The size must match the entries: a larger one would leave an entry with an empty name, which
// sorted_table refuses.
constexpr OperationTable<runtime::Reply (PathService::*)(const Json&) const, 8> operations{{
    {"basename", &PathService::basename},
    {"dirname", &PathService::dirname},
    {"extname", &PathService::extname},
    {"is_absolute", &PathService::is_absolute},
    {"join", &PathService::join},
    {"normalize", &PathService::normalize},
    {"resolve", &PathService::resolve},
    {"resolve_directory", &PathService::resolve_directory},
}};
static_assert(sorted_table(operations));

}  // namespace

runtime::Reply PathService::run(std::string_view operation, const Json& args) const {
  return run_operation(*this, operations, path_service, operation, args);
}

void PathService::register_operations(ServiceRegistry& registry) {
  serve_operations(registry, path_service, *this, operations);
}

}  // namespace shell::services

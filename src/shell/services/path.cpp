#include "shell/services/path.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "shell/router.hpp"
#include "shell/services/basic.hpp"
#include "util/args.hpp"

namespace shell::services {

namespace fs = std::filesystem;

std::string normal_path(const fs::path& path) {
  std::string text = path.lexically_normal().string();
  if (text.empty()) return ".";
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

namespace {

using util::Json;

const std::pair<std::string_view, config::PathVariable> directories[] = {
    {"AppCache", config::PathVariable::app_cache},       {"AppConfig", config::PathVariable::app_config},
    {"AppData", config::PathVariable::app_data},         {"AppLocalData", config::PathVariable::app_local_data},
    {"AppLog", config::PathVariable::app_log},           {"Home", config::PathVariable::home},
    {"Download", config::PathVariable::download},        {"Document", config::PathVariable::document},
    {"Desktop", config::PathVariable::desktop},
};

// The last component, trailing "/" ignored; nothing for "", "/" and paths ending in "..".
std::optional<fs::path> last_component(const std::string& text) {
  const fs::path name = fs::path(normal_path(text)).filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

fs::path joined(const std::vector<std::string>& paths) {
  fs::path out;
  for (const auto& part : paths) out /= part;
  return out;
}

}  // namespace

runtime::Reply PathService::run(std::string_view operation, const Json& args) const {
  const std::string key = operation_key(path_service, operation);
  util::args::Reader r(args, key);
  auto failed = [&r]() -> runtime::Reply { return std::unexpected(r.error()); };

  if (operation == "basename" || operation == "extname") {
    const auto path = r.required<std::string>("path");
    const auto ext = operation == "basename" ? r.optional<std::string>("ext") : std::nullopt;
    if (!r.ok()) return failed();
    const auto name = last_component(path);
    if (!name) return std::unexpected("the path " + path + " has no file name");
    if (operation == "extname") {
      const auto extension = name->extension().string();
      if (extension.empty()) return std::unexpected("the path " + path + " has no extension");
      return Json(extension.substr(1));
    }
    std::string base = name->string();
    if (ext && !ext->empty() && base.size() > ext->size() && base.ends_with(*ext)) base.resize(base.size() - ext->size());
    return Json(base);
  }
  if (operation == "dirname") {
    const auto path = r.required<std::string>("path");
    if (!r.ok()) return failed();
    const fs::path normal(normal_path(path));
    if (!last_component(path) || !normal.has_parent_path())
      return std::unexpected("the path " + path + " has no parent folder");
    return Json(normal_path(normal.parent_path()));
  }
  if (operation == "is_absolute") {
    const auto path = r.required<std::string>("path");
    if (!r.ok()) return failed();
    return Json(fs::path(path).is_absolute());
  }
  if (operation == "normalize") {
    const auto path = r.required<std::string>("path");
    if (!r.ok()) return failed();
    return Json(normal_path(path));
  }
  if (operation == "join" || operation == "resolve") {
    const auto paths = r.required<std::vector<std::string>>("paths");
    if (!r.ok()) return failed();
    if (operation == "join") return Json(normal_path(joined(paths)));
    std::error_code ec;
    const auto here = fs::current_path(ec);
    if (ec) return std::unexpected("the working folder cannot be read: " + ec.message());
    return Json(normal_path(here / joined(paths)));
  }
  if (operation == "resolve_directory") {
    const auto directory = r.required<std::string>("directory");
    const auto path = r.optional<std::string>("path");
    if (!r.ok()) return failed();
    for (const auto& [name, variable] : directories) {
      if (name != directory) continue;
      const auto folder = folders_(variable);
      if (!folder) return std::unexpected("the folder " + directory + " cannot be found");
      return Json(normal_path(path ? *folder / *path : *folder));
    }
    return std::unexpected("unknown directory " + directory);
  }
  return std::unexpected(not_found(key));
}

void PathService::register_operations(ServiceRegistry& registry) {
  add_immediate_operations(registry, path_service,
                           {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
                            "resolve_directory"},
                           [this](std::string_view operation, const Json& args) { return run(operation, args); });
}

}  // namespace shell::services

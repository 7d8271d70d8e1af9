#include "shell/services/os.hpp"

#include <sys/utsname.h>

#include <clocale>
#include <cstdlib>

#include "shell/router.hpp"
#include "shell/services/basic.hpp"

namespace shell::services {

std::optional<std::string> locale_tag(std::string_view posix_name) {
  auto name = posix_name.substr(0, posix_name.find_first_of(".@"));
  if (name.empty() || name == "C" || name == "POSIX") return std::nullopt;
  std::string tag(name);
  for (char& c : tag)
    if (c == '_') c = '-';
  return tag;
}

namespace {

// The locale the user's messages are in: LC_ALL, LC_MESSAGES, then LANG, as setlocale
// reads them; the process's own locale when none of them is set.
std::optional<std::string> user_locale() {
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') return locale_tag(value);
  }
  const char* current = std::setlocale(LC_MESSAGES, nullptr);
  return current ? locale_tag(current) : std::nullopt;
}

}  // namespace

runtime::Reply OsService::run(std::string_view operation, const util::Json&) const {
  using util::Json;
  if (operation == "arch" || operation == "version") {
    utsname names{};
    if (uname(&names) != 0) return std::unexpected(std::string("the system names cannot be read"));
    return Json(operation == "arch" ? names.machine : names.release);
  }
  if (operation == "exe_extension") return Json("");
  if (operation == "family") return Json("unix");
  if (operation == "os_type" || operation == "platform") return Json("linux");
  if (operation == "locale") {
    auto tag = user_locale();
    return tag ? Json(*tag) : Json(nullptr);
  }
  return std::unexpected(not_found(operation_key(os_service, operation)));
}

void OsService::register_operations(ServiceRegistry& registry) {
  add_immediate_operations(registry, os_service,
                           {"arch", "exe_extension", "family", "locale", "os_type", "platform", "version"},
                           [this](std::string_view operation, const util::Json& args) { return run(operation, args); });
}

}  // namespace shell::services

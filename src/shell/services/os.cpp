/*
 * Answers questions about the system the program runs on. The architecture and kernel release are
 * read from uname at each call, the locale from the environment or the process, and the rest are
 * constants. No state is kept, so the methods may be called in any order.
 */
#include "shell/services/os.hpp"

#include <sys/utsname.h>

#include <clocale>
#include <cstdlib>

#include "shell/services/operations.hpp"

namespace shell::services {

// The name is cut at the first "." or "@", then each "_" becomes "-". The cut comes before the
// comparison, so "C.UTF-8" counts as "C" and gives nothing. A name with neither mark is kept
// whole, as find_first_of then returns npos.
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
    // The first variable that is set and not empty decides, even when it gives no tag: LC_ALL=C
    // with LANG=pt_PT.UTF-8 answers nothing, and LANG is not read.
    if (value != nullptr && *value != '\0') return locale_tag(value);
  }
  // A null second argument only asks for the current locale and changes nothing.
  const char* current = std::setlocale(LC_MESSAGES, nullptr);
  return current ? locale_tag(current) : std::nullopt;
}

// The field of uname that `pick` takes.
runtime::Reply system_name(char* (*pick)(utsname&)) {
  utsname names{};
  if (uname(&names) != 0) return std::unexpected(std::string("the system names cannot be read"));
  return util::Json(pick(names));
}

}  // namespace

runtime::Reply OsService::arch(const util::Json&) const {
  return system_name([](utsname& names) -> char* { return names.machine; });
}
runtime::Reply OsService::version(const util::Json&) const {
  return system_name([](utsname& names) -> char* { return names.release; });
}
runtime::Reply OsService::exe_extension(const util::Json&) const { return util::Json(""); }
runtime::Reply OsService::family(const util::Json&) const { return util::Json("unix"); }
runtime::Reply OsService::os_type(const util::Json&) const { return util::Json("linux"); }
runtime::Reply OsService::platform(const util::Json&) const { return util::Json("linux"); }
runtime::Reply OsService::locale(const util::Json&) const {
  auto tag = user_locale();
  return tag ? util::Json(*tag) : util::Json(nullptr);
}

namespace {

constexpr OperationTable<runtime::Reply (OsService::*)(const util::Json&) const, 7> operations{{
    {"arch", &OsService::arch},
    {"exe_extension", &OsService::exe_extension},
    {"family", &OsService::family},
    {"locale", &OsService::locale},
    {"os_type", &OsService::os_type},
    {"platform", &OsService::platform},
    {"version", &OsService::version},
}};
static_assert(sorted_table(operations));

}  // namespace

runtime::Reply OsService::run(std::string_view operation, const util::Json& args) const {
  return run_operation(*this, operations, os_service, operation, args);
}

void OsService::register_operations(ServiceRegistry& registry) { serve_operations(registry, os_service, *this, operations); }

}  // namespace shell::services

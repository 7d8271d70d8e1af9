#include "shell/services/app.hpp"

#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdlib>

#include "shell/services/operations.hpp"
#include "util/args.hpp"

namespace shell::services {

using util::Json;

runtime::Reply AppService::name(const Json&) { return Json(identity_.name); }
runtime::Reply AppService::version(const Json&) { return Json(identity_.version); }
runtime::Reply AppService::identifier(const Json&) { return Json(identity_.identifier); }
runtime::Reply AppService::supports_multiple_windows(const Json&) { return Json(false); }

runtime::Reply AppService::bundle_type(const Json&) {
  const char* appimage = std::getenv("APPIMAGE");
  // An empty variable counts as unset, so both cases answer null.
  return appimage != nullptr && *appimage != '\0' ? Json("appimage") : Json(nullptr);
}

runtime::Reply AppService::toolkit_version(const Json&) {
  // These functions report the library loaded at run time, not the headers compiled against; 2, 44
  // and 1 would give "2.44.1".
  return Json(std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) + "." +
              std::to_string(webkit_get_micro_version()));
}

runtime::Reply AppService::register_listener(const Json& args) {
  util::args::Reader r(args, "app.register_listener");
  auto event = r.required<std::string>("event");
  const auto handler = r.required<std::int64_t>("handler");
  if (!r.ok()) return std::unexpected(r.error());
  Listener listener{std::move(event), handler};
  if (listeners_.size() >= kMaxListeners && !listeners_.contains(listener))
    return std::unexpected("too many app listeners (at most " + std::to_string(kMaxListeners) + ")");
  listeners_.insert(std::move(listener));
  return Json(nullptr);
}

runtime::Reply AppService::remove_listener(const Json& args) {
  util::args::Reader r(args, "app.remove_listener");
  const auto event = r.required<std::string>("event");
  const auto id = r.required<std::int64_t>("id");
  if (!r.ok()) return std::unexpected(r.error());
  // Removing a listener that is gone already is no error.
  listeners_.erase(Listener{event, id});
  return Json(nullptr);
}

namespace {

constexpr OperationTable<runtime::Reply (AppService::*)(const Json&), 8> operations{{
    {"bundle_type", &AppService::bundle_type},
    {"identifier", &AppService::identifier},
    {"name", &AppService::name},
    {"register_listener", &AppService::register_listener},
    {"remove_listener", &AppService::remove_listener},
    {"supports_multiple_windows", &AppService::supports_multiple_windows},
    {"toolkit_version", &AppService::toolkit_version},
    {"version", &AppService::version},
}};
// The rows must stay sorted; a new operation put in the wrong place stops the build here.
static_assert(sorted_table(operations));

}  // namespace

runtime::Reply AppService::run(std::string_view operation, const Json& args) {
  return run_operation(*this, operations, app_service, operation, args);
}

void AppService::register_operations(ServiceRegistry& registry) {
  serve_operations(registry, app_service, *this, operations);
}

}  // namespace shell::services

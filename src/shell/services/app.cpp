#include "shell/services/app.hpp"

#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdlib>

#include "shell/router.hpp"
#include "shell/services/basic.hpp"
#include "util/args.hpp"

namespace shell::services {

runtime::Reply AppService::run(std::string_view operation, const util::Json& args) {
  using util::Json;
  const std::string key = operation_key(app_service, operation);
  if (operation == "name") return Json(identity_.name);
  if (operation == "version") return Json(identity_.version);
  if (operation == "identifier") return Json(identity_.identifier);
  if (operation == "supports_multiple_windows") return Json(false);
  if (operation == "bundle_type") {
    const char* appimage = std::getenv("APPIMAGE");
    return appimage != nullptr && *appimage != '\0' ? Json("appimage") : Json(nullptr);
  }
  if (operation == "toolkit_version") {
    return Json(std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) + "." +
                std::to_string(webkit_get_micro_version()));
  }
  util::args::Reader r(args, key);
  if (operation == "register_listener") {
    auto event = r.required<std::string>("event");
    const auto handler = r.required<std::int64_t>("handler");
    if (!r.ok()) return std::unexpected(r.error());
    listeners_.emplace_back(std::move(event), handler);
    return Json(nullptr);
  }
  if (operation == "remove_listener") {
    const auto event = r.required<std::string>("event");
    const auto id = r.required<std::int64_t>("id");
    if (!r.ok()) return std::unexpected(r.error());
    // Removing a listener that is gone already is no error.
    std::erase_if(listeners_, [&](const auto& listener) { return listener.first == event && listener.second == id; });
    return Json(nullptr);
  }
  return std::unexpected(not_found(key));
}

void AppService::register_operations(ServiceRegistry& registry) {
  add_immediate_operations(registry, app_service,
                           {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
                            "supports_multiple_windows", "toolkit_version", "version"},
                           [this](std::string_view operation, const util::Json& args) { return run(operation, args); });
}

}  // namespace shell::services

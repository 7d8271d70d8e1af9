#include "shell/services/resources.hpp"

#include "shell/router.hpp"
#include "shell/services/basic.hpp"
#include "util/args.hpp"

namespace shell::services {

runtime::Reply ResourcesService::run(std::string_view operation, const util::Json& args) {
  const std::string key = operation_key(resources_service, operation);
  if (operation != "close") return std::unexpected(not_found(key));
  util::args::Reader r(args, key);
  const auto rid = r.required<std::int64_t>("rid");
  if (!r.ok()) return std::unexpected(r.error());
  if (!resources_.close(rid)) return std::unexpected(invalid_resource(rid));
  return util::Json(nullptr);
}

void ResourcesService::register_operations(ServiceRegistry& registry) {
  add_immediate_operations(registry, resources_service, {"close"},
                           [this](std::string_view operation, const util::Json& args) { return run(operation, args); });
}

}  // namespace shell::services

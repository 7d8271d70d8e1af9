/*
 * Lets the page release an entry of the shared resource table by its id, through one operation
 * that is reached by `run` or by the registry from the same table.
 */
#include "shell/services/resources.hpp"

#include "shell/services/operations.hpp"
#include "util/args.hpp"

namespace shell::services {

runtime::Reply ResourcesService::close(const util::Json& args) {
  util::args::Reader r(args, "resources.close");
  const auto rid = r.required<std::int64_t>("rid");
  if (!r.ok()) return std::unexpected(r.error());
  // The table's answer decides the reply: false becomes an error naming the id, so a caller can
  // tell an unknown id from a completed close.
  if (!resources_.close(rid)) return std::unexpected(invalid_resource(rid));
  return util::Json(nullptr);
}

namespace {

constexpr OperationTable<runtime::Reply (ResourcesService::*)(const util::Json&), 1> operations{{
    {"close", &ResourcesService::close},
}};
static_assert(sorted_table(operations));

}  // namespace

runtime::Reply ResourcesService::run(std::string_view operation, const util::Json& args) {
  return run_operation(*this, operations, resources_service, operation, args);
}

void ResourcesService::register_operations(ServiceRegistry& registry) {
  serve_operations(registry, resources_service, *this, operations);
}

}  // namespace shell::services

// The resources service: the page closes whatever a service handed out by id from the shell's
// resource table (open files, line readers, watches, stores, images, menus, items, tray icons).
//
//   close {rid} -> null; fails when no resource has that id
#pragma once

#include <string_view>

#include "runtime/reply.hpp"
#include "shell/registry.hpp"
#include "shell/resource_table.hpp"

namespace shell::services {

inline constexpr std::string_view resources_service = "resources";

class ResourcesService {
 public:
  explicit ResourcesService(ResourceTable& resources) : resources_(resources) {}

  // The operation of that name ("Command resources.<name> not found" for any other).
  runtime::Reply run(std::string_view operation, const util::Json& args);

  runtime::Reply close(const util::Json& args);

  // Gives the registry's "resources" service (registered already) its operation.
  void register_operations(ServiceRegistry& registry);

 private:
  ResourceTable& resources_;
};

}  // namespace shell::services

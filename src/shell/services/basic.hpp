// The small desktop and shell services that answer from what the program knows itself:
// process control, deep links, operating-system information, the key-value store, paths,
// the application's identity and the closing of what the services hand out by id. Each is
// served when the registry holds its service (start-up adds them by name).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "runtime/reply.hpp"
#include "shell/registry.hpp"
#include "shell/resource_table.hpp"

namespace shell::services {

class ProcessService;
class DeepLinkService;
class OsService;
class StoreService;
class PathService;
class AppService;
class ResourcesService;

struct BasicServices {
  BasicServices();
  ~BasicServices();
  std::unique_ptr<ProcessService> process;
  std::unique_ptr<DeepLinkService> deep_link;
  std::unique_ptr<OsService> os;
  std::unique_ptr<StoreService> store;
  std::unique_ptr<PathService> path;
  std::unique_ptr<AppService> app;
  std::unique_ptr<ResourcesService> resources;
};

// Makes the services for the application identifier and gives each one that `registry`
// holds its operations; stores get their ids from `resources`, which resources.close closes.
std::unique_ptr<BasicServices> serve_basic_services(ServiceRegistry& registry, ResourceTable& resources,
                                                    const std::string& identifier);

}  // namespace shell::services

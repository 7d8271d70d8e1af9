/*
 * Creates the basic services for one application identifier and hooks them into the registry under
 * their service names. Each service is constructed whether or not it is wanted, and a second step
 * hands operations to those the registry holds. The returned struct owns the services, so it has
 * to be kept for as long as their operations may be called.
 */
#include "shell/services/basic.hpp"

#include "platform/folders.hpp"
#include "shell/services/app.hpp"
#include "shell/services/deep_link.hpp"
#include "shell/services/os.hpp"
#include "shell/services/path.hpp"
#include "shell/services/process.hpp"
#include "shell/services/resources.hpp"
#include "shell/services/scope_cache.hpp"
#include "shell/services/store.hpp"
#include "config/app_config.hpp"

namespace shell::services {

// Defined here because the header only forward-declares the services, and unique_ptr needs the
// complete type to destroy one.
BasicServices::BasicServices() = default;
BasicServices::~BasicServices() = default;

std::unique_ptr<BasicServices> serve_basic_services(ServiceRegistry& registry, ResourceTable& resources,
                                                    const std::string& identifier) {
  auto services = std::make_unique<BasicServices>();
  services->process = std::make_unique<ProcessService>();
  services->deep_link = std::make_unique<DeepLinkService>(std::vector<std::string>{std::string(config::deep_link_scheme)}, own_arguments());
  services->os = std::make_unique<OsService>();
  // The identifier is captured by value, so the function stays usable after this call, when the
  // caller's string may be gone.
  services->store =
      std::make_unique<StoreService>([identifier] { return platform::folders::app_data(identifier); }, resources);
  services->path = std::make_unique<PathService>(platform_folders(identifier));
  // The package's name is the product's display name, its version the configuration's.
  services->app = std::make_unique<AppService>(
      AppIdentity{std::string(config::product_name), std::string(config::compiled_literals().version), identifier});
  services->resources = std::make_unique<ResourcesService>(resources);

  // A name the registry lacks is passed over without an error.
  auto serve = [&registry](std::string_view service, auto& handler) {
    if (registry.has_service(service)) handler->register_operations(registry);
  };
  serve(process_service, services->process);
  serve(deep_link_service, services->deep_link);
  serve(os_service, services->os);
  serve(store_service, services->store);
  serve(path_service, services->path);
  serve(app_service, services->app);
  serve(resources_service, services->resources);
  return services;
}

}  // namespace shell::services

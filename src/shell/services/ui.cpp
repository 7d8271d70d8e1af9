/*
 * Builds the image, menu and tray services in the order of their needs and registers the
 * operations of each one whose name the registry holds.
 */
#include "shell/services/ui.hpp"

#include "shell/services/image.hpp"
#include "shell/services/tray.hpp"

namespace shell::services {

// Defined here, where the service classes are complete, which unique_ptr needs to destroy them.
UiServices::UiServices() = default;
UiServices::~UiServices() = default;

std::unique_ptr<UiServices> serve_ui_services(ServiceRegistry& registry, ResourceTable& resources, FsService& files,
                                              const config::AccessAuthority& authority, runtime::TaskPool& tasks,
                                              const std::string& identifier, EmitEvent emit) {
  auto services = std::make_unique<UiServices>();
  services->images = std::make_unique<ImageService>(resources, files, authority, tasks);
  services->menus = std::make_unique<MenuService>(resources, *services->images, emit);
  // Keeps references to the other two; members are destroyed in reverse order, so trays goes
  // first.
  services->trays = std::make_unique<TrayService>(resources, *services->images, *services->menus, identifier, emit);
  if (registry.has_service(image_service)) services->images->register_operations(registry);
  if (registry.has_service(menu_service)) services->menus->register_operations(registry);
  if (registry.has_service(tray_service)) services->trays->register_operations(registry);
  return services;
}

}  // namespace shell::services

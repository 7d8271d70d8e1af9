// The shell's image, menu and tray services, served together: menus and tray icons show
// images, tray icons show menus, and all of them keep their resources in the shell's table.
#pragma once

#include <memory>
#include <string>

#include "config/access.hpp"
#include "runtime/tasks.hpp"
#include "shell/registry.hpp"
#include "shell/resource_table.hpp"
#include "shell/services/menu.hpp"

namespace shell::services {

class FsService;
class ImageService;
class TrayService;

struct UiServices {
  UiServices();
  ~UiServices();
  std::unique_ptr<ImageService> images;
  std::unique_ptr<MenuService> menus;
  std::unique_ptr<TrayService> trays;
};

// Makes the three services and gives each one that `registry` holds its operations. The
// image paths pass the read test of `files`, and `tasks` reads and decodes images; events go
// to the page through `emit`.
std::unique_ptr<UiServices> serve_ui_services(ServiceRegistry& registry, ResourceTable& resources, FsService& files,
                                              const config::AccessAuthority& authority, runtime::TaskPool& tasks,
                                              const std::string& identifier, EmitEvent emit);

}  // namespace shell::services

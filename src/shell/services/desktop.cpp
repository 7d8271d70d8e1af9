#include "shell/services/desktop.hpp"

namespace shell::services {

std::unique_ptr<DesktopServices> serve_desktop_services(ServiceRegistry& registry,
                                                        const config::AccessAuthority& authority,
                                                        const std::string& identifier) {
  auto services = std::make_unique<DesktopServices>();
  services->fs = std::make_unique<FsService>(authority, platform_folders(identifier));
  services->opener = std::make_unique<OpenerService>(authority, platform_folders(identifier));
  services->dialog = std::make_unique<DialogService>(*services->fs);
  services->fs->register_operations(registry);
  services->opener->register_operations(registry);
  services->dialog->register_operations(registry);
  services->basic = serve_basic_services(registry, *services->fs, identifier);
  return services;
}

}  // namespace shell::services

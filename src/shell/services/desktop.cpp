/*
 * Builds the desktop services in two stages. The first makes the file-system, opener, dialog and
 * basic services; the second adds the updater and the upload service, which need the application
 * handle. Dialog and upload work on the file-system service of the same struct, so the first stage
 * has to run before the second.
 */
#include "shell/services/desktop.hpp"

namespace shell::services {

std::unique_ptr<DesktopServices> serve_desktop_services(ServiceRegistry& registry,
                                                        const config::AccessAuthority& authority,
                                                        const std::string& identifier, ResourceTable& resources) {
  auto services = std::make_unique<DesktopServices>();
  services->fs = std::make_unique<FsService>(authority, platform_folders(identifier), resources);
  services->opener = std::make_unique<OpenerService>(authority, platform_folders(identifier));
  // Dialog keeps a reference to the file-system service, so that one is made first. Being the
  // struct's first member, it is also destroyed last.
  services->dialog = std::make_unique<DialogService>(*services->fs);
  services->fs->register_operations(registry);
  services->opener->register_operations(registry);
  services->dialog->register_operations(registry);
  services->basic = serve_basic_services(registry, resources, identifier);
  return services;
}

void serve_transfer_services(DesktopServices& services, ServiceRegistry& registry, const config::AppContext& context,
                             const runtime::AppHandle& app) {
  if (registry.has_service(updater_service)) {
    const auto& settings = context.config.service_settings;
    // Without "updater" settings the service gets an empty object instead of a missing key.
    services.updater = std::make_unique<UpdaterService>(
        settings.contains("updater") ? settings["updater"] : util::Json::object(), context.package.version, app);
    services.updater->register_operations(registry);
  }
  if (registry.has_service(upload_service)) {
    services.upload = std::make_unique<UploadService>(context.authority, *services.fs, app);
    services.upload->register_operations(registry);
  }
}

}  // namespace shell::services

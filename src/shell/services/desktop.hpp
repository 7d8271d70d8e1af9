// The desktop services whose operations the shell serves itself: the file system, the opener
// and the save dialog. Start-up registers the services by name; the shell gives them their
// operations once the access authority exists.
#pragma once

#include <memory>
#include <string>

#include "config/access.hpp"
#include "runtime/app_handle.hpp"
#include "shell/registry.hpp"
#include "shell/services/basic.hpp"
#include "shell/services/dialog.hpp"
#include "shell/services/fs.hpp"
#include "shell/services/opener.hpp"
#include "shell/services/updater.hpp"
#include "shell/services/upload.hpp"

namespace shell::services {

struct DesktopServices {
  std::unique_ptr<FsService> fs;
  std::unique_ptr<OpenerService> opener;
  std::unique_ptr<DialogService> dialog;
  std::unique_ptr<BasicServices> basic;  // process, deep-link, os, store, path, app, resources
  std::unique_ptr<UpdaterService> updater;
  std::unique_ptr<UploadService> upload;
};

// Serves the granted operations of "fs", "opener" and "dialog" from `registry`, which must
// hold the three services; the path variables resolve to this platform's folders for the
// application identifier. The basic services are served too, each one the registry holds.
// Whatever they hand out by id is kept in `resources`, which must outlive them.
std::unique_ptr<DesktopServices> serve_desktop_services(ServiceRegistry& registry,
                                                        const config::AccessAuthority& authority,
                                                        const std::string& identifier, ResourceTable& resources);

// Serves "updater" (with the context's "updater" settings and package version) and "upload"
// beside the file-system service of `services`, each one the registry holds. Their work runs
// on the task pool of `app`, and their progress events go to its event sink.
void serve_transfer_services(DesktopServices& services, ServiceRegistry& registry, const config::AppContext& context,
                             const runtime::AppHandle& app);

}  // namespace shell::services

// The desktop services whose operations the shell serves itself: the file system, the opener
// and the save dialog. Start-up registers the services by name; the shell gives them their
// operations once the access authority exists.
#pragma once

#include <memory>
#include <string>

#include "config/access.hpp"
#include "shell/registry.hpp"
#include "shell/services/basic.hpp"
#include "shell/services/dialog.hpp"
#include "shell/services/fs.hpp"
#include "shell/services/opener.hpp"

namespace shell::services {

struct DesktopServices {
  std::unique_ptr<FsService> fs;
  std::unique_ptr<OpenerService> opener;
  std::unique_ptr<DialogService> dialog;
  std::unique_ptr<BasicServices> basic;  // process, deep-link, os, store, path, app, resources
};

// Serves the granted operations of "fs", "opener" and "dialog" from `registry`, which must
// hold the three services; the path variables resolve to this platform's folders for the
// application identifier. The basic services are served too, each one the registry holds.
std::unique_ptr<DesktopServices> serve_desktop_services(ServiceRegistry& registry,
                                                        const config::AccessAuthority& authority,
                                                        const std::string& identifier);

}  // namespace shell::services

// The service catalogue: every service the page can reach, in the order it is registered.
// Start-up registers the desktop services (the first ten); the shell then adds its own.
#pragma once

#include <array>
#include <string_view>

namespace shell::services {

enum class Provider { desktop, shell };

struct CatalogueEntry {
  std::string_view id;
  Provider provider;
};

inline constexpr std::array<CatalogueEntry, 19> catalogue{{
    {"process", Provider::desktop},
    {"deep-link", Provider::desktop},
    {"single-instance", Provider::desktop},  // served by the application itself; no operation
    {"updater", Provider::desktop},
    {"opener", Provider::desktop},
    {"dialog", Provider::desktop},
    {"os", Provider::desktop},
    {"fs", Provider::desktop},
    {"upload", Provider::desktop},
    {"store", Provider::desktop},
    {"path", Provider::shell},
    {"event", Provider::shell},
    {"window", Provider::shell},
    {"webview", Provider::shell},
    {"app", Provider::shell},
    {"resources", Provider::shell},
    {"image", Provider::shell},
    {"menu", Provider::shell},
    {"tray", Provider::shell},
}};

constexpr bool catalogue_is_sound() {
  // The desktop services come first, and no identifier occurs twice.
  bool shell_seen = false;
  for (std::size_t i = 0; i < catalogue.size(); ++i) {
    if (catalogue[i].provider == Provider::shell) shell_seen = true;
    else if (shell_seen) return false;
    for (std::size_t k = 0; k < i; ++k)
      if (catalogue[k].id == catalogue[i].id) return false;
  }
  return true;
}
static_assert(catalogue_is_sound());

}  // namespace shell::services

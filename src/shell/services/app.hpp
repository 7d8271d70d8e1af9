// The application service: who the program is.
//
//   bundle_type               -> "appimage" when the program runs from an AppImage, else null
//   identifier                -> the application identifier ("rozi.kelmora.tavrinco")
//   name                      -> the package name (the product display name)
//   version                   -> the package version ("0.5.1")
//   toolkit_version           -> the version of the web-view toolkit (WebKitGTK) in use
//   supports_multiple_windows -> false: the program has its one window
//   register_listener {event, handler} -> null; remove_listener {event, id} -> null
//       (kept for the page's sake: no application event is sent on this platform)
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/reply.hpp"
#include "shell/registry.hpp"

namespace shell::services {

inline constexpr std::string_view app_service = "app";

struct AppIdentity {
  std::string name;
  std::string version;
  std::string identifier;
};

class AppService {
 public:
  explicit AppService(AppIdentity identity) : identity_(std::move(identity)) {}

  // The operation of that name ("Command app.<name> not found" for any other).
  runtime::Reply run(std::string_view operation, const util::Json& args);

  runtime::Reply bundle_type(const util::Json& args);
  runtime::Reply identifier(const util::Json& args);
  runtime::Reply name(const util::Json& args);
  runtime::Reply register_listener(const util::Json& args);
  runtime::Reply remove_listener(const util::Json& args);
  runtime::Reply supports_multiple_windows(const util::Json& args);
  runtime::Reply toolkit_version(const util::Json& args);
  runtime::Reply version(const util::Json& args);

  // The listeners the page has registered: {event, handler}, each once. The application sends
  // no events of its own on Linux, so they are only kept, at most kMaxListeners of them.
  using Listener = std::pair<std::string, std::int64_t>;
  static constexpr std::size_t kMaxListeners = 1024;
  const std::set<Listener>& listeners() const { return listeners_; }

  // Gives the registry's "app" service (registered already) its operations.
  void register_operations(ServiceRegistry& registry);

 private:
  AppIdentity identity_;
  std::set<Listener> listeners_;
};

}  // namespace shell::services

// The desktop application: one GtkApplication that is unique on the session bus, with the
// window "main" made from the application context. A later launch hands its arguments to
// the running instance over D-Bus, exactly as given (GTK reads none of them as its own
// options), and ends with the status that instance gives it (0); when the running instance
// does not answer within the hand-over limit, it prints one line and ends with status 1.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/app_config.hpp"
#include "runtime/app_handle.hpp"
#include "shell/registry.hpp"
#include "shell/resource_table.hpp"
#include "shell/router.hpp"

namespace shell {

// Called in the running instance, on the main thread, with the arguments (program path
// first) and working directory of a later launch.
using SecondInstance = std::function<void(std::vector<std::string> arguments, std::string working_directory)>;

// What start-up hands to the shell.
struct Setup {
  config::AppContext context;
  runtime::AppHandle app;
  ServiceRegistry services;  // the desktop services, in registration order
  CommandDispatch dispatch;
  SecondInstance on_second_instance;
};

// The name the running instance holds on the session bus: the identifier with
// ".SingleInstance", so that the identifier itself is not given to GTK as the
// application's identity.
std::string bus_name(const std::string& identifier);

// The settings the window "main" is made with: the configured ones, but the web inspector only
// in a development build, whatever the configuration says.
config::WindowConfig main_window_settings(const config::WindowConfig& configured, bool development_build);

namespace services {
class EventService;
class WindowService;
struct DesktopServices;
struct UiServices;
}  // namespace services

// Every service of the setup's registry served: the shell's own services (of the catalogue)
// added after the desktop services, and the router over them all. Needs no display.
struct Shell {
  Shell();
  ~Shell();
  std::shared_ptr<services::EventService> events;
  std::unique_ptr<services::DesktopServices> desktop;  // file system, opener, save dialog and the rest
  std::unique_ptr<services::WindowService> window;     // window and webview
  std::unique_ptr<services::UiServices> ui;             // images, menus, tray icons
  std::optional<Router> router;
  // Every resource that a service hands to the page by id. Last, so that it goes first: a
  // resource may still call into its service (a tray icon sends its clicks through it).
  std::unique_ptr<ResourceTable> resources = std::make_unique<ResourceTable>();
};
std::unique_ptr<Shell> serve(Setup& setup);

// Builds the application from `setup` and runs its main loop on this thread until the user
// quits. The exit status of the process, or the reason the application could not be built
// or run.
std::expected<int, std::string> run(Setup setup, int argc, char** argv);

}  // namespace shell

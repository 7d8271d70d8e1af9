#include "shell/application.hpp"

#include <gtk/gtk.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "config/app_config.hpp"
#include "platform/glib.hpp"
#include "platform/limits.hpp"
#include "shell/services/catalogue.hpp"
#include "shell/services/deep_link.hpp"
#include "shell/services/desktop.hpp"
#include "shell/services/event.hpp"
#include "shell/services/store.hpp"
#include "shell/services/ui.hpp"
#include "shell/services/window.hpp"
#include "shell/window.hpp"

namespace shell {
namespace {

struct Running {
  Setup setup;
  std::unique_ptr<Shell> shell;
  std::unique_ptr<MainWindow> window;
  std::vector<std::string> arguments;  // this launch's own, as given
};

std::vector<std::string> arguments_of(GApplicationCommandLine* command_line) {
  int argc = 0;
  char** argv = g_application_command_line_get_arguments(command_line, &argc);
  std::vector<std::string> arguments(argv, argv + argc);
  g_strfreev(argv);
  return arguments;
}

// The front-end's origins (the development one in a development build; tests may add more
// through TAVRINCO_TEST_NAVIGATION_ORIGINS, separated by blanks), and the opener's rules for
// everything else.
Navigation navigation(Running& running) {
  const auto& frontend = running.setup.context.config.frontend;
  Navigation out;
  out.origins.push_back(frontend.production.origin());
  if (frontend.development_build) out.origins.push_back(frontend.development.origin());
  const auto& extra = running.setup.app.settings().test_navigation_origins;
  out.origins.insert(out.origins.end(), extra.begin(), extra.end());
  services::OpenerService* opener = running.shell->desktop ? running.shell->desktop->opener.get() : nullptr;
  out.open_external = [opener](const std::string& url) {
    if (opener == nullptr) return;
    opener->open_external(url, [url](std::expected<void, std::string> opened) {
      if (!opened) std::fprintf(stderr, "tavrinco: %s not opened: %s\n", url.c_str(), opened.error().c_str());
    });
  };
  return out;
}

void open_main_window(GtkApplication* application, Running& running) {
  if (running.window) return;
  const auto& config = running.setup.context.config;
  for (const auto& configured : config.windows) {
    if (!configured.create || configured.label != config::main_window_label) continue;
    const config::WindowConfig settings = main_window_settings(configured, config.frontend.development_build);
    const auto data_folders = web_data_folders(config.identifier);
    if (!data_folders) {
      std::fprintf(stderr, "tavrinco: no folder for the web view's data: %s\n", data_folders.error().c_str());
      g_application_quit(G_APPLICATION(application));
      return;
    }
    running.window = std::make_unique<MainWindow>(application, settings, config.frontend.window_location().text(),
                                                  *running.shell->router, running.shell->events,
                                                  *running.shell->window, running.setup.context.default_window_icon,
                                                  navigation(running), *data_folders);
    // Events of the program reach the page from now on.
    running.setup.app.set_event_sink(std::make_shared<services::PageEventSink>(running.shell->events));
    if (running.shell->ui) {
      MainWindow* window = running.window.get();
      running.shell->ui->menus->set_window(
          {[&running] { return running.window ? running.window->widget() : nullptr; },
           [&running] { return running.window ? running.window->view_widget() : nullptr; },
           [window, &running](GtkWidget* bar) {
             if (running.window.get() == window) window->set_menu_bar(bar);
           }});
    }
    return;
  }
}

int on_command_line(GApplication* application, GApplicationCommandLine* command_line, gpointer data) {
  auto& running = *static_cast<Running*>(data);
  if (!g_application_command_line_get_is_remote(command_line)) {
    // The instance's own launch (its arguments are running.arguments: GTK never sees them).
    // Its own links (deep-link.get_current answers them too) go to the page once it listens,
    // as a later launch's would.
    open_main_window(GTK_APPLICATION(application), running);
    auto links = services::deep_links_in({std::string(config::deep_link_scheme)}, running.arguments);
    if (!links.empty()) running.shell->events->send_when_listened(std::string(services::deep_link_event), util::Json(links));
    return 0;
  }
  const char* cwd = g_application_command_line_get_cwd(command_line);
  if (running.setup.on_second_instance)
    running.setup.on_second_instance(arguments_of(command_line), cwd ? cwd : "");
  return 0;  // the later launch ends with status 0
}

void on_shutdown(GApplication*, gpointer data) {
  auto& running = *static_cast<Running*>(data);
  running.setup.app.set_event_sink(nullptr);
  running.window.reset();
}

using Clock = std::chrono::steady_clock;

// Cancels `cancellable` once `limit` has passed, unless it is dropped first.
class CancelAfter {
 public:
  CancelAfter(GCancellable* cancellable, std::chrono::milliseconds limit)
      : thread_([cancellable, limit](std::stop_token stop) {
          std::mutex mutex;
          std::condition_variable_any dropped;
          std::unique_lock lock(mutex);
          if (!dropped.wait_for(lock, stop, limit, [&] { return stop.stop_requested(); }))
            g_cancellable_cancel(cancellable);
        }) {}

 private:
  std::jthread thread_;
};

// The one line of a launch whose hand-over ran out of time, and its exit status.
int no_answer() {
  const std::string line = "the running instance did not answer within " +
                           platform::limits::duration_text(platform::limits::current().hand_over) +
                           " (hand-over limit)";
  std::fprintf(stderr, "%s\n", line.c_str());
  return 1;
}

// Hands this launch's arguments, exactly as given, and its working directory to the running
// instance, as GApplication's own CommandLine call would, but with the time left until
// `deadline` as its limit. The running instance's exit status for this launch, or no_answer's.
std::expected<int, std::string> hand_over(GApplication* application, const std::vector<std::string>& arguments,
                                          Clock::time_point deadline) {
  GDBusConnection* bus = g_application_get_dbus_connection(application);
  const char* path = g_application_get_dbus_object_path(application);
  if (bus == nullptr || path == nullptr) return std::unexpected(std::string("no session bus"));
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("aay"));
  for (const auto& argument : arguments) g_variant_builder_add_value(&args, g_variant_new_bytestring(argument.c_str()));
  GVariantBuilder platform_data;
  g_variant_builder_init(&platform_data, G_VARIANT_TYPE("a{sv}"));
  if (const platform::glib::GText cwd{g_get_current_dir()})
    g_variant_builder_add(&platform_data, "{sv}", "cwd", g_variant_new_bytestring(cwd.get()));
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  GError* raw_error = nullptr;
  const platform::glib::GPtr<GVariant> reply(g_dbus_connection_call_sync(
      bus, g_application_get_application_id(application), path, "org.gtk.Application", "CommandLine",
      g_variant_new("(oaaya{sv})", path, &args, &platform_data), G_VARIANT_TYPE("(i)"), G_DBUS_CALL_FLAGS_NONE,
      int(std::max<std::int64_t>(1, left.count())), nullptr, &raw_error));
  const platform::glib::GPtr<GError> error(raw_error);
  if (!reply) {
    if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) return no_answer();
    return std::unexpected("cannot hand the arguments over: " + platform::glib::error_text(error.get()));
  }
  int status = 0;
  g_variant_get(reply.get(), "(i)", &status);
  return status;
}

}  // namespace

std::string bus_name(const std::string& identifier) { return identifier + ".SingleInstance"; }

config::WindowConfig main_window_settings(const config::WindowConfig& configured, bool development_build) {
  config::WindowConfig settings = configured;
  // The inspector is the developer's: only a development build has it.
  if (!development_build) settings.devtools = false;
  return settings;
}

Shell::Shell() = default;
Shell::~Shell() = default;

std::unique_ptr<Shell> serve(Setup& setup) {
  auto shell = std::make_unique<Shell>();
  shell->events = std::make_shared<services::EventService>(std::string(config::main_window_label));
  shell->window = std::make_unique<services::WindowService>(std::string(config::main_window_label), shell->events);
  auto& registry = setup.services;
  for (const auto& entry : services::catalogue) {
    if (entry.provider != services::Provider::shell) continue;
    if (entry.id == services::event_service)
      shell->events->register_operations(registry);
    else
      registry.add_service(entry.id);
  }
  shell->window->register_operations(registry);
  const config::AccessAuthority& authority = setup.context.authority;
  if (registry.has_service(services::fs_service) && registry.has_service(services::opener_service) &&
      registry.has_service(services::dialog_service)) {
    shell->desktop =
        services::serve_desktop_services(registry, authority, setup.context.config.identifier, *shell->resources);
    // File, store and launch work runs on the task pool, never on the window's thread.
    shell->desktop->fs->set_offload(services::Offload(setup.app.tasks()));
    shell->desktop->basic->store->set_offload(services::Offload(setup.app.tasks()));
    shell->desktop->opener->set_offload(services::Offload(setup.app.tasks()));
    // What a watch sees goes to the page as the event "fs-watch".
    shell->desktop->fs->set_watch_sink(
        [events = shell->events](const util::Json& change) { events->emit("fs-watch", change); });
    services::serve_transfer_services(*shell->desktop, registry, setup.context, setup.app);
    shell->ui = services::serve_ui_services(
        registry, *shell->resources, *shell->desktop->fs, authority, setup.app.tasks(), setup.context.config.identifier,
        [events = shell->events](std::string_view event, const util::Json& payload) { events->emit(event, payload); });
  }
  shell->router.emplace(
      [&authority](std::string_view key, std::string_view label, std::string_view url) {
        return authority.check(key, label, url);
      },
      registry, setup.dispatch);
  return shell;
}

std::expected<int, std::string> run(Setup setup, int argc, char** argv) {
  auto running = std::make_unique<Running>(Running{std::move(setup), nullptr, nullptr});
  running->shell = serve(running->setup);

  const auto& identifier = running->setup.context.config.identifier;
  platform::glib::GPtr<GtkApplication> owned(
      gtk_application_new(bus_name(identifier).c_str(), G_APPLICATION_HANDLES_COMMAND_LINE));
  if (!owned) return std::unexpected("invalid application identifier " + identifier);
  GtkApplication* application = owned.get();
  g_signal_connect(application, "command-line", G_CALLBACK(on_command_line), running.get());
  g_signal_connect(application, "shutdown", G_CALLBACK(on_shutdown), running.get());

  // GTK's start-up of the running instance ends the process when there is no display, so
  // the display is opened first, whichever instance this turns out to be.
  // The window's class (WM_CLASS) is the identifier, as are the desktop entry's name and its
  // StartupWMClass, so that the task bar shows the window under the launcher's icon.
  g_set_prgname(identifier.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("cannot open the display"));
  gdk_set_program_class(identifier.c_str());
  // Registering asks the bus for the name and, when another instance holds it, asks that
  // instance for its actions: both within the hand-over limit, so that a running instance
  // that does not answer cannot hold this launch.
  const auto deadline = Clock::now() + platform::limits::current().hand_over;
  GError* raw_error = nullptr;
  bool registered;
  {
    const platform::glib::GPtr<GCancellable> cancellable(g_cancellable_new());
    CancelAfter limit(cancellable.get(), platform::limits::current().hand_over);
    registered = g_application_register(G_APPLICATION(application), cancellable.get(), &raw_error);
  }
  platform::glib::GPtr<GError> error(raw_error);
  if (!registered && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return no_answer();
  // Without a session bus GLib runs the application as if it were alone, and a later launch
  // would open a second window: single instance needs the bus.
  if (registered && g_application_get_dbus_connection(G_APPLICATION(application)) == nullptr) {
    registered = false;
    error.reset(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_CONNECTED, "no session bus"));
  }
  if (!registered) return std::unexpected("cannot register on the session bus: " + platform::glib::error_text(error.get()));
  running->arguments.assign(argv, argv + argc);
  if (g_application_get_is_remote(G_APPLICATION(application))) {
    // The application is left to the process's end: GLib has no call that drops a remote
    // registration, and finalizing one warns on standard error.
    (void)owned.release();
    return hand_over(G_APPLICATION(application), running->arguments, deadline);
  }
  // GTK is given the program path alone, so that it never reads an argument as its own option.
  return g_application_run(G_APPLICATION(application), argc > 0 ? 1 : 0, argv);
}

}  // namespace shell

/*
 * Opens URLs and files through GIO, and shows a file in its folder through the file manager on the
 * session bus. The public functions first describe the request as a Launch and offer it to the
 * hook; an answer from there ends the call before the desktop is touched. Otherwise a path becomes
 * a file URI and, like a URL, goes to launch_uri. reveal alone finishes asynchronously: it returns
 * once its bus call is started, and on_show_items deals with the outcome.
 */
#include "platform/opener.hpp"

#include <gio/gio.h>

#include "platform/glib.hpp"

#include <memory>
#include <mutex>
#include <system_error>

namespace platform::opener {
namespace {

std::mutex hook_lock;
Hook hook;

// nullopt means that no hook is set; a hook's own error is an engaged answer and so still prevents
// the launch. The hook runs with hook_lock held, and the mutex is not recursive, so a hook must
// not call the public functions here.
std::optional<std::expected<void, std::string>> hooked(const Launch& launch) {
  std::lock_guard guard(hook_lock);
  if (!hook) return std::nullopt;
  return hook(launch);
}

// Takes ownership of the error, which is freed once its text has been taken.
std::expected<void, std::string> failed(GError* error) {
  const glib::GPtr<GError> owned(error);
  return std::unexpected(glib::error_text(owned.get()));
}

std::expected<void, std::string> launch_uri(const std::string& uri, const std::optional<std::string>& program) {
  GError* error = nullptr;
  if (!program) {
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return failed(error);
    return {};
  }
  // The program is read as a command line; the flag declares that it accepts URIs, so it need not
  // be given a local path.
  const glib::GPtr<GAppInfo> app(
      g_app_info_create_from_commandline(program->c_str(), nullptr, G_APP_INFO_CREATE_SUPPORTS_URIS, &error));
  if (app == nullptr) return failed(error);
  // A one-element list on the stack is enough because it is only needed during the call; the cast
  // is there because GList holds non-const pointers.
  GList uris{const_cast<char*>(uri.c_str()), nullptr, nullptr};
  if (!g_app_info_launch_uris(app.get(), &uris, nullptr, &error)) return failed(error);
  return {};
}

std::expected<std::string, std::string> file_uri(const std::filesystem::path& path) {
  GError* error = nullptr;
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(path, ec);  // an empty path has no absolute form
  if (ec) return std::unexpected("cannot make \"" + path.string() + "\" absolute: " + ec.message());
  const glib::GText uri(g_filename_to_uri(absolute.c_str(), nullptr, &error));
  if (uri == nullptr) return std::unexpected(failed(error).error());
  return std::string(uri.get());
}

// The file manager's answer arrives later; without one the folder is opened instead.
void on_show_items(GObject* source, GAsyncResult* result, gpointer data) {
  // Takes back the string that reveal allocated, so that it is freed on both ways out.
  std::unique_ptr<std::string> folder_uri(static_cast<std::string*>(data));
  GError* error = nullptr;
  const glib::GPtr<GVariant> reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error));
  const glib::GPtr<GError> owned(error);
  if (reply != nullptr) return;
  // reveal has already returned success, so a failure here has no caller to go to and no error is
  // requested.
  g_app_info_launch_default_for_uri(folder_uri->c_str(), nullptr, nullptr);
}

}  // namespace

void set_test_hook(Hook h) {
  std::lock_guard guard(hook_lock);
  hook = std::move(h);
}

std::expected<void, std::string> open_url(std::string_view url, const std::optional<std::string>& program) {
  Launch launch{Action::open_url, std::string(url), program};
  if (auto answer = hooked(launch)) return *answer;
  return launch_uri(launch.target, program);
}

std::expected<void, std::string> open_path(const std::filesystem::path& path, const std::optional<std::string>& program) {
  Launch launch{Action::open_path, path.string(), program};
  if (auto answer = hooked(launch)) return *answer;
  auto uri = file_uri(path);
  if (!uri) return std::unexpected(uri.error());
  return launch_uri(*uri, program);
}

std::expected<void, std::string> reveal(const std::filesystem::path& path) {
  Launch launch{Action::reveal, path.string(), std::nullopt};
  if (auto answer = hooked(launch)) return *answer;
  auto item = file_uri(path);
  if (!item) return std::unexpected(item.error());
  std::error_code ec;
  auto folder = file_uri(std::filesystem::absolute(path, ec).parent_path());
  if (!folder) return std::unexpected(folder.error());
  GError* error = nullptr;
  const glib::GPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  const glib::GPtr<GError> owned(error);
  if (bus == nullptr) return launch_uri(*folder, std::nullopt);
  const char* items[] = {item->c_str(), nullptr};
  // The variant copies the strings, so items may go out of scope before the answer comes. The
  // callback runs in the main context that is the calling thread's default here, so that context
  // must be iterated for the fallback to happen; the wait ends after 5000 ms.
  g_dbus_connection_call(bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", items, ""), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, on_show_items, new std::string(*folder));
  return {};
}

}  // namespace platform::opener

/*
 * Serves the page's tray calls on libayatana indicators whose TrayIcon objects live in the shell's
 * resource table. create checks its arguments, enters the object in the table to get its rid, then
 * calls build, because the indicator's name and the default id come from that rid. Later calls
 * find the icon by rid through on_tray, or by id text through find. An image reaches the host as a
 * PNG file: folder_for tests the target folder again, then show_icon writes the file and drops the
 * one before. Events go the other way, from the exported menu root through on_event to the
 * service's emit_.
 */
#include "shell/services/tray.hpp"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "platform/folders.hpp"
#include "platform/glib.hpp"
#include "shell/services/image.hpp"
#include "shell/services/operations.hpp"
#include "util/args.hpp"
#include "util/files.hpp"
#include "util/os_error.hpp"

namespace shell::services {

using util::Json;
namespace fs = std::filesystem;

namespace {

// The themed icon a tray icon shows until it is given one.
constexpr char default_icon[] = "application-x-executable";

// The folder at `folder` (absolute, its links resolved), opened one component at a time
// without following a link, so that a link put in its way meanwhile fails the open instead
// of leading elsewhere. -1 with errno set on failure.
int open_folder_exactly(const fs::path& folder) {
  // For "/home/a/cache" the walk opens "/", then home, a and cache, each relative to the
  // descriptor before it. O_PATH asks for no read permission on the folders passed.
  int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  for (const auto& part : folder.relative_path()) {
    // Tests the open of the round before: a failed component leaves -1 here and ends the walk.
    if (fd < 0) break;
    const int next = ::openat(fd, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // close may overwrite errno, so the value openat left is kept across it for the caller's error
    // text.
    const int error = errno;
    ::close(fd);
    fd = next;
    errno = error;
  }
  // The caller owns the descriptor and has to close it.
  return fd;
}

// Writes `bytes` as a new file `name` in `folder` (never over an existing file, never through
// a link).
std::expected<void, std::string> write_new_file(const fs::path& folder, const std::string& name,
                                                const std::string& bytes) {
  // Serves the error texts alone; the file itself is reached through the folder's descriptor.
  const fs::path path = folder / name;
  const int dir = open_folder_exactly(folder);
  if (dir < 0) return std::unexpected("cannot create " + path.string() + ": " + util::os_error_text(errno));
  // Created relative to dir, so the file lands in the folder opened above even if that folder is
  // renamed meanwhile.
  const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int error = errno;
    ::close(dir);
    return std::unexpected("cannot create " + path.string() + ": " + util::os_error_text(error));
  }
  // Zero, or the errno value of the write that failed.
  int error = util::files::write_fully(fd, bytes);
  // A late write failure can show up at close. Its errno counts only when the writing itself went
  // well, so the first error is the one reported.
  if (::close(fd) != 0 && error == 0) error = errno;
  // A half-written file is taken away again, so no truncated image stays behind under this name.
  if (error != 0) ::unlinkat(dir, name.c_str(), 0);
  ::close(dir);
  if (error != 0) return std::unexpected("cannot write " + path.string() + ": " + util::os_error_text(error));
  return {};
}

// Removes the file `name` of `folder`, reached as write_new_file reaches it.
void remove_file(const fs::path& folder, const std::string& name) {
  const int dir = open_folder_exactly(folder);
  // Removal is best effort: with the folder gone, or a link in its way, nothing is removed and no
  // error reaches the caller.
  if (dir < 0) return;
  ::unlinkat(dir, name.c_str(), 0);
  ::close(dir);
}

}  // namespace

// One tray icon: its indicator on the session bus, the menu it shows and its icon file.
class TrayIcon final : public Resource {
 public:
  // The pointer leads into the service's emit_, so the service has to outlive every icon that can
  // still get a menu event.
  explicit TrayIcon(EmitEvent* emit) : emit_(emit) {}
  // The object's address is the data of a signal handler and it owns GObject references, so a copy
  // would release them a second time.
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;
  ~TrayIcon() override {
    // Comes first: once the handler is disconnected, nothing that happens during the teardown
    // below can call back into this object.
    watch_root(nullptr);
    if (menu_) MenuService::gtk_menu_of(*menu_, -1);
    // Null when build never ran, as for an object that the resource table refused in create.
    if (indicator_ != nullptr) {
      app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(indicator_);
    }
    if (empty_menu_ != nullptr) {
      // Destroying the widget and dropping the reference are two steps; the reference is the one
      // build took with g_object_ref_sink.
      gtk_widget_destroy(empty_menu_);
      g_object_unref(empty_menu_);
    }
    forget_icon_file();
  }

  const std::string& id() const { return id_; }
  // create sets the id before build connects the menu signal, so an event cannot go out with an
  // empty id.
  void name(std::string id) { id_ = std::move(id); }
  // Zero until create stores the number the resource table gave; build and the icon file names
  // depend on it.
  std::int64_t rid = 0;
  std::string tooltip;
  bool menu_on_left_click = true;

  // Puts the indicator on the bus as "<application>-tray-<rid>".
  void build(const std::string& identifier) {
    std::string name = identifier + "-tray-" + std::to_string(rid);
    indicator_ = app_indicator_new(name.c_str(), default_icon, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    empty_menu_ = gtk_menu_new();
    // A new GTK widget has a floating reference. Sinking it makes the empty menu this object's
    // own, so it survives while another menu is shown.
    g_object_ref_sink(empty_menu_);
    // The menu is set before the status turns active, because an indicator needs a menu to be
    // shown.
    show_menu(nullptr);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  }

  // Shows `menu`, or the empty menu for null. Each gtk_menu_of call with 1 is matched by one with
  // -1, made here when the menu is replaced or in the destructor, so a change must keep the two
  // paired.
  void show_menu(std::shared_ptr<MenuNode> menu) {
    if (menu_) MenuService::gtk_menu_of(*menu_, -1);
    menu_ = std::move(menu);
    GtkWidget* shown = menu_ ? MenuService::gtk_menu_of(*menu_, 1) : empty_menu_;
    app_indicator_set_menu(indicator_, GTK_MENU(shown));
    // The library builds a new exported root for every menu it is given.
    DbusmenuServer* server = nullptr;
    // g_object_get hands out a new reference for the server and for its root, which the two GPtr
    // owners release at the end of the function; watch_root takes its own.
    g_object_get(indicator_, "dbus-menu-server", &server, nullptr);
    const platform::glib::GPtr<DbusmenuServer> owned_server(server);
    DbusmenuMenuitem* root = nullptr;
    if (server != nullptr) g_object_get(server, DBUSMENU_SERVER_PROP_ROOT_NODE, &root, nullptr);
    const platform::glib::GPtr<DbusmenuMenuitem> owned_root(root);
    watch_root(root);
  }

  // Shows `image`, or the default icon for null. The error in `folder` matters only when there is
  // a file to write, so going back to the default icon works even without a usable folder.
  std::expected<void, std::string> show_icon(const Image* image, const std::expected<fs::path, std::string>& folder) {
    if (image == nullptr) {
      app_indicator_set_icon_full(indicator_, default_icon, id_.c_str());
      forget_icon_file();
      return {};
    }
    if (!folder) return std::unexpected(folder.error());
    auto png = image->png();
    // Example: the second icon of the tray with rid 7 is "tray-icon-7-2.png". The counter also
    // moves on when the write fails.
    if (!png) return std::unexpected(png.error());
    // A new name for every icon: hosts keep what they read under a name.
    const std::string name = "tray-icon-" + std::to_string(rid) + "-" + std::to_string(++icons_) + ".png";
    // A failure here returns before the indicator is touched, so the earlier icon and its file
    // stay in use.
    if (auto written = write_new_file(*folder, name, *png); !written) return std::unexpected(written.error());
    // The full path takes the place of a theme icon name. The old file is deleted after this call,
    // not before, so the indicator does not point at a missing file.
    app_indicator_set_icon_full(indicator_, (*folder / name).c_str(), id_.c_str());
    forget_icon_file();
    // Stored after forget_icon_file, which needs the old folder and name and clears the name.
    icon_folder_ = *folder;
    icon_file_ = name;
    return {};
  }

  void set_title(const std::string& title) { app_indicator_set_title(indicator_, title.c_str()); }
  void set_visible(bool visible) {
    app_indicator_set_status(indicator_, visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
  }

  // The folder named by the page, links resolved; without a value the cache folder is used.
  // folder_for tests it again before each use.
  std::optional<fs::path> temp_dir;

 private:
  void forget_icon_file() {
    // An empty name means that the default icon is shown and there is no file to remove.
    if (icon_file_.empty()) return;
    remove_file(icon_folder_, icon_file_);
    icon_file_.clear();
  }

  // Moves the signal handler from the old menu root to `root`; null just lets go of the old one.
  // The old root may live on elsewhere, so the handler is disconnected by its data before the
  // reference is dropped.
  void watch_root(DbusmenuMenuitem* root) {
    if (root_ != nullptr) {
      g_signal_handlers_disconnect_by_data(root_, this);
      g_object_unref(root_);
    }
    root_ = root;
    if (root_ == nullptr) return;
    g_object_ref(root_);
    g_signal_connect(root_, "event", G_CALLBACK(on_event), this);
  }

  static void on_event(DbusmenuMenuitem*, gchar* name, GVariant*, guint, gpointer data) {
    auto* self = static_cast<TrayIcon*>(data);
    // The root reports other events too; only its opening counts as a click. Without a callback,
    // or with an empty one, the event is dropped.
    if (std::strcmp(name, DBUSMENU_MENUITEM_EVENT_OPENED) != 0 || self->emit_ == nullptr || !*self->emit_) return;
    (*self->emit_)(tray_event, Json{{"id", self->id_}, {"type", "Click"}, {"button", "Left"}});
  }

  std::string id_;
  EmitEvent* emit_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* empty_menu_ = nullptr;
  std::shared_ptr<MenuNode> menu_;
  // An owned reference, held from one watch_root call to the next.
  DbusmenuMenuitem* root_ = nullptr;
  // The folder the current file was really written to; temp_dir may have changed since, so removal
  // cannot rely on it.
  fs::path icon_folder_;
  std::string icon_file_;
  unsigned icons_ = 0;
};

namespace {

// Maps operation names to methods. "set_icon" and "set_icon_with_as_template" share one method,
// and the 12 has to follow the number of rows.
constexpr OperationTable<runtime::Reply (TrayService::*)(const Caller&, const util::Json&), 12> tray_operations{{
    {"get_by_id", &TrayService::get_by_id},
    {"new", &TrayService::create},
    {"remove_by_id", &TrayService::remove_by_id},
    {"set_icon", &TrayService::set_icon},
    {"set_icon_as_template", &TrayService::set_icon_as_template},
    {"set_icon_with_as_template", &TrayService::set_icon},
    {"set_menu", &TrayService::set_menu},
    {"set_show_menu_on_left_click", &TrayService::set_show_menu_on_left_click},
    {"set_temp_dir_path", &TrayService::set_temp_dir_path},
    {"set_title", &TrayService::set_title},
    {"set_tooltip", &TrayService::set_tooltip},
    {"set_visible", &TrayService::set_visible},
}};
// Stops the build when the rows are out of order, so a new operation goes in at its place by name.
static_assert(sorted_table(tray_operations));

std::string key_of(std::string_view operation) { return operation_key(tray_service, operation); }

// Whether `path` is `folder` or lies in it, compared component by component.
bool lies_in(const fs::path& path, const fs::path& folder) {
  // Whole components are compared, not characters: "/c/app" holds "/c/app/icons" but not
  // "/c/application", whose second component differs. A folder also lies in itself.
  auto at = path.begin();
  for (const auto& part : folder) {
    if (part.empty()) continue;  // the trailing separator of "/a/b/"
    // A path that ends before the folder does is above it, not in it.
    if (at == path.end() || *at != part) return false;
    ++at;
  }
  return true;
}

}  // namespace

std::expected<fs::path, std::string> TrayService::cache_folder() const {
  auto cache = platform::folders::app_cache(identifier_);
  if (!cache) return std::unexpected("there is no cache folder for the icon files: " + cache.error());
  std::error_code ec;
  // A folder that exists already is no error here.
  fs::create_directories(*cache, ec);
  if (ec) return std::unexpected("cannot create the cache folder " + cache->string() + ": " + ec.message());
  // icon_folder compares this path with one whose links are resolved too; if a parent such as the
  // home folder were a link, an unresolved path would not match.
  auto resolved = util::files::resolve_links(*cache);
  if (!resolved) return std::unexpected(resolved.error());
  return *resolved;
}

std::expected<fs::path, std::string> TrayService::icon_folder(const std::string& path) const {
  const auto refused = [&path](std::string_view why) { return std::unexpected("the icon folder " + path + " " + std::string(why)); };
  // A NUL would end the path early in the system calls, which would then see another path than the
  // one tested here.
  if (util::files::has_nul(path)) return std::unexpected(std::string(util::files::nul_refusal));
  const fs::path folder(path);
  if (!folder.is_absolute()) return refused("is not an absolute path");
  for (const auto& part : folder)
    if (part == "..") return refused("names a parent folder (..)");
  auto cache = cache_folder();
  if (!cache) return std::unexpected(cache.error());
  // Links followed: where the files would really go.
  auto resolved = util::files::resolve_links(folder);
  if (!resolved) return std::unexpected(resolved.error());
  // The test runs on the resolved path, so a link inside the cache folder that leads out of it is
  // refused.
  if (!lies_in(*resolved, *cache)) return refused("is outside the application's cache folder " + cache->string());
  std::error_code ec;
  // With an error code given, a missing or unreadable path counts as no folder instead of
  // throwing.
  if (!fs::is_directory(*resolved, ec)) return refused("is no folder");
  return *resolved;
}

namespace {

}  // namespace

// The first three are kept as references and must outlive the service; the identifier and the
// callback are its own.
TrayService::TrayService(ResourceTable& resources, ImageService& images, MenuService& menus, std::string identifier,
                         EmitEvent emit)
    : resources_(resources), images_(images), menus_(menus), identifier_(std::move(identifier)), emit_(std::move(emit)) {}

namespace {

// The tray icon of the call's "rid".
std::expected<std::shared_ptr<TrayIcon>, std::string> tray_of(const ResourceTable& resources, const Json& args,
                                                              std::string_view key) {
  util::args::Reader r(args, key);
  const auto rid = r.required<std::int64_t>("rid");
  if (!r.ok()) return std::unexpected(r.error());
  auto tray = resources.get<TrayIcon>(rid);
  // The rid is well formed but the table yields no tray icon for it.
  if (!tray) return std::unexpected(invalid_resource(rid));
  return tray;
}

}  // namespace

namespace {

// The image of an "icon" argument; null for null.
std::expected<std::shared_ptr<Image>, std::string> icon_of(const ImageService& images, std::optional<std::int64_t> rid) {
  // Success with a null pointer, which callers have to tell apart from the error case.
  if (!rid) return nullptr;
  return images.find(*rid);
}

}  // namespace

std::expected<fs::path, std::string> TrayService::folder_for(const TrayIcon& tray) const {
  // Tested again at each write: what lies at the path may have changed since it was named.
  if (tray.temp_dir) return icon_folder(tray.temp_dir->string());
  return cache_folder();
}

runtime::Reply TrayService::create(const Caller&, const Json& args) {
  const auto key = key_of("new");
  util::args::Reader r(args, key);
  // Missing options count as an empty record, and every field below is optional, so a bare call
  // makes an icon with default values.
  const auto options = r.optional<Json>("options").value_or(Json::object());
  if (!r.ok()) return std::unexpected(r.error());
  if (!options.is_object()) return std::unexpected(std::string("the options of a tray icon are a record"));
  util::args::Reader o(options, key);
  const auto id = o.optional<std::string>("id");
  const auto icon_rid = o.optional<std::int64_t>("icon");
  const auto menu_rid = o.optional<std::int64_t>("menu");
  const auto tooltip = o.optional<std::string>("tooltip");
  const auto title = o.optional<std::string>("title");
  const auto temp_dir = o.optional<std::string>("tempDirPath");
  const auto on_left = o.optional<bool>("menuOnLeftClick");
  o.optional<bool>("iconAsTemplate");  // a look of another platform
  if (!o.ok()) return std::unexpected(o.error());
  if (id && find(*id)) return std::unexpected("a tray icon with id " + *id + " exists already");
  // Everything the icon needs is found before it is made.
  auto icon = icon_of(images_, icon_rid);
  if (!icon) return std::unexpected(icon.error());
  std::shared_ptr<MenuNode> menu;
  if (menu_rid) {
    auto found = menus_.menu_of(*menu_rid);
    if (!found) return std::unexpected(found.error());
    menu = *found;
  }
  std::optional<fs::path> folder;
  if (temp_dir) {
    auto named = icon_folder(*temp_dir);
    if (!named) return std::unexpected(named.error());
    folder = *named;
  }

  auto tray = std::make_shared<TrayIcon>(&emit_);
  // The table holds the icon from here on. A refusal leaves an object that was not built, whose
  // destructor has nothing to undo on the bus.
  auto rid = resources_.try_add(tray);
  if (!rid) return std::unexpected(rid.error());
  tray->rid = *rid;
  // Without an id the icon with rid 7 gets the id "7".
  tray->name(id.value_or(std::to_string(tray->rid)));
  tray->temp_dir = folder;
  tray->tooltip = tooltip.value_or("");
  tray->menu_on_left_click = on_left.value_or(true);
  tray->build(identifier_);
  if (title) tray->set_title(*title);
  if (menu) tray->show_menu(menu);
  // `icon` is the expected value and `*icon` the pointer in it: null means no icon was asked for,
  // and build has set the default one.
  if (*icon) {
    if (auto shown = tray->show_icon(icon->get(), folder_for(*tray)); !shown) {
      // The icon is on the bus already, so a failed image takes it out of the table again and the
      // page gets an error without a leftover icon.
      resources_.close(tray->rid);
      return std::unexpected(shown.error());
    }
  }
  return Json{{"rid", tray->rid}, {"id", tray->id()}};
}

std::shared_ptr<TrayIcon> TrayService::find(const std::string& id) const {
  // A walk over all tray icons, comparing id texts exactly; null when none matches.
  for (const auto& [rid, tray] : resources_.all<TrayIcon>())
    if (tray->id() == id) return tray;
  return nullptr;
}

runtime::Reply TrayService::get_by_id(const Caller&, const Json& args) {
  util::args::Reader r(args, key_of("get_by_id"));
  const auto id = r.required<std::string>("id");
  if (!r.ok()) return std::unexpected(r.error());
  auto tray = find(id);
  // An unknown id is an answer, null, and not an error.
  return tray ? Json(tray->rid) : Json(nullptr);
}

runtime::Reply TrayService::remove_by_id(const Caller&, const Json& args) {
  util::args::Reader r(args, key_of("remove_by_id"));
  const auto id = r.required<std::string>("id");
  if (!r.ok()) return std::unexpected(r.error());
  // An unknown id is passed over, so removing an icon twice succeeds both times.
  if (auto tray = find(id)) resources_.close(tray->rid);
  return Json(nullptr);
}

namespace {

// Runs `apply` on the tray icon of the call's "rid" with a reader of the call's arguments;
// null unless `apply` fails.
template <class Apply>
runtime::Reply on_tray(const ResourceTable& resources, std::string_view operation, const Json& args, Apply apply) {
  const auto key = key_of(operation);
  // tray_of reads "rid" with a reader of its own; `apply` gets a fresh one for the other
  // arguments. The shared pointer keeps the icon alive while `apply` runs.
  auto tray = tray_of(resources, args, key);
  if (!tray) return std::unexpected(tray.error());
  util::args::Reader r(args, key);
  if (auto done = apply(**tray, r); !done) return std::unexpected(done.error());
  return Json(nullptr);
}

using Done = std::expected<void, std::string>;

}  // namespace

runtime::Reply TrayService::set_icon(const Caller&, const Json& args) {
  return on_tray(resources_, "set_icon", args, [this](TrayIcon& tray, util::args::Reader& r) -> Done {
    const auto rid = r.optional<std::int64_t>("icon");
    r.optional<bool>("asTemplate");  // a look of another platform
    if (!r.ok()) return std::unexpected(r.error());
    auto icon = icon_of(images_, rid);
    if (!icon) return std::unexpected(icon.error());
    // A null or missing "icon" arrives as a null image and brings the default icon back.
    return tray.show_icon(icon->get(), folder_for(tray));
  });
}

// The rid is still looked up by on_tray, so an unknown icon fails here too.
runtime::Reply TrayService::set_icon_as_template(const Caller&, const Json& args) {
  // Template icons are a look of another platform.
  return on_tray(resources_, "set_icon_as_template", args, [](TrayIcon&, util::args::Reader&) -> Done { return {}; });
}

runtime::Reply TrayService::set_menu(const Caller&, const Json& args) {
  return on_tray(resources_, "set_menu", args, [this](TrayIcon& tray, util::args::Reader& r) -> Done {
    const auto rid = r.optional<std::int64_t>("menu");
    if (!r.ok()) return std::unexpected(r.error());
    // Stays null without a rid, and show_menu then puts the empty menu back.
    std::shared_ptr<MenuNode> menu;
    if (rid) {
      auto found = menus_.menu_of(*rid);
      if (!found) return std::unexpected(found.error());
      menu = *found;
    }
    tray.show_menu(std::move(menu));
    return {};
  });
}

runtime::Reply TrayService::set_show_menu_on_left_click(const Caller&, const Json& args) {
  return on_tray(resources_, "set_show_menu_on_left_click", args, [](TrayIcon& tray, util::args::Reader& r) -> Done {
    const auto on_left = r.required<bool>("onLeft");
    if (!r.ok()) return std::unexpected(r.error());
    tray.menu_on_left_click = on_left;  // kept: the host decides what a click does
    return {};
  });
}

runtime::Reply TrayService::set_temp_dir_path(const Caller&, const Json& args) {
  return on_tray(resources_, "set_temp_dir_path", args, [this](TrayIcon& tray, util::args::Reader& r) -> Done {
    const auto path = r.optional<std::string>("path");
    if (!r.ok()) return std::unexpected(r.error());
    if (!path) {
      // Affects the next icon; the file shown now stays where it is until it is replaced.
      tray.temp_dir.reset();
      return {};
    }
    auto folder = icon_folder(*path);
    if (!folder) return std::unexpected(folder.error());
    // The resolved folder is stored, not the text of the call. On a refusal above, the earlier
    // folder stays in force.
    tray.temp_dir = *folder;
    return {};
  });
}

runtime::Reply TrayService::set_title(const Caller&, const Json& args) {
  return on_tray(resources_, "set_title", args, [](TrayIcon& tray, util::args::Reader& r) -> Done {
    const auto title = r.optional<std::string>("title");
    if (!r.ok()) return std::unexpected(r.error());
    tray.set_title(title.value_or(""));
    return {};
  });
}

runtime::Reply TrayService::set_tooltip(const Caller&, const Json& args) {
  return on_tray(resources_, "set_tooltip", args, [](TrayIcon& tray, util::args::Reader& r) -> Done {
    const auto tooltip = r.optional<std::string>("tooltip");
    if (!r.ok()) return std::unexpected(r.error());
    tray.tooltip = tooltip.value_or("");  // the indicator library shows no tooltip
    return {};
  });
}

runtime::Reply TrayService::set_visible(const Caller&, const Json& args) {
  return on_tray(resources_, "set_visible", args, [](TrayIcon& tray, util::args::Reader& r) -> Done {
    const auto visible = r.required<bool>("visible");
    if (!r.ok()) return std::unexpected(r.error());
    tray.set_visible(visible);
    return {};
  });
}

void TrayService::register_operations(ServiceRegistry& registry) {
  serve_operations(registry, tray_service, *this, tray_operations);
}

}  // namespace shell::services

// The tray service: tray icons as resources of the shell's table, shown through the
// StatusNotifierItem protocol of the desktop (libayatana-appindicator). Without a tray host
// on the desktop an icon is made all the same and appears when a host comes.
//
// A tray icon always has a menu (an empty one until set_menu gives it one): the host opens
// it on a click. Opening the menu sends "tray-event" to the page with
// {"id": the tray's id, "type": "Click", "button": "Left"}; a click on an item of it sends
// "menu-event" as the menu service says.
//
//   new {options (optional): {id, icon (image rid), menu (menu rid), tooltip, title,
//        tempDirPath, iconAsTemplate, menuOnLeftClick}}      -> {rid, id}; id (text) is the
//                                                              rid as text when not given
//   get_by_id {id}                                          -> rid, or null
//   remove_by_id {id}                                       -> null; the icon goes away
//   set_icon {rid, icon: image rid | null}                  -> null
//   set_icon_with_as_template {rid, icon, asTemplate}       -> null; as set_icon
//   set_icon_as_template {rid, asTemplate}                  -> null; nothing here
//   set_menu {rid, menu: menu rid | null}                   -> null
//   set_title {rid, title: text | null}                     -> null
//   set_tooltip {rid, tooltip: text | null}                 -> null; kept, shown nowhere
//   set_visible {rid, visible}                              -> null
//   set_show_menu_on_left_click {rid, onLeft}               -> null; kept (the host decides)
//   set_temp_dir_path {rid, path: text | null}              -> null; where the icon files
//        go: an existing folder inside the application's cache folder (links followed),
//        given by its absolute path without "..", or (null) the cache folder itself
//
// Each icon is written as a PNG file of its own (mode 0600, never over an existing file, never
// through a link), removed when the icon changes or goes.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/reply.hpp"
#include "shell/registry.hpp"
#include "shell/resource_table.hpp"
#include "shell/services/menu.hpp"

namespace shell::services {

inline constexpr std::string_view tray_service = "tray";
inline constexpr std::string_view tray_event = "tray-event";

class ImageService;
class TrayIcon;

class TrayService {
 public:
  TrayService(ResourceTable& resources, ImageService& images, MenuService& menus, std::string identifier,
              EmitEvent emit);

  runtime::Reply create(const Caller& caller, const util::Json& args);
  runtime::Reply get_by_id(const Caller& caller, const util::Json& args);
  runtime::Reply remove_by_id(const Caller& caller, const util::Json& args);
  runtime::Reply set_icon(const Caller& caller, const util::Json& args);
  runtime::Reply set_icon_as_template(const Caller& caller, const util::Json& args);
  runtime::Reply set_menu(const Caller& caller, const util::Json& args);
  runtime::Reply set_show_menu_on_left_click(const Caller& caller, const util::Json& args);
  runtime::Reply set_temp_dir_path(const Caller& caller, const util::Json& args);
  runtime::Reply set_title(const Caller& caller, const util::Json& args);
  runtime::Reply set_tooltip(const Caller& caller, const util::Json& args);
  runtime::Reply set_visible(const Caller& caller, const util::Json& args);

  // Gives the registry's "tray" service (registered already) its operations.
  void register_operations(ServiceRegistry& registry);

 private:
  std::shared_ptr<TrayIcon> find(const std::string& id) const;
  // The application's cache folder, made when missing, its links resolved.
  std::expected<std::filesystem::path, std::string> cache_folder() const;
  // The folder that `path` names for icon files, its links resolved, when it lies in the
  // cache folder; else why it may not hold them.
  std::expected<std::filesystem::path, std::string> icon_folder(const std::string& path) const;
  // Where the tray's icon files go.
  std::expected<std::filesystem::path, std::string> folder_for(const TrayIcon& tray) const;

  ResourceTable& resources_;
  ImageService& images_;
  MenuService& menus_;
  std::string identifier_;
  EmitEvent emit_;
};

}  // namespace shell::services

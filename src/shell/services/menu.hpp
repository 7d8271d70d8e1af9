// The menu service: menus and their items as resources of the shell's table, shown as a
// context menu (GtkMenu), as the window's menu bar above the web view, or as a tray icon's
// menu. A click on an item sends the event "menu-event" to the page with the item's id (a
// text) as its payload; predefined items do their own work and send nothing.
//
// Every "rid" names a resource of the table; an item is one of the kinds "MenuItem",
// "Check", "Icon", "Submenu" and "Predefined", and a "Menu" holds items but is none. On this
// platform an item is in one menu at a time: adding it to another takes it out of the first.
// A menu or submenu holds at most max_menu_items items.
//
//   new {kind, options}           -> {rid, id}. kind one of "Menu", "Submenu", "MenuItem",
//                                    "Check", "Icon", "Predefined". options (all optional):
//                                    id (text; else the rid as text), text, enabled (true),
//                                    checked (false, "Check"), accelerator ("CmdOrCtrl+S"),
//                                    icon (an image rid, "Icon"), items ([rid], "Menu" and
//                                    "Submenu"), item (the predefined item: "Separator",
//                                    "Copy", "Cut", "Paste", "SelectAll", "Undo", "Redo",
//                                    "Minimize", "Maximize", "Fullscreen", "CloseWindow", "Quit")
//   append {rid, items: rid | [rid]}, prepend {rid, items}, insert {rid, items, position}
//                                 -> null; rid a "Menu" or "Submenu"
//   remove {rid, item: rid}       -> null; fails when the item is not in that menu
//   remove_at {rid, position}     -> the removed item {rid, id, kind}, or null past the end
//   items {rid}                   -> [{rid, id, kind}] in menu order; rid is null for an item
//                                    closed with resources.close, which stays in its menu
//   get {rid, id}                 -> {rid, id, kind} of the item with that id, or null
//   text {rid} / set_text {rid, text}, is_enabled {rid} / set_enabled {rid, enabled},
//   is_checked {rid} / set_checked {rid, checked} ("Check" only),
//   set_accelerator {rid, accelerator: text | null}, set_icon {rid, icon: image rid | null}
//   popup {rid, at: {x, y} (optional)}
//                                 -> null; the "Menu" pops up at that point of the web view
//                                    (logical pixels from its top left), else at the pointer
//   create_default                -> {rid, id} of a new menu holding an "Edit" submenu with
//                                    Undo, Redo, Cut, Copy, Paste and Select All
//   set_as_window_menu {rid}      -> null; the "Menu" becomes the window's menu bar
//   set_as_app_menu, set_as_help_menu_for_nsapp, set_as_windows_menu_for_nsapp
//                                 -> null; they exist on another platform and do nothing here
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/reply.hpp"
#include "shell/registry.hpp"
#include "shell/resource_table.hpp"

typedef struct _GtkWidget GtkWidget;

namespace shell::services {

inline constexpr std::string_view menu_service = "menu";
inline constexpr std::string_view menu_event = "menu-event";
// The items one menu or submenu holds at most: GTK lays out and draws every item of a menu
// that pops up, on the main thread.
inline constexpr std::size_t max_menu_items = 500;

class ImageService;
class MenuNode;

// What the menus need of the window; each answers null while there is no window.
struct MenuWindow {
  std::function<GtkWidget*()> window;  // the GtkWindow
  std::function<GtkWidget*()> view;    // the web view
  std::function<void(GtkWidget* bar)> set_menu_bar;  // null takes the bar away
};

// Sends one event to the page.
using EmitEvent = std::function<void(std::string_view event, const util::Json& payload)>;

class MenuService {
 public:
  MenuService(ResourceTable& resources, ImageService& images, EmitEvent emit);
  ~MenuService();
  MenuService(const MenuService&) = delete;
  MenuService& operator=(const MenuService&) = delete;

  void set_window(MenuWindow window) { window_ = std::move(window); }

  runtime::Reply create(const Caller& caller, const util::Json& args);
  runtime::Reply append(const Caller& caller, const util::Json& args);
  runtime::Reply prepend(const Caller& caller, const util::Json& args);
  runtime::Reply insert(const Caller& caller, const util::Json& args);
  runtime::Reply remove(const Caller& caller, const util::Json& args);
  runtime::Reply remove_at(const Caller& caller, const util::Json& args);
  runtime::Reply items(const Caller& caller, const util::Json& args);
  runtime::Reply get(const Caller& caller, const util::Json& args);
  runtime::Reply text(const Caller& caller, const util::Json& args);
  runtime::Reply set_text(const Caller& caller, const util::Json& args);
  runtime::Reply is_enabled(const Caller& caller, const util::Json& args);
  runtime::Reply set_enabled(const Caller& caller, const util::Json& args);
  runtime::Reply is_checked(const Caller& caller, const util::Json& args);
  runtime::Reply set_checked(const Caller& caller, const util::Json& args);
  runtime::Reply set_accelerator(const Caller& caller, const util::Json& args);
  runtime::Reply set_icon(const Caller& caller, const util::Json& args);
  runtime::Reply popup(const Caller& caller, const util::Json& args);
  runtime::Reply create_default(const Caller& caller, const util::Json& args);
  runtime::Reply set_as_window_menu(const Caller& caller, const util::Json& args);
  // The operations of another platform.
  runtime::Reply elsewhere(const Caller& caller, const util::Json& args);

  // The "Menu" of that id, for a tray icon (not the window's menu bar).
  std::expected<std::shared_ptr<MenuNode>, std::string> menu_of(std::int64_t rid) const;
  // Its GtkMenu, which lives as long as the node; `shown` counts the tray icons that show it.
  static GtkWidget* gtk_menu_of(MenuNode& menu, int shown);

  // Gives the registry's "menu" service (registered already) its operations.
  void register_operations(ServiceRegistry& registry);

 private:
  std::expected<std::shared_ptr<MenuNode>, std::string> node(const util::Json& args, std::string_view key,
                                                             std::string_view name = "rid") const;
  runtime::Reply add_items(const util::Json& args, std::string_view key, int where);
  // {rid, id, kind}; rid null once the item was closed (it may still be in a menu).
  util::Json record(const MenuNode& item) const;

  ResourceTable& resources_;
  ImageService& images_;
  EmitEvent emit_;
  MenuWindow window_;
  std::shared_ptr<MenuNode> window_menu_;
};

// Reads an accelerator text ("CmdOrCtrl+Shift+S", "Alt+F4"): the key and modifiers as GDK
// has them, or nothing when the text is no accelerator.
struct Accelerator {
  unsigned key = 0;
  unsigned modifiers = 0;
};
std::optional<Accelerator> parse_accelerator(std::string_view text);

}  // namespace shell::services

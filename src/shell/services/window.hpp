// The window and web-view services: what the page may ask about its window "main" and its
// web view, and the window's events to the page. Sizes and positions are physical pixels
// (logical points times the scale factor).
//
// window (no operation takes arguments unless told):
//   inner_size, outer_size            -> {width, height}: the content area; the frame with it
//   inner_position, outer_position    -> {x, y} on the screen: the content area; the frame
//   scale_factor                      -> the window's scale factor (1, 2, ...)
//   current_monitor, primary_monitor  -> a monitor, or null
//   available_monitors                -> [monitor]
//   monitor_from_point {x, y}         -> the monitor holding that physical point, or null
//       a monitor: {name, position: {x, y}, size: {width, height}, scaleFactor,
//                   workArea: {position: {x, y}, size: {width, height}}}
//   cursor_position                   -> {x, y}: the pointer on the screen
//   theme                             -> "light" or "dark", from the desktop's colour scheme
//   title                             -> the window title
//   is_always_on_top, is_closable, is_decorated, is_enabled, is_focused, is_fullscreen,
//   is_maximizable, is_maximized, is_minimizable, is_minimized, is_resizable, is_visible
//                                     -> boolean
//   get_all_windows                   -> ["main"]
//   internal_toggle_maximize          -> null; maximizes or restores a resizable window
//   activity_name, scene_identifier   -> fail: "unsupported on this platform"
// webview:
//   get_all_webviews                  -> [{label, windowLabel}]
//   webview_position                  -> {x, y}: the web view within its window
//   webview_size                      -> {width, height}
//   internal_toggle_devtools          -> null; opens the inspector, or closes it when open
// Before the window exists, and after it is gone, every operation fails with "the window
// is not open".
//
// Events to the page (event names and payloads):
//   "window://resized"        {width, height}             the content area changed size
//   "window://moved"          {x, y}                      the window moved
//   "window://focus"          null                        the window became active
//   "window://blur"           null                        the window stopped being active
//   "window://scale-change"   {scaleFactor, size: {width, height}}
//   "window://theme-changed"  "light" or "dark"
//   "window://close-requested" null                       the user asked to close the window;
//       the page cannot keep it open: it closes once the event has reached the page (within
//       close_delivery_limit at most), at once when no listener waits for it.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "config/app_config.hpp"
#include "runtime/reply.hpp"
#include "shell/registry.hpp"
#include "shell/services/event.hpp"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace shell::services {

inline constexpr std::string_view window_service = "window";
inline constexpr std::string_view webview_service = "webview";
inline constexpr std::chrono::milliseconds close_delivery_limit{5000};

// "light" or "dark" for a colour-scheme preference of the desktop (the portal's
// org.freedesktop.appearance color-scheme: 1 prefers dark) or a GTK theme name ("Adwaita:dark",
// "Adwaita-dark").
std::string_view theme_of_scheme(std::uint32_t color_scheme);
std::string_view theme_of_gtk_name(std::string_view theme_name, bool prefer_dark);

class WindowService {
 public:
  WindowService(std::string label, std::shared_ptr<EventService> events);
  ~WindowService();
  WindowService(const WindowService&) = delete;
  WindowService& operator=(const WindowService&) = delete;

  // The window and its web view from now on: their changes become events, the icon is set.
  // Main thread only.
  void attach(GtkWindow* window, WebKitWebView* view, const config::Icon& icon);
  void detach();

  runtime::Reply activity_name(const util::Json& args);
  runtime::Reply available_monitors(const util::Json& args);
  runtime::Reply current_monitor(const util::Json& args);
  runtime::Reply cursor_position(const util::Json& args);
  runtime::Reply get_all_windows(const util::Json& args);
  runtime::Reply inner_position(const util::Json& args);
  runtime::Reply inner_size(const util::Json& args);
  runtime::Reply internal_toggle_maximize(const util::Json& args);
  runtime::Reply is_always_on_top(const util::Json& args);
  runtime::Reply is_closable(const util::Json& args);
  runtime::Reply is_decorated(const util::Json& args);
  runtime::Reply is_enabled(const util::Json& args);
  runtime::Reply is_focused(const util::Json& args);
  runtime::Reply is_fullscreen(const util::Json& args);
  runtime::Reply is_maximizable(const util::Json& args);
  runtime::Reply is_maximized(const util::Json& args);
  runtime::Reply is_minimizable(const util::Json& args);
  runtime::Reply is_minimized(const util::Json& args);
  runtime::Reply is_resizable(const util::Json& args);
  runtime::Reply is_visible(const util::Json& args);
  runtime::Reply monitor_from_point(const util::Json& args);
  runtime::Reply outer_position(const util::Json& args);
  runtime::Reply outer_size(const util::Json& args);
  runtime::Reply primary_monitor(const util::Json& args);
  runtime::Reply scale_factor(const util::Json& args);
  runtime::Reply scene_identifier(const util::Json& args);
  runtime::Reply theme(const util::Json& args);
  runtime::Reply title(const util::Json& args);

  runtime::Reply get_all_webviews(const util::Json& args);
  runtime::Reply internal_toggle_devtools(const util::Json& args);
  runtime::Reply webview_position(const util::Json& args);
  runtime::Reply webview_size(const util::Json& args);

  // Gives the registry's "window" and "webview" services (registered already) their operations.
  void register_operations(ServiceRegistry& registry);

  // The desktop's theme now: "light" or "dark".
  std::string current_theme() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace shell::services

/*
 * Answers a page's questions about its GTK window and webview, and tells the page when the window
 * changes. WindowService::attach connects GTK, WebKit and desktop portal signals to one State
 * object, whose static handlers compare the new values with those last sent and emit events
 * through the EventService. The operations read the live widgets through the same State and fail
 * while no window is attached; detach must undo the connections, since the handlers hold a bare
 * pointer to the State. GTK works in logical pixels, so sizes and positions are multiplied by the
 * scale factor before they leave.
 */
#include "shell/services/window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <climits>
#include <cstdlib>
#include <optional>

#include "platform/glib.hpp"
#include "shell/services/operations.hpp"
#include "util/args.hpp"
#include "util/ascii.hpp"

namespace shell::services {

using util::Json;

// Any value other than 1 gives "light", including 0, which means no preference. theme_now
// therefore filters out 0 before it calls this.
std::string_view theme_of_scheme(std::uint32_t color_scheme) { return color_scheme == 1 ? "dark" : "light"; }

// The preference wins over the name. Without it the comparison ignores case and looks at the end
// of the name: "Adwaita:dark" and "Yaru-Dark" are dark, while "Darkly" is light.
std::string_view theme_of_gtk_name(std::string_view theme_name, bool prefer_dark) {
  if (prefer_dark) return "dark";
  // "Name:dark" (the variant of GTK_THEME) or a theme whose name ends in "-dark".
  const std::string lower = util::ascii_lower(theme_name);
  return lower.ends_with(":dark") || lower.ends_with("-dark") ? "dark" : "light";
}

namespace {

constexpr char kNotOpen[] = "the window is not open";
constexpr char kUnsupported[] = "unsupported on this platform";

Json size_json(int width, int height) { return Json{{"width", width}, {"height", height}}; }
Json point_json(int x, int y) { return Json{{"x", x}, {"y", y}}; }

// Describes a monitor in physical pixels, using the monitor's own scale: a logical area of 1920 by
// 1080 at scale 2 is reported as 3840 by 2160. A missing monitor becomes null.
Json monitor_json(GdkMonitor* monitor, int index) {
  if (monitor == nullptr) return Json(nullptr);
  const int scale = gdk_monitor_get_scale_factor(monitor);
  GdkRectangle area{}, work{};
  gdk_monitor_get_geometry(monitor, &area);
  gdk_monitor_get_workarea(monitor, &work);
  const char* model = gdk_monitor_get_model(monitor);
  Json out = Json::object();
  // The index counts from 0 but the fallback name counts from 1, so the first monitor without a
  // model is "Monitor 1".
  out["name"] = model != nullptr && *model != '\0' ? std::string(model) : "Monitor " + std::to_string(index + 1);
  out["position"] = point_json(area.x * scale, area.y * scale);
  out["size"] = size_json(area.width * scale, area.height * scale);
  out["scaleFactor"] = scale;
  out["workArea"] = Json{{"position", point_json(work.x * scale, work.y * scale)},
                         {"size", size_json(work.width * scale, work.height * scale)}};
  return out;
}

// A monitor that is not in the display's list, or a null one, gives 0. The null case does no harm,
// as monitor_json answers null before it looks at the index.
int index_of(GdkDisplay* display, GdkMonitor* monitor) {
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i)
    if (gdk_display_get_monitor(display, i) == monitor) return i;
  return 0;
}

}  // namespace

// The state behind the service, and the `data` pointer of every signal handler below. It is held
// through a unique_ptr, so its address stays the same from attach to detach.
struct WindowService::State {
  std::string label;
  std::shared_ptr<EventService> events;
  // Both widgets are borrowed: no reference is taken. A null window is the sign that nothing is
  // attached, and the operations and detach test for it.
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  platform::glib::GPtr<GdkPixbuf> icon;

  // What the page was last told, so that an event goes out only for a change.
  int width = -1, height = -1, x = INT_MIN, y = INT_MIN, scale = 0;
  // The theme the page was last told, which can lag behind theme_now until a change signal
  // arrives.
  std::string theme;
  // The desktop portal's colour scheme (0 no preference, 1 dark, 2 light), once read.
  std::optional<std::uint32_t> portal_scheme;
  platform::glib::GPtr<GDBusConnection> bus;
  guint portal_signal = 0;
  platform::glib::GPtr<GCancellable> cancellable;

  bool devtools_open = false;
  // Set once a close request has been handed to the page, so that further requests do not send the
  // event again. The timer id beside it is 0 whenever no timeout is pending.
  bool closing = false;
  guint close_timer = 0;

  int scale_now() const { return gtk_widget_get_scale_factor(GTK_WIDGET(window)); }
  GdkWindow* gdk() const { return gtk_widget_get_window(GTK_WIDGET(window)); }

  // Asks three sources in order: the portal's scheme if it states a preference, then the GTK_THEME
  // variable, then GTK's settings. With the portal at 2 and GTK_THEME set to "Adwaita:dark", the
  // answer is "light".
  std::string theme_now() const {
    if (portal_scheme && *portal_scheme != 0) return std::string(theme_of_scheme(*portal_scheme));
    const char* forced = std::getenv("GTK_THEME");
    // The variable names the theme outright, so the setting that prefers dark themes is left out
    // of the decision.
    if (forced != nullptr && *forced != '\0') return std::string(theme_of_gtk_name(forced, false));
    gchar* name = nullptr;
    gboolean prefer_dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-theme-name", &name, "gtk-application-prefer-dark-theme",
                 &prefer_dark, nullptr);
    const platform::glib::GText owned(name);
    return std::string(theme_of_gtk_name(owned ? owned.get() : "", prefer_dark));
  }

  void emit(std::string_view event, const Json& payload) { events->emit(event, payload); }

  // Several signals lead here for what may be one change, as when a theme switch alters both the
  // name and the dark preference. The comparison keeps the page from hearing the same theme twice.
  void theme_may_have_changed() {
    auto now = theme_now();
    if (now == theme) return;
    theme = now;
    emit("window://theme-changed", Json(theme));
  }

  // Reached either when the page has had the close event or when the time limit runs out. The
  // timer is removed first, so it cannot fire for a window already destroyed. gtk_widget_destroy
  // does not raise delete-event, so this does not lead back into on_delete.
  void finish_close() {
    if (close_timer != 0) g_source_remove(close_timer);
    close_timer = 0;
    if (window != nullptr) gtk_widget_destroy(GTK_WIDGET(window));
  }

  // Signals of the window.
  static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
    auto* self = static_cast<State*>(data);
    // One configure event can mean a resize, a move or both, so each is compared and reported on
    // its own. The starting values of -1 and INT_MIN match no real window, which makes the first
    // event report both.
    const int scale = self->scale_now();
    const int width = event->width * scale, height = event->height * scale;
    if (width != self->width || height != self->height) {
      self->width = width;
      self->height = height;
      self->emit("window://resized", size_json(width, height));
    }
    int x = 0, y = 0;
    gtk_window_get_position(self->window, &x, &y);
    x *= scale;
    y *= scale;
    if (x != self->x || y != self->y) {
      self->x = x;
      self->y = y;
      self->emit("window://moved", point_json(x, y));
    }
    // FALSE lets GTK's own handling of the event go on.
    return FALSE;
  }

  static void on_active(GObject*, GParamSpec*, gpointer data) {
    auto* self = static_cast<State*>(data);
    self->emit(gtk_window_is_active(self->window) ? "window://focus" : "window://blur", Json(nullptr));
  }

  // Sends the new size along with the scale, because the physical size changes even when the
  // logical one does not: a window of 800 by 600 going from scale 1 to 2 is reported as 1600 by
  // 1200.
  static void on_scale(GObject*, GParamSpec*, gpointer data) {
    auto* self = static_cast<State*>(data);
    const int scale = self->scale_now();
    if (scale == self->scale) return;
    self->scale = scale;
    int width = 0, height = 0;
    gtk_window_get_size(self->window, &width, &height);
    self->emit("window://scale-change",
               Json{{"scaleFactor", scale}, {"size", size_json(width * scale, height * scale)}});
  }

  static void on_gtk_theme(GObject*, GParamSpec*, gpointer data) { static_cast<State*>(data)->theme_may_have_changed(); }

  // The return value decides the window's fate: TRUE stops GTK from destroying it now, FALSE lets
  // the default destroy go ahead. With a listener the close is put off until finish_close runs,
  // from the delivery callback or from the timer, whichever comes first.
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<State*>(data);
    if (self->closing) return TRUE;  // the first request is on its way
    // The window closes once the page has had the event; at once when no one listens.
    const bool sent = self->events->emit("window://close-requested", Json(nullptr), [self] { self->finish_close(); });
    if (!sent) return FALSE;
    self->closing = true;
    // Bounds the wait, so a page that hangs cannot keep its window open.
    self->close_timer = g_timeout_add(static_cast<guint>(close_delivery_limit.count()), on_close_limit, self);
    return TRUE;
  }

  static gboolean on_close_limit(gpointer data) {
    auto* self = static_cast<State*>(data);
    // Returning G_SOURCE_REMOVE already ends this timer. The id is cleared first so that
    // finish_close does not try to remove the same source again.
    self->close_timer = 0;
    self->finish_close();
    return G_SOURCE_REMOVE;
  }

  static void on_inspector_closed(WebKitWebInspector*, gpointer data) { static_cast<State*>(data)->devtools_open = false; }

  // The portal's colour scheme: read once, then followed.
  static std::optional<std::uint32_t> scheme_of(GVariant* value) {
    // Read answers a variant inside a variant.
    platform::glib::GPtr<GVariant> inner(g_variant_ref(value));
    while (g_variant_is_of_type(inner.get(), G_VARIANT_TYPE_VARIANT)) inner.reset(g_variant_get_variant(inner.get()));
    // A value of another type counts as no answer, and theme_now then falls through to GTK's
    // settings.
    if (!g_variant_is_of_type(inner.get(), G_VARIANT_TYPE_UINT32)) return std::nullopt;
    return g_variant_get_uint32(inner.get());
  }

  static void on_portal_read(GObject* source, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    const platform::glib::GPtr<GVariant> reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error));
    // No portal (or cancelled because the window is gone): GTK's settings decide.
    const platform::glib::GPtr<GError> ignored(error);
    if (!reply) return;
    // `data` is touched only after the reply is known to be there. A cancelled call still comes
    // back here, possibly when the State no longer exists.
    auto* self = static_cast<State*>(data);
    GVariant* value = nullptr;
    // The "v" format hands over a new reference, which `owned` releases at the end. The call asked
    // for the type "(v)", so a reply of another shape has already arrived as an error.
    g_variant_get(reply.get(), "(v)", &value);
    const platform::glib::GPtr<GVariant> owned(value);
    self->portal_scheme = scheme_of(value);
    self->theme_may_have_changed();
  }

  static void on_portal_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                GVariant* parameters, gpointer data) {
    auto* self = static_cast<State*>(data);
    const gchar* space = nullptr;
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    // g_variant_get needs a value that matches its format string, so a signal with other
    // parameters is dropped first. In that format "&s" lends the strings from `parameters`, while
    // the variant is a new reference to release.
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
    g_variant_get(parameters, "(&s&sv)", &space, &key, &value);
    const platform::glib::GPtr<GVariant> owned(value);
    if (g_strcmp0(space, "org.freedesktop.appearance") == 0 && g_strcmp0(key, "color-scheme") == 0)
      self->portal_scheme = scheme_of(value);
    self->theme_may_have_changed();
  }

  // Subscribes before it sends the read, so a change made between the two is not missed. The read
  // is asynchronous with a limit of 2000 ms; until it answers, theme_now uses GTK's sources.
  // Without a session bus nothing is followed.
  void follow_portal() {
    bus.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    if (!bus) return;
    cancellable.reset(g_cancellable_new());
    portal_signal = g_dbus_connection_signal_subscribe(
        bus.get(), "org.freedesktop.portal.Desktop", "org.freedesktop.portal.Settings", "SettingChanged",
        "/org/freedesktop/portal/desktop", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_portal_changed, this, nullptr);
    g_dbus_connection_call(bus.get(), "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                           "org.freedesktop.portal.Settings", "Read",
                           g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), G_VARIANT_TYPE("(v)"),
                           G_DBUS_CALL_FLAGS_NONE, 2000, cancellable.get(), on_portal_read, this);
  }

  // Cancels a read still under way and ends the subscription, both of which carry a pointer to
  // this State. The bus is let go last because unsubscribing needs it. A second call finds nothing
  // left to do.
  void stop_following_portal() {
    if (cancellable) {
      g_cancellable_cancel(cancellable.get());
      cancellable.reset();
    }
    if (bus && portal_signal != 0) g_dbus_connection_signal_unsubscribe(bus.get(), portal_signal);
    portal_signal = 0;
    bus.reset();
  }
};

WindowService::WindowService(std::string label, std::shared_ptr<EventService> events)
    : state_(std::make_unique<State>()) {
  state_->label = std::move(label);
  state_->events = std::move(events);
}

WindowService::~WindowService() { detach(); }

// Any earlier window is detached first, so the handlers are not connected twice. Scale and theme
// are recorded before the signals are connected, which gives the first notifications something to
// be compared with.
void WindowService::attach(GtkWindow* window, WebKitWebView* view, const config::Icon& icon) {
  detach();
  auto& s = *state_;
  s.window = window;
  s.view = view;
  // The pixbuf does not copy the pixels, so `icon.rgba` must stay valid for as long as the pixbuf
  // is in use. The size must be exactly four bytes for each pixel, 4096 for an icon of 32 by 32;
  // otherwise no icon is set.
  if (icon.rgba != nullptr && icon.size == std::size_t{icon.width} * icon.height * 4) {
    s.icon.reset(gdk_pixbuf_new_from_data(icon.rgba, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                      static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr, nullptr));
    gtk_window_set_icon(window, s.icon.get());
  }
  s.scale = s.scale_now();
  s.theme = s.theme_now();
  g_signal_connect(window, "configure-event", G_CALLBACK(State::on_configure), &s);
  g_signal_connect(window, "notify::is-active", G_CALLBACK(State::on_active), &s);
  g_signal_connect(window, "notify::scale-factor", G_CALLBACK(State::on_scale), &s);
  g_signal_connect(window, "delete-event", G_CALLBACK(State::on_delete), &s);
  // The settings object is shared by the whole process and outlives the window, so these two
  // connections would remain after the window is gone if detach did not remove them.
  GtkSettings* settings = gtk_settings_get_default();
  g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(State::on_gtk_theme), &s);
  g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(State::on_gtk_theme), &s);
  g_signal_connect(webkit_web_view_get_inspector(view), "closed", G_CALLBACK(State::on_inspector_closed), &s);
  s.follow_portal();
}

// Returns at once when nothing is attached, so the destructor and attach can both call it freely.
// The handlers are found by their data pointer, which is why every connection in attach passes &s.
// The widget pointers are cleared last, as the disconnects still need them.
void WindowService::detach() {
  auto& s = *state_;
  if (s.window == nullptr) return;
  s.stop_following_portal();
  if (s.close_timer != 0) g_source_remove(s.close_timer);
  s.close_timer = 0;
  g_signal_handlers_disconnect_by_data(s.window, &s);
  g_signal_handlers_disconnect_by_data(gtk_settings_get_default(), &s);
  if (s.view != nullptr) g_signal_handlers_disconnect_by_data(webkit_web_view_get_inspector(s.view), &s);
  s.icon.reset();
  s.window = nullptr;
  s.view = nullptr;
  s.closing = false;
}

// Needs no attached window, unlike the operation `theme`.
std::string WindowService::current_theme() const { return state_->theme_now(); }

// Every operation answers "the window is not open" when there is no window.
#define TV_NEED_WINDOW()                                        \
  auto& s = *state_;                                            \
  if (s.window == nullptr) return std::unexpected(std::string(kNotOpen))

runtime::Reply WindowService::activity_name(const Json&) { return std::unexpected(std::string(kUnsupported)); }
runtime::Reply WindowService::scene_identifier(const Json&) { return std::unexpected(std::string(kUnsupported)); }

runtime::Reply WindowService::get_all_windows(const Json&) {
  TV_NEED_WINDOW();
  return Json::array({s.label});
}

runtime::Reply WindowService::title(const Json&) {
  TV_NEED_WINDOW();
  const char* text = gtk_window_get_title(s.window);
  return Json(text != nullptr ? text : "");
}

runtime::Reply WindowService::theme(const Json&) {
  TV_NEED_WINDOW();
  return Json(s.theme_now());
}

runtime::Reply WindowService::scale_factor(const Json&) {
  TV_NEED_WINDOW();
  return Json(s.scale_now());
}

// GTK's window size leaves out the frame that a window manager adds; outer_size is the one that
// counts it.
runtime::Reply WindowService::inner_size(const Json&) {
  TV_NEED_WINDOW();
  const int scale = s.scale_now();
  int width = 0, height = 0;
  gtk_window_get_size(s.window, &width, &height);
  return size_json(width * scale, height * scale);
}

runtime::Reply WindowService::outer_size(const Json&) {
  TV_NEED_WINDOW();
  const int scale = s.scale_now();
  GdkRectangle frame{};
  // A window not yet realized has no GDK window to ask for its frame, so the inner size stands in
  // for the outer one.
  if (s.gdk() == nullptr) return inner_size(Json::object());
  gdk_window_get_frame_extents(s.gdk(), &frame);
  return size_json(frame.width * scale, frame.height * scale);
}

runtime::Reply WindowService::inner_position(const Json&) {
  TV_NEED_WINDOW();
  const int scale = s.scale_now();
  int x = 0, y = 0;
  // Before the window is realized there is no origin to read, and the answer is 0, 0 instead of an
  // error. outer_position does the same.
  if (s.gdk() != nullptr) gdk_window_get_origin(s.gdk(), &x, &y);
  return point_json(x * scale, y * scale);
}

runtime::Reply WindowService::outer_position(const Json&) {
  TV_NEED_WINDOW();
  const int scale = s.scale_now();
  GdkRectangle frame{};
  if (s.gdk() != nullptr) gdk_window_get_frame_extents(s.gdk(), &frame);
  return point_json(frame.x * scale, frame.y * scale);
}

runtime::Reply WindowService::cursor_position(const Json&) {
  TV_NEED_WINDOW();
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(s.window));
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  int x = 0, y = 0;
  if (pointer == nullptr) return std::unexpected(std::string("the display has no pointer"));
  gdk_device_get_position(pointer, nullptr, &x, &y);
  // The pointer's place is scaled by the factor of this service's window, whichever monitor the
  // pointer is on.
  const int scale = s.scale_now();
  return point_json(x * scale, y * scale);
}

runtime::Reply WindowService::available_monitors(const Json&) {
  TV_NEED_WINDOW();
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(s.window));
  Json out = Json::array();
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i)
    out.push_back(monitor_json(gdk_display_get_monitor(display, i), i));
  return out;
}

runtime::Reply WindowService::current_monitor(const Json&) {
  TV_NEED_WINDOW();
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(s.window));
  if (s.gdk() == nullptr) return Json(nullptr);
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(display, s.gdk());
  return monitor_json(monitor, index_of(display, monitor));
}

runtime::Reply WindowService::primary_monitor(const Json&) {
  TV_NEED_WINDOW();
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(s.window));
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  return monitor_json(monitor, index_of(display, monitor));
}

runtime::Reply WindowService::monitor_from_point(const Json& args) {
  TV_NEED_WINDOW();
  util::args::Reader r(args, "window.monitor_from_point");
  const auto x = r.required<double>("x");
  const auto y = r.required<double>("y");
  if (!r.ok()) return std::unexpected(r.error());
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(s.window));
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    const int scale = gdk_monitor_get_scale_factor(monitor);
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    // The far edges do not belong to the monitor: one at 0 with a logical width of 1920 and scale
    // 2 holds x from 0 up to but not including 3840. The first monitor that holds the point is the
    // answer, and a point outside them all gives null.
    if (x >= area.x * scale && x < (area.x + area.width) * scale && y >= area.y * scale &&
        y < (area.y + area.height) * scale)
      return monitor_json(monitor, i);
  }
  return Json(nullptr);
}

namespace {

// These states are known to GDK and not to the GTK window, so they come from the GDK window. One
// not yet realized counts as having none of them.
bool has_state(GdkWindow* window, GdkWindowState flag) {
  return window != nullptr && (gdk_window_get_state(window) & flag) != 0;
}

}  // namespace

runtime::Reply WindowService::is_always_on_top(const Json&) {
  TV_NEED_WINDOW();
  return Json(has_state(s.gdk(), GDK_WINDOW_STATE_ABOVE));
}
runtime::Reply WindowService::is_closable(const Json&) {
  TV_NEED_WINDOW();
  return Json(gtk_window_get_deletable(s.window) != FALSE);
}
runtime::Reply WindowService::is_decorated(const Json&) {
  TV_NEED_WINDOW();
  return Json(gtk_window_get_decorated(s.window) != FALSE);
}
runtime::Reply WindowService::is_enabled(const Json&) {
  TV_NEED_WINDOW();
  return Json(gtk_widget_get_sensitive(GTK_WIDGET(s.window)) != FALSE);
}
runtime::Reply WindowService::is_focused(const Json&) {
  TV_NEED_WINDOW();
  return Json(gtk_window_is_active(s.window) != FALSE);
}
runtime::Reply WindowService::is_fullscreen(const Json&) {
  TV_NEED_WINDOW();
  return Json(has_state(s.gdk(), GDK_WINDOW_STATE_FULLSCREEN));
}
runtime::Reply WindowService::is_maximizable(const Json&) {
  TV_NEED_WINDOW();  // GTK maximizes every resizable window
  return Json(gtk_window_get_resizable(s.window) != FALSE);
}
runtime::Reply WindowService::is_maximized(const Json&) {
  TV_NEED_WINDOW();
  return Json(gtk_window_is_maximized(s.window) != FALSE);
}
runtime::Reply WindowService::is_minimizable(const Json&) {
  TV_NEED_WINDOW();  // a normal window can always be iconified
  return Json(gtk_window_get_type_hint(s.window) == GDK_WINDOW_TYPE_HINT_NORMAL);
}
runtime::Reply WindowService::is_minimized(const Json&) {
  TV_NEED_WINDOW();
  return Json(has_state(s.gdk(), GDK_WINDOW_STATE_ICONIFIED));
}
runtime::Reply WindowService::is_resizable(const Json&) {
  TV_NEED_WINDOW();
  return Json(gtk_window_get_resizable(s.window) != FALSE);
}
runtime::Reply WindowService::is_visible(const Json&) {
  TV_NEED_WINDOW();
  return Json(gtk_widget_get_visible(GTK_WIDGET(s.window)) != FALSE);
}

runtime::Reply WindowService::internal_toggle_maximize(const Json&) {
  TV_NEED_WINDOW();
  // Does nothing, and still answers null, for a window of fixed size, in line with is_maximizable.
  if (!gtk_window_get_resizable(s.window)) return Json(nullptr);
  if (gtk_window_is_maximized(s.window))
    gtk_window_unmaximize(s.window);
  else
    gtk_window_maximize(s.window);
  return Json(nullptr);
}

runtime::Reply WindowService::get_all_webviews(const Json&) {
  TV_NEED_WINDOW();
  // The window holds a single webview, which goes by the window's own label.
  return Json::array({Json{{"label", s.label}, {"windowLabel", s.label}}});
}

runtime::Reply WindowService::webview_position(const Json&) {
  TV_NEED_WINDOW();
  int x = 0, y = 0;
  // Translates the view's top left corner into the window's coordinates, so the result is relative
  // to the window and not to the screen.
  gtk_widget_translate_coordinates(GTK_WIDGET(s.view), GTK_WIDGET(s.window), 0, 0, &x, &y);
  const int scale = s.scale_now();
  return point_json(x * scale, y * scale);
}

runtime::Reply WindowService::webview_size(const Json&) {
  TV_NEED_WINDOW();
  const int scale = s.scale_now();
  return size_json(gtk_widget_get_allocated_width(GTK_WIDGET(s.view)) * scale,
                   gtk_widget_get_allocated_height(GTK_WIDGET(s.view)) * scale);
}

runtime::Reply WindowService::internal_toggle_devtools(const Json&) {
  TV_NEED_WINDOW();
  if (!webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(s.view)))
    return std::unexpected(std::string("the developer tools are off"));
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(s.view);
  // The open state is kept in a flag, which on_inspector_closed clears when the inspector is
  // closed by other means. Without that, the next toggle would try to close an inspector already
  // gone.
  if (s.devtools_open) {
    webkit_web_inspector_close(inspector);
    s.devtools_open = false;
  } else {
    webkit_web_inspector_show(inspector);
    s.devtools_open = true;
  }
  return Json(nullptr);
}

#undef TV_NEED_WINDOW

namespace {

using Operation = runtime::Reply (WindowService::*)(const Json&);

// Maps the names a page uses to the methods above. The row count is part of the type, so it must
// change along with the rows, and new rows must keep the order that the assertion below checks.
constexpr OperationTable<Operation, 28> window_operations{{
    {"activity_name", &WindowService::activity_name},
    {"available_monitors", &WindowService::available_monitors},
    {"current_monitor", &WindowService::current_monitor},
    {"cursor_position", &WindowService::cursor_position},
    {"get_all_windows", &WindowService::get_all_windows},
    {"inner_position", &WindowService::inner_position},
    {"inner_size", &WindowService::inner_size},
    {"internal_toggle_maximize", &WindowService::internal_toggle_maximize},
    {"is_always_on_top", &WindowService::is_always_on_top},
    {"is_closable", &WindowService::is_closable},
    {"is_decorated", &WindowService::is_decorated},
    {"is_enabled", &WindowService::is_enabled},
    {"is_focused", &WindowService::is_focused},
    {"is_fullscreen", &WindowService::is_fullscreen},
    {"is_maximizable", &WindowService::is_maximizable},
    {"is_maximized", &WindowService::is_maximized},
    {"is_minimizable", &WindowService::is_minimizable},
    {"is_minimized", &WindowService::is_minimized},
    {"is_resizable", &WindowService::is_resizable},
    {"is_visible", &WindowService::is_visible},
    {"monitor_from_point", &WindowService::monitor_from_point},
    {"outer_position", &WindowService::outer_position},
    {"outer_size", &WindowService::outer_size},
    {"primary_monitor", &WindowService::primary_monitor},
    {"scale_factor", &WindowService::scale_factor},
    {"scene_identifier", &WindowService::scene_identifier},
    {"theme", &WindowService::theme},
    {"title", &WindowService::title},
}};
static_assert(sorted_table(window_operations));

constexpr OperationTable<Operation, 4> webview_operations{{
    {"get_all_webviews", &WindowService::get_all_webviews},
    {"internal_toggle_devtools", &WindowService::internal_toggle_devtools},
    {"webview_position", &WindowService::webview_position},
    {"webview_size", &WindowService::webview_size},
}};
static_assert(sorted_table(webview_operations));

}  // namespace

// One object serves two registry entries: the window and webview operations are separate tables
// but share the same State, and so the same attached window.
void WindowService::register_operations(ServiceRegistry& registry) {
  serve_operations(registry, window_service, *this, window_operations);
  serve_operations(registry, webview_service, *this, webview_operations);
}

}  // namespace shell::services

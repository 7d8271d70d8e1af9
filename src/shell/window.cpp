#include "shell/window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cmath>

#include "shell/bridge.hpp"

namespace shell {
namespace {

// One call's answer on its way back to the page. The reply channel calls its callback
// exactly once, from any thread; the answer is then handed to the main loop, which gives it
// to WebKit and frees this.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  util::Json id;
  std::string text;
};

gboolean return_reply(gpointer data) {
  auto* pending = static_cast<PendingReply*>(data);
  JSCValue* value = jsc_value_new_string(pending->context, pending->text.c_str());
  webkit_script_message_reply_return_value(pending->reply, value);
  g_object_unref(value);
  return G_SOURCE_REMOVE;
}

void free_reply(gpointer data) {
  auto* pending = static_cast<PendingReply*>(data);
  webkit_script_message_reply_unref(pending->reply);
  g_object_unref(pending->context);
  delete pending;
}

void answer_now(WebKitScriptMessageReply* reply, JSCContext* context, const util::Json& id, const runtime::Reply& r) {
  auto text = bridge::reply_text(id, r);
  JSCValue* value = jsc_value_new_string(context, text.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

}  // namespace

struct MainWindow::Signals {
  static gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* self = static_cast<MainWindow*>(data);
    JSCContext* context = jsc_value_get_context(message);
    if (!jsc_value_is_string(message)) {
      answer_now(reply, context, nullptr, std::unexpected(std::string("malformed call: not a text")));
      return TRUE;
    }
    char* raw = jsc_value_to_string(message);
    auto request = bridge::parse_request(raw);
    g_free(raw);
    if (!request) {
      answer_now(reply, context, request.error().id, std::unexpected(request.error().error));
      return TRUE;
    }
    auto* pending = new PendingReply{webkit_script_message_reply_ref(reply),
                                     static_cast<JSCContext*>(g_object_ref(context)), request->id, {}};
    runtime::ReplyChannel channel([pending](runtime::Reply r) {
      pending->text = bridge::reply_text(pending->id, r);
      g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, return_reply, pending, free_reply);
    });
    // The origin is the page the web view has committed, read here when the call arrives.
    self->router_.route(Call{std::move(request->key), std::move(request->args), self->label_, self->committed_uri_},
                        channel);
    return TRUE;
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    // The web view's address already names a redirected load's target while that load is
    // provisional and the old page still runs and calls; only a commit changes the caller.
    if (event != WEBKIT_LOAD_COMMITTED) return;
    auto* self = static_cast<MainWindow*>(data);
    const char* uri = webkit_web_view_get_uri(view);
    self->committed_uri_ = uri ? uri : "";
    self->events_->forget_listeners();
  }

  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
    auto* self = static_cast<MainWindow*>(data);
    self->committed_uri_.clear();
    self->events_->forget_listeners();
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<MainWindow*>(data);
    self->window_ = nullptr;
    self->view_ = nullptr;
    self->box_ = nullptr;
    self->menu_bar_ = nullptr;
    self->events_->set_deliver(nullptr);
    self->events_->forget_listeners();
  }
};

MainWindow::MainWindow(GtkApplication* application, const config::WindowConfig& settings, const std::string& location,
                       const Router& router, std::shared_ptr<services::EventService> events)
    : label_(settings.label), router_(router), events_(std::move(events)) {
  window_ = gtk_application_window_new(application);
  auto* window = GTK_WINDOW(window_);
  gtk_window_set_title(window, settings.title.c_str());
  gtk_window_set_default_size(window, static_cast<int>(std::lround(settings.width)),
                              static_cast<int>(std::lround(settings.height)));
  gtk_window_set_resizable(window, settings.resizable);
  gtk_window_set_deletable(window, settings.closable);
  gtk_window_set_decorated(window, settings.decorations);
  gtk_window_set_accept_focus(window, settings.focusable);
  gtk_window_set_focus_on_map(window, settings.focus);
  gtk_window_set_keep_above(window, settings.always_on_top);
  gtk_window_set_keep_below(window, settings.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(window, settings.skip_taskbar);
  if (settings.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  if (settings.maximized) gtk_window_maximize(window);
  if (settings.fullscreen) gtk_window_fullscreen(window);
  if (settings.visible_on_all_workspaces) gtk_window_stick(window);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Both scripts go into the top frame only; the message handler exists only in the private world.
  WebKitUserScript* page = webkit_user_script_new(bridge::page_script().data(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  WebKitUserScript* relay = webkit_user_script_new_for_world(
      bridge::relay_script().data(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      bridge::world_name, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, page);
  webkit_user_content_manager_add_script(content, relay);
  webkit_user_script_unref(page);
  webkit_user_script_unref(relay);
  g_signal_connect(content, "script-message-with-reply-received::tavrinco", G_CALLBACK(Signals::on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, bridge::handler_name,
                                                                         bridge::world_name);

  auto* view_widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
  g_object_unref(content);
  view_ = WEBKIT_WEB_VIEW(view_widget);
  WebKitSettings* web = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_javascript(web, settings.scripts_enabled);
  if (settings.devtools) webkit_settings_set_enable_developer_extras(web, *settings.devtools);
  // With the shell's own file-drop handling off, files dropped on the window reach the page
  // as ordinary drag-and-drop events; nothing is installed for them here.

  g_signal_connect(view_, "load-changed", G_CALLBACK(Signals::on_load_changed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(Signals::on_web_process_terminated), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(Signals::on_destroy), this);

  events_->set_deliver([this](const util::Json& message) {
    if (view_ == nullptr || committed_uri_.empty()) return;
    auto script = bridge::event_script(message, committed_uri_);
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), bridge::world_name,
                                        nullptr, nullptr, nullptr, nullptr);
  });

  box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_end(GTK_BOX(box_), view_widget, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window_), box_);
  webkit_web_view_load_uri(view_, location.c_str());
  if (settings.visible) gtk_widget_show_all(window_);
}

void MainWindow::set_menu_bar(GtkWidget* bar) {
  if (box_ == nullptr || bar == menu_bar_) return;
  if (menu_bar_ != nullptr) gtk_container_remove(GTK_CONTAINER(box_), menu_bar_);
  menu_bar_ = bar;
  if (bar == nullptr) return;
  gtk_box_pack_start(GTK_BOX(box_), bar, FALSE, FALSE, 0);
  gtk_widget_show_all(bar);
}

MainWindow::~MainWindow() {
  events_->set_deliver(nullptr);
  if (window_ != nullptr) {
    g_signal_handlers_disconnect_by_data(window_, this);
    if (view_ != nullptr) {
      g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(view_), this);
      g_signal_handlers_disconnect_by_data(view_, this);
    }
    gtk_widget_destroy(window_);
  }
}

}  // namespace shell

#include "shell/window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <span>
#include <thread>
#include <cstdio>
#include <mutex>

#include "config/url.hpp"
#include "platform/folders.hpp"
#include "platform/glib.hpp"
#include "shell/bridge.hpp"

namespace shell {

namespace {

constexpr std::string_view kOfflinePage = R"html(<!DOCTYPE html>
<html lang="pt">
<head>
<meta charset="utf-8">
<title>@PRODUCT@</title>
<style>
  html, body { height: 100%; margin: 0; }
  body { display: flex; align-items: center; justify-content: center; font-family: sans-serif;
         background: #f4f5f7; color: #1f2933; }
  @media (prefers-color-scheme: dark) { body { background: #1f2933; color: #e4e7eb; } }
  main { max-width: 32rem; padding: 2rem; text-align: center; }
  h1 { font-size: 1.6rem; margin: 0 0 1.2rem; }
  p { line-height: 1.5; margin: 0 0 0.8rem; }
  p[lang="en"] { opacity: 0.75; }
  button { margin-top: 1rem; font-size: 1rem; padding: 0.6rem 1.6rem; border-radius: 0.4rem;
           border: 1px solid #3e4c59; background: #3e4c59; color: #fff; cursor: pointer; }
</style>
</head>
<body>
<main>
  <h1>@PRODUCT@</h1>
  <p>Não foi possível ligar ao servidor. Verifique a ligação à Internet; a aplicação volta a tentar
     quando a rede regressar.</p>
  <p lang="en">The server cannot be reached. Check your Internet connection; the application tries
     again when the network is back.</p>
  <button id="retry" type="button" autofocus>Tentar de novo · Retry</button>
</main>
<script>
  document.getElementById('retry').addEventListener('click', () => { location.href = @LOCATION@; });
</script>
</body>
</html>
)html";

// The HTML-escaped text (for the page's name) and a JavaScript string literal (for the location).
std::string html_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

void replace_all(std::string& text, std::string_view placeholder, const std::string& value) {
  for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size()))
    text.replace(at, placeholder.size(), value);
}

}  // namespace

std::string offline_page(std::string_view product_name, std::string_view location) {
  std::string page(kOfflinePage);
  replace_all(page, "@PRODUCT@", html_text(product_name));
  // A JSON string with every non-ASCII character and "<" escaped is a safe script literal.
  std::string literal = util::Json(std::string(location)).dump(-1, ' ', true, util::Json::error_handler_t::replace);
  replace_all(literal, "<", "\\u003c");
  replace_all(page, "@LOCATION@", literal);
  return page;
}

namespace {

// One call's answer on its way back to the page. The reply channel calls its callback exactly
// once, from any thread. A reply that comes while the main thread still waits in the call's
// handler (always so for main-thread operations, and for a quick task) is answered from there,
// inside the call, which spares the hop through the main loop; a later one is handed to the
// main loop, which gives it to WebKit. The handler's wait is a blocking one, bounded by
// kInlineReplyWait.
struct PendingReply {
  enum State { waiting, ready, handed_over };
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  util::Json id;
  std::string text;
  std::mutex mutex;
  std::condition_variable arrived;
  State state = waiting;  // under mutex

  // Gives WebKit the answer and lets go of its objects, on the main thread: the last owner
  // of this record may be a worker thread, which must not touch them.
  void answer() {
    platform::glib::GPtr<JSCValue> value(jsc_value_new_string(context, text.c_str()));
    webkit_script_message_reply_return_value(reply, value.get());
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
    reply = nullptr;
    context = nullptr;
  }
};
using SharedReply = std::shared_ptr<PendingReply>;

// How long the main thread waits, in a call's handler, for a task's reply.
constexpr auto kInlineReplyWait = std::chrono::microseconds(300);

gboolean return_reply(gpointer data) {
  (*static_cast<SharedReply*>(data))->answer();
  return G_SOURCE_REMOVE;
}

void free_reply(gpointer data) { delete static_cast<SharedReply*>(data); }

void answer_now(WebKitScriptMessageReply* reply, JSCContext* context, const util::Json& id, const runtime::Reply& r) {
  auto text = bridge::reply_text(id, r);
  platform::glib::GPtr<JSCValue> value(jsc_value_new_string(context, text.c_str()));
  webkit_script_message_reply_return_value(reply, value.get());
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
    auto request = bridge::parse_request(platform::glib::GText(jsc_value_to_string(message)).get());
    if (!request) {
      answer_now(reply, context, request.error().id, std::unexpected(request.error().error));
      return TRUE;
    }
    auto pending = std::make_shared<PendingReply>(webkit_script_message_reply_ref(reply),
                                                  static_cast<JSCContext*>(g_object_ref(context)), request->id);
    runtime::ReplyChannel channel([pending](runtime::Reply r) {
      auto text = bridge::reply_text(pending->id, r);
      {
        std::unique_lock lock(pending->mutex);
        pending->text = std::move(text);
        if (pending->state == PendingReply::waiting) {  // the handler answers
          pending->state = PendingReply::ready;
          lock.unlock();
          pending->arrived.notify_one();
          return;
        }
      }
      g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, return_reply, new SharedReply(pending), free_reply);
    });
    // The origin is the page the web view has committed, read here when the call arrives.
    self->router_.route(Call{std::move(request->key), std::move(request->args), self->label_, self->committed_uri_},
                        channel);
    {
      std::unique_lock lock(pending->mutex);
      if (!pending->arrived.wait_for(lock, kInlineReplyWait, [&] { return pending->state == PendingReply::ready; })) {
        pending->state = PendingReply::handed_over;  // answered later, through the main loop
        return TRUE;
      }
    }
    pending->answer();
    return TRUE;
  }

  static void on_event_delivered(GObject* view, GAsyncResult* result, gpointer data) {
    std::unique_ptr<services::EventService::Delivered> delivered(static_cast<services::EventService::Delivered*>(data));
    GError* error = nullptr;
    const platform::glib::GPtr<JSCValue> value(
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error));
    const platform::glib::GPtr<GError> ignored(error);
    // Run or failed (the page went away meanwhile): either way the page has had its chance.
    (*delivered)();
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<MainWindow*>(data);
    const char* uri = webkit_web_view_get_uri(view);
    const std::string address = uri ? uri : "";
    // The web view's address already names a redirected load's target while that load is
    // provisional and the old page still runs and calls; only a commit changes the caller.
    if (event != WEBKIT_LOAD_COMMITTED) return;
    self->committed_uri_ = address;
    self->offline_ = self->loading_offline_ && address == "about:blank";
    self->loading_offline_ = false;
    self->events_->forget_listeners();
    // The main frame shows the front-end (http or https: pages of other origins are turned away
    // when their answer comes) or the offline page, nothing else. What no policy stops before
    // it is shown (about:blank, a data: page, a redirect to a file: address) is replaced by the
    // front-end at once.
    if (!self->offline_ && !address.starts_with("http://") && !address.starts_with("https://")) {
      std::fprintf(stderr, "tavrinco: the window left the front-end for %s; back to %s\n", address.c_str(),
                   self->location_.c_str());
      webkit_web_view_load_uri(view, self->location_.c_str());
    }
  }

  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error, gpointer data) {
    auto* self = static_cast<MainWindow*>(data);
    // A load that was stopped (a navigation elsewhere, a newer load) or turned into a
    // download is no failure to reach the front-end.
    // Handled either way: WebKit's own error page would take the front-end's place (a redirect
    // to a file: address fails here, by WebKit's own rule, as a policy error).
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        error->domain == WEBKIT_POLICY_ERROR || error->domain == WEBKIT_PLUGIN_ERROR)
      return TRUE;
    if (failing_uri == nullptr || std::string_view(failing_uri) == "about:blank") return TRUE;
    if (!self->stays_home(failing_uri)) {
      // A load elsewhere that failed before its answer came: the user's browser may fare
      // better; the window keeps its page rather than show an error.
      self->navigation_.open_external(failing_uri);
      return TRUE;
    }
    std::fprintf(stderr, "tavrinco: the front-end at %s cannot be reached (%s); showing the offline page\n",
                 failing_uri, error->message);
    self->show_offline_page();
    return TRUE;
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* self = static_cast<MainWindow*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      // An answer that the web view would not show but save (an attachment, a type it cannot
      // display), in any frame: ignored, so it never turns into a download.
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      // The main frame's new page answers from another origin (a link, a script, a
      // redirect): it is never shown; the address goes to the user's browser, and the
      // window keeps the page it has. Subframes go where they like.
      if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
      const char* uri = webkit_uri_response_get_uri(webkit_response_policy_decision_get_response(response));
      if (uri == nullptr || self->stays_home(uri)) return FALSE;
      webkit_policy_decision_ignore(decision);
      self->navigation_.open_external(uri);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      // No frame goes to a scheme that shows no web page of its own (view-source:, file:, the
      // deep-link scheme or any other), by a link, a script or a redirect; about:, data:,
      // blob: and javascript: stay open to frames (the main frame is held on load, below).
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      const std::string_view address = uri ? uri : "";
      for (std::string_view scheme : {"http:", "https:", "about:", "data:", "blob:", "javascript:"})
        if (address.starts_with(scheme)) return FALSE;
      std::fprintf(stderr, "tavrinco: no frame goes to %s\n", uri ? uri : "");
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
    // target=_blank: no second window; the link goes to the user's browser.
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    webkit_policy_decision_ignore(decision);
    if (uri != nullptr && *uri != '\0') self->navigation_.open_external(uri);
    return TRUE;
  }

  // The web view starts no download of its own, whoever asks (the page, a link with a download
  // attribute, an answer sent as an attachment, a frame of any origin): each is cancelled as it
  // starts, before it has a destination, so no file is created or replaced.
  static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
    webkit_download_cancel(download);
    WebKitURIRequest* request = webkit_download_get_request(download);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    std::fprintf(stderr, "tavrinco: download of %s refused\n", uri ? uri : "(unknown)");
  }
  static gboolean on_decide_destination(WebKitDownload* download, gchar*, gpointer) {
    webkit_download_cancel(download);
    return TRUE;  // handled: no destination is set
  }

  // window.open: no second window either; the address goes to the user's browser.
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* self = static_cast<MainWindow*>(data);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri != nullptr && *uri != '\0') self->navigation_.open_external(uri);
    return nullptr;
  }

  static void on_network_changed(GNetworkMonitor*, gboolean available, gpointer data) {
    auto* self = static_cast<MainWindow*>(data);
    if (available && self->offline_ && self->view_ != nullptr) webkit_web_view_load_uri(self->view_, self->location_.c_str());
  }

  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* self = static_cast<MainWindow*>(data);
    self->committed_uri_.clear();
    self->events_->forget_listeners();
    // The page's process ended (it crashed, or ran out of memory): the window shows the
    // front-end again rather than nothing.
    std::fprintf(stderr, "tavrinco: the page's process ended (%d); loading %s again\n", static_cast<int>(reason),
                 self->location_.c_str());
    webkit_web_view_load_uri(view, self->location_.c_str());
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<MainWindow*>(data);
    self->windows_.detach();
    g_signal_handlers_disconnect_by_data(g_network_monitor_get_default(), self);
    self->window_ = nullptr;
    self->view_ = nullptr;
    self->box_ = nullptr;
    self->menu_bar_ = nullptr;
    self->events_->set_deliver(nullptr);
    self->events_->forget_listeners();
  }
};

namespace {

// What WebKit keeps in its data and its cache folder, by name, as earlier versions left it in
// the application's own folders.
constexpr std::string_view kWebData[] = {"localstorage", "databases", "storage", "hsts-storage.sqlite",
                                         "deviceidhashsalts", "mediakeys", "indexeddb", "serviceworkers",
                                         "itp", "cookies.sqlite"};
constexpr std::string_view kWebCache[] = {"WebKitCache", "CacheStorage", "applications", "hsts-storage.sqlite"};

// Moves each entry of `names` from `from` to `to` that is in the one and not yet in the other.
void move_entries(const std::filesystem::path& from, const std::filesystem::path& to,
                  std::span<const std::string_view> names) {
  for (const auto name : names) {
    std::error_code ec;
    const auto old_place = from / name;
    const auto new_place = to / name;
    if (!std::filesystem::exists(std::filesystem::symlink_status(old_place, ec)) ||
        std::filesystem::exists(std::filesystem::symlink_status(new_place, ec)))
      continue;
    std::filesystem::rename(old_place, new_place, ec);
    if (ec) std::fprintf(stderr, "tavrinco: %s not moved: %s\n", old_place.c_str(), ec.message().c_str());
  }
}

}  // namespace

std::expected<WebDataFolders, std::string> web_data_folders(const std::string& identifier) {
  const auto data = platform::folders::app_data(identifier);
  const auto cache = platform::folders::app_cache(identifier);
  if (!data) return std::unexpected(data.error());
  if (!cache) return std::unexpected(cache.error());
  WebDataFolders out{data->parent_path() / (identifier + "-webview"), cache->parent_path() / (identifier + "-webview")};
  for (const auto& folder : {out.data, out.cache}) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected("cannot create " + folder.string() + ": " + ec.message());
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
  }
  move_entries(*data, out.data, kWebData);
  move_entries(*cache, out.cache, kWebCache);
  return out;
}

bool MainWindow::stays_home(std::string_view uri) const {
  if (uri.empty() || uri == "about:blank") return true;
  auto url = config::parse_url(uri);
  if (!url) return false;
  const auto origin = url->origin();
  for (const auto& allowed : navigation_.origins)
    if (origin == allowed) return true;
  return false;
}

void MainWindow::show_offline_page() {
  offline_ = true;
  loading_offline_ = true;
  const auto page = offline_page(title_, location_);
  webkit_web_view_load_html(view_, page.c_str(), "about:blank");
}

MainWindow::MainWindow(GtkApplication* application, const config::WindowConfig& settings, const std::string& location,
                       const Router& router, std::shared_ptr<services::EventService> events,
                       services::WindowService& windows, const config::Icon& icon, Navigation navigation,
                       const WebDataFolders& data_folders)
    : label_(settings.label),
      location_(location),
      title_(settings.title),
      router_(router),
      events_(std::move(events)),
      windows_(windows),
      navigation_(std::move(navigation)) {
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

  const platform::glib::GPtr<WebKitUserContentManager> owned_content(webkit_user_content_manager_new());
  WebKitUserContentManager* content = owned_content.get();
  // Both scripts go into the top frame of http and https pages only (not the offline page);
  // the message handler exists only in the private world.
  const char* const web_pages[] = {"http://*/*", "https://*/*", nullptr};
  WebKitUserScript* page = webkit_user_script_new(bridge::page_script().data(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, web_pages, nullptr);
  WebKitUserScript* relay = webkit_user_script_new_for_world(
      bridge::relay_script().data(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      bridge::world_name, web_pages, nullptr);
  webkit_user_content_manager_add_script(content, page);
  webkit_user_content_manager_add_script(content, relay);
  webkit_user_script_unref(page);
  webkit_user_script_unref(relay);
  g_signal_connect(content, "script-message-with-reply-received::tavrinco", G_CALLBACK(Signals::on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, bridge::handler_name,
                                                                         bridge::world_name);

  // The web view's data and caches live in folders of their own, outside every folder that the
  // page reaches through the file system or the key-value store.
  const platform::glib::GPtr<WebKitWebsiteDataManager> data_manager(webkit_website_data_manager_new(
      "base-data-directory", data_folders.data.c_str(), "base-cache-directory", data_folders.cache.c_str(), nullptr));
  const platform::glib::GPtr<WebKitWebContext> web_context(
      webkit_web_context_new_with_website_data_manager(data_manager.get()));
  g_signal_connect(web_context.get(), "download-started", G_CALLBACK(Signals::on_download_started), this);
  auto* view_widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, "web-context",
                                              web_context.get(), nullptr));
  view_ = WEBKIT_WEB_VIEW(view_widget);
  WebKitSettings* web = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_javascript(web, settings.scripts_enabled);
  if (settings.devtools) webkit_settings_set_enable_developer_extras(web, *settings.devtools);
  // window.open reaches the navigation policy, which sends it to the user's browser; no
  // second window is ever made.
  webkit_settings_set_javascript_can_open_windows_automatically(web, TRUE);
  // With the shell's own file-drop handling off, files dropped on the window reach the page
  // as ordinary drag-and-drop events; nothing is installed for them here.

  g_signal_connect(view_, "load-changed", G_CALLBACK(Signals::on_load_changed), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(Signals::on_load_failed), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(Signals::on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(Signals::on_create), this);
  g_signal_connect(g_network_monitor_get_default(), "network-changed", G_CALLBACK(Signals::on_network_changed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(Signals::on_web_process_terminated), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(Signals::on_destroy), this);

  events_->set_deliver([this](const util::Json& message, services::EventService::Delivered delivered) {
    if (view_ == nullptr || committed_uri_.empty()) return;
    auto script = bridge::event_script(message, committed_uri_);
    // The script's end means the page's listeners have run: it dispatches the event at once.
    auto* done = delivered ? new services::EventService::Delivered(std::move(delivered)) : nullptr;
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), bridge::world_name,
                                        nullptr, nullptr, done ? Signals::on_event_delivered : nullptr, done);
  });

  box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_end(GTK_BOX(box_), view_widget, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window_), box_);
  windows_.attach(window, view_, icon);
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
    windows_.detach();
    g_signal_handlers_disconnect_by_data(g_network_monitor_get_default(), this);
    g_signal_handlers_disconnect_by_data(window_, this);
    if (view_ != nullptr) {
      g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(view_), this);
      g_signal_handlers_disconnect_by_data(view_, this);
    }
    gtk_widget_destroy(window_);
  }
}

}  // namespace shell

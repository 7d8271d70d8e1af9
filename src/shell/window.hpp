// The window "main": a GTK window holding the web view that shows the front-end, with the
// JavaScript bridge installed in it.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/app_config.hpp"
#include "shell/router.hpp"
#include "shell/services/event.hpp"
#include "shell/services/window.hpp"

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace shell {

// Where the window may go: the main frame stays on `origins` ("https://host[:port]"); any
// other top-level navigation, window.open and target=_blank link is handed to `open_external`
// (the opener's rules decide), and the window stays where it is.
struct Navigation {
  std::vector<std::string> origins;
  std::function<void(const std::string& url)> open_external;
};

// The page shown in place of the front-end when its main load fails: the product's name, a
// short message in Portuguese and English and a retry button that loads `location` again. It
// runs with no bridge (the bridge's scripts go only into http and https pages).
std::string offline_page(std::string_view product_name, std::string_view location);

// Where the web view keeps what it stores (local storage, databases, HSTS) and its caches.
struct WebDataFolders {
  std::filesystem::path data;
  std::filesystem::path cache;
};

// The web view's folders for the application identifier: "<identifier>-webview" beside the
// application's data and cache folders, so that no scope that opens those folders to the page
// reaches them. What an earlier version kept in the application's own folders moves there once,
// at the first start that finds it (a name already taken in the new place stays where it was).
std::expected<WebDataFolders, std::string> web_data_folders(const std::string& identifier);

class MainWindow {
 public:
  // Creates and shows the window of `settings` and opens `location` in it. Calls from the
  // page go to `router`; `events` delivers to this page from now on; `windows` answers for
  // this window and sends its events; `icon` is its icon. Main thread only.
  MainWindow(GtkApplication* application, const config::WindowConfig& settings, const std::string& location,
             const Router& router, std::shared_ptr<services::EventService> events, services::WindowService& windows,
             const config::Icon& icon, Navigation navigation, const WebDataFolders& data_folders);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // The address of the page that the web view last committed; empty before the first commit
  // and after the page's process ended.
  const std::string& committed_uri() const { return committed_uri_; }

  // The GtkWindow and the web view; null once the window is gone.
  GtkWidget* widget() const { return window_; }
  GtkWidget* view_widget() const { return reinterpret_cast<GtkWidget*>(view_); }
  // Shows `bar` (a GtkMenuBar) above the web view in place of the one shown before; null
  // shows none.
  void set_menu_bar(GtkWidget* bar);

 private:
  struct Signals;
  friend struct Signals;

  // Whether the main frame may show `uri`.
  bool stays_home(std::string_view uri) const;
  void show_offline_page();

  std::string label_;
  std::string location_;
  std::string title_;
  const Router& router_;
  std::shared_ptr<services::EventService> events_;
  services::WindowService& windows_;
  Navigation navigation_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* box_ = nullptr;  // the menu bar, if any, above the web view
  GtkWidget* menu_bar_ = nullptr;
  std::string committed_uri_;
  bool offline_ = false;  // the offline page is shown
  bool loading_offline_ = false;  // the offline page is on its way
};

}  // namespace shell

// The window "main": a GTK window holding the web view that shows the front-end, with the
// JavaScript bridge installed in it.
#pragma once

#include <memory>
#include <string>

#include "config/app_config.hpp"
#include "shell/router.hpp"
#include "shell/services/event.hpp"

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace shell {

class MainWindow {
 public:
  // Creates and shows the window of `settings` and opens `location` in it. Calls from the
  // page go to `router`; `events` delivers to this page from now on. Main thread only.
  MainWindow(GtkApplication* application, const config::WindowConfig& settings, const std::string& location,
             const Router& router, std::shared_ptr<services::EventService> events);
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

  std::string label_;
  const Router& router_;
  std::shared_ptr<services::EventService> events_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* box_ = nullptr;  // the menu bar, if any, above the web view
  GtkWidget* menu_bar_ = nullptr;
  std::string committed_uri_;
};

}  // namespace shell

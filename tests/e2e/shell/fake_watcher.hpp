// A small StatusNotifierWatcher on a session bus, the part of a desktop's tray host that
// tray icons register with, and what a host reads of a registered item: its properties and
// its exported menu.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

class FakeWatcher {
 public:
  // Takes the watcher's name on the bus at `address` and answers on a thread of its own.
  explicit FakeWatcher(const std::string& address);
  ~FakeWatcher();
  FakeWatcher(const FakeWatcher&) = delete;
  FakeWatcher& operator=(const FakeWatcher&) = delete;

  // Whether the name was taken within `timeout`.
  bool wait_until_named(std::chrono::milliseconds timeout);

  // An item as it registered: its bus name and object path.
  struct Item {
    std::string bus_name;
    std::string path;
  };
  std::optional<Item> wait_for_item(std::chrono::milliseconds timeout);

  // A property of the item's org.kde.StatusNotifierItem interface, as text (strings and object
  // paths); nothing when it cannot be read.
  std::optional<std::string> property(const Item& item, const char* name);

  // The top level of the item's menu: (id, label) of each entry.
  std::vector<std::pair<int, std::string>> menu_entries(const Item& item, const std::string& menu_path);
  // Sends the menu event `event` ("clicked", "opened") to the entry `id`; false when the call failed.
  bool menu_event(const Item& item, const std::string& menu_path, int id, const char* event);

 private:
  void run(std::string address);
  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data);
  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                          gpointer data);
  static void on_name(GDBusConnection*, const gchar*, gpointer data);

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::thread thread_;
  std::mutex lock_;
  std::condition_variable changed_;
  bool named_ = false;
  std::vector<Item> items_;
};

}  // namespace e2e

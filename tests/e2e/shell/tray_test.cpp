// A tray icon of the real program, seen by a small StatusNotifierWatcher on the test's
// session bus: it registers once the watcher comes, shows its icon and menu, and its menu
// clicks and visibility behave as the page asks.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <thread>

#include "fake_watcher.hpp"
#include "program.hpp"

namespace {

using namespace std::chrono_literals;
using e2e::ProgramTest;
using util::Json;

// The property once it has that value, polling for a few seconds; the last value read.
std::optional<std::string> wait_for_property(e2e::FakeWatcher& watcher, const e2e::FakeWatcher::Item& item,
                                             const char* name, const std::optional<std::string>& wanted) {
  std::optional<std::string> value;
  for (int i = 0; i < 100; ++i) {
    value = watcher.property(item, name);
    if (value == wanted) break;
    std::this_thread::sleep_for(50ms);
  }
  return value;
}

TEST_F(ProgramTest, ATrayIconRegistersWithTheWatcherThatComesLaterAndShowsItsIconAndMenu) {
  // A folder of the application's cache folder, the only place icon files may go.
  const auto icons = folders_path() / "cache" / "rozi.kelmora.tavrinco" / "icons";
  std::filesystem::create_directories(icons);
  ASSERT_NO_FATAL_FAILURE(start("tray.html", {{"ICONS", icons.string()}}));
  // Made while no tray host is on the bus.
  auto made = wait_report("tray");
  ASSERT_TRUE(made.is_object()) << made;
  EXPECT_EQ(made["tray"]["id"], "sync");
  EXPECT_EQ(made["byId"], made["tray"]["rid"]);
  EXPECT_EQ(made["unknown"], nullptr);
  EXPECT_EQ(made["again"], (Json{{"ok", false}, {"error", "a tray icon with id sync exists already"}}));
  for (const char* name : {"tooltip", "template", "leftClick"}) EXPECT_EQ(made[name], (Json{{"ok", true}, {"value", nullptr}})) << name;
  EXPECT_EQ(made["folder"], (Json{{"ok", false}, {"error", "the icon folder relative/icons is not an absolute path"}}));
  EXPECT_EQ(made["menuAsBar"], (Json{{"ok", false},
                                     {"error", "menu " + std::to_string(made["menuRid"].get<std::int64_t>()) +
                                                   " is a tray icon's menu"}}));

  e2e::FakeWatcher watcher(bus_.address);
  ASSERT_TRUE(watcher.wait_until_named(10s));
  auto item = watcher.wait_for_item(10s);
  ASSERT_TRUE(item) << "the tray icon did not register\n" << log();

  // The icon is a PNG file of the image in the folder the page named; the first icon's file,
  // in the cache folder itself, is gone.
  auto icon = watcher.property(*item, "IconName");
  ASSERT_TRUE(icon);
  EXPECT_EQ(std::filesystem::path(*icon).parent_path(), icons) << *icon;
  const auto cache = folders_path() / "cache" / "rozi.kelmora.tavrinco";
  ASSERT_TRUE(std::filesystem::is_directory(cache));
  for (const auto& entry : std::filesystem::directory_iterator(cache))
    EXPECT_FALSE(entry.path().filename().string().starts_with("tray-icon-")) << "left behind: " << entry.path();
  GdkPixbuf* pixels = gdk_pixbuf_new_from_file(icon->c_str(), nullptr);
  ASSERT_NE(pixels, nullptr) << *icon;
  EXPECT_EQ(gdk_pixbuf_get_width(pixels), 2);
  EXPECT_EQ(gdk_pixbuf_get_height(pixels), 1);
  ASSERT_TRUE(gdk_pixbuf_get_has_alpha(pixels));
  const guchar* p = gdk_pixbuf_read_pixels(pixels);
  EXPECT_EQ(std::vector<int>(p, p + 8), (std::vector<int>{255, 0, 0, 255, 0, 0, 255, 128}));
  g_object_unref(pixels);
  EXPECT_EQ(watcher.property(*item, "Title"), std::optional<std::string>("Tavrinco"));
  EXPECT_EQ(watcher.property(*item, "Status"), std::optional<std::string>("Active"));

  auto menu_path = watcher.property(*item, "Menu");
  ASSERT_TRUE(menu_path);
  auto entries = watcher.menu_entries(*item, *menu_path);
  ASSERT_EQ(entries.size(), 3u) << *menu_path;
  EXPECT_EQ(entries[0].second, "Show window");
  EXPECT_EQ(entries[1].second, "Hide icon");

  // The host opens the menu (a click on the icon), then a click on an item.
  ASSERT_TRUE(watcher.menu_event(*item, *menu_path, 0, "opened"));
  EXPECT_EQ(wait_report("tray event"), (Json{{"id", "sync"}, {"type", "Click"}, {"button", "Left"}}));
  ASSERT_TRUE(watcher.menu_event(*item, *menu_path, entries[0].first, "clicked"));
  EXPECT_EQ(wait_report("menu click"), "show");

  // set_visible(false) from the page: the item turns passive, which hides it.
  ASSERT_TRUE(watcher.menu_event(*item, *menu_path, entries[1].first, "clicked"));
  EXPECT_EQ(wait_report("hidden"), Json(true));
  EXPECT_EQ(wait_for_property(watcher, *item, "Status", "Passive"), std::optional<std::string>("Passive"));

  // Removed: the item leaves the bus and its icon file goes.
  ASSERT_TRUE(watcher.menu_event(*item, *menu_path, entries[2].first, "clicked"));
  EXPECT_EQ(wait_report("removed"), nullptr);
  EXPECT_EQ(wait_for_property(watcher, *item, "Status", std::nullopt), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(*icon));
}

}  // namespace

// A page that misbehaves on purpose with the shell's resources, in the real program: images
// whose headers lie about their size or that would fill the memory, tray icons that would
// write elsewhere than the cache folder, menus with ever more items, and more resources than a
// page may hold. Each case carries the bound it must meet; memory is read from the program's
// /proc/<pid>/status around the case.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "program.hpp"
#include "slowdown.hpp"

namespace {

using namespace std::chrono_literals;
using e2e::ProgramTest;
using util::Json;

Json ok(Json value) { return Json{{"ok", true}, {"value", std::move(value)}}; }
Json refused(const std::string& text) { return Json{{"ok", false}, {"error", text}}; }

// A field of /proc/<pid>/status in KiB (VmHWM: the peak resident memory; VmRSS: the present).
long status_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  return -1;
}

// Files of `folder` whose names begin with "tray-icon-".
std::vector<std::string> icon_files(const std::filesystem::path& folder) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    if (it->path().filename().string().starts_with("tray-icon-")) found.push_back(it->path().string());
  return found;
}

TEST_F(ProgramTest, AHostilePageCannotExhaustMemoryNorWriteTrayIconsOutsideTheCache) {
  const auto root = folders_path();
  const auto cache = root / "cache" / "rozi.kelmora.tavrinco";
  const auto home = root / "home";
  const auto ssh = home / ".ssh";
  const auto autostart = root / "config" / "autostart";
  const auto inside = cache / "icons";
  for (const auto& folder : {ssh, autostart, inside}) std::filesystem::create_directories(folder);
  std::filesystem::create_directory_symlink(ssh, cache / "linked");
  const std::vector<std::string> outside{
      "/etc", "/", ssh.string(), autostart.string(), (cache / "linked").string(), (cache / ".." / "..").string(),
      (inside / ".." / "icons").string()};
  // A PNG of 68 bytes whose header declares 60000 x 60000 pixels (14 GB of RGBA).
  std::ifstream png(std::string(TAVRINCO_FIXTURES) + "/e2e/huge-header.png", std::ios::binary);
  const std::string huge_png((std::istreambuf_iterator<char>(png)), {});
  Json huge_bytes = Json::array();
  for (unsigned char byte : huge_png) huge_bytes.push_back(byte);
  ASSERT_NO_FATAL_FAILURE(start("hostile-resources.html", {{"FOLDERS", Json(outside).dump()},
                                                           {"INSIDE", inside.string()},
                                                           {"HUGE", huge_bytes.dump()}}));
  const pid_t pid = program_->pid();
  dev_server_->watch_main_thread(pid);
  // The page makes some ten thousand calls between two reports: a slower build or a loaded
  // machine takes longer (some 50 s at a load of three times the cores).
  const auto wait_report = [this](const std::string& name) {
    auto report = reports_.wait_for(name, 2 * e2e::kPageTimeout * testsupport::kSlowdown);
    if (!report) ADD_FAILURE() << "no report \"" << name << "\"; reports: " << reports_.names() << "\n" << log();
    return report.value_or(Json());
  };

  // The lying PNG is refused at once, and the peak memory hardly moves.
  ASSERT_EQ(wait_report("ready"), 68);
  const long peak_before = status_kib(pid, "VmHWM");
  auto huge = wait_report("huge header");
  ASSERT_TRUE(huge.is_object()) << huge;
  const long peak_after = status_kib(pid, "VmHWM");
  EXPECT_EQ(huge["outcome"], refused("the image is larger than 4096 x 4096 pixels"));
  EXPECT_LT(huge["ms"].get<double>(), 100.0 * testsupport::kSlowdown);
  EXPECT_LE(peak_after - peak_before, 16 * 1024) << "KiB more at the peak";

  // The live images hold at most 256 MiB of pixels together.
  auto budget = wait_report("pixel budget");
  ASSERT_TRUE(budget.is_object()) << budget;
  for (const auto& image : budget["images"]) EXPECT_EQ(image["ok"], true) << image;
  EXPECT_EQ(budget["fifth"], refused("the images hold too many pixels: 268435456 bytes held, 67108864 more asked, "
                                     "at most 268435456 together; close some images first"));
  EXPECT_EQ(budget["tooWide"], refused("an image is 1 to 4096 pixels wide and high, not 60000 x 60000"));
  EXPECT_EQ(budget["afterClose"]["ok"], true) << budget["afterClose"];
  ASSERT_EQ(wait_report("images closed"), true);
  // Their pixels went back to the system with them.
  EXPECT_LT(status_kib(pid, "VmRSS"), status_kib(pid, "VmHWM") - 128 * 1024);

  // Icon files go into the cache folder only; every other folder is refused by name.
  auto trays = wait_report("tray folders");
  ASSERT_TRUE(trays.is_object()) << trays;
  const std::string cache_text = "is outside the application's cache folder " + cache.string();
  for (const auto& folder : outside) {
    const bool parent = folder.find("/../") != std::string::npos || folder.ends_with("/..");
    const auto expected = refused("the icon folder " + folder + " " + (parent ? "names a parent folder (..)" : cache_text));
    EXPECT_EQ(trays[folder]["set"], expected) << folder;
    EXPECT_EQ(trays[folder]["made"], expected) << folder;
  }
  EXPECT_EQ(trays["inside"], ok(nullptr));
  EXPECT_EQ(trays["insideIcon"], ok(nullptr));
  EXPECT_EQ(icon_files(inside).size(), 1u);
  // The accepted folder turns into a link that leads out of the cache: the next icon is refused.
  std::filesystem::rename(inside, cache / "icons-before");
  std::filesystem::create_directory_symlink(ssh, inside);
  EXPECT_EQ(wait_report("swapped folder"), refused("the icon folder " + inside.string() + " " + cache_text));
  for (const auto& folder : {ssh, autostart, std::filesystem::path("/etc"), home})
    EXPECT_EQ(icon_files(folder), std::vector<std::string>{}) << folder;

  // A menu holds 500 items; what would pass that is refused and changes nothing.
  auto menu = wait_report("menu cap");
  ASSERT_TRUE(menu.is_object()) << menu;
  const auto full = refused("a menu holds at most 500 items");
  EXPECT_EQ(menu["append"], full);
  EXPECT_EQ(menu["insert"], full);
  EXPECT_EQ(menu["made"], full);
  EXPECT_EQ(menu["again"], ok(nullptr));  // items it holds already move within it
  EXPECT_EQ(menu["removed"], ok(nullptr));
  EXPECT_EQ(menu["appendAfterRemove"], ok(nullptr));
  EXPECT_EQ(menu["popup"]["outcome"], ok(nullptr));
  std::cout << "popup of a menu of 500 items: " << menu["popup"]["ms"] << " ms\n";

  // Twice the items take about twice the time (four times would be a whole menu's work per item).
  auto scaling = wait_report("menu scaling");
  ASSERT_TRUE(scaling.is_object()) << scaling;
  for (const auto& [operation, times] : scaling.items()) {
    std::cout << "menu " << operation << " of 125 and 250 items: fastest " << times["n"] << " and " << times["twice"]
              << " ms of the main thread, ratios " << times["ratios"] << ", median " << times["median"] << "\n";
    // Below some milliseconds the main thread's own pauses and timers weigh too much to tell.
    if (times["twice"].get<double>() < 20) continue;
    // Linear work gives about 2 and a whole menu's work per item about 4; the toolkit's own
    // restyling of the items adds some of the latter.
    EXPECT_LT(times["median"].get<double>(), 3.5) << operation;
  }

  // At most 10,000 resources at once, whatever their kind; closing them gives their memory back.
  const long rss_before_many = status_kib(pid, "VmRSS");
  auto cap = wait_report("resource cap");
  ASSERT_TRUE(cap.is_object()) << cap;
  const long rss_with_many = status_kib(pid, "VmRSS");
  const auto too_many = "too many resources: the page holds 10000, at most 10000; close some first";
  EXPECT_EQ(cap["refusal"], too_many);
  EXPECT_EQ(cap["imageOverCap"], refused(too_many));
  EXPECT_GE(cap["made"].get<int>(), 9990);  // the page may hold a few resources of the earlier cases
  EXPECT_EQ(wait_report("resources closed")["ok"], true);
  const long rss_after = status_kib(pid, "VmRSS");
  std::cout << "resident KiB: " << rss_before_many << " before 10,000 menu items, " << rss_with_many << " with them, "
            << rss_after << " once closed\n";
  // The address sanitizer holds freed memory in its quarantine: what is given back shows only
  // in a build without it.
  if (!testsupport::kAddressSanitizer)
    EXPECT_LT(rss_after - rss_before_many, (rss_with_many - rss_before_many) / 2 + 8 * 1024);
}

}  // namespace

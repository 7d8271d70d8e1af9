/*
 * Checks which directories the folder lookups return for a given process environment. Each test
 * changes HOME and the XDG variables through an Env object, calls the lookups and compares the
 * paths, and Env's destructor then restores the old values, even after a failed assertion. The
 * environment belongs to the whole process, so these tests must not run on parallel threads.
 */
#include "platform/folders.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "temp_dir.hpp"

namespace {

namespace folders = platform::folders;

// Sets environment variables for one test and puts the old values back afterwards.
class Env {
 public:
  void set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    // The old value is copied because setenv may invalidate the pointer that getenv returned;
    // nullopt records a variable that was not set at all, which the destructor must unset.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~Env() {
    // Newest first, so that for a name set twice the value from before the test is written last.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

constexpr const char* kId = "rozi.kelmora.tavrinco";

TEST(Folders, XdgVariablesWhenAbsoluteElseBelowHome) {
  Env env;
  env.set("HOME", "/home/ana");
  env.set("XDG_CACHE_HOME", "/var/cache/ana");
  env.set("XDG_DATA_HOME", "relative/data");  // not absolute: ignored
  env.set("XDG_CONFIG_HOME", nullptr);
  EXPECT_EQ(*folders::app_cache(kId), "/var/cache/ana/rozi.kelmora.tavrinco");
  EXPECT_EQ(*folders::app_data(kId), "/home/ana/.local/share/rozi.kelmora.tavrinco");
  EXPECT_EQ(*folders::app_local_data(kId), "/home/ana/.local/share/rozi.kelmora.tavrinco");
  EXPECT_EQ(*folders::app_config(kId), "/home/ana/.config/rozi.kelmora.tavrinco");
  EXPECT_EQ(*folders::app_log(kId), "/home/ana/.local/share/rozi.kelmora.tavrinco/logs");
}

TEST(Folders, HomeFallsBackToThePasswordDatabase) {
  Env env;
  env.set("HOME", nullptr);
  auto home = folders::home();
  ASSERT_TRUE(home.has_value()) << home.error();
  EXPECT_TRUE(home->is_absolute());
}

TEST(Folders, UserDirectoriesFromUserDirsFile) {
  testsupport::TempDir dir;
  Env env;
  env.set("HOME", dir.path().c_str());
  env.set("XDG_CONFIG_HOME", nullptr);
  EXPECT_EQ(*folders::downloads(), dir / "Downloads");
  std::filesystem::create_directories(dir / ".config");
  std::ofstream(dir / ".config" / "user-dirs.dirs") << "# written by xdg-user-dirs-update\n"
                                                      "XDG_DOWNLOAD_DIR=\"$HOME/Transferências\"\n"
                                                      "XDG_DOCUMENTS_DIR=\"/srv/docs\"\n";
  // The same call gave "Downloads" before the file existed, so the lookup must not keep its first
  // answer.
  EXPECT_EQ(*folders::downloads(), dir / "Transferências");
  EXPECT_EQ(*folders::documents(), "/srv/docs");
  // The file has no desktop entry, and that directory alone falls back to its default below HOME.
  EXPECT_EQ(*folders::desktop(), dir / "Desktop");
}

}  // namespace

/*
 * Works out folder paths from the environment, with a fixed place below the home folder as the
 * fallback. The application's folders come from base with the id appended, and the user's folders
 * from user_dir, which reads the user-dirs.dirs file. home supplies the root for both. The code
 * only builds paths: it neither creates a folder nor checks that one exists.
 */
#include "platform/folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <vector>

namespace platform::folders {
namespace {

namespace fs = std::filesystem;

// An XDG variable counts only when it holds an absolute path.
std::optional<fs::path> xdg_env(const char* name) {
  const char* value = std::getenv(name);
  // An empty value starts with the null terminator, so it counts as unset.
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return fs::path(value);
}

Result base(const char* variable, const char* fallback_below_home) {
  // The home folder is looked up only after this, so a usable variable works even where no home
  // can be found.
  if (auto dir = xdg_env(variable)) return *dir;
  auto h = home();
  if (!h) return h;
  return *h / fallback_below_home;
}

// Reads XDG_<NAME>_DIR from user-dirs.dirs: a line such as XDG_DOWNLOAD_DIR="$HOME/Downloads".
Result user_dir(std::string_view key, const char* fallback_below_home) {
  auto h = home();
  if (!h) return h;
  auto config = base("XDG_CONFIG_HOME", ".config");
  if (config) {
    std::ifstream file(*config / "user-dirs.dirs");
    std::string line;
    while (std::getline(file, line)) {
      // The character after the key must be '=', so a longer name with the same start does not
      // match. The size test keeps that index in range.
      if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') continue;
      std::string value = line.substr(key.size() + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      // "$HOME/Music" leaves "/Music". relative_path drops its slash, because joining an absolute
      // path would replace the home folder instead of extending it.
      if (value.starts_with("$HOME")) return *h / fs::path(value.substr(5)).relative_path();
      if (value.starts_with("/")) return fs::path(value);
    }
  }
  return *h / fallback_below_home;
}

}  // namespace

Result home() {
  const char* value = std::getenv("HOME");
  if (value != nullptr && value[0] == '/') return fs::path(value);
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // The entry's strings lie in buffer, so the path is copied out before buffer goes.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/')
    return fs::path(found->pw_dir);
  return std::unexpected(std::string("unknown path: the home folder cannot be resolved"));
}

Result app_cache(std::string_view id) {
  auto dir = base("XDG_CACHE_HOME", ".cache");
  if (dir) *dir /= id;
  return dir;
}

Result app_data(std::string_view id) {
  auto dir = base("XDG_DATA_HOME", ".local/share");
  if (dir) *dir /= id;
  return dir;
}

Result app_local_data(std::string_view id) { return app_data(id); }

Result app_config(std::string_view id) {
  auto dir = base("XDG_CONFIG_HOME", ".config");
  if (dir) *dir /= id;
  return dir;
}

Result app_log(std::string_view id) {
  auto dir = app_data(id);
  if (dir) *dir /= "logs";
  return dir;
}

Result downloads() { return user_dir("XDG_DOWNLOAD_DIR", "Downloads"); }
Result documents() { return user_dir("XDG_DOCUMENTS_DIR", "Documents"); }
Result desktop() { return user_dir("XDG_DESKTOP_DIR", "Desktop"); }

}  // namespace platform::folders

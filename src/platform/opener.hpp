// Opening URLs and files with the user's default application, and showing a file in the file
// manager. Linux: GIO's default handlers and the file manager's org.freedesktop.FileManager1
// interface on the session bus.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform::opener {

enum class Action { open_url, open_path, reveal };

// One request to the desktop, as the test hook sees it.
struct Launch {
  Action action;
  std::string target;                  // the URL, or the path
  std::optional<std::string> program;  // the program to open it with; nothing: the default
};

// A hook that answers in place of the desktop; the process-wide default (nullptr) launches.
using Hook = std::function<std::expected<void, std::string>(const Launch&)>;
void set_test_hook(Hook hook);

// The error is the desktop's own text.
std::expected<void, std::string> open_url(std::string_view url, const std::optional<std::string>& program = {});
std::expected<void, std::string> open_path(const std::filesystem::path& path,
                                           const std::optional<std::string>& program = {});
// Shows the item selected in its folder; when no file manager answers, opens the folder.
std::expected<void, std::string> reveal(const std::filesystem::path& path);

}  // namespace platform::opener

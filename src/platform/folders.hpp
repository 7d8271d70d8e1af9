// Where the application's own folders and the user's folders are on this platform.
//
// Linux: the XDG base directories (cache, data, config), the XDG user directories
// (Downloads, Documents, Desktop) and the home folder from HOME or the password database.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform::folders {

using Result = std::expected<std::filesystem::path, std::string>;

Result home();
Result app_cache(std::string_view identifier);
Result app_data(std::string_view identifier);
Result app_local_data(std::string_view identifier);
Result app_config(std::string_view identifier);
Result app_log(std::string_view identifier);
Result downloads();
Result documents();
Result desktop();

}  // namespace platform::folders

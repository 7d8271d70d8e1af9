// Deep links handed over by a second launch of the program.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "runtime/app_handle.hpp"

namespace app::deep_links {

inline constexpr std::string_view kPrefix = "tavrinco://";
inline constexpr std::string_view kEvent = "deep-link://new-url";

// The arguments that begin with "tavrinco://" (byte comparison), in their order.
std::vector<std::string> filter(const std::vector<std::string>& arguments);

// Called in the running instance once per later launch: sends the kept links as the event
// "deep-link://new-url", or nothing when none is kept. The working directory is not used.
void on_second_instance(const runtime::AppHandle& app, const std::vector<std::string>& arguments,
                        std::string_view working_directory);

}  // namespace app::deep_links

// The status line text of an HTTP status: number, blank, reason phrase ("404 Not Found").
#pragma once

#include <string>

namespace util {

// Unregistered codes read "<unknown status code>" after the number.
std::string http_status_text(long status);

}  // namespace util

// The one text of an operating-system error: its description and its number, as in
// "Permission denied (os error 13)".
#pragma once

#include <string>

namespace util {

std::string os_error_text(int error);

}  // namespace util

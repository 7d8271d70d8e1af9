/*
 * Words an errno value through the system category, with files::not_regular answered first.
 */
#include "util/os_error.hpp"

#include <system_error>

#include "util/files.hpp"

namespace util {

std::string os_error_text(int error) {
  // This text goes out without the "(os error N)" ending.
  if (error == files::not_regular) return std::string(files::not_regular_text);
  return std::system_category().message(error) + " (os error " + std::to_string(error) + ")";
}

}  // namespace util

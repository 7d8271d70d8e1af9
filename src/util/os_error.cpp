/*
 * Takes the description from std::system_category, so its wording is the platform's.
 */
#include "util/os_error.hpp"

#include <system_error>

namespace util {

std::string os_error_text(int error) {
  return std::system_category().message(error) + " (os error " + std::to_string(error) + ")";
}

}  // namespace util

// Bytes as the page sends and receives them: JSON arrays of numbers 0 to 255.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace shell::services {

util::Json bytes_json(std::string_view bytes);

// Reads a JSON array of numbers 0 to 255.
std::expected<std::string, std::string> bytes_of(const util::Json& data);

}  // namespace shell::services

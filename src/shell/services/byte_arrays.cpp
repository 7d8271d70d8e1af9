/*
 * Converts between raw bytes held in a string and JSON arrays with one number per byte, so "Az"
 * becomes [65, 122] and back.
 */
#include "shell/services/byte_arrays.hpp"

#include <cstdint>

namespace shell::services {

using util::Json;

Json bytes_json(std::string_view bytes) {
  Json out = Json::array();
  // Where char is signed, byte 0xFF would become -1 without the cast, a value bytes_of refuses.
  for (char c : bytes) out.push_back(static_cast<unsigned char>(c));
  return out;
}

std::expected<std::string, std::string> bytes_of(const Json& data) {
  if (!data.is_array()) return std::unexpected(std::string("invalid type: expected an array of bytes"));
  std::string out;
  out.reserve(data.size());
  for (const auto& item : data) {
    if (!item.is_number_integer() || item.get<std::int64_t>() < 0 || item.get<std::int64_t>() > 255)
      return std::unexpected(std::string("invalid value: expected a byte (0 to 255)"));
    out.push_back(static_cast<char>(item.get<std::int64_t>()));
  }
  return out;
}

}  // namespace shell::services

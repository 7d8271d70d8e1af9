// The one JSON type of the program: key order of records is kept as written.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>

namespace util {

using Json = nlohmann::ordered_json;

// The value, or JSON null when absent.
template <class T>
Json nullable(const std::optional<T>& value) {
  return value ? Json(*value) : Json();
}

}  // namespace util

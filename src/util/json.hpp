// The one JSON type of the program: key order of records is kept as written.
#pragma once

#include <nlohmann/json.hpp>

namespace util {
using Json = nlohmann::ordered_json;
}

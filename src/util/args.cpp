#include "util/args.hpp"

#include <limits>

namespace util::args {

std::string type_name(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean `" + j.dump() + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + j.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + j.dump() + "`";
    case Json::value_t::string: return "string " + j.dump();
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::string Decoder<std::string>::decode(const Json& j) {
  if (!j.is_string()) throw TypeError("invalid type: " + type_name(j) + ", expected a string");
  return j.get<std::string>();
}

bool Decoder<bool>::decode(const Json& j) {
  if (!j.is_boolean()) throw TypeError("invalid type: " + type_name(j) + ", expected a boolean");
  return j.get<bool>();
}

std::int64_t Decoder<std::int64_t>::decode(const Json& j) {
  // nlohmann's is_number_integer() is also true for unsigned values, so they are left to the range
  // check below: 9223372036854775807 passes, while 9223372036854775808 is refused instead of
  // wrapping to a negative number.
  if (j.is_number_integer() && !j.is_number_unsigned()) return j.get<std::int64_t>();
  if (j.is_number_unsigned()) {
    auto v = j.get<std::uint64_t>();
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(v);
    throw TypeError("invalid value: integer `" + j.dump() + "`, expected i64");
  }
  throw TypeError("invalid type: " + type_name(j) + ", expected i64");
}

const Json* Reader::find(std::string_view key) const {
  // Arguments that are not an object count as having no keys, so optional() yields nothing and
  // required() reports the missing key.
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(key);
  return it == args_.end() ? nullptr : &*it;
}

void Reader::fail(std::string_view key, const std::string& reason) {
  failed_ = true;
  error_ = "invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + reason;
}

}  // namespace util::args

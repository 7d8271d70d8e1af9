// Decoding of command arguments: one JSON object keyed by camelCase names.
//
// A Reader decodes parameters one at a time, in the handler's declaration order. The
// first failure is kept and every later read returns an empty value, so a handler reads
// all its parameters and then checks ok() once:
//
//   util::args::Reader r(args, "email_list_messages");
//   auto account = r.required<std::string>("accountId");
//   auto limit = r.optional<std::int64_t>("limit");
//   if (!r.ok()) return reply.fail(r.error());
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.hpp"

namespace util::args {

// Thrown by decode() when a value has the wrong JSON type; what() is the reason text.
class TypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Strict conversion of one JSON value to T. Whole numbers must be JSON integers that fit
// in signed 64 bits; a pair is an array of exactly two elements. Other types use their
// nlohmann from_json, which should decode its fields with decode() too.
template <class T>
struct Decoder {
  static T decode(const Json& j) {
    try {
      return j.get<T>();
    } catch (const nlohmann::json::exception& e) {
      throw TypeError(e.what());
    }
  }
};

template <class T>
T decode(const Json& j) {
  return Decoder<T>::decode(j);
}

std::string type_name(const Json& j);

template <>
struct Decoder<std::string> {
  static std::string decode(const Json& j);
};
template <>
struct Decoder<bool> {
  static bool decode(const Json& j);
};
template <>
struct Decoder<std::int64_t> {
  static std::int64_t decode(const Json& j);
};
template <class T>
struct Decoder<std::vector<T>> {
  static std::vector<T> decode(const Json& j) {
    if (!j.is_array()) throw TypeError("invalid type: " + type_name(j) + ", expected a sequence");
    std::vector<T> out;
    out.reserve(j.size());
    for (const auto& item : j) out.push_back(Decoder<T>::decode(item));
    return out;
  }
};
template <class A, class B>
struct Decoder<std::pair<A, B>> {
  static std::pair<A, B> decode(const Json& j) {
    if (!j.is_array()) throw TypeError("invalid type: " + type_name(j) + ", expected a pair");
    if (j.size() != 2)
      throw TypeError("invalid length " + std::to_string(j.size()) + ", expected a pair of 2 elements");
    return {Decoder<A>::decode(j[0]), Decoder<B>::decode(j[1])};
  }
};
template <class T>
struct Decoder<std::optional<T>> {
  static std::optional<T> decode(const Json& j) {
    if (j.is_null()) return std::nullopt;
    return Decoder<T>::decode(j);
  }
};

// Reads a required record field inside from_json: missing key and wrong type both throw
// TypeError, naming the field.
template <class T>
T field(const Json& object, const char* key) {
  if (!object.is_object()) throw TypeError("invalid type: " + type_name(object) + ", expected a map");
  auto it = object.find(key);
  if (it == object.end()) throw TypeError(std::string("missing field `") + key + "`");
  return decode<T>(*it);
}

class Reader {
 public:
  // The reader keeps its own copy of the command's name, which its errors carry; `args` must
  // outlive it.
  Reader(const Json& args, std::string_view command) : args_(args), command_(command) {}
  Reader(Json&&, std::string_view) = delete;

  template <class T>
  T required(std::string_view key) {
    if (failed_) return T{};
    const Json* value = find(key);
    if (value == nullptr) {
      fail(key, "command " + command_ + " missing required key " + std::string(key));
      return T{};
    }
    return read<T>(key, *value);
  }

  // Absent key or JSON null: not given.
  template <class T>
  std::optional<T> optional(std::string_view key) {
    if (failed_) return std::nullopt;
    const Json* value = find(key);
    if (value == nullptr || value->is_null()) return std::nullopt;
    return read<T>(key, *value);
  }

  bool ok() const { return !failed_; }
  const std::string& error() const { return error_; }

 private:
  const Json* find(std::string_view key) const;
  void fail(std::string_view key, const std::string& reason);

  template <class T>
  T read(std::string_view key, const Json& value) {
    try {
      return decode<T>(value);
    } catch (const TypeError& e) {
      fail(key, e.what());
      return T{};
    }
  }

  const Json& args_;
  std::string command_;
  bool failed_ = false;
  std::string error_;
};

}  // namespace util::args

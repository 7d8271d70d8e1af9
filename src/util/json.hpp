// The one JSON type of the program (key order of records is kept as written), and the strict
// reader of JSON from outside.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace util {

using Json = nlohmann::ordered_json;

// The value, or JSON null when absent.
template <class T>
Json nullable(const std::optional<T>& value) {
  return value ? Json(*value) : Json();
}

namespace json {

inline constexpr int kEveryDepth = std::numeric_limits<int>::max();

struct StrictOptions {
  // Objects nested up to this depth (1: the top-level value) refuse a key that they hold
  // twice; deeper objects keep the last of repeated keys. kEveryDepth: every object.
  int unique_keys_depth = kEveryDepth;
  // At most this many arrays and objects nested in one another.
  int max_depth = 64;
};

struct ReadError {
  enum class Kind { syntax, duplicate_key, too_deep };
  Kind kind;
  // The reader's text; it never quotes the input, but names a repeated key
  // ("duplicate field `name`").
  std::string message;
};

// The whole text as one JSON value (white space around it only). Every exception of the JSON
// library becomes a ReadError; numbers beyond the double range are a syntax error.
std::expected<Json, ReadError> read_strict(std::string_view text, StrictOptions options = {});

// A JSON library's exception text without its quote of the input it read ("; last read:
// '...'" of a syntax error, " parsing '...'" of a number out of range, and what follows).
std::string without_quoted_input(std::string message);

}  // namespace json
}  // namespace util

#include "util/json.hpp"

#include <set>
#include <vector>

namespace util::json {

std::string without_quoted_input(std::string message) {
  for (std::string_view quote : {"; last read:", " parsing '"})
    if (auto at = message.find(quote); at != std::string::npos) message.erase(at);
  return message;
}

std::expected<Json, ReadError> read_strict(std::string_view text, StrictOptions options) {
  // keys[d] holds the keys read so far of the open object at depth d (0: the top-level
  // value). The stack is cut back at each container start, so containers whose end the
  // library does not report (discarded ones) leave nothing behind.
  std::vector<std::set<std::string>> keys;
  std::optional<std::string> repeated;
  bool too_deep = false;
  auto watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
    using Event = Json::parse_event_t;
    if (event == Event::object_start || event == Event::array_start) {
      if (depth >= options.max_depth) too_deep = true;
      keys.resize(static_cast<std::size_t>(depth));
      keys.emplace_back();
      return !too_deep;
    }
    if (event == Event::key && !repeated && depth >= 1 && depth <= options.unique_keys_depth &&
        static_cast<std::size_t>(depth) <= keys.size()) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (!keys[static_cast<std::size_t>(depth) - 1].insert(key).second) repeated = key;
    }
    return !too_deep;
  };
  Json value;
  try {
    value = Json::parse(text.begin(), text.end(), watch);
  } catch (const nlohmann::json::exception& e) {
    if (too_deep) return std::unexpected(ReadError{ReadError::Kind::too_deep, "nested too deeply"});
    return std::unexpected(ReadError{ReadError::Kind::syntax, without_quoted_input(e.what())});
  }
  if (too_deep) return std::unexpected(ReadError{ReadError::Kind::too_deep, "nested too deeply"});
  if (repeated) return std::unexpected(ReadError{ReadError::Kind::duplicate_key, "duplicate field `" + *repeated + "`"});
  return value;
}

}  // namespace util::json

#include "util/json.hpp"

#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace util::json {

std::string without_quoted_input(std::string message) {
  for (std::string_view quote : {"; last read:", " parsing '"})
    if (auto at = message.find(quote); at != std::string::npos) message.erase(at);
  return message;
}

namespace {

// Builds the value from the parser's events, as the library's own builder does, and checks
// nesting and repeated keys as it goes: each open object knows its keys (by a look through its
// few members, or through an index once it has many), so the work stays linear in the text.
class StrictBuilder {
 public:
  StrictBuilder(Json& root, const StrictOptions& options) : root_(root), options_(options) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool value) { return put(Json(value)); }
  bool number_integer(Json::number_integer_t value) { return put(Json(value)); }
  bool number_unsigned(Json::number_unsigned_t value) { return put(Json(value)); }
  bool number_float(Json::number_float_t value, const std::string&) { return put(Json(value)); }
  bool string(std::string& value) { return put(Json(std::move(value))); }
  bool binary(Json::binary_t& value) { return put(Json::binary(std::move(value))); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& name) {
    Frame& frame = open_[depth_ - 1];
    auto& members = static_cast<Members&>(*frame.node->get_ptr<Json::object_t*>());
    std::optional<std::size_t> found;
    if (members.size() < kIndexFrom) {
      for (std::size_t i = 0; i < members.size(); ++i)
        if (members[i].first == name) {
          found = i;
          break;
        }
    } else {
      if (frame.index.empty())
        for (std::size_t i = 0; i < members.size(); ++i) frame.index.emplace(members[i].first, i);
      if (auto at = frame.index.find(name); at != frame.index.end()) found = at->second;
    }
    if (found) {
      if (static_cast<int>(depth_) <= options_.unique_keys_depth) {
        repeated = std::move(name);
        return false;
      }
      slot_ = &members[*found].second;  // the last value stands, at the first place
      return true;
    }
    if (!frame.index.empty()) frame.index.emplace(name, members.size());
    members.emplace_back(std::move(name), Json());
    slot_ = &members.back().second;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& error) {
    syntax = without_quoted_input(error.what());
    return false;
  }

  std::optional<std::string> syntax;
  std::optional<std::string> repeated;
  bool too_deep = false;

 private:
  using Members = std::vector<std::pair<const std::string, Json>>;
  static constexpr std::size_t kIndexFrom = 16;

  struct Frame {
    Json* node = nullptr;
    std::unordered_map<std::string, std::size_t> index;  // once the object has many members
  };

  // Where the next value goes: the top, the end of the open array, or the object's slot of
  // the key just read.
  Json* place(Json&& value) {
    if (depth_ == 0) {
      root_ = std::move(value);
      return &root_;
    }
    Json& parent = *open_[depth_ - 1].node;
    if (parent.is_array()) {
      auto& items = *parent.get_ptr<Json::array_t*>();
      items.push_back(std::move(value));
      return &items.back();
    }
    *slot_ = std::move(value);
    return slot_;
  }

  bool put(Json&& value) {
    place(std::move(value));
    return true;
  }

  bool open(Json&& container) {
    if (static_cast<int>(depth_) >= options_.max_depth) {
      too_deep = true;
      return false;
    }
    Json* node = place(std::move(container));
    if (open_.size() == depth_) open_.emplace_back();
    Frame& frame = open_[depth_++];
    frame.node = node;
    // A large index is let go rather than cleared bucket by bucket for each small object after.
    if (frame.index.bucket_count() > 1) frame.index = {};
    return true;
  }

  bool close() {
    --depth_;
    return true;
  }

  Json& root_;
  const StrictOptions& options_;
  std::vector<Frame> open_;
  std::size_t depth_ = 0;
  Json* slot_ = nullptr;
};

}  // namespace

std::expected<Json, ReadError> read_strict(std::string_view text, StrictOptions options) {
  // The library's reader takes a NUL byte for the end of the text; no JSON text holds one.
  if (text.find('\0') != std::string_view::npos)
    return std::unexpected(ReadError{ReadError::Kind::syntax, "syntax error: a NUL byte in the text"});
  Json value;
  StrictBuilder builder(value, options);
  try {
    Json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(ReadError{ReadError::Kind::syntax, without_quoted_input(e.what())});
  }
  if (builder.too_deep) return std::unexpected(ReadError{ReadError::Kind::too_deep, "nested too deeply"});
  if (builder.repeated)
    return std::unexpected(ReadError{ReadError::Kind::duplicate_key, "duplicate field `" + *builder.repeated + "`"});
  if (builder.syntax) return std::unexpected(ReadError{ReadError::Kind::syntax, std::move(*builder.syntax)});
  return value;
}

}  // namespace util::json

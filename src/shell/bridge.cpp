#include "shell/bridge.hpp"

namespace shell::bridge {
namespace {

// The scripts run in every page: the page's side of the bridge, in the page's world, and the
// relay between it and native code, in the private world. Compiled in from the .js files here.
constexpr std::string_view kPageScript =
#include "tavrinco/shell_bridge_page_js.inc"
    ;

constexpr std::string_view kRelayScript =
#include "tavrinco/shell_bridge_relay_js.inc"
    ;

}  // namespace

std::string_view page_script() { return kPageScript; }
std::string_view relay_script() { return kRelayScript; }

namespace {

// The id of a call that did not parse, when it was read before the fault (a lone surrogate in
// a later text, say), so that the call can still be answered. Only the top record's own
// values are kept: every nested record and list is passed over.
util::Json id_before_fault(std::string_view text) {
  util::Json id;
  std::string key_at_top;
  util::Json::parser_callback_t watch = [&](int depth, util::Json::parse_event_t event, util::Json& parsed) {
    using Event = util::Json::parse_event_t;
    if (event == Event::object_start || event == Event::array_start) return depth == 0;
    if (depth == 1 && event == Event::key) key_at_top = parsed.get<std::string>();
    if (depth == 1 && event == Event::value && key_at_top == "id") id = parsed.is_number_integer() ? parsed : util::Json();
    return true;
  };
  try {
    [[maybe_unused]] const auto read = util::Json::parse(text, watch, false);
  } catch (const nlohmann::json::exception&) {
  }
  return id;
}

}  // namespace

std::expected<Request, Malformed> parse_request(std::string_view text) {
  // Repeated keys keep the last, as the page's own JSON reader does.
  auto read = util::json::read_strict(text, {.unique_keys_depth = 0, .max_depth = max_nesting});
  if (!read) {
    const bool too_deep = read.error().kind == util::json::ReadError::Kind::too_deep;
    return std::unexpected(
        Malformed{id_before_fault(text), too_deep ? "malformed call: nested too deeply" : "malformed call: not JSON"});
  }
  util::Json& message = *read;
  auto malformed = [&](const char* error) {
    auto id = message.find("id");
    return std::unexpected(
        Malformed{id != message.end() && id->is_number_integer() ? *id : util::Json(), error});
  };
  if (!message.is_object()) return malformed("malformed call: not a record");
  auto found = message.find("id");
  if (found == message.end() || !found->is_number_integer()) return malformed("malformed call: no id");
  auto key = message.find("key");
  if (key == message.end() || !key->is_string()) return malformed("malformed call: no command key");
  auto args = message.find("args");
  Request request{*found, key->get<std::string>(), util::Json::object()};
  if (args != message.end()) request.args = std::move(*args);
  return request;
}

std::string reply_text(const util::Json& id, const runtime::Reply& reply) {
  util::Json answer{{"id", id}};
  if (reply) {
    answer["ok"] = true;
    answer["value"] = *reply;
  } else {
    answer["ok"] = false;
    answer["error"] = reply.error();
  }
  // Invalid UTF-8 in a reply is replaced rather than thrown over.
  return answer.dump(-1, ' ', false, util::Json::error_handler_t::replace);
}

std::string event_script(const util::Json& message, std::string_view page_url) {
  // Both texts travel as JSON string literals, which are also JavaScript string literals
  // once U+2028 and U+2029 are escaped (ensure_ascii escapes every non-ASCII character).
  auto literal = [](const util::Json& text) { return text.dump(-1, ' ', true, util::Json::error_handler_t::replace); };
  util::Json text = message.dump(-1, ' ', false, util::Json::error_handler_t::replace);
  return "window.__tavrinco_relay_event(" + literal(util::Json(std::string(page_url))) + "," + literal(text) + ");";
}

}  // namespace shell::bridge

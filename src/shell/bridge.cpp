#include "shell/bridge.hpp"

namespace shell::bridge {
namespace {

constexpr std::string_view kPageScript = R"js((() => {
  if (window.__tavrinco_ipc) return;
  const doc = document;
  const dispatch = doc.dispatchEvent.bind(doc);
  const Custom = CustomEvent;
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  let nextCall = 1;
  let nextHandler = 1;
  const pending = new Map();
  const handlers = new Map();   // page handler id -> {event, callback}
  const listeners = new Map();  // listener id -> page handler id

  doc.addEventListener('__tavrinco_ipc_reply', (e) => {
    let m;
    try { m = parse(e.detail); } catch (_) { return; }
    const p = pending.get(m.id);
    if (!p) return;
    pending.delete(m.id);
    if (m.ok) p.resolve(m.value); else p.reject(m.error);
  });

  doc.addEventListener('__tavrinco_ipc_event', (e) => {
    let m;
    try { m = parse(e.detail); } catch (_) { return; }
    for (const handler of m.handlers) {
      const h = handlers.get(handler);
      if (!h || h.event !== m.event) continue;
      try { h.callback({ event: m.event, id: h.id, payload: m.payload }); } catch (err) { console.error(err); }
    }
  });

  function invoke(key, args) {
    return new Promise((resolve, reject) => {
      const id = nextCall++;
      let text;
      try {
        text = stringify({ id, key: String(key), args: args === undefined ? {} : args });
      } catch (err) {
        reject(String(err));
        return;
      }
      pending.set(id, { resolve, reject });
      dispatch(new Custom('__tavrinco_ipc_call', { detail: text }));
    });
  }

  async function listen(event, callback) {
    const handler = nextHandler++;
    const entry = { event, callback, id: undefined };
    handlers.set(handler, entry);
    try {
      entry.id = await invoke('event.listen', { event, handler });
    } catch (err) {
      handlers.delete(handler);
      throw err;
    }
    listeners.set(entry.id, handler);
    return entry.id;
  }

  function unlisten(event, id) {
    const handler = listeners.get(id);
    if (handler !== undefined) {
      listeners.delete(id);
      handlers.delete(handler);
    }
    return invoke('event.unlisten', { event, eventId: id });
  }

  Object.defineProperty(window, '__tavrinco_ipc', {
    value: Object.freeze({ invoke, listen, unlisten }),
    writable: false, configurable: false, enumerable: false,
  });
})();
)js";

constexpr std::string_view kRelayScript = R"js((() => {
  const doc = document;
  const channel = window.webkit.messageHandlers.tavrinco;
  const answer = (text) => doc.dispatchEvent(new CustomEvent('__tavrinco_ipc_reply', { detail: text }));
  doc.addEventListener('__tavrinco_ipc_call', (e) => {
    const text = e.detail;
    if (typeof text !== 'string') return;
    channel.postMessage(text).then(answer, (err) => {
      let id = null;
      try { id = JSON.parse(text).id; } catch (_) {}
      answer(JSON.stringify({ id, ok: false, error: String((err && err.message) || err) }));
    });
  });
  // Native code sends each event to the page it last saw committed; a script it sent just
  // before a navigation may run in the document that replaced that page, which gets nothing
  // unless it has the same origin.
  window.__tavrinco_relay_event = (page, text) => {
    if (new URL(page).origin !== location.origin) return;
    doc.dispatchEvent(new CustomEvent('__tavrinco_ipc_event', { detail: text }));
  };
})();
)js";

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
    (void)util::Json::parse(text, watch, false);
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

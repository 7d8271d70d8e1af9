// The JavaScript bridge between the page and native code.
//
// Two scripts are injected at document start into the top frame only. The page script, in
// the page's own world, defines window.__tavrinco_ipc (invoke, listen, unlisten). The relay
// script runs in a private script world, the only world where the native message handler
// exists; the two talk through DOM events on the document that carry JSON texts. Subframes
// get neither script, so they have no way to reach native code.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "runtime/reply.hpp"

namespace shell::bridge {

// The private script world and the name of the message handler registered in it.
inline constexpr char world_name[] = "tavrinco-bridge";
inline constexpr char handler_name[] = "tavrinco";

std::string_view page_script();
std::string_view relay_script();

// One call as the page script sends it: {"id": n, "key": text, "args": value}.
struct Request {
  util::Json id;
  std::string key;
  util::Json args;
};

// Reads the message text of one call; the error names what is wrong.
std::expected<Request, std::string> parse_request(std::string_view text);

// The answer to one call: {"id": n, "ok": true, "value": v} or {"id": n, "ok": false, "error": text}.
std::string reply_text(const util::Json& id, const runtime::Reply& reply);

// The script that, run in the private world, hands one event message to the page.
std::string event_script(const util::Json& message);

}  // namespace shell::bridge

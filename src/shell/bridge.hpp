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

// A message that is no call: what is wrong, and the call's id when it was read before the
// fault (null otherwise), so that the page's call can still be answered.
struct Malformed {
  util::Json id;
  std::string error;
};

// How many records and lists deep a call may nest, its own record counted. Copying or writing out a value takes one
// level of the stack per level of nesting, so deeper calls are refused.
inline constexpr int max_nesting = 512;

// Reads the message text of one call.
std::expected<Request, Malformed> parse_request(std::string_view text);

// The answer to one call: {"id": n, "ok": true, "value": v} or {"id": n, "ok": false, "error": text}.
std::string reply_text(const util::Json& id, const runtime::Reply& reply);

// The script that, run in the private world, hands one event message to the page at
// `page_url`, the page committed when the event was sent; a document of another origin
// that has taken that page's place by the time the script runs is given nothing.
std::string event_script(const util::Json& message, std::string_view page_url);

}  // namespace shell::bridge

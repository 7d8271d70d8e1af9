/*
 * Takes one call through the access check, then by the form of its key to a registry operation or
 * the dispatcher. Refusals, unknown keys and standard exceptions all end as a failed reply.
 */
#include "shell/router.hpp"

#include <exception>

namespace shell {

std::string not_found(std::string_view key) { return "Command " + std::string(key) + " not found"; }

// The registry is held by reference: it must outlive the router, and operations added to it later
// are found too.
Router::Router(AccessCheck check, const ServiceRegistry& services, CommandDispatch dispatch)
    : check_(std::move(check)), services_(services), dispatch_(std::move(dispatch)) {}

void Router::route(Call call, runtime::ReplyChannel& reply) const {
  if (auto refusal = check_(call.key, call.window_label, call.page_url)) return reply.fail(std::move(*refusal));
  try {
    if (call.key.find('.') != std::string::npos) {
      // Operations that are told their caller are looked up first, so they win if a key is in both
      // maps. The caller's texts point into this function's own call, so an operation that answers
      // later must copy what it needs.
      if (const CallerOperation* operation = services_.find_caller_operation(call.key)) {
        (*operation)(Caller{call.key, call.window_label, call.page_url}, call.args, reply);
        return;
      }
      const Operation* operation = services_.find(call.key);
      if (operation == nullptr) return reply.fail(not_found(call.key));
      (*operation)(call.args, reply);
      return;
    }
    if (!dispatch_(call.key, std::move(call.args), reply)) reply.fail(not_found(call.key));
  } catch (const std::exception& e) {
    // A broken invariant in a handler must not take the window down; the call still gets an answer.
    if (!reply.sent()) reply.fail(e.what());
  }
}

}  // namespace shell

// Routing of one call from the page: the access test first, then the service operation or
// the application command it names.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/reply.hpp"
#include "shell/registry.hpp"

namespace shell {

// One call as the bridge hands it over. `page_url` is the committed address of the calling
// page, which the shell reads itself; the page never supplies it.
struct Call {
  std::string key;
  util::Json args;
  std::string window_label;
  std::string page_url;
};

// Nothing when the call is allowed, else the refusal text.
using AccessCheck =
    std::function<std::optional<std::string>(std::string_view key, std::string_view window_label, std::string_view page_url)>;
// The application's command dispatcher: true when it took the call (and the reply) over.
using CommandDispatch = std::function<bool(std::string_view name, util::Json args, runtime::ReplyChannel& reply)>;

// "Command <key> not found".
std::string not_found(std::string_view key);

class Router {
 public:
  Router(AccessCheck check, const ServiceRegistry& services, CommandDispatch dispatch);

  // Refused calls are rejected with the refusal text; a key with a dot goes to the service
  // registry, any other to the dispatcher; a key nobody answers is rejected with
  // "Command <key> not found". Runs on the main thread.
  void route(Call call, runtime::ReplyChannel& reply) const;

 private:
  AccessCheck check_;
  const ServiceRegistry& services_;
  CommandDispatch dispatch_;
};

}  // namespace shell

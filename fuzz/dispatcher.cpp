// A message from the page as the bridge reads it, its command looked up in the dispatcher's
// table, and its arguments decoded the way the command handlers read them.
#include <algorithm>

#include "app/dispatcher.hpp"
#include "fuzz_input.hpp"
#include "shell/bridge.hpp"
#include "util/args.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto request = shell::bridge::parse_request(fuzz::text(data, size));
  if (!request) return 0;
  const auto* found = app::dispatcher::find(request->key);
  const auto table = app::dispatcher::commands();
  const auto listed = std::find_if(table.begin(), table.end(), [&](const auto& c) { return c.name == request->key; });
  if ((found != nullptr) != (listed != table.end()) || (found != nullptr && found != &*listed)) __builtin_trap();

  util::args::Reader r(request->args, "fuzz_command");
  (void)r.required<std::string>("accountId");
  (void)r.optional<std::int64_t>("limit");
  (void)r.optional<bool>("fetchUnread");
  (void)r.optional<std::vector<std::string>>("folderIds");
  (void)r.optional<std::vector<std::pair<std::string, std::int64_t>>>("pairs");
  (void)r.ok();
  return 0;
}

// The opener: URLs and files opened with the user's default application, and files shown in
// the file manager. open_url and open_path are tested against the call's command scope and the
// opener's global scope first; reveal_item_in_dir is not tested. A launch reads the file's
// type and the desktop's handlers from the disk and starts a program: with an offload set, it
// runs on the task pool, never on the window's thread.
//
//   open_url {url, with (optional program)}   -> null
//   open_path {path, with (optional program)} -> null
//   reveal_item_in_dir {path}                 -> null
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "config/access.hpp"
#include "config/scopes.hpp"
#include "runtime/reply.hpp"
#include "shell/registry.hpp"
#include "shell/services/offload.hpp"
#include "shell/services/scope_cache.hpp"

namespace shell::services {

inline constexpr std::string_view opener_service = "opener";

class OpenerService {
 public:
  OpenerService(const config::AccessAuthority& authority, config::FolderResolver folders);

  // Runs one operation for a call admitted by `grants`; the desktop is reached through
  // platform::opener (whose test hook records instead of launching).
  runtime::Reply run(std::string_view operation, const Grants& grants, const util::Json& args);

  runtime::Reply open_path(const Grants& grants, const util::Json& args);
  runtime::Reply open_url(const Grants& grants, const util::Json& args);
  runtime::Reply reveal_item_in_dir(const Grants& grants, const util::Json& args);

  // A link that leaves the window's front-end (a navigation elsewhere, window.open, a
  // target=_blank link): given to the user's browser when it is an http or https URL that
  // open_url would open for a front-end page; otherwise the refusal. `done` gets the outcome
  // of the launch, wherever the launch runs.
  void open_external(std::string_view url, std::function<void(std::expected<void, std::string>)> done);

  // Gives the registry's "opener" service (registered already) its three operations.
  void register_operations(ServiceRegistry& registry);
  void set_offload(Offload offload) { offload_ = std::move(offload); }

 private:
  const config::AccessAuthority& authority_;
  ScopeCache scopes_;
  Offload offload_;
};

}  // namespace shell::services

// The scopes as the file-system service and the opener keep them: the service's global scope
// and each command scope set, read into the service's form at the first call that needs them
// (path variables resolved then) and kept for the rest of the run.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/access.hpp"
#include "config/scopes.hpp"
#include "runtime/reply.hpp"
#include "shell/registry.hpp"
#include "shell/services/operations.hpp"

namespace shell::services {

using Grants = std::vector<const config::CommandGrant*>;

// The folders of the path variables on this platform, for the application identifier.
config::FolderResolver platform_folders(std::string identifier);

// The grants that admit the call, by the caller's window and page; nothing when none does.
std::optional<Grants> grants_of(const config::AccessAuthority& authority, const Caller& caller);

class ScopeCache {
 public:
  // keep_unresolved: path entries whose variable cannot be resolved stay (matching nothing)
  // for the opener and drop out for the file-system service.
  ScopeCache(const config::AccessAuthority& authority, std::string_view service, config::FolderResolver folders,
             bool keep_unresolved);

  const config::ReadScope& global();
  // The entries of the sets that the grants carry, in grant order.
  config::ReadScope command(const Grants& grants);

 private:
  const config::AccessAuthority& authority_;
  std::string service_;
  config::FolderResolver folders_;
  bool keep_unresolved_;
  std::mutex lock_;
  std::optional<config::ReadScope> global_;
  std::map<std::uint64_t, config::ReadScope> sets_;
};

}  // namespace shell::services

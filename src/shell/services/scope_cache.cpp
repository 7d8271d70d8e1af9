/*
 * Works out which grants admit a call and which scope entries go with them. grants_of picks the
 * grants by the caller's key, window label and page origin; ScopeCache::command then joins the
 * scope sets those grants carry, while global gives the service's own scope. Both read a scope
 * when it is first asked for and keep it under one mutex, so a folder that moves later is not
 * noticed.
 */
#include "shell/services/scope_cache.hpp"

#include "platform/folders.hpp"

namespace shell::services {

config::FolderResolver platform_folders(std::string identifier) {
  // The identifier is moved into the closure, so the resolver can be kept after this call has
  // returned.
  return [identifier = std::move(identifier)](config::PathVariable variable) -> std::optional<std::filesystem::path> {
    namespace folders = platform::folders;
    folders::Result folder;
    switch (variable) {
      case config::PathVariable::app_cache: folder = folders::app_cache(identifier); break;
      case config::PathVariable::app_config: folder = folders::app_config(identifier); break;
      case config::PathVariable::app_data: folder = folders::app_data(identifier); break;
      case config::PathVariable::app_local_data: folder = folders::app_local_data(identifier); break;
      case config::PathVariable::app_log: folder = folders::app_log(identifier); break;
      case config::PathVariable::home: folder = folders::home(); break;
      case config::PathVariable::download: folder = folders::downloads(); break;
      case config::PathVariable::document: folder = folders::documents(); break;
      case config::PathVariable::desktop: folder = folders::desktop(); break;
    }
    if (!folder) return std::nullopt;
    return *folder;
  };
}

std::optional<Grants> grants_of(const config::AccessAuthority& authority, const Caller& caller) {
  const auto page = config::parse_url(caller.page_url);
  if (!page) return std::nullopt;
  return authority.grants_for_call(caller.key, caller.window_label, caller.window_label, authority.origin_of(*page));
}

ScopeCache::ScopeCache(const config::AccessAuthority& authority, std::string_view service,
                       config::FolderResolver folders, bool keep_unresolved)
    : authority_(authority), service_(service), folders_(std::move(folders)), keep_unresolved_(keep_unresolved) {}

const config::ReadScope& ScopeCache::global() {
  std::lock_guard guard(lock_);
  if (!global_) {
    const auto scope = authority_.global_scope(service_);
    global_ = config::read_scope(scope.allow, scope.deny, folders_, keep_unresolved_);
  }
  // The reference outlives the lock: global_ is filled once and not changed afterwards.
  return *global_;
}

config::ReadScope ScopeCache::command(const Grants& grants) {
  config::ReadScope out;
  for (const config::CommandGrant* grant : grants) {
    // A grant without a set adds nothing; when no grant has one, the result is empty.
    if (!grant->scope_set) continue;
    // Held from lookup to copying, so two threads cannot both read the same missing set.
    std::lock_guard guard(lock_);
    auto found = sets_.find(*grant->scope_set);
    if (found == sets_.end()) {
      const auto entries = authority_.command_scope({grant});
      found = sets_.emplace(*grant->scope_set, config::read_scope(entries.allow, entries.deny, folders_,
                                                                   keep_unresolved_)).first;
    }
    // Duplicates stay: grants with sets 4, 7 and 4 give the entries of set 4 twice.
    out.allow.insert(out.allow.end(), found->second.allow.begin(), found->second.allow.end());
    out.deny.insert(out.deny.end(), found->second.deny.begin(), found->second.deny.end());
  }
  return out;
}

}  // namespace shell::services

// The access table of the window "main" and the authority that tests every call from the page
// against it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/manifest.hpp"
#include "config/patterns.hpp"
#include "config/scopes.hpp"
#include "config/url.hpp"

namespace config {

struct LocalContext {};
struct RemoteContext {
  UrlPattern pattern;
};
using GrantContext = std::variant<LocalContext, RemoteContext>;

struct CommandGrant {
  GrantContext context;
  std::vector<LabelPattern> window_patterns;
  std::vector<LabelPattern> webview_patterns;
  std::optional<std::uint64_t> scope_set;

  bool is_remote() const { return std::holds_alternative<RemoteContext>(context); }
};

using GrantMap = std::map<std::string, std::vector<CommandGrant>, std::less<>>;

struct PermissionTable {
  GrantMap granted;  // by command key, byte order
  GrantMap refused;  // empty in this application
  bool has_app_manifest = true;
  std::map<std::uint64_t, ScopeSet> scope_sets;                  // by number, 1 to 7
  std::map<std::string, GlobalScope, std::less<>> global_scopes;  // by service: "fs", "opener"
};

// The key of a service operation: the service identifier, a dot and the operation name.
std::string service_key(std::string_view service, std::string_view operation);

// The grants of the window "main": 179 keys, 919 grants. The remote grants admit the production
// front-end origin and the development origin (scheme, host and port of each). Throws
// MalformedLiteral when a pattern does not compile.
PermissionTable build_permission_table(const Url& production, const Url& development);

// Where a call comes from: the application's own pages, or a remote page with its address.
struct CallerOrigin {
  struct Local {};
  struct Remote {
    Url url;
  };
  std::variant<Local, Remote> kind;

  bool is_local() const { return std::holds_alternative<Local>(kind); }
};

// The shell's own page scheme; a page on it, with the loopback host name, counts as local.
inline constexpr std::string_view shell_page_scheme = "tavrinco-shell";
inline constexpr std::string_view shell_page_host = "localhost";

class AccessAuthority {
 public:
  // frontend_base: the production front-end location, under which every page is local.
  // custom_schemes: URL schemes the application registers with the shell's web view; their pages
  // are local. The application registers none.
  AccessAuthority(ManifestSet manifests, PermissionTable table, Url frontend_base,
                  std::vector<std::string> custom_schemes = {});

  // Local or remote, by the shell's page origin, the front-end base and the custom schemes.
  CallerOrigin origin_of(const Url& page) const;

  // The grants of the row that cover the call, in row order; nothing when none does or the key
  // has no row. The pointers stay valid for the authority's life.
  std::optional<std::vector<const CommandGrant*>> grants_for_call(std::string_view key,
                                                                  std::string_view window_label,
                                                                  std::string_view webview_label,
                                                                  const CallerOrigin& origin) const;

  // The shell's test of one call from the page: nothing when some grant covers it, else the
  // refusal "Command <key> not allowed by ACL". The web view's label is the window's here; a
  // page address that does not parse is refused.
  std::optional<std::string> check(std::string_view key, std::string_view window_label,
                                   std::string_view page_url) const;

  static std::string refusal(std::string_view key);

  // The command scope of a call from its kept grants: the allow and deny entries of the sets
  // they carry, in grant order (a number carried twice counts twice). The lock is taken once
  // for each set.
  CommandScope command_scope(const std::vector<const CommandGrant*>& grants) const;
  // The global scope of a service; empty lists for a service that has none.
  GlobalScope global_scope(std::string_view service) const;

  const ManifestSet& manifests() const { return manifests_; }
  const PermissionTable& table() const { return table_; }

 private:
  ManifestSet manifests_;
  PermissionTable table_;
  Url frontend_base_;
  std::vector<std::string> custom_schemes_;
  std::unique_ptr<std::mutex> lock_;
};

}  // namespace config

// Permission manifests: the permissions and permission sets of one command owner, and the
// application's own manifest for its command names.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace config {

struct Permission {
  std::string identifier;
  std::optional<std::string> description;
  std::vector<std::string> allow_commands;
  std::vector<std::string> deny_commands;
  std::optional<std::vector<util::Json>> scope_allow;
  std::optional<std::vector<util::Json>> scope_deny;
  std::optional<std::vector<std::string>> platforms;  // absent: every platform
  std::optional<std::uint64_t> version;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> permissions;  // member identifiers, in their stored order
};

struct PermissionManifest {
  std::optional<PermissionSet> default_permission;
  std::map<std::string, Permission, std::less<>> permissions;        // by identifier, byte order
  std::map<std::string, PermissionSet, std::less<>> permission_sets;  // by identifier, byte order
  std::optional<util::Json> global_scope_schema;
};

// Manifests by owner key, byte order; the application's own is filed under app_manifest_key.
using ManifestSet = std::map<std::string, PermissionManifest, std::less<>>;

inline constexpr std::string_view app_manifest_key = "__app-acl__";

// The 35 command names that the application's manifest holds permissions for, in byte order.
const std::vector<std::string_view>& app_command_names();

// "allow-" / "deny-" followed by the command name with every "_" turned into "-".
std::string allow_permission(std::string_view command);
std::string deny_permission(std::string_view command);

// The application's manifest: 70 permissions and the sets "allow-citius" and "allow-email".
PermissionManifest app_manifest();

}  // namespace config

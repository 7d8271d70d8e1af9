/*
 * Supplies the application's command names and derives from them a manifest of allow and deny
 * permissions, plus two named sets of allow permissions. The name list is also what the permission
 * table takes its application rows from, so adding a name here affects both the manifest and what
 * the window may call. The sets refer to permissions by identifier, and both sides get that text
 * from allow_permission, which keeps them in step.
 */
#include "config/manifest.hpp"

#include <algorithm>
#include <span>
#include <stdexcept>

namespace config {

namespace {

// Only underscores change: "email_sync_due" becomes "email-sync-due".
std::string kebab(std::string_view command) {
  std::string out(command);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

// The members of the two sets, in their stored order (not byte order).
constexpr std::string_view citius_set[] = {
    "citius_save_credentials", "citius_clear_credentials", "citius_get_status",
    "citius_save_preferences", "citius_test_connection",   "citius_sync",
    "citius_import_active_processes",
};

// The two mail connect commands are not members, so the "allow-email" set does not include their
// permissions.
constexpr std::string_view email_set[] = {
    "email_list_accounts",     "email_probe_imap",         "email_begin_graph",
    "email_cancel_pending",    "email_list_mailbox_folders", "email_mailbox_settings",
    "email_commit_mailbox",    "email_test_mailbox",       "email_disconnect",
    "email_set_interval",      "email_sync",               "email_sync_due",
    "email_list_local_folders", "email_list_messages",     "email_get_message",
    "email_list_attachments",  "email_read_attachment",    "email_get_classification",
    "email_put_classification", "email_is_ingested",       "email_mark_ingested",
    "email_put_suggestions",   "email_mark_classified",    "email_list_classified",
    "email_list_suggestions",
};

void insert_new(std::map<std::string, Permission, std::less<>>& into, Permission permission) {
  // Copied before the permission is moved into the map, since both the key and the error text need
  // it.
  const std::string key = permission.identifier;
  if (!into.emplace(key, std::move(permission)).second) {
    throw std::logic_error("permission defined twice: " + key);
  }
}

// Keeps the order of the given commands and stores identifiers, not the permissions themselves.
PermissionSet make_set(std::string identifier, std::span<const std::string_view> commands) {
  PermissionSet set{std::move(identifier), "", {}};
  for (auto command : commands) set.permissions.push_back(allow_permission(command));
  return set;
}

}  // namespace

// Built once, on first use, and shared by reference afterwards. The views point at string
// literals, so they stay valid for the whole run.
const std::vector<std::string_view>& app_command_names() {
  static const std::vector<std::string_view> names = [] {
    // Every granted command, plus the two mail connect names that have permissions but no handler.
    std::vector<std::string_view> all(std::begin(citius_set), std::end(citius_set));
    all.insert(all.end(), std::begin(email_set), std::end(email_set));
    all.insert(all.end(), {"email_connect_graph", "email_connect_imap", "set_file_readonly"});
    // The total is 7 + 25 + 3 = 35 names, in byte order regardless of how the sets are stored.
    std::sort(all.begin(), all.end());
    return all;
  }();
  return names;
}

std::string allow_permission(std::string_view command) { return "allow-" + kebab(command); }
std::string deny_permission(std::string_view command) { return "deny-" + kebab(command); }

// Gives 70 permissions, an allow and a deny for each of the 35 names. The prefixes keep the two
// kinds apart in the one map, so a clash means a repeated name.
PermissionManifest app_manifest() {
  PermissionManifest manifest;
  for (auto command : app_command_names()) {
    insert_new(manifest.permissions, Permission{.identifier = allow_permission(command),
                                                .allow_commands = {std::string(command)}});
  }
  for (auto command : app_command_names()) {
    insert_new(manifest.permissions, Permission{.identifier = deny_permission(command),
                                                .deny_commands = {std::string(command)}});
  }
  manifest.permission_sets.emplace("allow-citius", make_set("allow-citius", citius_set));
  manifest.permission_sets.emplace("allow-email", make_set("allow-email", email_set));
  return manifest;
}

}  // namespace config

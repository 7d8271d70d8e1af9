/*
 * Compares the application's manifest with its list of command names, so that the two cannot drift
 * apart. Each name must own one allow and one deny permission, whose key is a prefix plus the name
 * with underscores turned into hyphens. The names must be sorted by byte, and two sets must group
 * allow permissions in a fixed order. The tests share no state and can run in any order.
 */
#include "config/manifest.hpp"

#include <gtest/gtest.h>

namespace {

TEST(AppManifest, HoldsAnAllowAndADenyPermissionPerCommandName) {
  const auto manifest = config::app_manifest();
  const auto& names = config::app_command_names();
  ASSERT_EQ(names.size(), 35u);
  ASSERT_EQ(manifest.permissions.size(), 70u);
  EXPECT_FALSE(manifest.default_permission.has_value());
  EXPECT_FALSE(manifest.global_scope_schema.has_value());

  // The map holds the 35 allow permissions in command-name order, then the 35 deny ones.
  auto it = manifest.permissions.begin();
  // One iterator runs through both passes, 2 x 35 = 70 steps, so a missing or misplaced entry
  // shows up at its position. For example, citius_clear_credentials must give
  // allow-citius-clear-credentials at step 0 and deny-citius-clear-credentials at step 35.
  for (const char* prefix : {"allow-", "deny-"}) {
    for (auto command : names) {
      // This has to stop the test rather than just record a failure, because the next line
      // dereferences the iterator.
      ASSERT_NE(it, manifest.permissions.end());
      const auto& [key, permission] = *it++;
      std::string kebab(command);
      std::replace(kebab.begin(), kebab.end(), '_', '-');
      EXPECT_EQ(key, prefix + kebab);
      EXPECT_EQ(permission.identifier, key);
      const std::vector<std::string> one{std::string(command)};
      // The string_view makes this a comparison of text; == on two const char pointers would
      // compare addresses.
      const bool allow = std::string_view(prefix) == "allow-";
      EXPECT_EQ(permission.allow_commands, allow ? one : std::vector<std::string>{}) << key;
      EXPECT_EQ(permission.deny_commands, allow ? std::vector<std::string>{} : one) << key;
      EXPECT_FALSE(permission.description || permission.scope_allow || permission.scope_deny ||
                   permission.platforms || permission.version)
          << key;
    }
  }
  EXPECT_EQ(names.front(), "citius_clear_credentials");
  EXPECT_EQ(names.back(), "set_file_readonly");
  EXPECT_EQ(config::allow_permission("set_file_readonly"), "allow-set-file-readonly");
  EXPECT_EQ(config::deny_permission("email_sync_due"), "deny-email-sync-due");
}

TEST(AppManifest, CommandNamesAreInByteOrder) {
  const auto& names = config::app_command_names();
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // Gives the zero-based index of a name, or names.size() when it is absent.
  const auto at = [&](std::string_view name) { return std::find(names.begin(), names.end(), name) - names.begin(); };
  EXPECT_LT(at("email_sync"), at("email_sync_due"));
  EXPECT_LT(at("email_commit_mailbox"), at("email_connect_graph"));
  // Seven citius names take 0 to 6, then email_begin_graph, email_cancel_pending and
  // email_commit_mailbox take 7 to 9.
  EXPECT_EQ(at("email_connect_graph"), 10);
  EXPECT_EQ(at("email_connect_imap"), 11);
}

TEST(AppManifest, TheTwoSetsInTheirStoredOrder) {
  const auto manifest = config::app_manifest();
  ASSERT_EQ(manifest.permission_sets.size(), 2u);
  // These references point into the local manifest, which must outlive them. A missing key makes
  // at() throw, which fails the test.
  const auto& citius = manifest.permission_sets.at("allow-citius");
  const auto& email = manifest.permission_sets.at("allow-email");
  EXPECT_EQ(manifest.permission_sets.begin()->first, "allow-citius");
  EXPECT_EQ(citius.identifier, "allow-citius");
  EXPECT_EQ(email.identifier, "allow-email");
  EXPECT_EQ(citius.description, "");
  EXPECT_EQ(email.description, "");
  // Vector equality checks the order too, and it is not alphabetical: save comes before clear.
  EXPECT_EQ(citius.permissions,
            (std::vector<std::string>{"allow-citius-save-credentials", "allow-citius-clear-credentials",
                                      "allow-citius-get-status", "allow-citius-save-preferences",
                                      "allow-citius-test-connection", "allow-citius-sync",
                                      "allow-citius-import-active-processes"}));
  EXPECT_EQ(email.permissions,
            (std::vector<std::string>{
                "allow-email-list-accounts",      "allow-email-probe-imap",         "allow-email-begin-graph",
                "allow-email-cancel-pending",     "allow-email-list-mailbox-folders", "allow-email-mailbox-settings",
                "allow-email-commit-mailbox",     "allow-email-test-mailbox",       "allow-email-disconnect",
                "allow-email-set-interval",       "allow-email-sync",               "allow-email-sync-due",
                "allow-email-list-local-folders", "allow-email-list-messages",      "allow-email-get-message",
                "allow-email-list-attachments",   "allow-email-read-attachment",    "allow-email-get-classification",
                "allow-email-put-classification", "allow-email-is-ingested",        "allow-email-mark-ingested",
                "allow-email-put-suggestions",    "allow-email-mark-classified",    "allow-email-list-classified",
                "allow-email-list-suggestions"}));
  // The sets hold 7 + 25 = 32 distinct members, so of the 35 allow permissions exactly the three
  // named in this loop belong to neither set.
  for (const auto* set : {&citius, &email}) {
    for (const auto& member : set->permissions) {
      EXPECT_TRUE(manifest.permissions.contains(member)) << member;
      EXPECT_TRUE(member.starts_with("allow-")) << member;
      EXPECT_NE(member, "allow-set-file-readonly");
      EXPECT_NE(member, "allow-email-connect-graph");
      EXPECT_NE(member, "allow-email-connect-imap");
    }
  }
}

}  // namespace

// The run-time overrides of the program, all read from the environment once at start-up.
// Each is unset in normal use; tests and development runs set them:
//
//   TAVRINCO_TEST_LIMITS_MS      shorter limits on waits (see platform/limits.hpp)
//   TAVRINCO_EXTRA_ROOTS_FILE    a PEM file of roots trusted beside the compiled-in ones
//   TAVRINCO_PORTAL_ORIGIN       the court portal's origin
//   TAVRINCO_PORTAL_AUTH_COOKIE  the name of the portal's sign-in cookie
//   TAVRINCO_PORTAL_CA_FILE      a CA bundle the portal client trusts beside the system's
//   TAVRINCO_MS_IDENTITY_ORIGIN  the Microsoft identity platform's origin
//   TAVRINCO_MS_GRAPH_ORIGIN     Microsoft Graph's origin
//   TAVRINCO_UPDATE_ENDPOINT     the self-update manifest's URL
//   TAVRINCO_UPDATE_CA_FILE      a CA bundle the updater trusts beside the system's
//   TAVRINCO_TEST_NAVIGATION_ORIGINS  origins, separated by blanks, that the main window may
//                                show beside the front-end's own
//
// A variable that is set to the empty text counts as unset.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/limits.hpp"

namespace platform {

struct Settings {
  limits::Limits limits;
  std::optional<std::string> extra_roots_file;
  std::optional<std::string> portal_origin;
  std::optional<std::string> portal_auth_cookie;
  std::optional<std::string> portal_ca_file;
  std::optional<std::string> ms_identity_origin;
  std::optional<std::string> ms_graph_origin;
  std::optional<std::string> update_endpoint;
  std::optional<std::string> update_ca_file;
  std::vector<std::string> test_navigation_origins;

  // The settings of the given lookup (name to value, null when unset); a malformed
  // TAVRINCO_TEST_LIMITS_MS leaves the default limits.
  static Settings read(const std::function<const char*(const char*)>& lookup);
  static Settings from_environment();
};

// The process's settings, read from the environment at the first call (start-up makes it).
const Settings& settings();

// For tests that point an override at a server they start later in the process: reads the
// environment again. Call it only while nothing else reads the settings.
void reread_settings_for_tests();

// An origin override, or the built-in origin, without trailing "/" (paths are appended to it
// as text).
std::string origin_or(const std::optional<std::string>& override_origin, std::string_view built_in);

}  // namespace platform

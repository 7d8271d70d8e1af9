/*
 * Builds a Settings value from named variables and keeps one copy for the process. read does the
 * work for whatever lookup it is given, and from_environment supplies getenv. The shared copy is
 * created on first use and handed out by const reference; rereading assigns to that same object,
 * so references stay valid but see the new values.
 */
#include "platform/settings.hpp"

#include <cstdlib>
#include <sstream>

namespace platform {

Settings Settings::read(const std::function<const char*(const char*)>& lookup) {
  // Copies the value at once, because a pointer from getenv may not survive a later change of the
  // environment.
  auto text = [&](const char* name) -> std::optional<std::string> {
    const char* value = lookup(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
  };
  Settings out;
  // The local variable limits does not get in the way of the namespace: a name before "::" is
  // looked up among namespaces and types only.
  if (auto limits = text(limits::kTestLimitsVariable.data())) out.limits = limits::parse_overrides(*limits).value_or(limits::Limits{});
  out.extra_roots_file = text("TAVRINCO_EXTRA_ROOTS_FILE");
  out.portal_origin = text("TAVRINCO_PORTAL_ORIGIN");
  out.portal_auth_cookie = text("TAVRINCO_PORTAL_AUTH_COOKIE");
  out.portal_ca_file = text("TAVRINCO_PORTAL_CA_FILE");
  out.ms_identity_origin = text("TAVRINCO_MS_IDENTITY_ORIGIN");
  out.ms_graph_origin = text("TAVRINCO_MS_GRAPH_ORIGIN");
  out.update_endpoint = text("TAVRINCO_UPDATE_ENDPOINT");
  out.update_ca_file = text("TAVRINCO_UPDATE_CA_FILE");
  if (auto origins = text("TAVRINCO_TEST_NAVIGATION_ORIGINS")) {
    std::istringstream words(*origins);
    // Extraction skips runs of white space, so "a  b" gives two origins and a text of blanks gives
    // none.
    for (std::string origin; words >> origin;) out.test_navigation_origins.push_back(origin);
  }
  return out;
}

Settings Settings::from_environment() {
  return read([](const char* name) { return static_cast<const char*>(std::getenv(name)); });
}

namespace {
Settings& process_settings() {
  // The language makes this first initialisation thread-safe; the later assignment in
  // reread_settings_for_tests has no such protection.
  static Settings read_once = Settings::from_environment();
  return read_once;
}
}  // namespace

const Settings& settings() { return process_settings(); }

void reread_settings_for_tests() { process_settings() = Settings::from_environment(); }

std::string origin_or(const std::optional<std::string>& override_origin, std::string_view built_in) {
  std::string origin = override_origin ? *override_origin : std::string(built_in);
  while (origin.ends_with('/')) origin.pop_back();
  return origin;
}

}  // namespace platform

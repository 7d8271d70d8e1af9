// The portal credentials and preferences, kept only in the keychain: two entries of the
// service "<application identifier>.citius" (accounts "credentials" and "preferences"), each
// holding one compact JSON text. Every failure carries the code UnexpectedResponse.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "citius/error.hpp"
#include "platform/keychain.hpp"

namespace citius {

struct CitiusCredentials {
  std::string username;  // as the front-end sent it, surrounding blanks included
  std::string password;
};

struct CitiusPreferences {
  bool fetch_unread = false;  // "fetchUnread"
};

namespace secrets {

// "<identifier>.citius"; the program's is "rozi.kelmora.tavrinco.citius".
std::string service_name(std::string_view app_identifier);
// The service of the program's own identifier.
const std::string& default_service();

std::expected<platform::keychain::Entry, CitiusError> credentials_entry(std::string_view service = default_service());
std::expected<platform::keychain::Entry, CitiusError> preferences_entry(std::string_view service = default_service());

// What follows "failed to parse stored credentials: " when the stored text does not read.
inline constexpr char damaged_credentials[] = "the stored credentials are damaged; save them again";

// None when no credentials are stored.
std::expected<std::optional<CitiusCredentials>, CitiusError> load(std::string_view service = default_service());
// Refuses a blank user name or an empty password, then replaces the stored credentials.
std::expected<void, CitiusError> save(const CitiusCredentials& credentials, std::string_view service = default_service());
// Deletes the credentials; none stored counts as done. The preferences stay.
std::expected<void, CitiusError> clear(std::string_view service = default_service());

// The default (fetchUnread false) when none are stored.
std::expected<CitiusPreferences, CitiusError> load_preferences(std::string_view service = default_service());
std::expected<void, CitiusError> save_preferences(const CitiusPreferences& preferences,
                                                  std::string_view service = default_service());

// The JSON texts of the entries, and their strict reading: the whole text one object, keys
// in any order, unknown keys ignored, a repeated or missing required key refused. The error
// is the reader's text.
std::string credentials_json(const CitiusCredentials& credentials);
std::expected<CitiusCredentials, std::string> parse_credentials(std::string_view text);
std::string preferences_json(const CitiusPreferences& preferences);
std::expected<CitiusPreferences, std::string> parse_preferences(std::string_view text);

}  // namespace secrets
}  // namespace citius

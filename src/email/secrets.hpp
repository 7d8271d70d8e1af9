// Mailbox credentials, kept only in the keychain: one entry per mailbox under the service of
// the application's identifier ("rozi.kelmora.tavrinco.email"), the mailbox identifier as
// account, and the JSON form of the credential as secret text.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/keychain.hpp"

namespace email::secrets {

// The keychain service of the mail secrets of an application identifier: identifier + ".email".
std::string service_name(std::string_view app_identifier);

// The service of this build's identifier.
const std::string& default_service();

// An IMAP mailbox: user name, password and server ("host" or "host:port").
struct Imap {
  std::string username;
  std::string password;
  std::string host;
  bool operator==(const Imap&) const = default;
};

// A Microsoft 365 mailbox: OAuth tokens, and the expiry of the access token in whole seconds
// since the Unix epoch.
struct Graph {
  std::string refresh_token;
  std::string access_token;
  std::int64_t expires_at;
  bool operator==(const Graph&) const = default;
};

using EmailSecret = std::variant<Imap, Graph>;

// The compact JSON form: {"kind":"imap","username":..,"password":..,"host":..} or
// {"kind":"graph","refresh_token":..,"access_token":..,"expires_at":<integer>}. Fails only
// when a text is not valid UTF-8.
std::expected<std::string, std::string> to_json_text(const EmailSecret& secret);

// The strict reader of that form: an object with "kind" anywhere and each field of the named
// variant exactly once (other keys ignored), or an array [kind, field, field, field]. Refuses
// malformed JSON, repeated keys, missing or mistyped fields and fractional expiry times.
std::expected<EmailSecret, std::string> from_json_text(std::string_view text);

// The keychain entry of a mailbox, neither read nor written.
std::expected<platform::keychain::Entry, std::string> entry(std::string_view mailbox_id);

// The mailbox's credential, or none when the keychain has no entry for it.
std::expected<std::optional<EmailSecret>, std::string> load(std::string_view mailbox_id);

// Creates the mailbox's entry or replaces its secret text.
std::expected<void, std::string> save(std::string_view mailbox_id, const EmailSecret& secret);

// Removes the mailbox's entry ("delete", a keyword in C++); no entry counts as success.
std::expected<void, std::string> remove(std::string_view mailbox_id);

}  // namespace email::secrets

namespace email {
using secrets::EmailSecret;
}

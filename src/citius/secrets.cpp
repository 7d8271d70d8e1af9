#include "citius/secrets.hpp"

#include "tavrinco/build_settings.hpp"
#include "util/args.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace citius::secrets {
namespace {

using platform::keychain::Entry;
using platform::keychain::ErrorKind;

// Joins the two texts with nothing between them, so a prefix brings its own ": " and a message
// that is already complete goes with an empty cause.
CitiusError storage_error(std::string_view prefix, std::string_view cause) {
  return CitiusError::create(CitiusErrorCode::UnexpectedResponse, std::string(prefix) + std::string(cause));
}

// A missing secret is not this function's concern: callers look for NoEntry later, from get_secret
// or delete_secret.
std::expected<Entry, CitiusError> open_entry(std::string_view service, std::string_view account,
                                             std::string_view failure) {
  auto entry = Entry::create(service, account);
  if (!entry) return std::unexpected(storage_error(failure, entry.error().message));
  return std::move(*entry);
}

// How the reader names a value's kind, without the value: the reader's own texts quote
// values and the text read up to a syntax error, which for the credentials is the password.
std::string kind_of(const util::Json& value) {
  switch (value.type()) {
    case util::Json::value_t::null: return "null";
    case util::Json::value_t::boolean: return "boolean";
    case util::Json::value_t::number_integer:
    case util::Json::value_t::number_unsigned: return "integer";
    case util::Json::value_t::number_float: return "floating point";
    case util::Json::value_t::string: return "string";
    case util::Json::value_t::array: return "sequence";
    case util::Json::value_t::object: return "map";
    // Takes the value_t kinds left over, binary and discarded, which a successfully parsed JSON
    // text does not contain.
    default: return "value";
  }
}

// One JSON object as a record: the whole text (white space around it only), its top-level
// keys each at most once. Throws util::args::TypeError with the reader's text, which never
// quotes the input.
util::Json read_record(std::string_view text, std::string_view record, bool secret) {
  auto value = util::json::read_strict(text, {.unique_keys_depth = 1});
  // Rethrown as TypeError so that a single catch in each parser handles syntax, shape and field
  // errors alike.
  if (!value) throw util::args::TypeError(value.error().message);
  // With secret set, a bare JSON string in place of the object reads "invalid type: string,
  // expected struct CitiusCredentials", without any of its characters.
  if (!value->is_object())
    throw util::args::TypeError("invalid type: " + (secret ? kind_of(*value) : util::args::type_name(*value)) +
                                ", expected struct " + std::string(record));
  return std::move(*value);
}

}  // namespace

std::string service_name(std::string_view app_identifier) { return std::string(app_identifier) + ".citius"; }

const std::string& default_service() {
  // Built on the first call and kept until the program ends, so the returned reference stays valid
  // for the string_view default arguments made from it.
  static const std::string service = service_name(tavrinco::build::identifier);
  return service;
}

std::expected<Entry, CitiusError> credentials_entry(std::string_view service) {
  return open_entry(service, "credentials", "failed to open secure storage: ");
}

std::expected<Entry, CitiusError> preferences_entry(std::string_view service) {
  return open_entry(service, "preferences", "failed to open preferences storage: ");
}

// dump() throws a nlohmann exception when a string is not valid UTF-8, so a caller has to catch it
// as save does. The keys must stay the ones that parse_credentials looks up.
std::string credentials_json(const CitiusCredentials& credentials) {
  util::Json j = util::Json::object();
  j["username"] = credentials.username;
  j["password"] = credentials.password;
  return j.dump();
}

std::expected<CitiusCredentials, std::string> parse_credentials(std::string_view text) {
  try {
    util::Json j = read_record(text, "CitiusCredentials", true);
    // Reads a required string. A null counts as the wrong kind, not as absent:
    // {"username":"a","password":null} ends in "invalid type: null, expected a string".
    auto text_field = [&](const char* key) {
      const auto it = j.find(key);
      if (it == j.end()) throw util::args::TypeError(std::string("missing field `") + key + "`");
      if (!it->is_string()) throw util::args::TypeError("invalid type: " + kind_of(*it) + ", expected a string");
      return it->get<std::string>();
    };
    // The user name is read first, so when both keys are missing the error names username.
    auto username = text_field("username");
    auto password = text_field("password");
    return CitiusCredentials{std::move(username), std::move(password)};
  } catch (const util::args::TypeError& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::string preferences_json(const CitiusPreferences& preferences) {
  util::Json j = util::Json::object();
  j["fetchUnread"] = preferences.fetch_unread;
  return j.dump();
}

std::expected<CitiusPreferences, std::string> parse_preferences(std::string_view text) {
  try {
    util::Json j = read_record(text, "CitiusPreferences", false);
    CitiusPreferences preferences;
    // An absent key keeps the struct's default, which makes {} a valid record and lets texts
    // written without the key still load.
    if (j.contains("fetchUnread")) preferences.fetch_unread = util::args::field<bool>(j, "fetchUnread");
    return preferences;
  } catch (const util::args::TypeError& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<std::optional<CitiusCredentials>, CitiusError> load(std::string_view service) {
  auto entry = credentials_entry(service);
  if (!entry) return std::unexpected(entry.error());
  auto secret = entry->get_secret();
  if (!secret) {
    if (secret.error().kind == ErrorKind::NoEntry) return std::nullopt;
    return std::unexpected(storage_error("failed to read credentials: ", secret.error().message));
  }
  // What the reader found wrong stays out of the message: it is the reader's text, not the
  // lawyer's, and the only way on is to save the credentials again.
  auto credentials = parse_credentials(*secret);
  if (!credentials) return std::unexpected(storage_error("failed to parse stored credentials: ", damaged_credentials));
  return std::optional<CitiusCredentials>(std::move(*credentials));
}

std::expected<void, CitiusError> save(const CitiusCredentials& credentials, std::string_view service) {
  // Trimming serves the test only: " ana " is stored with its blanks. A password is tested for
  // emptiness alone, so one made of blanks is accepted.
  if (util::utf8::trim(credentials.username).empty() || credentials.password.empty())
    return std::unexpected(storage_error("username and password are required", ""));
  std::string text;
  try {
    text = credentials_json(credentials);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(storage_error("failed to serialize credentials: ", e.what()));
  }
  auto entry = credentials_entry(service);
  if (!entry) return std::unexpected(entry.error());
  if (auto written = entry->set_secret(text); !written)
    return std::unexpected(storage_error("failed to save credentials: ", written.error().message));
  return {};
}

std::expected<void, CitiusError> clear(std::string_view service) {
  auto entry = credentials_entry(service);
  if (!entry) return std::unexpected(entry.error());
  // NoEntry means the wanted state already holds, so a repeated clear succeeds as well.
  if (auto deleted = entry->delete_secret(); !deleted && deleted.error().kind != ErrorKind::NoEntry)
    return std::unexpected(storage_error("failed to clear credentials: ", deleted.error().message));
  return {};
}

// Only a missing entry gives the defaults. A stored text that does not parse is an error, not a
// silent return to them.
std::expected<CitiusPreferences, CitiusError> load_preferences(std::string_view service) {
  auto entry = preferences_entry(service);
  if (!entry) return std::unexpected(entry.error());
  auto secret = entry->get_secret();
  if (!secret) {
    if (secret.error().kind == ErrorKind::NoEntry) return CitiusPreferences{};
    return std::unexpected(storage_error("failed to read preferences: ", secret.error().message));
  }
  auto preferences = parse_preferences(*secret);
  if (!preferences) return std::unexpected(storage_error("failed to parse stored preferences: ", preferences.error()));
  return *preferences;
}

// The text is built from the struct alone, so unknown keys that parse_preferences tolerated are
// gone after the next save.
std::expected<void, CitiusError> save_preferences(const CitiusPreferences& preferences, std::string_view service) {
  std::string text;
  try {
    text = preferences_json(preferences);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(storage_error("failed to serialize preferences: ", e.what()));
  }
  auto entry = preferences_entry(service);
  if (!entry) return std::unexpected(entry.error());
  if (auto written = entry->set_secret(text); !written)
    return std::unexpected(storage_error("failed to save preferences: ", written.error().message));
  return {};
}

}  // namespace citius::secrets

// Keychain backend on the Secret Service (libsecret).
#include <libsecret/secret.h>

#include "platform/keychain.hpp"

namespace platform::keychain {
namespace {

const SecretSchema* schema() {
  static const SecretSchema value = {
      "rozi.kelmora.tavrinco.Credential",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
  };
  return &value;
}

Error platform_error(GError* error) {
  Error out{ErrorKind::Platform, std::string("keychain failure: ") + (error ? error->message : "unknown error")};
  if (error) g_error_free(error);
  return out;
}

Error no_entry() { return {ErrorKind::NoEntry, "no matching entry found in the keychain"}; }

}  // namespace

std::expected<Entry, Error> Entry::create(std::string_view service, std::string_view account) {
  if (service.empty() || account.empty())
    return std::unexpected(Error{ErrorKind::Invalid, "the keychain takes no empty service or account"});
  return Entry(std::string(service), std::string(account));
}

std::expected<std::string, Error> Entry::get_secret() const {
  GError* error = nullptr;
  gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", service_.c_str(), "account",
                                              account_.c_str(), nullptr);
  if (error != nullptr) return std::unexpected(platform_error(error));
  if (secret == nullptr) return std::unexpected(no_entry());
  std::string out(secret);
  secret_password_free(secret);
  return out;
}

std::expected<void, Error> Entry::set_secret(std::string_view secret) const {
  GError* error = nullptr;
  std::string label = service_ + " / " + account_;
  std::string text(secret);
  gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), text.c_str(), nullptr,
                                           &error, "service", service_.c_str(), "account", account_.c_str(), nullptr);
  if (!ok || error != nullptr) return std::unexpected(platform_error(error));
  return {};
}

std::expected<void, Error> Entry::delete_secret() const {
  GError* error = nullptr;
  gboolean removed = secret_password_clear_sync(schema(), nullptr, &error, "service", service_.c_str(), "account",
                                                account_.c_str(), nullptr);
  if (error != nullptr) return std::unexpected(platform_error(error));
  if (!removed) return std::unexpected(no_entry());
  return {};
}

}  // namespace platform::keychain

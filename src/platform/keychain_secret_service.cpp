// Keychain backend on the Secret Service (libsecret).
//
// The Secret Service leaves the items of a locked keyring out of a plain search, and libsecret
// then answers "nothing stored" without an error. Reading and deleting therefore search for
// every item of the service and account, locked ones included, and answer ErrorKind::Locked
// when the only matches are locked (reading) or any match is (deleting), without asking the
// desktop to unlock.
#include <libsecret/secret.h>

#include <utility>

#include "platform/glib.hpp"
#include "platform/keychain.hpp"

template <>
struct platform::glib::Unref<SecretValue> : platform::glib::Release<secret_value_unref> {};

namespace platform::keychain {
namespace {

const SecretSchema* schema() {
  static const SecretSchema value = {
      kSchemaName,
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
  glib::GPtr<GError> owned(error);
  return {ErrorKind::Platform, "keychain failure: " + glib::error_text(owned.get())};
}

Error no_entry() { return {ErrorKind::NoEntry, "no matching entry found in the keychain"}; }
Error locked() { return {ErrorKind::Locked, "the keyring is locked"}; }

// The items of the service and account, locked ones included, with the secrets of the
// unlocked ones loaded. Owns the list.
class Matches {
 public:
  static std::expected<Matches, Error> find(const std::string& service, const std::string& account) {
    GError* error = nullptr;
    glib::GPtr<GHashTable> attributes(
        secret_attributes_build(schema(), "service", service.c_str(), "account", account.c_str(), nullptr));
    GList* items = secret_service_search_sync(
        nullptr, schema(), attributes.get(),
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr, &error);
    if (error != nullptr) return std::unexpected(platform_error(error));
    return Matches(items);
  }
  Matches(Matches&& other) noexcept : items_(std::exchange(other.items_, nullptr)) {}
  Matches(const Matches&) = delete;
  ~Matches() { g_list_free_full(items_, g_object_unref); }

  bool empty() const { return items_ == nullptr; }
  bool any_locked() const {
    for (GList* at = items_; at != nullptr; at = at->next)
      if (secret_item_get_locked(SECRET_ITEM(at->data))) return true;
    return false;
  }
  // The first unlocked item, or null.
  SecretItem* first_unlocked() const {
    for (GList* at = items_; at != nullptr; at = at->next)
      if (!secret_item_get_locked(SECRET_ITEM(at->data))) return SECRET_ITEM(at->data);
    return nullptr;
  }
  GList* items() const { return items_; }

 private:
  explicit Matches(GList* items) : items_(items) {}
  GList* items_;
};

}  // namespace

std::expected<Entry, Error> Entry::create(std::string_view service, std::string_view account) {
  if (service.empty() || account.empty())
    return std::unexpected(Error{ErrorKind::Invalid, "the keychain takes no empty service or account"});
  return Entry(std::string(service), std::string(account));
}

std::expected<std::string, Error> Entry::get_secret() const {
  auto matches = Matches::find(service_, account_);
  if (!matches) return std::unexpected(matches.error());
  if (matches->empty()) return std::unexpected(no_entry());
  SecretItem* item = matches->first_unlocked();
  if (item == nullptr) return std::unexpected(locked());
  glib::GPtr<SecretValue> value(secret_item_get_secret(item));
  if (value == nullptr) return std::unexpected(Error{ErrorKind::Platform, "keychain failure: the secret did not load"});
  const gchar* text = secret_value_get_text(value.get());
  if (text == nullptr) return std::unexpected(Error{ErrorKind::Platform, "keychain failure: the secret is not text"});
  return std::string(text);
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
  auto matches = Matches::find(service_, account_);
  if (!matches) return std::unexpected(matches.error());
  if (matches->empty()) return std::unexpected(no_entry());
  if (matches->any_locked()) return std::unexpected(locked());
  for (GList* at = matches->items(); at != nullptr; at = at->next) {
    GError* error = nullptr;
    if (!secret_item_delete_sync(SECRET_ITEM(at->data), nullptr, &error)) return std::unexpected(platform_error(error));
  }
  return {};
}

}  // namespace platform::keychain

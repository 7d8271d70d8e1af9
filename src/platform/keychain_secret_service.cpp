// Keychain backend on the Secret Service (libsecret).
//
// The Secret Service leaves the items of a locked keyring out of a plain search, and libsecret
// then answers "nothing stored" without an error. Reading and deleting therefore search for
// every item of the service and account, locked ones included, and answer ErrorKind::Locked
// when the only matches are locked (reading) or any match is (deleting), without asking the
// desktop to unlock. A keyring that the daemon loaded from disk and never unlocked does not
// show its items' schema name, only their attributes: when nothing matches with the name, the
// locked items are looked for by the attributes alone. The search asks the daemon for the items' paths, split into unlocked and
// locked ones, on every call: libsecret's item objects cache their locked flag, which a lock
// by another process changes behind their back.
//
// The path-level calls are in the part of libsecret's API that it marks as subject to change.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <memory>
#include <utility>

#include "platform/glib.hpp"
#include "platform/keychain.hpp"

template <>
struct platform::glib::Unref<SecretValue> : platform::glib::Release<secret_value_unref> {};

namespace platform::keychain {
namespace {

constexpr SecretSchema make_schema(SecretSchemaFlags flags) {
  return {
      kSchemaName,
      flags,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
  };
}

const SecretSchema* schema() {
  static const SecretSchema value = make_schema(SECRET_SCHEMA_NONE);
  return &value;
}

// The same attributes without the schema's name: the items of a keyring that was loaded from
// disk locked show their attributes but not the schema name they were stored with.
const SecretSchema* attributes_only() {
  static const SecretSchema value = make_schema(SECRET_SCHEMA_DONT_MATCH_NAME);
  return &value;
}

Error platform_error(GError* error) {
  glib::GPtr<GError> owned(error);
  return {ErrorKind::Platform, "keychain failure: " + glib::error_text(owned.get())};
}

Error no_entry() { return {ErrorKind::NoEntry, "no matching entry found in the keychain"}; }
Error locked() { return {ErrorKind::Locked, "the keyring is locked"}; }

using Paths = std::unique_ptr<gchar*, glib::Release<g_strfreev>>;

// The paths of the items of the service and account, unlocked and locked, as the daemon
// answers now.
class Matches {
 public:
  static std::expected<Matches, Error> find(const std::string& service, const std::string& account) {
    GError* error = nullptr;
    glib::GPtr<SecretService> secrets(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error));
    if (secrets == nullptr) return std::unexpected(platform_error(error));
    glib::GPtr<GHashTable> attributes(
        secret_attributes_build(schema(), "service", service.c_str(), "account", account.c_str(), nullptr));
    gchar** unlocked = nullptr;
    gchar** locked = nullptr;
    if (!secret_service_search_for_dbus_paths_sync(secrets.get(), schema(), attributes.get(), nullptr, &unlocked,
                                                   &locked, &error))
      return std::unexpected(platform_error(error));
    Matches found(std::move(secrets), Paths(unlocked), Paths(locked));
    if (!found.empty()) return found;
    // Nothing under the schema: a locked item whose schema name is hidden may still match by
    // its attributes. Unlocked items found that way belong to another schema and are left alone.
    gchar** other_unlocked = nullptr;
    gchar** hidden_locked = nullptr;
    if (!secret_service_search_for_dbus_paths_sync(found.secrets_.get(), attributes_only(), attributes.get(), nullptr,
                                                   &other_unlocked, &hidden_locked, &error))
      return std::unexpected(platform_error(error));
    Paths ignored(other_unlocked);
    found.locked_ = Paths(hidden_locked);
    return found;
  }

  bool empty() const { return !any(unlocked_) && !any(locked_); }
  bool any_locked() const { return any(locked_); }

  // The secret of the first unlocked item; Locked when every match is locked. It comes over
  // the session that the service object negotiated (encrypted where libsecret has gcrypt).
  // The service's GetSecrets is called here rather than through libsecret's path-level read,
  // whose finishing step keeps its reference to the reply: every read left the reply, and the
  // secret in it, in memory for the life of the program.
  std::expected<std::string, Error> first_secret() const {
    if (!any(unlocked_)) return std::unexpected(locked());
    const gchar* session = secret_service_get_session_dbus_path(secrets_.get());
    if (session == nullptr)
      return std::unexpected(Error{ErrorKind::Platform, "keychain failure: no session with the keychain"});
    const gchar* const paths[] = {unlocked_.get()[0], nullptr};
    GError* error = nullptr;
    glib::GPtr<GVariant> reply(g_dbus_proxy_call_sync(G_DBUS_PROXY(secrets_.get()), "GetSecrets",
                                                      g_variant_new("(^aoo)", paths, session),
                                                      G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, &error));
    if (reply == nullptr) {
      g_dbus_error_strip_remote_error(error);
      return std::unexpected(platform_error(error));
    }
    const auto not_loaded = [] { return std::unexpected(Error{ErrorKind::Platform, "keychain failure: the secret did not load"}); };
    if (!g_variant_is_of_type(reply.get(), G_VARIANT_TYPE("(a{o(oayays)})"))) return not_loaded();
    glib::GPtr<GVariant> found(g_variant_get_child_value(reply.get(), 0));
    if (g_variant_n_children(found.get()) == 0) return not_loaded();  // locked since the search
    glib::GPtr<GVariant> item(g_variant_get_child_value(found.get(), 0));
    glib::GPtr<GVariant> encoded(g_variant_get_child_value(item.get(), 1));
    glib::GPtr<SecretValue> value(secret_service_decode_dbus_secret(secrets_.get(), encoded.get()));
    if (value == nullptr) return not_loaded();
    const gchar* text = secret_value_get_text(value.get());
    if (text == nullptr) return std::unexpected(Error{ErrorKind::Platform, "keychain failure: the secret is not text"});
    return std::string(text);
  }

  std::expected<void, Error> delete_unlocked() const {
    for (gchar** path = unlocked_.get(); path != nullptr && *path != nullptr; ++path) {
      GError* error = nullptr;
      if (!secret_service_delete_item_dbus_path_sync(secrets_.get(), *path, nullptr, &error))
        return std::unexpected(platform_error(error));
    }
    return {};
  }

 private:
  Matches(glib::GPtr<SecretService> secrets, Paths unlocked, Paths locked)
      : secrets_(std::move(secrets)), unlocked_(std::move(unlocked)), locked_(std::move(locked)) {}
  static bool any(const Paths& paths) { return paths != nullptr && paths.get()[0] != nullptr; }

  glib::GPtr<SecretService> secrets_;
  Paths unlocked_, locked_;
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
  return matches->first_secret();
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
  return matches->delete_unlocked();
}

}  // namespace platform::keychain

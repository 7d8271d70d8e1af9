/*
 * Creates a keyring of its own over the session bus, stores items in it, locks and unlocks it, and
 * deletes it at the end. The object path returned at creation is the shared state: storing,
 * locking, unlocking and deletion all address the keyring by it. Creating and unlocking carry the
 * password and so first open a Secret Service session; locking and deleting are direct calls.
 * D-Bus failures in these calls are recorded as gtest failures and do not throw.
 */
#include "private_keyring.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include "platform/keychain.hpp"

namespace testsupport {
namespace {

constexpr const char* kBus = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kService = "org.freedesktop.Secret.Service";
// gnome-keyring's own interface for creating and unlocking a keyring with a password, without
// the desktop's prompt.
constexpr const char* kKeyringInterface = "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface";
// Sent both when the keyring is created and when it is unlocked, so the two have to agree.
constexpr const char* kPassword = "private-test-keyring";
constexpr int kTimeoutMs = 10'000;

// One call; the reply, or null with a gtest failure.
GVariant* call(GDBusConnection* bus, const char* path, const char* interface, const char* method, GVariant* args,
               const char* reply) {
  GError* error = nullptr;
  // Takes over args when they are a floating reference, as freshly built ones are. A reply whose
  // type differs from the expected signature comes back as an error, so callers can unpack a
  // non-null reply without checking it.
  GVariant* out = g_dbus_connection_call_sync(bus, kBus, path, interface, method, args, G_VARIANT_TYPE(reply),
                                              G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr, &error);
  if (error != nullptr) {
    ADD_FAILURE() << "Secret Service " << method << ": " << error->message;
    g_error_free(error);
  }
  return out;
}

// Calls method(first..., password) on the keyring interface, the password sent in a plain
// session (in the clear, on the private bus). Gives the reply or null.
GVariant* with_password(const char* method, GVariant* first, const char* reply) {
  // Consumes first on every path: handed to the call when a session opens, released here
  // otherwise.
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    ADD_FAILURE() << "no session bus: " << (error ? error->message : "");
    g_clear_error(&error);
    // A floating value has no owner yet; sinking it and then dropping that reference frees it.
    g_variant_unref(g_variant_ref_sink(first));
    return nullptr;
  }
  GVariant* out = nullptr;
  if (GVariant* session = call(bus, kServicePath, kService, "OpenSession",
                               g_variant_new("(sv)", "plain", g_variant_new_string("")), "(vo)")) {
    GVariant* output = nullptr;
    const char* session_path = nullptr;
    // The & borrows the path from session, which must therefore live until the secret is built;
    // output is a new reference and is released separately.
    g_variant_get(session, "(v&o)", &output, &session_path);
    // The Secret Service's secret structure: session path, parameters, value and content type. The
    // value's length is given, so the terminating null is not sent.
    GVariant* secret = g_variant_new("(o@ay@ays)", session_path, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
                                     g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, kPassword, strlen(kPassword), 1),
                                     "text/plain");
    // The @ places ready-made values into the tuple and takes over their floating references, so
    // neither first nor secret is released afterwards.
    out = call(bus, kServicePath, kKeyringInterface, method, g_variant_new("(@*@(oayays))", first, secret), reply);
    g_variant_unref(output);
    g_variant_unref(session);
  } else {
    g_variant_unref(g_variant_ref_sink(first));
  }
  g_object_unref(bus);
  return out;
}

// Gives null without recording a failure; a caller that gets a connection must unref it.
GDBusConnection* session_bus() { return g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr); }

}  // namespace

PrivateKeyring::PrivateKeyring() {
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Collection.Label",
                        g_variant_new_string("private test keyring"));
  if (GVariant* made = with_password("CreateWithMasterPassword", g_variant_builder_end(&properties), "(o)")) {
    const char* path = nullptr;
    g_variant_get(made, "(&o)", &path);
    // Copied into the member because the borrowed pointer dies with the reply.
    path_ = path;
    g_variant_unref(made);
  }
}

PrivateKeyring::~PrivateKeyring() {
  // An empty path means that creation failed, so there is no keyring to delete.
  if (path_.empty()) return;
  GDBusConnection* bus = session_bus();
  if (bus == nullptr) return;
  if (GVariant* done = call(bus, path_.c_str(), "org.freedesktop.Secret.Collection", "Delete", nullptr, "(o)"))
    g_variant_unref(done);
  g_object_unref(bus);
}

bool PrivateKeyring::store(std::string_view service, std::string_view account, std::string_view secret) {
  static const SecretSchema schema = {
      platform::keychain::kSchemaName,
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
  };
  // A string_view need not end in a null, which the C interface requires, hence the copies.
  const std::string s(service), a(account), text(secret);
  GError* error = nullptr;
  // Naming the collection by its path puts the item into this keyring rather than the default one.
  // The attribute pairs must match the schema's names and end with a null.
  gboolean stored = secret_password_store_sync(&schema, path_.c_str(), "test item", text.c_str(), nullptr, &error,
                                               "service", s.c_str(), "account", a.c_str(), nullptr);
  if (error != nullptr) {
    ADD_FAILURE() << "storing a test item: " << error->message;
    g_error_free(error);
  }
  return stored;
}

bool PrivateKeyring::lock() {
  GDBusConnection* bus = session_bus();
  if (bus == nullptr) return false;
  const char* objects[] = {path_.c_str()};
  // Lock takes an array of object paths, here with this keyring as its one element.
  GVariant* done = call(bus, kServicePath, kService, "Lock", g_variant_new("(@ao)", g_variant_new_objv(objects, 1)),
                        "(aoo)");
  g_object_unref(bus);
  if (done == nullptr) return false;
  g_variant_unref(done);
  return true;
}

bool PrivateKeyring::unlock() {
  // Needs a keyring that was created, since an empty path_ is not a valid object path.
  GVariant* done = with_password("UnlockWithMasterPassword", g_variant_new_object_path(path_.c_str()), "()");
  if (done == nullptr) return false;
  g_variant_unref(done);
  return true;
}

}  // namespace testsupport

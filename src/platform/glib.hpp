// Ownership of GLib values: GPtr<T> releases a T with its own unref (g_object_unref for
// GObject types), GText a string to g_free, and error_text reads a GError.
#pragma once

#include <glib-object.h>

#include <memory>
#include <string>
#include <string_view>

namespace platform::glib {

// The release of a T; GObject types by default. Other reference-counted GLib types have
// their own specialisation (a module adds one for a library type it owns, such as
// libsecret's SecretValue).
template <class T>
struct Unref {
  void operator()(T* value) const { g_object_unref(value); }
};
template <>
struct Unref<GError> {
  void operator()(GError* value) const { g_error_free(value); }
};
template <>
struct Unref<GHashTable> {
  void operator()(GHashTable* value) const { g_hash_table_unref(value); }
};
template <>
struct Unref<GVariant> {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
template <>
struct Unref<GBytes> {
  void operator()(GBytes* value) const { g_bytes_unref(value); }
};

template <class T>
using GPtr = std::unique_ptr<T, Unref<T>>;

struct GFree {
  void operator()(void* value) const { g_free(value); }
};
using GText = std::unique_ptr<char, GFree>;

// The error's message, or `fallback` when there is no error or it carries no message.
inline std::string error_text(const GError* error, std::string_view fallback = "unknown error") {
  return error != nullptr && error->message != nullptr ? std::string(error->message) : std::string(fallback);
}

}  // namespace platform::glib

// Ownership of GLib values: GPtr<T> releases a T with its own unref (g_object_unref for
// GObject types), GText a string to g_free, and error_text reads a GError.
#pragma once

#include <glib-object.h>

#include <memory>
#include <string>
#include <string_view>

namespace platform::glib {

// Calls `release` on the value.
template <auto release>
struct Release {
  template <class T>
  void operator()(T* value) const {
    release(value);
  }
};

// The release of a T; GObject types by default. Other reference-counted GLib types have
// their own specialisation (a module adds one for a library type it owns, such as
// libsecret's SecretValue).
template <class T>
struct Unref : Release<g_object_unref> {};
template <>
struct Unref<GError> : Release<g_error_free> {};
template <>
struct Unref<GHashTable> : Release<g_hash_table_unref> {};
template <>
struct Unref<GVariant> : Release<g_variant_unref> {};
template <>
struct Unref<GBytes> : Release<g_bytes_unref> {};

template <class T>
using GPtr = std::unique_ptr<T, Unref<T>>;

using GText = std::unique_ptr<char, Release<g_free>>;

// The error's message, or `fallback` when there is no error or it carries no message.
inline std::string error_text(const GError* error, std::string_view fallback = "unknown error") {
  return error != nullptr && error->message != nullptr ? std::string(error->message) : std::string(fallback);
}

}  // namespace platform::glib

/*
 * Converts mailbox credentials to JSON text and back, and moves that text in and out of the
 * keychain. On reading, the object and array forms are both reduced to a Kind and three value
 * pointers, from which build makes the variant. save serialises before it opens the entry, while
 * load opens, reads and then parses. Failures travel as text, and a missing entry is an ordinary
 * outcome for load and remove.
 */
#include "email/secrets.hpp"

#include <array>
#include <limits>

#include <fmt/format.h>

#include "tavrinco/build_settings.hpp"
#include "util/json.hpp"

namespace email::secrets {
namespace {

using util::Json;
using platform::keychain::ErrorKind;

// The order of fields is part of the format: build assigns members by index and from_array reads
// by position. Reordering them would change what stored arrays mean.
struct Kind {
  std::string_view tag;
  std::array<std::string_view, 3> fields;
};

constexpr Kind kImap{"imap", {"username", "password", "host"}};
constexpr Kind kGraph{"graph", {"refresh_token", "access_token", "expires_at"}};

std::string refuse(std::string_view why) { return fmt::format("invalid mailbox secret: {}", why); }

// The float test must come first, because is_number is also true for floats.
const char* type_word(const Json& value) {
  if (value.is_number_float()) return "a floating-point number";
  if (value.is_number()) return "an integer";
  return value.type_name();
}

std::expected<std::string, std::string> text_field(std::string_view name, const Json& value) {
  // The message names the field and the JSON type but leaves out the value, which may be a
  // password or token.
  if (!value.is_string()) return std::unexpected(refuse(fmt::format("`{}` is {}, expected a string", name, type_word(value))));
  return value.get<std::string>();
}

// A JSON integer within the signed 64-bit range (the parser keeps non-negative ones unsigned).
std::expected<std::int64_t, std::string> integer_field(std::string_view name, const Json& value) {
  // is_number_integer is also true for unsigned values, so this branch takes only those held as
  // signed.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  // The limit is checked before the cast: 9223372036854775807 passes, while 9223372036854775808
  // falls through to the range error.
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max())
    return static_cast<std::int64_t>(value.get<std::uint64_t>());
  if (value.is_number_unsigned()) return std::unexpected(refuse(fmt::format("`{}` is out of range", name)));
  // Floats end here by type, even when their value is whole.
  return std::unexpected(refuse(fmt::format("`{}` is {}, expected a whole number", name, type_word(value))));
}

// Builds the variant from its three field values, in field order.
std::expected<EmailSecret, std::string> build(const Kind& kind, const std::array<const Json*, 3>& values) {
  // Fields are checked in order and the first bad one decides the error. The pointers must not be
  // null; both callers fill all three.
  auto first = text_field(kind.fields[0], *values[0]);
  if (!first) return std::unexpected(first.error());
  auto second = text_field(kind.fields[1], *values[1]);
  if (!second) return std::unexpected(second.error());
  // Compares addresses, not tags, which works because kind_of returns pointers to the two
  // constants. A copy of kImap would be read as a Graph secret, and a third kind would need its
  // own branch.
  if (&kind == &kImap) {
    auto host = text_field(kind.fields[2], *values[2]);
    if (!host) return std::unexpected(host.error());
    return Imap{std::move(*first), std::move(*second), std::move(*host)};
  }
  auto expires = integer_field(kind.fields[2], *values[2]);
  if (!expires) return std::unexpected(expires.error());
  return Graph{std::move(*first), std::move(*second), *expires};
}

std::expected<const Kind*, std::string> kind_of(const Json& tag) {
  if (!tag.is_string()) return std::unexpected(refuse(fmt::format("`kind` is {}, expected a string", type_word(tag))));
  // get_ref throws on a value that is not a string, so the check above has to come first. Tags
  // match exactly: "IMAP" is refused.
  const auto& text = tag.get_ref<const std::string&>();
  if (text == kImap.tag) return &kImap;
  if (text == kGraph.tag) return &kGraph;
  return std::unexpected(refuse(fmt::format("unknown kind `{}`, expected `imap` or `graph`", text)));
}

std::expected<EmailSecret, std::string> from_object(const Json& object) {
  auto tag = object.find("kind");
  if (tag == object.end()) return std::unexpected(refuse("missing field `kind`"));
  auto kind = kind_of(*tag);
  if (!kind) return std::unexpected(kind.error());
  // These point into the caller's object, which must outlive the call to build; build copies the
  // texts out.
  std::array<const Json*, 3> values{};
  for (std::size_t i = 0; i < values.size(); ++i) {
    auto found = object.find((*kind)->fields[i]);
    if (found == object.end()) return std::unexpected(refuse(fmt::format("missing field `{}`", (*kind)->fields[i])));
    values[i] = &*found;
  }
  return build(**kind, values);
}

std::expected<EmailSecret, std::string> from_array(const Json& array) {
  // Indexing a const array past its end is undefined, so the empty case is handled before array[0]
  // is read.
  if (array.empty()) return std::unexpected(refuse("empty array, expected the kind and three fields"));
  auto kind = kind_of(array[0]);
  if (!kind) return std::unexpected(kind.error());
  // The kind is judged before the count, so an unknown kind is reported first. The kind itself is
  // not counted: ["imap","u","p"] is reported as 2 field values.
  if (array.size() != 4)
    return std::unexpected(refuse(fmt::format("array holds {} field values, expected 3", array.size() - 1)));
  return build(**kind, {&array[1], &array[2], &array[3]});
}

std::string store_text(const platform::keychain::Error& error) { return error.message; }

}  // namespace

std::expected<std::string, std::string> to_json_text(const EmailSecret& secret) {
  Json out = Json::object();
  if (const auto* imap = std::get_if<Imap>(&secret)) {
    out["kind"] = kImap.tag;
    out["username"] = imap->username;
    out["password"] = imap->password;
    out["host"] = imap->host;
  } else {
    const auto& graph = std::get<Graph>(secret);
    out["kind"] = kGraph.tag;
    out["refresh_token"] = graph.refresh_token;
    out["access_token"] = graph.access_token;
    out["expires_at"] = graph.expires_at;
  }
  // dump throws on text that is not valid UTF-8; catching it here turns that into an error result
  // like the others.
  try {
    return out.dump();
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<EmailSecret, std::string> from_json_text(std::string_view text) {
  auto value = util::json::read_strict(text);
  if (!value) {
    // Syntax errors pass on with the reader's own text; the reader's other errors get the "invalid
    // mailbox secret" prefix.
    if (value.error().kind == util::json::ReadError::Kind::syntax) return std::unexpected(value.error().message);
    return std::unexpected(refuse(value.error().message));
  }
  if (value->is_object()) return from_object(*value);
  if (value->is_array()) return from_array(*value);
  return std::unexpected(refuse(fmt::format("found {}, expected an object or an array", type_word(*value))));
}

std::string service_name(std::string_view app_identifier) { return std::string(app_identifier) + ".email"; }

const std::string& default_service() {
  // Built once on the first call, so the returned reference stays valid for later callers.
  static const std::string service = service_name(tavrinco::build::identifier);
  return service;
}

std::expected<platform::keychain::Entry, std::string> entry(std::string_view mailbox_id) {
  auto made = platform::keychain::Entry::create(default_service(), mailbox_id);
  if (!made) return std::unexpected("failed to open secure storage: " + store_text(made.error()));
  return std::move(*made);
}

std::expected<std::optional<EmailSecret>, std::string> load(std::string_view mailbox_id) {
  auto found = entry(mailbox_id);
  if (!found) return std::unexpected(found.error());
  auto text = found->get_secret();
  if (!text) {
    // A missing entry is a success holding an empty optional, so callers must check both layers.
    // Stored text that cannot be parsed is an error instead, not an absent credential.
    if (text.error().kind == ErrorKind::NoEntry) return std::optional<EmailSecret>();
    return std::unexpected("failed to read mailbox secret: " + store_text(text.error()));
  }
  auto secret = from_json_text(*text);
  if (!secret) return std::unexpected(secret.error());
  return std::optional<EmailSecret>(std::move(*secret));
}

std::expected<void, std::string> save(std::string_view mailbox_id, const EmailSecret& secret) {
  // Serialising first means a credential that cannot be written as JSON leaves the existing entry
  // untouched.
  auto text = to_json_text(secret);
  if (!text) return std::unexpected(text.error());
  auto found = entry(mailbox_id);
  if (!found) return std::unexpected(found.error());
  auto stored = found->set_secret(*text);
  if (!stored) return std::unexpected("failed to save mailbox secret: " + store_text(stored.error()));
  return {};
}

std::expected<void, std::string> remove(std::string_view mailbox_id) {
  auto found = entry(mailbox_id);
  if (!found) return std::unexpected(found.error());
  auto removed = found->delete_secret();
  // Tolerating a missing entry lets a removal be repeated with the same result.
  if (!removed && removed.error().kind != ErrorKind::NoEntry)
    return std::unexpected("failed to delete mailbox secret: " + store_text(removed.error()));
  return {};
}

}  // namespace email::secrets

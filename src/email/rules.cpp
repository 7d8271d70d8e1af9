/*
 * Turns a user's sync start date into checked forms for storage and IMAP search, filters receive
 * times and folders, matches reappearing messages to vanished rows, and guards against two runs on
 * one mailbox. Date text passes through parse_iso_date, which leaves range checks to valid_date,
 * so storage and search refuse the same input. Message matching and its index key share the same
 * first steps, trim, strip_angles and lower_case, and must change together. Apart from the gate's
 * mutex-guarded set and one table built on first use, nothing here keeps state between calls.
 */
#include "email/rules.hpp"

#include <glib.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "util/ascii.hpp"
#include "util/utf8.hpp"

namespace email::rules {
namespace {

using util::utf8::trim;

// Brackets need not pair up: "<<a>" gives "a". White space inside them stays, so "< a >" gives " a
// "; identity_lookup_key removes that later with trim_identity.
std::string_view strip_angles(std::string_view s) {
  auto is_angle = [](char c) { return c == '<' || c == '>'; };
  while (!s.empty() && is_angle(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_angle(s.back())) s.remove_suffix(1);
  return s;
}

// The characters SQLite's trim(X, Y) takes off stored Message-IDs for their key (the cache's
// identity_key lists the same in its char(...)), each as its UTF-8 bytes: white space and
// angle brackets.
const std::vector<std::string>& identity_edge_characters() {
  static const std::vector<std::string> characters = [] {
    std::vector<std::string> out = {"<", ">"};
    // U+3000 is the highest code point with the Unicode White_Space property, so the scan can stop
    // there.
    for (gunichar c = 0; c <= 0x3000; ++c)
      if (util::utf8::is_white_space(c)) {
        // g_unichar_to_utf8 may write up to six bytes and adds no terminator, so the returned
        // length has to go along.
        char utf8[6];
        out.emplace_back(utf8, static_cast<std::size_t>(g_unichar_to_utf8(c, utf8)));
      }
    return out;
  }();
  return characters;
}

// As trim(X, Y) does: while the text begins with one of the characters, it loses it; then the
// same at its end. Byte sequences, not decoded characters, are compared, as there; no
// character's bytes begin or end another's, so the result is the same in any order of them.
std::string_view trim_identity(std::string_view text) {
  const auto& characters = identity_edge_characters();
  const auto leading = [&] {
    return std::ranges::find_if(characters, [&](const auto& c) { return text.starts_with(c); });
  };
  // Each removal can expose another edge character, so the search starts afresh until none
  // matches. An emptied text ends the loop, since no listed character is empty.
  for (auto c = leading(); c != characters.end(); c = leading()) text.remove_prefix(c->size());
  const auto trailing = [&] {
    return std::ranges::find_if(characters, [&](const auto& c) { return text.ends_with(c); });
  };
  for (auto c = trailing(); c != characters.end(); c = trailing()) text.remove_suffix(c->size());
  return text;
}

// Optional "+", then one or more ASCII digits and nothing else, within the range of T.
template <class T>
std::optional<T> parse_decimal(std::string_view piece) {
  // std::from_chars refuses a leading "+", so it is taken off here. Only one goes: in "++5" the
  // second fails the digit check, as does a "-" even for signed T.
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  for (char c : piece)
    if (c < '0' || c > '9') return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  // Digits too many for T end up here as an out-of-range error instead of wrapping round.
  if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return value;
}

// Indexed by month minus 1. IMAP dates use these English names, whatever the process's locale.
constexpr std::array<std::string_view, 12> kMonthAbbrev = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Last segments (trimmed, lower-cased) of folders that are not ticked by default.
constexpr std::array<std::string_view, 15> kUncheckedFolders = {
    "spam",
    "junk",
    "lixo",
    "trash",
    "deleted",
    "junk email",
    "deleted items",
    "deleted messages",
    "lixo eletronico",
    "lixo eletr\xC3\xB3nico",
    "itens excluidos",
    "itens exclu\xC3\xAD" "dos",
    "itens eliminados",
    "correio nao solicitado",
    "correio n\xC3\xA3o solicitado",
};

}  // namespace

std::string lower_case(std::string_view text) {
  if (text.empty()) return {};
  // The GLib macros below step by the lead byte and do not check the sequence, so ill-formed input
  // must be repaired before the walk.
  const std::string valid = util::utf8::repair(text);
  const gchar* const end = valid.data() + valid.size();
  std::string out;
  out.reserve(valid.size());
  for (const gchar* p = valid.data(); p < end; p = g_utf8_next_char(p)) {
    gunichar c = g_utf8_get_char(p);
    if (c == 0x130) {  // capital I with dot above: i and a combining dot above
      out += "i\xCC\x87";
      continue;
    }
    if (c == 0x3A3) {  // capital sigma: final sigma unless a letter or mark follows
      const gchar* next = g_utf8_next_char(p);
      // The bound check keeps a sigma at the very end from reading past the text; 0 then stands
      // for "nothing follows" and selects the final form.
      const gunichar after = next < end ? g_utf8_get_char(next) : 0;
      c = after != 0 && (g_unichar_isalpha(after) || g_unichar_ismark(after)) ? 0x3C3 : 0x3C2;
    } else {
      c = g_unichar_tolower(c);
    }
    char utf8[6];
    out.append(utf8, static_cast<std::size_t>(g_unichar_to_utf8(c, utf8)));
  }
  return out;
}

bool valid_date(std::int32_t year, std::uint32_t month, std::uint32_t day) {
  // Must come before the table lookup, which would otherwise index outside kLength for month 0 or
  // 13.
  if (month < 1 || month > 12) return false;
  // Century years are leap only when divisible by 400: February has 29 days in 2000 but 28 in
  // 2100.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  static constexpr std::array<std::uint32_t, 12> kLength = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  std::uint32_t length = kLength[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day < 1 || day > length) return false;
  return year >= 1970 && year <= 9999;
}

std::expected<CalendarDate, std::string> parse_iso_date(std::string_view text) {
  std::array<std::string_view, 3> pieces;
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t dash = text.find('-', start);
    // Tested before the store, so a fourth piece, as in "2024-01-02-03", is refused rather than
    // written past the array.
    if (count == pieces.size()) return std::unexpected(std::string(kBadSyncDate));
    pieces[count++] = text.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start);
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  if (count != 3) return std::unexpected(std::string(kBadSyncDate));
  auto year = parse_decimal<std::int32_t>(pieces[0]);
  auto month = parse_decimal<std::uint32_t>(pieces[1]);
  auto day = parse_decimal<std::uint32_t>(pieces[2]);
  // Empty pieces fail as well: "2024--05" has a blank month, which parse_decimal turns down.
  if (!year || !month || !day || !valid_date(*year, *month, *day)) return std::unexpected(std::string(kBadSyncDate));
  return CalendarDate{*year, *month, *day};
}

std::expected<std::optional<std::string>, std::string> normalize_sync_since(const std::optional<std::string>& value) {
  if (!value) return std::optional<std::string>();
  std::string_view trimmed = trim(*value);
  if (trimmed.empty()) return std::optional<std::string>();
  auto date = parse_iso_date(trimmed);
  if (!date) return std::unexpected(date.error());
  // The padding makes byte order equal date order, which received_on_or_after relies on:
  // "2024-3-5" becomes "2024-03-05".
  return std::optional<std::string>(fmt::format("{:04}-{:02}-{:02}", date->year, date->month, date->day));
}

std::expected<std::string, std::string> imap_search_criteria(const std::optional<std::string>& since) {
  if (!since) return std::string("ALL");
  std::string_view trimmed = trim(*since);
  if (trimmed.empty()) return std::string("ALL");
  auto date = parse_iso_date(trimmed);
  if (!date) return std::unexpected(date.error());
  // valid_date has already limited the month to 1 to 12, so the index is in range, and the year to
  // four digits. "2024-3-5" gives "SINCE 05-Mar-2024".
  return fmt::format("SINCE {:02}-{}-{}", date->day, kMonthAbbrev[date->month - 1], date->year);
}

bool received_on_or_after(std::string_view received, std::string_view since) {
  // Plain byte order: a ten-byte prefix cut inside a multi-byte character is compared as is.
  if (received.size() < 10) return true;
  // The start day itself counts: "2024-03-05T00:00:00Z" is cut to "2024-03-05", which equals that
  // start date and passes.
  return received.substr(0, 10) >= since;
}

bool folder_checked_by_default(std::string_view name, bool is_junk, bool is_trash) {
  if (is_junk || is_trash) return false;
  // Only the last segment decides: "INBOX.Spam" yields "spam" and is unticked, while "Trash/2023"
  // yields "2023" and stays ticked. Without a separator the whole name is compared.
  std::size_t sep = name.find_last_of("/.");
  std::string_view segment = sep == std::string_view::npos ? name : name.substr(sep + 1);
  std::string key = lower_case(trim(segment));
  for (std::string_view unchecked : kUncheckedFolders)
    if (key == unchecked) return false;
  return true;
}

std::optional<std::string> reconcile_vanished(const std::vector<StoredIdentity>& identities,
                                              std::string_view message_id, std::string_view sender) {
  std::string wanted_id = lower_case(strip_angles(trim(message_id)));
  // Without this test, a candidate lacking a Message-ID could pair with a vanished row whose own
  // is empty.
  if (wanted_id.empty()) return std::nullopt;
  std::string wanted_sender = lower_case(trim(sender));
  // The first match in list order wins, so the caller's ordering decides between duplicates. Rows
  // not marked vanished are passed over even when both fields agree.
  for (const StoredIdentity& identity : identities) {
    if (!identity.vanished) continue;
    if (util::equal_ascii_fold(strip_angles(trim(identity.message_id)), wanted_id) &&
        util::equal_ascii_fold(trim(identity.sender), wanted_sender))
      return identity.provider_message_id;
  }
  return std::nullopt;
}

std::optional<std::string> identity_lookup_key(std::string_view message_id) {
  const std::string wanted = lower_case(strip_angles(trim(message_id)));
  // Emptiness is judged before the edge trimming, at the same point as in reconcile_vanished. "<
  // >" therefore still gets a key, an empty one, rather than none.
  if (wanted.empty()) return std::nullopt;
  // The key is looser than the match: "<a >" is compared as "a " by reconcile_vanished but has the
  // key "a". Rows found by key still need the full comparison.
  return std::string(trim_identity(wanted));
}

bool RunGate::try_start(std::string_view mailbox_id) {
  std::lock_guard lock(mutex_);
  // Test and mark are one step under the lock, so of two simultaneous callers with the same
  // identifier just one gets true.
  return running_.emplace(mailbox_id).second;
}

// To be called only by the holder of a successful try_start, once its run has ended; a refused
// caller would unmark the run still in progress and let another start beside it.
void RunGate::finish(std::string_view mailbox_id) {
  std::lock_guard lock(mutex_);
  running_.erase(std::string(mailbox_id));
}

}  // namespace email::rules

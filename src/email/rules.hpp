// The small, pure decisions of mailbox synchronisation: the sync start date, its IMAP search
// criterion, the Graph receive-time test, the default folder tick, the match of a message
// that vanished from one folder and turned up in another, and the per-mailbox run gate.
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace email::rules {

// The one error text of the start-date rules.
inline constexpr std::string_view kBadSyncDate = "sync date must be YYYY-MM-DD";

struct CalendarDate {
  std::int32_t year;
  std::uint32_t month;
  std::uint32_t day;
  bool operator==(const CalendarDate&) const = default;
};

// One vanished message row of the mail cache.
struct StoredIdentity {
  std::string provider_message_id;
  std::string message_id;  // empty when the column is NULL
  std::string sender;
  bool vanished;
};

// Whether the numbers form a proleptic Gregorian date in the years 1970 to 9999.
bool valid_date(std::int32_t year, std::uint32_t month, std::uint32_t day);

// Three "-"-separated decimal numbers (optional "+", leading zeros allowed) forming a valid
// date. The text is not trimmed.
std::expected<CalendarDate, std::string> parse_iso_date(std::string_view text);

// None for an absent or blank value, otherwise the trimmed date written zero-padded as
// YYYY-MM-DD.
std::expected<std::optional<std::string>, std::string> normalize_sync_since(const std::optional<std::string>& value);

// "ALL" for an absent or blank value, otherwise "SINCE dd-Mon-yyyy".
std::expected<std::string, std::string> imap_search_criteria(const std::optional<std::string>& since);

// Whether the date part (first ten bytes) of a Graph receivedDateTime orders on or after the
// YYYY-MM-DD start date; a receive time shorter than ten bytes never excludes a message.
bool received_on_or_after(std::string_view received, std::string_view since);

// Whether a folder is ticked by default in the folder choice: not junk, not trash, and its last
// "/"- or "."-separated segment is none of the well-known junk and trash names.
bool folder_checked_by_default(std::string_view name, bool is_junk, bool is_trash);

// The provider message id of the first vanished identity whose Message-ID and sender match
// the candidate's; none when the candidate has no Message-ID or nothing matches.
std::optional<std::string> reconcile_vanished(const std::vector<StoredIdentity>& identities,
                                              std::string_view message_id, std::string_view sender);

// The text under which the cache's index of vanished identities (its identity_key) holds
// every stored Message-ID that reconcile_vanished can match to this candidate's: the
// candidate's Message-ID as the rule compares it, without the Unicode white space and angle
// brackets at its ends, in any order. The index keeps each stored Message-ID without them too
// and compares by ASCII case, so a match implies an equal key (not the converse). None when
// the candidate has no Message-ID: it matches nothing.
std::optional<std::string> identity_lookup_key(std::string_view message_id);

// Full Unicode lower-casing, the same in every locale (GLib's own lower-casing follows the
// process's locale: Turkish and Azeri turn "I" into a dotless "ı"). Ill-formed bytes become
// U+FFFD.
std::string lower_case(std::string_view text);

// Admits at most one synchronisation run per mailbox identifier at a time. Identifiers are
// compared byte for byte.
class RunGate {
 public:
  // True when the identifier was not running; it is then marked running until finish().
  bool try_start(std::string_view mailbox_id);
  // Unmarks the identifier; nothing happens when it was not marked.
  void finish(std::string_view mailbox_id);

 private:
  std::mutex mutex_;
  std::unordered_set<std::string> running_;
};

}  // namespace email::rules

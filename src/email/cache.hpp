// The mail cache: one SQLite database (email.sqlite) with the mailboxes, their folders and
// folder states, the messages with their attachments, and the front-end's own stores
// (classifications, suggestions, the classified and ingested marks).
//
// Every operation takes the open connection, runs its statements (prepared, bound by
// position, stepped and finalised on each call; no transaction but the savepoint that stores
// one message whole) and returns its value or the database library's error text.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.hpp"

struct sqlite3;

namespace email::cache {

template <class T>
using Result = std::expected<T, std::string>;

// The error of every write to a cache that was opened read-only.
inline constexpr std::string_view kReadOnly =
    "the mail cache is read-only: its file or its folder cannot be written";
using Status = std::expected<void, std::string>;
using Bytes = std::vector<std::uint8_t>;

// One open connection; closed when dropped.
class Connection {
 public:
  explicit Connection(sqlite3* db) noexcept : db_(db) {}
  Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  sqlite3* handle() const noexcept { return db_; }

  // The database library's result code of the last work that all_or_nothing rolled back
  // (0 when that failure did not come from the library).
  int last_failure() const noexcept { return last_failure_; }
  void set_last_failure(int code) noexcept { last_failure_ = code; }

 private:
  sqlite3* db_;
  int last_failure_ = 0;
};

struct AccountRow {
  std::string id;
  std::string provider;
  std::string address;
  std::int64_t interval_secs = 0;
  std::optional<std::int64_t> last_sync_at;
  std::string status;
  std::optional<std::string> sync_since;
  bool operator==(const AccountRow&) const = default;
};

// A folder without a stored state reads as the empty state (absent, 0, absent, absent).
struct FolderState {
  std::optional<std::int64_t> uid_validity;
  std::int64_t highest_uid = 0;
  std::optional<std::int64_t> backfill_uid;
  std::optional<std::string> delta_cursor;
  bool operator==(const FolderState&) const = default;
};

// The values of one messages row to store, in column order.
struct NewMessage {
  std::string account_id;
  std::string provider_message_id;
  std::string folder;
  std::optional<std::string> message_id;
  std::string sender;
  std::string recipients;
  std::optional<std::string> sent_at;
  std::string subject;
  std::string body_text;
  std::optional<std::string> body_html;
  Bytes raw;
  std::optional<std::string> in_reply_to;
  std::optional<std::string> references_header;
};

// One attachments row less its two key columns; ordinal is the 0-based position in the message.
struct StoredAttachment {
  std::int64_t ordinal = 0;
  std::string filename;
  std::string mime_type;
  std::optional<std::string> disposition;
  std::optional<std::string> content_id;
  std::string sha256;
  Bytes bytes;
};

struct MessageSummary {
  std::string provider_message_id;
  std::string folder;
  std::optional<std::string> message_id;
  std::string sender;
  std::optional<std::string> sent_at;
  std::string subject;
};

struct MessageDetail {
  std::string provider_message_id;
  std::string folder;
  std::optional<std::string> message_id;
  std::string sender;
  std::string recipients;
  std::optional<std::string> sent_at;
  std::string subject;
  std::string body_text;
  std::optional<std::string> body_html;
  std::optional<std::string> in_reply_to;
  std::optional<std::string> references_header;
  std::string raw_base64;
};

struct MessagePage {
  std::vector<MessageSummary> messages;
  std::int64_t total = 0;  // every matching message, whatever the limit and offset
};

struct AttachmentSummary {
  std::int64_t ordinal = 0;
  std::string filename;
  std::string mime_type;
  std::optional<std::string> disposition;
  std::optional<std::string> content_id;
  std::string sha256;
  std::int64_t size_bytes = 0;
};

struct SuggestionRow {
  std::string provider_message_id;
  std::string case_id;
  std::string reason;
  bool operator==(const SuggestionRow&) const = default;
};

// A vanished message as the re-keying of a sync run needs it.
struct VanishedRow {
  std::string provider_message_id;
  std::optional<std::string> message_id;
  std::string sender;
};

// The records the front-end receives: camelCase keys, all present, absent values as null.
void to_json(util::Json& j, const MessageSummary& m);
void to_json(util::Json& j, const MessageDetail& m);
void to_json(util::Json& j, const MessagePage& p);
void to_json(util::Json& j, const AttachmentSummary& a);
void to_json(util::Json& j, const SuggestionRow& s);

// A file or folder that cannot be written is opened read-only, as it is: every read works and
// every write fails with kReadOnly.
// Creates the parent folders, opens or creates the database (a new one in incremental
// auto-vacuum mode), creates the schema, adds the columns older files lack
// (accounts.sync_since, messages.vanished_at, messages.recheck, the computed
// messages.identity_key) and sets the file's mode to 0600.
Result<Connection> open(const std::filesystem::path& path);

// Mailbox accounts.
Status insert_account(Connection& db, std::string_view id, std::string_view provider, std::string_view address,
                      const std::optional<std::string>& sync_since);
Status update_mailbox(Connection& db, std::string_view id, std::string_view address,
                      const std::optional<std::string>& sync_since);
Status set_interval(Connection& db, std::string_view id, std::int64_t seconds);
// With `touch`, last_sync_at becomes the current time in milliseconds since the epoch.
Status set_status(Connection& db, std::string_view id, std::string_view status, bool touch);
Result<std::vector<AccountRow>> list_accounts(Connection& db);
// Removes the mailbox's rows from all nine tables; the first failure stops.
Status delete_account(Connection& db, std::string_view id);

// Folders.
Result<std::vector<std::string>> list_account_folders(Connection& db, std::string_view account_id);
Status replace_account_folders(Connection& db, std::string_view account_id, const std::vector<std::string>& folder_ids);
Result<FolderState> folder_state(Connection& db, std::string_view account_id, std::string_view path);
Status save_folder_state(Connection& db, std::string_view account_id, std::string_view path, const FolderState& state);
Status clear_folder_cursors(Connection& db, std::string_view account_id);

// Messages and attachments. A negative limit means no limit; a negative offset counts as 0.
Result<MessagePage> list_messages(Connection& db, std::string_view account_id, const std::optional<std::string>& folder,
                                  std::optional<std::int64_t> limit, std::optional<std::int64_t> offset);
// Vanished messages too.
Result<std::optional<MessageDetail>> get_message(Connection& db, std::string_view account_id,
                                                 std::string_view provider_message_id);
// "mailbox not found" when the mailbox has no row.
Result<std::vector<std::string>> list_local_folders(Connection& db, std::string_view account_id);
Result<std::vector<AttachmentSummary>> list_attachments(Connection& db, std::string_view account_id,
                                                        std::string_view provider_message_id);
Result<std::optional<Bytes>> read_attachment(Connection& db, std::string_view account_id,
                                             std::string_view provider_message_id, std::int64_t ordinal);
// The same content as Base64 text, read from the row piece by piece into the text.
Result<std::optional<std::string>> read_attachment_base64(Connection& db, std::string_view account_id,
                                                          std::string_view provider_message_id, std::int64_t ordinal);

// Stores of the front-end.
Result<std::optional<std::string>> get_classification(Connection& db, std::string_view account_id,
                                                      std::string_view content_key);
Status put_classification(Connection& db, std::string_view account_id, std::string_view content_key,
                          std::string_view snapshot_key, std::string_view result_json);
Result<std::vector<std::string>> list_classified(Connection& db, std::string_view account_id);
Status mark_classified(Connection& db, std::string_view account_id, std::string_view provider_message_id);
Result<bool> is_ingested(Connection& db, std::string_view account_id, std::string_view provider_message_id);
Status mark_ingested(Connection& db, std::string_view account_id, std::string_view provider_message_id);
Result<std::vector<SuggestionRow>> list_suggestions(Connection& db, std::string_view account_id);
// Pairs of (case identifier, reason), stored in list order.
Status replace_suggestions(Connection& db, std::string_view account_id, std::string_view provider_message_id,
                           const std::vector<std::pair<std::string, std::string>>& suggestions);

// The statements of a sync run's storage step; the run decides when each one runs.
// The vanished rows whose Message-ID, without the Unicode white space and angle brackets at its
// ends, is `key` by ASCII case (rules::identity_lookup_key), in the order of their keys.
Result<std::vector<VanishedRow>> vanished_messages(Connection& db, std::string_view account_id, std::string_view key);
// Gives the vanished row `vanished_id` the new message's identifier, folder, raw source,
// bodies, subject and date and clears its mark; its other header columns stay.
Status rekey_message(Connection& db, const NewMessage& message, std::string_view vanished_id);
// The same with the raw source held by the caller (message.raw is not read).
Status rekey_message(Connection& db, const NewMessage& message, std::span<const std::uint8_t> raw,
                     std::string_view vanished_id);
// A message already stored gets its folder, raw source and bodies replaced and its mark
// cleared; its other columns keep their stored values.
Status upsert_message(Connection& db, const NewMessage& message);
Status upsert_message(Connection& db, const NewMessage& message, std::span<const std::uint8_t> raw);
Status delete_attachments(Connection& db, std::string_view account_id, std::string_view provider_message_id);
Status insert_attachment(Connection& db, std::string_view account_id, std::string_view provider_message_id,
                         const StoredAttachment& attachment);
// The same with the content held by the caller (attachment.bytes is not read).
Status insert_attachment(Connection& db, std::string_view account_id, std::string_view provider_message_id,
                         const StoredAttachment& attachment, std::span<const std::uint8_t> bytes);
Status mark_vanished(Connection& db, std::string_view account_id, std::string_view provider_message_id);
// Deletes the mailbox's rows marked vanished before `before_millis` (milliseconds since the
// epoch) with their attachments, all or nothing.
Status prune_vanished(Connection& db, std::string_view account_id, std::int64_t before_millis);
// Gives the pages that deleted rows freed back to the file system (a file made before the
// cache did so keeps reusing them instead).
Status reclaim_space(Connection& db);
// The check of a folder whose stored link expired: begin_recheck marks its visible rows
// (with `since_day`, only those dated after that day), confirm_listed clears the mark of a
// row the new pass lists, and finish_recheck marks vanished the rows still marked.
Status begin_recheck(Connection& db, std::string_view account_id, std::string_view folder,
                     const std::optional<std::string>& since_day);
// Whether rows of the folder are marked, waiting for the end of a pass.
Result<bool> recheck_open(Connection& db, std::string_view account_id, std::string_view folder);
Status confirm_listed(Connection& db, std::string_view account_id, std::string_view provider_message_id);
Status finish_recheck(Connection& db, std::string_view account_id, std::string_view folder);
// Whether a row, vanished or not, has that key.
Result<bool> message_exists(Connection& db, std::string_view account_id, std::string_view provider_message_id);
Result<std::vector<std::string>> folder_paths(Connection& db, std::string_view account_id);
Result<std::vector<std::pair<std::string, std::optional<std::string>>>> folder_cursors(Connection& db,
                                                                                        std::string_view account_id);

// Marks vanished every visible message of the folder whose identifier does not begin with
// `kept_prefix` (an IMAP folder whose UIDVALIDITY changed: its old keys name nothing any more).
Status vanish_folder_except(Connection& db, std::string_view account_id, std::string_view folder,
                            std::string_view kept_prefix);

// The identifier and date of every visible message of one folder.
struct FolderMessage {
  std::string provider_message_id;
  std::optional<std::string> sent_at;
};
Result<std::vector<FolderMessage>> folder_messages(Connection& db, std::string_view account_id,
                                                   std::string_view folder);

// Runs `work` inside a savepoint: released when it succeeds, rolled back when it fails, so
// that its statements are applied all together or not at all. Gives work's outcome.
Status all_or_nothing(Connection& db, const std::function<Status()>& work);

// Asked right after a failed operation: whether the failure (the one all_or_nothing rolled
// back, or the connection's last) was one of the database as a whole (full, read-only, I/O,
// busy or locked, corrupt, out of memory), which the next write would meet again, rather than
// one of what that operation tried to write (a constraint, a value too big).
bool database_failing(const Connection& db);

}  // namespace email::cache

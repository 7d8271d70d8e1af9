#include "email/cache.hpp"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "util/base64.hpp"

namespace email::cache {
namespace {

namespace fs = std::filesystem;

// The statement texts, compiled in from cache.sql.
constexpr std::string_view kStatements =
#include "tavrinco/email_cache_sql.inc"
    ;

// The text of the statement of cache.sql named `name`: the lines after its "-- statement: "
// line up to the next line that begins with "--", without the newline before that line.
const char* statement(std::string_view name) {
  // Built once, on the first call, and not changed afterwards, so the c_str() pointers handed out
  // stay valid for the constants below that keep them.
  static const auto statements = [] {
    std::map<std::string, std::string, std::less<>> out;
    constexpr std::string_view marker = "-- statement: ";
    std::string_view rest = kStatements;
    std::optional<std::string> current;
    std::string text;
    // Stores the statement collected so far, if there is one. If a name occurs twice, emplace
    // keeps the first text. Only one trailing newline is removed, so a blank line before the next
    // marker leaves "SELECT 1;\n" in the map.
    auto finish = [&] {
      if (!current) return;
      if (text.ends_with('\n')) text.pop_back();
      out.emplace(std::move(*current), std::move(text));
      current.reset();
      text.clear();
    };
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      const std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      // A line beginning with "--" ends the current statement even when it is an ordinary comment;
      // the lines after it are then skipped until the next marker. A comment in the middle of a
      // statement would therefore cut its text short.
      if (line.starts_with("--")) {
        finish();
        if (line.starts_with(marker)) current = std::string(line.substr(marker.size()));
      } else if (current) {
        text.append(line);
        if (end != std::string_view::npos) text += '\n';
      }
    }
    // The last statement has no "--" line after it to close it.
    finish();
    return out;
  }();
  auto found = statements.find(name);
  if (found == statements.end()) throw std::logic_error("cache.sql has no statement " + std::string(name));
  return found->second.c_str();
}

const char* const schema_batch = statement("schema_batch");
const char* const message_index_sql = statement("message_index_sql");
const char* const insert_account_sql = statement("insert_account_sql");
const char* const update_mailbox_sql = statement("update_mailbox_sql");
const char* const set_interval_sql = statement("set_interval_sql");
const char* const set_status_touch_sql = statement("set_status_touch_sql");
const char* const set_status_sql = statement("set_status_sql");
const char* const list_accounts_sql = statement("list_accounts_sql");
const char* const delete_account_sql[] = {
    statement("delete_account_sql_0"),
    statement("delete_account_sql_1"),
    statement("delete_account_sql_2"),
    statement("delete_account_sql_3"),
    statement("delete_account_sql_4"),
    statement("delete_account_sql_5"),
    statement("delete_account_sql_6"),
    statement("delete_account_sql_7"),
    statement("delete_account_sql_8"),
};
const char* const list_account_folders_sql = statement("list_account_folders_sql");
const char* const delete_account_folders_sql = statement("delete_account_folders_sql");
const char* const insert_account_folder_sql = statement("insert_account_folder_sql");
const char* const folder_state_sql = statement("folder_state_sql");
const char* const save_folder_state_sql = statement("save_folder_state_sql");
const char* const clear_folder_cursors_sql = statement("clear_folder_cursors_sql");
const char* const message_count_sql = statement("message_count_sql");
const char* const message_page_sql = statement("message_page_sql");
const char* const message_query_sql = statement("message_query_sql");
const char* const account_provider_sql = statement("account_provider_sql");
const char* const local_folders_sql = statement("local_folders_sql");
const char* const list_attachments_sql = statement("list_attachments_sql");
const char* const read_attachment_sql = statement("read_attachment_sql");
const char* const attachment_rowid_sql = statement("attachment_rowid_sql");
const char* const message_rowid_sql = statement("message_rowid_sql");
const char* const get_classification_sql = statement("get_classification_sql");
const char* const put_classification_sql = statement("put_classification_sql");
const char* const list_classified_sql = statement("list_classified_sql");
const char* const mark_classified_sql = statement("mark_classified_sql");
const char* const is_ingested_sql = statement("is_ingested_sql");
const char* const mark_ingested_sql = statement("mark_ingested_sql");
const char* const list_suggestions_sql = statement("list_suggestions_sql");
const char* const delete_suggestions_sql = statement("delete_suggestions_sql");
const char* const insert_suggestion_sql = statement("insert_suggestion_sql");
const char* const vanished_messages_sql = statement("vanished_messages_sql");
const char* const rekey_message_sql = statement("rekey_message_sql");
const char* const upsert_message_sql = statement("upsert_message_sql");
const char* const delete_attachments_sql = statement("delete_attachments_sql");
const char* const insert_attachment_sql = statement("insert_attachment_sql");
const char* const mark_vanished_sql = statement("mark_vanished_sql");
const char* const message_exists_sql = statement("message_exists_sql");
const char* const begin_recheck_sql = statement("begin_recheck_sql");
const char* const count_recheck_sql = statement("count_recheck_sql");
const char* const confirm_listed_sql = statement("confirm_listed_sql");
const char* const finish_recheck_sql = statement("finish_recheck_sql");
const char* const prune_vanished_attachments_sql = statement("prune_vanished_attachments_sql");
const char* const prune_vanished_messages_sql = statement("prune_vanished_messages_sql");
const char* const date_old_vanished_sql = statement("date_old_vanished_sql");
const char* const orphan_attachments_sql = statement("orphan_attachments_sql");
const char* const folder_paths_sql = statement("folder_paths_sql");
const char* const folder_cursors_sql = statement("folder_cursors_sql");
const char* const vanish_folder_except_sql = statement("vanish_folder_except_sql");
const char* const folder_messages_sql = statement("folder_messages_sql");
const char* const identity_key_type = statement("identity_key_type");

// ALTER TABLE cannot take names or types as bound parameters, so ensure_sync_since joins these
// into the SQL text. They must stay compiled-in constants and never come from input.
constexpr const char* migration_table = "accounts";
constexpr const char* migration_column = "sync_since";
constexpr const char* migration_type = "TEXT";

// A blob of `size` zero bytes, bound without memory behind it: its row is written, then
// its content is written into it piece by piece (write_pieces).
struct ZeroBlob {
  std::uint64_t size = 0;
};

// A value this large goes into its row piece by piece, so that the library never builds a
// whole record around it in memory.
constexpr std::size_t kPieceWise = 1u << 20;
constexpr std::size_t kPiece = 3 * 64 * 1024;

// An empty text or byte list must still bind as a value, never as NULL, which SQLite binds
// for a null data pointer.
constexpr char empty_data[] = "";

std::string library_error(sqlite3* db) {
  if ((sqlite3_extended_errcode(db) & 0xff) == SQLITE_READONLY) return std::string(kReadOnly);
  return sqlite3_errmsg(db);
}

// Whether a new file (SQLite's journal) can be made in the file's folder; without that no
// write of the database can be committed.
bool folder_writable(const fs::path& path) {
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  return ::access(folder.c_str(), W_OK) == 0;
}

// One prepared statement, finalised when dropped.
class Statement {
 public:
  // The length -1 makes SQLite read up to the terminating NUL. Only the first command of the text
  // is compiled and the tail is ignored, so a batch of several commands has to go through
  // sqlite3_exec, as in open.
  static Result<Statement> prepare(Connection& db, const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db.handle(), sql, -1, &stmt, nullptr) != SQLITE_OK) {
      sqlite3_finalize(stmt);
      return std::unexpected(library_error(db.handle()));
    }
    return Statement(db.handle(), stmt);
  }

  // The source is left with a null statement, which sqlite3_finalize accepts as a no-op, so the
  // statement is finalised exactly once. Copying is deleted for the same reason.
  Statement(Statement&& other) noexcept
      : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)), next_(other.next_), error_(std::move(other.error_)) {}
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement& operator=(Statement&&) = delete;
  ~Statement() { sqlite3_finalize(stmt_); }

  // Binds the values to ?1, ?2, ... in order.
  template <class... Values>
  Status bind_all(const Values&... values) {
    (bind(values), ...);
    // All values are bound before the error is looked at, and the first failure is the one
    // reported. Passing more values than the SQL has parameters fails here; passing fewer goes
    // unnoticed and leaves the others NULL.
    if (error_) return std::unexpected(*error_);
    return {};
  }

  // True for a row, false when the statement is done.
  Result<bool> step() {
    // A busy database, a broken constraint or an I/O error shows up here and not in prepare, so
    // callers have to check each step.
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(library_error(db_));
  }

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}

  void check(int rc) {
    if (rc != SQLITE_OK && !error_) error_ = library_error(db_);
  }
  // Values are bound without a copy (SQLITE_STATIC): every statement is stepped and
  // finalised while the values it was bound with are still alive, so a message's raw source
  // and attachments are never copied whole into the library.
  void bind(std::nullopt_t) { check(sqlite3_bind_null(stmt_, ++next_)); }
  void bind(std::string_view text) {
    const char* data = text.empty() ? empty_data : text.data();
    check(sqlite3_bind_text64(stmt_, ++next_, data, text.size(), SQLITE_STATIC, SQLITE_UTF8));
  }
  void bind(const std::string& text) { bind(std::string_view(text)); }
  void bind(const char* text) { bind(std::string_view(text)); }
  void bind(std::int64_t value) { check(sqlite3_bind_int64(stmt_, ++next_, value)); }
  void bind(std::span<const std::uint8_t> bytes) {
    const void* data = bytes.empty() ? static_cast<const void*>(empty_data) : bytes.data();
    check(sqlite3_bind_blob64(stmt_, ++next_, data, bytes.size(), SQLITE_STATIC));
  }
  void bind(const Bytes& bytes) { bind(std::span<const std::uint8_t>(bytes)); }
  void bind(ZeroBlob zeros) { check(sqlite3_bind_zeroblob64(stmt_, ++next_, zeros.size)); }
  template <class T>
  void bind(const std::optional<T>& value) {
    if (value)
      bind(*value);
    else
      bind(std::nullopt);
  }

  sqlite3* db_;
  sqlite3_stmt* stmt_;
  // The number of the last bound parameter. SQLite counts from 1, hence the increment before each
  // use; it is not reset, so a second bind_all would carry on after the first.
  int next_ = 0;
  std::optional<std::string> error_;
};

// Reads the columns of the current row by position. The first mismatch is kept and later
// reads give empty values; the caller checks error() once per row.
class Row {
 public:
  // Holds the statement's raw pointer, so a Row is valid only while the Statement lives and stands
  // on the same row. The values it returns are copies and outlast both.
  explicit Row(const Statement& statement) : stmt_(statement.raw()) {}

  std::string text(int i) {
    if (!expect(i, SQLITE_TEXT)) return {};
    return read_text(i);
  }
  std::optional<std::string> optional_text(int i) {
    if (is_null(i)) return std::nullopt;
    return text(i);
  }
  std::int64_t integer(int i) {
    if (!expect(i, SQLITE_INTEGER)) return 0;
    return sqlite3_column_int64(stmt_, i);
  }
  std::optional<std::int64_t> optional_integer(int i) {
    if (is_null(i)) return std::nullopt;
    return integer(i);
  }
  Bytes blob(int i) {
    const auto view = blob_view(i);
    return Bytes(view.begin(), view.end());
  }
  // The column's bytes as the library holds them, valid until the next step.
  std::span<const std::uint8_t> blob_view(int i) {
    if (!expect(i, SQLITE_BLOB)) return {};
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, i));
    const int size = sqlite3_column_bytes(stmt_, i);
    return data == nullptr ? std::span<const std::uint8_t>() : std::span(data, static_cast<std::size_t>(size));
  }

  const std::optional<std::string>& error() const { return error_; }

 private:
  bool is_null(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }

  std::string read_text(int i) {
    // The text must be fetched before its size: sqlite3_column_text may convert the value, and
    // sqlite3_column_bytes then gives the length of the converted form. Using the size also keeps
    // NUL characters inside the text.
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
    const int size = sqlite3_column_bytes(stmt_, i);
    return data == nullptr ? std::string{} : std::string(data, static_cast<std::size_t>(size));
  }

  bool expect(int i, int type) {
    // After a first mismatch nothing more is read from the row, so the message names the column
    // that failed first, for example "invalid column type Null at index 3, name: x".
    if (error_) return false;
    const int actual = sqlite3_column_type(stmt_, i);
    if (actual == type) return true;
    const char* name = sqlite3_column_name(stmt_, i);
    error_ = fmt::format("invalid column type {} at index {}, name: {}", type_name(actual), i,
                         name != nullptr ? name : "?");
    return false;
  }

  static const char* type_name(int type) {
    switch (type) {
      case SQLITE_INTEGER: return "Integer";
      case SQLITE_FLOAT: return "Real";
      case SQLITE_TEXT: return "Text";
      case SQLITE_BLOB: return "Blob";
      default: return "Null";
    }
  }

  sqlite3_stmt* stmt_;
  std::optional<std::string> error_;
};

// A prepared statement with the values bound to ?1, ?2, ... in order.
template <class... Values>
Result<Statement> prepare_bound(Connection& db, const char* sql, const Values&... values) {
  // Every helper below starts here, so a syntax error, a missing table and a bad bind come back in
  // the same form. The number and order of the values must follow the ?N of the statement text,
  // which the compiler cannot check.
  auto statement = Statement::prepare(db, sql);
  if (!statement) return statement;
  if (auto bound = statement->bind_all(values...); !bound) return std::unexpected(bound.error());
  return statement;
}

// Runs a statement that returns no rows it needs.
template <class... Values>
Status execute(Connection& db, const char* sql, const Values&... values) {
  auto statement = prepare_bound(db, sql, values...);
  if (!statement) return std::unexpected(statement.error());
  for (;;) {
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

// Runs a query and reads every row with `read` (Row& -> T); the first row that fails
// fails the whole query.
template <class Read, class... Values>
auto query(Connection& db, const char* sql, Read read, const Values&... values)
    -> Result<std::vector<std::invoke_result_t<Read, Row&>>> {
  using T = std::invoke_result_t<Read, Row&>;
  auto statement = prepare_bound(db, sql, values...);
  if (!statement) return std::unexpected(statement.error());
  std::vector<T> rows;
  for (;;) {
    auto more = statement->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return rows;
    Row row(*statement);
    T value = read(row);
    // Checked after `read` has built the whole value, which may hold empty fields after a
    // mismatch; such a value is dropped here together with the rows already collected.
    if (row.error()) return std::unexpected(*row.error());
    rows.push_back(std::move(value));
  }
}

// The first row of a query, or absent when it has none.
template <class Read, class... Values>
auto query_first(Connection& db, const char* sql, Read read, const Values&... values)
    -> Result<std::optional<std::invoke_result_t<Read, Row&>>> {
  // There are three outcomes: an error, success with nothing when no row matches, and success with
  // a value. Further rows are not read; the statement is finalised on return.
  auto statement = prepare_bound(db, sql, values...);
  if (!statement) return std::unexpected(statement.error());
  auto more = statement->step();
  if (!more) return std::unexpected(more.error());
  if (!*more) return std::nullopt;
  Row row(*statement);
  auto value = read(row);
  if (row.error()) return std::unexpected(*row.error());
  return value;
}

// The single integer of a COUNT(*) query.
template <class... Values>
Result<std::int64_t> count(Connection& db, const char* sql, const Values&... values) {
  auto first = query_first(db, sql, [](Row& r) { return r.integer(0); }, values...);
  if (!first) return std::unexpected(first.error());
  // COUNT(*) without grouping gives one row even for an empty table, so this is reached only by a
  // statement that is not a plain count.
  if (!*first) return std::unexpected(std::string("query returned no rows"));
  return **first;
}

// Whether a COUNT(*) query counts anything.
template <class... Values>
Result<bool> any(Connection& db, const char* sql, const Values&... values) {
  auto n = count(db, sql, values...);
  if (!n) return std::unexpected(n.error());
  return *n > 0;
}

std::int64_t now_millis() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // A clock set before 1970 gives a negative count, which is stored as 0.
  return millis < 0 ? 0 : static_cast<std::int64_t>(millis);
}

// Adds a column that databases made before it existed lack; true when it was added. The
// table, column and type are fixed texts of this file, never outside input. Computed columns
// are listed only by table_xinfo.
Result<bool> ensure_column(Connection& db, const char* table, const char* column, const char* type) {
  const std::string probe = std::string("SELECT COUNT(*) FROM pragma_table_xinfo('") + table + "') WHERE name = ?1";
  auto present = count(db, probe.c_str(), std::string_view(column));
  if (!present) return std::unexpected(present.error());
  if (*present != 0) return false;
  const std::string alter = std::string("ALTER TABLE ") + table + " ADD COLUMN " + column + " " + type;
  if (auto added = execute(db, alter.c_str()); !added) return std::unexpected(added.error());
  return true;
}

Status ensure_sync_since(Connection& db) {
  auto added = ensure_column(db, migration_table, migration_column, migration_type);
  if (!added) return std::unexpected(added.error());
  return {};
}

// The time a row was marked vanished: databases before it get it, their vanished rows the
// time of this open, and the attachments they left behind under a re-keyed row's old key go.
Status ensure_vanished_at(Connection& db) {
  auto added = ensure_column(db, "messages", "vanished_at", "INTEGER");
  if (!added) return std::unexpected(added.error());
  if (!*added) return {};
  return all_or_nothing(db, [&]() -> Status {
    if (auto dated = execute(db, date_old_vanished_sql, now_millis()); !dated) return dated;
    return execute(db, orphan_attachments_sql);
  });
}


}  // namespace

// Closes the connection held so far before taking over the other one. The self-assignment test is
// needed because the handle would otherwise be closed and then kept.
Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

// Closing a null handle, as a moved-from connection has, does nothing. If a Statement is still
// alive, sqlite3_close_v2 delays the real close until that statement is finalised.
Connection::~Connection() { sqlite3_close_v2(db_); }

// The keys are what readers of the JSON depend on and differ from the member names. Optional
// members are still written under their key when absent, so a reader finds the same keys in each
// object.
void to_json(util::Json& j, const MessageSummary& m) {
  j = util::Json::object();
  j["providerMessageId"] = m.provider_message_id;
  j["folder"] = m.folder;
  j["messageId"] = util::nullable(m.message_id);
  j["sender"] = m.sender;
  j["sentAt"] = util::nullable(m.sent_at);
  j["subject"] = m.subject;
}

void to_json(util::Json& j, const MessageDetail& m) {
  j = util::Json::object();
  j["providerMessageId"] = m.provider_message_id;
  j["folder"] = m.folder;
  j["messageId"] = util::nullable(m.message_id);
  j["sender"] = m.sender;
  j["recipients"] = m.recipients;
  j["sentAt"] = util::nullable(m.sent_at);
  j["subject"] = m.subject;
  j["bodyText"] = m.body_text;
  j["bodyHtml"] = util::nullable(m.body_html);
  j["inReplyTo"] = util::nullable(m.in_reply_to);
  j["referencesHeader"] = util::nullable(m.references_header);
  j["rawBase64"] = m.raw_base64;
}

void to_json(util::Json& j, const MessagePage& p) {
  j = util::Json::object();
  // Set before the loop so that an empty page still has a "messages" array; otherwise the key
  // would be missing.
  j["messages"] = util::Json::array();
  for (const auto& m : p.messages) j["messages"].push_back(m);
  j["total"] = p.total;
}

void to_json(util::Json& j, const AttachmentSummary& a) {
  j = util::Json::object();
  j["ordinal"] = a.ordinal;
  j["filename"] = a.filename;
  j["mimeType"] = a.mime_type;
  j["disposition"] = util::nullable(a.disposition);
  j["contentId"] = util::nullable(a.content_id);
  j["sha256"] = a.sha256;
  j["sizeBytes"] = a.size_bytes;
}

void to_json(util::Json& j, const SuggestionRow& s) {
  j = util::Json::object();
  j["providerMessageId"] = s.provider_message_id;
  j["caseId"] = s.case_id;
  j["reason"] = s.reason;
}

Result<Connection> open(const std::filesystem::path& path) {
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(ec.message());
  }

  // The library's memory statistics (on by default) take a process-wide lock and update its
  // counters around every allocation a statement makes, its preparation most of all; nothing
  // here reads them. They go off before the library's first use in the process; once it is
  // in use the setting is refused and nothing changes.
  [[maybe_unused]] static const int statistics_off = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);

  sqlite3* handle = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &handle,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  Connection db(handle);  // closed on every early return
  if (rc != SQLITE_OK)
    return std::unexpected(handle != nullptr ? library_error(handle) : std::string(sqlite3_errstr(rc)));
  // A file or folder that cannot be written (a read-only file system, a file or folder
  // without write permission) still serves every read: the file is then opened read-only,
  // as it is, and each write fails with kReadOnly.
  bool read_only = sqlite3_db_readonly(handle, "main") == 1;
  if (!read_only && !folder_writable(path)) {
    db = Connection(nullptr);
    handle = nullptr;
    const int again = sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                                      nullptr);
    db = Connection(handle);
    if (again != SQLITE_OK)
      return std::unexpected(handle != nullptr ? library_error(handle) : std::string(sqlite3_errstr(again)));
    read_only = true;
  }
  sqlite3_extended_result_codes(handle, 1);
  sqlite3_busy_timeout(handle, 5000);
  if (read_only) {
    // Group and others lose their bits where they can; nothing gains any.
    std::error_code ec;
    fs::permissions(path, fs::perms::group_all | fs::perms::others_all, fs::perm_options::remove, ec);
    return db;
  }

  // A new file frees the pages of deleted mail back to the file system (reclaim_space);
  // the mode can only be chosen before the first table exists.
  auto objects = count(db, "SELECT COUNT(*) FROM sqlite_master");
  if (!objects) return std::unexpected(objects.error());
  if (*objects == 0 && sqlite3_exec(handle, "PRAGMA auto_vacuum = INCREMENTAL", nullptr, nullptr, nullptr) != SQLITE_OK)
    return std::unexpected(library_error(handle));
  if (sqlite3_exec(handle, schema_batch, nullptr, nullptr, nullptr) != SQLITE_OK)
    return std::unexpected(library_error(handle));
  if (auto migrated = ensure_sync_since(db); !migrated) return std::unexpected(migrated.error());
  if (auto migrated = ensure_vanished_at(db); !migrated) return std::unexpected(migrated.error());
  if (auto added = ensure_column(db, "messages", "recheck", "INTEGER NOT NULL DEFAULT 0"); !added)
    return std::unexpected(added.error());
  if (auto added = ensure_column(db, "messages", "identity_key", identity_key_type); !added)
    return std::unexpected(added.error());
  if (sqlite3_exec(handle, message_index_sql, nullptr, nullptr, nullptr) != SQLITE_OK)
    return std::unexpected(library_error(handle));

  std::error_code ec;
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
  if (ec) return std::unexpected(ec.message());
  return db;
}

Status insert_account(Connection& db, std::string_view id, std::string_view provider, std::string_view address,
                      const std::optional<std::string>& sync_since) {
  return execute(db, insert_account_sql, id, provider, address, sync_since);
}

Status update_mailbox(Connection& db, std::string_view id, std::string_view address,
                      const std::optional<std::string>& sync_since) {
  // The id comes last here because the values follow the numbering of the statement, not the order
  // of the function's parameters. An absent sync_since is bound as NULL.
  return execute(db, update_mailbox_sql, address, sync_since, id);
}

Status set_interval(Connection& db, std::string_view id, std::int64_t seconds) {
  return execute(db, set_interval_sql, seconds, id);
}

// With `touch` the current time in milliseconds is passed as ?2 and the id moves to ?3; without it
// no time is passed and the id is ?2. The two texts are therefore not interchangeable.
Status set_status(Connection& db, std::string_view id, std::string_view status, bool touch) {
  if (touch) return execute(db, set_status_touch_sql, status, now_millis(), id);
  return execute(db, set_status_sql, status, id);
}

Result<std::vector<AccountRow>> list_accounts(Connection& db) {
  return query(db, list_accounts_sql, [](Row& r) {
    AccountRow a;
    a.id = r.text(0);
    a.provider = r.text(1);
    a.address = r.text(2);
    a.interval_secs = r.integer(3);
    a.last_sync_at = r.optional_integer(4);
    a.status = r.text(5);
    a.sync_since = r.optional_text(6);
    return a;
  });
}

// Stops at the first failure. If the fourth statement fails, the first three have already taken
// effect unless a transaction of the caller covers them.
Status delete_account(Connection& db, std::string_view id) {
  for (const char* sql : delete_account_sql)
    if (auto done = execute(db, sql, id); !done) return done;
  return {};
}

Result<std::vector<std::string>> list_account_folders(Connection& db, std::string_view account_id) {
  return query(db, list_account_folders_sql, [](Row& r) { return r.text(0); }, account_id);
}

// Deletes the old choice and then inserts the new one, so an empty list simply clears it. A
// failure part way leaves a partial list unless the caller wraps the call in all_or_nothing.
Status replace_account_folders(Connection& db, std::string_view account_id, const std::vector<std::string>& folder_ids) {
  if (auto done = execute(db, delete_account_folders_sql, account_id); !done) return done;
  for (const auto& folder_id : folder_ids)
    if (auto done = execute(db, insert_account_folder_sql, account_id, folder_id); !done) return done;
  return {};
}

// A folder without a stored row gives a default FolderState and not an error, so a caller cannot
// tell a folder never saved from one saved with default values.
Result<FolderState> folder_state(Connection& db, std::string_view account_id, std::string_view path) {
  auto first = query_first(
      db, folder_state_sql,
      [](Row& r) {
        FolderState s;
        s.uid_validity = r.optional_integer(0);
        s.highest_uid = r.integer(1);
        s.backfill_uid = r.optional_integer(2);
        s.delta_cursor = r.optional_text(3);
        return s;
      },
      account_id, path);
  if (!first) return std::unexpected(first.error());
  return first->value_or(FolderState{});
}

// Absent optionals are written as NULL, which folder_state reads back as absent. The whole state
// is passed, so a caller that changes one field should start from the state it has read.
Status save_folder_state(Connection& db, std::string_view account_id, std::string_view path, const FolderState& state) {
  return execute(db, save_folder_state_sql, account_id, path, state.uid_validity, state.highest_uid, state.backfill_uid,
                 state.delta_cursor);
}

Status clear_folder_cursors(Connection& db, std::string_view account_id) {
  return execute(db, clear_folder_cursors_sql, account_id);
}

// The total is counted for the account and folder alone, without limit or offset, so a page past
// the end can be empty while the total is not. An absent folder is bound as NULL in both queries.
Result<MessagePage> list_messages(Connection& db, std::string_view account_id, const std::optional<std::string>& folder,
                                  std::optional<std::int64_t> limit, std::optional<std::int64_t> offset) {
  auto total = count(db, message_count_sql, account_id, folder);
  if (!total) return std::unexpected(total.error());
  // SQLite takes a negative LIMIT as no limit, so an absent limit asks for every row. An absent or
  // negative offset becomes 0: limit 20 and offset -5 start at the first row.
  const std::int64_t page_limit = limit.value_or(-1);
  const std::int64_t page_offset = offset && *offset >= 0 ? *offset : 0;
  auto messages = query(
      db, message_page_sql,
      [](Row& r) {
        MessageSummary m;
        m.provider_message_id = r.text(0);
        m.folder = r.text(1);
        m.message_id = r.optional_text(2);
        m.sender = r.text(3);
        m.sent_at = r.optional_text(4);
        m.subject = r.text(5);
        return m;
      },
      account_id, folder, page_limit, page_offset);
  if (!messages) return std::unexpected(messages.error());
  return MessagePage{std::move(*messages), *total};
}

Result<std::optional<MessageDetail>> get_message(Connection& db, std::string_view account_id,
                                                 std::string_view provider_message_id) {
  return query_first(
      db, message_query_sql,
      [](Row& r) {
        MessageDetail m;
        m.provider_message_id = r.text(0);
        m.folder = r.text(1);
        m.message_id = r.optional_text(2);
        m.sender = r.text(3);
        m.recipients = r.text(4);
        m.sent_at = r.optional_text(5);
        m.subject = r.text(6);
        m.body_text = r.text(7);
        m.body_html = r.optional_text(8);
        m.in_reply_to = r.optional_text(9);
        m.references_header = r.optional_text(10);
        m.raw_base64 = util::base64::encode(r.blob_view(11));
        return m;
      },
      account_id, provider_message_id);
}

Result<std::vector<std::string>> list_local_folders(Connection& db, std::string_view account_id) {
  auto provider = query_first(db, account_provider_sql, [](Row& r) { return r.text(0); }, account_id);
  if (!provider) return std::unexpected(provider.error());
  // Tells an unknown account, which is an error, from a known account without folders, which gives
  // an empty list.
  if (!*provider) return std::unexpected(std::string("mailbox not found"));

  auto folders = query(db, local_folders_sql, [](Row& r) { return r.text(0); }, account_id);
  if (!folders) return std::unexpected(folders.error());
  std::vector<std::string> list = std::move(*folders);

  // For "imap" the chosen folders are added even if no local folder has that name yet. With local
  // INBOX and Sent and chosen Archive and INBOX, only Archive is appended, and the sort gives
  // Archive, INBOX, Sent. The search covers names just appended, so a name chosen twice is added
  // once.
  if (**provider == "imap") {
    auto chosen = list_account_folders(db, account_id);
    if (!chosen) return std::unexpected(chosen.error());
    for (auto& folder_id : *chosen)
      if (std::find(list.begin(), list.end(), folder_id) == list.end()) list.push_back(std::move(folder_id));
  }
  // Compares bytes, so upper-case names come before lower-case ones.
  std::stable_sort(list.begin(), list.end());
  return list;
}

Result<std::vector<AttachmentSummary>> list_attachments(Connection& db, std::string_view account_id,
                                                        std::string_view provider_message_id) {
  return query(
      db, list_attachments_sql,
      [](Row& r) {
        AttachmentSummary a;
        a.ordinal = r.integer(0);
        a.filename = r.text(1);
        a.mime_type = r.text(2);
        a.disposition = r.optional_text(3);
        a.content_id = r.optional_text(4);
        a.sha256 = r.text(5);
        a.size_bytes = r.integer(6);
        return a;
      },
      account_id, provider_message_id);
}

// Nothing means there is no such attachment, while an attachment of zero length gives present,
// empty bytes. A NULL in the column is an error, because blob() accepts only the blob type.
Result<std::optional<Bytes>> read_attachment(Connection& db, std::string_view account_id,
                                             std::string_view provider_message_id, std::int64_t ordinal) {
  return query_first(db, read_attachment_sql, [](Row& r) { return r.blob(0); }, account_id, provider_message_id,
                     ordinal);
}

Result<std::optional<std::string>> read_attachment_base64(Connection& db, std::string_view account_id,
                                                          std::string_view provider_message_id, std::int64_t ordinal) {
  auto found = query_first(db, attachment_rowid_sql, [](Row& r) { return r.integer(0); }, account_id,
                           provider_message_id, ordinal);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::nullopt;
  // The content is read in pieces straight from the row into the text: no whole copy of it
  // is made on the way.
  sqlite3_blob* blob = nullptr;
  if (sqlite3_blob_open(db.handle(), "main", "attachments", "bytes", **found, 0, &blob) != SQLITE_OK) {
    std::string error = library_error(db.handle());
    sqlite3_blob_close(blob);
    return std::unexpected(std::move(error));
  }
  const std::size_t size = static_cast<std::size_t>(sqlite3_blob_bytes(blob));
  std::string text;
  text.reserve(util::base64::encoded_size(size));
  static_assert(kPiece % 3 == 0, "pieces encode as the whole");
  std::vector<std::uint8_t> piece(std::min(size, kPiece));
  for (std::size_t offset = 0; offset < size;) {
    const std::size_t n = std::min(kPiece, size - offset);
    if (sqlite3_blob_read(blob, piece.data(), static_cast<int>(n), static_cast<int>(offset)) != SQLITE_OK) {
      std::string error = library_error(db.handle());
      sqlite3_blob_close(blob);
      return std::unexpected(std::move(error));
    }
    util::base64::encode_append(std::span<const std::uint8_t>(piece.data(), n), text);
    offset += n;
  }
  sqlite3_blob_close(blob);
  return text;
}

// As with the other single-row reads, a missing entry is a success holding nothing, so callers
// must test both the result and the optional inside it.
Result<std::optional<std::string>> get_classification(Connection& db, std::string_view account_id,
                                                      std::string_view content_key) {
  return query_first(db, get_classification_sql, [](Row& r) { return r.text(0); }, account_id, content_key);
}

Status put_classification(Connection& db, std::string_view account_id, std::string_view content_key,
                          std::string_view snapshot_key, std::string_view result_json) {
  return execute(db, put_classification_sql, account_id, content_key, snapshot_key, result_json);
}

Result<std::vector<std::string>> list_classified(Connection& db, std::string_view account_id) {
  return query(db, list_classified_sql, [](Row& r) { return r.text(0); }, account_id);
}

Status mark_classified(Connection& db, std::string_view account_id, std::string_view provider_message_id) {
  return execute(db, mark_classified_sql, account_id, provider_message_id);
}

Result<bool> is_ingested(Connection& db, std::string_view account_id, std::string_view provider_message_id) {
  return any(db, is_ingested_sql, account_id, provider_message_id);
}

Status mark_ingested(Connection& db, std::string_view account_id, std::string_view provider_message_id) {
  return execute(db, mark_ingested_sql, account_id, provider_message_id);
}

Result<std::vector<SuggestionRow>> list_suggestions(Connection& db, std::string_view account_id) {
  return query(
      db, list_suggestions_sql,
      [](Row& r) {
        SuggestionRow s;
        s.provider_message_id = r.text(0);
        s.case_id = r.text(1);
        s.reason = r.text(2);
        return s;
      },
      account_id);
}

Status replace_suggestions(Connection& db, std::string_view account_id, std::string_view provider_message_id,
                           const std::vector<std::pair<std::string, std::string>>& suggestions) {
  if (auto done = execute(db, delete_suggestions_sql, account_id, provider_message_id); !done) return done;
  for (auto pair = suggestions.begin(); pair != suggestions.end(); ++pair) {
    const auto& [case_id, reason] = *pair;
    // A case named twice stops at its second place, as the key would, in words of our own.
    if (std::any_of(suggestions.begin(), pair, [&](const auto& earlier) { return earlier.first == case_id; }))
      return std::unexpected(fmt::format("case {} is suggested twice for the message", case_id));
    if (auto done = execute(db, insert_suggestion_sql, account_id, provider_message_id, case_id, reason); !done)
      return done;
  }
  return {};
}

Result<std::vector<VanishedRow>> vanished_messages(Connection& db, std::string_view account_id, std::string_view key) {
  return query(
      db, vanished_messages_sql,
      [](Row& r) {
        VanishedRow v;
        v.provider_message_id = r.text(0);
        v.message_id = r.optional_text(1);
        v.sender = r.text(2);
        return v;
      },
      account_id, key);
}

// Writes `bytes` into the blob column of the row `rowid` of `table` (which holds that many
// zero bytes), in pieces.
Status write_pieces(Connection& db, const char* table, const char* column, std::int64_t rowid,
                    std::span<const std::uint8_t> bytes) {
  sqlite3_blob* blob = nullptr;
  int rc = sqlite3_blob_open(db.handle(), "main", table, column, rowid, 1, &blob);
  for (std::size_t offset = 0; rc == SQLITE_OK && offset < bytes.size(); offset += kPiece) {
    const std::size_t n = std::min(kPiece, bytes.size() - offset);
    rc = sqlite3_blob_write(blob, bytes.data() + offset, static_cast<int>(n), static_cast<int>(offset));
  }
  std::optional<std::string> error;
  if (rc != SQLITE_OK) error = library_error(db.handle());
  sqlite3_blob_close(blob);
  if (error) return std::unexpected(std::move(*error));
  return {};
}

// The value to bind for a blob: itself, or zero bytes of its size to be written afterwards.
bool piece_wise(std::span<const std::uint8_t> bytes) { return bytes.size() >= kPieceWise; }

// After a statement that bound a large blob as zeros: the row's content written into it.
template <class... Key>
Status fill_blob(Connection& db, const char* rowid_sql, const char* table, const char* column,
                 std::span<const std::uint8_t> bytes, const Key&... key) {
  auto rowid = query_first(db, rowid_sql, [](Row& r) { return r.integer(0); }, key...);
  if (!rowid) return std::unexpected(std::move(rowid.error()));
  if (!*rowid) return std::unexpected(std::string("the row just written is missing"));
  return write_pieces(db, table, column, **rowid, bytes);
}

Status rekey_message(Connection& db, const NewMessage& m, std::string_view vanished_id) {
  return rekey_message(db, m, m.raw, vanished_id);
}

Status rekey_message(Connection& db, const NewMessage& m, std::span<const std::uint8_t> raw,
                     std::string_view vanished_id) {
  if (!piece_wise(raw))
    return execute(db, rekey_message_sql, m.provider_message_id, m.folder, raw, m.body_text, m.body_html, m.subject,
                   m.sent_at, m.account_id, vanished_id);
  if (auto done = execute(db, rekey_message_sql, m.provider_message_id, m.folder, ZeroBlob{raw.size()}, m.body_text,
                          m.body_html, m.subject, m.sent_at, m.account_id, vanished_id);
      !done)
    return done;
  return fill_blob(db, message_rowid_sql, "messages", "raw", raw, m.account_id, m.provider_message_id);
}

Status upsert_message(Connection& db, const NewMessage& m) { return upsert_message(db, m, m.raw); }

Status upsert_message(Connection& db, const NewMessage& m, std::span<const std::uint8_t> raw) {
  if (!piece_wise(raw))
    return execute(db, upsert_message_sql, m.account_id, m.provider_message_id, m.folder, m.message_id, m.sender,
                   m.recipients, m.sent_at, m.subject, m.body_text, m.body_html, raw, m.in_reply_to,
                   m.references_header);
  if (auto done = execute(db, upsert_message_sql, m.account_id, m.provider_message_id, m.folder, m.message_id,
                          m.sender, m.recipients, m.sent_at, m.subject, m.body_text, m.body_html,
                          ZeroBlob{raw.size()}, m.in_reply_to, m.references_header);
      !done)
    return done;
  return fill_blob(db, message_rowid_sql, "messages", "raw", raw, m.account_id, m.provider_message_id);
}

Status delete_attachments(Connection& db, std::string_view account_id, std::string_view provider_message_id) {
  return execute(db, delete_attachments_sql, account_id, provider_message_id);
}

Status insert_attachment(Connection& db, std::string_view account_id, std::string_view provider_message_id,
                         const StoredAttachment& a) {
  return insert_attachment(db, account_id, provider_message_id, a, a.bytes);
}

Status insert_attachment(Connection& db, std::string_view account_id, std::string_view provider_message_id,
                         const StoredAttachment& a, std::span<const std::uint8_t> bytes) {
  if (!piece_wise(bytes))
    return execute(db, insert_attachment_sql, account_id, provider_message_id, a.ordinal, a.filename, a.mime_type,
                   a.disposition, a.content_id, a.sha256, bytes);
  if (auto done = execute(db, insert_attachment_sql, account_id, provider_message_id, a.ordinal, a.filename,
                          a.mime_type, a.disposition, a.content_id, a.sha256, ZeroBlob{bytes.size()});
      !done)
    return done;
  return fill_blob(db, attachment_rowid_sql, "attachments", "bytes", bytes, account_id, provider_message_id,
                   a.ordinal);
}

Result<bool> message_exists(Connection& db, std::string_view account_id, std::string_view provider_message_id) {
  return any(db, message_exists_sql, account_id, provider_message_id);
}

Status mark_vanished(Connection& db, std::string_view account_id, std::string_view provider_message_id) {
  return execute(db, mark_vanished_sql, account_id, provider_message_id, now_millis());
}

Status prune_vanished(Connection& db, std::string_view account_id, std::int64_t before_millis) {
  return all_or_nothing(db, [&]() -> Status {
    if (auto done = execute(db, prune_vanished_attachments_sql, account_id, before_millis); !done) return done;
    return execute(db, prune_vanished_messages_sql, account_id, before_millis);
  });
}

Status reclaim_space(Connection& db) { return execute(db, "PRAGMA incremental_vacuum"); }

Status begin_recheck(Connection& db, std::string_view account_id, std::string_view folder,
                     const std::optional<std::string>& since_day) {
  return execute(db, begin_recheck_sql, account_id, folder, since_day);
}

Result<bool> recheck_open(Connection& db, std::string_view account_id, std::string_view folder) {
  return any(db, count_recheck_sql, account_id, folder);
}

Status confirm_listed(Connection& db, std::string_view account_id, std::string_view provider_message_id) {
  return execute(db, confirm_listed_sql, account_id, provider_message_id);
}

Status finish_recheck(Connection& db, std::string_view account_id, std::string_view folder) {
  return execute(db, finish_recheck_sql, account_id, folder, now_millis());
}

Result<std::vector<std::string>> folder_paths(Connection& db, std::string_view account_id) {
  return query(db, folder_paths_sql, [](Row& r) { return r.text(0); }, account_id);
}

Result<std::vector<std::pair<std::string, std::optional<std::string>>>> folder_cursors(Connection& db,
                                                                                        std::string_view account_id) {
  return query(
      db, folder_cursors_sql,
      [](Row& r) { return std::pair<std::string, std::optional<std::string>>(r.text(0), r.optional_text(1)); },
      account_id);
}

Status vanish_folder_except(Connection& db, std::string_view account_id, std::string_view folder,
                            std::string_view kept_prefix) {
  return execute(db, vanish_folder_except_sql, account_id, folder, kept_prefix, now_millis());
}

Result<std::vector<FolderMessage>> folder_messages(Connection& db, std::string_view account_id,
                                                   std::string_view folder) {
  return query(
      db, folder_messages_sql, [](Row& r) { return FolderMessage{r.text(0), r.optional_text(1)}; }, account_id,
      folder);
}

Status all_or_nothing(Connection& db, const std::function<Status()>& work) {
  db.set_last_failure(0);
  if (auto begun = execute(db, "SAVEPOINT store_one"); !begun) {
    db.set_last_failure(sqlite3_extended_errcode(db.handle()));
    return begun;
  }
  Status outcome = work();
  if (outcome) {
    if (auto released = execute(db, "RELEASE store_one"); !released) outcome = released;
    else return outcome;
  }
  // The code of the statement that failed, before the statements below replace it.
  db.set_last_failure(sqlite3_errcode(db.handle()) == SQLITE_OK ? 0 : sqlite3_extended_errcode(db.handle()));
  // Some failures (a full disk, an I/O error) end the whole transaction on their own; then
  // there is nothing left to roll back and these two fail harmlessly.
  (void)execute(db, "ROLLBACK TO store_one");
  (void)execute(db, "RELEASE store_one");
  // No transaction may stay open on the connection (a commit refused as busy leaves it so).
  if (sqlite3_get_autocommit(db.handle()) == 0) (void)execute(db, "ROLLBACK");
  return outcome;
}

namespace {

bool fails_the_database(int code) {
  switch (code & 0xff) {
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_READONLY:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_NOMEM:
    case SQLITE_CANTOPEN:
    case SQLITE_PERM:
    case SQLITE_PROTOCOL:
    case SQLITE_INTERRUPT:
    case SQLITE_AUTH: return true;
    default: return false;
  }
}

}  // namespace

bool database_failing(const Connection& db) {
  // The failure may also have come from a statement outside all_or_nothing, just before.
  return fails_the_database(db.last_failure()) || fails_the_database(sqlite3_extended_errcode(db.handle()));
}

}  // namespace email::cache

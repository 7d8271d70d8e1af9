// Opening the mail cache on real files: folders, schema, migration and file mode.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <set>
#include <string>

#include "fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace cache = email::cache;
using cachetest::raw_count;
using cachetest::raw_exec;

// Keeps the setuid, setgid and sticky bits along with the permissions, so a comparison with 0600
// also fails on a stray special bit. A failed stat gives 0, which equals no mode expected below.
unsigned mode_of(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Reads the schema through a connection of its own, so the result is what the file holds and not
// what the cache's connection believes. SQLite lists its internal tables here too
// (sqlite_sequence, for one), and an exact comparison would notice them.
std::set<std::string> tables(const fs::path& file) {
  std::set<std::string> names;
  sqlite3* db = nullptr;
  sqlite3_stmt* stmt = nullptr;
  sqlite3_open(file.c_str(), &db);
  sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type = 'table'", -1, &stmt, nullptr);
  while (sqlite3_step(stmt) == SQLITE_ROW) names.insert(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return names;
}

// Counts tables and indexes alike, so an object added or dropped by a second open changes the
// number.
std::int64_t schema_objects(const fs::path& file) { return raw_count(file, "SELECT COUNT(*) FROM sqlite_master"); }

TEST(CacheOpen, FreshPathCreatesFoldersNineTablesAndMode0600) {
  testsupport::TempDir dir;
  const fs::path file = dir / "a" / "b" / "email.sqlite";
  auto db = cache::open(file);
  ASSERT_TRUE(db) << db.error();
  EXPECT_TRUE(fs::is_directory(dir / "a" / "b"));
  EXPECT_EQ(mode_of(file), 0600u);
  const std::set<std::string> expected{"accounts",        "account_folders", "folders",
                                       "messages",        "attachments",     "classifications",
                                       "ingested",        "suggestions",     "classified"};
  EXPECT_EQ(tables(file), expected);
}

TEST(CacheOpen, SecondOpenKeepsRowsAndSchemaAndRestoresTheMode) {
  testsupport::TempDir dir;
  const fs::path file = dir / "email.sqlite";
  {
    // The scope ends this connection's life before the file is opened again.
    auto db = cache::open(file);
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(cache::insert_account(*db, "m1", "imap", "a@x.pt", "2024-01-01"));
  }
  const auto objects = schema_objects(file);
  // 0600 plus group and others read makes 0644. The check that follows proves the mode really
  // changed, so the later 0600 can only come from the second open.
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  ASSERT_EQ(mode_of(file), 0644u);

  auto again = cache::open(file);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(schema_objects(file), objects);
  auto accounts = cache::list_accounts(*again);
  ASSERT_TRUE(accounts) << accounts.error();
  ASSERT_EQ(accounts->size(), 1u);
  EXPECT_EQ((*accounts)[0].sync_since, "2024-01-01");
}

TEST(CacheOpen, OldAccountsTableGetsSyncSince) {
  testsupport::TempDir dir;
  const fs::path file = dir / "email.sqlite";
  // An accounts table with six columns and no sync_since. The INSERT names no columns, so its six
  // values must follow the column order.
  raw_exec(file,
           "CREATE TABLE accounts (id TEXT PRIMARY KEY, provider TEXT NOT NULL, address TEXT NOT NULL, "
           "interval_secs INTEGER NOT NULL, last_sync_at INTEGER, status TEXT NOT NULL);"
           "INSERT INTO accounts VALUES ('old', 'graph', 'o@x.pt', 600, 1700000000000, 'needs_reauth');");
  ASSERT_EQ(raw_count(file, "SELECT COUNT(*) FROM pragma_table_info('accounts') WHERE name = 'sync_since'"), 0);

  auto db = cache::open(file);
  ASSERT_TRUE(db) << db.error();
  EXPECT_EQ(raw_count(file, "SELECT COUNT(*) FROM pragma_table_info('accounts') WHERE name = 'sync_since'"), 1);
  auto accounts = cache::list_accounts(*db);
  ASSERT_TRUE(accounts) << accounts.error();
  // The six old values must come through unchanged, with the added column NULL.
  const cache::AccountRow expected{"old", "graph", "o@x.pt", 600, 1700000000000, "needs_reauth", std::nullopt};
  ASSERT_EQ(accounts->size(), 1u);
  EXPECT_EQ((*accounts)[0], expected);
  // The eight tables the old file lacked are created beside the migrated one.
  EXPECT_EQ(tables(file).size(), 9u);

  // Opening a migrated cache runs no second ALTER (it would fail with a duplicate column).
  auto again = cache::open(file);
  EXPECT_TRUE(again) << again.error();
}

TEST(CacheOpen, AFileWithoutTheIndexesGainsThem) {
  testsupport::TempDir dir;
  const fs::path file = dir / "email.sqlite";
  {
    auto db = cache::open(file);
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(cache::insert_account(*db, "m1", "imap", "m1@x.pt", std::nullopt));
    ASSERT_TRUE(cache::upsert_message(*db, cachetest::message("m1", "1", "INBOX", std::nullopt)));
    ASSERT_TRUE(cache::mark_vanished(*db, "m1", "1"));
  }
  const std::string indexes =
      "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name IN "
      "('messages_by_date', 'messages_by_folder', 'vanished_by_key', 'vanished_by_time')";
  const std::string former = "SELECT COUNT(*) FROM sqlite_master WHERE name = 'vanished_identities'";
  ASSERT_EQ(raw_count(file, indexes), 4);
  // As files were before the vanished rows were indexed by their Message-ID's key.
  raw_exec(file,
           "DROP INDEX messages_by_date; DROP INDEX messages_by_folder; DROP INDEX vanished_by_key; "
           "DROP INDEX vanished_by_time; CREATE INDEX vanished_identities ON messages "
           "(account_id, vanished, provider_message_id, message_id, sender) WHERE vanished = 1");
  ASSERT_EQ(raw_count(file, indexes), 0);
  auto db = cache::open(file);
  ASSERT_TRUE(db) << db.error();
  EXPECT_EQ(raw_count(file, indexes), 4);
  EXPECT_EQ(raw_count(file, former), 0) << "the index nothing reads is gone";
  // The vanished row stored before is found under its key.
  auto found = cache::vanished_messages(*db, "m1", "1@EXAMPLE.pt");
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].provider_message_id, "1");
}

TEST(CacheOpen, FailuresGiveTheLibraryOrSystemText) {
  testsupport::TempDir dir;
  // A folder stands where the database file belongs, so SQLite itself refuses to open it.
  fs::create_directories(dir / "email.sqlite");
  auto not_a_file = cache::open(dir / "email.sqlite");
  ASSERT_FALSE(not_a_file);
  EXPECT_EQ(not_a_file.error(), "unable to open database file");

  {
    // The temporary stream closes at the end of the statement, so the byte is on disk before the
    // open.
    std::ofstream(dir / "plain") << "x";
  }
  auto under_a_file = cache::open(dir / "plain" / "sub" / "email.sqlite");
  ASSERT_FALSE(under_a_file);
  // Here creating the parent folders fails, before SQLite is involved. Taking the text from the
  // error code avoids fixing one C library's wording.
  EXPECT_EQ(under_a_file.error(), std::make_error_code(std::errc::not_a_directory).message());

  {
    // The content matters: SQLite takes a zero-byte file for an empty database, so only a file
    // with wrong leading bytes gives this error.
    std::ofstream(dir / "junk.sqlite") << "this is not a database, only some text long enough to be read";
  }
  auto junk = cache::open(dir / "junk.sqlite");
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error(), "file is not a database");
}

cache::StoredAttachment attachment_of(std::size_t size) {
  cache::StoredAttachment a;
  a.filename = "a.pdf";
  a.mime_type = "application/pdf";
  a.sha256 = "00";
  a.bytes = cache::Bytes(size, 0x5a);
  return a;
}

// Only rows vanished before the cut go, each with its attachments; the space they held goes
// back to the file system in a file the cache made.
TEST(CacheOpen, PruneDeletesRowsVanishedBeforeTheCutAndGivesTheSpaceBack) {
  testsupport::TempDir dir;
  const fs::path file = dir / "email.sqlite";
  auto db = cache::open(file);
  ASSERT_TRUE(db) << db.error();
  EXPECT_EQ(raw_count(file, "PRAGMA auto_vacuum"), 2);  // incremental
  for (const char* id : {"old", "recent", "live"}) {
    ASSERT_TRUE(cache::upsert_message(*db, cachetest::message("m", id, "INBOX", std::nullopt)));
    ASSERT_TRUE(cache::insert_attachment(*db, "m", id, attachment_of(std::size_t(1) << 20)));
  }
  ASSERT_TRUE(cache::mark_vanished(*db, "m", "old"));
  ASSERT_TRUE(cache::mark_vanished(*db, "m", "recent"));
  ASSERT_TRUE(cache::mark_vanished(*db, "m", "recent"));  // marked again: keeps its first time
  const std::int64_t marked = raw_count(file, "SELECT vanished_at FROM messages WHERE provider_message_id = 'recent'");
  EXPECT_GT(marked, 0);
  raw_exec(file, "UPDATE messages SET vanished_at = 1000 WHERE provider_message_id = 'old'");
  const auto size_before = fs::file_size(file);

  ASSERT_TRUE(cache::prune_vanished(*db, "m", marked));  // "recent" was marked at the cut, not before it
  ASSERT_TRUE(cache::reclaim_space(*db));
  EXPECT_EQ(raw_count(file, "SELECT COUNT(*) FROM messages WHERE provider_message_id = 'old'"), 0);
  EXPECT_EQ(raw_count(file, "SELECT COUNT(*) FROM attachments WHERE provider_message_id = 'old'"), 0);
  EXPECT_EQ(raw_count(file, "SELECT COUNT(*) FROM messages"), 2);
  EXPECT_EQ(raw_count(file, "SELECT COUNT(*) FROM attachments"), 2);
  EXPECT_LT(fs::file_size(file) + (std::size_t(1) << 20) / 2, size_before);

  // Another mailbox's rows are not touched.
  ASSERT_TRUE(cache::upsert_message(*db, cachetest::message("other", "x", "INBOX", std::nullopt)));
  ASSERT_TRUE(cache::mark_vanished(*db, "other", "x"));
  ASSERT_TRUE(cache::prune_vanished(*db, "m", marked + 3'600'000));
  EXPECT_EQ(raw_count(file, "SELECT COUNT(*) FROM messages WHERE account_id = 'm'"), 1);  // "live"
  EXPECT_EQ(raw_count(file, "SELECT COUNT(*) FROM messages WHERE account_id = 'other'"), 1);
}

// A file from before the vanished time: its vanished rows get the time of the open, so they
// are kept for the full time from there, and attachments of no message go.
TEST(CacheOpen, OlderFileGetsTheVanishedTimeAndLosesOrphanAttachments) {
  testsupport::TempDir dir;
  const fs::path file = dir / "email.sqlite";
  {
    auto db = cache::open(file);
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(cache::upsert_message(*db, cachetest::message("m", "gone", "INBOX", std::nullopt)));
    ASSERT_TRUE(cache::upsert_message(*db, cachetest::message("m", "live", "INBOX", std::nullopt)));
    ASSERT_TRUE(cache::insert_attachment(*db, "m", "live", attachment_of(10)));
    ASSERT_TRUE(cache::insert_attachment(*db, "m", "rekeyed-away", attachment_of(10)));
  }
  // A file from before the column has no index on it either.
  raw_exec(file, "UPDATE messages SET vanished = 1 WHERE provider_message_id = 'gone';"
                 "DROP INDEX vanished_by_time; ALTER TABLE messages DROP COLUMN vanished_at");
  ASSERT_EQ(raw_count(file, "SELECT COUNT(*) FROM pragma_table_info('messages') WHERE name = 'vanished_at'"), 0);

  auto db = cache::open(file);
  ASSERT_TRUE(db) << db.error();
  EXPECT_GT(raw_count(file, "SELECT vanished_at FROM messages WHERE provider_message_id = 'gone'"), 1'700'000'000'000);
  EXPECT_EQ(raw_count(file, "SELECT COUNT(*) FROM messages WHERE vanished_at IS NOT NULL"), 1);
  EXPECT_EQ(raw_count(file, "SELECT COUNT(*) FROM attachments WHERE provider_message_id = 'live'"), 1);
  EXPECT_EQ(raw_count(file, "SELECT COUNT(*) FROM attachments"), 1);
  auto again = cache::open(file);
  EXPECT_TRUE(again) << again.error();
}

// In a child process: opens the cache made read-only by `seal`, and checks that the reads work
// and the writes fail with the cache's own text. Exit status 0 when all holds, 77 when the
// seal could not be made, another number (and a line on standard error) at the first fault.
int read_only_child(const fs::path& file, const std::function<bool()>& seal) {
  if (!seal()) return 77;
  auto db = cache::open(file);
  auto fault = [](int code, const std::string& what) {
    std::fprintf(stderr, "read-only cache: %s\n", what.c_str());
    return code;
  };
  if (!db) return fault(1, "open failed: " + db.error());
  auto accounts = cache::list_accounts(*db);
  if (!accounts || accounts->size() != 1) return fault(2, "list_accounts");
  auto page = cache::list_messages(*db, "m1", std::nullopt, std::nullopt, std::nullopt);
  if (!page || page->total != 1) return fault(3, "list_messages");
  auto message = cache::get_message(*db, "m1", "1");
  if (!message || !*message) return fault(4, "get_message");
  auto bytes = cache::read_attachment(*db, "m1", "1", 0);
  if (!bytes || !*bytes || (*bytes)->size() != 10) return fault(5, "read_attachment");
  auto write = cache::insert_account(*db, "m2", "imap", "b@x.pt", std::nullopt);
  if (write || write.error() != cache::kReadOnly) return fault(6, "insert_account: " + (write ? "wrote" : write.error()));
  auto mark = cache::mark_ingested(*db, "m1", "1");
  if (mark || mark.error() != cache::kReadOnly) return fault(7, "mark_ingested: " + (mark ? "wrote" : mark.error()));
  return 0;
}

// The exit status of read_only_child in a child process.
int in_child(const fs::path& file, const std::function<bool()>& seal) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(read_only_child(file, seal));
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A cache that cannot be written still serves every read, opened read-only; only writes fail,
// with a clear text. Root ignores permission bits: there the folder is sealed by a read-only
// bind mount in a mount namespace of the child's own (skipped where none may be made); an
// ordinary user's folder and file lose their write bits.
class ReadOnlyCache : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = cache::open(file);
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(cache::insert_account(*db, "m1", "imap", "a@x.pt", std::nullopt));
    ASSERT_TRUE(cache::upsert_message(*db, cachetest::message("m1", "1", "INBOX", std::nullopt)));
    ASSERT_TRUE(cache::insert_attachment(*db, "m1", "1", attachment_of(10)));
  }
  void TearDown() override {
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  }
  static void remove_write(const fs::path& path) {
    fs::permissions(path, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
  }

  testsupport::TempDir dir;
  const fs::path folder = dir / "data";
  const fs::path file = folder / "email.sqlite";
  const bool root = ::geteuid() == 0;
};

TEST_F(ReadOnlyCache, ServesReadsAndRefusesWrites) {
  const int sealed = in_child(file, [&] {
    if (!root) {
      remove_write(file);
      remove_write(folder);
      return true;
    }
    return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
           ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
  });
  if (sealed == 77) GTEST_SKIP() << "no mount namespace may be made here, and root ignores permission bits";
  EXPECT_EQ(sealed, 0) << "see the child's line above";
}

// A writable file in a folder that takes no new file (SQLite's journal) is opened read-only
// too. Root writes into any folder, so only an ordinary user can show it.
TEST_F(ReadOnlyCache, WritableFileInAFolderWithoutWriteBits) {
  if (root) GTEST_SKIP() << "as root a folder without write bits is still writable";
  EXPECT_EQ(in_child(file, [&] {
              remove_write(folder);
              return true;
            }),
            0)
      << "see the child's line above";
}

}  // namespace

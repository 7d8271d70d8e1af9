// Opening the mail cache on real files: folders, schema, migration and file mode.
#include <sys/stat.h>

#include <filesystem>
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
  }
  const std::string indexes =
      "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name IN "
      "('messages_by_date', 'messages_by_folder', 'vanished_identities')";
  // Finding 3 first proves the names in the query are right; with a misspelt name the drop and the
  // final check would prove nothing.
  ASSERT_EQ(raw_count(file, indexes), 3);
  raw_exec(file, "DROP INDEX messages_by_date; DROP INDEX messages_by_folder; DROP INDEX vanished_identities");
  ASSERT_EQ(raw_count(file, indexes), 0);
  auto db = cache::open(file);
  ASSERT_TRUE(db) << db.error();
  EXPECT_EQ(raw_count(file, indexes), 3);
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

}  // namespace

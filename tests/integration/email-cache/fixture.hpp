// A mail cache on a real file in a temporary folder, with small builders for its rows.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "email/cache.hpp"
#include "temp_dir.hpp"

namespace cachetest {

namespace cache = email::cache;

// Opens a mail cache on a new file for each test and gives short helpers to fill it, failing the
// test when a write fails. message() makes rows whose texts follow from the id, and bytes_of()
// turns text into stored bytes. raw_exec() and raw_count() go round the cache API with a
// connection of their own, so they see only what has been committed to the file.
inline cache::Bytes bytes_of(std::string_view text) { return cache::Bytes(text.begin(), text.end()); }

inline cache::NewMessage message(std::string account, std::string id, std::string folder,
                                 std::optional<std::string> sent_at) {
  cache::NewMessage m;
  m.account_id = std::move(account);
  m.provider_message_id = std::move(id);
  m.folder = std::move(folder);
  m.message_id = "<" + m.provider_message_id + "@example.pt>";
  m.sender = "ana@example.pt";
  m.recipients = "rui@example.pt";
  m.sent_at = std::move(sent_at);
  m.subject = "subject " + m.provider_message_id;
  m.body_text = "text " + m.provider_message_id;
  m.raw = bytes_of("raw " + m.provider_message_id);
  return m;
}

// Runs one SQL text on the file through a connection of its own; fails the test on error.
inline void raw_exec(const std::filesystem::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  // Copied before the buffer is freed. The result is asserted last, so a failed statement still
  // closes the connection.
  const std::string text = error != nullptr ? error : "";
  sqlite3_free(error);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << text;
}

// The single integer of a query, read through a connection of its own.
inline std::int64_t raw_count(const std::filesystem::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_stmt* stmt = nullptr;
  // Returned when opening, preparing or stepping fails; a count is never negative, so it cannot
  // pass for one.
  std::int64_t value = -1;
  if (sqlite3_open(file.c_str(), &db) == SQLITE_OK &&
      sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
    value = sqlite3_column_int64(stmt, 0);
  // Must come before the close, which SQLite refuses while a statement is open. Finalizing null
  // does nothing.
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return value;
}

class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = cache::open(file());
    ASSERT_TRUE(opened) << opened.error();
    db_.emplace(std::move(*opened));
  }

  std::filesystem::path file() const { return dir_ / "data" / "email.sqlite"; }
  // Valid only after SetUp() has opened the cache.
  cache::Connection& db() { return *db_; }

  void store(const cache::NewMessage& m) {
    auto done = cache::upsert_message(db(), m);
    ASSERT_TRUE(done) << done.error();
  }
  void add_account(const std::string& id, const std::string& provider, const std::string& address = "a@x.pt") {
    auto done = cache::insert_account(db(), id, provider, address, std::nullopt);
    ASSERT_TRUE(done) << done.error();
  }
  void vanish(const std::string& account, const std::string& id) {
    auto done = cache::mark_vanished(db(), account, id);
    ASSERT_TRUE(done) << done.error();
  }

  testsupport::TempDir dir_;
  // Declared after dir_, so the connection closes before the folder object is destroyed.
  std::optional<cache::Connection> db_;
};

}  // namespace cachetest

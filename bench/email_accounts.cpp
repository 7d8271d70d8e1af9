// The work of one email_list_accounts call on its worker, email::cache::list_accounts (its
// statement prepared, stepped and finalised on each call), beside the same statement kept
// prepared on the connection and only stepped and reset: what a statement cache would leave
// of it, which the cache does not keep. On a cache without mailboxes (as the bridge benchmark
// has it) and with three; interleaved rounds in this process.
#include <sqlite3.h>

#include <stdexcept>
#include <string>

#include "email/cache.hpp"
#include "pair.hpp"
#include "temp_dir.hpp"

namespace {

namespace cache = email::cache;

constexpr char kListAccounts[] =
    "SELECT id, provider, address, interval_secs, last_sync_at, status, sync_since FROM accounts ORDER BY address";

struct Opened {
  testsupport::TempDir dir;
  cache::Connection db{nullptr};
  sqlite3_stmt* kept = nullptr;

  explicit Opened(int mailboxes) {
    auto opened = cache::open(dir / "email.sqlite");
    if (!opened) throw std::runtime_error(opened.error());
    db = std::move(*opened);
    for (int i = 0; i < mailboxes; ++i) {
      const std::string id = "m" + std::to_string(i);
      if (auto added = cache::insert_account(db, id, "imap", id + "@example.pt", std::nullopt); !added)
        throw std::runtime_error(added.error());
    }
    if (sqlite3_prepare_v2(db.handle(), kListAccounts, -1, &kept, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(db.handle()));
  }
  ~Opened() { sqlite3_finalize(kept); }
  Opened(const Opened&) = delete;
  Opened& operator=(const Opened&) = delete;
};

bench::Pair accounts_pair(Opened& opened, std::size_t mailboxes) {
  return {"listing " + std::to_string(mailboxes) + " mailboxes",
          {"the statement kept prepared, stepped and reset (anchor)",
           [&opened, mailboxes]() -> bench::Outcome {
             std::size_t rows = 0;
             int rc;
             while ((rc = sqlite3_step(opened.kept)) == SQLITE_ROW) ++rows;
             sqlite3_reset(opened.kept);
             if (rc != SQLITE_DONE) return std::unexpected(std::string(sqlite3_errmsg(opened.db.handle())));
             if (rows != mailboxes) return std::unexpected(std::string("another number of rows"));
             return {};
           }},
          {"email::cache::list_accounts",
           [&opened, mailboxes]() -> bench::Outcome {
             auto rows = cache::list_accounts(opened.db);
             if (!rows) return std::unexpected(rows.error());
             if (rows->size() != mailboxes) return std::unexpected(std::string("another number of rows"));
             return {};
           }}};
}

}  // namespace

int main() {
  Opened none(0);
  Opened three(3);
  return bench::run_pairs({accounts_pair(none, 0), accounts_pair(three, 3)});
}

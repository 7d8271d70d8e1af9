// EmailState: the lazily opened connection, retries after a failed open, and poisoned locks.
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

#include "app_fixture.hpp"
#include "email/commands.hpp"
#include "fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace cache = email::cache;
using cachetest::AppFixture;

TEST(EmailState, FirstDatabaseUseCreatesTheFolderAndFile) {
  AppFixture f;
  // Building the fixture touches no disk, so the folder and file found later come from the call
  // and not from the set-up.
  EXPECT_FALSE(fs::exists(f.data_dir()));
  // Even a command that only reads is enough to open the connection and create the file.
  auto reply = f.call(email::commands::list_classified, {{"accountId", "m1"}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, util::Json::array());
  ASSERT_TRUE(fs::is_regular_file(f.db_file()));
  struct stat st {};
  ASSERT_EQ(::stat(f.db_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(EmailState, AnOperationErrorKeepsTheOneConnection) {
  AppFixture f;
  auto missing = f.call(email::commands::list_local_folders, {{"accountId", "m1"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "mailbox not found");
  // Goes through with_db directly, so the row is written on the same connection the commands use.
  auto inserted =
      f.state().with_db(f.app(), [](cache::Connection& db) { return cache::insert_account(db, "m1", "graph", "a@x.pt", {}); });
  ASSERT_TRUE(inserted) << inserted.error();

  // With the file unlinked, only the connection opened first still sees the row; a reopen
  // would create a new, empty file.
  fs::remove(f.db_file());
  auto folders = f.call(email::commands::list_local_folders, {{"accountId", "m1"}});
  ASSERT_TRUE(folders) << folders.error();
  EXPECT_EQ(*folders, util::Json::array());
  // No file has come back at the path, so nothing was reopened in between.
  EXPECT_FALSE(fs::exists(f.db_file()));
}

TEST(EmailState, FailedOpenIsRetriedByTheNextCall) {
  AppFixture f;
  fs::create_directories(f.db_file());  // a folder where the database file belongs
  // Two rounds show that the failure repeats with the same text and is not turned into some other
  // state.
  for (int i = 0; i < 2; ++i) {
    auto reply = f.call(email::commands::is_ingested, {{"accountId", "m1"}, {"providerMessageId", "1"}});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "unable to open database file");
  }
  // Removes the folder, which works only while it is empty. The same state object then opens
  // normally, so a failed open leaves nothing behind that blocks a later one.
  fs::remove(f.db_file());
  auto reply = f.call(email::commands::is_ingested, {{"accountId", "m1"}, {"providerMessageId", "1"}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, false);
}

TEST(EmailState, AnEscapedFailurePoisonsTheDatabaseLockForGood) {
  AppFixture f;
  auto ok = f.call(email::commands::mark_ingested, {{"accountId", "m1"}, {"providerMessageId", "1"}});
  ASSERT_TRUE(ok) << ok.error();

  // The exception reaches the caller unchanged; the poisoning shows only in the calls that follow.
  // An error returned as a value, as in the test above, does not have this effect.
  EXPECT_THROW(f.state().with_db(f.app(),
                                 [](cache::Connection&) -> cache::Status { throw std::runtime_error("broken"); }),
               std::runtime_error);

  // Tells a refused call from one that ran and then failed: the function must not be entered at
  // all.
  bool ran = false;
  auto direct = f.state().with_db(f.app(), [&](cache::Connection&) -> cache::Status {
    ran = true;
    return {};
  });
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error(), "poisoned lock: another task failed inside");
  EXPECT_FALSE(ran);
  // Reporting the poisoned lock does not clear it, so each later call gets the same answer,
  // whichever command makes it.
  for (int i = 0; i < 2; ++i) {
    auto reply = f.call(email::commands::is_ingested, {{"accountId", "m1"}, {"providerMessageId", "1"}});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "poisoned lock: another task failed inside");
  }
  auto list = f.call(email::commands::list_messages, {{"accountId", "m1"}});
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(), "poisoned lock: another task failed inside");

  // The pending sign-ins have a lock of their own.
  auto pending = f.state().with_pending([](email::EmailState::PendingMap& map) -> cache::Result<std::size_t> {
    return map.size();
  });
  ASSERT_TRUE(pending) << pending.error();
}

TEST(EmailState, PendingLockPoisonsOnItsOwn) {
  AppFixture f;
  auto insert = f.state().with_pending([](email::EmailState::PendingMap& map) -> cache::Status {
    map.emplace("p1", email::PendingGraph{"a@x.pt", email::secrets::Graph{"r", "a", 1}});
    return {};
  });
  ASSERT_TRUE(insert);
  // Throwing an int shows that any exception type poisons the lock, not just those derived from
  // std::exception.
  EXPECT_THROW(f.state().with_pending([](email::EmailState::PendingMap&) -> cache::Status { throw 42; }), int);
  auto after = f.state().with_pending([](email::EmailState::PendingMap& map) -> cache::Result<std::size_t> {
    return map.size();
  });
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), "poisoned lock: another task failed inside");
  // The other direction of the independence: database commands still work while the pending map is
  // refused.
  auto db = f.call(email::commands::list_suggestions, {{"accountId", "m1"}});
  EXPECT_TRUE(db) << db.error();
}

// 8 threads make 40 calls each on one state, so 320 rows must arrive without a failed call.
TEST(EmailState, ConcurrentCallersShareOneSerialConnection) {
  AppFixture f;
  constexpr int threads = 8, per_thread = 40;
  std::atomic<int> failures = 0;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) {
        auto reply = f.call(email::commands::mark_ingested,
                            {{"accountId", "m1"}, {"providerMessageId", std::to_string(t * 1000 + i)}});
        if (!reply) ++failures;
      }
    });
  // All threads must end before the counter and the table are read.
  for (auto& t : pool) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(cachetest::raw_count(f.db_file(), "SELECT COUNT(*) FROM ingested"), threads * per_thread);
}

}  // namespace

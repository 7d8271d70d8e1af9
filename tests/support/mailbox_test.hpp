// A Dovecot for the whole test program, and per test an application with its own data folder,
// recorded events and a registered EmailState. The keychain is the session's (run the
// program under scripts/with-keyring).
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "command_call.hpp"
#include "dovecot.hpp"
#include "email/commands.hpp"
#include "email/secrets.hpp"
#include "email/state.hpp"
#include "runtime/command.hpp"
#include "runtime/events.hpp"
#include "runtime/tasks.hpp"
#include "temp_dir.hpp"

namespace synctest {

using util::Json;

class MailboxTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = &testsupport::shared_dovecot(); }

  // `workers`: the task pool's threads (0: as many as the program has).
  explicit MailboxTest(std::size_t workers = 1)
      : app_("rozi.kelmora.tavrinco", events_, std::make_shared<runtime::TaskPool>(workers),
             runtime::AppHandle::Folders{dir_ / "cache", dir_ / "data"}) {
    app_.manage(state_);
    ::setenv("TAVRINCO_EXTRA_ROOTS_FILE", server->ca_file().c_str(), 1);
    user = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::ranges::transform(user, user.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    server->add_user(user, password);
  }

  ~MailboxTest() override {
    for (const auto& id : created_) (void)email::secrets::remove(id);
  }

  const runtime::AppHandle& app() const { return app_; }
  email::EmailState& state() { return *state_; }
  runtime::RecordingSink& events() { return *events_; }

  // A command that runs a coroutine answers after its handler returns: wait for the reply.
  runtime::Reply call(runtime::Handler handler, const Json& args) {
    return testsupport::call_command(handler, app_, args);
  }
  Json ok(runtime::Handler handler, const Json& args) {
    auto reply = call(handler, args);
    EXPECT_TRUE(reply) << args.dump() << ": " << reply.error();
    return reply ? *reply : Json("failed");
  }
  std::string fails(runtime::Handler handler, const Json& args) {
    auto reply = call(handler, args);
    EXPECT_FALSE(reply) << args.dump() << " replied " << (reply ? reply->dump() : "");
    return reply ? std::string() : reply.error();
  }

  Json commit_args(std::optional<std::string> id = std::nullopt) const {
    return Json{{"accountId", id ? Json(*id) : Json()},
                {"pendingId", nullptr},
                {"provider", "imap"},
                {"address", user + "@example.pt"},
                {"host", server->host()},
                {"username", user},
                {"password", password},
                {"syncSince", nullptr},
                {"folderIds", Json::array({"INBOX"})}};
  }

  // Commits a new IMAP mailbox for this test's user and gives its id.
  std::string create(Json args) {
    const Json status = ok(email::commands::commit_mailbox, args);
    if (!status.is_object()) return {};
    created_.push_back(status["id"]);
    return status["id"];
  }
  std::string create() { return create(commit_args()); }

  void fill(std::string_view folder, int from, int to) {
    for (int k = from; k <= to; ++k)
      server->add_message(user, folder,
                          testsupport::test_message(std::to_string(k) + "@" + std::string(folder), "ana@example.pt",
                                                    "message " + std::to_string(k)));
  }

  Json account(const std::string& id) {
    for (const auto& a : ok(email::commands::list_accounts, Json::object()))
      if (a["id"] == id) return a;
    return nullptr;
  }

  // The rows of a cache table that belong to the mailbox (`id` in accounts, `account_id`
  // elsewhere); -1 when the count fails.
  std::int64_t count_rows(const std::string& table, const std::string& id) {
    const std::string column = table == "accounts" ? "id" : "account_id";
    auto rows = state_->with_db(app_, [&](email::cache::Connection& db) -> email::cache::Result<std::int64_t> {
      sqlite3_stmt* stmt = nullptr;
      const std::string sql = "SELECT COUNT(*) FROM " + table + " WHERE " + column + " = ?1";
      std::int64_t n = -1;
      if (sqlite3_prepare_v2(db.handle(), sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
          sqlite3_bind_text(stmt, 1, id.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
        n = sqlite3_column_int64(stmt, 0);
      sqlite3_finalize(stmt);
      return n;
    });
    return rows.value_or(-1);
  }

  static testsupport::Dovecot* server;
  std::string user;
  const std::string password = "s3cret pass";

 private:
  testsupport::TempDir dir_;
  std::shared_ptr<runtime::RecordingSink> events_ = std::make_shared<runtime::RecordingSink>();
  std::shared_ptr<email::EmailState> state_ = std::make_shared<email::EmailState>();
  runtime::AppHandle app_;
  std::vector<std::string> created_;
};

inline testsupport::Dovecot* MailboxTest::server = nullptr;

}  // namespace synctest

// email_sync against Dovecot: events, budget and walk-back, status, and what a failed run
// leaves in the mail cache.
#include <sqlite3.h>

#include <set>
#include <thread>

#include "stall_proxy.hpp"
#include "email/cache.hpp"
#include "email/sync.hpp"
#include "mailbox_test.hpp"

namespace {

namespace cmd = email::commands;
namespace cache = email::cache;
using synctest::Json;

// Runs go through the email commands, and the results are read from three places: the recorded
// events, the listing commands and the cache tables. The recorder keeps events across runs, so a
// test clears it before a run whose events it compares in full.
class Sync : public synctest::MailboxTest {
 protected:
  // The expected form of an event about the run as a whole, with folder and message key null.
  // Warnings carry both, so the tests check those field by field.
  static Json event(const std::string& id, const std::string& kind, const Json& message = nullptr) {
    return Json{{"accountId", id}, {"kind", kind}, {"folder", nullptr}, {"providerMessageId", nullptr},
                {"message", message}};
  }
  std::vector<Json> sync_events() { return events().payloads("email-sync"); }

  // With limit -1 the listing carries every message and not only their total; the tests that
  // compare subjects or keys rely on that.
  Json page(const std::string& id) { return ok(cmd::list_messages, {{"accountId", id}, {"limit", -1}}); }

  // Reads the state straight from the cache, since no command used here shows it. The check is an
  // EXPECT because a function that returns a value cannot hold an ASSERT; after a failed read the
  // caller goes on with an empty state.
  cache::FolderState folder_state(const std::string& id, const std::string& folder) {
    auto s = state().with_db(app(), [&](cache::Connection& db) { return cache::folder_state(db, id, folder); });
    EXPECT_TRUE(s) << s.error();
    return s ? *s : cache::FolderState{};
  }

  // Runs SQL on the connection the runs themselves use. That matters for TEMP triggers and
  // max_page_count, which belong to one connection and would have no effect on a run if set from
  // another. A failed ASSERT in here leaves only this helper, not the calling test.
  void exec(const std::string& sql) {
    auto done = state().with_db(app(), [&](cache::Connection& db) -> cache::Status {
      char* error = nullptr;
      if (sqlite3_exec(db.handle(), sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        // The text is copied before sqlite3_free, as SQLite allocated it and the returned error
        // must outlive it.
        std::string text = error ? error : "exec failed";
        sqlite3_free(error);
        return std::unexpected(text);
      }
      return {};
    });
    ASSERT_TRUE(done) << done.error();
  }
};

// One run takes at most 40 messages, so 45 need two: UIDs 45 to 6, then 5 to 1. A third run finds
// nothing older and marks the history as complete.
TEST_F(Sync, FortyNewestFirstThenWalksBack) {
  const std::string id = create();
  fill("INBOX", 1, 45);

  EXPECT_EQ(ok(cmd::sync, {{"accountId", id}}), Json(nullptr));
  EXPECT_EQ(sync_events(), (std::vector<Json>{event(id, "started"), event(id, "finished")}));
  const Json first = page(id);
  EXPECT_EQ(first["total"], 40);
  const auto validity = *folder_state(id, "INBOX").uid_validity;
  // The highest UID seen is 45 and the lowest taken is 45 - 40 + 1 = 6, from where the next run
  // walks further back.
  EXPECT_EQ(folder_state(id, "INBOX"), (cache::FolderState{validity, 45, 6, std::nullopt}));
  // A message key is folder, UIDVALIDITY and UID joined by colons.
  const std::string key45 = "INBOX:" + std::to_string(validity) + ":45";
  const Json message = ok(cmd::get_message, {{"accountId", id}, {"providerMessageId", key45}});
  EXPECT_EQ(message["subject"], "message 45");
  EXPECT_EQ(message["folder"], "INBOX");

  const Json status = account(id);
  EXPECT_EQ(status["status"], "ok");
  ASSERT_TRUE(status["lastSyncAt"].is_number_integer());
  const std::int64_t first_sync = status["lastSyncAt"];

  events().clear();
  EXPECT_EQ(ok(cmd::sync, {{"accountId", id}}), Json(nullptr));
  EXPECT_EQ(page(id)["total"], 45);
  // UID 1 has been taken, but the history does not count as complete yet: that is the value 0,
  // which the next run writes.
  EXPECT_EQ(folder_state(id, "INBOX").backfill_uid, 1);

  // Nothing new: still a success that moves the last sync time.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  events().clear();
  EXPECT_EQ(ok(cmd::sync, {{"accountId", id}}), Json(nullptr));
  EXPECT_EQ(sync_events(), (std::vector<Json>{event(id, "started"), event(id, "finished")}));
  EXPECT_EQ(page(id)["total"], 45);
  EXPECT_EQ(folder_state(id, "INBOX").backfill_uid, 0);
  // The comparison is strict, so the short pause above is needed for the clock to have moved on.
  EXPECT_GT(account(id)["lastSyncAt"].get<std::int64_t>(), first_sync);
}

// More new mail than one run takes, in a folder whose history is complete: what the budget
// left is taken by the following runs, however far below the newest it lies.
TEST_F(Sync, NewMailBeyondTheBudgetIsTakenByTheNextRuns) {
  const std::string id = create();
  // Counts the runs up to the first one that leaves the total unchanged, without counting that
  // one. The first run is always counted, as no total equals -1. Going from 50 to 140 messages
  // gives totals 90, 130, 140, 140 and so the result 3. The cap of 10 ends the loop if the total
  // never settles, and then fails the callers' bounds.
  auto runs_until_nothing_new = [&] {
    int runs = 0;
    for (std::int64_t before = -1; runs < 10; ++runs) {
      EXPECT_EQ(ok(cmd::sync, {{"accountId", id}}), Json(nullptr));
      const std::int64_t now = page(id)["total"];
      if (now == before) break;
      before = now;
    }
    return runs;
  };
  // A set shows which messages are present but hides duplicates, so the total is checked beside it
  // after the larger batch.
  auto subjects = [&] {
    std::set<std::string> out;
    // Held in a variable because the loop walks a reference into it; looping over
    // page(id)["messages"] directly could leave that reference to a destroyed temporary.
    const Json listed = page(id);
    for (const auto& m : listed["messages"]) out.insert(m["subject"]);
    return out;
  };
  auto expected = [](int to) {
    std::set<std::string> out;
    for (int k = 1; k <= to; ++k) out.insert("message " + std::to_string(k));
    return out;
  };

  // Five messages fit in one run; the further run made by the helper is what brings backfill_uid
  // to 0, the starting point this test needs.
  fill("INBOX", 1, 5);
  runs_until_nothing_new();
  ASSERT_EQ(folder_state(id, "INBOX").backfill_uid, 0);

  fill("INBOX", 6, 50);  // 45 new
  EXPECT_EQ(ok(cmd::sync, {{"accountId", id}}), Json(nullptr));
  // 5 old and 40 new. Messages 6 to 10 are still missing, in a gap between the newest ones and a
  // history already marked complete, where neither the highest UID nor the walk-back would lead a
  // run.
  EXPECT_EQ(page(id)["total"], 45);  // the 40 newest
  EXPECT_LE(runs_until_nothing_new(), 2);
  EXPECT_EQ(subjects(), expected(50));
  EXPECT_EQ(folder_state(id, "INBOX").backfill_uid, 0);

  // 90 messages take three runs, of 40, 40 and 10. The bound allows one more.
  fill("INBOX", 51, 140);  // 90 more
  EXPECT_LE(runs_until_nothing_new(), 4);
  EXPECT_EQ(page(id)["total"], 140);
  EXPECT_EQ(subjects(), expected(140));
  EXPECT_EQ(folder_state(id, "INBOX").highest_uid, 140);

  // A cache that lost messages this way before (its state says complete) gets them back.
  exec("DELETE FROM messages WHERE subject IN ('message 7', 'message 60')");
  // One run is enough for two messages, though both lie far below the highest UID, 140, and the
  // state has no walk-back left to do.
  EXPECT_EQ(ok(cmd::sync, {{"accountId", id}}), Json(nullptr));
  EXPECT_EQ(subjects(), expected(140));
}

// Each new folder numbers its messages from 1, so UIDs 1 and 2 exist twice. The folder name in the
// key keeps the rows apart; with the UID alone, two of the four would overwrite the others.
TEST_F(Sync, SameUidInTwoFoldersKeepsTwoMessages) {
  Json args = commit_args();
  args["folderIds"] = Json::array({"INBOX", "Archive"});
  fill("INBOX", 1, 2);
  fill("Archive", 1, 2);
  const std::string id = create(args);
  EXPECT_EQ(ok(cmd::sync, {{"accountId", id}}), Json(nullptr));
  EXPECT_EQ(page(id)["total"], 4);
  EXPECT_EQ(ok(cmd::list_messages, {{"accountId", id}, {"folder", "Archive"}})["total"], 2);
}

TEST_F(Sync, StartDateLimitsWhatIsStored) {
  Json args = commit_args();
  args["syncSince"] = "2024-06-01";
  const std::string id = create(args);
  // The last argument is the receive date in Unix seconds: 1 January 2023 here, before the start
  // date, and 10 June 2024 for the next message, after it.
  server->add_message(user, "INBOX", testsupport::test_message("old@x", "a@x.pt", "old"), 1672531200);
  server->add_message(user, "INBOX", testsupport::test_message("new@x", "a@x.pt", "new"), 1718000000);
  EXPECT_EQ(ok(cmd::sync, {{"accountId", id}}), Json(nullptr));
  const Json stored = page(id);
  ASSERT_EQ(stored["total"], 1);
  EXPECT_EQ(stored["messages"][0]["subject"], "new");
}

TEST_F(Sync, SecondRunOfOneMailboxIsRefusedWithoutEvents) {
  const std::string id = create();
  // Taking the gate by hand stands for a run in progress, so the refusal does not depend on
  // timing. It must be given back with finish, or every later run of this mailbox would be
  // refused.
  ASSERT_TRUE(state().run_gate().try_start(id));  // a run in progress
  EXPECT_EQ(fails(cmd::sync, {{"accountId", id}}), "sync already running");
  EXPECT_TRUE(sync_events().empty());
  state().run_gate().finish(id);

  // Two calls at once: exactly one is refused, and the other runs to its end.
  fill("INBOX", 1, 3);
  std::optional<runtime::Reply> a, b;
  // Each call writes its own reply, and a is read only after the join, so the two threads share no
  // variable without order.
  std::thread other([&] { a = call(cmd::sync, {{"accountId", id}}); });
  b = call(cmd::sync, {{"accountId", id}});
  other.join();
  // If one call ends before the other begins, neither is refused, so the checks hold for both
  // outcomes: each call either succeeds or fails with this very error, and at least one succeeds.
  const int refused = int(!*a && a->error() == "sync already running") + int(!*b && b->error() == "sync already running");
  const int succeeded = int(a->has_value()) + int(b->has_value());
  EXPECT_EQ(refused + succeeded, 2);
  EXPECT_GE(succeeded, 1);
  // A successful run sends started and finished, and a refused one sends nothing: 2 events with
  // one success, 4 with two.
  EXPECT_EQ(sync_events().size(), std::size_t(2 * succeeded));
  EXPECT_EQ(page(id)["total"], 3);
  // The gate is open again.
  EXPECT_EQ(ok(cmd::sync, {{"accountId", id}}), Json(nullptr));
}

TEST_F(Sync, FailuresBeforeTheProviderLeaveTheStatus) {
  // The started event goes out before the mailbox is looked up, so even an unknown id gets one. A
  // failure at this stage is told by the reply alone, with no error event after it.
  EXPECT_EQ(fails(cmd::sync, {{"accountId", "no-such-mailbox"}}), "mailbox not found");
  EXPECT_EQ(sync_events(), (std::vector<Json>{event("no-such-mailbox", "started")}));

  const std::string id = create();
  // Only the secret goes; the account row stays, so its status can still be read. The server was
  // never asked, which is why the status remains ok and no sync time is set.
  ASSERT_TRUE(email::secrets::remove(id));
  events().clear();
  EXPECT_EQ(fails(cmd::sync, {{"accountId", id}}), "mailbox secret is missing");
  EXPECT_EQ(sync_events(), (std::vector<Json>{event(id, "started")}));
  EXPECT_EQ(account(id)["status"], "ok");
  EXPECT_EQ(account(id)["lastSyncAt"], Json(nullptr));
}

TEST_F(Sync, RefusedLoginMarksNeedsReauthUntilASuccessfulRun) {
  Json args = commit_args();
  args["password"] = "wrong";
  const std::string id = create(args);
  const std::string error = fails(cmd::sync, {{"accountId", id}});
  EXPECT_TRUE(error.starts_with("IMAP login failed: ")) << error;
  // The error event carries the same text as the reply. Unlike a missing secret, a login refused
  // by the server also changes the account's status.
  EXPECT_EQ(sync_events(), (std::vector<Json>{event(id, "started"), event(id, "error", error)}));
  EXPECT_EQ(account(id)["status"], "needs_reauth");
  EXPECT_EQ(account(id)["lastSyncAt"], Json(nullptr));

  // Committing with the existing id replaces the password of the same mailbox instead of adding a
  // second one.
  EXPECT_TRUE(call(cmd::commit_mailbox, commit_args(id)));
  events().clear();
  EXPECT_EQ(ok(cmd::sync, {{"accountId", id}}), Json(nullptr));
  EXPECT_EQ(account(id)["status"], "ok");
  EXPECT_TRUE(account(id)["lastSyncAt"].is_number_integer());
}

TEST_F(Sync, UnreadableMessageIsKeptByItsSourceAndBlocksNothing) {
  const std::string id = create();
  fill("INBOX", 1, 2);
  server->add_message(user, "INBOX", "");  // an empty message cannot be read
  // The empty message took UID 3, so this one is numbered 4 to keep subjects and UIDs in step.
  fill("INBOX", 4, 4);

  EXPECT_EQ(ok(cmd::sync, {{"accountId", id}}), Json(nullptr));
  const std::string key = "INBOX:" + std::to_string(*folder_state(id, "INBOX").uid_validity) + ":3";
  const auto sent = sync_events();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], event(id, "started"));
  EXPECT_EQ(sent[1]["kind"], "warning");
  EXPECT_EQ(sent[1]["folder"], "INBOX");
  EXPECT_EQ(sent[1]["providerMessageId"], key);
  EXPECT_NE(sent[1]["message"].get<std::string>().find("message 3 of folder INBOX"), std::string::npos);
  EXPECT_EQ(sent[2], event(id, "finished"));
  // The unreadable message counts as stored: it has a row with a placeholder sender and empty
  // text, so it can be listed and opened like the others.
  EXPECT_EQ(page(id)["total"], 4);
  const Json kept = ok(cmd::get_message, {{"accountId", id}, {"providerMessageId", key}});
  EXPECT_EQ(kept["sender"], "unknown@local");
  EXPECT_EQ(kept["bodyText"], "");
  EXPECT_EQ(kept["rawBase64"], "");
  // The highest UID moves past the unreadable message, and the one after it was stored in the same
  // run.
  EXPECT_EQ(folder_state(id, "INBOX").highest_uid, 4);
  EXPECT_EQ(account(id)["status"], "ok");
}

// An HTML body nested past the HTML parser's bound keeps its text without the tags, and the
// run says so.
TEST_F(Sync, HtmlBodyNestedTooDeeplyKeepsItsTextWithAWarning) {
  const std::string id = create();
  std::string deep = "From: a@b.pt\r\nSubject: deep\r\nContent-Type: text/html\r\n\r\n";
  // The tags are never closed, so the text added after them sits 2000 levels deep.
  for (int i = 0; i < 2000; ++i) deep += "<div>";
  server->add_message(user, "INBOX", deep + "Caro colega");

  EXPECT_EQ(ok(cmd::sync, {{"accountId", id}}), Json(nullptr));
  const std::string key = "INBOX:" + std::to_string(*folder_state(id, "INBOX").uid_validity) + ":1";
  const auto sent = sync_events();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1]["kind"], "warning");
  EXPECT_EQ(sent[1]["providerMessageId"], key);
  EXPECT_EQ(sent[1]["message"],
            "message 1 of folder INBOX: its HTML body is nested too deeply; its text was kept without markup");
  EXPECT_EQ(sent[2], event(id, "finished"));
  const Json kept = ok(cmd::get_message, {{"accountId", id}, {"providerMessageId", key}});
  EXPECT_EQ(kept["bodyText"], "Caro colega");
}

TEST_F(Sync, RecreatedFolderListsEachMessageOnce) {
  Json args = commit_args();
  args["folderIds"] = Json::array({"Archive"});
  const std::string id = create(args);
  fill("Archive", 1, 4);
  EXPECT_EQ(ok(cmd::sync, {{"accountId", id}}), Json(nullptr));
  const auto first = *folder_state(id, "Archive").uid_validity;

  // Deleted and made again (a migration does the same): new UIDVALIDITY; one message is gone.
  server->remove_folder(user, "Archive");
  // The new folder gives out UIDs 1 to 3 again. Only the UIDVALIDITY in the key tells these
  // messages from the four old ones, whose rows must leave the list.
  fill("Archive", 1, 3);
  EXPECT_EQ(ok(cmd::sync, {{"accountId", id}}), Json(nullptr));
  const auto second = *folder_state(id, "Archive").uid_validity;
  // With an equal UIDVALIDITY the old and new keys would be the same and the checks below would
  // prove nothing, so the test stops here.
  ASSERT_NE(second, first);
  const Json listed = page(id);
  EXPECT_EQ(listed["total"], 3);
  std::vector<std::string> keys;
  for (const auto& m : listed["messages"]) keys.push_back(m["providerMessageId"]);
  // The listing promises no order by key here. Sorting as text is enough while the UIDs have one
  // digit.
  std::ranges::sort(keys);
  const std::string prefix = "Archive:" + std::to_string(second) + ":";
  EXPECT_EQ(keys, (std::vector<std::string>{prefix + "1", prefix + "2", prefix + "3"}));
}

TEST_F(Sync, ExpungedMessageLeavesTheList) {
  const std::string id = create();
  fill("INBOX", 1, 2);
  const std::string third = server->add_message(user, "INBOX", testsupport::test_message("3@x", "a@x.pt", "three"));
  fill("INBOX", 4, 4);
  EXPECT_EQ(ok(cmd::sync, {{"accountId", id}}), Json(nullptr));
  ASSERT_EQ(page(id)["total"], 4);

  server->remove_message(user, "INBOX", third);
  EXPECT_EQ(ok(cmd::sync, {{"accountId", id}}), Json(nullptr));
  const Json listed = page(id);
  ASSERT_EQ(listed["total"], 3);
  for (const auto& m : listed["messages"]) EXPECT_NE(m["subject"], "three");
  EXPECT_EQ(ok(cmd::list_local_folders, {{"accountId", id}}), Json::array({"INBOX"}));

  // Kept for a moved copy to be matched to it for a while, then deleted by a run.
  const std::string key = "INBOX:" + std::to_string(*folder_state(id, "INBOX").uid_validity) + ":3";
  // A vanished message leaves the listing at once, but its row can still be read by key.
  EXPECT_NE(ok(cmd::get_message, {{"accountId", id}, {"providerMessageId", key}}), Json(nullptr));
  // Moves the time of vanishing back to one minute short of the limit, so the next run must still
  // keep the row. The minute also leaves room for the time the test itself takes.
  exec("UPDATE messages SET vanished_at = vanished_at - " +
       std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(email::sync::kVanishedKept).count() - 60'000) +
       " WHERE vanished = 1");
  EXPECT_EQ(ok(cmd::sync, {{"accountId", id}}), Json(nullptr));
  EXPECT_NE(ok(cmd::get_message, {{"accountId", id}, {"providerMessageId", key}}), Json(nullptr));
  // Two more minutes put the row one minute past the limit, and the next run deletes it.
  exec("UPDATE messages SET vanished_at = vanished_at - 120000 WHERE vanished = 1");
  EXPECT_EQ(ok(cmd::sync, {{"accountId", id}}), Json(nullptr));
  EXPECT_EQ(ok(cmd::get_message, {{"accountId", id}, {"providerMessageId", key}}), Json(nullptr));
  EXPECT_EQ(page(id)["total"], 3);
}

TEST_F(Sync, WithAStartDateOnlyMessagesWellInsideItAreJudgedGone) {
  Json args = commit_args();
  args["syncSince"] = "2024-06-01";
  const std::string id = create(args);
  auto dated = [](const std::string& mid, const std::string& date) {
    return "From: a@x.pt\r\nMessage-ID: <" + mid + ">\r\nSubject: " + mid + "\r\nDate: " + date +
           "\r\n\r\nbody\r\n";
  };
  const std::string inside = server->add_message(user, "INBOX", dated("inside@x", "Mon, 10 Jun 2024 10:00:00 +0000"),
                                                 1718013600);
  // Received on 1 June at 12:00 UTC, so the search from that day finds it, while its Date header,
  // 01:00 at +0300, is 31 May 22:00 UTC. The other message has both dates on 10 June, well inside
  // the range.
  const std::string edge = server->add_message(user, "INBOX", dated("edge@x", "Sat, 1 Jun 2024 01:00:00 +0300"),
                                               1717243200);
  EXPECT_EQ(ok(cmd::sync, {{"accountId", id}}), Json(nullptr));
  ASSERT_EQ(page(id)["total"], 2);

  // Both leave the server; the one dated on the start date itself could have been left out
  // of the search by its receive date alone, so it is not judged.
  server->remove_message(user, "INBOX", inside);
  server->remove_message(user, "INBOX", edge);
  EXPECT_EQ(ok(cmd::sync, {{"accountId", id}}), Json(nullptr));
  const Json listed = page(id);
  ASSERT_EQ(listed["total"], 1);
  EXPECT_EQ(listed["messages"][0]["subject"], "edge@x");
}

// A message the cache refuses does not hold up the others: they are stored, it is named in a
// warning, the run succeeds, and a later run takes it again.
TEST_F(Sync, MessageThatCannotBeStoredBlocksNothing) {
  const std::string id = create();
  fill("INBOX", 1, 12);
  ok(cmd::list_accounts, Json::object());  // the cache is open
  // The trigger refuses one message by its subject and lets the other eleven in, which makes it a
  // fault of that message and not of the database.
  exec("CREATE TEMP TRIGGER refuse BEFORE INSERT ON messages WHEN NEW.subject = 'message 5' "
       "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");

  EXPECT_EQ(ok(cmd::sync, {{"accountId", id}}), Json(nullptr));
  const std::string key = "INBOX:" + std::to_string(*folder_state(id, "INBOX").uid_validity) + ":5";
  const auto sent = sync_events();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1]["kind"], "warning");
  EXPECT_EQ(sent[1]["folder"], "INBOX");
  EXPECT_EQ(sent[1]["providerMessageId"], key);
  const std::string text = sent[1]["message"];
  EXPECT_NE(text.find("message 5 of folder INBOX could not be stored"), std::string::npos) << text;
  EXPECT_NE(text.find("refused by the test"), std::string::npos) << text;
  EXPECT_EQ(sent[2], event(id, "finished"));
  EXPECT_EQ(page(id)["total"], 11);
  // The highest UID passes the refused message, so the later run has to find it below that mark
  // and not among newer mail.
  EXPECT_EQ(folder_state(id, "INBOX").highest_uid, 12);
  EXPECT_EQ(account(id)["status"], "ok");
  EXPECT_TRUE(account(id)["lastSyncAt"].is_number_integer());

  exec("DROP TRIGGER refuse");
  EXPECT_EQ(ok(cmd::sync, {{"accountId", id}}), Json(nullptr));
  EXPECT_EQ(page(id)["total"], 12);
}

// A full database refuses every message alike: the run stops as a storing failure, keeps
// what it stored, writes no folder state, and the next run fetches the rest.
TEST_F(Sync, FullDatabaseStopsTheRunAndWritesNoFolderState) {
  const std::string id = create();
  fill("INBOX", 1, 3);
  EXPECT_EQ(ok(cmd::sync, {{"accountId", id}}), Json(nullptr));
  // Taken before the failing run, to show later that the run left every field as it was.
  const cache::FolderState before = folder_state(id, "INBOX");
  // Room for no more pages than the file has now: the next message that needs one fails.
  for (int k = 4; k <= 40; ++k)
    server->add_message(user, "INBOX",
                        testsupport::test_message(std::to_string(k) + "@x", "ana@example.pt", std::string(3000, 'x')));
  exec("PRAGMA max_page_count = 1");  // leaves the limit at the file's current size
  events().clear();

  const std::string error = fails(cmd::sync, {{"accountId", id}});
  EXPECT_NE(error.find("full"), std::string::npos) << error;
  EXPECT_EQ(sync_events(), (std::vector<Json>{event(id, "started"), event(id, "error", error)}));
  // The exact number is open: some messages may still fit in pages the file already has before one
  // needs a new page.
  EXPECT_LT(page(id)["total"].get<int>(), 40);
  // An advanced state would claim messages that were never stored.
  EXPECT_EQ(folder_state(id, "INBOX"), before);
  // A storing failure says nothing about the login or the server, so the account keeps its status.
  EXPECT_EQ(account(id)["status"], "ok");

  exec("PRAGMA max_page_count = 1073741823");
  // At most 37 messages are missing, fewer than the 40 of one run, so a single run completes the
  // folder.
  EXPECT_EQ(ok(cmd::sync, {{"accountId", id}}), Json(nullptr));
  EXPECT_EQ(page(id)["total"], 40);
}

// email_disconnect does not wait for a run of the mailbox; the run must not bring the
// mailbox's mail back into the cache after it is gone.
TEST_F(Sync, MailboxDisconnectedWhileItSynchronisesKeepsNoRow) {
  // The mailbox reaches the server through this proxy, which can hold a run midway for as long as
  // the test needs.
  testsupport::StallProxy proxy(server->port());
  Json args = commit_args();
  args["host"] = proxy.host();
  const std::string id = create(args);
  fill("INBOX", 1, 3);

  proxy.stall_after(0);
  std::optional<runtime::Reply> reply;
  std::thread run([&] { reply = call(cmd::sync, {{"accountId", id}}); });
  // Waits until the run is really held, so the disconnect falls inside it and not before its start
  // or after its end.
  const bool waiting = proxy.wait_until_holding(std::chrono::seconds(10));
  EXPECT_TRUE(waiting);
  if (waiting) ok(cmd::disconnect, {{"accountId", id}});
  // Must come whether or not the wait succeeded: a run still held would keep the join from
  // returning.
  proxy.pass();
  run.join();
  // Asserted only after the join, because a fatal failure leaves the test at once and destroying a
  // thread not yet joined ends the whole process.
  ASSERT_TRUE(waiting);

  ASSERT_TRUE(reply.has_value());
  ASSERT_FALSE(reply->has_value());
  EXPECT_EQ(reply->error(), email::sync::kMailboxRemoved);
  EXPECT_EQ(sync_events().back(), event(id, "error", std::string(email::sync::kMailboxRemoved)));
  // Every table is checked, as a row written late in any of them would outlive the mailbox.
  for (const char* table : {"accounts", "account_folders", "folders", "messages", "attachments", "classifications",
                            "ingested", "suggestions", "classified"})
    EXPECT_EQ(count_rows(table, id), 0) << table;
  EXPECT_EQ(email::secrets::load(id).value_or(std::nullopt), std::nullopt);
}

// The storing step on its own.
class Store : public synctest::MailboxTest {
 protected:
  // The span only views the bytes of raw, so raw must live through the call. The result is used
  // without a check, so callers pass only messages that parse.
  static email::parse::ParsedMessage parsed(const std::string& raw) {
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size());
    return *email::parse::parse_message(bytes);
  }
  // Calls the storing step directly, with no server, run or events. Both the parsed form and the
  // raw source are handed over. The status is returned and not checked here, as some tests expect
  // a failure.
  cache::Status store(const std::string& key, const std::string& raw) {
    return state().with_db(app(), [&](cache::Connection& db) {
      auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size());
      return email::sync::store_parsed(db, "m", key, "Inbox", parsed(raw), bytes);
    });
  }
  Json attachments(const std::string& key) {
    return ok(cmd::list_attachments, {{"accountId", "m"}, {"providerMessageId", key}});
  }
  // Builds a message with a text part and one PDF part per name. Attachments are numbered from 0
  // in the order of the names; the text part is not counted. Names stand unquoted in the header,
  // so they must be plain words without spaces.
  static std::string with_attachments(const std::string& id, std::vector<std::string> names) {
    std::string raw = "From: a@x.pt\r\nMessage-ID: <" + id +
                      ">\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
                      "--b\r\nContent-Type: text/plain\r\n\r\nbody\r\n";
    for (const auto& n : names)
      raw += "--b\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; filename=" + n +
             "\r\n\r\n" + n + "-content\r\n";
    return raw + "--b--\r\n";
  }
};

TEST_F(Store, SecondStoreLeavesOneRowWithItsOwnAttachments) {
  ASSERT_TRUE(store("k1", with_attachments("1@x", {"a.pdf", "b.pdf", "c.pdf"})));
  ASSERT_TRUE(store("k1", with_attachments("1@x", {"d.pdf"})));
  EXPECT_EQ(ok(cmd::list_messages, {{"accountId", "m"}})["total"], 1);
  const Json list = attachments("k1");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["ordinal"], 0);
  EXPECT_EQ(list[0]["filename"], "d.pdf");
}

TEST_F(Store, VanishedMessageSeenAgainIsRekeyed) {
  ASSERT_TRUE(store("old", with_attachments("same@x", {"x.pdf"})));
  ASSERT_TRUE(state().with_db(app(), [](cache::Connection& db) { return cache::mark_vanished(db, "m", "old"); }));
  // Same Message-ID under another key, as when a message is moved. The vanished row takes the new
  // key instead of a second row being added, so the old key finds nothing afterwards.
  ASSERT_TRUE(store("new", with_attachments("same@x", {"a.pdf"})));
  const Json listed = ok(cmd::list_messages, {{"accountId", "m"}});
  ASSERT_EQ(listed["total"], 1);
  EXPECT_EQ(listed["messages"][0]["providerMessageId"], "new");
  EXPECT_EQ(ok(cmd::get_message, {{"accountId", "m"}, {"providerMessageId", "old"}}), Json(nullptr));
  EXPECT_EQ(attachments("new").size(), 1u);
  EXPECT_TRUE(attachments("old").empty());

  // Without a Message-ID there is nothing to match: a vanished row stays, a new row comes.
  const std::string bare = "From: a@x.pt\r\nSubject: s\r\n\r\nbody\r\n";
  ASSERT_TRUE(store("b1", bare));
  ASSERT_TRUE(state().with_db(app(), [](cache::Connection& db) { return cache::mark_vanished(db, "m", "b1"); }));
  ASSERT_TRUE(store("b2", bare));
  EXPECT_NE(ok(cmd::get_message, {{"accountId", "m"}, {"providerMessageId", "b1"}}), Json(nullptr));
  // The two listed are new and b2; b1 still has its row but is vanished and so not counted.
  EXPECT_EQ(ok(cmd::list_messages, {{"accountId", "m"}})["total"], 2);
}

TEST_F(Store, AMessageIsStoredWithAllItsAttachmentsOrNotAtAll) {
  ASSERT_TRUE(store("k1", with_attachments("1@x", {"a.pdf", "b.pdf"})));
  ok(cmd::list_accounts, Json::object());
  // The disk fills up at the second attachment of the next message.
  ASSERT_TRUE(state().with_db(app(), [](cache::Connection& db) -> cache::Status {
    // Firing on ordinal 1 lets the message row and its first attachment in before the failure, so
    // there is something to undo.
    if (sqlite3_exec(db.handle(),
                     "CREATE TEMP TRIGGER full BEFORE INSERT ON attachments WHEN NEW.ordinal = 1 "
                     "BEGIN SELECT RAISE(ABORT, 'disk is full'); END",
                     nullptr, nullptr, nullptr) != SQLITE_OK)
      return std::unexpected(std::string(sqlite3_errmsg(db.handle())));
    return {};
  }));

  const auto failed = store("k2", with_attachments("2@x", {"c.pdf", "d.pdf"}));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("disk is full"), std::string::npos) << failed.error();
  // Neither the row nor c.pdf, which had already been inserted, may remain.
  EXPECT_EQ(ok(cmd::get_message, {{"accountId", "m"}, {"providerMessageId", "k2"}}), Json(nullptr));
  EXPECT_TRUE(attachments("k2").empty());

  // Stored again, a message that fails between deleting and inserting its attachments keeps
  // the ones it had, and its row as it was.
  EXPECT_FALSE(store("k1", with_attachments("1@x", {"e.pdf", "f.pdf"})));
  // By the time of the failure a.pdf and b.pdf had been deleted and e.pdf inserted; undoing the
  // whole store brings the first two back.
  const Json kept = attachments("k1");
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0]["filename"], "a.pdf");
  EXPECT_EQ(kept[1]["filename"], "b.pdf");
  EXPECT_EQ(ok(cmd::list_messages, {{"accountId", "m"}})["total"], 1);

  // A later store on the same connection works: nothing of the failure is left open.
  ASSERT_TRUE(store("k3", with_attachments("3@x", {"g.pdf"})));
  // k3 went in although the trigger is still there, as its only attachment has ordinal 0.
  EXPECT_EQ(ok(cmd::list_messages, {{"accountId", "m"}})["total"], 2);
  // SQLite reports autocommit as nonzero only when no transaction is open; one left over by the
  // failed stores would make it 0.
  EXPECT_TRUE(sqlite3_get_autocommit(state().with_db(app(), [](cache::Connection& db) -> cache::Result<sqlite3*> {
    return db.handle();
  }).value()));
}

TEST(EmailSyncEvent, AllFiveKeysInOrder) {
  // An empty optional is written as null and its key is kept, so readers can count on all five
  // keys. The dumped text is compared because it also fixes their order.
  const email::sync::EmailSyncEvent e{"m", "error", std::nullopt, std::string("7"), std::string("boom")};
  EXPECT_EQ(Json(e).dump(), R"({"accountId":"m","kind":"error","folder":null,"providerMessageId":"7","message":"boom"})");
  // A colon in the folder name is not escaped, so the UIDVALIDITY and the UID are the last two
  // parts of a key, counted from the end.
  EXPECT_EQ(email::sync::imap_message_key("Lists:Work", 12, "7"), "Lists:Work:12:7");
}

}  // namespace

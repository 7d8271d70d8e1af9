// The Microsoft 365 roads of the setup, status and sync commands, against a small fake Graph
// on loopback (the keychain is real; no sign-in is needed: the pending entry is made here).
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "email/mailboxes.hpp"
#include "email/sync.hpp"
#include "graph_fixture.hpp"

namespace {

namespace cmd = email::commands;
using synctest::Json;

using synctest::GraphMailbox;
using synctest::one_folder;

// Commits with ok() instead of create(), so the id is not noted for clean-up and the test removes
// the secret itself.
TEST_F(GraphMailbox, CommitWithASignInThenEditWithoutOne) {
  const auto secret = park("p1", "ana@firm.pt");
  Json args = graph_commit(std::nullopt, std::string("p1"));
  args["syncSince"] = "2024-02-01";
  const Json status = ok(cmd::commit_mailbox, args);
  ASSERT_TRUE(status.is_object());
  const std::string id = status["id"];
  EXPECT_EQ(status["provider"], "graph");
  EXPECT_EQ(status["address"], "ana@firm.pt");  // the sign-in's, not the form's
  EXPECT_EQ(email::secrets::load(id).value(), email::EmailSecret(secret));
  // The host and username sent along with the form are dropped for a graph mailbox and read back
  // empty.
  EXPECT_EQ(ok(cmd::mailbox_settings, {{"accountId", id}}).dump(),
            Json({{"address", "ana@firm.pt"}, {"provider", "graph"}, {"host", ""}, {"username", ""},
                  {"syncSince", "2024-02-01"}, {"folderIds", Json::array({"folder-1"})}})
                .dump());
  // The IMAP road of a later edit refuses a blank password against this secret.
  Json imap_edit = commit_args(id);
  imap_edit["password"] = "";
  EXPECT_EQ(fails(cmd::commit_mailbox, imap_edit), "mailbox is not an IMAP account");

  // With no pending entry the stored sign-in and its address stay, while the date and the folders
  // are replaced.
  Json edit = graph_commit(id, std::nullopt);
  edit["syncSince"] = "2024-03-01";
  edit["folderIds"] = Json::array({"folder-2", "folder-3"});
  const Json edited = ok(cmd::commit_mailbox, edit);
  EXPECT_EQ(edited["address"], "ana@firm.pt");
  const Json settings = ok(cmd::mailbox_settings, {{"accountId", id}});
  EXPECT_EQ(settings["syncSince"], "2024-03-01");
  EXPECT_EQ(settings["folderIds"], Json::array({"folder-2", "folder-3"}));
  EXPECT_EQ(email::secrets::load(id).value(), email::EmailSecret(secret));
  (void)email::secrets::remove(id);
}

// The failing profile comes first, so that the later "ok" shows a status that recovered and not
// just the initial one.
TEST_F(GraphMailbox, ConnectionTestNeedsAProfileAddress) {
  const std::string id = create_graph("ana@firm.pt");
  answer([](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"displayName":"Ana"})", "application/json");
  });
  EXPECT_EQ(fails(cmd::test_mailbox, {{"accountId", id}}), "Microsoft profile has no mailbox address");
  EXPECT_EQ(account(id)["status"], "needs_reauth");

  // A profile without "mail" is enough as long as it has userPrincipalName. The parked token is
  // still fresh, so it must arrive unchanged.
  answer([](const httplib::Request& req, httplib::Response& res) {
    EXPECT_EQ(req.get_header_value("Authorization"), "Bearer access-p");
    res.set_content(R"({"userPrincipalName":"ana@firm.pt"})", "application/json");
  });
  EXPECT_EQ(ok(cmd::test_mailbox, {{"accountId", id}}), Json(nullptr));
  EXPECT_EQ(account(id)["status"], "ok");
  EXPECT_EQ(account(id)["lastSyncAt"], Json(nullptr));
}

// Sets no answer, so the run meets the default 500. The failure must be told twice with the same
// text, in the reply and in the "error" event, and must leave the stored tokens as they were.
TEST_F(GraphMailbox, FailingGraphIsAProviderFailureOfTheRun) {
  const std::string id = create_graph("ana@firm.pt");
  const auto before = email::secrets::load(id).value();
  const std::string error = fails(cmd::sync, {{"accountId", id}});
  EXPECT_FALSE(error.empty());
  const auto sent = events().payloads("email-sync");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["kind"], "started");
  EXPECT_EQ(sent[1]["kind"], "error");
  EXPECT_EQ(sent[1]["message"], error);
  EXPECT_EQ(account(id)["status"], "needs_reauth");
  EXPECT_EQ(email::secrets::load(id).value(), before);
  EXPECT_FALSE(call(cmd::list_mailbox_folders, {{"accountId", id}}));
}

TEST_F(GraphMailbox, ExpiredDeltaLinkStartsTheFolderOverInTheSameRun) {
  const std::string id = create_graph("ana@firm.pt");
  email::cache::FolderState stored;
  // The cursor is a full URL, and the port differs between runs, so it is built from origin().
  stored.delta_cursor = origin() + "/v1.0/expired-delta";
  ASSERT_TRUE(state().with_db(app(), [&](email::cache::Connection& db) {
    return email::cache::save_folder_state(db, id, "folder-1", stored);
  }));
  const std::string fresh = origin() + "/v1.0/fresh-delta";
  // The link is captured by value because the server keeps the handler until the fixture is
  // destroyed, after the locals of the test body are gone.
  answer([fresh](const httplib::Request& req, httplib::Response& res) {
    const std::string& t = req.target;
    if (one_folder(t, res)) return;
    if (t == "/v1.0/expired-delta") {
      // 410 Gone is how Graph says that a delta link can no longer be continued.
      res.status = 410;
    } else if (t == "/v1.0/me/mailFolders/folder-1/messages/delta?$select=id,receivedDateTime") {
      // A deltaLink ends the listing, so this single page is the whole folder and its link becomes
      // the new cursor.
      res.set_content(Json{{"value", Json::array({{{"id", "m1"}}})}, {"@odata.deltaLink", fresh}}.dump(),
                      "application/json");
    } else if (t == "/v1.0/me/messages/m1/$value") {
      res.set_content("From: rui@firm.pt\r\nMessage-ID: <m1@firm.pt>\r\nSubject: again\r\n\r\nbody\r\n",
                      "message/rfc822");
    } else {
      res.status = 404;
    }
  });

  EXPECT_EQ(ok(cmd::sync, {{"accountId", id}}), Json(nullptr));
  EXPECT_EQ(account(id)["status"], "ok");
  const Json listed = ok(cmd::list_messages, {{"accountId", id}});
  ASSERT_EQ(listed["total"], 1);
  EXPECT_EQ(listed["messages"][0]["subject"], "again");
  auto after = state().with_db(app(), [&](email::cache::Connection& db) {
    return email::cache::folder_state(db, id, "folder-1");
  });
  ASSERT_TRUE(after);
  EXPECT_EQ(after->delta_cursor, fresh);
  // Proves that the stored link was tried first; a run that ignored it would pass the checks above
  // as well.
  const auto seen = targets();
  EXPECT_NE(std::ranges::find(seen, "/v1.0/expired-delta"), seen.end());
}

// The fake Graph's answers for folder-1 by request target: delta pages and message sources.
using Pages = std::map<std::string, std::string>;
bool answer_from(const Pages& pages, const httplib::Request& req, httplib::Response& res) {
  if (one_folder(req.target, res)) return true;
  auto page = pages.find(req.target);
  if (page == pages.end()) return false;
  res.set_content(page->second, page->first.ends_with("/$value") ? "message/rfc822" : "application/json");
  return true;
}

std::string delta_page(const Json& items, const std::string& delta_link) {
  return Json{{"value", items}, {"@odata.deltaLink", delta_link}}.dump();
}

// A small message from rui@firm.pt whose Message-ID and subject are `name`.
std::string source(const std::string& name) {
  return "From: rui@firm.pt\r\nMessage-ID: <" + name + "@firm.pt>\r\nSubject: " + name + "\r\n\r\nbody\r\n";
}

constexpr const char* kInitialDelta = "/v1.0/me/mailFolders/folder-1/messages/delta?$select=id,receivedDateTime";

// A delta page of 45 messages, more than a run's budget of 40: the cursor the first run
// stores brings the other 5 with the next run, and only then does the folder take the page's
// delta link.
TEST_F(GraphMailbox, MessagesPastTheBudgetOnAPageComeWithTheNextRun) {
  const std::string id = create_graph("ana@firm.pt");
  const std::string delta = origin() + "/v1.0/delta-after-45";
  Pages pages;
  Json items = Json::array();
  for (int i = 0; i < 45; ++i) {
    const std::string m = "m" + std::to_string(i);
    items.push_back({{"id", m}});
    pages["/v1.0/me/messages/" + m + "/$value"] = source(m);
  }
  pages[kInitialDelta] = delta_page(items, delta);
  pages["/v1.0/delta-after-45"] = delta_page(Json::array(), delta);  // nothing changed since
  answer([pages](const httplib::Request& req, httplib::Response& res) {
    if (!answer_from(pages, req, res)) res.status = 404;
  });
  const auto cursor = [&] {
    auto folder = state().with_db(app(), [&](email::cache::Connection& db) {
      return email::cache::folder_state(db, id, "folder-1");
    });
    return folder ? folder->delta_cursor : std::nullopt;
  };

  EXPECT_EQ(ok(cmd::sync, {{"accountId", id}}), Json(nullptr));
  EXPECT_EQ(ok(cmd::list_messages, {{"accountId", id}})["total"], 40);
  ASSERT_TRUE(cursor());
  EXPECT_NE(*cursor(), delta);
  EXPECT_EQ(ok(cmd::sync, {{"accountId", id}}), Json(nullptr));
  EXPECT_EQ(ok(cmd::list_messages, {{"accountId", id}})["total"], 45);
  EXPECT_EQ(cursor(), delta);
  EXPECT_EQ(account(id)["status"], "ok");
}

// A folder's first page is a snapshot: read again, it is a new pass. One message deleted and
// one new in front keep the page's length and the place of its 40th item; the run after
// examines it again from its start, the new message is stored, and the deleted one, which no
// page lists again, is gone once the pass ends.
TEST_F(GraphMailbox, AFirstPageReadAgainIsANewPass) {
  const std::string id = create_graph("ana@firm.pt");
  const std::string delta = origin() + "/v1.0/delta-after-pass";
  Pages pages;
  std::vector<std::string> listed;
  for (int i = 0; i < 45; ++i) listed.push_back("m" + std::to_string(i));
  const auto serve = [&] {
    Json items = Json::array();
    for (const auto& m : listed) {
      items.push_back({{"id", m}});
      pages["/v1.0/me/messages/" + m + "/$value"] = source(m);
    }
    pages[kInitialDelta] = delta_page(items, delta);
    pages["/v1.0/delta-after-pass"] = delta_page(Json::array(), delta);
    answer([pages](const httplib::Request& req, httplib::Response& res) {
      if (!answer_from(pages, req, res)) res.status = 404;
    });
  };
  serve();
  EXPECT_EQ(ok(cmd::sync, {{"accountId", id}}), Json(nullptr));
  EXPECT_EQ(ok(cmd::list_messages, {{"accountId", id}})["total"], 40);

  listed.erase(listed.begin() + 5);            // m5 deleted
  listed.insert(listed.begin(), "new");        // and a new message in front
  serve();
  for (int run = 0; run < 3; ++run) EXPECT_EQ(ok(cmd::sync, {{"accountId", id}}), Json(nullptr));
  const Json page = ok(cmd::list_messages, {{"accountId", id}, {"limit", 100}});
  EXPECT_EQ(page["total"], 45);
  std::set<std::string> subjects;
  for (const auto& m : page["messages"]) subjects.insert(m["subject"].get<std::string>());
  EXPECT_TRUE(subjects.count("new"));
  EXPECT_FALSE(subjects.count("m5"));
}

// Two copies of one message (same Message-ID and sender); one is deleted, then the other
// changes: it is updated in place, every later run too, and the deleted copy stays vanished.
TEST_F(GraphMailbox, ChangeOfAMessageWhoseTwinWasDeleted) {
  const std::string id = create_graph("ana@firm.pt");
  auto source = [](const std::string& body) {
    return "From: rui@firm.pt\r\nMessage-ID: <twin@firm.pt>\r\nSubject: twin\r\n\r\n" + body + "\r\n";
  };
  auto pages = std::make_shared<Pages>();
  answer([pages](const httplib::Request& req, httplib::Response& res) {
    if (!answer_from(*pages, req, res)) res.status = 404;
  });
  const std::string d = origin() + "/v1.0/delta-";
  *pages = {{kInitialDelta, delta_page(Json::array({{{"id", "A"}}, {{"id", "B"}}}), d + "1")},
            {"/v1.0/me/messages/A/$value", source("first")},
            {"/v1.0/me/messages/B/$value", source("copy")}};
  ASSERT_EQ(ok(cmd::sync, {{"accountId", id}}), Json(nullptr));
  ASSERT_EQ(ok(cmd::list_messages, {{"accountId", id}})["total"], 2);

  (*pages)["/v1.0/delta-1"] = delta_page(Json::array({{{"id", "B"}, {"@removed", {{"reason", "deleted"}}}}}), d + "2");
  ASSERT_EQ(ok(cmd::sync, {{"accountId", id}}), Json(nullptr));
  (*pages)["/v1.0/delta-2"] = delta_page(Json::array({{{"id", "A"}}}), d + "3");
  (*pages)["/v1.0/me/messages/A/$value"] = source("changed");
  EXPECT_EQ(ok(cmd::sync, {{"accountId", id}}), Json(nullptr));
  (*pages)["/v1.0/delta-3"] = delta_page(Json::array({{{"id", "A"}}}), d + "4");
  (*pages)["/v1.0/delta-4"] = delta_page(Json::array(), d + "4");
  EXPECT_EQ(ok(cmd::sync, {{"accountId", id}}), Json(nullptr));
  EXPECT_EQ(ok(cmd::sync, {{"accountId", id}}), Json(nullptr));

  const Json listed = ok(cmd::list_messages, {{"accountId", id}});
  ASSERT_EQ(listed["total"], 1);
  EXPECT_EQ(listed["messages"][0]["providerMessageId"], "A");
  EXPECT_EQ(ok(cmd::get_message, {{"accountId", id}, {"providerMessageId", "A"}})["bodyText"], "changed\r\n");
  EXPECT_EQ(account(id)["status"], "ok");
}

// Mail deleted while the folder's delta link was expired: the new pass, over two runs, does
// not list it, and when the pass ends it leaves the list; until then it stays.
TEST_F(GraphMailbox, MessageGoneWhileTheLinkWasExpiredLeavesWhenTheNewPassEnds) {
  const std::string id = create_graph("ana@firm.pt");
  auto pages = std::make_shared<Pages>();
  answer([pages](const httplib::Request& req, httplib::Response& res) {
    if (req.target == "/v1.0/delta-1") {
      res.status = 410;
      return;
    }
    if (!answer_from(*pages, req, res)) res.status = 404;
  });
  const std::string d = origin() + "/v1.0/";
  *pages = {{kInitialDelta, delta_page(Json::array({{{"id", "m1"}}, {{"id", "m2"}}}), d + "delta-1")}};
  for (const char* m : {"m1", "m2", "m3"}) (*pages)[std::string("/v1.0/me/messages/") + m + "/$value"] = source(m);
  ASSERT_EQ(ok(cmd::sync, {{"accountId", id}}), Json(nullptr));
  ASSERT_EQ(ok(cmd::list_messages, {{"accountId", id}})["total"], 2);

  // m2 was deleted meanwhile; the new pass has two pages, one a run.
  (*pages)[kInitialDelta] =
      Json{{"value", Json::array({{{"id", "m1"}}})}, {"@odata.nextLink", d + "pass-2"}}.dump();
  (*pages)["/v1.0/pass-2"] = delta_page(Json::array({{{"id", "m3"}}}), d + "delta-2");
  (*pages)["/v1.0/delta-2"] = delta_page(Json::array(), d + "delta-2");
  auto subjects = [&] {
    std::vector<std::string> out;
    const Json listed = ok(cmd::list_messages, {{"accountId", id}});
    for (const auto& m : listed["messages"]) out.push_back(m["subject"]);
    std::ranges::sort(out);
    return out;
  };
  EXPECT_EQ(ok(cmd::sync, {{"accountId", id}}), Json(nullptr));
  EXPECT_EQ(subjects(), (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(ok(cmd::sync, {{"accountId", id}}), Json(nullptr));
  EXPECT_EQ(subjects(), (std::vector<std::string>{"m1", "m3"}));
  // Later changes judge nothing more.
  EXPECT_EQ(ok(cmd::sync, {{"accountId", id}}), Json(nullptr));
  EXPECT_EQ(subjects(), (std::vector<std::string>{"m1", "m3"}));
  EXPECT_NE(ok(cmd::get_message, {{"accountId", id}, {"providerMessageId", "m2"}}), Json(nullptr));  // vanished, kept
}

// The task pool of the program's size: a run's download may hold a worker while the test's
// commands go on.
class GraphRun : public GraphMailbox {
 protected:
  GraphRun() : GraphMailbox(0) {}
};

// email_disconnect does not wait for a run: a Graph run that stores each message as it comes
// must store nothing more once the mailbox is gone, and save no secret for it.
TEST_F(GraphRun, MailboxDisconnectedWhileItDownloadsKeepsNothing) {
  const std::string id = create_graph("ana@firm.pt");
  auto asked = std::make_shared<std::promise<void>>();
  auto disconnected = std::make_shared<std::promise<void>>();
  auto go_on = std::make_shared<std::shared_future<void>>(disconnected->get_future().share());
  auto pages = std::make_shared<Pages>();
  *pages = {{kInitialDelta, delta_page(Json::array({{{"id", "m1"}}, {{"id", "m2"}}, {{"id", "m3"}}}),
                                       origin() + "/v1.0/delta-1")}};
  for (const char* m : {"m1", "m2", "m3"}) (*pages)[std::string("/v1.0/me/messages/") + m + "/$value"] = source(m);
  answer([=](const httplib::Request& req, httplib::Response& res) {
    if (req.target == "/v1.0/me/messages/m2/$value") {
      asked->set_value();
      (void)go_on->wait_for(std::chrono::seconds(10));
    }
    if (!answer_from(*pages, req, res)) res.status = 404;
  });

  auto run = testsupport::post_command(cmd::sync, app(), {{"accountId", id}});
  const bool downloading = asked->get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(downloading) << "the run never asked for the second message";
  // m1 is stored by now: it was handed over before m2 was asked for.
  if (downloading) EXPECT_EQ(ok(cmd::list_messages, {{"accountId", id}})["total"], 1);
  if (downloading) ok(cmd::disconnect, {{"accountId", id}});
  disconnected->set_value();
  const auto reply = testsupport::wait_reply(run, std::chrono::seconds(30));
  ASSERT_TRUE(downloading);

  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), email::sync::kMailboxRemoved);
  const auto sent = events().payloads("email-sync");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back()["kind"], "error");
  EXPECT_EQ(sent.back()["message"], email::sync::kMailboxRemoved);
  for (const char* table : {"accounts", "folders", "messages", "attachments"})
    EXPECT_EQ(count_rows(table, id), 0) << table;
  EXPECT_EQ(email::secrets::load(id).value_or(std::nullopt), std::nullopt);
  EXPECT_EQ(std::ranges::count(targets(), "/v1.0/me/messages/m3/$value"), 0) << "the run went on after the removal";
}

// A run that cannot store every message it downloads keeps what it stored and leaves the
// folder's cursor where it was, so that the next run asks for the same page again.
TEST_F(GraphMailbox, FullDatabaseStopsTheRunAndKeepsTheCursor) {
  const std::string id = create_graph("ana@firm.pt");
  auto source = [](const std::string& name) {
    return "From: rui@firm.pt\r\nMessage-ID: <" + name + "@firm.pt>\r\nSubject: " + name + "\r\n\r\n" +
           std::string(3000, 'x') + "\r\n";
  };
  auto pages = std::make_shared<Pages>();
  answer([pages](const httplib::Request& req, httplib::Response& res) {
    if (!answer_from(*pages, req, res)) res.status = 404;
  });
  const std::string d = origin() + "/v1.0/delta-";
  Json later = Json::array();
  for (int k = 1; k <= 20; ++k) {
    const std::string name = "m" + std::to_string(k);
    (*pages)["/v1.0/me/messages/" + name + "/$value"] = source(name);
    if (k > 1) later.push_back({{"id", name}});
  }
  (*pages)[kInitialDelta] = delta_page(Json::array({{{"id", "m1"}}}), d + "1");
  (*pages)["/v1.0/delta-1"] = delta_page(later, d + "2");
  (*pages)["/v1.0/delta-2"] = delta_page(Json::array(), d + "2");
  ASSERT_EQ(ok(cmd::sync, {{"accountId", id}}), Json(nullptr));
  auto cursor = [&] {
    auto folder = state().with_db(app(), [&](email::cache::Connection& db) {
      return email::cache::folder_state(db, id, "folder-1");
    });
    return folder ? folder->delta_cursor : std::nullopt;
  };
  ASSERT_EQ(cursor(), d + "1");
  auto limit_pages = [&](const char* sql) {
    ASSERT_TRUE(state().with_db(app(), [&](email::cache::Connection& db) -> email::cache::Status {
      if (sqlite3_exec(db.handle(), sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        return std::unexpected(std::string(sqlite3_errmsg(db.handle())));
      return {};
    }));
  };
  limit_pages("PRAGMA max_page_count = 1");  // leaves the limit at the file's current size
  events().clear();

  const std::string error = fails(cmd::sync, {{"accountId", id}});
  EXPECT_NE(error.find("full"), std::string::npos) << error;
  const auto sent = events().payloads("email-sync");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["kind"], "error");
  EXPECT_EQ(sent[1]["message"], error);
  EXPECT_LT(ok(cmd::list_messages, {{"accountId", id}, {"limit", 0}})["total"].get<int>(), 20);
  EXPECT_EQ(cursor(), d + "1");
  EXPECT_EQ(account(id)["status"], "ok");

  limit_pages("PRAGMA max_page_count = 1073741823");
  EXPECT_EQ(ok(cmd::sync, {{"accountId", id}}), Json(nullptr));
  EXPECT_EQ(ok(cmd::list_messages, {{"accountId", id}, {"limit", 0}})["total"], 20);
  EXPECT_EQ(cursor(), d + "2");
}

// With one task worker, a sync run, a folder listing and a connection test that are all told
// to wait by a 429 leave the worker free: a cache query answers before any of them tries
// again, and each then ends as it would have without the 429.
TEST_F(GraphMailbox, ThrottledRequestsWaitWithoutHoldingTheWorker) {
  // Two mailboxes keep the sync run apart from the listing and the test, so the status checked at
  // the end comes from the test alone.
  const std::string synced = create_graph("ana@firm.pt");
  const std::string listed = create_graph("rui@firm.pt");
  constexpr int kThrottled = 3;  // the first try of each command
  // Shared because std::function needs a copyable handler and an atomic cannot be copied; it also
  // outlives the test body along with the handler.
  auto throttled = std::make_shared<std::atomic<int>>(0);
  answer([throttled](const httplib::Request& req, httplib::Response& res) {
    // Counts across all commands: requests 1 to 3 get the 429 and the fourth is the first to pass.
    // Each command waits after its first request, so each is throttled once.
    if (++*throttled <= kThrottled) {
      res.status = 429;
      // These four seconds are the window in which the cache query below has to answer.
      res.set_header("Retry-After", "4");
      return;
    }
    const std::string& t = req.target;
    if (one_folder(t, res)) return;
    if (t == "/v1.0/me/mailFolders/folder-1/messages/delta?$select=id,receivedDateTime") {
      res.set_content(R"({"value":[{"id":"m1"}]})", "application/json");
    } else if (t == "/v1.0/me/messages/m1/$value") {
      res.set_content("From: rui@firm.pt\r\nMessage-ID: <m1@firm.pt>\r\nSubject: late\r\n\r\nbody\r\n",
                      "message/rfc822");
    } else if (t == "/v1.0/me?$select=mail,userPrincipalName") {
      res.set_content(R"({"mail":"rui@firm.pt"})", "application/json");
    } else {
      res.status = 404;
    }
  });

  // post_command does not wait for the reply, so all three commands can be under way on the
  // fixture's single worker.
  auto sync = testsupport::post_command(cmd::sync, app(), {{"accountId", synced}});
  auto folders = testsupport::post_command(cmd::list_mailbox_folders, app(), {{"accountId", listed}});
  auto test = testsupport::post_command(cmd::test_mailbox, app(), {{"accountId", listed}});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (targets().size() < kThrottled && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(targets().size(), std::size_t{kThrottled}) << "the commands did not all start";

  auto listing = testsupport::post_command(cmd::list_accounts, app(), Json::object());
  auto accounts = testsupport::wait_reply(listing, std::chrono::seconds(30));
  ASSERT_TRUE(accounts) << accounts.error();
  EXPECT_EQ(accounts->size(), 2u);
  // Still three means that no retry had begun when the query answered. A worker blocked by the
  // wait would have let at least one retry in first.
  EXPECT_EQ(targets().size(), std::size_t{kThrottled}) << "the cache query waited for a throttled command";

  const auto sync_reply = testsupport::wait_reply(sync, std::chrono::seconds(30));
  ASSERT_TRUE(sync_reply) << sync_reply.error();
  EXPECT_EQ(*sync_reply, Json(nullptr));
  EXPECT_EQ(ok(cmd::list_messages, {{"accountId", synced}})["messages"][0]["subject"], "late");
  const auto folders_reply = testsupport::wait_reply(folders, std::chrono::seconds(30));
  ASSERT_TRUE(folders_reply) << folders_reply.error();
  // Ticked because folder-1 is in the selection that graph_commit saved.
  EXPECT_EQ((*folders_reply)["folders"].dump(),
            Json::array({{{"id", "folder-1"}, {"name", "Inbox"}, {"checked", true}}}).dump());
  const auto test_reply = testsupport::wait_reply(test, std::chrono::seconds(30));
  ASSERT_TRUE(test_reply) << test_reply.error();
  EXPECT_EQ(*test_reply, Json(nullptr));
  EXPECT_EQ(account(listed)["status"], "ok");
  // Each throttled request was tried again once: the 3 throttled ones, then the 4 requests
  // of the run, the 2 of the listing and the 1 of the test.
  const auto seen = targets();
  // The run asks for the folders, the child folders, the delta page and m1; the listing for the
  // first two; the test for the profile. So 3 + 4 + 2 + 1 = 10.
  EXPECT_EQ(seen.size(), 10u);
  EXPECT_EQ(std::ranges::count(seen, "/v1.0/me?$select=mail,userPrincipalName"), 2);
}

}  // namespace

// The mailbox setup and status commands: commit (keychain first, then rows), edit, settings,
// folder lists, probes, disconnect, interval, due test and connection test.
#include "email/mailboxes.hpp"

#include <functional>
#include <limits>
#include <map>
#include <regex>
#include <tuple>
#include <variant>

#include "email/cache.hpp"
#include "private_keyring.hpp"
#include "mailbox_test.hpp"

namespace {

namespace cmd = email::commands;
namespace cache = email::cache;
using synctest::Json;

// The helpers read the keychain and the cache directly or through a second command, so a test
// checks what was stored and not just what a commit replied.
class Setup : public synctest::MailboxTest {
 protected:
  // A failed keychain read is recorded as a test failure before it becomes an empty result. A test
  // that expects no secret therefore cannot pass merely because the read went wrong.
  std::optional<email::EmailSecret> secret(const std::string& id) {
    auto loaded = email::secrets::load(id);
    EXPECT_TRUE(loaded) << loaded.error();
    return loaded ? *loaded : std::nullopt;
  }
  Json settings(const std::string& id) { return ok(cmd::mailbox_settings, {{"accountId", id}}); }
  // Puts a sync cursor for INBOX straight into the cache, so the cursor tests need no real sync.
  // The tests depend only on the entry being there. The caller must assert the returned status.
  cache::Status seed_state(const std::string& id) {
    return state().with_db(app(), [&](cache::Connection& db) {
      return cache::save_folder_state(db, id, "INBOX", cache::FolderState{1, 10, 5, std::nullopt});
    });
  }
  // True only when the lookup succeeds and finds at least one folder path for this mailbox.
  bool has_state(const std::string& id) {
    auto paths = state().with_db(app(), [&](cache::Connection& db) { return cache::folder_paths(db, id); });
    return paths && !paths->empty();
  }
};

TEST_F(Setup, NewImapMailboxStoresSecretRowAndFolders) {
  Json args = commit_args();
  args["address"] = "  " + user + "@example.pt ";
  // Entries are trimmed and blank ones dropped, so three inputs become two folders. The settings
  // reply below lists them as Archive, INBOX, which is not the order given here.
  args["folderIds"] = Json::array({" INBOX ", "   ", "Archive"});
  // Single-digit months and days are accepted but stored padded, here as 2024-01-05. The padding
  // matters because the cursor rule compares dates as text.
  args["syncSince"] = "2024-1-5";
  const Json status = ok(cmd::commit_mailbox, args);
  ASSERT_TRUE(status.is_object());
  const std::string id = status["id"];
  // The new id must be a lower-case version 4 UUID: the third group starts with 4 and the fourth
  // with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))) << id;
  // Comparing the whole reply means an added or missing key fails too. A new mailbox starts at 300
  // seconds with no last sync.
  EXPECT_EQ(status.dump(), Json({{"id", id}, {"provider", "imap"}, {"address", user + "@example.pt"},
                                 {"intervalSecs", 300}, {"lastSyncAt", nullptr}, {"status", "ok"}, {"running", false}})
                               .dump());
  // The login is stored under the user name, not the address, and the host is kept as it was
  // typed.
  EXPECT_EQ(secret(id), email::EmailSecret(email::secrets::Imap{user, password, server->host()}));
  EXPECT_EQ(settings(id).dump(), Json({{"address", user + "@example.pt"}, {"provider", "imap"},
                                       {"host", server->host()}, {"username", user}, {"syncSince", "2024-01-05"},
                                       {"folderIds", Json::array({"Archive", "INBOX"})}})
                                     .dump());
  (void)email::secrets::remove(id);
}

// Each case spoils a set of valid arguments. Cases with several faults fix which check answers
// first, so reordering the checks in the command can break this table.
TEST_F(Setup, CommitChecksComeFirstAndWriteNothing) {
  struct Case {
    std::function<void(Json&)> change;
    std::string error;
  };
  const Case cases[] = {
      {[](Json& a) { a["folderIds"] = Json::array({" ", ""}); }, "choose at least one folder"},
      {[](Json& a) {
         // Folders, provider and date are all bad here, yet the folder error is the one reported,
         // so that check must run before the other two.
         a["folderIds"] = Json::array({" "});
         a["provider"] = "pop3";
         a["syncSince"] = "bad";
       },
       "choose at least one folder"},
      {[](Json& a) { a["syncSince"] = "2024-02-30"; }, "sync date must be YYYY-MM-DD"},
      {[](Json& a) { a["provider"] = "IMAP"; }, "unknown mailbox provider"},
      {[](Json& a) { a["address"] = "  "; }, "address, username, and password are required"},
      {[](Json& a) { a["username"] = " "; }, "address, username, and password are required"},
      {[](Json& a) { a["password"] = ""; }, "password is required"},
      {[](Json& a) {
         // The address is only asked for a domain when the host is blank, so both have to be
         // changed to reach this error.
         a["host"] = " ";
         a["address"] = "nodomain";
       },
       "mailbox address has no domain"},
      {[](Json& a) { a["provider"] = "graph"; }, "microsoft sign-in is missing"},
      {[](Json& a) {
         a["provider"] = "graph";
         a["pendingId"] = "never-made";
       },
       "microsoft sign-in expired"},
      {[](Json& a) { a["accountId"] = "no-such-mailbox"; }, "mailbox not found"},
  };
  for (const auto& c : cases) {
    // Fresh arguments for each case keep one case's damage out of the next.
    Json args = commit_args();
    c.change(args);
    EXPECT_EQ(fails(cmd::commit_mailbox, args), c.error) << args.dump();
  }
  // One check after the loop covers all the cases: a single stray row from any rejected commit
  // would show up here.
  EXPECT_EQ(ok(cmd::list_accounts, Json::object()), Json::array());
  // Missing or mistyped keys are the argument errors, read in order.
  Json args = commit_args();
  args.erase("folderIds");
  EXPECT_EQ(fails(cmd::commit_mailbox, args),
            "invalid args `folderIds` for command `email_commit_mailbox`: command email_commit_mailbox missing "
            "required key folderIds");
}

TEST_F(Setup, FailedCacheStepTakesTheNewSecretAgain) {
  Json args = commit_args();
  // The two names differ only by a space and become equal once trimmed. Duplicates are not merged,
  // so they reach the database as they are.
  args["folderIds"] = Json::array({"INBOX", " INBOX"});  // the second insert breaks the key
  const std::string error = fails(cmd::commit_mailbox, args);
  EXPECT_NE(error.find("UNIQUE"), std::string::npos) << error;
  // The failed commit returns no id, so the id is taken from the row that was left behind. It is
  // needed to look for the secret.
  const Json accounts = ok(cmd::list_accounts, Json::object());
  ASSERT_EQ(accounts.size(), 1u);  // no transactions: the row stays
  EXPECT_EQ(secret(accounts[0]["id"]), std::nullopt);
}

TEST_F(Setup, EditKeepsPasswordWhenBlankAndAppliesTheCursorRule) {
  Json args = commit_args();
  args["syncSince"] = "2024-03-10";
  const std::string id = create(args);

  // Blank password and host: the stored ones stay; the address and folders change.
  Json edit = commit_args(id);
  edit["password"] = "";
  edit["host"] = " ";
  edit["address"] = "new@example.pt";
  edit["syncSince"] = "2024-03-10";
  edit["folderIds"] = Json::array({"Archive"});
  // The state is seeded just before the commit, so what has_state reports afterwards shows whether
  // that commit cleared it.
  ASSERT_TRUE(seed_state(id));
  const Json status = ok(cmd::commit_mailbox, edit);
  EXPECT_EQ(status["address"], "new@example.pt");
  EXPECT_EQ(secret(id), email::EmailSecret(email::secrets::Imap{user, password, server->host()}));
  EXPECT_EQ(settings(id)["folderIds"], Json::array({"Archive"}));
  EXPECT_TRUE(has_state(id));  // same day

  // Each date is compared with the one saved by the previous commit, so the order of these steps
  // matters. This one moves from 2024-03-10 to 2024-04-01.
  edit["syncSince"] = "2024-04-01";  // later: kept
  ok(cmd::commit_mailbox, edit);
  EXPECT_TRUE(has_state(id));
  edit["syncSince"] = "2024-03-01";  // earlier: cleared
  ok(cmd::commit_mailbox, edit);
  EXPECT_FALSE(has_state(id));
  // The last commit emptied the state, so it must be seeded again or the next check would pass
  // without proving anything.
  ASSERT_TRUE(seed_state(id));
  edit["syncSince"] = nullptr;  // removed: cleared
  ok(cmd::commit_mailbox, edit);
  EXPECT_FALSE(has_state(id));
  ASSERT_TRUE(seed_state(id));
  edit["syncSince"] = "2024-01-01";  // set where none was: kept
  ok(cmd::commit_mailbox, edit);
  EXPECT_TRUE(has_state(id));

  // A password given with a blank host derives the host from the address.
  edit["password"] = "other";
  ok(cmd::commit_mailbox, edit);
  EXPECT_EQ(secret(id), email::EmailSecret(email::secrets::Imap{user, "other", "imap.example.pt"}));
}

TEST_F(Setup, CursorRuleTable) {
  using O = std::optional<std::string>;
  // Each row holds the old start, the new start and whether the cursors must go. Having no start
  // counts as earlier than any date, so dropping a date clears them and adding a first one does
  // not.
  const std::tuple<O, O, bool> cases[] = {
      {std::nullopt, std::nullopt, false}, {std::nullopt, "2024-01-01", false}, {"2024-01-01", std::nullopt, true},
      {"2024-01-02", "2024-01-01", true},  {"2024-01-01", "2024-01-01", false}, {"2024-01-01", "2024-01-02", false},
      {"2024-01-01", "2024-01", true},  // the shorter text sorts first
  };
  for (const auto& [old_since, new_since, cleared] : cases)
    EXPECT_EQ(cmd::start_moved_earlier(old_since, new_since), cleared)
        << old_since.value_or("none") << " -> " << new_since.value_or("none");
}

TEST_F(Setup, LoginPartsWithoutTheKeychain) {
  struct Case {
    std::string address, host, username, password;
    // Holds either the expected login parts or the expected error text, and the loop below picks
    // its checks by which one is present.
    std::variant<cmd::ImapLoginParts, std::string> expected;
  };
  // The host and user name are trimmed, but spaces in a password are kept. The domain is the text
  // between the first and second @, so ana@b@c gives imap.b and @@x gives none. The address is not
  // trimmed here: its trailing space ends up in the host, so callers must trim it first.
  const Case cases[] = {
      {"ana@example.pt", "", " ana ", " pw ", cmd::ImapLoginParts{"imap.example.pt", "ana", " pw "}},
      {"ana@example.pt", " mail.example.pt:143 ", "ana", "pw", cmd::ImapLoginParts{"mail.example.pt:143", "ana", "pw"}},
      {"ana@b@c", "", "ana", "pw", cmd::ImapLoginParts{"imap.b", "ana", "pw"}},
      {"ana@example.pt ", "", "ana", "pw", cmd::ImapLoginParts{"imap.example.pt ", "ana", "pw"}},
      {"ana", "", "ana", "pw", std::string("mailbox address has no domain")},
      {"ana@", "", "ana", "pw", std::string("mailbox address has no domain")},
      {"@@x", "", "ana", "pw", std::string("mailbox address has no domain")},
      {"ana@x", "", " ", "pw", std::string("address, username, and password are required")},
      {"ana@x", "", "ana", "", std::string("password is required")},
  };
  for (const auto& c : cases) {
    auto parts = cmd::imap_login_parts(c.address, c.host, c.username, c.password, std::nullopt);
    if (const auto* want = std::get_if<cmd::ImapLoginParts>(&c.expected)) {
      ASSERT_TRUE(parts) << c.address << ": " << parts.error();
      EXPECT_EQ(*parts, *want) << c.address;
    } else {
      ASSERT_FALSE(parts) << c.address;
      EXPECT_EQ(parts.error(), std::get<std::string>(c.expected)) << c.address;
    }
  }
  EXPECT_EQ(cmd::imap_login_parts("a@x", "", "a", "", std::string("")).error(), "password is required");
  // With no password typed, the given id is looked up in the keychain, so the complaint changes
  // from a missing password to a missing secret.
  EXPECT_EQ(cmd::imap_login_parts("a@x", "", "a", "", std::string("no-entry")).error(), "mailbox secret is missing");
}

TEST_F(Setup, ProbeListsChoicesAndStoresNothing) {
  server->add_folder(user, "Junk");
  server->add_folder(user, "Archive");
  Json args{{"address", user + "@example.pt"}, {"host", server->host()}, {"username", user}, {"password", password}};
  const Json folders = ok(cmd::probe_imap, args);
  // Collecting the ticks in a map makes the comparison independent of the order in which the
  // server lists its folders.
  std::map<std::string, bool> ticks;
  for (const auto& f : folders) {
    EXPECT_EQ(f["id"], f["name"]);
    ticks[f["id"]] = f["checked"];
  }
  // Before anything is saved, Junk is offered unticked and the other folders ticked.
  EXPECT_EQ(ticks, (std::map<std::string, bool>{{"Archive", true}, {"INBOX", true}, {"Junk", false}}));
  EXPECT_EQ(ok(cmd::list_accounts, Json::object()), Json::array());

  // On an edit a blank password takes the stored login; the stored user name fills a blank one.
  const std::string id = create();
  args["password"] = "";
  args["username"] = "";
  args["host"] = "";
  args["accountId"] = id;
  EXPECT_EQ(ok(cmd::probe_imap, args), folders);
  // Without an account id there is no stored login to fall back on, so the same blank form now
  // fails.
  args["accountId"] = nullptr;
  EXPECT_EQ(fails(cmd::probe_imap, args), "password is required");
  args["password"] = "wrong";
  args["username"] = user;
  args["host"] = server->host();
  // Only the prefix is compared, because the rest of the message is detail about the particular
  // failure.
  EXPECT_TRUE(fails(cmd::probe_imap, args).starts_with("IMAP login failed: "));
}

TEST_F(Setup, FolderListTicksExactlyTheSavedSelection) {
  server->add_folder(user, "Junk");
  server->add_folder(user, "Archive");
  Json args = commit_args();
  // Junk alone is the reverse of the ticks a probe suggests, so the result can only come from the
  // saved selection.
  args["folderIds"] = Json::array({"Junk"});
  args["syncSince"] = "2024-05-05";
  const std::string id = create(args);
  const Json list = ok(cmd::list_mailbox_folders, {{"accountId", id}});
  EXPECT_EQ(list["address"], user + "@example.pt");
  EXPECT_EQ(list["syncSince"], "2024-05-05");
  std::map<std::string, bool> ticks;
  for (const auto& f : list["folders"]) ticks[f["id"]] = f["checked"];
  EXPECT_EQ(ticks, (std::map<std::string, bool>{{"Archive", false}, {"INBOX", false}, {"Junk", true}}));

  EXPECT_EQ(fails(cmd::list_mailbox_folders, {{"accountId", "no-such-mailbox"}}), "mailbox not found");
  // The row stays while its secret goes, which must give a different error from an unknown
  // mailbox.
  ASSERT_TRUE(email::secrets::remove(id));
  EXPECT_EQ(fails(cmd::list_mailbox_folders, {{"accountId", id}}), "mailbox secret is missing");
  EXPECT_EQ(fails(cmd::mailbox_settings, {{"accountId", id}}), "mailbox secret is missing");
}

TEST_F(Setup, CancelPendingRemovesOnlyThatSignIn) {
  // The pending sign-ins are placed in the shared map directly, so no real Microsoft sign-in is
  // needed.
  ASSERT_TRUE(state().with_pending([](email::EmailState::PendingMap& m) -> std::expected<void, std::string> {
    m.emplace("p1", email::PendingGraph{"a@x.pt", email::secrets::Graph{"r", "a", 1}});
    m.emplace("p2", email::PendingGraph{"b@x.pt", email::secrets::Graph{"r", "a", 1}});
    return {};
  }));
  EXPECT_EQ(ok(cmd::cancel_pending, {{"pendingId", "p1"}}), Json(nullptr));
  EXPECT_EQ(ok(cmd::cancel_pending, {{"pendingId", "unknown"}}), Json(nullptr));
  auto left = state().with_pending([](email::EmailState::PendingMap& m) -> std::expected<std::size_t, std::string> {
    // Packs both counts into one number: 10 means p2 is left and p1 is gone, 11 would mean that p1
    // survived, and 0 that both were removed.
    return m.count("p2") * 10 + m.count("p1");
  });
  EXPECT_EQ(*left, 10u);
  // A committed sign-in is used up, even when the commit then fails.
  Json args = commit_args("no-such-mailbox");
  args["provider"] = "graph";
  args["pendingId"] = "p2";
  // The first attempt takes p2 out of the map before it finds that the mailbox is unknown, so the
  // second attempt no longer finds the sign-in.
  EXPECT_EQ(fails(cmd::commit_mailbox, args), "mailbox not found");
  EXPECT_EQ(fails(cmd::commit_mailbox, args), "microsoft sign-in expired");
}

class Status : public synctest::MailboxTest {};

TEST_F(Status, ListIntervalAndDue) {
  EXPECT_EQ(ok(cmd::list_accounts, Json::object()), Json::array());
  Json a = commit_args();
  a["address"] = "zed@example.pt";
  Json b = commit_args();
  b["address"] = "Bob@example.pt";
  Json c = commit_args();
  c["address"] = "ana@example.pt";
  // The creation order zed, Bob, ana differs from the expected list. Sorting is by character code,
  // so the capital B comes before the small a.
  const std::string za = create(a), bo = create(b), an = create(c);
  std::vector<std::string> order;
  for (const auto& s : ok(cmd::list_accounts, Json::object())) order.push_back(s["address"]);
  EXPECT_EQ(order, (std::vector<std::string>{"Bob@example.pt", "ana@example.pt", "zed@example.pt"}));

  EXPECT_EQ(fails(cmd::set_interval, {{"accountId", za}, {"seconds", 299}}), "interval must be at least 300 seconds");
  EXPECT_EQ(fails(cmd::set_interval, {{"accountId", za}, {"seconds", -5}}), "interval must be at least 300 seconds");
  EXPECT_EQ(ok(cmd::set_interval, {{"accountId", za}, {"seconds", 300}}), Json(nullptr));
  EXPECT_EQ(ok(cmd::set_interval, {{"accountId", bo}, {"seconds", 3600}}), Json(nullptr));
  EXPECT_EQ(account(bo)["intervalSecs"], 3600);
  // Setting the interval of an unknown mailbox changes nothing and is no error, whereas the due
  // test below does report it.
  EXPECT_EQ(ok(cmd::set_interval, {{"accountId", "nobody"}, {"seconds", 900}}), Json(nullptr));

  EXPECT_EQ(ok(cmd::sync_due, {{"accountId", an}}), Json(true));  // never synchronised
  EXPECT_EQ(fails(cmd::sync_due, {{"accountId", "nobody"}}), "mailbox not found");
  EXPECT_EQ(ok(cmd::sync, {{"accountId", an}}), Json(nullptr));
  // The sync has just finished, so far less than the interval has passed.
  EXPECT_EQ(ok(cmd::sync_due, {{"accountId", an}}), Json(false));
}

TEST(SyncDue, Table) {
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  const std::int64_t min = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::optional<std::int64_t> last;
    std::int64_t interval, now;
    bool due;
  };
  // Times are in milliseconds and intervals in seconds: 1,000,000 plus 300 * 1000 gives 1,300,000
  // as the first due moment. In the row with the largest interval, the product is capped at max
  // while the elapsed time is max - 1, so it is just not due.
  const Case cases[] = {
      {std::nullopt, 300, 0, true},
      {1'000'000, 300, 1'300'000, true},   // exactly the interval
      {1'000'000, 300, 1'299'999, false},  // one millisecond earlier
      {1'000'000, 300, 999'000, false},    // the clock went back
      {min, 300, max, true},               // saturating, not overflowing
      {max, 300, min, false},
      {1, max, max, false},
      {0, min, 0, true},
  };
  for (const auto& c : cases) {
    // The status is needs_reauth in every row, and some rows are still due, so the due test does
    // not hold such a mailbox back.
    email::cache::AccountRow row{"m", "imap", "a@x", c.interval, c.last, "needs_reauth", std::nullopt};
    EXPECT_EQ(cmd::sync_due_at(row, c.now), c.due) << c.last.value_or(-1) << " " << c.interval << " " << c.now;
  }
  // The bound is a moment in late 2023 in Unix milliseconds. A clock that returned seconds would
  // be about a thousand times too small and fail.
  EXPECT_GT(cmd::now_millis(), 1'700'000'000'000);
}

TEST_F(Status, ConnectionTestRecordsItsOutcomeOnly) {
  Json args = commit_args();
  args["password"] = "wrong";
  // Creating the mailbox succeeds even with a wrong password, so a bad login first shows up in the
  // connection test.
  const std::string id = create(args);
  EXPECT_TRUE(fails(cmd::test_mailbox, {{"accountId", id}}).starts_with("IMAP login failed: "));
  EXPECT_EQ(account(id)["status"], "needs_reauth");
  ok(cmd::commit_mailbox, commit_args(id));
  EXPECT_EQ(ok(cmd::test_mailbox, {{"accountId", id}}), Json(nullptr));
  EXPECT_EQ(account(id)["status"], "ok");
  EXPECT_EQ(account(id)["lastSyncAt"], Json(nullptr));  // a test is no sync

  ASSERT_TRUE(email::secrets::remove(id));
  // The status is set by hand after the ok above, so a test that stops at the missing secret and
  // still wrote ok would be noticed.
  ASSERT_TRUE(state().with_db(app(), [&](cache::Connection& db) { return cache::set_status(db, id, "needs_reauth", false); }));
  EXPECT_EQ(fails(cmd::test_mailbox, {{"accountId", id}}), "mailbox secret is missing");
  EXPECT_EQ(account(id)["status"], "needs_reauth");
}

TEST_F(Status, DisconnectRemovesSecretAndRows) {
  const std::string id = create();
  fill("INBOX", 1, 2);
  ASSERT_EQ(ok(cmd::sync, {{"accountId", id}}), Json(nullptr));
  // Makes sure there are cached messages to lose, otherwise the zero total after the disconnect
  // would prove nothing.
  ASSERT_EQ(ok(cmd::list_messages, {{"accountId", id}})["total"], 2);

  EXPECT_EQ(ok(cmd::disconnect, {{"accountId", id}}), Json(nullptr));
  EXPECT_EQ(email::secrets::load(id).value(), std::nullopt);
  EXPECT_EQ(ok(cmd::list_accounts, Json::object()), Json::array());
  EXPECT_EQ(ok(cmd::list_messages, {{"accountId", id}})["total"], 0);
  // The folder cursors must go as well as the messages and the account row.
  auto paths = state().with_db(app(), [&](cache::Connection& db) { return cache::folder_paths(db, id); });
  ASSERT_TRUE(paths);
  EXPECT_TRUE(paths->empty());
  // Again, and for an unknown id: nothing left to remove is no error.
  EXPECT_EQ(ok(cmd::disconnect, {{"accountId", id}}), Json(nullptr));
  EXPECT_EQ(ok(cmd::disconnect, {{"accountId", "nobody"}}), Json(nullptr));

  // A mailbox whose secret is already gone still loses its rows.
  const std::string other = create();
  ASSERT_TRUE(email::secrets::remove(other));
  EXPECT_EQ(ok(cmd::disconnect, {{"accountId", other}}), Json(nullptr));
  EXPECT_EQ(ok(cmd::list_accounts, Json::object()), Json::array());
}

TEST_F(Status, DisconnectWithTheSecretInALockedKeyringRemovesNothing) {
  const std::string id = create();
  // The secret's text has to be read before the entry is removed, since it is stored again in the
  // private keyring below.
  const std::string text = email::secrets::to_json_text(*email::secrets::load(id).value()).value();
  ASSERT_TRUE(email::secrets::remove(id));
  testsupport::PrivateKeyring keyring;
  ASSERT_TRUE(keyring.ok());
  // The same service name and id are used, so the normal lookup finds this copy.
  ASSERT_TRUE(keyring.store(email::secrets::entry(id)->service(), id, text));
  ASSERT_TRUE(keyring.lock());
  EXPECT_EQ(fails(cmd::disconnect, {{"accountId", id}}), "failed to delete mailbox secret: the keyring is locked");
  EXPECT_EQ(fails(cmd::test_mailbox, {{"accountId", id}}), "failed to read mailbox secret: the keyring is locked");
  // The secret is deleted before the rows, so a refused deletion leaves the mailbox listed and the
  // user can try again.
  EXPECT_EQ(ok(cmd::list_accounts, Json::object()).size(), 1u);
  ASSERT_TRUE(keyring.unlock());
  EXPECT_EQ(email::secrets::load(id).value().has_value(), true);
  // Once the keyring is unlocked, the same call completes, so the failed attempt left nothing half
  // done.
  EXPECT_EQ(ok(cmd::disconnect, {{"accountId", id}}), Json(nullptr));
  EXPECT_EQ(ok(cmd::list_accounts, Json::object()), Json::array());
}

}  // namespace

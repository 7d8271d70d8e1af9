// The IMAP client against a real Dovecot over TLS: the checks before LOGIN, the folder
// listing and the budgeted, newest-first folder walk.
#include "email/imap.hpp"
#include "platform/settings.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "dovecot.hpp"

namespace {

namespace imap = email::imap;
using email::cache::FolderState;
using testsupport::test_message;

class Imap : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = &testsupport::shared_dovecot(); }
  void SetUp() override {
    ::setenv("TAVRINCO_EXTRA_ROOTS_FILE", server->ca_file().c_str(), 1);
    // One fresh user per test keeps the tests apart.
    user = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::ranges::transform(user, user.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    server->add_user(user, "pa\"ss word");
  }

  // Adds messages n..m (inclusive) to a folder; message k has Message-ID k@<folder>.
  void fill(std::string_view folder, int from, int to) {
    // In a folder that starts empty, message k also gets UID k, which is why tests can compare
    // UIDs with these numbers. A later call has to go on from the last number, as 101 to 102 does
    // after 1 to 100.
    for (int k = from; k <= to; ++k)
      server->add_message(user, folder,
                          test_message(std::to_string(k) + "@" + std::string(folder), "ana@example.pt",
                                       "message " + std::to_string(k)));
  }

  // Throws on failure because the ASSERT macros cannot be used in a function that returns a value;
  // GoogleTest reports the exception as a failure of the running test.
  imap::Connection connect() {
    auto c = imap::connect(server->host(), user, "pa\"ss word");
    if (!c) throw std::runtime_error(c.error());
    return std::move(*c);
  }

  // Newest first; the server answers a UID FETCH in its own order.
  static std::vector<std::string> uids(const std::vector<imap::FetchedMail>& mails) {
    std::vector<std::string> out;
    for (const auto& m : mails) out.push_back(m.uid);
    // Compares numbers, not text: as strings, "99" would come before "100" in this order.
    std::ranges::sort(out, [](const std::string& a, const std::string& b) { return std::stoul(a) > std::stoul(b); });
    return out;
  }
  // Both ends are included, so uid_range(5, 4) gives "5", "4". A high below low gives an empty
  // list.
  static std::vector<std::string> uid_range(int high, int low) {
    std::vector<std::string> out;
    for (int u = high; u >= low; --u) out.push_back(std::to_string(u));
    return out;
  }

  std::string log() const {
    std::ifstream in(server->log_file());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Created in SetUpTestSuite and deleted in TearDownTestSuite, so mail added by one test is still
  // on the server during the next; only the user name separates them.
  static testsupport::Dovecot* server;
  std::string user;
};
testsupport::Dovecot* Imap::server = nullptr;

// The password is passed raw to both functions. Its quote would end an IMAP quoted string early
// unless the client escapes it.
TEST_F(Imap, LoginWithQuotedPasswordAndLogout) {
  auto c = imap::connect(server->host(), user, "pa\"ss word");
  ASSERT_TRUE(c) << c.error();
  EXPECT_TRUE(c->logout());
  EXPECT_TRUE(imap::login(server->host(), user, "pa\"ss word"));
}

TEST_F(Imap, RefusedBeforeOrAtLogin) {
  const std::string port = std::to_string(server->port());
  // Registered with the same password that the cases below use, so wrong credentials cannot
  // explain those refusals; only the host name is left.
  server->add_user("certcheck", "pw");
  struct Case {
    std::string host, username, password, error_start;
  };
  const Case cases[] = {
      {server->host(), user, "wrong", "IMAP login failed: "},
      {server->host(), "nobody-here", "x", "IMAP login failed: "},
      // Refused here, not by the server: the line break would end the LOGIN command.
      {server->host(), user + "\r\nA LOGOUT", "x", "IMAP login failed: user name or password contains a line break"},
      {server->host(), user, "pa\nss", "IMAP login failed: user name or password contains a line break"},
      // The certificate names localhost only; "certcheck" is a valid user.
      {"127.0.0.1:" + port, "certcheck", "pw", "certificate verification failed"},
      {"127.1:" + port, "certcheck", "pw", "invalid dns name"},
  };
  for (const auto& c : cases) {
    auto connection = imap::connect(c.host, c.username, c.password);
    // Has to stop the test on a success, since error() may only be read from a result without a
    // value.
    ASSERT_FALSE(connection) << c.host << " " << c.username;
    EXPECT_TRUE(connection.error().starts_with(c.error_start)) << c.host << ": " << connection.error();
  }
  // A name that resolves to nothing: a resolver answers that no such name exists, and a machine
  // whose resolver cannot be reached fails the lookup itself. Which one depends on the machine;
  // either way the error says the name did not resolve, and no connection is made.
  auto unresolved = imap::connect("nonexistent.invalid:" + port, "certcheck", "pw");
  ASSERT_FALSE(unresolved);
  EXPECT_TRUE(unresolved.error() == imap::kNoAddress ||
              unresolved.error().starts_with("failed to lookup address information: "))
      << unresolved.error();
  // The host-name failure happened in the handshake: no login of this user reached the server.
  EXPECT_EQ(log().find("user=<certcheck>"), std::string::npos);
}

// Also right after a connection that trusted the test CA: the roots of the last connection are
// kept only while they are still the roots in force.
TEST_F(Imap, UntrustedCertificateIsRefused) {
  platform::reread_settings_for_tests();
  auto trusted = imap::connect(server->host(), user, "pa\"ss word");
  ASSERT_TRUE(trusted) << trusted.error();
  ::unsetenv("TAVRINCO_EXTRA_ROOTS_FILE");  // the test CA is not among the compiled-in roots
  platform::reread_settings_for_tests();
  auto c = imap::connect(server->host(), user, "pa\"ss word");
  ::setenv("TAVRINCO_EXTRA_ROOTS_FILE", server->ca_file().c_str(), 1);
  platform::reread_settings_for_tests();
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().starts_with("certificate verification failed")) << c.error();
  EXPECT_NE(c.error().find("issuer is unknown"), std::string::npos) << c.error();
}

TEST_F(Imap, ClosedPortGivesTheConnectionError) {
  // Relies on nothing listening on port 1, so the TCP connection fails before TLS or LOGIN and the
  // user's password plays no part.
  auto c = imap::connect("localhost:1", user, "x");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), "Connection refused");
}

TEST_F(Imap, FolderChoicesWithDefaultTicks) {
  for (const char* f : {"Archive", "Junk", "Trash", "Quarantine", "Lists/Work", "Spam"}) server->add_folder(user, f);
  auto folders = imap::list_folder_choices(server->host(), user, "pa\"ss word");
  ASSERT_TRUE(folders) << folders.error();
  // A map makes the comparison independent of the listing order, and comparing it whole catches
  // extra folders as well as missing ones. INBOX is expected although the test never adds it.
  std::map<std::string, bool> ticks;
  for (const auto& f : *folders) {
    EXPECT_EQ(f.id, f.name);
    ticks[f.id] = f.checked;
  }
  const std::map<std::string, bool> expected = {
      {"INBOX", true},       {"Archive", true}, {"Junk", false}, {"Trash", false},
      {"Quarantine", false},  // \Junk by attribute whatever its name
      {"Lists/Work", true},  {"Spam", false},
  };
  // "Lists" exists only as the parent of Lists/Work: \Noselect, never offered.
  EXPECT_EQ(ticks, expected);
}

TEST_F(Imap, FolderWalkNewestFirstWithoutSettingSeen) {
  fill("INBOX", 1, 100);
  auto c = connect();
  std::optional<FolderState> state;
  // With a budget of 40, 100 messages take three runs: 40, 40 and the remaining 20. The fourth
  // shows that a finished walk returns nothing and still succeeds.
  const std::vector<std::vector<std::string>> runs = {uid_range(100, 61), uid_range(60, 21), uid_range(20, 1), {}};
  for (const auto& expected : runs) {
    auto synced = imap::sync_folder(c, "INBOX", std::nullopt, state, 40);
    ASSERT_TRUE(synced) << synced.error();
    EXPECT_EQ(uids(synced->messages), expected);
    // Handing the state back is what moves the walk on; without it each run would start at UID 100
    // again.
    state = synced->state;
  }
  ASSERT_TRUE(state->uid_validity);
  // 100 is the highest UID seen and 0 means that no older mail is left to fetch. The validity
  // value is the server's choice, so it is copied from the result instead of being predicted.
  EXPECT_EQ(*state, (FolderState{state->uid_validity, 100, 0, std::nullopt}));

  fill("INBOX", 101, 102);
  // After a finished walk only the two new messages come back, not the 100 already fetched.
  auto synced = imap::sync_folder(c, "INBOX", std::nullopt, state, 40);
  ASSERT_TRUE(synced) << synced.error();
  ASSERT_EQ(uids(synced->messages), uid_range(102, 101));
  // The two messages may arrive in either order, so 102 is picked by its UID.
  const auto& m = synced->messages[0].uid == "102" ? synced->messages[0] : synced->messages[1];
  EXPECT_EQ(m.folder, "INBOX");
  EXPECT_EQ(m.parsed.message_id, "102@INBOX");
  EXPECT_EQ(m.parsed.subject, "message 102");
  EXPECT_EQ(std::string(m.raw.begin(), m.raw.end()), test_message("102@INBOX", "ana@example.pt", "message 102"));
  c.logout();

  // BODY.PEEK[] left every message unseen.
  auto again = imap::connect(server->host(), user, "pa\"ss word");
  ASSERT_TRUE(again);
  // No stored state and a budget above 102, so a single run has to return the whole folder.
  auto unseen = imap::sync_folder(*again, "INBOX", std::nullopt, std::nullopt, 200);
  ASSERT_TRUE(unseen);
  EXPECT_EQ(unseen->messages.size(), 102u);
  // Maildir keeps a message's flags in its file name after ":2,", with S for seen. By now each
  // message has been fetched twice, so a fetch that set the flag would show up in these names.
  const auto home = server->log_file().parent_path() / "home" / user;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home))
    EXPECT_EQ(entry.path().filename().string().find(":2,S"), std::string::npos) << entry.path();
}

TEST_F(Imap, ChangedValidityRestartsFromTheNewest) {
  fill("INBOX", 1, 5);
  auto c = connect();
  auto first = imap::sync_folder(c, "INBOX", std::nullopt, std::nullopt, 2);
  ASSERT_TRUE(first) << first.error();
  const std::int64_t validity = *first->state.uid_validity;
  // Both stored states claim a finished walk up to UID 5, which would return nothing if it were
  // believed. Getting 5 and 4 back shows that a different or absent validity discards the stored
  // UIDs, and the "x" in the last field is dropped as well.
  for (const FolderState& stored : {FolderState{validity + 1, 5, 0, "x"}, FolderState{std::nullopt, 5, 0, "x"}}) {
    auto synced = imap::sync_folder(c, "INBOX", std::nullopt, stored, 2);
    ASSERT_TRUE(synced) << synced.error();
    EXPECT_EQ(uids(synced->messages), uid_range(5, 4));
    // The 4 is the lowest UID fetched so far; 3 to 1 are left for later runs.
    EXPECT_EQ(synced->state, (FolderState{validity, 5, 4, std::nullopt}));
  }
}

TEST_F(Imap, StartDateLimitsTheSearch) {
  const std::time_t old_day = 1672531200;  // 2023-01-01
  const std::time_t new_day = 1718000000;  // 2024-06-10
  // UIDs 1 and 2 are dated 2023, UIDs 3 and 4 June 2024, so a start date of 1 January 2024 leaves
  // only 4 and 3.
  for (int k = 1; k <= 4; ++k)
    server->add_message(user, "INBOX", test_message(std::to_string(k) + "@x", "ana@example.pt", "m"),
                        k <= 2 ? old_day : new_day);
  auto c = connect();
  // Surrounding blanks and one-digit months and days are accepted; this is the same day as
  // "2024-01-01" in the next call.
  auto synced = imap::sync_folder(c, "INBOX", std::string(" 2024-1-1 "), std::nullopt, 40);
  ASSERT_TRUE(synced) << synced.error();
  EXPECT_EQ(uids(synced->messages), uid_range(4, 3));
  auto done = imap::sync_folder(c, "INBOX", std::string("2024-01-01"), synced->state, 40);
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->messages.empty());
  // The backfill counts as finished although UIDs 1 and 2 were never fetched, because they lie
  // before the start date.
  EXPECT_EQ(done->state.backfill_uid, 0);

  // The text has the right shape but no month 13 exists, and the date is refused with the same
  // message as malformed text.
  auto bad = imap::sync_folder(c, "INBOX", std::string("2024-13-01"), std::nullopt, 40);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "sync date must be YYYY-MM-DD");
}

TEST_F(Imap, MissingFolderIsAnError) {
  auto c = connect();
  auto synced = imap::sync_folder(c, "Nowhere", std::nullopt, std::nullopt, 40);
  ASSERT_FALSE(synced);
  EXPECT_FALSE(synced.error().empty());
}

TEST_F(Imap, FoldersShareTheRunBudget) {
  fill("INBOX", 1, 35);
  fill("Archive", 1, 10);
  fill("Other", 1, 3);  // not selected
  // "Gone" is not on the server. Here it is passed over silently, whereas sync_folder on a missing
  // folder fails, as in MissingFolderIsAnError.
  const std::vector<std::string> selected = {"Archive", "INBOX", "Gone"};

  // The selected folders hold 45 messages against a budget of 40, so the second one walked is cut
  // short by 5.
  auto run = imap::sync_folders(server->host(), user, "pa\"ss word", std::nullopt, selected, {}, 40);
  ASSERT_TRUE(run) << run.error();
  // Folder order is the server's listing order.
  auto listed = imap::list_folder_choices(server->host(), user, "pa\"ss word");
  ASSERT_TRUE(listed);
  std::vector<std::string> order;
  for (const auto& f : *listed)
    if (f.id == "INBOX" || f.id == "Archive") order.push_back(f.id);
  ASSERT_EQ(order.size(), 2u);

  std::map<std::string, int> per_folder;
  for (const auto& m : run->messages) ++per_folder[m.folder];
  EXPECT_EQ(run->messages.size(), 40u);
  ASSERT_EQ(run->states.size(), 2u);
  EXPECT_EQ(run->states[0].first, order[0]);
  EXPECT_EQ(run->states[1].first, order[1]);
  // With INBOX first the split is 35 and 5; with Archive first it is 10 and 30.
  const int first_size = order[0] == "INBOX" ? 35 : 10;
  EXPECT_EQ(per_folder[order[0]], first_size);
  EXPECT_EQ(per_folder[order[1]], 40 - first_size);
  EXPECT_EQ(per_folder.count("Other"), 0u);
  // Messages come in folder order.
  EXPECT_EQ(run->messages.front().folder, order[0]);
  EXPECT_EQ(run->messages.back().folder, order[1]);

  // With the first folder using the whole budget, the second is skipped and keeps its state.
  fill(order[0], first_size + 1, first_size + 40);
  auto next = imap::sync_folders(server->host(), user, "pa\"ss word", std::nullopt, selected, run->states, 40);
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->messages.size(), 40u);
  // The second folder still has 5 older messages waiting, yet it has no entry here. A caller must
  // therefore merge the returned states into the stored ones: replacing the whole list would lose
  // that folder's position.
  ASSERT_EQ(next->states.size(), 1u);
  EXPECT_EQ(next->states[0].first, order[0]);
  for (const auto& m : next->messages) EXPECT_EQ(m.folder, order[0]);
}

TEST_F(Imap, NoSelectedFolderListedIsAnEmptySuccess) {
  // Login succeeds and then nothing is left to walk, which is not treated as an error.
  auto run = imap::sync_folders(server->host(), user, "pa\"ss word", std::nullopt, {"Gone"}, {}, 40);
  ASSERT_TRUE(run) << run.error();
  EXPECT_TRUE(run->messages.empty());
  EXPECT_TRUE(run->states.empty());
}

TEST_F(Imap, FailingFolderFailsTheWholeRun) {
  fill("INBOX", 1, 3);
  // Login and folder are both good, so the failure comes from the folder's sync; its text is
  // passed on without a prefix. The second call below fails earlier, at login.
  auto run = imap::sync_folders(server->host(), user, "pa\"ss word", std::string("bad"), {"INBOX"}, {}, 40);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), "sync date must be YYYY-MM-DD");
  auto refused = imap::sync_folders(server->host(), user, "wrong", std::nullopt, {"INBOX"}, {}, 40);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("IMAP login failed: ")) << refused.error();
}

// A test program that dies without stopping its server (a crash) leaves no server running.
TEST(DovecotFixture, EndsWithAProgramThatDiesWithoutStoppingIt) {
  int channel[2];
  ASSERT_EQ(::pipe(channel), 0);
  const pid_t program = ::fork();
  ASSERT_GE(program, 0);
  // The child leaves through _exit, which runs no destructors or exit handlers, so nothing in the
  // child stops the server in an orderly way.
  if (program == 0) {
    ::close(channel[0]);
    // Stays empty if the server cannot start; the parent then finds no blank in it and reports
    // that.
    std::string report;
    try {
      auto* server = new testsupport::Dovecot();  // never deleted: the program just ends
      report = std::to_string(server->port()) + " " + server->ca_file().parent_path().string();
    } catch (...) {
    }
    (void)!::write(channel[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(channel[1]);
  std::string report;
  char buffer[512];
  // Reads until end of file, which arrives only when all copies of the write end are closed. That
  // is why the parent closes its own copy first; a server process that kept an inherited copy open
  // would block this loop.
  for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) > 0;) report.append(buffer, std::size_t(n));
  ::close(channel[0]);
  ::waitpid(program, nullptr, 0);
  // The report is the port, a blank and the folder. Only the first blank separates them, so the
  // path may contain more.
  const auto blank = report.find(' ');
  ASSERT_NE(blank, std::string::npos) << "the server did not start";
  const auto port = std::uint16_t(std::stoi(report.substr(0, blank)));
  const std::filesystem::path folder = report.substr(blank + 1);

  bool still_serving = true;
  // Waits up to 250 times 20 ms, about 5 seconds, and ends at the first refused connection.
  for (int i = 0; i < 250 && still_serving; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    still_serving = testsupport::accepts_on_loopback(port);
  }
  // The child never deleted its server object, so the folder is removed here. The error code keeps
  // a failed removal from throwing before the check below.
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  EXPECT_FALSE(still_serving) << "a server outlived its test program on port " << port;
}

}  // namespace

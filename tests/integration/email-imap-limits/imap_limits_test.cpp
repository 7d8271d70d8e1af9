// The IMAP client's limits against a real Dovecot behind a relay that stalls or trickles the
// server's bytes: each failure comes within its limit plus a small margin, names the limit,
// sends no LOGOUT, and the next connection works. The limits are shortened for this program.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <optional>
#include <string>
#include <thread>

#include "dovecot.hpp"
#include "email/imap.hpp"
#include "email/sync.hpp"
#include "mailbox_test.hpp"
#include "platform/limits.hpp"
#include "private_network.hpp"
#include "slowdown.hpp"
#include "stall_proxy.hpp"
#include "temp_dir.hpp"

namespace {

namespace imap = email::imap;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using util::Json;

// The limits, shortened for this program before anything reads them: short for quick tests,
// long enough that the set-up's own connections and runs at full speed stay within them on a
// loaded machine.
constexpr auto kConnect = 3000ms, kStall = 3000ms, kRequest = 8000ms;
const bool kShortLimits =
    ::setenv(std::string(platform::limits::kTestLimitsVariable).c_str(),
             ("connect=" + std::to_string(kConnect.count()) + ",stall=" + std::to_string(kStall.count()) +
              ",request=" + std::to_string(kRequest.count()))
                 .c_str(),
             1) == 0;
constexpr auto kMargin = 1500ms * testsupport::kSlowdown;
constexpr const char* kPassword = "secret";

class ImapLimits : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = &testsupport::shared_dovecot(); }
  void SetUp() override {
    ASSERT_EQ(platform::limits::current().stall, kStall) << "the limits were read before the test set them";
    user = "limits" + std::to_string(++serial);
    server->add_user(user, kPassword);
    // A message large enough that its FETCH response spans many reads and TLS records.
    server->add_message(user, "INBOX",
                        testsupport::test_message("big@limits", "ana@example.pt", "big", std::string(60000, 'x') + "\r\n"));
    proxy = std::make_unique<testsupport::StallProxy>(server->port());
  }

  imap::Connection connect_through_proxy() {
    auto c = imap::connect(proxy->host(), user, kPassword);
    if (!c) throw std::runtime_error(c.error());
    return std::move(*c);
  }

  // The user's session lines of the server log, once the server has logged how it ended.
  std::string session_end() const {
    const std::string tag = "imap(" + user + ")";
    for (int i = 0; i < 100; ++i) {
      std::ifstream in(server->log_file());
      std::string line, found;
      while (std::getline(in, line))
        if (line.find(tag) != std::string::npos && (line.find("Logged out") != std::string::npos ||
                                                    line.find("Disconnected") != std::string::npos))
          found += line + "\n";
      if (!found.empty()) return found;
      std::this_thread::sleep_for(20ms);
    }
    return {};
  }

  static testsupport::Dovecot* server;
  static int serial;
  std::string user;
  std::unique_ptr<testsupport::StallProxy> proxy;
};
testsupport::Dovecot* ImapLimits::server = nullptr;
int ImapLimits::serial = 0;

TEST_F(ImapLimits, HandshakeThatNeverEndsFailsOnTheConnectLimit) {
  proxy->stall_after(0);  // the client's hello reaches the server; nothing comes back
  const auto start = Clock::now();
  auto c = imap::connect(proxy->host(), user, kPassword);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().find("connect limit"), std::string::npos) << c.error();
  EXPECT_GE(took, kConnect);
  EXPECT_LT(took, kConnect + kMargin);

  proxy->pass();
  auto next = imap::connect(proxy->host(), user, kPassword);
  ASSERT_TRUE(next) << next.error();
  EXPECT_TRUE(next->logout());
}

// A server that stops answering or trickles while the FETCH response is due. In each case the
// run fails on its limit, the connection is dropped without LOGOUT, and a new one works.
TEST_F(ImapLimits, SlowServerMidResponseFailsOnItsLimitWithoutLogout) {
  struct Case {
    const char* what;
    std::function<void(testsupport::StallProxy&)> slow_down;
    const char* limit;
    std::chrono::milliseconds bound;
  };
  const Case cases[] = {
      // Some of the FETCH response (past SELECT and SEARCH), then nothing.
      {"stops", [](testsupport::StallProxy& p) { p.stall_after(6000); }, "stall limit", kStall},
      // 200 bytes a second: under 1024 in any window of 3 s. The answers before the FETCH
      // (SELECT, SEARCH, the sizes) trickle too, each within a window of its own: together they
      // take up to about one more window before the FETCH's own window begins.
      {"trickles", [](testsupport::StallProxy& p) { p.trickle(20, 100ms); }, "stall limit", 2 * kStall},
      // 4000 bytes a second passes every stall window, but 60 kB take longer than the command may.
      {"crawls", [](testsupport::StallProxy& p) { p.trickle(400, 100ms); }, "request limit", kRequest},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    SetUp();  // a fresh user, message and relay per case
    // Once at full speed, so that the server's own first look at the folder is not timed. On a
    // loaded machine that first look can itself take longer than the stall limit: the set-up
    // tries again (up to three times), the case proper never.
    auto connection = connect_through_proxy();
    auto warm = imap::sync_folder(connection, "INBOX", std::nullopt, std::nullopt, 10);
    for (int attempt = 1; !warm && attempt < 3; ++attempt) {
      connection = connect_through_proxy();
      warm = imap::sync_folder(connection, "INBOX", std::nullopt, std::nullopt, 10);
    }
    ASSERT_TRUE(warm) << warm.error();
    k.slow_down(*proxy);
    const auto start = Clock::now();
    auto synced = imap::sync_folder(connection, "INBOX", std::nullopt, std::nullopt, 10);
    const auto took = Clock::now() - start;
    ASSERT_FALSE(synced);
    EXPECT_NE(synced.error().find(k.limit), std::string::npos) << synced.error();
    EXPECT_LT(took, k.bound + kMargin);
    if (std::string(k.limit) == "request limit") {
      EXPECT_GE(took, k.bound);
    }

    const auto dropped = Clock::now();
    { imap::Connection gone = std::move(connection); }
    EXPECT_LT(Clock::now() - dropped, 200ms) << "dropping the connection waited for the server";
    const std::string ended = session_end();
    EXPECT_NE(ended.find("Disconnected"), std::string::npos) << ended;
    EXPECT_EQ(ended.find("Logged out"), std::string::npos) << "LOGOUT was sent: " << ended;

    proxy->pass();
    auto again = imap::sync_folders(proxy->host(), user, kPassword, std::nullopt, {"INBOX"}, {}, 10);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->messages.size(), 1u);
  }
}

// A server that goes away in the middle of a command (the relay closes the connection): the
// error says so in the program's own words, not the TLS library's.
TEST_F(ImapLimits, ACutConnectionIsNamedInOurWords) {
  auto connection = connect_through_proxy();
  proxy->stall_after(0);
  std::optional<imap::Result<imap::FolderSync>> synced;
  std::thread run([&] { synced = imap::sync_folder(connection, "INBOX", std::nullopt, std::nullopt, 10); });
  const bool holding = proxy->wait_until_holding(10s);
  proxy.reset();  // closes both sides of every connection
  run.join();
  ASSERT_TRUE(holding);
  ASSERT_TRUE(synced.has_value());
  ASSERT_FALSE(*synced);
  EXPECT_EQ(synced->error(), imap::kConnectionCut);
}

// Whether a child can make the namespaces above (unprivileged user namespaces may be off).
bool private_network_available() {
  const pid_t child = ::fork();
  if (child == 0) std::_Exit(testsupport::enter_private_network(true).empty() ? 0 : 1);
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A name server that never answers: the lookup of the server's name ends on the connect limit,
// not on the resolver's own timeout (30 s here). The child process that connects has network
// and mount namespaces of its own, in which /etc/resolv.conf names a silent server on its own
// loopback, so that no other program of the host sees or collides with that server.
TEST(ImapLookup, ANameServerThatNeverAnswersFailsOnTheConnectLimit) {
  if (!private_network_available()) GTEST_SKIP() << "this machine allows no private network namespace";
  const testsupport::TempDir dir;
  const auto resolv_conf = dir / "resolv.conf";
  std::ofstream(resolv_conf) << "nameserver 127.83.0.1\noptions timeout:30 attempts:1\n";
  EXPECT_EXIT(
      {
        if (const std::string failed = testsupport::enter_private_network(true); !failed.empty()) {
          std::fprintf(stderr, "set-up failed: %s\n", failed.c_str());
          std::_Exit(2);
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(53);
        ::inet_pton(AF_INET, "127.83.0.1", &address.sin_addr);
        const int silent = ::socket(AF_INET, SOCK_DGRAM, 0);
        if (silent < 0 || ::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::mount(resolv_conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
          std::fprintf(stderr, "set-up failed: %s\n", std::strerror(errno));
          std::_Exit(2);
        }
        const auto start = Clock::now();
        auto c = imap::connect("imap.mail.test", "ana", kPassword);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        std::fprintf(stderr, "after %lld ms: %s\n", static_cast<long long>(took.count()),
                     c ? "connected" : c.error().c_str());
        std::_Exit(!c && took >= kConnect && took < kConnect + kMargin ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "connect limit");
}

// email_sync of a mailbox whose server stops answering: the run fails on the limit and gives
// its gate back, so the next run of the mailbox starts and succeeds.
class StalledRun : public synctest::MailboxTest {};

TEST_F(StalledRun, FailsOnTheLimitAndGivesTheGateBack) {
  testsupport::StallProxy proxy(server->port());
  Json args = commit_args();
  args["host"] = proxy.host();
  const std::string id = create(args);
  fill("INBOX", 1, 3);

  // A run that passes, timed: what a run costs besides its connection (the keychain, the cache)
  // is part of the stalled run's time too. The session's keyring answers a read in seconds at
  // times, so the margin is doubled: the error's text tells which limit ended the run, the time
  // only that it ended near it rather than at a later limit.
  const auto ordinary_start = Clock::now();
  EXPECT_EQ(ok(email::commands::sync, {{"accountId", id}}), Json(nullptr));
  const auto ordinary = Clock::now() - ordinary_start;

  proxy.stall_after(0);
  const auto start = Clock::now();
  const std::string error = fails(email::commands::sync, {{"accountId", id}});
  EXPECT_LT(Clock::now() - start, kConnect + 2 * kMargin + ordinary);
  EXPECT_NE(error.find("connect limit"), std::string::npos) << error;

  proxy.pass();
  EXPECT_EQ(ok(email::commands::sync, {{"accountId", id}}), Json(nullptr));
  EXPECT_EQ(ok(email::commands::list_messages, {{"accountId", id}, {"limit", -1}})["total"], 3);
}

}  // namespace

#include "app/dispatcher.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <fstream>
#include <future>
#include <stdexcept>
#include <set>
#include <thread>

#include "citius/state.hpp"
#include "email/oauth.hpp"
#include "email/state.hpp"
#include "platform/limits.hpp"
#include "platform/opener.hpp"
#include "temp_dir.hpp"

namespace {

// The sign-in limit, shortened for this program before anything reads the limits.
const bool kShortSignIn = ::setenv(std::string(platform::limits::kTestLimitsVariable).c_str(), "sign_in=2500", 1) == 0;

using app::dispatcher::Kind;
using runtime::Reply;
using util::Json;

class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest()
      : tasks_(std::make_shared<runtime::TaskPool>(4)),
        handle_("rozi.kelmora.tavrinco.test", std::make_shared<runtime::RecordingSink>(), tasks_,
                runtime::AppHandle::Folders{dir_ / "cache", dir_ / "data"}) {
    auto client = citius::CitiusClient::create();
    if (!client) throw std::runtime_error("no portal client: " + client.error().message);
    handle_.manage(std::make_shared<citius::CitiusState>(std::move(*client), *tasks_));
    handle_.manage(std::make_shared<email::EmailState>());
  }

  struct Outcome {
    bool handled;
    std::future<Reply> reply;
    // Whether the reply was sent before dispatch() returned, and on which thread.
    std::shared_ptr<std::atomic<bool>> before_return;
    std::shared_ptr<std::thread::id> thread;
  };

  Outcome call(std::string_view name, Json args) {
    auto promise = std::make_shared<std::promise<Reply>>();
    auto returned = std::make_shared<std::atomic<bool>>(false);
    auto before_return = std::make_shared<std::atomic<bool>>(false);
    auto thread = std::make_shared<std::thread::id>();
    // The flag and the thread are stored first and the promise last, because setting it is what
    // lets the test go on. A second reply would make set_value() throw.
    runtime::ReplyChannel channel([=](Reply reply) {
      *before_return = !*returned;
      *thread = std::this_thread::get_id();
      promise->set_value(std::move(reply));
    });
    bool handled = app::dispatcher::dispatch(handle_, name, std::move(args), channel);
    *returned = true;
    if (!handled) {
      EXPECT_FALSE(channel.sent()) << "an unhandled call must leave the channel to the caller";
    }
    return {handled, promise->get_future(), before_return, thread};
  }

  static Reply wait(std::future<Reply>& reply) {
    EXPECT_EQ(reply.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    return reply.get();
  }

  // Declared first because the constructor builds the handle from the folder and the pool; members
  // are destroyed in reverse, so the folder goes last.
  testsupport::TempDir dir_;
  std::shared_ptr<runtime::TaskPool> tasks_;
  runtime::AppHandle handle_;
};

TEST(DispatcherTable, HoldsTheThirtyThreeCommandsWithTheirKinds) {
  auto commands = app::dispatcher::commands();
  ASSERT_EQ(commands.size(), 33u);
  int citius = 0, email = 0, synchronous = 0;
  for (const auto& c : commands) {
    citius += c.name.starts_with("citius_");
    email += c.name.starts_with("email_");
    if (c.kind == Kind::Synchronous) {
      ++synchronous;
      EXPECT_TRUE(c.name == "set_file_readonly" || c.name == "email_commit_mailbox") << c.name;
    }
    // find() has to return the address of the table's own entry, so two entries with one name
    // would fail here: find() can give just one of them.
    EXPECT_EQ(app::dispatcher::find(c.name), &c) << c.name;
  }
  // The two counts add up to 32; set_file_readonly, with neither prefix, is the 33rd.
  EXPECT_EQ(citius, 7);
  EXPECT_EQ(email, 25);
  EXPECT_EQ(synchronous, 2);
}

// Many of the rejected names differ from a valid one by a single byte or in case, so a prefix
// match or a case-blind one would fail. The name with a NUL is built with its length, 11: without
// it the string would stop at the NUL and be the valid ten-byte name.
TEST(DispatcherTable, MatchesExactBytesOnly) {
  const std::string thirty_one(31, 'a');
  struct Case {
    std::string name;
    bool handled;
  } cases[] = {
      {"email_sync", true},
      {"citius_sync", true},
      {"citius_import_active_processes", true},  // 30 bytes, the longest
      {"email_sync ", false},
      {" email_sync", false},
      {"Email_sync", false},
      {"EMAIL_SYNC", false},
      {"email_syn", false},  // 9 bytes
      {"email_syncx", false},
      {thirty_one, false},
      {"citius_import_active_processess", false},  // 31 bytes
      {"email_connect_graph", false},
      {"email_connect_imap", false},
      {"", false},
      {std::string("email_sync\0", 11), false},
      {"set_file_readonly", true},
      {"set-file-readonly", false},
  };
  for (const auto& c : cases) EXPECT_EQ(app::dispatcher::find(c.name) != nullptr, c.handled) << '"' << c.name << '"';
}

TEST_F(DispatcherTest, UnknownNameIsNotHandledAndKeepsTheChannel) {
  auto outcome = call("email_sync ", Json::object());
  EXPECT_FALSE(outcome.handled);
}

// The two commands that once ran in the caller's thread (the window's) keep their replies but
// leave that thread free: they run on the pool's serial queue.
TEST_F(DispatcherTest, SynchronousCommandsRunOffTheCallingThread) {
  for (std::string_view name : {"set_file_readonly", "email_commit_mailbox"}) {
    auto outcome = call(name, Json::object());
    ASSERT_TRUE(outcome.handled) << name;
    auto reply = wait(outcome.reply);
    EXPECT_NE(*outcome.thread, std::this_thread::get_id()) << name;
    ASSERT_FALSE(reply.has_value()) << name;
    EXPECT_TRUE(reply.error().starts_with("invalid args `")) << name << ": " << reply.error();
  }
}

TEST_F(DispatcherTest, TaskCommandsRunOnThePool) {
  // The number is wrong on purpose: the command ends while decoding it, and the reply from another
  // thread shows that decoding, too, is done on the pool.
  auto outcome = call("email_list_classified", Json{{"accountId", 7}});
  ASSERT_TRUE(outcome.handled);
  auto reply = wait(outcome.reply);
  EXPECT_NE(*outcome.thread, std::this_thread::get_id());
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(),
            "invalid args `accountId` for command `email_list_classified`: invalid type: integer `7`, expected a string");
}

// Sign-ins that the user abandons in the browser hold no worker: with more of them than the
// pool has workers, other commands still answer at once. Each sign-in but the newest is
// replaced by a later one at once; the newest waits out its limit.
TEST_F(DispatcherTest, AbandonedSignInsHoldNoWorker) {
  std::atomic<int> opened = 0;
  platform::opener::set_test_hook([&](const platform::opener::Launch&) -> std::expected<void, std::string> {
    ++opened;
    return {};
  });
  constexpr int kSignIns = 6;  // the pool has 4 workers
  // The mail cache is made first: what is timed below is the answers, not the disk work of
  // the cache's first open (over half a second under the sanitizers on a loaded machine).
  for (auto [name, args] : {std::pair{"email_list_accounts", Json::object()}, {"citius_get_status", Json::object()}}) {
    auto first = call(name, args);
    ASSERT_TRUE(wait(first.reply).has_value()) << name;
  }
  std::vector<Outcome> sign_ins;
  for (int i = 0; i < kSignIns; ++i) sign_ins.push_back(call("email_begin_graph", Json::object()));
  for (int i = 0; i < 100 && opened < kSignIns; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(opened, kSignIns);

  const auto start = std::chrono::steady_clock::now();
  for (auto [name, args] : {std::pair{"email_list_accounts", Json::object()}, {"citius_get_status", Json::object()},
                            {"email_list_messages", Json{{"accountId", "none"}}}}) {
    auto outcome = call(name, args);
    ASSERT_EQ(outcome.reply.wait_for(std::chrono::milliseconds(500)), std::future_status::ready) << name;
    EXPECT_TRUE(outcome.reply.get().has_value()) << name;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));

  // The pool runs the commands in any order: whichever began last is the one still waiting.
  int waiting = 0;
  for (Outcome& sign_in : sign_ins)
    waiting += sign_in.reply.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready;
  EXPECT_EQ(waiting, 1);
  int replaced = 0, timed_out = 0;
  for (Outcome& sign_in : sign_ins) {
    auto reply = wait(sign_in.reply);
    ASSERT_FALSE(reply);
    replaced += reply.error() == "microsoft sign-in replaced by a newer one";
    timed_out += reply.error() == "microsoft sign-in timed out";
  }
  platform::opener::set_test_hook(nullptr);
  EXPECT_EQ(replaced, kSignIns - 1);
  EXPECT_EQ(timed_out, 1);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
}

// An absent key and an explicit null have to mean the same, and an unknown mailbox gives an empty
// page, not an error.
TEST_F(DispatcherTest, ListMessagesRunsWithEveryOptionalAbsent) {
  for (const char* args : {R"({"accountId":"no-such-mailbox"})",
                           R"({"accountId":"no-such-mailbox","folder":null,"limit":null,"offset":null})"}) {
    auto outcome = call("email_list_messages", Json::parse(args));
    auto reply = wait(outcome.reply);
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ(reply->dump(), R"({"messages":[],"total":0})") << args;
  }
}

TEST_F(DispatcherTest, MissingReadonlyIsRejectedAndChangesNothing) {
  auto file = dir_ / "cache" / "document_versions" / "v1.pdf";
  std::filesystem::create_directories(file.parent_path());
  { std::ofstream(file) << "x"; }
  // Sets a known mode whatever the umask gave, so the check at the end shows that the rejected
  // call left it alone.
  std::filesystem::permissions(file, std::filesystem::perms(0644));

  auto outcome = call("set_file_readonly", Json{{"path", file.string()}});
  auto reply = wait(outcome.reply);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(),
            "invalid args `readonly` for command `set_file_readonly`: command set_file_readonly missing required key "
            "readonly");
  EXPECT_EQ(std::filesystem::status(file).permissions(), std::filesystem::perms(0644));
}

// The object is written with `readonly` first, yet `path` has to be reported: the order is the
// command's, not that of the text here.
TEST_F(DispatcherTest, ArgumentsAreDecodedInDeclarationOrder) {
  // Both keys are wrong; the first declared one is reported.
  auto outcome = call("set_file_readonly", Json{{"readonly", "yes"}, {"path", false}});
  auto reply = wait(outcome.reply);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(),
            "invalid args `path` for command `set_file_readonly`: invalid type: boolean `false`, expected a string");
}

// Each command tested gets 13 argument sets: the 5 odd arguments as they are, and one object for
// each of the 8 odd values with that value under every key. Among the values is
// 18446744073709551616, which is 2^64, one more than a 64-bit unsigned integer can hold.
TEST_F(DispatcherTest, NoArgumentValueCrashesACommand) {
  // Values of the wrong type for every text, boolean or number parameter, and argument
  // objects that are not objects at all. Every call must end in exactly one reply.
  // Commands without parameters ignore their arguments and are left out: they would reach
  // the keychain or the network whatever the arguments say.
  const Json odd_values[] = {
      nullptr,
      Json::array(),
      Json::object(),
      Json::parse("18446744073709551616"),
      -1e300,
      1.5,
      Json::array({Json::array({1, 2, 3})}),
      Json{{"caseId", Json::array()}},
  };
  const Json odd_arguments[] = {nullptr, 42, "text", Json::array({1}), Json::object()};
  // A new parameter name belongs here: without it the command sees the key as missing, and its
  // decoding of odd values goes untested.
  const char* keys[] = {"accountId",  "providerMessageId", "contentKey", "snapshotKey", "resultJson",
                        "pendingId",  "provider",          "address",    "host",        "username",
                        "password",   "syncSince",         "folderIds",  "folder",      "limit",
                        "offset",     "ordinal",           "seconds",    "suggestions", "options",
                        "fetchUnread", "path",             "readonly"};
  const std::set<std::string_view> without_parameters = {
      "citius_clear_credentials", "citius_get_status",  "citius_import_active_processes", "citius_test_connection",
      "email_begin_graph",        "email_list_accounts"};

  for (const auto& command : app::dispatcher::commands()) {
    if (without_parameters.contains(command.name)) continue;
    std::vector<Json> argument_sets(std::begin(odd_arguments), std::end(odd_arguments));
    for (const auto& value : odd_values) {
      Json args = Json::object();
      for (const char* key : keys) args[key] = value;
      argument_sets.push_back(args);
    }
    for (const auto& args : argument_sets) {
      auto outcome = call(command.name, args);
      ASSERT_TRUE(outcome.handled);
      auto reply = wait(outcome.reply);
      // Null and the empty object are among the sets, so this holds as long as each command tested
      // has a parameter that is required.
      EXPECT_FALSE(reply.has_value()) << command.name << " accepted " << args.dump();
    }
  }
}

}  // namespace

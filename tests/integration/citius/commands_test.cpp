// The five account commands against gnome-keyring (run under scripts/with-keyring) and the
// fake portal. Each test has its own application identifier, so its own keychain service.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <random>

#include "citius/commands.hpp"
#include "citius/secrets.hpp"
#include "citius/state.hpp"
#include "platform/keychain.hpp"
#include "portal_test.hpp"
#include "command_call.hpp"
#include "private_keyring.hpp"

namespace {

using namespace std::chrono_literals;
using fakeportal::FakePortal;
using util::Json;

// Two random numbers in the name keep entries left by another test or an earlier run from showing
// up in this one.
std::string unique_identifier() {
  std::random_device rd;
  return "test.tavrinco." + std::to_string(rd()) + "." + std::to_string(rd());
}

// Runs each command through its handler, as the app would, and looks at the results from two
// sides: the keychain entries and the client inside the state. Members are initialised in the
// order they are declared, so identifier must stay before service, and both identifier and pool
// before app.
class Commands : public ::testing::Test {
 protected:
  FakePortal& portal = FakePortal::instance();
  std::string identifier = unique_identifier();
  std::string service = citius::secrets::service_name(identifier);
  std::shared_ptr<runtime::TaskPool> pool = std::make_shared<runtime::TaskPool>(4);
  runtime::AppHandle app{identifier, std::make_shared<runtime::RecordingSink>(), pool};
  std::shared_ptr<citius::CitiusState> state;

  // The fixture keeps its own pointer to the state that the app manages, so a test can queue work
  // on the same client that the commands use.
  void SetUp() override {
    state = std::make_shared<citius::CitiusState>(portaltest::fresh_client(), *pool);
    app.manage(state);
  }
  void TearDown() override {
    // Runs after a failed assertion too. The result of the deletion is dropped because many tests
    // never write one or both of the entries.
    for (const char* account : {"credentials", "preferences"})
      if (auto entry = platform::keychain::Entry::create(service, account)) (void)entry->delete_secret();
  }

  // Starts the command; the future holds its reply.
  std::future<runtime::Reply> start(runtime::Handler handler, Json args = Json::object()) {
    return testsupport::start_command(handler, app, args);
  }
  runtime::Reply call(runtime::Handler handler, Json args = Json::object()) {
    return testsupport::call_command(handler, app, args, 20s);
  }
  // Occupies the portal state until the returned promise is set.
  std::shared_ptr<std::promise<void>> hold_state() {
    // Two signals are needed: holding tells that the job has really begun, so a command started
    // after this function returns is sure to queue behind it, and release ends the job. The job
    // shares ownership of the release promise, so dropping the returned pointer does not free the
    // state; the test has to call set_value().
    auto release = std::make_shared<std::promise<void>>();
    auto holding = std::make_shared<std::promise<void>>();
    state->with_client([release, holding](citius::CitiusClient&) {
      holding->set_value();
      release->get_future().wait();
    });
    holding->get_future().wait();
    return release;
  }
  // Covers the reply channel only: a connection test that answers {"ok":false} still counts as a
  // success here. A failed command is recorded and gives a null Json, so the test goes on to its
  // next check.
  Json ok(runtime::Handler handler, Json args = Json::object()) {
    auto reply = call(handler, std::move(args));
    if (!reply) ADD_FAILURE() << "command failed: " << reply.error();
    return reply ? *reply : Json();
  }
  // The mirror of ok(): a command that unexpectedly succeeds is recorded as a failure, and the
  // empty string returned then does not match the expected message.
  std::string failure(runtime::Handler handler, Json args = Json::object()) {
    auto reply = call(handler, std::move(args));
    if (reply) ADD_FAILURE() << "command succeeded: " << reply->dump();
    return reply ? std::string() : reply.error();
  }

  // Reads the keychain directly, so a test sees what was written and not what a command reports.
  // Only a missing entry gives nullopt; any other error throws, so a locked keyring cannot pass
  // for an empty one.
  std::optional<std::string> stored(const char* account) {
    auto entry = platform::keychain::Entry::create(service, account);
    auto secret = entry->get_secret();
    if (!secret && secret.error().kind == platform::keychain::ErrorKind::NoEntry) return std::nullopt;
    if (!secret) throw std::runtime_error(secret.error().message);
    return *secret;
  }
  void store(const char* account, const std::string& text) {
    // ASSERT_TRUE leaves only this helper when it fails; the calling test continues with its next
    // line.
    ASSERT_TRUE(platform::keychain::Entry::create(service, account)->set_secret(text));
  }
  // The question is queued on the state like any other work, so it waits for earlier jobs and
  // would block while hold_state() is unreleased. Capturing by reference works because the
  // function does not return before the job has set the flag.
  bool logged_in() {
    std::promise<bool> flag;
    state->with_client([&](citius::CitiusClient& client) { flag.set_value(client.logged_in()); });
    return flag.get_future().get();
  }
  Json credentials(const std::string& username, const std::string& password) {
    return Json{{"username", username}, {"password", password}};
  }
};

namespace c = citius::commands;

TEST_F(Commands, StatusWithNoEntries) {
  // Missing entries are a normal state and not an error. Comparing the dumped text also fixes the
  // names and the order of the keys.
  EXPECT_EQ(ok(c::get_status).dump(), R"({"configured":false,"username":null,"fetchUnread":false})");
}

TEST_F(Commands, SaveKeepsBlanksInTheUserName) {
  // The name is stored as typed: blanks matter only for deciding whether it is empty, as the next
  // test shows.
  EXPECT_EQ(ok(c::save_credentials, credentials(" joana ", "segredo")), Json(nullptr));
  EXPECT_EQ(stored("credentials"), R"({"username":" joana ","password":"segredo"})");
  EXPECT_EQ(ok(c::get_status).dump(), R"({"configured":true,"username":" joana ","fetchUnread":false})");

  // A password of blanks only is a password; saving again replaces the entry.
  EXPECT_EQ(ok(c::save_credentials, credentials("rui", "   ")), Json(nullptr));
  EXPECT_EQ(stored("credentials"), R"({"username":"rui","password":"   "})");
}

TEST_F(Commands, BlankUserNameOrEmptyPasswordIsRefusedAndWritesNothing) {
  // The third case is a no-break space, a tab and an ideographic space, so blank is meant in the
  // Unicode sense. The password is refused only when it has no characters at all.
  const std::vector<Json> refused{credentials("", "x"), credentials("   ", "x"), credentials("\u00A0\t\u3000", "x"),
                                  credentials("joana", "")};
  for (const auto& args : refused) {
    SCOPED_TRACE(args.dump());
    EXPECT_EQ(failure(c::save_credentials, args), "username and password are required");
    EXPECT_EQ(stored("credentials"), std::nullopt);
  }
  // The second round starts with stored credentials and a live session, to show that a refusal
  // comes before either of them is touched.
  ok(c::save_credentials, credentials("joana", "segredo"));
  ASSERT_EQ(ok(c::test_connection).dump(), R"({"ok":true})");
  for (const auto& args : refused) {
    SCOPED_TRACE(args.dump());
    EXPECT_EQ(failure(c::save_credentials, args), "username and password are required");
    EXPECT_EQ(stored("credentials"), R"({"username":"joana","password":"segredo"})");
  }
  EXPECT_TRUE(logged_in()) << "a refused save leaves the session as it was";
  // An absent key fails earlier, while the arguments are decoded, and so gives a different message
  // from an empty value.
  EXPECT_EQ(failure(c::save_credentials, Json{{"username", "joana"}}),
            "invalid args `password` for command `citius_save_credentials`: command citius_save_credentials missing "
            "required key password");
}

TEST_F(Commands, ClearTwiceSucceedsAndThePreferenceSurvives) {
  // Preferences live in an entry of their own, which is why clearing the credentials can leave
  // them as they are.
  ok(c::save_preferences, Json{{"fetchUnread", true}});
  EXPECT_EQ(stored("preferences"), R"({"fetchUnread":true})");
  ok(c::save_credentials, credentials("joana", "segredo"));
  ASSERT_EQ(ok(c::test_connection).dump(), R"({"ok":true})");
  ASSERT_TRUE(logged_in());
  EXPECT_EQ(ok(c::clear_credentials), Json(nullptr));
  EXPECT_FALSE(logged_in()) << "clearing the credentials ends the session";
  // The second call finds no entry to delete and must still reply as the first did.
  EXPECT_EQ(ok(c::clear_credentials), Json(nullptr));
  EXPECT_EQ(stored("credentials"), std::nullopt);
  EXPECT_EQ(ok(c::get_status).dump(), R"({"configured":false,"username":null,"fetchUnread":true})");
}

TEST_F(Commands, StoredPreferences) {
  // A missing key reads as false and unknown keys are ignored, but a value of the wrong type is an
  // error and is not taken for false.
  store("preferences", "{}");
  EXPECT_EQ(ok(c::get_status)["fetchUnread"], false);
  store("preferences", R"( {"other": 1, "fetchUnread": true} )");
  EXPECT_EQ(ok(c::get_status)["fetchUnread"], true);
  store("preferences", R"({"fetchUnread": "yes"})");
  EXPECT_TRUE(failure(c::get_status).starts_with("failed to parse stored preferences: "));
  // Saving works over an entry that cannot be read, so a damaged preference can be replaced
  // without clearing it first.
  ok(c::save_preferences, Json{{"fetchUnread", false}});
  EXPECT_EQ(ok(c::get_status)["fetchUnread"], false);
}

TEST_F(Commands, DamagedStoredCredentialsAreToldInTheProgramsWordsAndStay) {
  const std::string damaged = "failed to parse stored credentials: the stored credentials are damaged; save them again";
  for (const char* text : {"not json", R"({"username":"u","password":4242e999})", R"({"username":"u"})", "[1, 2]",
                           R"({"username":"u","password":"p"} trailing)"}) {
    SCOPED_TRACE(text);
    store("credentials", text);
    EXPECT_EQ(failure(c::get_status), damaged);
    auto tested = ok(c::test_connection);
    EXPECT_EQ(tested.dump(), Json({{"ok", false}, {"code", "unexpected_response"}, {"message", damaged}}).dump());
    EXPECT_EQ(stored("credentials"), text);
  }
  EXPECT_TRUE(portal.requests().empty());
}

TEST_F(Commands, ALockedKeyringIsAnErrorAndClearRemovesNothing) {
  testsupport::PrivateKeyring keyring;
  ASSERT_TRUE(keyring.ok());
  ASSERT_TRUE(keyring.store(service, "credentials", R"({"username":"joana","password":"segredo"})"));
  // Locking happens after the entry is stored, so the checks after unlock can tell an entry that
  // was kept from one that never existed.
  ASSERT_TRUE(keyring.lock());
  // A locked keyring must not be reported as configured:false, which would look to the user as if
  // the credentials were gone.
  EXPECT_EQ(failure(c::get_status), "failed to read credentials: the keyring is locked");
  EXPECT_EQ(failure(c::clear_credentials), "failed to clear credentials: the keyring is locked");
  ASSERT_TRUE(keyring.unlock());
  EXPECT_EQ(stored("credentials"), R"({"username":"joana","password":"segredo"})");
  EXPECT_EQ(ok(c::get_status).dump(), R"({"configured":true,"username":"joana","fetchUnread":false})");
}

TEST_F(Commands, TestWithoutCredentialsSendsNoRequest) {
  EXPECT_EQ(ok(c::test_connection).dump(),
            R"({"ok":false,"code":"not_configured","message":"CITIUS credentials are not configured"})");
  // The portal is one instance for the whole process, so this check also needs its log to be empty
  // when the test begins.
  EXPECT_TRUE(portal.requests().empty());
}

TEST_F(Commands, SuccessfulTestRepliesOkAloneAndReusesTheSession) {
  ok(c::save_credentials, credentials("joana", "segredo"));
  portal.clear_requests();
  EXPECT_EQ(ok(c::test_connection).dump(), R"({"ok":true})");
  EXPECT_EQ(portal.requests().size(), 4u) << "login GET, POST, its redirect to the entry page, the check";
  EXPECT_TRUE(logged_in());

  // With the session alive the login GET and POST fall away, which brings the count from four down
  // to two.
  portal.clear_requests();
  EXPECT_EQ(ok(c::test_connection).dump(), R"({"ok":true})");
  EXPECT_EQ(portal.requests().size(), 2u) << "the session check and the final check";
}

TEST_F(Commands, FailedTestsReplyWithCodeAndMessage) {
  ok(c::save_credentials, credentials("joana", "errada"));
  // The portal does not look at the password; this mode alone makes it refuse.
  portal.set_login_post(fakeportal::LoginPost::Refused);
  EXPECT_EQ(ok(c::test_connection).dump(),
            R"({"ok":false,"code":"invalid_credentials","message":"Utilizador ou  palavra-passe inválidos."})");
  // The Refused mode is still set. The captcha code shows that the client stops at the login page
  // and does not send the form, which would have given invalid_credentials again.
  portal.set_login_page(fakeportal::LoginPage::Captcha);
  EXPECT_EQ(ok(c::test_connection).dump(),
            R"({"ok":false,"code":"captcha_required","message":"CITIUS requires a CAPTCHA; automated login is not possible"})");
  EXPECT_FALSE(logged_in());
}

TEST_F(Commands, SaveDuringAHeldStateRepliesOnlyAfterRelease) {
  ok(c::save_credentials, credentials("joana", "segredo"));
  ASSERT_EQ(ok(c::test_connection).dump(), R"({"ok":true})");
  ASSERT_TRUE(logged_in());

  auto release = hold_state();

  auto saved = start(c::save_credentials, credentials("rui", "novo"));
  // Runs on its own thread so that the test can put a limit of its own on the wait while the state
  // is held.
  auto status = std::async(std::launch::async, [&] { return call(c::get_status); });
  // The keychain is written at once; the reply waits for the state.
  ASSERT_EQ(status.wait_for(10s), std::future_status::ready);
  EXPECT_EQ((*status.get())["username"], "rui");
  // The state stays held here, so a slow machine cannot make this check fail; it can only let a
  // reply that comes too early go unnoticed.
  EXPECT_EQ(saved.wait_for(300ms), std::future_status::timeout);

  release->set_value();
  ASSERT_EQ(saved.wait_for(10s), std::future_status::ready);
  auto reply = saved.get();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, Json(nullptr));
  EXPECT_FALSE(logged_in()) << "saving the credentials ends the session";
}

TEST_F(Commands, WaitingCommandsHoldNoWorkerAndReplyInOrder) {
  // The pool has four workers and the held job takes one, so three are left for the six commands
  // below.
  auto release = hold_state();

  // More waiting commands than the pool has workers left.
  std::mutex mutex;
  std::vector<int> order;
  std::vector<std::future<void>> done;
  for (int i = 0; i < 6; ++i) {
    auto finished = std::make_shared<std::promise<void>>();
    done.push_back(finished->get_future());
    // The number and the promise are captured by value because they change or end with each turn
    // of the loop. The mutex and the list are captured by reference, so the test has to outlive
    // the replies.
    runtime::ReplyChannel reply([&, i, finished](runtime::Reply) {
      std::lock_guard lock(mutex);
      order.push_back(i);
      // Set after the number is added, so once all the futures are ready the list is complete and
      // can be read without the lock.
      finished->set_value();
    });
    if (i % 2 == 0) {
      c::save_credentials(app, credentials("joana", "segredo"), reply);
    } else {
      c::clear_credentials(app, Json::object(), reply);
    }
  }
  // Had the waiting commands blocked the three remaining workers, this job would find none free
  // and the wait would run out.
  std::promise<void> probe;
  pool->post([&] { probe.set_value(); });
  EXPECT_EQ(probe.get_future().wait_for(5s), std::future_status::ready) << "a waiting command holds a worker";

  release->set_value();
  for (auto& d : done) ASSERT_EQ(d.wait_for(10s), std::future_status::ready);
  // Saves and clears alternate, so the order must hold across different commands and not just
  // among calls of the same one.
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST_F(Commands, EnsureSessionLoadsTheStoredCredentials) {
  std::promise<std::expected<void, citius::CitiusError>> outcome;
  // Calls the client directly inside a state job, without a command. The outcome travels through
  // the promise, and get() below keeps the test here until the job has set it.
  state->with_client([&](citius::CitiusClient& client) { outcome.set_value(client.ensure_session(service)); });
  auto none = outcome.get_future().get();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, citius::CitiusErrorCode::NotConfigured);
  EXPECT_EQ(none.error().message, "CITIUS credentials are not configured");

  ok(c::save_credentials, credentials("joana", "segredo"));
  // A promise can be set only once, hence a second one. The client is the same, so this also shows
  // that the earlier NotConfigured result is not remembered.
  std::promise<std::expected<void, citius::CitiusError>> second;
  state->with_client([&](citius::CitiusClient& client) { second.set_value(client.ensure_session(service)); });
  auto done = second.get_future().get();
  EXPECT_TRUE(done) << done.error().message;
}

}  // namespace

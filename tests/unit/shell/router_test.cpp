/*
 * Checks the path of a call from its key to its reply. The router first asks an access test, then
 * looks for a registered service operation, and otherwise offers the call to a dispatcher. The
 * fixture replaces the access test and the dispatcher with small functions that record what they
 * see, and a later test uses the program's real access table instead. The last test covers the
 * registry alone, whose services must be added before their operations.
 */
#include "shell/router.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/app_config.hpp"
#include "tavrinco/build_settings.hpp"

namespace {

using util::Json;

// Where a routed call ended: its reply, and which handler (if any) saw it.
struct Outcome {
  // Remains if no handler answers, so a call that gets lost cannot pass for a success.
  runtime::Reply reply = std::unexpected(std::string("no reply"));
  std::vector<std::string> reached;
};

// Holds a router whose three collaborators are under the test's control, and logs which handler a
// call reached.
class Routing : public ::testing::Test {
 protected:
  Routing() {
    // Has no operations on purpose: a known service with an unknown operation must still be
    // answered as not found.
    registry.add_service("fs");
    registry.add_service("event");
    registry.add_operation("event", "emit", [this](const Json& args, runtime::ReplyChannel& reply) {
      log.push_back("event.emit");
      reply.ok(args);
    });
    // Throws without answering, to show that the router turns the exception's text into the reply.
    registry.add_operation("event", "listen", [](const Json&, runtime::ReplyChannel&) {
      throw std::logic_error("listener table corrupted");
    });
  }

  // Routes one call with the fixed arguments `{"x": 1}` from the window `main`. The reply is
  // written to a local variable through the channel, so it has to arrive before route returns.
  Outcome route(const std::string& key, const std::string& url = "http://localhost:3001/") {
    Outcome outcome;
    // Cleared for each call, or `reached` would also list the handlers of earlier calls.
    log.clear();
    runtime::ReplyChannel channel([&](runtime::Reply r) { outcome.reply = std::move(r); });
    router.route(shell::Call{key, Json{{"x", 1}}, "main", url}, channel);
    outcome.reached = log;
    return outcome;
  }

  std::vector<std::string> log;
  std::vector<std::string> checked;
  // Declared before the router, which is built from it. The constructor body adds the operations
  // only after the router exists, so the router has to look them up in this registry at the time
  // of the call.
  shell::ServiceRegistry registry;
  shell::Router router{
      [this](std::string_view key, std::string_view label, std::string_view url) -> std::optional<std::string> {
        // Recorded before the decision, so refused calls are listed as well.
        checked.push_back(std::string(key) + "|" + std::string(label) + "|" + std::string(url));
        // The text returned here becomes the error of the reply; returning nothing lets the call
        // pass.
        if (key == "secret_command" || key == "fs.remove") return "Command " + std::string(key) + " not allowed by ACL";
        return std::nullopt;
      },
      registry,
      [this](std::string_view name, Json args, runtime::ReplyChannel& reply) {
        // False means that the dispatcher does not know the command, and the router then answers
        // that it was not found.
        if (name != "set_file_readonly") return false;
        log.push_back(std::string(name));
        reply.ok(Json{{"dispatched", args}});
        return true;
      }};
};

// An empty `reached` for the refused keys shows that no handler ran, not merely that the reply was
// an error. The key with a space at its end shows that keys are not trimmed.
TEST_F(Routing, EveryCallIsTestedFirstThenGoesToItsServiceOrTheDispatcher) {
  struct Case {
    const char* key;
    runtime::Reply reply;
    std::vector<std::string> reached;
  } cases[] = {
      {"event.emit", Json{{"x", 1}}, {"event.emit"}},
      {"set_file_readonly", Json{{"dispatched", {{"x", 1}}}}, {"set_file_readonly"}},
      {"secret_command", std::unexpected(std::string("Command secret_command not allowed by ACL")), {}},
      {"fs.remove", std::unexpected(std::string("Command fs.remove not allowed by ACL")), {}},
      // A registered service without that operation, an unknown service, an unknown command.
      {"fs.read_file", std::unexpected(std::string("Command fs.read_file not found")), {}},
      {"nothing.here", std::unexpected(std::string("Command nothing.here not found")), {}},
      {"email_sync ", std::unexpected(std::string("Command email_sync  not found")), {}},
      // A handler that breaks still answers the call, and the shell goes on.
      {"event.listen", std::unexpected(std::string("listener table corrupted")), {}},
  };
  for (const auto& c : cases) {
    auto outcome = route(c.key);
    EXPECT_EQ(outcome.reply, c.reply) << c.key;
    EXPECT_EQ(outcome.reached, c.reached) << c.key;
  }
}

TEST_F(Routing, TheTestSeesTheKeyTheWindowLabelAndThePageAddressAsGiven) {
  route("fs.read_file", "http://localhost:3000/a?b#c");
  // One entry also means that the access test is asked just once for a call.
  EXPECT_EQ(checked, std::vector<std::string>{"fs.read_file|main|http://localhost:3000/a?b#c"});
}

// With the program's own table: the keys the shell gives its operations are the table's keys.
TEST(RoutingWithTheProgramsTable, TheBridgeKeysAreGrantedToTheDevelopmentPageOnly) {
  // Must outlive the router below, whose access test keeps a reference to the authority inside it.
  auto context = config::build_context();
  // Registration and access table build their keys in separate functions. If these drifted apart,
  // granted operations would be refused.
  EXPECT_EQ(shell::operation_key("event", "listen"), config::service_key("event", "listen"));

  shell::ServiceRegistry registry;
  for (const char* service : {"event", "fs"}) registry.add_service(service);
  for (const char* operation : {"listen", "unlisten", "emit", "emit_to"})
    registry.add_operation("event", operation, [](const Json&, runtime::ReplyChannel& reply) { reply.ok("event"); });
  const auto& authority = context.authority;
  shell::Router router(
      [&](std::string_view key, std::string_view label, std::string_view url) { return authority.check(key, label, url); },
      registry, [](std::string_view, Json, runtime::ReplyChannel& reply) {
        // Accepts any command, so a refusal in the table below can only come from the access test.
        reply.ok("dispatched");
        return true;
      });

  const std::string production = std::string(tavrinco::build::frontend_origin) + "/cases/7";
  struct Case {
    const char* key;
    std::string url;
    runtime::Reply reply;
  } cases[] = {
      {"event.listen", "http://localhost:3001/", Json("event")},
      {"event.unlisten", "http://localhost:3001/deep/path?q=1", Json("event")},
      {"event.emit_to", production, Json("event")},
      {"set_file_readonly", "http://localhost:3001/", Json("dispatched")},
      {"set_file_readonly", production, Json("dispatched")},
      {"fs.read_file", "http://localhost:3001/", std::unexpected(std::string("Command fs.read_file not found"))},
      {"event.listen", "http://localhost:3000/",
       std::unexpected(std::string("Command event.listen not allowed by ACL"))},
      {"set_file_readonly", "https://localhost:3001/",
       std::unexpected(std::string("Command set_file_readonly not allowed by ACL"))},
      // Before the first page is committed there is no address: refused.
      {"event.listen", "", std::unexpected(std::string("Command event.listen not allowed by ACL"))},
      {"email_connect_graph", "http://localhost:3001/",
       std::unexpected(std::string("Command email_connect_graph not allowed by ACL"))},
  };
  for (const auto& c : cases) {
    runtime::Reply reply = std::unexpected(std::string("no reply"));
    runtime::ReplyChannel channel([&](runtime::Reply r) { reply = std::move(r); });
    router.route(shell::Call{c.key, Json::object(), "main", c.url}, channel);
    EXPECT_EQ(reply, c.reply) << c.key << " from " << c.url;
  }
}

TEST(ServiceRegistry, KeepsTheRegistrationOrderAndRefusesABrokenStartUp) {
  shell::ServiceRegistry registry;
  // The names are deliberately not in alphabetical order, so a registry that sorted them would
  // fail the next check.
  for (const char* service : {"process", "deep-link", "single-instance", "updater"}) registry.add_service(service);
  EXPECT_EQ(registry.services(), (std::vector<std::string>{"process", "deep-link", "single-instance", "updater"}));
  // Registering a service twice throws, as does adding an operation to a service that was never
  // added, so a wrong start-up stops at once.
  EXPECT_THROW(registry.add_service("updater"), std::logic_error);
  EXPECT_THROW(registry.add_operation("opener", "open_url", {}), std::logic_error);
  // A lookup that finds nothing gives a null pointer and does not throw, so callers have to test
  // it before the call.
  EXPECT_EQ(registry.find("process.exit"), nullptr);
}

}  // namespace

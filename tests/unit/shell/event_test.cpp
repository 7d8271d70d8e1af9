/*
 * Checks how events travel from an emitter to the handlers a page has registered. The fixture
 * calls the service's operations by key through a registry, and a delivery callback records each
 * message in place of a web view. A message carries the event name, the handlers listening at that
 * moment and the payload. The last test leaves the fixture and sends from a second thread, where
 * delivery has to wait until the main loop is run.
 */
#include "shell/services/event.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using util::Json;

// Each test gets a fresh service, registry and record, so listeners and held events do not carry
// over.
class Events : public ::testing::Test {
 protected:
  Events() {
    // Takes the place of the page: messages are kept in the order of their delivery.
    events->set_deliver([this](const Json& message, shell::services::EventService::Delivered) { delivered.push_back(message); });
    events->register_operations(registry);
  }

  // Runs one operation as a routed call would and hands back its answer. The channel writes into a
  // local variable, so this works only for operations that answer before they return.
  runtime::Reply call(const std::string& operation, const Json& args) {
    // Stays in place if the operation never answers, which then shows as an error and not as an
    // empty success.
    runtime::Reply reply = std::unexpected(std::string("no reply"));
    runtime::ReplyChannel channel([&](runtime::Reply r) { reply = std::move(r); });
    const auto* run = registry.find("event." + operation);
    if (run == nullptr) return std::unexpected("no operation " + operation);
    (*run)(args, channel);
    return reply;
  }

  // The label `main` is what emit_to compares its target with.
  std::shared_ptr<shell::services::EventService> events = std::make_shared<shell::services::EventService>("main");
  shell::ServiceRegistry registry;
  std::vector<Json> delivered;
};

TEST_F(Events, AnEventReachesTheHandlersOfItsListenersOnlyUntilTheyUnlisten) {
  auto a = call("listen", {{"event", "citius-sync"}, {"handler", 10}});
  auto b = call("listen", {{"event", "citius-sync"}, {"handler", 11}});
  auto other = call("listen", {{"event", "email-sync"}, {"handler", 12}});
  ASSERT_TRUE(a && b && other);
  // Two listeners of the same event need different ids, or unlistening one could remove the other.
  EXPECT_NE(*a, *b);

  EXPECT_EQ(call("emit", {{"event", "citius-sync"}, {"payload", {{"type", "started"}}}}), Json(nullptr));
  EXPECT_EQ(call("unlisten", {{"event", "citius-sync"}, {"eventId", *a}}), Json(nullptr));
  // Handler 10 is gone by now, so only 11 remains; the payload left out arrives as null.
  EXPECT_EQ(call("emit", {{"event", "citius-sync"}}), Json(nullptr));
  // Unlistening under another event name, or twice, removes nothing and is no error.
  EXPECT_EQ(call("unlisten", {{"event", "email-sync"}, {"eventId", *b}}), Json(nullptr));
  EXPECT_EQ(call("unlisten", {{"event", "citius-sync"}, {"eventId", *a}}), Json(nullptr));

  // Two emits give two messages, each with all its handlers in one list. Handler 12 is missing
  // because it listens to another event.
  EXPECT_EQ(delivered,
            (std::vector<Json>{
                Json{{"event", "citius-sync"}, {"handlers", {10, 11}}, {"payload", {{"type", "started"}}}},
                Json{{"event", "citius-sync"}, {"handlers", {11}}, {"payload", nullptr}},
            }));
}

TEST_F(Events, EmitToReachesOnlyTheWebViewOfThatLabel) {
  call("listen", {{"event", "ping"}, {"handler", 1}});
  // Another label is no error for the caller: the answer is null as usual, yet nothing is
  // delivered.
  EXPECT_EQ(call("emit_to", {{"target", "settings"}, {"event", "ping"}, {"payload", 1}}), Json(nullptr));
  EXPECT_EQ(call("emit_to", {{"target", "main"}, {"event", "ping"}, {"payload", 2}}), Json(nullptr));
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0]["payload"], 2);
}

TEST_F(Events, ANewPageStartsWithoutListeners) {
  call("listen", {{"event", "ping"}, {"handler", 1}});
  events->forget_listeners();
  // With no listener left, emit returns false and the delivery callback is not reached.
  EXPECT_FALSE(events->emit("ping", 1));
  EXPECT_TRUE(delivered.empty());
}

TEST_F(Events, AHeldEventReachesTheFirstListenerOfItOnce) {
  // Nobody listens yet, so the event is held. Listening to another event does not release it.
  events->send_when_listened("deep-link://new-url", Json::array({"tavrinco://case/1"}));
  call("listen", {{"event", "other"}, {"handler", 1}});
  EXPECT_TRUE(delivered.empty());
  // The first listener of that name gets the held event at once, with handler 2 alone in the list.
  // Handlers 3 and 4 come later and find nothing held.
  call("listen", {{"event", "deep-link://new-url"}, {"handler", 2}});
  call("listen", {{"event", "deep-link://new-url"}, {"handler", 3}});
  events->forget_listeners();  // a new page listens again: nothing more
  call("listen", {{"event", "deep-link://new-url"}, {"handler", 4}});
  EXPECT_EQ(delivered, (std::vector<Json>{Json{{"event", "deep-link://new-url"},
                                               {"handlers", {2}},
                                               {"payload", Json::array({"tavrinco://case/1"})}}}));
}

TEST_F(Events, MalformedArgumentsAreRejectedWithTheArgumentText) {
  struct Case {
    const char* operation;
    Json args;
    const char* error;
  } cases[] = {
      {"listen", {{"handler", 1}}, "invalid args `event` for command `event.listen`: command event.listen missing required key event"},
      {"listen", {{"event", 5}, {"handler", 1}}, "invalid args `event` for command `event.listen`: "},
      {"listen", {{"event", "x"}}, "invalid args `handler` for command `event.listen`: command event.listen missing required key handler"},
      {"unlisten", {{"event", "x"}, {"eventId", "1"}}, "invalid args `eventId` for command `event.unlisten`: "},
      {"emit", Json::object(), "invalid args `event` for command `event.emit`: command event.emit missing required key event"},
      {"emit_to", {{"event", "x"}}, "invalid args `target` for command `event.emit_to`: command event.emit_to missing required key target"},
  };
  for (const auto& c : cases) {
    auto reply = call(c.operation, c.args);
    ASSERT_FALSE(reply) << c.operation << " " << c.args;
    // Only the start is compared, because some rows leave out the detail that follows the colon.
    EXPECT_TRUE(reply.error().starts_with(c.error)) << reply.error();
  }
  // A refused listen must not leave a half-made listener behind.
  EXPECT_EQ(events->listener_count(), 0u);
}

// Events of the program come from any thread; the page hears them on the main thread.
TEST(PageEventSink, HandsEventsFromOtherThreadsToTheMainLoop) {
  auto events = std::make_shared<shell::services::EventService>("main");
  std::vector<std::pair<Json, std::thread::id>> delivered;
  // The thread id is recorded with the message, so that the test can tell where the callback ran.
  events->set_deliver([&](const Json& message, shell::services::EventService::Delivered) { delivered.emplace_back(message, std::this_thread::get_id()); });
  events->listen("email-sync", 3);
  shell::services::PageEventSink sink(events);

  // This thread owns the default main context, as the GTK main thread does.
  GMainContext* main = g_main_context_default();
  ASSERT_TRUE(g_main_context_acquire(main));
  bool sent = false;
  // The result is true once the event is handed over, before any handler has heard it.
  std::thread worker([&] { sent = sink.emit("email-sync", Json{{"kind", "progress"}}); });
  // Joining first makes `sent` and `delivered` readable here without a race.
  worker.join();
  EXPECT_TRUE(sent);
  EXPECT_TRUE(delivered.empty()) << "delivered off the main loop";
  // The loop runs without blocking, so the clock is checked on each turn and a lost event fails
  // the test after five seconds instead of hanging it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (delivered.empty() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(main, FALSE);
  g_main_context_release(main);

  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].first, (Json{{"event", "email-sync"}, {"handlers", {3}}, {"payload", {{"kind", "progress"}}}}));
  EXPECT_EQ(delivered[0].second, std::this_thread::get_id());

  // Drops the test's own reference. The false that follows shows that the sink does not keep the
  // service alive.
  events.reset();
  EXPECT_FALSE(sink.emit("email-sync", nullptr)) << "the shell is gone";
}

}  // namespace

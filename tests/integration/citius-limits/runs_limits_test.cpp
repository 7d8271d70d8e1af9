// Portal commands whose request stalls (short limits, the keychain of gnome-keyring, the fake
// portal): the stalled request fails on the stall limit like any failed fetch, the portal
// state is given back, and a command queued behind it runs.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "../citius-runs/runs_fixture.hpp"
#include "citius/commands.hpp"
#include "short_limits.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using fakeportal::FakePortal;
using util::Json;
namespace c = citius::commands;

const bool limits_set = testsupport::use_short_limits();
const std::string kStall = "network error: less than 1 KiB transferred in " + testsupport::stall_text() + " (stall limit)";

class StalledRuns : public runs::Fixture {
 protected:
  void SetUp() override {
    // A fatal failure here returns before the base fixture is set up, and GoogleTest then skips
    // the test body.
    ASSERT_TRUE(limits_set);
    Fixture::SetUp();
  }

  // Keeps the order in which the sink holds the payloads, so front and back are the first and last
  // event of a run.
  std::vector<std::string> types(const char* event) const {
    std::vector<std::string> out;
    for (const auto& p : sink->payloads(event)) out.push_back(p.at("type").get<std::string>());
    return out;
  }
  // When the first event of that name arrived, polled; none within 20 s fails.
  Clock::time_point first_event(const char* event) const {
    // Returns at once if such an event is already there; otherwise the time is late by about one 5
    // ms poll. It throws because ASSERT macros need a function that returns void.
    const auto give_up = Clock::now() + 20s;
    while (sink->payloads(event).empty()) {
      if (Clock::now() > give_up) throw std::runtime_error(std::string("no ") + event);
      std::this_thread::sleep_for(5ms);
    }
    return Clock::now();
  }
  // Waits until the fake portal has seen a request for `path`.
  void wait_for_request(const std::string& path) const {
    // Requests recorded before the call count too, so this suits only a path that the test has not
    // caused to be fetched earlier.
    const auto give_up = Clock::now() + 20s;
    auto seen = [&] {
      for (const auto& r : portal.requests())
        if (r.path == path) return true;
      return false;
    };
    while (!seen()) {
      if (Clock::now() > give_up) throw std::runtime_error("no request for " + path);
      std::this_thread::sleep_for(5ms);
    }
  }
};

TEST_F(StalledRuns, AnImportQueuedBehindAStalledConnectionTestStartsOnceTheBoundExpires) {
  // Silent for one request only: the import queued behind must get through to the end.
  portal.set_login_page(fakeportal::LoginPage::SilentOnce);
  const auto began = Clock::now();
  auto tested = start(c::test_connection);
  // Without this wait the import could take the portal state first, and nothing would be queued
  // behind the stall.
  wait_for_request("/habilus/myhabilus/login.aspx");
  auto imported = start(c::import_active_processes);

  // The import's first event marks when it got its turn. Measured from before the connection test
  // began, that must be at least the stall limit.
  const auto import_started = first_event("citius-import");
  EXPECT_GE(import_started - began, testsupport::kShortStall);
  EXPECT_LT(import_started - began, testsupport::kShortStall + testsupport::kLimitMargin);
  // The command itself succeeds: the network failure is reported inside its value, with ok false,
  // and not as an error reply.
  auto reply = testsupport::wait_reply(tested, 20s);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, (Json{{"ok", false}, {"code", "network"}, {"message", kStall}}));

  auto import_reply = testsupport::wait_reply(imported, 20s);
  ASSERT_TRUE(import_reply) << import_reply.error();
  EXPECT_EQ(*import_reply, Json(nullptr));
  const auto import_events = types("citius-import");
  ASSERT_FALSE(import_events.empty());
  EXPECT_EQ(import_events.front(), "started");
  EXPECT_EQ(import_events.back(), "done");
  EXPECT_EQ(sink->payloads("citius-import").back().at("processesEmitted"), 4);
}

TEST_F(StalledRuns, ASyncGoesOnPastAStalledCaseHeaderAndAQueuedImportThenRuns) {
  fakeportal::Page silent;
  silent.silent = true;
  // Just this case header stalls; the rest of the portal answers, so the sync can carry on.
  site.get("/habilus/myhabilus/dp.aspx?ID=P%2F1&UNO=S2", silent);
  const Json args = {{"options", {{"fetchUnread", false},
                                  {"cases", {{{"caseId", "c1"}, {"courtCaseNumber", "1234/21.5T8LSB"},
                                              {"knownReferences", {"20"}}}}}}}};
  auto synced = start(c::sync, args);
  // An event from the sync proves that it is already running, so the import started next has to
  // queue.
  first_event("citius-sync");
  auto imported = start(c::import_active_processes);

  auto reply = testsupport::wait_reply(synced, 30s);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, Json(nullptr));
  const auto events = sink->payloads("citius-sync");
  // Stays null when no warning was sent, which fails the comparison below; with several, the last
  // one is compared.
  Json warning;
  for (const auto& e : events)
    if (e.at("type") == "warning") warning = e;
  EXPECT_EQ(warning, (Json{{"type", "warning"}, {"caseId", "c1"}, {"message", "failed to fetch case header: " + kStall}}));
  const auto sync_types = types("citius-sync");
  // The case is still finished after its header failed: the stall costs a warning, not the case or
  // the run.
  EXPECT_NE(std::find(sync_types.begin(), sync_types.end(), "caseFinished"), sync_types.end());
  EXPECT_EQ(sync_types.back(), "done");

  auto import_reply = testsupport::wait_reply(imported, 30s);
  ASSERT_TRUE(import_reply) << import_reply.error();
  EXPECT_EQ(types("citius-import").back(), "done");
}

}  // namespace

// The real program under a private X server and session bus, with its test pages served on
// ports 3001 (the development location) and 3000.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <thread>

#include "program.hpp"
#include "slowdown.hpp"
#include "support/install.hpp"
#include "tavrinco/build_settings.hpp"

namespace {

using namespace std::chrono_literals;
using e2e::kPageTimeout;
using e2e::ProgramTest;
using util::Json;

Json ok(Json value) { return Json{{"ok", true}, {"value", std::move(value)}}; }
Json refused(const std::string& text) { return Json{{"ok", false}, {"error", text}}; }

TEST_F(ProgramTest, CallsFromTheDevelopmentPageAreTestedAndRouted) {
  // Two document versions: one for the granted command to lock, one that a subframe must not reach.
  auto versions = folders_path() / "cache" / "rozi.kelmora.tavrinco" / "document_versions";
  std::filesystem::create_directories(versions);
  auto locked = versions / "v1.txt";
  auto unlocked = versions / "v2.txt";
  for (const auto& file : {locked, unlocked}) {
    std::ofstream(file) << "version";
    chmod(file.c_str(), 0666);
  }
  ASSERT_NO_FATAL_FAILURE(start("calls.html", {{"LOCKED", locked.string()}, {"UNLOCKED", unlocked.string()}}));

  auto results = wait_report("calls");
  ASSERT_TRUE(results.is_object()) << results;
  struct Case {
    const char* name;
    Json expected;
  } cases[] = {
      {"granted command", ok(nullptr)},
      {"granted command with bad arguments",
       refused("invalid args `readonly` for command `set_file_readonly`: command set_file_readonly missing "
               "required key readonly")},
      {"unknown key", refused("Command no_such_command not allowed by ACL")},
      {"command without permission", refused("Command email_connect_graph not allowed by ACL")},
      {"service operation without handler", refused("Command fs.scope-appcache-recursive not found")},
      {"refused service operation", refused("Command window.close not allowed by ACL")},
      {"text with a lone surrogate", refused("malformed call: not JSON")},
      {"deeply nested call", Json{{"id", 1000000000}, {"ok", false}, {"error", "malformed call: nested too deeply"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(results[c.name], c.expected) << c.name;
  EXPECT_EQ(results["content size"]["value"], Json::array({1440, 900}));

  struct stat st{};
  ASSERT_EQ(stat(locked.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0222, 0u) << "the granted command did not reach the file";

  // Listened, emitted to everyone and to "main", not to another label, nothing after unlisten.
  auto id = results["listener id"]["value"];
  ASSERT_TRUE(id.is_number_integer()) << results;
  Json expected_events = Json::array(
      {Json{{"event", "e2e-ping"}, {"id", id}, {"payload", Json{{"n", 1}, {"text", "a\u2028b \"quoted\" </script>"}}}},
       Json{{"event", "e2e-ping"}, {"id", id}, {"payload", 2}}});
  EXPECT_EQ(results["events received"]["value"], expected_events);

  // A subframe of another origin has no bridge, cannot reach the top document, and a call it
  // sends the way the bridge does reaches nothing.
  EXPECT_EQ(wait_report("frame"), (Json{{"bridge", "undefined"}, {"handlers", "undefined"}, {"parentDocument", "blocked"}}));
  ASSERT_EQ(stat(unlocked.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u) << "a call from the subframe reached the dispatcher";

  auto median_ms = results["round trip median ms"]["value"];
  ASSERT_TRUE(median_ms.is_number()) << results;
  std::cout << "bridge invoke round trip, median of 40 batch means (20 calls each): " << median_ms.get<double>() * 1000.0 << " us\n";
  RecordProperty("invoke_round_trip_median_us", std::to_string(median_ms.get<double>() * 1000.0));
}

TEST_F(ProgramTest, CallsAfterNavigatingToPort3000AreRefused) {
  ASSERT_NO_FATAL_FAILURE(start("navigate.html"));
  EXPECT_EQ(wait_report("before"), ok(nullptr));
  EXPECT_EQ(wait_report("elsewhere"),
            (Json{{"granted command", refused("Command set_file_readonly not allowed by ACL")},
                  {"event listen", refused("Command event.listen not allowed by ACL")}}));
}

TEST_F(ProgramTest, CallsDuringAProvisionalLoadCountAsThePageThatMakesThem) {
  auto versions = folders_path() / "cache" / "rozi.kelmora.tavrinco" / "document_versions";
  std::filesystem::create_directories(versions);
  auto unlocked = versions / "v1.txt";
  std::ofstream(unlocked) << "version";
  chmod(unlocked.c_str(), 0666);
  ASSERT_NO_FATAL_FAILURE(start("torace.html", {{"UNLOCKED", unlocked.string()}}));

  // The page on port 3000 calls while a load redirected to the development location is
  // still provisional; that load then ends without a page.
  EXPECT_EQ(wait_report("race"),
            (Json{{"calls", true}, {"outcomes", Json::array({"Command set_file_readonly not allowed by ACL"})}}));
  struct stat st{};
  ASSERT_EQ(stat(unlocked.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u) << "a call of the port 3000 page was admitted";
}

TEST_F(ProgramTest, EventsForAPageNeverReachAPageOfAnotherOriginThatReplacesIt) {
  // The development page has events sent to itself without pause and leaves for a page on
  // 127.0.0.1:3000, which counts every event message that reaches its document.
  ASSERT_NO_FATAL_FAILURE(start("stream.html"));
  EXPECT_EQ(wait_report("streaming"), Json(true));
  EXPECT_EQ(wait_report("seen by the next page"), Json(0));
}

TEST_F(ProgramTest, ASecondLaunchHandsItsDeepLinksToTheRunningWindowAndExitsZero) {
  ASSERT_NO_FATAL_FAILURE(start("deeplink.html"));
  ASSERT_EQ(wait_report("ready"), Json(true));

  auto second = launch({TAVRINCO_BINARY, "tavrinco://case/1", "--flag", "https://elsewhere/", "tavrinco://mail/2"},
                       "second.log");
  EXPECT_EQ(second->wait(20s), std::optional<int>(0)) << "second launch log:\n"
                                                       << std::ifstream(folders_path() / "second.log").rdbuf();

  auto event = wait_report("deep link");
  EXPECT_EQ(event["event"], "deep-link://new-url");
  EXPECT_EQ(event["payload"], Json::array({"tavrinco://case/1", "tavrinco://mail/2"}));

  // A later launch without links sends nothing: the next delivery is that of the launch after
  // it, whose hand-over comes after the third's.
  auto third = launch({TAVRINCO_BINARY, "--flag"}, "third.log");
  EXPECT_EQ(third->wait(20s), std::optional<int>(0));
  auto fourth = launch({TAVRINCO_BINARY, "tavrinco://sentinel"}, "fourth.log");
  EXPECT_EQ(fourth->wait(20s), std::optional<int>(0));
  const auto deliveries = reports_.wait_for_count("deep link", 2, kPageTimeout);
  ASSERT_EQ(deliveries.size(), 2u) << reports_.names();
  EXPECT_EQ(deliveries[1]["payload"], Json::array({"tavrinco://sentinel"}));
  EXPECT_FALSE(program_->wait(0ms)) << "the running instance ended";
}

// A restart after an update starts the program's new file in the same process, with the same
// arguments, and the restarted program takes later launches' deep links as before.
TEST_F(ProgramTest, ARestartStartsTheReplacedProgramAndLaterLaunchesStillHandOver) {
  const auto program = folders_path() / "tavrinco";
  std::filesystem::copy_file(TAVRINCO_BINARY, program);
  std::filesystem::permissions(program, std::filesystem::perms(0755));
  ASSERT_NO_FATAL_FAILURE(start("restart_links.html", {}, false));
  program_ = launch({program.string(), "tavrinco://start/1"}, "program.log");
  ASSERT_EQ(wait_report("ready"), Json::array({"tavrinco://start/1"}));

  // An update puts a new file at the program's path, as dpkg does.
  std::filesystem::copy_file(program, folders_path() / "tavrinco.new");
  ASSERT_EQ(std::rename((folders_path() / "tavrinco.new").c_str(), program.c_str()), 0);
  auto asking = launch({program.string(), "tavrinco://restart"}, "asking.log");
  EXPECT_EQ(asking->wait(20s), std::optional<int>(0)) << std::ifstream(folders_path() / "asking.log").rdbuf();
  EXPECT_EQ(wait_report("restarting"), ok(nullptr));
  for (auto until = std::chrono::steady_clock::now() + kPageTimeout;
       reports_.all("ready").size() < 2 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(100ms);
  const auto ready = reports_.all("ready");
  ASSERT_EQ(ready.size(), 2u) << "program log:\n" << log();
  EXPECT_EQ(ready[1], Json::array({"tavrinco://start/1"}));
  // The same process, now running the new file.
  struct stat running {}, installed {};
  ASSERT_EQ(stat(("/proc/" + std::to_string(program_->pid()) + "/exe").c_str(), &running), 0);
  ASSERT_EQ(stat(program.c_str(), &installed), 0);
  EXPECT_EQ(running.st_ino, installed.st_ino);
  EXPECT_EQ(running.st_dev, installed.st_dev);

  auto later = launch({program.string(), "tavrinco://after/2"}, "later.log");
  EXPECT_EQ(later->wait(20s), std::optional<int>(0)) << std::ifstream(folders_path() / "later.log").rdbuf();
  for (auto until = std::chrono::steady_clock::now() + kPageTimeout; std::chrono::steady_clock::now() < until;) {
    const auto links = reports_.all("deep link");
    if (std::any_of(links.begin(), links.end(),
                    [](const Json& e) { return e["payload"] == Json::array({"tavrinco://after/2"}); }))
      break;
    std::this_thread::sleep_for(100ms);
  }
  const auto links = reports_.all("deep link");
  EXPECT_TRUE(std::any_of(links.begin(), links.end(),
                          [](const Json& e) { return e["payload"] == Json::array({"tavrinco://after/2"}); }))
      << reports_.names();
  EXPECT_FALSE(program_->wait(0ms)) << "the restarted program ended";
}

// The installed desktop entry makes the program the handler of its URL scheme: xdg-open hands
// a link to the running program, and starts the program with it when none runs.
TEST_F(ProgramTest, XdgOpenDeliversALinkToTheRunningProgram) {
  ASSERT_NO_FATAL_FAILURE(install_here());
  ASSERT_NO_FATAL_FAILURE(start("deeplink.html"));
  const std::string entry = std::string(tavrinco::build::identifier) + ".desktop";
  ASSERT_EQ(tool({"xdg-mime", "default", entry, "x-scheme-handler/tavrinco"}).status, 0);
  EXPECT_EQ(tool({"xdg-mime", "query", "default", "x-scheme-handler/tavrinco"}).output, entry + "\n");
  ASSERT_EQ(wait_report("ready"), Json(true));
  EXPECT_EQ(wait_report("current"), Json(nullptr));  // started without a link

  auto opener = launch({"xdg-open", "tavrinco://case/1"}, "xdg-open.log");
  EXPECT_EQ(opener->wait(20s), std::optional<int>(0)) << std::ifstream(folders_path() / "xdg-open.log").rdbuf();
  auto event = wait_report("deep link");
  EXPECT_EQ(event["event"], "deep-link://new-url");
  EXPECT_EQ(event["payload"], Json::array({"tavrinco://case/1"}));

  // The window's class is the entry's StartupWMClass, so the task bar puts it under the launcher.
  const auto wm_class = tool({"xprop", "-name", "Tavrinco", "WM_CLASS"});
  EXPECT_EQ(wm_class.output, "WM_CLASS(STRING) = \"" + std::string(tavrinco::build::identifier) + "\", \"" +
                                 std::string(tavrinco::build::identifier) + "\"\n");
}

TEST_F(ProgramTest, XdgOpenStartsTheProgramWithTheLinkWhenNoneRuns) {
  ASSERT_NO_FATAL_FAILURE(install_here());
  ASSERT_NO_FATAL_FAILURE(start("deeplink.html", {}, false));
  const std::string entry = std::string(tavrinco::build::identifier) + ".desktop";
  ASSERT_EQ(tool({"xdg-mime", "default", entry, "x-scheme-handler/tavrinco"}).status, 0);

  // xdg-open runs the entry's command and waits for it: the program ends with this process.
  program_ = launch({"xdg-open", "tavrinco://case/1"}, "program.log");
  ASSERT_EQ(wait_report("ready"), Json(true));
  EXPECT_EQ(wait_report("current"), Json::array({"tavrinco://case/1"}));
  auto event = wait_report("deep link");
  EXPECT_EQ(event["event"], "deep-link://new-url");
  EXPECT_EQ(event["payload"], Json::array({"tavrinco://case/1"}));
}

// The toolkit reads none of the arguments as its own options: its service switch is handed
// over like any other argument, at once.
TEST_F(ProgramTest, ASecondLaunchHandsOverTheToolkitsOwnOptionsAsGiven) {
  ASSERT_NO_FATAL_FAILURE(start("deeplink.html"));
  ASSERT_EQ(wait_report("ready"), Json(true));

  const auto start = std::chrono::steady_clock::now();
  auto second = launch({TAVRINCO_BINARY, "--gapplication-service", "tavrinco://x"}, "second.log");
  EXPECT_EQ(second->wait(20s), std::optional<int>(0)) << "second launch log:\n"
                                                       << std::ifstream(folders_path() / "second.log").rdbuf();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  auto event = wait_report("deep link");
  EXPECT_EQ(event["payload"], Json::array({"tavrinco://x"}));
}

// A running instance that does not answer (stopped) costs a later launch the hand-over limit
// and one line, with status 1, and no window.
TEST_F(ProgramTest, ASecondLaunchGivesUpOnARunningInstanceThatDoesNotAnswer) {
  ASSERT_NO_FATAL_FAILURE(start("deeplink.html"));
  ASSERT_EQ(wait_report("ready"), Json(true));
  ASSERT_EQ(::kill(program_->pid(), SIGSTOP), 0);

  env_.push_back("TAVRINCO_TEST_LIMITS_MS=hand_over=1500");
  const auto start = std::chrono::steady_clock::now();
  auto second = launch({TAVRINCO_BINARY, "tavrinco://case/1"}, "second.log");
  const auto status = second->wait(20s);
  const auto took = std::chrono::steady_clock::now() - start;
  ::kill(program_->pid(), SIGCONT);
  EXPECT_EQ(status, std::optional<int>(1));
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 1500ms + 2s * testsupport::kSlowdown);
  std::ifstream in(folders_path() / "second.log");
  const std::string text(std::istreambuf_iterator<char>(in), {});
  EXPECT_EQ(text, "the running instance did not answer within 1500 ms (hand-over limit)\n");
}

TEST_F(ProgramTest, WindowOperationsAnswerAndWindowEventsReachThePage) {
  ASSERT_NO_FATAL_FAILURE(start("window.html"));
  auto results = wait_report("window");
  ASSERT_TRUE(results.is_object()) << results;

  const auto value = [&](const std::string& key) { return results[key]["value"]; };
  for (const auto& [key, result] : results.items()) {
    if (!result.is_object() || !result.contains("ok")) continue;
    if (key == "window.activity_name" || key == "window.scene_identifier")
      EXPECT_EQ(result, refused("unsupported on this platform")) << key;
    else if (key == "window.maximize")
      EXPECT_EQ(result, refused("Command window.maximize not allowed by ACL"));
    else
      EXPECT_EQ(result["ok"], true) << key << ": " << result;
  }
  EXPECT_EQ(value("window.title"), "Tavrinco");
  EXPECT_EQ(value("window.get_all_windows"), Json::array({"main"}));
  EXPECT_EQ(value("webview.get_all_webviews"), Json::array({Json{{"label", "main"}, {"windowLabel", "main"}}}));
  EXPECT_EQ(value("window.scale_factor"), 1);
  EXPECT_EQ(value("window.inner_size"), (Json{{"width", 1440}, {"height", 900}}));
  EXPECT_EQ(value("webview.webview_size"), (Json{{"width", 1440}, {"height", 900}}));
  EXPECT_EQ(value("webview.webview_position"), (Json{{"x", 0}, {"y", 0}}));
  EXPECT_EQ(value("window.theme"), "light");
  for (const char* flag : {"window.is_closable", "window.is_decorated", "window.is_enabled", "window.is_maximizable",
                           "window.is_minimizable", "window.is_resizable", "window.is_visible", "window.is_focused"})
    EXPECT_EQ(value(flag), true) << flag;
  for (const char* flag :
       {"window.is_always_on_top", "window.is_fullscreen", "window.is_maximized", "window.is_minimized"})
    EXPECT_EQ(value(flag), false) << flag;
  // One screen of Xvfb, 1600 x 1000.
  const Json screen{{"name", "screen"},  // Xvfb's name for its screen
                    {"position", {{"x", 0}, {"y", 0}}},
                    {"size", {{"width", 1600}, {"height", 1000}}},
                    {"scaleFactor", 1}};
  auto without_work_area = [](Json monitor) {
    if (monitor.is_object()) monitor.erase("workArea");
    return monitor;
  };
  ASSERT_EQ(value("window.available_monitors").size(), 1u) << results;
  EXPECT_EQ(without_work_area(value("window.available_monitors")[0]), screen);
  EXPECT_EQ(without_work_area(value("window.current_monitor")), screen);
  EXPECT_EQ(without_work_area(value("window.monitor_from_point")), screen);
  EXPECT_EQ(value("window.monitor_from_point outside"), nullptr);
  const auto outer = value("window.outer_size");
  EXPECT_GE(outer["width"].get<int>(), 1440) << outer;
  EXPECT_GE(outer["height"].get<int>(), 900) << outer;

  // Maximize toggles, and each toggle gives a resize event.
  EXPECT_EQ(results["maximized"], ok(true));
  EXPECT_EQ(results["maximized after restore"], ok(false));
  const auto big = results["resized after maximize"];
  EXPECT_GT(big["width"].get<int>(), 1440) << big;
  EXPECT_EQ(results["resized after restore"], (Json{{"width", 1440}, {"height", 900}}));
  EXPECT_EQ(results["webview.internal_toggle_devtools open"], ok(nullptr));
  EXPECT_EQ(results["webview.internal_toggle_devtools close"], ok(nullptr));

  // The window carries the context's 32 x 32 icon.
  e2e::XClient x(xvfb_.address);
  ASSERT_TRUE(x.connected());
  const auto window = x.wait_for_window(kPageTimeout);
  ASSERT_NE(window, 0u);
  const auto icon = x.cardinals(window, "_NET_WM_ICON");
  ASSERT_EQ(icon.size(), 2u + 32 * 32) << "the window has no 32 x 32 icon";
  EXPECT_EQ(icon[0], 32);
  EXPECT_EQ(icon[1], 32);
  EXPECT_EQ((static_cast<unsigned long>(icon[2]) & 0xFFFFFFFFu) >> 24, 0xFFu) << "the icon's pixels are opaque";

  // A close request reaches the page's listener, and then the window closes.
  x.request_close(window);
  EXPECT_EQ(wait_report("close requested"), Json(nullptr));
  EXPECT_EQ(program_->wait(20s), std::optional<int>(0)) << log();
  EXPECT_EQ(reports_.all("close requested").size(), 1u);
}

TEST_F(ProgramTest, TheThemeFollowsADarkDesktopTheme) {
  // No colour-scheme portal runs here: the GTK theme the desktop sets decides.
  extra_env_.push_back("GTK_THEME=Adwaita:dark");
  ASSERT_NO_FATAL_FAILURE(start("theme.html"));
  EXPECT_EQ(wait_report("theme"), ok("dark"));
}

TEST_F(ProgramTest, TheOfflinePageStandsInUntilTheFrontEndAnswersARetry) {
  // Nothing listens on port 3001: the front-end refuses connections.
  ASSERT_NO_FATAL_FAILURE(start(""));
  ASSERT_TRUE(log_shows("showing the offline page")) << log();
  EXPECT_NE(log().find("http://localhost:3001/"), std::string::npos) << log();

  ASSERT_NO_FATAL_FAILURE(serve_development_page("ready.html"));
  e2e::XClient x(xvfb_.address);
  ASSERT_NE(x.wait_for_window(kPageTimeout), 0u);
  // The retry button has the focus once the offline page has loaded: Return presses it. A
  // press that comes before that is lost, so press until the real page reports.
  std::optional<Json> ready;
  for (auto deadline = std::chrono::steady_clock::now() + kPageTimeout;
       !ready && std::chrono::steady_clock::now() < deadline;) {
    x.press_return();
    ready = reports_.wait_for("ready", 2s);
  }
  ASSERT_TRUE(ready) << "the real page never answered; program log:\n" << log();
  EXPECT_EQ(*ready, ok("linux"));
}

// process.restart runs the program again in place of this one, once its reply has gone out: the
// new program loads the page, which finds the count its first start saved, and the process the
// test started goes on.
TEST_F(ProgramTest, ARestartRunsTheProgramAgain) {
  ASSERT_NO_FATAL_FAILURE(start("restart.html"));
  EXPECT_EQ(wait_report("after restart"), Json(2)) << log();
  EXPECT_FALSE(program_->wait(0ms)) << "the restarted program ended";
}

// The save dialog is GTK's own (no desktop portal runs here): it opens over the window, and
// closed with Escape, as a user cancels it, it answers null.
TEST_F(ProgramTest, TheSaveDialogOpensAndCancelledAnswersNull) {
  ASSERT_NO_FATAL_FAILURE(start("dialog.html"));
  ASSERT_EQ(wait_report("ready"), Json(true));
  e2e::XClient x(xvfb_.address);
  ASSERT_NE(x.wait_for_window(kPageTimeout), 0u);
  const auto deadline = std::chrono::steady_clock::now() + kPageTimeout;
  while (x.window_count() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_GE(x.window_count(), 2u) << "no dialog window; program log:\n" << log();
  // The dialog has the focus once it is mapped; a press that comes before that is lost.
  std::optional<Json> picked;
  while (!picked && std::chrono::steady_clock::now() < deadline) {
    x.press_escape();
    picked = reports_.wait_for("picked", 2s);
  }
  ASSERT_TRUE(picked) << "the dialog never answered; program log:\n" << log();
  EXPECT_EQ(*picked, ok(nullptr));
  EXPECT_FALSE(program_->wait(0ms)) << "the program ended";
}

TEST_F(ProgramTest, LinksToOtherOriginsGoToTheBrowserAndTheWindowStays) {
  navigation_origins_.clear();
  ASSERT_NO_FATAL_FAILURE(start("links.html"));
  EXPECT_EQ(wait_report("start"), "http://localhost:3001/");

  const auto links = opened_links(3);
  EXPECT_EQ(std::set<std::string>(links.begin(), links.end()),
            (std::set<std::string>{"https://example.invalid/opened", "https://example.invalid/blank",
                                   "http://127.0.0.1:3000/elsewhere.html"}))
      << log();
  // The page still runs where it was, well after the navigation was turned away.
  const auto seen = reports_.all("still here").size();
  const auto deadline = std::chrono::steady_clock::now() + kPageTimeout;
  while (reports_.all("still here").size() < seen + 5 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  const auto still = reports_.all("still here");
  ASSERT_GE(still.size(), seen + 5) << "the page stopped reporting\n" << log();
  EXPECT_EQ(still.back()["href"], "http://localhost:3001/");
  EXPECT_TRUE(reports_.all("elsewhere").empty()) << "the window went to port 3000";
}

// Start-up failures that come from the shell end the process with status 101 and one line.
TEST(ProgramStartUp, WithoutASessionBusOrADisplayItExitsWith101) {
  testsupport::TempDir root;
  auto xvfb = e2e::start_xvfb(root / "xvfb.log");
  auto bus = e2e::start_session_bus(root / "bus.log");
  ASSERT_FALSE(xvfb.address.empty());
  ASSERT_FALSE(bus.address.empty());

  struct Case {
    const char* name;
    std::string display;
    std::string bus;
    const char* message;
  } cases[] = {
      {"no-bus", xvfb.address, "unix:path=" + (root / "no-such-socket").string(),
       "running the application failed: cannot register on the session bus"},
      {"no-display", "", bus.address, "running the application failed: cannot open the display"},
  };
  for (const auto& c : cases) {
    auto log = root / (std::string(c.name) + ".log");
    std::vector<std::string> env{"PATH=/usr/bin:/bin", "DBUS_SESSION_BUS_ADDRESS=" + c.bus,
                                 "HOME=" + root.path().string(), "XDG_CONFIG_HOME=" + (root / "config").string(),
                                 "XDG_DATA_HOME=" + (root / "data").string(),
                                 "XDG_CACHE_HOME=" + (root / "cache").string()};
    if (!c.display.empty()) env.push_back("DISPLAY=" + c.display);
    e2e::Process program({TAVRINCO_BINARY}, env, log);
    EXPECT_EQ(program.wait(20s), std::optional<int>(101)) << c.name;
    std::ifstream in(log);
    std::string text(std::istreambuf_iterator<char>(in), {});
    EXPECT_TRUE(text.starts_with(c.message)) << c.name << ": " << text;
  }
}

}  // namespace

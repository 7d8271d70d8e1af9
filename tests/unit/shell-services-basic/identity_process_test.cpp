// The application, deep-link and process services: who the program is, the links it was
// started with, and how the page ends or restarts it (through the test hook, never for real).
#include <glib.h>
#include <gtest/gtest.h>

#include <set>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "shell/services/app.hpp"
#include "shell/services/deep_link.hpp"
#include "shell/services/process.hpp"
#include "install.hpp"
#include "temp_dir.hpp"

namespace {

using util::Json;
namespace services = shell::services;

// Folds a reply into one string, so that a single comparison checks both whether it succeeded and
// what it carries. A value appears as its JSON text: strings keep their quotes and an empty answer
// reads `ok null`.
std::string text_of(const runtime::Reply& reply) { return reply ? "ok " + reply->dump() : "error " + reply.error(); }

TEST(AppService, AnswersWithTheApplicationsIdentity) {
  services::AppService app({"Tavrinco", "0.5.1", "rozi.kelmora.tavrinco"});
  EXPECT_EQ(text_of(app.run("name", Json::object())), R"(ok "Tavrinco")");
  EXPECT_EQ(text_of(app.run("version", Json::object())), R"(ok "0.5.1")");
  EXPECT_EQ(text_of(app.run("identifier", Json::object())), R"(ok "rozi.kelmora.tavrinco")");
  EXPECT_EQ(text_of(app.run("supports_multiple_windows", Json::object())), "ok false");
  // Asked of the WebKitGTK library loaded at run time, not taken from the headers' macros, so the
  // expectation follows the installed library.
  const std::string webkit = std::to_string(webkit_get_major_version()) + "." +
                             std::to_string(webkit_get_minor_version()) + "." + std::to_string(webkit_get_micro_version());
  EXPECT_EQ(text_of(app.run("toolkit_version", Json::object())), "ok \"" + webkit + "\"");
  EXPECT_EQ(text_of(app.run("show", Json::object())), "error Command app.show not found");
}

TEST(AppService, BundleTypeSaysWhetherTheProgramRunsFromAnAppImage) {
  services::AppService app({"Tavrinco", "0.5.1", "rozi.kelmora.tavrinco"});
  const char* before = std::getenv("APPIMAGE");
  // Copied before the first change, because the pointer from `getenv` leads into the environment
  // that `setenv` and `unsetenv` alter. The optional keeps an unset variable apart from an empty
  // one.
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  unsetenv("APPIMAGE");
  EXPECT_EQ(text_of(app.run("bundle_type", Json::object())), "ok null");
  setenv("APPIMAGE", "/opt/Tavrinco.AppImage", 1);
  EXPECT_EQ(text_of(app.run("bundle_type", Json::object())), R"(ok "appimage")");
  // The environment belongs to the whole test program, so later cases must find it as it was. Only
  // EXPECT checks come before this, so a failed one still gets here.
  if (saved)
    setenv("APPIMAGE", saved->c_str(), 1);
  else
    unsetenv("APPIMAGE");
}

TEST(AppService, ListenersAreKeptOnceEachAndRemoved) {
  services::AppService app({"Tavrinco", "0.5.1", "rozi.kelmora.tavrinco"});
  EXPECT_EQ(text_of(app.run("register_listener", {{"event", "exit-requested"}, {"handler", 4}})), "ok null");
  // A page loaded again registers its listeners again: they are the same ones.
  EXPECT_EQ(text_of(app.run("register_listener", {{"event", "exit-requested"}, {"handler", 4}})), "ok null");
  EXPECT_EQ(text_of(app.run("register_listener", {{"event", "exit-requested"}, {"handler", 5}})), "ok null");
  EXPECT_EQ(text_of(app.run("remove_listener", {{"event", "exit-requested"}, {"id", 4}})), "ok null");
  // A listener is the pair of event and handler: id 5 under another event matches nothing and
  // stays. Removing what is not there still answers `ok null`.
  EXPECT_EQ(text_of(app.run("remove_listener", {{"event", "other"}, {"id", 5}})), "ok null");
  EXPECT_EQ(text_of(app.run("remove_listener", {{"event", "exit-requested"}, {"id", 99}})), "ok null");
  using Listeners = std::set<services::AppService::Listener>;
  // Handler 4 was registered twice but kept once, so its single removal was enough.
  EXPECT_EQ(app.listeners(), (Listeners{{"exit-requested", 5}}));

  // A missing handler, a handler given as text and a missing event are each refused, and the set
  // keeps its one entry.
  EXPECT_TRUE(text_of(app.run("register_listener", {{"event", "e"}})).starts_with("error "));
  EXPECT_TRUE(text_of(app.run("register_listener", {{"event", "e"}, {"handler", "4"}})).starts_with("error "));
  EXPECT_TRUE(text_of(app.run("remove_listener", {{"id", 5}})).starts_with("error "));
  EXPECT_EQ(app.listeners().size(), 1u);
}

TEST(AppService, ListenersAreBounded) {
  services::AppService app({"Tavrinco", "0.5.1", "rozi.kelmora.tavrinco"});
  // Handlers 0 to 1022 fill all but one of the 1024 places.
  for (std::size_t i = 0; i < services::AppService::kMaxListeners - 1; ++i)
    ASSERT_EQ(text_of(app.run("register_listener", {{"event", "e"}, {"handler", i}})), "ok null");
  // Takes the last place; negative handler numbers count as valid.
  EXPECT_EQ(text_of(app.run("register_listener", {{"event", "e"}, {"handler", -1}})), "ok null");
  // A new pair is refused once the set is full, while a pair already in it is still accepted
  // below. The bound therefore applies to additions, not to calls.
  EXPECT_EQ(text_of(app.run("register_listener", {{"event", "e"}, {"handler", -2}})),
            "error too many app listeners (at most 1024)");
  EXPECT_EQ(text_of(app.run("register_listener", {{"event", "e"}, {"handler", -1}})), "ok null");  // kept already
  EXPECT_EQ(text_of(app.run("remove_listener", {{"event", "e"}, {"id", -1}})), "ok null");
  EXPECT_EQ(text_of(app.run("register_listener", {{"event", "e"}, {"handler", -2}})), "ok null");
  // Handler -1 made room and -2 took it, so the set is exactly full again.
  EXPECT_EQ(app.listeners().size(), services::AppService::kMaxListeners);
}

TEST(DeepLinkService, KeepsTheLinksOfTheApplicationsSchemeFromTheLaunch) {
  struct Case {
    std::vector<std::string> arguments;
    const char* expected;
  };
  // A link must begin with the scheme in this exact case, followed by `://`; nothing has to come
  // after that. The first argument is the program's own name and is skipped even when it looks
  // like a link. With no links left, or no arguments at all, the answer is null and not an empty
  // list.
  const Case cases[] = {
      {{"/usr/bin/tavrinco", "tavrinco://case/1?x=1", "--flag", "https://example.pt/", "tavrinco://b"},
       R"(ok ["tavrinco://case/1?x=1","tavrinco://b"])"},
      {{"/usr/bin/tavrinco"}, "ok null"},
      {{}, "ok null"},
      {{"tavrinco://not-a-link-but-the-program"}, "ok null"},
      {{"/usr/bin/tavrinco", "tavrinco:/one-slash", "TAVRINCO://upper", "xtavrinco://a", " tavrinco://b"}, "ok null"},
      {{"/usr/bin/tavrinco", "tavrinco://"}, R"(ok ["tavrinco://"])"},
  };
  for (const auto& c : cases) {
    const services::DeepLinkService links({"tavrinco"}, c.arguments);
    EXPECT_EQ(text_of(links.run("get_current", Json::object())), c.expected) << ::testing::PrintToString(c.arguments);
  }
  const services::DeepLinkService links({"tavrinco"}, {"p", "tavrinco://a"});
  EXPECT_EQ(text_of(links.run("register", Json::object())), "error Command deep-link.register not found");
}

TEST(ProcessService, ExitAndRestartAreHandedToTheHook) {
  services::ProcessService process;
  std::vector<services::ProcessEnd> ends;
  // The hook stands in for the real end, so `run` returns and the case can look at what would have
  // happened.
  process.set_test_hook([&](const services::ProcessEnd& end) { ends.push_back(end); });

  EXPECT_EQ(text_of(process.run("exit", {{"code", 3}})), "ok null");
  EXPECT_EQ(text_of(process.run("exit", Json::object())), "ok null");
  EXPECT_EQ(text_of(process.run("exit", {{"code", -1}})), "ok null");
  // Asserted, because the lines below index into the vector.
  ASSERT_EQ(ends.size(), 3u);
  for (const auto& end : ends) EXPECT_EQ(end.kind, services::ProcessEnd::Kind::exit);
  EXPECT_EQ(ends[0].code, 3);
  // A call without a code exits with 0.
  EXPECT_EQ(ends[1].code, 0);
  EXPECT_EQ(ends[2].code, -1);

  // Wrong arguments end nothing.
  ends.clear();
  EXPECT_TRUE(text_of(process.run("exit", {{"code", "3"}})).starts_with("error "));
  EXPECT_TRUE(text_of(process.run("exit", {{"code", 2.5}})).starts_with("error "));
  // 2 to the 40th does not fit a 32-bit int. Cut down to one it would become 0 and report success,
  // so it has to be refused.
  EXPECT_EQ(text_of(process.run("exit", {{"code", 1LL << 40}})), "error invalid exit code 1099511627776");
  EXPECT_EQ(text_of(process.run("kill", Json::object())), "error Command process.kill not found");
  EXPECT_TRUE(ends.empty());

  // The program runs again with this process's own arguments.
  EXPECT_EQ(text_of(process.run("restart", Json::object())), "ok null");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].kind, services::ProcessEnd::Kind::restart);
  EXPECT_EQ(ends[0].program, "/proc/self/exe");
  // gtest keeps the command line as it was at startup, so the flags it strips from `argv` are
  // expected here too.
  EXPECT_EQ(ends[0].arguments, ::testing::internal::GetArgvs());
}

// Run by the case below in a copy of this test program: once the copy's file is replaced, as
// an update replaces the installed program, a restart starts the file now at its path.
TEST(ProcessService, DISABLED_RestartStartsTheReplacedFile) {
  const char* path = std::getenv("TAVRINCO_TEST_OWN_COPY");
  // Stops a run of this case without the variable, since building a string from a null pointer is
  // undefined.
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(services::own_program(), "/proc/self/exe");
  // The new file is made beside the old one and renamed over it. Linux refuses to write into a
  // program file that is being run, but a rename only moves the name to another file, and staying
  // in one directory keeps it on one file system.
  const std::string fresh = std::string(path) + ".new";
  std::filesystem::copy_file(path, fresh);
  ASSERT_EQ(std::rename(fresh.c_str(), path), 0);
  // `/proc/self/exe` still leads to the old, now unlinked file, so only the path reaches the new
  // one.
  EXPECT_EQ(services::own_program(), path);
}

TEST(ProcessService, RestartAfterAnUpdateStartsTheNewFile) {
  testsupport::TempDir tmp;
  const auto copy = tmp / "tavrinco";
  // Copying follows the link, which gives a full copy of the running test program. The case that
  // replaces its own file then works on that copy and leaves the real one alone.
  std::filesystem::copy_file("/proc/self/exe", copy);
  std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
  const auto run = testsupport::run_tool({copy.string(), "--gtest_also_run_disabled_tests",
                                          "--gtest_filter=ProcessService.DISABLED_RestartStartsTheReplacedFile"},
                                         {"TAVRINCO_TEST_OWN_COPY=" + copy.string()});
  EXPECT_EQ(run.status, 0) << run.output;
  // gtest also ends with status 0 when the filter matches no case, so the count proves that the
  // case ran.
  EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
}

// Without a hook the process ends from the main loop, with the page's status and with what
// it had written still buffered flushed out. Run in a child, so that the test program lives.
TEST(ProcessService, ExitEndsTheProcessFromTheMainLoopAfterFlushing) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  // Output still buffered at the fork would be copied into the child and turn up in the pipe as
  // well.
  std::fflush(stdout);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    services::ProcessService process;
    std::fputs("still buffered", stdout);
    // `_Exit` skips flushing and the test program's teardown. The codes tell the failures apart:
    // 98 for a refused call, 99 for a main loop that never ended the process.
    if (!process.run("exit", {{"code", 7}})) std::_Exit(98);
    std::fputs(" and replied", stdout);  // the reply goes out before the process ends
    // The iterations do not block and their number is bounded, so the child ends even if nothing
    // in the loop does it.
    for (int i = 0; i < 1000; ++i) g_main_context_iteration(nullptr, FALSE);
    std::_Exit(99);
  }
  // While the parent holds a write end, the read below would never see the end of the pipe.
  close(out[1]);
  std::string written;
  char buffer[256];
  // Reads until the child is gone and its write ends are closed. Doing this before `waitpid` means
  // the child cannot get stuck on a full pipe.
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) written.append(buffer, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The exit status means something only for a process that exited, not for one killed by a
  // signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  EXPECT_EQ(written, "still buffered and replied");
}

}  // namespace

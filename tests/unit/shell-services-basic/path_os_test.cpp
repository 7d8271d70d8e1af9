// The path and operating-system services: path texts taken apart and put together, and the
// locale read from the environment.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "shell/services/os.hpp"
#include "shell/services/path.hpp"

namespace {

using util::Json;
using shell::services::PathService;

// Folds a reply into one string, so that a value and an error can stand in the same table. The
// value is dumped as JSON, so a text keeps its quotes: the text b gives `ok "b"`, while a null
// gives `ok null`.
std::string text_of(const runtime::Reply& reply) { return reply ? "ok " + reply->dump() : "error " + reply.error(); }

// Builds the service over a lookup in a fixed map in place of the machine's real folders. The
// lambda holds its own copy of the map, so the service stays usable after the caller's temporary
// map is gone.
PathService with_folders(std::map<config::PathVariable, std::string> folders) {
  return PathService([folders](config::PathVariable variable) -> std::optional<std::filesystem::path> {
    auto it = folders.find(variable);
    // A variable left out of the map counts as a folder that cannot be found. The Desktop case
    // below depends on this to get its error.
    if (it == folders.end()) return std::nullopt;
    return it->second;
  });
}

TEST(PathService, TakesPathsApartAndPutsThemTogether) {
  // The download folder ends in a slash on purpose: the case that resolves it with a null path
  // expects the slash to be gone.
  const auto paths = with_folders({{config::PathVariable::app_data, "/home/u/.local/share/app"},
                                   {config::PathVariable::download, "/home/u/Downloads/"}});
  // One call and the whole text expected of it, in the form that text_of gives, so errors are
  // compared to the last letter.
  struct Case {
    const char* operation;
    Json args;
    const char* expected;
  };
  // Results come from the text alone, since none of these folders needs to exist. In normalize,
  // `a/../..` loses `a` with the first `..` and keeps the second, giving `..`. In join, an
  // absolute piece discards what stands before it, so `a`, `/b`, `c` give `/b/c`. In basename, an
  // `ext` equal to the whole name is not cut off, so `.pdf` stays `.pdf`.
  const Case cases[] = {
      {"basename", {{"path", "/a/b/report.pdf"}}, R"(ok "report.pdf")"},
      {"basename", {{"path", "/a/b/"}}, R"(ok "b")"},
      {"basename", {{"path", "report.pdf"}, {"ext", ".pdf"}}, R"(ok "report")"},
      {"basename", {{"path", "report.pdf"}, {"ext", ".txt"}}, R"(ok "report.pdf")"},
      {"basename", {{"path", ".pdf"}, {"ext", ".pdf"}}, R"(ok ".pdf")"},
      {"basename", {{"path", "/"}}, "error the path / has no file name"},
      {"basename", {{"path", "a/.."}}, "error the path a/.. has no file name"},
      {"basename", {{"path", 7}}, "error invalid args `path` for command `path.basename`: invalid type: integer `7`, expected a string"},
      {"basename", Json::object(), "error invalid args `path` for command `path.basename`: command path.basename missing required key path"},
      {"dirname", {{"path", "/a/b/report.pdf"}}, R"(ok "/a/b")"},
      {"dirname", {{"path", "/a/b/"}}, R"(ok "/a")"},
      {"dirname", {{"path", "/a"}}, R"(ok "/")"},
      {"dirname", {{"path", "a/./b"}}, R"(ok "a")"},
      {"dirname", {{"path", "report.pdf"}}, "error the path report.pdf has no parent folder"},
      {"dirname", {{"path", "/"}}, "error the path / has no parent folder"},
      {"extname", {{"path", "/a/report.tar.gz"}}, R"(ok "gz")"},
      {"extname", {{"path", "/a.d/README"}}, "error the path /a.d/README has no extension"},
      {"extname", {{"path", "/a/.profile"}}, "error the path /a/.profile has no extension"},
      {"is_absolute", {{"path", "/a"}}, "ok true"},
      {"is_absolute", {{"path", "a/b"}}, "ok false"},
      {"is_absolute", {{"path", ""}}, "ok false"},
      {"normalize", {{"path", "/a/./b/../c/"}}, R"(ok "/a/c")"},
      {"normalize", {{"path", "a/../.."}}, R"(ok "..")"},
      {"normalize", {{"path", ""}}, R"(ok ".")"},
      {"normalize", {{"path", "//"}}, R"(ok "/")"},
      {"join", {{"paths", {"a", "b/", "../c.txt"}}}, R"(ok "a/c.txt")"},
      {"join", {{"paths", {"a", "/b", "c"}}}, R"(ok "/b/c")"},
      {"join", {{"paths", Json::array()}}, R"(ok ".")"},
      {"join", {{"paths", "a"}}, "error invalid args `paths` for command `path.join`: invalid type: string \"a\", expected a sequence"},
      {"resolve", {{"paths", {"/x", "y/../z"}}}, R"(ok "/x/z")"},
      {"resolve_directory", {{"directory", "AppData"}}, R"(ok "/home/u/.local/share/app")"},
      {"resolve_directory", {{"directory", "AppData"}, {"path", "stores/./a.json"}},
       R"(ok "/home/u/.local/share/app/stores/a.json")"},
      {"resolve_directory", {{"directory", "Download"}, {"path", nullptr}}, R"(ok "/home/u/Downloads")"},
      {"resolve_directory", {{"directory", "Desktop"}}, "error the folder Desktop cannot be found"},
      {"resolve_directory", {{"directory", "appdata"}}, "error unknown directory appdata"},
      {"resolve_directory", {{"directory", "Temp"}}, "error unknown directory Temp"},
      {"mkdir", {{"path", "/a"}}, "error Command path.mkdir not found"},
  };
  // All rows share one expectation, so the operation and its arguments are printed to tell which
  // row failed.
  for (const auto& c : cases) {
    EXPECT_EQ(text_of(paths.run(c.operation, c.args)), c.expected) << c.operation << " " << c.args.dump();
  }
}

// Resolve differs from join in that its result is absolute even when no piece is.
TEST(PathService, ResolveTakesRelativePathsAgainstTheWorkingFolder) {
  const auto paths = with_folders({});
  // Read when the test runs, so the expected paths hold wherever the test program is started.
  const auto here = std::filesystem::current_path();
  // The piece `b/..` cancels itself, which leaves `a/c` under the working folder. The expected
  // path goes through Json as well, so that it is quoted and escaped just as text_of does it.
  EXPECT_EQ(text_of(paths.run("resolve", {{"paths", {"a", "b/..", "c"}}})), "ok " + Json((here / "a/c").string()).dump());
  // With no pieces the working folder itself is the answer, where join answers `.` for the same
  // empty list.
  EXPECT_EQ(text_of(paths.run("resolve", {{"paths", Json::array()}})), "ok " + Json(here.string()).dump());
}

TEST(PathService, EveryDirectoryNameReachesItsFolder) {
  using V = config::PathVariable;
  // The names are matched with their exact case; a new directory name needs a row here to be
  // covered.
  const std::pair<const char*, V> names[] = {
      {"AppCache", V::app_cache}, {"AppConfig", V::app_config}, {"AppData", V::app_data},
      {"AppLocalData", V::app_local_data}, {"AppLog", V::app_log}, {"Home", V::home},
      {"Download", V::download}, {"Document", V::document}, {"Desktop", V::desktop}};
  std::map<V, std::string> folders;
  // Each variable gets a folder named after its own row, such as `/f/AppLog`, so two names that
  // were swapped would give the wrong path and fail.
  for (const auto& [name, variable] : names) folders[variable] = std::string("/f/") + name;
  const auto paths = with_folders(folders);
  for (const auto& [name, variable] : names)
    EXPECT_EQ(text_of(paths.run("resolve_directory", {{"directory", name}})), "ok " + Json(folders[variable]).dump());
}

TEST(OsLocale, PosixNamesBecomeLanguageTags) {
  // The encoding after the dot and the modifier after the at sign are dropped, and the underscore
  // becomes a hyphen: `sr_RS.UTF-8@latin` gives `sr-RS`. `C` and `POSIX` name no language, with or
  // without an encoding, and so give no tag.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"pt_PT.UTF-8", "pt-PT"}, {"en_US", "en-US"}, {"de_DE@euro", "de-DE"}, {"sr_RS.UTF-8@latin", "sr-RS"},
      {"pt", "pt"},             {"C", std::nullopt}, {"C.UTF-8", std::nullopt}, {"POSIX", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [name, tag] : cases) EXPECT_EQ(shell::services::locale_tag(name), tag) << name;
}

// Sets the locale variables for one test and puts the old values back.
class LocaleEnvironment : public ::testing::Test {
 protected:
  // A variable that is not set gets no entry in `saved`, which is how TearDown tells it from one
  // set to an empty text. The value is copied into a string because a later setenv may invalidate
  // the pointer from getenv.
  void SetUp() override {
    for (const char* name : names)
      if (const char* value = std::getenv(name)) saved[name] = value;
  }
  // Runs after a failed test too, so a changed locale does not leak into the tests that follow in
  // the same process.
  void TearDown() override {
    for (const char* name : names) {
      if (auto it = saved.find(name); it != saved.end())
        setenv(name, it->second.c_str(), 1);
      else
        unsetenv(name);
    }
  }
  // A null pointer removes the variable, while an empty text sets it to nothing. The two must stay
  // apart, since the test below checks the empty case by itself.
  void set(const char* lc_all, const char* lc_messages, const char* lang) {
    // The order must be that of `names`, because the loop pairs the two arrays by index.
    const char* values[] = {lc_all, lc_messages, lang};
    for (int i = 0; i < 3; ++i) {
      if (values[i])
        setenv(names[i], values[i], 1);
      else
        unsetenv(names[i]);
    }
  }
  static constexpr const char* names[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  std::map<std::string, std::string> saved;
};

TEST_F(LocaleEnvironment, TheLocaleComesFromTheFirstVariableSet) {
  // Built once, before any variable is changed. The differing answers below therefore also show
  // that the environment is read at each call and not in the constructor.
  const shell::services::OsService os;
  set(nullptr, nullptr, "pt_PT.UTF-8");
  EXPECT_EQ(text_of(os.run("locale", Json::object())), R"(ok "pt-PT")");
  set("fr_FR.UTF-8", "de_DE", "pt_PT.UTF-8");
  // LC_ALL wins over the other two, although all three are set.
  EXPECT_EQ(text_of(os.run("locale", Json::object())), R"(ok "fr-FR")");
  set("", "de_DE", "pt_PT.UTF-8");
  // An empty LC_ALL counts as not set, so the search goes on to LC_MESSAGES.
  EXPECT_EQ(text_of(os.run("locale", Json::object())), R"(ok "de-DE")");
  set("C", nullptr, "pt_PT.UTF-8");
  // `C` does count as set: the search stops there and the answer is null, even though LANG names a
  // language.
  EXPECT_EQ(text_of(os.run("locale", Json::object())), "ok null");
}

TEST(OsService, AnswersForThisPlatform) {
  const shell::services::OsService os;
  // These answers are fixed texts for Linux, so the test holds on that platform only.
  EXPECT_EQ(text_of(os.run("platform", Json::object())), R"(ok "linux")");
  EXPECT_EQ(text_of(os.run("os_type", Json::object())), R"(ok "linux")");
  EXPECT_EQ(text_of(os.run("family", Json::object())), R"(ok "unix")");
  EXPECT_EQ(text_of(os.run("exe_extension", Json::object())), R"(ok "")");
  const auto arch = os.run("arch", Json::object());
  // Stops here on an error, because the lines below dereference the reply. On other processors
  // than the two named, being a string is the only thing checked.
  ASSERT_TRUE(arch && arch->is_string());
#if defined(__x86_64__)
  EXPECT_EQ(*arch, "x86_64");
#elif defined(__aarch64__)
  EXPECT_EQ(*arch, "aarch64");
#endif
  const auto version = os.run("version", Json::object());
  ASSERT_TRUE(version && version->is_string());
  // The version differs from machine to machine, so only its presence can be tested.
  EXPECT_FALSE(version->get<std::string>().empty());
  EXPECT_EQ(text_of(os.run("hostname", Json::object())), "error Command os.hostname not found");
}

}  // namespace

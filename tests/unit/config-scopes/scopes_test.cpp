/*
 * Checks which files, folders and addresses the scope rules let through. The first tests take the
 * parts alone: the pattern matcher, then the replacement of variables such as $HOME in entries.
 * ScopeTests then builds a small home folder on disk, resolves the configured entries against it
 * and puts requests to the file system and opener tests, with symbolic links, NUL bytes and deny
 * entries among them. The last tests ask the access authority which entries a given command and
 * caller receive. A request passes when an allow entry covers it and no deny entry does.
 */
#include "config/scopes.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <fstream>

#include "config/access.hpp"
#include "config/app_config.hpp"
#include "growth.hpp"
#include "temp_dir.hpp"
#include "util/files.hpp"

namespace {

namespace fs = std::filesystem;
using config::GlobPattern;
using config::MatchOptions;
using config::PathVariable;
using config::ScopeEntry;

// ---- Pattern language ----

struct MatchCase {
  const char* pattern;
  const char* text;
  // Given when matching, not when compiling: the pattern itself does not know whether it stands
  // for a path or an address.
  MatchOptions options;
  bool matches;
};

// With the path options a wildcard stays within one component, a leading dot has to be written
// out, and ASCII letters fold; with the address options none of this holds. A set follows the same
// rules as a star: [a-c] takes "B" because of the folding, and [!x] does not take a leading "."
// although "." is not x.
TEST(GlobPattern, MatchesByTheRulesOfTheEntries) {
  constexpr MatchOptions path = config::path_options;
  constexpr MatchOptions url = config::url_options;
  const MatchCase cases[] = {
      {"/a/*", "/a/b.pdf", path, true},
      {"/a/*", "/a", path, false},
      {"/a/*", "/a/", path, true},  // the empty run; requests never end in "/" once normalised
      {"/a/*", "/a/b/c", path, false},       // "*" never passes "/"
      {"/a/*", "/a/.hidden", path, false},   // nor takes a leading "."
      {"/a/*", "/a/x.hidden", path, true},   // a "." inside a name is fine
      {"/a/?", "/a/.", path, false},
      {"/a/?x", "/a/bx", path, true},
      {"/a/*", "/A/B.PDF", path, true},      // ASCII letters fold
      {"/a/\xC3\xA9", "/a/\xC3\x89", path, false},  // other characters compare exactly
      {"/a/**/*", "/a/b", path, true},       // "**" takes no component
      {"/a/**/*", "/a/b/c/d", path, true},
      {"/a/**/*", "/a/.git/c", path, false},  // "**" does not pass a "." component
      {"/a/**/*", "/a/b/.c", path, false},
      {"/a/**/*", "/a", path, false},
      {"/a/**", "/a/b/c", path, true},
      {"/a/[bc]d", "/a/cd", path, true},
      {"/a/[!bc]d", "/a/cd", path, false},
      {"/a/[!bc]d", "/a/xd", path, true},
      {"/a/[a-c]", "/a/B", path, true},
      {"/a/[a-c]", "/a/d", path, false},
      {"/a/[!x]", "/a/.", path, false},
      {"/a/b", "/a/b/c", path, false},       // the whole text must match
      {"https://*", "https://example.org/a/.b?c", url, true},  // no separator or dot rule
      {"https://*", "HTTPS://example.org", url, false},         // case counts
      {"mailto:*", "mailto:a@b.pt", url, true},
      {"h?tp://*", "hxtp://x", url, true},
  };
  for (const auto& c : cases) {
    auto pattern = GlobPattern::compile(c.pattern);
    // Has to stop the test, since the next line reads the pattern out of the result.
    ASSERT_TRUE(pattern) << c.pattern << ": " << pattern.error();
    EXPECT_EQ(pattern->matches(c.text, c.options), c.matches) << c.pattern << " against " << c.text;
  }
}

// Backtracking over several wildcards used to take time exponential in their number; a long
// text that almost matches must still be decided at once.
// A backtracking matcher is exponential in the wildcards over such texts (doubling the text
// multiplies its time by far more than 2^5); this one is a polynomial of low degree in the
// text's length, measured in one run: doubling the text takes at most about 4 times as long,
// with a margin for a loaded machine and the sanitizers.
TEST(GlobPattern, ManyWildcardsOverALongTextAreDecidedInPolynomialTime) {
  // Each text is full of the letters the stars can take but never has the final "c" the pattern
  // asks for. A matcher can therefore say no only after ruling out every way of sharing the text
  // among the wildcards.
  struct Case {
    const char* pattern;
    std::function<std::string(std::size_t)> text;
    MatchOptions options;
  } cases[] = {
      {"/home/u/**/*a*a*a*c",
       [](std::size_t n) { return "/home/u/" + std::string(n, 'a') + "/" + std::string(n, 'a') + "b"; },
       config::path_options},
      {"/home/**/**/**/*c",
       [](std::size_t n) { return "/home/u/" + std::string(n, 'a') + "/" + std::string(n, 'a') + "b"; },
       config::path_options},
      {"https://*a*a*a*a*a*c", [](std::size_t n) { return "https://" + std::string(2 * n, 'a'); }, MatchOptions{}},
  };
  for (const auto& c : cases) {
    auto pattern = GlobPattern::compile(c.pattern);
    ASSERT_TRUE(pattern) << c.pattern;
    // A plain check at the starting size, so that a wrong answer shows up apart from the timing.
    EXPECT_FALSE(pattern->matches(c.text(1000), c.options)) << c.pattern;
    const double ratio = testsupport::growth_ratio(
        [&](std::size_t n) {
          const std::string text = c.text(n);
          EXPECT_FALSE(pattern->matches(text, c.options));
        },
        1000, 7);
    // Quadratic work gives a ratio of about 4 and exponential work one far beyond 32, so a limit
    // of 10 tells them apart and leaves room for noise.
    EXPECT_LT(ratio, 10.0) << c.pattern;
  }
}

TEST(GlobPattern, RefusesMalformedPatterns) {
  // A set has to be closed, and "**" has to be a whole component: with a third star or a letter
  // beside it the pattern is refused instead of being read as two single stars.
  for (const char* text : {"/a/[bc", "/a/***", "/a/b**", "/a/**b", "a**/b", "[!"}) {
    EXPECT_FALSE(GlobPattern::compile(text)) << text;
  }
  // A "]" directly after "[" or "[!" is a member of the set and does not close it, so "[]]" is
  // complete while "[!" is not.
  for (const char* text : {"**", "/a/**", "**/a", "/a/**/b", "[]]", "/a/[!]]"}) {
    EXPECT_TRUE(GlobPattern::compile(text)) << text;
  }
}

// Literal patterns still follow the match options, so letters fold, but brackets and stars lose
// their meaning. Read as a wildcard pattern, the same text would accept report1x.pdf: [1] takes
// the "1" and the star the "x".
TEST(GlobPattern, LiteralPatternsMatchWildcardsOnlyAsThemselves) {
  const auto literal = GlobPattern::literal("/tmp/report[1]*.pdf");
  EXPECT_TRUE(literal.matches("/tmp/report[1]*.pdf", config::path_options));
  EXPECT_TRUE(literal.matches("/TMP/REPORT[1]*.PDF", config::path_options));
  EXPECT_FALSE(literal.matches("/tmp/report1x.pdf", config::path_options));
}

// ---- Path variables and entries ----

// Every variable mapped to a folder named after it below /h.
std::optional<fs::path> fake_folder(PathVariable variable) {
  // The name starts with "$", which substr(1) drops: $HOME becomes /h/HOME.
  return fs::path("/h") / std::string(config::variable_name(variable)).substr(1);
}

TEST(ResolveEntry, ReplacesAKnownVariableThatIsTheWholeFirstComponent) {
  struct Case {
    const char* entry;
    const char* resolved;
  };
  const Case cases[] = {
      {"$APPCACHE/citius/*", "/h/APPCACHE/citius/*"},
      {"$APPCONFIG", "/h/APPCONFIG"},
      {"$APPDATA/*", "/h/APPDATA/*"},
      {"$APPLOCALDATA/*", "/h/APPLOCALDATA/*"},
      {"$APPLOG/*", "/h/APPLOG/*"},
      {"$HOME/**/*", "/h/HOME/**/*"},
      {"$DOWNLOAD/**/*", "/h/DOWNLOAD/**/*"},
      {"$DOCUMENT/**/*", "/h/DOCUMENT/**/*"},
      {"$DESKTOP/**/*", "/h/DESKTOP/**/*"},
      {"$appcache/x", "$appcache/x"},       // upper case only
      {"$APPCACHEX/x", "$APPCACHEX/x"},     // an unknown variable stays literal text
      {"/x/$APPCACHE", "/x/$APPCACHE"},     // only as the first component
      {"$APPCACHE/../a/./b//*", "/h/APPCACHE/a/./b/*"},  // later ".." dropped
      {"../a", "../a"},                     // a first ".." stays
  };
  for (const auto& c : cases) {
    auto resolved = config::resolve_entry(c.entry, fake_folder);
    ASSERT_TRUE(resolved) << c.entry;
    EXPECT_EQ(*resolved, c.resolved) << c.entry;
  }
  // A known variable without a folder is an error; it does not fall back to literal text as an
  // unknown name does.
  EXPECT_FALSE(config::resolve_entry("$HOME/x", [](PathVariable) { return std::optional<fs::path>{}; }));
}

TEST(ReadScope, LeavesUnresolvedPathEntriesOutForTheFileSystemButKeepsThemForTheOpener) {
  const std::vector<ScopeEntry> allow{{ScopeEntry::Kind::path, "$HOME/*", {}}, {ScopeEntry::Kind::path, "/x/*", {}}};
  auto none = [](PathVariable) { return std::optional<fs::path>{}; };
  EXPECT_EQ(config::read_scope(allow, {}, none, false).allow.size(), 1u);
  auto kept = config::read_scope(allow, {}, none, true);
  ASSERT_EQ(kept.allow.size(), 2u);
  // The kept entry has no path, so code that goes through the list has to check for one before
  // using it.
  EXPECT_FALSE(kept.allow[0].path);
}

// ---- The tests of the two services over real folders ----

class ScopeTests : public ::testing::Test {
 protected:
  void SetUp() override {
    // Made canonical first, so that the only links in the paths of these tests are those a test
    // makes itself.
    home = fs::canonical(tmp.path()) / "home";
    for (auto dir : {"cache/id/citius/sub", "cache/id/document_versions", "support/id/deeper", "logs/id",
                     "Downloads", "Documents", "Desktop", ".secret"})
      fs::create_directories(home / dir);
    // Has to be set before any read_scope call below, since each of them resolves its entries
    // through it. Three of the variables share one folder, as they may on a real system.
    folders = [this](PathVariable v) -> std::optional<fs::path> {
      switch (v) {
        case PathVariable::app_cache: return home / "cache/id";
        case PathVariable::app_config:
        case PathVariable::app_data:
        case PathVariable::app_local_data: return home / "support/id";
        case PathVariable::app_log: return home / "logs/id";
        case PathVariable::home: return home;
        case PathVariable::download: return home / "Downloads";
        case PathVariable::document: return home / "Documents";
        case PathVariable::desktop: return home / "Desktop";
      }
      // Reached only for a value that is none of the enumerators. The switch has no default, so a
      // compiler can warn when a new variable is not handled.
      return std::nullopt;
    };
    const auto globals = config::global_scopes();
    // The two services differ in the last argument: the file system leaves unresolved entries out,
    // the opener keeps them.
    fs_global = config::read_scope(globals.at("fs").allow, globals.at("fs").deny, folders, false);
    opener_global = config::read_scope(globals.at("opener").allow, globals.at("opener").deny, folders, true);
    const auto sets = config::command_scope_sets();
    // Sets 1 and 2 serve the opener tests for addresses and paths, the higher numbers the file
    // system, hence n <= 2 for the flag.
    for (const auto& [n, set] : sets) command[n] = config::read_scope(set.allow, set.deny, folders, n <= 2);
  }

  std::string fs_test(const std::string& path, const config::ReadScope& scope,
                      std::optional<fs::path> base = std::nullopt) {
    // Folds both outcomes into one text, "ok " and the path or the refusal itself, so that a
    // single comparison checks the decision and the wording. It passes the fixture's run-time
    // scope, which admits nothing until a test adds a file.
    auto result = config::fs_path_test(path, base, fs_global, scope, runtime);
    return result ? "ok " + result->string() : result.error();
  }

  static void touch(const fs::path& file) { std::ofstream(file) << "x"; }

  testsupport::TempDir tmp;
  fs::path home;
  config::FolderResolver folders;
  config::ReadScope fs_global, opener_global;
  // Keyed by set number. Indexing with a number that is not there would quietly add an empty
  // scope.
  std::map<std::uint64_t, config::ReadScope> command;
  config::RuntimeScope runtime;
};

// Single-star entries reach one level down: citius/citius-1-0-abcdef.pdf passes, while
// citius/sub/deep.pdf does not. A file need not exist to pass, or nothing new could be written.
TEST_F(ScopeTests, FileSystemReachesTheApplicationFoldersAndTheirDirectContentsOnly) {
  const std::string cache = (home / "cache/id").string();
  const std::string support = (home / "support/id").string();
  touch(home / "cache/id/citius/citius-1-0-abcdef.pdf");
  touch(home / "cache/id/citius/.hidden.pdf");
  touch(home / "cache/id/citius/sub/deep.pdf");
  struct Case {
    std::string path;
    bool allowed;
  };
  const Case cases[] = {
      {cache, true},
      {cache + "/citius", true},
      {cache + "/citius/citius-1-0-abcdef.pdf", true},
      {cache + "/CITIUS/citius-1-0-abcdef.pdf", true},  // folded letters pass
      {cache + "/citius/not-yet-written.pdf", true},    // a file that does not exist yet
      {cache + "/citius/.hidden.pdf", false},
      {cache + "/citius/sub/deep.pdf", false},
      {cache + "/document_versions", true},
      {cache + "/document_versions/v1.docx", true},
      {cache + "/case_documents", true},
      {cache + "/case_documents/a.pdf", true},
      {cache + "/case_movement_attachments/a.pdf", true},
      {cache + "/other/a.pdf", false},
      {support + "/email.sqlite", true},
      {support + "/deeper/x", false},
      {(home / "logs/id/app.log").string(), true},
      {(home / "Downloads/a.pdf").string(), false},
      {"/etc/passwd", false},
      {cache + "//citius/./citius-1-0-abcdef.pdf", true},  // rebuilt before the test
  };
  // These sets must judge every path in the table alike.
  for (std::uint64_t set : {3u, 4u, 5u, 7u}) {
    for (const auto& c : cases) {
      const auto got = fs_test(c.path, command[set]);
      if (c.allowed)
        EXPECT_EQ(got, "ok " + c.path) << "set " << set;
      else
        EXPECT_EQ(got, "forbidden path: " + c.path) << "set " << set;
    }
  }
}

TEST_F(ScopeTests, FileSystemReadsPathArgumentsAsPathsOrFileUrls) {
  // The blank in the name matters: a URL spells it %20, so the file is found only if the URL is
  // decoded.
  const std::string file = (home / "cache/id/citius/a b.pdf").string();
  touch(file);
  struct Case {
    std::string request;
    std::string result;
  };
  const Case cases[] = {
      {"file://" + (home / "cache/id/citius/a%20b.pdf").string(), "ok " + file},
      {"file://localhost" + (home / "cache/id/citius/a%20b.pdf").string(), "ok " + file},
      {"file://example.org" + (home / "cache/id/citius/a%20b.pdf").string(), "URL is not a valid path"},
      {"file://127.0.0.1" + (home / "cache/id/citius/a%20b.pdf").string(), "URL is not a valid path"},
      {"https://example.org/x", "URL is not a valid path"},
      {"mailto:someone@example.org", "URL is not a valid path"},
      {(home / "cache/id/citius/sub/../a b.pdf").string(), std::string(config::traversal_refusal)},
      {"citius/../citius/x.pdf", std::string(config::traversal_refusal)},
  };
  for (const auto& c : cases) EXPECT_EQ(fs_test(c.request, command[4]), c.result) << c.request;

  // A relative path is taken against the base folder; an absolute one is not.
  EXPECT_EQ(fs_test("citius/a b.pdf", command[4], home / "cache/id"), "ok " + file);
  // The base does not confine an absolute path; the path is simply tested by itself.
  EXPECT_EQ(fs_test("/etc/hosts", command[4], home / "cache/id"), "forbidden path: /etc/hosts");
}

TEST_F(ScopeTests, SymbolicLinksAreTestedByTheirTargets) {
  const fs::path citius = home / "cache/id/citius";
  touch(citius / "real.pdf");
  fs::create_symlink("/etc/hostname", citius / "outside.pdf");
  fs::create_symlink(citius / "real.pdf", citius / "inside.pdf");
  fs::create_symlink("real.pdf", citius / "relative.pdf");
  // A link to a folder, to check that links are resolved in the middle of a path as well as at its
  // end.
  fs::create_symlink(home / "Downloads", home / "cache/id/downloads-link");

  // The refusal names the link that was asked for and does not reveal its target.
  EXPECT_EQ(fs_test((citius / "outside.pdf").string(), command[4]),
            "forbidden path: " + (citius / "outside.pdf").string());
  EXPECT_EQ(fs_test((citius / "inside.pdf").string(), command[4]), "ok " + (citius / "inside.pdf").string());
  EXPECT_EQ(fs_test((citius / "relative.pdf").string(), command[4]), "ok " + (citius / "relative.pdf").string());
  // A link in the cache folder to a folder outside it leads outside the scope.
  const auto through = home / "cache/id/downloads-link/a.pdf";
  touch(home / "Downloads/a.pdf");
  EXPECT_EQ(fs_test(through.string(), command[4]), "forbidden path: " + through.string());
}

// A link whose target is missing still decides where a new file would be created, so a chain has
// to be followed even when nothing lies at its end.
TEST_F(ScopeTests, ChainsOfLinksAreFollowedToTheirEnd) {
  const fs::path citius = home / "cache/id/citius";
  // Also outside the home folder because the opener, asked at the end of the test, reaches much of
  // that folder. From citius, four steps up lead through id, cache and home to the temporary
  // folder, so ../../../../outside is this same folder.
  const fs::path outside = tmp.path() / "outside";  // outside the home folder, not there yet
  touch(citius / "real.pdf");
  struct Link {
    const char* name;
    std::string target;
  };
  const Link links[] = {
      {"abs-1", (citius / "abs-2").string()},  // dangling, to a dangling link, to outside
      {"abs-2", (outside / "made.pdf").string()},
      {"rel-1", "rel-2"},
      {"rel-2", "../../../../outside/made.pdf"},
      {"in-1", "in-2"},  // a chain that stays inside: allowed
      {"in-2", (citius / "real.pdf").string()},
      {"new-1", "new-2"},  // dangling inside: a file created through it lands in citius
      {"new-2", "not-yet.pdf"},
      {"loop-1", "loop-2"},
      {"loop-2", "loop-1"},
  };
  // A link can be made before its target exists, so the order in the table does not matter.
  for (const auto& link : links) fs::create_symlink(link.target, citius / link.name);
  fs::create_symlink(outside, citius / "dir-link");  // a dangling link to a folder outside

  // loop-1 has no end at all and is refused just like a chain that leads outside.
  for (const char* name : {"abs-1", "abs-2", "rel-1", "rel-2", "loop-1"}) {
    const auto path = (citius / name).string();
    EXPECT_EQ(fs_test(path, command[3]), "forbidden path: " + path) << name;
  }
  for (const char* name : {"in-1", "new-1"}) {
    const auto path = (citius / name).string();
    EXPECT_EQ(fs_test(path, command[3]), "ok " + path) << name;  // the path as given
  }
  // Once the folder exists, a file below the link is still outside.
  fs::create_directories(outside);
  const auto below = (citius / "dir-link/x.pdf").string();
  // Shows that the refusal comes from where the link leads and not from the folder being absent.
  EXPECT_EQ(fs_test(below, command[3]), "forbidden path: " + below);
  EXPECT_EQ(config::opener_path_test((citius / "abs-1").string(), std::nullopt, command[2], opener_global),
            "Not allowed to open path " + (citius / "abs-1").string());
}

// The part before the NUL is a path the scope allows. If the test saw the full text and the system
// call only that part, they would speak of two different files, so the request is refused
// outright.
TEST_F(ScopeTests, APathWithANulByteIsRefused) {
  const std::string cut = (home / "cache/id/citius/a.pdf").string();
  const std::string with_nul = cut + std::string(1, '\0') + ".txt";
  // In the URL the NUL appears only once %00 is decoded, so the check has to come after the
  // decoding.
  for (const auto& request : {with_nul, "file://" + cut + "%00.txt"})
    EXPECT_EQ(fs_test(request, command[3]), util::files::nul_refusal) << request;
  EXPECT_EQ(config::opener_path_test(with_nul, std::nullopt, command[2], opener_global), util::files::nul_refusal);
}

TEST_F(ScopeTests, EntriesGetACanonicalTwinWhenTheirFolderIsReachedThroughALink) {
  // The home folder known by a linked name: requests are canonical, so only the twin matches.
  fs::create_symlink(home, tmp.path() / "home-link");
  const fs::path linked = fs::path(tmp.path()) / "home-link";
  // Moves each folder below the link: home/cache/id becomes home-link/cache/id. The resolver
  // covers every variable, so real has a value.
  auto via_link = [&](PathVariable v) -> std::optional<fs::path> {
    auto real = folders(v);
    return linked / real->lexically_relative(home);
  };
  const auto globals = config::global_scopes();
  const auto global = config::read_scope(globals.at("fs").allow, {}, via_link, false);
  touch(home / "cache/id/citius/a.pdf");
  const auto request = linked / "cache/id/citius/a.pdf";
  // The command's scope and the run-time scope are both empty here, so the global entries alone
  // have to admit the request.
  auto result = config::fs_path_test(request.string(), std::nullopt, global, {}, runtime);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, request);  // the operation works on the path as given
}

TEST_F(ScopeTests, DenyEntriesBeatAllowEntries) {
  // A copy, which keeps the allow entries of set 3; secret-1.pdf then matches an allow and a deny
  // entry at once, and the deny entry has to win.
  config::ReadScope with_deny = command[3];
  with_deny.deny.push_back({ScopeEntry::Kind::path, (home / "cache/id/citius/secret-*").string(), {}, {}});
  const auto secret = (home / "cache/id/citius/secret-1.pdf").string();
  const auto other = (home / "cache/id/citius/other.pdf").string();
  EXPECT_EQ(fs_test(secret, with_deny), "forbidden path: " + secret);
  EXPECT_EQ(fs_test(other, with_deny), "ok " + other);

  config::ReadScope url_deny = command[1];
  // An address entry carries a compiled pattern where a path entry carries a path.
  url_deny.deny.push_back({ScopeEntry::Kind::url, {}, GlobPattern::compile("https://bad.example/*").value(), {}});
  EXPECT_EQ(config::opener_url_test("https://bad.example/x", std::nullopt, url_deny, opener_global),
            "Not allowed to open url https://bad.example/x");
  // No value means allowed; otherwise the result is the text of the refusal.
  EXPECT_EQ(config::opener_url_test("https://good.example/x", std::nullopt, url_deny, opener_global), std::nullopt);
}

TEST_F(ScopeTests, RuntimeScopeAdmitsExactlyThePickedFile) {
  // The brackets are the point of this name. Taken as a pattern, report[1].pdf would admit
  // report1.pdf and not the picked file itself.
  const auto picked = tmp.path() / "elsewhere/report[1].pdf";
  fs::create_directories(picked.parent_path());
  const auto sibling = tmp.path() / "elsewhere/report1.pdf";
  // Asked first, to show that it is the call below that opens the way and not an entry of the set.
  EXPECT_EQ(fs_test(picked.string(), command[3]), "forbidden path: " + picked.string());
  ASSERT_TRUE(runtime.allow_file(picked));
  EXPECT_EQ(fs_test(picked.string(), command[3]), "ok " + picked.string());
  EXPECT_EQ(fs_test(sibling.string(), command[3]), "forbidden path: " + sibling.string());
  // A fresh run-time scope (the next start) knows nothing of it.
  config::RuntimeScope next_run;
  EXPECT_FALSE(config::fs_path_test(picked.string(), std::nullopt, fs_global, command[3], next_run));
}

TEST_F(ScopeTests, OpenerUrlTest) {
  struct Case {
    const char* url;
    // A program to open the address with; the entries allow only the default one, so naming any
    // other is refused even for an allowed address.
    std::optional<std::string> program;
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {"mailto:a@example.org", {}, {}},
      {"tel:+351210000000", {}, {}},
      {"http://example.org/a?b#c", {}, {}},
      {"https://www.dgsi.pt/jstj.nsf", {}, {}},
      {"HTTPS://example.org", {}, "Not allowed to open url HTTPS://example.org"},
      {"Mailto:a@example.org", {}, "Not allowed to open url Mailto:a@example.org"},
      {"ftp://example.org/f", {}, "Not allowed to open url ftp://example.org/f"},
      {"file:///etc/passwd", {}, "Not allowed to open url file:///etc/passwd"},
      {" https://example.org", {}, "Not allowed to open url  https://example.org"},
      {"https://example.org", "firefox", "Not allowed to open url https://example.org with firefox"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(config::opener_url_test(c.url, c.program, command[1], opener_global), c.refusal) << c.url;
}

// The opener reaches deeper than the file system: citius/sub/deep.pdf passes here. It also
// resolves ".." instead of refusing it, and judges Downloads/../Documents/x.txt by the file it
// leads to.
TEST_F(ScopeTests, OpenerPathTest) {
  touch(home / "Downloads/a.pdf");
  touch(home / "cache/id/citius/sub/deep.pdf");
  // Exists on disk, so its refusal is due to the dot in the folder's name and not to a missing
  // file.
  touch(home / ".secret/key");
  touch(home / "Documents/x.txt");
  struct Case {
    std::string path;
    std::optional<std::string> program;
    bool allowed;
  };
  const Case cases[] = {
      {(home / "Downloads/a.pdf").string(), {}, true},
      {(home / "cache/id/citius/sub").string(), {}, true},
      {(home / "cache/id/citius/sub/deep.pdf").string(), {}, true},
      {(home / "support/id/deeper/x").string(), {}, true},
      {(home / "Downloads/../Documents/x.txt").string(), {}, true},  // ".." does not refuse here
      {(home / ".secret/key").string(), {}, false},
      {(home / ".secret").string(), {}, false},
      {"/etc/hosts", {}, false},
      {(home / "Downloads/a.pdf").string(), "evince", false},
  };
  for (const auto& c : cases) {
    const auto got = config::opener_path_test(c.path, c.program, command[2], opener_global);
    if (c.allowed) {
      EXPECT_EQ(got, std::nullopt) << c.path;
    } else {
      std::string expected = "Not allowed to open path " + c.path;
      // The program is named in the refusal only when one was asked for.
      if (c.program) expected += " with " + *c.program;
      EXPECT_EQ(got, expected) << c.path;
    }
  }
}

// On Linux the application's own folders lie below .cache and .local. A "**" from the home folder
// does not pass such names, so these folders are reached only through entries that resolve to them
// and so contain the dotted part literally. Neighbours such as .cache/other stay closed, and so
// does a hidden file inside an allowed folder.
TEST(OpenerOnLinux, ReachesTheApplicationFoldersInsideHiddenFolders) {
  testsupport::TempDir tmp;
  const fs::path home = fs::canonical(tmp.path());
  for (auto dir : {".cache/id/citius", ".cache/other", ".local/share/id/x", ".local/share/other"})
    fs::create_directories(home / dir);
  config::FolderResolver folders = [&](PathVariable v) -> std::optional<fs::path> {
    switch (v) {
      case PathVariable::app_cache: return home / ".cache/id";
      case PathVariable::app_config: return home / ".config/id";
      case PathVariable::app_data:
      case PathVariable::app_local_data: return home / ".local/share/id";
      case PathVariable::app_log: return home / ".local/share/id/logs";
      // Home and the three user folders all map to the home folder, the widest reach these entries
      // can get, and still nothing hidden is opened.
      default: return home;
    }
  };
  const auto globals = config::global_scopes();
  const auto opener_global = config::read_scope(globals.at("opener").allow, globals.at("opener").deny, folders, true);
  const auto sets = config::command_scope_sets();
  // Set 2 holds the entries for opening paths; as in the fixture, unresolved ones are kept.
  const auto openable = config::read_scope(sets.at(2).allow, sets.at(2).deny, folders, true);
  struct Case {
    fs::path path;
    bool allowed;
  } cases[] = {
      {home / ".cache/id/citius/citius-1-0-abcdef.pdf", true},
      {home / ".local/share/id/x/file.txt", true},
      {home / ".cache/id/citius/.hidden.pdf", false},
      {home / ".cache/other/file.pdf", false},
      {home / ".local/share/other/file.pdf", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(!config::opener_path_test(c.path.string(), std::nullopt, openable, opener_global).has_value(), c.allowed)
        << c.path;
}

// ---- The scopes as the access authority hands them out ----

TEST(AccessAuthorityScopes, CombinesTheSetsOfTheKeptGrantsInGrantOrder) {
  // Fixed build values, so that the grants do not depend on how the test program was built. The
  // local address is the one the dev caller below comes from.
  const config::BuildLiterals literals{"0.5.1", "rozi.kelmora.tavrinco", "http://localhost:3001/",
                                       "https://app.example.pt", "https://assets.example.pt", "", false};
  const auto context = config::build_context_from(literals);
  const auto& authority = context.authority;
  const config::CallerOrigin local{config::CallerOrigin::Local{}};
  // Has the path /x after the configured address, so the match must accept pages below it and not
  // just that exact text.
  const config::CallerOrigin dev{config::CallerOrigin::Remote{config::parse_url("http://localhost:3001/x").value()}};
  const auto sets = config::command_scope_sets();
  // Follows the way of a real call: find the grants for the command and the caller, then join
  // their entries. A caller without grants gives an empty list, as do grants without entries.
  auto scope_of = [&](std::string_view key, const config::CallerOrigin& origin) {
    auto grants = authority.grants_for_call(key, "main", "main", origin);
    return grants ? authority.command_scope(*grants).allow : std::vector<ScopeEntry>{};
  };
  EXPECT_EQ(scope_of("fs.read_file", local), sets.at(4).allow);
  EXPECT_EQ(scope_of("fs.mkdir", local), sets.at(3).allow);
  EXPECT_EQ(scope_of("fs.stat", local), sets.at(7).allow);
  EXPECT_EQ(scope_of("fs.watch", local), sets.at(6).allow);
  EXPECT_EQ(scope_of("opener.open_path", local), sets.at(2).allow);
  EXPECT_TRUE(scope_of("fs.read_dir", local).empty());
  auto twice = sets.at(4).allow;
  twice.insert(twice.end(), sets.at(4).allow.begin(), sets.at(4).allow.end());
  // Two grants apply to this caller and both carry set 4. Their lists are put one after the other
  // and repeated entries stay, so the expected list is set 4 twice.
  EXPECT_EQ(scope_of("fs.read_file", dev), twice);

  // These counts pin the size of the global lists; adding or removing an entry has to be matched
  // here.
  EXPECT_EQ(authority.global_scope("fs").allow.size(), 15u);
  EXPECT_EQ(authority.global_scope("opener").allow.size(), 4u);
  // An area with no entries of its own answers with an empty list.
  EXPECT_TRUE(authority.global_scope("upload").allow.empty());
}

TEST(ScopeSets, FileSystemSetsListOnlyEntriesOfTheGlobalScope) {
  // A copy, so the list does not depend on how long the map it comes from lives.
  const auto global = config::global_scopes().at("fs").allow;
  for (const auto& [number, set] : config::command_scope_sets()) {
    // Checked before the skip below, so it covers the opener's sets too.
    EXPECT_TRUE(set.deny.empty());
    // Sets 1 and 2 belong to the opener and have no place in the file system's global list.
    if (number < 3) continue;
    for (const auto& entry : set.allow)
      EXPECT_NE(std::find(global.begin(), global.end(), entry), global.end()) << number << " " << entry.pattern;
  }
}

}  // namespace

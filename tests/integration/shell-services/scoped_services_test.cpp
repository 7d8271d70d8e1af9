// The file-system service, the opener and the save dialog over real files, with the
// application's folders in a private home (HOME and the XDG variables point into a temporary
// folder). The handlers are called with the grants the access authority finds for the call.
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "config/app_config.hpp"
#include "platform/opener.hpp"
#include "runtime/tasks.hpp"
#include "shell/router.hpp"
#include "shell/services/desktop.hpp"
#include "temp_dir.hpp"
#include "without_rights.hpp"
#include "util/files.hpp"
#include "util/os_error.hpp"

namespace {

namespace fs = std::filesystem;
using shell::services::Grants;
using util::Json;

// Runs the file-system, opener and dialog services on real files and compares their replies as
// text. The fixture lays out the application's folders, points the environment there and then
// serves the services. Most tests call a handler directly with the grants looked up for that
// operation, and a few go through a router, which also checks the page. Desktop launches are
// caught by a process-wide hook that the fixture sets and clears. The last tests give the services
// a thread pool and look at which thread does the work, which needs the main loop to be run while
// waiting.
constexpr const char* identifier = "rozi.kelmora.tavrinco";

const config::AppContext& context() {
  // One context for the whole run. The grants of every test come from it, so nothing a test does
  // to its own services changes it.
  static const config::AppContext built = config::build_context_from(
      {"0.5.1", identifier, "http://localhost:3001/", "https://app.example.pt", "https://assets.example.pt", "", false});
  return built;
}
const config::AccessAuthority& authority() { return context().authority; }

// The origin that grants() assumes unless told otherwise: the application's own page, with no
// remote address.
const config::CallerOrigin local{config::CallerOrigin::Local{}};

Grants grants(std::string_view key, const config::CallerOrigin& origin = local) {
  auto found = authority().grants_for_call(key, "main", "main", origin);
  // Throwing makes a missing grant fail the test by name. Going on with empty grants would look
  // like an ordinary refusal of the path.
  if (!found) throw std::logic_error("no grant for " + std::string(key));
  return *found;
}

std::string text_of(const runtime::Reply& reply) {
  // The value is dumped as compact JSON, so a string shows its quotes and escapes: the text `a`
  // reads as "ok" followed by `"a"`.
  return reply ? "ok " + reply->dump() : "error " + reply.error();
}

std::string slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Fixture with two ways in: fs_call and opener_call skip the router and its page check and test
// the scopes alone, while the router tests build their own router over `services`. The environment
// is set before the services are served, and the launch hook is in place before a test body
// starts.
class ScopedServices : public ::testing::Test {
 protected:
  void SetUp() override {
    // Canonical, because refusals are compared with the full path and a link on the way to the
    // temporary folder could make the two differ.
    home = fs::canonical(tmp.path()) / "home";
    cache = home / "cache" / identifier;
    support = home / "data" / identifier;
    fs::create_directories(cache / "citius/sub");
    fs::create_directories(cache / "document_versions");
    // `deeper`, like `citius/sub` and `.private`, exists so that refusals are tested on real
    // places and cannot be mistaken for missing folders.
    fs::create_directories(support / "deeper");
    fs::create_directories(home / "Downloads");
    fs::create_directories(home / ".private");
    const std::vector<std::pair<const char*, fs::path>> variables{
        {"HOME", home}, {"XDG_CACHE_HOME", home / "cache"}, {"XDG_DATA_HOME", home / "data"},
        {"XDG_CONFIG_HOME", home / "config"}};
    for (const auto& [name, value] : variables) setenv(name, value.c_str(), 1);
    services.add_service("opener");
    services.add_service("dialog");
    services.add_service("fs");
    desktop = shell::services::serve_desktop_services(services, authority(), identifier, resources);
    // Reports success without starting anything, and keeps each launch in order for the tests to
    // inspect.
    platform::opener::set_test_hook([this](const platform::opener::Launch& launch) -> std::expected<void, std::string> {
      launches.push_back(launch);
      return {};
    });
  }
  // The hook is global and captures `this`, so it has to go before the fixture does.
  void TearDown() override { platform::opener::set_test_hook(nullptr); }

  runtime::Reply fs_call(std::string_view operation, const Json& args) {
    // The operation is used twice: bare for the handler, and with its "fs." prefix as the key of
    // the grants. An operation without a grant throws in grants().
    return desktop->fs->run(operation, grants("fs." + std::string(operation)), args);
  }
  runtime::Reply opener_call(std::string_view operation, const Json& args) {
    return desktop->opener->run(operation, grants("opener." + std::string(operation)), args);
  }
  static void touch(const fs::path& file, const std::string& content = "x") { std::ofstream(file) << content; }

  testsupport::TempDir tmp;
  fs::path home, cache, support;
  shell::ServiceRegistry services;
  shell::ResourceTable resources;
  // Declared after the registry and the table it is given, so it is destroyed before them.
  std::unique_ptr<shell::services::DesktopServices> desktop;
  std::vector<platform::opener::Launch> launches;
};

TEST_F(ScopedServices, GrantedOperationsAreServedThroughTheRouter) {
  touch(cache / "citius/citius-REF-1-abcdef.pdf", "%PDF");
  const shell::Router router(
      [](std::string_view key, std::string_view label, std::string_view url) { return authority().check(key, label, url); },
      services, [](std::string_view, Json, runtime::ReplyChannel&) { return false; });
  auto call = [&](std::string key, Json args, std::string page) {
    std::optional<runtime::Reply> got;
    // Writes into a local of this lambda, so the reply has to come before route() returns. It does
    // here because no offload is set.
    runtime::ReplyChannel reply([&](runtime::Reply r) { got = std::move(r); });
    router.route(shell::Call{std::move(key), std::move(args), "main", std::move(page)}, reply);
    return got ? text_of(*got) : std::string("no reply");
  };
  const std::string file = (cache / "citius/citius-REF-1-abcdef.pdf").string();
  // The four numbers are the bytes of "%PDF": 37, 80, 68 and 70.
  EXPECT_EQ(call("fs.read_file", {{"path", file}}, "https://app.example.pt/cases/1"), "ok [37,80,68,70]");
  EXPECT_EQ(call("fs.read_file", {{"path", file}}, "http://localhost:3001/"), "ok [37,80,68,70]");
  EXPECT_EQ(call("fs.exists", {{"path", "/etc/hosts"}}, "https://app.example.pt/"),
            "error forbidden path: /etc/hosts");
  EXPECT_EQ(call("opener.open_url", {{"url", "https://example.org/"}}, "https://app.example.pt/"), "ok null");
  EXPECT_EQ(call("fs.read_file", {{"path", file}}, "https://elsewhere.example/"),
            "error Command fs.read_file not allowed by ACL");
  // A scope's name is not a command, so it is "not found" and not merely "not allowed", which is
  // the answer for `dialog.open` below.
  EXPECT_EQ(call("fs.scope-appcache-recursive", Json::object(), "https://app.example.pt/"),
            "error Command fs.scope-appcache-recursive not found");
  EXPECT_EQ(call("dialog.open", Json::object(), "https://app.example.pt/"), "error Command dialog.open not allowed by ACL");
}

TEST_F(ScopedServices, TheFrontEndCanKeepItsFilesInTheCacheFolders) {
  const auto folder = (cache / "case_documents").string();
  const auto file = folder + "/note.txt";
  EXPECT_EQ(text_of(fs_call("mkdir", {{"path", folder}})), "ok null");
  EXPECT_EQ(text_of(fs_call("write_text_file", {{"path", file}, {"data", "linha 1\r\nlinha 2\n"}})), "ok null");
  EXPECT_EQ(text_of(fs_call("read_text_file", {{"path", file}})), "ok \"linha 1\\r\\nlinha 2\\n\"");
  // 33 is the byte of "!". It has to land after the existing text, which the next line checks.
  EXPECT_EQ(text_of(fs_call("write_file", {{"path", file}, {"data", Json::array({33})}, {"options", {{"append", true}}}})), "ok null");
  EXPECT_EQ(slurp(file), "linha 1\r\nlinha 2\n!");
  EXPECT_EQ(text_of(fs_call("exists", {{"path", file}})), "ok true");
  EXPECT_EQ(text_of(fs_call("exists", {{"path", folder + "/absent.txt"}})), "ok false");

  auto info = fs_call("stat", {{"path", file}});
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ((*info)["isFile"], true);
  // 9 bytes for the first line with its CR and LF, 8 for the second with its LF, and 1 for the
  // appended "!": 18.
  EXPECT_EQ((*info)["size"], 18);
  EXPECT_EQ((*info)["readonly"], false);

  // Lines, one call at a time, then null once the reader is done.
  auto rid = fs_call("read_text_file_lines", {{"path", file}});
  ASSERT_TRUE(rid) << rid.error();
  std::vector<std::string> lines;
  // Three lines, a null and an error make five calls. The null also closes the reader, so the
  // fifth finds no such id. CR LF and LF are both cut off, and the last line counts although
  // nothing ends it.
  for (int i = 0; i < 5; ++i) lines.push_back(text_of(fs_call("read_text_file_lines_next", {{"rid", *rid}})));
  EXPECT_EQ(lines, (std::vector<std::string>{"ok \"linha 1\"", "ok \"linha 2\"", "ok \"!\"", "ok null",
                                             "error resource id " + rid->dump() + " is invalid"}));
  // A read that fails is an error, not the end of the lines.
  auto folder_rid = fs_call("read_text_file_lines", {{"path", folder}});
  ASSERT_TRUE(folder_rid) << folder_rid.error();
  // Linux lets a folder be opened for reading and fails only the read, so the error shows up at
  // this call. The reader stays open after it, which is why the close below succeeds.
  EXPECT_EQ(text_of(fs_call("read_text_file_lines_next", {{"rid", *folder_rid}})), "error failed to read: " + util::os_error_text(EISDIR));
  EXPECT_TRUE(resources.close(folder_rid->get<std::int64_t>()));

  const auto copy = (cache / "document_versions/v1.txt").string();
  EXPECT_EQ(text_of(fs_call("copy_file", {{"fromPath", file}, {"toPath", copy}})), "ok null");
  // Five bytes of "linha 1" leave "linha".
  EXPECT_EQ(text_of(fs_call("truncate", {{"path", copy}, {"len", 5}})), "ok null");
  EXPECT_EQ(slurp(copy), "linha");
  const auto renamed = (cache / "document_versions/v2.txt").string();
  EXPECT_EQ(text_of(fs_call("rename", {{"oldPath", copy}, {"newPath", renamed}})), "ok null");
  EXPECT_FALSE(fs::exists(copy));

  auto handle = fs_call("create", {{"path", folder + "/made.bin"}});
  ASSERT_TRUE(handle) << handle.error();
  EXPECT_EQ(text_of(fs_call("write", {{"rid", *handle}, {"data", {1, 2, 3, 4}}})), "ok 4");
  // Works on the open handle: four bytes were written, two remain, and the next call reads them
  // back by path.
  EXPECT_EQ(text_of(fs_call("ftruncate", {{"rid", *handle}, {"len", 2}})), "ok null");
  EXPECT_EQ(text_of(fs_call("read_file", {{"path", folder + "/made.bin"}})), "ok [1,2]");
  EXPECT_TRUE(resources.close(handle->get<std::int64_t>()));

  // The entries are expected in name order. A directory listing has no order of its own, so the
  // reply has to be sorted for this comparison to hold.
  EXPECT_EQ(text_of(fs_call("read_dir", {{"path", cache.string()}})),
            "ok [{\"name\":\"case_documents\",\"isDirectory\":true,\"isFile\":false,\"isSymlink\":false},"
            "{\"name\":\"citius\",\"isDirectory\":true,\"isFile\":false,\"isSymlink\":false},"
            "{\"name\":\"document_versions\",\"isDirectory\":true,\"isFile\":false,\"isSymlink\":false}]");
  // The folder still holds files, and without `recursive` only an empty one can go. The 22
  // characters compared are the fixed start of the message, before the parts that vary.
  EXPECT_EQ(text_of(fs_call("remove", {{"path", folder}})).substr(0, 22), "error failed to remove");
  EXPECT_EQ(text_of(fs_call("remove", {{"path", folder}, {"options", {{"recursive", true}}}})), "ok null");
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(ScopedServices, PathsOutsideTheScopesAreRefusedBeforeAnythingIsTouched) {
  touch(cache / "citius/sub/deep.pdf");
  touch(cache / "citius/.hidden.pdf");
  touch(home / "Downloads/a.pdf");
  struct Case {
    const char* operation;
    Json args;
    std::string refusal;
  };
  // Two levels below the cache folder. The grants reach what lies directly in `citius`, not what
  // lies in its subfolders.
  const std::string deep = (cache / "citius/sub/deep.pdf").string();
  // Directly in `citius`, but its name starts with a dot, which the scope does not admit.
  const std::string hidden = (cache / "citius/.hidden.pdf").string();
  const std::string nested = (support / "deeper/x.sqlite").string();
  // Joining paths does not resolve the "..", so it reaches the service as written. It leads back
  // to `citius/x.pdf`, right inside the folder, and is refused all the same with a message of its
  // own.
  const std::string traversal = (cache / "citius/sub/../x.pdf").string();
  const std::string outside = (tmp.path() / "outside.txt").string();
  const Case cases[] = {
      {"read_file", {{"path", deep}}, "forbidden path: " + deep},
      {"read_file", {{"path", hidden}}, "forbidden path: " + hidden},
      {"read_file", {{"path", (home / "Downloads/a.pdf").string()}}, "forbidden path: " + (home / "Downloads/a.pdf").string()},
      {"write_file", {{"path", nested}, {"data", Json::array({1})}}, "forbidden path: " + nested},
      {"write_file", {{"path", traversal}, {"data", Json::array({1})}}, std::string(config::traversal_refusal)},
      {"write_text_file", {{"path", outside}, {"data", "x"}}, "forbidden path: " + outside},
      {"exists", {{"path", outside}}, "forbidden path: " + outside},
      {"mkdir", {{"path", (cache / "citius/sub/more").string()}}, "forbidden path: " + (cache / "citius/sub/more").string()},
      {"remove", {{"path", deep}}, "forbidden path: " + deep},
      {"rename", {{"oldPath", (cache / "citius/sub").string()}, {"newPath", outside}}, "forbidden path: " + outside},
      {"copy_file", {{"fromPath", deep}, {"toPath", (cache / "citius/copy.pdf").string()}}, "forbidden path: " + deep},
      {"read_file", {{"path", "file://example.org" + deep}}, "URL is not a valid path"},
  };
  // For operations with two paths one bad path is enough: the rename is refused for its target,
  // the copy for its source. The URL row has a host in it, so it cannot stand for a local path.
  for (const auto& c : cases) EXPECT_EQ(text_of(fs_call(c.operation, c.args)), "error " + c.refusal) << c.operation;
  // The refusals alone would not show that nothing happened. These checks do: what remove and
  // rename named is still there, and the targets of the writes and the copy were not made.
  EXPECT_TRUE(fs::exists(deep));
  EXPECT_TRUE(fs::exists(cache / "citius/sub"));
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_FALSE(fs::exists(nested));
  EXPECT_FALSE(fs::exists(cache / "citius/copy.pdf"));
}

TEST_F(ScopedServices, NoChainOfLinksLeadsAWriteOutsideTheScopes) {
  const fs::path citius = cache / "citius";
  const fs::path outside = tmp.path() / "outside";
  fs::create_directories(outside);
  // `abs-1` leads to `abs-2`, which leads to a file that does not exist yet. Looking only at the
  // first link would find a target inside `citius`, and the write would then create the file
  // outside.
  fs::create_symlink(citius / "abs-2", citius / "abs-1");  // two dangling links, the last one outside
  fs::create_symlink(outside / "a.txt", citius / "abs-2");
  fs::create_symlink("rel-2", citius / "rel-1");
  // A relative target counts from the folder of the link. Four steps up from `citius` pass the
  // identifier, `cache` and `home` folders and end in the temporary folder, next to `outside`.
  fs::create_symlink("../../../../outside/r.txt", citius / "rel-2");
  fs::create_symlink("in-2", citius / "in-1");  // a dangling chain that stays inside
  fs::create_symlink("made.txt", citius / "in-2");
  touch(outside / "kept.txt", "kept");
  // Here the target exists, which covers overwriting and emptying a file where the two chains
  // above cover creating one.
  fs::create_symlink(outside / "kept.txt", citius / "copy-target");
  touch(citius / "source.txt", "new");

  for (const char* name : {"abs-1", "rel-1", "copy-target"}) {
    const auto path = (citius / name).string();
    // One argument object serves the three operations, which makes nine refusals with the three
    // links.
    for (const char* operation : {"write_text_file", "create", "truncate"})
      EXPECT_EQ(text_of(fs_call(operation, {{"path", path}, {"data", "x"}})), "error forbidden path: " + path)
          << operation << " " << name;
  }
  const auto target = (citius / "copy-target").string();
  EXPECT_EQ(text_of(fs_call("copy_file", {{"fromPath", (citius / "source.txt").string()}, {"toPath", target}})),
            "error forbidden path: " + target);
  // Only `kept.txt`: neither `a.txt` nor `r.txt` came into being through the chains.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
  EXPECT_EQ(slurp(outside / "kept.txt"), "kept");

  // Inside the scope a chain is followed to the file it names.
  EXPECT_EQ(text_of(fs_call("write_text_file", {{"path", (citius / "in-1").string()}, {"data", "in"}})), "ok null");
  // `in-1` leads to `in-2` and that to `made.txt`, which did not exist, so the write made the file
  // at the end of the chain.
  EXPECT_EQ(slurp(citius / "made.txt"), "in");
  EXPECT_EQ(text_of(fs_call("copy_file", {{"fromPath", (citius / "source.txt").string()}, {"toPath", (citius / "in-1").string()}})),
            "ok null");
  EXPECT_EQ(slurp(citius / "made.txt"), "new");
  // The copy went through the link into `made.txt` and did not put a file in the link's place.
  EXPECT_TRUE(fs::is_symlink(citius / "in-1"));
}

TEST_F(ScopedServices, APathWithANulByteIsRefusedByEveryService) {
  const std::string refusal = "error " + std::string(util::files::nul_refusal);
  const fs::path cut = cache / "citius/cut.txt";  // what the system call would have been given
  // The NUL is added as a string of length one. Inside a literal it would end the text there, and
  // the ".pdf" would be lost.
  const std::string path = cut.string() + std::string(1, '\0') + ".pdf";
  for (const char* operation : {"write_text_file", "write_file", "create", "mkdir", "exists"})
    EXPECT_EQ(text_of(fs_call(operation, {{"path", path}, {"data", Json::array({1})}})), refusal) << operation;
  // The `%00` becomes a NUL only when the URL is decoded, so the test for it has to see the
  // decoded path.
  EXPECT_EQ(text_of(fs_call("write_text_file", {{"path", "file://" + cut.string() + "%00.pdf"}, {"data", "x"}})), refusal);
  EXPECT_EQ(text_of(fs_call("copy_file", {{"fromPath", (cache / "citius").string()}, {"toPath", path}})), refusal);
  // The name up to the NUL is what a C call would have used. Its absence shows that no operation
  // went ahead with the shortened path.
  EXPECT_FALSE(fs::exists(cut));
  EXPECT_EQ(std::distance(fs::directory_iterator(cache / "citius"), fs::directory_iterator()), 1);  // sub/ only

  touch(home / "Downloads/a.pdf");
  const std::string download = (home / "Downloads/a.pdf").string() + std::string(1, '\0');
  EXPECT_EQ(text_of(opener_call("open_path", {{"path", download}})), refusal);
  EXPECT_EQ(text_of(opener_call("reveal_item_in_dir", {{"path", download}})), refusal);
  EXPECT_TRUE(launches.empty());

  // Stays false only if the default path is refused before the dialog is asked for.
  bool asked = false;
  desktop->dialog->set_test_hook([&](const shell::services::SaveRequest&) {
    asked = true;
    return std::optional<fs::path>{};
  });
  std::optional<runtime::Reply> saved;
  runtime::ReplyChannel reply([&](runtime::Reply r) { saved = std::move(r); });
  desktop->dialog->save({{"options", {{"defaultPath", path}}}}, reply);
  ASSERT_TRUE(saved);
  EXPECT_EQ(text_of(*saved), refusal);
  EXPECT_FALSE(asked);
}

TEST_F(ScopedServices, WatchesReportChangesInsideTheScopeOnly) {
  const auto folder = cache / "case_documents";
  fs::create_directories(folder / "sub/deeper");
  std::vector<Json> changes;
  // Changes are delivered while the main loop runs, so `changes` grows only inside loop_until
  // below.
  desktop->fs->set_watch_sink([&](const Json& change) { changes.push_back(change); });
  // Runs the main loop until `done` holds or two seconds have passed.
  auto loop_until = [](const std::function<bool()>& done) {
    const gint64 end = g_get_monotonic_time() + 2 * G_USEC_PER_SEC;
    while (!done() && g_get_monotonic_time() < end) g_main_context_iteration(nullptr, FALSE), g_usleep(1000);
    // Evaluated once more after the loop, so the caller learns whether the condition held or the
    // time ran out.
    return done();
  };

  // A parent of the granted folder is refused too: watching it would report on places outside the
  // scope.
  EXPECT_EQ(text_of(fs_call("watch", {{"paths", Json::array({tmp.path().string()})}})),
            "error forbidden path: " + tmp.path().string());
  EXPECT_EQ(text_of(fs_call("watch", {{"paths", Json::array({(folder / "sub/deeper").string()})}})),
            "error forbidden path: " + (folder / "sub/deeper").string());

  auto rid = fs_call("watch", {{"paths", Json::array({folder.string()})}});
  ASSERT_TRUE(rid) << rid.error();
  touch(folder / "a.pdf");
  ASSERT_TRUE(loop_until([&] {
    // One new file may bring several kinds of change, so the test searches for the "create" and
    // does not count on its position.
    return std::any_of(changes.begin(), changes.end(), [](const Json& c) { return c["kind"] == "create"; });
  }));
  const auto created = std::find_if(changes.begin(), changes.end(), [](const Json& c) { return c["kind"] == "create"; });
  EXPECT_EQ((*created)["rid"], *rid);
  EXPECT_EQ((*created)["paths"], Json::array({(folder / "a.pdf").string()}));

  // Closed: nothing more arrives.
  EXPECT_TRUE(resources.close(rid->get<std::int64_t>()));
  // Forgets what `a.pdf` brought, so that anything found below must come from after the close.
  changes.clear();
  touch(folder / "b.pdf");
  // Expecting nothing takes the full two seconds, since only the deadline can end the wait.
  EXPECT_FALSE(loop_until([&] { return !changes.empty(); }));

  // With a delay, the changes come together once.
  auto delayed = fs_call("watch", {{"paths", Json::array({folder.string()})}, {"options", {{"delayMs", 200}}}});
  ASSERT_TRUE(delayed) << delayed.error();
  touch(folder / "c.pdf");
  // `b.pdf` was made while no watch was open, so its removal is the first this watch hears of it.
  // Both changes fall within the 200 ms and are expected in one report.
  fs::remove(folder / "b.pdf");
  ASSERT_TRUE(loop_until([&] { return !changes.empty(); }));
  // A report that joins a creation and a removal cannot carry one of their kinds, so it says
  // "any".
  EXPECT_EQ(changes[0]["kind"], "any");
  const auto paths = changes[0]["paths"].get<std::vector<std::string>>();
  EXPECT_NE(std::find(paths.begin(), paths.end(), (folder / "c.pdf").string()), paths.end());
  EXPECT_NE(std::find(paths.begin(), paths.end(), (folder / "b.pdf").string()), paths.end());
}

TEST_F(ScopedServices, BaseFoldersTakeRelativePaths) {
  touch(cache / "citius/a.pdf", "A");
  // The relative path is joined to the cache folder and then has to pass the scopes like a full
  // one. 65 is the byte of "A".
  EXPECT_EQ(text_of(fs_call("read_file", {{"path", "citius/a.pdf"}, {"options", {{"baseDir", "$APPCACHE"}}}})), "ok [65]");
  EXPECT_EQ(text_of(fs_call("write_file", {{"path", "email.sqlite"}, {"data", Json::array({0})}, {"options", {{"baseDir", "$APPDATA"}}}})),
            "ok null");
  EXPECT_TRUE(fs::exists(support / "email.sqlite"));
  // An unknown base name is an error of its own. The path is not tried against some other folder.
  EXPECT_EQ(text_of(fs_call("read_file", {{"path", "a.pdf"}, {"options", {{"baseDir", "$NOPE"}}}})),
            "error unknown base folder $NOPE");
}

TEST_F(ScopedServices, AReadOnlyDocumentVersionPassesTheTestAndTheWriteFailsWithTheSystemsError) {
  const auto file = cache / "document_versions/v1.docx";
  touch(file);
  // Takes the write bit from owner, group and others and leaves the read bits, so the file can
  // still be examined.
  fs::permissions(file, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write, fs::perm_options::remove);
  EXPECT_EQ(text_of(fs_call("exists", {{"path", file.string()}})), "ok true");
  auto info = fs_call("stat", {{"path", file.string()}});
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ((*info)["readonly"], true);
  // As root, the calls are made without the rights that ignore permission bits, as a user's are.
  const testsupport::WithoutOverridingRights as_a_user;
  ASSERT_TRUE(as_a_user.ok());
  // Opens the file directly, past the service, to prove that permission bits count in this
  // process. Without that, the two EACCES checks below would say nothing about the service. A
  // descriptor that did open is closed before the assertion can leave the test.
  const int probe = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  if (probe >= 0) ::close(probe);
  ASSERT_LT(probe, 0) << "the permission bits are still ignored";
  EXPECT_EQ(text_of(fs_call("write_file", {{"path", file.string()}, {"data", Json::array({1})}})),
            "error failed to open file " + file.string() + ": " + util::os_error_text(EACCES));
  EXPECT_EQ(text_of(fs_call("truncate", {{"path", file.string()}})),
            "error failed to truncate file " + file.string() + ": " + util::os_error_text(EACCES));
}

TEST_F(ScopedServices, OpenerOpensOnlyWhatItsScopesAdmit) {
  touch(home / "Downloads/a.pdf");
  touch(home / ".private/key");
  fs::create_directories(cache / "case_movement_attachments");
  // A row is one request and its whole reply. Reading the rows together gives the rules: schemes
  // are compared with their case, so "HTTP" fails where "http" passes; naming a program is refused
  // even for an admitted target; and revealing an item is admitted for a path that may not be
  // opened.
  struct Case {
    const char* operation;
    Json args;
    std::string reply;
  };
  const std::string download = (home / "Downloads/a.pdf").string();
  const std::string hidden = (home / ".private/key").string();
  const Case cases[] = {
      {"open_url", {{"url", "mailto:adv@example.pt"}}, "ok null"},
      {"open_url", {{"url", "http://example.org/a"}}, "ok null"},
      {"open_url", {{"url", "HTTP://example.org/a"}}, "error Not allowed to open url HTTP://example.org/a"},
      {"open_url", {{"url", "ftp://example.org/a"}}, "error Not allowed to open url ftp://example.org/a"},
      {"open_url", {{"url", "file:///etc/hosts"}}, "error Not allowed to open url file:///etc/hosts"},
      {"open_url", {{"url", "https://example.org/"}, {"with", "firefox"}},
       "error Not allowed to open url https://example.org/ with firefox"},
      {"open_path", {{"path", download}}, "ok null"},
      {"open_path", {{"path", (cache / "case_movement_attachments").string()}}, "ok null"},
      {"open_path", {{"path", hidden}}, "error Not allowed to open path " + hidden},
      {"open_path", {{"path", "/etc/hosts"}}, "error Not allowed to open path /etc/hosts"},
      {"open_path", {{"path", download}, {"with", "evince"}}, "error Not allowed to open path " + download + " with evince"},
      {"reveal_item_in_dir", {{"path", "/etc/hosts"}}, "ok null"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_of(opener_call(c.operation, c.args)), c.reply) << c.args.dump();
  using platform::opener::Action;
  // Two URLs, two paths and one item to reveal, in the order of the rows: 0 and 1, 2 and 3, then
  // 4. A refused row in between adds nothing, so the indexes below skip it.
  ASSERT_EQ(launches.size(), 5u);  // only the admitted requests reached the desktop
  EXPECT_EQ(launches[0].action, Action::open_url);
  EXPECT_EQ(launches[0].target, "mailto:adv@example.pt");
  EXPECT_EQ(launches[2].action, Action::open_path);
  EXPECT_EQ(launches[2].target, download);
  EXPECT_EQ(launches[4].action, Action::reveal);
  EXPECT_EQ(launches[4].target, "/etc/hosts");
}

TEST_F(ScopedServices, AnEmptyPathToRevealIsAnErrorReply) {
  // The desktop itself, without the test hook: an empty path fails before anything is launched.
  platform::opener::set_test_hook(nullptr);
  // A starting value that reads as "ok null", so the comparison at the end fails unless the call
  // really replaced it.
  runtime::Reply got = util::Json(nullptr);
  // Making an empty path absolute throws in the standard library's plain form. The failure has to
  // come back as a reply and not leave the handler as an exception.
  ASSERT_NO_THROW(got = opener_call("reveal_item_in_dir", {{"path", ""}}));
  EXPECT_EQ(text_of(got), "error cannot make \"\" absolute: Invalid argument");
}

TEST_F(ScopedServices, TheFilePickedInTheSaveDialogBecomesWritableForTheRun) {
  const auto picked = tmp.path() / "exports/relatorio.pdf";
  const auto sibling = tmp.path() / "exports/other.pdf";
  fs::create_directories(picked.parent_path());
  std::vector<shell::services::SaveRequest> asked;
  // The hook reads this by reference at each request, so resetting it further down turns the next
  // answer into a cancelled dialog.
  std::optional<fs::path> answer = picked;
  desktop->dialog->set_test_hook([&](const shell::services::SaveRequest& request) {
    asked.push_back(request);
    return answer;
  });
  auto save = [&](Json args) {
    std::optional<runtime::Reply> got;
    runtime::ReplyChannel reply([&](runtime::Reply r) { got = std::move(r); });
    desktop->dialog->save(args, reply);
    return got ? text_of(*got) : std::string("no reply");
  };

  const Json write{{"path", picked.string()}, {"data", Json::array({80})}};
  // Refused first, so that the same write succeeding later can only be due to the pick.
  EXPECT_EQ(text_of(fs_call("write_file", write)), "error forbidden path: " + picked.string());
  EXPECT_EQ(save({{"options", {{"title", "Guardar"}, {"defaultPath", picked.string()},
                               {"filters", Json::array({Json{{"name", "PDF"}, {"extensions", Json::array({"pdf"})}}})}}}}),
            "ok " + Json(picked.string()).dump());
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].title, "Guardar");
  ASSERT_EQ(asked[0].filters.size(), 1u);
  EXPECT_EQ(asked[0].filters[0].extensions, std::vector<std::string>{"pdf"});

  EXPECT_EQ(text_of(fs_call("write_file", write)), "ok null");
  EXPECT_EQ(slurp(picked), "P");
  // The pick admits that one file. Its neighbour in the same folder stays out of reach.
  EXPECT_EQ(text_of(fs_call("write_file", {{"path", sibling.string()}, {"data", Json::array({80})}})),
            "error forbidden path: " + sibling.string());

  answer.reset();  // cancelled: null, and nothing more is reachable
  // A cancelled dialog is a success with null, not an error.
  EXPECT_EQ(save(Json::object()), "ok null");

  // The next start knows nothing of the picked file.
  shell::ServiceRegistry next;
  next.add_service("opener");
  next.add_service("dialog");
  next.add_service("fs");
  shell::ResourceTable next_resources;
  // Served from the same authority as the first set, with only the registry and the table new. The
  // refusal below therefore shows that the pick was remembered by the first services and not by
  // the authority.
  auto restarted = shell::services::serve_desktop_services(next, authority(), identifier, next_resources);
  EXPECT_EQ(text_of(restarted->fs->run("write_file", grants("fs.write_file"), write)),
            "error forbidden path: " + picked.string());
}

}  // namespace

namespace {

// A call through `router`, answered from any thread, with the main loop run here, as the
// window's would be, until the answer comes: the reply's text and the thread that gave it.
std::pair<std::string, std::thread::id> answered(const shell::Router& router, std::string key, Json args) {
  // `lock` guards both the reply and the thread, which may be written on a worker while the
  // waiting thread looks at them.
  struct Answer {
    std::mutex lock;
    std::optional<runtime::Reply> reply;
    std::thread::id thread;
  };
  // Shared with the callback, so an answer that comes after the wait was given up still has
  // somewhere to go.
  auto answer = std::make_shared<Answer>();
  runtime::ReplyChannel reply([answer](runtime::Reply r) {
    std::lock_guard guard(answer->lock);
    answer->reply = std::move(r);
    // Taken inside the callback, so it names the thread that sent the reply and not the one that
    // made the call.
    answer->thread = std::this_thread::get_id();
  });
  router.route(shell::Call{std::move(key), std::move(args), "main", "https://app.example.pt/"}, reply);
  // At most 10000 rounds with a pause of at least 1 ms each, so a missing answer ends the wait
  // after ten seconds or a little more.
  for (int i = 0; i < 10000; ++i) {
    {
      // Held only for this look. An answer given from the main loop runs on this thread in the
      // iteration below and needs the same lock.
      std::lock_guard guard(answer->lock);
      if (answer->reply) break;
    }
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::lock_guard guard(answer->lock);
  // With no answer the thread is a default id, which equals that of no running thread. A test that
  // only expects a different thread would pass then, so the text has to be checked as well.
  return std::make_pair(answer->reply ? text_of(*answer->reply) : std::string("no reply"), answer->thread);
}

// The page check goes to the shared authority, and the last handler turns down whatever it is
// offered, so answers come from the registered services or from the router itself.
shell::Router router_of(const shell::ServiceRegistry& services) {
  return shell::Router(
      [](std::string_view key, std::string_view label, std::string_view url) { return authority().check(key, label, url); },
      services, [](std::string_view, Json, runtime::ReplyChannel&) { return false; });
}

// With the task pool as its offload, the service answers from a worker, never in the caller's
// thread; a watch starts its monitors back on the main loop, where its changes come.
TEST_F(ScopedServices, WithAnOffloadTheWorkRunsOnThePoolAndAWatchComesBackToTheMainLoop) {
  runtime::TaskPool pool(2);
  // From here on the handlers' work goes to the pool, so replies may come after route() has
  // returned and the tests wait for them in answered().
  desktop->fs->set_offload(shell::services::Offload(pool));
  touch(cache / "citius/citius-REF-1-abcdef.pdf", "%PDF");
  const shell::Router router = router_of(services);
  const auto [read, reader] =
      answered(router, "fs.read_file", {{"path", (cache / "citius/citius-REF-1-abcdef.pdf").string()}});
  EXPECT_EQ(read, "ok [37,80,68,70]");
  EXPECT_NE(reader, std::this_thread::get_id());
  const auto [watched, watcher] = answered(router, "fs.watch", {{"paths", {(cache / "citius").string()}}});
  EXPECT_TRUE(watched.starts_with("ok ")) << watched;
  // A worker could not stand in here: the monitors deliver through the main loop, and the reply is
  // sent from the thread where they were started.
  EXPECT_EQ(watcher, std::this_thread::get_id()) << "the watch's monitors start on the main loop";
  // A refusal has the same text with an offload as without one.
  EXPECT_EQ(answered(router, "fs.read_file", {{"path", "/etc/hostname"}}).first, "error forbidden path: /etc/hostname");
  // The pool is a local of this test and `desktop` belongs to the fixture, so the service has to
  // let go of the pool before it is destroyed.
  desktop->fs->set_offload({});
  // The watch's id is the number after "ok ". Closing it ends the watch within the test that
  // opened it.
  resources.close(std::stoll(watched.substr(3)));
  pool.join();
}

// A launch reads the disk and starts a program: with an offload, the opener's calls and the
// links that leave the front-end launch from the pool; a refusal needs no launch.
TEST_F(ScopedServices, WithAnOffloadTheOpenerLaunchesFromThePool) {
  runtime::TaskPool pool(2);
  desktop->opener->set_offload(shell::services::Offload(pool));
  std::mutex lock;
  std::vector<std::thread::id> launched_on;
  // Replaces the fixture's hook, which records no threads. This one runs on the workers, hence the
  // lock around the list.
  platform::opener::set_test_hook([&](const platform::opener::Launch&) -> std::expected<void, std::string> {
    std::lock_guard guard(lock);
    launched_on.push_back(std::this_thread::get_id());
    return {};
  });
  const shell::Router router = router_of(services);
  const auto [opened, answerer] = answered(router, "opener.open_url", {{"url", "https://example.org/"}});
  EXPECT_EQ(opened, "ok null");
  // The reply comes from a worker too, not just the launch.
  EXPECT_NE(answerer, std::this_thread::get_id());

  std::promise<std::string> outcome;
  desktop->opener->open_external("https://example.org/elsewhere", [&](std::expected<void, std::string> done) {
    outcome.set_value(done ? "opened" : done.error());
  });
  auto external = outcome.get_future();
  // This wait does not run the main loop, so the callback has to be called from the pool. Were it
  // sent back to the main loop, the future would not become ready.
  ASSERT_EQ(external.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(external.get(), "opened");
  std::string refused;
  desktop->opener->open_external("ftp://example.org/", [&](std::expected<void, std::string> done) {
    refused = done ? "opened" : done.error();
  });
  // Read at once, with no waiting: a refused link has its callback called before open_external
  // returns.
  EXPECT_EQ(refused, "Not allowed to open url ftp://example.org/");
  // Waits for the workers to finish before the list is judged.
  pool.join();
  desktop->opener->set_offload({});
  std::lock_guard guard(lock);
  // One launch for the call through the router and one for the external link. The refused "ftp"
  // address adds none.
  ASSERT_EQ(launched_on.size(), 2u);
  for (const auto& thread : launched_on) EXPECT_NE(thread, std::this_thread::get_id());
}

}  // namespace

// The real program under a page that misbehaves on purpose: arguments of the wrong type or
// missing, files that are no regular files, a window kept busy by one call, downloads, and
// navigations away from the front-end. Each case states the bound it must meet.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "config/app_config.hpp"
#include "program.hpp"
#include "slowdown.hpp"

namespace {

using namespace std::chrono_literals;
using e2e::ProgramTest;
using util::Json;

Json refused(const std::string& text) { return Json{{"ok", false}, {"error", text}}; }

// Operations that act even with no argument at all (they end or restart the program, ask the
// user, go to the network or toggle the window), and the commands that do so.
const std::set<std::string> kActing = {
    "process.exit",         "process.restart",
    "dialog.save",          "updater.check",
    "updater.download",     "updater.download_and_install",
    "updater.install",      "webview.internal_toggle_devtools",
    "window.internal_toggle_maximize",
    "citius_clear_credentials", "citius_get_status",
    "citius_import_active_processes", "citius_test_connection",
    "email_begin_graph",    "email_list_accounts",
};

// Every argument name the services and commands read, each with a value of no type any of
// them takes as such (a number with a fraction).
Json mistyped_arguments() {
  Json args = Json::object();
  for (const char* name :
       {"accelerator", "accountId", "address", "append", "asTemplate", "at", "baseDir", "bytes", "checked", "code",
        "contentKey", "create", "createNew", "data", "defaultPath", "defaults", "delayMs", "directory", "enabled",
        "event", "eventId", "ext", "extensions", "fetchUnread", "filePath", "filters", "folder", "folderIds",
        "fromPath", "handler", "headers", "height", "host", "icon", "iconAsTemplate", "id", "item", "items", "key",
        "kind", "len", "limit", "menu", "menuOnLeftClick", "name", "newPath", "offset", "oldPath", "onLeft",
        "options", "ordinal", "password", "path", "paths", "pendingId", "position", "provider", "providerMessageId",
        "readonly", "recursive", "resultJson", "rgba", "rid", "seconds", "snapshotKey", "suggestions", "syncSince",
        "target", "tempDirPath", "text", "title", "toPath", "tooltip", "url", "username", "visible", "width", "with",
        "x", "y"})
    args[name] = 1.5;
  return args;
}

// Wrongly typed and missing arguments to every granted operation of every service and every
// command: each refusal names the key and the operation called, with the reason, intact. (A
// reader that kept a view of a freed name sent bytes of the heap or the stack to the page; under
// the sanitizers the program then stops.)
TEST_F(ProgramTest, ArgumentErrorsNameTheOperationCalledAndNothingElse) {
  const auto context = config::build_context();
  Json calls = Json::array();
  std::vector<std::string> keys;
  for (const auto& [key, grants] : context.authority.table().granted) {
    if (kActing.contains(key) || key.starts_with("fs.scope-")) continue;
    keys.push_back(key);
    calls.push_back(Json::array({key + " missing", key, Json::object()}));
    calls.push_back(Json::array({key + " mistyped", key, mistyped_arguments()}));
  }
  // The issue's own example, and its likes over the file-system operations that read a path.
  const char* path_readers[] = {"fs.read_text_file", "fs.read_file",  "fs.read_dir", "fs.read_text_file_lines",
                                "fs.write_file",     "fs.write_text_file", "fs.create", "fs.truncate",
                                "fs.mkdir",          "fs.remove",     "fs.exists",   "fs.stat"};
  for (const char* key : path_readers) calls.push_back(Json::array({std::string(key) + " path 12", key, {{"path", 12}}}));
  ASSERT_NO_FATAL_FAILURE(start("hostilecalls.html", {{"CALLS", calls.dump()}}));
  const auto results = wait_report("calls");
  const auto took = wait_report("took");
  for (const auto& [name, ms] : took.items())
    if (ms.get<int>() > 1000) std::cout << name << " took " << ms << " ms\n";
  ASSERT_TRUE(results.is_object()) << log();
  ASSERT_EQ(results.size(), calls.size());

  for (const char* key : path_readers)
    EXPECT_EQ(results[std::string(key) + " path 12"],
              refused("invalid args `path` for command `" + std::string(key) +
                      "`: invalid type: integer `12`, expected a string"))
        << key;
  // Every other refusal of its arguments has the one form, with the called key in it.
  std::size_t argument_refusals = 0;
  for (const auto& key : keys) {
    // The tray's combined setter shares its handler, and its name, with set_icon.
    const std::string named = key == "tray.set_icon_with_as_template" ? "tray.set_icon" : key;
    const std::string quoted = std::regex_replace(named, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
    const std::regex form("invalid args `([A-Za-z]+)` for command `" + quoted + "`: (command " + quoted +
                          " missing required key \\1|invalid type: [a-z ]+(`1.5`)?, expected [A-Za-z0-9 ]+)");
    for (const char* variant : {" missing", " mistyped"}) {
      const auto& result = results[key + variant];
      ASSERT_TRUE(result.is_object() && result.contains("ok")) << key << variant << ": " << result;
      if (result["ok"] == true) continue;  // an operation whose arguments are all optional
      const auto error = result["error"].get<std::string>();
      if (!error.starts_with("invalid args")) continue;  // a check of the service's own
      ++argument_refusals;
      EXPECT_TRUE(std::regex_match(error, form)) << key << variant << ": " << error;
    }
  }
  // Most operations take a required argument: far more refusals than operations.
  EXPECT_GT(argument_refusals, keys.size()) << results.dump();
}

// The regular files of a walk through `root`, relative to it.
std::set<std::string> files_below(const std::filesystem::path& root) {
  std::set<std::string> out;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec)) out.insert(std::filesystem::relative(it->path(), root).string());
  return out;
}

// Whether a regular file below `root` holds `text`, in UTF-8 or UTF-16 (the web view's
// storage keeps its values in the latter), within `timeout`.
bool holds_text_below(const std::filesystem::path& root, const std::string& text, std::chrono::milliseconds timeout) {
  std::string wide;
  for (char c : text) wide += {c, '\0'};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    for (const auto& name : files_below(root)) {
      std::ifstream in(root / name, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), {});
      if (bytes.find(text) != std::string::npos || bytes.find(wide) != std::string::npos) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

// What is no regular file is refused at once, never waited on; a long copy leaves the window
// answering; unlocking a version gives back the owner's write bit only.
TEST_F(ProgramTest, FilesThatAreNoRegularFilesAreRefusedAndTheWindowNeverWaitsOnADisk) {
  namespace fs = std::filesystem;
  const auto cache = folders_path() / "cache" / "rozi.kelmora.tavrinco";
  const auto data = folders_path() / "data" / "rozi.kelmora.tavrinco";
  for (const char* folder : {"citius", "document_versions", "case_documents"}) fs::create_directories(cache / folder);
  fs::create_directories(data);
  const auto reader = cache / "citius" / "pipe.pdf";
  const auto writer = cache / "document_versions" / "pipe";
  const auto store = data / "pipe.json";
  for (const auto& fifo : {reader, writer, store}) ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << fifo;
  // A large file to copy: sparse, so that it takes no disk to make, but all of it is read.
  const auto big = cache / "citius" / "big.pdf";
  { std::ofstream(big) << ""; }
  fs::resize_file(big, std::uintmax_t{1} << 30);
  const auto copy = cache / "case_documents" / "copy.pdf";
  const auto version = cache / "document_versions" / "v.txt";
  std::ofstream(version) << "version";
  ::chmod(version.c_str(), 0644);

  ASSERT_NO_FATAL_FAILURE(start("hostilefiles.html", {{"FIFO_READ", reader.string()},
                                                      {"FIFO_WRITE", writer.string()},
                                                      {"BIG", big.string()},
                                                      {"COPY", copy.string()},
                                                      {"VERSION", version.string()}}));
  auto results = wait_report("files");
  ASSERT_TRUE(results.is_object()) << log();

  const std::string cause = ": not a regular file";
  struct Case {
    const char* call;
    std::string error;
  } cases[] = {
      {"fs.read_file", "failed to open file " + reader.string() + cause},
      {"fs.read_text_file", "failed to open file " + reader.string() + cause},
      {"fs.read_text_file_lines", "failed to open file " + reader.string() + cause},
      {"fs.copy_file", "failed to copy file " + reader.string() + cause},
      {"fs.write_file", "failed to open file " + writer.string() + cause},
      {"fs.write_text_file", "failed to open file " + writer.string() + cause},
      {"fs.truncate", "failed to truncate file " + writer.string() + cause},
      {"image.from_path", "failed to open file " + reader.string() + cause},
      {"store.load", "cannot open " + store.string() + cause},
      {"upload.upload", "failed to open file " + reader.string() + cause},
  };
  for (const auto& c : cases) {
    const auto& result = results[c.call];
    EXPECT_EQ(result["error"], c.error) << c.call << ": " << result;
    // Refused at the open, which never waits for a writer or a reader to come.
    EXPECT_LT(result["ms"].get<double>(), 2000.0 * testsupport::kSlowdown) << c.call;
  }
  EXPECT_FALSE(fs::exists(copy.string() + ".part")) << "nothing is left where a refused copy would write";

  // The quick call answers within 50 ms while the copy of 1 GiB runs on; the copy takes far
  // longer than that, so the two overlapped.
  const auto& quick = results["os.platform during the copy"];
  const auto& large = results["large copy"];
  EXPECT_EQ(quick["value"], "linux") << quick;
  EXPECT_EQ(large["ok"], true) << large;
  EXPECT_LT(quick["ms"].get<double>(), 50.0 * testsupport::kSlowdown) << quick << log();
  EXPECT_GT(large["ms"].get<double>(), 4 * quick["ms"].get<double>()) << "the copy ended before the quick call: "
                                                                          << large << " " << quick;
  std::cout << "os.platform answered in " << quick["ms"] << " ms while a copy of 1 GiB took " << large["ms"] << " ms\n";
  EXPECT_EQ(fs::file_size(copy), std::uintmax_t{1} << 30);
  fs::remove(copy);

  // 644, locked 444, unlocked 644: never writable by the group or others.
  EXPECT_EQ(results["lock"]["ok"], true) << results["lock"];
  EXPECT_EQ(results["locked mode"]["value"]["mode"].get<unsigned>() & 0777, 0444u) << results["locked mode"];
  EXPECT_EQ(results["unlock"]["ok"], true) << results["unlock"];
  EXPECT_EQ(results["unlocked mode"]["value"]["mode"].get<unsigned>() & 0777, 0644u) << results["unlocked mode"];
}

// The web view saves nothing the page or a frame asks it to: no file appears or is replaced
// anywhere, and the front-end stays.
TEST_F(ProgramTest, TheWebViewStartsNoDownloadOfItsOwn) {
  const auto home = folders_path() / "home";
  std::filesystem::create_directories(home / "Downloads");
  std::ofstream(home / "Downloads" / "evil.desktop") << "keep";
  std::ofstream(home / "evil.desktop") << "keep";
  ASSERT_NO_FATAL_FAILURE(start("downloads.html"));
  EXPECT_EQ(wait_report("still here"), "http://localhost:3001/");

  // Nothing new in the home folder, and both files named like the downloads kept as they were.
  EXPECT_EQ(files_below(home), (std::set<std::string>{"Downloads/evil.desktop", "evil.desktop"}));
  for (const auto& kept : {home / "Downloads" / "evil.desktop", home / "evil.desktop"}) {
    std::ifstream in(kept);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep") << kept;
  }
  // Nor anywhere else the program may write.
  for (const auto& file : files_below(folders_path()))
    EXPECT_EQ(file.find("report.js"), std::string::npos) << file;
}

// The window never leaves the front-end for what is no page of it: each navigation is stopped,
// or, where WebKit shows the page before any policy is asked (about:blank, data:, a redirect to a
// file: address), the front-end takes its place again at once.
TEST_F(ProgramTest, TheWindowKeepsTheFrontEndAgainstNavigationsToOtherSchemes) {
  ASSERT_NO_FATAL_FAILURE(start("navaway.html"));
  const auto stayed = wait_report("stayed");
  ASSERT_TRUE(stayed.is_object()) << reports_.names() << log();
  EXPECT_EQ(stayed["href"], "http://localhost:3001/");
  EXPECT_EQ(stayed["taken"], Json::array({"view-source", "custom scheme", "file", "about:blank", "data", "redirect to file"}));
  // 1.5 s after each step, the window shows the front-end again.
  for (const auto& step : reports_.all("step")) EXPECT_EQ(step["href"], "http://localhost:3001/") << step;
  std::cout << "the front-end was shown " << stayed["shown"] << " times\n";
}

// The web view's storage lies outside every folder the page reaches through the file system or
// the store, and what an earlier version kept in the application's data folder moves there
// without loss.
TEST_F(ProgramTest, TheWebViewKeepsItsDataOutOfThePagesReach) {
  namespace fs = std::filesystem;
  const auto data = folders_path() / "data" / "rozi.kelmora.tavrinco";
  const auto cache = folders_path() / "cache" / "rozi.kelmora.tavrinco";
  const auto web_data = folders_path() / "data" / "rozi.kelmora.tavrinco-webview";
  const auto web_cache = folders_path() / "cache" / "rozi.kelmora.tavrinco-webview";

  // A first run stores a value; its storage is then put back where an earlier version kept it.
  ASSERT_NO_FATAL_FAILURE(start("webdata.html"));
  EXPECT_EQ(wait_report("web data"), (Json{{"before", nullptr}, {"after", "value of the front-end"}}));
  ASSERT_TRUE(fs::exists(web_data)) << log();
  // The web view writes its storage out a moment later, from another process.
  ASSERT_TRUE(holds_text_below(web_data, "value of the front-end", 30s * testsupport::kSlowdown))
      << "the web view's storage never held the value";
  TearDown();
  dev_server_.reset();
  other_server_.reset();
  fs::create_directories(data);
  fs::create_directories(cache);
  std::ofstream(data / "email.sqlite") << "the program's own";
  for (const auto& entry : fs::directory_iterator(web_data)) fs::rename(entry.path(), data / entry.path().filename());
  fs::create_directories(cache / "WebKitCache");
  std::ofstream(cache / "WebKitCache" / "entry") << "cached";
  fs::remove_all(web_data);
  fs::remove_all(web_cache);

  // The next run finds the value in the new place, and the old places hold nothing of WebKit.
  ASSERT_NO_FATAL_FAILURE(start("webdata.html"));
  EXPECT_EQ(wait_report("web data again"), (Json{{"before", "value of the front-end"}, {"after", "value of the front-end"}}));
  EXPECT_EQ(files_below(data), (std::set<std::string>{"email.sqlite"}));
  EXPECT_TRUE(fs::exists(web_cache / "WebKitCache" / "entry"));
  EXPECT_FALSE(fs::exists(cache / "WebKitCache"));
}

}  // namespace

// The real program under a page that misbehaves on purpose: arguments of the wrong type or
// missing, files that are no regular files, a window kept busy by one call, downloads, and
// navigations away from the front-end. Each case states the bound it must meet.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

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
  for (const auto& [name, ms] : wait_report("took").items())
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

}  // namespace

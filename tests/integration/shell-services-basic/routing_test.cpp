// The basic services as start-up serves them: registered beside the file-system service, in
// a private home, and reached through the router with the grants of the permission table.
#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <mutex>
#include <optional>

#include "config/app_config.hpp"
#include "shell/router.hpp"
#include "shell/services/desktop.hpp"
#include "shell/services/image.hpp"
#include "shell/services/process.hpp"
#include "shell/services/ui.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using util::Json;

// Sends calls through a real router to the desktop and UI services and compares the replies as
// text, "ok " with JSON or "error " with a message. The fixture points the environment into a
// temporary folder, registers the service names, serves the desktop services and then the UI
// services that need their file-system service, and builds the router last. Files, stores and
// images get their ids from one shared table, so the ids expected below depend on the order of the
// calls within a test.
constexpr const char* identifier = "rozi.kelmora.tavrinco";

const config::AppContext& context() {
  // Built at the first call and kept for the whole run, so the reference stays valid from one
  // fixture to the next.
  static const config::AppContext built = config::build_context_from(
      {"0.5.1", identifier, "http://localhost:3001/", "https://app.example.pt", "https://assets.example.pt", "", false});
  return built;
}

class Routing : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resolved through links first, since the tests compare whole paths and a temporary folder may
    // itself be reached through a link.
    home = fs::canonical(tmp.path());
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    fs::create_directories(home / "cache" / identifier);
    // As start-up adds them: the desktop services, then the shell's own.
    for (const char* service : {"process", "deep-link", "single-instance", "updater", "opener", "dialog", "os", "fs",
                                "upload", "store", "path", "event", "window", "webview", "app", "resources", "image"})
      services.add_service(service);
    desktop = shell::services::serve_desktop_services(services, context().authority, identifier, resources);
    // Takes `*desktop->fs`, so the desktop services have to exist by now.
    ui = shell::services::serve_ui_services(services, resources, *desktop->fs, context().authority, tasks, identifier,
                                            [](std::string_view, const Json&) {});
    router.emplace(
        [](std::string_view key, std::string_view label, std::string_view url) {
          return context().authority.check(key, label, url);
        },
        services, [](std::string_view, Json, runtime::ReplyChannel&) { return false; });
  }

  // The reply, which the images send later from the main loop (run here meanwhile), within
  // a few seconds.
  std::string call(std::string key, Json args, std::string page = "https://app.example.pt/") {
    // Held jointly with the callback: a reply that comes after the deadline still writes into live
    // memory, although call() has returned.
    auto got = std::make_shared<std::pair<std::mutex, std::optional<runtime::Reply>>>();
    runtime::ReplyChannel reply([got](runtime::Reply r) {
      std::lock_guard guard(got->first);
      got->second = std::move(r);
    });
    router->route(shell::Call{std::move(key), std::move(args), "main", std::move(page)}, reply);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      {
        std::lock_guard guard(got->first);
        // The outer optional tells whether a reply came, the inner value whether it is a success
        // or an error.
        if (got->second) return *got->second ? "ok " + (*got->second)->dump() : "error " + got->second->error();
      }
      if (std::chrono::steady_clock::now() > until) return "no reply";
      // The lock is released by now. The callback may run inside this iteration, on this same
      // thread, and would otherwise wait for itself. The pause is taken only when the loop had
      // nothing to do.
      if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
    }
  }

  testsupport::TempDir tmp;
  fs::path home;
  // Members are destroyed from the last to the first, so the pool outlives the services and the
  // router declared after it.
  runtime::TaskPool tasks{2};
  shell::ServiceRegistry services;
  shell::ResourceTable resources;
  std::unique_ptr<shell::services::DesktopServices> desktop;
  std::unique_ptr<shell::services::UiServices> ui;
  std::optional<shell::Router> router;
};

TEST_F(Routing, EveryBasicServiceAnswersThePage) {
  EXPECT_EQ(call("os.platform", Json::object()), R"(ok "linux")");
  EXPECT_EQ(call("app.name", Json::object()), R"(ok "Tavrinco")");
  EXPECT_EQ(call("app.version", Json::object()), R"(ok "0.5.1")");
  EXPECT_EQ(call("app.identifier", Json::object()), R"(ok "rozi.kelmora.tavrinco")");
  EXPECT_EQ(call("path.join", {{"paths", {"a", "b"}}}), R"(ok "a/b")");
  EXPECT_EQ(call("path.resolve_directory", {{"directory", "AppData"}}),
            "ok " + Json((home / "data" / identifier).string()).dump());
  EXPECT_EQ(call("deep-link.get_current", Json::object()), "ok null");  // the test program had no links

  // The resource table is new for each test, so the first thing opened gets id 1.
  EXPECT_EQ(call("store.load", {{"path", "s.json"}}), "ok 1");
  EXPECT_EQ(call("store.set", {{"rid", 1}, {"key", "k"}, {"value", "v"}}), "ok null");
  EXPECT_EQ(call("store.save", {{"rid", 1}}), "ok null");
  EXPECT_TRUE(fs::exists(home / "data" / identifier / "s.json"));

  std::vector<shell::services::ProcessEnd> ends;
  // Records the end that was asked for, which lets the test go on after `process.exit`.
  desktop->basic->process->set_test_hook([&](const shell::services::ProcessEnd& end) { ends.push_back(end); });
  EXPECT_EQ(call("process.exit", {{"code", 7}}), "ok null");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].code, 7);

  // A page the table does not admit reaches none of them.
  EXPECT_EQ(call("store.load", {{"path", "s.json"}}, "https://elsewhere.example/"),
            "error Command store.load not allowed by ACL");
  EXPECT_EQ(call("process.exit", {{"code", 1}}, "https://elsewhere.example/"),
            "error Command process.exit not allowed by ACL");
  // Still one: the refused exit with code 1 never came to the hook.
  EXPECT_EQ(ends.size(), 1u);
}

TEST_F(Routing, ResourcesCloseWhatTheFileSystemHandedOut) {
  const auto file = (home / "cache" / identifier / "case_documents" / "note.txt").string();
  fs::create_directories(home / "cache" / identifier / "case_documents");
  const auto created = call("fs.create", {{"path", file}});
  ASSERT_TRUE(created.starts_with("ok ")) << created;
  // Drops the three characters of "ok " and parses the rest as the id.
  const auto rid = Json::parse(created.substr(3)).get<std::int64_t>();
  EXPECT_EQ(call("fs.write", {{"rid", rid}, {"data", {104, 105}}}), "ok 2");
  EXPECT_EQ(call("resources.close", {{"rid", rid}}), "ok null");
  EXPECT_EQ(call("fs.write", {{"rid", rid}, {"data", {104}}}).substr(0, 6), "error ");
  EXPECT_EQ(call("resources.close", {{"rid", rid}}), "error resource id " + std::to_string(rid) + " is invalid");
  // An id sent as a string is an argument error, unlike a number that names nothing.
  EXPECT_TRUE(call("resources.close", {{"rid", "1"}}).starts_with("error invalid args `rid`"));
}

TEST_F(Routing, ResourcesCloseAStoreAndTheStoreAndTheFileSystemShareOneRowOfIds) {
  fs::create_directories(home / "cache" / identifier / "case_documents");
  const auto file = (home / "cache" / identifier / "case_documents" / "note.txt").string();
  EXPECT_EQ(call("store.load", {{"path", "s.json"}}), "ok 1");
  const auto created = call("fs.create", {{"path", file}});
  EXPECT_EQ(created, "ok 2");
  // An id of one kind is nothing to a service of another.
  EXPECT_EQ(call("store.get", {{"rid", 2}, {"key", "k"}}), "error store 2 is not loaded");
  EXPECT_EQ(call("fs.write", {{"rid", 1}, {"data", {104}}}), "error resource id 1 is invalid");

  EXPECT_EQ(call("store.set", {{"rid", 1}, {"key", "k"}, {"value", "unsaved"}}), "ok null");
  EXPECT_EQ(call("resources.close", {{"rid", 1}}), "ok null");
  EXPECT_EQ(call("store.get", {{"rid", 1}, {"key", "k"}}), "error store 1 is not loaded");
  EXPECT_EQ(call("store.get_store", {{"path", "s.json"}}), "ok null");
  // Loaded again, it is a new store with a new id, and the closed one's changes are gone.
  EXPECT_EQ(call("store.load", {{"path", "s.json"}}), "ok 3");
  // Ids are not used again: 1 was the first store and 2 the file, so the reload gives 3. The value
  // is null because "unsaved" was set without a `store.save` before the close.
  EXPECT_EQ(call("store.get", {{"rid", 3}, {"key", "k"}}), "ok null");
  EXPECT_EQ(call("resources.close", {{"rid", 2}}), "ok null");
  EXPECT_EQ(call("resources.close", {{"rid", 1}}), "error resource id 1 is invalid");
}

TEST_F(Routing, ImagesFromFilesPassTheFileSystemsReadTestAndResourcesCloseThem) {
  const fs::path attachments = home / "cache" / identifier / "citius";
  fs::create_directories(attachments);
  // A single pixel of four bytes is encoded to get a valid PNG, and the same four bytes are
  // expected back from `image.rgba` below.
  auto image = shell::services::image_from_rgba(std::string("\x01\x02\x03\x04", 4), 1, 1);
  ASSERT_TRUE(image);
  const auto png = (*image)->png();
  ASSERT_TRUE(png);
  // The same picture goes into a readable folder and into the home itself, so a refusal can only
  // come from the place.
  for (const auto& folder : {attachments, home})
    std::ofstream(folder / "icon.png", std::ios::binary) << *png;

  const auto made = call("image.from_path", {{"path", (attachments / "icon.png").string()}});
  ASSERT_TRUE(made.starts_with("ok ")) << made;
  const auto rid = Json::parse(made.substr(3)).get<std::int64_t>();
  EXPECT_EQ(call("image.size", {{"rid", rid}}), R"(ok {"width":1,"height":1})");
  EXPECT_EQ(call("image.rgba", {{"rid", rid}}), "ok [1,2,3,4]");
  // Outside the read scopes, and a page that may not read there at all.
  EXPECT_EQ(call("image.from_path", {{"path", (home / "icon.png").string()}}),
            "error forbidden path: " + (home / "icon.png").string());
  EXPECT_EQ(call("image.from_path", {{"path", (attachments / "icon.png").string()}}, "https://elsewhere.example/"),
            "error Command image.from_path not allowed by ACL");
  EXPECT_EQ(call("image.from_path", {{"path", (attachments / "missing.png").string()}}).substr(0, 26),
            "error failed to open file ");
  // The link lies in a readable folder but leads outside it. The target decides, while the message
  // names the path that was asked for.
  fs::create_symlink(home / "icon.png", attachments / "linked.png");
  EXPECT_EQ(call("image.from_path", {{"path", (attachments / "linked.png").string()}}),
            "error forbidden path: " + (attachments / "linked.png").string());
  // A file larger than an image may be is refused as such.
  std::ofstream(attachments / "large.png", std::ios::binary) << *png << std::string(16u << 20, '\0');
  // The zeros alone are 16 x 1048576 = 16777216 bytes, so the PNG in front of them puts the file
  // over the limit by its own length.
  EXPECT_EQ(call("image.from_path", {{"path", (attachments / "large.png").string()}}),
            "error the image is larger than 16777216 bytes");

  EXPECT_EQ(call("resources.close", {{"rid", rid}}), "ok null");
  EXPECT_EQ(call("image.size", {{"rid", rid}}), "error resource id " + std::to_string(rid) + " is invalid");
  // 1 x 1 x 4 = 4 bytes are needed and three are given.
  EXPECT_EQ(call("image.new", {{"rgba", {1, 2, 3}}, {"width", 1}, {"height", 1}}),
            "error an image of 1 x 1 pixels takes 4 RGBA bytes, not 3");
}

}  // namespace

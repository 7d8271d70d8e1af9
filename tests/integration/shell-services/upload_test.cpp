// The upload service against a local HTTP server, with the application's folders in a
// private home; the file path of each call is tested as the file-system service tests it.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "platform/settings.hpp"
#include "loopback_server.hpp"
#include "runtime/app_handle.hpp"
#include "shell/router.hpp"
#include "shell/services/desktop.hpp"
#include "shell/services/scope_cache.hpp"
#include "shell/services/upload.hpp"
#include "private_home.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using util::Json;

using servicetest::context;
using servicetest::identifier;
using servicetest::slurp;

// Each test gets its own home folder, HTTP server on its own thread, and service. call() goes
// straight to UploadService::run() without a router, so refusals seen through it come from the
// service and the file scopes. The handlers record what arrived, and tests compare that with the
// reply.
class Upload : public ::testing::Test {
 protected:
  void SetUp() override {
    home = servicetest::private_home(tmp.path());
    folder = home / "cache" / identifier / "case_documents";
    fs::create_directories(folder);
    // The service is built from *files, so files must exist first; being declared before service,
    // it is also destroyed after it.
    files = std::make_unique<shell::services::FsService>(context().authority, shell::services::platform_folders(identifier),
                                                         resources);
    service = std::make_unique<shell::services::UploadService>(context().authority, *files,
                                                               runtime::AppHandle(identifier, sink, pool));

    // Answering with the size lets one reply show two things: how many bytes arrived, and that the
    // response text is handed back to the caller.
    server.Post("/upload", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard guard(lock);
      received = req.body;
      authorization = req.get_header_value("Authorization");
      type = req.get_header_value("Content-Type");
      res.set_content("stored " + std::to_string(req.body.size()), "text/plain");
    });
    server.Post("/refuse", [](const httplib::Request&, httplib::Response& res) {
      res.status = 413;
      res.set_content("too big", "text/plain");
    });
    server.Get("/latest.json", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"version": "0.5.1", "platforms": {}})", "application/json");
    });
    server.Get("/file", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard guard(lock);
      authorization = req.get_header_value("Authorization");
      res.set_content(content, "application/pdf");
    });
    // Routes are registered before the server starts serving, and origin can only be built once
    // the port is known. A fatal failure here skips the test body, but TearDown still runs.
    port = testsupport::serve_on_loopback(server, thread);
    ASSERT_GT(port, 0) << "cannot bind a loopback port";
    origin = "http://127.0.0.1:" + std::to_string(port);
  }
  void TearDown() override {
    // stop() ends the serving loop so that join() can return. A std::thread destroyed while still
    // joinable would terminate the program; the joinable() test covers a SetUp that failed before
    // the thread started.
    server.stop();
    if (thread.joinable()) thread.join();
  }

  // Runs one operation and waits for its reply, flattened to text. A result is dumped as JSON, so
  // a string keeps its quotes (ok "stored 3") and an empty result reads "ok null"; a failure is
  // "error " and its message.
  std::string call(std::string_view operation, const Json& args, std::string page = "https://app.example.pt/cases/1") {
    std::promise<runtime::Reply> got;
    // The channel refers to the local promise, which the get() below keeps in scope until the
    // reply comes. A second reply would make set_value throw.
    runtime::ReplyChannel reply([&](runtime::Reply r) { got.set_value(std::move(r)); });
    const std::string key = "upload." + std::string(operation);
    service->run(operation, shell::Caller{key, "main", page}, args, reply);
    const auto r = got.get_future().get();
    return r ? "ok " + r->dump() : "error " + r.error();
  }

  testsupport::TempDir tmp;
  fs::path home, folder;
  std::shared_ptr<runtime::RecordingSink> sink = std::make_shared<runtime::RecordingSink>();
  // The symlink test holds both workers with a loop of two; a change to this count must be made
  // there too.
  std::shared_ptr<runtime::TaskPool> pool = std::make_shared<runtime::TaskPool>(2);
  shell::ResourceTable resources;
  std::unique_ptr<shell::services::FsService> files;
  std::unique_ptr<shell::services::UploadService> service;
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::string origin;
  // Guards the strings below, which the handlers use on the server's side. Tests set content
  // before a call and read the others after its reply.
  std::mutex lock;
  std::string received, authorization, type, content;
};

TEST_F(Upload, AFileIsPostedWithItsHeadersAndProgress) {
  // 200000 + 3 = 200003 bytes, the number in the expected reply; the distinct ending shows up a
  // body cut short.
  const std::string body = std::string(200000, 'a') + "fim";
  const fs::path file = folder / "peca.pdf";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the upload opens it.
  std::ofstream(file, std::ios::binary) << body;
  EXPECT_EQ(call("upload", {{"url", origin + "/upload"}, {"filePath", file.string()},
                            {"headers", {{"Authorization", "Bearer t0k3n"}}}, {"id", 7}}),
            "ok \"stored 200003\"");
  // Compared inside EXPECT_TRUE so that a failure prints the size and not 200003 characters.
  EXPECT_TRUE(received == body) << received.size();
  EXPECT_EQ(authorization, "Bearer t0k3n");
  // A file, not a form (a form body that large is refused by servers such as this one).
  EXPECT_EQ(type, "application/octet-stream");
  const auto progress = sink->payloads(shell::services::upload_progress_event);
  ASSERT_FALSE(progress.empty());
  // The last event must have progress equal to total, and carry the id given in the call.
  EXPECT_EQ(progress.back(), (Json{{"id", 7}, {"progress", body.size()}, {"total", body.size()}}));

  // The caller's content type replaces the default one, even with its name in lower case.
  EXPECT_EQ(call("upload", {{"url", origin + "/upload"}, {"filePath", file.string()},
                            {"headers", {{"content-type", "application/pdf"}}}}),
            "ok \"stored 200003\"");
  EXPECT_EQ(type, "application/pdf");

  EXPECT_EQ(call("upload", {{"url", origin + "/refuse"}, {"filePath", file.string()}}),
            "error request failed with status 413");
}

// The path test and the open happen together, on the pool, off the window's thread: a link put
// in the file's place while the call waits there is what gets tested, and refused; the secret it
// leads to is never sent.
TEST_F(Upload, ALinkThatTakesTheFilesPlaceBeforeTheTransferIsTestedItself) {
  // At the time of the call this is an ordinary file inside the scope, so a path test made then
  // would pass; only one made at the open sees the link.
  const fs::path file = folder / "peca.pdf";
  std::ofstream(file, std::ios::binary) << "tested";
  const fs::path secret = home / ".ssh/id_ed25519";  // outside every scope
  fs::create_directories(secret.parent_path());
  // The secret really exists, so the refusal cannot be put down to a link that leads nowhere.
  std::ofstream(secret, std::ios::binary) << "secret";

  // Both workers are held, so the transfer waits in the queue until the link is in place.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  for (int i = 0; i < 2; ++i) {
    auto started = std::make_shared<std::promise<void>>();
    auto running = started->get_future();
    pool->post([started, released] {
      started->set_value();
      // If run() waited for the transfer itself, release would never be reached. After ten seconds
      // the workers would go on, the untouched file would be sent, and the test would fail instead
      // of hanging.
      released.wait_for(std::chrono::seconds(10));
    });
    // Waiting until each blocker runs ensures that both workers are taken before the upload is
    // queued.
    ASSERT_EQ(running.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
  // call() cannot be used here: it waits for the reply, and the swap has to happen before that.
  std::promise<runtime::Reply> got;
  runtime::ReplyChannel reply([&](runtime::Reply r) { got.set_value(std::move(r)); });
  service->run("upload", shell::Caller{"upload.upload", "main", "https://app.example.pt/cases/1"},
               {{"url", origin + "/upload"}, {"filePath", file.string()}}, reply);
  // The swap must fall between run() and the release; the old file goes first because
  // create_symlink fails on a name that exists.
  fs::remove(file);
  fs::create_symlink(secret, file);
  release.set_value();

  auto result = got.get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto r = result.get();
  EXPECT_EQ(r ? "ok " + r->dump() : "error " + r.error(), "error forbidden path: " + file.string());
  std::lock_guard guard(lock);
  EXPECT_EQ(received, "");
}

TEST_F(Upload, AURLIsSavedToAFileOnlyWhenTheWholeBodyArrived) {
  content = std::string(150000, 'b') + "fim";
  const fs::path file = folder / "acordao.pdf";
  EXPECT_EQ(call("download", {{"url", origin + "/file"}, {"filePath", file.string()},
                              {"headers", {{"Authorization", "Bearer x"}}}}),
            "ok null");
  EXPECT_TRUE(slurp(file) == content);
  EXPECT_EQ(authorization, "Bearer x");
  const auto progress = sink->payloads(shell::services::upload_progress_event);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back()["progress"], content.size());
  EXPECT_EQ(progress.back()["total"], content.size());

  // A failed download leaves the file as it was, and no partial file beside it.
  EXPECT_EQ(call("download", {{"url", origin + "/absent"}, {"filePath", file.string()}}),
            "error request failed with status 404");
  EXPECT_TRUE(slurp(file) == content);
  // One entry means the finished file alone; a leftover partial file would make it two.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

TEST_F(Upload, CallsOutsideTheScopesOrWithBadArgumentsAreRefused) {
  const fs::path file = folder / "x.pdf";
  std::ofstream(file) << "x";
  // Here reply is only the beginning of the expected answer, since the text after "request failed:
  // " is left open. The upload from the foreign page is refused under fs.read_file, the permission
  // for reading its file, as no router has checked upload.upload first.
  const struct {
    const char* operation;
    Json args;
    std::string page;
    std::string reply;
  } cases[] = {
      {"upload", {{"url", origin + "/upload"}, {"filePath", "/etc/hosts"}}, "https://app.example.pt/",
       "error forbidden path: /etc/hosts"},
      {"download", {{"url", origin + "/file"}, {"filePath", (home / ".bashrc").string()}}, "https://app.example.pt/",
       "error forbidden path: " + (home / ".bashrc").string()},
      {"upload", {{"url", origin + "/upload"}, {"filePath", file.string()}}, "https://elsewhere.example/",
       "error Command fs.read_file not allowed by ACL"},
      {"upload", {{"filePath", file.string()}}, "https://app.example.pt/",
       "error invalid args `url` for command `upload.upload`: command upload.upload missing required key url"},
      {"download", {{"url", origin + "/file"}, {"filePath", file.string()}, {"headers", {"a"}}},
       "https://app.example.pt/", "error invalid type: headers must be a map"},
      {"download", {{"url", origin + "/file"}, {"filePath", file.string()}, {"headers", {{"X-A", "1\r\nX-B: 2"}}}},
       "https://app.example.pt/", "error invalid header X-A"},
      {"download", {{"url", "file:///etc/passwd"}, {"filePath", file.string()}}, "https://app.example.pt/",
       "error request failed: "},
      {"upload", {{"url", origin + "/upload"}, {"filePath", (folder / "absent.pdf").string()}}, "https://app.example.pt/",
       "error failed to open file " + (folder / "absent.pdf").string() + ": No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    const std::string got = call(c.operation, c.args, c.page);
    EXPECT_TRUE(got.starts_with(c.reply)) << c.args.dump() << " -> " << got;
  }
  // After all the rows nothing was posted, no file was created outside the scopes, and the refused
  // downloads left the existing file alone.
  EXPECT_EQ(received, "");
  EXPECT_FALSE(fs::exists(home / ".bashrc"));
  EXPECT_EQ(slurp(file), "x");
}

TEST_F(Upload, TheTransferServicesAreServedThroughTheRouter) {
  // The updater takes its endpoint from the application's settings.
  platform::Settings settings;
  // Must be set before the settings are passed to the AppHandle below.
  settings.update_endpoint = origin + "/latest.json";
  shell::ServiceRegistry registry;
  for (const char* name : {"updater", "opener", "dialog", "fs", "upload"}) registry.add_service(name);
  auto desktop = shell::services::serve_desktop_services(registry, context().authority, identifier, resources);
  shell::services::serve_transfer_services(*desktop, registry, context(),
                                           runtime::AppHandle(identifier, sink, pool, {}, settings));
  const shell::Router router(
      [](std::string_view key, std::string_view label, std::string_view url) {
        return context().authority.check(key, label, url);
      },
      registry, [](std::string_view, Json, runtime::ReplyChannel&) { return false; });
  // Like call(), but takes the whole key and goes through the router, so a foreign page is refused
  // under upload.upload itself and not under fs.read_file.
  auto route = [&](std::string key, Json args, std::string page) {
    std::promise<runtime::Reply> got;
    runtime::ReplyChannel reply([&](runtime::Reply r) { got.set_value(std::move(r)); });
    router.route(shell::Call{std::move(key), std::move(args), "main", std::move(page)}, reply);
    const auto r = got.get_future().get();
    return r ? "ok " + r->dump() : "error " + r.error();
  };
  // Eight bytes, downloaded to the file and then uploaded from it, hence "stored 8" below.
  content = "%PDF-1.7";
  const fs::path file = folder / "routed.pdf";
  EXPECT_EQ(route("upload.download", {{"url", origin + "/file"}, {"filePath", file.string()}}, "https://app.example.pt/"),
            "ok null");
  EXPECT_EQ(slurp(file), content);
  EXPECT_EQ(route("upload.upload", {{"url", origin + "/upload"}, {"filePath", file.string()}}, "http://localhost:3001/"),
            "ok \"stored 8\"");
  EXPECT_EQ(route("upload.upload", {{"url", origin + "/upload"}, {"filePath", file.string()}}, "https://elsewhere.example/"),
            "error Command upload.upload not allowed by ACL");
  // The manifest served at /latest.json names a version but lists no platforms, and the check
  // answers null.
  EXPECT_EQ(route("updater.check", Json::object(), "https://app.example.pt/"), "ok null");
}

}  // namespace

// The fixture of the tests that drive the real program: a private X server with its window manager
// and a session bus, the test pages served on ports 3001 (the development location) and 3000, and
// the program.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "support/install.hpp"
#include "support/temp_dir.hpp"

namespace e2e {

using util::Json;

// How long a test waits for what a page reports before it gives up: long enough for a page's
// busiest step on a loaded machine; a test that passes never waits it out.
constexpr auto kPageTimeout = 60s;

class ProgramTest : public ::testing::Test {
 protected:
  // Starts the X server with its window manager, the session bus, the page servers and the
  // program showing `page` (with no server on port 3001 when `page` is empty; no program when
  // `with_program` is false). With a prefix installed (install_here), the data home is that
  // prefix's share folder and its programs come first on the path.
  void start(const std::string& page, std::map<std::string, std::string> values = {}, bool with_program = true) {
    const auto& root = folders_path();
    for (const char* sub : {"config", "data", "cache", "runtime", "home"}) std::filesystem::create_directories(root / sub);
    chmod((root / "runtime").c_str(), 0700);
    install_browser(root);

    if (!lock_) lock_.emplace();  // before the X server (see MachineLock)
    xvfb_ = e2e::start_xvfb(root / "xvfb.log");
    ASSERT_FALSE(xvfb_.address.empty()) << "Xvfb gave no display:\n" << std::ifstream(root / "xvfb.log").rdbuf();
    wm_ = e2e::start_window_manager(xvfb_.address, root / "wm.log");
    ASSERT_FALSE(wm_.address.empty()) << "the window manager did not start";
    bus_ = e2e::start_session_bus(root / "bus.log");
    ASSERT_FALSE(bus_.address.empty()) << "dbus-daemon gave no address";

    if (!page.empty()) serve_development_page(page, std::move(values));
    other_server_ = std::make_unique<e2e::PageServer>(3000, "elsewhere.html", reports_);
    ASSERT_TRUE(other_server_->listening()) << "port 3000 is taken";

    const bool installed = !prefix_.empty();
    env_ = {
        "PATH=" + (installed ? (prefix_ / "bin").string() + ":" : std::string()) + "/usr/bin:/bin",
        "DISPLAY=" + xvfb_.address,
        "DBUS_SESSION_BUS_ADDRESS=" + bus_.address,
        "HOME=" + (root / "home").string(),
        "XDG_CONFIG_HOME=" + (root / "config").string(),
        "XDG_DATA_HOME=" + (installed ? prefix_ / "share" : root / "data").string(),
        "XDG_CACHE_HOME=" + (root / "cache").string(),
        "XDG_RUNTIME_DIR=" + (root / "runtime").string(),
        // No accessibility bus: its launcher answers late on a loaded machine, and the program
        // then writes a warning of the toolkit's into the output the tests read.
        "NO_AT_BRIDGE=1",
    };
    if (!navigation_origins_.empty()) env_.push_back("TAVRINCO_TEST_NAVIGATION_ORIGINS=" + navigation_origins_);
    env_.insert(env_.end(), extra_env_.begin(), extra_env_.end());
    if (with_program) program_ = launch({TAVRINCO_BINARY}, "program.log");
  }

  // Installs the program and its desktop files into a prefix of its own, as a user's
  // ~/.local, for start() to use as the data home.
  void install_here() {
    prefix_ = folders_path() / "local";
    for (const char* component : {"program", "desktop"}) {
      const auto installed = testsupport::install_build(prefix_, component);
      ASSERT_EQ(installed.status, 0) << installed.output;
    }
  }

  // Runs a tool of the machine with the program's environment.
  testsupport::ToolResult tool(const std::vector<std::string>& argv) {
    std::vector<std::string> command{"env", "-i"};
    command.insert(command.end(), env_.begin(), env_.end());
    command.insert(command.end(), argv.begin(), argv.end());
    return testsupport::run_tool(command);
  }

  void serve_development_page(const std::string& page, std::map<std::string, std::string> values = {}) {
    dev_server_ = std::make_unique<e2e::PageServer>(3001, page, reports_, std::move(values));
    ASSERT_TRUE(dev_server_->listening()) << "port 3001 is taken";
  }

  // The user's browser, as the desktop finds it: a handler of http and https links that
  // writes each link it is given to opened.txt.
  static void install_browser(const std::filesystem::path& root) {
    const auto script = root / "browser.sh";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << (root / "opened.txt").string() << "'\n";
    chmod(script.c_str(), 0755);
    std::filesystem::create_directories(root / "data" / "applications");
    std::ofstream(root / "data" / "applications" / "test-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" << script.string()
        << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
    std::ofstream(root / "config" / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/http=test-browser.desktop\n"
           "x-scheme-handler/https=test-browser.desktop\n";
  }

  // The links the browser was given, once there are at least `count` (within the page time-out).
  std::vector<std::string> opened_links(std::size_t count) {
    std::vector<std::string> links;
    const auto deadline = std::chrono::steady_clock::now() + kPageTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
      links.clear();
      std::ifstream in(folders_path() / "opened.txt");
      for (std::string line; std::getline(in, line);) links.push_back(line);
      if (links.size() >= count) break;
      std::this_thread::sleep_for(50ms);
    }
    return links;
  }

  // Whether the program's log holds `text`, within the page time-out.
  bool log_shows(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + kPageTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  std::unique_ptr<e2e::Process> launch(std::vector<std::string> argv, const std::string& log) {
    return std::make_unique<e2e::Process>(argv, env_, folders_->path() / log);
  }

  Json wait_report(const std::string& name) {
    auto report = reports_.wait_for(name, kPageTimeout);
    if (!report) {
      ADD_FAILURE() << "no report \"" << name << "\"; reports: " << reports_.names() << "\nprogram log:\n" << log()
                    << "X server " << xvfb_.address << " (alive: " << (xvfb_.process && !xvfb_.process->wait(0ms) ? "yes" : "no")
                    << "), its log:\n" << read_text(folders_->path() / "xvfb.log") << "window manager log:\n"
                    << read_text(folders_->path() / "wm.log");
      return Json();
    }
    return *report;
  }

  const std::filesystem::path& folders_path() {
    if (!folders_) folders_ = std::make_unique<testsupport::TempDir>();
    return folders_->path();
  }

  std::string log() { return read_text(folders_->path() / "program.log"); }
  static std::string read_text(const std::filesystem::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  void TearDown() override {
    program_.reset();
    bus_.process.reset();
    wm_.process.reset();
    xvfb_.process.reset();
  }

  std::optional<e2e::MachineLock> lock_;  // taken before the X server starts
  e2e::Reports reports_;
  std::unique_ptr<testsupport::TempDir> folders_;
  std::filesystem::path prefix_;
  e2e::Daemon xvfb_, wm_, bus_;
  // The older tests leave for port 3000 on purpose, to show what a page there may not do.
  std::string navigation_origins_ = "http://localhost:3000 http://127.0.0.1:3000";
  std::vector<std::string> extra_env_;
  std::unique_ptr<e2e::Process> program_;
  std::unique_ptr<e2e::PageServer> dev_server_, other_server_;
  std::vector<std::string> env_;
};

}  // namespace e2e

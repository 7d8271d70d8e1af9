// What the programs that drive the built program (the end-to-end tests, the soak, the bridge
// benchmark) need around it: child processes with time-outs,
// a private X server and session bus, and the test page's HTTP servers on loopback.
#pragma once

#include <httplib.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "util/json.hpp"

struct _XDisplay;

namespace e2e {

using namespace std::chrono_literals;

// One child process, killed with its process group when dropped.
class Process {
 public:
  // Starts `argv` with exactly `env`; standard output and error go to `log`. When `fd_out`
  // is given, the child's descriptor 3 is the write end of a pipe whose read end is stored there.
  Process(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::filesystem::path& log,
          int* fd_out = nullptr);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // The exit status, or nothing when the process still runs after `timeout` (or was killed by a signal: -signal).
  std::optional<int> wait(std::chrono::milliseconds timeout);
  void kill();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Reads one line from `fd` within `timeout`; nothing on time-out or end of file.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds timeout);

// A private server process and where to reach it; `address` is empty when it did not start.
struct Daemon {
  std::unique_ptr<Process> process;
  std::string address;
};
// An X server on a free display (address ":<n>"), without TCP.
Daemon start_xvfb(const std::filesystem::path& log);
// A session bus (address as for DBUS_SESSION_BUS_ADDRESS).
Daemon start_session_bus(const std::filesystem::path& log);

// A light window manager (Openbox) on `display`, once it has taken the screen; `address` is
// then the display.
Daemon start_window_manager(const std::string& display, const std::filesystem::path& log);

// A connection of the test to the X server, to see and act on the program's window as the
// window manager and the user would.
class XClient {
 public:
  explicit XClient(const std::string& display);
  ~XClient();
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;
  bool connected() const { return display_ != nullptr; }

  // The first client window the window manager lists, within `timeout`; 0 when none.
  unsigned long wait_for_window(std::chrono::milliseconds timeout);
  // The CARDINAL values of a window property (empty when it is absent).
  std::vector<long> cardinals(unsigned long window, const char* property);
  // Asks the window manager to close the window, as its close button does.
  void request_close(unsigned long window);
  // Presses and releases the Return or the Escape key, into the window that has the keyboard
  // focus.
  void press_return();
  void press_escape();
  // The client windows the window manager lists.
  std::size_t window_count();

 private:
  ::_XDisplay* display_ = nullptr;
};

// Keeps the end-to-end tests of this machine apart: they all need ports 3000 and 3001, and an X
// server. As root, the calling thread and all it starts from then on get a network and mounts
// of their own, with empty folders of their own for the X servers' sockets (/tmp/.X11-unix) and
// compiled keymaps (/var/lib/xkb): so it is made before the test's X server, servers and
// programs, and the X server it then starts is its alone. Otherwise (an ordinary user, or a
// system that gives no namespaces) a lock for the machine serialises them.
class MachineLock {
 public:
  MachineLock();
  ~MachineLock();

  // Whether the mounts of the calling thread are its own (root, and the system gave them).
  bool private_mounts() const { return private_mounts_; }

 private:
  int fd_ = -1;
  bool private_mounts_ = false;
};

// The results that the test pages post to "/report", by name.
class Reports {
 public:
  void add(const std::string& name, util::Json value);
  // The first report of that name; nothing when none came within `timeout`.
  std::optional<util::Json> wait_for(const std::string& name, std::chrono::milliseconds timeout);
  std::vector<util::Json> all(const std::string& name);
  // The reports of that name in the order they came, once there are at least `count` of them
  // or `timeout` has passed.
  std::vector<util::Json> wait_for_count(const std::string& name, std::size_t count, std::chrono::milliseconds timeout);
  std::string names();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::multimap<std::string, util::Json> reports_;
};

// A test page server on 127.0.0.1:<port>: files of tests/fixtures/e2e (held back by
// "?delay=<ms>", answered 204 with "?empty", redirected by "?to=<url>", sent as an attachment
// with "?attachment"), "/" answered with the page the test chose (each "@NAME@" of `values`
// replaced by its text), and "/report".
class PageServer {
 public:
  PageServer(int port, std::string root_page, Reports& reports, std::map<std::string, std::string> values = {});
  ~PageServer();
  bool listening() const { return listening_; }
  // From now on "/cpu" answers {"ns": the time the main thread of process `pid` has spent
  // on a processor}: what a page measures there holds whatever the machine's load.
  void watch_main_thread(pid_t pid) { watched_ = pid; }

 private:
  std::atomic<pid_t> watched_{0};
  httplib::Server server_;
  std::thread thread_;
  bool listening_ = false;
};

}  // namespace e2e

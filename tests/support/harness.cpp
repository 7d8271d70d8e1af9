#include "harness.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "loopback_server.hpp"
#include "private_network.hpp"

namespace e2e {

Process::Process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 const std::filesystem::path& log, int* fd_out) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int pipe_fds[2] = {-1, -1};
  if (fd_out != nullptr && pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  if (fd_out != nullptr) posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  int rc = posix_spawnp(&pid_, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (fd_out != nullptr) {
    close(pipe_fds[1]);
    *fd_out = pipe_fds[0];
  }
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
}

Process::~Process() { kill(); }

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int raw = 0;
    pid_t r = waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
      return status_;
    }
    if (r < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

void Process::kill() {
  if (pid_ <= 0 || status_) return;
  ::kill(-pid_, SIGTERM);
  if (!wait(3s)) {
    ::kill(-pid_, SIGKILL);
    wait(3s);
  }
}

std::optional<std::string> read_line(int fd, std::chrono::milliseconds timeout) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char c;
    if (read(fd, &c, 1) != 1) return std::nullopt;
    if (c == '\n') return line;
    line.push_back(c);
  }
}

namespace {
Daemon start_daemon(const std::vector<std::string>& argv, const std::filesystem::path& log) {
  Daemon daemon;
  int fd = -1;
  daemon.process = std::make_unique<Process>(argv, std::vector<std::string>{"PATH=/usr/bin:/bin"}, log, &fd);
  // Each writes its address on descriptor 3 once it is ready.
  auto line = read_line(fd, 10s);
  close(fd);
  if (line) daemon.address = *line;
  return daemon;
}
}  // namespace

Daemon start_xvfb(const std::filesystem::path& log) {
  // -noreset: by default the server resets when its last client leaves, and a client that
  // connects during the reset (the next program, the benchmark's own window) is refused.
  auto daemon =
      start_daemon({"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-noreset", "-screen", "0", "1600x1000x24"}, log);
  if (!daemon.address.empty()) daemon.address = ":" + daemon.address;
  return daemon;
}

Daemon start_session_bus(const std::filesystem::path& log) {
  return start_daemon({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3"}, log);
}

Daemon start_window_manager(const std::string& display, const std::filesystem::path& log) {
  Daemon daemon;
  daemon.process = std::make_unique<Process>(std::vector<std::string>{"openbox", "--sm-disable"},
                                             std::vector<std::string>{"PATH=/usr/bin:/bin", "DISPLAY=" + display,
                                                                      "HOME=/nonexistent"},
                                             log);
  // Ready once it names itself on the root window (EWMH's _NET_SUPPORTING_WM_CHECK).
  Display* x = XOpenDisplay(display.c_str());
  if (x == nullptr) return daemon;
  const Atom check = XInternAtom(x, "_NET_SUPPORTING_WM_CHECK", False);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const bool found = XGetWindowProperty(x, DefaultRootWindow(x), check, 0, 1, False, XA_WINDOW, &type, &format,
                                          &count, &after, &data) == Success &&
                       count == 1;
    if (data != nullptr) XFree(data);
    if (found) {
      daemon.address = display;
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  XCloseDisplay(x);
  return daemon;
}

XClient::XClient(const std::string& display) : display_(XOpenDisplay(display.c_str())) {}

XClient::~XClient() {
  if (display_ != nullptr) XCloseDisplay(display_);
}

std::vector<long> XClient::cardinals(unsigned long window, const char* property) {
  std::vector<long> out;
  if (display_ == nullptr) return out;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const Atom name = XInternAtom(display_, property, False);
  if (XGetWindowProperty(display_, window, name, 0, 1 << 20, False, AnyPropertyType, &type, &format, &count, &after,
                         &data) == Success &&
      data != nullptr && format == 32) {
    const auto* values = reinterpret_cast<const long*>(data);  // 32-bit items come as longs
    out.assign(values, values + count);
  }
  if (data != nullptr) XFree(data);
  return out;
}

unsigned long XClient::wait_for_window(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (display_ != nullptr && std::chrono::steady_clock::now() < deadline) {
    auto clients = cardinals(DefaultRootWindow(display_), "_NET_CLIENT_LIST");
    if (!clients.empty()) return static_cast<unsigned long>(clients.front());
    std::this_thread::sleep_for(20ms);
  }
  return 0;
}

void XClient::request_close(unsigned long window) {
  if (display_ == nullptr) return;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display_, "_NET_CLOSE_WINDOW", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = CurrentTime;
  event.xclient.data.l[1] = 2;  // as a pager or a user's tool asks
  XSendEvent(display_, DefaultRootWindow(display_), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XFlush(display_);
}

namespace {

void press(::_XDisplay* display, KeySym symbol) {
  if (display == nullptr) return;
  const KeyCode key = XKeysymToKeycode(display, symbol);
  XTestFakeKeyEvent(display, key, True, CurrentTime);
  XTestFakeKeyEvent(display, key, False, CurrentTime);
  XFlush(display);
}

}  // namespace

void XClient::press_return() { press(display_, XK_Return); }
void XClient::press_escape() { press(display_, XK_Escape); }

std::size_t XClient::window_count() {
  return display_ == nullptr ? 0 : cardinals(DefaultRootWindow(display_), "_NET_CLIENT_LIST").size();
}

namespace {
// Empty folders of this mount namespace's own over the X servers' shared ones: the sockets'
// (which a server started here would otherwise replace for the whole machine) and the
// compiled keymaps' (named by display number, which every server here would share).
bool private_x_folders() {
  ::mkdir("/tmp/.X11-unix", 01777);
  if (::mount("tmpfs", "/tmp/.X11-unix", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) return false;
  struct stat xkb{};
  return ::stat("/var/lib/xkb", &xkb) != 0 || ::mount("tmpfs", "/var/lib/xkb", "tmpfs", MS_NOSUID | MS_NODEV, "mode=755") == 0;
}
}  // namespace

MachineLock::MachineLock() {
  // As root the test gets a network and X folders of its own, and the ports and displays in
  // them are its alone. The lock is for the ordinary user, whose tests share the host's.
  if (::geteuid() == 0 && testsupport::enter_private_network(true).empty()) {
    if (!private_x_folders()) throw std::runtime_error("cannot mount the X folders of a private mount namespace");
    private_mounts_ = true;
    return;
  }
  // The ports are the machine's, so the lock is too, whoever runs the tests: flock needs no
  // more than a read-only descriptor, so a lock file left by another user (root, say) serves
  // as well as our own. A new one is readable by everyone whatever the umask. Never a link.
  const char* path = "/tmp/tavrinco-e2e.lock";
  for (int attempt = 0; fd_ < 0 && attempt < 3; ++attempt) {
    fd_ = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd_ < 0 && errno == ENOENT) {
      fd_ = open(path, O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
      if (fd_ >= 0) fchmod(fd_, 0644);
    }
  }
  if (fd_ < 0 || flock(fd_, LOCK_EX) != 0) throw std::runtime_error(std::string("cannot take ") + path);
}

MachineLock::~MachineLock() {
  if (fd_ >= 0) close(fd_);
}

void Reports::add(const std::string& name, util::Json value) {
  {
    std::lock_guard lock(mutex_);
    reports_.emplace(name, std::move(value));
  }
  changed_.notify_all();
}

std::optional<util::Json> Reports::wait_for(const std::string& name, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, timeout, [&] { return reports_.count(name) > 0; })) return std::nullopt;
  return reports_.find(name)->second;
}

std::vector<util::Json> Reports::all(const std::string& name) {
  std::lock_guard lock(mutex_);
  std::vector<util::Json> out;
  auto [from, to] = reports_.equal_range(name);
  for (auto it = from; it != to; ++it) out.push_back(it->second);
  return out;
}

std::vector<util::Json> Reports::wait_for_count(const std::string& name, std::size_t count,
                                                std::chrono::milliseconds timeout) {
  {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return reports_.count(name) >= count; });
  }
  return all(name);
}

std::string Reports::names() {
  std::lock_guard lock(mutex_);
  std::string out;
  for (const auto& [name, value] : reports_) out += name + "=" + value.dump() + " ";
  return out;
}

namespace {
std::string read_fixture(const std::string& name) {
  std::ifstream in(std::filesystem::path(TAVRINCO_FIXTURES) / "e2e" / name, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}
}  // namespace

PageServer::PageServer(int port, std::string root_page, Reports& reports, std::map<std::string, std::string> values) {
  server_.Get("/", [root_page, values](const httplib::Request&, httplib::Response& res) {
    auto page = read_fixture(root_page);
    for (const auto& [name, text] : values) {
      auto placeholder = "@" + name + "@";
      for (auto at = page.find(placeholder); at != std::string::npos; at = page.find(placeholder, at + text.size()))
        page.replace(at, placeholder.size(), text);
    }
    res.set_content(page, "text/html");
  });
  server_.Get(R"(/([a-z]+\.(html|js)))", [](const httplib::Request& req, httplib::Response& res) {
    // "?delay=<ms>" holds the answer back, for a load that stays provisional that long.
    if (req.has_param("delay"))
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(5000, std::stoi(req.get_param_value("delay")))));
    // "?to=<url>" redirects there.
    if (req.has_param("to")) {
      res.set_redirect(req.get_param_value("to"));
      return;
    }
    // "?empty" answers 204 No Content: a navigation to it ends without a new page.
    if (req.has_param("empty")) {
      res.status = 204;
      return;
    }
    // "?attachment" answers as a file to save, not a page to show.
    if (req.has_param("attachment")) res.set_header("Content-Disposition", "attachment; filename=\"evil.desktop\"");
    auto name = req.matches[1].str();
    auto body = read_fixture(name);
    if (body.empty()) {
      res.status = 404;
      return;
    }
    res.set_content(body, name.ends_with(".js") ? "text/javascript" : "text/html");
  });
  server_.Get("/cpu", [this](const httplib::Request&, httplib::Response& res) {
    const pid_t pid = watched_;
    std::uint64_t ns = 0;
    std::ifstream schedstat("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/schedstat");
    if (pid == 0 || !(schedstat >> ns)) {
      res.status = 404;
      return;
    }
    res.set_content(util::Json{{"ns", ns}}.dump(), "application/json");
  });
  server_.Post("/report", [&reports](const httplib::Request& req, httplib::Response& res) {
    auto message = util::Json::parse(req.body, nullptr, false);
    if (message.is_discarded() || !message.contains("name")) {
      res.status = 400;
      return;
    }
    reports.add(message["name"].get<std::string>(), message.value("value", util::Json()));
    res.set_content("{}", "application/json");
  });
  // Ports 3000 and 3001 are fixed by the program's development location; a server left
  // behind by a test that just ended may still hold one for a moment.
  for (int attempt = 0; attempt < 50 && !listening_; ++attempt) {
    listening_ = testsupport::serve_on_loopback(server_, thread_, port) != 0;
    if (!listening_) std::this_thread::sleep_for(100ms);
  }
}

PageServer::~PageServer() {
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace e2e

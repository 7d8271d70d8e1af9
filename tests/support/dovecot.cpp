#include "dovecot.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testsupport {
namespace {

namespace fs = std::filesystem;

// As root, the mail processes run as 65534 (Dovecot refuses uid 0 for mail users). As anyone
// else, every process of the server runs as the user who runs the tests.
bool as_root() { return ::geteuid() == 0; }
uid_t mail_uid() { return as_root() ? 65534 : ::geteuid(); }
gid_t mail_gid() { return as_root() ? 65534 : ::getegid(); }

std::string user_name(uid_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  std::string buffer(16384, '\0');
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
    throw std::runtime_error("test server set-up failed: no user name for uid " + std::to_string(uid));
  return found->pw_name;
}

std::string group_name(gid_t gid) {
  group entry{};
  group* found = nullptr;
  std::string buffer(16384, '\0');
  if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
    throw std::runtime_error("test server set-up failed: no group name for gid " + std::to_string(gid));
  return found->gr_name;
}

void run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
    throw std::runtime_error("test server set-up failed: " + command);
}

void write_file(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void own_by_mail_user(const fs::path& path) {
  if (!as_root()) return;  // already the user's own
  if (::chown(path.c_str(), mail_uid(), mail_gid()) != 0) throw std::runtime_error("cannot chown " + path.string());
}

// Creates the folder and its missing parents below `root`, owned by the mail user.
void make_owned_dirs(const fs::path& root, const fs::path& relative) {
  fs::path at = root;
  for (const auto& part : relative) {
    at /= part;
    if (!fs::exists(at)) {
      fs::create_directory(at);
      own_by_mail_user(at);
    }
  }
}

std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("no free port");
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

}  // namespace

Dovecot::Dovecot() {
  const fs::path& d = dir_.path();
  // The mail processes (uid 65534) must reach the homes below this folder.
  fs::permissions(d, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                         fs::perms::others_exec);
  ca_file_ = d / "ca.pem";
  log_file_ = d / "dovecot.log";
  fs::create_directories(d / "run");
  fs::create_directories(d / "state");
  fs::create_directories(d / "home");
  own_by_mail_user(d / "home");

  run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=Tavrinco-Test-CA -keyout " + quoted(d / "ca.key") +
      " -out " + quoted(ca_file_) +
      " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
  run("openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout " + quoted(d / "server.key") + " -out " +
      quoted(d / "server.csr"));
  write_file(d / "server.ext", "subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  run("openssl x509 -req -days 2 -in " + quoted(d / "server.csr") + " -CA " + quoted(ca_file_) + " -CAkey " +
      quoted(d / "ca.key") + " -CAcreateserial -extfile " + quoted(d / "server.ext") + " -out " +
      quoted(d / "server.pem"));
  fs::create_directories(d / "users");

  port_ = free_port();
  const std::string internal_user = as_root() ? "root" : user_name(::geteuid());
  const std::string login_user = as_root() ? "nobody" : internal_user;
  std::ostringstream conf;
  conf << "protocols = imap\n"
       << "listen = 127.0.0.1\n"
       << "base_dir = " << (d / "run").string() << "\n"
       << "state_dir = " << (d / "state").string() << "\n"
       << "log_path = " << log_file_.string() << "\n"
       << "default_internal_user = " << internal_user << "\n"
       << "default_internal_group = " << (as_root() ? "root" : group_name(::getegid())) << "\n"
       << "default_login_user = " << login_user << "\n"
       << "ssl = required\n"
       << "ssl_cert = <" << (d / "server.pem").string() << "\n"
       << "ssl_key = <" << (d / "server.key").string() << "\n"
       << "auth_mechanisms = plain login\n"
       // Refused logins are part of the tests: no delay, no penalty for the loopback peer.
       << "auth_failure_delay = 0\n"
       << "login_trusted_networks = 127.0.0.0/8\n"
       << "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u " << (d / "users").string() << "/%u"
       << "\n}\n"
       << "userdb {\n  driver = static\n  args = uid=" << mail_uid() << " gid=" << mail_gid() << " home="
       << (d / "home").string() << "/%u\n}\n"
       << "mail_location = maildir:~/Maildir\n"
       << "namespace inbox {\n  inbox = yes\n  separator = /\n"
       << "  mailbox Junk {\n    special_use = \\Junk\n  }\n"
       << "  mailbox Trash {\n    special_use = \\Trash\n  }\n"
       << "  mailbox Quarantine {\n    special_use = \\Junk\n  }\n}\n"
       << "service imap-login {\n  inet_listener imap {\n    port = 0\n  }\n"
       << "  inet_listener imaps {\n    port = " << port_ << "\n    ssl = yes\n  }\n  chroot =\n}\n"
       << "service anvil {\n  chroot =\n}\n";
  write_file(d / "dovecot.conf", conf.str());
  start_master(d / "dovecot.conf");

  for (int i = 0; i < 200 && !accepts_on_loopback(port_) && master_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!accepts_on_loopback(port_)) {
    stop();
    throw std::runtime_error("dovecot did not start; see " + log_file_.string());
  }
  ::setenv("TAVRINCO_EXTRA_ROOTS_FILE", ca_file_.c_str(), 1);
}

Dovecot::~Dovecot() { stop(); }

// The master runs in the foreground as our child, leading its own process group, and is
// killed by the kernel when this program dies without stopping it (a crash, an abort); its
// helpers end when they see their master gone. No daemon outlives the test program.
void Dovecot::start_master(const fs::path& config) {
  const std::string conf = config.string();
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("test server set-up failed: fork");
  if (child == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the parent is already gone
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, STDIN_FILENO);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
    }
    ::execlp("dovecot", "dovecot", "-F", "-c", conf.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::setpgid(child, child);  // either side may win the race; both ask for the same
  master_pid_ = child;
}

bool Dovecot::master_running() {
  if (master_pid_ <= 0) return false;
  if (::waitpid(pid_t(master_pid_), nullptr, WNOHANG) == 0) return true;
  master_pid_ = 0;  // ended and reaped
  return false;
}

void Dovecot::stop() {
  if (!master_running()) return;
  const pid_t master = pid_t(master_pid_);
  const auto wait_for_exit = [this](int rounds) {
    for (int i = 0; i < rounds && master_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return !master_running();
  };
  // After a moment's grace the whole group goes at once, since a master told to stop waits
  // seconds for its helpers.
  ::kill(master, SIGTERM);
  if (!wait_for_exit(25)) {
    ::kill(-master, SIGKILL);
    wait_for_exit(250);
  }
  ::kill(-master, SIGKILL);  // helpers left behind by a master that did end in time
  master_pid_ = 0;
}

std::string Dovecot::host() const { return "localhost:" + std::to_string(port_); }

void Dovecot::add_user(std::string_view user, std::string_view password) {
  // One file per user: Dovecot reads a new file at the first login, whereas a changed shared
  // file would only be read again once its time stamp moves on by a second.
  write_file(dir_ / "users" / std::string(user), std::string(user) + ":{PLAIN}" + std::string(password) + "\n");
  add_folder(user, "INBOX");
}

fs::path Dovecot::maildir(std::string_view user, std::string_view folder) const {
  fs::path relative = fs::path(std::string(user)) / "Maildir";
  if (folder != "INBOX") {
    std::string name = "." + std::string(folder);
    for (auto& c : name)
      if (c == '/') c = '.';
    relative /= name;
  }
  return relative;
}

void Dovecot::add_folder(std::string_view user, std::string_view folder) {
  const fs::path relative = maildir(user, folder);
  for (const char* sub : {"new", "cur", "tmp"}) make_owned_dirs(dir_ / "home", relative / sub);
}

std::string Dovecot::add_message(std::string_view user, std::string_view folder, std::string_view raw,
                                 std::optional<std::time_t> received) {
  add_folder(user, folder);
  // Dovecot numbers new files in the order of the time stamp that begins their names.
  ++serial_;
  const std::string name = std::to_string(1600000000 + serial_) + ".M" + std::to_string(serial_) + "P1.tavrinco";
  const fs::path file = dir_ / "home" / maildir(user, folder) / "new" / name;
  write_file(file, raw);
  own_by_mail_user(file);
  if (received) {
    utimbuf times{*received, *received};
    ::utime(file.c_str(), &times);
  }
  return name;
}

void Dovecot::remove_message(std::string_view user, std::string_view folder, std::string_view name) {
  // Once seen, a message has moved to cur/ with its flags after the name.
  for (const char* sub : {"new", "cur"})
    for (const auto& entry : fs::directory_iterator(dir_ / "home" / maildir(user, folder) / sub))
      if (entry.path().filename().string().starts_with(name)) {
        fs::remove(entry.path());
        return;
      }
  throw std::runtime_error("no message " + std::string(name) + " in " + std::string(folder));
}

void Dovecot::set_flags(std::string_view user, std::string_view folder, std::string_view name,
                        std::string_view flags) {
  const fs::path dir = dir_ / "home" / maildir(user, folder);
  for (const char* sub : {"new", "cur"})
    for (const auto& entry : fs::directory_iterator(dir / sub))
      if (entry.path().filename().string().starts_with(name)) {
        fs::rename(entry.path(), dir / "cur" / (std::string(name) + ":2," + std::string(flags)));
        return;
      }
  throw std::runtime_error("no message " + std::string(name) + " in " + std::string(folder));
}

void Dovecot::remove_folder(std::string_view user, std::string_view folder) {
  if (folder == "INBOX") throw std::invalid_argument("INBOX cannot be removed");
  // Out of the Maildir in one step first: a session of the server may be writing into the
  // folder (its index, say) while it is deleted.
  const fs::path gone = dir_ / ("removed-" + std::to_string(++serial_));
  fs::rename(dir_ / "home" / maildir(user, folder), gone);
  std::error_code ec;
  for (int attempt = 0; attempt < 10 && fs::exists(gone); ++attempt) fs::remove_all(gone, ec);
}

Dovecot& shared_dovecot() {
  static Dovecot server;
  return server;
}

bool accepts_on_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::string test_message(std::string_view message_id, std::string_view from, std::string_view subject,
                         std::string_view body) {
  std::string out;
  out += "From: " + std::string(from) + "\r\n";
  out += "To: lawyer@example.pt\r\n";
  out += "Subject: " + std::string(subject) + "\r\n";
  out += "Date: Mon, 1 Jan 2024 10:00:00 +0000\r\n";
  if (!message_id.empty()) out += "Message-ID: <" + std::string(message_id) + ">\r\n";
  out += "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
  out += body;
  return out;
}

}  // namespace testsupport

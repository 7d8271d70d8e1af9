// A private Dovecot IMAP server for tests: IMAP over TLS on a free loopback port, with a test
// CA and a certificate for "localhost" made with the openssl program, its own base folder,
// a passwd-file user database and one Maildir per user, all in a temporary folder.
//
// Dovecot is started without the system's configuration or its dovecot users. As root, the
// master and its internal services run as root (default_internal_user), the login processes
// as "nobody" (default_login_user; Dovecot refuses to run them as root) and the mail
// processes as uid/gid 65534 (Dovecot refuses uid 0 for mail users), so the Maildirs are
// owned by 65534. As an ordinary user, every one of them runs as that user, who owns the
// Maildirs. The constructor points TAVRINCO_EXTRA_ROOTS_FILE at the test CA.
#pragma once

#include <ctime>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "temp_dir.hpp"

namespace testsupport {

class Dovecot {
 public:
  // Starts the server and waits until it accepts connections; a failure throws.
  Dovecot();
  // Stops the server and waits for it to end.
  ~Dovecot();
  Dovecot(const Dovecot&) = delete;
  Dovecot& operator=(const Dovecot&) = delete;

  std::uint16_t port() const { return port_; }
  // "localhost:<port>", the server address a mailbox is set up with.
  std::string host() const;
  const std::filesystem::path& ca_file() const { return ca_file_; }
  const std::filesystem::path& log_file() const { return log_file_; }
  // The server's certificate (for "localhost", issued by the test CA) and its key, for other
  // test servers that need one.
  std::filesystem::path cert_file() const { return dir_ / "server.pem"; }
  std::filesystem::path key_file() const { return dir_ / "server.key"; }

  // Adds a user (password in the clear) with an empty INBOX.
  void add_user(std::string_view user, std::string_view password);
  // Creates a folder ("Archive", "Lists/Work") of the user's Maildir.
  void add_folder(std::string_view user, std::string_view folder);
  // Puts a message into a folder. Messages get UIDs in the order they were added; the
  // internal date (what SEARCH SINCE looks at) is `received` when given. Gives the name by
  // which remove_message finds it.
  std::string add_message(std::string_view user, std::string_view folder, std::string_view raw,
                          std::optional<std::time_t> received = std::nullopt);
  // Expunges a message behind the server's back, as another client would.
  void remove_message(std::string_view user, std::string_view folder, std::string_view name);
  // Sets a message's flags behind the server's back ("S" seen, "F" flagged, "SF", "" none:
  // Maildir's letters, in their order), as another client would.
  void set_flags(std::string_view user, std::string_view folder, std::string_view name, std::string_view flags);
  // Deletes a folder with its messages and index; added again, it has a new UIDVALIDITY.
  void remove_folder(std::string_view user, std::string_view folder);

 private:
  std::filesystem::path maildir(std::string_view user, std::string_view folder) const;
  // Starts the master in the foreground as a child of this program.
  void start_master(const std::filesystem::path& config);
  // Whether the master is still running; reaps it once it has ended.
  bool master_running();
  // Stops the master and its helpers, and waits for the master, when it is running.
  void stop();

  TempDir dir_;
  std::filesystem::path ca_file_;
  std::filesystem::path log_file_;
  std::uint16_t port_ = 0;
  long master_pid_ = 0;
  unsigned serial_ = 0;
};

// The one server of this test program, started at its first use and stopped when the program
// ends. The client reads its trust roots once, so every fixture of a program shares it.
Dovecot& shared_dovecot();

// Whether something accepts TCP connections on the loopback port.
bool accepts_on_loopback(std::uint16_t port);

// A small message with the given Message-ID (without brackets), sender and subject.
std::string test_message(std::string_view message_id, std::string_view from, std::string_view subject,
                         std::string_view body = "hello\r\n");

}  // namespace testsupport

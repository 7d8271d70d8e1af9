// The soak's mail server: a Dovecot with one user and two folders, the messages it holds as
// the soak knows them, and the changes another client would make: new mail (at times more than
// one run takes), expunges, flag changes, moves between the folders, and a folder deleted and
// made again (a new UIDVALIDITY).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "dovecot.hpp"
#include "util/json.hpp"

namespace soak {

class MailServer {
 public:
  static constexpr const char* kUser = "soak";
  static constexpr const char* kPassword = "soak pass";
  static inline const std::vector<std::string> kFolders{"INBOX", "Archive"};

  MailServer();
  testsupport::Dovecot& dovecot() { return dovecot_; }

  // Adds `count` new messages to a folder.
  void add(const std::string& folder, int count);
  // One change drawn from `rng`; gives its kind ("new mail", "new mail over the budget",
  // "expunge", "flags", "move", "new UIDVALIDITY").
  std::string change(std::mt19937_64& rng);

  // "folder/subject" of every message the server holds.
  std::multiset<std::string> expected() const;
  std::size_t size() const;

 private:
  struct Message {
    std::string file;  // the name Dovecot's helpers find it by
    std::string subject;
    std::string raw;
  };
  void add_locked(const std::string& folder, const std::string& subject, const std::string& raw);

  testsupport::Dovecot dovecot_;
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<Message>> folders_;
  std::uint64_t next_ = 1;
};

// Compares the mail cache's list (the reply of email_list_messages) with the server: each
// message listed twice, listed but not on the server, or on the server but not listed; empty
// when they agree.
std::vector<std::string> mirror_differences(const util::Json& listed, const std::multiset<std::string>& expected);

}  // namespace soak

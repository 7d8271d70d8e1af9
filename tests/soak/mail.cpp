/*
 * Keeps a ledger of a Dovecot mailbox in step with the server, so that a mail cache's listing can
 * be judged against it. Messages are added, removed and moved in Dovecot and in folders_ under one
 * mutex; flag changes go to Dovecot alone, as the ledger holds no flags. expected() flattens the
 * ledger to folder/subject strings, which mirror_differences() compares with the listing. add()
 * numbers its subjects without repeating one, so a subject identifies a message even after a move.
 */
#include "mail.hpp"

#include <algorithm>

namespace soak {

MailServer::MailServer() {
  dovecot_.add_user(kUser, kPassword);
  for (const auto& folder : kFolders) {
    dovecot_.add_folder(kUser, folder);
    folders_[folder];
  }
}

// The caller holds mutex_. The name Dovecot returns is kept because later removals and flag
// changes find the message by it.
void MailServer::add_locked(const std::string& folder, const std::string& subject, const std::string& raw) {
  const std::string file = dovecot_.add_message(kUser, folder, raw);
  folders_[folder].push_back(Message{file, subject, raw});
}

void MailServer::add(const std::string& folder, int count) {
  std::lock_guard lock(mutex_);
  for (int i = 0; i < count; ++i) {
    const std::string n = std::to_string(next_++);
    add_locked(folder, "soak " + n, testsupport::test_message(n + "@soak.example", "ana@example.pt", "soak " + n));
  }
}

std::string MailServer::change(std::mt19937_64& rng) {
  std::uniform_int_distribution<int> percent(0, 99);
  const auto pick_folder = [&] { return kFolders[std::size_t(percent(rng)) % kFolders.size()]; };
  // The mailbox stays between about 20 and 200 messages: fuller, it loses more than it gets.
  const std::size_t now = size();
  int roll = percent(rng);
  if (now > 200 && roll < 40) roll = 40 + roll % 30;  // an expunge or a move rather than new mail
  // A roll of 95 becomes 5, new mail, and 88 becomes 28, a batch over the budget; 32 to 39 still
  // expunge.
  if (now < 20 && roll >= 40) roll %= 30;
  if (roll < 27) {
    add(pick_folder(), 1 + percent(rng) % 5);
    return "new mail";
  }
  if (roll < 32) {
    add("INBOX", 41 + percent(rng) % 10);
    return "new mail over the budget";
  }
  // Taken only now: size() and add() lock the same non-recursive mutex themselves, so holding it
  // earlier would deadlock.
  std::lock_guard lock(mutex_);
  std::string folder = pick_folder();
  if (folders_[folder].empty()) folder = folder == "INBOX" ? "Archive" : "INBOX";
  auto& messages = folders_[folder];
  if (roll < 95 && messages.empty()) return "none (an empty mailbox)";
  // With both folders empty, only rolls from 95 up get here; the test spares them a modulo by
  // zero.
  const std::size_t at = messages.empty() ? 0 : std::size_t(rng() % messages.size());
  if (roll < 60) {
    dovecot_.remove_message(kUser, folder, messages[at].file);
    messages.erase(messages.begin() + long(at));
    return "expunge";
  }
  if (roll < 78) {
    static const char* const flags[] = {"S", "F", "SF", ""};
    dovecot_.set_flags(kUser, folder, messages[at].file, flags[rng() % 4]);
    return "flags";
  }
  if (roll < 95) {
    // A copy, since the erase below destroys the element before its subject and raw text are added
    // to the other folder.
    const Message moved = messages[at];
    dovecot_.remove_message(kUser, folder, moved.file);
    messages.erase(messages.begin() + long(at));
    add_locked(folder == "INBOX" ? "Archive" : "INBOX", moved.subject, moved.raw);
    return "move";
  }
  // The archive deleted and made again with the same messages: a new UIDVALIDITY.
  auto kept = std::move(folders_["Archive"]);
  // A moved-from vector has no guaranteed content; add_locked must refill an empty one, with the
  // new file names.
  folders_["Archive"].clear();
  dovecot_.remove_folder(kUser, "Archive");
  dovecot_.add_folder(kUser, "Archive");
  for (const auto& m : kept) add_locked("Archive", m.subject, m.raw);
  return "new UIDVALIDITY";
}

std::multiset<std::string> MailServer::expected() const {
  std::lock_guard lock(mutex_);
  std::multiset<std::string> out;
  for (const auto& [folder, messages] : folders_)
    for (const auto& m : messages) out.insert(folder + "/" + m.subject);
  return out;
}

std::size_t MailServer::size() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& [folder, messages] : folders_) n += messages.size();
  return n;
}

std::vector<std::string> mirror_differences(const util::Json& listed, const std::multiset<std::string>& expected) {
  std::multiset<std::string> cached;
  if (listed.is_object() && listed.contains("messages") && listed["messages"].is_array())
    for (const auto& m : listed["messages"]) {
      // A missing or non-string field reads as "?", so a malformed entry still counts in the
      // comparison.
      const auto text = [&](const char* key) {
        return m.is_object() && m.contains(key) && m[key].is_string() ? m[key].get<std::string>() : std::string("?");
      };
      cached.insert(text("folder") + "/" + text("subject"));
    }
  std::vector<std::string> out;
  // upper_bound jumps to the next distinct string, so two copies where one is expected give a
  // single "duplicate ... (2 times)".
  for (auto it = cached.begin(); it != cached.end(); it = cached.upper_bound(*it)) {
    const std::size_t have = cached.count(*it), want = expected.count(*it);
    if (want == 0) out.push_back("ghost " + *it);
    else if (have > want) out.push_back("duplicate " + *it + " (" + std::to_string(have) + " times)");
  }
  for (auto it = expected.begin(); it != expected.end(); it = expected.upper_bound(*it))
    if (cached.count(*it) < expected.count(*it)) out.push_back("missing " + *it);
  return out;
}

}  // namespace soak

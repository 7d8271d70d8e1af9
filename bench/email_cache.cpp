// The mail cache at 100,000 messages of one mailbox (2% of them vanished), each pair in
// interleaved rounds in this process:
// - listing one page of 50 messages, with the cache's listing index and, as the anchor, the
//   same file without it (as files were before the index was added);
// - the storing step of one IMAP sync run of 40 new messages (the mailbox row, the folder's
//   stored messages, the 40 messages each with the look-up of its vanished twin, the folder
//   state), into that cache and, as the anchor, into a cache that holds only the mailbox. Each
//   call first takes back what the last one stored, untimed; and two parts of the step apart,
//   the 40 look-ups of vanished twins and the storing of the 40 messages.
#include <sqlite3.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "dovecot.hpp"
#include "email/cache.hpp"
#include "email/parse.hpp"
#include "email/sync.hpp"
#include "pair.hpp"
#include "temp_dir.hpp"

namespace {

namespace cache = email::cache;

constexpr int kMessages = 100'000;
constexpr int kNew = 40;
constexpr char kAccount[] = "bench";

bench::Outcome exec(cache::Connection& db, const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db.handle(), sql.c_str(), nullptr, nullptr, &error) == SQLITE_OK) return {};
  std::string text = error != nullptr ? error : "exec failed";
  sqlite3_free(error);
  return std::unexpected(text);
}

// A cache file with the mailbox and `messages` older messages of it in the folder "Old" (every
// 50th vanished; for the listing, every fourth in "Sent" and every 500th without a date),
// filled in one statement, which keeps the set-up to seconds.
struct Filled {
  testsupport::TempDir dir;
  std::optional<cache::Connection> db;

  Filled(int messages, bool indexed) {
    auto opened = cache::open(dir / "email.sqlite");
    if (!opened) throw std::runtime_error(opened.error());
    db.emplace(std::move(*opened));
    if (auto added = cache::insert_account(*db, kAccount, "imap", "bench@example.pt", std::nullopt); !added)
      throw std::runtime_error(added.error());
    const std::string fill =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(messages) +
        ") INSERT INTO messages (account_id, provider_message_id, folder, message_id, sender, recipients, sent_at, "
        "subject, body_text, body_html, raw, in_reply_to, references_header, vanished) "
        "SELECT 'bench', 'Old:1:' || i, CASE i % 4 WHEN 0 THEN 'Sent' ELSE 'Old' END, "
        "'<old-' || i || '@example.pt>', 'sender' || (i % 97) || '@example.pt', 'lawyer@example.pt', "
        "CASE WHEN i % 500 = 0 THEN NULL ELSE strftime('%Y-%m-%dT%H:%M:%SZ', 1500000000 + i * 617, 'unixepoch') END, "
        "'Subject of message ' || i, 'Body text of message ' || i, NULL, randomblob(512), NULL, NULL, "
        "CASE WHEN i % 50 = 0 THEN 1 ELSE 0 END FROM n;" +
        std::string(indexed ? "" : "DROP INDEX messages_by_date;");
    if (messages > 0)
      if (auto filled = exec(*db, fill); !filled) throw std::runtime_error(filled.error());
  }
};

bench::Outcome listing(cache::Connection& db, const std::optional<std::string>& folder, std::int64_t offset) {
  auto page = cache::list_messages(db, kAccount, folder, 50, offset);
  if (!page) return std::unexpected(page.error());
  if (page->messages.size() != 50) return std::unexpected("a short page");
  return {};
}

bench::Pair listing_pair(Filled& indexed, Filled& bare, std::string title, std::optional<std::string> folder,
                         std::int64_t offset) {
  return {std::move(title),
          {"without the listing index (anchor)", [&bare, folder, offset] { return listing(*bare.db, folder, offset); }},
          {"with the listing index", [&indexed, folder, offset] { return listing(*indexed.db, folder, offset); }}};
}

// The 40 new messages of the run, parsed as a run parses them.
std::vector<email::imap::FetchedMail> new_mail() {
  std::vector<email::imap::FetchedMail> out;
  for (int k = 1; k <= kNew; ++k) {
    const std::string text = testsupport::test_message(std::to_string(k) + "@bench", "ana@example.pt",
                                                       "message " + std::to_string(k));
    email::imap::FetchedMail mail;
    mail.uid = std::to_string(k);
    mail.folder = "INBOX";
    mail.raw.assign(text.begin(), text.end());
    auto parsed = email::parse::parse_message(mail.raw);
    if (!parsed) throw std::runtime_error(parsed.error());
    mail.parsed = std::move(*parsed);
    out.push_back(std::move(mail));
  }
  return out;
}

// Each message in a step of its own, as a run stores them.
bench::Outcome store_messages(cache::Connection& db, const std::vector<email::imap::FetchedMail>& mail) {
  for (const auto& m : mail) {
    const auto key = email::sync::imap_message_key(m.folder, 7, m.uid);
    if (auto done = email::sync::store_parsed(db, kAccount, key, m.folder, m.parsed, m.raw); !done)
      return std::unexpected(done.error());
  }
  return {};
}

// The storing step of a run that brought `mail` to the folder INBOX (UIDVALIDITY 7).
bench::Outcome store_run(cache::Connection& db, const std::vector<email::imap::FetchedMail>& mail) {
  namespace sync = email::sync;
  if (auto row = sync::account_row(db, kAccount); !row) return std::unexpected(row.error());
  if (auto stored = cache::folder_messages(db, kAccount, "INBOX"); !stored) return std::unexpected(stored.error());
  if (auto done = store_messages(db, mail); !done) return done;
  return cache::save_folder_state(db, kAccount, "INBOX", cache::FolderState{7, kNew, std::nullopt, std::nullopt});
}

// Takes back what store_run stored, and checks that it stored the 40 messages.
bench::Outcome forget_run(cache::Connection& db) {
  auto page = cache::list_messages(db, kAccount, std::string("INBOX"), 1, 0);
  if (!page) return std::unexpected(page.error());
  if (page->total != 0 && page->total != kNew) return std::unexpected("the run did not store its 40 messages");
  return exec(db, "DELETE FROM messages WHERE account_id = 'bench' AND folder = 'INBOX'; "
                  "DELETE FROM attachments WHERE account_id = 'bench'; "
                  "DELETE FROM folders WHERE account_id = 'bench'");
}

bench::Side storing_side(std::string name, Filled& filled, const std::vector<email::imap::FetchedMail>& mail) {
  return {std::move(name), [&filled, &mail] { return store_run(*filled.db, mail); },
          [&filled] { return forget_run(*filled.db); }};
}

// Two parts of the step apart: the look-ups of the 40 messages' vanished twins (none is
// found), and the storing of the 40 messages, each with its look-up.
bench::Side twins_side(std::string name, Filled& filled, const std::vector<email::imap::FetchedMail>& mail) {
  return {std::move(name), [&filled, &mail]() -> bench::Outcome {
            for (const auto& m : mail) {
              auto twin =
                  email::sync::vanished_twin(*filled.db, kAccount, m.parsed.message_id.value_or(""), m.parsed.sender);
              if (!twin) return std::unexpected(twin.error());
              if (*twin) return std::unexpected("a new message found a vanished twin");
            }
            return {};
          }};
}

bench::Side messages_side(std::string name, Filled& filled, const std::vector<email::imap::FetchedMail>& mail) {
  return {std::move(name), [&filled, &mail] { return store_messages(*filled.db, mail); },
          [&filled] { return forget_run(*filled.db); }};
}

}  // namespace

int main() {
  Filled big(kMessages, true);
  Filled unindexed(kMessages, false);
  Filled empty(0, true);
  const auto mail = new_mail();
  bool ok = true;
  for (const auto& pair : {
           listing_pair(big, unindexed, "listing the first page of 50 of 100,000 messages", std::nullopt, 0),
           listing_pair(big, unindexed, "listing the page at offset 50,000", std::nullopt, 50'000),
           listing_pair(big, unindexed, "listing the first page of one folder", std::string("Old"), 0),
       })
    ok = bench::run_pair(pair) && ok;
  // One call of the storing step waits for the disk at its commits, so its rounds are of one
  // call each, and more of them.
  const bench::Options storing{21, std::chrono::milliseconds(100)};
  for (const auto& pair : std::vector<bench::Pair>{
           {"the storing step of a sync run of 40 new messages",
            storing_side("into a cache of nothing but the mailbox (anchor)", empty, mail),
            storing_side("into a cache of 100,000 messages of the mailbox", big, mail)},
           {"its part: looking up the vanished twins of the 40 messages",
            twins_side("in a cache of nothing but the mailbox (anchor)", empty, mail),
            twins_side("in a cache of 100,000 messages, 2,000 of them vanished", big, mail)},
           {"its part: storing the 40 messages, each with its look-up",
            messages_side("into a cache of nothing but the mailbox (anchor)", empty, mail),
            messages_side("into a cache of 100,000 messages of the mailbox", big, mail)},
       })
    ok = bench::run_pair(pair, storing) && ok;
  return ok ? 0 : 1;
}

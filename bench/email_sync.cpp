// One sync run of 40 new messages from a test Dovecot into a mail cache that holds nothing
// else (the anchor) and into one that already holds 100,000 messages of the same mailbox (2%
// of them vanished). Run under scripts/with-keyring: the run reads the mailbox's secret.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "dovecot.hpp"
#include "email/commands.hpp"
#include "email/secrets.hpp"
#include "email/state.hpp"
#include "email/sync.hpp"
#include "run_task.hpp"
#include "runtime/command.hpp"
#include "runtime/events.hpp"
#include "runtime/tasks.hpp"
#include "temp_dir.hpp"

namespace {

namespace cache = email::cache;
using util::Json;

constexpr int kNew = 40;

testsupport::Dovecot& server() {
  static testsupport::Dovecot instance;
  static const bool filled = [] {
    instance.add_user("bench", "bench pass");
    for (int k = 1; k <= kNew; ++k)
      instance.add_message("bench", "INBOX",
                           testsupport::test_message(std::to_string(k) + "@bench", "ana@example.pt",
                                                     "message " + std::to_string(k)));
    return true;
  }();
  (void)filled;
  return instance;
}

cache::Status exec(cache::Connection& db, const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db.handle(), sql.c_str(), nullptr, nullptr, &error) == SQLITE_OK) return {};
  std::string text = error != nullptr ? error : "exec failed";
  sqlite3_free(error);
  return std::unexpected(text);
}

// An application with its own data folder and one IMAP mailbox on the test server, whose
// cache holds `cached` older messages of that mailbox in another folder.
struct Mailbox {
  testsupport::TempDir dir;
  std::shared_ptr<runtime::RecordingSink> events = std::make_shared<runtime::RecordingSink>();
  std::shared_ptr<email::EmailState> state = std::make_shared<email::EmailState>();
  runtime::AppHandle app;
  std::string id;

  explicit Mailbox(int cached)
      : app("rozi.kelmora.tavrinco", events, std::make_shared<runtime::TaskPool>(1),
            runtime::AppHandle::Folders{dir / "cache", dir / "data"}) {
    app.manage(state);
    const Json args{{"accountId", nullptr}, {"pendingId", nullptr}, {"provider", "imap"},
                    {"address", "bench@example.pt"}, {"host", server().host()}, {"username", "bench"},
                    {"password", "bench pass"}, {"syncSince", nullptr}, {"folderIds", Json::array({"INBOX"})}};
    std::optional<runtime::Reply> reply;
    {
      runtime::ReplyChannel channel([&](runtime::Reply r) { reply = std::move(r); });
      email::commands::commit_mailbox(app, args, channel);
    }
    if (!reply || !*reply) throw std::runtime_error(reply ? reply->error() : "no reply");
    id = (**reply)["id"];
    const std::string fill =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(cached) +
        ") INSERT INTO messages (account_id, provider_message_id, folder, message_id, sender, recipients, sent_at, "
        "subject, body_text, body_html, raw, in_reply_to, references_header, vanished) "
        "SELECT '" + id + "', 'Old:1:' || i, 'Old', 'old-' || i || '@example.pt', 'sender' || (i % 97) || "
        "'@example.pt', 'lawyer@example.pt', strftime('%Y-%m-%dT%H:%M:%SZ', 1500000000 + i * 617, 'unixepoch'), "
        "'Subject ' || i, 'Body ' || i, NULL, randomblob(512), NULL, NULL, CASE WHEN i % 50 = 0 THEN 1 ELSE 0 END "
        "FROM n";
    auto filled =
        state->with_db(app, [&](cache::Connection& db) { return cached > 0 ? exec(db, fill) : cache::Status{}; });
    if (!filled) throw std::runtime_error(filled.error());
  }
  ~Mailbox() { (void)email::secrets::remove(id); }

  // The cache as it was before the run: the new messages and the folder state taken out.
  void forget_run() {
    auto done = state->with_db(app, [&](cache::Connection& db) {
      return exec(db, "DELETE FROM messages WHERE account_id = '" + id + "' AND folder = 'INBOX'; "
                      "DELETE FROM attachments WHERE account_id = '" + id + "'; "
                      "DELETE FROM folders WHERE account_id = '" + id + "'");
    });
    if (!done) throw std::runtime_error(done.error());
  }
};

Mailbox& mailbox(int cached) {
  static std::map<int, std::unique_ptr<Mailbox>> boxes;
  auto& box = boxes[cached];
  if (!box) box = std::make_unique<Mailbox>(cached);
  return *box;
}

void BM_SyncRunOf40(benchmark::State& state) {
  Mailbox& box = mailbox(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    box.forget_run();
    state.ResumeTiming();
    auto run = testsupport::run_task(email::sync::run(box.app, *box.state, box.id));
    if (!run) {
      state.SkipWithError(run.error().c_str());
      break;
    }
  }
  auto page = box.state->with_db(box.app, [&](cache::Connection& db) {
    return cache::list_messages(db, box.id, std::string("INBOX"), 1, 0);
  });
  if (!page || page->total != kNew) state.SkipWithError("the run did not store the 40 messages");
}

// Argument: how many messages the cache held before the run (0 is the anchor).
BENCHMARK(BM_SyncRunOf40)->ArgName("cached")->Arg(0)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// One sync run of 40 new messages from a test Dovecot into a mail cache that holds nothing
// else (the anchor) and into one that already holds 100,000 messages of the same mailbox (2%
// of them vanished). Then the run beside mbsync (Debian's isync, installed by scripts/bench)
// pulling the same folder into a Maildir: wall time, peak memory and bytes written to disk, for 40
// small messages and for 40 of 5 MiB; and the full pull of a folder of 2,000 messages, in as many
// runs as the run budget of 40 needs, beside one mbsync session (wall time and bytes written). Run under scripts/with-keyring: the run reads the mailbox's secret. A run
// that fails fails the program.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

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
#include "memory_probe.hpp"
#include "timed_pair.hpp"
#include "platform/memory.hpp"
#include "temp_dir.hpp"

namespace {

namespace cache = email::cache;
using util::Json;

constexpr int kNew = 40;
// The full pull: a folder of this many messages, which our runs take 40 at a time.
constexpr int kPulled = 2'000;
using testsupport::kMiB;

// Set when a measured call failed: the program then ends with a failure.
bool failed = false;

// The test server, started before any application handle reads the settings (it sets the
// trust roots they take), with three users: "bench" (40 small messages), "pull" (2,000 small
// messages) and "large" (40 of 5 MiB).
testsupport::Dovecot& server() {
  static testsupport::Dovecot instance;
  static const bool filled = [] {
    instance.add_user("bench", "bench pass");
    for (int k = 1; k <= kNew; ++k)
      instance.add_message("bench", "INBOX",
                           testsupport::test_message(std::to_string(k) + "@bench", "ana@example.pt",
                                                     "message " + std::to_string(k)));
    instance.add_user("pull", "bench pass");
    for (int k = 1; k <= kPulled; ++k)
      instance.add_message("pull", "INBOX",
                           testsupport::test_message(std::to_string(k) + "@pull", "ana@example.pt",
                                                     "message " + std::to_string(k)));
    instance.add_user("large", "bench pass");
    for (int k = 1; k <= kNew; ++k)
      instance.add_message("large", "INBOX",
                           testsupport::large_message(std::to_string(k) + "@scan", 5 * kMiB, std::uint32_t(k)));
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
  testsupport::Dovecot& dovecot = server();  // first: before `app` reads the settings
  testsupport::TempDir dir;
  std::shared_ptr<runtime::RecordingSink> events = std::make_shared<runtime::RecordingSink>();
  std::shared_ptr<email::EmailState> state = std::make_shared<email::EmailState>();
  runtime::AppHandle app;
  std::string id;

  explicit Mailbox(int cached, const std::string& user = "bench")
      : app("rozi.kelmora.tavrinco", events, std::make_shared<runtime::TaskPool>(1),
            runtime::AppHandle::Folders{dir / "cache", dir / "data"}) {
    app.manage(state);
    const Json args{{"accountId", nullptr}, {"pendingId", nullptr}, {"provider", "imap"},
                    {"address", user + "@example.pt"}, {"host", dovecot.host()}, {"username", user},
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

  bool stored_all() {
    auto page = state->with_db(app, [&](cache::Connection& db) {
      return cache::list_messages(db, id, std::string("INBOX"), 1, 0);
    });
    return page && page->total == kNew;
  }

  // The cache as it was before the run: the new messages and the folder state taken out, and
  // their pages handed back to the file system, as the end of every run leaves the file.
  void forget_run() {
    auto done = state->with_db(app, [&](cache::Connection& db) {
      return exec(db, "DELETE FROM messages WHERE account_id = '" + id + "' AND folder = 'INBOX'; "
                      "DELETE FROM attachments WHERE account_id = '" + id + "'; "
                      "DELETE FROM folders WHERE account_id = '" + id + "'; PRAGMA incremental_vacuum");
    });
    if (!done) throw std::runtime_error(done.error());
  }
};

// The mailboxes of the benchmarks; cleared before the program ends, while the keychain's
// names they remove their secrets by still exist.
std::map<int, std::unique_ptr<Mailbox>> boxes;

Mailbox& mailbox(int cached) {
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
      failed = true;
      state.SkipWithError(run.error().c_str());
      return;
    }
  }
  if (!box.stored_all()) {
    failed = true;
    state.SkipWithError("the run did not store the 40 messages");
  }
}

// Argument: how many messages the cache held before the run (0 is the anchor).
BENCHMARK(BM_SyncRunOf40)->ArgName("cached")->Arg(0)->Arg(100'000)->Unit(benchmark::kMillisecond);

// mbsync pulling the user's INBOX into a new Maildir: its wall time, peak resident size and the
// bytes it wrote to disk.
struct Measured {
  double ms = 0;
  // Signed: our figure is a rise, and the peak read after a run can read a little below the
  // resident size read before it (the kernel's counters lag).
  long long peak = 0;
  double written = 0;  // bytes
};

// The bytes written to disk by this process (every thread of it) so far, as the kernel counts
// them when a page is dirtied: both sides write under the system's temporary folder.
double written_by_us() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_oublock) * 512;
}

void print_written(const std::vector<double>& ours, const std::vector<double>& theirs) {
  const double a = benchpair::median(ours), b = benchpair::median(theirs);
  char ratio[32] = "n/a (mbsync wrote nothing)";
  if (b > 0) std::snprintf(ratio, sizeof ratio, "%.2fx", a / b);
  std::printf("  bytes written: ours %.1f MiB, mbsync %.1f MiB, ratio %s (medians)\n", a / kMiB, b / kMiB, ratio);
}

Measured mbsync(const std::string& user, const testsupport::TempDir& scratch, int round, int expected = kNew) {
  const auto maildir = scratch / ("maildir-" + user + "-" + std::to_string(round));
  const auto config = scratch / ("mbsyncrc-" + user);
  std::filesystem::create_directories(maildir);
  std::ofstream(config) << "IMAPAccount bench\nHost localhost\nPort " << server().port() << "\nUser " << user
                        << "\nPass \"bench pass\"\nSSLType IMAPS\nCertificateFile " << server().ca_file().string()
                        << "\n\nIMAPStore remote\nAccount bench\n\nMaildirStore local\nPath " << maildir.string()
                        << "/\nInbox " << maildir.string() << "/INBOX\n\nChannel bench\nFar :remote:\nNear :local:\n"
                        << "Patterns INBOX\nCreate Near\nSync Pull\nSyncState *\n";
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execlp("mbsync", "mbsync", "-q", "-c", config.c_str(), "-a", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  ::wait4(child, &status, 0, &usage);
  Measured out{std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count(),
               static_cast<long long>(usage.ru_maxrss) * 1024, static_cast<double>(usage.ru_oublock) * 512};
  std::error_code ec;
  const auto stored = std::distance(std::filesystem::directory_iterator(maildir / "INBOX" / "new", ec),
                                    std::filesystem::directory_iterator());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || stored != expected)
    benchpair::fail("mbsync did not pull the " + std::to_string(expected) + " messages of " + user + " (status " +
                    std::to_string(status) + ", " + std::to_string(stored) + " stored)");
  std::filesystem::remove_all(maildir, ec);
  return out;
}

// One run of ours into an empty cache: wall time, how far the process's peak rose and the bytes
// the process wrote.
Measured ours(Mailbox& box) {
  box.forget_run();
  platform::memory::give_back();
  (void)testsupport::reset_peak();
  const auto before = static_cast<long long>(testsupport::resident());
  const double written_before = written_by_us();
  const auto start = std::chrono::steady_clock::now();
  auto run = testsupport::run_task(email::sync::run(box.app, *box.state, box.id));
  Measured out{std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count(),
               static_cast<long long>(testsupport::peak_resident()) - before, written_by_us() - written_before};
  if (!run) benchpair::fail("the sync run failed: " + run.error());
  if (!box.stored_all()) benchpair::fail("the sync run did not store the 40 messages");
  return out;
}

void beside_mbsync(const std::string& user, int rounds) {
  Mailbox box(0, user);
  testsupport::TempDir scratch;
  std::vector<double> our_ms, their_ms, our_written, their_written;
  long long our_peak = 0, their_peak = 0;
  const std::string load_before = benchpair::load();
  for (int round = 0; round < rounds; ++round) {
    const Measured a = round % 2 == 0 ? ours(box) : Measured{};
    const Measured b = mbsync(user, scratch, round);
    const Measured c = round % 2 == 1 ? ours(box) : a;
    our_ms.push_back(c.ms);
    their_ms.push_back(b.ms);
    our_written.push_back(c.written);
    their_written.push_back(b.written);
    our_peak = round == 0 ? c.peak : std::max(our_peak, c.peak);
    their_peak = std::max(their_peak, b.peak);
  }
  const double ours_median = benchpair::median(our_ms), theirs = benchpair::median(their_ms);
  constexpr auto mib = static_cast<long long>(kMiB);
  std::printf("run of 40 (%s) beside mbsync: wall %.1f ms vs %.1f ms, ratio %.2fx; peak: ours %+lld MiB (rise of the "
              "process), mbsync %lld MiB (whole process); median of %d interleaved rounds; load %s then %s\n",
              user.c_str(), ours_median, theirs, ours_median / theirs, our_peak / mib, their_peak / mib, rounds,
              load_before.c_str(), benchpair::load().c_str());
  print_written(our_written, their_written);
  std::fflush(stdout);
}

// The whole folder of the user "pull" into a new cache: our runs one after the other, as many as
// the run budget needs (each with its own connection, login, SELECT and SEARCH), beside one
// mbsync session pulling it all into a new Maildir.
void full_pull_beside_mbsync(int rounds) {
  testsupport::TempDir scratch;
  std::vector<double> our_ms, their_ms, our_written, their_written;
  const std::string load_before = benchpair::load();
  constexpr int runs = kPulled / kNew;
  for (int round = 0; round < rounds; ++round) {
    auto pull = [&] {
      Mailbox box(0, "pull");
      const double written_before = written_by_us();
      const auto start = std::chrono::steady_clock::now();
      for (int k = 0; k < runs; ++k)
        if (auto run = testsupport::run_task(email::sync::run(box.app, *box.state, box.id)); !run)
          benchpair::fail("a run of the full pull failed: " + run.error());
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      our_written.push_back(written_by_us() - written_before);
      auto page = box.state->with_db(box.app, [&](cache::Connection& db) {
        return cache::list_messages(db, box.id, std::string("INBOX"), 1, 0);
      });
      if (!page || page->total != kPulled) benchpair::fail("the full pull did not store the 2,000 messages");
      return ms;
    };
    if (round % 2 == 0) our_ms.push_back(pull());
    const Measured theirs = mbsync("pull", scratch, round, kPulled);
    their_ms.push_back(theirs.ms);
    their_written.push_back(theirs.written);
    if (round % 2 == 1) our_ms.push_back(pull());
  }
  const double ours_median = benchpair::median(our_ms), theirs = benchpair::median(their_ms);
  std::printf("full pull of %d messages, %d runs of %d beside one mbsync session: wall %.1f ms vs %.1f ms, ratio "
              "%.2fx; median of %d interleaved rounds; load %s then %s\n",
              kPulled, runs, kNew, ours_median, theirs, ours_median / theirs, rounds, load_before.c_str(),
              benchpair::load().c_str());
  print_written(our_written, their_written);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  platform::memory::bound_arenas();
  server();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  boxes.clear();
  if (failed) benchpair::fail("a measured sync run failed");
  if (::system("command -v mbsync >/dev/null 2>&1") != 0)
    benchpair::fail("mbsync is not installed (scripts/bench installs Debian's isync)");
  beside_mbsync("bench", 5);
  beside_mbsync("large", 3);
  full_pull_beside_mbsync(3);
  return 0;
}

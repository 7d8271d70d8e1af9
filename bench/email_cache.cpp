// Listing one page of 50 messages from a mail cache of 100,000 messages in one mailbox, with
// the cache's listing index and, as the anchor, the same file without it (as files were before
// the index was added).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "email/cache.hpp"
#include "temp_dir.hpp"

namespace {

namespace cache = email::cache;

constexpr int kMessages = 100'000;

// A cache file, filled once for every benchmark of the program. Filling goes through a
// connection of its own in one statement, which keeps the set-up to seconds.
struct Filled {
  testsupport::TempDir dir;
  std::optional<cache::Connection> db;

  explicit Filled(bool indexed) {
    const auto file = dir / "email.sqlite";
    auto opened = cache::open(file);
    if (!opened) throw std::runtime_error(opened.error());
    db.emplace(std::move(*opened));

    sqlite3* raw = nullptr;
    sqlite3_open(file.c_str(), &raw);
    const std::string fill =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kMessages) +
        ") INSERT INTO messages (account_id, provider_message_id, folder, message_id, sender, recipients, sent_at, "
        "subject, body_text, body_html, raw, in_reply_to, references_header, vanished) "
        "SELECT 'bench', CAST(i AS TEXT), CASE i % 4 WHEN 0 THEN 'Sent' ELSE 'INBOX' END, "
        "'<' || i || '@example.pt>', 'sender' || (i % 97) || '@example.pt', 'lawyer@example.pt', "
        "CASE WHEN i % 500 = 0 THEN NULL ELSE strftime('%Y-%m-%dT%H:%M:%SZ', 1600000000 + i * 617, 'unixepoch') END, "
        "'Subject of message ' || i, 'Body text of message ' || i, NULL, randomblob(512), NULL, NULL, "
        "CASE WHEN i % 50 = 0 THEN 1 ELSE 0 END FROM n;" +
        std::string(indexed ? "" : "DROP INDEX messages_by_date;");
    char* error = nullptr;
    const int rc = sqlite3_exec(raw, fill.c_str(), nullptr, nullptr, &error);
    const std::string text = error != nullptr ? error : "";
    sqlite3_free(error);
    sqlite3_close(raw);
    if (rc != SQLITE_OK) throw std::runtime_error(text);
  }
};

Filled& filled(bool indexed) {
  static Filled with_index(true);
  static Filled without_index(false);
  return indexed ? with_index : without_index;
}

void run_page(benchmark::State& state, const std::optional<std::string>& folder, std::int64_t offset) {
  auto& f = filled(state.range(0) != 0);
  for (auto _ : state) {
    auto page = cache::list_messages(*f.db, "bench", folder, 50, offset);
    if (!page || page->messages.size() != 50) {
      state.SkipWithError(page ? "short page" : page.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(page->total);
  }
}

void BM_ListMessagesFirstPage(benchmark::State& state) { run_page(state, std::nullopt, 0); }
void BM_ListMessagesDeepPage(benchmark::State& state) { run_page(state, std::nullopt, 50'000); }
void BM_ListMessagesFolderPage(benchmark::State& state) { run_page(state, "INBOX", 0); }

// Argument 1: the cache as it is opened now, with its index; 0: the anchor without it.
BENCHMARK(BM_ListMessagesFirstPage)->ArgName("indexed")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListMessagesDeepPage)->ArgName("indexed")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListMessagesFolderPage)->ArgName("indexed")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

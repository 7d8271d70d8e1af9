// The memory a sync run and an attachment read take, against Dovecot and a fake Graph: the
// peak (VmHWM of this process, reset before each phase) follows the largest message, never
// the run, and what the work freed goes back to the system. The large messages are made here,
// at test time.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "email/cache.hpp"
#include "graph_fixture.hpp"
#include "memory_probe.hpp"
#include "platform/memory.hpp"
#include "mailbox_test.hpp"
#include "util/base64.hpp"

namespace {

namespace cmd = email::commands;
namespace cache = email::cache;
using synctest::Json;

using testsupport::attachment_of;
using testsupport::kMiB;
using testsupport::large_message;
using testsupport::reset_peak;

// The allocator as the program sets it up, before the test's threads start.
const bool arenas_bounded = (platform::memory::bound_arenas(), true);

std::size_t rss() { return testsupport::resident(); }
std::size_t peak() { return testsupport::peak_resident(); }

// Why the peak cannot be measured here, if it cannot.
std::optional<std::string> unmeasurable() {
#if defined(__SANITIZE_ADDRESS__)
  return "the sanitizers' allocator keeps freed memory on purpose";
#endif
  if (!reset_peak()) return "this kernel does not reset the peak size (/proc/self/clear_refs)";
  return std::nullopt;
}

// Starts a phase: the allocator's free memory handed back, the peak reset. Gives the size.
std::size_t begin_phase() {
  platform::memory::give_back();
  EXPECT_TRUE(reset_peak());
  return rss();
}

// The task pool of the program's size: runs and reads land on many threads, as they do there.
class Memory : public synctest::MailboxTest {
 protected:
  explicit Memory(std::size_t workers = 0) : MailboxTest(workers) {}

  void SetUp() override {
    if (auto why = unmeasurable()) GTEST_SKIP() << *why;
  }
};

class GraphMemory : public synctest::GraphMailbox {
 protected:
  GraphMemory() : GraphMailbox(0) {}

  void SetUp() override {
    if (auto why = unmeasurable()) GTEST_SKIP() << *why;
  }
};

TEST_F(Memory, ARunOfFortyLargeMessagesRisesByTheLargestNotTheRun) {
  const std::string id = create();
  constexpr std::size_t kSize = 5 * kMiB;
  std::size_t largest = 0;
  for (std::uint32_t k = 1; k <= 40; ++k) {
    const std::string raw = large_message(std::to_string(k) + "@scan", kSize, k);
    largest = std::max(largest, raw.size());
    server->add_message(user, "INBOX", raw);
  }

  const std::size_t before = begin_phase();
  EXPECT_EQ(ok(cmd::sync, {{"accountId", id}}), Json(nullptr));
  const std::size_t rise = peak() - before;
  std::cout << "run of 40: peak +" << rise / kMiB << " MiB\n";
  EXPECT_LE(rise, 3 * largest + 32 * kMiB) << "peak rose by " << rise / kMiB << " MiB for 40 messages of "
                                           << largest / kMiB << " MiB";
  EXPECT_EQ(ok(cmd::list_messages, {{"accountId", id}, {"limit", 0}})["total"], 40);
}

// The Graph road downloads each message whole: a run of ten still holds one at a time. The
// fake serves the sources from where they lie, without a copy of its own.
TEST_F(GraphMemory, ARunOfTenLargeMessagesRisesByTheLargestNotTheRun) {
  const std::string id = create_graph("ana@firm.pt");
  constexpr std::size_t kSize = 5 * kMiB;
  auto sources = std::make_shared<std::map<std::string, std::string>>();
  Json items = Json::array();
  std::size_t largest = 0;
  for (std::uint32_t k = 1; k <= 10; ++k) {
    const std::string name = "m" + std::to_string(k);
    const std::string& raw = (*sources)["/v1.0/me/messages/" + name + "/$value"] =
        large_message(name + "@scan", kSize, k);
    largest = std::max(largest, raw.size());
    items.push_back({{"id", name}});
  }
  const std::string delta = Json{{"value", items}, {"@odata.deltaLink", origin() + "/v1.0/delta-1"}}.dump();
  answer([sources, delta](const httplib::Request& req, httplib::Response& res) {
    if (synctest::one_folder(req.target, res)) return;
    if (req.target == "/v1.0/me/mailFolders/folder-1/messages/delta?$select=id,receivedDateTime") {
      res.set_content(delta, "application/json");
      return;
    }
    const auto source = sources->find(req.target);
    if (source == sources->end()) {
      res.status = 404;
      return;
    }
    const std::string& raw = source->second;
    res.set_content_provider(raw.size(), "message/rfc822", [&raw](std::size_t offset, std::size_t length,
                                                                  httplib::DataSink& sink) {
      return sink.write(raw.data() + offset, std::min(length, raw.size() - offset));
    });
  });

  const std::size_t before = begin_phase();
  EXPECT_EQ(ok(cmd::sync, {{"accountId", id}}), Json(nullptr));
  const std::size_t rise = peak() - before;
  std::cout << "Graph run of 10: peak +" << rise / kMiB << " MiB\n";
  EXPECT_LE(rise, 3 * largest + 32 * kMiB) << "peak rose by " << rise / kMiB << " MiB for 10 messages of "
                                           << largest / kMiB << " MiB";
  const Json page = ok(cmd::list_messages, {{"accountId", id}, {"limit", 0}});
  EXPECT_EQ(page["total"], 10);
}

TEST_F(Memory, ALargeAttachmentIsStoredAndReadWithinThreeCopies) {
  const std::string id = create();
  const std::string raw = large_message("big@scan", 82 * kMiB, 7);
  const std::size_t message_size = raw.size();
  server->add_message(user, "INBOX", raw);
  const std::size_t attachment_size = attachment_of(82 * kMiB);

  std::size_t before = begin_phase();
  EXPECT_EQ(ok(cmd::sync, {{"accountId", id}}), Json(nullptr));
  std::size_t rise = peak() - before;
  std::cout << "message of " << message_size / kMiB << " MiB: peak +" << rise / kMiB << " MiB\n";
  EXPECT_LE(rise, 3 * message_size) << "storing a message of " << message_size / kMiB << " MiB rose by "
                                    << rise / kMiB << " MiB";

  const Json page = ok(cmd::list_messages, {{"accountId", id}});
  ASSERT_EQ(page["total"], 1);
  const Json args{{"accountId", id}, {"providerMessageId", page["messages"][0]["providerMessageId"]}, {"ordinal", 0}};
  const std::size_t before_reads = begin_phase();
  for (int read = 0; read < 8; ++read) {
    before = begin_phase();
    {
      const runtime::Reply text = call(cmd::read_attachment, args);
      ASSERT_TRUE(text && text->is_string());
      EXPECT_EQ(text->get_ref<const std::string&>().size(), util::base64::encoded_size(attachment_size));
    }
    rise = peak() - before;
    std::cout << "read " << read << ": peak +" << rise / kMiB << " MiB, resident " << rss() / kMiB << " MiB\n";
    EXPECT_LE(rise, 3 * attachment_size) << "read " << read << " rose by " << rise / kMiB << " MiB";
  }
  const std::size_t after_reads = rss();
  EXPECT_LE(after_reads, before_reads + before_reads / 10)
      << "resident " << before_reads / kMiB << " MiB before the reads, " << after_reads / kMiB << " MiB after";
}

// Runs on one worker: what is measured is the runs' own growth. On the program's pool a
// worker's first run touches its stack once, a bounded cost that comes at random times under
// load and would be counted as growth here.
class EmptyRuns : public Memory {
 protected:
  EmptyRuns() : Memory(1) {}
};

TEST_F(EmptyRuns, KeepTheIdleSize) {
  const std::string id = create();
  fill("INBOX", 1, 1);
  // Warm: the one-time set-up of TLS and MIME.
  for (int run = 0; run < 20; ++run) {
    ASSERT_EQ(ok(cmd::sync, {{"accountId", id}}), Json(nullptr));
    events().clear();
  }
  // Idle: the size between runs, as a run leaves it (no trim but the program's own).
  const std::size_t idle = rss();
  for (int run = 0; run < 200; ++run) {
    ASSERT_EQ(ok(cmd::sync, {{"accountId", id}}), Json(nullptr)) << "run " << run;
    events().clear();  // what the test's recorder keeps is not the program's
  }
  const std::size_t after = rss();
  std::cout << "200 empty runs: resident " << idle / kMiB << " MiB idle, " << after / kMiB << " MiB after\n";
  EXPECT_LE(after, idle + idle / 5) << "resident " << idle / kMiB << " MiB idle, " << after / kMiB
                                    << " MiB after 200 runs";
}

// However little a run fetched, it hands the allocator's free memory back when it ends: the free
// pages of thousands of small runs, pinned among longer-lived allocations, would add up.
TEST_F(EmptyRuns, GiveTheAllocatorsFreeMemoryBack) {
  const std::string id = create();
  fill("INBOX", 1, 1);
  ASSERT_EQ(ok(cmd::sync, {{"accountId", id}}), Json(nullptr));
  platform::memory::give_back();
  std::size_t with_holes = 0;
  std::size_t after = 0;
  {
    const testsupport::FreeHoles holes(64);
    with_holes = rss();
    ASSERT_EQ(ok(cmd::sync, {{"accountId", id}}), Json(nullptr));
    after = rss();
  }
  // 60 MiB of the 64 were free; the run itself takes a few.
  EXPECT_LT(after + 32 * kMiB, with_holes) << "resident " << with_holes / kMiB << " MiB before the run, "
                                          << after / kMiB << " MiB after";
}

}  // namespace

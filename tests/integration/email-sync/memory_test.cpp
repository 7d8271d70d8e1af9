// The memory a sync run and an attachment read take, against Dovecot: the peak (VmHWM of this
// process, reset before each phase) follows the largest message, never the run, and what the
// work freed goes back to the system. The large messages are made here, at test time.
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iostream>
#include <string>

#include "email/cache.hpp"
#include "platform/memory.hpp"
#include "sync_fixture.hpp"
#include "util/base64.hpp"

namespace {

namespace cmd = email::commands;
namespace cache = email::cache;
using synctest::Json;

constexpr std::size_t kMiB = 1u << 20;

// The allocator as the program sets it up, before the test's threads start.
const bool arenas_bounded = (platform::memory::bound_arenas(), true);

// A line of /proc/self/status ("VmRSS", "VmHWM"), in bytes.
std::size_t status_bytes(std::string_view field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::stoull(line.substr(field.size() + 1)) * 1024;
  return 0;
}
std::size_t rss() { return status_bytes("VmRSS"); }
std::size_t peak() { return status_bytes("VmHWM"); }

// Starts a new phase: the peak becomes the current size. False where the kernel refuses it.
bool reset_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return clear.good() && peak() <= rss() + kMiB;
}

// The attachment of a message of about `size` bytes: 57 bytes per 76 characters and CRLF.
constexpr std::size_t attachment_of(std::size_t size) { return size / 78 * 57; }

// A message of about `size` bytes: a line of text and a base64 attachment of
// attachment_of(size) pseudo-random bytes.
std::string large_message(const std::string& message_id, std::size_t size, std::uint32_t seed) {
  cache::Bytes content(attachment_of(size));
  for (auto& b : content) b = static_cast<std::uint8_t>((seed = seed * 1103515245u + 12345u) >> 24);
  const std::string encoded = util::base64::encode(content);
  std::string out =
      "From: ana@example.pt\r\nTo: lawyer@example.pt\r\nSubject: scan " + message_id +
      "\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\nMessage-ID: <" + message_id +
      ">\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n\r\nSegue a digitaliza\xC3\xA7\xC3\xA3o.\r\n--b\r\n"
      "Content-Type: application/pdf\r\nContent-Disposition: attachment; filename=\"scan.pdf\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\n";
  out.reserve(out.size() + encoded.size() + encoded.size() / 38 + 16);
  for (std::size_t i = 0; i < encoded.size(); i += 76) out.append(encoded, i, 76).append("\r\n");
  return out + "--b--\r\n";
}

class Memory : public synctest::MailboxTest {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' allocator keeps freed memory on purpose";
#endif
    if (!reset_peak()) GTEST_SKIP() << "this kernel does not reset the peak size (/proc/self/clear_refs)";
  }

  // Starts a phase: the allocator's free memory handed back, the peak reset. Gives the size.
  std::size_t begin_phase() {
    platform::memory::give_back();
    EXPECT_TRUE(reset_peak());
    return rss();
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

TEST_F(Memory, RunsThatFetchNothingKeepTheIdleSize) {
  const std::string id = create();
  fill("INBOX", 1, 1);
  EXPECT_EQ(ok(cmd::sync, {{"accountId", id}}), Json(nullptr));  // the one-time set-up of TLS and MIME
  EXPECT_EQ(ok(cmd::sync, {{"accountId", id}}), Json(nullptr));
  const std::size_t idle = begin_phase();
  for (int run = 0; run < 200; ++run) ASSERT_EQ(ok(cmd::sync, {{"accountId", id}}), Json(nullptr)) << "run " << run;
  const std::size_t after = rss();
  std::cout << "200 empty runs: resident " << idle / kMiB << " MiB idle, " << after / kMiB << " MiB after\n";
  EXPECT_LE(after, idle + idle / 5) << "resident " << idle / kMiB << " MiB idle, " << after / kMiB
                                    << " MiB after 200 runs";
}

}  // namespace

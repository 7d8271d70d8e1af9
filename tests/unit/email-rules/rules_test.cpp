// Sync rules: start date, IMAP criterion, receive-time test, default folder tick, vanished
// match and the run gate.
#include <glib.h>

#include <atomic>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "email/cache.hpp"
#include "email/parse.hpp"
#include "email/rules.hpp"
#include "email/sync.hpp"
#include "temp_dir.hpp"

namespace {

using email::rules::CalendarDate;
using email::rules::StoredIdentity;
using Opt = std::optional<std::string>;

// A GLib or GMime precondition failure (a misuse by our code) aborts the test program
// instead of passing unnoticed.
const bool kCriticalsAreFatal =
    (g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR)), true);

// Full error text that parse_iso_date, normalize_sync_since and imap_search_criteria must all
// return. The tests compare it whole, so rewording it in the rules means rewording it here too.
const std::string kError = "sync date must be YYYY-MM-DD";

// The identities as rows of a mail cache of the mailbox "m1" (an empty Message-ID as NULL),
// where the storing step looks a new message's vanished twin up.
class StoredIdentities {
 public:
  explicit StoredIdentities(const std::vector<StoredIdentity>& identities) {
    namespace cache = email::cache;
    auto opened = cache::open(dir_ / "email.sqlite");
    if (!opened) throw std::runtime_error(opened.error());
    db_.emplace(std::move(*opened));
    if (auto added = cache::insert_account(*db_, "m1", "imap", "m1@x.pt", std::nullopt); !added)
      throw std::runtime_error(added.error());
    for (const StoredIdentity& identity : identities) {
      cache::NewMessage row;
      row.account_id = "m1";
      row.provider_message_id = identity.provider_message_id;
      row.folder = "INBOX";
      if (!identity.message_id.empty()) row.message_id = identity.message_id;
      row.sender = identity.sender;
      row.recipients = "rui@x.pt";
      if (auto stored = cache::upsert_message(*db_, row); !stored) throw std::runtime_error(stored.error());
      if (identity.vanished)
        if (auto marked = cache::mark_vanished(*db_, "m1", identity.provider_message_id); !marked)
          throw std::runtime_error(marked.error());
    }
  }

  Opt twin(std::string_view message_id, std::string_view sender) {
    auto found = email::sync::vanished_twin(*db_, "m1", message_id, sender);
    if (!found) throw std::runtime_error(found.error());
    return *found;
  }

 private:
  testsupport::TempDir dir_;
  std::optional<email::cache::Connection> db_;
};

// Pins the range 1970 to 9999 and the Gregorian leap rule: 2000 and 2400 divide by 400 and have a
// 29 February, 2100 divides by 100 only and has none. Year -4 divides by 4, so the range alone has
// to reject it.
TEST(SyncRules, ValidDate) {
  struct Case {
    std::int32_t year;
    // Unsigned, so the table can pass 4294967295, the largest 32-bit value. It would turn into -1
    // if the month were converted to a signed type, and it must still be refused.
    std::uint32_t month, day;
    bool valid;
  };
  const std::vector<Case> cases = {
      {2000, 2, 29, true},  {2024, 2, 29, true},  {2400, 2, 29, true},  {2023, 2, 29, false},
      {2100, 2, 29, false}, {2023, 2, 28, true},  {2024, 4, 30, true},  {2024, 4, 31, false},
      {2024, 12, 31, true}, {2024, 1, 31, true},  {2024, 6, 31, false}, {2024, 0, 10, false},
      {2024, 13, 1, false}, {2024, 1, 0, false},  {1970, 1, 1, true},   {1969, 12, 31, false},
      {9999, 12, 31, true}, {10000, 1, 1, false}, {-4, 2, 29, false},   {2024, 4294967295u, 1, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(email::rules::valid_date(c.year, c.month, c.day), c.valid) << c.year << "-" << c.month << "-" << c.day;
}

// Pins the grammar: exactly three fields split at "-", each with at most one "+" and at least one
// ASCII digit, with leading zeros allowed. "-2024-01-05" fails because its leading "-" makes a
// fourth, empty field. Well-formed dates that the calendar lacks, such as 30 February, are covered
// in NormalizeSyncSince.
TEST(SyncRules, ParseIsoDate) {
  struct Case {
    const char* text;
    std::optional<CalendarDate> date;
  };
  // The two large numbers test 32-bit overflow. 2147483648 is one more than a signed year can
  // hold. 4294967297 is 2^32 + 1, so a month that wrapped round would become 1 and pass as
  // January.
  const std::vector<Case> cases = {
      {"2024-01-05", CalendarDate{2024, 1, 5}},
      {"2024-1-5", CalendarDate{2024, 1, 5}},
      {"+2024-+01-+05", CalendarDate{2024, 1, 5}},
      {"0002024-001-005", CalendarDate{2024, 1, 5}},
      {"9999-12-31", CalendarDate{9999, 12, 31}},
      {" 2024-01-05", std::nullopt},  // not trimmed here
      {"2024-01-05 ", std::nullopt},
      {"2024/01/05", std::nullopt},
      {"2024-01", std::nullopt},
      {"2024-01-05-1", std::nullopt},
      {"2024--01-05", std::nullopt},
      {"-2024-01-05", std::nullopt},
      {"2024-+-05", std::nullopt},
      {"2024-++1-05", std::nullopt},
      {"2024-0x1-05", std::nullopt},
      {"2024-01-5a", std::nullopt},
      {"2147483648-01-01", std::nullopt},
      {"2024-4294967297-01", std::nullopt},
      {"", std::nullopt},
      {"--", std::nullopt},
      {"\xD9\xA2\xD9\xA0\xD9\xA2\xD9\xA4-01-05", std::nullopt},  // Arabic-Indic digits are no ASCII digits
  };
  for (const auto& c : cases) {
    auto parsed = email::rules::parse_iso_date(c.text);
    if (c.date) {
      // ASSERT rather than EXPECT: it leaves the test before the next line can dereference a
      // result that holds an error. The rows after a failing one are then not run.
      ASSERT_TRUE(parsed.has_value()) << c.text;
      EXPECT_EQ(*parsed, *c.date) << c.text;
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.text;
      EXPECT_EQ(parsed.error(), kError);
    }
  }
}

// Three outcomes are kept apart: an error, success without a date for absent or blank input, and
// success with the date padded to YYYY-MM-DD. Unicode white space is trimmed first, so " 2024-1-5
// ", which parse_iso_date would refuse for its spaces, comes out as "2024-01-05".
TEST(SyncRules, NormalizeSyncSince) {
  struct Case {
    Opt input;
    Opt normalized;  // none for "no start date"
    // Needed beside the normalized value, which is empty both for a refused date and for a valid
    // "no start date".
    bool error;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, false},
      {"", std::nullopt, false},
      {"   \t\n", std::nullopt, false},
      {"\xE2\x80\x83\xC2\xA0", std::nullopt, false},  // em space and no-break space
      {" 2024-1-5 ", "2024-01-05", false},
      {"\xE3\x80\x80" "2024-1-5\xE2\x80\xA8", "2024-01-05", false},  // ideographic space, line separator
      {"+1970-+1-+1", "1970-01-01", false},
      {"2024-12-31", "2024-12-31", false},
      {"2024-02-30", std::nullopt, true},
      {"2023-02-29", std::nullopt, true},
      {"1969-12-31", std::nullopt, true},
      {"10000-01-01", std::nullopt, true},
      {"2024-00-10", std::nullopt, true},
      {"2024-13-01", std::nullopt, true},
      {"2024-01-00", std::nullopt, true},
      {"2024/01/05", std::nullopt, true},
      {"2024-01", std::nullopt, true},
      {"2024-01-05-1", std::nullopt, true},
      {"2024--01-05", std::nullopt, true},
      {"2024-01-05\xE2\x80\x8B", std::nullopt, true},  // zero-width space is no white space
  };
  for (const auto& c : cases) {
    auto result = email::rules::normalize_sync_since(c.input);
    SCOPED_TRACE(c.input.value_or("<absent>"));
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), kError);
    } else {
      ASSERT_TRUE(result.has_value()) << result.error();
      // The result is itself optional: has_value() above only says there was no error, and this
      // comparison tells "no start date" from a date.
      EXPECT_EQ(*result, c.normalized);
    }
  }
}

// Input goes through the same trimming and blank handling as in NormalizeSyncSince, then becomes
// an IMAP date with a two-digit day and an English month abbreviation. The rows cover all twelve
// months, so one misspelt or misplaced name fails here.
TEST(SyncRules, ImapSearchCriteria) {
  struct Case {
    Opt since;
    Opt criterion;  // none: the date error
  };
  const std::vector<Case> cases = {
      {std::nullopt, "ALL"},
      {"", "ALL"},
      {"  ", "ALL"},
      {"2024-12-31", "SINCE 31-Dec-2024"},
      {"2024-03-01", "SINCE 01-Mar-2024"},
      {" 2024-1-5 ", "SINCE 05-Jan-2024"},
      {"1970-02-09", "SINCE 09-Feb-1970"},
      {"2023-04-10", "SINCE 10-Apr-2023"},
      {"2023-05-10", "SINCE 10-May-2023"},
      {"2023-06-10", "SINCE 10-Jun-2023"},
      {"2023-07-10", "SINCE 10-Jul-2023"},
      {"2023-08-10", "SINCE 10-Aug-2023"},
      {"2023-09-10", "SINCE 10-Sep-2023"},
      {"2023-10-10", "SINCE 10-Oct-2023"},
      {"2023-11-10", "SINCE 10-Nov-2023"},
      {"2024-02-30", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const auto& c : cases) {
    auto result = email::rules::imap_search_criteria(c.since);
    SCOPED_TRACE(c.since.value_or("<absent>"));
    if (c.criterion) {
      // The streamed error() is evaluated only when the assertion fails, which is when the result
      // does hold an error. The streamed *result in the other branch works the same way round.
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_EQ(*result, *c.criterion);
    } else {
      ASSERT_FALSE(result.has_value()) << *result;
      EXPECT_EQ(result.error(), kError);
    }
  }
}

// The outcome follows from the first ten bytes compared as text, and anything shorter counts as
// received in time. "2024-01-0" would sort before "2024-01-05" but is still included, so a message
// without a usable date is not dropped.
TEST(SyncRules, ReceivedOnOrAfter) {
  struct Case {
    const char* received;
    const char* since;
    bool included;
  };
  // In the -12:00 row the moment is 2024-01-05T11:59:59 in UTC, on the start date itself, yet the
  // message is excluded because its written date is the 4th.
  const std::vector<Case> cases = {
      {"", "2024-01-05", true},
      {"2024-01-0", "2024-01-05", true},  // nine bytes
      {"2024-01-05T00:00:00Z", "2024-01-05", true},
      {"2024-01-04T23:59:59Z", "2024-01-05", false},
      {"2024-01-04T23:59:59-12:00", "2024-01-05", false},  // the zone is never looked at
      {"2024-01-05", "2024-01-05", true},
      {"2025-01-01T00:00:00Z", "2024-12-31", true},
      {"2023-12-31T23:59:59Z", "2024-01-01", false},
      {"2024-01-05garbage", "2024-01-05", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(email::rules::received_on_or_after(c.received, c.since), c.included) << c.received << " vs " << c.since;
}

// Either flag unticks a folder whatever its name. Otherwise the last segment after "/" or "." is
// trimmed, lower-cased and compared whole with the known names: "a.b/c.Trash" gives "trash" and is
// unticked, while "Trash/Sub" gives "sub" and stays ticked.
TEST(SyncRules, FolderCheckedByDefault) {
  struct Case {
    const char* name;
    bool is_junk, is_trash;
    bool checked;
  };
  const std::vector<Case> cases = {
      {"INBOX", false, false, true},
      {"INBOX", true, false, false},
      {"INBOX", false, true, false},
      {"Archive", true, true, false},
      {"INBOX.Trash", false, false, false},
      {"INBOX/Junk", false, false, false},
      {"Lixo", false, false, false},
      {"Archive/Spam", false, false, false},
      {"Itens Exclu\xC3\x8D" "dos", false, false, false},  // upper-case accented letter lowered
      {"Itens Exclu\xC3\xAD" "dos", false, false, false},
      {"Correio N\xC3\x83o Solicitado", false, false, false},
      {"LIXO ELETR\xC3\x93NICO", false, false, false},
      {"Lixo Eletronico", false, false, false},
      {"Itens Eliminados", false, false, false},
      {"Correio nao solicitado", false, false, false},
      {"Deleted Items", false, false, false},
      {"Deleted Messages", false, false, false},
      {"Deleted", false, false, false},
      {"Junk Email", false, false, false},
      {"  Spam \t", false, false, false},
      {"a.b/c.Trash", false, false, false},
      {"Trash/Sub", false, false, true},
      {"Junk E-mail", false, false, true},
      {"Deleted-Items", false, false, true},
      {"Lixeira", false, false, true},
      {"Trash/", false, false, true},  // empty last segment
      {"Spam.", false, false, true},
      {"", false, false, true},
      {"Enviados", false, false, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(email::rules::folder_checked_by_default(c.name, c.is_junk, c.is_trash), c.checked)
        << c.name << " junk=" << c.is_junk << " trash=" << c.is_trash;
}

TEST(SyncRules, ReconcileVanished) {
  const std::vector<StoredIdentity> identities = {
      {"1", "", "ana@example.pt", true},                      // no stored Message-ID: never matches
      {"2", "abc@example.pt", "ana@example.pt", false},       // not vanished
      {"3", "abc@example.pt", "  Ana@Example.PT ", true},     // first match
      {"4", "<<abc@example.pt>", "ana@example.pt", true},     // would match too, but later
      {"5", "<xyz@example.pt>", "rui@example.pt", true},
      {"6", " <Mixed@Example.PT> ", "rui@example.pt", true},  // stored case kept, folded when compared
  };
  struct Case {
    const char* message_id;
    const char* sender;
    Opt found;
  };
  const std::vector<Case> cases = {
      {"<ABC@Example.PT>", "ana@example.pt", "3"},
      {"  <<abc@example.pt>>  ", "ANA@EXAMPLE.PT ", "3"},
      {"xyz@example.pt", "rui@example.pt", "5"},
      {"><xyz@EXAMPLE.pt<>", " Rui@Example.pt", "5"},
      {"mixed@example.pt", "rui@example.pt", "6"},
      {"xyz@example.pt", "ana@example.pt", std::nullopt},  // sender alone differs
      {"abc@example.pt", "ana@example.com", std::nullopt},
      {"", "ana@example.pt", std::nullopt},
      {"   ", "ana@example.pt", std::nullopt},
      {"<<>>", "ana@example.pt", std::nullopt},
      {"<>", "ana@example.pt", std::nullopt},
      {"other@example.pt", "ana@example.pt", std::nullopt},
  };
  // The storing step reads from the cache only the identities whose key is the candidate's:
  // it finds what the rule finds among all of them.
  StoredIdentities stored(identities);
  for (const auto& c : cases) {
    EXPECT_EQ(email::rules::reconcile_vanished(identities, c.message_id, c.sender), c.found)
        << c.message_id << " / " << c.sender;
    EXPECT_EQ(stored.twin(c.message_id, c.sender), c.found) << c.message_id << " / " << c.sender;
  }
  EXPECT_EQ(email::rules::reconcile_vanished({}, "abc@example.pt", "ana@example.pt"), std::nullopt);
  EXPECT_EQ(email::rules::reconcile_vanished(identities, "abc@example.pt", std::string_view()), std::nullopt);
  EXPECT_TRUE(email::rules::folder_checked_by_default(std::string_view(), false, false));
}

TEST(SyncRules, ReconcileVanishedComparesStoredTextsByAsciiCaseOnly) {
  // The candidate is fully lower-cased; stored texts are only ASCII-folded, so a stored
  // non-ASCII capital differs from the candidate's lowered letter.
  const std::vector<StoredIdentity> identities = {
      {"1", "\xC3\x89t\xC3\xA9@example.pt", "ana@example.pt", true},  // "Été"
      {"2", "\xC3\xA9t\xC3\xA9@example.pt", "ana@example.pt", true},  // "été"
  };
  EXPECT_EQ(email::rules::reconcile_vanished(identities, "\xC3\x89T\xC3\x89@EXAMPLE.PT", "ana@example.pt"), Opt("2"));
  EXPECT_EQ(StoredIdentities(identities).twin("\xC3\x89T\xC3\x89@EXAMPLE.PT", "ana@example.pt"), Opt("2"));
}

// The cache keeps each stored Message-ID under its key without the white space and angle
// brackets at its ends, in its own words (cache.sql): a character it strips and the rule's
// key keeps, or the converse, would hide a twin. Each character of the edges, and its
// neighbours that are neither, both sides of a Message-ID stored and asked for as it is; then
// white space and angle brackets in turn, which the rule takes off only in part.
TEST(SyncRules, TheVanishedTwinIsFoundWhateverItsEdges) {
  const std::vector<std::string> edges = {
      "\t", "\n", "\v", "\f", "\r", " ", "<", ">", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80",
      "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87",
      "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
      "\xE3\x80\x80",
      // neither white space nor an angle bracket
      "\x08", "\x0E", "\x1F", "!", "=", "\xC2\x84", "\xC2\x86", "\xC2\xA1", "\xE1\x9A\x81", "\xE2\x80\x8B",
      "\xE2\x80\xAA", "\xE2\x81\xA0", "\xE3\x80\x81", "\xEF\xBB\xBF"};
  std::vector<std::string> message_ids;
  for (std::size_t i = 0; i < edges.size(); ++i)
    message_ids.push_back(edges[i] + edges[i] + "<Id-" + std::to_string(i) + "@Example.pt>" + edges[i]);
  for (const auto& [before, after] : std::vector<std::pair<std::string, std::string>>{
           {"< >", ">\xC2\xA0<"}, {"\t<\xE3\x80\x80<", ">\n>"}, {"> <", " > "}, {" \xE2\x80\xA8>", "< "}})
    message_ids.push_back(before + "Id-" + std::to_string(message_ids.size()) + "@Example.pt" + after);
  std::vector<StoredIdentity> identities;
  for (std::size_t i = 0; i < message_ids.size(); ++i)
    identities.push_back({std::to_string(1000 + i), message_ids[i], "ana@example.pt", true});
  StoredIdentities stored(identities);
  for (std::size_t i = 0; i < message_ids.size(); ++i) {
    const Opt expected = std::to_string(1000 + i);
    EXPECT_EQ(email::rules::reconcile_vanished(identities, message_ids[i], "ana@example.pt"), expected) << i;
    EXPECT_EQ(stored.twin(message_ids[i], "ana@example.pt"), expected) << i;
  }
}

// GLib's lower-casing follows the process's locale by its name: under a Turkish one "I"
// becomes a dotless "ı". The program takes the user's locale, so the mail rules must not.
// A locale named tr_TR.UTF-8 is made from the C.UTF-8 one through LOCPATH.
TEST(SyncRules, LowerCasingIsTheSameInATurkishLocale) {
  testsupport::TempDir dir;
  std::error_code ec;
  // The error code only reports that the link could not be made. A link to a missing directory is
  // still created, and setlocale then fails instead.
  std::filesystem::create_directory_symlink("/usr/lib/locale/C.utf8", dir / "tr_TR.UTF-8", ec);
  ::setenv("LOCPATH", dir.path().c_str(), 1);
  // Must run while LOCPATH is set, since glibc reads it when it loads the locale. The variable is
  // removed straight after so that later locale lookups are unaffected.
  const bool turkish = !ec && std::setlocale(LC_CTYPE, "tr_TR.UTF-8") != nullptr;
  ::unsetenv("LOCPATH");
  // Leaving here needs no locale reset, because a failed setlocale changes nothing.
  if (!turkish) GTEST_SKIP() << "no C.utf8 locale to name tr_TR.UTF-8";

  // Each input has a capital "I" in the text that decides its result, so Turkish lowering would
  // show in every entry: "INBOX" would start with "ı" and "DELETED ITEMS" would no longer match
  // its known name. Results are collected as strings and checked only after the locale is
  // restored.
  std::vector<std::string> results = {
      email::rules::lower_case("INBOX Itens \xC4\xB0\xCE\xA3"),  // "İ" and a final "Σ"
      email::rules::folder_checked_by_default("INBOX/Itens Exclu\xC3\xAD" "dos", false, false) ? "ticked" : "unticked",
      email::rules::folder_checked_by_default("DELETED ITEMS", false, false) ? "ticked" : "unticked",
      email::rules::reconcile_vanished({{"7", "CAJ1IX@mail.example", "a@x.pt", true}}, "<CAJ1IX@MAIL.EXAMPLE>",
                                       "A@X.PT")
          .value_or("no match"),
  };
  const std::string_view raw =
      "From: a@x.pt\nContent-Type: image/png\nContent-Disposition: INLINE; filename=a.png\n\nPNG\n";
  auto message = email::parse::parse_message(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
  // The fallback words turn a failed parse or an absent disposition into a readable mismatch
  // instead of an invalid access.
  results.push_back(message && !message->attachments.empty() ? message->attachments[0].disposition.value_or("none")
                                                              : "unparsed");
  // The locale belongs to the whole process, so leaving it Turkish would carry over into the tests
  // that run after this one.
  std::setlocale(LC_CTYPE, "C");

  // "İ" lowers to "i" plus a combining dot above (CC 87), and "Σ" at the end of a word to the
  // final form "ς" (CF 82).
  EXPECT_EQ(results, (std::vector<std::string>{"inbox itens i\xCC\x87\xCF\x82", "unticked", "unticked", "7", "inline"}));
}

// Mailboxes are independent: finishing "a1" leaves "b2" running. Finishing one that is not
// running, or finishing twice, is harmless, so a caller may call finish on more than one path.
TEST(RunGate, AdmitsOneRunPerMailbox) {
  email::rules::RunGate gate;
  EXPECT_TRUE(gate.try_start("a1"));
  EXPECT_FALSE(gate.try_start("a1"));
  EXPECT_TRUE(gate.try_start("b2"));
  EXPECT_TRUE(gate.try_start("A1"));  // case matters
  gate.finish("zz");                  // not running: nothing changes
  EXPECT_FALSE(gate.try_start("a1"));
  gate.finish("a1");
  EXPECT_TRUE(gate.try_start("a1"));
  EXPECT_FALSE(gate.try_start("b2"));
  gate.finish("b2");
  gate.finish("b2");
  EXPECT_TRUE(gate.try_start("b2"));
}

// No thread calls finish, so of the 16 x 200 = 3200 attempts just one may succeed. A check and
// insert that were not one atomic step could admit two.
TEST(RunGate, ConcurrentStartsAdmitExactlyOne) {
  email::rules::RunGate gate;
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&] {
      for (int k = 0; k < 200; ++k)
        if (gate.try_start("same")) admitted.fetch_add(1);
    });
  // Joining comes before the count is read, and before the gate and counter that the threads hold
  // by reference are destroyed.
  for (auto& t : threads) t.join();
  EXPECT_EQ(admitted.load(), 1);
}

}  // namespace

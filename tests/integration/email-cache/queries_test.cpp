// The cache operations on a real database file.
#include <chrono>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "util/base64.hpp"

namespace {

namespace cache = email::cache;
using cachetest::bytes_of;
using cachetest::CacheTest;
using cachetest::message;

// Checks the cache operations by calling them on the fixture's connection, `db()`, and comparing
// rows, optionals and error texts. Where an operation cannot show what was stored, raw SQL on
// `file()` counts or alters the rows. ListMessages adds a fixed set of messages to CacheTest for
// the paging, ordering and index tests; the other tests store what they need themselves. `ids`
// reduces a page to its identifiers in page order, so one comparison covers both content and
// order.
std::vector<std::string> ids(const cache::MessagePage& page) {
  std::vector<std::string> out;
  for (const auto& m : page.messages) out.push_back(m.provider_message_id);
  return out;
}

class ListMessages : public CacheTest {
 protected:
  void SetUp() override {
    // gtest calls only the overriding SetUp, so the base one is called by hand, before the first
    // store.
    CacheTest::SetUp();
    // "9" and "10" share one date, so only the identifier decides between them. As text "9" is
    // greater than "10", the reverse of their order as numbers.
    store(message("m1", "9", "INBOX", "2024-03-01T10:00:00Z"));
    store(message("m1", "10", "INBOX", "2024-03-01T10:00:00Z"));
    store(message("m1", "3", "Sent", "2024-03-02T09:00:00+02:00"));
    store(message("m1", "4", "INBOX", std::nullopt));
    store(message("m1", "5", "INBOX", "2024-03-01T09:00:00-05:00"));  // later instant, smaller text
    // 09:00-05:00 is 14:00 UTC, later than the 10:00 UTC of "9" and "10". Sorting by instant would
    // put "5" before them; sorting by text puts it after.
    store(message("m1", "6", "INBOX", "2024-03-05T00:00:00Z"));
    // "6" has the newest date in the mailbox, so it would lead the page if vanished rows were not
    // filtered out.
    vanish("m1", "6");
    // Its 2030 date would put this row first if the mailbox filter were lost.
    store(message("other", "1", "INBOX", "2030-01-01T00:00:00Z"));
  }
};

TEST_F(ListMessages, PagesFollowTheTextOrderingAndFilters) {
  // `total` is the number of rows that match mailbox and folder, before limit and offset cut the
  // page.
  struct Case {
    const char* name;
    std::optional<std::string> account;
    std::optional<std::string> folder;
    std::optional<std::int64_t> limit, offset;
    std::vector<std::string> expected;
    std::int64_t total;
  };
  // Newest sent_at text first, equal dates by provider id text ("9" > "10"), NULL dates last,
  // the vanished "6" and the other mailbox never.
  const std::vector<std::string> all{"3", "9", "10", "5", "4"};
  // With limit 2 and offset 1, "3" is skipped and "9" and "10" are returned, while the total stays
  // 5. A negative limit means no limit, and a negative offset counts as 0. The INBOX filter drops
  // only "3", which leaves 4. Names that match nothing give an empty page and a total of 0, not an
  // error.
  const Case cases[] = {
      {"everything", "m1", std::nullopt, std::nullopt, std::nullopt, all, 5},
      {"limit 0", "m1", std::nullopt, 0, std::nullopt, {}, 5},
      {"limit 2 offset 1", "m1", std::nullopt, 2, 1, {"9", "10"}, 5},
      {"negative limit", "m1", std::nullopt, -5, std::nullopt, all, 5},
      {"negative offset", "m1", std::nullopt, 2, -3, {"3", "9"}, 5},
      {"offset past the end", "m1", std::nullopt, std::nullopt, 99, {}, 5},
      {"one folder", "m1", "INBOX", std::nullopt, std::nullopt, {"9", "10", "5", "4"}, 4},
      {"folder text is exact", "m1", "inbox", std::nullopt, std::nullopt, {}, 0},
      {"unknown folder", "m1", "Nowhere", 10, 0, {}, 0},
      {"unknown mailbox", "nope", std::nullopt, std::nullopt, std::nullopt, {}, 0},
  };
  for (const auto& c : cases) {
    // Every case sets the account, so it can be dereferenced without a check.
    auto page = cache::list_messages(db(), *c.account, c.folder, c.limit, c.offset);
    ASSERT_TRUE(page) << c.name << ": " << page.error();
    EXPECT_EQ(ids(*page), c.expected) << c.name;
    EXPECT_EQ(page->total, c.total) << c.name;
  }
}

// The page and the count, a folder's visible messages and the vanished identities are read
// through an index, in its order: no sort of the mailbox, no read of the whole table.
TEST_F(ListMessages, StatementsAreServedByAnIndexWithoutSorting) {
  // The SQL is recorded while the operations run, not copied into the test, so the plans checked
  // below are those of the statements in use.
  std::vector<std::string> statements;
  // SQLite takes a plain C function pointer, so the lambda captures nothing and gets the vector
  // through the context pointer.
  sqlite3_trace_v2(
      db().handle(), SQLITE_TRACE_STMT,
      [](unsigned, void* out, void*, void* sql) {
        const std::string_view text = static_cast<const char*>(sql);
        // Savepoint statements read no table and have no index to name, so they are left out of
        // the list.
        if (!text.starts_with("SAVEPOINT") && !text.starts_with("RELEASE"))
          static_cast<std::vector<std::string>*>(out)->emplace_back(text);
        return 0;
      },
      &statements);
  // These calls must stay in the order of `indexes` below. Each list_messages runs two statements
  // (page and count), vanished_messages and folder_messages one each, and prune_vanished two: 2 +
  // 2 + 1 + 1 + 2 = 8.
  ASSERT_TRUE(cache::list_messages(db(), "m1", std::nullopt, 50, 0));
  ASSERT_TRUE(cache::list_messages(db(), "m1", std::string("INBOX"), 50, 100));
  ASSERT_TRUE(cache::vanished_messages(db(), "m1", "6@example.pt"));
  ASSERT_TRUE(cache::folder_messages(db(), "m1", "INBOX"));
  ASSERT_TRUE(cache::prune_vanished(db(), "m1", 1'000'000));
  // Tracing ends before the plans are read; otherwise the EXPLAIN statements could be added to the
  // vector while the loop walks it.
  sqlite3_trace_v2(db().handle(), 0, nullptr, nullptr);
  const std::vector<std::string> indexes = {"messages_by_date", "messages_by_date", "messages_by_date",
                                            "messages_by_date", "vanished_by_key",  "messages_by_folder",
                                            "vanished_by_time", "vanished_by_time"};
  // The loop uses one index for both vectors, so their sizes must agree. An added or dropped
  // statement in an operation is caught here as well.
  ASSERT_EQ(statements.size(), indexes.size());

  for (std::size_t i = 0; i < statements.size(); ++i) {
    SCOPED_TRACE(statements[i]);
    sqlite3_stmt* plan = nullptr;
    // EXPLAIN QUERY PLAN describes a statement without running it, so the deletes of
    // prune_vanished change nothing here and the parameters may stay unbound.
    const std::string explain = "EXPLAIN QUERY PLAN " + statements[i];
    ASSERT_EQ(sqlite3_prepare_v2(db().handle(), explain.c_str(), -1, &plan, nullptr), SQLITE_OK);
    std::string details;
    // Each row of the plan is one step, with its description in column 3. The steps are joined so
    // that one search covers the whole plan.
    while (sqlite3_step(plan) == SQLITE_ROW)
      details += reinterpret_cast<const char*>(sqlite3_column_text(plan, 3)) + std::string("\n");
    sqlite3_finalize(plan);
    // SQLite names a temporary B-tree in the plan when it has to sort rows itself.
    EXPECT_EQ(details.find("TEMP B-TREE"), std::string::npos) << details;
    // Searching for "INDEX " and the name matches both "USING INDEX" and "USING COVERING INDEX".
    EXPECT_NE(details.find("INDEX " + indexes[i]), std::string::npos) << details;
  }
}

TEST_F(ListMessages, SummaryCarriesTheStoredColumns) {
  auto page = cache::list_messages(db(), "m1", "Sent", std::nullopt, std::nullopt);
  ASSERT_TRUE(page) << page.error();
  ASSERT_EQ(page->messages.size(), 1u);
  const auto& m = page->messages[0];
  EXPECT_EQ(m.folder, "Sent");
  EXPECT_EQ(m.message_id, "<3@example.pt>");
  EXPECT_EQ(m.sender, "ana@example.pt");
  // The date comes back as stored, with its +02:00 offset and not converted to UTC.
  EXPECT_EQ(m.sent_at, "2024-03-02T09:00:00+02:00");
  EXPECT_EQ(m.subject, "subject 3");
}

TEST_F(ListMessages, ARowThatCannotBeReadFailsTheWholeList) {
  // A BLOB where a text belongs (a NULL cannot be stored: the column is NOT NULL).
  cachetest::raw_exec(file(), "UPDATE messages SET folder = x'00' WHERE provider_message_id = '5'");
  auto page = cache::list_messages(db(), "m1", std::nullopt, std::nullopt, std::nullopt);
  // One bad row among the five fails the call with SQLite's column position and name; the row is
  // not skipped, and no shortened list is returned.
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error(), "invalid column type Blob at index 1, name: folder");
}

TEST_F(CacheTest, GetMessageReturnsVanishedRowsAndEncodesRaw) {
  auto m = message("m1", "1", "INBOX", "2024-01-01T00:00:00Z");
  // The 14 bytes, line ends included, make five Base64 groups: 20 characters, the last one
  // padding.
  m.raw = bytes_of("From: a\r\n\r\nhi!");
  m.body_html = "<p>hi</p>";
  m.references_header = "<r1@x> <r2@x>";
  store(m);
  // This message has an empty source and no Message-ID, to show that an empty value reads back as
  // "" and a missing one as no value.
  auto empty = message("m1", "2", "INBOX", std::nullopt);
  empty.raw.clear();
  empty.message_id.reset();
  store(empty);
  // Marked vanished before it is read: get_message must still return it, with all its columns.
  vanish("m1", "1");

  auto got = cache::get_message(db(), "m1", "1");
  ASSERT_TRUE(got) << got.error();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->raw_base64, "RnJvbTogYQ0KDQpoaSE=");
  EXPECT_EQ((*got)->body_html, "<p>hi</p>");
  EXPECT_EQ((*got)->recipients, "rui@example.pt");
  EXPECT_EQ((*got)->in_reply_to, std::nullopt);
  EXPECT_EQ((*got)->references_header, "<r1@x> <r2@x>");

  auto blank = cache::get_message(db(), "m1", "2");
  ASSERT_TRUE(blank && blank->has_value()) << (blank ? "absent" : blank.error());
  EXPECT_EQ((*blank)->raw_base64, "");
  EXPECT_EQ((*blank)->message_id, std::nullopt);
  EXPECT_EQ((*blank)->sent_at, std::nullopt);

  // "m1/3" has no row at all, and "m2/1" uses an identifier that exists only in the other mailbox.
  // Both succeed with no value, so mailbox and identifier are matched together.
  for (auto [account, id] : {std::pair{"m1", "3"}, std::pair{"m2", "1"}}) {
    auto none = cache::get_message(db(), account, id);
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(none->has_value()) << account << "/" << id;
  }
}

TEST_F(CacheTest, LocalFoldersByProvider) {
  add_account("imap1", "imap");
  add_account("graph1", "graph");
  // The names test case and order: "Archive/2024" and "archive" are different folders, and
  // "archive" sorts last because capitals come before small letters.
  ASSERT_TRUE(cache::replace_account_folders(db(), "imap1", {"INBOX", "Archive/2024", "archive"}));
  // For a graph mailbox the chosen folders are not added to the list: "AAMkFolder1" must not
  // appear below.
  ASSERT_TRUE(cache::replace_account_folders(db(), "graph1", {"AAMkFolder1"}));
  // INBOX is both chosen and in use, so it would appear twice if the two sources were joined
  // without removing repeats.
  store(message("imap1", "1", "INBOX", std::nullopt));
  store(message("imap1", "2", "Drafts", std::nullopt));
  store(message("imap1", "3", "Old", std::nullopt));
  vanish("imap1", "3");
  store(message("graph1", "a", "AAMkFolder2", std::nullopt));
  store(message("graph1", "b", "AAMkFolder3", std::nullopt));
  // The only message of "AAMkFolder3" vanishes, which leaves "AAMkFolder2" as the whole result.
  vanish("graph1", "b");

  auto imap = cache::list_local_folders(db(), "imap1");
  ASSERT_TRUE(imap) << imap.error();
  // Chosen folders without messages once each; "Old" only held a vanished message.
  EXPECT_EQ(*imap, (std::vector<std::string>{"Archive/2024", "Drafts", "INBOX", "archive"}));

  auto graph = cache::list_local_folders(db(), "graph1");
  ASSERT_TRUE(graph) << graph.error();
  EXPECT_EQ(*graph, std::vector<std::string>{"AAMkFolder2"});

  // A graph mailbox with a chosen folder but no messages gives an empty list, while an unknown
  // mailbox gives an error.
  add_account("graph2", "graph");
  ASSERT_TRUE(cache::replace_account_folders(db(), "graph2", {"AAMkFolder1"}));
  auto fresh = cache::list_local_folders(db(), "graph2");
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_TRUE(fresh->empty());

  auto missing = cache::list_local_folders(db(), "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "mailbox not found");
}

// Large values go into their rows piece by piece, and an attachment is read out as Base64 in
// pieces: both must give back every byte, at sizes around the piece and the encoding's groups.
TEST_F(CacheTest, LargeValuesAreWrittenAndReadInPiecesWhole) {
  // A fixed seed gives the same bytes on every run, so a failure can be repeated. The state
  // carries on from one buffer to the next, and the unsigned multiplication wraps by definition.
  std::uint32_t x = 1;
  auto bytes = [&](std::size_t n) {
    cache::Bytes out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>((x = x * 1103515245u + 12345u) >> 24);
    return out;
  };
  // All the attachments go under the one message key "a", so each size needs its own ordinal to
  // keep the keys unique.
  std::int64_t ordinal = 0;
  // The sizes leave 0, 1, 1, 1 and 2 bytes over a multiple of three, so the attachments end in
  // every form Base64 has. They run from nothing to just over 3 MiB.
  for (std::size_t size : {std::size_t{0}, std::size_t{4}, std::size_t{1} << 20, (std::size_t{3} << 20) + 1,
                           std::size_t{3 * 64 * 1024 * 7 + 2}}) {
    SCOPED_TRACE(size);
    auto m = message("m1", "big" + std::to_string(size), "INBOX", std::nullopt);
    const cache::Bytes raw = bytes(size + 5);
    // The source is passed apart from the message here, and it is this argument, not `m.raw`, that
    // must be read back.
    ASSERT_TRUE(cache::upsert_message(db(), m, raw));
    auto got = cache::get_message(db(), "m1", m.provider_message_id);
    ASSERT_TRUE(got && got->has_value());
    EXPECT_EQ((*got)->raw_base64, util::base64::encode(raw));
    // Stored again under its key: the update replaces the source the same way.
    const cache::Bytes again = bytes(size + 6);
    ASSERT_TRUE(cache::upsert_message(db(), m, again));
    got = cache::get_message(db(), "m1", m.provider_message_id);
    ASSERT_TRUE(got && got->has_value());
    EXPECT_EQ((*got)->raw_base64, util::base64::encode(again));

    // The re-key of a vanished row onto a new identifier writes the new source the same way.
    vanish("m1", m.provider_message_id);
    // The copy differs from the stored message only in its identifier; the old identifier goes to
    // rekey_message as the last argument, to find the row.
    auto moved = m;
    moved.provider_message_id += "-moved";
    const cache::Bytes raw2 = bytes(size + 7);
    ASSERT_TRUE(cache::rekey_message(db(), moved, raw2, m.provider_message_id));
    got = cache::get_message(db(), "m1", moved.provider_message_id);
    ASSERT_TRUE(got && got->has_value());
    EXPECT_EQ((*got)->raw_base64, util::base64::encode(raw2));

    // No message "a" is stored: insert_attachment does not require one. The `bytes` of `fields`
    // stay empty because the content is passed on its own.
    const cache::Bytes content = bytes(size);
    const cache::StoredAttachment fields{ordinal, "f", "application/pdf", std::nullopt, std::nullopt, "00", {}};
    ASSERT_TRUE(cache::insert_attachment(db(), "m1", "a", fields, content));
    auto text = cache::read_attachment_base64(db(), "m1", "a", ordinal);
    ASSERT_TRUE(text && text->has_value());
    // The expected text is encoded in one go. If a piece before the last were not a multiple of
    // three bytes long, padding would land in the middle of the text and the two would differ.
    EXPECT_EQ(**text, util::base64::encode(content));
    ++ordinal;
  }
}

TEST_F(CacheTest, AttachmentsListSizesAndReadBytes) {
  store(message("m1", "1", "INBOX", std::nullopt));
  cache::StoredAttachment second{1, "b.txt", "text/plain", std::nullopt, std::nullopt, "bb", bytes_of("hello")};
  cache::StoredAttachment first{0, "a.pdf", "application/pdf", "attachment", "cid-a", "aa", cache::Bytes{}};
  // Ordinal 1 is inserted before 0, so the order of the list below comes from the ordinal and not
  // from the order of insertion.
  ASSERT_TRUE(cache::insert_attachment(db(), "m1", "1", second));
  ASSERT_TRUE(cache::insert_attachment(db(), "m1", "1", first));
  // The attachments of a vanished message stay listed and readable, as the checks from here on
  // show.
  vanish("m1", "1");

  auto list = cache::list_attachments(db(), "m1", "1");
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ordinal, 0);
  EXPECT_EQ((*list)[0].disposition, "attachment");
  EXPECT_EQ((*list)[0].content_id, "cid-a");
  EXPECT_EQ((*list)[0].size_bytes, 0);
  EXPECT_EQ((*list)[1].filename, "b.txt");
  EXPECT_EQ((*list)[1].disposition, std::nullopt);
  EXPECT_EQ((*list)[1].size_bytes, 5);

  auto hello = cache::read_attachment(db(), "m1", "1", 1);
  ASSERT_TRUE(hello && hello->has_value());
  EXPECT_EQ(**hello, bytes_of("hello"));
  auto empty = cache::read_attachment(db(), "m1", "1", 0);
  ASSERT_TRUE(empty && empty->has_value()) << "a zero-byte attachment is present, not absent";
  EXPECT_TRUE((*empty)->empty());
  // One past the last ordinal and a negative one are both simply absent: the call succeeds without
  // a value.
  for (std::int64_t ordinal : {2, -1}) {
    auto none = cache::read_attachment(db(), "m1", "1", ordinal);
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(none->has_value()) << ordinal;
  }

  // A repeated ordinal is refused, not replaced. To store a message's attachments again, the old
  // ones have to go first, as delete_attachments does next.
  auto duplicate = cache::insert_attachment(db(), "m1", "1", first);
  ASSERT_FALSE(duplicate);
  EXPECT_NE(duplicate.error().find("UNIQUE constraint failed"), std::string::npos) << duplicate.error();
  ASSERT_TRUE(cache::delete_attachments(db(), "m1", "1"));
  auto gone = cache::list_attachments(db(), "m1", "1");
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->empty());
}

TEST_F(CacheTest, ClassificationsAndMarks) {
  auto none = cache::get_classification(db(), "m1", "k1");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  // The second put for the same mailbox and key replaces both the result and the snapshot key. The
  // result is kept as plain text and need not be JSON. The same key in "m2" is a row of its own.
  ASSERT_TRUE(cache::put_classification(db(), "m1", "k1", "s1", R"({"a":1})"));
  ASSERT_TRUE(cache::put_classification(db(), "m1", "k1", "s2", "not json at all"));
  ASSERT_TRUE(cache::put_classification(db(), "m2", "k1", "s3", "other mailbox"));
  auto got = cache::get_classification(db(), "m1", "k1");
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(**got, "not json at all");
  EXPECT_EQ(cachetest::raw_count(file(), "SELECT COUNT(*) FROM classifications WHERE account_id = 'm1' AND "
                                         "snapshot_key = 's2'"),
            1);

  // "10" is marked twice and listed once. The order is that of text: "10", "9", "a".
  for (const char* id : {"10", "9", "10", "a"}) ASSERT_TRUE(cache::mark_classified(db(), "m1", id));
  auto classified = cache::list_classified(db(), "m1");
  ASSERT_TRUE(classified);
  EXPECT_EQ(*classified, (std::vector<std::string>{"10", "9", "a"}));

  auto before = cache::is_ingested(db(), "m1", "7");
  ASSERT_TRUE(before);
  EXPECT_FALSE(*before);
  // The second mark succeeds without adding a row; the count over the whole table shows it.
  ASSERT_TRUE(cache::mark_ingested(db(), "m1", "7"));
  ASSERT_TRUE(cache::mark_ingested(db(), "m1", "7"));
  auto after = cache::is_ingested(db(), "m1", "7");
  ASSERT_TRUE(after);
  EXPECT_TRUE(*after);
  EXPECT_EQ(cachetest::raw_count(file(), "SELECT COUNT(*) FROM ingested"), 1);
  // The same identifier in another mailbox is unaffected by the mark.
  auto elsewhere = cache::is_ingested(db(), "m2", "7");
  ASSERT_TRUE(elsewhere);
  EXPECT_FALSE(*elsewhere);
}

TEST_F(CacheTest, ReplaceSuggestions) {
  // Both messages hold a suggestion for "c1", so a replace that matched on the case alone would
  // also touch message "2".
  ASSERT_TRUE(cache::replace_suggestions(db(), "m1", "1", {{"c1", "old"}, {"c2", "old"}}));
  ASSERT_TRUE(cache::replace_suggestions(db(), "m1", "2", {{"c1", "kept"}}));

  // The repeat comes third. By then the old rows of "1" are deleted and "c3" and "c4" are stored;
  // the failure does not undo that, and "c3" keeps its first reason, "new".
  auto repeated = cache::replace_suggestions(db(), "m1", "1", {{"c3", "new"}, {"c4", "new"}, {"c3", "again"}});
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error(), "case c3 is suggested twice for the message");
  auto rows = cache::list_suggestions(db(), "m1");
  ASSERT_TRUE(rows) << rows.error();
  // Only the rows of message "1" are compared in full; the total of 3 is these two and the one of
  // message "2".
  std::vector<cache::SuggestionRow> of_one;
  for (const auto& r : *rows)
    if (r.provider_message_id == "1") of_one.push_back(r);
  EXPECT_EQ(of_one, (std::vector<cache::SuggestionRow>{{"1", "c3", "new"}, {"1", "c4", "new"}}));
  EXPECT_EQ(rows->size(), 3u);  // the other message's suggestion stays

  // An empty list deletes the suggestions of message "1" and leaves those of "2".
  ASSERT_TRUE(cache::replace_suggestions(db(), "m1", "1", {}));
  rows = cache::list_suggestions(db(), "m1");
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, (std::vector<cache::SuggestionRow>{{"2", "c1", "kept"}}));
}

TEST_F(CacheTest, Accounts) {
  // "b" goes in before "a", yet "a" is expected first in the list.
  ASSERT_TRUE(cache::insert_account(db(), "b", "graph", "zz@x.pt", std::nullopt));
  ASSERT_TRUE(cache::insert_account(db(), "a", "imap", "aa@x.pt", "2024-05-01"));
  auto duplicate = cache::insert_account(db(), "a", "imap", "other@x.pt", std::nullopt);
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error(), "UNIQUE constraint failed: accounts.id");

  auto rows = cache::list_accounts(db());
  ASSERT_TRUE(rows) << rows.error();
  // A new account starts with an interval of 300, no last sync and the status "ok".
  EXPECT_EQ(*rows, (std::vector<cache::AccountRow>{{"a", "imap", "aa@x.pt", 300, std::nullopt, "ok", "2024-05-01"},
                                                   {"b", "graph", "zz@x.pt", 300, std::nullopt, "ok", std::nullopt}}));

  // Taken before the status change, in milliseconds, as the lower bound for the stored time. A
  // value stored in seconds would fall far below it.
  const auto start = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  // The last argument says whether to record the time of the sync. The second call passes false:
  // it must change the status and leave the time of the first in place.
  ASSERT_TRUE(cache::set_status(db(), "a", "ok", true));
  ASSERT_TRUE(cache::set_status(db(), "a", "needs_reauth", false));
  ASSERT_TRUE(cache::set_interval(db(), "a", 900));
  // Giving no start date removes the stored "2024-05-01"; it does not mean "leave as it is".
  ASSERT_TRUE(cache::update_mailbox(db(), "a", "new@x.pt", std::nullopt));
  ASSERT_TRUE(cache::set_status(db(), "missing", "ok", true));  // no row: no error, no change
  rows = cache::list_accounts(db());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  const auto& a = (*rows)[0];
  EXPECT_EQ(a.address, "new@x.pt");
  EXPECT_EQ(a.status, "needs_reauth");
  EXPECT_EQ(a.interval_secs, 900);
  EXPECT_EQ(a.sync_since, std::nullopt);
  ASSERT_TRUE(a.last_sync_at.has_value());
  EXPECT_GE(*a.last_sync_at, start);
  EXPECT_LT(*a.last_sync_at, start + 60'000);
}

TEST_F(CacheTest, FolderStates) {
  // A folder never saved reads as a default state, so callers need no separate case for the first
  // sync.
  auto empty = cache::folder_state(db(), "m1", "INBOX");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, cache::FolderState{});

  ASSERT_TRUE(cache::save_folder_state(db(), "m1", "INBOX", {7, 120, 40, "cursor"}));
  auto saved = cache::folder_state(db(), "m1", "INBOX");
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, (cache::FolderState{7, 120, 40, "cursor"}));

  // A save replaces the whole state and merges nothing: the earlier 7, 40 and "cursor" become
  // null, and only the 5 is set.
  ASSERT_TRUE(cache::save_folder_state(db(), "m1", "INBOX", {std::nullopt, 5, std::nullopt, std::nullopt}));
  saved = cache::folder_state(db(), "m1", "INBOX");
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, (cache::FolderState{std::nullopt, 5, std::nullopt, std::nullopt}));

  ASSERT_TRUE(cache::save_folder_state(db(), "m1", "Sent", {1, 2, 3, "d"}));
  // The same folder name in another mailbox, to show that clearing "m1" leaves its cursor alone.
  ASSERT_TRUE(cache::save_folder_state(db(), "m2", "INBOX", {1, 2, 3, "keep"}));
  auto paths = cache::folder_paths(db(), "m1");
  ASSERT_TRUE(paths);
  EXPECT_EQ(paths->size(), 2u);
  auto cursors = cache::folder_cursors(db(), "m1");
  ASSERT_TRUE(cursors);
  EXPECT_EQ(cursors->size(), 2u);

  ASSERT_TRUE(cache::replace_account_folders(db(), "m1", {"INBOX"}));
  // Afterwards folder_paths of "m1" is empty, so its states are gone as rows and not only their
  // cursors. The chosen folders are kept apart from them and stay.
  ASSERT_TRUE(cache::clear_folder_cursors(db(), "m1"));
  paths = cache::folder_paths(db(), "m1");
  ASSERT_TRUE(paths);
  EXPECT_TRUE(paths->empty());
  auto other = cache::folder_cursors(db(), "m2");
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, (std::vector<std::pair<std::string, std::optional<std::string>>>{{"INBOX", "keep"}}));
  auto chosen = cache::list_account_folders(db(), "m1");
  ASSERT_TRUE(chosen);
  EXPECT_EQ(*chosen, std::vector<std::string>{"INBOX"});
}

TEST_F(CacheTest, UpsertAndRekeyKeepTheHeaderColumns) {
  store(message("m1", "1", "INBOX", "2024-01-01T00:00:00Z"));
  vanish("m1", "1");
  // The second store differs in folder, source, subject, sender and date. Only the folder and the
  // source may change the row; the header columns keep their first values.
  auto again = message("m1", "1", "Archive", "2099-01-01T00:00:00Z");
  again.subject = "changed";
  again.sender = "changed@x.pt";
  again.raw = bytes_of("new raw");
  store(again);
  auto got = cache::get_message(db(), "m1", "1");
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->folder, "Archive");
  EXPECT_EQ((*got)->raw_base64, "bmV3IHJhdw==");
  EXPECT_EQ((*got)->subject, "subject 1");
  EXPECT_EQ((*got)->sender, "ana@example.pt");
  EXPECT_EQ((*got)->sent_at, "2024-01-01T00:00:00Z");
  auto page = cache::list_messages(db(), "m1", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->total, 1) << "the upsert clears the vanished mark";

  // The re-key below works on a vanished row, and the upsert above cleared the mark, so it is set
  // again.
  vanish("m1", "1");
  // The lookup takes the Message-ID without angle brackets, while the row found still holds it
  // with them.
  auto vanished = cache::vanished_messages(db(), "m1", "1@example.pt");
  ASSERT_TRUE(vanished);
  ASSERT_EQ(vanished->size(), 1u);
  EXPECT_EQ((*vanished)[0].message_id, "<1@example.pt>");

  // A re-key takes the folder, subject and date from the new message but keeps the Message-ID and
  // recipients of the old row. Both groups get changed values here, so each can be told from the
  // other.
  auto moved = message("m1", "55", "Moved", "2024-02-02T00:00:00Z");
  moved.message_id = "<other@x>";
  moved.recipients = "changed@x.pt";
  moved.subject = "re-keyed";
  ASSERT_TRUE(cache::rekey_message(db(), moved, "1"));
  got = cache::get_message(db(), "m1", "55");
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->folder, "Moved");
  EXPECT_EQ((*got)->subject, "re-keyed");
  EXPECT_EQ((*got)->sent_at, "2024-02-02T00:00:00Z");
  EXPECT_EQ((*got)->message_id, "<1@example.pt>");
  EXPECT_EQ((*got)->recipients, "rui@example.pt");
  // The row has moved and was not copied: the old identifier finds nothing.
  auto old = cache::get_message(db(), "m1", "1");
  ASSERT_TRUE(old);
  EXPECT_FALSE(old->has_value());
  // The moved row is no longer offered as vanished, so it cannot be matched a second time.
  vanished = cache::vanished_messages(db(), "m1", "1@example.pt");
  ASSERT_TRUE(vanished);
  EXPECT_TRUE(vanished->empty());
}

TEST_F(CacheTest, DeleteAccountEmptiesAllNineTables) {
  // Both mailboxes get the same rows, one in each of the nine tables, so they differ only by
  // mailbox id and address.
  for (const char* id : {"gone", "kept"}) {
    add_account(id, "imap", std::string(id) + "@x.pt");
    ASSERT_TRUE(cache::replace_account_folders(db(), id, {"INBOX"}));
    ASSERT_TRUE(cache::save_folder_state(db(), id, "INBOX", {1, 2, 3, std::nullopt}));
    store(message(id, "1", "INBOX", std::nullopt));
    ASSERT_TRUE(cache::insert_attachment(db(), id, "1", {0, "a", "text/plain", {}, {}, "00", bytes_of("x")}));
    ASSERT_TRUE(cache::put_classification(db(), id, "k", "s", "r"));
    ASSERT_TRUE(cache::mark_ingested(db(), id, "1"));
    ASSERT_TRUE(cache::mark_classified(db(), id, "1"));
    ASSERT_TRUE(cache::replace_suggestions(db(), id, "1", {{"c", "r"}}));
  }
  ASSERT_TRUE(cache::delete_account(db(), "gone"));
  // Deleting an unknown mailbox succeeds and changes nothing.
  ASSERT_TRUE(cache::delete_account(db(), "never-existed"));
  // The accounts table is keyed by `id`, the other eight by `account_id`. A new table that holds
  // mailbox rows needs an entry here and a row in the loop above.
  const struct {
    const char* table;
    const char* key;
  } tables[] = {{"accounts", "id"},          {"account_folders", "account_id"}, {"folders", "account_id"},
                {"messages", "account_id"},  {"attachments", "account_id"},     {"classifications", "account_id"},
                {"ingested", "account_id"},  {"suggestions", "account_id"},     {"classified", "account_id"}};
  for (const auto& t : tables) {
    const std::string base = std::string("SELECT COUNT(*) FROM ") + t.table + " WHERE " + t.key;
    EXPECT_EQ(cachetest::raw_count(file(), base + " = 'gone'"), 0) << t.table;
    // The count of 1 shows that the delete stayed within its mailbox. It also shows that the table
    // was filled at all, without which the 0 for "gone" would prove nothing.
    EXPECT_EQ(cachetest::raw_count(file(), base + " = 'kept'"), 1) << t.table;
  }
}

}  // namespace

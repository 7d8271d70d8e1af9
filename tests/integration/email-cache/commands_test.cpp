// The cache query commands through their handler functions, with JSON arguments.
#include <string>
#include <vector>

#include "app_fixture.hpp"
#include "email/commands.hpp"
#include "fixture.hpp"

namespace {

namespace cache = email::cache;
namespace cmd = email::commands;
using cachetest::bytes_of;
using cachetest::message;
using util::Json;

// Runs the email command handlers with JSON arguments and compares their replies with exact JSON
// or exact error texts. SetUp seeds the cache through the app state, and `ok` then passes each
// call that must succeed through `f.call`, returning its JSON. Calls that must fail go to `f.call`
// directly, so that the error can be read. The tests share the seeded rows: message "3" is
// vanished but keeps four attachments, and "g1" is a mailbox without messages. gtest builds a new
// fixture object for each test, so each one is seeded again.
class QueryCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lambda returns the first failing status, so the assertion after it shows the error of
    // the step that failed.
    auto seeded = f.state().with_db(f.app(), [](cache::Connection& db) -> cache::Status {
      for (auto m : {message("m1", "1", "INBOX", "2024-01-01T00:00:00Z"), message("m1", "2", "Sent", std::nullopt),
                     message("m1", "3", "INBOX", "2024-01-03T00:00:00Z")})
        if (auto done = cache::upsert_message(db, m); !done) return done;
      // The mark has to follow the upsert of "3", because an upsert clears it. With it, listings
      // show "1" and "2" only.
      if (auto done = cache::mark_vanished(db, "m1", "3"); !done) return done;
      if (auto done = cache::insert_account(db, "m1", "imap", "a@x.pt", std::nullopt); !done) return done;
      // "Archive" is chosen but holds no message, and "Sent" holds one without being chosen; the
      // LocalFolders test depends on both.
      if (auto done = cache::replace_account_folders(db, "m1", {"Archive", "INBOX"}); !done) return done;
      if (auto done = cache::insert_account(db, "g1", "graph", "g@x.pt", std::nullopt); !done) return done;
      // Lengths 4, 5, 6 and 0 cover the Base64 endings: one byte over a group of three gives "==",
      // two give "=", a full group gives none, and no bytes give an empty text.
      const std::string sizes[] = {"abcd", "abcde", "abcdef", ""};
      for (std::int64_t i = 0; i < 4; ++i) {
        cache::StoredAttachment a{i, "f" + std::to_string(i), "text/plain", std::nullopt, std::nullopt, "00",
                                  bytes_of(sizes[i])};
        if (auto done = cache::insert_attachment(db, "m1", "3", a); !done) return done;
      }
      return {};
    });
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs on half a seed.
    ASSERT_TRUE(seeded) << seeded.error();
  }

  // Uses EXPECT because gtest's ASSERT macros need a function returning void. On failure it
  // returns the text "failed" and not null: many commands answer null on success, and a null here
  // would let their comparisons pass.
  Json ok(runtime::Handler handler, const Json& args) {
    auto reply = f.call(handler, args);
    EXPECT_TRUE(reply) << args.dump() << ": " << reply.error();
    return reply ? *reply : Json("failed");
  }

  cachetest::AppFixture f;
};

TEST_F(QueryCommands, ListMessages) {
  // Comparing the dumped text also fixes the order of the keys and shows that a missing date is
  // written as null, not left out. The undated "2" comes after the dated "1".
  const Json page = ok(cmd::list_messages, {{"accountId", "m1"}});
  EXPECT_EQ(page.dump(),
            R"({"messages":[{"providerMessageId":"1","folder":"INBOX","messageId":"<1@example.pt>",)"
            R"("sender":"ana@example.pt","sentAt":"2024-01-01T00:00:00Z","subject":"subject 1"},)"
            R"({"providerMessageId":"2","folder":"Sent","messageId":"<2@example.pt>","sender":"ana@example.pt",)"
            R"("sentAt":null,"subject":"subject 2"}],"total":2})");
  // null counts as not given
  EXPECT_EQ(ok(cmd::list_messages, {{"accountId", "m1"}, {"folder", nullptr}, {"limit", nullptr}, {"offset", nullptr}}),
            page);
  // Zero is a real limit, unlike null: the page is empty, while the total still counts both
  // visible messages.
  const Json limited = ok(cmd::list_messages, {{"accountId", "m1"}, {"limit", 0}});
  EXPECT_EQ(limited["messages"], Json::array());
  EXPECT_EQ(limited["total"], 2);
  // A negative limit means no limit. Offset 1 then skips "1" and leaves only "2".
  const Json shifted = ok(cmd::list_messages, {{"accountId", "m1"}, {"limit", -5}, {"offset", 1}});
  ASSERT_EQ(shifted["messages"].size(), 1u);
  EXPECT_EQ(shifted["messages"][0]["providerMessageId"], "2");
  // An unknown mailbox is an empty page here, not an error as it is for list_local_folders.
  EXPECT_EQ(ok(cmd::list_messages, {{"accountId", "zz"}, {"folder", "INBOX"}}).dump(), R"({"messages":[],"total":0})");
}

TEST_F(QueryCommands, MessagesAndAttachmentsOfAVanishedMessage) {
  // Vanished messages are hidden from listings but can still be read by their identifier.
  const Json detail = ok(cmd::get_message, {{"accountId", "m1"}, {"providerMessageId", "3"}});
  ASSERT_TRUE(detail.is_object());
  // The keys are gathered in the order of the reply, so the comparison fails when a field is moved
  // as well as when one is added or lost.
  std::vector<std::string> keys;
  for (const auto& [key, value] : detail.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"providerMessageId", "folder", "messageId", "sender", "recipients",
                                            "sentAt", "subject", "bodyText", "bodyHtml", "inReplyTo",
                                            "referencesHeader", "rawBase64"}));
  EXPECT_EQ(detail["rawBase64"], "cmF3IDM=");
  EXPECT_EQ(detail["bodyHtml"], nullptr);
  // An identifier with no row gives a successful null, not an error.
  EXPECT_EQ(ok(cmd::get_message, {{"accountId", "m1"}, {"providerMessageId", "9"}}), nullptr);

  const Json attachments = ok(cmd::list_attachments, {{"accountId", "m1"}, {"providerMessageId", "3"}});
  ASSERT_EQ(attachments.size(), 4u);
  EXPECT_EQ(attachments[1].dump(),
            R"({"ordinal":1,"filename":"f1","mimeType":"text/plain","disposition":null,"contentId":null,)"
            R"("sha256":"00","sizeBytes":5})");

  // Ordinal 3 is stored with zero bytes and reads as an empty text; 4 and -1 have no row and read
  // as null. A caller can tell the two apart.
  const struct {
    Json ordinal;
    Json expected;
  } reads[] = {{0, "YWJjZA=="}, {1, "YWJjZGU="}, {2, "YWJjZGVm"}, {3, ""}, {4, nullptr}, {-1, nullptr}};
  for (const auto& r : reads)
    EXPECT_EQ(ok(cmd::read_attachment, {{"accountId", "m1"}, {"providerMessageId", "3"}, {"ordinal", r.ordinal}}),
              r.expected)
        << r.ordinal;
}

TEST_F(QueryCommands, LocalFolders) {
  // Chosen folders and folders of visible messages are merged, each once. INBOX is in both sets.
  EXPECT_EQ(ok(cmd::list_local_folders, {{"accountId", "m1"}}), Json({"Archive", "INBOX", "Sent"}));
  EXPECT_EQ(ok(cmd::list_local_folders, {{"accountId", "g1"}}), Json::array());
  // Mailbox ids are compared with their case, so "M1" does not find "m1", and an unknown mailbox
  // is an error.
  auto missing = f.call(cmd::list_local_folders, {{"accountId", "M1"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "mailbox not found");
}

TEST_F(QueryCommands, ClassificationsMarksAndSuggestions) {
  EXPECT_EQ(ok(cmd::get_classification, {{"accountId", "m1"}, {"contentKey", "k"}}), nullptr);
  // The second put under the same key replaces the first. The result comes back as the stored
  // text, not as a parsed object.
  for (const char* result : {R"({"v":1})", R"({"v":2})"})
    EXPECT_EQ(ok(cmd::put_classification,
                 {{"accountId", "m1"}, {"contentKey", "k"}, {"snapshotKey", "s"}, {"resultJson", result}}),
              nullptr);
  EXPECT_EQ(ok(cmd::get_classification, {{"accountId", "m1"}, {"contentKey", "k"}}), R"({"v":2})");

  EXPECT_EQ(ok(cmd::is_ingested, {{"accountId", "m1"}, {"providerMessageId", "1"}}), false);
  // Marking "1" twice is accepted and changes nothing more. "b" is marked before "A", so the list
  // expected below shows that the order of marking is not kept.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(ok(cmd::mark_ingested, {{"accountId", "m1"}, {"providerMessageId", "1"}}), nullptr);
    EXPECT_EQ(ok(cmd::mark_classified, {{"accountId", "m1"}, {"providerMessageId", i == 0 ? "b" : "A"}}), nullptr);
  }
  EXPECT_EQ(ok(cmd::is_ingested, {{"accountId", "m1"}, {"providerMessageId", "1"}}), true);
  EXPECT_EQ(ok(cmd::list_classified, {{"accountId", "m1"}}), Json({"A", "b"}));

  // `Json::array` is needed around the pairs: nlohmann's brace initialiser turns a list made only
  // of pairs that start with a string into an object.
  EXPECT_EQ(ok(cmd::put_suggestions, {{"accountId", "m1"},
                                      {"providerMessageId", "1"},
                                      {"suggestions", Json::array({Json{"c1", "why"}, Json{"c2", "because"}})}}),
            nullptr);
  const Json rows = ok(cmd::list_suggestions, {{"accountId", "m1"}});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].dump(), R"({"providerMessageId":"1","caseId":"c1","reason":"why"})");

  // The call fails at the second "c3", but what it did before stays: the earlier "c1" and "c2" are
  // gone and "c3" with reason "a" is stored.
  auto repeated = f.call(cmd::put_suggestions, {{"accountId", "m1"},
                                                {"providerMessageId", "1"},
                                                {"suggestions", Json::array({Json{"c3", "a"}, Json{"c3", "b"}})}});
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error(), "case c3 is suggested twice for the message");
  EXPECT_EQ(ok(cmd::list_suggestions, {{"accountId", "m1"}}),
            Json::array({Json{{"providerMessageId", "1"}, {"caseId", "c3"}, {"reason", "a"}}}));

  // An empty list is valid and clears the message's suggestions.
  EXPECT_EQ(ok(cmd::put_suggestions, {{"accountId", "m1"}, {"providerMessageId", "1"}, {"suggestions", Json::array()}}),
            nullptr);
  EXPECT_EQ(ok(cmd::list_suggestions, {{"accountId", "m1"}}), Json::array());
}

TEST_F(QueryCommands, BadArgumentsAreRefusedBeforeTheBodyRuns) {
  // Stores one suggestion, so that a refused put_suggestions that had already deleted rows would
  // show in the count at the end.
  ASSERT_EQ(ok(cmd::put_suggestions,
               {{"accountId", "m1"}, {"providerMessageId", "1"}, {"suggestions", Json::array({Json{"c1", "r"}})}}),
            nullptr);
  struct Case {
    runtime::Handler handler;
    Json args;
    std::string error;
  };
  // Arguments that are null as a whole read like an empty object: the first required key is
  // reported missing. A null ordinal is refused, although a null limit counts as not given,
  // because the ordinal is required. 18446744073709551615 is the largest unsigned 64-bit value: it
  // is an integer but does not fit i64, so the text says "invalid value" and not "invalid type".
  const Case cases[] = {
      {cmd::list_messages, Json::object(),
       "invalid args `accountId` for command `email_list_messages`: command email_list_messages missing required key "
       "accountId"},
      {cmd::list_messages, nullptr,
       "invalid args `accountId` for command `email_list_messages`: command email_list_messages missing required key "
       "accountId"},
      {cmd::list_messages, {{"accountId", "m1"}, {"limit", "5"}},
       "invalid args `limit` for command `email_list_messages`: invalid type: string \"5\", expected i64"},
      {cmd::list_messages, {{"accountId", "m1"}, {"offset", 1.5}},
       "invalid args `offset` for command `email_list_messages`: invalid type: floating point `1.5`, expected i64"},
      {cmd::list_messages, {{"accountId", "m1"}, {"folder", 3}},
       "invalid args `folder` for command `email_list_messages`: invalid type: integer `3`, expected a string"},
      {cmd::get_message, {{"accountId", "m1"}, {"providerMessageId", 7}},
       "invalid args `providerMessageId` for command `email_get_message`: invalid type: integer `7`, expected a string"},
      {cmd::read_attachment, {{"accountId", "m1"}, {"providerMessageId", "3"}, {"ordinal", 18446744073709551615u}},
       "invalid args `ordinal` for command `email_read_attachment`: invalid value: integer `18446744073709551615`, "
       "expected i64"},
      {cmd::read_attachment, {{"accountId", "m1"}, {"providerMessageId", "3"}, {"ordinal", nullptr}},
       "invalid args `ordinal` for command `email_read_attachment`: invalid type: null, expected i64"},
      {cmd::is_ingested, {{"accountId", true}, {"providerMessageId", "1"}},
       "invalid args `accountId` for command `email_is_ingested`: invalid type: boolean `true`, expected a string"},
      {cmd::put_classification, {{"accountId", "m1"}, {"contentKey", "k"}, {"snapshotKey", "s"}},
       "invalid args `resultJson` for command `email_put_classification`: command email_put_classification missing "
       "required key resultJson"},
      {cmd::put_classification,
       {{"accountId", "m1"}, {"contentKey", "k"}, {"snapshotKey", "s"}, {"resultJson", Json{{"a", 1}}}},
       "invalid args `resultJson` for command `email_put_classification`: invalid type: map, expected a string"},
      {cmd::put_suggestions,
       {{"accountId", "m1"}, {"providerMessageId", "1"}, {"suggestions", Json::array({Json{"c9", "r", "extra"}})}},
       "invalid args `suggestions` for command `email_put_suggestions`: invalid length 3, expected a pair of 2 "
       "elements"},
      {cmd::put_suggestions,
       {{"accountId", "m1"},
        {"providerMessageId", "1"},
        {"suggestions", Json::array({Json{{"caseId", "c9"}, {"reason", "r"}}})}},
       "invalid args `suggestions` for command `email_put_suggestions`: invalid type: map, expected a pair"},
      {cmd::put_suggestions, {{"accountId", "m1"}, {"providerMessageId", "1"}, {"suggestions", "c9"}},
       "invalid args `suggestions` for command `email_put_suggestions`: invalid type: string \"c9\", expected a "
       "sequence"},
      {cmd::put_suggestions,
       {{"accountId", "m1"}, {"providerMessageId", "1"}, {"suggestions", Json::array({Json{"c9", 1}})}},
       "invalid args `suggestions` for command `email_put_suggestions`: invalid type: integer `1`, expected a string"},
  };
  // The assertion ends the test at the first call that is accepted, since such a reply has no
  // error to compare.
  for (const auto& c : cases) {
    auto reply = f.call(c.handler, c.args);
    ASSERT_FALSE(reply) << c.args.dump();
    EXPECT_EQ(reply.error(), c.error);
  }
  // None of the refused calls deleted the stored suggestion.
  EXPECT_EQ(ok(cmd::list_suggestions, {{"accountId", "m1"}}).size(), 1u);
}

}  // namespace

// The JSON form of the records the front-end receives: every key present, in order.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "email/cache.hpp"
#include "email/state.hpp"

namespace {

using email::cache::AttachmentSummary;
using email::cache::MessageDetail;
using email::cache::MessagePage;
using email::cache::MessageSummary;
using email::cache::SuggestionRow;

// Comparing the dumped text, not parsed values, is what makes key order and the presence of null
// keys part of the check.
TEST(CacheRecords, AbsentValuesAreNullAndKeysKeepTheirOrder) {
  // Values are given by position, so a new or moved member in the record shifts the ones after it.
  // The accented letter must come out as it is, not as an escape.
  MessageSummary summary{"7", "INBOX", std::nullopt, "a@x.pt", std::nullopt, "Olá"};
  EXPECT_EQ(util::Json(summary).dump(),
            R"({"providerMessageId":"7","folder":"INBOX","messageId":null,"sender":"a@x.pt","sentAt":null,)"
            R"("subject":"Olá"})");

  // The two absent values are bodyHtml and inReplyTo; they stay in their places as null between
  // bodyText and referencesHeader.
  MessageDetail detail{"7", "INBOX", "<m@x>", "a@x.pt", "b@y.pt", "2024-01-02T03:04:05Z", "S", "body",
                       std::nullopt, std::nullopt, "<r@x>", "QQ=="};
  EXPECT_EQ(util::Json(detail).dump(),
            R"({"providerMessageId":"7","folder":"INBOX","messageId":"<m@x>","sender":"a@x.pt",)"
            R"("recipients":"b@y.pt","sentAt":"2024-01-02T03:04:05Z","subject":"S","bodyText":"body",)"
            R"("bodyHtml":null,"inReplyTo":null,"referencesHeader":"<r@x>","rawBase64":"QQ=="})");

  // The ordinal and the size must be written as JSON numbers, and an ordinal of 0 is a real value,
  // not an absent one.
  AttachmentSummary attachment{0, "a.pdf", "application/pdf", std::nullopt, "cid1", "ab", 12};
  EXPECT_EQ(util::Json(attachment).dump(),
            R"({"ordinal":0,"filename":"a.pdf","mimeType":"application/pdf","disposition":null,)"
            R"("contentId":"cid1","sha256":"ab","sizeBytes":12})");

  EXPECT_EQ(util::Json(SuggestionRow{"7", "case-1", "same sender"}).dump(),
            R"({"providerMessageId":"7","caseId":"case-1","reason":"same sender"})");
}

TEST(CacheRecords, PageListsMessagesBeforeTotal) {
  // An empty page is written as an empty array, not null, and the total is independent of how many
  // messages the page carries.
  EXPECT_EQ(util::Json(MessagePage{{}, 3}).dump(), R"({"messages":[],"total":3})");
  MessagePage page{{MessageSummary{"1", "F", std::nullopt, "s", std::nullopt, ""}}, 1};
  const util::Json j = page;
  // Stops the test before element 0 is read from an empty array.
  ASSERT_EQ(j["messages"].size(), 1u);
  EXPECT_EQ(j["messages"][0]["providerMessageId"], "1");
  EXPECT_EQ(j.begin().key(), "messages");
}

// No selection leaves the default in force. A given selection replaces it completely, even when
// empty: the tick then depends only on whether the id is in the list.
TEST(MailboxFolderChoice, SelectionDecidesTheTickWhenGiven) {
  struct Case {
    bool default_checked;
    std::optional<std::vector<std::string>> selection;
    bool expected;
  };
  // The third row is ticked because the list holds the id "INBOX", although the default says no.
  // In the last, "inbox" differs from the id in case, so the true default does not help.
  const Case cases[] = {
      {true, std::nullopt, true},
      {false, std::nullopt, false},
      {false, std::vector<std::string>{"INBOX"}, true},
      {true, std::vector<std::string>{}, false},
      {true, std::vector<std::string>{"inbox"}, false},  // byte-equal only
  };
  for (const auto& c : cases) {
    auto choice = email::folder_choice("INBOX", "Inbox", c.default_checked, c.selection);
    EXPECT_EQ(choice.checked, c.expected);
    EXPECT_EQ(choice.id, "INBOX");
  }
  // The id and the name are separate values, and the selection is not part of the JSON.
  EXPECT_EQ(util::Json(email::folder_choice("a/b", "b", true, std::nullopt)).dump(),
            R"({"id":"a/b","name":"b","checked":true})");
}

}  // namespace

// Mailbox secrets: the JSON form and its strict reader, then the keychain round trips against
// the Secret Service of a private session (run under scripts/with-keyring).
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "email/secrets.hpp"
#include "tavrinco/build_settings.hpp"

namespace {

using email::secrets::EmailSecret;
using email::secrets::Graph;
using email::secrets::Imap;

// Checks how mailbox credentials, either an Imap login or Graph tokens, turn into JSON text and
// back, first in memory and then through the keychain. The writer has one exact output, while the
// reader also takes other key orders, extra keys and an array form, but refuses wrong types,
// duplicates and missing fields. The SecretStore tests use save, load and remove, with raw and
// put_raw to inspect or plant the text beneath them. Ids made by mailbox() are removed after each
// test, and load keeps three outcomes apart: a secret, no entry and an error.
TEST(SecretJson, WritesCompactTextWithKeysInOrder) {
  // The password is six characters: p, a quote, w, a backslash, d and a newline. The quote, the
  // backslash and the newline each become a two-character JSON escape, which the raw literal shows
  // as stored.
  EXPECT_EQ(email::secrets::to_json_text(Imap{"ana@example.pt", "p\"w\\d\n", "imap.example.pt:1993"}).value(),
            R"({"kind":"imap","username":"ana@example.pt","password":"p\"w\\d\n","host":"imap.example.pt:1993"})");
  EXPECT_EQ(email::secrets::to_json_text(Graph{"r-tok", "a-tok", 1735689600}).value(),
            R"({"kind":"graph","refresh_token":"r-tok","access_token":"a-tok","expires_at":1735689600})");
  // Non-ASCII stays UTF-8; control characters are escaped.
  EXPECT_EQ(email::secrets::to_json_text(Imap{"jo\xC3\xA3o", "\x01", "h"}).value(),
            "{\"kind\":\"imap\",\"username\":\"jo\xC3\xA3o\",\"password\":\"\\u0001\",\"host\":\"h\"}");
}

TEST(SecretJson, WriterRefusesInvalidUtf8) {
  // 0xC3 opens a two-byte UTF-8 sequence, but "(" cannot continue it. The writer returns an error
  // instead of replacing the byte or throwing.
  EXPECT_FALSE(email::secrets::to_json_text(Imap{"u", "\xC3(", "h"}).has_value());
}

TEST(SecretJson, WrittenTextReadsBackEqual) {
  // Empty fields are legal. The largest std::int64_t would come back changed if the expiry passed
  // through a double, which holds whole numbers exactly only up to 2^53.
  const std::vector<EmailSecret> secrets = {
      Imap{"", "", ""},
      Imap{"user", "pa:ss word \xE2\x82\xAC", "imap.example.com"},
      Graph{"r", "a", 0},
      Graph{"r", "a", std::numeric_limits<std::int64_t>::min()},
      Graph{"r", "a", std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& secret : secrets) {
    auto text = email::secrets::to_json_text(secret);
    ASSERT_TRUE(text.has_value());
    auto back = email::secrets::from_json_text(*text);
    ASSERT_TRUE(back.has_value()) << *text << ": " << back.error();
    // Comparing the variants checks the kind as well as the fields.
    EXPECT_EQ(*back, secret) << *text;
  }
}

TEST(SecretJson, ReaderAcceptsTheObjectAndArrayForms) {
  struct Case {
    const char* text;
    EmailSecret expected;
  };
  const std::vector<Case> cases = {
      {R"({"kind":"imap","username":"u","password":"p","host":"h"})", Imap{"u", "p", "h"}},
      {R"({"username":"u","host":"h","password":"p","kind":"imap"})", Imap{"u", "p", "h"}},
      {R"({"username":"u","kind":"imap","password":"p","host":"h","note":[1,{"x":null}]})", Imap{"u", "p", "h"}},
      // Fields of the other variant are extra keys too.
      {R"({"kind":"imap","username":"u","password":"p","host":"h","expires_at":1.5})", Imap{"u", "p", "h"}},
      {" \n\t{\"kind\":\"graph\",\"refresh_token\":\"r\",\"access_token\":\"a\",\"expires_at\":-5}\r\n ",
       Graph{"r", "a", -5}},
      {R"({"kind":"graph","refresh_token":"r","access_token":"a","expires_at":9223372036854775807})",
       Graph{"r", "a", std::numeric_limits<std::int64_t>::max()}},
      {R"({"kind":"graph","refresh_token":"r","access_token":"a","expires_at":-9223372036854775808})",
       Graph{"r", "a", std::numeric_limits<std::int64_t>::min()}},
      {R"(["imap","u","p","h"])", Imap{"u", "p", "h"}},
      {R"(["graph","r","a",42])", Graph{"r", "a", 42}},
      {R"({"kind":"imap","username":"\u00e9\ud83d\ude00","password":"p","host":"h"})",
       Imap{"\xC3\xA9\xF0\x9F\x98\x80", "p", "h"}},
  };
  for (const auto& c : cases) {
    auto read = email::secrets::from_json_text(c.text);
    ASSERT_TRUE(read.has_value()) << c.text << ": " << read.error();
    EXPECT_EQ(*read, c.expected) << c.text;
  }
}

// The kind is case-sensitive and no absent field gets a default. A repeated key is refused even
// when both values are equal, when the key is unknown, or when it sits inside an ignored value.
// The array form needs its exact length: three and five elements both fail for imap.
TEST(SecretJson, ReaderRefusesEverythingElse) {
  // An expiry has to be written as an integer, so 1.0 and 1e3 are refused although their values
  // are whole. The two 19-digit numbers lie one step outside the std::int64_t range and must fail
  // rather than wrap or be clamped.
  const std::vector<std::string> refused = {
      "",
      "not json",
      R"({"kind":"imap","username":"u","password":"p","host":"h"} x)",
      R"({"kind":"imap","username":"u","password":"p","host":"h"}{})",
      R"({"kind":"imap","username":"u","password":"p","host":"h")",
      R"({"username":"u","password":"p","host":"h"})",
      R"({"kind":"IMAP","username":"u","password":"p","host":"h"})",
      R"({"kind":"Graph","refresh_token":"r","access_token":"a","expires_at":1})",
      R"({"kind":"smtp","username":"u","password":"p","host":"h"})",
      R"({"kind":1,"username":"u","password":"p","host":"h"})",
      R"({"kind":null,"username":"u","password":"p","host":"h"})",
      R"({"kind":"imap","username":"u","password":"p"})",
      R"({"kind":"imap","username":"u","password":"p","host":null})",
      R"({"kind":"imap","username":"u","password":7,"host":"h"})",
      R"({"kind":"imap","username":["u"],"password":"p","host":"h"})",
      R"({"kind":"imap","username":"u","username":"v","password":"p","host":"h"})",
      R"({"kind":"imap","kind":"imap","username":"u","password":"p","host":"h"})",
      R"({"kind":"imap","username":"u","password":"p","host":"h","x":1,"x":2})",
      R"({"kind":"imap","username":"u","password":"p","host":"h","x":{"y":1,"y":2}})",
      R"({"kind":"graph","refresh_token":"r","access_token":"a","expires_at":1.5})",
      R"({"kind":"graph","refresh_token":"r","access_token":"a","expires_at":1.0})",
      R"({"kind":"graph","refresh_token":"r","access_token":"a","expires_at":1e3})",
      R"({"kind":"graph","refresh_token":"r","access_token":"a","expires_at":"1"})",
      R"({"kind":"graph","refresh_token":"r","access_token":"a","expires_at":null})",
      R"({"kind":"graph","refresh_token":"r","access_token":"a","expires_at":9223372036854775808})",
      R"({"kind":"graph","refresh_token":"r","access_token":"a","expires_at":-9223372036854775809})",
      R"({"kind":"graph","refresh_token":"r","access_token":"a"})",
      R"([])",
      R"(["imap","u","p"])",
      R"(["imap","u","p","h","extra"])",
      R"(["IMAP","u","p","h"])",
      R"(["graph","r","a",1.5])",
      R"(["imap",null,"p","h"])",
      R"("imap")",
      "42",
      "null",
      "true",
  };
  for (const auto& text : refused) {
    auto read = email::secrets::from_json_text(text);
    EXPECT_FALSE(read.has_value()) << text;
    // Keeps error() from being read on a result that holds a value when the check above has
    // failed, so the loop can go on to the remaining texts.
    if (!read) {
      EXPECT_FALSE(read.error().empty()) << text;
    }
  }
}

TEST(SecretJson, ReaderErrorNeverEchoesStoredText) {
  // A malformed string inside the password, or a number beyond the double range (which the
  // JSON library reports with the number's text): the error must not show the stored bytes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{\"kind\":\"imap\",\"username\":\"u\",\"password\":\"hunter2\x01\"}", "hunter2"},
      {R"({"kind":"graph","refresh_token":"r","access_token":"a","expires_at":31337e999})", "31337"},
      {R"({"kind":"imap","username":"u","password":"p","host":"h","x":[-31337e999]})", "31337"},
  };
  // Each pair is the input and the part of it that must not appear in the error. The last input
  // puts the number under an extra key, since even a value that is otherwise ignored gets parsed
  // and can fail.
  for (const auto& [text, secret] : cases) {
    auto read = email::secrets::from_json_text(text);
    ASSERT_FALSE(read.has_value()) << text;
    EXPECT_EQ(read.error().find(secret), std::string::npos) << read.error();
  }
}

// Keychain round trips. Each test uses its own mailbox ids and removes them afterwards.
class SecretStore : public ::testing::Test {
 protected:
  // An example is test-4711-DeleteTwiceSucceedsAndLeavesNothing-gone. The process id separates
  // concurrent runs, and the test name and suffix separate entries within one run. The id is
  // recorded before anything is stored, so cleanup also covers a test that stops halfway.
  std::string mailbox(const std::string& suffix) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string id = std::string("test-") + std::to_string(getpid()) + "-" + info->name() + "-" + suffix;
    used_.push_back(id);
    return id;
  }
  // Also runs after a failed ASSERT. Some ids were never stored or are already deleted, so this
  // depends on remove succeeding for an absent entry.
  void TearDown() override {
    for (const auto& id : used_) {
      EXPECT_TRUE(email::secrets::remove(id).has_value()) << id;
    }
  }
  // The stored text as the keychain holds it.
  static std::string raw(const std::string& id) {
    // Reads past load, so the text is neither parsed nor checked. A failed read marks the test as
    // failed and yields an empty string, which lets the caller's comparison proceed.
    auto text = email::secrets::entry(id).value().get_secret();
    EXPECT_TRUE(text.has_value()) << id;
    return text.value_or("");
  }
  static void put_raw(const std::string& id, const std::string& text) {
    // Goes around save to store text that the writer would never produce. A failing ASSERT leaves
    // only this helper, not the calling test.
    ASSERT_TRUE(email::secrets::entry(id).value().set_secret(text).has_value()) << id;
  }

 private:
  std::vector<std::string> used_;
};

TEST_F(SecretStore, MissingEntryLoadsAsAbsent) {
  auto loaded = email::secrets::load(mailbox("never"));
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  // The result has two layers: the outer one says whether the lookup worked, the inner one whether
  // an entry was found. Absence is a success with an empty inner value.
  EXPECT_FALSE(loaded->has_value());
}

TEST_F(SecretStore, EntryAddressesTheMailService) {
  // Only builds the entry and stores nothing, so the id does not need to come from mailbox() for
  // cleanup.
  auto made = email::secrets::entry("3f2a");
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->service(), "rozi.kelmora.tavrinco.email");
  EXPECT_EQ(made->account(), "3f2a");
  // The service follows the application's identifier, as the portal's does.
  EXPECT_EQ(email::secrets::service_name("org.example.other"), "org.example.other.email");
  // Ties the literal above to the build settings: a changed identifier fails this test, and it
  // would also make the program look for its secrets under another service name.
  EXPECT_EQ(made->service(), email::secrets::service_name(tavrinco::build::identifier));
}

TEST_F(SecretStore, RoundTripsBothVariantsWithKeysInOrder) {
  struct Case {
    EmailSecret secret;
    const char* stored;
  };
  const std::vector<Case> cases = {
      {Imap{"ana@example.pt", "s3cret", "imap.example.pt"},
       R"({"kind":"imap","username":"ana@example.pt","password":"s3cret","host":"imap.example.pt"})"},
      {Graph{"refresh", "access", 1767225600},
       R"({"kind":"graph","refresh_token":"refresh","access_token":"access","expires_at":1767225600})"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own entry, so the second cannot pass on what the first one stored.
    std::string id = mailbox(std::to_string(n++));
    ASSERT_TRUE(email::secrets::save(id, c.secret).has_value());
    // Looks at the stored text before loading it. A round trip alone would also pass if writer and
    // reader shared the same mistake.
    EXPECT_EQ(raw(id), c.stored);
    auto loaded = email::secrets::load(id);
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    ASSERT_TRUE(loaded->has_value());
    // The first dereference opens the result, the second the optional inside it.
    EXPECT_EQ(**loaded, c.secret);
  }
}

TEST_F(SecretStore, SecondSaveReplacesTheFirstAndMailboxesStaySeparate) {
  std::string a = mailbox("a");
  std::string b = mailbox("b");
  ASSERT_TRUE(email::secrets::save(a, Imap{"u", "old", "h"}).has_value());
  ASSERT_TRUE(email::secrets::save(b, Imap{"other", "x", "y"}).has_value());
  // The second save changes the kind as well, so the old entry has to be replaced whole; leftover
  // Imap fields or a second entry beside it would be wrong.
  ASSERT_TRUE(email::secrets::save(a, Graph{"r", "t", 9}).has_value());
  // An empty optional compares unequal to a secret, so a missing entry fails here too.
  EXPECT_EQ(email::secrets::load(a).value(), EmailSecret(Graph{"r", "t", 9}));
  EXPECT_EQ(email::secrets::load(b).value(), EmailSecret(Imap{"other", "x", "y"}));
}

TEST_F(SecretStore, DeleteTwiceSucceedsAndLeavesNothing) {
  std::string id = mailbox("gone");
  ASSERT_TRUE(email::secrets::save(id, Imap{"u", "p", "h"}).has_value());
  EXPECT_TRUE(email::secrets::remove(id).has_value());
  // The entry is already gone, yet the call succeeds. TearDown removes this id a third time and
  // needs the same behaviour.
  EXPECT_TRUE(email::secrets::remove(id).has_value());
  auto loaded = email::secrets::load(id);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_FALSE(loaded->has_value());
}

TEST_F(SecretStore, StoredTextWithExtraKeyLoads) {
  std::string id = mailbox("extra");
  // The keys are out of the writer's order and one is unknown, so the load depends on the reader's
  // tolerance and not on an exact match with the text that save writes.
  put_raw(id, R"({"host":"h","kind":"imap","added_later":true,"username":"u","password":"p"})");
  EXPECT_EQ(email::secrets::load(id).value(), EmailSecret(Imap{"u", "p", "h"}));
}

TEST_F(SecretStore, UnreadableStoredTextFailsWithReaderTextAndStaysInPlace) {
  // Three ways to be unreadable: a kind in the wrong case, a missing host, and text that is not
  // JSON.
  const std::vector<std::string> texts = {
      R"({"kind":"IMAP","username":"u","password":"p","host":"h"})",
      R"({"kind":"imap","username":"u","password":"p"})",
      "not json at all",
  };
  int n = 0;
  for (const auto& text : texts) {
    std::string id = mailbox(std::to_string(n++));
    put_raw(id, text);
    auto loaded = email::secrets::load(id);
    ASSERT_FALSE(loaded.has_value()) << text;
    // The reader's own text, without a prefix of the keychain operations.
    EXPECT_EQ(loaded.error(), email::secrets::from_json_text(text).error());
    // rfind with position 0 looks only at the start of the string, so this fails exactly when the
    // error begins with "failed to", as the storage error in the last test does.
    EXPECT_NE(loaded.error().rfind("failed to", 0), 0u) << loaded.error();
    // Read again after the failed load: load must neither delete nor rewrite text that it cannot
    // parse.
    EXPECT_EQ(raw(id), text);
  }
}

TEST_F(SecretStore, EmptyMailboxIdIsRefusedWhenTheEntryIsBuilt) {
  // An empty id is an error for all three calls, even for load and remove, which accept an id that
  // has no entry.
  const std::string prefix = "failed to open secure storage: ";
  auto loaded = email::secrets::load("");
  auto saved = email::secrets::save("", Imap{"u", "p", "h"});
  auto removed = email::secrets::remove("");
  ASSERT_FALSE(loaded.has_value());
  ASSERT_FALSE(saved.has_value());
  ASSERT_FALSE(removed.has_value());
  for (const auto& error : {loaded.error(), saved.error(), removed.error()}) {
    EXPECT_EQ(error.rfind(prefix, 0), 0u) << error;
    // The strict comparison demands a reason after the prefix, not the prefix alone.
    EXPECT_GT(error.size(), prefix.size()) << error;
  }
}

}  // namespace

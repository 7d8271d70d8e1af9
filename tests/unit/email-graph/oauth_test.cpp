// Pure parts of the Microsoft sign-in, the token functions, the Graph client and the Graph
// folder sync: texts built, texts read, and the small decisions.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <regex>

#include "email/graph.hpp"
#include "platform/random.hpp"
#include "util/percent.hpp"
#include "email/graph_sync.hpp"
#include "email/oauth.hpp"
#include "run_task.hpp"
#include "tavrinco/build_settings.hpp"

namespace {

using namespace email::graph;
using email::EmailSecret;

// Points the identity and Graph origins at fixed test hosts for the whole program.
class Origins : public ::testing::Environment {
 public:
  // Runs once before the first test. The last argument of 1 replaces values already present in the
  // environment, so the results do not depend on the machine. The Graph origin is given a trailing
  // slash on purpose, to show that it gets removed.
  void SetUp() override {
    setenv("TAVRINCO_MS_IDENTITY_ORIGIN", "https://login.test", 1);
    setenv("TAVRINCO_MS_GRAPH_ORIGIN", "https://graph.test/", 1);
  }
};
// Initialising a namespace-scope variable registers the environment before main starts the tests.
// GoogleTest takes ownership of the object, so it must not be deleted here.
const auto* const origins = ::testing::AddGlobalTestEnvironment(new Origins);

TEST(GraphOrigins, OverridesReplaceTheBuildSettingsWithoutTrailingSlash) {
  EXPECT_EQ(graph_base(), "https://graph.test/v1.0");
  EXPECT_EQ(authorize_endpoint(), "https://login.test/common/oauth2/v2.0/authorize");
  EXPECT_EQ(token_endpoint(), "https://login.test/common/oauth2/v2.0/token");
  // The Graph scope is built from the overridden origin too, and a blank separates it from
  // offline_access, which asks for a refresh token.
  EXPECT_EQ(scope(), "https://graph.test/Mail.Read offline_access");
}

// A blank becomes %20 and not "+", and a real plus becomes %2B, so a reader that takes "+" for a
// blank still gets the right text.
TEST(Urlencoding, KeepsUnreservedAndEncodesEveryOtherByteInUpperCase) {
  EXPECT_EQ(util::percent::encode_component("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(util::percent::encode_component("a b/c+d=e&f"), "a%20b%2Fc%2Bd%3De%26f");
  // Encoding goes byte by byte, so a two-byte UTF-8 letter gives two escapes.
  EXPECT_EQ(util::percent::encode_component("\xC3\xA0"), "%C3%A0");
  EXPECT_EQ(util::percent::encode_component("http://127.0.0.1:50123/callback"), "http%3A%2F%2F127.0.0.1%3A50123%2Fcallback");
  EXPECT_EQ(util::percent::encode_component(""), "");
}

TEST(QueryParam, ReadsTheFirstLineOnly) {
  struct Case {
    std::string request;
    std::string name;
    // An empty string means the parameter was given without a value; nullopt means it was not
    // found.
    std::optional<std::string> expected;
  };
  // The target is what follows the first blank of the first line. Names match by exact case, the
  // first one with a "=" wins, and the value runs on past later "=" signs. In values "+" is a
  // blank, broken escapes such as %zz stay as written, and a byte that is not valid UTF-8 becomes
  // the replacement character EF BF BD.
  const std::vector<Case> cases = {
      {"GET /callback?code=M.abc&x=1 HTTP/1.1\r\nHost: x\r\n\r\n", "code", "M.abc"},
      {"GET /callback?error=access_denied&error_description=x HTTP/1.1\r\n", "code", std::nullopt},
      {"GET /callback?Code=1 HTTP/1.1\r\n", "code", std::nullopt},
      {"GET /callback?code=a&code=b HTTP/1.1\r\n", "code", "a"},
      {"GET /callback?code&code=z HTTP/1.1\r\n", "code", "z"},
      {"GET /callback?code=a+b%2Fc HTTP/1.1\r\n", "code", "a b/c"},
      {"GET /callback?code=100%zz%4 HTTP/1.1\r\n", "code", "100%zz%4"},
      {"GET /callback?code=%FFok HTTP/1.1\r\n", "code", "\xEF\xBF\xBDok"},
      {"GET /callback?code= HTTP/1.1\r\n", "code", ""},
      {"GET /callback?code=x=y HTTP/1.1\r\n", "code", "x=y"},
      {"POST /anything?code=1", "code", "1"},             // method and path are not checked
      {"GET /callback", "code", std::nullopt},            // read ended before the query
      {"GET /callback HTTP/1.1\r\n?code=1", "code", std::nullopt},
      {"GET\r\n/callback?code=1 x", "code", std::nullopt},
      {"/callback?code=1", "code", std::nullopt},         // no blank: no target
      {"", "code", std::nullopt},
      {"GET /cb?state=s1&code=c1 HTTP/1.1\n", "state", "s1"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(query_param(c.request, c.name), c.expected) << c.request;
}

TEST(Pkce, MatchesTheWorkedExampleOfTheStandard) {
  // A fixed input makes both outputs predictable. The verifier is the URL-safe Base64 of these 32
  // bytes without padding, and the challenge is the same encoding of the SHA-256 of the verifier's
  // text, not of the bytes.
  const std::vector<std::uint8_t> random = {116, 24,  223, 180, 151, 153, 224, 37,  79, 250, 96,
                                            125, 216, 173, 187, 186, 22,  212, 37,  77, 105, 214,
                                            191, 240, 91,  88,  5,   88,  83,  132, 141, 121};
  Pkce pkce = pkce_from(random);
  EXPECT_EQ(pkce.verifier, "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
  EXPECT_EQ(pkce.challenge, "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Pkce, RandomValuesAre43UrlSafeCharacters) {
  // 32 bytes are 256 bits, which take 43 characters of six bits when no padding is written. A
  // SHA-256 digest is also 32 bytes, so the challenge has the same length.
  const std::regex url_safe("^[A-Za-z0-9_-]{43}$");
  // Many rounds are needed because a value may by chance lack the two characters in which the
  // URL-safe alphabet differs; roughly one in four does.
  for (int i = 0; i < 200; ++i) {
    auto random = platform::random::bytes(32);
    ASSERT_TRUE(random.has_value()) << random.error();
    ASSERT_EQ(random->size(), 32u);
    Pkce pkce = pkce_from(*random);
    EXPECT_TRUE(std::regex_match(pkce.verifier, url_safe)) << pkce.verifier;
    EXPECT_TRUE(std::regex_match(pkce.challenge, url_safe)) << pkce.challenge;
  }
}

TEST(SignInTexts, AuthorizationUrlAndFormsAreExact) {
  // The client id comes from the build settings, so the expected texts are joined around it and
  // hold for any id without reserved characters.
  const std::string client = tavrinco::build::ms_client_id;
  const std::string redirect = redirect_uri(50123);
  EXPECT_EQ(redirect, "http://127.0.0.1:50123/callback");
  // The redirect address is encoded as a whole, with its colons and slashes, because it travels as
  // a parameter value inside another URL.
  EXPECT_EQ(authorization_url(redirect, "CHALLENGE", "STATE"),
            "https://login.test/common/oauth2/v2.0/authorize?client_id=" + client +
                "&response_type=code&redirect_uri=http%3A%2F%2F127.0.0.1%3A50123%2Fcallback"
                "&response_mode=query&scope=https%3A%2F%2Fgraph.test%2FMail.Read%20offline_access"
                "&code_challenge=CHALLENGE&code_challenge_method=S256&prompt=select_account&state=STATE");
  // The code arrives decoded from query_param and must be encoded again. The redirect address has
  // to equal the one in the authorization URL, so both calls take the same variable.
  EXPECT_EQ(code_exchange_form("a b/c", redirect, "VERIFIER"),
            "client_id=" + client +
                "&grant_type=authorization_code&code=a%20b%2Fc"
                "&redirect_uri=http%3A%2F%2F127.0.0.1%3A50123%2Fcallback&code_verifier=VERIFIER");
  EXPECT_EQ(refresh_form("r/1"), "client_id=" + client +
                                     "&grant_type=refresh_token&refresh_token=r%2F1"
                                     "&scope=https%3A%2F%2Fgraph.test%2FMail.Read%20offline_access");
  // An empty refresh token, which secret_from_token stores when the server sent none, still yields
  // a well-formed form with an empty value.
  EXPECT_EQ(refresh_form(""), "client_id=" + client +
                                  "&grant_type=refresh_token&refresh_token="
                                  "&scope=https%3A%2F%2Fgraph.test%2FMail.Read%20offline_access");
}

TEST(SignInTexts, LoopbackReplyByteForByte) {
  // The reply has no Content-Length, so the end of the body is marked by closing the connection,
  // as its header announces. The accented letter is sent as UTF-8 bytes.
  EXPECT_EQ(loopback_reply(),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n"
            "<html><body>Pode voltar \xC3\xA0 Tavrinco.</body></html>");
}

TEST(Uuid, IsVersion4LowerCaseHyphenated) {
  // The 4 is the version digit. The first digit of the fourth group is 8, 9, a or b because the
  // variant fixes its top two bits to 10.
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  auto first = platform::random::uuid_v4(), second = platform::random::uuid_v4();
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(std::regex_match(*first, form)) << *first;
  EXPECT_NE(*first, *second);
}

TEST(TokenResponseReader, AcceptsWholeSecondsAndOptionalRefreshToken) {
  auto full = parse_token_response(R"({"token_type":"Bearer","access_token":"A","refresh_token":"R","expires_in":3599})");
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_EQ(full->access_token, "A");
  EXPECT_EQ(full->refresh_token, "R");
  EXPECT_EQ(full->expires_in, 3599);

  // A missing refresh token and a null one read the same. A negative lifetime is accepted as it
  // stands, since the reader checks the type and not the sense of the number.
  for (const char* body : {R"({"access_token":"A","expires_in":-5})", R"({"access_token":"A","refresh_token":null,"expires_in":-5})"}) {
    auto token = parse_token_response(body);
    ASSERT_TRUE(token.has_value()) << body;
    EXPECT_EQ(token->refresh_token, std::nullopt);
    EXPECT_EQ(token->expires_in, -5);
  }
  // This is the largest lifetime that fits in 64 signed bits; one more is among the refused bodies
  // of the next test.
  auto largest = parse_token_response(R"({"access_token":"A","expires_in":9223372036854775807})");
  ASSERT_TRUE(largest.has_value());
  EXPECT_EQ(largest->expires_in, INT64_MAX);
}

TEST(TokenResponseReader, RefusesMissingOrMistypedMembers) {
  // Numbers in quotes, fractions and values beyond 64 bits are refused, not converted or cut. A
  // refresh token may be absent, but if present and not null it must be a string.
  for (const char* body : {
           R"({"access_token":"A","expires_in":"3600"})",
           R"({"access_token":"A","expires_in":3600.5})",
           R"({"access_token":"A","expires_in":9223372036854775808})",
           R"({"access_token":"A"})",
           R"({"expires_in":3600})",
           R"({"access_token":7,"expires_in":3600})",
           R"({"access_token":"A","refresh_token":5,"expires_in":3600})",
           R"(["A",3600])",
           "not json",
       }) {
    auto token = parse_token_response(body);
    ASSERT_FALSE(token.has_value()) << body;
    // Only the start of the message is fixed, so the detail after it is free to differ from case
    // to case.
    EXPECT_TRUE(token.error().starts_with("error decoding response body")) << token.error();
  }
}

TEST(TokenFreshness, RefreshesFromSixtySecondsBeforeExpiry) {
  // The clock is passed in as a fixed value, so the limit can be tested to the second.
  const std::int64_t now = 1'700'000'000;
  auto with_expiry = [](std::int64_t at) { return email::secrets::Graph{"r", "a", at}; };
  // The limit is inclusive: with 60 seconds left the token is refreshed, with 61 it is kept.
  EXPECT_TRUE(refresh_due(with_expiry(now + 60), now));
  EXPECT_FALSE(refresh_due(with_expiry(now + 61), now));
  EXPECT_TRUE(refresh_due(with_expiry(now - 1), now));
  // At the two ends of the range, careless arithmetic would overflow: 60 cannot be subtracted from
  // INT64_MIN, nor added to INT64_MAX.
  EXPECT_TRUE(refresh_due(with_expiry(INT64_MIN), now));
  EXPECT_FALSE(refresh_due(with_expiry(INT64_MAX), now));
}

TEST(TokenSecret, ExpiryIsNowPlusLifetimeAndNoRefreshTokenIsEmpty) {
  // The function reads the clock itself, so the time is taken before and after the call and the
  // expiry must fall between the two. An exact comparison would fail whenever a second ticked
  // over.
  const std::int64_t before = now_seconds();
  EmailSecret secret = secret_from_token({"A", std::nullopt, 3600});
  const std::int64_t after = now_seconds();
  const auto& graph = std::get<email::secrets::Graph>(secret);
  EXPECT_EQ(graph.access_token, "A");
  EXPECT_EQ(graph.refresh_token, "");
  EXPECT_GE(graph.expires_at, before + 3600);
  EXPECT_LE(graph.expires_at, after + 3600);
  // A lifetime at the top of the range does not wrap round to the past.
  EXPECT_EQ(std::get<email::secrets::Graph>(secret_from_token({"A", "R", INT64_MAX})).expires_at, INT64_MAX);
}

TEST(TokenSecret, AccessOfRefusesImapSecrets) {
  EXPECT_EQ(access_of(email::secrets::Graph{"r", "tok", 1}), "tok");
  // The wrong kind of secret comes back as an error value, not as an exception from the variant.
  auto imap = access_of(email::secrets::Imap{"u", "p", "h"});
  ASSERT_FALSE(imap.has_value());
  EXPECT_EQ(imap.error(), "mailbox is not a Microsoft 365 account");
}

TEST(TokenSecret, EnsureFreshLeavesImapAndFreshGraphSecretsAlone) {
  // Neither sends a request: the identity host of this program does not exist.
  EmailSecret imap = email::secrets::Imap{"u", "p", "h"};
  EXPECT_EQ(ensure_fresh(imap), imap);
  // An hour of lifetime is well beyond the 60 seconds at which a refresh falls due, so the secret
  // must come back equal, tokens and expiry included.
  EmailSecret fresh = email::secrets::Graph{"r", "a", now_seconds() + 3600};
  EXPECT_EQ(ensure_fresh(fresh), fresh);
}

TEST(RetryWait, PlainUnsignedSecondsCappedAtThirtyElseTwo) {
  using std::chrono::seconds;
  struct Case {
    std::optional<std::string> header;
    seconds expected;
  };
  // One leading "+" and leading zeros are allowed, while blanks, other signs, fractions and dates
  // are not. The largest unsigned 64-bit number still parses and is cut to 30. The next one
  // overflows, so it counts as unreadable and gives 2, as a missing header does.
  const std::vector<Case> cases = {
      {"5", seconds(5)},
      {"0", seconds(0)},
      {"+7", seconds(7)},
      {"30", seconds(30)},
      {"120", seconds(30)},
      {"00012", seconds(12)},
      {"18446744073709551615", seconds(30)},
      {"18446744073709551616", seconds(2)},
      {"-1", seconds(2)},
      {"+", seconds(2)},
      {"++1", seconds(2)},
      {" 5", seconds(2)},
      {"5 ", seconds(2)},
      {"1.5", seconds(2)},
      {"Wed, 21 Oct 2026 07:28:00 GMT", seconds(2)},
      {"", seconds(2)},
      {"5\x01", seconds(2)},
      {std::nullopt, seconds(2)},
  };
  for (const Case& c : cases)
    EXPECT_EQ(retry_wait(c.header), c.expected) << c.header.value_or("<none>");
}

TEST(FolderChoiceRule, JunkAndTrashByWellKnownNameInAnyCase) {
  struct Case {
    GraphFolder folder;
    bool checked;
  };
  // The members are id, path, display name and well-known name. "JunkEmail" unticks a folder
  // called "Lixo", whose own name says nothing to the rule. "Archive/Spam" is unticked for its
  // last part, yet "Spam/Clients" stays ticked.
  const std::vector<Case> cases = {
      {{"1", "Inbox", "Inbox", "inbox"}, true},
      {{"2", "Lixo", "Lixo", "JunkEmail"}, false},
      {{"3", "Apagados", "Apagados", "DELETEDITEMS"}, false},
      {{"4", "Clients/2024", "2024", std::nullopt}, true},
      {{"5", "Archive/Spam", "Spam", std::nullopt}, false},  // the rule's own name list
      // The rule sees the display name, not the path.
      {{"6", "Spam/Clients", "Clients", std::nullopt}, true},
  };
  for (const Case& c : cases) {
    FolderChoice choice = folder_choice(c.folder);
    // The choice shows the path, not the display name, so folders of the same name under different
    // parents can be told apart.
    EXPECT_EQ(choice, (FolderChoice{c.folder.id, c.folder.path, c.checked})) << c.folder.path;
  }
}

TEST(SyncUrls, InitialDeltaWithAndWithoutStartDate) {
  // The folder id goes into the path unchanged, "=" included.
  EXPECT_EQ(initial_delta_url("AAMk=", std::nullopt),
            "https://graph.test/v1.0/me/mailFolders/AAMk=/messages/delta?$select=id,receivedDateTime");
  // A start date of blanks alone counts as none, so no filter is added.
  EXPECT_EQ(initial_delta_url("F", std::string("  ")),
            "https://graph.test/v1.0/me/mailFolders/F/messages/delta?$select=id,receivedDateTime");
  // The date is trimmed and widened to midnight UTC, and "ge" includes that instant. The filter
  // expression is percent-encoded, but the parameter names keep their "$".
  EXPECT_EQ(initial_delta_url("F", std::string(" 2024-03-01 ")),
            "https://graph.test/v1.0/me/mailFolders/F/messages/delta?$select=id,receivedDateTime"
            "&$filter=receivedDateTime%20ge%202024-03-01T00%3A00%3A00Z");
}

TEST(SyncUrls, BackfillPageOrderedNewestFirst) {
  // "lt" leaves out the given instant itself, and the last argument becomes the page size. The
  // blank before "desc" stays raw in this text, unlike those in the filter.
  EXPECT_EQ(backfill_url("F", "2023-01-02T08:00:00Z", std::nullopt, 40),
            "https://graph.test/v1.0/me/mailFolders/F/messages?$orderby=receivedDateTime desc&$top=40"
            "&$filter=receivedDateTime%20lt%202023-01-02T08%3A00%3A00Z");
  // With a start date, the window is closed on both sides: from 2022-12-01 inclusive up to the
  // given instant.
  EXPECT_EQ(backfill_url("F", "2023-01-02T08:00:00Z", std::string("2022-12-01"), 25),
            "https://graph.test/v1.0/me/mailFolders/F/messages?$orderby=receivedDateTime desc&$top=25"
            "&$filter=receivedDateTime%20lt%202023-01-02T08%3A00%3A00Z%20and%20receivedDateTime%20ge%20"
            "2022-12-01T00%3A00%3A00Z");
}

TEST(SyncFolders, RefusesAnImapSecretBeforeAnyRequest) {
  // The kind of secret is checked first, so the call ends with this error although a folder is
  // listed and the Graph host does not exist.
  auto result = testsupport::run_task(sync_folders(email::secrets::Imap{"u", "p", "h"}, std::nullopt, {"F"}, {}, 40));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "mailbox is not a Microsoft 365 account");
}

}  // namespace

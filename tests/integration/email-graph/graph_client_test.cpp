// The Graph client, the folder listing and the token functions against fake Microsoft
// endpoints over TLS on loopback.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <map>

#include "platform/settings.hpp"
#include "email/graph.hpp"
#include "util/percent.hpp"
#include "email/oauth.hpp"
#include "fake_microsoft.hpp"
#include "run_task.hpp"
#include "slowdown.hpp"
#include "tavrinco/build_settings.hpp"
#include "util/json.hpp"

namespace {

using namespace email::graph;
using email::EmailSecret;
using fakems::FakeMicrosoft;

// Part of the expected request line: `pages` compares whole targets, so a change in the page size,
// the selected fields or their order turns the listing tests into 404 failures.
const std::string kSelect = "?$top=100&$select=id,displayName,wellKnownName";

// Answers GETs by their exact target from a table; anything else is 404.
fakems::Handler pages(std::map<std::string, std::string> bodies) {
  // The handler owns the table, because it is called long after `pages` has returned. The lookup
  // includes the query string, and a request the test did not foresee shows up as "Microsoft Graph
  // returned 404 Not Found".
  return [bodies = std::move(bodies)](const httplib::Request& req, httplib::Response& res) {
    auto it = bodies.find(req.target);
    if (it == bodies.end()) {
      res.status = 404;
      return;
    }
    res.set_content(it->second, "application/json");
  };
}

std::string folders_target(const std::string& parent) {
  // An empty parent stands for the top level. Parent "A" gives
  // "/v1.0/me/mailFolders/A/childFolders" followed by kSelect; the identifier goes in unescaped,
  // so the tests keep to plain letters and digits.
  return parent.empty() ? "/v1.0/me/mailFolders" + kSelect : "/v1.0/me/mailFolders/" + parent + "/childFolders" + kSelect;
}

std::string folder_page(const std::vector<std::pair<std::string, std::string>>& folders, const std::string& next = "") {
  // Starting from an explicit array makes a page without folders read "value":[] and not null.
  util::Json page = {{"value", util::Json::array()}};
  for (const auto& [id, name] : folders) page["value"].push_back({{"id", id}, {"displayName", name}});
  // A page without the link member is the last one, so the client stops there.
  if (!next.empty()) page["@odata.nextLink"] = next;
  return page.dump();
}

class GraphClient : public ::testing::Test {
 protected:
  // One server instance serves all tests, so a handler stays in place until the next set_handler.
  // The request counts below rely on each set_handler starting with an empty request log.
  FakeMicrosoft& ms = FakeMicrosoft::instance();
  std::string origin = ms.origin();
};

TEST_F(GraphClient, SendsBearerTokenAndImmutableIdPreference) {
  ms.set_handler(pages({{"/v1.0/me/thing", R"({"ok":true})"}}));
  auto body = testsupport::run_task(graph_bytes("tok-1", graph_base() + "/me/thing"));
  ASSERT_TRUE(body.has_value()) << body.error();
  EXPECT_EQ(std::string(body->begin(), body->end()), R"({"ok":true})");
  auto seen = ms.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].authorization, "Bearer tok-1");
  EXPECT_EQ(seen[0].prefer, "IdType=\"ImmutableId\"");
  // IdType= is 7 characters, ImmutableId 11 and the two quotes 2, which makes 20: the quotes are
  // part of the header's value.
  EXPECT_EQ(seen[0].prefer.size(), 20u);
}

TEST_F(GraphClient, StatusOutsideSuccessFailsAtOnceWithItsReasonPhrase) {
  // None of these is tried again, not even 503, and the 302 is reported like an error instead of
  // being followed.
  const std::pair<int, const char*> cases[] = {
      {503, "503 Service Unavailable"}, {404, "404 Not Found"}, {401, "401 Unauthorized"}, {302, "302 Found"}};
  for (auto [status, text] : cases) {
    ms.set_handler([status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      // Gives the redirect somewhere to go: a client that followed it would make a second request
      // and break the count below.
      res.set_header("Location", "/elsewhere");
      res.set_content("{}", "application/json");
    });
    auto body = testsupport::run_task(graph_bytes("t", graph_base() + "/me"));
    ASSERT_FALSE(body.has_value());
    EXPECT_EQ(body.error(), std::string("Microsoft Graph returned ") + text);
    EXPECT_EQ(ms.requests().size(), 1u) << status;
  }
}

TEST_F(GraphClient, FourthTooManyRequestsInARowFails) {
  // Every answer is 429, so only the client's own count can end the exchange; a Retry-After of 0
  // keeps the test from waiting between tries.
  ms.set_handler([](const httplib::Request&, httplib::Response& res) {
    res.status = 429;
    res.set_header("Retry-After", "0");
  });
  auto body = testsupport::run_task(graph_bytes("t", graph_base() + "/me"));
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error(), "Microsoft Graph returned 429 Too Many Requests");
  // The first request and three retries; the fourth 429 is returned as the error.
  EXPECT_EQ(ms.requests().size(), 4u);
}

TEST_F(GraphClient, TooManyRequestsWaitsAsToldThenTriesAgain) {
  // `retry_after` is the header's value, or nullopt to send no such header; `least_seconds` is the
  // wait it must cause. A missing header and the unusable "-1" both lead to the default of 2
  // seconds.
  struct Case {
    std::optional<std::string> retry_after;
    double least_seconds;
  };
  // The wait and the two requests around it: at most 0.9 s more at full speed.
  const double margin = 0.9 * testsupport::kSlowdown;
  // With kSlowdown at 1, the case "1" must take from 1.0 s to just under 1.9 s, and the other two
  // from 2.0 s to just under 2.9 s, so the default wait cannot pass for the one that was asked
  // for.
  for (const Case& c : {Case{"1", 1.0}, Case{std::nullopt, 2.0}, Case{"-1", 2.0}}) {
    // The count is held through a shared pointer so that the lambda, whose captures are const, can
    // still raise it, and so that copies of the handler would count together. A new one is made
    // for each case.
    auto calls = std::make_shared<int>(0);
    ms.set_handler([calls, c](const httplib::Request&, httplib::Response& res) {
      if ((*calls)++ == 0) {
        res.status = 429;
        if (c.retry_after) res.set_header("Retry-After", *c.retry_after);
        return;
      }
      res.set_content("after", "text/plain");
    });
    auto start = std::chrono::steady_clock::now();
    auto body = testsupport::run_task(graph_bytes("t", graph_base() + "/me"));
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(body.has_value()) << body.error();
    EXPECT_EQ(std::string(body->begin(), body->end()), "after");
    EXPECT_EQ(ms.requests().size(), 2u);
    EXPECT_GE(took.count(), c.least_seconds) << c.retry_after.value_or("<none>");
    EXPECT_LT(took.count(), c.least_seconds + margin) << c.retry_after.value_or("<none>");
  }
}

TEST_F(GraphClient, CertificateOutsideTheTrustRootsIsRefused) {
  // The path has a good answer ready, so a failure cannot come from the reply.
  ms.set_handler(pages({{"/v1.0/me", "{}"}}));
  // Without this file the fake's certificate authority is no longer among the trusted roots; the
  // reread makes the client see the change.
  unsetenv("TAVRINCO_EXTRA_ROOTS_FILE");
  platform::reread_settings_for_tests();
  auto body = testsupport::run_task(graph_bytes("t", graph_base() + "/me"));
  // Put back before the first assertion: a failing ASSERT leaves the test at once, and the tests
  // after it would then be unable to reach the fake.
  setenv("TAVRINCO_EXTRA_ROOTS_FILE", ms.ca_file().c_str(), 1);
  platform::reread_settings_for_tests();
  ASSERT_FALSE(body.has_value());
  EXPECT_TRUE(body.error().starts_with("error sending request")) << body.error();
  // The refusal comes during the handshake, before a request line or the bearer token has been
  // sent.
  EXPECT_TRUE(ms.requests().empty());
}

TEST_F(GraphClient, TheTokenIsNeverSentOutsideGraph) {
  // The next link's host merely begins with the loopback address, so comparing the start of the
  // host name without looking at where it ends would let it through.
  ms.set_handler(pages({{folders_target(""), folder_page({{"A", "Inbox"}}, "https://127.0.0.1.evil.test/v1.0/page-2")}}));
  auto folders = testsupport::run_task(list_folders("t"));
  ASSERT_FALSE(folders.has_value());
  EXPECT_EQ(folders.error(), "Microsoft Graph link leads outside Microsoft Graph");
  EXPECT_EQ(ms.requests().size(), 1u);
  // Each entry breaks one part of the check: another host, plain http (substr(5) cuts "https" off
  // the origin), the real origin turned into the user part before "@evil.test", the origin without
  // the API path, and a path without an origin.
  for (const std::string& elsewhere : {std::string("https://evil.test/v1.0/me"), "http" + origin.substr(5) + "/v1.0/me",
                                       origin + "@evil.test/v1.0/me", origin, std::string("/v1.0/me")}) {
    auto body = testsupport::run_task(graph_bytes("t", elsewhere));
    ASSERT_FALSE(body.has_value()) << elsewhere;
    EXPECT_EQ(body.error(), "Microsoft Graph link leads outside Microsoft Graph");
  }
  // Still the single request of the listing above: the refused links added none.
  EXPECT_EQ(ms.requests().size(), 1u);
}

TEST_F(GraphClient, GraphGetRefusesABodyThatIsNotJson) {
  // The status is 200, so the request itself succeeds and the failure has to come from parsing the
  // body.
  ms.set_handler(pages({{"/v1.0/me", "<html>"}}));
  auto json = testsupport::run_task(graph_get("t", graph_base() + "/me"));
  ASSERT_FALSE(json.has_value());
  EXPECT_NE(json.error().find("parse error"), std::string::npos) << json.error();
}

TEST_F(GraphClient, ANumberBeyondTheDoubleRangeIsAnErrorOfThatReply) {
  // Both readers, the plain one and the one that marks repeated members, answer an error.
  ms.set_handler(pages({{"/v1.0/me", R"({"n":1e999})"}, {folders_target(""), R"({"value":[],"n":[-1e999]})"}}));
  // 1e999 is far above the largest double, about 1.8e308. The overflow has to come back as an
  // error value, not as infinity or an exception.
  auto json = testsupport::run_task(graph_get("t", graph_base() + "/me"));
  ASSERT_FALSE(json.has_value());
  EXPECT_NE(json.error().find("number overflow"), std::string::npos) << json.error();
  // Here the number sits in a member that no folder record uses, beside an empty `value`, and the
  // listing still fails.
  auto folders = testsupport::run_task(list_folders("t"));
  ASSERT_FALSE(folders.has_value());
  EXPECT_NE(folders.error().find("number overflow"), std::string::npos) << folders.error();
}

TEST_F(GraphClient, ProfileAddressPrefersMailEvenWhenItIsNull) {
  struct Case {
    std::string profile;
    std::optional<std::string> address;
  };
  // `mail` decides whenever it is present: null or a number gives no address, even with a
  // userPrincipalName beside it, which is used only when `mail` is missing. The first case also
  // shows that spaces and capitals are returned untouched.
  const std::vector<Case> cases = {
      {R"({"mail":" Ana@Firm.PT ","userPrincipalName":"upn@firm.pt"})", " Ana@Firm.PT "},
      {R"({"userPrincipalName":"upn@firm.pt"})", "upn@firm.pt"},
      {R"({"mail":null,"userPrincipalName":"upn@firm.pt"})", std::nullopt},
      {R"({"mail":5})", std::nullopt},
      {R"({})", std::nullopt},
      {R"([])", std::nullopt},
  };
  for (const Case& c : cases) {
    ms.set_handler(pages({{"/v1.0/me?$select=mail,userPrincipalName", c.profile}}));
    auto address = testsupport::run_task(profile_address("t"));
    if (c.address) {
      ASSERT_TRUE(address.has_value()) << address.error();
      EXPECT_EQ(*address, *c.address) << c.profile;
    } else {
      ASSERT_FALSE(address.has_value()) << c.profile;
      EXPECT_EQ(address.error(), "Microsoft profile has no mailbox address");
    }
  }
}

TEST_F(GraphClient, FoldersAreListedLevelByLevelWithinEachBranch) {
  ms.set_handler(pages({
      {folders_target(""), R"({"value":[{"id":"A","displayName":"Inbox","wellKnownName":"inbox"},)"
                           R"({"id":"B","displayName":"Lixo","wellKnownName":"JunkEmail"}]})"},
      {folders_target("A"), folder_page({{"A1", "Clients"}, {"A2", "Court"}})},
      {folders_target("B"), folder_page({{"B1", "Old"}})},
      {folders_target("A1"), folder_page({{"X", "2024"}})},
      {folders_target("A2"), folder_page({})},
      {folders_target("B1"), folder_page({})},
      {folders_target("X"), folder_page({})},
  }));
  // The tree is A with A1 and A2, X below A1, and B with B1. Each folder of it needs an entry in
  // the table, leaves included, because the client asks for the children of every folder and a 404
  // would fail the listing.
  auto folders = testsupport::run_task(list_folders("t"));
  ASSERT_TRUE(folders.has_value()) << folders.error();
  // A level is added whole before any of its folders is entered: A and B first, then A1 and A2,
  // then X from below A1, and B1 once A's branch is done. A path joins the parent's path and the
  // name with "/", and a folder without a wellKnownName has none.
  const std::vector<GraphFolder> expected = {
      {"A", "Inbox", "Inbox", "inbox"},      {"B", "Lixo", "Lixo", "JunkEmail"},
      {"A1", "Inbox/Clients", "Clients", {}}, {"A2", "Inbox/Court", "Court", {}},
      {"X", "Inbox/Clients/2024", "2024", {}}, {"B1", "Lixo/Old", "Old", {}},
  };
  EXPECT_EQ(*folders, expected);
  // One request per level, a leaf's empty level included, one branch after the other.
  EXPECT_EQ(ms.targets(), (std::vector<std::string>{folders_target(""), folders_target("A"), folders_target("A1"),
                                                    folders_target("X"), folders_target("A2"), folders_target("B"),
                                                    folders_target("B1")}));
}

TEST_F(GraphClient, FolderPagesAreFollowedAndRepeatedIdentifiersListedOnce) {
  // The links are absolute and lie under the API path of the origin, as the client demands of each
  // link before it sends the token.
  const std::string second = origin + "/v1.0/page-2";
  const std::string third = origin + "/v1.0/page-3";
  ms.set_handler(pages({
      {folders_target(""), folder_page({{"A", "Inbox"}}, second)},
      {"/v1.0/page-2", R"({"note":"no value here","@odata.nextLink":")" + third + R"("})"},
      {"/v1.0/page-3", folder_page({{"A", "Inbox again"}, {"B", ""}})},
      {folders_target("A"), folder_page({{"B", "Twice"}, {"C", "Sub/Folder"}})},
      {folders_target("B"), folder_page({{"D", "Child"}})},
      {folders_target("C"), folder_page({})},
      {folders_target("D"), folder_page({})},
  }));
  // Page 2 has no `value` but is followed to page 3 all the same. There A comes again and its new
  // name is ignored; B, first met on page 3, is dropped when it reappears below A, so it keeps its
  // place at the top level.
  auto folders = testsupport::run_task(list_folders("t"));
  ASSERT_TRUE(folders.has_value()) << folders.error();
  // Reduces each folder to "id=path", so one comparison covers the order, the dropped repeats and
  // the paths.
  std::vector<std::string> paths;
  for (const GraphFolder& f : *folders) paths.push_back(f.id + "=" + f.path);
  // B has the empty path, so its child's path is the bare name; C's "/" is not escaped.
  EXPECT_EQ(paths, (std::vector<std::string>{"A=Inbox", "B=", "C=Inbox/Sub/Folder", "D=Child"}));
}

TEST_F(GraphClient, WellKnownNameEmptyOrNullIsAbsent) {
  ms.set_handler(pages({
      {folders_target(""), R"({"value":[{"id":"A","displayName":"a","wellKnownName":""},)"
                           R"({"id":"B","displayName":"b","wellKnownName":null,"extra":1}]})"},
      {folders_target("A"), folder_page({})},
      {folders_target("B"), folder_page({})},
  }));
  // "A" has an empty name and "B" a null one; both must read as no value at all. The unknown
  // member `extra` on B must not disturb the reading.
  auto folders = testsupport::run_task(list_folders("t"));
  ASSERT_TRUE(folders.has_value()) << folders.error();
  // Fatal on purpose: the two lines below index into the vector.
  ASSERT_EQ(folders->size(), 2u);
  EXPECT_EQ((*folders)[0].well_known_name, std::nullopt);
  EXPECT_EQ((*folders)[1].well_known_name, std::nullopt);
}

TEST_F(GraphClient, AnUnreadableFolderElementFailsTheWholeListing) {
  // Each pair is a broken element and a piece of the error it must cause: a missing field, a wrong
  // type in a required and in an optional field, a repeated field, and an element that is not an
  // object.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"id":"B"})", "missing field `displayName`"},
      {R"({"id":7,"displayName":"b"})", "invalid type"},
      {R"({"id":"B","displayName":"b","wellKnownName":3})", "invalid type"},
      {R"({"id":"B","displayName":"b","id":"C"})", "duplicate field `id`"},
      {R"("B")", "invalid type"},
  };
  for (const auto& [element, error] : cases) {
    // The broken element is one level down, after the top level has been read well, so the test
    // also shows that no partial list is returned.
    ms.set_handler(pages({
        {folders_target(""), folder_page({{"A", "Inbox"}})},
        {folders_target("A"), R"({"value":[)" + element + "]}"},
    }));
    auto folders = testsupport::run_task(list_folders("t"));
    ASSERT_FALSE(folders.has_value()) << element;
    EXPECT_NE(folders.error().find(error), std::string::npos) << folders.error();
    // The text must also name the record type, which tells a bad element from a fault in the page
    // around it.
    EXPECT_NE(folders.error().find("GraphFolderJson"), std::string::npos) << folders.error();
  }
}

// Only an element's own members count as a folder record's: one repeated deeper inside it is
// no refusal, and one the page itself repeats is not told as the record's.
TEST_F(GraphClient, RepeatedMembersOutsideAnElementsOwnAreNotTheRecords) {
  ms.set_handler(pages({
      {folders_target(""), R"({"value":[{"id":"A","displayName":"a","x":{"k":1,"k":2}}]})"},
      {folders_target("A"), folder_page({})},
  }));
  auto folders = testsupport::run_task(list_folders("t"));
  ASSERT_TRUE(folders.has_value()) << folders.error();
  EXPECT_EQ(folders->size(), 1u);

  // The repeated `n` belongs to the page itself. It is still an error, but the exact comparison
  // below leaves no room for the record type's name in the text.
  ms.set_handler(pages({{folders_target(""), R"({"n":1,"value":[],"n":2})"}}));
  folders = testsupport::run_task(list_folders("t"));
  ASSERT_FALSE(folders.has_value());
  EXPECT_EQ(folders.error(), "duplicate field `n`");
}

TEST_F(GraphClient, AFailedChildLevelFailsTheWholeListing) {
  // The table has no entry for A's children, so that request gets the 404 which becomes the error
  // of the whole listing.
  ms.set_handler(pages({{folders_target(""), folder_page({{"A", "Inbox"}})}}));
  auto folders = testsupport::run_task(list_folders("t"));
  ASSERT_FALSE(folders.has_value());
  EXPECT_EQ(folders.error(), "Microsoft Graph returned 404 Not Found");
}

// A token endpoint that records nothing itself (the server's log does) and answers `body`.
fakems::Handler token_endpoint_answering(int status, std::string body) {
  return [status, body](const httplib::Request& req, httplib::Response& res) {
    // Any other method or path gets 404, so a token request sent to the wrong place fails instead
    // of receiving the prepared answer.
    if (req.method != "POST" || req.path != "/common/oauth2/v2.0/token") {
      res.status = 404;
      return;
    }
    res.status = status;
    res.set_content(body, "application/json");
  };
}

TEST_F(GraphClient, TokenRequestPostsTheFormAsIs) {
  // The reply carries `scope`, which is ignored, and no refresh token, which is allowed.
  ms.set_handler(token_endpoint_answering(200, R"({"access_token":"A","expires_in":60,"scope":"x"})"));
  auto token = token_request("a=1&b=%20");
  ASSERT_TRUE(token.has_value()) << token.error();
  EXPECT_EQ(token->access_token, "A");
  auto seen = ms.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/common/oauth2/v2.0/token");
  EXPECT_EQ(seen[0].content_type, "application/x-www-form-urlencoded");
  // The %20 arrives as it was given: encoding the form is the caller's task, and encoding it again
  // here would make it %2520.
  EXPECT_EQ(seen[0].body, "a=1&b=%20");
}

TEST_F(GraphClient, TokenRequestErrors) {
  // The server's own error code does not reach the caller; a refusal gives the same fixed text
  // whatever the body says.
  ms.set_handler(token_endpoint_answering(400, R"({"error":"invalid_grant"})"));
  auto refused = token_request("f");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Microsoft token request failed");

  // The status is 200, but 1.5 is no whole number of seconds, so the reply is refused as
  // unreadable rather than rounded.
  ms.set_handler(token_endpoint_answering(200, R"({"access_token":"A","expires_in":1.5})"));
  auto unreadable = token_request("f");
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_TRUE(unreadable.error().starts_with("error decoding response body")) << unreadable.error();
}

TEST_F(GraphClient, EnsureFreshRefreshesADueTokenAndKeepsTheRefreshTokenWhenNoneComes) {
  const std::string scope_encoded = util::percent::encode_component(scope());
  for (bool new_refresh_token : {true, false}) {
    ms.set_handler(token_endpoint_answering(
        200, new_refresh_token ? R"({"access_token":"A2","refresh_token":"R2","expires_in":3600})"
                               : R"({"access_token":"A2","expires_in":3600})"));
    // Read before the call so that the new expiry can be fenced in: no lower than this time plus
    // 3600, no higher than the time after the call plus 3600.
    const std::int64_t before = now_seconds();
    // The token has 60 seconds left and is refreshed all the same, so being due starts before the
    // actual expiry. The space in "R 1" is there to show the encoding, as R%201 in the body below.
    auto fresh = ensure_fresh(email::secrets::Graph{"R 1", "A1", before + 60});
    ASSERT_TRUE(fresh.has_value()) << fresh.error();
    const auto& graph = std::get<email::secrets::Graph>(*fresh);
    // Without a new refresh token in the reply the old one must survive, or the next refresh would
    // have nothing to send.
    EXPECT_EQ(graph.refresh_token, new_refresh_token ? "R2" : "R 1");
    EXPECT_EQ(graph.access_token, "A2");
    EXPECT_GE(graph.expires_at, before + 3600);
    EXPECT_LE(graph.expires_at, now_seconds() + 3600);
    auto seen = ms.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, std::string("client_id=") + tavrinco::build::ms_client_id +
                                "&grant_type=refresh_token&refresh_token=R%201&scope=" + scope_encoded);
  }
}

TEST_F(GraphClient, EnsureFreshFailureGivesTheTokenError) {
  ms.set_handler(token_endpoint_answering(401, "{}"));
  // An expiry of 0 is long past, so the refresh cannot be skipped and its failure must reach the
  // caller.
  auto fresh = ensure_fresh(email::secrets::Graph{"R", "A", 0});
  ASSERT_FALSE(fresh.has_value());
  EXPECT_EQ(fresh.error(), "Microsoft token request failed");
}

TEST_F(GraphClient, ListChoicesRefreshesFirstThenListsWithTheNewToken) {
  auto graph_pages = pages({
      {folders_target(""), R"({"value":[{"id":"A","displayName":"Inbox"},)"
                           R"({"id":"B","displayName":"Itens Eliminados","wellKnownName":"deletedItems"}]})"},
      {folders_target("A"), folder_page({})},
      {folders_target("B"), folder_page({})},
  });
  auto token = token_endpoint_answering(200, R"({"access_token":"NEW","expires_in":3600})");
  // One handler serves both sides, because the identity and Graph origins point at the same fake:
  // the POST is the token request, the GETs are the folder listing.
  ms.set_handler([&](const httplib::Request& req, httplib::Response& res) {
    if (req.method == "POST") token(req, res);
    else graph_pages(req, res);
  });
  // The expiry of 0 forces the refresh before the first folder request.
  auto choices = testsupport::run_task(list_choices(email::secrets::Graph{"R", "OLD", 0}));
  ASSERT_TRUE(choices.has_value()) << choices.error();
  EXPECT_EQ(std::get<email::secrets::Graph>(choices->secret).access_token, "NEW");
  // The last value is false for the folder whose wellKnownName is deletedItems. Its display name
  // is in Portuguese, so the choice cannot rest on an English folder name.
  EXPECT_EQ(choices->folders, (std::vector<FolderChoice>{{"A", "Inbox", true}, {"B", "Itens Eliminados", false}}));
  // The POST is left out because the bearer token belongs to the Graph requests only; "OLD" in any
  // GET would mean that the listing began with the token from before the refresh.
  for (const fakems::Request& r : ms.requests()) {
    if (r.method == "GET") {
      EXPECT_EQ(r.authorization, "Bearer NEW");
    }
  }

  // A secret of another kind is answered with an error value, before any attempt to read Graph
  // tokens out of it.
  auto imap = testsupport::run_task(list_choices(email::secrets::Imap{"u", "p", "h"}));
  ASSERT_FALSE(imap.has_value());
  EXPECT_EQ(imap.error(), "mailbox is not a Microsoft 365 account");
}

}  // namespace

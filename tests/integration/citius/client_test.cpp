// The portal client over real TLS against the fake portal: statuses, redirects, bodies,
// cookies and the log records.
#include <gtest/gtest.h>

#include "citius/html.hpp"
#include "portal_test.hpp"

namespace {

using citius::CitiusErrorCode;
using fakeportal::FakePortal;

// A failure status travels inside the page, so callers must read status themselves. The error side
// is left for exchanges that do not complete, such as the redirect limit and the refused
// certificate tested below.
TEST(CitiusClient, ServerErrorIsAResultNotAnError) {
  auto client = portaltest::fresh_client();
  auto page = client.get_text("/status500");
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(page->status, 500);
  EXPECT_EQ(page->final_url, FakePortal::instance().origin() + "/status500");
  EXPECT_NE(page->body.find("Erro inesperado"), std::string::npos);
}

TEST(CitiusClient, FollowsTenRedirectsAndFailsOnTheEleventh) {
  auto client = portaltest::fresh_client();
  // Each /chain/N redirects to N-1 until 0 answers with text, so /chain/10 costs exactly ten
  // redirects and final_url names the last hop, not the address asked for.
  auto ten = client.get_text("/chain/10");
  ASSERT_TRUE(ten) << ten.error().message;
  EXPECT_EQ(ten->status, 200);
  EXPECT_EQ(ten->final_url, FakePortal::instance().origin() + "/chain/0");
  EXPECT_EQ(ten->body, "end of chain");

  // One redirect more than the limit turns the whole call into an error; the caller gets no page
  // from the hops already made.
  auto eleven = client.get_text("/chain/11");
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error().code, CitiusErrorCode::Network);
  EXPECT_TRUE(eleven.error().message.starts_with("network error: Number of redirects hit maximum amount"))
      << eleven.error().message;
}

TEST(CitiusClient, NonUtf8BodyKeepsAsciiAndReplacesEachBadSequence) {
  auto client = portaltest::fresh_client();
  auto page = client.get_text("/latin1");
  ASSERT_TRUE(page) << page.error().message;
  // 0xE1, 0xE3, 0xE3 alone, and the truncated E2 82: four replacements.
  EXPECT_EQ(page->body, "Ol\uFFFD S\uFFFDo Jo\uFFFDo \uFFFD fim");
  // The readers' tree is the repaired text's, not the bytes'.
  ASSERT_NE(page->document, nullptr);
  EXPECT_EQ(citius::html::element_text(page->document->root()), page->body);

  auto bytes = client.get_bytes("/bytes");
  ASSERT_TRUE(bytes) << bytes.error().message;
  EXPECT_EQ(bytes->content, std::string("%PDF-1.4\n\x00\xFF\xFE binary", 18));
}

// A page nested past the HTML parser's bound would reach the page readers cut short: it is
// refused by name. Tables 100 deep (400 elements) still come through; 200 deep do not.
TEST(CitiusClient, PageNestedPastTheParsersBoundIsRefusedByName) {
  auto client = portaltest::fresh_client();
  auto within = client.get_text("/nested/100/h.aspx?ID=1");
  ASSERT_TRUE(within) << within.error().message;
  EXPECT_NE(within->body.find("after"), std::string::npos);
  ASSERT_NE(within->document, nullptr);
  EXPECT_NE(citius::html::element_text(within->document->root()).find("after"), std::string::npos);
  auto deep = client.get_text("/nested/200/h.aspx?ID=1");
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().code, CitiusErrorCode::UnexpectedResponse);
  EXPECT_EQ(deep.error().message,
            "h.aspx: page nested too deeply (" + FakePortal::instance().origin() + "/nested/200/h.aspx?ID=1)");
}

TEST(CitiusClient, PostsTheFormUrlEncodedInOrderWithTheUserAgent) {
  auto client = portaltest::fresh_client();
  // Spaces become + in names and values, ç becomes its two UTF-8 bytes %C3%A7, and a field with an
  // empty value is still sent. The fields keep the given order: b comes before a.
  auto echo = client.post_form("/echo", {{"b name", "x y"}, {"a", "ç&=+/"}, {"empty", ""}});
  ASSERT_TRUE(echo) << echo.error().message;
  EXPECT_EQ(echo->body, "application/x-www-form-urlencoded\nb+name=x+y&a=%C3%A7%26%3D%2B%2F&empty=");

  auto ua = client.get_text("/ua");
  ASSERT_TRUE(ua);
  EXPECT_EQ(ua->body, "Mozilla/5.0 (Macintosh; Intel Mac OS X 10.15; rv:155.0) Gecko/20100101 Firefox/155.0");
}

TEST(CitiusClient, AbsoluteUrlsAreRequestedAsTheyAre) {
  auto client = portaltest::fresh_client();
  // Other calls pass a path and get the portal origin put before it; an address that already has
  // an origin must not get a second one.
  auto page = client.get_text(FakePortal::instance().origin() + "/chain/0");
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(page->body, "end of chain");
}

TEST(CitiusClient, ServerWithoutATrustedCertificateIsRefused) {
  auto client = portaltest::fresh_client();
  // This server answers any GET with a page, so the failure can only come from its certificate.
  auto page = client.get_text(FakePortal::instance().untrusted_origin() + "/chain/0");
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().code, CitiusErrorCode::Network);
  EXPECT_TRUE(page.error().message.starts_with("network error: SSL peer certificate")) << page.error().message;
}

TEST(CitiusClient, AuthCookieCountsOnlyForTheRootPathAndResetClearsIt) {
  auto& portal = FakePortal::instance();
  auto client = portaltest::fresh_client();
  EXPECT_FALSE(client.has_auth_cookie());

  // Same cookie name and value as a normal login, with Path=/habilus instead of /, so the path
  // alone decides the result here.
  portal.set_login_post(fakeportal::LoginPost::HabilusCookie);
  ASSERT_TRUE(client.post_form("/habilus/myhabilus/login.aspx", {}));
  EXPECT_FALSE(client.has_auth_cookie()) << "a cookie for /habilus only must not count";

  portal.set_login_post(fakeportal::LoginPost::Accept);
  ASSERT_TRUE(client.post_form("/habilus/myhabilus/login.aspx", {}));
  EXPECT_TRUE(client.has_auth_cookie());

  // An expired cookie is removed by the store.
  ASSERT_TRUE(client.get_text("/expire-auth"));
  // A cookie is identified by name, domain and path, so the expiry for / leaves the /habilus one
  // from the first step alone, and that one still must not count.
  EXPECT_FALSE(client.has_auth_cookie());

  // Signs in again so that reset() has a cookie to remove; without it the checks after reset()
  // would pass on an empty store.
  ASSERT_TRUE(client.post_form("/habilus/myhabilus/login.aspx", {}));
  ASSERT_TRUE(client.has_auth_cookie());
  client.reset();
  EXPECT_FALSE(client.has_auth_cookie());
  EXPECT_FALSE(client.logged_in());
  EXPECT_TRUE(client.cookie_names().empty());
}

TEST(CitiusClient, CookiesAreSentBackOnLaterRequests) {
  auto& portal = FakePortal::instance();
  auto client = portaltest::fresh_client();
  ASSERT_TRUE(client.get_text("/cookies"));
  // Drops the /cookies request itself, so that requests[0] below is the one for /chain/0.
  portal.clear_requests();
  ASSERT_TRUE(client.get_text("/chain/0"));
  auto requests = portal.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].cookie.find("a_session=2"), std::string::npos);
  EXPECT_NE(requests[0].cookie.find("b_pref=1"), std::string::npos);
  EXPECT_EQ(requests[0].cookie.find("b_pref=3"), std::string::npos) << "the /habilus cookie is not for /chain";
}

TEST(CitiusClient, LoggerIsSilentByDefault) {
  portaltest::fresh_client();
  // spdlog::get gives a null pointer for a name that is not registered, hence the check before the
  // level is read.
  auto logger = spdlog::get("app_lib::citius::client");
  ASSERT_TRUE(logger);
  EXPECT_EQ(logger->level(), spdlog::level::off);
  EXPECT_TRUE(logger->sinks().empty());
}

TEST(CitiusClient, LogPageListsCookieNamesSortedOnceAcrossDomains) {
  auto& portal = FakePortal::instance();
  auto client = portaltest::fresh_client();
  ASSERT_TRUE(client.get_text("/cookies"));
  // The store now holds a_session and b_pref for two hosts, and b_pref under two paths on each;
  // the log must still list each name once.
  ASSERT_TRUE(client.get_text(portal.localhost_origin() + "/cookies"));  // the same names, another domain
  portal.set_login_post(fakeportal::LoginPost::Accept);
  ASSERT_TRUE(client.post_form(portal.localhost_origin() + "/habilus/myhabilus/login.aspx", {}));

  // The capture starts after the requests, so the three records counted below are those of the
  // log_page calls.
  portaltest::LogCapture log;
  const std::string login_like = "<title> A  page </title><input name=txtUserName><input name=txtUserPass>";
  client.log_page("probe", "HTTP 200 OK url=x", login_like);
  client.log_page("empty", "m", "");
  client.reset();
  client.log_page("after reset", "m", "<p>x</p>");

  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 3u);
  // The runs of blanks in the title shrink to one and its ends are trimmed. The authentication
  // cookie is listed first because its name starts with a digit, which sorts before letters.
  EXPECT_EQ(lines[0], "probe: HTTP 200 OK url=x bytes=" + std::to_string(login_like.size()) + " title=A page login_page=true cookies=[" + portal.auth_cookie() +
                          ", a_session, b_pref]");
  EXPECT_EQ(lines[1], "empty: m bytes=0 title=(none) login_page=false cookies=[" + portal.auth_cookie() +
                          ", a_session, b_pref]");
  EXPECT_EQ(lines[2], "after reset: m bytes=8 title=(none) login_page=false cookies=[(none)]");
}

TEST(CitiusClient, LogExcerptShowsVisibleTextOrEmpty) {
  portaltest::fresh_client();
  portaltest::LogCapture log;
  // Script and style contents are dropped, and the two paragraphs are joined by one space although
  // a newline and a script lie between them.
  citius::client::log_excerpt("Entrada.aspx", "<style>p{}</style><p>Sess\xC3\xA3o</p>\n<script>x()</script><p>expirou</p>");
  citius::client::log_excerpt("login page", "<script>only()</script>");
  citius::client::log_excerpt("long", "<p>" + std::string(1000, 'a') + "</p>");
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Entrada.aspx body: Sess\xC3\xA3o expirou");
  EXPECT_EQ(lines[1], "login page body: (empty)");
  // The excerpt stops after 400 of the 1000 letters, with no mark that it was cut.
  EXPECT_EQ(lines[2], "long body: " + std::string(400, 'a'));
}

}  // namespace

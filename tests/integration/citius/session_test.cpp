// Login and session reuse against the fake portal.
#include <gtest/gtest.h>

#include "citius/session.hpp"
#include "portal_test.hpp"

namespace {

using citius::CitiusErrorCode;
using fakeportal::Entrada;
using fakeportal::FakePortal;
using fakeportal::LoginPage;
using fakeportal::LoginPost;

// Drives a CitiusClient through login, session reuse and the entry-page check, and compares its
// results, error texts, log records and the requests that reached the fake portal. A test sets the
// portal's modes, calls the client and then reads the portal's request log through seen(). Log and
// modes live in the one portal of the process, so a test that logs in first clears the log before
// the step it measures. Entry-page modes are set after that login, because a successful login
// fetches the entry page too.
const citius::CitiusCredentials joana{" joana ", "páss w"};
// Spelled out instead of read from citius::session, so the comparisons with seen() fail if the
// client's own path changes.
constexpr char login_path[] = "/habilus/myhabilus/login.aspx";
constexpr char entrada_path[] = "/habilus/myhabilus/Entrada.aspx";

std::string login_url() { return FakePortal::instance().origin() + citius::session::login_path; }
std::string entrada_url() { return FakePortal::instance().origin() + entrada_path; }

// "GET /path" for each request the portal saw.
std::vector<std::string> seen() {
  // Keeps the order of arrival and leaves out the query, which is only in Request::target.
  std::vector<std::string> out;
  for (const auto& r : FakePortal::instance().requests()) out.push_back(r.method + " " + r.path);
  return out;
}

class Session : public ::testing::Test {
 protected:
  // Declared before client: members are built in this order, and the portal must have set its
  // environment variables before the client is created.
  FakePortal& portal = FakePortal::instance();
  citius::CitiusClient client = portaltest::fresh_client();

  // A failed ASSERT leaves only this helper, not the test that called it. The log is emptied last,
  // so seen() then starts with the first request after the login.
  void logged_in_session() {
    auto login = client.login(joana);
    ASSERT_TRUE(login) << login.error().message;
    ASSERT_TRUE(client.logged_in());
    portal.clear_requests();
  }
};

TEST_F(Session, LoginPostsTheNineFieldsToTheLoginUrl) {
  auto login = client.login(joana);
  ASSERT_TRUE(login) << login.error().message;
  EXPECT_TRUE(client.logged_in());
  EXPECT_TRUE(client.has_auth_cookie());
  auto requests = portal.requests();
  // Must hold before requests[1] is read: the POST is the second of exactly three requests, and
  // the third is the redirect that the client followed.
  ASSERT_EQ(seen(), (std::vector<std::string>{"GET " + std::string(login_path), "POST " + std::string(login_path),
                                              "GET " + std::string(entrada_path)}));
  // The form encoding turns a space into "+" and "á" into its two UTF-8 bytes, %C3%A1. The spaces
  // around the user name are sent, not trimmed. The hidden fields go back decoded from the page
  // and encoded again: the view state dDw+/abc=123&x becomes dDw%2B%2Fabc%3D123%26x.
  EXPECT_EQ(requests[1].body,
            "__EVENTTARGET=&__EVENTARGUMENT=&__VIEWSTATE=dDw%2B%2Fabc%3D123%26x&__VIEWSTATEGENERATOR=C2EE9ABB"
            "&__EVENTVALIDATION=ev%2BVal%2F9%3D%3D&txtUserName=+joana+&txtUserPass=p%C3%A1ss+w"
            "&ImBtnLogin.x=32&ImBtnLogin.y=29");
}

// The form is served by Login2.aspx here, yet the POST must not follow it there: the target is
// fixed, not derived from the URL that the page ended at.
TEST_F(Session, LoginPageServedAfterARedirectIsStillPostedToTheLoginPath) {
  portal.set_login_page(LoginPage::Redirected);
  auto login = client.login(joana);
  ASSERT_TRUE(login) << login.error().message;
  EXPECT_EQ(seen(), (std::vector<std::string>{"GET " + std::string(login_path), "GET /habilus/outra/Login2.aspx",
                                              "POST " + std::string(login_path), "GET " + std::string(entrada_path)}));
}

TEST_F(Session, LiveSessionCostsOneGetOfTheEntryPage) {
  logged_in_session();
  auto again = client.ensure_session_with(joana);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(seen(), std::vector<std::string>{"GET " + std::string(entrada_path)});
  EXPECT_TRUE(client.logged_in());
}

TEST_F(Session, MissingCookieGoesStraightToLogin) {
  logged_in_session();
  // Takes the cookie away while the client's own flag stays true, which the two asserts below
  // confirm. With only one of the two present, the client must not spend a request on the entry
  // page.
  ASSERT_TRUE(client.get_text("/expire-auth"));
  ASSERT_TRUE(client.logged_in());
  ASSERT_FALSE(client.has_auth_cookie());
  portal.clear_requests();
  ASSERT_TRUE(client.ensure_session_with(joana));
  auto requests = seen();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front(), "GET " + std::string(login_path));
}

TEST_F(Session, FalseFlagWithTheCookieGoesStraightToLogin) {
  portal.set_login_post(LoginPost::FormAgainWithCookie);
  auto failed = client.login(joana);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, CitiusErrorCode::InvalidCredentials);
  EXPECT_EQ(failed.error().message, citius::session::ended_after_login_message);
  ASSERT_TRUE(client.has_auth_cookie()) << "the failed attempt's cookie stays in the store";
  ASSERT_FALSE(client.logged_in());

  portal.set_login_post(LoginPost::Accept);
  portal.clear_requests();
  ASSERT_TRUE(client.ensure_session_with(joana));
  auto requests = seen();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front(), "GET " + std::string(login_path));
  EXPECT_TRUE(client.logged_in());
}

TEST_F(Session, NetworkFailureOfTheCheckResetsAndLogsIn) {
  logged_in_session();
  // Set after the login, which would otherwise use up the single loop on its own visit to the
  // entry page.
  portal.set_entrada(Entrada::LoopOnce);
  auto again = client.ensure_session_with(joana);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_TRUE(client.logged_in());
  auto requests = seen();
  // Guards requests[1] and the last three entries. The number of /loop requests is left open, as
  // it depends on how many redirects the client follows.
  ASSERT_GE(requests.size(), 4u);
  EXPECT_EQ(requests.front(), "GET " + std::string(entrada_path));
  EXPECT_EQ(requests[1], "GET /loop");
  // After the failed check: the login's GET and POST, and the entry page it redirects to.
  EXPECT_EQ(std::vector<std::string>(requests.end() - 3, requests.end()),
            (std::vector<std::string>{"GET " + std::string(login_path), "POST " + std::string(login_path),
                                      "GET " + std::string(entrada_path)}));
}

TEST_F(Session, EntradaCheckFailures) {
  struct Case {
    const char* name;
    Entrada mode;
    bool logged_in;
    CitiusErrorCode code;
    std::string message;
  };
  // The first case runs without a login, so the portal itself redirects to the form. The second
  // gets a 200 page that is not the form, so only the URL can give it away, and "LOGIN.aspx" must
  // match in spite of its capitals. An error status is a different code from a lost session.
  const std::vector<Case> cases{
      {"no session: redirected to the login form", Entrada::Normal, false, CitiusErrorCode::InvalidCredentials,
       "session is not authenticated (redirected to login)"},
      {"200 at a LOGIN.aspx URL", Entrada::LoginUrl, true, CitiusErrorCode::InvalidCredentials,
       "session is not authenticated (redirected to login)"},
      {"500 error page", Entrada::Status500, true, CitiusErrorCode::UnexpectedResponse,
       "Entrada.aspx check failed (HTTP 500 Internal Server Error, url " + entrada_url() + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both sides are reset, so neither a session nor a mode from the case before carries over.
    client.reset();
    portal.reset();
    if (c.logged_in) logged_in_session();
    portal.set_entrada(c.mode);
    auto check = client.verify_entrada();
    ASSERT_FALSE(check);
    EXPECT_EQ(check.error().code, c.code);
    EXPECT_EQ(check.error().message, c.message);
  }
  // The same client passes the check again after the failures, so none of them leaves lasting
  // damage.
  client.reset();
  portal.reset();
  logged_in_session();
  EXPECT_TRUE(client.verify_entrada());
}

TEST_F(Session, LoginFailures) {
  struct Case {
    const char* name;
    LoginPage page;
    LoginPost post;
    CitiusErrorCode code;
    std::string message;
    bool posted;
    // Whether a run may log in again after it: never once the portal refused a login.
    citius::CitiusFailure failure = citius::CitiusFailure::LoginRefused;
  };
  const std::string captcha = "CITIUS requires a CAPTCHA; automated login is not possible";
  const std::vector<Case> cases{
      {"CAPTCHA on the login page", LoginPage::Captcha, LoginPost::Accept, CitiusErrorCode::CaptchaRequired, captcha,
       false},
      {"CAPTCHA after the post", LoginPage::Form, LoginPost::Captcha, CitiusErrorCode::CaptchaRequired, captcha, true},
      {"login page not 2xx", LoginPage::Unavailable, LoginPost::Accept, CitiusErrorCode::UnexpectedResponse,
       "login page returned HTTP 503 Service Unavailable", false, citius::CitiusFailure::Other},
      {"login page without __VIEWSTATE", LoginPage::NoViewstate, LoginPost::Accept, CitiusErrorCode::UnexpectedResponse,
       "login page missing __VIEWSTATE", false, citius::CitiusFailure::Other},
      {"refused with the page's text", LoginPage::Form, LoginPost::Refused, CitiusErrorCode::InvalidCredentials,
       "Utilizador ou  palavra-passe inválidos.", true},
      {"refused without a text", LoginPage::Form, LoginPost::RefusedPlain, CitiusErrorCode::InvalidCredentials,
       "invalid username or password", true},
      {"form again although the cookie was set", LoginPage::Form, LoginPost::FormAgainWithCookie,
       CitiusErrorCode::InvalidCredentials, citius::session::ended_after_login_message, true,
       citius::CitiusFailure::SessionExpired},
      {"no cookie after the post", LoginPage::Form, LoginPost::NoCookie, CitiusErrorCode::InvalidCredentials,
       "login did not issue auth cookie (HTTP 200 OK, url " + login_url() + ")", true},
      {"cookie for /habilus only", LoginPage::Form, LoginPost::HabilusCookie, CitiusErrorCode::InvalidCredentials,
       "login did not issue auth cookie (HTTP 200 OK, url " + entrada_url() + ")", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    portal.reset();
    portal.set_login_page(c.page);
    portal.set_login_post(c.post);
    auto login = client.ensure_session_with(joana);
    ASSERT_FALSE(login);
    EXPECT_EQ(login.error().code, c.code);
    EXPECT_EQ(login.error().message, c.message);
    EXPECT_EQ(login.error().failure, c.failure);
    EXPECT_FALSE(client.logged_in());
    auto requests = seen();
    bool posted = std::find(requests.begin(), requests.end(), "POST " + std::string(login_path)) != requests.end();
    EXPECT_EQ(posted, c.posted);
  }
}

TEST_F(Session, LoginWritesItsRecords) {
  portaltest::LogCapture log;
  ASSERT_TRUE(client.login(joana));
  ASSERT_TRUE(client.verify_entrada());
  auto lines = log.lines();
  // login() writes the first five records and verify_entrada() the last three. The redirect to the
  // entry page gets no record of its own; it shows as the URL of the login response.
  ASSERT_EQ(lines.size(), 8u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "GET " + login_url());
  EXPECT_TRUE(lines[1].starts_with("login page: HTTP 200 OK url=" + login_url() + " content-type=text/html; charset=utf-8"))
      << lines[1];
  EXPECT_TRUE(lines[1].ends_with(" title=CITIUS - Autenticação login_page=true cookies=[(none)]")) << lines[1];
  // Lengths of the decoded values: dDw+/abc=123&x has 14 characters and ev+Val/9== has 10.
  EXPECT_EQ(lines[2], "login form: captcha=false viewstate_len=14 event_validation_len=10");
  EXPECT_EQ(lines[3], "POST " + login_url());
  EXPECT_TRUE(lines[4].starts_with("login response: HTTP 200 OK url=" + entrada_url())) << lines[4];
  EXPECT_TRUE(lines[4].ends_with("title=CITIUS - Entrada login_page=false cookies=[" + portal.auth_cookie() + "]"))
      << lines[4];
  EXPECT_EQ(lines[5], "GET " + entrada_url());
  EXPECT_TRUE(lines[6].starts_with("Entrada.aspx: HTTP 200 OK url=" + entrada_url())) << lines[6];
  EXPECT_EQ(lines[7], "Entrada.aspx check ok");
}

TEST_F(Session, RefusalLogsTheExcerpt) {
  portal.set_login_post(LoginPost::Refused);
  portaltest::LogCapture log;
  ASSERT_FALSE(client.login(joana));
  // The excerpt is the page's text with runs of white space reduced to one space, so "ou
  // palavra-passe" has one here and two in the error message.
  EXPECT_TRUE(log.has_line_starting("login response body: CITIUS - Autenticação Utilizador ou palavra-passe inválidos."));
}

}  // namespace

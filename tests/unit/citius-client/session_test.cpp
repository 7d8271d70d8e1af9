// The readers of the login page and the strict reading of the stored secrets.
#include <gtest/gtest.h>

#include "citius/secrets.hpp"
#include "citius/session.hpp"

namespace {

using citius::html::login_error_message;
using citius::html::parse_login_form;

// The base page holds the view state and both login fields but no sign of a captcha, so the extra
// markup alone decides the captcha result. The value is written with &amp; to show that entities
// are decoded.
std::string form_page(const std::string& extra) {
  return R"(<html><body><form><input type="hidden" name="__VIEWSTATE" value="vs&amp;1">)"
         R"(<input name="txtUserName"><input name="txtUserPass" type="password">)" +
         extra + "</form></body></html>";
}

TEST(ParseLoginForm, StateFields) {
  auto form = parse_login_form(form_page(R"(<input name="__EVENTVALIDATION" value="ev">)"));
  ASSERT_TRUE(form) << form.error().message;
  EXPECT_EQ(form->viewstate, "vs&1");
  // Only the view state is required; a missing generator field reads as an empty string and is no
  // error.
  EXPECT_EQ(form->viewstate_generator, "");
  EXPECT_EQ(form->event_validation, "ev");
  EXPECT_FALSE(form->captcha);

  // An empty value is a value; a missing one is not.
  auto empty = parse_login_form(R"(<input name="__VIEWSTATE" value="">)");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->viewstate, "");
  for (std::string page : {std::string(R"(<input name="__VIEWSTATE">)"), std::string("<p>nothing</p>"), std::string()}) {
    auto missing = parse_login_form(page);
    ASSERT_FALSE(missing) << page;
    EXPECT_EQ(missing.error().code, citius::CitiusErrorCode::UnexpectedResponse);
    EXPECT_EQ(missing.error().message, "login page missing __VIEWSTATE");
  }
}

TEST(ParseLoginForm, CaptchaSigns) {
  struct Case {
    const char* extra;
    bool captcha;
  };
  // Hidden inputs do not count as a captcha, whether the word is in their name or id. Capitals
  // matter in input names, where "CAPTCHA" is passed over, but not for TXTCAPTCHA or CAPTCHA.JPG,
  // which are found in this form. For an image the src and the id count and the alt text does not,
  // and a file name in running text is no sign either.
  const std::vector<Case> cases{
      {R"(<input type="hidden" name="hfCaptcha" value="1">)", false},
      {R"(<input type="hidden" id="captchaState">)", false},
      {R"(<input type="HIDDEN" name="hfCaptcha">)", true},  // the type is compared exactly
      {R"(<input name="hfCaptcha">)", true},                 // no type: not hidden
      {R"(<input type="text" id="code_captcha">)", true},
      {R"(<input type="text" name="CAPTCHA">)", false},      // neither "Captcha" nor "captcha"
      {R"(<img src="/img/Captcha.ashx">)", true},
      {R"(<img id="imgcaptcha" src="x.png">)", true},
      {R"(<img src="logo.png" alt="captcha">)", false},
      {R"(<span>TXTCAPTCHA</span>)", true},
      {R"(<a href="/c/CAPTCHA.JPG">x</a>)", true},
      {R"(<select name="CaptchaField"></select>)", true},
      {R"(<p>captcha.png</p>)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    auto form = parse_login_form(form_page(c.extra));
    ASSERT_TRUE(form);
    EXPECT_EQ(form->captcha, c.captcha);
  }
}

TEST(LoginErrorMessage, FirstNonEmptyTextInSelectorOrder) {
  struct Case {
    const char* page;
    std::optional<std::string> message;
  };
  // The message is trimmed at its ends only. The double blank, the line break and the ten blanks
  // of indentation inside the raw literal belong to the expected text, so reindenting that literal
  // breaks the case. An element that holds only blanks is skipped and the search goes on to the
  // next selector.
  const std::vector<Case> cases{
      {R"(<span id="lblError"> <b>Utilizador</b>  ou <i>senha</i>
          errados </span>)",
       "Utilizador  ou senha\n          errados"},
      {R"(<span id="lblError"> </span><div class="login-error">Conta bloqueada</div>)", "Conta bloqueada"},
      // span[id*="Error"] comes before div[class*="error"], whatever the document order.
      {R"(<div class="error">second</div><span id="xError">first</span>)", "first"},
      {R"(<p id="lblError">by id</p>)", "by id"},
      {R"(<ul class="validation-summary-errors"><li>A</li><li>B</li></ul>)", "AB"},
      {R"(<span id="lblerror"></span><p>nada</p>)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    EXPECT_EQ(login_error_message(c.page), c.message);
  }
}

TEST(StoredSecrets, CredentialsReadStrictly) {
  using citius::secrets::parse_credentials;
  // Unknown keys are ignored, and the "username" nested inside "extra" does not count as a
  // duplicate of the outer one. The blanks around the user name are kept.
  auto ok = parse_credentials(R"( {"password":"p","extra":{"username":1},"username":" u "} )");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->username, " u ");
  EXPECT_EQ(ok->password, "p");

  // The reading errors reach the front-end: none may quote the stored password.
  const std::vector<std::pair<std::string, std::string>> refused{
      {R"({"username":"u"})", "missing field `password`"},
      {R"({"username":"u","password":"s3cr3t","username":"v"})", "duplicate field `username`"},
      {R"({"username":"u","password":42424242})", "invalid type: integer, expected a string"},
      {R"({"username":"u","password":["s3cr3t"]})", "invalid type: sequence, expected a string"},
      {R"(["u","s3cr3t"])", "invalid type: sequence, expected struct CitiusCredentials"},
      {R"("s3cr3t")", "invalid type: string, expected struct CitiusCredentials"},
      {"42424242", "invalid type: integer, expected struct CitiusCredentials"},
      {R"({"username":"u","password":"s3cr3t"} x)", "parse error"},
      {R"({"username":"u","password":"s3cr3t)", "invalid string: missing closing quote"},
      {R"({"username":"u","password":"s3cr3t" x})", "syntax error while parsing object"},
      {"{\"username\":\"u\",\"password\":\"s3cr3t\x01\"}", "control character U+0001"},
      {"not json", "parse error"},
      {"", "parse error"},
      // Numbers beyond the double range: the reader's own text quotes them.
      {R"({"username":"u","password":4242e999})", "number overflow"},
      {R"({"username":"u","password":"s3cr3t","x":-4242e999})", "number overflow"},
  };
  // Each reason is looked for as a part of the message, so the surrounding wording may vary. The
  // two searches after it cover the secrets used in the table: "4242" is contained in both
  // 42424242 and 4242e999.
  for (const auto& [text, reason] : refused) {
    SCOPED_TRACE(text);
    auto parsed = parse_credentials(text);
    ASSERT_FALSE(parsed);
    EXPECT_NE(parsed.error().find(reason), std::string::npos) << parsed.error();
    EXPECT_EQ(parsed.error().find("s3cr3t"), std::string::npos) << parsed.error();
    EXPECT_EQ(parsed.error().find("4242"), std::string::npos) << parsed.error();
  }
  // The preferences hold no secret: their errors may show the value.
  auto preferences = citius::secrets::parse_preferences(R"({"fetchUnread":"yes"})");
  ASSERT_FALSE(preferences);
  EXPECT_NE(preferences.error().find("\"yes\""), std::string::npos) << preferences.error();
}

TEST(StoredSecrets, WrittenFormsAndPreferences) {
  using namespace citius::secrets;
  // The leading blank of the user name is written as it stands, and the quote inside it is
  // escaped.
  EXPECT_EQ(credentials_json({" a\"b ", "p"}), R"({"username":" a\"b ","password":"p"})");
  EXPECT_EQ(preferences_json({true}), R"({"fetchUnread":true})");
  EXPECT_EQ(preferences_json({false}), R"({"fetchUnread":false})");
  // A missing fetchUnread means false and unknown keys are ignored, but an explicit null or a
  // repeated key is an error and does not fall back to false.
  ASSERT_TRUE(parse_preferences("{}"));
  EXPECT_FALSE(parse_preferences("{}")->fetch_unread);
  EXPECT_TRUE(parse_preferences(R"({"fetchUnread":true,"x":null})")->fetch_unread);
  EXPECT_FALSE(parse_preferences(R"({"fetchUnread":null})"));
  EXPECT_FALSE(parse_preferences(R"({"fetchUnread":true,"fetchUnread":false})"));
  EXPECT_EQ(service_name("rozi.kelmora.tavrinco"), "rozi.kelmora.tavrinco.citius");
}

TEST(StoredSecrets, SaveRefusesBlankUserNameOrEmptyPasswordBeforeTheKeychain) {
  // Refused before any entry is opened: no keychain is needed here.
  for (const citius::CitiusCredentials& c : {citius::CitiusCredentials{"", "p"}, citius::CitiusCredentials{" \u2003\n", "p"},
                                            citius::CitiusCredentials{"u", ""}}) {
    auto saved = citius::secrets::save(c, "test.unit.never-written.citius");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().code, citius::CitiusErrorCode::UnexpectedResponse);
    EXPECT_EQ(saved.error().message, "username and password are required");
  }
}

}  // namespace

// Pure parts of the portal client: URL resolution, body decoding, form encoding, the log
// summary and the error texts.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "citius/client.hpp"
#include "util/percent.hpp"
#include "util/utf8.hpp"

namespace {

using citius::CitiusErrorCode;
namespace client = citius::client;

// The origin is read once, at first use: fix it before any test runs.
const bool origin_fixed = [] {
  // The last argument replaces a value already present in the environment, so the expected URLs do
  // not depend on the machine.
  setenv("TAVRINCO_PORTAL_ORIGIN", "https://portal.example", 1);
  return true;
}();

TEST(ResolveUrl, AbsoluteAndRelativeTexts) {
  ASSERT_TRUE(origin_fixed);
  struct Case {
    std::string path, url;
  };
  // Absolute texts come back unchanged, while relative ones resolve against the root of the portal
  // origin: "Processos.aspx?ID=5" lands directly under it, and "../../x" cannot climb above it.
  // Existing escapes such as %2f are neither decoded nor changed to capitals.
  const std::vector<Case> cases{
      {"https://other.example/a/b.aspx?x=1", "https://other.example/a/b.aspx?x=1"},
      {"http://other.example/", "http://other.example/"},
      {"/habilus/myhabilus/login.aspx?ReturnUrl=%2fhabilus%2f",
       "https://portal.example/habilus/myhabilus/login.aspx?ReturnUrl=%2fhabilus%2f"},
      {"Processos.aspx?ID=5", "https://portal.example/Processos.aspx?ID=5"},
      {"../../x", "https://portal.example/x"},
      // Capitals fail the prefix test; the relative reference is still the same absolute URL.
      {"HTTPS://other.example/Y", "https://other.example/Y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto url = client::resolve_url(c.path);
    ASSERT_TRUE(url) << url.error().message;
    EXPECT_EQ(*url, c.url);
  }
}

TEST(ResolveUrl, BadAbsoluteUrlNamesTheText) {
  // The first text has an IPv6 bracket that is never closed, the second has no host.
  for (std::string text : {"http://[::1", "https://"}) {
    SCOPED_TRACE(text);
    auto url = client::resolve_url(text);
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().code, CitiusErrorCode::UnexpectedResponse);
    EXPECT_TRUE(url.error().message.starts_with("invalid URL " + text + ": ")) << url.error().message;
    // The message must go on after the prefix with a reason, whose wording is left open here.
    EXPECT_GT(url.error().message.size(), ("invalid URL " + text + ": ").size());
  }
}

// Pages are read as UTF-8 with the shared repair rule.
TEST(DecodeUtf8Lossy, EachMaximalInvalidSubpartBecomesOneReplacement) {
  const std::string r = "\uFFFD";
  struct Case {
    std::string bytes, text;
  };
  // The number of replacements depends on how far a sequence could still have been valid. E2 82 is
  // a good start of a three-byte character, so it yields one. ED may not be followed by A0, so ED
  // A0 80 yields one for each byte. The literal "\xE2\x82" "b" is split because b would otherwise
  // be read as a further hex digit.
  const std::vector<Case> cases{
      {"plain ascii", "plain ascii"},
      {"S\xC3\xA3o \xF0\x9F\x98\x80", "S\xC3\xA3o \xF0\x9F\x98\x80"},  // valid 2- and 4-byte sequences
      {"S\xE3o", "S" + r + "o"},                                          // Latin-1 byte
      {"a\xE2\x82" "b", "a" + r + "b"},                                   // truncated 3-byte sequence: one
      {"a\xE2\x82", "a" + r},                                             // truncated at the end
      {"\xC0\xAF", r + r},                                                // overlong: two
      {"\xED\xA0\x80", r + r + r},                                        // surrogate: three
      {"\xF4\x90\x80\x80", r + r + r + r},                                // above U+10FFFF
      {"\x80\xBF", r + r},                                                // lone continuation bytes
      {"\xF0\x9F\x98", r},                                                // truncated 4-byte sequence
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    // PrintToString escapes the bytes, which keeps the trace readable for invalid UTF-8.
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    EXPECT_EQ(util::utf8::repair(c.bytes), c.text);
  }
}

// A blank turns into "+", so a real plus sign has to become %2B. Of the marks in "*-._~" only the
// tilde is encoded. Characters beyond ASCII are encoded byte by byte, as in "ç" to %C3%A7, and an
// empty value keeps its "=".
TEST(EncodeForm, NamesAndValuesPercentEncodedBlanksAsPlus) {
  EXPECT_EQ(util::percent::form_encode({}), "");
  EXPECT_EQ(util::percent::form_encode({{"a", ""}}), "a=");
  EXPECT_EQ(util::percent::form_encode({{"x y", "1 2"}, {"k", "a&b=c+d/e%f"}, {"safe", "*-._~"}, {"ç", "é"}}),
            "x+y=1+2&k=a%26b%3Dc%2Bd%2Fe%25f&safe=*-._%7E&%C3%A7=%C3%A9");
}

// The summary follows its own order, content-type, server, location, cf-ray, and not that of the
// response. The set-cookie header is left out, so the cookie value does not show up in it. A tab
// inside a value is accepted.
TEST(ResponseMeta, FourHeadersInOrderWhenVisibleAscii) {
  client::Response response;
  response.status = 302;
  response.final_url = "https://portal.example/a";
  response.headers = {{"cf-ray", "8a1b-LIS"},
                      {"location", "/habilus/x.aspx"},
                      {"set-cookie", "secret=1"},
                      {"server", "Microsoft-IIS/10.0\tx"},
                      {"content-type", "text/html; charset=utf-8"}};
  EXPECT_EQ(client::response_meta(response),
            "HTTP 302 Found url=https://portal.example/a content-type=text/html; charset=utf-8 "
            "server=Microsoft-IIS/10.0\tx location=/habilus/x.aspx cf-ray=8a1b-LIS");

  response.status = 200;
  // One value holds bytes beyond ASCII and the other a line break. Each such header is dropped
  // whole rather than escaped, which leaves only the status and the URL.
  response.headers = {{"server", "caf\xC3\xA9"}, {"location", "a\nb"}};
  EXPECT_EQ(client::response_meta(response), "HTTP 200 OK url=https://portal.example/a");
}

// The general text comes first, then the causes in the given order, all joined by ": ". Without
// causes no separator is left at the end.
TEST(MapNetwork, ErrorThenEachCause) {
  auto e = client::map_network({"Couldn't connect to server", {"Failed to connect to h port 443", "refused"}});
  EXPECT_EQ(e.code, CitiusErrorCode::Network);
  EXPECT_EQ(e.message, "network error: Couldn't connect to server: Failed to connect to h port 443: refused");
  EXPECT_EQ(client::map_network({"Timeout was reached", {}}).message, "network error: Timeout was reached");
}

TEST(CitiusError, DebugStringAndJsonTexts) {
  auto e = citius::CitiusError::create(CitiusErrorCode::Network, "bad \"quote\"\n\\");
  // The raw literal shows the escapes as they are printed: the quotes, the line break and the
  // backslash of the message each come out as two characters.
  EXPECT_EQ(citius::debug_string(e), R"(CitiusError { code: Network, message: "bad \"quote\"\n\\" })");
  const std::vector<std::pair<CitiusErrorCode, std::string>> codes{
      {CitiusErrorCode::NotConfigured, "not_configured"},
      {CitiusErrorCode::CaptchaRequired, "captcha_required"},
      {CitiusErrorCode::InvalidCredentials, "invalid_credentials"},
      {CitiusErrorCode::Network, "network"},
      {CitiusErrorCode::UnexpectedResponse, "unexpected_response"},
  };
  for (const auto& [code, text] : codes) EXPECT_EQ(citius::json_text(code), text);
}

}  // namespace

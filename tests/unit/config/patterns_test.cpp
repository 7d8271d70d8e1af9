/*
 * Pins down how URLs are parsed and how two kinds of pattern, one for page URLs and one for
 * labels, are compiled and matched. URL patterns are tested against the result of parse_url, so
 * the port and case rules of the parser decide what a pattern sees. Both kinds report bad syntax
 * when compiled, as a result without a value, and matching then gives a plain yes or no. Most
 * tests walk a table and print the failing row's text.
 */
#include "config/patterns.hpp"

#include <gtest/gtest.h>

#include "config/url.hpp"

namespace {

using config::LabelPattern;
using config::parse_url;
using config::UrlPattern;

// Scheme and host come out in lower case, an empty path becomes "/" for http and https, and a
// backslash is read as a slash. A port disappears only when it is the default of its own scheme:
// 443 goes from an https URL, while 80 stays there.
TEST(ParseUrl, SplitsAndNormalisesTheParts) {
  // Plain pointers and a 0 port keep the table short; the loop below turns them into optionals
  // before comparing.
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    int port;  // 0: none
    const char* path;
    const char* query;     // nullptr: absent
    const char* fragment;  // nullptr: absent
  };
  // An empty part differs from an absent one: "/?#" yields an empty query and an empty fragment,
  // not nullopt. The mailto row has no host, and its whole remainder is the path.
  const Case cases[] = {
      {"http://localhost:3001/", "http", "localhost", 3001, "/", nullptr, nullptr},
      {"HTTPS://App.Example.PT", "https", "app.example.pt", 0, "/", nullptr, nullptr},
      {"https://app.example.pt:443/a?b=1#c", "https", "app.example.pt", 0, "/a", "b=1", "c"},
      {"http://localhost:80/", "http", "localhost", 0, "/", nullptr, nullptr},
      {"https://h.test:80/", "https", "h.test", 80, "/", nullptr, nullptr},
      {"http://h.test/?#", "http", "h.test", 0, "/", "", ""},
      {"http://u:p@h.test:8080/x", "http", "h.test", 8080, "/x", nullptr, nullptr},
      {"http://h.test\\evil", "http", "h.test", 0, "/evil", nullptr, nullptr},
      {"http://[::1]:3001/", "http", "[::1]", 3001, "/", nullptr, nullptr},
      {"tavrinco-shell://localhost/index.html", "tavrinco-shell", "localhost", 0, "/index.html", nullptr, nullptr},
      {"mailto:someone@example.pt", "mailto", "", 0, "someone@example.pt", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const auto url = parse_url(c.text);
    // The message is evaluated only on failure, so error() is not called on a result that holds a
    // value.
    ASSERT_TRUE(url.has_value()) << c.text << ": " << url.error();
    EXPECT_EQ(url->scheme, c.scheme) << c.text;
    EXPECT_EQ(url->host, c.host) << c.text;
    EXPECT_EQ(url->port.value_or(0), c.port) << c.text;
    EXPECT_EQ(url->path, c.path) << c.text;
    // The null check must come first, since building a std::string from a null pointer is
    // undefined.
    EXPECT_EQ(url->query, c.query ? std::optional<std::string>(c.query) : std::nullopt) << c.text;
    EXPECT_EQ(url->fragment, c.fragment ? std::optional<std::string>(c.fragment) : std::nullopt) << c.text;
  }
  EXPECT_EQ(parse_url("http://u:p@h.test:8080/x")->username, "u");
  EXPECT_EQ(parse_url("http://u:p@h.test:8080/x")->password, "p");
  // The origin is written from the normalised parts, and 3001 stays because it is not the default
  // port for http.
  EXPECT_EQ(parse_url("HTTP://Localhost:3001")->origin(), "http://localhost:3001");
  // Writing the URL back drops the default port but keeps a query without "=" as it was.
  EXPECT_EQ(parse_url("https://app.example.pt:443/a?b#c")->text(), "https://app.example.pt/a?b#c");
}

TEST(ParseUrl, RefusesMalformedText) {
  // The rows cover a missing or badly formed scheme, blanks and line breaks, an empty host, ports
  // that are too large (65536) or not all digits, an unclosed IPv6 bracket, and forbidden or
  // percent-encoded characters in the host.
  for (const char* text : {"", "localhost", "://x", "1http://x/", "ht tp://x/", "http://x/ y", "http://x/\n",
                           "http://", "http:x", "http://:3001/", "http://x:65536/", "http://x:3a/",
                           "http://x:3001.evil/", "http://[::1/", "http://a<b/", "http://a%2e/"}) {
    EXPECT_FALSE(parse_url(text).has_value()) << text;
  }
}

// All components must match for the pattern to match. One that the pattern leaves out is either
// free, as path, query and fragment are after a bare origin, or fixed, as the port is.
TEST(UrlPattern, MatchesPagesComponentByComponent) {
  struct Case {
    const char* pattern;
    const char* url;
    bool matches;
  };
  const Case cases[] = {
      // An origin alone restricts neither path, query nor fragment.
      {"https://app.example.pt", "https://app.example.pt/", true},
      {"https://app.example.pt", "https://app.example.pt/a/b?c=d#e", true},
      {"https://app.example.pt/", "https://app.example.pt/a", true},
      {"https://app.example.pt/*", "https://app.example.pt/", true},
      {"https://app.example.pt/*", "https://app.example.pt/x/y?z#w", true},
      // No port written: only the scheme's default port.
      {"https://app.example.pt", "https://app.example.pt:443/", true},
      {"https://app.example.pt", "https://app.example.pt:8443/", false},
      {"https://APP.example.pt", "https://app.example.pt/", true},
      {"https://app.example.pt", "http://app.example.pt/", false},
      {"https://app.example.pt", "https://example.pt/", false},
      {"https://app.example.pt", "https://app.example.pt.evil.test/", false},
      {"http://localhost:3001", "http://localhost:3001/", true},
      {"http://localhost:3001/*", "http://localhost:3001/deep/page", true},
      {"http://localhost:3001", "http://localhost:3000/", false},
      {"http://localhost:3001", "http://localhost/", false},
      {"http://localhost:3001", "https://localhost:3001/", false},
      // A written path, query or fragment does restrict; wildcards in other components.
      {"https://app.example.pt/api/*", "https://app.example.pt/api/v1", true},
      {"https://app.example.pt/api/*", "https://app.example.pt/other", false},
      {"https://app.example.pt/a?x=*", "https://app.example.pt/a?x=1", true},
      {"https://app.example.pt/a?x=*", "https://app.example.pt/a?y=1", false},
      {"https://app.example.pt/a#top", "https://app.example.pt/a#bottom", false},
      {"https://*.example.pt", "https://sub.example.pt/", true},
      {"https://*.example.pt", "https://example.pt/", false},
      {"http://localhost:*", "http://localhost:1234/", true},
      {"https://a*b*c.test", "https://axxbyyc.test/", true},
      {"https://a*b*c.test", "https://axxcyyb.test/", false},
      {"https://admin@h.test", "https://admin@h.test/", true},
      {"https://admin@h.test", "https://h.test/", false},
      {"https://h.test/\\*", "https://h.test/*", true},
      {"https://h.test/\\*", "https://h.test/x", false},
  };
  for (const auto& c : cases) {
    // Compiling and parsing are asserted separately, so a row whose pattern or URL is invalid is
    // not mistaken for one that does not match.
    const auto pattern = UrlPattern::compile(c.pattern);
    ASSERT_TRUE(pattern.has_value()) << c.pattern << ": " << pattern.error();
    const auto url = parse_url(c.url);
    ASSERT_TRUE(url.has_value()) << c.url;
    EXPECT_EQ(pattern->matches(*url), c.matches) << c.pattern << " against " << c.url;
  }
}

TEST(UrlPattern, RefusesSyntaxOutsideTheSupportedSubset) {
  // Named parameters, groups, braces and the modifiers ? and + are refused when compiled, not
  // taken as literal text. So are a missing scheme or host, and a backslash with nothing after it
  // to escape.
  for (const char* text : {"", "app.example.pt", "/relative/*", "https://", "https:///path",
                           "https://h.test/:id", "https://h.test/(\\d+)", "https://h.test/{a}?",
                           "https://h.test/*?", "https://h.test/a+", "https://h.test/x\\"}) {
    EXPECT_FALSE(UrlPattern::compile(text).has_value()) << text;
  }
}

// The pattern has to cover the label from first to last character, so "main" matches neither
// "main2" nor "mai".
TEST(LabelPattern, MatchesWholeLabelsCaseSensitively) {
  struct Case {
    const char* pattern;
    const char* label;
    bool matches;
  };
  // A star may stand for nothing, a question mark needs exactly one character, and both ! and ^
  // negate a class. A "]" placed first in a class is a member of it. In the "a*b*c" rows, "abxbc"
  // fits with the second star taking "xb", while "abxbcx" leaves an x over.
  const Case cases[] = {
      {"main", "main", true},       {"main", "Main", false},       {"main", "main2", false},
      {"main", "mai", false},       {"main", "", false},           {"m*", "main", true},
      {"*", "", true},              {"*n", "main", true},          {"*n", "mainx", false},
      {"ma?n", "main", true},       {"ma?n", "man", false},        {"[mn]ain", "nain", true},
      {"[!m]ain", "main", false},   {"[^m]ain", "rain", true},     {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},      {"[]]", "]", true},            {"a*b*c", "abxbc", true},
      {"a*b*c", "abxbcx", false},   {"\\*", "*", true},            {"\\*", "a", false},
      {"*-*", "panel-1", true},     {"**", "anything", true},
  };
  for (const auto& c : cases) {
    const auto pattern = LabelPattern::compile(c.pattern);
    ASSERT_TRUE(pattern.has_value()) << c.pattern << ": " << pattern.error();
    EXPECT_EQ(pattern->matches(c.label), c.matches) << c.pattern << " against " << c.label;
  }
}

TEST(LabelPattern, RefusesUnclosedClassesAndTrailingEscapes) {
  // A range that runs backwards, like z-a, is refused together with the unclosed classes and the
  // final backslash.
  for (const char* text : {"[abc", "[", "[!", "main\\", "[z-a]"}) {
    EXPECT_FALSE(LabelPattern::compile(text).has_value()) << text;
  }
  // A NUL byte would cut the text that fnmatch reads: refused in a pattern, never matched in a label.
  EXPECT_FALSE(LabelPattern::compile(std::string_view("main\0*", 6)).has_value());
  // The explicit length 6 keeps the NUL and the x in the view; without it the view would end at
  // "main", which this pattern does match.
  EXPECT_FALSE(LabelPattern::compile("main*")->matches(std::string_view("main\0x", 6)));
}

}  // namespace

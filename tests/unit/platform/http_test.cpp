/*
 * Checks the parts of the HTTP layer that need no network: the wording of limits and errors, the
 * splitting of header lines and the handling of URLs. Each test passes fixed input to a plain
 * function or an Error value and compares the exact text. The limit texts are built from a Limits
 * value, so a changed default there also changes what is expected here.
 */
#include "platform/http.hpp"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
namespace http = platform::http;

namespace {

TEST(Http, LimitTextsNameTheLimitAndItsValue) {
  platform::limits::Limits values;
  EXPECT_EQ(http::limit_text(http::Limit::connect, values), "connection not established within 30 s (connect limit)");
  EXPECT_EQ(http::limit_text(http::Limit::stall, values), "less than 1 KiB transferred in 60 s (stall limit)");
  EXPECT_EQ(http::limit_text(http::Limit::request, values), "request not completed within 10 min (request limit)");
  EXPECT_EQ(http::limit_text(http::Limit::body, values, values.body_bytes),
            "response body larger than 64 MiB (body size limit)");
  // Half a second is no whole number of seconds, so the text drops to milliseconds.
  values.stall = 500ms;
  EXPECT_EQ(http::limit_text(http::Limit::stall, values), "less than 1 KiB transferred in 500 ms (stall limit)");
}

TEST(Http, ErrorMessageAndDetail) {
  // The fields are the text, an optional detail and the limit that was hit. message() joins text
  // and detail with a colon, and detail() falls back to the text when there is no detail.
  const http::Error plain{"Couldn't connect to server", std::nullopt, std::nullopt};
  const http::Error caused{"SSL peer certificate or SSH remote key was not OK", "certificate is not trusted", std::nullopt};
  const http::Error limit{"request not completed within 2 s (request limit)", std::nullopt, http::Limit::request};
  EXPECT_EQ(plain.message(), "Couldn't connect to server");
  EXPECT_EQ(plain.detail(), "Couldn't connect to server");
  EXPECT_EQ(caused.message(), "SSL peer certificate or SSH remote key was not OK: certificate is not trusted");
  EXPECT_EQ(caused.detail(), "certificate is not trusted");
  EXPECT_EQ(limit.detail(), limit.text);
}

TEST(Http, HeaderLines) {
  using Header = std::optional<std::pair<std::string, std::string>>;
  const std::pair<const char*, Header> cases[] = {
      {"Retry-After:  12 \r\n", std::pair{"retry-after", "12"}},
      {"Content-Type:text/html; charset=utf-8\r\n", std::pair{"content-type", "text/html; charset=utf-8"}},
      {"X-Empty:\r\n", std::pair{"x-empty", ""}},
      {"Location: http://h/a:b\n", std::pair{"location", "http://h/a:b"}},
      {"HTTP/1.1 200 OK\r\n", std::nullopt},
      {"\r\n", std::nullopt},
      {": no name\r\n", std::nullopt},
      {"no colon\r\n", std::nullopt},
  };
  for (const auto& [line, header] : cases) EXPECT_EQ(http::parse_header_line(line), header) << line;
}

TEST(Http, UrlsResolveAndNameTheirHost) {
  EXPECT_EQ(http::resolve_url("https://h.pt", "/a/b?c=1"), "https://h.pt/a/b?c=1");
  // A relative reference replaces the last path segment: "z" takes the place of "y".
  EXPECT_EQ(http::resolve_url("https://h.pt/x/y", "z"), "https://h.pt/x/z");
  EXPECT_FALSE(http::parse_url("not a url"));
  EXPECT_EQ(http::url_host("https://Portal.PT:8443/x"), "portal.pt");
  // The host of an IPv6 URL comes without its brackets and port.
  EXPECT_EQ(http::url_host("https://[::1]:8443/x"), "::1");
}

}  // namespace

/*
 * Checks that a status code becomes its number followed by the standard reason phrase, and that
 * codes without one, such as 299 and 509, keep their number before a fixed placeholder.
 */
#include "util/http_status.hpp"

#include <gtest/gtest.h>

namespace {

TEST(HttpStatusText, NumberAndReasonPhrase) {
  const std::pair<long, const char*> cases[] = {
      {200, "200 OK"},
      {302, "302 Found"},
      {404, "404 Not Found"},
      {407, "407 Proxy Authentication Required"},
      {422, "422 Unprocessable Entity"},
      {429, "429 Too Many Requests"},
      {451, "451 Unavailable For Legal Reasons"},
      {500, "500 Internal Server Error"},
      {503, "503 Service Unavailable"},
      {511, "511 Network Authentication Required"},
      {299, "299 <unknown status code>"},
      {509, "509 <unknown status code>"},
  };
  for (auto [status, text] : cases) EXPECT_EQ(util::http_status_text(status), text);
}

}  // namespace

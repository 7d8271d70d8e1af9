// The whole path of a portal page once its bytes are in (client::page_of: the UTF-8 repair, the
// parse and its depth check; then the grid reader), beside the parser alone on the same text
// with the same options, in interleaved rounds (pair.hpp); and the document wrapper alone
// (util::html::Document: its copy of the text, the parse, the tree freed) beside the parser
// alone, in one process, so both sides allocate with the same malloc. Also the path with a
// second parse for the depth check, as the client once had it, and the refusal of a page nested
// past the parser's bound beside the parser alone on that page.
#include <gumbo.h>

#include <string>

#include "citius/client.hpp"
#include "citius/notifications.hpp"
#include "grid_page.hpp"
#include "pair.hpp"
#include "util/html.hpp"
#include "util/utf8.hpp"

namespace {

constexpr char kUrl[] = "https://portal.invalid/citius/NotCitIndex.aspx";

// The parser as Document calls it, and nothing else: parse, then free the tree.
bench::Outcome fork_alone(const std::string& text, GumboOutputStatus expected) {
  GumboOptions options = kGumboDefaultOptions;
  options.max_tree_depth = util::html::max_tree_depth;
  options.max_errors = 0;
  GumboOutput* output = gumbo_parse_with_options(&options, text.data(), text.size());
  const bool ok = output != nullptr && output->root != nullptr && output->status == expected;
  gumbo_destroy_output(output);
  if (!ok) return std::unexpected(std::string("the parser gave another status"));
  return {};
}

// A response as the HTTP client hands it over, made before each timed call.
struct Fetched {
  const std::string& page;
  citius::client::Response response;
  bench::Outcome refill() {
    response = citius::client::Response{200, kUrl, {}, page};
    return {};
  }
};

bench::Outcome rows_as_expected(std::size_t rows, std::size_t expected) {
  if (rows != expected || rows == 0)
    return std::unexpected("read " + std::to_string(rows) + " rows, not " + std::to_string(expected));
  return {};
}

}  // namespace

int main() {
  const std::string page = bench::grid_page(400 * 1024);
  const std::size_t expected_rows = citius::notifications::parse_notifications_grid(page).size();
  std::string deep;
  for (int i = 0; i < 50'000; ++i) deep += "<div><span class=\"x\">";
  deep += page;

  Fetched grid{page, {}};
  Fetched old_grid{page, {}};
  Fetched nested{deep, {}};
  const std::string title =
      "grid page, " + std::to_string(page.size()) + " bytes, " + std::to_string(expected_rows) + " rows";
  std::vector<bench::Pair> pairs;
  pairs.push_back({title + ": the document wrapper beside the parser alone",
                   {"the fork alone (same options)", [&] { return fork_alone(page, GUMBO_STATUS_OK); }},
                   {"util::html::Document",
                    [&]() -> bench::Outcome {
                      const util::html::Document doc(page);
                      if (doc.too_deep()) return std::unexpected(std::string("the wrapper found the page too deep"));
                      return {};
                    }}});
  pairs.push_back({title + ": the whole path beside the parser alone",
                   {"the fork alone (same options)", [&] { return fork_alone(page, GUMBO_STATUS_OK); }},
                   {"page_of, then the grid reader on its tree",
                    [&]() -> bench::Outcome {
                      auto text = citius::client::page_of(std::move(grid.response));
                      if (!text) return std::unexpected(text.error().message);
                      return rows_as_expected(citius::notifications::parse_notifications_grid(*text->document).size(),
                                              expected_rows);
                    },
                    [&] { return grid.refill(); }}});
  pairs.push_back({title + ": the path with a parse of its own for the depth check",
                   {"the fork alone (same options)", [&] { return fork_alone(page, GUMBO_STATUS_OK); }},
                   {"repair, nests_too_deeply, the grid reader on the text",
                    [&]() -> bench::Outcome {
                      std::string body = util::utf8::repair(old_grid.response.body);
                      if (util::html::nests_too_deeply(body)) return std::unexpected(std::string("refused"));
                      return rows_as_expected(citius::notifications::parse_notifications_grid(body).size(),
                                              expected_rows);
                    },
                    [&] { return old_grid.refill(); }}});
  pairs.push_back({"the grid page behind 100,000 nested elements: the refusal beside the parser alone",
                   {"the fork alone (same options)", [&] { return fork_alone(deep, GUMBO_STATUS_TREE_TOO_DEEP); }},
                   {"page_of (refuses the page)",
                    [&]() -> bench::Outcome {
                      auto text = citius::client::page_of(std::move(nested.response));
                      if (text) return std::unexpected(std::string("the page was not refused"));
                      if (text.error().message.find(": page nested too deeply (") == std::string::npos)
                        return std::unexpected("refused with another text: " + text.error().message);
                      return {};
                    },
                    [&] { return nested.refill(); }}});
  return bench::run_pairs(pairs);
}

// Any page text, however malformed, must leave the parsers standing with sane results.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "citius/detail.hpp"
#include "citius/html.hpp"
#include "citius/notifications.hpp"
#include "citius/selector.hpp"
#include "../citius-html/citius_fixture.hpp"

namespace {

using std::string;
using Clock = std::chrono::steady_clock;

// Counts the bytes that are not UTF-8 continuation bytes (0x80 to 0xBF): the three bytes E2 82 AC
// give 1. A stray byte such as FF counts as one too, so the count is defined for malformed text.
std::size_t code_points(const string& text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// Pieces that steer the HTML parser and the selector parser into their odd corners.
const std::vector<string> kTokens = {
    "<",        ">",        "</",      "/>",         "<span",        "</span>",     "<td>",    "</td>",
    "<tr>",     "<table>",  "</table>", "<template>", "</template>",  "<script>",    "</script", "<style>",
    "<!--",     "-->",      "<![CDATA[", "]]>",       "<svg><title>", "<math>",      "<b>",     "<i>",
    "<p>",      "<form>",   "<input name=\"__VIEWSTATE\" value=\"v\">", " id=\"",   " id='",   "\"",
    "'",        "=",        "_IdDoc",  "_DescricaoUnidadeOrganica", "lblError",   "lblTribunal", "lblVal", "lblDA",
    "ctl00_",   "&amp;",    "&#",      "&#x",        ";",            "&nbsp;",      "\xc2\xa0", "\xe2\x82\xac",
    "\xff",     "\xc3",     "\xed\xa0\x80", string(1, '\0'), "\t",   "\n",          " ",       "1.234,56",
    "05/03/2021", "txtUserName", "Erro.aspx", "\\",      "#",           ".",           "[",       "]",
    ",",        "*",        "^=",      "$=",         "*=",           ":",           "+",       "~",
};

// Joins 0 to max_pieces pieces; about one in four is a single random byte, the others come from
// kTokens. Plain random bytes alone would seldom form a tag or an id.
string random_text(std::mt19937& rng, std::size_t max_pieces) {
  std::uniform_int_distribution<std::size_t> count(0, max_pieces), pick(0, kTokens.size() - 1);
  std::uniform_int_distribution<int> byte(0, 255), coin(0, 3);
  string out;
  for (std::size_t i = count(rng); i > 0; --i) {
    if (coin(rng) == 0) {
      out += static_cast<char>(byte(rng));
    } else {
      out += kTokens[pick(rng)];
    }
  }
  return out;
}

string mutate(std::mt19937& rng, string page) {
  std::uniform_int_distribution<int> edits(1, 40), kind(0, 3), byte(0, 255);
  for (int n = edits(rng); n > 0 && !page.empty(); --n) {
    // Built anew on each round because every edit can change the size. The loop's empty() test
    // keeps size() - 1 from wrapping round.
    std::uniform_int_distribution<std::size_t> at(0, page.size() - 1);
    const std::size_t pos = at(rng);
    switch (kind(rng)) {
      // Removes 1 to 64 bytes, cut short at the end of the page: at position 70 it is 1 + 70 % 64
      // = 7 bytes.
      case 0: page.erase(pos, std::min<std::size_t>(page.size() - pos, 1 + pos % 64)); break;
      case 1: page.insert(pos, random_text(rng, 4)); break;
      case 2: page[pos] = static_cast<char>(byte(rng)); break;
      // Cuts the page off at pos; position 0 leaves it empty, which ends the loop.
      default: page.resize(pos); break;
    }
  }
  return page;
}

// Runs one text through all the readers. Where a result is ignored, the point is only that the
// call returns; the other checks are rules that hold for any input.
void exercise(const string& page) {
  SCOPED_TRACE(testing::Message() << "page of " << page.size() << " bytes");
  for (const auto& row : citius::notifications::parse_notifications_grid(page)) {
    EXPECT_FALSE(row.referencia.empty());
  }
  auto header = citius::detail::parse_case_header(page);
  if (!header) {
    EXPECT_FALSE(header.error().empty());
  } else if (header->filed_at) {
    EXPECT_EQ(header->filed_at->size(), 24u);
  }
  (void)citius::html::parse_aspnet_fields(page);
  (void)citius::html::page_title(page);
  // The limit of the excerpt is in characters, not bytes, so size() could rightly exceed 400.
  EXPECT_LE(code_points(citius::html::text_excerpt(page, 400)), 400u);
  EXPECT_LE(citius::html::strip_tag_block(page, "script").size(), page.size());
  (void)citius::html::looks_like_erro_page(page, page);
  (void)citius::html::looks_like_entrada_page(page, page);
  (void)citius::html::pt_date_to_iso(page);
  (void)citius::detail::clean_action_value(page);
  const string normal = citius::html::normalize_whitespace(page);
  // Normalising a second time must change nothing.
  EXPECT_EQ(citius::html::normalize_whitespace(normal), normal);
}

TEST(GarbageInput, RandomAndMutatedPagesNeverBreakTheParsers) {
  // A constant seed makes the generator give the same numbers on each run, so a failure can be
  // repeated.
  std::mt19937 rng(20240305);
  const std::vector<string> seeds = {citius_fixture("notifications_grid.html"), citius_fixture("detail_dp.html"),
                                     citius_fixture("page_login.html")};
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  int runs = 0;
  for (; runs < 600 && Clock::now() < deadline; ++runs) {
    // Even runs take random text, odd runs a damaged fixture. As there are three seeds, the odd
    // numbers still reach them all: runs 1, 3 and 5 take seeds 1, 0 and 2.
    exercise(runs % 2 == 0 ? random_text(rng, 400) : mutate(rng, seeds[runs % seeds.size()]));
    if (HasFailure()) break;
  }
  // Reaching the deadline is no failure in itself, but a loop that stops too early would prove
  // little.
  EXPECT_GE(runs, 50) << "too few runs within the time limit";
}

TEST(GarbageInput, RandomSelectorsParseOrReportSo) {
  std::mt19937 rng(7);
  const citius::html::Document doc(citius_fixture("notifications_grid.html"));
  for (int i = 0; i < 3000; ++i) {
    const string text = random_text(rng, 8);
    auto parsed = citius::selector::Selector::parse(text);
    if (!parsed) {
      EXPECT_FALSE(parsed.error().empty());
      continue;
    }
    const auto all = parsed->select_all(doc.document());
    // Both searches must agree on document order: the first match is the front of the full list,
    // or null when that list is empty.
    EXPECT_EQ(parsed->select_first(doc.document()), all.empty() ? nullptr : all.front()) << text;
  }
}

// Deeply nested markup: the parser stops at its depth bound, quickly; the portal's client
// refuses such a page before any reader sees it (citius-client), and a reader given one
// directly reads no further than the partial tree and stays within it.
TEST(GarbageInput, DeeplyNestedMarkup) {
  for (std::size_t depth : {3000u, 100'000u}) {  // elements, each pair a div and a span
    SCOPED_TRACE(depth);
    string page;
    for (std::size_t i = 0; i < depth / 2; ++i) page += "<div><span id=\"x_IdDoc\">";
    page += "1";
    const citius::html::Document doc(page);
    EXPECT_TRUE(doc.too_deep());
    // Spans are every second element of the chain, so a tree cut at the bound holds at most half
    // that many.
    EXPECT_LE(citius::html::select_all(doc, "span").size(), util::html::max_tree_depth / 2);
    // The only text, the "1", sits below the deepest element and is lost with the cut.
    EXPECT_EQ(citius::html::text_excerpt(page, 10), "");
    EXPECT_LE(citius::notifications::parse_notifications_grid(page).size(), util::html::max_tree_depth / 2);
  }
}

}  // namespace

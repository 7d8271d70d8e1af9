// The one HTML document wrapper: the browsers' cap on open elements keeps deep pages linear,
// and pages below the cap reach the parser exactly as written.
#include <gtest/gtest.h>
#include <gumbo.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "slowdown.hpp"
#include "util/html.hpp"

namespace {

// The processor time of this thread: a parse's own cost, whatever else the machine runs.
std::chrono::nanoseconds thread_time() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// The depth of the deepest element of the tree, and the number of elements.
std::pair<std::size_t, std::size_t> shape(const GumboNode& top) {
  std::size_t deepest = 0, elements = 0;
  std::vector<std::pair<const GumboNode*, std::size_t>> open{{&top, 0}};
  while (!open.empty()) {
    auto [node, depth] = open.back();
    open.pop_back();
    const bool element = node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE;
    if (!element && node->type != GUMBO_NODE_DOCUMENT) continue;
    if (element) ++elements;
    deepest = std::max(deepest, depth);
    const GumboVector& children =
        node->type == GUMBO_NODE_DOCUMENT ? node->v.document.children : node->v.element.children;
    for (unsigned i = 0; i < children.length; ++i) open.push_back({static_cast<const GumboNode*>(children.data[i]), depth + 1});
  }
  return {deepest, elements};
}

TEST(HtmlDocument, DeepPagesStayWithinTheCapAndParseInLinearTime) {
  const std::size_t n = 100'000;
  const struct {
    const char* name;
    std::string page;
    std::size_t elements;  // elements the page opens, 0: not checked
  } cases[] = {
      {"divs", repeat("<div>", n), n},
      {"spans", repeat("<span class=x>", n), n},
      {"formatting", repeat("<b>", n), n},
      {"unclosed tree spans", repeat("<span class=\"process\" id=\"P\">1/21 - A", 40'000), 40'000},
      {"formatting around a block", repeat("<b><div></b>", n / 2), 0},
      {"inline around a block", repeat("<span><div></span>", n / 2), 0},
      {"reopened formatting", repeat("<div>" + repeat("<b id=k>", 600) + "</div>x", 100), 0},
      {"tables", repeat("<table><tr><td>", n / 3), 0},
      {"lists", repeat("<ul><li>", n / 2), 0},
      {"cells and rows outside a table", repeat("<ul><tr><object><td>", n / 4), 0},
      {"formatting in and out of math", repeat("<em><math><math><em>", n / 4), 0},
      {"forms closed and opened", repeat("</form><div><form>", n / 2), 0},
      // Stretches the parser reads as markup where a lesser model would see text or closed
      // elements.
      {"after a comment ended by --!>", "<!-- x --!>" + repeat("<div>", n), n},
      {"in noscript", "<noscript>" + repeat("<div>", n), n + 1},
      {"end tags in a select", repeat("<div><select></div></select>", n / 2), 0},
      {"raw text left out in a select", "<select><x-y><iframe><plaintext><keygen>" + repeat("<div>", n), 0},
      {"style left out in a select", repeat("<div><select><style></select>", n / 2), 0},
      {"style in a template in a select", "<select><template>" + repeat("<div><style></div></style>", n / 4), 0},
      {"a script's end tag inside its escaped part", repeat("<div><script><!--<script></script></div></script>", n / 4),
       0},
      {"foreignObject in math", "<math><foreignObject><iframe></object>" + repeat("<div>", n), 0},
      {"annotation-xml without HTML", "<math><annotation-xml><iframe>" + repeat("<div>", n), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = thread_time();
    const util::html::Document doc(c.page);
    const auto took = thread_time() - start;
    const auto [deepest, elements] = shape(doc.document());
    EXPECT_LT(took, std::chrono::seconds(1) * testsupport::kSlowdown);
    EXPECT_LE(deepest, 2 * util::html::max_open_elements);
    EXPECT_GE(deepest, util::html::max_open_elements / 2);
    if (c.elements != 0) EXPECT_EQ(elements, c.elements + 3);  // with html, head and body
  }
}

// Random tag soups: start, end and self-closing tags of formatting, table, foreign, unknown
// and ordinary elements with text between, the shapes where a model of the tree builder is
// most easily wrong. Whatever the model misses, the depth stays bounded and the time linear.
TEST(HtmlDocument, TagSoupsStayBoundedWhateverTheModelMisses) {
  const std::vector<std::string> kinds = {
      "a", "b", "i", "u", "s", "em", "strong", "font", "nobr", "code", "small", "tt",
      "div", "span", "p", "ul", "li", "dl", "dd", "h1", "pre", "center", "button", "form",
      "table", "caption", "colgroup", "col", "tbody", "tr", "td", "th",
      "svg", "path", "math", "mi", "foreignObject", "object", "marquee", "template",
      "select", "option", "x-y", "foo"};
  // The shapes seen escaping a model, repeated.
  const std::vector<std::string> shapes = {
      repeat("<path/><tbody><a><b></svg>", 8000),
      repeat("<a><b><x-y></a>t</foo><b>", 8000),
      repeat("<caption><nobr></svg><nobr>t", 8000),
      // A cell named in math, then a select: gumbo's insertion mode comes from the math cell
      // and an assertion fails (the process aborts) unless the cell is left out.
      "<table>t<math><th id=k1><mi>t<select id=k2></table>",
      // More of the same kind, each of which once ended the process: a math or svg element named
      // like a table part or a select, reached through a select that the model had wrong.
      "<table><select><tbody><select><xmp id=k2><tbody/><math><td><mi><select></tbody>",
      "<table><select><col id=k0><noembed><keygen><math><select id=k2><mtext><select><tr/>",
      "<table id=k2><svg/><noframes><i/><title/></noframes><svg><select><foreignObject><select/><tr id=k0>",
      "<template id=k0><table><foreignObject><form><select></form><style/><textarea></textarea><svg><select><title>"
      "<select/></table>",
  };
  std::vector<std::pair<std::string, std::string>> pages;
  for (std::size_t i = 0; i < shapes.size(); ++i) pages.emplace_back("shape " + std::to_string(i), shapes[i]);
  for (unsigned seed = 1; seed <= 60; ++seed) {
    std::mt19937 random(seed);
    std::string page;
    for (int t = 0; t < 20'000; ++t) {
      const std::string& kind = kinds[random() % kinds.size()];
      const unsigned form = random() % 20;
      if (form < 11) page += "<" + kind + (random() % 4 == 0 ? " id=k" + std::to_string(random() % 3) : "") + ">";
      else if (form < 19) page += "</" + kind + ">";
      else page += "<" + kind + "/>";
      if (random() % 3 == 0) page += "t";
    }
    pages.emplace_back("seed " + std::to_string(seed), std::move(page));
  }
  for (const auto& [name, page] : pages) {
    SCOPED_TRACE(name);
    const auto start = thread_time();
    const util::html::Document doc(page);
    const auto took = thread_time() - start;
    EXPECT_LT(took, std::chrono::milliseconds(250) * testsupport::kSlowdown);
    EXPECT_LE(shape(doc.document()).first, 2 * util::html::max_open_elements);
  }
}

TEST(HtmlDocument, PagesBelowTheCapReachTheParserAsWritten) {
  const std::vector<std::string> pages = {
      repeat("<p>text", 5000),                              // each <p> closes the one before
      repeat("<li>item", 5000),                             // so does each <li>
      repeat("<tr><td>a<td>b", 3000),                       // cells and rows close each other
      repeat("<p><b>bold</p>", 3000),                       // reopened, at most three alike
      "<svg>" + repeat("<path d='M0'/>", 5000) + "</svg>",  // "/>" closes inside svg
      repeat("<a href=x>link", 3000),                       // a link closes the open one
      repeat("<div>", 511) + repeat("</div>", 511) + repeat("<div>", 511),
      "<script>" + repeat("<div>", 5000) + "</script>",  // script text is not markup
      "<!--" + repeat("<div>", 5000) + "-->",
      "<textarea>" + repeat("<span>", 5000) + "</textarea>",
      "<script><!--<script>" + repeat("<div>", 5000) + "</script>--></script>",  // all of it script
      "<select>" + repeat("<option>x", 5000) + "</select>",
  };
  for (const auto& page : pages) {
    SCOPED_TRACE(::testing::Message() << "page " << &page - pages.data());
    EXPECT_FALSE(util::html::cap_nesting(page).has_value());
  }
  // The fixtures: portal pages and mail bodies.
  for (const char* folder : {"citius", "email"}) {
    for (const auto& entry : std::filesystem::directory_iterator(std::string(TAVRINCO_FIXTURES) + "/" + folder)) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      EXPECT_FALSE(util::html::cap_nesting(text.str()).has_value()) << entry.path();
    }
  }
}

TEST(HtmlDocument, PastTheCapAStartTagOpensASiblingOfTheInnermostElement) {
  const std::size_t cap = 4;
  EXPECT_EQ(util::html::cap_nesting("<div><div><div><div><span>x", cap), "<div><div><div><div></div><span>x");
  EXPECT_EQ(util::html::cap_nesting("<i><i><i><i><i>", cap), "<i><i><i><i></i><i>");
  EXPECT_FALSE(util::html::cap_nesting("<div><div><div><div><br><img>x", cap).has_value());
  EXPECT_FALSE(util::html::cap_nesting("<div><div></div></div><div><div>", cap).has_value());
  EXPECT_EQ(util::html::cap_nesting("<div title='a>b'><div><div><div><div>", cap),
            "<div title='a>b'><div><div><div></div><div>");
}

}  // namespace

// The one HTML document wrapper: the parser's own depth bound keeps every parse linear, pages
// within the bound are parsed exactly as the parser alone parses them, and markup the parser
// refused still gives its text.
#include <gtest/gtest.h>
#include <gumbo.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "thread_time.hpp"
#include "util/html.hpp"

namespace {

using util::html::max_tree_depth;

using testsupport::seconds_per_call;

// How many times longer the text made of 2n pieces takes than the one of n: about 2 when the
// parse is linear, 4 when quadratic.
double growth(const std::function<std::string(std::size_t)>& page_of, std::size_t n) {
  const std::string once = page_of(n), twice = page_of(2 * n);
  const double small = seconds_per_call([&] { util::html::Document doc(once); });
  const double large = seconds_per_call([&] { util::html::Document doc(twice); });
  return large / small;
}

std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

const GumboVector& children(const GumboNode& node) {
  return node.type == GUMBO_NODE_DOCUMENT ? node.v.document.children : node.v.element.children;
}
bool has_children(const GumboNode& node) {
  return node.type == GUMBO_NODE_DOCUMENT || node.type == GUMBO_NODE_ELEMENT || node.type == GUMBO_NODE_TEMPLATE;
}

// The depth of the deepest element of the tree (the document node at 0).
std::size_t deepest(const GumboNode& top) {
  std::size_t most = 0;
  std::vector<std::pair<const GumboNode*, std::size_t>> open{{&top, 0}};
  while (!open.empty()) {
    auto [node, depth] = open.back();
    open.pop_back();
    if (!has_children(*node)) continue;
    most = std::max(most, depth);
    for (unsigned i = 0; i < children(*node).length; ++i)
      open.push_back({static_cast<const GumboNode*>(children(*node).data[i]), depth + 1});
  }
  return most;
}

// The tree as text: each node on a line, indented by its depth, with its namespace, name,
// attributes or text.
std::string dump(const GumboNode& top) {
  std::string out;
  std::vector<std::pair<const GumboNode*, std::size_t>> open{{&top, 0}};
  while (!open.empty()) {
    auto [node, depth] = open.back();
    open.pop_back();
    out.append(depth, ' ');
    switch (node->type) {
      case GUMBO_NODE_DOCUMENT: out += "#document"; break;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: {
        const GumboElement& e = node->v.element;
        out += std::to_string(e.tag_namespace) + ":" + e.name;
        for (unsigned i = 0; i < e.attributes.length; ++i) {
          const auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
          out += std::string(" ") + a->name + "=\"" + a->value + "\"";
        }
        break;
      }
      default: out += std::to_string(node->type) + ":" + node->v.text.text; break;
    }
    out += '\n';
    if (!has_children(*node)) continue;
    for (unsigned i = children(*node).length; i-- > 0;)
      open.push_back({static_cast<const GumboNode*>(children(*node).data[i]), depth + 1});
  }
  return out;
}

// The tree the parser alone builds, without a depth bound and with its errors recorded.
std::string unbounded_dump(const std::string& page) {
  GumboOptions options = kGumboDefaultOptions;
  options.max_tree_depth = static_cast<unsigned>(-1);
  GumboOutput* output = gumbo_parse_with_options(&options, page.data(), page.size());
  std::string text = dump(*output->document);
  gumbo_destroy_output(output);
  return text;
}

// Pages the parser nests deeper than the bound stop at it; the others grow wide. Either way the time is linear
// in the text and the tree no deeper than the bound (a stopped tree holds, last, the one
// element that went past it).
TEST(HtmlDocument, DeepPagesStayWithinTheLimitAndParseInLinearTime) {
  const struct {
    const char* name;
    std::function<std::string(std::size_t)> page;
  } cases[] = {
      {"divs", [](std::size_t n) { return repeat("<div>", n); }},
      {"spans", [](std::size_t n) { return repeat("<span class=x>", n); }},
      {"formatting", [](std::size_t n) { return repeat("<b>", n); }},
      {"unclosed tree spans", [](std::size_t n) { return repeat("<span class=\"process\" id=\"P\">1/21 - A", n); },
       },
      {"after a comment ended by --!>", [](std::size_t n) { return "<!-- x --!>" + repeat("<div>", n); }},
      {"in noscript", [](std::size_t n) { return "<noscript>" + repeat("<div>", n); }},
      {"tables", [](std::size_t n) { return repeat("<table><tr><td>", n); }},
      {"lists", [](std::size_t n) { return repeat("<ul><li>", n); }},
      {"math, then a select", [](std::size_t n) { return "<math><b><select>" + repeat("<div>", n); }},
      // Wide pages: every token is read, each at a cost bounded by the depth.
      {"formatting around a block", [](std::size_t n) { return repeat("<b><div></b>", n); }},
      {"inline around a block", [](std::size_t n) { return repeat("<span><div></span>", n); }},
      {"reopened formatting",
       [](std::size_t n) { return repeat("<div>" + repeat("<b id=k>", 600) + "</div>x", n / 200); }},
      {"formatting of distinct keys",
       [](std::size_t n) {
         std::string page;
         for (std::size_t i = 0; i < n; ++i) page += "<div><b id=" + std::to_string(i) + "></div></b>";
         return page;
       },
       },
      {"closed tables", [](std::size_t n) { return repeat("<table><tr><td>x</td></tr></table>", n); }},
      {"forms closed and opened", [](std::size_t n) { return repeat("</form><div><form>", n); }},
      {"end tags in a select", [](std::size_t n) { return repeat("<div><select></div></select>", n); }},
      {"just within the bound, then wide",
       [](std::size_t n) { return repeat("<div>", max_tree_depth - 10) + repeat("<span>x</span><p>y", n); }},
      {"math, a select, then end tags",
       [](std::size_t n) { return "<math><b><select>" + repeat("</y>", n); }},
  };
  const std::size_t n = 20'000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const util::html::Document doc(c.page(n));
    EXPECT_LE(deepest(doc.document()), max_tree_depth + (doc.too_deep() ? 1 : 0));
    EXPECT_LT(growth(c.page, n), 3.0);
  }
}

// Random tag soups of formatting, table, foreign, unknown and ordinary elements with text
// between: none aborts, none nests past the bound, and the time is linear in their length.
TEST(HtmlDocument, TagSoupsStayBoundedAndLinear) {
  const std::vector<std::string> kinds = {
      "a", "b", "i", "u", "s", "em", "strong", "font", "nobr", "code", "small", "tt",
      "div", "span", "p", "ul", "li", "dl", "dd", "h1", "pre", "center", "button", "form",
      "table", "caption", "colgroup", "col", "tbody", "tr", "td", "th",
      "svg", "path", "math", "mi", "foreignObject", "desc", "object", "marquee", "template",
      "select", "option", "x-y", "foo"};
  auto soup = [&](unsigned seed, int tags) {
    std::mt19937 random(seed);
    std::string page;
    for (int t = 0; t < tags; ++t) {
      const std::string& kind = kinds[random() % kinds.size()];
      const unsigned form = random() % 20;
      if (form < 11) page += "<" + kind + (random() % 4 == 0 ? " id=k" + std::to_string(random() % 3) : "") + ">";
      else if (form < 19) page += "</" + kind + ">";
      else page += "<" + kind + "/>";
      if (random() % 3 == 0) page += "t";
    }
    return page;
  };
  // The shapes that once ended the process in gumbo 0.10.1 with one of its assertions.
  std::vector<std::string> pages = {
      "<table>t<math><th id=k1><mi>t<select id=k2></table>",
      "<table><select><tbody><select><xmp id=k2><tbody/><math><td><mi><select></tbody>",
      "<table><select><col id=k0><noembed><keygen><math><select id=k2><mtext><select><tr/>",
      "<table id=k2><svg/><noframes><i/><title/></noframes><svg><select><foreignObject><select/><tr id=k0>",
      "<template id=k0><table><foreignObject><form><select></form><style/><textarea></textarea><svg><select><title>"
      "<select/></table>",
      "<table><svg><i><select><desc><select><tr>",
      "<table><math><table><td><mi><select><td><d></table>",
  };
  for (unsigned seed = 1; seed <= 60; ++seed) pages.push_back(soup(seed, 20'000));
  for (const auto& page : pages) {
    SCOPED_TRACE(page.substr(0, 80));
    for (auto context : {util::html::Context::Document, util::html::Context::BodyFragment}) {
      const util::html::Document doc(page, context);
      EXPECT_LE(deepest(doc.document()), max_tree_depth + (doc.too_deep() ? 1 : 0));
    }
  }
  auto all_soups = [&](std::size_t tags) {
    std::string pages;
    for (unsigned seed = 1; seed <= 8; ++seed) pages += soup(seed, static_cast<int>(tags)) + "\n";
    return pages;
  };
  EXPECT_LT(growth(all_soups, 10'000), 3.0);
}

TEST(HtmlDocument, PagesWithinTheLimitParseAsTheParserAloneParsesThem) {
  const std::vector<std::string> pages = {
      // CDATA in svg: its "<div>"s are text, three elements deep.
      "<svg><![CDATA[ a > b" + repeat("<div>", 600) + "]]></svg><p>after",
      repeat("<b><span>x</b></span>", 384) + "<table><tr><td>after</td></tr></table>",
      "<svg>" + repeat("<tr><td><table><caption>", 100) + "</svg><p>after",
      "<math>" + repeat("<mi><select><option>", 50) + "</math><p>after",
      repeat("<p>text", 5000),
      repeat("<li>item", 5000),
      repeat("<tr><td>a<td>b", 3000),
      repeat("<p><b>bold</p>", 3000),
      "<svg>" + repeat("<path d='M0'/>", 5000) + "</svg>",
      repeat("<a href=x>link", 3000),
      repeat("<div>", 509) + repeat("</div>", 509) + repeat("<div>", 509),
      "<script>" + repeat("<div>", 5000) + "</script>",
      "<!--" + repeat("<div>", 5000) + "-->",
      "<textarea>" + repeat("<span>", 5000) + "</textarea>",
      "<select>" + repeat("<option>x", 5000) + "</select>",
      "<p>text<x-unknown-tag a=b",  // a tag the end of the text cuts off
      "<p>text<" + repeat("x", 5000) + " a='b",
      repeat("<table><tr><td>", 120) + "cell" + repeat("</td></tr></table>", 120) + "<p>after",
  };
  std::vector<std::pair<std::string, std::string>> all;
  for (const auto& page : pages) all.emplace_back(page.substr(0, 40), page);
  for (const char* folder : {"citius", "email"}) {
    for (const auto& entry : std::filesystem::directory_iterator(std::string(TAVRINCO_FIXTURES) + "/" + folder)) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      all.emplace_back(entry.path().filename().string(), text.str());
    }
  }
  for (const auto& [name, page] : all) {
    SCOPED_TRACE(name);
    const util::html::Document doc(page);
    EXPECT_FALSE(doc.too_deep());
    EXPECT_EQ(dump(doc.document()), unbounded_dump(page));
  }
}

TEST(HtmlDocument, FragmentsParseAsTheContentOfABody) {
  const util::html::Document doc("<span class=process id=P1>1/21</span><td>cell", util::html::Context::BodyFragment);
  EXPECT_FALSE(doc.too_deep());
  EXPECT_EQ(dump(doc.root()),
            "0:html\n"
            " 0:span class=\"process\" id=\"P1\"\n"
            "  2:1/21\n"
            " 2:cell\n");
  EXPECT_TRUE(util::html::Document(repeat("<div>", 600), util::html::Context::BodyFragment).too_deep());
}

TEST(HtmlDocument, TextWithoutTags) {
  const struct {
    std::string markup, text;
  } cases[] = {
      {"<p>Caro colega,<br>segue <b>o</b> despacho.</p>", "Caro colega,\nsegue o despacho.\n"},
      {"a <!-- <b>hidden</b> --> b", "a  b"},
      {"<a title='x > y' href=\"u>v\">link</a>", "link"},
      {"<style>p{}</style><SCRIPT>if (a<b) x();</SCRIPT>after", "after"},
      {"<!DOCTYPE html><?xml x?>1 < 2 and 3 <4", "1 < 2 and 3 <4"},
      {"<a b=x\"y>text", "text"},
      {"unclosed <div class='x", "unclosed \n"},
      {"&amp; stays", "&amp; stays"},
  };
  for (const auto& c : cases) EXPECT_EQ(util::html::text_without_tags(c.markup), c.text) << c.markup;
  const std::string deep = repeat("<div>", 100'000) + "text";
  EXPECT_TRUE(util::html::nests_too_deeply(deep));
  EXPECT_EQ(util::html::text_without_tags(deep), "text");
}

}  // namespace

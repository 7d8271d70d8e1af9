/*
 * Runs selectors against one fixed page and names each matched element by its id, so an expected
 * result is a list of ids in document order. The matching tests go through select_all and
 * select_first; the last two look at the parsed structure and at the texts that parse must refuse.
 * A selector that does not parse gives an empty list from the select_all that takes a document,
 * but an error from Selector::parse. Tests that must tell "no match" from "not a selector"
 * therefore call parse themselves.
 */
#include "citius/selector.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "citius/html.hpp"

namespace {

using citius::html::Document;
using citius::selector::Selector;

// Every element carries an id so that a match can be named.
constexpr const char* kPage = R"(<!DOCTYPE html>
<html id="html"><head id="head"><title id="title">T</title></head>
<body id="body">
  <div id="main" class="box  Outer" data-role="page">
    <span id="s1" class="row odd" name="ctl00_grid_ctl02_IdDoc">1</span>
    <p id="p1"><span id="s2" class="row" name="ctl00_grid_ctl03_IdDoc">2</span></p>
    <section id="sec" class="inner"><div id="d2"><span id="s3" lang="" title="a&quot;b">3</span></div></section>
    <input id="in1" NAME="Login_Captcha" type="HIDDEN">
  </div>
  <table id="t"><tr id="tr"><td id="td1">x</td><td id="td2"><span id="s4" class="row">4</span></td></tr></table>
  <custom-tag id="c1" data-x="a:b"></custom-tag>
  <template id="tpl"><span id="s5">5</span></template>
  <span id="a:b">colon</span><span id="123">digits</span><span id="s&#233;">accent</span>
</body></html>)";

// Keeps the order and any repeats of the input, so a wrongly ordered or doubled match shows up in
// the comparison. An element without an id becomes "?", which is how the tbody that the parser
// inserts appears in the "*" case.
std::vector<std::string> ids_of(const std::vector<const citius::html::Node*>& nodes) {
  std::vector<std::string> out;
  for (const auto* node : nodes) out.emplace_back(citius::html::attribute(*node, "id").value_or("?"));
  return out;
}

using Ids = std::vector<std::string>;

// The page holds near misses on purpose: type="HIDDEN" against a lower-case test, two blanks
// between the class names, and ids that need escaping. In "#\31 23" the hex escape 31 is the digit
// 1 and the blank only ends the escape, so the id sought is "123". In the same way \e9 is é, which
// the page writes as &#233;.
TEST(Selector, MatchesInDocumentOrder) {
  const Document doc(kPage);
  // An empty list of ids means that nothing matches, or that the selector is refused, as with "td
  // + td".
  const struct {
    const char* selector;
    Ids ids;
  } cases[] = {
      // type selectors, in any ASCII case; custom elements by their name
      {"span", {"s1", "s2", "s3", "s4", "a:b", "123", "sé"}},
      {"SPAN", {"s1", "s2", "s3", "s4", "a:b", "123", "sé"}},
      {"custom-tag", {"c1"}},
      {"title", {"title"}},
      {"*", {"html", "head", "title", "body", "main", "s1", "p1", "s2", "sec", "d2", "s3", "in1", "t", "?" /* tbody */, "tr",
             "td1", "td2", "s4", "c1", "tpl", "a:b", "123", "sé"}},
      // ids, exact
      {"#s3", {"s3"}},
      {"#S3", {}},
      {"span#s1", {"s1"}},
      {"p#s1", {}},
      {"#a\\:b", {"a:b"}},
      {"#\\31 23", {"123"}},
      {"#s\\e9", {"sé"}},
      {"#sé", {"sé"}},
      // classes: whole words of the class attribute, exact case
      {".row", {"s1", "s2", "s4"}},
      {".row.odd", {"s1"}},
      {".ro", {}},
      {".outer", {}},
      {".Outer.box", {"main"}},
      {"span.row", {"s1", "s2", "s4"}},
      // attributes: names in any case, values exact
      {"[lang]", {"s3"}},
      {"[LANG]", {"s3"}},
      {"[lang=\"\"]", {"s3"}},
      {"[lang^=\"\"]", {}},  // an empty prefix, suffix or substring matches nothing
      {"[lang$='']", {}},
      {"[lang*='']", {}},
      {"[name]", {"s1", "s2", "in1"}},
      {"[name=\"Login_Captcha\"]", {"in1"}},
      {"[name='Login_Captcha']", {"in1"}},
      {"[name=Login_Captcha]", {"in1"}},
      {"[name=\"login_captcha\"]", {}},
      {"input[name*=\"Captcha\"]", {"in1"}},
      {"input[name*=\"captcha\"]", {}},
      {"input[type=\"hidden\"]", {}},
      {"span[name^='ctl00_grid']", {"s1", "s2"}},
      {"span[name$='_IdDoc']", {"s1", "s2"}},
      {"span[name$='ctl03_IdDoc']", {"s2"}},
      {"[title=\"a\\\"b\"]", {"s3"}},
      {"[title='a\"b']", {"s3"}},
      {"[data-x=\"a:b\"]", {"c1"}},
      {"[ data-role = \"page\" ]", {"main"}},
      {"div[data-role=\"page\"][class*=\"box\"].Outer#main", {"main"}},
      // combinators
      {"div span", {"s1", "s2", "s3"}},
      {"div > span", {"s1", "s3"}},
      {"div>span", {"s1", "s3"}},
      {"#main > p > span", {"s2"}},
      {"#main > span.row", {"s1"}},
      {"section span", {"s3"}},
      {"section > span", {}},
      {"#main div > span", {"s3"}},   // the inner div, not #main, is the parent
      {".inner div span", {"s3"}},    // descendant backtracks over several ancestors
      {"body > div > section > div > span", {"s3"}},
      {"html span#s4", {"s4"}},
      {"table > tr", {}},  // the parser inserts tbody
      {"table > tbody > tr > td", {"td1", "td2"}},
      {"tr td span", {"s4"}},
      {"td + td", {}},  // unsupported: see the parse table; select_all gives nothing
      // lists: one pass in document order, an element once
      {"#s4, #s1", {"s1", "s4"}},
      {"span.odd, .row, #s1", {"s1", "s2", "s4"}},
      {"td,title", {"title", "td1", "td2"}},
      // template contents are not searched
      {"#s5", {}},
      {"template", {"tpl"}},
  };
  for (const auto& c : cases) {
    // An EXPECT rather than an ASSERT, so one wrong selector does not hide the cases after it.
    EXPECT_EQ(ids_of(citius::html::select_all(doc, c.selector)), c.ids) << c.selector;
  }
}

// For a list, the place in the document decides and not the place in the list: "#s4, #s2" gives
// s2, because s2 comes earlier on the page.
TEST(Selector, SelectFirstIsTheFirstInDocumentOrder) {
  const Document doc(kPage);
  const struct {
    const char* selector;
    const char* id;  // nullptr: no match
  } cases[] = {
      {"span", "s1"}, {"#s4, #s2", "s2"}, {"td", "td1"}, {"div div span", "s3"}, {"#nothing", nullptr},
  };
  for (const auto& c : cases) {
    auto parsed = Selector::parse(c.selector);
    ASSERT_TRUE(parsed.has_value()) << c.selector;
    const auto* first = parsed->select_first(doc.document());
    // No match is a null pointer, so the other branch must stop the test on null before it
    // dereferences the result.
    if (c.id == nullptr) {
      EXPECT_EQ(first, nullptr) << c.selector;
    } else {
      ASSERT_NE(first, nullptr) << c.selector;
      EXPECT_EQ(citius::html::attribute(*first, "id"), c.id) << c.selector;
    }
  }
}

// The scope limits which elements can be returned, not which ancestors a combinator may look at.
// "#main span" searched from #sec still finds s3, although #main lies outside the section.
TEST(Selector, SearchesBelowTheScopeOnly) {
  const Document doc(kPage);
  const auto* section = citius::html::select_first(doc, "#sec");
  ASSERT_NE(section, nullptr);
  auto spans = Selector::parse("span");
  ASSERT_TRUE(spans.has_value());
  EXPECT_EQ(ids_of(spans->select_all(*section)), Ids{"s3"});
  // Ancestors outside the scope still count for combinators.
  auto nested = Selector::parse("#main span");
  ASSERT_TRUE(nested.has_value());
  EXPECT_EQ(ids_of(nested->select_all(*section)), Ids{"s3"});
  auto self = Selector::parse("section");
  ASSERT_TRUE(self.has_value());
  // The scope element itself is no candidate: it is a section, yet "section" finds nothing from
  // there.
  EXPECT_EQ(self->select_first(*section), nullptr);
}

// Pins down what parse normalises. Blanks at both ends and around ">" and "," vanish, and type and
// attribute names become lower case (DIV to div, Name to name).
TEST(Selector, ParsesIntoItsParts) {
  auto parsed = Selector::parse("  DIV.a.b#x[Name^='v'] > span , [id]  ");
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  const auto& alts = parsed->alternatives();
  // The sizes are asserted before the elements are indexed, since a short vector would otherwise
  // be read past its end.
  ASSERT_EQ(alts.size(), 2u);
  ASSERT_EQ(alts[0].compounds.size(), 2u);
  // A combinator stands between two compounds, so the two compounds here have one combinator.
  ASSERT_EQ(alts[0].combinators, std::vector{citius::selector::Combinator::Child});
  const auto& div = alts[0].compounds[0];
  EXPECT_EQ(div.type, "div");
  EXPECT_EQ(div.classes, (std::vector<std::string>{"a", "b"}));
  // "#x" has no field of its own: it is stored as a test on the attribute "id". Tests keep the
  // order of the source, so it comes before the one from [Name^='v'].
  ASSERT_EQ(div.tests.size(), 2u);
  EXPECT_EQ(div.tests[0].name, "id");
  EXPECT_EQ(div.tests[0].value, "x");
  EXPECT_EQ(div.tests[1].name, "name");
  EXPECT_EQ(div.tests[1].op, citius::selector::AttributeOp::Prefix);
  EXPECT_EQ(div.tests[1].value, "v");
  // A compound without a type selector has no type at all, rather than an empty string or "*".
  EXPECT_EQ(alts[1].compounds[0].type, std::nullopt);
  EXPECT_EQ(alts[1].compounds[0].tests[0].op, citius::selector::AttributeOp::Exists);
}

// One bad part makes the whole text fail: "a," and "a,,b" are refused although "a" alone would
// parse. This also covers valid CSS that this parser does not support, such as pseudo-classes,
// "+", "~" and namespaces.
TEST(Selector, UnparsableSelectorsReportSo) {
  const char* cases[] = {
      "",
      "   ",
      "a:hover",
      "a::before",
      ":not(a)",
      "a + b",
      "a ~ b",
      "a >",
      "> a",
      "a > > b",
      "a,",
      ",a",
      "a,,b",
      "#",
      "#123",  // an id selector needs an identifier
      ".",
      ".1a",
      "[",
      "[x",
      "[x=]",
      "[=x]",
      "[x~=y]",
      "[x|=y]",
      "[x!=y]",
      "[x=\"y]",
      "[x=\"a\"b\"]",  // a double quote inside a double-quoted value
      "[x='y\"]",
      "[x=\"y\" i]",
      "[x=\"a\nb\"]",  // a line break inside a string
      "[x=y z]",
      "[x=1]",  // a bare value must be an identifier
      "*|a",
      "a|b",
      "a\\",
      "-",
      "a)",
  };
  for (const char* text : cases) {
    auto parsed = Selector::parse(text);
    EXPECT_FALSE(parsed.has_value()) << '"' << text << '"';
    // The error may be read only when there is one; a text that parsed by mistake has already been
    // reported above.
    if (!parsed) {
      EXPECT_NE(parsed.error().find("invalid selector"), std::string::npos);
    }
  }
}

}  // namespace

// The tree readers and the text rules of the case pages.
#include "citius/processos.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace p = citius::processos;

// The number is the trimmed label up to its first hyphen that has a blank before it, so
// "12/20.0T8LSB - A - B" gives "12/20.0T8LSB" but "1234/21.5T8LSB-A" stays whole. Matching then
// compares the complete number, ignoring ASCII case.
TEST(CourtCaseNumber, FromLabelAndMatch) {
  // The ideographic space row shows two different ideas of a blank: trimming removes the no-break
  // space at the start, but U+3000 before the hyphen does not make a separator, so the whole rest
  // stays in the number.
  const struct {
    const char* label;
    const char* number;
    const char* expected_number;
    bool matches;
  } cases[] = {
      {"1234/21.5T8LSB - Comum", "1234/21.5t8lsb", "1234/21.5T8LSB", true},
      {"1234/21.5T8LSB - Comum", "1234/21.5T8LSB ", "1234/21.5T8LSB", true},
      {"  1234/21.5T8LSB  ", "1234/21.5T8LSB", "1234/21.5T8LSB", true},
      {"12/20.0T8LSB - A - B", "12/20.0T8LSB", "12/20.0T8LSB", true},
      {"1234/21.5T8LSB-A", "1234/21.5T8LSB", "1234/21.5T8LSB-A", false},
      {"1234/21.5T8LSB - Comum", "1234/21.5T8LS", "1234/21.5T8LSB", false},
      {"\u00A01/22.0YRLSB\u3000- x", "1/22.0YRLSB", "1/22.0YRLSB\u3000- x", false},
      {"1/22.0YRLSB  -  x", "1/22.0YRLSB", "1/22.0YRLSB", true},
      {"   ", "", "", true},
      // Only ASCII letters fold: a non-ASCII letter must be equal byte for byte.
      {"1/22.\u00C1 - x", "1/22.\u00E1", "1/22.\u00C1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(p::court_case_number_from_label(c.label), c.expected_number);
    // A blank label and an empty number both reduce to the empty string and therefore match, so a
    // caller cannot take a match as proof that there is a number.
    EXPECT_EQ(p::process_label_matches(c.label, c.number), c.matches);
  }
}

// Only span elements count, and the class is matched as one whole word of the attribute: "court x"
// qualifies and "courts" does not. A span whose id is absent or blank is skipped.
TEST(TreeSpans, IdsAreTrimmedDecodedAndNeverEmpty) {
  const std::string html =
      R"(<span class="court" id="%31%32">Lisboa</span>)"
      R"(<span class="court" id="a+b"> Porto <b>Norte</b> </span>)"
      R"(<span class="court" id="   ">blank id</span>)"
      R"(<span class="court">no id</span>)"
      R"(<span class="court x" id=" %C3%A9%FF ">two classes</span>)"
      R"(<span class="courts" id="other">another class</span>)"
      R"(<div class="court" id="div">not a span</div>)";
  const auto spans = p::parse_tree_spans(html, "court");
  // The accesses by index below are valid only with three results, so a wrong count ends the test
  // here.
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_EQ(spans[0].id, "12");
  EXPECT_EQ(spans[0].text, "Lisboa");
  // A plus sign stays a plus sign, since ids are percent-decoded and not read as form data.
  EXPECT_EQ(spans[1].id, "a+b");
  EXPECT_EQ(spans[1].text, "Porto Norte");
  // The bytes C3 A9 decode to "é", while the lone FF is not valid UTF-8 and turns into the
  // replacement character.
  EXPECT_EQ(spans[2].id, "\u00E9\uFFFD");
  EXPECT_TRUE(p::parse_tree_spans(html, "no such class").empty());
  // A class name with an open bracket gives an empty list and no exception.
  EXPECT_TRUE(p::parse_tree_spans(html, "bad[").empty());
}

TEST(TextRules, QueryValuesAndDecoding) {
  // Hex digits are read in either case, so both escapes give "J", and the cut-off "%2" at the end
  // stays as text.
  EXPECT_EQ(p::decode_node_id("%4a%4A%2"), "JJ%2");
  EXPECT_EQ(p::decode_node_id(" %zz+%\t"), "%zz+%");
  // Trimming also covers the no-break and ideographic spaces at the ends, but leaves the blank
  // between the letters alone.
  EXPECT_EQ(p::trim("\u00A0\t x y \u3000\n"), "x y");
}

TEST(SearchFields, EighteenFieldsWithPageValuesOrDefaults) {
  const std::string page =
      R"(<form><input name="__VIEWSTATE" value="VS"><input name="__EVENTVALIDATION" value="EV">)"
      R"(<input name="ctl00$ctl00$Conteudo$cpHabilus$chkMCache" value="True">)"
      R"(<input name="ctl00$ctl00$Conteudo$cpHabilus$txtFindCache" value="old">)"
      R"(<input name="ctl00$ctl00$Conteudo$cpHabilus$IDN"></form>)";
  const std::string pre = "ctl00$ctl00$Conteudo$cpHabilus$";
  // Values found on the page win, such as "True" for chkMCache and "old" for txtFindCache. IDN is
  // on the page without a value attribute and gets the same "0" as the missing sh and UnO. The
  // searched text goes into txtFind with its blanks kept.
  const citius::FormFields expected{
      {"appPath", "/habilus"},       {"__EVENTTARGET", ""},         {"__EVENTARGUMENT", ""},
      {"__VIEWSTATE", "VS"},         {"__VIEWSTATEGENERATOR", ""},  {"__EVENTVALIDATION", "EV"},
      {pre + "chkPMCache", "False"}, {pre + "chkM", "on"},          {pre + "chkMCache", "True"},
      {pre + "rdbOpt", "1"},         {pre + "rdbOptCache", "1"},    {pre + "txtFindCache", "old"},
      {pre + "txtFind", " 1/21 "},   {pre + "btnGet.x", "15"},      {pre + "btnGet.y", "19"},
      {pre + "sh", "0"},             {pre + "IDN", "0"},            {pre + "UnO", "0"},
  };
  EXPECT_EQ(p::search_fields(page, " 1/21 "), expected);
  // A page whose inputs are all missing still gives the 18 fields.
  EXPECT_EQ(p::search_fields("<html></html>", "x").size(), 18u);
}

}  // namespace

/*
 * Feeds pages to the case header parser and money texts to the value cleaner, and compares whole
 * results or exact error texts. The header parser first looks for a portal error, then needs a
 * court or a process number, and treats the remaining labels as optional. Fixtures cover realistic
 * pages, while the tables build small pages that isolate one rule each. The last test sets the two
 * text_by_id functions side by side, because they share a name but not their behaviour.
 */
#include "citius/detail.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "citius/notifications.hpp"
#include "../citius-html/citius_fixture.hpp"

namespace {

using citius::detail::CaseHeader;
using std::nullopt;
using std::optional;
using std::string;

// Lets a case list just its labels; an empty argument still gives a well-formed page with an empty
// form.
string page_with(const string& labels) { return "<html><body><form>" + labels + "</form></body></html>"; }

TEST(ParseCaseHeader, ReadsTheDetailPage) {
  auto header = citius::detail::parse_case_header(citius_fixture("detail_dp.html"));
  ASSERT_TRUE(header.has_value()) << header.error();
  EXPECT_EQ(header->court, "Tribunal Judicial da Comarca de Lisboa");
  EXPECT_EQ(header->court_section, "Juízo Central Cível - Juiz 3");
  EXPECT_EQ(header->species, "Ação de Processo Comum");
  EXPECT_EQ(header->action_value, "30000.00");
  // The portal's date becomes midnight UTC in ISO form, with milliseconds, always as text.
  EXPECT_EQ(header->filed_at, "2021-03-05T00:00:00.000Z");
  // The dump is compared as text, so the order of the keys and their camel-case spelling are part
  // of what is checked.
  EXPECT_EQ(util::Json(*header).dump(),
            R"({"court":"Tribunal Judicial da Comarca de Lisboa","courtSection":"Juízo Central Cível - Juiz 3",)"
            R"("species":"Ação de Processo Comum","actionValue":"30000.00","filedAt":"2021-03-05T00:00:00.000Z"})");
}

// The error text is returned as it stands on the page, so callers can show it.
TEST(ParseCaseHeader, PortalErrorWinsOverTheLabels) {
  auto header = citius::detail::parse_case_header(citius_fixture("detail_error.html"));
  ASSERT_FALSE(header.has_value());
  EXPECT_EQ(header.error(), "O processo indicado não existe ou não tem acesso.");
}

// An optional label that cannot be read never fails the header. With "sem valor" as the value and
// "2021-03-05" as the date, both fields are simply absent. Dates are read day first: "1/2/2020" is
// 1 February and gives 2020-02-01.
TEST(ParseCaseHeader, Table) {
  const struct {
    const char* name;
    string labels;
    // When set, parsing must fail with exactly this text and the header below is not looked at,
    // which is why those cases leave it as {}.
    optional<string> error;
    CaseHeader header;
  } cases[] = {
      {"process number alone is enough", R"(<span id="lblNProcesso">1/24</span><span id="lblEsp">Execução</span>)",
       nullopt, CaseHeader{nullopt, nullopt, "Execução", nullopt, nullopt}},
      {"court alone is enough", R"(<span id="lblTribunal">TJ Porto</span>)", nullopt,
       CaseHeader{"TJ Porto", nullopt, nullopt, nullopt, nullopt}},
      {"neither court nor process number", R"(<span id="lblEsp">Execução</span>)",
       "case header missing tribunal and process number", {}},
      {"white-space-only labels are absent",
       "<span id=\"lblTribunal\"> \u00a0</span><span id=\"lblNProcesso\">\n\t</span>",
       "case header missing tribunal and process number", {}},
      {"white-space-only error text is no error",
       R"(<span id="lblError">  </span><span id="lblTribunal">TJ</span><span id="lblEsp"> </span>)", nullopt,
       CaseHeader{"TJ", nullopt, nullopt, nullopt, nullopt}},
      {"an error with no labels at all", R"(<div id="lblError">Sessão <b>expirada</b></div>)", "Sessão expirada", {}},
      {"a filing date of another form is none",
       R"(<span id="lblTribunal">TJ</span><span id="lblDA">2021-03-05</span><span id="lblVal">sem valor</span>)",
       nullopt, CaseHeader{"TJ", nullopt, nullopt, nullopt, nullopt}},
      {"the first element of an id counts",
       R"(<span id="lblTribunal">First</span><span id="lblTribunal">Second</span><span id="lblDA">1/2/2020</span>)",
       nullopt, CaseHeader{"First", nullopt, nullopt, nullopt, "2020-02-01T00:00:00.000Z"}},
      {"ids compare exactly", R"(<span id="lbltribunal">TJ</span>)", "case header missing tribunal and process number",
       {}},
      {"not a page at all", "", "case header missing tribunal and process number", {}},
  };
  for (const auto& c : cases) {
    // The checks below do not name their case, so the trace adds it to each failure message.
    SCOPED_TRACE(c.name);
    auto got = citius::detail::parse_case_header(page_with(c.labels));
    if (c.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->court, c.header.court);
    EXPECT_EQ(got->court_section, c.header.court_section);
    EXPECT_EQ(got->species, c.header.species);
    EXPECT_EQ(got->action_value, c.header.action_value);
    EXPECT_EQ(got->filed_at, c.header.filed_at);
  }
}

// The result is text and not a number. "1.234,56 €" loses the sign and the blanks, then, because
// it has a comma, its full stops, and the comma becomes a point: "1234.56". "1,2,3" turns into
// "1.2.3", which is no number, so there is no value. What remains is kept as written, hence "+7"
// and "5.", while "inf" and "NaN" are refused.
TEST(CleanActionValue, Table) {
  const struct {
    const char* text;
    optional<string> value;
  } cases[] = {
      {"1.234,56 €", "1234.56"},
      {"€ 30 000,00", "30000.00"},
      {"30\u00a0000,00\u202f€", "30000.00"},  // no-break spaces
      {"1.000", "1.000"},                     // no comma: full stops stay
      {"1.000.000", nullopt},                 // two decimal points do not read as a number
      {"1.000.000,5", "1000000.5"},
      {"12345", "12345"},
      {"-5,5", "-5.5"},
      {"+7", "+7"},
      {"1,5e3", "1.5e3"},
      {",5", ".5"},
      {"5,", "5."},
      {"1,2,3", nullopt},  // commas all become points
      {"cinco mil euros", nullopt},
      {"€", nullopt},
      {"", nullopt},
      {"€€ 10 €", "10"},
      {"10 EUR", nullopt},
      {"inf", nullopt},
      {"NaN", nullopt},
      {".", nullopt},
      {"e5", nullopt},
      {"5e", nullopt},
      {"1 2", "12"},
  };
  for (const auto& c : cases) {
    // The quotes make the empty text and stray blanks visible in a failure message.
    EXPECT_EQ(citius::detail::clean_action_value(c.text), c.value) << '"' << c.text << '"';
  }
}

// The case header reads "#id" and normalises; the grid reads [id="..."] and only trims.
TEST(TextById, DetailAndNotificationVersionsDiffer) {
  // The last id holds a double quote, which HTML allows inside single quotes; it is there to break
  // both ways of building the selector.
  const citius::html::Document doc(
      "<p id=\"a\">  x \n  y  </p><p id=\"empty\"> </p><p id=\"123\">digits</p><p id='q\"q'>quote</p>");
  const struct {
    const char* id;
    // For the notification version, nullopt means that no element was found, and "" that one was
    // found but is blank. The detail version gives nullopt for both.
    optional<string> detail, notification;
  } cases[] = {
      {"a", "x y", "x \n  y"},
      {"empty", nullopt, ""},
      {"123", nullopt, "digits"},  // "#123" does not parse; [id="123"] does
      {"q\"q", nullopt, nullopt},  // neither selector parses
      {"missing", nullopt, nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(citius::detail::text_by_id(doc, c.id), c.detail) << c.id;
    EXPECT_EQ(citius::notifications::text_by_id(doc, c.id), c.notification) << c.id;
  }
}

}  // namespace

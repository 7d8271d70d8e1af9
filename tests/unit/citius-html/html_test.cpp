/*
 * Checks the citius::html readers, mostly through tables of input and expected result: dates,
 * white space, text extraction, form fields, tag stripping and page recognition. Some functions
 * work on a parsed Document and others take the raw page text, and many cases mark where that
 * matters. For example, a comment counts for the login page test but adds nothing to element_text.
 * Several tests read page_login.html through citius_fixture, so a change to that page changes the
 * values expected here.
 */
#include "citius/html.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "citius_fixture.hpp"

namespace {

using citius::html::Document;
using std::nullopt;
using std::optional;
using std::string;

// A date needs exactly three parts with one kind of separator, "/" or "-": one or two digits for
// the day, the same for the month, and four for the year. Day and month are padded, so 5/3/2024
// becomes 2024-03-05, and midnight with a Z is appended without any time zone conversion.
TEST(PtDateToIso, Table) {
  const struct {
    const char* text;
    optional<string> iso;
  } cases[] = {
      {"5/3/2024", "2024-03-05T00:00:00.000Z"},
      {"  05-03-2024\t", "2024-03-05T00:00:00.000Z"},
      {"\u00a005/03/2024\u3000", "2024-03-05T00:00:00.000Z"},  // Unicode white space trimmed
      {"31/02/2024", "2024-02-31T00:00:00.000Z"},               // no calendar check
      {"1/13/2024", "2024-13-01T00:00:00.000Z"},
      {"2024-03-05", nullopt},  // ISO order: first part has four digits
      {"05/03/24", nullopt},    // two-digit year
      {"05/03/2024 10:30", nullopt},
      {"05/03-2024", nullopt},  // split at "/" only: two parts
      {"05/03/2024/1", nullopt},
      {"005/03/2024", nullopt},
      {"/03/2024", nullopt},
      {"5/3/20245", nullopt},
      {"a5/03/2024", nullopt},
      {"05/03/２０２４", nullopt},  // fullwidth digits are not ASCII digits
      {"+5/03/2024", nullopt},
      {"05.03.2024", nullopt},
      {"", nullopt},
      {"   ", nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(citius::html::pt_date_to_iso(c.text), c.iso) << '"' << c.text << '"';
  }
}

TEST(NormalizeWhitespace, Table) {
  const struct {
    const char* text;
    const char* normal;
  } cases[] = {
      {"Tribunal\tJudicial\n da\u00a0Comarca\r\n", "Tribunal Judicial da Comarca"},
      {"  a  ", "a"},
      {"a\u2028b\u3000c\u202fd\u0085e", "a b c d e"},
      {"\u00a0 \t\n", ""},
      {"", ""},
      {"já   está", "já está"},
      {"a\u200bb", "a\u200bb"},   // zero-width space is not white space
      {"a \xff  b", "a \xff b"},  // a stray byte stays as it is
  };
  for (const auto& c : cases) {
    EXPECT_EQ(citius::html::normalize_whitespace(c.text), c.normal) << '"' << c.text << '"';
  }
}

// element_text concatenates the text nodes and only trims; text_excerpt puts blanks between
// them and normalises.
TEST(ElementText, JoinsWithoutBlanksWhereExcerptJoinsWithBlanks) {
  // The word "Processo" is spread over three elements: element_text rebuilds it, while
  // text_excerpt yields "Pro ces so". The no-break space followed by a blank stays as two
  // characters in the first and shrinks to one blank in the second. The template's content and the
  // comment appear in neither.
  const string page =
      "<html><body><p id=\"p\">\n  Pro<b>ces</b><i>so<!-- n --></i> n.º\u00a0 1/24 \n</p>"
      "<template><p>hidden</p></template></body></html>";
  const Document doc(page);
  const auto* p = citius::html::select_first(doc, "#p");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(citius::html::element_text(*p), "Processo n.º\u00a0 1/24");
  EXPECT_EQ(citius::html::element_text(doc.root()), "Processo n.º\u00a0 1/24");
  EXPECT_EQ(citius::html::text_excerpt(page, 400), "Pro ces so n.º 1/24");
}

TEST(TextExcerpt, DropsStyleAndScriptAndCountsCharacters) {
  const string page = citius_fixture("page_login.html");
  const string full = citius::html::text_excerpt(page, 400);
  EXPECT_EQ(full, "CITIUS - Autenticação Utilizador Palavra-passe");
  // The limit counts characters and not bytes: this text has 21 characters but takes 23 bytes in
  // UTF-8.
  EXPECT_EQ(citius::html::text_excerpt(page, 21), "CITIUS - Autenticação");  // "ç" and "ã" count once
  EXPECT_EQ(citius::html::text_excerpt(page, 20), "CITIUS - Autenticaçã");
  EXPECT_EQ(citius::html::text_excerpt(page, 0), "");
  EXPECT_EQ(citius::html::text_excerpt("", 10), "");
  // An unclosed script is not a block: its text stays, and the parser keeps it as script text.
  EXPECT_EQ(citius::html::text_excerpt("<p>a</p><style>x{}</style><p>b</p><script>var s;", 400), "a b var s;");
}

TEST(PageTitle, NormalisedOrNone) {
  EXPECT_EQ(citius::html::page_title(citius_fixture("page_login.html")), "CITIUS - Autenticação");
  // A title made of blanks counts as no title, so a caller does not get an empty string for it.
  EXPECT_EQ(citius::html::page_title("<title> \n </title><p>x"), nullopt);
  EXPECT_EQ(citius::html::page_title("<p>no title</p>"), nullopt);
  // With several titles the first one is used.
  EXPECT_EQ(citius::html::page_title("<title>A</title><title>B</title>"), "A");
}

TEST(InputValue, Table) {
  const Document doc(
      "<form>"
      "<input name=\"plain\" value=\"abc\">"
      "<input name=\"entities\" value=\"a&amp;b&lt;&quot;c&#233;\">"
      "<input name=\"empty\" value=\"\">"
      "<input name=\"novalue\" type=\"hidden\"><input name=\"novalue\" value=\"later\">"
      "<input name=\"twice\" value=\"first\"><input name=\"twice\" value=\"second\">"
      "<input name='q\"uote' value=\"x\">"
      "<textarea name=\"area\">not an input</textarea>"
      "<INPUT NAME=\"upper\" VALUE=\"U\">"
      "</form>");
  // The optional keeps two results apart: an input with value="" gives an empty string, while an
  // input without the attribute, or no such input, gives nullopt. The parser folds tag and
  // attribute names to lower case, which is why the capitals of the "upper" input do no harm.
  const struct {
    const char* name;
    optional<string> value;
  } cases[] = {
      {"plain", "abc"},
      {"entities", "a&b<\"cé"},
      {"empty", ""},
      {"novalue", nullopt},  // the first input decides, even though a later one has a value
      {"twice", "first"},
      {"q\"uote", nullopt},  // the selector does not parse
      {"area", nullopt},
      {"upper", "U"},
      {"Plain", nullopt},  // attribute values compare exactly
      {"missing", nullopt},
      {"", nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(citius::html::input_value(doc, c.name), c.value) << c.name;
  }
}

TEST(ParseAspNetFields, ReadsTheThreeStateFields) {
  const auto fields = citius::html::parse_aspnet_fields(citius_fixture("page_login.html"));
  // The expected "&" here and the quote in the event validation are entities in the page, decoded
  // by the parser.
  EXPECT_EQ(fields.viewstate, "/wEPDwUKLTk2&NjE+Mz==");
  EXPECT_EQ(fields.viewstate_generator, "C2EE9ABB");
  EXPECT_EQ(fields.event_validation, "/wEdAAUK\"x");

  const auto partial = citius::html::parse_aspnet_fields(
      "<input name=\"__VIEWSTATE\" type=\"hidden\"><input name=\"__EVENTVALIDATION\" value=\"ev\">");
  // Unlike input_value, this reader returns plain strings, so a missing field, a missing value and
  // an empty value all look the same to the caller.
  EXPECT_EQ(partial.viewstate, "");  // present without a value
  EXPECT_EQ(partial.viewstate_generator, "");
  EXPECT_EQ(partial.event_validation, "ev");
}

// Tag names match without regard to case, and blocks are removed until no complete one is left. A
// cut runs from "<script" to "</script" and takes a ">" only if it follows at once. In
// "a<scripts>x</scripts>b" this leaves "a" and "s>b", hence "as>b". An opening tag that is never
// closed, or a closing tag alone, stays in the text.
TEST(StripTagBlock, Table) {
  const struct {
    const char* page;
    const char* tag;
    const char* result;
  } cases[] = {
      {"a<script>x</script>b", "script", "ab"},
      {"a<SCRIPT type=x>x</Script>b<script>y</script>c", "script", "abc"},
      {"a<script>x</script >b", "script", "a >b"},  // blanks before ">" stay
      {"a<script>x</script", "script", "a"},
      {"a<scripts>x</scripts>b", "script", "as>b"},  // plain text match, "s>" left behind
      {"a<script>x</script>b<script>never closed", "script", "ab<script>never closed"},
      {"a</script>b", "script", "a</script>b"},
      {"<style>p{}</style><script>s</script>t", "style", "<script>s</script>t"},
      {"no blocks", "script", "no blocks"},
      {"", "script", ""},
      {"ç<script>é</script>ã", "script", "çã"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(citius::html::strip_tag_block(c.page, c.tag), c.result) << c.page;
  }
}

TEST(PageTests, Table) {
  // The login test needs both field names, in any mix of capitals, and ignores the URL. The error
  // test accepts either the URL or a phrase in the page. The entry test goes by the URL, also
  // without regard to case, but gives way when the page is a login page.
  const struct {
    const char* page;
    const char* url;
    bool erro, login, entrada;
  } cases[] = {
      {"<input name=txtUserName><input name=txtUserPass>", "https://p/habilus/myhabilus/login.aspx", false, true, false},
      {"<input name=TXTUSERNAME><input name=txtuserPASS>", "https://p/x", false, true, false},
      {"<input name=txtUserName>", "https://p/x", false, false, false},
      // A login page served at the entry page's URL is not the entry page.
      {"<input name=txtUserName><input name=txtUserPass>", "https://p/habilus/myhabilus/Entrada.aspx", false, true,
       false},
      {"<h1>Bem-vindo</h1>", "https://p/habilus/myhabilus/ENTRADA.ASPX?x=1", false, false, true},
      {"<h1>Bem-vindo</h1>", "https://p/habilus/myhabilus/dp.aspx", false, false, false},
      {"", "https://p/habilus/Erro.aspx?aspxerrorpath=/x", true, false, false},
      {"<title>CITIUS - ERRO INESPERADO</title>", "https://p/x", true, false, false},
      {"<p>Não foi possível processar o pedido.</p>", "https://p/x", true, false, false},
      {"<p>Nao foi possivel processar o pedido</p>", "https://p/x", true, false, false},
      // Accented capitals are not lower-cased, so this is not recognised.
      {"<p>NÃO FOI POSSÍVEL PROCESSAR O PEDIDO</p>", "https://p/x", false, false, false},
      // Plain text search, no parsing: a comment counts, an entity-encoded phrase does not.
      {"<!-- txtUserName txtUserPass -->", "https://p/x", false, true, false},
      {"<p>N&atilde;o foi poss&iacute;vel processar o pedido</p>", "https://p/x", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(string(c.page) + " at " + c.url);
    EXPECT_EQ(citius::html::looks_like_erro_page(c.page, c.url), c.erro);
    EXPECT_EQ(citius::html::looks_like_login_page(c.page), c.login);
    EXPECT_EQ(citius::html::looks_like_entrada_page(c.page, c.url), c.entrada);
  }
}

TEST(Attribute, OnlyElementsHaveAttributes) {
  const Document doc("<p id=\"x\" data-a=\"1\">text</p>");
  const auto* p = citius::html::select_first(doc, "p");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(citius::html::attribute(*p, "data-a"), "1");
  EXPECT_EQ(citius::html::attribute(*p, "data-b"), nullopt);
  // The document node is not an element, so asking it for an attribute gives nullopt rather than
  // failing.
  EXPECT_EQ(citius::html::attribute(doc.document(), "id"), nullopt);
}

TEST(SelectHelpers, UnparsableSelectorGivesNothing) {
  const Document doc("<p>a</p><p>b</p>");
  EXPECT_EQ(citius::html::select_all(doc, "p").size(), 2u);
  // In CSS this selector would match the first paragraph, so the null result comes from the
  // selector being refused and not from a lack of matches. A caller cannot tell the two apart, and
  // a new selector should therefore be tested against a page where it must match.
  EXPECT_EQ(citius::html::select_first(doc, "p:first-child"), nullptr);
  EXPECT_TRUE(citius::html::select_all(doc, "p:first-child").empty());
}

}  // namespace

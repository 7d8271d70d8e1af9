/*
 * Checks how the notifications grid of a portal page is read into rows. Each span whose id ends in
 * _IdDoc and has a non-blank text gives one row, and the other cells are found through the same id
 * prefix, except the process number, which comes from a table cell after the unit's. The tests run
 * the parser over a stored page and over small pages built by grid, flatten each row with fields
 * and compare whole lists. The last test holds the parser's results against text_by_id, the direct
 * lookup of one id.
 */
#include "citius/notifications.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../citius-html/citius_fixture.hpp"

namespace {

using citius::notifications::NotificationRow;
using std::string;

// Puts the eight texts in the order of the expected lists below, so position 5 is the process
// number and position 7 the reference. Comparing lists makes a failure show the whole row.
std::vector<string> fields(const NotificationRow& r) {
  return {r.origem, r.data_elaboracao, r.acto, r.tribunal, r.un_org, r.processo, r.especie, r.referencia};
}

TEST(NotificationsGrid, ReadsTheRowsOfTheFixture) {
  // Checks both the number of rows and their order, since the expectations below go by index.
  const auto rows = citius::notifications::parse_notifications_grid(citius_fixture("notifications_grid.html"));
  ASSERT_EQ(rows.size(), 3u);  // the row with a blank reference is skipped
  EXPECT_EQ(fields(rows[0]), (std::vector<string>{"Tribunal", "12-03-2024", "Notificação   de despacho",
                                                  "Tribunal Judicial da Comarca de Lisboa",
                                                  "Juízo Local Cível - Juiz 2", "1234/21.0T8LSB",
                                                  "Ação de Processo Comum", "123456"}));
  // The cell after the unit is empty: the process number comes from the next one.
  EXPECT_EQ(fields(rows[1]), (std::vector<string>{"Tribunal", "14-03-2024", "Citação",
                                                  "Tribunal Judicial da Comarca de Faro", "Juízo de Família",
                                                  "55/24.2T8FAR", "Divórcio", "654321"}));
  // Cells the row lacks are empty texts.
  EXPECT_EQ(fields(rows[2]), (std::vector<string>{"", "", "Notificação", "", "", "", "", "777"}));
}

TEST(NotificationsGrid, JsonKeysInOrder) {
  // Filled by position, so this depends on the order in which the members are declared. One
  // distinct letter for each member makes two swapped keys show up in the text.
  const NotificationRow row{"o", "d", "a", "t", "u", "p", "e", "r"};
  // The whole text is compared, so the order of the keys counts as well as their spelling:
  // data_elaboracao and un_org are written as dataElaboracao and unOrg.
  EXPECT_EQ(util::Json(row).dump(),
            R"({"origem":"o","dataElaboracao":"d","acto":"a","tribunal":"t","unOrg":"u","processo":"p",)"
            R"("especie":"e","referencia":"r"})");
}

// The rows need the table round them: by the parsing rules of HTML, tr and td tags outside a table
// are dropped, and the search for the process number depends on td siblings.
string grid(const string& rows) { return "<html><body><table>" + rows + "</table></body></html>"; }

// The rules for the process number are the subtle ones. From the td that directly holds the unit's
// span, the search goes over the following siblings, passes anything that is not a td and any td
// with blank text, and takes the first that is left, with its white space normalised. In the case
// with a header cell it passes "  ", the th and the empty span, then reads "1/24.0 T8LSB" and
// never gets to "later". If the unit's parent is a div, nothing is searched and the text stays
// empty.
TEST(NotificationsGrid, Table) {
  using Rows = std::vector<std::vector<string>>;
  const struct {
    const char* name;
    string page;
    // The expected rows, each in the order of fields(); an empty list means that the page gives no
    // row.
    Rows rows;
  } cases[] = {
      {"no grid", "<html><body><h1>CITIUS - Erro inesperado</h1></body></html>", {}},
      {"empty page", "", {}},
      {"reference between blanks, other cells by prefix",
       grid("<tr><td><span id=\"ctl00_grid_ctl02_NomeActo\"> Despacho </span></td>"
            "<td><span id=\"ctl00_grid_ctl02_IdDoc\">  123456 </span></td></tr>"
            "<tr><td><span id=\"ctl00_grid_ctl09_NomeActo\">other row</span></td></tr>"),
       {{"", "", "Despacho", "", "", "", "", "123456"}}},
      {"an empty reference gives no row, however full the row",
       grid("<tr><td><span id=\"r_lblOrigem\">Tribunal</span></td><td><span id=\"r_IdDoc\"><b></b></span></td></tr>"),
       {}},
      {"two spans, two rows in document order, no de-duplication",
       grid("<tr><td><span id=\"b_IdDoc\">2</span></td></tr><tr><td><span id=\"a_IdDoc\">1</span></td></tr>"
            "<tr><td><span id=\"c_IdDoc\">2</span></td></tr>"),
       {{"", "", "", "", "", "", "", "2"}, {"", "", "", "", "", "", "", "1"}, {"", "", "", "", "", "", "", "2"}}},
      {"an empty prefix", grid("<tr><td><span id=\"_NomeActo\">A</span><span id=\"_IdDoc\">9</span></td></tr>"),
       {{"", "", "A", "", "", "", "", "9"}}},
      {"only spans count", grid("<tr><td><div id=\"x_IdDoc\">1</div><span id=\"x_iddoc\">2</span></td></tr>"), {}},
      {"the reference is normalised, the other cells only trimmed",
       grid("<tr><td><span id=\"p_DescricaoEspecie\"> Ação\n  Comum </span>"
            "<span id=\"p_IdDoc\">12\n 34</span></td></tr>"),
       {{"", "", "", "", "", "", "Ação\n  Comum", "12 34"}}},
      {"process number skips empty cells and non-td siblings",
       grid("<tr><td><span id=\"p_DescricaoUnidadeOrganica\">Juízo</span></td><td>  </td><th>header</th>"
            "<td><span></span></td><td> 1/24.0\n T8LSB </td><td>later</td>"
            "<td><span id=\"p_IdDoc\">5</span></td></tr>"),
       {{"", "", "", "", "Juízo", "1/24.0 T8LSB", "", "5"}}},
      {"no filled cell after the unit",
       grid("<tr><td><span id=\"p_IdDoc\">5</span></td><td><span id=\"p_DescricaoUnidadeOrganica\">U</span></td>"
            "<td> </td></tr>"),
       {{"", "", "", "", "U", "", "", "5"}}},
      {"the unit's parent is not a td",
       grid("<tr><td><div><span id=\"p_DescricaoUnidadeOrganica\">U</span></div></td><td>1/24</td>"
            "<td><span id=\"p_IdDoc\">5</span></td></tr>"),
       {{"", "", "", "", "U", "", "", "5"}}},
      {"the first element of an id is the one read",
       grid("<tr><td><span id=\"p_NomeActo\">first</span></td><td><span id=\"p_NomeActo\">second</span></td>"
            "<td><span id=\"p_IdDoc\">5</span></td></tr>"),
       {{"", "", "first", "", "", "", "", "5"}}},
      {"a cell is any element, before or after its reference, in or out of the grid",
       "<html><body><div id=\"p_lblOrigem\">before</div><table><tr><td><span id=\"p_IdDoc\">5</span></td></tr>"
       "</table><p id=\"p_NomeTribunal\">after</p></body></html>",
       {{"before", "", "", "after", "", "", "", "5"}}},
      {"a cell's id that ends another prefix's reference id",
       grid("<tr><td><span id=\"p_IdDoc_NomeActo\">other</span><span id=\"p_IdDoc\">5</span></td></tr>"),
       {{"", "", "", "", "", "", "", "5"}}},
      {"tag and attribute names in capitals",
       grid("<TR><TD><SPAN ID=\"c_NomeActo\">A</SPAN><Span iD=\"c_IdDoc\">7</Span></TD></TR>"),
       {{"", "", "A", "", "", "", "", "7"}}},
      // A prefix that the selector cannot take literally reads as the selector does: a quote
      // makes it unparsable, a backslash starts an escape. The cells are not found.
      {"a prefix with a quote or a backslash",
       grid("<tr><td><span id='q\"q_NomeActo'>A</span><span id='q\"q_IdDoc'>1</span></td></tr>"
            "<tr><td><span id='b\\b_NomeActo'>B</span><span id='b\\b_IdDoc'>2</span></td></tr>"),
       {{"", "", "", "", "", "", "", "1"}, {"", "", "", "", "", "", "", "2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rows got;
    for (const auto& row : citius::notifications::parse_notifications_grid(c.page)) got.push_back(fields(row));
    // Comparing the complete lists also catches surplus rows, missing rows and a changed order.
    EXPECT_EQ(got, c.rows);
  }
}

// The grid looks cells up through an index of ids; it must agree with text_by_id.
TEST(NotificationsGrid, AgreesWithTextById) {
  // Reads one page by both ways. The process number is not compared, because it is found by its
  // place in the table and has no id to look up.
  const string page = citius_fixture("notifications_grid.html");
  const citius::html::Document doc(page);
  const auto rows = citius::notifications::parse_notifications_grid(page);
  ASSERT_FALSE(rows.empty());
  // Listed in the order of the rows, so that prefixes[i] belongs to rows[i]; the size check below
  // keeps the index in range for both lists.
  const std::vector<string> prefixes = {"ctl00_grid_ctl02", "ctl00_grid_ctl04", "ctl00_grid_ctl05"};
  ASSERT_EQ(rows.size(), prefixes.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto text = [&](const char* suffix) {
      // An id that the page lacks gives no value here but an empty text in the row, hence the
      // value_or.
      return citius::notifications::text_by_id(doc, prefixes[i] + suffix).value_or("");
    };
    EXPECT_EQ(rows[i].origem, text("_lblOrigem"));
    EXPECT_EQ(rows[i].data_elaboracao, text("_DataElaboracao"));
    EXPECT_EQ(rows[i].acto, text("_NomeActo"));
    EXPECT_EQ(rows[i].tribunal, text("_NomeTribunal"));
    EXPECT_EQ(rows[i].un_org, text("_DescricaoUnidadeOrganica"));
    EXPECT_EQ(rows[i].especie, text("_DescricaoEspecie"));
  }
}

}  // namespace

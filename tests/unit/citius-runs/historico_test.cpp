// The history grid, its pager, and the readers of the document popup.
#include "citius/historico.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <regex>
#include <string>

#include "../citius-html/citius_fixture.hpp"
#include "temp_dir.hpp"

namespace {

namespace h = citius::historico;
using std::nullopt;
using std::optional;
using std::string;

// A cell that cannot be read leaves its own field empty and does not drop the row: the second row
// has no popup or count and the third no date, yet both are returned.
TEST(HistoricoPage, RowsCellsAndSkips) {
  const auto parsed = h::parse_historico_page(citius_fixture("historico_rows.html"));
  EXPECT_FALSE(parsed.has_next);
  ASSERT_EQ(parsed.rows.size(), 3u);

  const auto& first = parsed.rows[0];
  EXPECT_EQ(first.date_text, "05/03/2024");
  EXPECT_EQ(first.occurred_at, "2024-03-05T00:00:00.000Z");
  EXPECT_EQ(first.reference, "4711");
  // The value stays percent-encoded as it stood in the link; %2B is not turned into a plus sign.
  EXPECT_EQ(first.popup_w, "abc%2B1");
  EXPECT_EQ(first.attachment_count, 3u);
  EXPECT_EQ(first.name, "Despacho");
  EXPECT_EQ(first.destination, nullopt);  // a no-break space only
  EXPECT_EQ(first.party_name, "Maria Silva");
  EXPECT_EQ(first.quality, "Autora");

  const auto& second = parsed.rows[1];
  EXPECT_EQ(second.reference, "4700");
  EXPECT_EQ(second.popup_w, nullopt);           // docHistoricoPopup: the match is case-sensitive
  // A count that does not fit 32 bits is treated as absent instead of being wrapped or cut.
  EXPECT_EQ(second.attachment_count, nullopt);  // above 4294967295
  EXPECT_EQ(second.name, "Notificação");
  EXPECT_EQ(second.destination, nullopt);
  EXPECT_EQ(second.party_name, nullopt);
  EXPECT_EQ(second.quality, nullopt);

  const auto& third = parsed.rows[2];
  EXPECT_EQ(third.reference, "4690");
  EXPECT_EQ(third.occurred_at, nullopt);
  EXPECT_EQ(third.popup_w, "q");
  EXPECT_EQ(third.attachment_count, 2u);
  EXPECT_EQ(third.destination, "Tribunal");
  EXPECT_EQ(third.party_name, "Rui");
  EXPECT_EQ(third.quality, nullopt);
}

// An element with the name or id "btnPSeguinte" is enough by itself. If the word appears only
// elsewhere, such as in a script, the counter "Página x / y" decides, and there is a next page
// when x is below y. The two are compared as numbers: "10 / 9" gives none, although as text "10"
// sorts before "9". The counter may hold no-break spaces or be split by tags.
TEST(HistoricoPage, NextPageFlag) {
  const struct {
    const char* page;
    bool next;
  } cases[] = {
      {"<input type='image' name='btnPSeguinte' src='n.gif'>", true},
      {"<a id='btnPSeguinte'>seguinte</a>", true},
      {"<script>var b='btnPSeguinte';</script><span>Página 2 / 5</span>", true},
      {"<script>var b='btnPSeguinte';</script><span>Página 5 / 5</span>", false},
      {"<script>var b='btnPSeguinte';</script><span>Página 10 / 9</span>", false},
      {"<script>var b='btnPSeguinte';</script><span>Página\u00A01/\u00A03</span>", true},
      {"<script>var b='btnPSeguinte';</script><span>Página <b>1</b>/3</span>", true},
      {"<script>var b='btnPSeguinte';</script><span>sem contador</span>", false},
      {"<span>Página 1 / 3</span>", false},  // no "btnPSeguinte" anywhere
      {"<input name='btnpseguinte'>", false},
  };
  for (const auto& c : cases) EXPECT_EQ(h::parse_historico_page(c.page).has_next, c.next) << c.page;
}

// The fields imitate a click on the pager's image button, which a browser submits as a pair of
// coordinates, name.x and name.y. Fields that the page lacks are still sent, empty or with a
// default, and pindex goes out as found, here 3, without being raised.
TEST(HistoricoPage, PagerFields) {
  const string page =
      "<input name='__VIEWSTATE' value='V'><input name='__VIEWSTATEGENERATOR' value='G'>"
      "<input name='txtLID' value='L'><input name='pindex' value='3'>";
  const citius::FormFields expected{
      {"__EVENTTARGET", ""}, {"__EVENTARGUMENT", ""}, {"__VIEWSTATE", "V"},   {"__VIEWSTATEGENERATOR", "G"},
      {"__EVENTVALIDATION", ""}, {"DrpPager", "20"},  {"txtLID", "L"},        {"txtFID", ""},
      {"pindex", "3"},        {"pcount", "20"},       {"btnPSeguinte.x", "5"}, {"btnPSeguinte.y", "6"},
  };
  // The order of the fields counts in this comparison, and the lines below rely on it too: index 9
  // is pcount.
  EXPECT_EQ(h::next_page_fields(page), expected);
  // pcount is taken from the page's own field, failing that from DrpPager, and failing both it is
  // 20.
  EXPECT_EQ(h::next_page_fields("<input name='DrpPager' value='50'>")[9].second, "50");
  EXPECT_EQ(h::next_page_fields("<input name='DrpPager' value='50'><input name='pcount' value='7'>")[9].second, "7");
}

// The no-break space counts as white space here, so a cell holding only that is absent; blanks
// between words stay.
TEST(Nonempty, TrimsOrDrops) {
  EXPECT_EQ(h::nonempty(nullopt), nullopt);
  EXPECT_EQ(h::nonempty(string("\u00A0 \t")), nullopt);
  EXPECT_EQ(h::nonempty(string(" a b ")), "a b");
}

TEST(PopupReaders, OptionsSelectionAndActoLink) {
  const string page =
      "<select id='lstAnexos' name='lstAnexos'>"
      "<option value='A'>  Petição\n inicial </option><option value='' selected>vazio</option>"
      "<option value=' B ' selected='selected'>B</option><option>sem valor</option></select>"
      "<select name='ucActoView$ucDocumentosAto$ddlDocumentos'><option value=''>x</option>"
      "<option value='D1'>Doc 1</option><option value='D2'>Doc 2</option></select>";
  const auto options = h::parse_select_options(page, "select#lstAnexos option");
  // Of the four options, the one with an empty value and the one without a value attribute are
  // left out.
  ASSERT_EQ(options.size(), 2u);
  EXPECT_EQ(options[0].value, "A");
  EXPECT_EQ(options[0].text, "Petição inicial");
  EXPECT_FALSE(options[0].selected);
  // The value is kept with its blanks because it is sent back as it is; only the text is
  // normalised.
  EXPECT_EQ(options[1].value, " B ");
  EXPECT_TRUE(options[1].selected);
  // A selector that does not parse gives no options and no error.
  EXPECT_TRUE(h::parse_select_options(page, "select[").empty());

  const citius::html::Document doc(page);
  // The first selected option has an empty value: the first option with a value stands.
  EXPECT_EQ(h::selected_option_value(doc, "lstAnexos", "lstAnexos"), "A");
  // The name "n" matches nothing here, so the drop-down is found by its id alone. In the
  // lstDocumentos case below it is the other way round: that select has only a name.
  EXPECT_EQ(h::selected_option_value(citius::html::Document("<select id='s'><option value='1'>1</option>"
                                                            "<option value='2' selected>2</option></select>"),
                                     "n", "s"),
            "2");
  // Nothing selected: the first option with a value.
  EXPECT_EQ(h::selected_option_value(doc, h::documents_name, h::documents_id), "D1");
  EXPECT_EQ(h::selected_option_value(doc, "none", "none"), nullopt);

  // The value runs up to the first ampersand, quote, ">" or white space, so quoted and unquoted
  // links read alike. An empty value counts as none, and the page name must match in case.
  const std::pair<const char*, optional<string>> links[] = {
      {"<a href='ActoProcessual.aspx?w=xyz&t=1'>", "xyz"},
      {"<a href='ActoProcessual.aspx?w=xyz'>", "xyz"},
      {"<a href=\"ActoProcessual.aspx?w=xyz\">", "xyz"},
      {"src=ActoProcessual.aspx?w=xyz>", "xyz"},
      {"ActoProcessual.aspx?w=xyz abc", "xyz"},
      {"actoprocessual.aspx?w=xyz", nullopt},
      {"ActoProcessual.aspx?w=", nullopt},
  };
  for (const auto& [html, w] : links) EXPECT_EQ(h::extract_acto_processual_w(html), w) << html;
}

// A postback names the changed drop-down as its event target and carries the new value for it,
// while the other drop-down is sent with its current selection. Here the attachment changes from
// A1 to A2 and the document stays at D2, read from a select that has only an id.
TEST(PopupReaders, SelectionPostbackFields) {
  const string page =
      "<input name='__VIEWSTATE' value='V'>"
      "<select name='lstAnexos'><option value='A1' selected>A</option><option value='A2'>B</option></select>"
      "<select id='ucActoView_ucDocumentosAto_ddlDocumentos'><option value='D1'>1</option>"
      "<option value='D2' selected>2</option></select>";
  const citius::FormFields attachments{
      {"__EVENTTARGET", "lstAnexos"}, {"__EVENTARGUMENT", ""},      {"__LASTFOCUS", ""},
      {"__VIEWSTATE", "V"},           {"__VIEWSTATEGENERATOR", ""}, {"__EVENTVALIDATION", ""},
      {"lstAnexos", "A2"},            {h::documents_name, "D2"},
  };
  EXPECT_EQ(h::select_fields(page, h::Dropdown::Attachments, "A2"), attachments);
  // Changing the document instead keeps the same field order: index 6 is the attachment, still A1,
  // and index 7 the document, now D1.
  const auto documents = h::select_fields(page, h::Dropdown::Documents, "D1");
  EXPECT_EQ(documents[0].second, h::documents_name);
  EXPECT_EQ(documents[6].second, "A1");
  EXPECT_EQ(documents[7].second, "D1");
  // No drop-downs on the page: their current values are empty.
  EXPECT_EQ(h::select_fields("<p></p>", h::Dropdown::Documents, "X")[6].second, "");
}

// The last two arguments are the numbers of attachments and of documents. With 1 and 2 the
// document's name tells the files apart, with 2 and 2 both names are needed, and otherwise the
// attachment's name is enough.
TEST(AttachmentName, ByWhicheverListHasMoreThanOne) {
  EXPECT_EQ(h::flattened_attachment_name("Petição", "Documento 2", 1, 1), "Petição");
  EXPECT_EQ(h::flattened_attachment_name("Petição", "Documento 2", 3, 1), "Petição");
  EXPECT_EQ(h::flattened_attachment_name("Petição", "Documento 2", 1, 2), "Documento 2");
  EXPECT_EQ(h::flattened_attachment_name("Petição", "Documento 2", 2, 2), "Petição \u2014 Documento 2");
}

TEST(PersistBytes, NewFileNamedByReferenceAndOrdinal) {
  testsupport::TempDir dir;
  const auto folder = dir.path() / "cache" / "citius";
  // The length is given because the text holds a zero byte: without it the string would end after
  // "%PDF", at 4 bytes instead of 6, and binary content would go unchecked.
  const string bytes("%PDF\0\xFF", 6);
  // Neither "cache" nor "citius" exists yet, so storing must create the whole path.
  auto first = h::persist_bytes(bytes, "4711", 0, folder);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  auto second = h::persist_bytes(bytes, "4711", 0, folder);
  ASSERT_TRUE(second.has_value()) << second.error().message;

  const std::regex name("citius-4711-0-[A-Za-z0-9]{6}\\.pdf");
  EXPECT_TRUE(std::regex_match(first->filename().string(), name)) << *first;
  EXPECT_EQ(first->parent_path(), folder);
  EXPECT_NE(*first, *second);  // the same reference and ordinal never overwrite
  std::ifstream in(*first, std::ios::binary);
  EXPECT_EQ(string(std::istreambuf_iterator<char>(in), {}), bytes);

  struct stat info {};
  ASSERT_EQ(::stat(first->c_str(), &info), 0);
  // The mask can be read only by setting it, so it is set to 0 for a moment and put back at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // The file must have the mode of an ordinary new file: with a mask of 022 that is 0644. A file
  // left as mkstemp makes it, with 0600, would fail here.
  EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
}

TEST(PersistBytes, FolderThatCannotBeMade) {
  testsupport::TempDir dir;
  // The temporary stream closes at the end of the statement, leaving a regular file where the path
  // needs a folder. This makes the creation fail whatever rights the user running the test has.
  std::ofstream(dir.path() / "file") << "x";
  auto stored = h::persist_bytes("x", "1", 0, dir.path() / "file" / "citius");
  ASSERT_FALSE(stored.has_value());
  // Only the beginning is compared, as the rest of the message describes the failure itself.
  EXPECT_TRUE(stored.error().message.starts_with("failed to create attachments dir: ")) << stored.error().message;
  EXPECT_EQ(stored.error().code, citius::CitiusErrorCode::UnexpectedResponse);
}

// The input is written loosely so that the output shows the normal form: attributes get double
// quotes, a quote inside one becomes &quot;, the no-break space and "<" in text are escaped again,
// and br gets no end tag.
TEST(OuterHtml, SerialisesAsABrowserDoes) {
  const citius::html::Document doc("<table><tr><td class=x><a href='a?b=1&amp;c=\"2\"'>T&amp;C&nbsp;&lt;</a><br></td></tr></table>");
  const auto* cell = citius::html::select_first(doc, "td");
  ASSERT_NE(cell, nullptr);
  EXPECT_EQ(h::outer_html(*cell), "<td class=\"x\"><a href=\"a?b=1&amp;c=&quot;2&quot;\">T&amp;C&nbsp;&lt;</a><br></td>");
}

}  // namespace

// The case search, the parties, the history walk and the document downloads against the
// fake portal over TLS.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "portal_test.hpp"
#include "citius/historico.hpp"
#include "citius/parties.hpp"
#include "citius/processos.hpp"
#include "portal_site.hpp"
#include "temp_dir.hpp"

namespace {

using fakeportal::FakePortal;
using runs::html;
using runs::page;

// Binary mode keeps the bytes exactly as served. A path that can't be opened gives an empty
// string, not an error, so a file that was not stored shows up as a mismatch in the caller's
// comparison.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The portal is one instance shared by the tests, while the client and the site are built anew
// with each fixture object. TearDown must therefore reset the portal, or the routes and recorded
// requests of one test would reach the next.
class Pages : public ::testing::Test {
 protected:
  FakePortal& portal = FakePortal::instance();
  citius::CitiusClient client = portaltest::fresh_client();
  runs::Site site = runs::standard_site();

  // The route keeps looking at this site: a later site.get or site.post in a test body changes the
  // portal's answers without another set_route.
  void SetUp() override { portal.set_route(site.route()); }
  void TearDown() override { portal.reset(); }

  // "METHOD target" of every request since the last clear.
  std::vector<std::string> requests() const {
    // Targets keep their query string and percent-encoding, so expected lists spell P/1 as
    // ID=P%2F1.
    std::vector<std::string> out;
    for (const auto& r : portal.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
  // Index 0 is the first request since the last clear. With too few requests at() throws, which
  // fails the test instead of reading past the end.
  std::string body_of(std::size_t index) const { return portal.requests().at(index).body; }
};

TEST_F(Pages, SearchFindsTheFirstMatchDepthFirst) {
  // The number is typed in lower case with a trailing blank, while the tree has "1234/21.5T8LSB".
  // The match must ignore both differences.
  auto found = citius::processos::search_by_process_number(client, "1234/21.5t8lsb ");
  // There are two layers to open: the outer result tells whether the portal could be read, the
  // inner optional whether a process was found.
  ASSERT_TRUE(found.has_value()) << found.error().message;
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->id, "P/1");
  EXPECT_EQ((*found)->label, "1234/21.5T8LSB - Ação Comum");
  // The uno of a hit is the id of the section it was found under, here S2. Later pages need it
  // next to the process id.
  EXPECT_EQ((*found)->uno, "S2");

  // C2 also holds the number: its sections are never asked for.
  EXPECT_EQ(requests(), (std::vector<std::string>{"GET /habilus/myhabilus/myhabilus.aspx",
                                                  "POST /habilus/myhabilus/myhabilus.aspx",
                                                  "POST /habilus/Ajax/TreeElements.ashx",
                                                  "POST /habilus/Ajax/TreeElements.ashx",
                                                  "POST /habilus/Ajax/TreeElements.ashx"}));
  // Request 0 fetched the page and request 1 is the search postback; 2 to 4 ask the tree for C1,
  // S1 and S2.
  const std::string search = body_of(1);
  // Hidden fields go first and in this order, and an empty one such as __EVENTVALIDATION is still
  // sent with no value.
  EXPECT_TRUE(search.starts_with("appPath=%2Fhabilus&__EVENTTARGET=&__EVENTARGUMENT=&__VIEWSTATE=VS-processos&"
                                 "__VIEWSTATEGENERATOR=GEN1&__EVENTVALIDATION=&"
                                 "ctl00%24ctl00%24Conteudo%24cpHabilus%24chkPMCache=True&"))
      << search;
  // The text is sent as typed, not in the form used for matching: lower case is kept, the slash
  // becomes %2F and the trailing blank becomes "+".
  EXPECT_NE(search.find("cpHabilus%24txtFind=1234%2F21.5t8lsb+&"), std::string::npos) << search;
  EXPECT_TRUE(search.ends_with("cpHabilus%24IDN=0&ctl00%24ctl00%24Conteudo%24cpHabilus%24UnO=42")) << search;
  // A court is asked for before its sections. Both requests repeat the search text with chkM=True,
  // whereas listing without a search sends an empty text and chkM=False.
  EXPECT_EQ(body_of(2), "type=court&court=C1&text=1234%2F21.5t8lsb+&chkPM=False&chkM=True&searchOption=1");
  EXPECT_EQ(body_of(4), "type=section&court=C1&section=S2&text=1234%2F21.5t8lsb+&chkPM=False&chkM=True&searchOption=1");
}

TEST_F(Pages, SearchNotFoundAndItsFailures) {
  // No node carries this number, so the walk has to visit the whole tree before it can say so.
  auto missing = citius::processos::search_by_process_number(client, "777/20.0T8LSB");
  ASSERT_TRUE(missing.has_value()) << missing.error().message;
  // Not found is a success holding an empty optional, kept apart from the failures below.
  EXPECT_FALSE(missing->has_value());
  EXPECT_EQ(requests().size(), 7u);  // page, search, C1, S1, S2, C2, S3
  // Without this clear the count of 2 further down would include the seven requests of the first
  // search.
  portal.clear_requests();

  // A search answer without courts sends no tree request.
  site.post(runs::processos, {}, html("<p>nada</p>"));
  auto none = citius::processos::search_by_process_number(client, "1234/21.5T8LSB");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(requests().size(), 2u);

  // Runs one search against the given site and hands back its error. If the search succeeds
  // against expectation, the default error returned makes the caller's message check fail too, and
  // error() is not read on a result that holds a value.
  const auto failure = [&](runs::Site& s) {
    // Every block below builds its own site, so an override made for one failure does not carry
    // over into the next. The route must be set before the search, because the fixture's own site
    // is still installed.
    portal.set_route(s.route());
    auto result = citius::processos::search_by_process_number(client, "1234/21.5T8LSB");
    EXPECT_FALSE(result.has_value());
    return result ? citius::CitiusError{} : result.error();
  };
  {
    auto s = runs::standard_site();
    // The strings in braces are pieces of the request body, so the 500 answers the tree request
    // for court C1 and leaves the others as they were.
    s.post(runs::tree, {"type=court&court=C1&"}, runs::status(500));
    const auto error = failure(s);
    EXPECT_EQ(error.message, "TreeElements.ashx returned HTTP 500 at " + portal.origin() + runs::tree);
    // The code separates a portal that answers badly from a session that has ended, which is
    // reported as InvalidCredentials below.
    EXPECT_EQ(error.code, citius::CitiusErrorCode::UnexpectedResponse);
  }
  {
    // The second court fails before a later one could be asked.
    auto s = runs::standard_site();
    // S2 normally holds the match and would end the walk. Giving it an unrelated process sends the
    // search on to C2, whose 503 must end it as an error and not as "not found".
    s.post(runs::tree, {"type=section&court=C1&section=S2&"}, html("<span class='process' id='X'>1/1</span>"))
        .post(runs::tree, {"type=court&court=C2&"}, runs::status(503));
    EXPECT_EQ(failure(s).message, "TreeElements.ashx returned HTTP 503 at " + portal.origin() + runs::tree);
  }
  {
    auto s = runs::standard_site();
    // The login form served in place of the page counts as an ended session, even without a
    // redirect.
    s.get(runs::processos, page("login_form.html"));
    const auto error = failure(s);
    EXPECT_EQ(error.message, "session expired while opening Processos");
    EXPECT_EQ(error.code, citius::CitiusErrorCode::InvalidCredentials);
  }
  {
    auto s = runs::standard_site();
    // Here the page behind the redirect is not the login form, so the address Login.aspx alone has
    // to give the ended session away.
    s.get(runs::processos, runs::Page{302, "", "text/html", "/habilus/myhabilus/Login.aspx?x=1"})
        .get("/habilus/myhabilus/Login.aspx?x=1", html("<p>not the form</p>"));
    EXPECT_EQ(failure(s).message, "session expired while opening Processos");
  }
  {
    auto s = runs::standard_site();
    // The court node is present but the form state is not. The postback can't be built without
    // __VIEWSTATE, so the search ends with an error before it is sent.
    s.get(runs::processos, html("<span class='court' id='C1'>x</span>"));
    EXPECT_EQ(failure(s).message, "myhabilus.aspx missing __VIEWSTATE");
  }
  {
    auto s = runs::standard_site();
    // The opening page is fine and the form comes as the answer to the postback. The message names
    // that later step, so the two moments can be told apart.
    s.post(runs::processos, {}, page("login_form.html"));
    const auto error = failure(s);
    EXPECT_EQ(error.message, "session expired during process search");
    EXPECT_EQ(error.code, citius::CitiusErrorCode::InvalidCredentials);
  }
}

TEST_F(Pages, ActiveProcessesInTreeOrder) {
  auto all = citius::processos::list_active_processes(client);
  ASSERT_TRUE(all.has_value()) << all.error().message;
  std::vector<std::string> seen;
  for (const auto& p : *all) seen.push_back(p.id + "|" + p.label + "|" + p.uno);
  // P/1 and P3 share a label and both stay, and P4 is listed with an empty label. Neither
  // duplicates nor blanks are dropped at this level; the import decides about them.
  EXPECT_EQ(seen, (std::vector<std::string>{"P9|999/20.0T8LSB - Outro|S1", "P8|888/20.0T8LSB - Erro|S1",
                                            "P/1|1234/21.5T8LSB - Ação Comum|S2", "P3|1234/21.5T8LSB - Ação Comum|S3",
                                            "P4||S3"}));
  const auto sent = portal.requests();
  // One page, two courts and three sections make six.
  ASSERT_EQ(sent.size(), 6u);  // no search postback
  EXPECT_EQ(sent[1].body, "type=court&court=C1&text=&chkPM=False&chkM=False&searchOption=1");
  EXPECT_EQ(sent[2].body, "type=section&court=C1&section=S1&text=&chkPM=False&chkM=False&searchOption=1");
}

TEST_F(Pages, PartiesWithTheirDetails) {
  auto parties = citius::parties::fetch_parties(client, "P/1", "S2");
  ASSERT_TRUE(parties.has_value()) << parties.error().message;
  ASSERT_EQ(parties->size(), 7u);
  // A detail page that fails costs this party its contacts and tax number, but the party stays in
  // the list and the call succeeds.
  const auto& author = (*parties)[0];
  EXPECT_EQ(author.citius_interveniente_id, "P1");
  EXPECT_TRUE(author.contacts.empty());  // its detail page answers 500
  EXPECT_EQ(author.tax_id, std::nullopt);
  const auto& lawyer = (*parties)[1];
  EXPECT_EQ(lawyer.tax_id, "123456789");
  EXPECT_EQ(lawyer.contacts.size(), 9u);
  // The address keeps the spelling of the page, capitals included. Ignoring case is left to the
  // comparison in fetch_mandatario_emails.
  EXPECT_EQ(lawyer.email, "RUI@Advogados.pt");
  // The parent is the id of the party this one belongs to in the tree: lawyer L1 acts for P1.
  EXPECT_EQ(lawyer.parent_citius_interveniente_id, "P1");

  std::vector<std::string> sent = requests();
  EXPECT_EQ(sent.front(), "GET /habilus/myhabilus/i.aspx?ID=P%2F1&UNO=S2");
  EXPECT_EQ(sent.size(), 8u);  // the tree, then one detail per party in order
  EXPECT_EQ(sent[1], "GET /habilus/myhabilus/id.aspx?ID=P1");
  EXPECT_EQ(sent[2], "GET /habilus/myhabilus/id.aspx?ID=L1");

  // When the tree page itself fails there is no party to return, so this is an error, unlike a
  // failed detail page.
  auto failed = citius::parties::fetch_parties(client, "P9", "S1");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message,
            "i.aspx returned HTTP 500 at " + portal.origin() + "/habilus/myhabilus/i.aspx?ID=P9&UNO=S1");
}

TEST_F(Pages, LawyerEmailsWithoutRepeats) {
  // L1 (RUI@Advogados.pt), L4 and L3 (rui@ADVOGADOS.pt, outro@x.pt) are lawyers; L2 is a
  // "Mandatária", which the role test does not take.
  auto emails = citius::parties::fetch_mandatario_emails(client, "P/1", "S2");
  ASSERT_TRUE(emails.has_value()) << emails.error().message;
  EXPECT_EQ(*emails, (std::vector<std::string>{"RUI@Advogados.pt", "outro@x.pt"}));
  auto failed = citius::parties::fetch_mandatario_emails(client, "P9", "S1");
  ASSERT_FALSE(failed.has_value());

  // The detail's e-mail (its last e-mail row) comes before the contacts: rows A then B give
  // B, then A; a lawyer whose detail cannot be read adds nothing and is not reported.
  site.get("/habilus/myhabilus/i.aspx?ID=Q1&UNO=S9",
           html("<ul id='interv'><li><span class='interv' id='M1'>Mandat\u00E1rio: Um</span></li>"
                "<li><span class='interv' id='M2'>Mandat\u00E1rio: Dois</span></li></ul>"))
      .get("/habilus/myhabilus/id.aspx?ID=M1",
           html("<table><tr><td><img src='email.gif'></td><td>a@x.pt</td></tr>"
                "<tr><td><img src='email.gif'></td><td>b@x.pt</td></tr></table>"))
      .get("/habilus/myhabilus/id.aspx?ID=M2", runs::status(500));
  auto ordered = citius::parties::fetch_mandatario_emails(client, "Q1", "S9");
  ASSERT_TRUE(ordered.has_value()) << ordered.error().message;
  // For M1 the e-mail field gives b, then the contacts give a and b. The second b is a repeat,
  // which leaves b, a. M2 adds nothing because its detail page answers 500.
  EXPECT_EQ(*ordered, (std::vector<std::string>{"b@x.pt", "a@x.pt"}));
}

TEST_F(Pages, HistoryWalkStopsAtAKnownReference) {
  // The first page holds 50 and 40, the second 30, 20 and 10. The walk reads downwards and ends at
  // 30, the first known reference it meets, so 20 is not reached.
  auto rows = citius::historico::walk_historico(client, "P/1", "S2", {"20", "30"});
  ASSERT_TRUE(rows.has_value()) << rows.error().message;
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].reference, "50");
  EXPECT_EQ((*rows)[1].reference, "40");
  auto sent = portal.requests();
  // One GET for the first page and one pager postback for the second.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].method, "POST");
  EXPECT_EQ(sent[1].target, "/habilus/myhabilus/h.aspx?ID=P%2F1&UNO=S2");
  // The form state of page one goes back with the request, and the pager button is sent as an
  // image button, by its x and y coordinates in place of a plain value.
  EXPECT_EQ(sent[1].body,
            "__EVENTTARGET=&__EVENTARGUMENT=&__VIEWSTATE=VS-h1&__VIEWSTATEGENERATOR=&__EVENTVALIDATION=EV-h1&"
            "DrpPager=2&txtLID=L9&txtFID=&pindex=0&pcount=2&btnPSeguinte.x=5&btnPSeguinte.y=6");

  // Known on the first page: no postback.
  portal.clear_requests();
  auto first_page = citius::historico::walk_historico(client, "P/1", "S2", {"40"});
  ASSERT_TRUE(first_page.has_value());
  // Row 50 stands above the known 40. The known row itself is left out of the result.
  EXPECT_EQ(first_page->size(), 1u);
  EXPECT_EQ(portal.requests().size(), 1u);

  // Nothing known: every row of both pages, newest first.
  auto all = citius::historico::walk_historico(client, "P/1", "S2", {});
  ASSERT_TRUE(all.has_value());
  std::vector<std::string> refs;
  for (const auto& r : *all) refs.push_back(r.reference);
  EXPECT_EQ(refs, (std::vector<std::string>{"50", "40", "30", "20", "10"}));

  // A first page that cannot be read fails the whole walk, with the full address in the message.
  auto failed = citius::historico::walk_historico(client, "P9", "S1", {});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message,
            "h.aspx returned HTTP 500 at " + portal.origin() + "/habilus/myhabilus/h.aspx?ID=P9&UNO=S1");
}

TEST_F(Pages, HistoryWithThreePagesSendsTwoPostbacks) {
  const std::string target = "/habilus/myhabilus/h.aspx?ID=P%2F1&UNO=S2";
  // Builds a one-row page that offers a next page: pindex tells which page it is, and the presence
  // of btnPSeguinte is what keeps the walk going.
  const auto grid = [](const std::string& ref, const std::string& index) {
    return html("<input name='pindex' value='" + index + "'><table id='dgHist'><tr><td>1/1/2024</td><td>" + ref +
                "</td><td></td><td>x</td></tr></table><input name='btnPSeguinte'>");
  };
  // The second postback is answered only if it carries pindex=1, the value from page two. A walk
  // that sent the form of the first page again would get page two once more. The last page has no
  // button, which ends the walk.
  site.get(target, grid("3", "0"))
      .post(target, {"pindex=0"}, grid("2", "1"))
      .post(target, {"pindex=1"}, html("<table id='dgHist'><tr><td>1/1/2024</td><td>1</td><td></td><td>x</td></tr></table>"));
  auto rows = citius::historico::walk_historico(client, "P/1", "S2", {});
  ASSERT_TRUE(rows.has_value()) << rows.error().message;
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[2].reference, "1");
  EXPECT_EQ(portal.requests().size(), 3u);
}

// Adds a place to store downloads. The member order matters: folder is computed from dir, so dir
// must be declared first. Nothing here creates the "citius" folder; the download has to.
class Documents : public Pages {
 protected:
  testsupport::TempDir dir;
  std::filesystem::path folder = dir.path() / "citius";

  // Ordinal, name and the stored bytes go into one string, so a single comparison checks the
  // order, the numbering and what is on disk.
  std::vector<std::string> names(const std::vector<citius::historico::DownloadedAttachment>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(std::to_string(f.ordinal) + " " + f.name + " " + read_file(f.path));
    return out;
  }
};

TEST_F(Documents, AttachmentsSelectedAndPostedBack) {
  auto files = citius::historico::download_attachments(client, "w50", "50", folder);
  ASSERT_TRUE(files.has_value()) << files.error().message;
  EXPECT_EQ(names(*files), (std::vector<std::string>{"0 Petição %PDF-A", "1 Procuração %PDF-B"}));
  // A name holds the reference, the ordinal and six letters or digits. That tail keeps two files
  // apart when reference and ordinal are the same.
  const std::regex file_name("citius-50-[01]-[A-Za-z0-9]{6}\\.pdf");
  for (const auto& f : *files) {
    EXPECT_EQ(f.path.parent_path(), folder);
    EXPECT_TRUE(std::regex_match(f.path.filename().string(), file_name)) << f.path;
  }
  // The selected attachment needs no postback; the other one, one.
  std::vector<std::string> sent = requests();
  // The popup, the PDF of the selected attachment, the postback for the other attachment and its
  // PDF.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[1], "GET /habilus/myhabilus/ProcessosMandatario/ActoProcessual.aspx?w=pdfA");
  EXPECT_EQ(sent[2], "POST /habilus/myhabilus/ProcessosMandatario/DocHistoricoPopup.aspx?w=w50");
  // __EVENTTARGET names the drop-down that is being changed, as a browser would on a change of
  // selection. The document drop-down is sent as well, here with an empty value.
  EXPECT_EQ(body_of(2),
            "__EVENTTARGET=lstAnexos&__EVENTARGUMENT=&__LASTFOCUS=&__VIEWSTATE=VS-popup-a&__VIEWSTATEGENERATOR=&"
            "__EVENTVALIDATION=&lstAnexos=a2&ucActoView%24ucDocumentosAto%24ddlDocumentos=");
}

// A popup page with both drop-downs: attachment `a` and document `d` selected.
runs::Page popup(const std::string& a, const std::string& d, const std::vector<std::string>& docs = {"d1", "d2"}) {
  // The view state is named after the selection, for example VS-a1d1, so two states of the popup
  // can be told apart in a request.
  std::string body = "<input name='__VIEWSTATE' value='VS-" + a + d + "'><select id='lstAnexos'>";
  for (const auto& [value, text] : {std::pair{"a1", "A"}, std::pair{"a2", "B"}})
    body += std::string("<option value='") + value + "'" + (a == value ? " selected" : "") + ">" + text + "</option>";
  body += "</select><select name='ucActoView$ucDocumentosAto$ddlDocumentos'>";
  for (const auto& doc : docs) {
    // Text for the document options: d1 is X, d2 is Y, and every other value is Z.
    const std::string text = doc == "d1" ? "X" : doc == "d2" ? "Y" : "Z";
    body += "<option value='" + doc + "'" + (d == doc ? " selected" : "") + ">" + text + "</option>";
  }
  // The link names both selections, such as pdf-a2-d1. Reading the popup in the wrong state would
  // fetch another file and show in the contents.
  body += "</select><iframe src='ActoProcessual.aspx?w=pdf-" + a + "-" + d + "'></iframe>";
  return html(body);
}

TEST_F(Documents, EveryDocumentOfEveryAttachment) {
  const std::string target = std::string(runs::popup_path) + "wm";
  const std::string docs_target = "__EVENTTARGET=ucActoView%24ucDocumentosAto%24ddlDocumentos&";
  site.get(target, popup("a1", "d1"))
      .post(target, {"__EVENTTARGET=lstAnexos&", "lstAnexos=a2&"}, popup("a2", "d1"))
      .post(target, {docs_target, "lstAnexos=a1&", "ddlDocumentos=d2"}, popup("a1", "d2"))
      .post(target, {docs_target, "lstAnexos=a2&", "ddlDocumentos=d2"}, popup("a2", "d2"));
  for (const char* w : {"pdf-a1-d1", "pdf-a1-d2", "pdf-a2-d1", "pdf-a2-d2"}) site.get(std::string(runs::acto_path) + w, runs::pdf(std::string("%PDF-") + w));

  auto files = citius::historico::download_attachments(client, "wm", "7", folder);
  ASSERT_TRUE(files.has_value()) << files.error().message;
  EXPECT_EQ(names(*files), (std::vector<std::string>{"0 A \u2014 X %PDF-pdf-a1-d1", "1 A \u2014 Y %PDF-pdf-a1-d2",
                                                     "2 B \u2014 X %PDF-pdf-a2-d1", "3 B \u2014 Y %PDF-pdf-a2-d2"}));
}

TEST_F(Documents, ASelectedEntryAfterAnotherOneIsSelectedAgain) {
  // The popup opens on attachment B; after the postback for A the page shows A, so B must be
  // selected again to be read. The same holds for the documents of an act.
  const std::string target = std::string(runs::popup_path) + "wb";
  const auto attachment = [](bool a_selected, const std::string& w) {
    return html(std::string("<select id='lstAnexos'><option value='a1'") + (a_selected ? " selected" : "") +
                ">A</option><option value='a2'" + (a_selected ? "" : " selected") +
                ">B</option></select><a href='ActoProcessual.aspx?w=" + w + "'>");
  };
  site.get(target, attachment(false, "pb"))
      .post(target, {"lstAnexos=a1"}, attachment(true, "pa"))
      .post(target, {"lstAnexos=a2"}, attachment(false, "pb"))
      .get(std::string(runs::acto_path) + "pa", runs::pdf("%PDF-A"))
      .get(std::string(runs::acto_path) + "pb", runs::pdf("%PDF-B"));
  auto files = citius::historico::download_attachments(client, "wb", "5", folder);
  ASSERT_TRUE(files.has_value()) << files.error().message;
  EXPECT_EQ(names(*files), (std::vector<std::string>{"0 A %PDF-A", "1 B %PDF-B"}));

  const std::string docs_target = std::string(runs::popup_path) + "wd";
  const auto act = [](bool x_selected, const std::string& w) {
    return html(std::string("<select id='ucActoView_ucDocumentosAto_ddlDocumentos'><option value='d1'") +
                (x_selected ? " selected" : "") + ">X</option><option value='d2'" + (x_selected ? "" : " selected") +
                ">Y</option></select><a href='ActoProcessual.aspx?w=" + w + "'>");
  };
  site.get(docs_target, act(false, "py"))
      .post(docs_target, {"ddlDocumentos=d1"}, act(true, "px"))
      .post(docs_target, {"ddlDocumentos=d2"}, act(false, "py"))
      .get(std::string(runs::acto_path) + "px", runs::pdf("%PDF-X"))
      .get(std::string(runs::acto_path) + "py", runs::pdf("%PDF-Y"));
  auto documents = citius::historico::download_attachments(client, "wd", "6", folder);
  ASSERT_TRUE(documents.has_value()) << documents.error().message;
  EXPECT_EQ(names(*documents), (std::vector<std::string>{"0 X %PDF-X", "1 Y %PDF-Y"}));
}

TEST_F(Documents, AFailedDocumentIsPassedOverAndTheOthersKeepTheirPlaces) {
  const std::string target = std::string(runs::popup_path) + "w3";
  // One attachment whose act has three documents; the second one's PDF answers 500.
  std::string body = "<select id='ucActoView_ucDocumentosAto_ddlDocumentos'><option value='d1' selected>X</option>"
                     "<option value='d2'>Y</option><option value='d3'>Z</option></select>";
  site.get(target, html(body + "<a href='ActoProcessual.aspx?w=x1'>"))
      .post(target, {"ddlDocumentos=d2"}, html(body + "<a href='ActoProcessual.aspx?w=x2'>"))
      .post(target, {"ddlDocumentos=d3"}, html(body + "<a href='ActoProcessual.aspx?w=x3'>"))
      .get(std::string(runs::acto_path) + "x1", runs::pdf("%PDF-one"))
      .get(std::string(runs::acto_path) + "x2", runs::status(500))
      .get(std::string(runs::acto_path) + "x3", runs::pdf("%PDF-three"));
  auto files = citius::historico::download_attachments(client, "w3", "9", folder);
  ASSERT_TRUE(files.has_value()) << files.error().message;
  // The third document is the third whatever became of the second.
  EXPECT_EQ(names(*files), (std::vector<std::string>{"0 X %PDF-one", "2 Z %PDF-three"}));
  EXPECT_NE((*files)[1].path.filename().string().find("citius-9-2-"), std::string::npos);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 2);
}

TEST_F(Documents, SingleActsEmptyAnswersAndErrorPages) {
  // No drop-downs: one act named "Documento".
  auto single = citius::historico::download_attachments(client, "w30", "30", folder);
  ASSERT_TRUE(single.has_value());
  EXPECT_EQ(names(*single), (std::vector<std::string>{"0 Documento %PDF-30"}));

  // The popup is the portal's error page: nothing, and no error.
  auto erro = citius::historico::download_attachments(client, "w20", "20", folder);
  // Content that offers nothing to download is a success with an empty list. The caller has to
  // notice the emptiness itself, as the sync does with its warning.
  ASSERT_TRUE(erro.has_value());
  EXPECT_TRUE(erro->empty());

  // No ActoProcessual link, or an empty PDF: nothing stored.
  site.get(std::string(runs::popup_path) + "none", html("<p>sem documentos</p>"))
      .get(std::string(runs::popup_path) + "empty", html("<a href='ActoProcessual.aspx?w=e'>"))
      .get(std::string(runs::acto_path) + "e", runs::pdf(""))
      .get(std::string(runs::popup_path) + "bad", runs::status(500));
  for (const char* w : {"none", "empty"}) {
    auto nothing = citius::historico::download_attachments(client, w, "1", folder);
    ASSERT_TRUE(nothing.has_value()) << w;
    EXPECT_TRUE(nothing->empty()) << w;
  }

  // A popup that answers with an HTTP failure is an error, in contrast to a popup that was read
  // and had no documents.
  auto failed = citius::historico::download_attachments(client, "bad", "1", folder);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "DocHistoricoPopup returned HTTP 500 at " + portal.origin() + runs::popup_path + "bad");

  // The empty PDF is an error of download_acto_pdf itself.
  std::string popup_page;
  std::uint32_t next = 0;
  std::vector<citius::historico::DownloadedAttachment> stored;
  citius::historico::DownloadCtx ctx{client, "", popup_page, "1", folder, next, stored};
  // The same link gave an empty success through download_attachments above, so that is the level
  // where a failed document is passed over.
  auto empty = citius::historico::download_acto_pdf(ctx, "e");
  ASSERT_FALSE(empty.has_value());
  // Status 200 is not enough to count as a PDF; the message gives the byte count because the
  // status alone would not explain the refusal.
  EXPECT_EQ(empty.error().message, "ActoProcessual returned HTTP 200 (0 bytes)");
}

}  // namespace

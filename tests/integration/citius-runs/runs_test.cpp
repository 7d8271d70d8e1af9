// The two portal runs, citius_sync and citius_import_active_processes, as commands: the
// keychain of gnome-keyring (run under scripts/with-keyring), the fake portal over TLS, and
// the events they send, recorded.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <random>
#include <set>
#include <thread>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "slowdown.hpp"
#include "portal_test.hpp"
#include "citius/commands.hpp"
#include "citius/secrets.hpp"
#include "citius/session.hpp"
#include "citius/state.hpp"
#include "citius/sync.hpp"
#include "memory_probe.hpp"
#include "platform/keychain.hpp"
#include "platform/memory.hpp"
#include "runs_fixture.hpp"
#include "temp_dir.hpp"
#include "command_call.hpp"

namespace {

using namespace std::chrono_literals;
using fakeportal::FakePortal;
using util::Json;
namespace c = citius::commands;

// The known references are what the front-end already holds. The fake history has movements 10 to
// 50, so known "20" brings 30, 40 and 50, while known "50", the newest, brings nothing. The empty
// default lets the walk read on without a stopping point.
Json sync_case(const std::string& id, const std::string& number, std::vector<std::string> known = {}) {
  return Json{{"caseId", id}, {"courtCaseNumber", number}, {"knownReferences", known}};
}

// The command reads its arguments under the key "options". This helper can only pass a real
// boolean, so the test of unreadable arguments builds its Json by hand.
Json sync_args(bool fetch_unread, std::vector<Json> cases) {
  return Json{{"options", Json{{"fetchUnread", fetch_unread}, {"cases", cases}}}};
}

// Adds readers for the recorded events to the fixture. The sink gathers events over all calls of a
// test, so a test that runs a command twice has to clear the sink between the runs or cut the
// earlier events off before it compares.
class Runs : public runs::Fixture {
 protected:
  // The payloads of one event name, in order.
  std::vector<Json> events(const char* name) const { return sink->payloads(name); }
  // "type" or "type caseId" of each payload.
  static std::vector<std::string> outline(const std::vector<Json>& payloads) {
    // Keeps the order of the payloads, so comparing an outline checks sequence and number at once.
    // {"type":"party","caseId":"c1"} becomes "party c1"; a run-level event such as "done" has no
    // case and stays a single word.
    std::vector<std::string> out;
    for (const auto& p : payloads) {
      std::string line = p.at("type").get<std::string>();
      if (p.contains("caseId")) line += " " + p.at("caseId").get<std::string>();
      out.push_back(line);
    }
    return out;
  }
  // The first payload of the type (and case, when given).
  static Json first(const std::vector<Json>& payloads, const std::string& type, const std::string& case_id = "") {
    // Scans in sending order and returns a copy of the earliest match. A payload without a caseId
    // counts as "", so it matches only when the caller asks for no case.
    for (const auto& p : payloads)
      if (p.at("type") == type && (case_id.empty() || p.value("caseId", "") == case_id)) return p;
    // ADD_FAILURE marks the test as failed but does not stop it; the caller goes on with a null
    // Json.
    ADD_FAILURE() << "no " << type << " " << case_id;
    return Json();
  }
  // The cache folder handed to the app, plus "citius". The run makes this folder itself, so a test
  // that wants a file in it beforehand has to create it first.
  std::filesystem::path citius_dir() const { return folders.path() / "cache" / "citius"; }
};

// One case for each way a case can end: c1 is finished, c2 is not in the portal's list, c3 fails
// at its history, and c4 is refused with the portal's own text.
TEST_F(Runs, SyncOfFourCases) {
  const auto reply = call(c::sync, sync_args(false, {sync_case("c1", "1234/21.5T8LSB", {"20"}),
                                                     sync_case("c2", "777/20.0T8LSB"), sync_case("c3", "999/20.0T8LSB"),
                                                     sync_case("c4", "888/20.0T8LSB")}));
  ASSERT_TRUE(reply.has_value()) << reply.error();
  // Success is a null reply; all results travel as events.
  EXPECT_EQ(*reply, Json(nullptr));

  const auto sync = events("citius-sync");
  // The positions matter for the indexes used below: 0 started, 1 notifications, 2 and 3 the start
  // and header of c1, 4 to 10 its parties, 11 the plan, 12 to 14 the movements, 15 and 16 the
  // attachments, 21 and 22 the warnings of c3.
  std::vector<std::string> expected{"started", "unreadNotifications", "caseStarted c1", "caseHeader c1"};
  for (int i = 0; i < 7; ++i) expected.push_back("party c1");
  for (const char* line : {"caseMovementsPlanned c1", "movement c1", "movement c1", "movement c1", "attachment c1",
                           "attachment c1", "caseFinished c1", "caseStarted c2", "caseSkipped c2", "caseStarted c3",
                           "warning c3", "warning c3", "error c3", "caseStarted c4", "caseSkipped c4", "done"})
    expected.push_back(line);
  EXPECT_EQ(outline(sync), expected);

  EXPECT_EQ(first(sync, "unreadNotifications").at("notifications").size(), 3u);
  // Comparing the dumped text fixes the order of the keys as well as the values, and shows that no
  // further key is sent.
  EXPECT_EQ(first(sync, "caseStarted", "c1").dump(),
            R"({"type":"caseStarted","caseId":"c1","courtCaseNumber":"1234/21.5T8LSB"})");
  EXPECT_EQ(first(sync, "caseHeader", "c1").dump(),
            R"({"type":"caseHeader","caseId":"c1","court":"Tribunal Judicial da Comarca de Lisboa",)"
            R"("courtSection":"Juízo Central Cível - Juiz 3","species":"Ação de Processo Comum",)"
            R"("actionValue":"30000.00","filedAt":"2021-03-05T00:00:00.000Z"})");
  // Only the start is compared because the contacts follow. The representative points to the party
  // P1, the event just before it, through parentCitiusIntervenienteId.
  EXPECT_TRUE(sync[5].dump().starts_with(
      R"({"type":"party","caseId":"c1","role":"Mandatário","name":"Dr. Rui Costa","taxId":"123456789",)"
      R"("citiusIntervenienteId":"L1","parentCitiusIntervenienteId":"P1","contacts":[{"type":"email",)"))
      << sync[5];
  // A party without a tax id or a parent leaves those keys out instead of sending them as null;
  // the contacts are sent even when empty.
  EXPECT_EQ(sync[4].dump(), R"({"type":"party","caseId":"c1","role":"Autor","name":"Maria da Silva",)"
                            R"("citiusIntervenienteId":"P1","contacts":[]})");
  // The plan counts what will be sent, 30, 40 and 50, and not the known 20.
  EXPECT_EQ(first(sync, "caseMovementsPlanned", "c1").at("total"), 3);

  // Oldest first; 30 is unread (its notification names 1234/21.5T8LSB-A) and so not fetched.
  EXPECT_EQ(sync[12].dump(),
            R"({"type":"movement","caseId":"c1","reference":"30","occurredAt":"2024-04-08T00:00:00.000Z",)"
            R"("name":"Despacho","isUnread":true,"willFetchAttachments":false})");
  // 40 is read and still has nothing to fetch. It stays so when fetchUnread is true, unlike 30, so
  // its false does not come from the unread rule.
  EXPECT_EQ(sync[13].dump(),
            R"({"type":"movement","caseId":"c1","reference":"40","occurredAt":"2024-04-09T00:00:00.000Z",)"
            R"("name":"Conclusão","isUnread":false,"willFetchAttachments":false})");
  EXPECT_EQ(sync[14].dump(),
            R"({"type":"movement","caseId":"c1","reference":"50","occurredAt":"2024-04-10T00:00:00.000Z",)"
            R"("name":"Sentença","destination":"Mandatário","quality":"Mandatário do Autor",)"
            R"("partyName":"Dr. Rui Costa","isUnread":false,"willFetchAttachments":true})");
  // Both attachments belong to movement 50. The ordinal is the position less 15, so event 15 is
  // document 0 and event 16 is document 1.
  for (int i : {15, 16}) {
    const Json& a = sync[i];
    EXPECT_EQ(a.at("reference"), "50");
    EXPECT_EQ(a.at("ordinal"), i - 15);
    EXPECT_EQ(a.at("name"), i == 15 ? "Petição" : "Procuração");
    const std::filesystem::path path = a.at("path").get<std::string>();
    EXPECT_EQ(path.parent_path(), citius_dir());
    // The name is built from the reference and the ordinal, followed by a part that differs from
    // file to file. Only the fixed part can be compared.
    EXPECT_TRUE(path.filename().string().starts_with("citius-50-" + std::to_string(i - 15) + "-")) << path;
    std::ifstream in(path, std::ios::binary);
    // Reading the bytes back shows that each document was stored under its own event and that the
    // two were not swapped.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), i == 15 ? "%PDF-A" : "%PDF-B");
  }
  EXPECT_TRUE(sync[15].dump().starts_with(
      R"({"type":"attachment","caseId":"c1","reference":"50","ordinal":0,"name":"Petição","path":")"))
      << sync[15];

  // A number that the search does not find is a skip with a reason, not an error.
  EXPECT_EQ(first(sync, "caseSkipped", "c2").at("reason"), "process not found in CITIUS Processos search");
  // A failing header or parties page costs the case only that part: each gives a warning and the
  // case goes on. The failing history just below ends the case with an error.
  EXPECT_EQ(sync[21].at("message"), "failed to fetch case header: dp.aspx redirected to error at " + portal.origin() +
                                        "/habilus/myhabilus/dp.aspx?ID=P9&UNO=S1");
  EXPECT_EQ(sync[22].at("message"),
            "failed to fetch parties: i.aspx returned HTTP 500 at " + portal.origin() + "/habilus/myhabilus/i.aspx?ID=P9&UNO=S1");
  EXPECT_EQ(first(sync, "error", "c3").at("message"),
            "h.aspx returned HTTP 500 at " + portal.origin() + "/habilus/myhabilus/h.aspx?ID=P9&UNO=S1");
  // The reason is the portal's own sentence, passed on as it came.
  EXPECT_EQ(first(sync, "caseSkipped", "c4").at("reason"), "O processo indicado não existe ou não tem acesso.");
  // Only c1 counts as processed: the skipped c2 and c4 and the failed c3 do not. The three
  // movements and two attachments are all from c1.
  EXPECT_EQ(sync.back().dump(), R"({"type":"done","casesProcessed":1,"movementsEmitted":3,"attachmentsEmitted":2})");
}

// The number is given with blanks around it and in lower case, and still finds the process. Known
// "10" makes the walk go one movement further back than in the test before, to 20.
TEST_F(Runs, SyncFetchingUnreadDocumentsAndWarningForAnErrorPopup) {
  ASSERT_TRUE(call(c::sync, sync_args(true, {sync_case("c1", " 1234/21.5t8lsb ", {"10"})})).has_value());
  const auto sync = events("citius-sync");
  std::vector<std::string> lines;
  for (const auto& p : sync) {
    if (p.at("type") == "movement") {
      // Folds the two flags into the line, so one list shows both what was sent and why documents
      // did or did not follow.
      lines.push_back("movement " + p.at("reference").get<std::string>() + (p.at("isUnread") == true ? " unread" : "") +
                      (p.at("willFetchAttachments") == true ? " fetch" : ""));
    } else if (p.at("type") == "attachment") {
      lines.push_back("attachment " + p.at("reference").get<std::string>() + " " + p.at("name").get<std::string>());
    } else if (p.at("type") == "warning") {
      lines.push_back("warning " + p.at("message").get<std::string>());
    }
  }
  // With fetchUnread true, the unread 30 is fetched as well. The popup of 20 yields no document: a
  // warning takes the place of its attachments and the walk goes on with 30.
  EXPECT_EQ(lines, (std::vector<std::string>{"movement 20 fetch",
                                             "warning movement 20 has a Doc link but attachments were not downloadable",
                                             "movement 30 unread fetch", "attachment 30 Documento", "movement 40",
                                             "movement 50 fetch", "attachment 50 Petição", "attachment 50 Procuração"}));
  // 20 counts as a sent movement although its documents failed, which makes four. The attachments
  // are one of 30 and two of 50.
  EXPECT_EQ(sync.back().dump(), R"({"type":"done","casesProcessed":1,"movementsEmitted":4,"attachmentsEmitted":3})");
}

// Both cases name the same process and each is worked through in full, header and parties
// included. They differ only in what is known: "new" lacks 50, "same" has it.
TEST_F(Runs, SyncWithoutNotificationsAndWithNothingNew) {
  // The route was installed in SetUp. The tests change the site afterwards and count on the portal
  // serving the change without another set_route.
  site.get("/habilus/myhabilus/NotificacoesCitacoes/NotCitIndex.aspx?Lidas=0", runs::status(503));
  ASSERT_TRUE(call(c::sync, sync_args(false, {sync_case("new", "1234/21.5T8LSB", {"40"}),
                                              sync_case("same", "1234/21.5T8LSB", {"50"})}))
                  .has_value());
  const auto sync = events("citius-sync");
  EXPECT_EQ(outline(sync),
            (std::vector<std::string>{"started", "warning", "caseStarted new", "caseHeader new", "party new", "party new",
                                      "party new", "party new", "party new", "party new", "party new",
                                      "caseMovementsPlanned new", "movement new", "attachment new", "attachment new",
                                      "caseFinished new", "caseStarted same", "caseHeader same", "party same",
                                      "party same", "party same", "party same", "party same", "party same",
                                      "party same", "caseMovementsPlanned same", "caseFinished same", "done"}));
  // The notifications are read before the first case, so their warning carries no caseId and the
  // run goes on to the cases.
  EXPECT_EQ(sync[1].dump(), "{\"type\":\"warning\",\"message\":\"failed to fetch unread notifications: NotCitIndex.aspx "
                            "returned HTTP 503 at " +
                                portal.origin() + "/habilus/myhabilus/NotificacoesCitacoes/NotCitIndex.aspx?Lidas=0\"}");
  // A case with nothing new still announces its plan, with the number zero, and then finishes.
  EXPECT_EQ(first(sync, "caseMovementsPlanned", "same").at("total"), 0);
}

// Two rows may share a reference, so the reference alone must not be used to drop a row or to name
// a file.
TEST_F(Runs, SyncEmitsRowsOfTheSameReferenceEachWithItsOwnDocuments) {
  const std::string row = "<tr><td>01/04/2024</td><td>30</td><td><a href=\"javascript:abrir('DocHistoricoPopup.aspx?w=w30')\">"
                          "Doc</a></td><td>Despacho</td></tr>";
  // The history is now this one row twice, both pointing to the popup w30.
  site.get("/habilus/myhabilus/h.aspx?ID=P%2F1&UNO=S2", runs::html("<table id='dgHist'>" + row + row + "</table>"));
  // 30 is unread: fetchUnread lets its documents come.
  ASSERT_TRUE(call(c::sync, sync_args(true, {sync_case("c1", "1234/21.5T8LSB")})).has_value());
  const auto sync = events("citius-sync");
  EXPECT_EQ(first(sync, "caseMovementsPlanned", "c1").at("total"), 2);
  std::vector<std::string> lines;
  // A set, so two events naming the same file would leave one entry and fail the size check below.
  std::set<std::string> paths;
  for (const auto& p : sync) {
    const std::string type = p.at("type").get<std::string>();
    // Movements and attachments go into one list, which shows that each row's document comes right
    // after its own movement and that the ordinal starts at 0 again for the second row.
    if (type == "movement") lines.push_back("movement " + p.at("reference").get<std::string>());
    if (type == "attachment") {
      lines.push_back("attachment " + p.at("reference").get<std::string>() + " " + p.at("ordinal").dump());
      paths.insert(p.at("path").get<std::string>());
    }
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"movement 30", "attachment 30 0", "movement 30", "attachment 30 0"}));
  EXPECT_EQ(paths.size(), 2u);  // the second never overwrites the first
  for (const auto& path : paths) {
    // Both names begin alike, since reference and ordinal are the same; what keeps the files apart
    // is the rest of the name.
    EXPECT_TRUE(std::filesystem::path(path).filename().string().starts_with("citius-30-0-")) << path;
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "%PDF-30");
  }
  EXPECT_EQ(sync.back().dump(), R"({"type":"done","casesProcessed":1,"movementsEmitted":2,"attachmentsEmitted":2})");
}

// The files of the folder, and the paths that "attachment" events name: the same set.
void expect_every_file_named(const std::vector<Json>& sync, const std::filesystem::path& dir) {
  // The comparison works both ways. A file that no event names, such as a leftover part, fails it,
  // and so does an event whose file is not there.
  std::set<std::string> files, named;
  // A directory_iterator throws on a folder that does not exist, so such a folder counts as one
  // without files.
  if (std::filesystem::exists(dir))
    for (const auto& entry : std::filesystem::directory_iterator(dir)) files.insert(entry.path().string());
  for (const auto& p : sync)
    if (p.at("type") == "attachment") named.insert(p.at("path").get<std::string>());
  EXPECT_EQ(files, named);
}

TEST_F(Runs, SyncDocumentPostbackFailureKeepsTheStoredDocumentWithItsEvent) {
  // The postback for the second document is answered with a redirect to /loop, while the first
  // document still comes normally.
  site.post(std::string(runs::popup_path) + "w50", {"lstAnexos=a2"}, runs::Page{302, "", "text/html", "/loop"});
  // What a download cut short by the program's end left behind goes at the next run.
  std::filesystem::create_directories(citius_dir());
  // An ofstream does not create folders, hence the call before it. No event names this file, so
  // expect_every_file_named fails if the run leaves it in place.
  std::ofstream(citius_dir() / "citius-50-0-AbCdEf.pdf.part") << "%PDF-1.4 half";
  ASSERT_TRUE(call(c::sync, sync_args(false, {sync_case("c1", "1234/21.5T8LSB", {"40"})})).has_value());
  const auto sync = events("citius-sync");
  // The first document was stored before the failure: its event, then the warning.
  const auto lines = outline(sync);
  // Known "40" leaves only movement 50, so the last five events tell the whole story after the
  // header, the parties and the plan.
  EXPECT_EQ(std::vector<std::string>(lines.end() - 5, lines.end()),
            (std::vector<std::string>{"movement c1", "attachment c1", "warning c1", "caseFinished c1", "done"}));
  const Json attachment = first(sync, "attachment", "c1");
  EXPECT_EQ(attachment.at("ordinal"), 0);
  EXPECT_EQ(attachment.at("name"), "Petição");
  const Json warning = first(sync, "warning", "c1");
  // The text after "network error" is not compared.
  EXPECT_TRUE(warning.at("message").get<std::string>().starts_with("failed to download attachments for 50: network error"))
      << warning;
  expect_every_file_named(sync, citius_dir());
  // The failed document is not counted, but the movement and the case are: a document that cannot
  // be fetched does not undo its case.
  EXPECT_EQ(sync.back().dump(), R"({"type":"done","casesProcessed":1,"movementsEmitted":1,"attachmentsEmitted":1})");
}

// Failures of single cases are told by events only. The reply of the command stays a success,
// unlike the run-level failures tested further down.
TEST_F(Runs, EveryCaseFailingStillEndsTheRun) {
  // The portal ends the session after the login: each case's search fails on its own.
  site.get(runs::processos, runs::page("login_form.html"));
  const auto reply = call(c::sync, sync_args(false, {sync_case("a", "1/21"), sync_case("b", "2/21")}));
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(*reply, Json(nullptr));
  const auto sync = events("citius-sync");
  // The notifications come from another page and still succeed. Case b is tried although a has
  // already failed.
  EXPECT_EQ(outline(sync), (std::vector<std::string>{"started", "unreadNotifications", "caseStarted a", "error a",
                                                     "caseStarted b", "error b", "done"}));
  EXPECT_EQ(sync[3].dump(), R"({"type":"error","caseId":"a","message":"session expired while opening Processos"})");
  // Failed cases are not processed cases, so "done" reports zeros even though two cases were
  // started.
  EXPECT_EQ(sync.back().dump(), R"({"type":"done","casesProcessed":0,"movementsEmitted":0,"attachmentsEmitted":0})");
}

// A run hands the allocator's free memory back when it ends, however little it fetched: over
// months of runs the free pages that small runs leave among longer-lived allocations add up.
TEST_F(Runs, EachRunGivesTheAllocatorsFreeMemoryBack) {
#if defined(__SANITIZE_ADDRESS__)
  // GTEST_SKIP returns from the test, so nothing below it is run in such a build.
  GTEST_SKIP() << "the sanitizers' allocator keeps freed memory on purpose";
#endif
  using testsupport::kMiB;
  struct Case {
    const char* name;
    runtime::Handler handler;
    Json args;
  };
  // A full case, a case that ends at the search and an import take different ways out of a run;
  // each has to pass the point where memory is given back.
  const Case cases[] = {
      {"a sync of one case", c::sync, sync_args(false, {sync_case("c1", "1234/21.5T8LSB", {"20"})})},
      {"a sync of a case the portal does not know", c::sync, sync_args(false, {sync_case("x", "404/99")})},
      {"an import", c::import_active_processes, Json::object()},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    // Gives back what earlier tests or the case before left free, so that it does not count in the
    // first reading.
    platform::memory::give_back();
    std::size_t with_holes = 0;
    std::size_t after = 0;
    {
      // The holes must live across both readings. They go only at the end of this block, after the
      // second reading, so a drop between the two comes from the run and not from their
      // destructor.
      const testsupport::FreeHoles holes(64);
      with_holes = testsupport::resident();
      ASSERT_TRUE(call(t.handler, t.args).has_value());
      // The check below asks for a drop of more than 32 MiB: with 100 MiB resident before the run,
      // less than 68 MiB may be left after it.
      after = testsupport::resident();
    }
    // 60 MiB of the 64 were free; the run itself takes a few.
    EXPECT_LT(after + 32 * kMiB, with_holes) << "resident " << with_holes / kMiB << " MiB before the run, "
                                            << after / kMiB << " MiB after";
  }
}

// Each failure here ends the whole run in the same way: "started", one error without a caseId,
// "done" with zeros, and a reply with the same message. The exception is the last part, where the
// arguments are refused before a run begins.
TEST_F(Runs, SyncRunLevelFailures) {
  // No credentials: the folder is still made; error without a case, done with zeros.
  ASSERT_TRUE(citius::secrets::clear(service));
  auto reply = call(c::sync, sync_args(true, {sync_case("c1", "1234/21.5T8LSB")}));
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), "CITIUS credentials are not configured");
  // The folder exists although the run failed, which shows that it is made before the credentials
  // are read.
  EXPECT_TRUE(std::filesystem::is_directory(citius_dir()));
  auto sync = events("citius-sync");
  // An ASSERT, because the lines below index into the three events.
  ASSERT_EQ(sync.size(), 3u);
  EXPECT_EQ(sync[0].dump(), R"({"type":"started"})");
  EXPECT_EQ(sync[1].dump(), R"({"type":"error","message":"CITIUS credentials are not configured"})");
  EXPECT_EQ(sync[2].dump(), R"({"type":"done","casesProcessed":0,"movementsEmitted":0,"attachmentsEmitted":0})");

  // Stored credentials that do not parse.
  sink->clear();
  // Writes to the keychain directly, since secrets::save would store something that can be read.
  // The account is one of the two that TearDown deletes.
  ASSERT_TRUE(platform::keychain::Entry::create(service, "credentials")->set_secret("not json"));
  reply = call(c::sync, sync_args(false, {}));
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), "failed to parse stored credentials: the stored credentials are damaged; save them again");
  EXPECT_EQ(outline(events("citius-sync")), (std::vector<std::string>{"started", "error", "done"}));
  EXPECT_EQ(events("citius-sync")[1].at("message"), reply.error());

  // A CAPTCHA on the login page.
  sink->clear();
  // Puts readable credentials back, so that the CAPTCHA is the only thing left to fail.
  ASSERT_TRUE(citius::secrets::save({"joana", "segredo"}, service));
  portal.set_login_page(fakeportal::LoginPage::Captcha);
  reply = call(c::sync, sync_args(false, {}));
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), citius::session::captcha_message);
  EXPECT_EQ(outline(events("citius-sync")), (std::vector<std::string>{"started", "error", "done"}));
  EXPECT_EQ(events("citius-sync")[1].at("message"), citius::session::captcha_message);

  // Arguments that do not read: no run, no event.
  sink->clear();
  // The flag is a string instead of a boolean. The command refuses it while reading its arguments,
  // so a front-end gets the reply but neither "started" nor "done".
  reply = call(c::sync, Json{{"options", Json{{"fetchUnread", "yes"}, {"cases", Json::array()}}}});
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(),
            "invalid args `options` for command `citius_sync`: invalid type: string \"yes\", expected a boolean");
  // Looks at the events of all names, not only those of citius-sync.
  EXPECT_TRUE(sink->events().empty());
}

TEST_F(Runs, SyncWhenTheAttachmentsFolderCannotBeMade) {
  // A plain file takes the name of the cache folder, so "citius" cannot be made below it. This
  // works because nothing has created the cache folder up to here.
  std::ofstream(folders.path() / "cache") << "a file where the cache folder should be";
  auto reply = call(c::sync, sync_args(false, {}));
  ASSERT_FALSE(reply.has_value());
  // The rest of the message is not compared, only that the folder is named as the reason.
  EXPECT_TRUE(reply.error().starts_with("failed to create citius attachments dir: ")) << reply.error();
  // A front-end waiting for "done" gets it, after the reason.
  const auto sync = events("citius-sync");
  EXPECT_EQ(outline(sync), (std::vector<std::string>{"started", "error", "done"}));
  // The EXPECT above does not stop the test, so the size is checked before indexing; a wrong
  // number of events is then reported as such.
  if (sync.size() == 3) {
    EXPECT_EQ(sync[1].at("message"), reply.error());
    EXPECT_EQ(sync[2].dump(), R"({"type":"done","casesProcessed":0,"movementsEmitted":0,"attachmentsEmitted":0})");
  }
  // The folder comes before any contact with the portal: not even a login was sent.
  EXPECT_TRUE(portal.requests().empty());
}

TEST_F(Runs, SecondSyncWaitsForTheFirst) {
  // Both are queued at once; the second must not start before the first has ended.
  auto first_run = start(c::sync, sync_args(false, {sync_case("a", "1234/21.5T8LSB")}));
  // The second run has no cases, so its events are few and easy to tell from those of the first.
  auto second_run = start(c::sync, sync_args(false, {}));
  ASSERT_EQ(first_run.wait_for(60s), std::future_status::ready);
  ASSERT_EQ(second_run.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(first_run.get().has_value());
  EXPECT_TRUE(second_run.get().has_value());
  const auto lines = outline(events("citius-sync"));
  // Makes sure that there is something to search from the second element on.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "started"), 2);
  // The search begins one place in, because the first element is the "started" of the first run.
  const auto second_started = std::find(lines.begin() + 1, lines.end(), "started");
  // Everything before the second "started" is the whole first run, ending with its "done".
  EXPECT_EQ(*(second_started - 1), "done");
  // Counting only up to the second "started" shows that case a was finished before the other run
  // began.
  EXPECT_EQ(std::count(lines.begin(), second_started, "caseFinished a"), 1);
  // A run without cases: its notifications and "done" with zeros.
  EXPECT_EQ(std::vector<std::string>(second_started, lines.end()),
            (std::vector<std::string>{"started", "unreadNotifications", "done"}));
  EXPECT_EQ(events("citius-sync").back().dump(),
            R"({"type":"done","casesProcessed":0,"movementsEmitted":0,"attachmentsEmitted":0})");
}

// ---- a portal that misbehaves as real ones do ------------------------------------------------

constexpr char login_target[] = "/habilus/myhabilus/login.aspx?ReturnUrl=%2fhabilus%2f";

// The login page where a page was asked for: the form itself, or a redirect to it.
runs::Page login_page(bool redirected) {
  // The two shapes cost different numbers of requests. A redirect makes the client load the login
  // page once more before it logs in, which is why the renewal test below expects three requests
  // of that page instead of two.
  return redirected ? runs::Page{302, "", "text/html", login_target} : runs::page("login_form.html");
}

// The route of the site, but the first `times` requests of `target` get `answer`.
fakeportal::Route first_answers(const runs::Site& site, std::string target, runs::Page answer, int times) {
  // The counter is shared, so copies of the route count together, and atomic, so requests that
  // arrive at the same time each take one.
  auto left = std::make_shared<std::atomic<int>>(times);
  return [route = site.route(), target = std::move(target), answer = std::move(answer),
          left](const fakeportal::Request& r) -> std::optional<runs::Page> {
    // The counter goes down only when the target matches. With times = 1 the first request sees 1
    // and gets the answer, the next sees 0 and goes to the normal route. The method is not looked
    // at, so a POST to the target counts too.
    if (r.target == target && left->fetch_sub(1) > 0) return answer;
    return route(r);
  };
}

// Files under the folder whose content is markup.
std::vector<std::string> html_files(const std::filesystem::path& dir) {
  // Lists the names of offending files rather than a yes or no, so a failing comparison shows
  // which file it was. A folder that does not exist gives an empty list.
  std::vector<std::string> out;
  if (!std::filesystem::exists(dir)) return out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string text(std::istreambuf_iterator<char>(in), {});
    // One '<' anywhere is enough, because the small PDF bodies that the site serves in these tests
    // contain none.
    if (text.find('<') != std::string::npos) out.push_back(entry.path().filename().string());
  }
  return out;
}

// The history page of the process P/1, whose slash is percent-encoded. The first page is a GET of
// this target and the pager's postbacks are POSTs to it.
const std::string h_target = "/habilus/myhabilus/h.aspx?ID=P%2F1&UNO=S2";

// Where the session ends in the middle of case c1 (known 20: movements 30, 40 and 50, whose
// popup w50 holds documents pdfA and pdfB), and what c1 sent before its error.
struct Expiry {
  const char* name;
  std::string target;
  // False means that the page's own address answers with the login form, true that it redirects to
  // the login page.
  bool redirected;
  std::vector<std::string> before_error;  // after "caseStarted c1"
};

// Lists the pages in the order in which a case asks for them, so the events sent before the error
// grow from entry to entry.
std::vector<Expiry> expiries() {
  std::vector<std::string> parties(7, "party c1");
  std::vector<std::string> to_history{"caseHeader c1"};
  to_history.insert(to_history.end(), parties.begin(), parties.end());
  // Each list extends the one before: the header and seven parties make eight lines up to the
  // history, and the plan with three movements makes twelve up to the documents.
  std::vector<std::string> to_documents = to_history;
  for (const char* line : {"caseMovementsPlanned c1", "movement c1", "movement c1", "movement c1"}) to_documents.push_back(line);
  // A refused party detail leaves only the header, so the parties are sent once all of them have
  // been read and not one by one. A refused pdfA is the first document of 50, so no attachment
  // precedes that error.
  return {
      {"header", "/habilus/myhabilus/dp.aspx?ID=P%2F1&UNO=S2", false, {}},
      {"parties", "/habilus/myhabilus/i.aspx?ID=P%2F1&UNO=S2", true, {"caseHeader c1"}},
      {"party detail", "/habilus/myhabilus/id.aspx?ID=L1", false, {"caseHeader c1"}},
      {"history", h_target, false, to_history},
      {"popup", std::string(runs::popup_path) + "w50", false, to_documents},
      {"document", std::string(runs::acto_path) + "pdfA", true, to_documents},
  };
}

// A run that loses its session once must look to the front-end exactly like an undisturbed run;
// only the requests show the difference.
TEST_F(Runs, AnEndedSessionIsRenewedOnceAndTheRequestRepeated) {
  // Clears events and requests, so every pass is counted on its own. The session stays in the
  // app's state, so passes after the first begin logged in and any login they send is a renewal.
  const auto normal = [&] {
    sink->clear();
    portal.clear_requests();
    EXPECT_TRUE(call(c::sync, sync_args(false, {sync_case("c1", "1234/21.5T8LSB", {"20"})})).has_value());
    return outline(events("citius-sync"));
  };
  const std::vector<std::string> expected = normal();
  ASSERT_EQ(expected.back(), "done");
  // This count includes the very first login, which later passes do not need. It therefore serves
  // as a bound and not as an exact number.
  const std::size_t requests_of_a_run = portal.requests().size();
  for (const Expiry& e : expiries()) {
    SCOPED_TRACE(e.name);
    // A new counter for each pass: one refusal, then the page is served as usual.
    portal.set_route(first_answers(site, e.target, login_page(e.redirected), 1));
    EXPECT_EQ(normal(), expected);
    const auto sent = portal.requests();
    // One more login (a GET and a POST of the form), and the page once more.
    EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](const auto& r) { return r.target == login_target; }),
              e.redirected ? 3 : 2);
    // The refused request and its repeat. If earlier pages were read again after the login, the
    // bound on the total below would catch it.
    EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [&](const auto& r) { return r.method == "GET" && r.target == e.target; }),
              2);
    EXPECT_LE(sent.size(), requests_of_a_run + 4);
    // The repeat must not count anything twice: the totals are those of the undisturbed run.
    EXPECT_EQ(events("citius-sync").back().dump(),
              R"({"type":"done","casesProcessed":1,"movementsEmitted":3,"attachmentsEmitted":2})");
  }
  // The folder is not emptied between the passes, so this covers all of them, including the one
  // where the document itself was answered with the login page.
  EXPECT_EQ(html_files(citius_dir()), std::vector<std::string>{});
}

// Here the login works but the page keeps answering with the login form. The renewal must be given
// up after one try instead of going round in a loop.
TEST_F(Runs, ASessionThatCannotBeRenewedEndsTheCaseWithAnError) {
  for (const Expiry& e : expiries()) {
    SCOPED_TRACE(e.name);
    sink->clear();
    portal.clear_requests();
    std::filesystem::remove_all(citius_dir());
    // 1000 is far more than one run asks for, so the page never recovers within a pass.
    portal.set_route(first_answers(site, e.target, login_page(e.redirected), 1000));
    ASSERT_TRUE(call(c::sync, sync_args(false, {sync_case("c1", "1234/21.5T8LSB", {"20"}),
                                                sync_case("c2", "1234/21.5T8LSB", {"50"})}))
                    .has_value());
    const auto sync = events("citius-sync");
    // What c1 sent before the refused page stays sent; the error follows it and no "caseFinished"
    // does.
    std::vector<std::string> lines{"started", "unreadNotifications", "caseStarted c1"};
    lines.insert(lines.end(), e.before_error.begin(), e.before_error.end());
    lines.push_back("error c1");
    // The run goes on; c2 needs no page that the portal refuses, or ends the same way.
    const auto after = std::find(sync.begin(), sync.end(), first(sync, "caseStarted", "c2"));
    const auto c1 = outline(std::vector<Json>(sync.begin(), after));
    EXPECT_EQ(c1, lines);
    // Cuts the page name out of the target: for "/habilus/myhabilus/dp.aspx?ID=P%2F1&UNO=S2" it
    // takes what lies between the last slash and the question mark, "dp.aspx". The encoded slash
    // in the query does not disturb the search for the last one.
    const std::string page = e.target.substr(e.target.rfind('/') + 1, e.target.find('?') - e.target.rfind('/') - 1);
    EXPECT_EQ(first(sync, "error", "c1").at("message"), "session expired while reading " + page);
    const auto rest = outline(std::vector<Json>(after, sync.end()));
    EXPECT_TRUE(rest.back() == "done");
    // Since 50 is known, c2 opens no popup and no document, so it can finish when only those are
    // refused. It needs the other pages and fails with them.
    EXPECT_TRUE(std::find(rest.begin(), rest.end(), "caseFinished c2") != rest.end() ||
                std::find(rest.begin(), rest.end(), "error c2") != rest.end());
    EXPECT_EQ(std::count(c1.begin(), c1.end(), "caseFinished c1"), 0);
    EXPECT_EQ(html_files(citius_dir()), std::vector<std::string>{});
    // Per case at most one new login and one repeat of the refused page.
    const auto sent = portal.requests();
    // Two cases with two requests each, the refused one and its repeat.
    EXPECT_LE(std::count_if(sent.begin(), sent.end(), [&](const auto& r) { return r.method == "GET" && r.target == e.target; }),
              4);
    // One login for the start of the run, if no session is alive, and one renewal for each of the
    // two cases.
    EXPECT_LE(std::count_if(sent.begin(), sent.end(), [](const auto& r) { return r.method == "POST" && r.target == login_target; }),
              3);
  }
}

// Neither the notifications nor the e-mails of a process are worth ending a run for, so both
// become warnings and the commands still succeed.
TEST_F(Runs, NotificationsAndImportTellOfASessionThatCannotBeRenewed) {
  const std::string notifications = "/habilus/myhabilus/NotificacoesCitacoes/NotCitIndex.aspx?Lidas=0";
  // The form is the lasting answer here, not just the first, so the renewed session meets it
  // again.
  site.get(notifications, runs::page("login_form.html"));
  ASSERT_TRUE(call(c::sync, sync_args(false, {})).has_value());
  EXPECT_EQ(outline(events("citius-sync")), (std::vector<std::string>{"started", "warning", "done"}));
  EXPECT_EQ(events("citius-sync")[1].at("message"),
            "failed to fetch unread notifications: session expired while reading NotCitIndex.aspx");

  // The parties of the process P/1 are refused: its warning, and the process without e-mails.
  site.get("/habilus/myhabilus/i.aspx?ID=P%2F1&UNO=S2", login_page(true));
  ASSERT_TRUE(call(c::import_active_processes).has_value());
  // In the normal import, positions 0 to 3 are the start, the warning and process of
  // 999/20.0T8LSB, and the process 888/20.0T8LSB. The refused process therefore begins at 4 with
  // its warning.
  const auto import = events("citius-import");
  EXPECT_EQ(import[4].dump(), R"({"type":"warning","courtCaseNumber":"1234/21.5T8LSB","message":"failed to fetch )"
                              R"(Mandatário emails for 1234/21.5T8LSB: session expired while reading i.aspx"})");
  // The process is still listed, with an empty array in place of its e-mails.
  EXPECT_EQ(import[5].at("lawyerEmails"), Json::array());
  EXPECT_EQ(import.back().dump(), R"({"type":"done","processesEmitted":4})");
}

TEST_F(Runs, AnHtmlAnswerForADocumentIsNotStored) {
  // pdfA is an HTML page by its content type, pdfB by its body.
  site.get(std::string(runs::acto_path) + "pdfA", runs::html("<html><body>Sessão terminada</body></html>"))
      .get(std::string(runs::acto_path) + "pdfB", runs::pdf("\xEF\xBB\xBF  <!DOCTYPE html><p>erro</p>"));
  // Known "40" leaves only movement 50, the one with the two documents changed above.
  ASSERT_TRUE(call(c::sync, sync_args(false, {sync_case("c1", "1234/21.5T8LSB", {"40"})})).has_value());
  const auto sync = events("citius-sync");
  EXPECT_EQ(outline(sync).back(), "done");
  // The same warning as for a popup that offers no document: with both refused, nothing could be
  // downloaded.
  EXPECT_EQ(first(sync, "warning", "c1").at("message"), "movement 50 has a Doc link but attachments were not downloadable");
  for (const auto& p : sync) EXPECT_NE(p.at("type"), "attachment");
  // The folder is there because the run makes it at its start, but it is empty, without even a
  // partial file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(citius_dir()), {}), 0);
  EXPECT_EQ(sync.back().dump(), R"({"type":"done","casesProcessed":1,"movementsEmitted":1,"attachmentsEmitted":0})");

  // One of the two an HTML page: the other is stored, at its own place 1.
  sink->clear();
  // Only pdfB is put right; pdfA is still the HTML page.
  site.get(std::string(runs::acto_path) + "pdfB", runs::pdf("%PDF-B"));
  ASSERT_TRUE(call(c::sync, sync_args(false, {sync_case("c1", "1234/21.5T8LSB", {"40"})})).has_value());
  const Json attachment = first(events("citius-sync"), "attachment", "c1");
  EXPECT_EQ(attachment.at("name"), "Procuração");
  // The ordinal is the document's place in the popup and not a count of stored files, so the
  // refused document 0 leaves a gap instead of moving this one up.
  EXPECT_EQ(attachment.at("ordinal"), 1);
  EXPECT_EQ(html_files(citius_dir()), std::vector<std::string>{});
  expect_every_file_named(events("citius-sync"), citius_dir());

  // Nor is anything that does not start as a PDF.
  sink->clear();
  std::filesystem::remove_all(citius_dir());
  // The page is offered as a PDF, but its first bytes are not those of one, and the bytes decide.
  site.get(std::string(runs::acto_path) + "pdfA", runs::pdf("GIF89a not a PDF"));
  ASSERT_TRUE(call(c::sync, sync_args(false, {sync_case("c1", "1234/21.5T8LSB", {"40"})})).has_value());
  // Again only the second document arrives, with its place unchanged.
  EXPECT_EQ(first(events("citius-sync"), "attachment", "c1").at("ordinal"), 1);
  expect_every_file_named(events("citius-sync"), citius_dir());
}

TEST_F(Runs, AHistoryPagerThatDoesNotMoveForwardEndsTheWalkWithAWarning) {
  // The column for the document link is empty, so these movements bring no attachments into the
  // event list.
  const auto row = [](int ref) {
    return "<tr><td>01/04/2024</td><td>" + std::to_string(ref) + "</td><td></td><td>Acto " + std::to_string(ref) + "</td></tr>";
  };
  const std::string pager = "<input name='btnPSeguinte'>";
  // Each entry breaks the paging in another way: the index does not change, there is no index and
  // the rows repeat, or a next page is offered after the last announced one.
  const struct {
    const char* name;
    runs::Page next;  // the answer of every pager postback
    std::string warning;
  } cases[] = {
      {"the same page index", runs::page("historico_p1.html"), "history stopped at page 2: the pager answered the same page again"},
      {"the same rows, no index", runs::html("<table id='dgHist'>" + row(50) + row(40) + "</table>" + pager),
       "history stopped at page 2: the page holds no movement that was not on an earlier page"},
      {"more pages than announced",
       runs::html("<input name='pindex' value='1'><table id='dgHist'>" + row(9) + "</table><span>Página 2 / 2</span>" + pager),
       "history stopped at page 2: the pager offers more pages than the 2 it announced"},
  };
  // The loop variable has the same name as the namespace alias, but c::sync still finds the
  // namespace: a name before :: is looked up among namespaces, types and templates only.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink->clear();
    portal.clear_requests();
    // The answer belongs to the pager's postback, told by its btnPSeguinte field, and replaces
    // that of the entry before.
    site.post(h_target, {"btnPSeguinte.x=5"}, c.next);
    ASSERT_TRUE(call(c::sync, sync_args(false, {sync_case("c1", "1234/21.5T8LSB")})).has_value());
    const auto sync = events("citius-sync");
    EXPECT_EQ(first(sync, "warning", "c1").at("message"), c.warning + "; " + citius::sync::incomplete_history_note);
    // The key historyIncomplete appears only after a cut-short walk; a complete one finishes with
    // type and caseId alone.
    EXPECT_EQ(first(sync, "caseFinished", "c1").dump(), R"({"type":"caseFinished","caseId":"c1","historyIncomplete":true})");
    std::vector<std::string> refs;
    for (const auto& p : sync)
      if (p.at("type") == "movement") refs.push_back(p.at("reference").get<std::string>());
    // Movements read before the stop are still sent, oldest first. In the third case, page 2
    // brought the new movement 9; in the other two, page 2 brought nothing new.
    EXPECT_EQ(refs, std::string(c.name) == "more pages than announced" ? (std::vector<std::string>{"9", "40", "50"})
                                                                        : (std::vector<std::string>{"40", "50"}));
    // The second last event of the run, just before "done": the cut-short history is a warning and
    // the case still finishes.
    EXPECT_EQ(outline(sync)[outline(sync).size() - 2], "caseFinished c1");
    const auto sent = portal.requests();
    // One GET for page 1 and one postback for page 2. The walk does not ask again once it has
    // decided to stop.
    EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](const auto& r) { return r.target == h_target; }), 2);
  }
}

TEST_F(Runs, AHistoryPagerWithoutEndIsReadToItsLimit) {
  // Every page of the history holds a new movement and offers a next page.
  auto index = std::make_shared<std::atomic<int>>(0);
  // Takes over the history target for GET and POST alike and leaves everything else to the site.
  // The counter is held by pointer because the lambda itself is const.
  portal.set_route([route = site.route(), index](const fakeportal::Request& r) -> std::optional<runs::Page> {
    if (r.target != h_target) return route(r);
    // Page i holds the movement 100000 - i, so the references run from 100000 down to 99501 on the
    // 500th page. The known "30" never comes up, and only the limit can end the walk.
    const int i = (*index)++;
    return runs::html("<input name='pindex' value='" + std::to_string(i) + "'><table id='dgHist'><tr><td>1/1/2024</td><td>" +
                      std::to_string(100000 - i) + "</td><td></td><td>x</td></tr></table><input name='btnPSeguinte'>");
  });
  ASSERT_TRUE(call(c::sync, sync_args(false, {sync_case("c1", "1234/21.5T8LSB", {"30"})})).has_value());
  const auto sync = events("citius-sync");
  EXPECT_EQ(first(sync, "warning", "c1").at("message"), std::string("history stopped at page 500: no more than 500 pages "
                                                                     "are read; ") +
                                                             citius::sync::incomplete_history_note);
  // One movement from each of the 500 pages, all sent in spite of the warning.
  EXPECT_EQ(first(sync, "caseMovementsPlanned", "c1").at("total"), 500);
  const auto sent = portal.requests();
  // The first GET and 499 postbacks; the page past the limit is not requested.
  EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](const auto& r) { return r.target == h_target; }), 500);
}

// Pages nested past the HTML parser's bound are refused by name, never read cut short: the
// parties page behind markup nested 100,000 deep becomes the case's warning and the case goes
// on; a tree answer of 40,000 unclosed process nodes ends the case with its error.
TEST_F(Runs, PagesNestedTooDeeplyAreRefusedByName) {
  std::string deep;
  // All the divs are closed again, so depth is the only thing wrong with the page. The real
  // parties come after them: a parser that stopped early without telling would give a case with no
  // parties and no warning.
  for (int i = 0; i < 100'000; ++i) deep += "<div>";
  for (int i = 0; i < 100'000; ++i) deep += "</div>";
  site.get("/habilus/myhabilus/i.aspx?ID=P%2F1&UNO=S2", runs::html(deep + runs::fixture("parties_tree.html")));
  ASSERT_TRUE(call(c::sync, sync_args(false, {sync_case("c1", "1234/21.5T8LSB", {"20"})})).has_value());
  auto sync = events("citius-sync");
  EXPECT_EQ(first(sync, "warning", "c1").at("message"),
            "failed to fetch parties: i.aspx: page nested too deeply (" + portal.origin() +
                "/habilus/myhabilus/i.aspx?ID=P%2F1&UNO=S2)");
  auto lines = outline(sync);
  // Not even some of the parties are sent, since the page was refused as a whole.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "party c1"), 0);
  EXPECT_EQ(lines[lines.size() - 2], "caseFinished c1");

  // Each span stays open, so the next one lies inside it. The process that is looked for comes
  // last and deepest, where a shortened reading would lose it and report it as not found.
  std::string unclosed;
  for (int i = 0; i < 40'000; ++i) unclosed += "<span class=\"process\" id=\"Q" + std::to_string(i) + "\">" + std::to_string(i) + "/19 - Outro";
  unclosed += R"(<span class="process" id="P%2F1">1234/21.5T8LSB - Ação Comum)";
  site.post(runs::tree, {"type=section&court=C1&section=S2&"}, runs::html(unclosed));
  // The sink is not cleared between the two runs, so the number of events so far marks where the
  // second run begins. That many are erased from the front of the list below.
  const std::size_t first_run = sync.size();
  ASSERT_TRUE(call(c::sync, sync_args(false, {sync_case("c1", "1234/21.5T8LSB", {"20"})})).has_value());
  sync = events("citius-sync");
  sync.erase(sync.begin(), sync.begin() + static_cast<std::ptrdiff_t>(first_run));
  const std::string error = first(sync, "error", "c1").at("message");
  // Only the part that names the page and the reason is looked for.
  EXPECT_NE(error.find("TreeElements.ashx: page nested too deeply"), std::string::npos) << error;
  lines = outline(sync);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "caseFinished c1"), 0);
}

// Refuses every event.
class DeafSink final : public runtime::EventSink {
 public:
  // The false is the answer for an event that could not be delivered; nothing is recorded here.
  bool emit(std::string_view, const Json&) override { return false; }
};

TEST_F(Runs, EventsThatCannotBeSentAreLoggedAndTheRunsGoOn) {
  // Room for 64 lines, while the two runs are expected to log 14 and 8 warnings, so none is pushed
  // out before it is counted.
  auto ring = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  // Level, logger name, text: the prefixes counted below rely on this layout.
  ring->set_pattern("%l %n %v");
  for (const char* name : {"app_lib::citius::sync", "app_lib::citius::import"}) {
    auto logger = spdlog::get(name);
    // Looks the logger up first, because registering a name that already exists throws in spdlog.
    if (!logger) {
      logger = std::make_shared<spdlog::logger>(name);
      spdlog::register_logger(logger);
    }
    logger->sinks().push_back(ring);
    logger->set_level(spdlog::level::warn);
  }
  // Only the app's sink is exchanged. The fixture's recording sink stays alive without getting
  // anything, which the last check of the test relies on.
  app.set_event_sink(std::make_shared<DeafSink>());
  const auto sync = call(c::sync, sync_args(false, {sync_case("c1", "1234/21.5T8LSB", {"50"})}));
  EXPECT_TRUE(sync.has_value());
  EXPECT_TRUE(call(c::import_active_processes).has_value());
  for (const char* name : {"app_lib::citius::sync", "app_lib::citius::import"}) {
    auto logger = spdlog::get(name);
    // The loggers are global and outlive this test, so the ring is taken out and the level turned
    // off again.
    logger->sinks().clear();
    logger->set_level(spdlog::level::off);
  }

  const auto lines = ring->last_formatted();
  const auto count = [&](const std::string& prefix) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
  };
  // started, unreadNotifications, caseStarted, caseHeader, 7 parties, planned, caseFinished, done.
  EXPECT_EQ(count("warning app_lib::citius::sync failed to emit citius-sync event: "), 14);
  // started, the P9 warning, 4 processes, the blank-label warning, done.
  EXPECT_EQ(count("warning app_lib::citius::import failed to emit citius-import event: "), 8);
  EXPECT_TRUE(sink->events().empty());
}

// Fixes the whole import, event by event: a warning comes right before the process it concerns,
// and that process is listed all the same.
TEST_F(Runs, ImportOfActiveProcesses) {
  auto reply = call(c::import_active_processes);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(*reply, Json(nullptr));
  const auto import = events("citius-import");
  std::vector<std::string> dumps;
  for (const auto& p : import) dumps.push_back(p.dump());
  // Built from the origin of the running portal instead of being written out.
  const std::string i_p9 = portal.origin() + "/habilus/myhabilus/i.aspx?ID=P9&UNO=S1";
  // 1234/21.5T8LSB appears twice because two sections list it; processes are not merged by their
  // number. The entry with an empty number is told as a warning and not counted, so "done" says 4.
  EXPECT_EQ(dumps,
            (std::vector<std::string>{
                R"({"type":"started"})",
                R"({"type":"warning","courtCaseNumber":"999/20.0T8LSB","message":"failed to fetch Mandatário emails for 999/20.0T8LSB: i.aspx returned HTTP 500 at )" +
                    i_p9 + "\"}",
                R"({"type":"process","courtCaseNumber":"999/20.0T8LSB","label":"999/20.0T8LSB - Outro","lawyerEmails":[]})",
                R"({"type":"process","courtCaseNumber":"888/20.0T8LSB","label":"888/20.0T8LSB - Erro","lawyerEmails":[]})",
                R"({"type":"process","courtCaseNumber":"1234/21.5T8LSB","label":"1234/21.5T8LSB - Ação Comum","lawyerEmails":["RUI@Advogados.pt","outro@x.pt"]})",
                R"({"type":"process","courtCaseNumber":"1234/21.5T8LSB","label":"1234/21.5T8LSB - Ação Comum","lawyerEmails":["RUI@Advogados.pt","outro@x.pt"]})",
                R"({"type":"warning","message":"skipping process with empty number: "})",
                R"({"type":"done","processesEmitted":4})",
            }));
  // An import sends under its own event name only.
  EXPECT_TRUE(events("citius-sync").empty());
}

TEST_F(Runs, ImportFailuresEndWithErrorAndDoneZero) {
  // Runs one failing import, checks the frame that all failures share, and returns the message for
  // the caller to compare. An unexpected success gives an empty string, which matches none of the
  // expected messages.
  const auto run = [&]() {
    sink->clear();
    auto reply = call(c::import_active_processes);
    const auto import = events("citius-import");
    EXPECT_EQ(outline(import), (std::vector<std::string>{"started", "error", "done"}));
    if (import.size() == 3) {
      EXPECT_EQ(import[2].dump(), R"({"type":"done","processesEmitted":0})");
    }
    EXPECT_FALSE(reply.has_value());
    if (import.size() == 3 && !reply) {
      EXPECT_EQ(import[1].at("message"), reply.error());
    }
    return reply ? std::string() : reply.error();
  };
  // The session is made, then the portal answers myhabilus.aspx with the login page.
  ASSERT_TRUE(call(c::import_active_processes).has_value());
  // A session already exists from the import above, so the failure arises at opening the list and
  // not at the login.
  site.get(runs::processos, runs::page("login_form.html"));
  EXPECT_EQ(run(), "session expired while opening Processos");
  // Makes the list readable again, so the next failure can only come from the branch of court C2.
  site.get(runs::processos, runs::page("tree_processos.html"));
  // One failing branch ends the import. The frame checked in the lambda shows that no process of
  // the other branches is sent before that.
  site.post(runs::tree, {"type=court&court=C2&"}, runs::status(500));
  EXPECT_EQ(run(), "TreeElements.ashx returned HTTP 500 at " + portal.origin() + runs::tree);
  portal.set_login_page(fakeportal::LoginPage::Captcha);
  // With the entry page failing, the session of the earlier runs no longer serves. The run turns
  // to the login page, where the CAPTCHA decides the message.
  portal.set_entrada(fakeportal::Entrada::Status500);
  EXPECT_EQ(run(), citius::session::captcha_message);
  // The CAPTCHA is still set, yet the message is about the credentials: they are looked at before
  // the portal is asked.
  ASSERT_TRUE(citius::secrets::clear(service));
  EXPECT_EQ(run(), "CITIUS credentials are not configured");
}

TEST_F(Runs, ImportWithAnEmptyTree) {
  // A list page without any tree is a valid answer with no processes, not an error: the outline
  // below has neither a warning nor an error.
  site.get(runs::processos, runs::html("<p>Sem processos</p>"));
  ASSERT_TRUE(call(c::import_active_processes).has_value());
  EXPECT_EQ(outline(events("citius-import")), (std::vector<std::string>{"started", "done"}));
}

// Sync and import exclude each other as well as themselves, although they are different commands.
TEST_F(Runs, ImportsWaitForTheRunningSyncAndForEachOther) {
  // Queued at once behind a sync: each run starts only once the one before it has ended.
  auto sync_run = start(c::sync, sync_args(false, {sync_case("a", "1234/21.5T8LSB")}));
  auto first_import = start(c::import_active_processes);
  auto second_import = start(c::import_active_processes);
  // Goes over pointers because a future cannot be copied. Each get() takes the result out and can
  // be called once only.
  for (auto* run : {&sync_run, &first_import, &second_import}) {
    ASSERT_EQ(run->wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(run->get().has_value());
  }
  std::vector<std::string> bounds;
  // The sink keeps the events of both names in one sequence, so their order across the runs can be
  // read from it.
  for (const auto& e : sink->events()) {
    const std::string type = e.payload.at("type").get<std::string>();
    if (type == "started" || type == "done") bounds.push_back(e.name + " " + type);
  }
  EXPECT_EQ(bounds, (std::vector<std::string>{"citius-sync started", "citius-sync done", "citius-import started",
                                              "citius-import done", "citius-import started", "citius-import done"}));
  // Nothing of one run falls between the start and the end of another.
  std::string open;
  for (const auto& e : sink->events()) {
    const std::string type = e.payload.at("type").get<std::string>();
    if (type == "started") {
      // The name of the running command, or empty when none runs. A second "started" before the
      // "done" would find it still set.
      EXPECT_EQ(open, "") << "started while " << open << " was running";
      open = e.name;
    } else {
      // Any event between start and end must carry the name of the run that is open; one after a
      // "done" would be compared with the empty name and fail.
      EXPECT_EQ(e.name, open) << e.payload;
      if (type == "done") open.clear();
    }
  }
}

// ---- refused logins, cut-short histories, large documents, unreadable pages ------------------

std::size_t count_requests(const std::vector<fakeportal::Request>& sent, const std::string& method,
                           const std::string& target) {
  // The target is compared whole, query included, so the pages of two processes are counted apart.
  return static_cast<std::size_t>(std::count_if(
      sent.begin(), sent.end(), [&](const auto& r) { return r.method == method && r.target == target; }));
}

// A renewal that the portal refuses is remembered for the rest of the run. Trying the same
// password again for every further case would only repeat the refusal.
TEST_F(Runs, ARefusedReLoginEndsTheRemainingWorkWithoutAnotherLogin) {
  // From the third case (or process) on, the portal has ended the session and refuses the
  // password, or asks for a CAPTCHA: one refused login, and nothing more is sent.
  const std::string refused_text = "Utilizador ou  palavra-passe inválidos.";
  const std::string captcha = citius::session::captcha_message;
  const std::string i_p1 = "/habilus/myhabilus/i.aspx?ID=P%2F1&UNO=S2";
  struct Case {
    const char* name;
    bool import;
    std::string target;  // the page whose third request (for import: first) meets the login page
    // How many GETs of the target are answered normally. With 2, the cases a and b find their list
    // and the third request meets the login form; with 0, the first one does.
    int normal_answers;
    bool captcha;
    std::string error;  // the message every case from the third on ends with
  } cases[] = {
      {"sync, password refused", false, runs::processos, 2, false,
       "session expired while opening Processos (new login failed: " + refused_text + ")"},
      {"sync, CAPTCHA", false, runs::processos, 2, true,
       "session expired while opening Processos (new login failed: " + captcha + ")"},
      {"import, password refused", true, i_p1, 0, false,
       "session expired while reading i.aspx (new login failed: " + refused_text + ")"},
      // Before the cases: the notifications' warning, then every case ends at once.
      {"sync, refused at the notifications", false, "/habilus/myhabilus/NotificacoesCitacoes/NotCitIndex.aspx?Lidas=0",
       0, false, "session expired while reading NotCitIndex.aspx (new login failed: " + refused_text + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink->clear();
    // Drops the refusal or CAPTCHA and the requests of the pass before, so the login at the start
    // of this run works and the counts begin at zero.
    portal.reset();
    auto answered = std::make_shared<std::atomic<int>>(0);
    portal.set_route([&, route = site.route(), answered](const fakeportal::Request& r) -> std::optional<runs::Page> {
      // The counter is read and then raised, and only for a GET of the target. With normal_answers
      // = 2, the requests see 0, 1 and 2, and the third is the first to fail.
      if (r.method == "GET" && r.target == c.target && (*answered)++ >= c.normal_answers) {
        // The session ended; the next login is refused.
        if (c.captcha) portal.set_login_page(fakeportal::LoginPage::Captcha);
        else portal.set_login_post(fakeportal::LoginPost::Refused);
        return runs::page("login_form.html");
      }
      return route(r);
    });
    if (!c.import) {
      std::vector<Json> five;
      // Known "50" keeps the cases short: each reads its pages, plans nothing and finishes.
      for (const char* id : {"a", "b", "c", "d", "e"}) five.push_back(sync_case(id, "1234/21.5T8LSB", {"50"}));
      ASSERT_TRUE(call(c::sync, sync_args(false, five)).has_value());
    } else {
      ASSERT_TRUE(call(c::import_active_processes).has_value());
    }
    const auto sent = portal.requests();
    // The login of the run's start and the refused one: nothing after the refusal.
    EXPECT_EQ(count_requests(sent, "POST", login_target), c.captcha ? 1u : 2u);
    EXPECT_EQ(count_requests(sent, "GET", login_target), 2u);
    ASSERT_FALSE(sent.empty());
    // The last thing the portal sees is the login. The remaining cases end without any request.
    EXPECT_EQ(sent.back().target, login_target);

    if (!c.import) {
      const auto sync = events("citius-sync");
      // Headers and parties are left out, so the list shows only how each case began and ended.
      std::vector<std::string> lines;
      for (const auto& p : sync)
        if (p.at("type") != "party" && p.at("type") != "caseHeader") lines.push_back(outline({p})[0]);
      // The cases before the refusal are worked through; every one from it on ends with it.
      const int finished = c.normal_answers;
      // When the very first refusal meets the notifications, no case is finished, and their
      // warning stands where the notifications would be.
      std::vector<std::string> expected{"started", finished > 0 ? "unreadNotifications" : "warning"};
      for (int i = 0; i < 5; ++i) {
        // Turns the position into the id used above: 0 gives "a", 4 gives "e".
        const std::string id(1, static_cast<char>('a' + i));
        expected.push_back("caseStarted " + id);
        if (i < finished) {
          expected.push_back("caseMovementsPlanned " + id);
          expected.push_back("caseFinished " + id);
        } else {
          expected.push_back("error " + id);
          // Every later case repeats the message of the one refusal, including the page where it
          // happened, although that case never asked for the page.
          EXPECT_EQ(first(sync, "error", id).at("message"), c.error) << id;
        }
      }
      expected.push_back("done");
      EXPECT_EQ(lines, expected);
      EXPECT_EQ(sync.back().at("casesProcessed"), finished);
    } else {
      // The processes after the refused one come without e-mails, with the refusal.
      const auto import = events("citius-import");
      std::vector<std::string> dumps;
      for (const auto& p : import) dumps.push_back(p.dump());
      const std::string refusal = "failed to fetch Mandatário emails for 1234/21.5T8LSB: " + c.error;
      // The eight events of a normal import and one more warning for each of the two processes
      // numbered 1234/21.5T8LSB.
      ASSERT_EQ(dumps.size(), 10u) << ::testing::PrintToString(dumps);
      EXPECT_EQ(import[4].dump(), Json({{"type", "warning"}, {"courtCaseNumber", "1234/21.5T8LSB"}, {"message", refusal}}).dump());
      EXPECT_EQ(import[5].at("lawyerEmails"), Json::array());
      // Both processes have the same number and get the same remembered refusal, so their warnings
      // are equal to the letter.
      EXPECT_EQ(import[6].dump(), import[4].dump());
      EXPECT_EQ(import[7].at("lawyerEmails"), Json::array());
      EXPECT_EQ(import.back().dump(), R"({"type":"done","processesEmitted":4})");
    }
  }
}

TEST_F(Runs, ASessionEndingTwiceAtTheEntryPageIsToldAsSuch) {
  // Makes a session first, so that the next run begins with one that has ended and not with none.
  ASSERT_TRUE(call(c::sync, sync_args(false, {})).has_value());
  // The session has ended; the login is accepted, and the entry page shows the login form again.
  sink->clear();
  portal.set_entrada(fakeportal::Entrada::LoginFormTwice);
  const auto reply = call(c::sync, sync_args(false, {sync_case("a", "1234/21.5T8LSB")}));
  ASSERT_FALSE(reply.has_value());
  // The run ends before its notifications and cases: the outline holds one error without a case.
  // The message differs from that of a refused login, since the login itself was accepted.
  EXPECT_EQ(reply.error(), citius::session::ended_after_login_message);
  EXPECT_EQ(outline(events("citius-sync")), (std::vector<std::string>{"started", "error", "done"}));
}

TEST_F(Runs, ACutShortHistoryIsToldAndItsOlderMovementsComeWithTheNextSync) {
  // Three pages: 1012 to 1009, 1008 to 1002, and 1001, which the front-end has.
  const auto rows = [](int from, int to) {
    // Newest first and both ends included, so rows(1001, 1001) gives one row.
    std::string out;
    for (int ref = from; ref >= to; --ref)
      out += "<tr><td>01/04/2024</td><td>" + std::to_string(ref) + "</td><td></td><td>Acto</td></tr>";
    return out;
  };
  // The index counts from 0 while the page shown counts from 1: index 0 is written as "Página 1 /
  // 3". The button for the next page is there only when next is true.
  const auto history = [&](int index, int from, int to, bool next) {
    return runs::html("<input name='pindex' value='" + std::to_string(index) + "'><table id='dgHist'>" + rows(from, to) +
                      "</table><span>Página " + std::to_string(index + 1) + " / 3</span>" +
                      (next ? "<input name='btnPSeguinte'>" : ""));
  };
  site.get(h_target, history(0, 1012, 1009, true));
  // A pager that does not move: page 1 again.
  site.post(h_target, {"pindex=0"}, history(0, 1012, 1009, true));
  // Returns the references in the order they were sent. The sink is cleared before the run, so
  // events() afterwards belongs to this run alone.
  const auto delivered = [&](const std::vector<std::string>& known) {
    sink->clear();
    portal.clear_requests();
    EXPECT_TRUE(call(c::sync, sync_args(false, {sync_case("c1", "1234/21.5T8LSB", known)})).has_value());
    std::vector<std::string> refs;
    for (const auto& p : events("citius-sync"))
      if (p.at("type") == "movement") refs.push_back(p.at("reference").get<std::string>());
    return refs;
  };
  // Kept in the data folder and not in the cache. It has to outlast a run, since the next sync
  // depends on it.
  const auto record = folders.path() / "data" / "citius-incomplete-histories.json";

  // Only page 1 was read, so 1002 to 1008 lie unseen between the known 1001 and the four now sent.
  // The front-end will know 1012, where an ordinary walk stops at once; without the record those
  // seven would never come.
  EXPECT_EQ(delivered({"1001"}), (std::vector<std::string>{"1009", "1010", "1011", "1012"}));
  auto sync = events("citius-sync");
  EXPECT_EQ(first(sync, "warning", "c1").at("message"),
            std::string("history stopped at page 2: the pager answered the same page again; ") +
                citius::sync::incomplete_history_note);
  EXPECT_EQ(first(sync, "caseFinished", "c1").dump(), R"({"type":"caseFinished","caseId":"c1","historyIncomplete":true})");
  EXPECT_TRUE(std::filesystem::exists(record));

  // The portal is healthy again; the front-end knows what it was sent, 1009 to 1012 the newest.
  site.post(h_target, {"pindex=0"}, history(1, 1008, 1002, true));
  // The postback carries the index of the page it leaves, so pindex=1 leads to the page with index
  // 2.
  site.post(h_target, {"pindex=1"}, history(2, 1001, 1001, false));
  const std::vector<std::string> known{"1001", "1009", "1010", "1011", "1012"};
  // The known 1012 stands at the top of page 1, yet the recorded case is walked to its end. Only
  // what is not known is sent, so 1001 and 1009 to 1012 do not come again.
  EXPECT_EQ(delivered(known), (std::vector<std::string>{"1002", "1003", "1004", "1005", "1006", "1007", "1008"}));
  sync = events("citius-sync");
  EXPECT_EQ(first(sync, "caseFinished", "c1").dump(), R"({"type":"caseFinished","caseId":"c1"})");
  for (const auto& p : sync) EXPECT_NE(p.at("type"), "warning") << p;
  // One postback each for pages 2 and 3.
  EXPECT_EQ(count_requests(portal.requests(), "POST", h_target), 2u);
  // The case was the only one recorded, and the file goes once its history is complete.
  EXPECT_FALSE(std::filesystem::exists(record));

  // From then on the walk stops at the first known reference again: one page, no postback.
  std::vector<std::string> all = known;
  for (int ref = 1002; ref <= 1008; ++ref) all.push_back(std::to_string(ref));
  EXPECT_EQ(delivered(all), std::vector<std::string>{});
  EXPECT_EQ(count_requests(portal.requests(), "GET", h_target), 1u);
  EXPECT_EQ(count_requests(portal.requests(), "POST", h_target), 0u);

  // A record that cannot be read counts every case as cut short: nothing is left behind.
  std::ofstream(record) << "{not json";
  // Only 1012 is given as known and it comes first, so an ordinary walk would send nothing. That
  // eleven older movements come shows the full walk.
  EXPECT_EQ(delivered({"1012"}), (std::vector<std::string>{"1001", "1002", "1003", "1004", "1005", "1006", "1007",
                                                           "1008", "1009", "1010", "1011"}));
  // It is written anew: the next walk stops at the first known reference.
  EXPECT_FALSE(std::filesystem::exists(record));
  // The same call as before now sends nothing, since the full walk has settled the case.
  EXPECT_EQ(delivered({"1012"}), std::vector<std::string>{});
  EXPECT_EQ(count_requests(portal.requests(), "POST", h_target), 0u);
}

// A size of the process's status ("VmHWM", the peak resident memory; "VmRSS"), in bytes.
std::uint64_t memory_status(const std::string& name) {
  // The kernel writes lines such as "VmRSS:   2048 kB". stoull skips the blanks and stops at the
  // unit, so this gives 2048 * 1024 bytes. A name that is not found gives 0.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(name + ":")) return std::stoull(line.substr(name.size() + 1)) * 1024;
  return 0;
}
// Starts the peak resident memory anew, from the memory resident now.
bool restart_peak() { return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5"); }

TEST_F(Runs, ALargeDocumentIsStreamedToDiskAndATooLargeOneRefused) {
  // 256 shifted by 20 is 256 MiB, or 268,435,456 bytes: eight times the rise in memory that is
  // allowed below.
  constexpr std::uint64_t size = std::uint64_t{256} << 20;
  const std::string acto = std::string(runs::acto_path) + "pdfA";  // of movement 50
  runs::Page large{200, "", "application/pdf"};
  // The body is given by its size instead of as a string. The fake portal runs in this process, so
  // a body held on its side would count in the measurement too.
  large.streamed = size;
  site.get(acto, large);
  // The peak never falls by itself, so without this a larger peak of an earlier test would hide
  // what this run uses.
  ASSERT_TRUE(restart_peak());
  const std::uint64_t before = memory_status("VmRSS");
  ASSERT_TRUE(call(c::sync, sync_args(false, {sync_case("c1", "1234/21.5T8LSB", {"40"})})).has_value());
  // The peak reached since the restart, less what was resident before the run.
  const std::uint64_t rise = memory_status("VmHWM") - before;
  auto sync = events("citius-sync");
  const Json attachment = first(sync, "attachment", "c1");
  ASSERT_TRUE(attachment.contains("path"));
  const std::filesystem::path path = attachment.at("path").get<std::string>();
  EXPECT_EQ(std::filesystem::file_size(path), size);
  std::ifstream in(path, std::ios::binary);
  // Nine zeroed characters for eight read, so the text stays terminated.
  char head[9] = {};
  in.read(head, 8);
  EXPECT_EQ(std::string(head), "%PDF-1.4");
  expect_every_file_named(sync, citius_dir());
#if defined(__SANITIZE_ADDRESS__)
  // The address sanitizer keeps freed memory aside (its quarantine): the peak says nothing here.
  (void)rise;
#else
  // Holding the document in memory even once would raise the peak by 256 MiB, far past this bound.
  EXPECT_LE(rise, std::uint64_t{32} << 20) << "peak resident memory rose by " << (rise >> 20) << " MiB";
#endif

  // Over the document limit, declared or found while reading: a warning, and nothing stored.
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "declared");
    sink->clear();
    std::filesystem::remove_all(citius_dir());
    runs::Page huge{200, "", "application/pdf"};
    // One byte more than 1 GiB, or 1,073,741,825: the smallest size that must be refused.
    huge.streamed = (std::uint64_t{1} << 30) + 1;
    // A chunked answer carries no length in its header, so the limit can be noticed only after
    // that much has been read.
    huge.chunked = chunked;
    site.get(acto, huge);
    ASSERT_TRUE(call(c::sync, sync_args(false, {sync_case("c1", "1234/21.5T8LSB", {"40"})})).has_value());
    sync = events("citius-sync");
    std::vector<std::string> warnings;
    for (const auto& p : sync)
      if (p.at("type") == "warning") warnings.push_back(p.at("message").get<std::string>());
    // The list is complete: as the other document was stored, the general warning about
    // attachments that were not downloadable does not come as well.
    EXPECT_EQ(warnings, (std::vector<std::string>{"document Petição of movement 50 is larger than 1 GiB and was not stored"}));
    // The movement's other document is stored, at its own place.
    EXPECT_EQ(first(sync, "attachment", "c1").at("ordinal"), 1);
    // One file is left, that of the other document; what had been written of the large one is
    // gone.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(citius_dir()), {}), 1);
    expect_every_file_named(sync, citius_dir());
  }
}

// What must never happen is that an unread process list looks like one without the process: the
// front-end would then be told that a case does not exist.
TEST_F(Runs, TablesNestedDeeplyAroundTheProcessListAreNeverASilentEmptyAnswer) {
  // Either the parser reads the processes, or the run names the page it could not read.
  for (int depth : {300, 1000}) {
    SCOPED_TRACE(depth);
    std::string open, close;
    // Every level adds a table, a row and a cell, so 300 levels give at least 900 nested elements
    // and 1000 levels at least 3000. All are closed again, in the right order.
    for (int i = 0; i < depth; ++i) {
      open += "<table><tr><td>";
      close += "</td></tr></table>";
    }
    site.post(runs::tree, {"type=section&court=C1&section=S2&"},
              runs::html(open + R"(<span class="process" id="P%2F1">1234/21.5T8LSB - Ação Comum</span>)" + close));
    sink->clear();
    ASSERT_TRUE(call(c::sync, sync_args(false, {sync_case("c1", "1234/21.5T8LSB", {"50"})})).has_value());
    const auto sync = events("citius-sync");
    const auto lines = outline(sync);
    // Either outcome is accepted for the depth, because the bound belongs to the parser; the
    // checks below tie each one to its events.
    const bool found = std::count(lines.begin(), lines.end(), "caseFinished c1") == 1;
    if (!found) {
      ASSERT_EQ(std::count(lines.begin(), lines.end(), "error c1"), 1) << ::testing::PrintToString(lines);
      EXPECT_NE(first(sync, "error", "c1").at("message").get<std::string>().find("TreeElements.ashx"), std::string::npos)
          << first(sync, "error", "c1");
    }
    // A skip would mean that the search found no such process, which is the silent answer ruled
    // out here.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "caseSkipped c1"), 0);

    sink->clear();
    const auto reply = call(c::import_active_processes);
    const auto import = events("citius-import");
    if (reply.has_value()) {
      // P/1 of section S2 and P3 of section S3.
      const auto listed = std::count_if(import.begin(), import.end(), [](const Json& p) {
        return p.at("type") == "process" && p.at("label") == "1234/21.5T8LSB - Ação Comum";
      });
      // One of them comes from the deeply nested answer. Finding only one would mean that it was
      // dropped without a word.
      EXPECT_EQ(listed, 2) << ::testing::PrintToString(outline(import));
    } else {
      EXPECT_NE(reply.error().find("TreeElements.ashx"), std::string::npos) << reply.error();
    }

    // The history grid inside the same tables: its movements, or an error naming the page.
    site.post(runs::tree, {"type=section&court=C1&section=S2&"},
              runs::html(R"(<span class="process" id="P%2F1">1234/21.5T8LSB - Ação Comum</span>)"));
    // The tree is plain again, so only the history can fail now. The grid is that of the second
    // page, without the known 50, so all three of its movements are planned.
    site.get(h_target, runs::html(open + runs::fixture("historico_p2.html") + close));
    sink->clear();
    ASSERT_TRUE(call(c::sync, sync_args(false, {sync_case("c1", "1234/21.5T8LSB", {"50"})})).has_value());
    const auto history = events("citius-sync");
    const auto history_lines = outline(history);
    if (std::count(history_lines.begin(), history_lines.end(), "error c1") == 1) {
      EXPECT_NE(first(history, "error", "c1").at("message").get<std::string>().find("h.aspx"), std::string::npos)
          << first(history, "error", "c1");
    } else {
      EXPECT_EQ(first(history, "caseMovementsPlanned", "c1").at("total"), 3) << ::testing::PrintToString(history_lines);
    }
    // Puts the ordinary first page back, so that the next depth begins with only its process list
    // nested.
    site.get(h_target, runs::page("historico_p1.html"));

  }
}

TEST_F(Runs, TheStatusAnswersWhileASyncIsHeldOnARequest) {
  fakeportal::Page silent;
  // The portal takes the request and leaves it without an answer, which holds the sync in the
  // middle of its case.
  silent.silent = true;
  const std::string header = "/habilus/myhabilus/dp.aspx?ID=P%2F1&UNO=S2";
  site.get(header, silent);
  // Started and not called, because the call would wait for the reply that is being held back.
  auto synced = start(c::sync, sync_args(false, {sync_case("c1", "1234/21.5T8LSB", {"50"})}));
  const auto give_up = std::chrono::steady_clock::now() + 20s * testsupport::kSlowdown;
  // Waits until the request has reached the portal. Without this, the status could answer before
  // the sync had begun, which would prove nothing.
  while (count_requests(portal.requests(), "GET", header) == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the sync never asked for the case header";
    std::this_thread::sleep_for(5ms);
  }
  // The status reads the keychain only: it does not wait for the portal.
  const auto status = call(c::get_status);
  ASSERT_TRUE(status.has_value()) << status.error();
  // The user name is told, the password is not. fetchUnread is false without any preference having
  // been stored by the test.
  EXPECT_EQ(status->dump(), R"({"configured":true,"username":"joana","fetchUnread":false})");
  // A wait of zero only looks. The sync is still running after the status has answered, so the
  // status cannot have waited for it.
  EXPECT_EQ(synced.wait_for(0s), std::future_status::timeout) << "the sync was no longer held";
  portal.reset();  // lets the held request go
  ASSERT_EQ(synced.wait_for(60s), std::future_status::ready);
  // The held case may end in any way, but the run still closes with its last event.
  EXPECT_EQ(events("citius-sync").back().at("type"), "done");
}

}  // namespace

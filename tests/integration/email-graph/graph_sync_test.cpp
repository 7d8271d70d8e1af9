// The Graph folder sync against a fake Graph mailbox: budget and limits, the delta and
// backfill roads, removals, date filters and the cursors that come back.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "email/graph_sync.hpp"
#include "email/oauth.hpp"
#include "fake_microsoft.hpp"
#include "run_task.hpp"
#include "util/json.hpp"

namespace {

using namespace email::graph;
using email::EmailSecret;
using fakems::FakeMicrosoft;

// Each test builds a Mailbox of folders and pages, installs its handler on the shared fake server,
// runs sync_folders once or more and compares the collected items, the returned cursors and the
// requests the server saw. Pages are keyed by exact request target, so a wrongly built or
// re-encoded URL ends in a 404 and fails the run. Cursors come in three forms: a plain link to
// request next, "resume:" for a page cut short by the limit, and "backfill:" for walking back by
// receive time. Tests that need several runs feed a returned cursor into the next call.
const std::string kSelect = "?$top=100&$select=id,displayName,wellKnownName";
const std::string kDeltaSelect = "/messages/delta?$select=id,receivedDateTime";

// The Date header is the same for every message, so a test of date limits depends on the
// receivedDateTime of the listed item and not on the downloaded text. The subject and Message-ID
// carry the identifier, which lets a test tell which download ended up in which item.
std::string mime(const std::string& id) {
  return "From: Ana <ana@firm.pt>\r\nTo: rui@firm.pt\r\nSubject: message " + id +
         "\r\nMessage-ID: <" + id + "@firm.pt>\r\nDate: Tue, 05 Mar 2024 10:00:00 +0000\r\n\r\nBody of " + id + "\r\n";
}

// Without a receive time the key is left out altogether. This is a different input from a key
// holding null, which the delta test writes by hand.
util::Json item(const std::string& id, const std::optional<std::string>& received = std::nullopt) {
  util::Json j = {{"id", id}};
  if (received) j["receivedDateTime"] = *received;
  return j;
}

// `count` items named <prefix><n>, without dates.
std::vector<util::Json> undated(const std::string& prefix, int count) {
  std::vector<util::Json> items;
  for (int i = 0; i < count; ++i) items.push_back(item(prefix + std::to_string(i)));
  return items;
}

// An empty link argument leaves its key out of the page, which is how the tests make a page with
// only one link or with none.
std::string page(const std::vector<util::Json>& items, const std::string& next = "", const std::string& delta = "") {
  util::Json p = {{"@odata.context", "ignored"}, {"value", items}};
  if (!next.empty()) p["@odata.nextLink"] = next;
  if (!delta.empty()) p["@odata.deltaLink"] = delta;
  return p.dump();
}

// A mailbox on the fake server: top folders (with one child below the first), pages by
// exact target, and messages that download as small MIME texts unless they are to fail.
struct Mailbox {
  std::vector<std::pair<std::string, std::string>> folders;  // id, display name, top level
  std::map<std::string, std::string> pages;
  std::set<std::string> failing;
  std::set<std::string> empty;  // download as zero bytes, which no parser can read

  // The lambda holds a copy of the mailbox, so a later change to pages, failing or empty reaches
  // the server only after set_handler is called again. Requests may arrive after the local Mailbox
  // is gone without harm. The folder list must not be empty, because front() is read for requests
  // other than the top listing.
  fakems::Handler handler() const {
    return [m = *this](const httplib::Request& req, httplib::Response& res) {
      // A POST of whatever path is answered as a token refresh, so a test sees "FRESH" only if the
      // client chose to refresh.
      if (req.method == "POST") {
        res.set_content(R"({"access_token":"FRESH","refresh_token":"R2","expires_in":3600})", "application/json");
        return;
      }
      const std::string& t = req.target;
      if (t == "/v1.0/me/mailFolders" + kSelect) {
        util::Json top = {{"value", util::Json::array()}};
        for (const auto& [id, name] : m.folders) top["value"].push_back({{"id", id}, {"displayName", name}});
        res.set_content(top.dump(), "application/json");
      } else if (t == "/v1.0/me/mailFolders/" + m.folders.front().first + "/childFolders" + kSelect) {
        res.set_content(R"({"value":[{"id":"SUB","displayName":"Clients"}]})", "application/json");
      } else if (t.ends_with("/childFolders" + kSelect)) {
        res.set_content(R"({"value":[]})", "application/json");
      } else if (t.starts_with("/v1.0/me/messages/") && t.ends_with("/$value")) {
        // The prefix is 18 characters and the suffix 7: "/v1.0/me/messages/a12/$value" has 28, so
        // 3 are left, "a12". The identifier is taken as it stands in the target, without decoding.
        std::string id = t.substr(18, t.size() - 18 - 7);
        if (m.failing.count(id)) res.status = 500;
        else res.set_content(m.empty.count(id) ? std::string() : mime(id), "message/rfc822");
      } else if (auto it = m.pages.find(t); it != m.pages.end()) {
        res.set_content(it->second, "application/json");
      } else {
        res.status = 404;
      }
    };
  }
};

class GraphSync : public ::testing::Test {
 protected:
  // Links and stored cursors are absolute, while the keys of Mailbox::pages are only path and
  // query. A cursor built here therefore matches a page stored under the same path.
  std::string url(const std::string& path) const { return ms.origin() + path; }
  // The cursor of a page the limit cut short after `examined` items, its digest of their ids
  // left out: "resume:<examined>:*:<URL>" (compared through shaped()).
  std::string resume(std::size_t examined, const std::string& path) const {
    return "resume:" + std::to_string(examined) + ":*:" + url(path);
  }
  // The cursors with the digest of each resume cursor replaced by "*", once it is found to be
  // 16 hexadecimal digits; whether it tells pages apart, the cases below show by what the
  // next run does.
  static std::vector<CursorUpdate> shaped(std::vector<CursorUpdate> cursors) {
    for (CursorUpdate& c : cursors) {
      if (!c.cursor.starts_with("resume:")) continue;
      // The search starts at 7, the length of "resume:". For "resume:40:" followed by 16 digits
      // and another colon, count_end is 9 and digest_end 26, and 26 - 9 - 1 gives 16. The colons
      // inside the URL do not matter, since only the first two after the prefix are looked for.
      const std::size_t count_end = c.cursor.find(':', 7);
      // Without the check, npos + 1 would wrap to 0 and the search would start again at the front
      // of the cursor.
      const std::size_t digest_end = count_end == std::string::npos ? count_end : c.cursor.find(':', count_end + 1);
      if (digest_end == std::string::npos || digest_end - count_end - 1 != 16) continue;
      const std::string digest = c.cursor.substr(count_end + 1, 16);
      if (digest.find_first_not_of("0123456789abcdef") != std::string::npos) continue;
      c.cursor.replace(count_end + 1, 16, "*");
    }
    return cursors;
  }

  std::vector<std::string> ids(const SyncResult& result) const {
    std::vector<std::string> out;
    for (const FetchedMail& m : result.items) out.push_back(m.id);
    return out;
  }

  // Requests for messages and pages, without the folder listing.
  std::vector<std::string> sync_targets() const {
    std::vector<std::string> out;
    for (const std::string& t : ms.targets())
      if (!t.ends_with(kSelect)) out.push_back(t);
    return out;
  }

  // A removal must not be downloaded and a failure must stop the downloads; the count of these
  // requests is what shows both.
  std::size_t downloads() const {
    std::size_t n = 0;
    for (const std::string& t : ms.targets()) n += t.ends_with("/$value");
    return n;
  }

  FakeMicrosoft& ms = FakeMicrosoft::instance();
  // Valid for another hour, so the runs that use it go without a refresh and return the same
  // access token.
  EmailSecret secret = email::secrets::Graph{"R", "TOKEN", now_seconds() + 3600};
};

TEST_F(GraphSync, AFolderThatFillsTheBudgetLeavesTheNextOneUntouched) {
  Mailbox box{{{"F1", "Inbox"}, {"F2", "Archive"}}, {}, {}};
  // The page offers both links, yet neither may be stored: 60 of its 100 items have not been
  // examined, and following a link would pass over them.
  box.pages["/v1.0/me/mailFolders/F1" + kDeltaSelect] = page(undated("a", 100), url("/v1.0/next-F1"), url("/v1.0/delta-F1"));
  ms.set_handler(box.handler());
  auto result =
      testsupport::run_task(sync_folders(secret, std::nullopt, {"F1", "F2"}, {{"F2", url("/v1.0/stored-F2")}}, 40));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->items.size(), 40u);
  EXPECT_EQ(result->items.front().id, "a0");
  EXPECT_EQ(result->items.back().id, "a39");
  // The page is read again by the next run, not left for its next link.
  EXPECT_EQ(shaped(result->cursors),
            (std::vector<CursorUpdate>{{"F1", resume(40, "/v1.0/me/mailFolders/F1" + kDeltaSelect)}}));
  // A spent budget means no request at all for F2 and no update for it, so its stored cursor stays
  // valid for the next run.
  for (const std::string& t : sync_targets()) {
    EXPECT_EQ(t.find("F2"), std::string::npos) << t;
  }
  EXPECT_EQ(std::get<email::secrets::Graph>(result->secret).access_token, "TOKEN");
}

TEST_F(GraphSync, TheNextFolderGetsWhatIsLeftOfTheBudgetAndItsStoredCursorIsRequestedUnchanged) {
  Mailbox box{{{"F1", "Inbox"}, {"F2", "Archive"}, {"F3", "Not chosen"}}, {}, {}};
  box.pages["/v1.0/me/mailFolders/F1" + kDeltaSelect] = page(undated("a", 15), "", url("/v1.0/delta-F1"));
  // The escaped space is part of the key. If the client decoded or escaped the stored cursor
  // again, the target would differ and the answer would be 404.
  box.pages["/v1.0/stored-F2?$deltatoken=x%20y"] = page(undated("b", 100), "", url("/v1.0/delta-F2"));
  ms.set_handler(box.handler());
  // Several rules meet here: F1 without a stored cursor starts at its first delta page, F3 has a
  // cursor but was not chosen, the unknown "NOWHERE" is no error, and of the two pairs for F2 the
  // first counts. F1 takes 15 of the 40, which leaves 25 for F2: b0 to b24 at positions 15 to 39.
  auto result = testsupport::run_task(sync_folders(secret, std::nullopt, {"F2", "F1", "NOWHERE"},
                                                   {{"F1", std::nullopt},
                                                    {"F3", url("/v1.0/stored-F3")},
                                                    {"F2", url("/v1.0/stored-F2?$deltatoken=x%20y")},
                                                    {"F2", url("/v1.0/not-the-first-pair")}},
                                                   40));
  ASSERT_TRUE(result.has_value()) << result.error();
  ASSERT_EQ(result->items.size(), 40u);
  EXPECT_EQ(result->items[14].id, "a14");
  EXPECT_EQ(result->items[15].id, "b0");
  EXPECT_EQ(result->items[39].id, "b24");
  EXPECT_EQ(result->items[39].folder, "Archive");
  // Listing order, not the order of the chosen identifiers.
  EXPECT_EQ(shaped(result->cursors), (std::vector<CursorUpdate>{{"F1", url("/v1.0/delta-F1")},
                                                        {"F2", resume(25, "/v1.0/stored-F2?$deltatoken=x%20y")}}));
  for (const std::string& t : sync_targets()) EXPECT_EQ(t.find("F3"), std::string::npos) << t;
}

// The fake server does not apply the $filter, so it returns "old" although the request excludes
// it, and the client has to drop it by itself. An item is dropped for its date only when that date
// can be read: a missing, null or too short one keeps the item, and the first instant of the start
// date is still in range.
TEST_F(GraphSync, DeltaItemsRemovedUndatedOutOfRangeAndWithoutIdentifier) {
  Mailbox box{{{"TOP", "Inbox"}}, {}, {}};
  // "SUB" is not a top folder; the run finds it only by asking for the children of "TOP", which
  // also gives the path "Inbox/Clients" expected below.
  const std::string first = "/v1.0/me/mailFolders/SUB" + kDeltaSelect +
                            "&$filter=receivedDateTime%20ge%202024-03-01T00%3A00%3A00Z";
  // Nine items are listed and six collected. A removal whose id is not a string, an item without
  // id and the item before the start date give nothing. All nine fit the limit of 40, so the
  // folder moves on to its delta link.
  box.pages[first] = page({
      util::Json{{"@removed", {{"reason", "deleted"}}}, {"id", "gone-1"}},
      util::Json{{"@removed", nullptr}, {"id", 5}},
      util::Json{{"receivedDateTime", "2024-03-05T10:00:00Z"}},
      item("old", "2024-02-29T23:59:59Z"),
      item("undated"),
      util::Json{{"id", "null-date"}, {"receivedDateTime", nullptr}},
      item("recent", "2024-03-05T10:00:00Z"),
      item("short", "2024"),
      item("first-day", "2024-03-01T00:00:00Z"),
  }, "", url("/v1.0/delta-SUB"));
  ms.set_handler(box.handler());
  auto result = testsupport::run_task(sync_folders(secret, std::string("2024-03-01"), {"SUB"}, {}, 40));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(ids(*result), (std::vector<std::string>{"gone-1", "undated", "null-date", "recent", "short", "first-day"}));
  const FetchedMail& removed = result->items[0];
  EXPECT_TRUE(removed.removed);
  EXPECT_EQ(removed.folder, "Inbox/Clients");
  EXPECT_TRUE(removed.raw.empty());
  EXPECT_EQ(removed.parsed.subject, "");
  EXPECT_EQ(removed.parsed.message_id, std::nullopt);
  const FetchedMail& recent = result->items[3];
  EXPECT_FALSE(recent.removed);
  EXPECT_EQ(recent.folder, "Inbox/Clients");
  EXPECT_EQ(recent.parsed.subject, "message recent");
  EXPECT_EQ(recent.parsed.message_id, "recent@firm.pt");
  EXPECT_EQ(std::string(recent.raw.begin(), recent.raw.end()), mime("recent"));
  EXPECT_EQ(result->cursors, (std::vector<CursorUpdate>{{"SUB", url("/v1.0/delta-SUB")}}));
  EXPECT_EQ(sync_targets().front(), first);
  // Six items were collected, but the removal has no message left to fetch, and neither the old
  // item nor those without a usable id are downloaded.
  EXPECT_EQ(downloads(), 5u);
}

// Two counts are kept apart: the folder limit goes down with each item examined, the budget only
// with each item collected. F1 examines 4 and collects 1, so 4 - 1 = 3 remain for F2; if examined
// items were charged to the budget, F2 would get nothing.
TEST_F(GraphSync, EveryExaminedItemUsesTheFolderLimit) {
  Mailbox box{{{"F1", "Inbox"}, {"F2", "Archive"}}, {}, {}};
  const std::string filter = "&$filter=receivedDateTime%20ge%202024-03-01T00%3A00%3A00Z";
  box.pages["/v1.0/me/mailFolders/F1" + kDeltaSelect + filter] =
      page({item("o1", "2024-01-01T00:00:00Z"), util::Json{{"@removed", {}}}, item("o2", "2024-01-02T00:00:00Z"),
            item("in1", "2024-03-02T00:00:00Z"), item("in2", "2024-03-03T00:00:00Z")},
           "", url("/v1.0/delta-F1"));
  box.pages["/v1.0/me/mailFolders/F2" + kDeltaSelect + filter] = page(undated("b", 10), "", url("/v1.0/delta-F2"));
  ms.set_handler(box.handler());
  // F1's limit of 4 stops before in2; the three items that gave nothing leave F2 a limit of 3.
  auto result = testsupport::run_task(sync_folders(secret, std::string("2024-03-01"), {"F1", "F2"}, {}, 4));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(ids(*result), (std::vector<std::string>{"in1", "b0", "b1", "b2"}));
  EXPECT_EQ(shaped(result->cursors),
            (std::vector<CursorUpdate>{{"F1", resume(4, "/v1.0/me/mailFolders/F1" + kDeltaSelect + filter)},
                                       {"F2", resume(3, "/v1.0/me/mailFolders/F2" + kDeltaSelect + filter)}}));
}

// Backfill needs all of these at once: a first page of at least 5000 items, no next link, and a
// receive time among the items examined. Each of the other cases breaks one condition and must
// fall back to resuming the page. The size is that of the whole page, not of the three items
// examined.
TEST_F(GraphSync, LargeFirstPageWithoutNextLinkTurnsToBackfill) {
  struct Case {
    std::size_t size;
    bool dated;
    bool next;
    std::string cursor;
  };
  const std::string delta = url("/v1.0/delta-F1"), next = url("/v1.0/next-F1");
  // Short of the backfill road, a page cut short is read again by the next run.
  const std::string again = resume(3, "/v1.0/me/mailFolders/F1" + kDeltaSelect);
  const std::vector<Case> cases = {
      {5000, true, false, "backfill:2023-01-02T08:00:00Z"},
      {5000, false, false, again},
      {4999, true, false, again},
      {5000, true, true, again},
  };
  for (const Case& c : cases) {
    std::vector<util::Json> items;
    for (std::size_t i = 0; i < c.size; ++i) {
      std::optional<std::string> received;
      // The oldest time among the first three items sits in the middle. The expected backfill
      // cursor thus proves that the minimum is taken, not the time of the last item examined
      // (2023-05-01) nor the oldest on the page (2020-01-01), which would skip the mail in
      // between.
      if (c.dated) received = i == 1 ? "2023-01-02T08:00:00Z" : i < 3 ? "2023-05-01T00:00:00Z" : "2020-01-01T00:00:00Z";
      items.push_back(item("m" + std::to_string(i), received));
    }
    Mailbox box{{{"F1", "Inbox"}}, {}, {}};
    box.pages["/v1.0/me/mailFolders/F1" + kDeltaSelect] = page(items, c.next ? next : "", delta);
    ms.set_handler(box.handler());
    // A budget of 3: the older dates after the third item are not examined.
    auto result = testsupport::run_task(sync_folders(secret, std::nullopt, {"F1"}, {}, 3));
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->items.size(), 3u);
    EXPECT_EQ(shaped(result->cursors), (std::vector<CursorUpdate>{{"F1", c.cursor}})) << c.size << c.dated << c.next;
  }
}

// A page longer than the limit is finished by the runs after it, each going on where the last
// stopped; only then does the folder move to the page's link. A page that changed meanwhile
// is examined again from its start rather than passed over.
TEST_F(GraphSync, APageCutShortIsFinishedByTheNextRuns) {
  const std::string first = "/v1.0/me/mailFolders/F1" + kDeltaSelect;
  struct Case {
    const char* name;
    std::string next, delta;   // the page's links
    std::vector<std::string> then;  // what the page lists when read again, "" for the same
    std::vector<std::string> second;  // what the second run collects
    std::string cursor;  // after the second run
  };
  std::vector<std::string> same;
  const auto names = [](const std::string& prefix, int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) out.push_back(prefix + std::to_string(i));
    return out;
  };
  std::vector<std::string> shifted = {"new"};
  for (const auto& n : names("a", 0, 45)) shifted.push_back(n);
  // The page has 45 items and the limit is 40, so the second run normally collects a40 to a44.
  // Without any link there is nowhere to go, and the cursor stays on the page with all 45 counted.
  // With "new" in front, the first 40 are no longer a0 to a39, so the digest differs and the run
  // starts over: "new" and a0 to a38 make 40 again.
  const std::vector<Case> cases = {
      {"delta link", "", url("/v1.0/delta-F1"), same, names("a", 40, 45), url("/v1.0/delta-F1")},
      {"next link", url("/v1.0/next-F1"), "", same, names("a", 40, 45), url("/v1.0/next-F1")},
      {"no link", "", "", same, names("a", 40, 45), resume(45, first)},
      {"one in front", "", url("/v1.0/delta-F1"), shifted,
       [&] {
         auto v = std::vector<std::string>{"new"};
         for (const auto& n : names("a", 0, 39)) v.push_back(n);
         return v;
       }(),
       resume(40, first)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mailbox box{{{"F1", "Inbox"}}, {}, {}};
    std::vector<util::Json> listed;
    for (const auto& n : names("a", 0, 45)) listed.push_back(item(n));
    box.pages[first] = page(listed, c.next, c.delta);
    ms.set_handler(box.handler());
    auto run1 = testsupport::run_task(sync_folders(secret, std::nullopt, {"F1"}, {}, 40));
    ASSERT_TRUE(run1.has_value()) << run1.error();
    EXPECT_EQ(ids(*run1), names("a", 0, 40));
    ASSERT_EQ(shaped(run1->cursors), (std::vector<CursorUpdate>{{"F1", resume(40, first)}}));
    ASSERT_EQ(run1->checks.size(), 1u);
    EXPECT_FALSE(run1->checks[0].complete);  // the pass has not reached its end

    if (!c.then.empty()) {
      std::vector<util::Json> now;
      for (const auto& n : c.then) now.push_back(item(n));
      // The installed handler still serves the old page from its own copy, so changing the map
      // alone would not be noticed.
      box.pages[first] = page(now, c.next, c.delta);
      ms.set_handler(box.handler());
    }
    // The cursor goes in as it was returned. The form from shaped() has "*" for the digest and
    // could not be matched against the page.
    auto run2 = testsupport::run_task(sync_folders(secret, std::nullopt, {"F1"}, {{"F1", run1->cursors[0].cursor}}, 40));
    ASSERT_TRUE(run2.has_value()) << run2.error();
    EXPECT_EQ(ids(*run2), c.second);
    EXPECT_EQ(shaped(run2->cursors), (std::vector<CursorUpdate>{{"F1", c.cursor}}));
    ASSERT_EQ(run2->checks.size(), 1u);
    // A pass counts as complete only once a delta link has been reached; a next link or a page
    // without links leaves it open.
    EXPECT_EQ(run2->checks[0].complete, c.cursor == url("/v1.0/delta-F1"));
  }
}

// Identifiers with the cursor's own separator, and a resumed page that no longer has one of the
// items examined before: it is examined again from its start.
TEST_F(GraphSync, AResumedPageThatLostAnItemExaminedBeforeStartsAgain) {
  const std::string first = "/v1.0/me/mailFolders/F1" + kDeltaSelect;
  Mailbox box{{{"F1", "Inbox"}}, {}, {}};
  box.pages[first] = page({item("x:1"), item("x:2"), item("x:3")}, "", url("/v1.0/delta-F1"));
  ms.set_handler(box.handler());
  auto run1 = testsupport::run_task(sync_folders(secret, std::nullopt, {"F1"}, {}, 2));
  ASSERT_TRUE(run1.has_value()) << run1.error();
  ASSERT_EQ(shaped(run1->cursors), (std::vector<CursorUpdate>{{"F1", resume(2, first)}}));
  auto run2 = testsupport::run_task(sync_folders(secret, std::nullopt, {"F1"}, {{"F1", run1->cursors[0].cursor}}, 2));
  ASSERT_TRUE(run2.has_value()) << run2.error();
  EXPECT_EQ(ids(*run2), (std::vector<std::string>{"x:3"}));
  EXPECT_EQ(run2->cursors, (std::vector<CursorUpdate>{{"F1", url("/v1.0/delta-F1")}}));

  box.pages[first] = page({item("x:1"), item("x:3")}, "", url("/v1.0/delta-F1"));  // x:2 deleted meanwhile
  ms.set_handler(box.handler());
  // This repeats the cursor of the first run, not the second. Both items fit the limit of 2
  // exactly, and a page used up to its last item moves to its link rather than being resumed.
  auto again = testsupport::run_task(sync_folders(secret, std::nullopt, {"F1"}, {{"F1", run1->cursors[0].cursor}}, 2));
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(ids(*again), (std::vector<std::string>{"x:1", "x:3"}));
  EXPECT_EQ(again->cursors, (std::vector<CursorUpdate>{{"F1", url("/v1.0/delta-F1")}}));
}

// A "value" that is not an array counts as a page without items, not as an error. With no link to
// move to, no update is returned, which leaves the caller's stored cursor as it was.
TEST_F(GraphSync, DeltaPageWithoutLinksKeepsTheStoredCursor) {
  Mailbox box{{{"F1", "Inbox"}}, {}, {}};
  box.pages["/v1.0/stored"] = R"({"value":"not an array"})";
  ms.set_handler(box.handler());
  auto result = testsupport::run_task(sync_folders(secret, std::nullopt, {"F1"}, {{"F1", url("/v1.0/stored")}}, 40));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE(result->items.empty());
  EXPECT_TRUE(result->cursors.empty());
}

TEST_F(GraphSync, BackfillWalksBackUntilTheStartDate) {
  const std::string before = "2023-01-02T08:00:00Z";
  // $top equals the limit of the run, 5, so that a page with fewer items shows that the folder has
  // no more. The upper bound excludes the cursor's own time, while the start date is included.
  const std::string target =
      "/v1.0/me/mailFolders/F1/messages?$orderby=receivedDateTime%20desc&$top=5&$filter=receivedDateTime%20lt%20"
      "2023-01-02T08%3A00%3A00Z%20and%20receivedDateTime%20ge%202022-12-01T00%3A00%3A00Z";
  struct Case {
    std::vector<util::Json> items;
    std::vector<std::string> ids;
    std::string cursor;
  };
  // In the first case n4 and n5 are in range but are not collected: the request asks for newest
  // first, so the first item before the start date ends the walk. In the second, the item without
  // id yields nothing but still counts towards the full page of 5.
  const std::vector<Case> cases = {
      // The third item is older than the start date: the road stops there.
      {{item("n1", "2023-01-01T00:00:00Z"), item("n2", "2022-12-20T00:00:00Z"), item("n3", "2022-11-30T23:00:00Z"),
        item("n4", "2022-12-15T00:00:00Z"), item("n5", "2022-12-10T00:00:00Z")},
       {"n1", "n2"},
       ""},
      // A full page, all in range: go on before its last receive time.
      {{item("n1", "2023-01-01T00:00:00Z"), util::Json{{"receivedDateTime", "2022-12-31T00:00:00Z"}},
        item("n2", "2022-12-30T00:00:00Z"), item("n3"), item("n4", "2022-12-29T00:00:00Z")},
       {"n1", "n2", "n3", "n4"},
       "backfill:2022-12-29T00:00:00Z"},
      // A short page: the folder is done.
      {{item("n1", "2023-01-01T00:00:00Z"), item("n2", "2022-12-30T00:00:00Z")}, {"n1", "n2"}, ""},
      // A full page without any receive time.
      {{item("n1"), item("n2"), item("n3"), item("n4"), item("n5")}, {"n1", "n2", "n3", "n4", "n5"}, ""},
  };
  for (const Case& c : cases) {
    Mailbox box{{{"F1", "Inbox"}}, {}, {}};
    // Both links are offered to show that this road ignores them: it goes on by receive time
    // alone.
    box.pages[target] = page(c.items, url("/v1.0/ignored-next"), url("/v1.0/ignored-delta"));
    ms.set_handler(box.handler());
    // The stored cursor carries its prefix twice, and the request must still contain the bare
    // time.
    auto result = testsupport::run_task(
        sync_folders(secret, std::string("2022-12-01"), {"F1"}, {{"F1", "backfill:backfill:" + before}}, 5));
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(ids(*result), c.ids);
    // One update is expected in each case, also where the walk ends, so that the stored backfill
    // cursor is replaced and the same stretch is not walked again.
    EXPECT_EQ(result->cursors, (std::vector<CursorUpdate>{{"F1", c.cursor}}));
    ASSERT_FALSE(sync_targets().empty());
    EXPECT_EQ(sync_targets().front(), target);
    for (const FetchedMail& m : result->items) EXPECT_FALSE(m.removed);
  }
}

// Without a start date the filter has only its upper bound. The page is full at 2 of 2 items, so
// the walk continues from the last time, 1999, however old it is.
TEST_F(GraphSync, BackfillWithoutStartDateGoesOnToTheEnd) {
  Mailbox box{{{"F1", "Inbox"}}, {}, {}};
  box.pages["/v1.0/me/mailFolders/F1/messages?$orderby=receivedDateTime%20desc&$top=2"
            "&$filter=receivedDateTime%20lt%202022-12-29T00%3A00%3A00Z"] =
      page({item("n1", "2001-01-01T00:00:00Z"), item("n2", "1999-01-01T00:00:00Z")});
  ms.set_handler(box.handler());
  auto result =
      testsupport::run_task(sync_folders(secret, std::nullopt, {"F1"}, {{"F1", "backfill:2022-12-29T00:00:00Z"}}, 2));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(ids(*result), (std::vector<std::string>{"n1", "n2"}));
  EXPECT_EQ(result->cursors, (std::vector<CursorUpdate>{{"F1", "backfill:1999-01-01T00:00:00Z"}}));
}

// A result holds either the data or an error, so the mail and cursors of F1 and F2, though already
// fetched, are not returned. The caller keeps its old cursors and the next run fetches those
// folders again.
TEST_F(GraphSync, AFailedDownloadFailsTheWholeCall) {
  Mailbox box{{{"F1", "Inbox"}, {"F2", "Archive"}, {"F3", "Court"}}, {}, {"c1"}};
  box.pages["/v1.0/me/mailFolders/F1" + kDeltaSelect] = page(undated("a", 2), "", url("/v1.0/delta-F1"));
  box.pages["/v1.0/me/mailFolders/F2" + kDeltaSelect] = page(undated("b", 2), "", url("/v1.0/delta-F2"));
  box.pages["/v1.0/me/mailFolders/F3" + kDeltaSelect] = page(undated("c", 3), "", url("/v1.0/delta-F3"));
  ms.set_handler(box.handler());
  auto result = testsupport::run_task(sync_folders(secret, std::nullopt, {"F1", "F2", "F3"}, {}, 40));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Microsoft Graph returned 500 Internal Server Error");
  EXPECT_EQ(downloads(), 6u);  // a0 a1 b0 b1 c0 c1, and nothing after the failure
}

// Unlike a failed download, a message that arrives but cannot be parsed does not stop the run. It
// keeps its place with a substitute sender and a mark, and the cursor moves past it, so one bad
// message cannot hold up the folder.
TEST_F(GraphSync, AnUnreadableMessageIsCollectedMarkedAndTheRestFollows) {
  Mailbox box{{{"F1", "Inbox"}}, {}, {}, {"a1"}};
  box.pages["/v1.0/me/mailFolders/F1" + kDeltaSelect] = page(undated("a", 3), "", url("/v1.0/delta-F1"));
  ms.set_handler(box.handler());
  auto result = testsupport::run_task(sync_folders(secret, std::nullopt, {"F1"}, {}, 40));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(ids(*result), (std::vector<std::string>{"a0", "a1", "a2"}));
  EXPECT_FALSE(result->items[0].unreadable);
  EXPECT_TRUE(result->items[1].unreadable);
  EXPECT_EQ(result->items[1].parsed.sender, "unknown@local");
  EXPECT_EQ(result->items[2].parsed.subject, "message a2");
  EXPECT_EQ(result->cursors, (std::vector<CursorUpdate>{{"F1", url("/v1.0/delta-F1")}}));
}

TEST_F(GraphSync, AFailedPageFailsTheWholeCall) {
  Mailbox box{{{"F1", "Inbox"}}, {}, {}};
  // No page is registered, so the folder listing succeeds and the first delta request gets a 404.
  ms.set_handler(box.handler());
  auto result = testsupport::run_task(sync_folders(secret, std::nullopt, {"F1"}, {}, 40));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Microsoft Graph returned 404 Not Found");
}

TEST_F(GraphSync, AStoredCursorOutsideGraphFailsWithoutSendingTheToken) {
  Mailbox box{{{"F1", "Inbox"}}, {}, {}};
  ms.set_handler(box.handler());
  auto result =
      testsupport::run_task(sync_folders(secret, std::nullopt, {"F1"}, {{"F1", "https://evil.test/v1.0/delta"}}, 40));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Microsoft Graph link leads outside Microsoft Graph");
  // The folder listing is left out of sync_targets(), so this shows that no page or message was
  // requested after the link was turned down.
  EXPECT_TRUE(sync_targets().empty());
}

TEST_F(GraphSync, ADueTokenIsRefreshedFirstAndReturned) {
  Mailbox box{{{"F1", "Inbox"}}, {}, {}};
  box.pages["/v1.0/me/mailFolders/F1" + kDeltaSelect] = page(undated("a", 1), "", url("/v1.0/delta-F1"));
  ms.set_handler(box.handler());
  auto result = testsupport::run_task(
      sync_folders(email::secrets::Graph{"R", "STALE", now_seconds() + 10}, std::nullopt, {"F1"}, {}, 40));
  ASSERT_TRUE(result.has_value()) << result.error();
  const auto& fresh = std::get<email::secrets::Graph>(result->secret);
  EXPECT_EQ(fresh.access_token, "FRESH");
  // The refresh token was replaced as well, so the caller has to store the returned secret and not
  // keep the one it passed in.
  EXPECT_EQ(fresh.refresh_token, "R2");
  auto seen = ms.requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front().method, "POST");
  // Starts at 1 because request 0 is the refresh itself; the folder listing after it must already
  // use the new token.
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i].authorization, "Bearer FRESH") << seen[i].target;
}

}  // namespace

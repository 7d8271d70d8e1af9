// The pure parts of the IMAP client: server addresses, names, attributes and the walk of a
// folder's UIDs over several runs.
#include "email/imap.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace {

namespace imap = email::imap;
using email::cache::FolderState;

// The text after the last colon is a port only if it is a number that fits in 16 bits, with an
// optional "+". Otherwise the whole address, colon included, is kept as the host and the port is
// 993.
TEST(SplitHost, Table) {
  struct Case {
    std::string address;
    std::string host;
    std::uint16_t port;
  };
  // 65535 is split off, while 65536 is not and stays in the host. A port of 0 is accepted as
  // written and does not fall back to 993.
  const Case cases[] = {
      {"imap.example.pt", "imap.example.pt", 993},
      {"imap.example.pt:143", "imap.example.pt", 143},
      {"imap.example.pt:", "imap.example.pt:", 993},
      {"imap.example.pt:imaps", "imap.example.pt:imaps", 993},
      {"imap.example.pt:70000", "imap.example.pt:70000", 993},
      {"imap.example.pt:65535", "imap.example.pt", 65535},
      {"imap.example.pt:65536", "imap.example.pt:65536", 993},
      {"imap.example.pt:+995", "imap.example.pt", 995},
      {"imap.example.pt:+", "imap.example.pt:+", 993},
      {"imap.example.pt:-1", "imap.example.pt:-1", 993},
      {"imap.example.pt:0", "imap.example.pt", 0},
      {"a:1:2", "a:1", 2},  // only the last colon counts
      {"a:b:x", "a:b:x", 993},
      {" Imap.Example.PT :0993", " Imap.Example.PT ", 993},  // neither trimmed nor lower-cased
      {"imap.example.pt:99999999999999999999", "imap.example.pt:99999999999999999999", 993},
      {"", "", 993},
  };
  for (const auto& c : cases) {
    auto [host, port] = imap::split_host(c.address);
    EXPECT_EQ(host, c.host) << c.address;
    EXPECT_EQ(port, c.port) << c.address;
  }
}

TEST(ValidDnsName, Table) {
  // Each label needs 1 to 63 characters and may not begin or end with a hyphen. Underscores and
  // one final dot are allowed, whereas an IPv4 address is refused.
  const std::pair<std::string, bool> cases[] = {
      {"localhost", true},         {"imap.example.pt", true}, {"imap.example.pt.", true},
      {"mail-1.example.pt", true}, {"_imap.example.pt", true}, {"", false},
      {".", false},                {"a..b", false},           {"-a.pt", false},
      {"a-.pt", false},            {"a b.pt", false},         {"imap.example.pt ", false},
      {"a@b.pt", false},           {"1.2.3.4", false},        {std::string(64, 'a') + ".pt", false},
      {std::string(63, 'a') + ".pt", true},
  };
  for (const auto& [host, valid] : cases) EXPECT_EQ(imap::valid_dns_name(host), valid) << host;
}

TEST(ClassifyAttributes, Table) {
  struct Case {
    std::vector<std::string> attributes;
    bool noselect, junk, trash;
  };
  // Case is ignored but the backslash is required. \Junk and \Spam set the same flag, and unknown
  // attributes such as \HasNoChildren set none.
  const Case cases[] = {
      {{}, false, false, false},
      {{"\\HasNoChildren"}, false, false, false},
      {{"\\Noselect", "\\HasChildren"}, true, false, false},
      {{"\\NoSelect"}, true, false, false},
      {{"\\Junk"}, false, true, false},
      {{"\\SPAM"}, false, true, false},
      {{"\\spam"}, false, true, false},
      {{"\\Trash", "\\HasNoChildren"}, false, false, true},
      {{"Junk"}, false, false, false},  // a keyword without the backslash is not the attribute
  };
  for (const auto& c : cases) {
    auto a = imap::classify_attributes(c.attributes);
    // Only a label for failure messages; front() on an empty list would be undefined.
    const std::string what = c.attributes.empty() ? "(none)" : c.attributes.front();
    EXPECT_EQ(a.noselect, c.noselect) << what;
    EXPECT_EQ(a.junk, c.junk) << what;
    EXPECT_EQ(a.trash, c.trash) << what;
  }
}

TEST(StartState, KeepsOnlyAStateOfTheSameValidity) {
  // The members are the folder's UIDVALIDITY, the highest UID taken, the UID down to which the
  // backfill has come, and a cursor.
  const FolderState stored{7, 100, 61, "cursor"};
  EXPECT_EQ(imap::start_state(stored, 7), stored);
  // When the validity changes, the old UIDs no longer name the same messages, so the walk begins
  // again and the cursor is dropped as well.
  const FolderState fresh{8, 0, std::nullopt, std::nullopt};
  EXPECT_EQ(imap::start_state(stored, 8), fresh);
  EXPECT_EQ(imap::start_state(std::nullopt, 8), fresh);
  EXPECT_EQ(imap::start_state(FolderState{std::nullopt, 100, 61, std::nullopt}, 8), fresh);
  // A server without UIDVALIDITY reads as 0, and a state written then is kept the next time.
  EXPECT_EQ(imap::start_state(FolderState{0, 5, 1, std::nullopt}, 0), (FolderState{0, 5, 1, std::nullopt}));
}

std::vector<std::uint32_t> range(std::uint32_t high, std::uint32_t low) {
  std::vector<std::uint32_t> out;
  // Both ends are included, in descending order. The test for u > 0 ends the loop when low is 0,
  // where an unsigned u would otherwise wrap round and never fall below it.
  for (std::uint32_t u = high; u >= low && u > 0; --u) out.push_back(u);
  return out;
}

// One run of the folder walk: what is taken from the search result, and the state after it.
std::vector<std::uint32_t> run(const std::vector<std::uint32_t>& found, FolderState& state, std::size_t budget = 40) {
  auto taken = imap::take_uids(found, state, budget);
  // The UIDs must be taken before the state moves on, because the choice depends on where the last
  // run stopped.
  state = imap::advance(state, taken);
  return taken;
}

TEST(FolderWalk, HundredMessagesOverFourRunsThenOnlyNewOnes) {
  std::vector<std::uint32_t> found = range(100, 1);
  std::ranges::reverse(found);  // the server's order is ascending
  FolderState state{9, 0, std::nullopt, std::nullopt};

  // The first run has no history, so it takes the newest 40 and records both ends, 100 and 61.
  // Later runs continue below 61.
  EXPECT_EQ(run(found, state), range(100, 61));
  EXPECT_EQ(state, (FolderState{9, 100, 61, std::nullopt}));
  EXPECT_EQ(run(found, state), range(60, 21));
  EXPECT_EQ(state.backfill_uid, 21);
  EXPECT_EQ(run(found, state), range(20, 1));
  EXPECT_EQ(state, (FolderState{9, 100, 1, std::nullopt}));
  // The run that took UID 1 could not yet tell that nothing was left. This empty one finds that
  // out and sets the backfill mark to 0.
  EXPECT_TRUE(run(found, state).empty());
  EXPECT_EQ(state, (FolderState{9, 100, 0, std::nullopt}));  // history complete

  found.push_back(101);
  found.push_back(102);
  // With the history complete, only UIDs above 100 count. The high mark moves to 102 and the
  // backfill mark stays at 0.
  EXPECT_EQ(run(found, state), range(102, 101));
  EXPECT_EQ(state, (FolderState{9, 102, 0, std::nullopt}));
  EXPECT_TRUE(run(found, state).empty());
}

TEST(FolderWalk, NewMailFirstThenBackfillInOneRun) {
  FolderState state{1, 100, 61, std::nullopt};
  // Of the budget of 40, the new UIDs 130 to 101 use 30. The remaining 10 go to the backfill just
  // below 61, that is 60 to 51, and 100 to 61 are skipped as already taken.
  auto taken = run(range(130, 1), state);
  auto expected = range(130, 101);
  for (auto u : range(60, 51)) expected.push_back(u);
  EXPECT_EQ(taken, expected);
  EXPECT_EQ(state, (FolderState{1, 130, 51, std::nullopt}));
}

TEST(FolderWalk, RepeatedUidsCountOnceAndBudgetIsExact) {
  FolderState state{1, 0, std::nullopt, std::nullopt};
  // The result is sorted from the highest down whatever the input order, and duplicates do not use
  // up the budget.
  EXPECT_EQ(imap::take_uids({3, 3, 1, 2, 2}, state, 5), (std::vector<std::uint32_t>{3, 2, 1}));
  EXPECT_EQ(imap::take_uids({3, 1, 2}, state, 1), (std::vector<std::uint32_t>{3}));
  // The search result may not hold what was fetched before (a start date, deleted mail).
  FolderState partial{1, 50, 40, std::nullopt};
  // 45 lies between the marks 40 and 50 and counts as done; 51 is new and 39 continues the
  // backfill.
  EXPECT_EQ(imap::take_uids({45, 39, 51}, partial, 40), (std::vector<std::uint32_t>{51, 39}));
}

// With the UIDs the cache holds, the state no longer decides: a gap below the newest that one
// run's budget left is found again, whatever the state says.
TEST(FolderWalk, HeldUidsLeaveOnlyWhatIsMissing) {
  const FolderState complete{1, 50, 0, std::nullopt};
  std::vector<std::uint32_t> held = range(5, 1);
  for (auto u : range(50, 11)) held.push_back(u);
  std::ranges::sort(held);
  EXPECT_EQ(imap::take_uids(range(50, 1), complete, 40, &held), range(10, 6));
  EXPECT_TRUE(imap::take_uids(range(50, 1), complete, 40).empty());  // the state alone cannot see the gap
  const auto newest = imap::take_uids(range(140, 1), complete, 40, &held);
  EXPECT_EQ(newest, range(140, 101));
  // Nothing held: everything is owed, newest first.
  const std::vector<std::uint32_t> none;
  EXPECT_EQ(imap::take_uids(range(3, 1), complete, 40, &none), range(3, 1));
}

TEST(DownloadBatches, BoundedByTheAnnouncedBytesALargerMessageAlone) {
  using Batches = std::vector<std::vector<std::uint32_t>>;
  const std::vector<std::pair<std::uint32_t, std::uint64_t>> sizes = {{9, 40}, {8, 30}, {7, 200}, {6, 50}, {5, 50}};
  struct Case {
    std::vector<std::uint32_t> uids;
    std::size_t limit;
    Batches expected;
  };
  const std::vector<Case> cases = {
      {{9, 8, 7, 6, 5}, 100, {{9, 8}, {7}, {6, 5}}},   // 200 alone; 50 + 50 fills one
      {{9, 8, 7, 6, 5}, 1000, {{9, 8, 7, 6, 5}}},      // all within the limit
      {{7, 9}, 10, {{7}, {9}}},                        // each larger than the limit: one a batch
      {{4, 3, 9}, 40, {{4, 3, 9}}},                    // no announced size counts as empty
      {{}, 100, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(imap::batches(c.uids, sizes, c.limit), c.expected);
}

}  // namespace

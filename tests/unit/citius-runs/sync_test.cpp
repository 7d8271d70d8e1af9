// The pure parts of the sync run: the unread index, the matching of case numbers, the
// reading of the options and the event payloads.
#include "citius/sync.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "citius/import.hpp"

namespace {

namespace s = citius::sync;
using citius::notifications::NotificationRow;
using util::Json;

// Sets just the two fields that the index tests vary and leaves the rest of the row at its
// defaults.
NotificationRow row(const std::string& processo, const std::string& referencia) {
  NotificationRow r;
  r.processo = processo;
  r.referencia = referencia;
  return r;
}

// Six rows shrink to two groups. The padded number joins its trimmed form, reference "10" is
// stored once, and a row whose number is only a no-break space or whose reference is empty creates
// no group.
TEST(UnreadIndex, GroupsByTrimmedNumberWithoutRepeats) {
  const auto index = s::index_unread({row(" 1/21.0T8LSB ", "10"), row("2/21.0T8LSB", "20"), row("1/21.0T8LSB", "10"),
                                      row("1/21.0T8LSB", "11"), row("\u00A0", "30"), row("3/21.0T8LSB", "")});
  ASSERT_EQ(index.size(), 2u);
  EXPECT_EQ(index[0].processo, "1/21.0T8LSB");
  EXPECT_EQ(index[0].references, (std::set<std::string>{"10", "11"}));
  EXPECT_EQ(index[1].processo, "2/21.0T8LSB");
  EXPECT_EQ(index[1].references, (std::set<std::string>{"20"}));
}

// The suffix may be on either side: "1234/21.5T8LSB" finds the row with "-A", and the number with
// "-A" finds the plain row. Two different suffixes do not match, so "-B" gets only reference "2".
TEST(UnreadIndex, CaseNumbersMatchUpToAHyphenSuffix) {
  const auto index = s::index_unread({row("1234/21.5T8LSB-A", "1"), row("1234/21.5T8LSB", "2"), row("12345/21.5T8LSB", "3"),
                                      row("99/20.0T8PRT - B", "4")});
  // A shared beginning is not enough, because a hyphen has to follow it, with or without a blank
  // before: "12345/21.5T8LSB" stays apart from "1234/21.5T8LSB", while "99/20.0T8PRT" finds
  // "99/20.0T8PRT - B". An empty number finds nothing.
  const struct {
    const char* number;
    std::set<std::string> refs;
  } cases[] = {
      {"1234/21.5t8lsb", {"1", "2"}},
      {" 1234/21.5T8LSB-A ", {"1", "2"}},
      {"1234/21.5T8LSB-B", {"2"}},
      {"12345/21.5T8LSB", {"3"}},
      {"234/21.5T8LSB", {}},
      {"99/20.0T8PRT", {"4"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(s::unread_refs_for_case(index, c.number), c.refs) << c.number;
}

TEST(SyncOptionsReading, ObjectsArraysAndErrors) {
  // Wraps the options as a command's arguments and returns the value along with the error text,
  // which is empty on success. The value means something only when that text is empty.
  const auto read = [](const Json& options) {
    const Json args{{"options", options}};
    util::args::Reader r(args, "citius_sync");
    // The reader keeps a failure for later instead of throwing, so this has to run before ok() is
    // asked.
    auto value = r.required<s::SyncOptions>("options");
    return std::make_pair(value, r.ok() ? std::string() : r.error());
  };
  // One case is given as an object and the other as a positional array, in the same list. The
  // unknown key "extra" is ignored, and the case number keeps its blanks because reading does not
  // trim.
  const auto [object, object_error] = read(Json::parse(
      R"({"fetchUnread":true,"extra":1,"cases":[{"caseId":"c1","courtCaseNumber":" 1/21 ","knownReferences":["5"]},)"
      R"(["c2","2/21",[]]]})"));
  ASSERT_EQ(object_error, "");
  EXPECT_TRUE(object.fetch_unread);
  ASSERT_EQ(object.cases.size(), 2u);
  EXPECT_EQ(object.cases[0].court_case_number, " 1/21 ");
  EXPECT_EQ(object.cases[0].known_references, std::vector<std::string>{"5"});
  EXPECT_EQ(object.cases[1].case_id, "c2");

  // As an array the options are read by position: first fetchUnread, then the cases.
  const auto [array, array_error] = read(Json::parse(R"([false, []])"));
  EXPECT_EQ(array_error, "");
  EXPECT_FALSE(array.fetch_unread);

  // The messages are compared word for word. A fault inside a case is reported without saying
  // which case it was in, as with the missing `courtCaseNumber`.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"fetchUnread":"yes","cases":[]})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"cases":[]})", "missing field `fetchUnread`"},
      {R"([true])", "invalid length 1, expected struct SyncOptions with 2 elements"},
      {R"(7)", "invalid type: integer `7`, expected struct SyncOptions"},
      {R"({"fetchUnread":true,"cases":[{"caseId":"c"}]})", "missing field `courtCaseNumber`"},
      {R"({"fetchUnread":true,"cases":[["c","n"]]})", "invalid length 2, expected struct SyncCaseOptions with 3 elements"},
      {R"({"fetchUnread":true,"cases":[["c","n",[5]]]})", "invalid type: integer `5`, expected a string"},
  };
  for (const auto& [options, reason] : refused) {
    EXPECT_EQ(read(Json::parse(options)).second, std::string("invalid args `options` for command `citius_sync`: ") + reason)
        << options;
  }
}

// Whole dumped strings are compared, so a changed key order fails here as surely as a changed
// value.
TEST(SyncEvents, KeysInOrderOptionalOnesLeftOut) {
  // The case id is passed by pointer, which needs a named string to point to; a null pointer
  // leaves "caseId" out.
  const std::string id = "c1";
  EXPECT_EQ(s::event::started().dump(), R"({"type":"started"})");
  // The known references of the case are not part of the event, and the number is sent with its
  // blanks untouched.
  EXPECT_EQ(s::event::case_started({"c1", " 1/21 ", {}}).dump(),
            R"({"type":"caseStarted","caseId":"c1","courtCaseNumber":" 1/21 "})");
  EXPECT_EQ(s::event::warning(nullptr, "m").dump(), R"({"type":"warning","message":"m"})");
  EXPECT_EQ(s::event::error(&id, "m").dump(), R"({"type":"error","caseId":"c1","message":"m"})");
  // Three plain numbers are easy to swap, so distinct values pin the order: cases, movements,
  // attachments.
  EXPECT_EQ(s::event::done(1, 2, 3).dump(),
            R"({"type":"done","casesProcessed":1,"movementsEmitted":2,"attachmentsEmitted":3})");
  EXPECT_EQ(citius::import::event::process("1/21", "1/21 - Comum", {"a@b.pt"}).dump(),
            R"({"type":"process","courtCaseNumber":"1/21","label":"1/21 - Comum","lawyerEmails":["a@b.pt"]})");
  EXPECT_EQ(citius::import::event::warning(nullptr, "m").dump(), R"({"type":"warning","message":"m"})");
  // A count of zero is still written, unlike a missing case id.
  EXPECT_EQ(citius::import::event::done(0).dump(), R"({"type":"done","processesEmitted":0})");
}

}  // namespace

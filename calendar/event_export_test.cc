/*
 * Checks the event export at two levels: the record of a single event, and the whole reply line
 * for a window of a store. Record tests build an Event by hand, append it to a string as JSON and
 * compare either that text or the object parsed from it. Reply tests fill a MemoryStore, query it
 * and look at the line that comes back. Each test hands the export a sink that writes into its own
 * Problems, so output and reported problems are checked side by side.
 */
#include "calendar/event_export.h"

#include <gtest/gtest.h>

#include "common/json_line.h"
#include "calendar/testing/instants.h"
#include "eventstore/testing/memory_store.h"

namespace kivo {
namespace {

using calendartest::at;
using calendartest::kMay1At0800Z;

// Either argument may be nullopt, which stands for a calendar that exists but lacks that field. An
// event with no calendar at all holds nullptr instead, and the cases below cover both.
std::shared_ptr<const EventCalendar> calendar(std::optional<std::string> title,
                                              std::optional<std::vector<double>> color) {
  return std::make_shared<const EventCalendar>(EventCalendar{std::move(title), std::move(color)});
}

std::shared_ptr<const EventCalendar> work() {
  // Dividing each byte by 255 lets the export's scaling by 255 land on the same byte again, so
  // this colour reads "#1badf8". The last component is the alpha, which leaves no trace in the
  // text.
  return calendar("Work", std::vector<double>{0x1b / 255.0, 0xad / 255.0, 0xf8 / 255.0, 1});
}

// The record as text, and read back.
std::string recordText(const Event& event, const ProblemSink& report) {
  std::string out;
  appendEventRecord(out, event, report);
  return out;
}

Json eventRecord(const Event& event, const ProblemSink& report) {
  // Text that is not one complete JSON value makes parse throw, which fails the test.
  return Json::parse(recordText(event, report));
}

Json parseReply(const std::string& line) {
  // The only line feed must be the last character. The check for an empty line comes first because
  // back() on an empty string is undefined.
  EXPECT_TRUE(!line.empty() && line.back() == '\n' && line.find('\n') == line.size() - 1) << line;
  return Json::parse(line);
}

// Collects what the export names for standard error.
struct Problems {
  std::vector<std::string> lines;
  ProblemSink report() {
    // The sink holds a pointer to this object, so the Problems must stay in place and outlive
    // every call of the sink.
    return [this](const std::string& line) { lines.push_back(line); };
  }
};

TEST(EventRecord, GivesEveryMemberAndTheEmptyStringForWhatIsMissing) {
  // The all-day case runs from ten hours before 08:00Z, 22:00 the day before, to one second short
  // of fourteen hours after it, 21:59:59. Those are the bounds of a local day two hours ahead of
  // UTC, and they must not be moved to UTC midnight. In the grey case the end lies 0.75 s past
  // 08:00:00 and the fraction is dropped.
  struct Case {
    const char* what;
    Event event;
    Json record;
  } cases[] = {
      {"every member present",
       Event{"Standup", at(kMay1At0800Z), at(kMay1At0800Z + 900), false, work()},
       {{"title", "Standup"},
        {"start", "2024-05-01T08:00:00Z"},
        {"end", "2024-05-01T08:15:00Z"},
        {"allDay", false},
        {"calendar", "Work"},
        {"color", "#1badf8"}}},
      {"all-day: the stored instants as they are, in UTC",
       Event{"Holiday", at(kMay1At0800Z - 10 * 3600), at(kMay1At0800Z + 14 * 3600 - 1), true, work()},
       {{"title", "Holiday"},
        {"start", "2024-04-30T22:00:00Z"},
        {"end", "2024-05-01T21:59:59Z"},
        {"allDay", true},
        {"calendar", "Work"},
        {"color", "#1badf8"}}},
      {"nothing but the flag",
       Event{std::nullopt, std::nullopt, std::nullopt, false, nullptr},
       {{"title", ""}, {"start", ""}, {"end", ""}, {"allDay", false}, {"calendar", ""}, {"color", ""}}},
      {"an empty title, a calendar without title or colour",
       Event{"", at(kMay1At0800Z), std::nullopt, true, calendar(std::nullopt, std::nullopt)},
       {{"title", ""},
        {"start", "2024-05-01T08:00:00Z"},
        {"end", ""},
        {"allDay", true},
        {"calendar", ""},
        {"color", ""}}},
      {"a grey colour has no colour text",
       Event{"Gym", std::nullopt, at(kMay1At0800Z + 0.75), false, calendar("Sport", std::vector<double>{0.5, 1})},
       {{"title", "Gym"},
        {"start", ""},
        {"end", "2024-05-01T08:00:00Z"},
        {"allDay", false},
        {"calendar", "Sport"},
        {"color", ""}}},
  };
  for (const Case& c : cases) {
    Problems problems;
    Json record = eventRecord(c.event, problems.report());
    EXPECT_EQ(record, c.record) << c.what << ": " << record.dump();
    EXPECT_EQ(record.size(), 6u) << c.what;
    // A missing field is ordinary and must not be reported, even when both instants are absent.
    EXPECT_TRUE(problems.lines.empty()) << c.what;
  }
}

TEST(EventRecord, MembersComeInTheirOrder) {
  Problems problems;
  // Compares the raw text, since the order of the members is part of what is promised here.
  EXPECT_EQ(recordText(Event{"Standup", at(kMay1At0800Z), at(kMay1At0800Z), false, work()}, problems.report()),
            R"({"title":"Standup","start":"2024-05-01T08:00:00Z","end":"2024-05-01T08:00:00Z",)"
                           R"("allDay":false,"calendar":"Work","color":"#1badf8"})");
}

// An instant with no four-digit-year form in UTC (a local date late on
// 9999-12-31 west of Greenwich) is written as missing and named.
TEST(EventRecord, NamesAnInstantOutsideTheWritableYears) {
  Problems problems;
  // The start is the last second of year 9999 and can still be written. The end lies an hour into
  // year 10000, so it becomes the empty string and is reported.
  Json record = eventRecord(Event{"Far", at(253402300799.0), at(253402300800.0 + 3600), false, nullptr},
                            problems.report());
  EXPECT_EQ(record["start"], "9999-12-31T23:59:59Z");
  EXPECT_EQ(record["end"], "");
  // Stops the test here on a wrong count, because the next lines index the first entry.
  ASSERT_EQ(problems.lines.size(), 1u);
  EXPECT_NE(problems.lines[0].find("end"), std::string::npos) << problems.lines[0];
  EXPECT_NE(problems.lines[0].find("Far"), std::string::npos) << problems.lines[0];
}

TEST(ReadEvents, GivesOneRecordPerEventInTheStoresOrder) {
  MemoryStore store;
  // Not in order of start, two with the same fields, one only overlapping.
  store.addEvent(Event{"Late", at(kMay1At0800Z + 7200), at(kMay1At0800Z + 9000), false, work()});
  store.addEvent(Event{"Early", at(kMay1At0800Z), at(kMay1At0800Z + 600), false, work()});
  // Two equal events must give two records; nothing may merge them.
  store.addEvent(Event{"Same", at(kMay1At0800Z + 60), at(kMay1At0800Z + 120), false, nullptr});
  store.addEvent(Event{"Same", at(kMay1At0800Z + 60), at(kMay1At0800Z + 120), false, nullptr});
  // Starts an hour before the window and ends one minute into it, which is enough to be included.
  store.addEvent(Event{"Overlapping", at(kMay1At0800Z - 3600), at(kMay1At0800Z + 60), false, nullptr});
  Problems problems;
  Json reply = parseReply(readEvents(store, at(kMay1At0800Z), at(kMay1At0800Z + 86400), problems.report()));
  ASSERT_EQ(reply.size(), 2u);
  EXPECT_EQ(reply["ok"], true);
  std::vector<std::string> titles;
  for (const Json& record : reply["events"]) titles.push_back(record["title"]);
  // The order in which the events were added, although "Early" starts before "Late" and
  // "Overlapping" before both.
  EXPECT_EQ(titles, (std::vector<std::string>{"Late", "Early", "Same", "Same", "Overlapping"}));
  EXPECT_TRUE(problems.lines.empty());
}

TEST(ReadEvents, AFailedQueryIsNamedAndGivesNoEvents) {
  MemoryStore store;
  store.addEvent(Event{"Standup", at(kMay1At0800Z), at(kMay1At0800Z + 900), false, work()});
  store.failEvents();
  Problems problems;
  // The reply to a failed query still says ok and looks like that of an empty window; only the
  // reported line tells the two apart.
  EXPECT_EQ(readEvents(store, at(kMay1At0800Z), at(kMay1At0800Z + 86400), problems.report()),
            "{\"ok\":true,\"events\":[]}\n");
  ASSERT_EQ(problems.lines.size(), 1u);
  EXPECT_NE(problems.lines[0].find("the events could not be read"), std::string::npos) << problems.lines[0];
}

}  // namespace
}  // namespace kivo

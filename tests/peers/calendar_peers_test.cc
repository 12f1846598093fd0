// kivo-calendar against khal on the same generated store: for each window,
// the records (title, start, end, allDay, calendar) the tool prints are the
// events `khal list` prints for it, no more and no fewer.
//
// How khal's output is read (see calendar_khal.h): khal prints local times
// with their offset, turned into UTC here; it prints an all-day event as its
// first and last date (the last one included), which here becomes local
// midnight of the first day to the last second of the last day, as the
// tool's store gives all-day events. Both read floating times and dates in
// the same zone (TZ and khal's local_timezone: Europe/Berlin).
//
// Windows: the tool takes instants, khal local times; each window below is
// the same span written both ways. Both list every event that overlaps the
// window: one that ends exactly where the window starts, or starts exactly
// where it ends, is in neither.

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>

#include "tests/calendar_fixture.h"
#include "tests/calendar_khal.h"
#include "eventstore/testing/calendar_store_generator.h"
#include "tests/peers/peer_programs.h"

namespace kivo::hosttest {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr int kEvents = 3000;
constexpr unsigned kSeed = 20270101;

using Window = KhalWindow;

const Window kWindows[] = {
    {"a day", "2027-01-06T00:00:00+01:00", "2027-01-07T00:00:00+01:00", "2027-01-06 00:00", "2027-01-07 00:00"},
    {"a week", "2027-05-03T00:00:00+02:00", "2027-05-10T00:00:00+02:00", "2027-05-03 00:00", "2027-05-10 00:00"},
    {"a month", "2027-09-01T00:00:00+02:00", "2027-10-01T00:00:00+02:00", "2027-09-01 00:00", "2027-10-01 00:00"},
    {"across the change to summer time", "2027-03-26T00:00:00+01:00", "2027-03-30T00:00:00+02:00",
     "2027-03-26 00:00", "2027-03-30 00:00"},
    {"across the change to winter time", "2027-10-30T00:00:00+02:00", "2027-11-01T00:00:00+01:00",
     "2027-10-30 00:00", "2027-11-01 00:00"},
    {"an afternoon, edges inside events", "2027-06-15T13:10:00+02:00", "2027-06-15T17:50:00+02:00",
     "2027-06-15 13:10", "2027-06-15 17:50"},
};

// The index in a title's "#<index>" tag; -1 without one.
int indexOf(const std::string& title) {
  static const std::regex tag("#([0-9]+)( \\(moved\\))?$");
  std::smatch match;
  return std::regex_search(title, match, tag) ? std::stoi(match[1]) : -1;
}

std::string describe(const std::vector<KhalEvent>& events, size_t limit = 20) {
  std::string text;
  for (size_t i = 0; i < events.size() && i < limit; ++i) {
    const KhalEvent& e = events[i];
    text += "  " + e.start + " " + e.end + (e.allDay ? " all-day " : " ") + e.calendar + " | " + e.title + "\n";
  }
  if (events.size() > limit) text += "  ... and " + std::to_string(events.size() - limit) + " more\n";
  return text;
}

class CalendarPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (findKhal().empty()) return;
    sandbox_ = new Sandbox;
    store_ = new GeneratedStore(generateCalendarStore(sandbox_->storeRoot(), kEvents, kSeed));
    khal_ = new Khal(sandbox_->dir() / "khal", *store_, "Europe/Berlin");
  }
  static void TearDownTestSuite() {
    delete khal_;
    delete store_;
    delete sandbox_;
    khal_ = nullptr;
    store_ = nullptr;
    sandbox_ = nullptr;
  }

  void SetUp() override {
    if (findKhal().empty()) GTEST_SKIP() << "khal is not installed (Debian package khal)";
  }

  // Events of the generator that khal is known to get wrong, each with
  // the reason; their records are compared with nobody's.
  static std::set<int> setAside() {
    std::set<int> indexes;
    for (size_t i = 0; i < store_->events.size(); ++i) {
      const GeneratedEvent& event = store_->events[i];
      // khal 0.10 cannot apply an EXDATE;VALUE=DATE to a rule of
      // date-times: with a TZID start it fails on the file ("'datetime.date'
      // object has no attribute 'tzinfo'") and drops the whole event; with
      // a UTC or floating start it keeps the occurrence the exception
      // removes ("excluded instance ... not found").
      if (event.dateFormExdate) indexes.insert(static_cast<int>(i));
      // khal 0.10 places a wall time that the change to winter time
      // repeats at its second occurrence; RFC 5545 takes the first.
      if (event.repeatedWallTime) indexes.insert(static_cast<int>(i));
      // khal 0.10 gives a floating occurrence in the hour the change to
      // summer time skips the offset before the change for its start and
      // the one after for its end, so that it can end before it starts.
      // (In a named zone it places such a time as RFC 5545 asks.)
      if (event.skippedWallTime && event.form == "floating") indexes.insert(static_cast<int>(i));
      // khal 0.10 cannot read Evolution's VTIMEZONE (python3-icalendar
      // 4.0.3 fails on it) and skips such files whole.
      if (event.form == "berlin-eds") indexes.insert(static_cast<int>(i));
    }
    return indexes;
  }

  static Sandbox* sandbox_;
  static GeneratedStore* store_;
  static Khal* khal_;
};

Sandbox* CalendarPeerTest::sandbox_ = nullptr;
GeneratedStore* CalendarPeerTest::store_ = nullptr;
Khal* CalendarPeerTest::khal_ = nullptr;

TEST_F(CalendarPeerTest, RecordsAreWhatKhalLists) {
  const std::set<int> excluded = setAside();
  const std::map<std::string, std::string> colors = {{"Work", "#1badf8"}, {"Home", "#ff8000"}, {"Sport", "#33aa55"}};
  for (const Window& window : kWindows) {
    SCOPED_TRACE(window.name);
    std::string error;
    std::optional<std::vector<KhalEvent>> listed = khal_->list(window.khalStart, window.khalEnd, error);
    ASSERT_TRUE(listed) << error;
    CalendarRun run = runCalendarTool(*sandbox_, {window.start, window.end});
    ASSERT_EQ(run.reply.value("ok", false), true) << describeRun(run.run);
    ASSERT_TRUE(run.reply["events"].is_array());

    std::vector<KhalEvent> ours, theirs;
    for (const Json& record : run.reply["events"]) {
      KhalEvent event{record["title"], record["start"], record["end"], record["allDay"], record["calendar"]};
      // The colour is the calendar's, written as the tool writes it.
      EXPECT_EQ(record["color"], colors.at(event.calendar)) << record.dump();
      if (!excluded.count(indexOf(event.title))) ours.push_back(std::move(event));
    }
    for (KhalEvent& event : *listed)
      if (!excluded.count(indexOf(event.title))) theirs.push_back(std::move(event));
    std::sort(ours.begin(), ours.end());
    std::sort(theirs.begin(), theirs.end());

    std::vector<KhalEvent> onlyOurs, onlyTheirs;
    std::set_difference(ours.begin(), ours.end(), theirs.begin(), theirs.end(), std::back_inserter(onlyOurs));
    std::set_difference(theirs.begin(), theirs.end(), ours.begin(), ours.end(), std::back_inserter(onlyTheirs));
    EXPECT_TRUE(onlyOurs.empty() && onlyTheirs.empty())
        << ours.size() << " records, " << theirs.size() << " from khal\nonly kivo-calendar:\n"
        << describe(onlyOurs) << "only khal:\n"
        << describe(onlyTheirs);
    // A window that compares nothing proves nothing.
    EXPECT_GT(ours.size(), 0u);
  }
}

}  // namespace
}  // namespace kivo::hosttest

// The calendar tests' own tools: the store generator and the reading of
// khal's output. A generator that drifted (another store for the same seed,
// files a parser rejects, kinds of event gone missing) would make the peer
// test and the benchmark measure something else without anyone noticing.

#include <gtest/gtest.h>
#include <libical/ical.h>

#include <map>

#include "tests/calendar_khal.h"
#include "eventstore/testing/calendar_store_generator.h"
#include "tests/sandbox.h"

namespace kivo::hosttest {
namespace {

namespace fs = std::filesystem;

std::map<std::string, std::string> filesUnder(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) files[fs::relative(entry.path(), root).string()] = readFile(entry.path());
  }
  return files;
}

TEST(CalendarStoreGenerator, TheSameSeedWritesTheSameStore) {
  Sandbox sandbox;
  generateCalendarStore(sandbox.dir() / "a", 300, 7);
  generateCalendarStore(sandbox.dir() / "b", 300, 7);
  generateCalendarStore(sandbox.dir() / "c", 300, 8);
  auto a = filesUnder(sandbox.dir() / "a");
  EXPECT_EQ(a.size(), 300u + 6u);  // the events, a displayname and a color each
  EXPECT_EQ(a, filesUnder(sandbox.dir() / "b"));
  EXPECT_NE(a, filesUnder(sandbox.dir() / "c"));
}

TEST(CalendarStoreGenerator, WritesEveryKindOfEventAsValidCalendarFiles) {
  Sandbox sandbox;
  const int count = 2000;
  GeneratedStore store = generateCalendarStore(sandbox.dir() / "store", count, 1);
  ASSERT_EQ(store.events.size(), static_cast<size_t>(count));
  ASSERT_EQ(store.calendars.size(), 3u);
  std::map<std::string, int> forms, calendars;
  int recurring = 0, overrides = 0, exdates = 0, dateFormExdates = 0, skipped = 0, repeated = 0;
  for (const GeneratedEvent& event : store.events) {
    ++forms[event.form];
    ++calendars[event.calendar];
    recurring += event.recurring;
    overrides += event.overrides;
    exdates += event.exdates;
    dateFormExdates += event.dateFormExdate;
    skipped += event.skippedWallTime;
    repeated += event.repeatedWallTime;
  }
  EXPECT_EQ(forms.size(), 7u);
  EXPECT_EQ(calendars.size(), 3u);
  EXPECT_GT(recurring, count * 12 / 100);
  EXPECT_LT(recurring, count * 18 / 100);
  EXPECT_GT(overrides, 20);
  EXPECT_GT(exdates, 20);
  EXPECT_GT(dateFormExdates, 0);
  EXPECT_GT(skipped, 0);
  EXPECT_GT(repeated, 0);

  // Every file: CR LF line ends, and libical reads one calendar with the
  // event (and its overrides) in it, every TZID defined in the file.
  int files = 0;
  for (const GeneratedCalendar& calendar : store.calendars) {
    const fs::path dir = store.root / calendar.account / calendar.directory;
    EXPECT_EQ(readFile(dir / "displayname"), calendar.title + "\n");
    EXPECT_EQ(readFile(dir / "color"), calendar.color + "\n");
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.path().extension() != ".ics") continue;
      ++files;
      const std::string text = readFile(entry.path());
      ASSERT_EQ(text.find("\n"), text.find("\r\n") + 1) << entry.path();
      icalcomponent* parsed = icalparser_parse_string(text.c_str());
      ASSERT_NE(parsed, nullptr) << entry.path();
      EXPECT_GE(icalcomponent_count_components(parsed, ICAL_VEVENT_COMPONENT), 1) << entry.path();
      for (icalcomponent* event = icalcomponent_get_first_component(parsed, ICAL_VEVENT_COMPONENT); event;
           event = icalcomponent_get_next_component(parsed, ICAL_VEVENT_COMPONENT)) {
        icalproperty* start = icalcomponent_get_first_property(event, ICAL_DTSTART_PROPERTY);
        ASSERT_NE(start, nullptr) << entry.path();
        if (icalparameter* tzid = icalproperty_get_first_parameter(start, ICAL_TZID_PARAMETER)) {
          EXPECT_NE(icalcomponent_get_timezone(parsed, icalparameter_get_tzid(tzid)), nullptr) << entry.path();
        }
      }
      icalcomponent_free(parsed);
    }
  }
  EXPECT_EQ(files, count);
}

TEST(KhalOutput, ReadsDatesTimesAndOffsetsIntoUtc) {
  Sandbox sandbox;
  GeneratedStore store = generateCalendarStore(sandbox.dir() / "store", 0, 1);
  Khal khal(sandbox.dir() / "khal", store, "Europe/Berlin");
  struct Case {
    std::string line;
    std::optional<KhalEvent> event;
  } cases[] = {
      {"2027-01-06T09:30:00+0100\t2027-01-06T10:00:00+0100\tWork\tStandup #1",
       KhalEvent{"Standup #1", "2027-01-06T08:30:00Z", "2027-01-06T09:00:00Z", false, "Work"}},
      {"2027-07-06T23:30:00+0200\t2027-07-07T00:30:00-0400\tHome\tLate, with a comma",
       KhalEvent{"Late, with a comma", "2027-07-06T21:30:00Z", "2027-07-07T04:30:00Z", false, "Home"}},
      // All-day: local midnight to the last second of the last day, in
      // winter, in summer, and across the change to summer time.
      {"2027-01-06\t2027-01-06\tSport\tHoliday",
       KhalEvent{"Holiday", "2027-01-05T23:00:00Z", "2027-01-06T22:59:59Z", true, "Sport"}},
      {"2027-07-31\t2027-08-02\tSport\tTrip",
       KhalEvent{"Trip", "2027-07-30T22:00:00Z", "2027-08-02T21:59:59Z", true, "Sport"}},
      {"2027-03-27\t2027-03-28\tSport\tWeekend",
       KhalEvent{"Weekend", "2027-03-26T23:00:00Z", "2027-03-28T21:59:59Z", true, "Sport"}},
      {"2027-01-06T09:30:00+0100\t2027-01-06T10:00:00+0100\tWork\t", KhalEvent{"", "2027-01-06T08:30:00Z",
                                                                            "2027-01-06T09:00:00Z", false, "Work"}},
      {"2027-01-06T09:30:00\t2027-01-06T10:00:00\tWork\tNo offset", std::nullopt},
      {"2027-01-06T09:30:00+0100\t2027-01-06\tWork\tMixed", std::nullopt},
      {"2027-01-06\t2027-01-06T10:00:00+0100\tWork\tMixed", std::nullopt},
      {"Today, 2027-01-06", std::nullopt},
      {"2027-01-06T09:30:00+0100\t2027-01-06T10:00:00+0100\tWork", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(khal.parseLine(c.line), c.event) << c.line;
  }
}

}  // namespace
}  // namespace kivo::hosttest

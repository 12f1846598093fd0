/*
 * Runs calendar text through the expansion and compares what comes out, both the occurrences and
 * the problems named, with values worked out by hand. Most tests build VEVENT lines with `event`,
 * wrap them with `calendarText`, and pass the text, a window in ISO form and a local zone to
 * `expand`. Its result carries the occurrences, the same occurrences as text spans, and the
 * problem messages. Tables of cases share two checkers that accept no problem at all; tests of
 * damage, limits and budgets look at the messages themselves. Expected lists are compared in
 * order, so they also pin the sorting by start, end and title.
 */
#include "eventstore/recurrence/occurrences.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <ctime>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "eventstore/testing/calendar_text.h"
#include "eventstore/recurrence/testing/expansion.h"

namespace kivo {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
using testing::calendarText;
using testing::expand;
using testing::isoText;

using testing::event;

// Keeps the order of the result and drops ends, titles and the all-day mark. Rule tests use it
// where the events have no length of their own to check.
std::vector<std::string> startsOf(const testing::Expanded& result) {
  std::vector<std::string> starts;
  for (const Occurrence& occurrence : result.occurrences) starts.push_back(isoText(occurrence.start));
  return starts;
}

// One row of a table: the events, the window and what must come out. The same type serves both
// checkers, so the meaning of `expected` depends on which one gets the row.
struct Case {
  const char* name;
  std::string body;  // the VEVENTs
  const char* windowStart;
  const char* windowEnd;
  // Full spans for `checkSpans`, bare starts for `checkStarts`, in the order the expansion gives
  // them. An empty list demands that nothing overlaps the window.
  std::vector<std::string> expected;
};

// Checks every case's occurrences (as "start/end[ all-day][ title]") and
// that none of them names a problem.
void checkSpans(const std::vector<Case>& cases, const LocalTime& local) {
  for (const Case& c : cases) {
    // Puts the row's name into a failure message. The checks below are EXPECT, not ASSERT, so one
    // failing row does not hide the rows after it.
    SCOPED_TRACE(c.name);
    auto result = expand(calendarText(c.body), c.windowStart, c.windowEnd, local);
    EXPECT_THAT(result.spans, ElementsAreArray(c.expected));
    // Right spans are not enough: a row also fails when the expansion gives them but reports
    // something, such as a rule read in part or a bound that was met.
    EXPECT_THAT(result.problems, IsEmpty());
  }
}

// The same, comparing only the starts.
void checkStarts(const std::vector<Case>& cases, const LocalTime& local) {
  // The loop mirrors `checkSpans` and also refuses problems. A wrong length would pass here, so
  // rows about DTEND or DURATION belong in the other checker.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = expand(calendarText(c.body), c.windowStart, c.windowEnd, local);
    EXPECT_THAT(startsOf(result), ElementsAreArray(c.expected));
    EXPECT_THAT(result.problems, IsEmpty());
  }
}

// Pins both branches of `overlapsWindow` to the second. The hour from 10:00 to 11:00 is outside a
// window ending at 10:00, since 10:00 < 10:00 is false, and inside one ending at 10:00:01. At the
// other edge a window starting at 11:00 misses it, while one starting at 10:59:59 catches its last
// second.
TEST(Occurrences, OverlapWithTheWindow) {
  auto local = fixedOffsetLocalTime(0);
  const std::string hour = event("UID:h\nDTSTART:20240501T100000Z\nDTEND:20240501T110000Z\n");
  // With neither DTEND nor DURATION its end equals its start, which takes the zero-length branch:
  // the window's start counts, its end does not. The empty window from 10:00 to 10:00 therefore
  // holds nothing, although the event lies exactly on it.
  const std::string instant = event("UID:z\nDTSTART:20240501T100000Z\n");
  const std::string hourSpan = "2024-05-01T10:00:00Z/2024-05-01T11:00:00Z";
  const std::string zeroSpan = "2024-05-01T10:00:00Z/2024-05-01T10:00:00Z";
  checkSpans(
      {
          {"ends where the event starts", hour, "2024-05-01T09:00:00Z", "2024-05-01T10:00:00Z", {}},
          {"ends a second into it", hour, "2024-05-01T09:00:00Z", "2024-05-01T10:00:01Z", {hourSpan}},
          {"starts where the event ends", hour, "2024-05-01T11:00:00Z", "2024-05-01T12:00:00Z", {}},
          {"starts in its last second", hour, "2024-05-01T10:59:59Z", "2024-05-01T12:00:00Z", {hourSpan}},
          {"inside it", hour, "2024-05-01T10:30:00Z", "2024-05-01T10:31:00Z", {hourSpan}},
          {"zero length at the window's start", instant, "2024-05-01T10:00:00Z", "2024-05-01T11:00:00Z", {zeroSpan}},
          {"zero length at the window's end", instant, "2024-05-01T09:00:00Z", "2024-05-01T10:00:00Z", {}},
          {"empty window on a zero-length event", instant, "2024-05-01T10:00:00Z", "2024-05-01T10:00:00Z", {}},
          {"window ending before it starts", hour, "2024-05-02T00:00:00Z", "2024-05-01T00:00:00Z", {}},
      },
      *local);
}

// Covers how the end is derived: from DTEND, from DURATION, or from the kind of DTSTART when
// neither is given. A date-time alone ends where it starts, a date alone lasts its whole day.
TEST(Occurrences, LengthsAndAllDayEvents) {
  // The user's zone is two hours east of UTC: floating times and dates are
  // read there.
  auto local = fixedOffsetLocalTime(2 * 3600);
  // The window reaches over 31 March 2024, when Berlin goes from UTC+1 to UTC+2; the two rows
  // about the change of clocks need that.
  const char* from = "2024-03-01T00:00:00Z";
  const char* to = "2024-06-01T00:00:00Z";
  // At two hours east, 1 May runs from 22:00Z on 30 April to 21:59:59Z on 1 May. DTEND 20240504 is
  // exclusive, so the last day is 3 May and the end 21:59:59Z on that day. P1D from noon in Berlin
  // on 30 March ends at noon on the 31st, 10:00Z, only 23 real hours later; PT24H counts exact
  // hours and ends at 11:00Z.
  checkSpans(
      {
          {"DTEND", event("DTSTART:20240501T100000Z\nDTEND:20240501T113000Z\n"), from, to,
           {"2024-05-01T10:00:00Z/2024-05-01T11:30:00Z"}},
          {"DURATION", event("DTSTART:20240501T100000Z\nDURATION:PT90M\n"), from, to,
           {"2024-05-01T10:00:00Z/2024-05-01T11:30:00Z"}},
          {"a date-time alone lasts no time", event("DTSTART:20240501T100000Z\n"), from, to,
           {"2024-05-01T10:00:00Z/2024-05-01T10:00:00Z"}},
          {"floating times are local", event("DTSTART:20240501T100000\nDTEND:20240501T110000\n"), from, to,
           {"2024-05-01T08:00:00Z/2024-05-01T09:00:00Z"}},
          {"a date alone lasts its day", event("DTSTART;VALUE=DATE:20240501\n"), from, to,
           {"2024-04-30T22:00:00Z/2024-05-01T21:59:59Z all-day"}},
          {"DTEND of a date is exclusive", event("DTSTART;VALUE=DATE:20240501\nDTEND;VALUE=DATE:20240504\n"), from,
           to, {"2024-04-30T22:00:00Z/2024-05-03T21:59:59Z all-day"}},
          {"DURATION in days", event("DTSTART;VALUE=DATE:20240501\nDURATION:P2D\n"), from, to,
           {"2024-04-30T22:00:00Z/2024-05-02T21:59:59Z all-day"}},
          {"a date ending where it starts lasts its day",
           event("DTSTART;VALUE=DATE:20240501\nDTEND;VALUE=DATE:20240501\n"), from, to,
           {"2024-04-30T22:00:00Z/2024-05-01T21:59:59Z all-day"}},
          {"a nominal day across the change of clocks",
           event("DTSTART;TZID=Europe/Berlin:20240330T120000\nDURATION:P1D\n"), from, to,
           {"2024-03-30T11:00:00Z/2024-03-31T10:00:00Z"}},
          {"24 exact hours across it", event("DTSTART;TZID=Europe/Berlin:20240330T120000\nDURATION:PT24H\n"), from,
           to, {"2024-03-30T11:00:00Z/2024-03-31T11:00:00Z"}},
          {"DTEND in another zone", event("DTSTART;TZID=Europe/Berlin:20240501T100000\nDTEND:20240501T090000Z\n"),
           from, to, {"2024-05-01T08:00:00Z/2024-05-01T09:00:00Z"}},
          {"cancelled events are shown", event("DTSTART:20240501T100000Z\nSTATUS:CANCELLED\nSUMMARY:Off\n"), from, to,
           {"2024-05-01T10:00:00Z/2024-05-01T10:00:00Z Off"}},
      },
      *local);
}

TEST(Occurrences, AllDayEventInTheSystemZone) {
  // The zone object comes before the call to `systemLocalTime`, and lives to the end of the test.
  // The expected times rest on Berlin being at UTC+2 on 1 May, whatever zone the machine running
  // the test uses.
  testing::ScopedZone zone("Europe/Berlin");
  auto local = systemLocalTime();
  auto result = expand(calendarText(event("UID:d\nDTSTART;VALUE=DATE:20240501\nSUMMARY:Holiday\n")),
                       "2024-04-01T00:00:00Z", "2024-06-01T00:00:00Z", *local);
  EXPECT_THAT(result.spans, ElementsAre("2024-04-30T22:00:00Z/2024-05-01T21:59:59Z all-day Holiday"));
}

// An end before the start costs the event its length, not its place: 10:00 to 09:00 becomes 10:00
// to 10:00, and one message tells that DTEND was not used as written.
TEST(Occurrences, DtendBeforeDtstartLastsNoTimeAndIsNamed) {
  auto local = fixedOffsetLocalTime(0);
  auto result = expand(calendarText(event("UID:back\nDTSTART:20240501T100000Z\nDTEND:20240501T090000Z\n")),
                       "2024-05-01T00:00:00Z", "2024-05-02T00:00:00Z", *local);
  EXPECT_THAT(result.spans, ElementsAre("2024-05-01T10:00:00Z/2024-05-01T10:00:00Z"));
  EXPECT_THAT(result.problems, ElementsAre(HasSubstr("\"back\": DTEND lies before DTSTART")));
}

// Rows with a start long before the window check that the phase of an interval survives the jump.
// 1 January to 1 March 2024 is 1440 hours, a multiple of 5, so the five-hour rule lands on
// midnight. A day is 1440 minutes, and 7 × 206 = 1442, so the seven-minute rule first hits the
// second day at 00:02.
TEST(Occurrences, RecurrenceRules) {
  auto local = fixedOffsetLocalTime(0);
  // Takes any frequency, not only daily ones. The events it builds have no length, so an
  // occurrence exactly at the window's start is given and one exactly at its end is not; the
  // expected starts rely on that.
  auto daily = [](const std::string& rule, const std::string& start) {
    return event("UID:r\nDTSTART:" + start + "\nRRULE:" + rule + "\n");
  };
  // 5 August 1997 is a Tuesday. With weeks from Monday its week still holds Sunday the 10th; with
  // weeks from Sunday that week began on the 3rd, before DTSTART, and the next Sunday in an active
  // week is the 17th. A DTSTART that its rule does not match uses up one of COUNT: Tuesday 2
  // January plus two Mondays make three. With two rules, 1 January comes from both and is given
  // once.
  checkStarts(
      {
          {"COUNT", daily("FREQ=DAILY;COUNT=3", "20240101T090000Z"), "2024-01-01T00:00:00Z", "2024-02-01T00:00:00Z",
           {"2024-01-01T09:00:00Z", "2024-01-02T09:00:00Z", "2024-01-03T09:00:00Z"}},
          {"BYDAY and an inclusive UNTIL", daily("FREQ=WEEKLY;BYDAY=MO,WE;UNTIL=20240110T090000Z", "20240101T090000Z"),
           "2024-01-01T00:00:00Z", "2024-02-01T00:00:00Z",
           {"2024-01-01T09:00:00Z", "2024-01-03T09:00:00Z", "2024-01-08T09:00:00Z", "2024-01-10T09:00:00Z"}},
          {"last Friday of the month", daily("FREQ=MONTHLY;BYDAY=-1FR;COUNT=3", "20240126T120000Z"),
           "2024-01-01T00:00:00Z", "2025-01-01T00:00:00Z",
           {"2024-01-26T12:00:00Z", "2024-02-23T12:00:00Z", "2024-03-29T12:00:00Z"}},
          {"the 29th of February", daily("FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=29", "20240229T000000Z"),
           "2024-01-01T00:00:00Z", "2033-01-01T00:00:00Z",
           {"2024-02-29T00:00:00Z", "2028-02-29T00:00:00Z", "2032-02-29T00:00:00Z"}},
          {"WKST=MO", daily("FREQ=WEEKLY;INTERVAL=2;COUNT=4;BYDAY=TU,SU;WKST=MO", "19970805T090000Z"),
           "1997-01-01T00:00:00Z", "1998-01-01T00:00:00Z",
           {"1997-08-05T09:00:00Z", "1997-08-10T09:00:00Z", "1997-08-19T09:00:00Z", "1997-08-24T09:00:00Z"}},
          {"WKST=SU", daily("FREQ=WEEKLY;INTERVAL=2;COUNT=4;BYDAY=TU,SU;WKST=SU", "19970805T090000Z"),
           "1997-01-01T00:00:00Z", "1998-01-01T00:00:00Z",
           {"1997-08-05T09:00:00Z", "1997-08-17T09:00:00Z", "1997-08-19T09:00:00Z", "1997-08-31T09:00:00Z"}},
          {"BYSETPOS: last weekday", daily("FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1;COUNT=3", "20240131T170000Z"),
           "2024-01-01T00:00:00Z", "2025-01-01T00:00:00Z",
           {"2024-01-31T17:00:00Z", "2024-02-29T17:00:00Z", "2024-03-29T17:00:00Z"}},
          {"DTSTART off the rule counts first", daily("FREQ=WEEKLY;BYDAY=MO;COUNT=3", "20240102T090000Z"),
           "2024-01-01T00:00:00Z", "2025-01-01T00:00:00Z",
           {"2024-01-02T09:00:00Z", "2024-01-08T09:00:00Z", "2024-01-15T09:00:00Z"}},
          {"DTSTART off the rule, with UNTIL", daily("FREQ=WEEKLY;BYDAY=MO;UNTIL=20240116T000000Z", "20240102T090000Z"),
           "2024-01-01T00:00:00Z", "2025-01-01T00:00:00Z",
           {"2024-01-02T09:00:00Z", "2024-01-08T09:00:00Z", "2024-01-15T09:00:00Z"}},
          {"every third day, years on", daily("FREQ=DAILY;INTERVAL=3", "20100101T080000Z"), "2026-01-01T00:00:00Z",
           "2026-01-08T00:00:00Z", {"2026-01-01T08:00:00Z", "2026-01-04T08:00:00Z", "2026-01-07T08:00:00Z"}},
          {"every fifth hour keeps its phase", daily("FREQ=HOURLY;INTERVAL=5", "20240101T000000Z"),
           "2024-03-01T00:00:00Z", "2024-03-01T12:00:00Z",
           {"2024-03-01T00:00:00Z", "2024-03-01T05:00:00Z", "2024-03-01T10:00:00Z"}},
          {"every seventh minute", daily("FREQ=MINUTELY;INTERVAL=7", "20240101T000000Z"), "2024-01-02T00:00:00Z",
           "2024-01-02T00:30:00Z",
           {"2024-01-02T00:02:00Z", "2024-01-02T00:09:00Z", "2024-01-02T00:16:00Z", "2024-01-02T00:23:00Z"}},
          {"every 45 seconds", daily("FREQ=SECONDLY;INTERVAL=45", "20240101T000000Z"), "2024-06-01T00:00:00Z",
           "2024-06-01T00:03:00Z",
           {"2024-06-01T00:00:00Z", "2024-06-01T00:00:45Z", "2024-06-01T00:01:30Z", "2024-06-01T00:02:15Z"}},
          {"hourly at given minutes", daily("FREQ=HOURLY;BYMINUTE=15,45", "20240101T105000Z"), "2024-01-05T00:00:00Z",
           "2024-01-05T02:00:00Z",
           {"2024-01-05T00:15:00Z", "2024-01-05T00:45:00Z", "2024-01-05T01:15:00Z", "2024-01-05T01:45:00Z"}},
          {"daily at given hours", daily("FREQ=DAILY;BYHOUR=9,17", "20240101T090000Z"), "2024-02-01T00:00:00Z",
           "2024-02-02T00:00:00Z", {"2024-02-01T09:00:00Z", "2024-02-01T17:00:00Z"}},
          {"every other year", daily("FREQ=YEARLY;INTERVAL=2;BYMONTH=6;BYDAY=1SU", "20200607T100000Z"),
           "2025-01-01T00:00:00Z", "2031-01-01T00:00:00Z",
           {"2026-06-07T10:00:00Z", "2028-06-04T10:00:00Z", "2030-06-02T10:00:00Z"}},
          {"UNTIL as a date counts its whole day", daily("FREQ=DAILY;UNTIL=20240103", "20240101T230000Z"),
           "2024-01-01T00:00:00Z", "2024-02-01T00:00:00Z",
           {"2024-01-01T23:00:00Z", "2024-01-02T23:00:00Z", "2024-01-03T23:00:00Z"}},
          {"limits move no grid: minutes from DTSTART, not from 09:00",
           daily("FREQ=MINUTELY;INTERVAL=13;BYHOUR=9", "20231231T235959Z"), "2024-01-01T00:00:00Z",
           "2024-01-01T10:00:00Z",
           {"2024-01-01T09:05:59Z", "2024-01-01T09:18:59Z", "2024-01-01T09:31:59Z", "2024-01-01T09:44:59Z",
            "2024-01-01T09:57:59Z"}},
          {"two rules", event("UID:r\nDTSTART:20240101T090000Z\nRRULE:FREQ=WEEKLY;COUNT=2\nRRULE:FREQ=DAILY;COUNT=2\n"),
           "2024-01-01T00:00:00Z", "2024-02-01T00:00:00Z",
           {"2024-01-01T09:00:00Z", "2024-01-02T09:00:00Z", "2024-01-08T09:00:00Z"}},
      },
      *local);
}

// Each kind of start repeats on its own clock and is turned into UTC per occurrence. Weekly 09:00
// in Berlin is 08:00Z on 25 March and 07:00Z on 1 April; adding exact weeks to the first instant
// would give 08:00Z throughout. In the New York row the second occurrence, 23:00 on 2 January, is
// 04:00Z on the 3rd, exactly UNTIL, and still counts.
TEST(Occurrences, RulesRunOnTheEventsWallClock) {
  // The user's zone differs from UTC and, for part of the window, from Berlin, so a zoned start
  // wrongly read as local, or a floating one wrongly read as UTC, shows up as a wrong hour.
  auto local = fixedOffsetLocalTime(2 * 3600);
  checkStarts(
      {
          {"Berlin across the change of clocks",
           event("DTSTART;TZID=Europe/Berlin:20240325T090000\nRRULE:FREQ=WEEKLY;COUNT=3\n"), "2024-03-01T00:00:00Z",
           "2024-05-01T00:00:00Z", {"2024-03-25T08:00:00Z", "2024-04-01T07:00:00Z", "2024-04-08T07:00:00Z"}},
          {"UNTIL in UTC against a zoned start",
           event("DTSTART;TZID=America/New_York:20240101T230000\nRRULE:FREQ=DAILY;UNTIL=20240103T040000Z\n"),
           "2024-01-01T00:00:00Z", "2024-02-01T00:00:00Z", {"2024-01-02T04:00:00Z", "2024-01-03T04:00:00Z"}},
          {"floating stays floating", event("DTSTART:20240101T090000\nRRULE:FREQ=DAILY;COUNT=2\n"),
           "2024-01-01T00:00:00Z", "2024-02-01T00:00:00Z", {"2024-01-01T07:00:00Z", "2024-01-02T07:00:00Z"}},
          {"all-day dates are local", event("DTSTART;VALUE=DATE:20240101\nRRULE:FREQ=WEEKLY;COUNT=2\n"),
           "2023-12-01T00:00:00Z", "2024-02-01T00:00:00Z", {"2023-12-31T22:00:00Z", "2024-01-07T22:00:00Z"}},
      },
      *local);
}

// Extra and excluded dates are applied to the set the rule makes. An excluded occurrence still
// uses up one of COUNT: with five days and the 2nd and 4th taken out, the 1st, 3rd and 5th remain
// and the series does not run on to the 6th.
TEST(Occurrences, ExtraAndExcludedDates) {
  auto local = fixedOffsetLocalTime(0);
  // Bare property lines without a UID; each row appends its own EXDATE or RDATE lines before
  // wrapping them with `event`. The hour's length shows whether an RDATE start takes the event's
  // length or that of its own period.
  const std::string daily = "DTSTART:20240101T090000Z\nDTEND:20240101T100000Z\nRRULE:FREQ=DAILY;COUNT=5\n";
  const char* from = "2024-01-01T00:00:00Z";
  const char* to = "2024-02-01T00:00:00Z";
  // The New York row tells the event's own date from the UTC date. Its starts are 04:00Z on 2, 3
  // and 4 January, which are 23:00 on the 1st, 2nd and 3rd in New York. EXDATE 20240102 must
  // remove the middle one; matching on the UTC date would remove the first instead.
  checkSpans(
      {
          {"EXDATE date-times", event(daily + "EXDATE:20240102T090000Z,20240104T090000Z\n"), from, to,
           {"2024-01-01T09:00:00Z/2024-01-01T10:00:00Z", "2024-01-03T09:00:00Z/2024-01-03T10:00:00Z",
            "2024-01-05T09:00:00Z/2024-01-05T10:00:00Z"}},
          {"EXDATE as a date on a timed event", event(daily + "EXDATE;VALUE=DATE:20240102,20240103,20240104\n"), from,
           to, {"2024-01-01T09:00:00Z/2024-01-01T10:00:00Z", "2024-01-05T09:00:00Z/2024-01-05T10:00:00Z"}},
          {"EXDATE in another zone",
           event("DTSTART;TZID=Europe/Berlin:20240101T090000\nRRULE:FREQ=DAILY;COUNT=3\nEXDATE:20240102T080000Z\n"),
           from, to, {"2024-01-01T08:00:00Z/2024-01-01T08:00:00Z", "2024-01-03T08:00:00Z/2024-01-03T08:00:00Z"}},
          {"EXDATE date: the date on the event's own clock",
           event("DTSTART;TZID=America/New_York:20240101T230000\nRRULE:FREQ=DAILY;COUNT=3\n"
                 "EXDATE;VALUE=DATE:20240102\n"),
           from, to, {"2024-01-02T04:00:00Z/2024-01-02T04:00:00Z", "2024-01-04T04:00:00Z/2024-01-04T04:00:00Z"}},
          {"EXDATE of DTSTART", event(daily + "EXDATE:20240101T090000Z\n"), from, "2024-01-03T00:00:00Z",
           {"2024-01-02T09:00:00Z/2024-01-02T10:00:00Z"}},
          {"EXDATE on an all-day event",
           event("DTSTART;VALUE=DATE:20240101\nRRULE:FREQ=DAILY;COUNT=3\nEXDATE;VALUE=DATE:20240102\n"), from, to,
           {"2024-01-01T00:00:00Z/2024-01-01T23:59:59Z all-day", "2024-01-03T00:00:00Z/2024-01-03T23:59:59Z all-day"}},
          {"RDATE date-times take the event's length",
           event("DTSTART:20240101T090000Z\nDTEND:20240101T100000Z\nRDATE:20240105T090000Z,20240110T150000Z\n"), from,
           to,
           {"2024-01-01T09:00:00Z/2024-01-01T10:00:00Z", "2024-01-05T09:00:00Z/2024-01-05T10:00:00Z",
            "2024-01-10T15:00:00Z/2024-01-10T16:00:00Z"}},
          {"RDATE periods have their own length",
           event("DTSTART:20240101T090000Z\nDTEND:20240101T100000Z\n"
                 "RDATE;VALUE=PERIOD:20240105T120000Z/PT3H,20240106T120000Z/20240106T123000Z\n"),
           from, to,
           {"2024-01-01T09:00:00Z/2024-01-01T10:00:00Z", "2024-01-05T12:00:00Z/2024-01-05T15:00:00Z",
            "2024-01-06T12:00:00Z/2024-01-06T12:30:00Z"}},
          {"RDATE dates", event("DTSTART;VALUE=DATE:20240101\nRDATE;VALUE=DATE:20240107\n"), from, to,
           {"2024-01-01T00:00:00Z/2024-01-01T23:59:59Z all-day", "2024-01-07T00:00:00Z/2024-01-07T23:59:59Z all-day"}},
          {"RDATE that the rule makes too counts once", event(daily + "RDATE:20240103T090000Z\n"), from,
           "2024-01-03T23:00:00Z",
           {"2024-01-01T09:00:00Z/2024-01-01T10:00:00Z", "2024-01-02T09:00:00Z/2024-01-02T10:00:00Z",
            "2024-01-03T09:00:00Z/2024-01-03T10:00:00Z"}},
          {"EXDATE removes an RDATE", event(daily + "RDATE:20240120T090000Z\nEXDATE:20240120T090000Z\n"),
           "2024-01-10T00:00:00Z", to, {}},
      },
      *local);
}

// Overrides are matched to the master by UID and by the slot named in RECURRENCE-ID, yet shown on
// their own times. The rows therefore look at the old slot, at the new place, and at files where
// the override comes first or stands without a master.
TEST(Occurrences, Overrides) {
  auto local = fixedOffsetLocalTime(0);
  // Its five slots are the Mondays 1, 8, 15, 22 and 29 January 2024, from 09:00 to 10:00. The
  // overrides below name these slots, so a change of DTSTART here breaks the match with their
  // RECURRENCE-ID.
  const std::string master =
      event("UID:w\nDTSTART:20240101T090000Z\nDTEND:20240101T100000Z\nRRULE:FREQ=WEEKLY;COUNT=5\nSUMMARY:Weekly\n");
  // Gives the component the master's UID, which is what joins the two into one series. The lines
  // passed in must bring the RECURRENCE-ID; without it the component would count as a second
  // master.
  auto override = [](const std::string& lines) { return event("UID:w\n" + lines); };
  const std::string movedLater = override(
      "RECURRENCE-ID:20240108T090000Z\nDTSTART:20240108T140000Z\nDTEND:20240108T150000Z\nSUMMARY:Moved\n");
  // Slot and new time lie twelve days apart, so one window can hold either without the other. An
  // override has to be found by its own times when only those lie in the window, and must still
  // empty its slot when only the slot does.
  const std::string movedAway = override(
      "RECURRENCE-ID:20240108T090000Z\nDTSTART:20240120T090000Z\nDTEND:20240120T100000Z\nSUMMARY:Moved\n");
  // A THISANDFUTURE override carries its shift and length to later slots. Moving 15 January from
  // 09:00 to 11:00 for half an hour puts the 22nd and 29th at 11:00 to 11:30. Moving it to the
  // 17th brings the slot of the 22nd to the 24th, a day without a slot of its own. In Berlin the
  // shift is one hour of wall clock, so the slot of 1 April moves to 10:00 there, 08:00Z.
  checkSpans(
      {
          {"replaces its occurrence", master + movedLater, "2024-01-08T00:00:00Z", "2024-01-09T00:00:00Z",
           {"2024-01-08T14:00:00Z/2024-01-08T15:00:00Z Moved"}},
          {"moved into the window", master + movedAway, "2024-01-20T00:00:00Z", "2024-01-21T00:00:00Z",
           {"2024-01-20T09:00:00Z/2024-01-20T10:00:00Z Moved"}},
          {"moved out of the window", master + movedAway, "2024-01-08T00:00:00Z", "2024-01-09T00:00:00Z", {}},
          {"the override before its master", movedLater + master, "2024-01-08T00:00:00Z", "2024-01-09T00:00:00Z",
           {"2024-01-08T14:00:00Z/2024-01-08T15:00:00Z Moved"}},
          {"without its master", movedLater, "2024-01-01T00:00:00Z", "2024-02-01T00:00:00Z",
           {"2024-01-08T14:00:00Z/2024-01-08T15:00:00Z Moved"}},
          {"a cancelled override still shows",
           master + override("RECURRENCE-ID:20240108T090000Z\nDTSTART:20240108T090000Z\nDTEND:20240108T100000Z\n"
                             "STATUS:CANCELLED\nSUMMARY:Off\n"),
           "2024-01-08T00:00:00Z", "2024-01-09T00:00:00Z", {"2024-01-08T09:00:00Z/2024-01-08T10:00:00Z Off"}},
          {"an override without SUMMARY keeps the master's",
           master + override("RECURRENCE-ID:20240108T090000Z\nDTSTART:20240108T120000Z\nDTEND:20240108T130000Z\n"),
           "2024-01-08T00:00:00Z", "2024-01-09T00:00:00Z", {"2024-01-08T12:00:00Z/2024-01-08T13:00:00Z Weekly"}},
          {"an override shows although EXDATE also excludes its slot",
           event("UID:w\nDTSTART:20240101T090000Z\nDTEND:20240101T100000Z\nRRULE:FREQ=WEEKLY;COUNT=5\n"
                 "EXDATE:20240108T090000Z\n") +
               movedLater,
           "2024-01-01T00:00:00Z", "2024-01-15T00:00:00Z",
           {"2024-01-01T09:00:00Z/2024-01-01T10:00:00Z", "2024-01-08T14:00:00Z/2024-01-08T15:00:00Z Moved"}},
          {"THISANDFUTURE moves the later ones",
           master + override("RECURRENCE-ID;RANGE=THISANDFUTURE:20240115T090000Z\nDTSTART:20240115T110000Z\n"
                             "DTEND:20240115T113000Z\nSUMMARY:Later\n"),
           "2024-01-01T00:00:00Z", "2024-02-01T00:00:00Z",
           {"2024-01-01T09:00:00Z/2024-01-01T10:00:00Z Weekly", "2024-01-08T09:00:00Z/2024-01-08T10:00:00Z Weekly",
            "2024-01-15T11:00:00Z/2024-01-15T11:30:00Z Later", "2024-01-22T11:00:00Z/2024-01-22T11:30:00Z Later",
            "2024-01-29T11:00:00Z/2024-01-29T11:30:00Z Later"}},
          {"THISANDFUTURE moves occurrences into the window",
           master + override("RECURRENCE-ID;RANGE=THISANDFUTURE:20240115T090000Z\nDTSTART:20240117T090000Z\n"
                             "DTEND:20240117T100000Z\n"),
           "2024-01-24T00:00:00Z", "2024-01-25T00:00:00Z", {"2024-01-24T09:00:00Z/2024-01-24T10:00:00Z Weekly"}},
          {"a later single override wins over THISANDFUTURE",
           master +
               override("RECURRENCE-ID;RANGE=THISANDFUTURE:20240115T090000Z\nDTSTART:20240115T110000Z\n"
                        "DTEND:20240115T113000Z\n") +
               override("RECURRENCE-ID:20240122T090000Z\nDTSTART:20240122T070000Z\nDTEND:20240122T080000Z\n"),
           "2024-01-20T00:00:00Z", "2024-01-23T00:00:00Z", {"2024-01-22T07:00:00Z/2024-01-22T08:00:00Z Weekly"}},
          {"THISANDFUTURE keeps wall-clock time across the change of clocks",
           event("UID:b\nDTSTART;TZID=Europe/Berlin:20240311T090000\nDTEND;TZID=Europe/Berlin:20240311T100000\n"
                 "RRULE:FREQ=WEEKLY;COUNT=4\n") +
               event("UID:b\nRECURRENCE-ID;RANGE=THISANDFUTURE;TZID=Europe/Berlin:20240318T090000\n"
                     "DTSTART;TZID=Europe/Berlin:20240318T100000\nDTEND;TZID=Europe/Berlin:20240318T110000\n"),
           "2024-03-30T00:00:00Z", "2024-04-05T00:00:00Z", {"2024-04-01T08:00:00Z/2024-04-01T09:00:00Z"}},
          {"events without UID stand alone",
           event("DTSTART:20240101T090000Z\nSUMMARY:One\n") + event("DTSTART:20240101T090000Z\nSUMMARY:Two\n"),
           "2024-01-01T00:00:00Z", "2024-01-02T00:00:00Z",
           {"2024-01-01T09:00:00Z/2024-01-01T09:00:00Z One", "2024-01-01T09:00:00Z/2024-01-01T09:00:00Z Two"}},
      },
      *local);
}

// From 2010 to the window lie more than 500 million seconds, far beyond the default of 50,000
// steps. These rules can only succeed if the expansion jumps close to the window and passes over
// the days that their BY parts rule out.
TEST(Occurrences, EndlessRulesFinerThanADayEndFastWithinTheBound) {
  auto local = fixedOffsetLocalTime(0);
  ExpansionLimits limits;
  struct Case {
    const char* rule;
    size_t occurrences;
    // Whether the event runs into the occurrence bound. The rows with false must stay within the
    // step bound too, since they accept no message.
    bool bounded;
  };
  // The window holds four years of seconds and minutes, so the first two rules fill the bound. 30
  // February never comes and gives nothing. 29 February comes once in the window, in 2028, and the
  // fixed hour, minute and second leave a single start on it.
  for (Case c : {Case{"FREQ=SECONDLY", limits.maxOccurrencesPerEvent, true},
                 Case{"FREQ=MINUTELY", limits.maxOccurrencesPerEvent, true},
                 Case{"FREQ=SECONDLY;BYMONTH=2;BYMONTHDAY=30", 0, false},
                 Case{"FREQ=SECONDLY;BYMONTH=2;BYMONTHDAY=29;BYHOUR=12;BYMINUTE=0;BYSECOND=0", 1, false}}) {
    SCOPED_TRACE(c.rule);
    // A steady clock is not moved by changes of the system time, so the measured span stays true.
    // It takes in building the text as well as expanding it.
    auto began = std::chrono::steady_clock::now();
    auto result = expand(calendarText(event(std::string("UID:s\nDTSTART:20100101T000000Z\nRRULE:") + c.rule + "\n")),
                         "2026-01-01T00:00:00Z", "2030-01-01T00:00:00Z", *local, limits);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(3));
    EXPECT_THAT(result.occurrences, SizeIs(c.occurrences));
    if (c.bounded) {
      // The number in the message is spelled out, while the row takes its count from the default
      // limit; a new default has to be carried over here by hand.
      EXPECT_THAT(result.problems, ElementsAre(HasSubstr("\"s\": more than 10000 occurrences in the window")));
      // The cut falls at the late end: the occurrences kept begin with the first second of the
      // window.
      EXPECT_EQ(isoText(result.occurrences.front().start), "2026-01-01T00:00:00Z");
    } else {
      EXPECT_THAT(result.problems, IsEmpty());
    }
  }
}

// A daily rule from January 2010 has more than 5,800 occurrences before this window. With 50 steps
// allowed, the right answer without a message shows that the days before the window are not walked
// one by one. The EXDATE on 2 January must still take effect after such a jump.
TEST(Occurrences, OldRulesWithoutEndCostLittle) {
  auto local = fixedOffsetLocalTime(0);
  ExpansionLimits tight;
  tight.maxStepsPerEvent = 50;
  auto result = expand(calendarText(event("UID:old\nDTSTART:20100104T080000Z\nDTEND:20100104T090000Z\n"
                                          "RRULE:FREQ=DAILY\nEXDATE:20260102T080000Z\n")),
                       "2026-01-01T00:00:00Z", "2026-01-04T00:00:00Z", *local, tight);
  EXPECT_THAT(startsOf(result), ElementsAre("2026-01-01T08:00:00Z", "2026-01-03T08:00:00Z"));
  EXPECT_THAT(result.problems, IsEmpty());
}

// The two bounds differ in what is left over. The occurrence bound keeps three starts from the
// rule and the extra dates taken together; the step bound can stop a rule before it has reached
// the window, leaving nothing. In both cases one message tells the cause.
TEST(Occurrences, BoundsKeepWhatWasFoundAndAreNamedOnce) {
  auto local = fixedOffsetLocalTime(0);
  ExpansionLimits few;
  few.maxOccurrencesPerEvent = 3;
  auto result = expand(calendarText(event("UID:many\nDTSTART:20240101T080000Z\nRRULE:FREQ=DAILY\n"
                                          "RDATE:20240101T200000Z,20240102T200000Z\n")),
                       "2024-01-01T00:00:00Z", "2024-02-01T00:00:00Z", *local, few);
  EXPECT_THAT(result.occurrences, SizeIs(3));
  // The whole message is compared here, not a part of it, so a change of wording has to be made in
  // this place too.
  EXPECT_THAT(result.problems, ElementsAre("event \"many\": more than 3 occurrences in the window; only the first "
                                           "found are given"));
  // COUNT makes a rule whose days differ (weekdays only) walk from 2010:
  // the step budget runs out first.
  ExpansionLimits tight;
  // At one step a day or one a weekday, 1000 steps get no further than 2013. COUNT=100000 is not
  // used up by 2026, and 1 January 2026 is a Thursday, so the rule does have an occurrence in the
  // window; the empty result comes from the bound alone.
  tight.maxStepsPerEvent = 1000;
  result = expand(calendarText(event("UID:long\nDTSTART:20100101T080000Z\n"
                                     "RRULE:FREQ=DAILY;BYDAY=MO,TU,WE,TH,FR;COUNT=100000\n")),
                  "2026-01-01T00:00:00Z", "2026-01-02T00:00:00Z", *local, tight);
  EXPECT_THAT(result.occurrences, IsEmpty());
  EXPECT_THAT(result.problems, ElementsAre(HasSubstr("\"long\": its rules need more than 1000 steps")));
}

// Clients that append an edit instead of replacing the event leave several
// versions of one component: the latest stands, and the file is named.
TEST(Occurrences, TheLatestOfSeveralVersionsOfAComponentStands) {
  auto local = fixedOffsetLocalTime(0);
  // A component without RECURRENCE-ID, so two of them under one UID compete for the place of
  // master. The title tells which one stood; `lines` adds the properties that decide.
  auto version = [](const std::string& title, const std::string& lines) {
    return event("UID:dup\nDTSTART:20240101T090000Z\nSUMMARY:" + title + "\n" + lines);
  };
  // An override of the slot on 2 January at 09:00, moved to 10:00. Two of them compete for that
  // one slot just as two masters do for the series.
  auto moved = [](const std::string& title, const std::string& lines) {
    return event("UID:dup\nRECURRENCE-ID:20240102T090000Z\nDTSTART:20240102T100000Z\nSUMMARY:" + title + "\n" +
                 lines);
  };
  struct VersionCase {
    const char* name;
    std::string body;
    std::string expectedTitle;
  };
  // The order of the deciding properties is SEQUENCE, then DTSTAMP, then LAST-MODIFIED, then the
  // place in the file. In all rows but the first the newer version comes first in the text, so a
  // rule that just took the last one would fail. In the third row the older version has the later
  // DTSTAMP but no SEQUENCE, and loses to SEQUENCE:1.
  for (const VersionCase& c : std::vector<VersionCase>{
           {"no order given: the last in the file", version("Old", "") + version("New", ""), "New"},
           {"a higher SEQUENCE first in the file", version("New", "SEQUENCE:2\n") + version("Old", "SEQUENCE:1\n"),
            "New"},
           {"SEQUENCE before DTSTAMP",
            version("New", "SEQUENCE:1\nDTSTAMP:20230101T000000Z\n") +
                version("Old", "DTSTAMP:20240101T000000Z\n"),
            "New"},
           {"a later DTSTAMP", version("New", "DTSTAMP:20240102T000000Z\n") + version("Old", "DTSTAMP:20240101T000000Z\n"),
            "New"},
           {"a later LAST-MODIFIED when DTSTAMP is the same",
            version("New", "DTSTAMP:20240101T000000Z\nLAST-MODIFIED:20240105T000000Z\n") +
                version("Old", "DTSTAMP:20240101T000000Z\nLAST-MODIFIED:20240104T000000Z\n"),
            "New"},
       }) {
    SCOPED_TRACE(c.name);
    auto result = expand(calendarText(c.body), "2024-01-01T00:00:00Z", "2024-01-02T00:00:00Z", *local);
    // Exactly one span: the losing version must not show up as an occurrence beside the other.
    EXPECT_THAT(result.spans, ElementsAre("2024-01-01T09:00:00Z/2024-01-01T09:00:00Z " + c.expectedTitle));
    EXPECT_THAT(result.problems, ElementsAre(HasSubstr("\"dup\": several components of this UID have no RECURRENCE-ID")));
  }
  // Two versions of one override: the same order.
  auto result = expand(calendarText(version("Series", "RRULE:FREQ=DAILY;COUNT=3\n") +
                                    moved("New", "SEQUENCE:3\n") + moved("Old", "SEQUENCE:2\n")),
                       "2024-01-02T00:00:00Z", "2024-01-03T00:00:00Z", *local);
  // The window holds only the slot of 2 January. Its master occurrence at 09:00 is replaced even
  // though two overrides name it, and the one with SEQUENCE:3 wins although it stands first.
  EXPECT_THAT(result.spans, ElementsAre("2024-01-02T10:00:00Z/2024-01-02T10:00:00Z New"));
  EXPECT_THAT(result.problems, ElementsAre(HasSubstr("several overrides replace the same occurrence")));
}

// Each case holds one damaged event beside a sound one: the sound one is
// always given, the damage named once, and `kept` tells what of the damaged
// event is still given.
TEST(Occurrences, DamagedEventsAreNamedAndTheRestIsRead) {
  auto local = fixedOffsetLocalTime(0);
  // Always placed before the damaged event, which is why the one without a UID is called event #2
  // in its message.
  const std::string sound = event("UID:ok\nDTSTART:20240101T090000Z\nSUMMARY:Sound\n");
  const std::string soundSpan = "2024-01-01T09:00:00Z/2024-01-01T09:00:00Z Sound";
  struct Damage {
    const char* name;
    std::string lines;
    // Part of the single message the damage must cause. Most name the event by its UID in quotes.
    const char* problem;
    std::vector<std::string> kept;
  };
  // How much survives depends on what is damaged. Without a usable DTSTART nothing can be placed
  // and the event is dropped; with an unreadable rule DTSTART itself still shows. An unknown zone
  // falls back to local time, here UTC, so the EXDATE at 10:00 removes the first of two hourly
  // starts and leaves 11:00. In the title each of the bytes E9 and FF becomes one U+FFFD, written
  // as EF BF BD.
  const std::vector<Damage> cases = {
      {"no DTSTART", "UID:bad\nSUMMARY:Bad\n", "\"bad\": no DTSTART; skipped", {}},
      {"DTSTART libical cannot read", "UID:bad\nDTSTART:tomorrow\n", "\"bad\": libical cannot read its times", {}},
      {"DTSTART on no real day", "UID:bad\nDTSTART:20240230T100000Z\n", "\"bad\": DTSTART: a time that does not exist",
       {}},
      {"unknown zone: read as local time", "UID:bad\nDTSTART;TZID=Mars/Olympus:20240101T100000\n",
       "\"bad\": unknown time zone \"Mars/Olympus\" (neither the system nor the file defines it); read as local time",
       {"2024-01-01T10:00:00Z/2024-01-01T10:00:00Z"}},
      {"EXDATE in an unknown zone: read as local time",
       "UID:bad\nDTSTART:20240101T100000Z\nRRULE:FREQ=HOURLY;COUNT=2\nEXDATE;TZID=Mars/Olympus:20240101T100000\n",
       "\"bad\": unknown time zone \"Mars/Olympus\"", {"2024-01-01T11:00:00Z/2024-01-01T11:00:00Z"}},
      {"RRULE libical cannot read", "UID:bad\nDTSTART:20240101T100000Z\nRRULE:FREQ=SOMETIMES\nSUMMARY:Bad\n",
       "\"bad\": read in part", {"2024-01-01T10:00:00Z/2024-01-01T10:00:00Z Bad"}},
      {"an hourly rule on a date", "UID:bad\nDTSTART;VALUE=DATE:20240101\nRRULE:FREQ=HOURLY;COUNT=3\n",
       "\"bad\": an RRULE libical cannot expand", {"2024-01-01T00:00:00Z/2024-01-01T23:59:59Z all-day"}},
      {"SUMMARY not UTF-8", "UID:bad\nDTSTART:20240101T100000Z\nSUMMARY:Caf\xe9 \xff\n",
       "\"bad\": SUMMARY is not valid UTF-8",
       {"2024-01-01T10:00:00Z/2024-01-01T10:00:00Z Caf\xef\xbf\xbd \xef\xbf\xbd"}},
      {"no UID: named by its place", "DTSTART:20240101T100000Z\nRRULE:FREQ=SOMETIMES\n", "event #2: read in part",
       {"2024-01-01T10:00:00Z/2024-01-01T10:00:00Z"}},
  };
  for (const Damage& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = expand(calendarText(sound + event(c.lines)), "2024-01-01T00:00:00Z", "2024-01-02T00:00:00Z", *local);
    std::vector<std::string> expected = c.kept;
    expected.insert(expected.begin(), soundSpan);
    // The all-day rows start at midnight, before the sound event at 09:00, and the others after
    // it. Sorting the text gives the order by time because the stamps are all in UTC and of equal
    // width.
    std::sort(expected.begin(), expected.end());
    EXPECT_THAT(result.spans, ElementsAreArray(expected));
    // One element exactly, so damage reported twice, or a message about the sound event, fails the
    // row as well.
    EXPECT_THAT(result.problems, ElementsAre(HasSubstr(c.problem)));
  }
}

TEST(Occurrences, TextThatIsNotICalendarIsNamed) {
  auto local = fixedOffsetLocalTime(0);
  // The explicit length keeps the zero byte inside the string; built from the literal alone it
  // would end there, and the text would be just the opening line.
  for (std::string text : {std::string("hello"), std::string(""), std::string("BEGIN:VCALENDAR\r\n\0junk", 21)}) {
    auto result = expand(text, "2024-01-01T00:00:00Z", "2024-01-02T00:00:00Z", *local);
    EXPECT_THAT(result.occurrences, IsEmpty());
    EXPECT_THAT(result.problems, Not(IsEmpty()));
  }
}

// A line break followed by one space is a fold and both vanish, so of the two spaces before "a
// walk" one stays as the gap between the words. The escaped comma loses its backslash, and the
// escaped n becomes a real line break.
TEST(Occurrences, TitlesAreUnfoldedAndUnescaped) {
  auto local = fixedOffsetLocalTime(0);
  auto result = expand(calendarText(event("DTSTART:20240101T090000Z\nSUMMARY:Lunch\\, then\n  a walk\\nhome\n")),
                       "2024-01-01T00:00:00Z", "2024-01-02T00:00:00Z", *local);
  // ASSERT stops the test here when the size is wrong, since the next line reads element 0.
  ASSERT_THAT(result.occurrences, SizeIs(1));
  EXPECT_EQ(result.occurrences[0].title, "Lunch, then a walk\nhome");
}

}  // namespace
}  // namespace kivo

namespace kivo {
namespace {

// libical keeps only the first 500 values of a line; every value counts.
TEST(Occurrences, EveryValueOfALongExdateOrRdateLineCounts) {
  auto local = fixedOffsetLocalTime(0);
  // Lists `count` days in a row from 1 January 2020, each at 10:00Z, the time of day the events
  // below start at, so each value names a daily occurrence exactly.
  auto days = [](int count, const char* separator) {
    std::string list;
    for (int day = 0; day < count; ++day) {
      std::tm fields{};
      fields.tm_year = 120;
      // Runs past 31 on purpose. `timegm` normalises the fields, so day 32 of January becomes 1
      // February, and `gmtime_r` writes the real date back for printing. Both work in UTC, where
      // no change of clocks can shift a day.
      fields.tm_mday = 1 + day;
      std::time_t at = timegm(&fields);
      gmtime_r(&at, &fields);
      char text[48];
      std::snprintf(text, sizeof text, "%04d%02d%02dT100000Z", fields.tm_year + 1900, fields.tm_mon + 1,
                    fields.tm_mday);
      // The separator goes before each value but the first, so the list neither begins nor ends
      // with one.
      list += (day ? separator : "") + std::string(text);
    }
    return list;
  };
  // A daily series of 700 days with its first 600 days excluded on one line.
  auto excluded = expand(calendarText("BEGIN:VEVENT\nUID:x\nDTSTART:20200101T100000Z\nRRULE:FREQ=DAILY;COUNT=700\n"
                                      "EXDATE:" + days(600, ",") + "\nEND:VEVENT\n"),
                         "2020-01-01T00:00:00Z", "2022-01-01T00:00:00Z", *local);
  // 700 days less 600 leave 100. Were only the first 500 values read, 200 would remain. The
  // two-year window covers the whole series, so it cuts nothing off.
  EXPECT_EQ(excluded.occurrences.size(), 100u);
  EXPECT_THAT(excluded.problems, IsEmpty());
  // 600 extra starts on one RDATE line.
  auto added = expand(calendarText("BEGIN:VEVENT\nUID:y\nDTSTART:20200101T100000Z\nRDATE:" + days(600, ",") +
                                   "\nEND:VEVENT\n"),
                      "2020-01-01T00:00:00Z", "2022-01-01T00:00:00Z", *local);
  // DTSTART and the first RDATE are the same instant and count once, which gives 600 and not 601.
  EXPECT_EQ(added.occurrences.size(), 600u);  // the first is DTSTART itself
  EXPECT_THAT(added.problems, IsEmpty());
}

// Shapes libical would read silently wrong or not at all.
TEST(Occurrences, NestedCalendarsAndIntervalsLibicalCannotHold) {
  auto local = fixedOffsetLocalTime(0);
  // A VCALENDAR pasted into another: its event is read, with its own zone.
  auto nested = expand("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VCALENDAR\r\nBEGIN:VTIMEZONE\r\nTZID:Inner\r\n"
                       "BEGIN:STANDARD\r\nDTSTART:19700101T000000\r\nTZOFFSETFROM:+0300\r\nTZOFFSETTO:+0300\r\n"
                       "END:STANDARD\r\nEND:VTIMEZONE\r\nBEGIN:VEVENT\r\nUID:in\r\nSUMMARY:Inner\r\n"
                       "DTSTART;TZID=Inner:20240101T120000\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n"
                       "BEGIN:VEVENT\r\nUID:out\r\nSUMMARY:Outer\r\nDTSTART:20240101T100000Z\r\nEND:VEVENT\r\n"
                       "END:VCALENDAR\r\n",
                       "2024-01-01T00:00:00Z", "2024-01-02T00:00:00Z", *local);
  // Noon at three hours east is 09:00Z. Without the inner calendar's own VTIMEZONE the zone would
  // be unknown and the time read as local, here UTC, giving 12:00Z and a message.
  EXPECT_THAT(nested.spans, ElementsAre("2024-01-01T09:00:00Z/2024-01-01T09:00:00Z Inner",
                                        "2024-01-01T10:00:00Z/2024-01-01T10:00:00Z Outer"));
  EXPECT_THAT(nested.problems, IsEmpty());

  // An INTERVAL libical would wrap to a small one: the rule is left out and
  // named; DTSTART still shows. One it holds is read as written.
  for (const char* interval : {"99999999999999", "40000"}) {
    SCOPED_TRACE(interval);
    auto huge = expand(calendarText(event(std::string("UID:i\nDTSTART:20240101T100000Z\nRRULE:FREQ=SECONDLY;INTERVAL=") +
                                          interval + "\n")),
                       "2024-01-01T00:00:00Z", "2024-01-02T00:00:00Z", *local);
    EXPECT_THAT(huge.spans, ElementsAre("2024-01-01T10:00:00Z/2024-01-01T10:00:00Z"));
    EXPECT_THAT(huge.problems, ElementsAre(HasSubstr(std::string("INTERVAL=") + interval)));
  }
  // Leading zeros do not make an interval too large: 00006 is read as 6 and gives 10:00, 16:00 and
  // 22:00.
  auto held = expand(calendarText(event("UID:h\nDTSTART:20240101T100000Z\nRRULE:FREQ=HOURLY;INTERVAL=00006;COUNT=3\n")),
                     "2024-01-01T00:00:00Z", "2024-01-02T00:00:00Z", *local);
  EXPECT_THAT(held.spans, ElementsAre("2024-01-01T10:00:00Z/2024-01-01T10:00:00Z",
                                      "2024-01-01T16:00:00Z/2024-01-01T16:00:00Z",
                                      "2024-01-01T22:00:00Z/2024-01-01T22:00:00Z"));
  EXPECT_THAT(held.problems, IsEmpty());
}

// A query's budget bounds what all its events give and spend together:
// once spent, the rest is cut and the budget named once, however many
// events there are.
TEST(Occurrences, TheQuerysBudgetBoundsAllEventsTogether) {
  auto local = fixedOffsetLocalTime(0);
  // One day of seconds is 86,400 occurrences, so each reading of this text alone would fill the
  // bound of 10,000 per event. Its title takes 4 bytes each time.
  const std::string everySecond =
      calendarText(event("UID:s\nSUMMARY:Tick\nDTSTART:20240101T000000Z\nRRULE:FREQ=SECONDLY\n"));
  // COUNT makes the rule walk from DTSTART, and some 2.2 million minutes lie between 2020 and the
  // window. Each reading thus uses up its own step bound without finding an occurrence.
  const std::string walking =
      calendarText(event("UID:w\nDTSTART:20200101T000000Z\nRRULE:FREQ=MINUTELY;BYSECOND=0;COUNT=2000000000\n"));
  struct BudgetCase {
    const char* name;
    size_t occurrences, steps, titleBytes;
    std::string text;
    // How many times the text is read with the same budget, each time as a file of its own.
    size_t files;
    size_t expectedOccurrences;
  };
  // Each row makes one of the three bounds tight and leaves the others out of reach. With 10,000
  // per event, the 25,000 occurrences go as 10,000, 10,000 and 5,000, and the last two files get
  // none. 40,002 title bytes pay for 10,000 titles of 4 bytes; the 2 left over cannot pay for
  // another. 120,000 steps run out in the third file at 50,000 for each of the first two.
  for (const BudgetCase& c : std::vector<BudgetCase>{
           {"occurrences", 25'000, 1'000'000'000, 1u << 30, everySecond, 5, 25'000},
           {"title bytes", 1'000'000, 1'000'000'000, 4 * 10'000 + 2, everySecond, 5, 10'000},
           {"steps", 1'000'000, 120'000, 1u << 30, walking, 5, 0},
       }) {
    SCOPED_TRACE(c.name);
    QueryBudget budget(c.occurrences, c.steps, c.titleBytes);
    ExpansionLimits limits;
    // `limits` only points to the budget, so the budget must outlive the calls below. It is the
    // one thing they share; a new one per row starts again from zero.
    limits.budget = &budget;
    size_t occurrences = 0;
    std::vector<std::string> problems;
    for (size_t file = 0; file < c.files; ++file) {
      auto result = expand(c.text, "2024-03-01T00:00:00Z", "2024-03-02T00:00:00Z", *local, limits);
      occurrences += result.occurrences.size();
      problems.insert(problems.end(), result.problems.begin(), result.problems.end());
    }
    EXPECT_EQ(occurrences, c.expectedOccurrences);
    EXPECT_TRUE(budget.spent());
    // Messages are counted by their text because other ones may stand beside them, such as an
    // event that met its own bound. `firstToName` lets a single caller name the budget, so five
    // files still give one such message.
    EXPECT_EQ(std::count_if(problems.begin(), problems.end(),
                            [](const std::string& p) { return p.find("the query's budget") != std::string::npos; }),
              1);
  }
}

// The bounds cut a window's occurrences, never turn a wider window into
// fewer: every window below lies inside the one before it.
TEST(Occurrences, AWiderWindowNeverGivesFewerOccurrences) {
  auto local = fixedOffsetLocalTime(0);
  // Mostly rules finer than a day, with parts that match only certain hours or days. A walk that
  // spent its steps on the empty stretch of a wide window would find less there than in a narrow
  // window placed right on the matches.
  const char* rules[] = {
      "FREQ=SECONDLY",
      "FREQ=SECONDLY;BYHOUR=20",
      "FREQ=SECONDLY;BYYEARDAY=10,11",
      "FREQ=MINUTELY;BYSECOND=0,30",
      "FREQ=MINUTELY;BYSETPOS=1;BYHOUR=5",
      "FREQ=HOURLY;BYMINUTE=0,15,30,45;BYSECOND=0,10,20",
      "FREQ=DAILY;BYHOUR=0,6,12,18;BYMINUTE=0,30",
      "FREQ=SECONDLY;COUNT=200000",
  };
  // From two months down to ten minutes. A new pair has to lie inside the one before it, or the
  // comparison below no longer holds. 10 and 11 January are days 10 and 11 of the year, and the
  // last window lies within hour 20, to suit the rules above.
  const std::pair<const char*, const char*> nested[] = {
      {"2026-12-01T00:00:00Z", "2027-02-01T00:00:00Z"}, {"2027-01-01T00:00:00Z", "2027-01-31T00:00:00Z"},
      {"2027-01-10T00:00:00Z", "2027-01-12T00:00:00Z"}, {"2027-01-10T00:00:00Z", "2027-01-11T00:00:00Z"},
      {"2027-01-10T04:00:00Z", "2027-01-10T21:00:00Z"}, {"2027-01-10T20:00:00Z", "2027-01-10T20:10:00Z"},
  };
  // One start lies close to the windows, the other seven years before them, so both a short way
  // and a long jump to the window are covered.
  for (const char* dtstart : {"20270101T000000Z", "20200101T000000Z"}) {
    for (const char* rule : rules) {
      SCOPED_TRACE(std::string(dtstart) + " " + rule);
      std::string text = calendarText(event(std::string("UID:r\nDTSTART:") + dtstart + "\nRRULE:" + rule + "\n"));
      // The largest value lets the widest window pass whatever its count is; from then on it holds
      // the count of the window just before.
      size_t wider = std::numeric_limits<size_t>::max();
      for (const auto& [start, end] : nested) {
        // Problems are left unchecked, since cuts are expected here. A full day of a rule for each
        // second stops at 10,000, while the last window has just 600 seconds and fits whole.
        size_t count = expand(text, start, end, *local).occurrences.size();
        EXPECT_GE(wider, count) << start << " to " << end;
        wider = count;
      }
    }
  }
}

}  // namespace
}  // namespace kivo

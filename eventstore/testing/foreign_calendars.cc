/*
 * Holds one table of calendar files whose shapes are easy to read wrongly, each with a query
 * window and the exact occurrences and problems a query must give. The texts are put together with
 * event() and calendarText(), so they carry CR LF ends like real files. Every expected time is
 * worked out for a user in kForeignCalendarsZone, and a test has to run in that zone for the
 * all-day, floating and unknown-zone cases to match. The table is built once, on the first call of
 * foreignCalendars(), and shared read-only after that.
 */
#include "eventstore/testing/foreign_calendars.h"

#include "eventstore/testing/calendar_text.h"

namespace kivo::testing {
namespace {

// Marks a case where the desktop service must give the same outcome as `expected`. The entry then
// leaves edsDiffers at its empty default; an entry with an outcome of its own also gives the
// reason there.
constexpr std::nullopt_t kSameOnEds = std::nullopt;

// Each entry follows the field order of ForeignCalendar: name, text, window start and end,
// expected outcome, then the service's outcome. All-day spans run from local midnight to one
// second before the midnight after the last day, so 4 July 2025 in New York (UTC-4) is 04:00:00Z
// to 03:59:59Z on the 5th. An event with neither end nor duration ends where it starts. One space
// separates the span from the title, so a title that begins with two spaces shows three. Spans
// must stay sorted by start, even where the file lists its events in another order.
std::vector<ForeignCalendar> makeCalendars() {
  // Several cases turn on a small detail of the text. The Outlook RECURRENCE-ID is midnight in
  // London, which is 19:00 on the 20th in New York, so it has to match the series by its written
  // date, the 21st. The current "appended" component stands first in its file, so taking the last
  // one would give the wrong day. P1DT12H from 10 July fills the 10th and the 11th. With
  // X-WR-TIMEZONE the weekly event stays at 09:00 in Berlin, so it moves from 08:00Z to 07:00Z
  // once summer time starts on 30 March.
  return {
      {"an override whose slot the master's EXDATE also excludes (Evolution)",
       calendarText(event("UID:haircut\nSUMMARY:Haircut\nDTSTART;TZID=America/New_York:20250501T080000\n"
                  "DTEND;TZID=America/New_York:20250501T083000\nRRULE:FREQ=DAILY;UNTIL=20250518T120000Z\n"
                  "EXDATE;TZID=America/New_York:20250503T080000\n") +
            event("UID:haircut\nRECURRENCE-ID;TZID=America/New_York:20250503T080000\nSUMMARY:Moved occurrence\n"
                  "DTSTART;TZID=America/New_York:20250503T100000\nDTEND;TZID=America/New_York:20250503T110000\n")),
       "2025-05-02T00:00:00Z", "2025-05-05T00:00:00Z",
       {{"2025-05-02T12:00:00Z/2025-05-02T12:30:00Z Haircut", "2025-05-03T14:00:00Z/2025-05-03T15:00:00Z Moved occurrence",
         "2025-05-04T12:00:00Z/2025-05-04T12:30:00Z Haircut"},
        {}},
       kSameOnEds},

      {"two masters of one UID, an edit appended instead of replacing",
       calendarText(event("UID:appended\nDTSTAMP:20250101T000000Z\nSEQUENCE:1\nSUMMARY:Dentist (rescheduled)\n"
                  "DTSTART:20250612T150000Z\nDTEND:20250612T160000Z\n") +
            event("UID:appended\nDTSTAMP:20241220T000000Z\nSUMMARY:Dentist\n"
                  "DTSTART:20250610T130000Z\nDTEND:20250610T140000Z\n")),
       "2025-06-09T00:00:00Z", "2025-06-14T00:00:00Z",
       {{"2025-06-12T15:00:00Z/2025-06-12T16:00:00Z Dentist (rescheduled)"},
        {"\"appended\": several components of this UID have no RECURRENCE-ID"}},
       ForeignOutcome{{"2025-06-12T15:00:00Z/2025-06-12T16:00:00Z Dentist (rescheduled)"}, {}},
       "the service keeps one component per UID and RECURRENCE-ID"},

      {"a midnight date-time RECURRENCE-ID in a Windows zone on an all-day series (Outlook)",
       calendarText(event("UID:bins\nSUMMARY:Bin day\nDTSTART;VALUE=DATE:20200914\nDTEND;VALUE=DATE:20200915\n"
                  "RRULE:FREQ=WEEKLY;COUNT=3\n") +
            event("UID:bins\nRECURRENCE-ID;TZID=GMT Standard Time:20200921T000000\nSUMMARY:Bin day (moved)\n"
                  "DTSTART;VALUE=DATE:20200922\nDTEND;VALUE=DATE:20200923\n")),
       "2020-09-13T00:00:00Z", "2020-09-30T00:00:00Z",
       {{"2020-09-14T04:00:00Z/2020-09-15T03:59:59Z all-day Bin day",
         "2020-09-22T04:00:00Z/2020-09-23T03:59:59Z all-day Bin day (moved)",
         "2020-09-28T04:00:00Z/2020-09-29T03:59:59Z all-day Bin day"},
        {}},
       kSameOnEds},

      {"a date RECURRENCE-ID on a timed series",
       calendarText(event("UID:standup\nSUMMARY:Standup\nDTSTART;TZID=Europe/Berlin:20250505T090000\n"
                  "DTEND;TZID=Europe/Berlin:20250505T100000\nRRULE:FREQ=DAILY;COUNT=3\n") +
            event("UID:standup\nRECURRENCE-ID;VALUE=DATE:20250506\nSUMMARY:Standup (late)\n"
                  "DTSTART;TZID=Europe/Berlin:20250506T110000\nDTEND;TZID=Europe/Berlin:20250506T113000\n")),
       "2025-05-05T00:00:00Z", "2025-05-08T00:00:00Z",
       {{"2025-05-05T07:00:00Z/2025-05-05T08:00:00Z Standup", "2025-05-06T09:00:00Z/2025-05-06T09:30:00Z Standup (late)",
         "2025-05-07T07:00:00Z/2025-05-07T08:00:00Z Standup"},
        {}},
       kSameOnEds},

      {"all-day events whose end is not a later date (holiday feeds and others)",
       calendarText(event("UID:holiday\nSUMMARY:Independence Day\nDTSTART;VALUE=DATE:20250704\nDTEND;VALUE=DATE:20250704\n") +
            event("UID:hour\nSUMMARY:An hour on a date\nDTSTART;VALUE=DATE:20250707\nDURATION:PT1H\n") +
            event("UID:day-and-a-half\nSUMMARY:A day and a half\nDTSTART;VALUE=DATE:20250710\nDURATION:P1DT12H\n") +
            event("UID:timed-end\nSUMMARY:A date-time end\nDTSTART;VALUE=DATE:20250714\nDTEND:20250715T120000Z\n")),
       "2025-07-01T00:00:00Z", "2025-07-20T00:00:00Z",
       {{"2025-07-04T04:00:00Z/2025-07-05T03:59:59Z all-day Independence Day",
         "2025-07-07T04:00:00Z/2025-07-08T03:59:59Z all-day An hour on a date",
         "2025-07-10T04:00:00Z/2025-07-12T03:59:59Z all-day A day and a half",
         "2025-07-14T04:00:00Z/2025-07-16T03:59:59Z all-day A date-time end"},
        {}},
       kSameOnEds},

      {"Windows zone names without a VTIMEZONE, and a zone nobody defines (Outlook, Exchange)",
       calendarText(event("UID:pacific\nSUMMARY:Pacific call\nDTSTART;TZID=Pacific Standard Time:20250601T090000\n"
                  "DTEND;TZID=Pacific Standard Time:20250601T100000\n") +
            event("UID:berlin\nSUMMARY:Berlin call\nDTSTART;TZID=\"W. Europe Standard Time\":20250602T090000\n"
                  "DURATION:PT30M\n") +
            event("UID:mars\nSUMMARY:Somewhere\nDTSTART;TZID=Mars Standard Time:20250601T080000\nDURATION:PT1H\n")),
       "2025-06-01T00:00:00Z", "2025-06-03T00:00:00Z",
       {{"2025-06-01T12:00:00Z/2025-06-01T13:00:00Z Somewhere", "2025-06-01T16:00:00Z/2025-06-01T17:00:00Z Pacific call",
         "2025-06-02T07:00:00Z/2025-06-02T07:30:00Z Berlin call"},
        {"\"mars\": unknown time zone \"Mars Standard Time\""}},
       kSameOnEds},

      {"a weekly UTC series in a calendar with X-WR-TIMEZONE (Google)",
       calendarText(event("UID:weekly-sync\nSUMMARY:Weekly sync\nDTSTART:20250320T080000Z\nDTEND:20250320T090000Z\n"
                  "RRULE:FREQ=WEEKLY;COUNT=3\n"),
            "X-WR-CALNAME:Team\nX-WR-TIMEZONE:Europe/Berlin\n"),
       "2025-03-19T00:00:00Z", "2025-04-05T00:00:00Z",
       {{"2025-03-20T08:00:00Z/2025-03-20T09:00:00Z Weekly sync", "2025-03-27T08:00:00Z/2025-03-27T09:00:00Z Weekly sync",
         "2025-04-03T07:00:00Z/2025-04-03T08:00:00Z Weekly sync"},
        {}},
       ForeignOutcome{{"2025-03-20T08:00:00Z/2025-03-20T09:00:00Z Weekly sync",
                       "2025-03-27T08:00:00Z/2025-03-27T09:00:00Z Weekly sync",
                       "2025-04-03T08:00:00Z/2025-04-03T09:00:00Z Weekly sync"},
                      {}},
       "the service keeps the events, not the calendar's own X-WR-TIMEZONE"},

      {"a title with spaces at both ends",
       calendarText(event("UID:spaces\nSUMMARY:  Two spaces before\\, one after \nDTSTART:20250801T100000Z\n")),
       "2025-08-01T00:00:00Z", "2025-08-02T00:00:00Z", {{"2025-08-01T10:00:00Z/2025-08-01T10:00:00Z   Two spaces before, one after "}, {}},
       ForeignOutcome{{"2025-08-01T10:00:00Z/2025-08-01T10:00:00Z Two spaces before, one after"}, {}},
       "libical trims the title when the service parses the event"},

      {"empty values and property names libical does not know",
       calendarText(event("UID:plain\nSUMMARY:Plain\nDTSTART:20250801T100000Z\nDTEND:20250801T110000Z\nLOCATION:\n"
                  "DESCRIPTION:\nCLASS:\nSUBCALENDAR-NAME:Work\nEVENT-ID:42\nX-MS-OLK-APPTSEQTIME:\n"
                  "X-EMPTY;X-PARAM=1:\n")),
       "2025-08-01T00:00:00Z", "2025-08-02T00:00:00Z", {{"2025-08-01T10:00:00Z/2025-08-01T11:00:00Z Plain"}, {}},
       kSameOnEds},

      {"a TZID that is a path to a zone file",
       calendarText(event("UID:path\nSUMMARY:Path\nDTSTART;TZID=../zoneinfo/Asia/Tokyo:20250801T090000\n")),
       "2025-08-01T00:00:00Z", "2025-08-02T00:00:00Z", {{"2025-08-01T13:00:00Z/2025-08-01T13:00:00Z Path"},
        {"../zoneinfo/Asia/Tokyo\" (neither the system nor the file defines it); read as local time"}},
       kSameOnEds},

      {"a DTSTART the rule would not make is still the first occurrence, and COUNT counts it",
       calendarText(event("UID:literal\nSUMMARY:Literal\nDTSTART:20250805T100000Z\nRRULE:FREQ=WEEKLY;BYDAY=MO;COUNT=2\n")),
       "2025-08-01T00:00:00Z", "2025-09-01T00:00:00Z",
       {{"2025-08-05T10:00:00Z/2025-08-05T10:00:00Z Literal", "2025-08-11T10:00:00Z/2025-08-11T10:00:00Z Literal"}, {}},
       kSameOnEds},
  };
}

}  // namespace

// The reference stays valid until the program's static objects are destroyed, so callers may keep
// pointers to single cases. New cases belong in makeCalendars(), where every test that walks the
// table picks them up.
const std::vector<ForeignCalendar>& foreignCalendars() {
  // A local static is initialised on first use, once even when several threads call at the same
  // time, and does not depend on the order in which other files' globals are set up.
  static const std::vector<ForeignCalendar> calendars = makeCalendars();
  return calendars;
}

}  // namespace kivo::testing

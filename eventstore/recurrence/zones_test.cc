/*
 * Checks how an event time with a TZID becomes an instant, first by calling systemZoneForTzid()
 * and TimeReader directly, then by passing whole calendar texts to expand() and comparing UTC
 * spans and reported problems. The expected order of sources is the system's zone, then a
 * VTIMEZONE in the file, then the table of Windows names, and last the local time handed in, which
 * also yields a problem. The tests that read events give local time as a fixed offset, so the
 * machine's own zone does not matter and a fallback shows in the result. Their events have no end,
 * so each expected span starts and ends at the same instant.
 */
#include "eventstore/recurrence/zones.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "eventstore/recurrence/occurrences.h"
#include "eventstore/testing/calendar_text.h"
#include "eventstore/ical/libical.h"
#include "eventstore/recurrence/testing/expansion.h"

namespace kivo {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::calendarText;
using testing::expand;

// The instant glibc gives for wall-clock fields in `zone`.
double glibcInstant(const char* zone, int year, int month, int day, int hour) {
  // mktime() reads the process's time zone, so this scope must still be open when it is called.
  testing::ScopedZone scoped(zone);
  std::tm fields{};
  // std::tm counts years from 1900 and months from 0: July 2024 is stored as 124 and 6.
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  // A negative value lets mktime() decide whether daylight saving applies on that date. With 0 it
  // would take noon in a Berlin July as standard time and give an instant one hour late.
  fields.tm_isdst = -1;
  return static_cast<double>(std::mktime(&fields));
}

// libical's system zones are built from the tzdata files; they must agree
// with glibc far ahead, where the files give only a rule, not transitions.
TEST(Zones, SystemZonesAgreeWithGlibcFarAhead) {
  prepareLibical();
  auto local = fixedOffsetLocalTime(0);
  TimeReader reader(nullptr, *local);
  for (const char* zone : {"Europe/Berlin", "America/New_York", "Australia/Sydney", "America/Santiago",
                           "Asia/Tokyo", "America/Sao_Paulo", "Africa/Casablanca"}) {
    icaltimezone* system = systemZoneForTzid(zone);
    ASSERT_NE(system, nullptr) << zone;
    // The years run up to and past January 2038, where 32-bit times end, and on to dates that only
    // a zone's repeating rule can answer.
    for (int year : {2024, 2037, 2038, 2040, 2045, 2080, 2150}) {
      // One month from each quarter samples winter and summer offsets in both hemispheres.
      for (int month : {1, 4, 7, 10}) {
        // Starting from the null time leaves minute and second at zero, as the zeroed std::tm in
        // glibcInstant() does.
        icaltimetype wall = icaltime_null_time();
        wall.year = year;
        wall.month = month;
        wall.day = 15;
        wall.hour = 12;
        std::optional<Instant> instant = reader.instantOf(wall, TimeBase{TimeBase::Kind::Zone, system});
        ASSERT_TRUE(instant);
        // Both sides are whole seconds, small enough for a double to hold exactly, so plain
        // equality is enough.
        EXPECT_EQ(instant->time_since_epoch().count(), glibcInstant(zone, year, month, 15, 12))
            << zone << " " << year << "-" << month;
      }
    }
  }
}

TEST(Zones, SystemNamesWithVendorPrefixes) {
  prepareLibical();
  icaltimezone* berlin = systemZoneForTzid("Europe/Berlin");
  // Without this stop, a missing Berlin would make the loop below compare null with null and pass.
  ASSERT_NE(berlin, nullptr);
  for (const char* tzid : {"/mozilla.org/20050126_1/Europe/Berlin", "/freeassociation.sourceforge.net/Europe/Berlin",
                           "/freeassociation.sourceforge.net/Tzfile/Europe/Berlin",
                           "/citadel.org/20190914_1/Europe/Berlin"}) {
    // The same pointer is expected, so a prefixed name must lead to the very zone object the plain
    // name gives.
    EXPECT_EQ(systemZoneForTzid(tzid), berlin) << tzid;
  }
  // Names that must find nothing: a Windows name, which this lookup does not translate, an unknown
  // region, a path climbing out of the zone directory, the last part of a name alone, and names
  // with no content.
  for (const char* tzid : {"W. Europe Standard Time", "Mars/Olympus", "../../etc/passwd", "/Berlin", "", "/"}) {
    EXPECT_EQ(systemZoneForTzid(tzid), nullptr) << tzid;
  }
  // This name has three parts, so taking just the last two parts of a TZID as the zone's name
  // would lose it.
  EXPECT_NE(systemZoneForTzid("America/Argentina/Buenos_Aires"), nullptr);
}

// Five hours ahead all year: if this definition were used, noon would come out as 07:00Z and not
// as the 10:00Z of real Berlin summer time.
const char* kWrongBerlin =
    "BEGIN:VTIMEZONE\nTZID:Europe/Berlin\nBEGIN:STANDARD\nDTSTART:19700101T000000\nTZOFFSETFROM:+0500\n"
    "TZOFFSETTO:+0500\nEND:STANDARD\nEND:VTIMEZONE\n";
// Yearly rules starting in 1601 give +0200 from the last Sunday of March to the last Sunday of
// October, and +0100 otherwise. Noon is therefore 10:00Z in July and 11:00Z in January.
const char* kOutlookZone =
    "BEGIN:VTIMEZONE\nTZID:W. Europe Standard Time\nBEGIN:STANDARD\nDTSTART:16010101T030000\n"
    "TZOFFSETFROM:+0200\nTZOFFSETTO:+0100\nRRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=10\nEND:STANDARD\n"
    "BEGIN:DAYLIGHT\nDTSTART:16010101T020000\nTZOFFSETFROM:+0100\nTZOFFSETTO:+0200\n"
    "RRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=3\nEND:DAYLIGHT\nEND:VTIMEZONE\n";
// With no STANDARD or DAYLIGHT part there is no offset to take from it.
const char* kBrokenZone = "BEGIN:VTIMEZONE\nTZID:Broken\nEND:VTIMEZONE\n";

TEST(Zones, TheSystemWinsAndTheFileServesOnlyNamesItDoesNotKnow) {
  // With local time at UTC, a fallback would turn noon into 12:00Z, which none of the cases
  // expects.
  auto local = fixedOffsetLocalTime(0);
  // The zone name doubles as the UID. The event has neither DTEND nor DURATION, so it ends when it
  // starts.
  auto at = [](const char* tzid, const char* time) {
    return std::string("BEGIN:VEVENT\nUID:") + tzid + "\nDTSTART;TZID=" + tzid + ":" + time + "\nEND:VEVENT\n";
  };
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> spans;
  };
  for (const Case& c : {
           Case{"a truncated or wrong VTIMEZONE of a system name is not used",
                std::string(kWrongBerlin) + at("Europe/Berlin", "20240701T120000"),
                {"2024-07-01T10:00:00Z/2024-07-01T10:00:00Z"}},
           Case{"an Outlook name through the file's VTIMEZONE, summer",
                std::string(kOutlookZone) + at("W. Europe Standard Time", "20240701T120000"),
                {"2024-07-01T10:00:00Z/2024-07-01T10:00:00Z"}},
           Case{"an Outlook name through the file's VTIMEZONE, winter",
                std::string(kOutlookZone) + at("W. Europe Standard Time", "20240115T120000"),
                {"2024-01-15T11:00:00Z/2024-01-15T11:00:00Z"}},
           Case{"a prefixed name through the system",
                at("/mozilla.org/20050126_1/America/New_York", "20240701T120000"),
                {"2024-07-01T16:00:00Z/2024-07-01T16:00:00Z"}},
       }) {
    SCOPED_TRACE(c.name);
    auto result = expand(calendarText(c.body), "2024-01-01T00:00:00Z", "2025-01-01T00:00:00Z", *local);
    EXPECT_EQ(result.spans, c.spans);
    EXPECT_THAT(result.problems, IsEmpty());
  }
}

// A zone nobody defines (or whose definition is broken) is read as the
// user's local time, and named, rather than losing the event.
TEST(Zones, UnknownOrBrokenZonesAreReadAsLocalTimeAndNamed) {
  // One hour ahead of UTC, so noon read as local time is 11:00Z and can be told from noon read as
  // UTC.
  auto local = fixedOffsetLocalTime(3600);
  for (const std::string& body : {
           std::string("BEGIN:VEVENT\nUID:x\nDTSTART;TZID=Somewhere Else:20240701T120000\nEND:VEVENT\n"),
           std::string(kBrokenZone) + "BEGIN:VEVENT\nUID:x\nDTSTART;TZID=Broken:20240701T120000\nEND:VEVENT\n",
       }) {
    auto result = expand(calendarText(body), "2024-01-01T00:00:00Z", "2025-01-01T00:00:00Z", *local);
    EXPECT_THAT(result.spans, ElementsAre("2024-07-01T11:00:00Z/2024-07-01T11:00:00Z"));
    EXPECT_THAT(result.problems, ElementsAre(HasSubstr("\"x\": unknown time zone")));
  }
}

// A file's own zone whose definition libical could not expand in bounded
// time, or that lies a day or more from UTC (which no span could cover), is
// not used: its events are read in local time and named, at once.
TEST(Zones, ZoneDefinitionsWithoutABoundAreRefused) {
  auto local = fixedOffsetLocalTime(0);
  // The rule brings its own line end, so an empty one leaves the RRULE line out altogether.
  auto zone = [](const std::string& start, const std::string& rule, const std::string& offset = "+0200") {
    return "BEGIN:VTIMEZONE\nTZID:Hostile\nBEGIN:STANDARD\nDTSTART:" + start + "\n" + rule +
           "TZOFFSETFROM:+0100\nTZOFFSETTO:" + offset + "\nEND:STANDARD\nEND:VTIMEZONE\n";
  };
  const std::string event = "BEGIN:VEVENT\nUID:x\nDTSTART;TZID=Hostile:20250601T100000\nEND:VEVENT\n";
  struct HostileCase {
    const char* name;
    std::string zone;
  };
  // Reaching the event in June 2025 would take about 2.8 million steps for the minutely rule from
  // 2020, and some 740,000 for the daily one from year 1. The last case has no rule; its +9959 is
  // 99 hours and 59 minutes.
  for (const HostileCase& c : std::vector<HostileCase>{
           {"minutely", zone("20200101T000000", "RRULE:FREQ=MINUTELY\n")},
           {"daily from year 1", zone("00010101T000000", "RRULE:FREQ=DAILY\n")},
           {"monthly", zone("20200101T000000", "RRULE:FREQ=MONTHLY\n")},
           {"yearly, every hour of a day", zone("20200101T000000", "RRULE:FREQ=YEARLY;BYMONTH=3;BYMONTHDAY=1;"
                                                                   "BYHOUR=0,1,2,3,4,5,6,7,8,9,10,11\n")},
           {"yearly from year 1, never matching", zone("00010101T000000", "RRULE:FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=30\n")},
           {"an offset of four days", zone("20200101T000000", "", "+9959")},
       }) {
    SCOPED_TRACE(c.name);
    // The steady clock is not moved by changes to the system time, so the difference is real
    // elapsed time.
    auto began = std::chrono::steady_clock::now();
    auto result = expand(calendarText(c.zone + event), "2025-01-01T00:00:00Z", "2026-01-01T00:00:00Z", *local);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
    // The zones with a +0200 offset would give 08:00Z; 10:00Z shows that the time was read as
    // local.
    EXPECT_THAT(result.spans, ElementsAre("2025-06-01T10:00:00Z/2025-06-01T10:00:00Z"));
    EXPECT_THAT(result.problems, ElementsAre(HasSubstr("\"x\": unknown time zone \"Hostile\"")));
  }
}

// Outlook and Exchange write Windows zone names, often without a VTIMEZONE.
TEST(Zones, WindowsNamesAreReadThroughIcusTable) {
  auto local = fixedOffsetLocalTime(0);
  struct WindowsCase {
    const char* name;
    std::string body;
    std::string span;
  };
  // The name is pasted in as it stands, so a case can put quotes or spaces into the parameter
  // itself.
  auto at = [](const std::string& tzid) {
    return "BEGIN:VEVENT\nUID:w\nDTSTART;TZID=" + tzid + ":20240701T120000\nEND:VEVENT\n";
  };
  // A definition in the file that differs from what the name means
  // elsewhere: the file's wins.
  const std::string ownDefinition =
      "BEGIN:VTIMEZONE\nTZID:Pacific Standard Time\nBEGIN:STANDARD\nDTSTART:16010101T000000\n"
      "TZOFFSETFROM:+0300\nTZOFFSETTO:+0300\nEND:STANDARD\nEND:VTIMEZONE\n";
  // Noon in July is 19:00Z at Pacific daylight time, seven hours behind. The last case uses the
  // same name with a definition three hours ahead, so 09:00Z can only come from the file.
  for (const WindowsCase& c : std::vector<WindowsCase>{
           {"Pacific, summer", at("Pacific Standard Time"), "2024-07-01T19:00:00Z/2024-07-01T19:00:00Z"},
           {"W. Europe", at("W. Europe Standard Time"), "2024-07-01T10:00:00Z/2024-07-01T10:00:00Z"},
           {"a quoted parameter", at("\"Tokyo Standard Time\""), "2024-07-01T03:00:00Z/2024-07-01T03:00:00Z"},
           {"spaces around it", at(" GMT Standard Time "), "2024-07-01T11:00:00Z/2024-07-01T11:00:00Z"},
           {"the file's own definition wins", ownDefinition + at("Pacific Standard Time"),
            "2024-07-01T09:00:00Z/2024-07-01T09:00:00Z"},
       }) {
    SCOPED_TRACE(c.name);
    auto result = expand(calendarText(c.body), "2024-01-01T00:00:00Z", "2025-01-01T00:00:00Z", *local);
    EXPECT_THAT(result.spans, ElementsAre(c.span));
    EXPECT_THAT(result.problems, IsEmpty());
  }
}

}  // namespace
}  // namespace kivo

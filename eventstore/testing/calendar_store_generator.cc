/*
 * Writes a calendar store of pseudo-random events to disk and returns a description of what it
 * wrote, for tests to compare against. One seeded generator is drawn from in sequence: for each
 * event it picks the calendar, then the form of the times, the start, the length and, for some, a
 * recurrence rule with exceptions. The text is built with bare newlines and turned into CRLF lines
 * as the last step. While building it, the code also notes which events touch the hours that a DST
 * change skips or repeats.
 */
#include "eventstore/testing/calendar_store_generator.h"

#include <chrono>
#include <cstdio>
#include <functional>
#include <random>

#include "common/testing/file_text.h"

namespace kivo::hosttest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// Evolution's own VTIMEZONE for Berlin: the zone's whole history, under a
// TZID that is no system zone name.
constexpr const char* kEdsBerlinTzid = "/freeassociation.sourceforge.net/Europe/Berlin";
// The TZID line must stay equal to kEdsBerlinTzid, which property() writes into the events that
// refer to this block. The newlines here are bare; crlf() converts them with the rest of the file.
constexpr const char* kEdsBerlin = R"(BEGIN:VTIMEZONE
TZID:/freeassociation.sourceforge.net/Europe/Berlin
X-LIC-LOCATION:Europe/Berlin
BEGIN:STANDARD
TZNAME:CET
TZOFFSETFROM:+005328
TZOFFSETTO:+0100
DTSTART:18930401T000000
END:STANDARD
BEGIN:DAYLIGHT
TZNAME:CEST
TZOFFSETFROM:+0100
TZOFFSETTO:+0200
DTSTART:19160430T230000
END:DAYLIGHT
BEGIN:STANDARD
TZNAME:CET
TZOFFSETFROM:+0200
TZOFFSETTO:+0100
DTSTART:19161001T010000
END:STANDARD
BEGIN:DAYLIGHT
TZNAME:CEST
TZOFFSETFROM:+0100
TZOFFSETTO:+0200
DTSTART:19170416T020000
RRULE:FREQ=YEARLY;UNTIL=19180415T010000Z;BYDAY=3MO;BYMONTH=4
END:DAYLIGHT
BEGIN:STANDARD
TZNAME:CET
TZOFFSETFROM:+0200
TZOFFSETTO:+0100
DTSTART:19170917T030000
RRULE:FREQ=YEARLY;UNTIL=19180916T010000Z;BYDAY=3MO;BYMONTH=9
END:STANDARD
BEGIN:DAYLIGHT
TZNAME:CEST
TZOFFSETFROM:+0100
TZOFFSETTO:+0200
DTSTART:19400401T020000
RDATE:19430329T020000
END:DAYLIGHT
BEGIN:STANDARD
TZNAME:CET
TZOFFSETFROM:+0200
TZOFFSETTO:+0100
DTSTART:19421102T030000
END:STANDARD
BEGIN:STANDARD
TZNAME:CET
TZOFFSETFROM:+0200
TZOFFSETTO:+0100
DTSTART:19431004T030000
RRULE:FREQ=YEARLY;UNTIL=19441002T010000Z;BYDAY=1MO;BYMONTH=10
END:STANDARD
BEGIN:DAYLIGHT
TZNAME:CEST
TZOFFSETFROM:+0100
TZOFFSETTO:+0200
DTSTART:19440403T020000
RRULE:FREQ=YEARLY;UNTIL=19450402T010000Z;BYDAY=1MO;BYMONTH=4
END:DAYLIGHT
BEGIN:DAYLIGHT
TZNAME:CEMT
TZOFFSETFROM:+0200
TZOFFSETTO:+0300
DTSTART:19450524T020000
END:DAYLIGHT
BEGIN:DAYLIGHT
TZNAME:CEST
TZOFFSETFROM:+0300
TZOFFSETTO:+0200
DTSTART:19450924T030000
END:DAYLIGHT
BEGIN:STANDARD
TZNAME:CET
TZOFFSETFROM:+0200
TZOFFSETTO:+0100
DTSTART:19451118T030000
RDATE:19461007T030000
END:STANDARD
BEGIN:DAYLIGHT
TZNAME:CEST
TZOFFSETFROM:+0100
TZOFFSETTO:+0200
DTSTART:19460414T020000
END:DAYLIGHT
BEGIN:DAYLIGHT
TZNAME:CEST
TZOFFSETFROM:+0100
TZOFFSETTO:+0200
DTSTART:19470406T030000
END:DAYLIGHT
BEGIN:DAYLIGHT
TZNAME:CEMT
TZOFFSETFROM:+0200
TZOFFSETTO:+0300
DTSTART:19470511T030000
END:DAYLIGHT
BEGIN:DAYLIGHT
TZNAME:CEST
TZOFFSETFROM:+0300
TZOFFSETTO:+0200
DTSTART:19470629T030000
END:DAYLIGHT
BEGIN:STANDARD
TZNAME:CET
TZOFFSETFROM:+0200
TZOFFSETTO:+0100
DTSTART:19471005T030000
RRULE:FREQ=YEARLY;UNTIL=19491002T010000Z;BYDAY=1SU;BYMONTH=10
END:STANDARD
BEGIN:DAYLIGHT
TZNAME:CEST
TZOFFSETFROM:+0100
TZOFFSETTO:+0200
DTSTART:19480418T020000
RDATE:19490410T020000
RDATE:19800406T020000
END:DAYLIGHT
BEGIN:STANDARD
TZNAME:CET
TZOFFSETFROM:+0200
TZOFFSETTO:+0100
DTSTART:19800928T030000
RRULE:FREQ=YEARLY;UNTIL=19950924T010000Z;BYDAY=-1SU;BYMONTH=9
END:STANDARD
BEGIN:DAYLIGHT
TZNAME:CEST
TZOFFSETFROM:+0100
TZOFFSETTO:+0200
DTSTART:19810329T020000
RRULE:FREQ=YEARLY;UNTIL=20370329T010000Z;BYDAY=-1SU;BYMONTH=3
END:DAYLIGHT
BEGIN:STANDARD
TZNAME:CET
TZOFFSETFROM:+0200
TZOFFSETTO:+0100
DTSTART:19961027T030000
RRULE:FREQ=YEARLY;UNTIL=20361026T010000Z;BYDAY=-1SU;BYMONTH=10
END:STANDARD
BEGIN:STANDARD
TZNAME:CET
TZOFFSETFROM:+0200
TZOFFSETTO:+0100
DTSTART:20371025T030000
RRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=10
END:STANDARD
BEGIN:DAYLIGHT
TZNAME:CEST
TZOFFSETFROM:+0100
TZOFFSETTO:+0200
DTSTART:20380328T020000
RRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=3
END:DAYLIGHT
END:VTIMEZONE
)";

// How an event's times are written. Berlin and BerlinEds mean the same zone, but differ in TZID,
// VTIMEZONE, property style and the order of the file's events.
enum class Form { Utc, Berlin, BerlinEds, NewYork, Tokyo, Floating, AllDay };

const char* formName(Form form) {
  switch (form) {
    case Form::Utc: return "utc";
    case Form::Berlin: return "berlin";
    case Form::BerlinEds: return "berlin-eds";
    case Form::NewYork: return "new-york";
    case Form::Tokyo: return "tokyo";
    case Form::Floating: return "floating";
    case Form::AllDay: return "all-day";
  }
  return "";
}

// Nullptr for the forms that name no zone. property() and eventFile() rely on that to leave out
// the TZID and the VTIMEZONE.
const char* tzidOf(Form form) {
  switch (form) {
    case Form::Berlin: return "Europe/Berlin";
    case Form::BerlinEds: return kEdsBerlinTzid;
    case Form::NewYork: return "America/New_York";
    case Form::Tokyo: return "Asia/Tokyo";
    default: return nullptr;
  }
}

// A wall-clock date and time, before any zone is applied.
struct Wall {
  sys_days day;
  int minute = 0;  // of the day, 0 to 1439

  // Rounds the day count down rather than towards zero, so that the minute stays within 0 to 1439
  // for negative sums too: 00:30 minus 60 gives a total of -30, days of -1 and minute 1410, which
  // is 23:30 the day before.
  Wall plusMinutes(long minutes) const {
    long total = minute + minutes;
    long days = total >= 0 ? total / 1440 : -((-total + 1439) / 1440);
    return Wall{day + std::chrono::days(days), static_cast<int>(total - days * 1440)};
  }
};

std::string dateText(sys_days day) {
  year_month_day date(day);
  char text[16];
  std::snprintf(text, sizeof text, "%04d%02u%02u", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()));
  return text;
}

// Seconds are fixed at 00; minute 555 gives T091500.
std::string dateTimeText(const Wall& wall) {
  char text[16];
  std::snprintf(text, sizeof text, "T%02d%02d00", wall.minute / 60, wall.minute % 60);
  return dateText(wall.day) + text;
}

// A date-time property in the event's form: "DTSTART;TZID=...:2027...",
// "DTSTART:2027...Z", floating, or a date.
std::string property(const std::string& name, Form form, const Wall& wall) {
  if (form == Form::AllDay) return name + ";VALUE=DATE:" + dateText(wall.day);
  if (form == Form::Utc) return name + ":" + dateTimeText(wall) + "Z";
  if (const char* tzid = tzidOf(form)) {
    // khal names the value type too; Evolution does not.
    if (form == Form::BerlinEds) return name + ";TZID=" + tzid + ":" + dateTimeText(wall);
    return name + ";TZID=" + tzid + ";VALUE=DATE-TIME:" + dateTimeText(wall);
  }
  // Only Floating gets here: a local time with neither a zone nor a Z.
  return name + ":" + dateTimeText(wall);
}

// For 2027, the last Sunday of March is the 28th and the second one is the 14th.
sys_days lastSunday(int y, unsigned m) { return sys_days(year_month_weekday_last(year(y), month(m), Sunday[last])); }
sys_days nthSunday(int y, unsigned m, unsigned n) {
  return sys_days(year_month_weekday(year(y), month(m), weekday_indexed(Sunday, n)));
}

// khal's cut-down VTIMEZONE: only the changes from the one before `from`
// to the first after `to`, each a block of its own.
std::string khalVtimezone(Form form, sys_days from, sys_days to) {
  // The form must have a TZID, as a null pointer cannot be appended here; eventFile() checks that
  // before calling.
  std::string text = std::string("BEGIN:VTIMEZONE\nTZID:") + tzidOf(form) + "\n";
  // One fixed block, dated 1951, holds for all the generated dates, so the range is not looked at.
  if (form == Form::Tokyo) {
    return text +
           "BEGIN:STANDARD\nDTSTART;VALUE=DATE-TIME:19510908T010000\nTZNAME:JST\nTZOFFSETFROM:+1000\n"
           "TZOFFSETTO:+0900\nEND:STANDARD\nEND:VTIMEZONE\n";
  }
  const bool berlin = form == Form::Berlin;
  struct Change {
    sys_days day;
    bool daylight;
  };
  std::vector<Change> changes;
  // One year more on either side makes sure that there is a change before `from` and one after
  // `to`, even when the range starts in January or ends in December.
  int first = static_cast<int>(year_month_day(from).year()) - 1;
  int lastYear = static_cast<int>(year_month_day(to).year()) + 1;
  for (int y = first; y <= lastYear; ++y) {
    changes.push_back({berlin ? lastSunday(y, 3) : nthSunday(y, 3, 2), true});
    changes.push_back({berlin ? lastSunday(y, 10) : nthSunday(y, 11, 1), false});
  }
  // Trims the list to the range. For Berlin from 10 to 12 May 2027, the list runs from March 2026
  // to October 2028; begin stops at 28 March 2027, the last change not after `from`, and end just
  // behind 31 October 2027, the first one after `to`. Two blocks remain.
  size_t begin = 0, end = changes.size();
  while (begin + 1 < changes.size() && changes[begin + 1].day <= from) ++begin;
  while (end > begin + 1 && changes[end - 2].day > to) --end;
  for (size_t i = begin; i < end; ++i) {
    const Change& change = changes[i];
    const char* kind = change.daylight ? "DAYLIGHT" : "STANDARD";
    // Written at the local time after the change, as khal does.
    int minute = berlin ? (change.daylight ? 180 : 120) : (change.daylight ? 180 : 60);
    // Appended piece by piece: GCC 12 warns falsely (-Warray-bounds) on a
    // chain of string temporaries here at -O1.
    text.append("BEGIN:").append(kind).append("\nDTSTART;VALUE=DATE-TIME:");
    // Berlin's spring change of 2027 comes out as 20270328T030000, since 02:00 becomes 03:00.
    text.append(dateTimeText(Wall{change.day, minute})).append("\n");
    if (berlin) {
      text += change.daylight ? "TZNAME:CEST\nTZOFFSETFROM:+0100\nTZOFFSETTO:+0200\n"
                              : "TZNAME:CET\nTZOFFSETFROM:+0200\nTZOFFSETTO:+0100\n";
    } else {
      text += change.daylight ? "TZNAME:EDT\nTZOFFSETFROM:-0500\nTZOFFSETTO:-0400\n"
                              : "TZNAME:EST\nTZOFFSETFROM:-0400\nTZOFFSETTO:-0500\n";
    }
    text += std::string("END:") + kind + "\n";
  }
  return text + "END:VTIMEZONE\n";
}

// The wall times a DST change skips (the spring change) or repeats (the
// autumn one), in the zone the form reads in: floating and all-day values
// are read in Berlin, the tests' zone. Minutes of the day; none for zones
// without DST.
struct ChangeHours {
  // The ranges include their start but not their end, so the default of -1 to -1 is empty and
  // matches no minute.
  int skippedFrom = -1, skippedTo = -1, repeatedFrom = -1, repeatedTo = -1;
};

// Berlin skips and repeats the same hour, 02:00 to 03:00. New York skips that hour as well, but
// repeats 01:00 to 02:00. Utc, Tokyo and AllDay get the empty ranges.
ChangeHours changeHours(Form form) {
  switch (form) {
    case Form::Berlin:
    case Form::BerlinEds:
    case Form::Floating:
      return {120, 180, 120, 180};
    case Form::NewYork:
      return {120, 180, 60, 120};
    default:
      return {};
  }
}

// Forms without DST are given Berlin's day here, which does no harm: their empty ranges in
// changeHours() already rule out a match.
bool springChangeDay(Form form, sys_days day) {
  int y = static_cast<int>(year_month_day(day).year());
  return day == (form == Form::NewYork ? nthSunday(y, 3, 2) : lastSunday(y, 3));
}

bool autumnChangeDay(Form form, sys_days day) {
  int y = static_cast<int>(year_month_day(day).year());
  return day == (form == Form::NewYork ? nthSunday(y, 11, 1) : lastSunday(y, 10));
}

// Whether the wall time falls in the skipped or the repeated hour; on any
// day when `anyDay` (for rules, whose days the generator does not expand).
bool skipped(Form form, const Wall& wall, bool anyDay) {
  ChangeHours hours = changeHours(form);
  return (anyDay || springChangeDay(form, wall.day)) && wall.minute >= hours.skippedFrom &&
         wall.minute < hours.skippedTo;
}

bool repeated(Form form, const Wall& wall, bool anyDay) {
  ChangeHours hours = changeHours(form);
  return (anyDay || autumnChangeDay(form, wall.day)) && wall.minute >= hours.repeatedFrom &&
         wall.minute < hours.repeatedTo;
}

// eventFile() draws with below(16), so the bound there has to follow the number of words. "Café"
// brings a non-ASCII letter into some titles.
const char* const kWords[] = {"Standup", "Review", "Lunch", "Call", "Dentist", "Yoga", "Planning", "Café",
                              "Training", "Retro", "Dinner", "Run", "Sync", "Workshop", "Demo", "Swim"};

// Expects bare newlines: a line already ending in CRLF would get a second carriage return.
std::string crlf(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 20);
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Holds the one random engine behind all events. Adding, removing or reordering a draw changes
// what the same seed gives from that point on, for the current event and those after it.
class Generator {
 public:
  explicit Generator(unsigned seed) : random_(seed) {}

  // Takes the remainder of the engine's raw output, whose sequence the C++ standard fixes, unlike
  // the results of std::uniform_int_distribution. `n` must be positive.
  int below(int n) { return static_cast<int>(random_() % static_cast<unsigned>(n)); }
  bool chance(int percent) { return below(100) < percent; }

  // One file's text, and what it holds.
  std::string eventFile(int index, const std::string& calendar, GeneratedEvent& event);

 private:
  std::mt19937 random_;
};

// Fills `event` alongside the text, so that the two agree. It has to come in fresh: exdates and
// overrides are counted up from what they hold, and dateFormExdate is set but not cleared.
std::string Generator::eventFile(int index, const std::string& calendar, GeneratedEvent& event) {
  // The thresholds add up: 25 percent Utc, 25 Berlin, 8 BerlinEds, 6 NewYork, 3 Tokyo, 15 Floating
  // and the remaining 18 AllDay. A roll of 55 gives BerlinEds.
  const int formRoll = below(100);
  const Form form = formRoll < 25   ? Form::Utc
                    : formRoll < 50 ? Form::Berlin
                    : formRoll < 58 ? Form::BerlinEds
                    : formRoll < 64 ? Form::NewYork
                    : formRoll < 67 ? Form::Tokyo
                    : formRoll < 82 ? Form::Floating
                                    : Form::AllDay;
  const bool recurring = chance(15);
  const sys_days firstDay = sys_days(year(2027) / January / 1) + days(below(365));
  // Mostly office hours; some at any time of day, the DST hours included.
  const int startMinute = chance(90) ? (6 + below(16)) * 60 + 15 * below(4) : below(24) * 60 + 15 * below(4);
  // The time has been drawn for all-day events too and is dropped here, so the form does not shift
  // the draws that follow.
  const Wall start{firstDay, form == Form::AllDay ? 0 : startMinute};

  // The index alone keeps the uids apart within a store. The uid also becomes the file's name.
  event.uid = "gen-" + std::to_string(index) + "-" + std::to_string(random_() % 100000) + "@kivo.test";
  const char* firstWord = kWords[below(16)];  // one call at a time: the order is the seed's
  const char* secondWord = kWords[below(16)];
  event.title = std::string(firstWord) + " " + secondWord + " " + eventTag(index);
  event.calendar = calendar;
  event.form = formName(form);
  event.recurring = recurring;

  std::string lines = "SUMMARY:" + event.title + "\n" + property("DTSTART", form, start) + "\n";
  // The length, and how it is given: DTEND, DURATION or (all-day) nothing.
  long lengthMinutes;
  if (form == Form::AllDay) {
    // A quarter of the all-day events last two to five days. DTEND names the first day no longer
    // covered: one day from 10 May ends on 11 May.
    int daysLong = chance(75) ? 1 : 2 + below(4);
    lengthMinutes = daysLong * 1440L;
    if (chance(90)) lines += property("DTEND", form, start.plusMinutes(lengthMinutes)) + "\n";
    else if (daysLong == 1 && chance(50)) lines += "DURATION:P1D\n";
    else lengthMinutes = 1440;  // no end: one day
  } else {
    // Three in a hundred last 24 to 71 hours, the others 15 minutes to 4 hours.
    lengthMinutes = chance(3) ? 1440 + 60 * below(48) : 15 * (1 + below(16));
    if (chance(80)) {
      lines += property("DTEND", form, start.plusMinutes(lengthMinutes)) + "\n";
    } else {
      char duration[32];
      std::snprintf(duration, sizeof duration, "DURATION:PT%ldH%ldM\n", lengthMinutes / 60, lengthMinutes % 60);
      lines += duration;
    }
  }
  lines += "DTSTAMP;VALUE=DATE-TIME:20261216T090000Z\nUID:" + event.uid + "\n";
  const Wall end = start.plusMinutes(lengthMinutes);
  // A series is judged by its time of day alone: one starting at 02:30 in Berlin gets both flags,
  // even if no occurrence falls on a change day.
  event.skippedWallTime = skipped(form, start, recurring) || skipped(form, end, recurring);
  event.repeatedWallTime = repeated(form, start, recurring) || repeated(form, end, recurring);

  // Tells khalVtimezone() how far the zone's changes must reach; the rule and the event's end can
  // move it later.
  sys_days lastDay = start.day + days(1);
  std::string overrides;
  if (recurring) {
    const int freqRoll = below(100);
    const char* freq = freqRoll < 30 ? "DAILY" : freqRoll < 80 ? "WEEKLY" : "MONTHLY";
    // Days per step. For monthly rules it is 31, the longest month, and the value also serves
    // below as the mark of a monthly rule.
    const int unitDays = freqRoll < 30 ? 1 : freqRoll < 80 ? 7 : 31;
    const int endRoll = below(100);
    // Daily rules are never open: a roll of 80 leaves a weekly rule without an end, but gives a
    // daily one an UNTIL.
    const bool open = endRoll >= 75 && unitDays > 1;
    const bool until = !open && endRoll >= 40;
    const int interval = unitDays == 7 && chance(20) ? 2 : 1;
    const bool byDay = unitDays == 7 && chance(20);
    // Daily rules get 2 to 30, weekly ones 2 to 20 and monthly ones 2 to 12.
    const int count = 2 + below(unitDays == 1 ? 29 : unitDays == 7 ? 19 : 11);
    std::string rule = std::string("RRULE:FREQ=") + freq;
    if (interval > 1) rule += ";INTERVAL=" + std::to_string(interval);
    if (until) {
      // Lies `count` full steps after the start: a daily rule with a count of 5 from 10 May gives
      // 15 May.
      const sys_days untilDay = start.day + days(unitDays * interval * count);
      lastDay = untilDay + days(1);
      // UNTIL follows the type of DTSTART: a date for all-day events, a local time for floating
      // ones, and UTC for Utc and the forms with a zone.
      if (form == Form::AllDay) rule += ";UNTIL=" + dateText(untilDay);
      else if (form == Form::Floating) rule += ";UNTIL=" + dateText(untilDay) + "T235959";
      else rule += ";UNTIL=" + dateText(untilDay) + "T225959Z";
    } else if (!open) {
      rule += ";COUNT=" + std::to_string(count);
      lastDay = start.day + days(unitDays * interval * count + 1);
    } else {
      // With no last day to go by, the zone's changes are written for 800 days, a little over two
      // years.
      lastDay = start.day + days(800);
    }
    // The start is one of the days, as the peers write it.
    static const char* const kDays[] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};
    // c_encoding() counts from Sunday as 0, which is the order of kDays.
    const unsigned weekdayIndex = weekday(start.day).c_encoding();
    // The second day lies 2 to 5 days on, so it is neither the start's weekday nor next to it.
    // From Monday, index 1, a draw of 3 gives (1 + 5) % 7 = 6, Saturday.
    if (byDay) rule += std::string(";BYDAY=") + kDays[weekdayIndex] + "," + kDays[(weekdayIndex + 2 + below(4)) % 7];
    lines += rule + "\n";

    // Exceptions at the first occurrences after the start: simple to name
    // without expanding when every occurrence is one step apart.
    const bool steps = !byDay && (unitDays < 31 || year_month_day(start.day).day() <= std::chrono::day(28));
    // The start is occurrence 0. A monthly step keeps the day of the month, which exists in each
    // month only because `steps` admits no day past the 28th; call this only when `steps` holds.
    auto occurrence = [&](int k) {
      if (unitDays == 31) {
        year_month_day date(start.day);
        year_month shifted = year_month(date.year(), date.month()) + months(k);
        return Wall{sys_days(shifted / date.day()), start.minute};
      }
      return Wall{start.day + days(unitDays * interval * k), start.minute};
    };
    // Only at occurrences the rule has: COUNT (or the UNTIL made from it)
    // leaves `count` of them, an open rule any number.
    const int occurrences = open ? 1000 : count;
    // Excludes occurrence 1 or 2; as counting starts at 0, the rule needs at least three.
    if (steps && chance(40) && occurrences > 2) {
      const int k = 1 + below(2);
      if (form != Form::AllDay && chance(12)) {
        // A date where the rule gives date-times: some peers write it.
        lines += "EXDATE;VALUE=DATE:" + dateText(occurrence(k).day) + "\n";
        event.dateFormExdate = true;
      } else {
        lines += property("EXDATE", form, occurrence(k)) + "\n";
      }
      ++event.exdates;
    }
    if (steps && chance(30) && occurrences > 3) {
      // Occurrence 3 is beyond the reach of the exclusion above, so the same slot is never both
      // cancelled and moved. It needs a fourth occurrence, hence the check for more than 3.
      const int k = 3;
      const Wall moved = form == Form::AllDay ? occurrence(k).plusMinutes(1440) : occurrence(k).plusMinutes(60 * (1 + below(3)));
      // The shared UID ties the moved instance to its series, and RECURRENCE-ID names the slot it
      // had before the move, not the new time. It gets a DTEND even where the series has a
      // DURATION or no end.
      std::string override = "BEGIN:VEVENT\nSUMMARY:" + event.title + " (moved)\n" + property("DTSTART", form, moved) +
                             "\n" + property("DTEND", form, moved.plusMinutes(lengthMinutes)) +
                             "\nDTSTAMP;VALUE=DATE-TIME:20261216T090000Z\nUID:" + event.uid + "\n" +
                             property("RECURRENCE-ID", form, occurrence(k)) + "\nEND:VEVENT\n";
      overrides += override;
      ++event.overrides;
      // Evolution also excludes the slot of every detached instance with an
      // EXDATE (and still shows the instance); some other events get that
      // too, chosen without drawing from the generator's numbers so that
      // the rest of the store stays as it was.
      if (form == Form::BerlinEds || std::hash<std::string>{}(event.uid) % 2 == 0) {
        // Names the original slot, and is counted like any other EXDATE: an event that also had
        // one excluded above ends up with 2.
        lines += property("EXDATE", form, occurrence(k)) + "\n";
        ++event.exdates;
      }
      const Wall movedEnd = moved.plusMinutes(lengthMinutes);
      // A moved instance has one known day, so here the day is checked as well. Flags already set
      // by the series stay set.
      event.skippedWallTime = event.skippedWallTime || skipped(form, moved, false) || skipped(form, movedEnd, false);
      event.repeatedWallTime = event.repeatedWallTime || repeated(form, moved, false) || repeated(form, movedEnd, false);
    }
  }
  // Keeps the zone's changes reaching past the end of a long event: 71 hours from 10 May 09:00 end
  // on 13 May, which moves the last day to 14 May. All-day events carry no zone and need none of
  // this.
  if (form != Form::AllDay && start.plusMinutes(lengthMinutes).day + days(1) > lastDay)
    lastDay = start.plusMinutes(lengthMinutes).day + days(1);

  std::string text = "BEGIN:VCALENDAR\nVERSION:2.0\n";
  if (form == Form::BerlinEds) {
    text = std::string("BEGIN:VCALENDAR\nCALSCALE:GREGORIAN\nPRODID:-//Ximian//NONSGML Evolution Calendar//EN\n") +
           "VERSION:2.0\n" + kEdsBerlin;
  } else {
    text += "PRODID:-//PIMUTILS.ORG//NONSGML khal / icalendar //EN\n";
    if (tzidOf(form)) text += khalVtimezone(form, start.day, lastDay);
  }
  std::string master = "BEGIN:VEVENT\n" + lines + "END:VEVENT\n";
  // Evolution writes a moved occurrence before its series.
  text += form == Form::BerlinEds ? overrides + master : master + overrides;
  return crlf(text + "END:VCALENDAR\n");
}

}  // namespace

// "#1" is also the beginning of "#12", so searching titles for a tag can find another event.
std::string eventTag(int index) { return "#" + std::to_string(index); }

// Lays the store out as account/directory/uid.ics, with the title and colour in files of their
// own. Events are returned in index order, and with the same seed a smaller count gives the first
// events of a larger one.
GeneratedStore generateCalendarStore(const fs::path& root, int eventCount, unsigned seed) {
  GeneratedStore store;
  store.root = root;
  store.calendars = {
      {"local", "work", "Work", "#1badf8"},
      {"local", "home", "Home", "#ff8000"},
      {"local", "sport", "Sport", "#33aa55ff"},
  };
  for (const GeneratedCalendar& calendar : store.calendars) {
    const fs::path dir = root / calendar.account / calendar.directory;
    testing::writeFile(dir / "displayname", calendar.title + "\n");
    testing::writeFile(dir / "color", calendar.color + "\n");
  }
  Generator generator(seed);
  for (int index = 0; index < eventCount; ++index) {
    // The bound must match the number of calendars above.
    const GeneratedCalendar& calendar = store.calendars[static_cast<size_t>(generator.below(3))];
    GeneratedEvent event;
    // The event records the calendar's title, not its directory.
    std::string text = generator.eventFile(index, calendar.title, event);
    testing::writeFile(root / calendar.account / calendar.directory / (event.uid + ".ics"), text);
    store.events.push_back(std::move(event));
  }
  return store;
}

}  // namespace kivo::hosttest

/*
 * Table tests for the rules that decide whether a reminder already matches its item, and for
 * turning due dates into instants and back. Titles are compared as a reminder would hold them, due
 * dates as whole records. The conversions run under fixed offsets, so the expected numbers do not
 * depend on the time zone of the machine. Failure messages name the row by its label or its two
 * titles.
 */
#include "reminders/item_decision.h"

#include <limits>

#include <gtest/gtest.h>

#include "eventstore/ical/local_time.h"

namespace kivo {
namespace {

TEST(SameTitle, CanonicalEquivalence) {
  // Strings with a NUL are built with an explicit length, since a plain literal would end at the
  // NUL. In the row with lengths 5 and 4, dropping the NUL leaves "e", a combining accent and "x"
  // against "é" and "x", which decompose to the same text.
  struct Case {
    std::string a, b;
    bool same;
  } cases[] = {
      {"Call", "Call", true},
      {"", "", true},
      {"Caf\xC3\xA9", "Cafe\xCC\x81", true},          // é precomposed and decomposed
      {"\xE2\x84\xAB", "\xC3\x85", true},              // ANGSTROM SIGN and Å
      {"A\xCC\x8A", "\xC3\x85", true},                 // A + ring above and Å
      {"Cafe", "Caf\xC3\xA9", false},
      {"call", "Call", false},
      {"Call", "Call ", false},
      {"\xEF\xAC\x81le", "file", false},               // ligature: compatibility only, not canonical
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
      {std::string("e\xCC\x81\0x", 5), std::string("\xC3\xA9\0x", 4), true},
      {"bad \xFF", "bad \xFF", true},
      {"bad \xFF", "bad \xFE", false},
      // As a reminder holds them: a lone CR or CR LF is the line break the
      // store writes, a NUL is dropped, so a sync that sends such a title
      // again finds nothing to change.
      {"x\ry", "x\ny", true},
      {"x\r\ny", "x\ny", true},
      {std::string("a\0b", 3), "ab", true},
      {"x\ry", "xy", false},
  };
  // Each pair is tried both ways round, as the answer must not depend on which title is the
  // reminder's.
  for (const Case& c : cases) {
    EXPECT_EQ(sameTitle(c.a, c.b), c.same) << c.a << " / " << c.b;
    EXPECT_EQ(sameTitle(c.b, c.a), c.same) << c.b << " / " << c.a;
  }
}

TEST(UpdateFor, TitleAndDueDateRecords) {
  // The item's due date in the form storableDue gives it: minutes, but no second and no time zone.
  const DateComponents due{2024, 5, 1, 8, 0, std::nullopt, std::nullopt};
  DateComponents withSecond = due;
  // Second 0 names the same moment as no second, yet a field that is set on one side only makes
  // the records differ.
  withSecond.second = 0;
  DateComponents withZone = due;
  withZone.timeZone = "UTC";
  DateComponents dateOnly{2024, 5, 1, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  DateComponents otherMinute = due;
  otherMinute.minute = 1;
  // A missing title asks for a new one even when the item's title is empty, since updateFor tests
  // for absence before it compares. Title and date are judged apart, so a row can ask for either,
  // both or neither.
  struct Case {
    const char* what;
    std::optional<std::string> title;
    std::optional<DateComponents> reminderDue;
    std::string itemTitle;
    bool retitle, redate;
  } cases[] = {
      {"same", "Call", due, "Call", false, false},
      {"equivalent title", "Cafe\xCC\x81", due, "Caf\xC3\xA9", false, false},
      {"no title", std::nullopt, due, "Call", true, false},
      {"no title, empty item title", std::nullopt, due, "", true, false},
      {"other title", "Call back", due, "Call", true, false},
      {"no due date", "Call", std::nullopt, "Call", false, true},
      {"a second field", "Call", withSecond, "Call", false, true},
      {"a time zone", "Call", withZone, "Call", false, true},
      {"date only", "Call", dateOnly, "Call", false, true},
      {"other minute", "Call", otherMinute, "Call", false, true},
      {"both", std::nullopt, std::nullopt, "Call", true, true},
  };
  for (const Case& c : cases) {
    ReminderUpdate update = updateFor(c.title, c.reminderDue, c.itemTitle, due);
    EXPECT_EQ(update.retitle, c.retitle) << c.what;
    EXPECT_EQ(update.redate, c.redate) << c.what;
    EXPECT_EQ(update.needed(), c.retitle || c.redate) << c.what;
  }
}

// 1714550400 seconds is 2024-05-01 08:00 UTC. Two hours east, 08:00 local time is 06:00 UTC, so
// the result is 7200000 ms smaller. A zone in the record takes the place of the local one, which
// is why the UTC record gives the same number under either offset.
TEST(DueMilliseconds, ReadsTheReminderDateInTheCalendar) {
  auto utc = fixedOffsetLocalTime(0);
  auto plusTwo = fixedOffsetLocalTime(2 * 3600);
  const DateComponents may1At8{2024, 5, 1, 8, 0, std::nullopt, std::nullopt};
  DateComponents inUtc = may1At8;
  inUtc.timeZone = "UTC";
  DateComponents withSeconds = may1At8;
  withSeconds.second = 30;
  DateComponents noDay{2024, 5, std::nullopt, 8, 0, std::nullopt, std::nullopt};
  DateComponents unknownZone = may1At8;
  unknownZone.timeZone = "Nowhere/Special";
  struct Case {
    const char* what;
    std::optional<DateComponents> due;
    // Points into `utc` or `plusTwo`, which live until the test ends.
    const LocalTime* localTime;
    std::optional<double> expected;
  } cases[] = {
      {"floating, local time UTC", may1At8, utc.get(), 1714550400000.0},
      {"floating, local time two hours east", may1At8, plusTwo.get(), 1714550400000.0 - 7200000.0},
      {"zone in the record wins", inUtc, plusTwo.get(), 1714550400000.0},
      {"seconds count", withSeconds, utc.get(), 1714550430000.0},
      {"no due date", std::nullopt, utc.get(), std::nullopt},
      {"no day", noDay, utc.get(), std::nullopt},
      {"unknown zone", unknownZone, utc.get(), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(dueMilliseconds(c.due, *c.localTime), c.expected) << c.what;
}

// The year must lie in 1 to 9999 both in UTC and locally, so the edges are tried with offsets that
// push only one of the two across. One minute into year 1 in UTC is 19:01 on the last day of year
// 0 five hours west; one minute before year 10000 in UTC is already 01:59 of that year two hours
// east.
TEST(StorableDue, YearsOneToNineThousandNineHundredNinetyNineInBothZones) {
  auto utc = fixedOffsetLocalTime(0);
  auto east = fixedOffsetLocalTime(2 * 3600);
  auto west = fixedOffsetLocalTime(-5 * 3600);
  constexpr double kYear1 = -62135596800.0;     // 0001-01-01T00:00:00Z
  constexpr double kYear10000 = 253402300800.0;  // 10000-01-01T00:00:00Z
  using D = DateComponents;
  struct Case {
    const char* what;
    // Kept as a double for the rows with fractions and special values. storableDue floors first,
    // so half a second before year 1 becomes the whole second before it; cutting towards zero
    // would give the first second of year 1 and let it in. Not-a-number fails both range
    // comparisons and is refused by the negated test.
    double seconds;
    const LocalTime* localTime;
    std::optional<DateComponents> expected;
  } cases[] = {
      {"an ordinary day", 1714550400.0, east.get(), D{2024, 5, 1, 10, 0, std::nullopt, std::nullopt}},
      {"beyond year 3000", 32535216000.0, utc.get(), D{3001, 1, 1, 0, 0, std::nullopt, std::nullopt}},
      {"first minute of year 1", kYear1, utc.get(), D{1, 1, 1, 0, 0, std::nullopt, std::nullopt}},
      {"last minute of year 9999", kYear10000 - 1, utc.get(), D{9999, 12, 31, 23, 59, std::nullopt, std::nullopt}},
      {"year 1 locally, year 0 in UTC", kYear1 - 60, east.get(), std::nullopt},
      {"year 1 in UTC, year 0 locally", kYear1 + 60, west.get(), std::nullopt},
      {"year 9999 in UTC, year 10000 locally", kYear10000 - 60, east.get(), std::nullopt},
      {"year 10000", kYear10000, utc.get(), std::nullopt},
      {"a second before year 1", kYear1 - 0.5, utc.get(), std::nullopt},
      {"far out", 1e17, utc.get(), std::nullopt},
      {"far back", -1e17, utc.get(), std::nullopt},
      {"not finite", std::numeric_limits<double>::infinity(), utc.get(), std::nullopt},
      {"not a number", std::numeric_limits<double>::quiet_NaN(), utc.get(), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(storableDue(Instant(Seconds(c.seconds)), *c.localTime), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace kivo

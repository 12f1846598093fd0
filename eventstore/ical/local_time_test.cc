/*
 * Pins down how wall-clock fields and instants convert into each other, for a fixed offset, for
 * named zones and for the machine's own zone. The cases cover rounding, values out of range,
 * incomplete dates and changes of clocks. Two tests change the process-wide TZ variable and put it
 * back at their end, so they must not run beside other threads that read local time.
 */
#include "eventstore/ical/local_time.h"

#include <cstdlib>
#include <cmath>
#include <ctime>

#include <gtest/gtest.h>

namespace kivo {
namespace {

// 1714550400 seconds after the epoch is 2024-05-01 08:00:00 UTC.
const Instant kMay1At0800Utc = instantFromMilliseconds(1714550400000.0);

TEST(FixedOffsetLocalTime, DropsSecondsAndKeepsNoZone) {
  auto localTime = fixedOffsetLocalTime(2 * 3600);
  // 08:00:59.9 is floored to 08:00:59 and shifted to 10:00:59, and the seconds are then left
  // unset. The way back reads unset seconds as 0, which gives exactly 08:00 UTC again.
  DateComponents c = localTime->minuteComponents(kMay1At0800Utc + Seconds(59.9));
  EXPECT_EQ(c, (DateComponents{2024, 5, 1, 10, 0, std::nullopt, std::nullopt}));
  EXPECT_EQ(localTime->instantOf(c), kMay1At0800Utc);
}

TEST(FixedOffsetLocalTime, InstantBeforeEpochRoundsDown) {
  auto localTime = fixedOffsetLocalTime(0);
  // Half a second before the epoch floors to -1, which is 23:59:59 of the day before. Cutting
  // towards zero would give 1970-01-01 00:00.
  DateComponents c = localTime->minuteComponents(instantFromMilliseconds(-500));
  EXPECT_EQ(c, (DateComponents{1969, 12, 31, 23, 59, std::nullopt, std::nullopt}));
}

TEST(LocalTime, InstantsWithoutADateGiveNoComponents) {
  for (const auto& localTime : {fixedOffsetLocalTime(0), systemLocalTime()}) {
    // NaN fails every comparison, so the range check must be written to reject whatever is not
    // inside it.
    for (double seconds : {1e300, -1e300, 1e20, std::nan("")})
      EXPECT_EQ(localTime->minuteComponents(Instant(Seconds(seconds))), DateComponents{}) << seconds;
    EXPECT_EQ(localTime->instantOf({2147483647, 1, 1, 0, 0, 0, std::nullopt}), std::nullopt);
    EXPECT_EQ(localTime->instantOf({-5, 1, 1, 0, 0, 0, "UTC"}), std::nullopt);
  }
}

TEST(LocalTime, ResolvesZonesAndRefusesIncompleteDates) {
  // The five-hour offset would show in the results if a named zone did not take precedence over
  // it.
  auto localTime = fixedOffsetLocalTime(5 * 3600);
  struct Case {
    DateComponents components;
    std::optional<Instant> expected;
  } cases[] = {
      {{2024, 5, 1, 10, 0, std::nullopt, "Europe/Berlin"}, kMay1At0800Utc},
      {{2024, 5, 1, 8, 0, 0, "UTC"}, kMay1At0800Utc},
      {{2024, 5, 1, std::nullopt, std::nullopt, std::nullopt, "UTC"}, kMay1At0800Utc - Seconds(8 * 3600)},
      {{2024, 5, 1, 8, 0, 0, "No/Such_Zone"}, std::nullopt},
      {{2024, std::nullopt, 1, 8, 0, std::nullopt, std::nullopt}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(localTime->instantOf(c.components), c.expected);
}

TEST(SystemLocalTime, FollowsTheTzVariable) {
  const char* saved = std::getenv("TZ");
  // Copied before setenv(), which may invalidate the pointer that getenv() returned.
  std::string previous = saved ? saved : "";
  setenv("TZ", "America/New_York", 1);
  // localtime_r() need not look at TZ by itself, so tzset() has to follow each change.
  tzset();
  auto localTime = systemLocalTime();
  DateComponents c = localTime->minuteComponents(kMay1At0800Utc);
  EXPECT_EQ(c, (DateComponents{2024, 5, 1, 4, 0, std::nullopt, std::nullopt}));
  EXPECT_EQ(localTime->instantOf(c), kMay1At0800Utc);
  if (saved) setenv("TZ", previous.c_str(), 1); else unsetenv("TZ");
  tzset();
}

// Wall times that a change of clocks repeats or skips, read as RFC 5545
// reads them: a repeated time is its first occurrence, a skipped one takes
// the offset from before the change. Floating times are read with TZ set
// to the zone.
TEST(SystemLocalTime, WallTimesAtChangesOfClocks) {
  // For 01:30 on 2007-11-04 the offsets -4 h and -5 h give 05:30 and 06:30 UTC; both hold, and the
  // earlier wins. For 02:30 on 2007-03-11 they are -5 h and -4 h, giving 07:30 and 06:30; neither
  // holds, so the offset from before the change decides: 07:30.
  struct Case {
    const char* zone;
    int year, month, day, hour, minute;
    const char* expectedUtc;
  } cases[] = {
      {"America/New_York", 2007, 11, 4, 1, 30, "2007-11-04 05:30"},  // repeated
      {"America/New_York", 2007, 3, 11, 2, 30, "2007-03-11 07:30"},  // skipped
      {"America/New_York", 2007, 3, 11, 3, 30, "2007-03-11 07:30"},  // just after the gap
      {"Europe/Berlin", 2027, 10, 31, 2, 30, "2027-10-31 00:30"},    // repeated
      {"Europe/Berlin", 2027, 10, 31, 4, 0, "2027-10-31 03:00"},     // after the repeat
      {"Europe/Berlin", 2027, 3, 28, 2, 30, "2027-03-28 01:30"},     // skipped
      {"Europe/Berlin", 2027, 3, 28, 1, 59, "2027-03-28 00:59"},     // just before the gap
      {"Australia/Lord_Howe", 2024, 4, 7, 1, 45, "2024-04-06 14:45"},  // a half-hour repeat
      {"Europe/Berlin", 2045, 7, 1, 12, 0, "2045-07-01 10:00"},      // summer, far ahead
  };
  const char* previous = std::getenv("TZ");
  std::string saved = previous ? previous : "";
  for (const Case& c : cases) {
    DateComponents components{c.year, c.month, c.day, c.hour, c.minute, std::nullopt, std::string(c.zone)};
    std::unique_ptr<LocalTime> local = systemLocalTime();
    // Resolved before TZ is set to the case's zone, so this result has to come from the zone name.
    std::optional<Instant> zoned = local->instantOf(components);
    setenv("TZ", c.zone, 1);
    tzset();
    components.timeZone.reset();
    std::optional<Instant> floating = local->instantOf(components);
    for (const auto& [what, instant] : {std::pair{"zoned", zoned}, std::pair{"floating", floating}}) {
      ASSERT_TRUE(instant) << what << " " << c.zone;
      std::time_t seconds = static_cast<std::time_t>(instant->time_since_epoch().count());
      std::tm fields{};
      gmtime_r(&seconds, &fields);
      char text[32];
      std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &fields);
      EXPECT_STREQ(text, c.expectedUtc) << what << " " << c.zone << " " << c.hour << ":" << c.minute;
    }
  }
  if (previous) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace kivo

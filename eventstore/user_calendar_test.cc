/*
 * Checks both calendars against one known instant, converting it to fields and back, and checks
 * that named zones override a calendar's own offset. The system calendar's test changes the TZ
 * variable of the whole process and restores it at the end.
 */
#include "eventstore/user_calendar.h"

#include <cstdlib>
#include <cmath>
#include <ctime>

#include <gtest/gtest.h>

namespace kivo {
namespace {

// 1,714,550,400 seconds after the epoch.
const Instant kMay1At0800Utc = instantFromMilliseconds(1714550400000.0);

TEST(FixedOffsetCalendar, DropsSecondsAndKeepsNoZone) {
  auto calendar = fixedOffsetCalendar(2 * 3600);
  // The added 59.9 seconds are lost in the fields, so converting back gives the start of the
  // minute.
  DateComponents c = calendar->minuteComponents(kMay1At0800Utc + Seconds(59.9));
  EXPECT_EQ(c, (DateComponents{2024, 5, 1, 10, 0, std::nullopt, std::nullopt}));
  EXPECT_EQ(calendar->instantOf(c), kMay1At0800Utc);
}

TEST(FixedOffsetCalendar, InstantBeforeEpochRoundsDown) {
  auto calendar = fixedOffsetCalendar(0);
  DateComponents c = calendar->minuteComponents(instantFromMilliseconds(-500));
  EXPECT_EQ(c, (DateComponents{1969, 12, 31, 23, 59, std::nullopt, std::nullopt}));
}

TEST(UserCalendar, InstantsWithoutADateGiveNoComponents) {
  for (const auto& calendar : {fixedOffsetCalendar(0), systemCalendar()}) {
    for (double seconds : {1e300, -1e300, 1e20, std::nan("")})
      EXPECT_EQ(calendar->minuteComponents(Instant(Seconds(seconds))), DateComponents{}) << seconds;
    EXPECT_EQ(calendar->instantOf({2147483647, 1, 1, 0, 0, 0, std::nullopt}), std::nullopt);
    EXPECT_EQ(calendar->instantOf({-5, 1, 1, 0, 0, 0, "UTC"}), std::nullopt);
  }
}

TEST(UserCalendar, ResolvesZonesAndRefusesIncompleteDates) {
  // An offset unlike any zone in the cases: were "Europe/Berlin" ignored, 10:00 would come out as
  // 05:00 UTC instead of 08:00.
  auto calendar = fixedOffsetCalendar(5 * 3600);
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
  for (const Case& c : cases) EXPECT_EQ(calendar->instantOf(c.components), c.expected);
}

TEST(SystemCalendar, FollowsTheTzVariable) {
  const char* saved = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer that getenv returned.
  std::string previous = saved ? saved : "";
  setenv("TZ", "America/New_York", 1);
  tzset();
  auto calendar = systemCalendar();
  DateComponents c = calendar->minuteComponents(kMay1At0800Utc);
  // New York is on daylight saving time in May, four hours behind UTC.
  EXPECT_EQ(c, (DateComponents{2024, 5, 1, 4, 0, std::nullopt, std::nullopt}));
  EXPECT_EQ(calendar->instantOf(c), kMay1At0800Utc);
  // The checks above do not end the test when they fail, so this still runs. A variable that was
  // unset is removed again, not left empty.
  if (saved) setenv("TZ", previous.c_str(), 1); else unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace kivo

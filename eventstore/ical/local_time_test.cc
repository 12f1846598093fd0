#include "eventstore/ical/local_time.h"

#include <cstdlib>
#include <cmath>
#include <ctime>

#include <gtest/gtest.h>

namespace kivo {
namespace {

const Instant kMay1At0800Utc = instantFromMilliseconds(1714550400000.0);

TEST(FixedOffsetLocalTime, DropsSecondsAndKeepsNoZone) {
  auto localTime = fixedOffsetLocalTime(2 * 3600);
  DateComponents c = localTime->minuteComponents(kMay1At0800Utc + Seconds(59.9));
  EXPECT_EQ(c, (DateComponents{2024, 5, 1, 10, 0, std::nullopt, std::nullopt}));
  EXPECT_EQ(localTime->instantOf(c), kMay1At0800Utc);
}

TEST(FixedOffsetLocalTime, InstantBeforeEpochRoundsDown) {
  auto localTime = fixedOffsetLocalTime(0);
  DateComponents c = localTime->minuteComponents(instantFromMilliseconds(-500));
  EXPECT_EQ(c, (DateComponents{1969, 12, 31, 23, 59, std::nullopt, std::nullopt}));
}

TEST(LocalTime, InstantsWithoutADateGiveNoComponents) {
  for (const auto& localTime : {fixedOffsetLocalTime(0), systemLocalTime()}) {
    for (double seconds : {1e300, -1e300, 1e20, std::nan("")})
      EXPECT_EQ(localTime->minuteComponents(Instant(Seconds(seconds))), DateComponents{}) << seconds;
    EXPECT_EQ(localTime->instantOf({2147483647, 1, 1, 0, 0, 0, std::nullopt}), std::nullopt);
    EXPECT_EQ(localTime->instantOf({-5, 1, 1, 0, 0, 0, "UTC"}), std::nullopt);
  }
}

TEST(LocalTime, ResolvesZonesAndRefusesIncompleteDates) {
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
  std::string previous = saved ? saved : "";
  setenv("TZ", "America/New_York", 1);
  tzset();
  auto localTime = systemLocalTime();
  DateComponents c = localTime->minuteComponents(kMay1At0800Utc);
  EXPECT_EQ(c, (DateComponents{2024, 5, 1, 4, 0, std::nullopt, std::nullopt}));
  EXPECT_EQ(localTime->instantOf(c), kMay1At0800Utc);
  if (saved) setenv("TZ", previous.c_str(), 1); else unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace kivo

/*
 * Converts between calendar fields and grid seconds with integer arithmetic alone. Both directions
 * count days in 400-year eras of 146,097 days that begin on 1 March, so that a leap day ends its
 * year; 719,468 days separate 0000-03-01 from 1970-01-01. Fields are not validated here.
 */
#include "eventstore/recurrence/wall_time.h"

#include <cmath>

namespace kivo {

// Days from 1970-01-01 to the Gregorian date (H. Hinnant's algorithm).
int64_t daysFromCivil(int64_t year, int month, int day) {
  // January and February count towards the year before: 2024-02-29 becomes day 365 of 2023,
  // counted from 0.
  year -= month <= 2;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yearOfEra = year - era * 400;
  const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

int64_t wallSeconds(const icaltimetype& wall) {
  int64_t seconds = daysFromCivil(wall.year, wall.month, wall.day) * kSecondsPerDay;
  if (!wall.is_date) seconds += wall.hour * 3600 + wall.minute * 60 + wall.second;
  return seconds;
}

icaltimetype wallFromSeconds(int64_t seconds, bool isDate) {
  // Rounds down for negative input too: -1 gives day -1 and a rest of 86,399, which is 23:59:59 on
  // 1969-12-31.
  int64_t days = seconds >= 0 ? seconds / kSecondsPerDay : -((-seconds + kSecondsPerDay - 1) / kSecondsPerDay);
  int64_t rest = seconds - days * kSecondsPerDay;
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t dayOfEra = days - era * 146097;
  // Takes out the leap days before dividing, so the era's last day, 146,096, gives year 399 and
  // not 400.
  const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const int64_t monthIndex = (5 * dayOfYear + 2) / 153;
  icaltimetype wall = icaltime_null_time();
  wall.day = static_cast<int>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
  wall.month = static_cast<int>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
  wall.year = static_cast<int>(yearOfEra + era * 400 + (wall.month <= 2));
  wall.is_date = isDate ? 1 : 0;
  if (!isDate) {
    wall.hour = static_cast<int>(rest / 3600);
    wall.minute = static_cast<int>(rest / 60 % 60);
    wall.second = static_cast<int>(rest % 60);
  }
  return wall;
}

int64_t utcWallSeconds(Instant instant) {
  // Far beyond any calendar date either way; keeps the cast defined.
  constexpr double kLimit = 1e14;
  double seconds = std::floor(instant.time_since_epoch().count());
  // Written as a negation so that NaN, which fails the comparison, also returns here instead of
  // reaching the last cast.
  if (!(seconds > -kLimit)) return static_cast<int64_t>(-kLimit);
  if (!(seconds < kLimit)) return static_cast<int64_t>(kLimit);
  return static_cast<int64_t>(seconds);
}

}  // namespace kivo

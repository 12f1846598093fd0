/*
 * Writes due dates and absolute alarm triggers as unfolded iCalendar lines, and reads DATE and
 * DATE-TIME values back into components. The writers report a refusal as an invalid Status, while
 * the parser returns nothing. Due dates and parsed text share isValidDate, whereas a trigger is
 * checked as a count of seconds before it is split into a date and a time. The functions keep no
 * state.
 */
#include "eventstore/ical/ical_dates.h"

#include <chrono>
#include <cmath>
#include <cstdio>

#include "eventstore/ical/year_range.h"

namespace kivo {
namespace {

// The year is tested before std::chrono::year is built, because that type is specified just for
// -32767 to 32767. ok() knows month lengths and leap years, so it refuses 29 February 2023.
bool isValidDate(int year, int month, int day) {
  if (!isIcalYear(year)) return false;
  return std::chrono::year_month_day(std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                     std::chrono::day(static_cast<unsigned>(day)))
             .ok() &&
         month >= 1 && month <= 12 && day >= 1;
}

// Zero padding keeps the fixed width that parseDateText relies on: year 1 becomes "0001".
std::string dateText(int year, int month, int day) {
  char text[48];
  std::snprintf(text, sizeof text, "%04d%02d%02d", year, month, day);
  return text;
}

std::string timeText(int hour, int minute, int second) {
  char text[48];
  std::snprintf(text, sizeof text, "T%02d%02d%02d", hour, minute, second);
  return text;
}

// True for empty text, so callers check the length first.
bool digits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Expects text that digits() accepted; with at most four characters per call the value cannot
// overflow.
int number(std::string_view text) {
  int value = 0;
  for (char c : text) value = value * 10 + (c - '0');
  return value;
}

// A parameter value that holds ':' ';' or ',' must be quoted.
std::string parameterValue(const std::string& value) {
  return value.find_first_of(":;,") == std::string::npos ? value : "\"" + value + "\"";
}

}  // namespace

Result<std::string> dueLine(const DateComponents& due) {
  if (!due.year || !due.month || !due.day) return Status::invalid("a due date needs a year, a month and a day");
  if (!isIcalYear(*due.year)) {
    return Status::invalid("the due date's year " + std::to_string(*due.year) + " is outside the years 1 to 9999");
  }
  if (!isValidDate(*due.year, *due.month, *due.day)) return Status::invalid("the due date is not a valid date");
  std::string date = dateText(*due.year, *due.month, *due.day);
  // One time field is enough to make this a date-time; the missing ones count as 0.
  bool dateOnly = !due.hour && !due.minute && !due.second;
  if (dateOnly) {
    if (due.timeZone) return Status::invalid("a due date without a time cannot have a time zone");
    return "DUE;VALUE=DATE:" + date;
  }
  int hour = due.hour.value_or(0), minute = due.minute.value_or(0), second = due.second.value_or(0);
  // Second 60 is let through for leap seconds, as in parseDateText.
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 60) {
    return Status::invalid("the due date is not a valid date");
  }
  std::string dateTime = date + timeText(hour, minute, second);
  // Without a zone the time is floating, and neither a Z nor a TZID is written.
  if (!due.timeZone) return "DUE:" + dateTime;
  if (*due.timeZone == "UTC") return "DUE:" + dateTime + "Z";
  return "DUE;TZID=" + parameterValue(*due.timeZone) + ":" + dateTime;
}

Result<std::string> absoluteTriggerLine(Instant instant) {
  double seconds = std::floor(instant.time_since_epoch().count());
  // Written as a negation so that NaN, which fails both comparisons, is refused too. It must
  // precede the cast, which is undefined for values that long long cannot hold.
  if (!(seconds >= kFirstSecond && seconds < kEndSecond)) {
    return Status::invalid("the alarm's date is outside the years 1 to 9999");
  }
  auto whole = static_cast<long long>(seconds);
  // Rounds towards minus infinity, where plain division would round towards zero. For -2 this
  // gives (2 + 86399) / 86400 = 1, so day -1, and inDay is 86398, or 23:59:58.
  long long days = whole >= 0 ? whole / 86400 : -((-whole + 86399) / 86400);
  long long inDay = whole - days * 86400;
  std::chrono::year_month_day date{std::chrono::sys_days(std::chrono::days(days))};
  return "TRIGGER;VALUE=DATE-TIME:" +
         dateText(static_cast<int>(date.year()), static_cast<int>(static_cast<unsigned>(date.month())),
                  static_cast<int>(static_cast<unsigned>(date.day()))) +
         timeText(static_cast<int>(inDay / 3600), static_cast<int>(inDay / 60 % 60), static_cast<int>(inDay % 60)) +
         "Z";
}

std::optional<DateText> parseDateText(std::string_view value) {
  DateText result;
  if (value.size() < 8 || !digits(value.substr(0, 8))) return std::nullopt;
  int year = number(value.substr(0, 4)), month = number(value.substr(4, 2)), day = number(value.substr(6, 2));
  if (!isValidDate(year, month, day)) return std::nullopt;
  result.components.year = year;
  result.components.month = month;
  result.components.day = day;
  if (value.size() == 8) {
    result.isDate = true;
    return result;
  }
  // Taking off the Z lets both forms share the 15-character check below. Without it neither flag
  // is set, and the caller has to know the zone.
  if (value.size() == 16 && value[15] == 'Z') {
    result.isUtc = true;
    value.remove_suffix(1);
  }
  if (value.size() != 15 || value[8] != 'T' || !digits(value.substr(9))) return std::nullopt;
  int hour = number(value.substr(9, 2)), minute = number(value.substr(11, 2)), second = number(value.substr(13, 2));
  if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
  result.components.hour = hour;
  result.components.minute = minute;
  result.components.second = second;
  return result;
}

// Missing fields default to 1970-01-01 00:00:00, and timeZone is not read. Nothing is validated
// here, so the components should come from a checked source such as parseDateText. Second 60 lands
// on the first second of the next minute.
Instant instantOfUtc(const DateComponents& c) {
  std::chrono::sys_days day{std::chrono::year(c.year.value_or(1970)) /
                            std::chrono::month(static_cast<unsigned>(c.month.value_or(1))) /
                            std::chrono::day(static_cast<unsigned>(c.day.value_or(1)))};
  double seconds = static_cast<double>(day.time_since_epoch().count()) * 86400.0 + c.hour.value_or(0) * 3600.0 +
                   c.minute.value_or(0) * 60.0 + c.second.value_or(0);
  return Instant(Seconds(seconds));
}

}  // namespace kivo

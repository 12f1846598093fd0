/*
 * Converts between instants and calendar fields, either in the system's time zone or at a fixed
 * offset from UTC. Instants become fields down to the minute, with no second and no zone. In the
 * other direction a zone name in the components takes precedence over the calendar's own zone, and
 * both calendars share that path.
 */
#include "eventstore/user_calendar.h"

#include <cmath>
#include <ctime>

#include <libical/ical.h>

namespace kivo {
namespace {

// Rounds down rather than towards zero, so that half a second before 1970 becomes -1 and falls in
// the last minute of 1969, not the first of 1970.
std::time_t wholeSeconds(Instant instant) {
  return static_cast<std::time_t>(std::floor(instant.time_since_epoch().count()));
}

DateComponents fromTm(const std::tm& fields) {
  DateComponents components;
  components.year = fields.tm_year + 1900;
  components.month = fields.tm_mon + 1;
  components.day = fields.tm_mday;
  components.hour = fields.tm_hour;
  components.minute = fields.tm_min;
  return components;
}

bool hasDate(const DateComponents& c) { return c.year && c.month && c.day; }

// Reads year, month and day unchecked, so callers must test hasDate first. A missing time of day
// counts as midnight.
std::tm toTm(const DateComponents& c) {
  std::tm fields{};
  fields.tm_year = *c.year - 1900;
  fields.tm_mon = *c.month - 1;
  fields.tm_mday = *c.day;
  fields.tm_hour = c.hour.value_or(0);
  fields.tm_min = c.minute.value_or(0);
  fields.tm_sec = c.second.value_or(0);
  // A negative value lets mktime work out whether daylight saving time applies on that date.
  fields.tm_isdst = -1;
  return fields;
}

// Components that carry a zone name, resolved through the system's tzdata.
std::optional<Instant> instantInZone(const DateComponents& c) {
  // These names are handled without a lookup in the zone database.
  if (*c.timeZone == "UTC" || *c.timeZone == "Etc/UTC" || *c.timeZone == "GMT") {
    std::tm fields = toTm(c);
    return Instant(Seconds(static_cast<double>(timegm(&fields))));
  }
  icaltimezone* zone = icaltimezone_get_builtin_timezone(c.timeZone->c_str());
  if (zone == nullptr) return std::nullopt;
  icaltimetype time = icaltime_null_time();
  time.year = *c.year;
  time.month = *c.month;
  time.day = *c.day;
  time.hour = c.hour.value_or(0);
  time.minute = c.minute.value_or(0);
  time.second = c.second.value_or(0);
  time.zone = zone;
  return Instant(Seconds(static_cast<double>(icaltime_as_timet_with_zone(time, zone))));
}

class SystemCalendar : public UserCalendar {
 public:
  DateComponents minuteComponents(Instant instant) const override {
    std::time_t seconds = wholeSeconds(instant);
    std::tm fields{};
    localtime_r(&seconds, &fields);
    return fromTm(fields);
  }

  std::optional<Instant> instantOf(const DateComponents& c) const override {
    if (!hasDate(c)) return std::nullopt;
    if (c.timeZone) return instantInZone(c);
    std::tm fields = toTm(c);
    return Instant(Seconds(static_cast<double>(std::mktime(&fields))));
  }
};

class FixedOffsetCalendar : public UserCalendar {
 public:
  explicit FixedOffsetCalendar(int offsetSeconds) : offset_(offsetSeconds) {}

  DateComponents minuteComponents(Instant instant) const override {
    // Shifts the instant first and then reads it as UTC: with an offset of 7200, 08:00 UTC gives
    // 10:00. instantOf subtracts the same offset to get back.
    std::time_t seconds = wholeSeconds(instant) + offset_;
    std::tm fields{};
    gmtime_r(&seconds, &fields);
    return fromTm(fields);
  }

  std::optional<Instant> instantOf(const DateComponents& c) const override {
    if (!hasDate(c)) return std::nullopt;
    if (c.timeZone) return instantInZone(c);
    std::tm fields = toTm(c);
    return Instant(Seconds(static_cast<double>(timegm(&fields) - offset_)));
  }

 private:
  int offset_;
};

}  // namespace

std::unique_ptr<UserCalendar> systemCalendar() { return std::make_unique<SystemCalendar>(); }

std::unique_ptr<UserCalendar> fixedOffsetCalendar(int offsetSeconds) {
  return std::make_unique<FixedOffsetCalendar>(offsetSeconds);
}

}  // namespace kivo

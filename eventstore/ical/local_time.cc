#include "eventstore/ical/local_time.h"

#include <algorithm>
#include <cmath>
#include <ctime>

#include "eventstore/ical/libical.h"
#include "eventstore/ical/year_range.h"

namespace kivo {
namespace {

// Instants from a day before year 1 to a day after year 9999, the range of
// iCalendar dates; outside it there are no components to give.
constexpr double kEarliestSeconds = kFirstSecond - 86400.0;
constexpr double kLatestSeconds = kEndSecond + 86400.0;

std::optional<std::time_t> wholeSeconds(Instant instant) {
  double seconds = std::floor(instant.time_since_epoch().count());
  if (!(seconds >= kEarliestSeconds && seconds <= kLatestSeconds)) return std::nullopt;
  return static_cast<std::time_t>(seconds);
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

bool hasDate(const DateComponents& c) { return c.year && c.month && c.day && isIcalYear(*c.year); }

// The result of timegm()/mktime(), or nothing when the fields could not be
// converted: both return -1 on failure, which is also a valid instant, so
// success is told by the normalised weekday they fill in.
template <typename Convert>
std::optional<Instant> convertTm(std::tm fields, Convert convert) {
  fields.tm_wday = -1;
  std::time_t seconds = convert(&fields);
  if (fields.tm_wday == -1) return std::nullopt;
  return Instant(Seconds(static_cast<double>(seconds)));
}

std::tm toTm(const DateComponents& c) {
  std::tm fields{};
  fields.tm_year = *c.year - 1900;
  fields.tm_mon = *c.month - 1;
  fields.tm_mday = *c.day;
  fields.tm_hour = c.hour.value_or(0);
  fields.tm_min = c.minute.value_or(0);
  fields.tm_sec = c.second.value_or(0);
  fields.tm_isdst = -1;
  return fields;
}

// Components that carry a zone name, resolved through the system's tzdata.
std::optional<Instant> instantInZone(const DateComponents& c) {
  std::optional<Instant> wall = convertTm(toTm(c), timegm);
  if (!wall) return std::nullopt;
  if (*c.timeZone == "UTC" || *c.timeZone == "Etc/UTC" || *c.timeZone == "GMT") return wall;
  icaltimezone* zone = systemZone(*c.timeZone);
  if (zone == nullptr) return std::nullopt;
  auto seconds = static_cast<std::int64_t>(wall->time_since_epoch().count());
  std::int64_t utc = instantOfWallClock(seconds, [zone](std::int64_t at) { return utcOffsetOf(zone, at); });
  return Instant(Seconds(static_cast<double>(utc)));
}

std::int64_t localUtcOffset(std::int64_t utcSeconds) {
  auto seconds = static_cast<std::time_t>(utcSeconds);
  std::tm fields{};
  if (localtime_r(&seconds, &fields) == nullptr) return 0;
  return fields.tm_gmtoff;
}

class SystemLocalTime : public LocalTime {
 public:
  DateComponents minuteComponents(Instant instant) const override {
    std::optional<std::time_t> seconds = wholeSeconds(instant);
    std::tm fields{};
    if (!seconds || localtime_r(&*seconds, &fields) == nullptr) return {};
    return fromTm(fields);
  }

  std::optional<Instant> instantOf(const DateComponents& c) const override {
    if (!hasDate(c)) return std::nullopt;
    if (c.timeZone) return instantInZone(c);
    std::optional<Instant> wall = convertTm(toTm(c), timegm);
    if (!wall) return std::nullopt;
    auto seconds = static_cast<std::int64_t>(wall->time_since_epoch().count());
    return Instant(Seconds(static_cast<double>(instantOfWallClock(seconds, localUtcOffset))));
  }
};

class FixedOffsetLocalTime : public LocalTime {
 public:
  explicit FixedOffsetLocalTime(int offsetSeconds) : offset_(offsetSeconds) {}

  DateComponents minuteComponents(Instant instant) const override {
    std::optional<std::time_t> seconds = wholeSeconds(instant);
    if (!seconds) return {};
    std::time_t local = *seconds + offset_;
    std::tm fields{};
    if (gmtime_r(&local, &fields) == nullptr) return {};
    return fromTm(fields);
  }

  std::optional<Instant> instantOf(const DateComponents& c) const override {
    if (!hasDate(c)) return std::nullopt;
    if (c.timeZone) return instantInZone(c);
    std::optional<Instant> utc = convertTm(toTm(c), timegm);
    if (!utc) return std::nullopt;
    return *utc - Seconds(offset_);
  }

 private:
  int offset_;
};

}  // namespace

std::int64_t instantOfWallClock(std::int64_t wallSeconds, const UtcOffsetAt& offsetAt) {
  // Every offset lies within 14 hours of UTC, so the instant lies within 14
  // hours of the wall-clock time read as UTC: the offsets at the two ends of
  // that stretch are the ones before and after a change of clocks in it.
  constexpr std::int64_t kWidestOffset = 14 * 3600;
  std::int64_t before = offsetAt(wallSeconds - kWidestOffset);
  std::int64_t after = offsetAt(wallSeconds + kWidestOffset);
  std::int64_t withBefore = wallSeconds - before;
  if (before == after) return withBefore;
  std::int64_t withAfter = wallSeconds - after;
  bool beforeHolds = offsetAt(withBefore) == before;
  bool afterHolds = offsetAt(withAfter) == after;
  if (beforeHolds && afterHolds) return std::min(withBefore, withAfter);  // repeated: the first
  if (afterHolds) return withAfter;
  return withBefore;  // the offset before holds, or the time was skipped
}

std::int64_t utcOffsetOf(icaltimezone* zone, std::int64_t utcSeconds) {
  icaltimetype utc = icaltime_from_timet_with_zone(static_cast<time_t>(utcSeconds), 0,
                                                   icaltimezone_get_utc_timezone());
  int isDaylight = 0;
  return icaltimezone_get_utc_offset_of_utc_time(zone, &utc, &isDaylight);
}

std::unique_ptr<LocalTime> systemLocalTime() { return std::make_unique<SystemLocalTime>(); }

std::unique_ptr<LocalTime> fixedOffsetLocalTime(int offsetSeconds) {
  return std::make_unique<FixedOffsetLocalTime>(offsetSeconds);
}

}  // namespace kivo

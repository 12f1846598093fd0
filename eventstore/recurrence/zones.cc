#include "eventstore/recurrence/zones.h"

#include <mutex>
#include <string>
#include <unordered_map>

#include <unicode/ucal.h>
#include <unicode/ustring.h>

#include "eventstore/date_components.h"
#include "eventstore/ical/libical.h"
#include "eventstore/ical/local_time.h"
#include "eventstore/recurrence/wall_time.h"

namespace kivo {
namespace {

icaltimezone* builtinZone(std::string_view name) { return systemZone(std::string(name)); }

icaltimezone* lookUp(std::string_view tzid) {
  if (icaltimezone* zone = builtinZone(tzid)) return zone;
  if (tzid.empty() || tzid.front() != '/' || zoneNameLeadsAnywhere(tzid)) return nullptr;
  // "/vendor/version/Area/Location": drop leading segments until the rest
  // is a zone the system knows.
  for (size_t slash = tzid.find('/', 1); slash != std::string_view::npos; slash = tzid.find('/', slash + 1)) {
    if (icaltimezone* zone = builtinZone(tzid.substr(slash + 1))) return zone;
  }
  return nullptr;
}

// A Windows zone name without the spaces and quotes that some writers put
// around it.
std::string_view trimmedWindowsName(std::string_view name) {
  auto stray = [](char c) { return c == ' ' || c == '\t' || c == '"' || c == '\''; };
  while (!name.empty() && stray(name.front())) name.remove_prefix(1);
  while (!name.empty() && stray(name.back())) name.remove_suffix(1);
  return name;
}

// The IANA name ICU gives for a Windows zone name; empty when it has none.
std::string ianaNameOfWindowsName(std::string_view name) {
  constexpr int32_t kMostUnits = 128;
  if (name.empty() || name.size() >= kMostUnits) return {};
  UChar windowsName[kMostUnits];
  int32_t length = 0;
  UErrorCode error = U_ZERO_ERROR;
  u_strFromUTF8(windowsName, kMostUnits, &length, name.data(), static_cast<int32_t>(name.size()), &error);
  if (U_FAILURE(error)) return {};
  UChar iana[kMostUnits];
  int32_t ianaLength = ucal_getTimeZoneIDForWindowsID(windowsName, length, nullptr, iana, kMostUnits, &error);
  if (U_FAILURE(error) || ianaLength <= 0) return {};
  char text[4 * kMostUnits];
  int32_t textLength = 0;
  u_strToUTF8(text, sizeof text, &textLength, iana, ianaLength, &error);
  if (U_FAILURE(error)) return {};
  return std::string(text, static_cast<size_t>(textLength));
}

bool validTime(const icaltimetype& wall) {
  if (wall.is_date) return true;
  return wall.hour >= 0 && wall.hour <= 23 && wall.minute >= 0 && wall.minute <= 59 && wall.second >= 0 &&
         wall.second <= 60;
}

// A VTIMEZONE that libical can convert with: at least one STANDARD or
// DAYLIGHT part with its start and offset, nothing it could not parse, and
// a bounded expansion.
bool soundTimezone(icalcomponent* timezone) {
  if (!timezone || icalcomponent_get_first_property(timezone, ICAL_XLICERROR_PROPERTY)) return false;
  bool anyPart = false;
  for (icalcomponent* part = icalcomponent_get_first_component(timezone, ICAL_ANY_COMPONENT); part;
       part = icalcomponent_get_next_component(timezone, ICAL_ANY_COMPONENT)) {
    icalcomponent_kind kind = icalcomponent_isa(part);
    if (kind != ICAL_XSTANDARD_COMPONENT && kind != ICAL_XDAYLIGHT_COMPONENT) continue;
    if (icalcomponent_get_first_property(part, ICAL_XLICERROR_PROPERTY)) return false;
    if (!icalcomponent_get_first_property(part, ICAL_DTSTART_PROPERTY) ||
        !icalcomponent_get_first_property(part, ICAL_TZOFFSETTO_PROPERTY)) {
      return false;
    }
    anyPart = true;
  }
  return anyPart && zoneDefinitionIsBounded(timezone);
}

// A time that a change of clocks repeats is its first occurrence, one that
// it skips takes the offset from before (libical would take the later one).
std::optional<Instant> zoneInstant(const icaltimetype& wall, icaltimezone* zone) {
  icaltimetype time = wall;
  time.is_date = 0;
  time.zone = nullptr;
  std::int64_t utc =
      instantOfWallClock(wallSeconds(time), [zone](std::int64_t at) { return utcOffsetOf(zone, at); });
  return Instant(Seconds(static_cast<double>(utc)));
}

}  // namespace

namespace {

// Zones found by name, each name looked up once. Bounded: a file can name
// any number of zones that do not exist. Never destroyed, so that a thread
// still running while the process exits finds it intact.
class ZoneNameCache {
 public:
  template <typename LookUp>
  icaltimezone* find(std::string_view name, const LookUp& lookUp) {
    std::lock_guard lock(mutex_);
    std::string key(name);
    if (auto found = zones_.find(key); found != zones_.end()) return found->second;
    icaltimezone* zone = lookUp(name);
    if (zones_.size() < kMaxCached) zones_.emplace(std::move(key), zone);
    return zone;
  }

 private:
  static constexpr size_t kMaxCached = 4096;
  std::mutex mutex_;
  std::unordered_map<std::string, icaltimezone*> zones_;
};

}  // namespace

icaltimezone* systemZoneForTzid(std::string_view tzid) {
  // libical's own table is not safe to search or grow from several threads,
  // so every lookup goes through the cache's lock.
  static auto* cache = new ZoneNameCache;
  return cache->find(tzid, [](std::string_view name) {
    icaltimezone* zone = lookUp(name);
    // libical loads a zone's definition on first use and then rewrites the
    // name that lookups compare without a lock; loading it here, under the
    // lock, keeps conversions on other threads from doing so.
    if (zone) icaltimezone_get_tzid(zone);
    return zone;
  });
}

icaltimezone* systemZoneForWindowsName(std::string_view tzid) {
  static auto* cache = new ZoneNameCache;
  return cache->find(tzid, [](std::string_view name) -> icaltimezone* {
    std::string iana = ianaNameOfWindowsName(trimmedWindowsName(name));
    return iana.empty() ? nullptr : systemZoneForTzid(iana);
  });
}

bool validWall(const icaltimetype& wall) {
  return wall.year >= 1 && wall.year <= 9999 && wall.month >= 1 && wall.month <= 12 && wall.day >= 1 &&
         wall.day <= icaltime_days_in_month(wall.month, wall.year) && validTime(wall);
}

std::optional<TimeBase> TimeReader::zoneNamed(icalcomponent* event, const std::string& tzid) {
  auto baseOf = [](icaltimezone* zone) {
    if (zone == icaltimezone_get_utc_timezone()) return TimeBase{TimeBase::Kind::Utc, nullptr};
    return TimeBase{TimeBase::Kind::Zone, zone};
  };
  if (icaltimezone* zone = systemZoneForTzid(tzid)) return baseOf(zone);
  icalcomponent* calendar = calendar_;
  if (!calendar) calendar = icalcomponent_get_parent(event);
  auto key = std::make_pair(calendar, tzid);
  if (auto found = fileZones_.find(key); found != fileZones_.end()) return found->second;
  std::optional<TimeBase> base;
  // The file's own definition wins over what the name may mean elsewhere.
  if (calendar && icalcomponent_isa(calendar) == ICAL_VCALENDAR_COMPONENT) {
    icaltimezone* zone = icalcomponent_get_timezone(calendar, tzid.c_str());
    if (zone && soundTimezone(icaltimezone_get_component(zone))) base = TimeBase{TimeBase::Kind::Zone, zone};
  }
  if (!base) {
    if (icaltimezone* zone = systemZoneForWindowsName(tzid)) base = baseOf(zone);
  }
  fileZones_.emplace(std::move(key), base);
  return base;
}

icaltimezone* TimeReader::calendarWideZone(icalcomponent* event) {
  icalcomponent* calendar = calendar_ ? calendar_ : icalcomponent_get_parent(event);
  if (!calendar) return nullptr;
  auto [found, added] = calendarWideZones_.try_emplace(calendar, nullptr);
  if (!added) return found->second;
  if (icalcomponent_isa(calendar) != ICAL_VCALENDAR_COMPONENT) return nullptr;
  icalproperty* property = icalcomponent_get_first_property(calendar, ICAL_X_PROPERTY);
  for (; property; property = icalcomponent_get_next_property(calendar, ICAL_X_PROPERTY)) {
    const char* name = icalproperty_get_x_name(property);
    if (!name || std::string_view(name) != "X-WR-TIMEZONE") continue;
    const char* value = icalproperty_get_x(property);
    if (!value) break;
    icaltimezone* zone = systemZoneForTzid(value);
    if (!zone) zone = systemZoneForWindowsName(value);
    if (zone != icaltimezone_get_utc_timezone()) found->second = zone;
    break;
  }
  return found->second;
}

Result<TimeValue> TimeReader::read(icalcomponent* event, icalproperty* property, icaltimetype time,
                                   std::string& unknownZone) {
  TimeValue value;
  value.wall = time;
  value.wall.zone = nullptr;
  value.wall.is_daylight = 0;
  if (!validWall(value.wall)) return Status::corrupt("a time that does not exist");
  if (value.wall.second == 60) value.wall.second = 59;
  if (time.is_date) return value;
  if (icaltime_is_utc(time)) {
    value.base.kind = TimeBase::Kind::Utc;
    if (icaltimezone* zone = calendarWideZone(event)) {
      TimeBase base{TimeBase::Kind::Zone, zone};
      Instant utc(Seconds(static_cast<double>(wallSeconds(value.wall))));
      if (std::optional<int64_t> wall = wallSecondsAt(utc, base)) {
        icaltimetype fields = wallFromSeconds(*wall, false);
        if (validWall(fields)) value = TimeValue{fields, base};
      }
    }
    return value;
  }
  icalparameter* parameter = icalproperty_get_first_parameter(property, ICAL_TZID_PARAMETER);
  const char* tzid = parameter ? icalparameter_get_tzid(parameter) : nullptr;
  if (!tzid) return value;
  std::optional<TimeBase> base = zoneNamed(event, tzid);
  if (!base) {
    unknownZone = tzid;
    return value;
  }
  value.base = *base;
  return value;
}

std::optional<Instant> TimeReader::instantOf(const TimeValue& value) const { return instantOf(value.wall, value.base); }

std::optional<Instant> TimeReader::instantOf(const icaltimetype& wall, const TimeBase& base) const {
  switch (base.kind) {
    case TimeBase::Kind::Utc:
      return Instant(Seconds(static_cast<double>(wallSeconds(wall))));
    case TimeBase::Kind::Zone:
      return zoneInstant(wall, base.zone);
    case TimeBase::Kind::Local: {
      DateComponents components;
      components.year = wall.year;
      components.month = wall.month;
      components.day = wall.day;
      components.hour = wall.is_date ? 0 : wall.hour;
      components.minute = wall.is_date ? 0 : wall.minute;
      components.second = wall.is_date ? 0 : wall.second;
      return local_.instantOf(components);
    }
  }
  return std::nullopt;
}

std::optional<int64_t> TimeReader::wallSecondsAt(Instant instant, const TimeBase& base) const {
  int64_t utc = utcWallSeconds(instant);
  // Outside the years 1..9999 a zone's offset does not matter here.
  if (utc < -62135596800 || utc > 253402300799) return utc;
  switch (base.kind) {
    case TimeBase::Kind::Utc:
      return utc;
    case TimeBase::Kind::Zone:
      return wallSeconds(icaltime_from_timet_with_zone(static_cast<time_t>(utc), 0, base.zone));
    case TimeBase::Kind::Local: {
      DateComponents fields = local_.minuteComponents(instant);
      if (!fields.year || !fields.month || !fields.day || !fields.hour || !fields.minute) return std::nullopt;
      icaltimetype wall = icaltime_null_time();
      wall.year = *fields.year;
      wall.month = *fields.month;
      wall.day = *fields.day;
      wall.hour = *fields.hour;
      wall.minute = *fields.minute;
      return wallSeconds(wall);
    }
  }
  return std::nullopt;
}

}  // namespace kivo

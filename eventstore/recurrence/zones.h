// Time zones for TZIDs: the system's tzdata first, the file's VTIMEZONE for unknown names.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <libical/ical.h>

#include "eventstore/instant.h"
#include "common/status.h"
#include "eventstore/ical/local_time.h"

namespace kivo {

// The system's zone for a TZID, or null: the name as written, or after
// the vendor prefixes that calendar programs put before the zone name
// ("/mozilla.org/20050126_1/Europe/Berlin", "/freeassociation.sourceforge.net/
// Europe/Berlin", "/citadel.org/20190914_1/Europe/Berlin"). Cached per
// name; safe on any thread. (The vdir reader has a cache of its own for
// plain names; both are to become one.)
icaltimezone* systemZoneForTzid(std::string_view tzid);

// The system's zone for a Windows zone name as Outlook and Exchange write
// it ("W. Europe Standard Time", also with spaces or quotes around it),
// through ICU's table of Windows names; null for any other name.
icaltimezone* systemZoneForWindowsName(std::string_view tzid);

// Where the wall-clock fields of a value are read.
struct TimeBase {
  enum class Kind { Local, Utc, Zone };
  Kind kind = Kind::Local;
  icaltimezone* zone = nullptr;  // for Kind::Zone

  bool operator==(const TimeBase&) const = default;
};

// A DATE or DATE-TIME value: its fields as written (zone pointer null) and
// where they are read. Dates are always read in the user's time zone.
struct TimeValue {
  icaltimetype wall = icaltime_null_time();
  TimeBase base;
};

// Resolves the times of one calendar's events. Holds the zones the
// calendar defines for names the system does not know; not shared between
// threads.
class TimeReader {
 public:
  TimeReader(icalcomponent* calendar, const LocalTime& local) : calendar_(calendar), local_(local) {}

  // The value `time` of `property` (a DTSTART, DTEND, RDATE, ...), its TZID
  // resolved against the system's zones, then the calendar of `event`, then
  // as a Windows zone name. A TZID that none of them knows is read as local
  // time, and its name is put in `unknownZone`. In a calendar whose
  // X-WR-TIMEZONE names a known zone, a UTC date-time is read as the same
  // instant on that zone's wall clock, so that a rule repeats it at the same
  // local time across changes of clocks. Fails for fields that name no time
  // (month 13, February 30, hour 24, a year outside 1..9999).
  Result<TimeValue> read(icalcomponent* event, icalproperty* property, icaltimetype time, std::string& unknownZone);

  // The instant of a value; nothing when it cannot be converted.
  std::optional<Instant> instantOf(const TimeValue& value) const;
  // The instant of other wall-clock fields read in the same place.
  std::optional<Instant> instantOf(const icaltimetype& wall, const TimeBase& base) const;

  // The wall-clock time (seconds of wall_time.h) at `instant` where `base`
  // reads times; for a local time to the minute. Nothing when it cannot be
  // told.
  std::optional<int64_t> wallSecondsAt(Instant instant, const TimeBase& base) const;

  const LocalTime& local() const { return local_; }

 private:
  std::optional<TimeBase> zoneNamed(icalcomponent* event, const std::string& tzid);
  // The zone of the calendar's X-WR-TIMEZONE; null without one.
  icaltimezone* calendarWideZone(icalcomponent* event);

  icalcomponent* calendar_;
  const LocalTime& local_;
  // Per calendar (a text may hold several) and TZID.
  std::map<std::pair<icalcomponent*, std::string>, std::optional<TimeBase>> fileZones_;
  std::map<icalcomponent*, icaltimezone*> calendarWideZones_;
};

// Whether the fields name a real date (and time): year 1..9999.
bool validWall(const icaltimetype& wall);

}  // namespace kivo

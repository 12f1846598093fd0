// The user's local time as the store and the tools see it: an interface, implemented over libical in ical/.
#pragma once

#include <optional>

#include "eventstore/date_components.h"
#include "eventstore/instant.h"

namespace kivo {

// Local time: turns instants into date components and back, in the user's
// time zone (Gregorian calendar).
class LocalTime {
 public:
  virtual ~LocalTime() = default;

  // The year, month, day, hour and minute of `instant` in the user's time
  // zone; no second, no zone. No fields at all for an instant outside the
  // years 1 to 9999 (or not finite).
  virtual DateComponents minuteComponents(Instant instant) const = 0;

  // The instant that the components name: floating components in the
  // user's time zone, components with a zone in that zone. Missing hour,
  // minute or second count as 0. Nothing when year, month or day is
  // missing, the year lies outside 1 to 9999, or the zone is unknown.
  virtual std::optional<Instant> instantOf(const DateComponents& components) const = 0;
};

}  // namespace kivo

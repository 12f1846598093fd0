// Local time over libical and the system's zones: the machine's, a fixed offset, wall-clock arithmetic.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <libical/ical.h>

#include "eventstore/date_components.h"
#include "eventstore/instant.h"
#include "eventstore/local_time.h"

namespace kivo {

// The UTC offset, in seconds, of some time zone at an instant (seconds
// since 1970).
using UtcOffsetAt = std::function<std::int64_t(std::int64_t utcSeconds)>;

// The instant (seconds since 1970) of a wall-clock time in a zone, the
// wall-clock fields given as seconds on a plain grid as if they were UTC.
// Read as RFC 5545 reads local times: a time that a change of clocks
// repeats is its first occurrence, and a time that it skips takes the
// offset from before the change (02:30 on a spring-forward day in New York
// is 07:30 UTC).
std::int64_t instantOfWallClock(std::int64_t wallSeconds, const UtcOffsetAt& offsetAt);

// The UTC offset of a libical zone at an instant.
std::int64_t utcOffsetOf(icaltimezone* zone, std::int64_t utcSeconds);

// The local time of this machine: the time zone that TZ or /etc/localtime sets.
std::unique_ptr<LocalTime> systemLocalTime();

// Local time at a fixed offset from UTC, for tests.
std::unique_ptr<LocalTime> fixedOffsetLocalTime(int offsetSeconds);

}  // namespace kivo

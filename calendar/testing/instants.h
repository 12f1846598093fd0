#pragma once

// Instants the calendar tests share, as seconds since 1970 (UTC).

#include "eventstore/instant.h"

namespace kivo::calendartest {

inline constexpr double kMay1At0800Z = 1714550400.0;  // 2024-05-01T08:00:00Z

inline Instant at(double seconds) { return Instant(Seconds(seconds)); }

}  // namespace kivo::calendartest

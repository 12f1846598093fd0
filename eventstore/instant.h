// An absolute point in time with sub-second precision.
#pragma once

#include <chrono>

namespace kivo {

// An absolute point in time with sub-second precision: seconds since
// 1970-01-01T00:00:00Z as a double, which keeps milliseconds exact for
// any date a person schedules.
using Seconds = std::chrono::duration<double>;
using Instant = std::chrono::time_point<std::chrono::system_clock, Seconds>;

inline Instant instantFromMilliseconds(double milliseconds) { return Instant(Seconds(milliseconds / 1000.0)); }
inline double millisecondsSinceEpoch(Instant instant) { return instant.time_since_epoch().count() * 1000.0; }

}  // namespace kivo

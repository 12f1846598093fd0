// The window an event query covers: at most four years.
#pragma once

#include <chrono>
#include <string>

#include "eventstore/instant.h"

namespace kivo {

// The longest window an event query covers: four years (of 365.25 days). A
// longer one is shortened to its first four years, as the platform the host
// was first written for does; it also bounds what one query can cost.
inline constexpr Seconds kLongestEventWindow = std::chrono::days(1461);

struct EventWindow {
  Instant start;
  Instant end;
  bool shortened = false;
};

// The window a query for start..end covers. An end before the start is kept
// as it is: such a window holds no occurrence.
EventWindow eventWindow(Instant start, Instant end);

// What a query reports when it shortened the window from start to end.
std::string shortenedWindowMessage(Instant start, Instant end);

}  // namespace kivo

/*
 * Caps a query's window at kLongestEventWindow and words the report of a cap.
 */
#include "eventstore/event_window.h"

namespace kivo {

EventWindow eventWindow(Instant start, Instant end) {
  // Exactly four years passes unchanged; a negative length does too.
  if (end - start > kLongestEventWindow) return {start, start + kLongestEventWindow, true};
  return {start, end, false};
}

std::string shortenedWindowMessage(Instant start, Instant end) {
  auto show = [](Instant instant) {
    // The cast drops any fraction of a second.
    return std::to_string(static_cast<long long>(instant.time_since_epoch().count())) + " s since 1970";
  };
  return "the window from " + show(start) + " to " + show(end) +
         " is longer than four years; only its first four years are read";
}

}  // namespace kivo

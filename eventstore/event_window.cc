#include "eventstore/event_window.h"

namespace kivo {

EventWindow eventWindow(Instant start, Instant end) {
  if (end - start > kLongestEventWindow) return {start, start + kLongestEventWindow, true};
  return {start, end, false};
}

}  // namespace kivo

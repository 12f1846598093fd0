// The read-only query of calendar events: EventQuery and what it returns.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "eventstore/instant.h"
#include "common/status.h"

namespace kivo {

// A calendar as an event names it.
struct EventCalendar {
  std::optional<std::string> title;
  // The colour's components in its own colour space, alpha last
  // (red, green, blue, alpha for the usual RGB colours); absent without one.
  std::optional<std::vector<double>> colorComponents;
};

// One occurrence of a calendar event.
struct Event {
  std::optional<std::string> title;
  std::optional<Instant> start;
  std::optional<Instant> end;
  bool allDay = false;
  // Shared by every occurrence of the calendar's events; null without one.
  std::shared_ptr<const EventCalendar> calendar;
};

// Read-only access to the calendar events of every calendar.
class EventQuery {
 public:
  virtual ~EventQuery() = default;

  // Every occurrence of every event in every calendar that serves events
  // and overlaps the window: it starts before the window's end and ends
  // after its start (an occurrence without duration: starts within the
  // window, the start included). A window longer than four years is
  // shortened to its first four years (eventWindow() in event_window.h); a
  // window whose end is not after its start holds nothing.
  //
  // Occurrences of recurring events are expanded, overrides applied.
  // Floating times are read in the user's local time. An all-day occurrence
  // starts at local midnight of its first day and ends at the last second
  // of its last day (23:59:59 local time), and has allDay set.
  //
  // Ordered by start, then end, then title, then calendar title (a missing
  // title sorts as an empty one); occurrences equal in all four keep the
  // store's order.
  //
  // Synchronous, on the caller's thread (the store may read on helper
  // threads it joins before returning). It waits for no other program: it
  // takes no lock, recovers nothing and writes nothing, so it ends when
  // every calendar has been read, in a time bounded by the size of the
  // store. A backend that must wait for a service bounds each wait with a
  // time limit of its own. A calendar or item that cannot be read is named
  // on standard error and left out; the query fails only when the store as
  // a whole cannot be read.
  virtual Result<std::vector<Event>> events(Instant start, Instant end) = 0;
};

}  // namespace kivo

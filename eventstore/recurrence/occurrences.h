#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <libical/ical.h>

#include "eventstore/instant.h"
#include "eventstore/ical/local_time.h"

namespace kivo {

// One occurrence of a calendar event.
struct Occurrence {
  // SUMMARY unfolded and unescaped, as valid UTF-8 (invalid bytes become
  // U+FFFD); nothing when the event has no SUMMARY.
  std::optional<std::string> title;
  Instant start;
  // For an all-day occurrence, the last second of its last day.
  Instant end;
  bool allDay = false;

  bool operator==(const Occurrence&) const = default;
};

// How much work one event (a series: its master and its overrides) may
// cost. When a bound stops an event, the occurrences found so far are kept
// and the event is named once.
struct ExpansionLimits {
  // 10,000: every daily occurrence of 27 years, every hourly one of a year;
  // far more than a calendar view of a four-year window can show, and it
  // keeps one hostile rule from making a reply of hundreds of megabytes.
  size_t maxOccurrencesPerEvent = 10'000;
  // Rule steps, matching or not: one per time libical's iterator hands back
  // or examines inside a day-long (or shorter) stretch it is asked about.
  // 1,000,000 lets an hourly rule with COUNT run a century from its start
  // and stays under about a tenth of a second of libical's work; an
  // ordinary event needs a few dozen.
  size_t maxStepsPerEvent = 1'000'000;
};

// Told about each event that is skipped, cut short or read only in part,
// once per event and cause. The caller prefixes the file name.
using ProblemSink = std::function<void(const std::string& problem)>;

// Every occurrence of every VEVENT in one iCalendar file's text that
// overlaps [windowStart, windowEnd): start < windowEnd and end > windowStart,
// or, for a zero-length occurrence, windowStart <= start < windowEnd.
// Floating and all-day times are read in `local`'s time zone. The order is
// by start, then end, then title.
std::vector<Occurrence> occurrencesInText(std::string_view text, Instant windowStart, Instant windowEnd,
                                          const LocalTime& local, const ExpansionLimits& limits,
                                          const ProblemSink& problem);

// The same for components already parsed: `calendar` is the VCALENDAR that
// holds the VTIMEZONEs (may be null: then each event's parent is asked),
// `events` the VEVENTs to expand. Components with the same UID form one
// series. The components are only read.
std::vector<Occurrence> occurrencesOf(icalcomponent* calendar, const std::vector<icalcomponent*>& events,
                                      Instant windowStart, Instant windowEnd, const LocalTime& local,
                                      const ExpansionLimits& limits, const ProblemSink& problem);

}  // namespace kivo

// The occurrences of the events of calendar files in a window.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <libical/ical.h>

#include "common/problem_sink.h"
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

// How much one query may give and spend across all its events, shared by
// the threads that read them. A real store stays far inside it (a year of
// a 50,000-event store gives some 140,000 occurrences and a reply of some
// 20 MB); a store of hostile files (thousands of rules repeating every
// second, or walking a billion steps) meets it instead of making a reply of
// gigabytes or a run of minutes.
class QueryBudget {
 public:
  static constexpr size_t kMostOccurrences = 1'000'000;
  // About half a minute of libical's work at 7 microseconds a step.
  static constexpr size_t kMostSteps = 5'000'000;
  // Title bytes across all occurrences (a reply holds each title once per
  // occurrence).
  static constexpr size_t kMostTitleBytes = 256u << 20;

  QueryBudget() = default;
  // Other bounds, for tests.
  QueryBudget(size_t mostOccurrences, size_t mostSteps, size_t mostTitleBytes)
      : mostOccurrences_(mostOccurrences), mostSteps_(mostSteps), mostTitleBytes_(mostTitleBytes) {}

  // Takes one occurrence with a title of `titleBytes`; false once the
  // budget is spent (then nothing more is taken).
  bool takeOccurrence(size_t titleBytes);
  size_t stepsLeft() const;
  void spendSteps(size_t steps);
  bool spent() const { return spent_.load(std::memory_order_relaxed); }
  // True for exactly one caller once the budget is spent, who names it.
  bool firstToName() { return spent() && !named_.exchange(true); }
  // What the budget is, for the message that names it.
  std::string describe() const;

 private:
  size_t mostOccurrences_ = kMostOccurrences;
  size_t mostSteps_ = kMostSteps;
  size_t mostTitleBytes_ = kMostTitleBytes;
  std::atomic<size_t> occurrences_{0};
  std::atomic<size_t> steps_{0};
  std::atomic<size_t> titleBytes_{0};
  std::atomic<bool> spent_{false};
  std::atomic<bool> named_{false};
};

// How much work one event (a series: its master and its overrides) may
// cost. When a bound stops an event, the occurrences found so far are kept
// and the event is named once.
struct ExpansionLimits {
  // 10,000: every daily occurrence of 27 years, every hourly one of a year;
  // far more than a calendar view of a four-year window can show, and it
  // keeps one hostile rule from making a reply of hundreds of megabytes.
  size_t maxOccurrencesPerEvent = 10'000;
  // Rule steps, matching or not: one per time a rule's iterator may examine
  // (for daily and coarser rules that libical expands, one per day of the
  // range it walks). libical's iterator costs about 7 microseconds a step,
  // so 50,000 keep a hostile rule under half a second; an ordinary event
  // needs a few dozen, a daily rule with COUNT can walk over a century from
  // its start, an hourly one five years.
  size_t maxStepsPerEvent = 50'000;
  // The query's budget across all events; none when null.
  QueryBudget* budget = nullptr;
};

// Problems (a ProblemSink) name each event that is skipped, cut short or
// read only in part, once per event and cause. The caller prefixes the
// file name.

struct ItemSpan;

// Whether an occurrence from `start` to `end` overlaps [windowStart,
// windowEnd): start < windowEnd and end > windowStart, or, for a
// zero-length one, windowStart <= start < windowEnd.
inline bool overlapsWindow(Instant start, Instant end, Instant windowStart, Instant windowEnd) {
  if (end > start) return start < windowEnd && end > windowStart;
  return windowStart <= start && start < windowEnd;
}

// A second, wider window expanded on the same parse, for a cache that
// answers later windows inside it without reading the text again.
struct Coverage {
  // Given the text's span, the window to cover, or nothing for none.
  std::function<std::optional<std::pair<Instant, Instant>>(const ItemSpan&)> choose;
  // Each event's occurrences in it are bounded by this (and by the
  // limits' own bound); an event that meets it leaves the cover incomplete.
  size_t maxOccurrencesPerEvent = 1000;
  // Out: the window chosen, every occurrence overlapping it, and whether
  // that is all of them (no problem named, no bound met).
  Instant start, end;
  std::vector<Occurrence> occurrences;
  bool complete = false;
};

// Every occurrence of every VEVENT in one iCalendar file's text that
// overlaps [windowStart, windowEnd): start < windowEnd and end > windowStart,
// or, for a zero-length occurrence, windowStart <= start < windowEnd.
// Floating and all-day times are read in `local`'s time zone. The order is
// by start, then end, then title.
//
// Components with one UID are one series: the master (no RECURRENCE-ID)
// expanded by RRULE, RDATE and EXDATE, its occurrences replaced by the
// overrides whose RECURRENCE-ID names them (an override stands on its own
// times wherever it moved, and without a master too), later ones moved by
// a RANGE=THISANDFUTURE override. DTSTART is always the first occurrence.
// An EXDATE date-time removes the occurrence at that instant; an EXDATE
// date removes the occurrence that starts on that date on the event's own
// wall clock (the date of DTSTART's zone, local for floating events).
//
// When `span` is given, it receives the span of every event of the text,
// whatever the window (item_span.h): nothing outside it can ever be an
// occurrence, in any window.
std::vector<Occurrence> occurrencesInText(std::string_view text, Instant windowStart, Instant windowEnd,
                                          const LocalTime& local, const ExpansionLimits& limits,
                                          const ProblemSink& problem, ItemSpan* span = nullptr,
                                          Coverage* cover = nullptr);

// The same for components already parsed: `calendar` is the VCALENDAR that
// holds the VTIMEZONEs (may be null: then each event's parent is asked),
// `events` the VEVENTs to expand. Components with the same UID form one
// series. The components are only read.
std::vector<Occurrence> occurrencesOf(icalcomponent* calendar, const std::vector<icalcomponent*>& events,
                                      Instant windowStart, Instant windowEnd, const LocalTime& local,
                                      const ExpansionLimits& limits, const ProblemSink& problem,
                                      ItemSpan* span = nullptr, Coverage* cover = nullptr);

}  // namespace kivo

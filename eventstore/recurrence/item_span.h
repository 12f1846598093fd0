// The stretch of time that holds every occurrence of an item's events.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "eventstore/instant.h"
#include "eventstore/recurrence/event_reader.h"
#include "eventstore/recurrence/occurrences.h"

namespace kivo {

// The stretch of time, in whole seconds since 1970 UTC, that holds every
// occurrence of some events, with room to spare: at least a day on each side
// beyond what any time zone's offset can move a wall-clock time, so that it
// still holds when the user's zone or a zone's rules change between runs.
// Empty (first > last) when there are no events; kNoBound at either end
// when the events reach without end (or could not be bounded).
struct ItemSpan {
  static constexpr int64_t kNoLowerBound = std::numeric_limits<int64_t>::min();
  static constexpr int64_t kNoUpperBound = std::numeric_limits<int64_t>::max();

  int64_t first = kNoUpperBound;
  int64_t last = kNoLowerBound;

  static ItemSpan unbounded() { return {kNoLowerBound, kNoUpperBound}; }
  bool isEmpty() const { return first > last; }
  // Widens this span to hold `other` too.
  void add(const ItemSpan& other);
  // Whether an occurrence that overlaps [start, end) may be among the
  // events (the window's ends included, to err on the safe side).
  bool mayOverlap(Instant start, Instant end) const;

  bool operator==(const ItemSpan&) const = default;
};

// The span of one series (as expandSeries() takes it): the master's
// DTSTART, RDATEs and rule starts, and every override's own times, each
// with its length. A rule without UNTIL is unbounded unless it has a COUNT
// whose last start is found within `limits`; a THISANDFUTURE override
// makes the series unbounded both ways.
ItemSpan seriesSpan(const EventRecord* master, const std::vector<const EventRecord*>& overrides,
                    const ExpansionLimits& limits);

}  // namespace kivo

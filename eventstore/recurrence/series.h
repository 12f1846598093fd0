// The occurrences of one series in a window, its overrides applied.
#pragma once

#include <vector>

#include "eventstore/recurrence/event_reader.h"
#include "eventstore/recurrence/occurrences.h"
#include "eventstore/recurrence/zones.h"

namespace kivo {

// The occurrences of one series that overlap [windowStart, windowEnd):
// the master's (may be null) with its overrides applied, and each
// override's own. Appends to `out`.
void expandSeries(const EventRecord* master, const std::vector<const EventRecord*>& overrides, TimeReader& times,
                  Instant windowStart, Instant windowEnd, const ExpansionLimits& limits, const ProblemSink& problem,
                  std::vector<Occurrence>& out);

}  // namespace kivo

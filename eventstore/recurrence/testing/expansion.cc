/*
 * Expands a calendar text over a window given as UTC texts and renders the result as strings that
 * a test can compare whole. Problems are collected through the callback while the expansion runs;
 * afterwards each occurrence yields the span at its own index.
 */
#include "eventstore/recurrence/testing/expansion.h"

#include "eventstore/ical/libical.h"
#include "eventstore/testing/calendar_text.h"

namespace kivo::testing {

Expanded expand(std::string_view text, std::string_view windowStart, std::string_view windowEnd,
                const LocalTime& local, const ExpansionLimits& limits) {
  prepareLibical();
  Expanded result;
  result.occurrences = occurrencesInText(text, utc(windowStart), utc(windowEnd), local, limits,
                                         [&](const std::string& problem) { result.problems.push_back(problem); });
  for (const Occurrence& occurrence : result.occurrences) {
    std::string span = isoText(occurrence.start) + "/" + isoText(occurrence.end);
    if (occurrence.allDay) span += " all-day";
    if (occurrence.title) span += " " + *occurrence.title;
    result.spans.push_back(span);
  }
  return result;
}

}  // namespace kivo::testing

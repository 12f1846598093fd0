// A calendar's event index: each file's occurrences over a window that covers the last query.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "eventstore/event_window.h"
#include "eventstore/recurrence/item_span.h"
#include "eventstore/recurrence/occurrences.h"

namespace kivo {

// A calendar's index (item_index.h) holds, for an event file, a window that
// covers the last query's and every occurrence of the file overlapping it,
// so that a later query inside that window needs neither the file's text
// nor its parse.
inline constexpr std::string_view kEventIndexKind = "events";

// The window to cover for a file of this span read for `window`: the whole
// span when it is bounded and at most twenty years long, else the query's
// window widened by 62 days on each side (within the span); nothing
// when the file has no occurrence in the window.
// A file whose cover holds more occurrences is read every time: its
// titles, once per occurrence, would make the index larger than the file.
inline constexpr size_t kMostCoveredOccurrences = 64;

std::optional<std::pair<Instant, Instant>> coverWindow(const ItemSpan& span, const EventWindow& window);

// `span` is the file's: a cover that holds all of it holds every occurrence
// the file has, and answers any window.
std::string encodeCoverPayload(const Coverage& cover, const ItemSpan& span);

// Adds to `out` the remembered occurrences that overlap the window, taking
// each from the query's budget, when the payload is whole and covers the
// window (or the file's whole span). False (and `out` unchanged) when the
// file must be read instead:
// the payload damaged or not covering the window, or the budget spent.
bool coveredOccurrences(std::string_view payload, const EventWindow& window, QueryBudget& budget,
                        std::vector<Occurrence>& out);

}  // namespace kivo

/*
 * Decides how much of an event file's time line to remember, and turns the occurrences found there
 * into a binary payload and back. A query first offers the stored payload to coveredOccurrences;
 * if that declines, the file is read, coverWindow chooses the stretch to compute, and
 * encodeCoverPayload stores the result for later queries. Writer and reader must agree on the
 * order and type of the fields, as the payload carries no names for them.
 */
#include "eventstore/vdir/event_index.h"

#include <algorithm>

#include "eventstore/vdir/item_index.h"

namespace kivo {
namespace {

constexpr std::int64_t kDay = 86'400;
constexpr std::int64_t kMostCoveredSpan = 20 * 366 * kDay;
// Around a window of a file without end: the weeks and months a host shows
// next to it. Wider covers cost the first run and the index more than
// they save (a weekly rule's 800 days held some 115 occurrences per file).
constexpr double kMargin = 62.0 * kDay;

}  // namespace

std::optional<std::pair<Instant, Instant>> coverWindow(const ItemSpan& span, const EventWindow& window) {
  if (span.isEmpty() || !span.mayOverlap(window.start, window.end)) return std::nullopt;
  bool bounded = span.first != ItemSpan::kNoLowerBound && span.last != ItemSpan::kNoUpperBound;
  if (bounded && span.last - span.first <= kMostCoveredSpan) {
    // The span's last second is inclusive and a window's end is exclusive, hence the added second.
    return std::pair(Instant(Seconds(static_cast<double>(span.first))),
                     Instant(Seconds(static_cast<double>(span.last) + 1)));
  }
  // For a file starting on day 100 without end, queried for days 130 to 137, the margin gives 68
  // to 199, and the span then raises the start to 100.
  Instant start = window.start - Seconds(kMargin);
  Instant end = window.end + Seconds(kMargin);
  if (span.first != ItemSpan::kNoLowerBound) start = std::max(start, Instant(Seconds(static_cast<double>(span.first))));
  if (span.last != ItemSpan::kNoUpperBound) end = std::min(end, Instant(Seconds(static_cast<double>(span.last) + 1)));
  return std::pair(start, end);
}

std::string encodeCoverPayload(const Coverage& cover, const ItemSpan& span) {
  IndexWriter writer;
  writer.flag(cover.start <= Instant(Seconds(static_cast<double>(span.first))) &&
              Instant(Seconds(static_cast<double>(span.last))) < cover.end);
  writer.f64(cover.start.time_since_epoch().count());
  writer.f64(cover.end.time_since_epoch().count());
  writer.u64(cover.occurrences.size());
  for (const Occurrence& occurrence : cover.occurrences) {
    writer.flag(occurrence.title.has_value());
    if (occurrence.title) writer.text(*occurrence.title);
    writer.f64(occurrence.start.time_since_epoch().count());
    writer.f64(occurrence.end.time_since_epoch().count());
    writer.flag(occurrence.allDay);
  }
  return writer.take();
}

bool coveredOccurrences(std::string_view payload, const EventWindow& window, QueryBudget& budget,
                        std::vector<Occurrence>& out) {
  IndexReader reader(payload);
  double coverStart = 0, coverEnd = 0;
  std::uint64_t count = 0;
  bool whole = false;
  if (!reader.flag(whole) || !reader.f64(coverStart) || !reader.f64(coverEnd) || !reader.u64(count)) return false;
  // A cover of days 100 to 199 answers a query for 130 to 137 but not one for 195 to 202, unless
  // it holds the file's whole span.
  if (!whole && !(Instant(Seconds(coverStart)) <= window.start && window.end <= Instant(Seconds(coverEnd)))) {
    return false;
  }
  std::vector<Occurrence> inWindow;
  for (std::uint64_t i = 0; i < count; ++i) {
    Occurrence occurrence;
    bool titled = false;
    double start = 0, end = 0;
    if (!reader.flag(titled) || (titled && !reader.text(occurrence.title.emplace())) || !reader.f64(start) ||
        !reader.f64(end) || !reader.flag(occurrence.allDay)) {
      return false;
    }
    occurrence.start = Instant(Seconds(start));
    occurrence.end = Instant(Seconds(end));
    if (overlapsWindow(occurrence.start, occurrence.end, window.start, window.end)) {
      inWindow.push_back(std::move(occurrence));
    }
  }
  // Bytes left over mean damage. The budget is charged only after this check, so a damaged payload
  // costs the query nothing.
  if (!reader.atEnd()) return false;
  for (const Occurrence& occurrence : inWindow) {
    if (!budget.takeOccurrence(occurrence.title ? occurrence.title->size() : 0)) return false;
  }
  // Replaces whatever the vector held, and only once every occurrence has been granted by the
  // budget.
  out = std::move(inWindow);
  return true;
}

}  // namespace kivo

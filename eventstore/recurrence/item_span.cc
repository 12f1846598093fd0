#include "eventstore/recurrence/item_span.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "eventstore/recurrence/rule_expansion.h"
#include "eventstore/recurrence/wall_time.h"

namespace kivo {
namespace {

// Times are bounded through their wall-clock fields read as UTC: every zone
// lies less than a day from UTC, and two more days on each side keep the
// span sound when the user's zone (for floating and all-day times) or the
// zones' rules change.
constexpr int64_t kMargin = 3 * kSecondsPerDay;
// How far past DTSTART a rule with COUNT is followed to find its last
// start; one that goes on longer counts as unbounded.
constexpr int64_t kCountHorizon = 20 * 366 * kSecondsPerDay;
// Beyond this (some 30 million years) a bound is no bound.
constexpr double kFarthest = 1e15;

// The most seconds an occurrence of this length can last (days of up to
// 25 hours across a change of clocks).
double longest(const Span& span) {
  return std::max(0.0, static_cast<double>(span.days) * (kSecondsPerDay + 3600) + static_cast<double>(span.seconds));
}

// The span of occurrences starting from `firstStart` to `lastStart` (wall
// seconds) lasting at most `length`.
ItemSpan spanOf(int64_t firstStart, std::optional<int64_t> lastStart, double length) {
  ItemSpan span;
  span.first = firstStart - kMargin;
  if (!lastStart) {
    span.last = ItemSpan::kNoUpperBound;
    return span;
  }
  double last = static_cast<double>(*lastStart) + length + static_cast<double>(kMargin);
  span.last = last > kFarthest ? ItemSpan::kNoUpperBound : static_cast<int64_t>(std::ceil(last));
  return span;
}

// The latest wall-clock start a rule can make (UNTIL and COUNT applied as
// the expansion applies them), or nothing when it cannot be bounded.
std::optional<int64_t> lastRuleStart(const icalrecurrencetype& rule, const icaltimetype& dtstart,
                                     const ExpansionLimits& limits) {
  if (!icaltime_is_null_time(rule.until)) {
    // A UTC UNTIL is an instant; a start's wall clock may lie up to a day
    // past it.
    int64_t until = wallSeconds(rule.until);
    return rule.until.is_date || icaltime_is_utc(rule.until) ? until + kSecondsPerDay : until;
  }
  if (rule.count <= 0) return std::nullopt;
  int64_t from = wallSeconds(dtstart);
  // The walk's steps are the query's too.
  const size_t given = limits.budget ? std::min(limits.maxStepsPerEvent, limits.budget->stepsLeft())
                                     : limits.maxStepsPerEvent;
  size_t steps = given;
  auto spend = [&] {
    if (limits.budget) limits.budget->spendSteps(given - steps);
  };
  // A rule that counts without walking tells at once whether it still
  // starts past the horizon (COUNT=2000000000 every minute): then it is
  // unbounded, and nothing is walked.
  if (countsWithoutWalking(rule, dtstart)) {
    bool beyond = false;
    expandRule(rule, dtstart, from + kCountHorizon, from + 2 * kCountHorizon, steps, [&](const icaltimetype&) {
      beyond = true;
      return false;
    });
    if (beyond) {
      spend();
      return std::nullopt;
    }
  }
  int64_t last = from;
  int taken = 0;
  RuleEnd end = expandRule(rule, dtstart, from, from + kCountHorizon, steps, [&](const icaltimetype& start) {
    last = std::max(last, wallSeconds(start));
    ++taken;
    return true;
  });
  spend();
  // DTSTART is the first of COUNT: the rule's last start was seen only when
  // all the others were.
  if (end != RuleEnd::kDone || taken < rule.count - 1) return std::nullopt;
  return last;
}

}  // namespace

void ItemSpan::add(const ItemSpan& other) {
  if (other.isEmpty()) return;
  first = std::min(first, other.first);
  last = std::max(last, other.last);
}

bool ItemSpan::mayOverlap(Instant start, Instant end) const {
  if (isEmpty()) return false;
  bool beforeEnd = first == kNoLowerBound || static_cast<double>(first) <= end.time_since_epoch().count();
  bool afterStart = last == kNoUpperBound || static_cast<double>(last) >= start.time_since_epoch().count();
  return beforeEnd && afterStart;
}

ItemSpan seriesSpan(const EventRecord* master, const std::vector<const EventRecord*>& overrides,
                    const ExpansionLimits& limits) {
  ItemSpan span;
  for (const EventRecord* record : overrides) {
    // Moving every later occurrence by some amount: not worth bounding.
    if (record->thisAndFuture) return ItemSpan::unbounded();
    int64_t start = wallSeconds(record->start.wall);
    span.add(spanOf(start, start, longest(record->span)));
  }
  if (!master) return span;
  int64_t start = wallSeconds(master->start.wall);
  double length = longest(master->span);
  span.add(spanOf(start, start, length));
  for (const ExtraStart& extra : master->extraStarts) {
    int64_t at = wallSeconds(extra.start.wall);
    span.add(spanOf(at, at, extra.span ? longest(*extra.span) : length));
  }
  for (const icalrecurrencetype& rule : master->rules) {
    // A rule's starts are never before DTSTART.
    span.add(spanOf(start, lastRuleStart(rule, master->start.wall, limits), length));
  }
  return span;
}

}  // namespace kivo

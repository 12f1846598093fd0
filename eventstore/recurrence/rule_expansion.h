// The starts an RRULE gives within a range, within a step budget.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include <libical/ical.h>

namespace kivo {

enum class RuleEnd {
  kDone,              // every start in the range was given
  kStepBound,         // the step budget ran out first
  kStoppedByCaller,   // `take` asked to stop
  kRejected,          // libical refuses the rule with this DTSTART
};

// Gives, in increasing order, each start that `rule` makes from `dtstart`
// whose wall-clock time lies in [from, to] (seconds of wall_time.h), through
// libical's iterator over wall-clock fields (no zone). UNTIL is the
// caller's to apply; COUNT is applied here, with DTSTART counted as the
// first occurrence whether the rule matches it or not. A start equal to
// DTSTART is not given (the caller has DTSTART already).
//
// Daily and weekly rules made only of weekdays and times of day repeat one
// pattern and are expanded by arithmetic; all others go through libical.
// Rules without COUNT start near `from` rather than at DTSTART, and so do
// those with COUNT for which countsWithoutWalking() holds. Rules finer
// than a day are asked about one day (or hour, or minute) at a time, and
// the days their BYMONTH, BYMONTHDAY, BYYEARDAY and BYDAY exclude are
// skipped without asking libical, so a rule that matches rarely or never
// costs little. `steps` is the budget: each stretch of time visited and each
// time libical may examine in it costs one.
RuleEnd expandRule(const icalrecurrencetype& rule, const icaltimetype& dtstart, int64_t from, int64_t to,
                   size_t& steps, const std::function<bool(const icaltimetype&)>& take);

// Whether every period of `rule` holds the same number of starts (a rule
// finer than a day with no BY part; a daily one with at most times of day;
// a weekly one with at most plain weekdays and times of day), so that
// expandRule counts the periods between DTSTART and the range instead of
// walking them: a range however far from DTSTART costs only itself.
bool countsWithoutWalking(const icalrecurrencetype& rule, const icaltimetype& dtstart);

}  // namespace kivo

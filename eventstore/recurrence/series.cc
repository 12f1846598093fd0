#include "eventstore/recurrence/series.h"

#include <algorithm>
#include <iterator>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <unordered_set>

#include "eventstore/recurrence/rule_expansion.h"
#include "eventstore/recurrence/wall_time.h"

namespace kivo {
namespace {

constexpr double kDaySeconds = 86'400;
// Wall-clock time lies less than a day from UTC everywhere (the widest
// offsets are about 15 hours): the margin when the zone's clock cannot be
// read. Where it can, three hours cover the clock going back or forward at
// a change (an hour, at most two in the past) and a minute lost to rounding.
constexpr int64_t kWallMargin = kSecondsPerDay;
constexpr int64_t kClockMargin = 3 * 3600;

// An upper bound of a span's length in seconds (days of up to 25 hours).
double longestSeconds(const Span& span) {
  return static_cast<double>(span.days) * (kDaySeconds + 3600) + static_cast<double>(span.seconds);
}

bool sameDate(const icaltimetype& a, const icaltimetype& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day;
}

int64_t dateKey(const icaltimetype& wall) { return daysFromCivil(wall.year, wall.month, wall.day); }

// Which occurrence an override replaces: the one at an instant, or, when
// its RECURRENCE-ID is a date and the series' DTSTART a date-time or the
// other way round (Outlook writes a midnight date-time on all-day series,
// other clients a date on timed ones), the one that starts on that date on
// the series' own clock.
struct SlotKey {
  bool byDate = false;
  double key = 0;

  auto operator<=>(const SlotKey&) const = default;
};

struct OverrideEntry {
  const EventRecord* record;
  Instant replaces;
};

class SeriesExpander {
 public:
  SeriesExpander(const EventRecord* master, TimeReader& times, Instant windowStart, Instant windowEnd,
                 const ExpansionLimits& limits, const ProblemSink& problem, std::vector<Occurrence>& out)
      : master_(master),
        times_(times),
        windowStart_(windowStart),
        windowEnd_(windowEnd),
        limits_(limits),
        problem_(problem),
        out_(out),
        steps_(limits.budget ? std::min(limits.maxStepsPerEvent, limits.budget->stepsLeft())
                             : limits.maxStepsPerEvent),
        stepsGiven_(steps_) {}

  ~SeriesExpander() {
    if (limits_.budget) limits_.budget->spendSteps(stepsGiven_ - steps_);
  }

  void run(const std::vector<const EventRecord*>& overrides) {
    label_ = master_ ? master_->label : overrides.front()->label;
    if (budgetSpent()) return;
    if (master_) {
      for (const TimeValue& exception : master_->exceptions) exceptionInstants_.push_back(times_.instantOf(exception));
    }
    // Of several overrides of one occurrence, the latest version stands.
    std::map<SlotKey, const EventRecord*> bySlot;
    std::vector<SlotKey> slotOrder;
    for (const EventRecord* record : overrides) {
      std::optional<SlotKey> slot = slotOf(*record);
      if (!slot) continue;
      auto [found, added] = bySlot.try_emplace(*slot, record);
      if (added) {
        slotOrder.push_back(*slot);
        continue;
      }
      name("several overrides replace the same occurrence; the latest (by SEQUENCE, DTSTAMP, LAST-MODIFIED, then "
           "place in the file) is used");
      if (supersedes(*record, *found->second)) found->second = record;
    }
    for (const SlotKey& slot : slotOrder) {
      const EventRecord* record = bySlot[slot];
      Instant replaces = *times_.instantOf(*record->recurrenceId);
      if (slot.byDate) {
        replacedDates_.insert(slot.key);
      } else {
        replaced_.insert(slot.key);
      }
      overrides_.push_back({record, replaces});
      if (record->thisAndFuture) futures_.push_back({record, replaces});
    }
    std::sort(futures_.begin(), futures_.end(),
              [](const OverrideEntry& a, const OverrideEntry& b) { return a.replaces < b.replaces; });
    // An override shows even when the master's EXDATE also excludes its
    // slot: Evolution writes both for every detached instance and shows it.
    for (const OverrideEntry& entry : overrides_) {
      const EventRecord& record = *entry.record;
      std::optional<Instant> start = times_.instantOf(record.start);
      if (!start) continue;
      Instant end = endOf(record.start.wall, record.start.base, *start, record.span);
      if (!emit(*start, end, titleOf(record), record.allDay())) return;
    }
    if (master_) expandMaster();
  }

 private:
  std::optional<SlotKey> slotOf(const EventRecord& record) const {
    std::optional<Instant> id = times_.instantOf(*record.recurrenceId);
    if (!id) return std::nullopt;
    if (master_ && master_->start.wall.is_date != record.recurrenceId->wall.is_date) {
      return SlotKey{true, static_cast<double>(dateKey(record.recurrenceId->wall))};
    }
    return SlotKey{false, id->time_since_epoch().count()};
  }

  void name(const std::string& problem) {
    if (named_.insert(problem).second && problem_) problem_(label_ + ": " + problem);
  }

  const std::optional<std::string>& titleOf(const EventRecord& record) const {
    return record.title || !master_ ? record.title : master_->title;
  }

  // The end of an occurrence that starts at `wall` (read in `base`, which
  // puts it at `start`) and lasts `span`; an all-day one ends a second
  // before its last day is over.
  Instant endOf(const icaltimetype& wall, const TimeBase& base, Instant start, const Span& span) const {
    Instant end = start;
    if (span.days != 0) {
      icaltimetype endWall = wallFromSeconds(wallSeconds(wall) + span.days * kSecondsPerDay, wall.is_date);
      std::optional<Instant> converted = times_.instantOf(endWall, base);
      end = converted ? *converted : start + Seconds(static_cast<double>(span.days) * kDaySeconds);
    }
    end += Seconds(static_cast<double>(span.seconds));
    if (wall.is_date) end -= Seconds(1);
    return end < start ? start : end;
  }

  // EXDATE: a date excludes the occurrence that starts on that date in
  // its own wall-clock time; a date-time excludes the one at that instant.
  bool excluded(const icaltimetype& wall, Instant start) const {
    for (size_t i = 0; i < master_->exceptions.size(); ++i) {
      const icaltimetype& exception = master_->exceptions[i].wall;
      if (exception.is_date || wall.is_date) {
        if (sameDate(exception, wall)) return true;
      }
      if (!exception.is_date && exceptionInstants_[i] && *exceptionInstants_[i] == start) return true;
    }
    return false;
  }

  // Whether the query's budget is spent; the first event to find so names
  // it, once for the whole query.
  bool budgetSpent() {
    if (!limits_.budget || !limits_.budget->spent()) return false;
    if (limits_.budget->firstToName() && problem_) {
      problem_(label_ + ": " + limits_.budget->describe() + " is spent; this event and those read after it are cut short");
    }
    return true;
  }

  // False once the occurrence bound is reached.
  bool emit(Instant start, Instant end, const std::optional<std::string>& title, bool allDay) {
    if (!overlapsWindow(start, end, windowStart_, windowEnd_)) return true;
    if (emitted_ >= limits_.maxOccurrencesPerEvent) {
      name("more than " + std::to_string(limits_.maxOccurrencesPerEvent) +
           " occurrences in the window; only the first found are given");
      return false;
    }
    if (limits_.budget && !limits_.budget->takeOccurrence(title ? title->size() : 0)) {
      budgetSpent();
      return false;
    }
    out_.push_back(Occurrence{title, start, end, allDay});
    ++emitted_;
    return true;
  }

  // One start of the master's recurrence set (DTSTART, an RDATE or a rule's
  // start); false to stop.
  bool candidate(const icaltimetype& wall, const TimeBase& base, const std::optional<Span>& ownSpan, bool fromRule) {
    std::optional<Instant> start = times_.instantOf(wall, base);
    if (!start) return true;
    double key = start->time_since_epoch().count();
    // The same start twice (an RDATE the rule makes too, two wall-clock
    // times that a change of clocks puts at one instant) counts once.
    if (fromRule ? (explicitStarts_.count(key) || key == lastRuleStart_) : !explicitStarts_.insert(key).second) {
      return true;
    }
    if (fromRule) lastRuleStart_ = key;
    if (excluded(wall, *start)) return true;
    // The override stands for it.
    if (replaced_.count(key) || (!replacedDates_.empty() && replacedDates_.count(dateKey(wall)))) return true;
    // The latest THISANDFUTURE override before this start moves it.
    auto after = std::lower_bound(futures_.begin(), futures_.end(), *start,
                                  [](const OverrideEntry& entry, Instant at) { return entry.replaces < at; });
    const OverrideEntry* future = after == futures_.begin() ? nullptr : &*std::prev(after);
    if (!future) {
      Span span = ownSpan ? *ownSpan : master_->span;
      return emit(*start, endOf(wall, base, *start, span), master_->title, wall.is_date != 0);
    }
    const EventRecord& moved = *future->record;
    const TimeValue& from = *moved.recurrenceId;
    const TimeValue& to = moved.start;
    bool sameClock = to.base == from.base && base == from.base && to.wall.is_date == from.wall.is_date &&
                     wall.is_date == from.wall.is_date;
    if (sameClock) {
      // Shifted on the wall clock, so that a move of an hour stays an hour
      // on every later date, across changes of the clocks too.
      icaltimetype shifted =
          wallFromSeconds(wallSeconds(wall) + wallSeconds(to.wall) - wallSeconds(from.wall), wall.is_date);
      std::optional<Instant> shiftedStart = times_.instantOf(shifted, base);
      if (!shiftedStart) return true;
      return emit(*shiftedStart, endOf(shifted, base, *shiftedStart, moved.span), titleOf(moved), moved.allDay());
    }
    std::optional<Instant> movedTo = times_.instantOf(to);
    if (!movedTo) return true;
    Instant shiftedStart = *start + (*movedTo - future->replaces);
    Instant end = shiftedStart + Seconds(static_cast<double>(moved.span.days) * kDaySeconds +
                                         static_cast<double>(moved.span.seconds) - (moved.allDay() ? 1 : 0));
    return emit(shiftedStart, end < shiftedStart ? shiftedStart : end, titleOf(moved), moved.allDay());
  }

  static int64_t untilBound(const icalrecurrencetype& rule) {
    if (icaltime_is_null_time(rule.until)) return std::numeric_limits<int64_t>::max();
    if (rule.until.is_date) return wallSeconds(rule.until) + kSecondsPerDay - 1;
    if (icaltime_is_utc(rule.until)) return wallSeconds(rule.until) + kWallMargin;
    return wallSeconds(rule.until);
  }

  // UNTIL: a date counts through its whole day; a UTC date-time is an
  // instant; a floating one is read on the event's own wall clock.
  bool withinUntil(const icalrecurrencetype& rule, const icaltimetype& wall, const TimeBase& base) const {
    if (icaltime_is_null_time(rule.until)) return true;
    if (rule.until.is_date) {
      icaltimetype date = wall;
      date.is_date = 1;
      return wallSeconds(date) <= wallSeconds(rule.until);
    }
    if (icaltime_is_utc(rule.until)) {
      std::optional<Instant> start = times_.instantOf(wall, base);
      return start && start->time_since_epoch().count() <= static_cast<double>(wallSeconds(rule.until));
    }
    return wallSeconds(wall) <= wallSeconds(rule.until);
  }

  void expandMaster() {
    const EventRecord& master = *master_;
    // The starts whose occurrences can reach the window: back by the
    // longest occurrence, and as far as THISANDFUTURE overrides move them.
    double longest = longestSeconds(master.span);
    for (const ExtraStart& extra : master.extraStarts) {
      if (extra.span) longest = std::max(longest, longestSeconds(*extra.span));
    }
    double movedLater = 0;
    double movedEarlier = 0;
    for (const OverrideEntry& entry : futures_) {
      longest = std::max(longest, longestSeconds(entry.record->span));
      std::optional<Instant> movedTo = times_.instantOf(entry.record->start);
      if (!movedTo) continue;
      double shift = (*movedTo - entry.replaces).count();
      movedLater = std::max(movedLater, shift + 2 * kDaySeconds);
      movedEarlier = std::max(movedEarlier, -shift + 2 * kDaySeconds);
    }
    Instant earliest = windowStart_ - Seconds(longest + movedLater);
    Instant latest = windowEnd_ + Seconds(movedEarlier);
    std::optional<int64_t> fromClock = times_.wallSecondsAt(earliest, master.start.base);
    std::optional<int64_t> toClock = times_.wallSecondsAt(latest, master.start.base);
    int64_t from = fromClock ? *fromClock - kClockMargin : utcWallSeconds(earliest) - kWallMargin;
    int64_t to = toClock ? *toClock + kClockMargin : utcWallSeconds(latest) + kWallMargin;

    if (!candidate(master.start.wall, master.start.base, std::nullopt, false)) return;
    for (const ExtraStart& extra : master.extraStarts) {
      if (!candidate(extra.start.wall, extra.start.base, extra.span, false)) return;
    }
    for (const icalrecurrencetype& rule : master.rules) {
      std::function<bool(const icaltimetype&)> take = [&](const icaltimetype& wall) {
        if (!withinUntil(rule, wall, master.start.base)) return true;
        // Several rules may make the same start: each is then checked
        // against all starts seen, not just the rule's last.
        return candidate(wall, master.start.base, std::nullopt, master.rules.size() == 1);
      };
      RuleEnd end = expandRule(rule, master.start.wall, from, std::min(to, untilBound(rule)), steps_, take);
      if (end == RuleEnd::kStoppedByCaller) return;
      if (end == RuleEnd::kRejected) name("an RRULE libical cannot expand from its DTSTART is left out");
      if (end == RuleEnd::kStepBound) {
        if (stepsGiven_ < limits_.maxStepsPerEvent) {
          limits_.budget->spendSteps(stepsGiven_);
          stepsGiven_ = steps_ = 0;
          budgetSpent();
          return;
        }
        name("its rules need more than " + std::to_string(limits_.maxStepsPerEvent) +
             " steps; only the occurrences found so far are given");
        return;
      }
    }
  }

  const EventRecord* master_;
  TimeReader& times_;
  Instant windowStart_;
  Instant windowEnd_;
  const ExpansionLimits& limits_;
  const ProblemSink& problem_;
  std::vector<Occurrence>& out_;
  size_t steps_;
  size_t stepsGiven_;
  size_t emitted_ = 0;
  std::string label_;
  std::set<std::string> named_;
  std::vector<OverrideEntry> overrides_;
  std::vector<OverrideEntry> futures_;
  std::vector<std::optional<Instant>> exceptionInstants_;
  std::unordered_set<double> replaced_;
  std::unordered_set<double> replacedDates_;
  std::unordered_set<double> explicitStarts_;
  double lastRuleStart_ = std::numeric_limits<double>::quiet_NaN();
};

}  // namespace

void expandSeries(const EventRecord* master, const std::vector<const EventRecord*>& overrides, TimeReader& times,
                  Instant windowStart, Instant windowEnd, const ExpansionLimits& limits, const ProblemSink& problem,
                  std::vector<Occurrence>& out) {
  if (!master && overrides.empty()) return;
  SeriesExpander(master, times, windowStart, windowEnd, limits, problem, out).run(overrides);
}

}  // namespace kivo

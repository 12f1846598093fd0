#include "eventstore/recurrence/rule_expansion.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "eventstore/recurrence/wall_time.h"

namespace kivo {
namespace {

template <size_t N>
size_t listSize(const short (&list)[N]) {
  size_t size = 0;
  while (size < N && list[size] != ICAL_RECURRENCE_ARRAY_MAX) ++size;
  return size;
}

int64_t floorDiv(int64_t value, int64_t divisor) {
  int64_t quotient = value / divisor;
  return (value % divisor != 0 && (value < 0) != (divisor < 0)) ? quotient - 1 : quotient;
}

int64_t dayStart(int64_t seconds) { return floorDiv(seconds, kSecondsPerDay) * kSecondsPerDay; }

bool subDaily(icalrecurrencetype_frequency frequency) {
  return frequency == ICAL_SECONDLY_RECURRENCE || frequency == ICAL_MINUTELY_RECURRENCE ||
         frequency == ICAL_HOURLY_RECURRENCE;
}

size_t atLeastOne(size_t size) { return size == 0 ? 1 : size; }

struct IteratorFree {
  void operator()(icalrecur_iterator* iterator) const { icalrecur_iterator_free(iterator); }
};
using Iterator = std::unique_ptr<icalrecur_iterator, IteratorFree>;

class Expander {
 public:
  Expander(const icalrecurrencetype& rule, const icaltimetype& dtstart, int64_t from, int64_t to, size_t& steps,
           const std::function<bool(const icaltimetype&)>& take)
      : rule_(rule), dtstart_(dtstart), from_(from), to_(to), steps_(steps), take_(take) {
    count_ = rule_.count;
    rule_.count = 0;
    rule_.until = icaltime_null_time();
    dtstart_.zone = nullptr;
    dtSeconds_ = wallSeconds(dtstart_);
    if (rule_.interval < 1) rule_.interval = 1;
    if (subDaily(rule_.freq)) takeLimits();
    gregorian_ = rule_.rscale == nullptr || rule_.rscale[0] == '\0';
  }

  bool countsWithoutWalking() const {
    if (subDaily(rule_.freq)) return !dtstart_.is_date && onlyTheGrid();
    return weeklyPattern() && evenPeriods();
  }

  RuleEnd run() {
    if (subDaily(rule_.freq)) {
      if (dtstart_.is_date) return RuleEnd::kRejected;
      if (!Iterator(icalrecur_iterator_new(rule_, dtstart_))) return RuleEnd::kRejected;
    }
    if (to_ < dtSeconds_ || count_ == 1) return RuleEnd::kDone;
    begin_ = count_ > 0 ? dtSeconds_ : std::max(dtSeconds_, from_);
    if (begin_ > to_) return RuleEnd::kDone;
    if (weeklyPattern()) return runWeeklyPattern();
    return subDaily(rule_.freq) ? runFinerThanDay() : runDaily();
  }

 private:
  enum class Visit { kGoOn, kEnd };

  // For rules finer than a day, the BYHOUR, BYMINUTE and BYSECOND that only
  // limit (all but BYMINUTE and BYSECOND of an hourly rule, BYSECOND of a
  // minutely one) are applied here rather than by libical: handed a start
  // outside them, libical moves that start's fields to their first values,
  // which moves the rule's grid of times off DTSTART.
  template <size_t N>
  static std::vector<int> takeList(short (&list)[N]) {
    std::vector<int> values(list, list + listSize(list));
    list[0] = ICAL_RECURRENCE_ARRAY_MAX;
    return values;
  }

  void takeLimits() {
    hours_ = takeList(rule_.by_hour);
    if (rule_.freq != ICAL_HOURLY_RECURRENCE) minutes_ = takeList(rule_.by_minute);
    if (rule_.freq == ICAL_SECONDLY_RECURRENCE) seconds_ = takeList(rule_.by_second);
  }

  static bool allows(const std::vector<int>& limit, int64_t value) {
    return limit.empty() || std::find(limit.begin(), limit.end(), value) != limit.end();
  }

  bool charge(size_t cost) {
    if (cost > steps_) {
      steps_ = 0;
      stepBound_ = true;
      return false;
    }
    steps_ -= cost;
    return true;
  }

  // One start from libical; false to stop asking.
  bool handle(const icaltimetype& start) {
    int64_t seconds = wallSeconds(start);
    if (seconds == dtSeconds_) return true;  // DTSTART, counted already
    if (count_ > 0 && counted_ >= count_) return false;
    ++counted_;
    if (seconds >= from_ && seconds <= to_ && !take_(start)) {
      stoppedByCaller_ = true;
      return false;
    }
    return !(count_ > 0 && counted_ >= count_);
  }

  // Runs `iterator` and hands on its starts in [chunkStart, chunkEnd];
  // false when no more are wanted.
  bool drain(icalrecur_iterator* iterator, int64_t chunkStart, int64_t chunkEnd) {
    for (;;) {
      icaltimetype start = icalrecur_iterator_next(iterator);
      if (icaltime_is_null_time(start)) return true;
      int64_t seconds = wallSeconds(start);
      if (seconds > chunkEnd) return true;
      if (seconds < chunkStart || !allows(seconds_, start.second)) continue;
      if (!handle(start)) return false;
    }
  }

  RuleEnd end() const {
    if (stoppedByCaller_) return RuleEnd::kStoppedByCaller;
    if (stepBound_) return RuleEnd::kStepBound;
    return RuleEnd::kDone;
  }

  // Whether the rule repeats one pattern of weekdays and times of day: a
  // DAILY or WEEKLY rule with no BY part but BYDAY (plain weekdays),
  // BYHOUR, BYMINUTE and BYSECOND. Such rules are most of the recurring
  // events people have, and they are expanded here by arithmetic, because
  // libical's iterator (built with ICU) costs some 20 microseconds to set up
  // and 7 per start, several times the cost of parsing the event. The
  // tests check this expansion against libical's for such rules.
  bool weeklyPattern() const {
    if (rule_.freq != ICAL_DAILY_RECURRENCE && rule_.freq != ICAL_WEEKLY_RECURRENCE) return false;
    if ((rule_.rscale && rule_.rscale[0]) || listSize(rule_.by_month) || listSize(rule_.by_month_day) ||
        listSize(rule_.by_year_day) || listSize(rule_.by_week_no) || listSize(rule_.by_set_pos)) {
      return false;
    }
    if (dtstart_.is_date && (listSize(rule_.by_hour) || listSize(rule_.by_minute) || listSize(rule_.by_second))) {
      return false;
    }
    for (size_t i = 0; i < listSize(rule_.by_day); ++i) {
      if (icalrecurrencetype_day_position(rule_.by_day[i]) != 0) return false;
    }
    return true;
  }

  // Whether the weekly pattern's periods all hold the same starts: a daily
  // rule limited to some weekdays has more in some days than in others.
  bool evenPeriods() const { return rule_.freq == ICAL_WEEKLY_RECURRENCE || listSize(rule_.by_day) == 0; }

  // 1 for Sunday to 7 for Saturday, as libical counts; day 0 (1970-01-01)
  // was a Thursday.
  static int weekdayOf(int64_t day) { return static_cast<int>(((day + 4) % 7 + 7) % 7) + 1; }

  template <size_t N>
  static std::vector<int64_t> valuesOr(const short (&list)[N], int fallback) {
    std::vector<int64_t> values(list, list + listSize(list));
    if (values.empty()) values.push_back(fallback);
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    return values;
  }

  RuleEnd runWeeklyPattern() {
    std::vector<int64_t> times = {0};
    if (!dtstart_.is_date) {
      times.clear();
      for (int64_t hour : valuesOr(rule_.by_hour, dtstart_.hour)) {
        for (int64_t minute : valuesOr(rule_.by_minute, dtstart_.minute)) {
          for (int64_t second : valuesOr(rule_.by_second, dtstart_.second)) {
            times.push_back(hour * 3600 + minute * 60 + second);
          }
        }
      }
      std::sort(times.begin(), times.end());
    }
    std::vector<int> weekdays;
    for (size_t i = 0; i < listSize(rule_.by_day); ++i) {
      weekdays.push_back(static_cast<int>(icalrecurrencetype_day_day_of_week(rule_.by_day[i])));
    }
    const int64_t startDay = floorDiv(dtSeconds_, kSecondsPerDay);
    // The days of one period, counted from its first day.
    std::vector<int64_t> days;
    int64_t anchor = startDay;
    int64_t periodDays = rule_.interval;
    if (rule_.freq == ICAL_WEEKLY_RECURRENCE) {
      int weekStart = rule_.week_start == ICAL_NO_WEEKDAY ? ICAL_MONDAY_WEEKDAY : rule_.week_start;
      anchor = startDay - (weekdayOf(startDay) - weekStart + 7) % 7;
      periodDays = 7 * static_cast<int64_t>(rule_.interval);
      if (weekdays.empty()) weekdays.push_back(weekdayOf(startDay));
      for (int weekday : weekdays) days.push_back((weekday - weekStart + 7) % 7);
      std::sort(days.begin(), days.end());
      days.erase(std::unique(days.begin(), days.end()), days.end());
    } else {
      days.push_back(0);
    }
    // Rules without COUNT start a period before the range. Those with COUNT
    // walk their first period and, when every later period holds as many
    // starts, count the periods before the range without walking them.
    const int64_t rangePeriod =
        std::max<int64_t>(0, floorDiv(floorDiv(std::max(begin_, from_), kSecondsPerDay) - anchor, periodDays) - 1);
    int64_t period = count_ > 0 ? 0 : rangePeriod;
    for (;; ++period) {
      if (count_ > 0 && period == 1 && evenPeriods() && rangePeriod > 1) {
        int64_t skipped = rangePeriod - 1;
        int64_t perPeriod = static_cast<int64_t>(days.size() * times.size());
        if (skipped >= (count_ - counted_ + perPeriod - 1) / perPeriod) return end();  // COUNT ends before
        counted_ += static_cast<int>(skipped * perPeriod);
        period = rangePeriod;
      }
      int64_t first = anchor + period * periodDays;
      if (first * kSecondsPerDay > to_ || !charge(1)) return end();
      for (int64_t offset : days) {
        int64_t day = first + offset;
        if (rule_.freq == ICAL_DAILY_RECURRENCE && !weekdays.empty() &&
            std::find(weekdays.begin(), weekdays.end(), weekdayOf(day)) == weekdays.end()) {
          continue;
        }
        for (int64_t time : times) {
          int64_t seconds = day * kSecondsPerDay + time;
          if (seconds < dtSeconds_) continue;
          if (seconds > to_ || !charge(1)) return end();
          if (!handle(wallFromSeconds(seconds, dtstart_.is_date))) return end();
        }
      }
    }
  }

  // Daily and coarser rules: one iterator over the whole range, started
  // near its beginning, bounded by UNTIL at its end so that libical never
  // searches past it. Each day of the range costs as many steps as the
  // times of day the rule makes in it.
  RuleEnd runDaily() {
    size_t perDay = atLeastOne(listSize(rule_.by_hour)) * atLeastOne(listSize(rule_.by_minute)) *
                    atLeastOne(listSize(rule_.by_second));
    int64_t last = to_;
    uint64_t days = static_cast<uint64_t>((to_ - dayStart(begin_)) / kSecondsPerDay + 1);
    if (days > steps_ / perDay) {
      uint64_t affordable = steps_ / perDay;
      if (affordable == 0) {
        stepBound_ = true;
        steps_ = 0;
        return end();
      }
      last = dayStart(begin_) + static_cast<int64_t>(affordable) * kSecondsPerDay - 1;
      stepBound_ = true;
      steps_ -= static_cast<size_t>(affordable) * perDay;
    } else {
      steps_ -= static_cast<size_t>(days) * perDay;
    }
    rule_.until = wallFromSeconds(last, dtstart_.is_date);
    Iterator iterator(icalrecur_iterator_new(rule_, dtstart_));
    if (!iterator) return RuleEnd::kRejected;
    if (begin_ > dtSeconds_ &&
        !icalrecur_iterator_set_start(iterator.get(), wallFromSeconds(dayStart(begin_), dtstart_.is_date))) {
      return end();
    }
    drain(iterator.get(), std::numeric_limits<int64_t>::min(), last);
    return end();
  }

  // Rules finer than a day, one day (or hour, or minute) at a time.
  RuleEnd runFinerThanDay() {
    int64_t unit = rule_.freq == ICAL_SECONDLY_RECURRENCE ? 1 : rule_.freq == ICAL_MINUTELY_RECURRENCE ? 60 : 3600;
    step_ = unit * rule_.interval;
    perPeriod_ = 1;
    if (rule_.freq == ICAL_HOURLY_RECURRENCE) {
      perPeriod_ = atLeastOne(listSize(rule_.by_minute)) * atLeastOne(listSize(rule_.by_second));
    } else if (rule_.freq == ICAL_MINUTELY_RECURRENCE) {
      perPeriod_ = atLeastOne(listSize(rule_.by_second));
    }
    sizes_ = {kSecondsPerDay};
    if (!hours_.empty()) sizes_.push_back(3600);
    if (!minutes_.empty()) sizes_.push_back(60);
    if (count_ > 0 && onlyTheGrid() && !skipGridBeforeRange()) return RuleEnd::kDone;
    for (int64_t day = dayStart(begin_); day <= to_; day += kSecondsPerDay) {
      if (visit(day, 0) == Visit::kEnd) break;
    }
    return end();
  }

  // Whether the rule starts at every point of its grid (DTSTART plus whole
  // intervals): no BY part at all.
  bool onlyTheGrid() const {
    return gregorian_ && hours_.empty() && minutes_.empty() && seconds_.empty() && !listSize(rule_.by_second) &&
           !listSize(rule_.by_minute) && !listSize(rule_.by_hour) && !listSize(rule_.by_day) &&
           !listSize(rule_.by_month_day) && !listSize(rule_.by_year_day) && !listSize(rule_.by_week_no) &&
           !listSize(rule_.by_month) && !listSize(rule_.by_set_pos);
  }

  // Counts the grid's starts between DTSTART and the range instead of
  // walking them, so that a COUNT of billions costs its range only; false
  // when the COUNT ends before the range.
  bool skipGridBeforeRange() {
    int64_t before = floorDiv(from_ - 1 - dtSeconds_, step_);
    if (before <= 0) return true;
    if (before >= count_ - counted_) return false;
    counted_ += static_cast<int>(before);
    begin_ = dtSeconds_ + (before + 1) * step_;
    return true;
  }

  Visit visit(int64_t unitStart, size_t depth) {
    if (!charge(1)) return Visit::kEnd;
    if (!passes(unitStart, depth)) return Visit::kGoOn;
    int64_t size = sizes_[depth];
    if (depth + 1 < sizes_.size()) {
      int64_t inner = sizes_[depth + 1];
      for (int64_t sub = unitStart; sub < unitStart + size && sub <= to_; sub += inner) {
        if (sub + inner - 1 < begin_) continue;
        if (visit(sub, depth + 1) == Visit::kEnd) return Visit::kEnd;
      }
      return Visit::kGoOn;
    }
    int64_t chunkStart = std::max(unitStart, begin_);
    int64_t chunkEnd = std::min(unitStart + size - 1, to_);
    // Asked about in pieces of at most kPiecePeriods of the rule's
    // intervals, so that a rule with a start every second spends its budget
    // (or reaches the occurrence bound) a piece at a time.
    constexpr int64_t kPiecePeriods = 1024;
    for (int64_t piece = chunkStart; piece <= chunkEnd; piece += kPiecePeriods * step_) {
      int64_t pieceEnd = std::min(chunkEnd, piece + kPiecePeriods * step_ - 1);
      uint64_t periods = static_cast<uint64_t>((pieceEnd - piece) / step_ + 2);
      // One step per time libical examines, two for setting it up.
      if (periods > steps_ / perPeriod_ || !charge(static_cast<size_t>(periods) * perPeriod_ + 2)) {
        stepBound_ = true;
        steps_ = 0;
        return Visit::kEnd;
      }
      // A start on the rule's own grid (DTSTART plus whole intervals) at
      // or before the piece, so that INTERVAL keeps its phase.
      int64_t gridStart = dtSeconds_ + floorDiv(piece - dtSeconds_, step_) * step_;
      icaltimetype start = gridStart == dtSeconds_ ? dtstart_ : wallFromSeconds(gridStart, false);
      rule_.until = wallFromSeconds(pieceEnd, false);
      Iterator iterator(icalrecur_iterator_new(rule_, start));
      if (!iterator) return Visit::kEnd;  // beyond the years libical iterates
      if (!drain(iterator.get(), piece, pieceEnd)) return Visit::kEnd;
    }
    return Visit::kGoOn;
  }

  // Whether the rule's day (or hour, or minute) limits let anything through
  // in the unit at `unitStart`. Errs on the side of yes: libical decides.
  bool passes(int64_t unitStart, size_t depth) const {
    int64_t timeOfDay = unitStart - dayStart(unitStart);
    if (sizes_[depth] == 3600) return allows(hours_, timeOfDay / 3600);
    if (sizes_[depth] == 60) return allows(minutes_, timeOfDay % 3600 / 60);
    if (!gregorian_) return true;
    icaltimetype day = wallFromSeconds(unitStart, true);
    if (listSize(rule_.by_month) > 0) {
      bool any = false;
      for (size_t i = 0; i < listSize(rule_.by_month); ++i) {
        short month = rule_.by_month[i];
        any = any || icalrecurrencetype_month_is_leap(month) || icalrecurrencetype_month_month(month) == day.month;
      }
      if (!any) return false;
    }
    if (listSize(rule_.by_month_day) > 0) {
      int length = icaltime_days_in_month(day.month, day.year);
      bool any = false;
      for (size_t i = 0; i < listSize(rule_.by_month_day); ++i) {
        int value = rule_.by_month_day[i];
        any = any || value == day.day || (value < 0 && length + 1 + value == day.day);
      }
      if (!any) return false;
    }
    if (listSize(rule_.by_year_day) > 0) {
      int length = icaltime_days_in_year(day.year);
      int dayOfYear = icaltime_day_of_year(day);
      bool any = false;
      for (size_t i = 0; i < listSize(rule_.by_year_day); ++i) {
        int value = rule_.by_year_day[i];
        any = any || value == dayOfYear || (value < 0 && length + 1 + value == dayOfYear);
      }
      if (!any) return false;
    }
    if (listSize(rule_.by_day) > 0) {
      // 1 is Sunday, as libical counts; 1970-01-01 was a Thursday.
      int64_t days = floorDiv(unitStart, kSecondsPerDay);
      int dayOfWeek = static_cast<int>(((days + 4) % 7 + 7) % 7) + 1;
      bool any = false;
      for (size_t i = 0; i < listSize(rule_.by_day); ++i) {
        any = any || static_cast<int>(icalrecurrencetype_day_day_of_week(rule_.by_day[i])) == dayOfWeek;
      }
      if (!any) return false;
    }
    return true;
  }

  icalrecurrencetype rule_;
  icaltimetype dtstart_;
  int64_t from_;
  int64_t to_;
  size_t& steps_;
  const std::function<bool(const icaltimetype&)>& take_;
  int count_ = 0;
  int counted_ = 1;  // DTSTART
  int64_t dtSeconds_ = 0;
  int64_t begin_ = 0;
  int64_t step_ = 1;
  size_t perPeriod_ = 1;
  std::vector<int64_t> sizes_;
  std::vector<int> hours_;
  std::vector<int> minutes_;
  std::vector<int> seconds_;
  bool gregorian_ = true;
  bool stepBound_ = false;
  bool stoppedByCaller_ = false;
};

}  // namespace

bool countsWithoutWalking(const icalrecurrencetype& rule, const icaltimetype& dtstart) {
  size_t noSteps = 0;
  return Expander(rule, dtstart, 0, 0, noSteps, nullptr).countsWithoutWalking();
}

RuleEnd expandRule(const icalrecurrencetype& rule, const icaltimetype& dtstart, int64_t from, int64_t to,
                   size_t& steps, const std::function<bool(const icaltimetype&)>& take) {
  return Expander(rule, dtstart, from, to, steps, take).run();
}

}  // namespace kivo

#include "eventstore/recurrence/rule_expansion.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "eventstore/recurrence/wall_time.h"
#include "eventstore/ical/libical.h"

namespace kivo {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

icaltimetype wallOf(const char* text) {
  icaltimetype time = icaltime_from_string(text);
  time.zone = nullptr;
  return time;
}

bool subDaily(const icalrecurrencetype& rule) {
  return rule.freq == ICAL_SECONDLY_RECURRENCE || rule.freq == ICAL_MINUTELY_RECURRENCE ||
         rule.freq == ICAL_HOURLY_RECURRENCE;
}

template <size_t N>
bool allows(const short (&list)[N], int value) {
  if (list[0] == ICAL_RECURRENCE_ARRAY_MAX) return true;
  for (size_t i = 0; i < N && list[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) {
    if (list[i] == value) return true;
  }
  return false;
}

// What libical's iterator gives when walked from DTSTART, start by start:
// the starts in [from, to] other than DTSTART. For rules finer than a day
// the times of day that only limit are applied after libical (which
// otherwise shifts the rule's grid when DTSTART lies outside them).
std::vector<int64_t> walkedFromStart(icalrecurrencetype rule, const icaltimetype& dtstart, int64_t from,
                                     int64_t to) {
  icalrecurrencetype limits = rule;
  if (subDaily(rule)) {
    rule.by_hour[0] = ICAL_RECURRENCE_ARRAY_MAX;
    if (rule.freq != ICAL_HOURLY_RECURRENCE) rule.by_minute[0] = ICAL_RECURRENCE_ARRAY_MAX;
    if (rule.freq == ICAL_SECONDLY_RECURRENCE) rule.by_second[0] = ICAL_RECURRENCE_ARRAY_MAX;
  }
  std::vector<int64_t> starts;
  icalrecur_iterator* iterator = icalrecur_iterator_new(rule, dtstart);
  if (!iterator) return starts;
  for (icaltimetype next = icalrecur_iterator_next(iterator); !icaltime_is_null_time(next);
       next = icalrecur_iterator_next(iterator)) {
    int64_t seconds = wallSeconds(next);
    if (seconds > to) break;
    if (subDaily(limits) && !(allows(limits.by_hour, next.hour) &&
                              (limits.freq == ICAL_HOURLY_RECURRENCE || allows(limits.by_minute, next.minute)) &&
                              (limits.freq != ICAL_SECONDLY_RECURRENCE || allows(limits.by_second, next.second)))) {
      continue;
    }
    if (seconds >= from && seconds != wallSeconds(dtstart)) starts.push_back(seconds);
  }
  icalrecur_iterator_free(iterator);
  return starts;
}

struct Expansion {
  std::vector<int64_t> starts;
  RuleEnd end;
  size_t stepsUsed;
};

Expansion expanded(const icalrecurrencetype& rule, const icaltimetype& dtstart, int64_t from, int64_t to,
                   size_t steps = 100'000'000) {
  Expansion result;
  size_t budget = steps;
  result.end = expandRule(rule, dtstart, from, to, budget, [&](const icaltimetype& start) {
    result.starts.push_back(wallSeconds(start));
    return true;
  });
  result.stepsUsed = steps - budget;
  return result;
}

// The whole expansion of [from, to] is what walking the rule from DTSTART
// gives there, compared as sets: libical may give the times of a day out
// of order.
void expectWhatWalkingGives(const icalrecurrencetype& rule, const icaltimetype& dtstart, int64_t from, int64_t to) {
  Expansion result = expanded(rule, dtstart, from, to);
  EXPECT_EQ(result.end, RuleEnd::kDone);
  std::vector<int64_t> walked = walkedFromStart(rule, dtstart, from, to);
  std::sort(walked.begin(), walked.end());
  std::sort(result.starts.begin(), result.starts.end());
  EXPECT_EQ(result.starts, walked);
}

// Starting near the range (rules without COUNT) and asking about one day
// at a time (rules finer than a day) must give exactly what walking the
// rule from DTSTART gives, for ranges that begin anywhere.
TEST(RuleExpansion, JumpingAheadGivesWhatWalkingFromTheStartGives) {
  prepareLibical();
  const std::vector<const char*> rules = {
      "FREQ=DAILY;INTERVAL=3",
      "FREQ=DAILY",
      "FREQ=DAILY;INTERVAL=2;BYDAY=MO,TH",
      "FREQ=DAILY;BYDAY=WE;BYSECOND=10,0",
      "FREQ=WEEKLY",
      "FREQ=WEEKLY;BYDAY=SU,SA;WKST=SA;INTERVAL=3",
      "FREQ=WEEKLY;BYDAY=SU,SA;WKST=SU;INTERVAL=3",
      "FREQ=WEEKLY;BYHOUR=23,1;BYMINUTE=59,0;BYSECOND=30",
      "FREQ=WEEKLY;WKST=TH;INTERVAL=2",
      "FREQ=WEEKLY;INTERVAL=4;BYDAY=MO,TU,WE,TH,FR,SA,SU;WKST=WE",
      "FREQ=DAILY;BYHOUR=9,17;BYMINUTE=30",
      "FREQ=DAILY;BYMONTH=3,4;BYDAY=TU",
      "FREQ=WEEKLY;INTERVAL=2;BYDAY=TU,SU;WKST=SU",
      "FREQ=WEEKLY;INTERVAL=3",
      "FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,WE,FR",
      "FREQ=MONTHLY;BYMONTHDAY=31",
      "FREQ=MONTHLY;INTERVAL=5;BYDAY=2TU",
      "FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1",
      "FREQ=MONTHLY;BYMONTHDAY=-1,15",
      "FREQ=YEARLY;INTERVAL=3;BYMONTH=2,3;BYMONTHDAY=29",
      "FREQ=YEARLY;BYWEEKNO=20;BYDAY=MO",
      "FREQ=YEARLY;BYYEARDAY=1,100",
      "FREQ=YEARLY;INTERVAL=2",
      "FREQ=HOURLY;INTERVAL=5",
      "FREQ=HOURLY;INTERVAL=7;BYMINUTE=15,45",
      "FREQ=HOURLY;BYMONTHDAY=1,15,31",
      "FREQ=HOURLY;INTERVAL=11;BYDAY=SA,SU;BYMONTH=2,5",
      "FREQ=MINUTELY;INTERVAL=13;BYHOUR=9,10",
      "FREQ=MINUTELY;INTERVAL=90;BYDAY=SA",
      "FREQ=MINUTELY;INTERVAL=29;BYSECOND=0,30",
      "FREQ=SECONDLY;INTERVAL=17;BYHOUR=3;BYMINUTE=5,59",
      "FREQ=SECONDLY;INTERVAL=7919;BYYEARDAY=40,41",
  };
  const std::vector<const char*> starts = {"20240131T105007", "20231231T235959", "20240229"};
  const int64_t day = kSecondsPerDay;
  const std::vector<std::pair<int64_t, int64_t>> ranges = {{0, 3 * day},           {day / 2, 2 * day},
                                                           {37 * day + 3600, 40 * day}, {400 * day - 1, 404 * day},
                                                           {-5 * day, day},         {3 * day + 7, 3 * day + 7}};
  for (const char* text : rules) {
    icalrecurrencetype rule = icalrecurrencetype_from_string(text);
    ASSERT_NE(rule.freq, ICAL_NO_RECURRENCE) << text;
    for (const char* startText : starts) {
      icaltimetype dtstart = wallOf(startText);
      if (dtstart.is_date && subDaily(rule)) continue;
      for (auto [offset, end] : ranges) {
        // (Walking a rule finer than a day for a year takes long.)
        if (subDaily(rule) && offset > 100 * day) continue;
        int64_t from = wallSeconds(dtstart) + offset;
        int64_t to = wallSeconds(dtstart) + end;
        SCOPED_TRACE(std::string(text) + " from " + startText + " at +" + std::to_string(offset));
        expectWhatWalkingGives(rule, dtstart, from, to);
      }
    }
  }
}

TEST(RuleExpansion, CountIncludesDtstartEvenWhenTheRuleSkipsIt) {
  prepareLibical();
  // 2024-01-02 is a Tuesday: DTSTART, then two Mondays make three.
  icalrecurrencetype rule = icalrecurrencetype_from_string("FREQ=WEEKLY;BYDAY=MO;COUNT=3");
  icaltimetype dtstart = wallOf("20240102T090000");
  Expansion result = expanded(rule, dtstart, wallSeconds(dtstart), wallSeconds(dtstart) + 365 * kSecondsPerDay);
  EXPECT_EQ(result.starts, (std::vector<int64_t>{wallSeconds(wallOf("20240108T090000")),
                                                 wallSeconds(wallOf("20240115T090000"))}));
  // COUNT is counted from DTSTART however late the range begins.
  rule = icalrecurrencetype_from_string("FREQ=HOURLY;INTERVAL=5;COUNT=10");
  Expansion late = expanded(rule, wallOf("20240101T000000"), wallSeconds(wallOf("20240102T000000")),
                            wallSeconds(wallOf("20250101T000000")));
  // Five on the first day (DTSTART at midnight the first), five the next.
  std::vector<int64_t> expected;
  for (const char* hour : {"20240102T010000", "20240102T060000", "20240102T110000", "20240102T160000",
                           "20240102T210000"}) {
    expected.push_back(wallSeconds(wallOf(hour)));
  }
  EXPECT_EQ(late.starts, expected);
}

// A COUNT is counted from DTSTART, but rules whose every period holds the
// same starts count the periods before the range instead of walking them:
// what they give must be what walking gives, wherever COUNT ends.
TEST(RuleExpansion, CountedRulesJumpAheadAndGiveWhatWalkingGives) {
  prepareLibical();
  const icaltimetype dtstart = wallOf("20240101T080000");  // a Monday
  const int64_t day = kSecondsPerDay;
  const std::vector<const char*> rules = {
      "FREQ=SECONDLY;INTERVAL=7;COUNT=100000",   "FREQ=MINUTELY;COUNT=20000",
      "FREQ=HOURLY;INTERVAL=5;COUNT=300",        "FREQ=DAILY;COUNT=60",
      "FREQ=DAILY;INTERVAL=2;BYMINUTE=0,30;COUNT=61", "FREQ=WEEKLY;BYDAY=MO,WE;COUNT=25",
      "FREQ=WEEKLY;INTERVAL=3;BYHOUR=8,20;COUNT=9",   "FREQ=DAILY;BYDAY=MO,FR;COUNT=17",
  };
  const std::vector<std::pair<int64_t, int64_t>> ranges = {
      {0, 3 * day}, {9 * day + 5, 12 * day}, {40 * day, 47 * day}, {59 * day, 64 * day}, {200 * day, 210 * day}};
  for (const char* text : rules) {
    icalrecurrencetype rule = icalrecurrencetype_from_string(text);
    for (auto [offset, end] : ranges) {
      SCOPED_TRACE(std::string(text) + " at +" + std::to_string(offset / day) + " days");
      int64_t from = wallSeconds(dtstart) + offset;
      int64_t to = wallSeconds(dtstart) + end;
      expectWhatWalkingGives(rule, dtstart, from, to);
    }
  }
  // A COUNT of two billion from years back costs the range, not the years.
  const int64_t from = wallSeconds(wallOf("20260301T000000"));
  for (const char* text : {"FREQ=MINUTELY;COUNT=2000000000", "FREQ=WEEKLY;BYDAY=MO,TU;COUNT=2000000000"}) {
    SCOPED_TRACE(text);
    Expansion result = expanded(icalrecurrencetype_from_string(text), wallOf("19900101T080000"), from, from + 3 * day);
    EXPECT_FALSE(result.starts.empty());
    EXPECT_LT(result.stepsUsed, 5000u);
  }
}

// A rule without end is asked about its range only, not about every year
// since DTSTART. (The range [from, to] includes both ends.)
TEST(RuleExpansion, RulesWithoutEndCostTheirRangeNotTheirAge) {
  prepareLibical();
  const int64_t from = wallSeconds(wallOf("20260301T000000"));
  const int64_t to = from + 3 * kSecondsPerDay;
  struct Case {
    const char* rule;
    size_t starts;
  };
  for (Case c : {Case{"FREQ=DAILY", 3}, Case{"FREQ=WEEKLY;BYDAY=SU", 1}, Case{"FREQ=MONTHLY;BYMONTHDAY=2", 1},
                 Case{"FREQ=HOURLY;INTERVAL=6", 12}, Case{"FREQ=MINUTELY;INTERVAL=30", 145}}) {
    SCOPED_TRACE(c.rule);
    Expansion result = expanded(icalrecurrencetype_from_string(c.rule), wallOf("20100101T080000"), from, to);
    EXPECT_EQ(result.starts.size(), c.starts);
    EXPECT_LT(result.stepsUsed, 1000u);
  }
}

TEST(RuleExpansion, RulesThatRarelyOrNeverMatchEndQuickly) {
  prepareLibical();
  const int64_t from = wallSeconds(wallOf("20260101T000000"));
  const int64_t to = wallSeconds(wallOf("20300101T000000"));
  struct Case {
    const char* rule;
    size_t starts;
  };
  for (Case c : {Case{"FREQ=SECONDLY;BYMONTH=2;BYMONTHDAY=30", 0}, Case{"FREQ=MINUTELY;BYMONTHDAY=31;BYMONTH=4", 0},
                 Case{"FREQ=SECONDLY;BYHOUR=3;BYMINUTE=7;BYSECOND=9;BYDAY=MO;BYMONTH=1", 18},
                 Case{"FREQ=HOURLY;BYYEARDAY=366", 24}, Case{"FREQ=DAILY;BYMONTH=2;BYMONTHDAY=30", 0}}) {
    SCOPED_TRACE(c.rule);
    auto began = std::chrono::steady_clock::now();
    Expansion result = expanded(icalrecurrencetype_from_string(c.rule), wallOf("20100101T000000"), from, to,
                                1'000'000);
    EXPECT_EQ(result.starts.size(), c.starts);
    EXPECT_EQ(result.end, RuleEnd::kDone);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
  }
}

TEST(RuleExpansion, TheStepBudgetStopsTheExpansionAndKeepsWhatWasFound) {
  prepareLibical();
  icaltimetype dtstart = wallOf("20100101T080000");
  // With COUNT, a rule whose months differ must be walked from 2010.
  icalrecurrencetype rule = icalrecurrencetype_from_string("FREQ=MONTHLY;BYMONTHDAY=1,15;COUNT=100000");
  int64_t from = wallSeconds(wallOf("20260101T000000"));
  Expansion cut = expanded(rule, dtstart, from, from + 10 * kSecondsPerDay, 1000);
  EXPECT_EQ(cut.end, RuleEnd::kStepBound);
  EXPECT_THAT(cut.starts, IsEmpty());
  EXPECT_LE(cut.stepsUsed, 1000u);
  // Every second, without end: stops once the budget is spent, with the
  // starts found until then.
  rule = icalrecurrencetype_from_string("FREQ=SECONDLY");
  Expansion seconds = expanded(rule, dtstart, from, from + 400 * kSecondsPerDay, 200'000);
  EXPECT_EQ(seconds.end, RuleEnd::kStepBound);
  EXPECT_GT(seconds.starts.size(), 80'000u);
  EXPECT_EQ(seconds.starts.front(), from);
  EXPECT_LE(seconds.stepsUsed, 200'000u);
}

TEST(RuleExpansion, TheCallerCanStopIt) {
  prepareLibical();
  size_t steps = 1000;
  int taken = 0;
  RuleEnd end = expandRule(icalrecurrencetype_from_string("FREQ=DAILY"), wallOf("20240101T090000"), 0,
                           wallSeconds(wallOf("20250101T000000")), steps, [&](const icaltimetype&) {
                             return ++taken < 3;
                           });
  EXPECT_EQ(end, RuleEnd::kStoppedByCaller);
  EXPECT_EQ(taken, 3);
}

TEST(RuleExpansion, RulesLibicalRefusesAreRejected) {
  prepareLibical();
  for (const char* rule : {"FREQ=DAILY;BYWEEKNO=3", "FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=30"}) {
    SCOPED_TRACE(rule);
    Expansion result = expanded(icalrecurrencetype_from_string(rule), wallOf("20240101T090000"), 0,
                                wallSeconds(wallOf("20250101T000000")));
    EXPECT_EQ(result.end, RuleEnd::kRejected);
  }
  // Finer than a day on an all-day DTSTART.
  Expansion hourly = expanded(icalrecurrencetype_from_string("FREQ=HOURLY"), wallOf("20240101"), 0,
                              wallSeconds(wallOf("20250101T000000")));
  EXPECT_EQ(hourly.end, RuleEnd::kRejected);
}

}  // namespace
}  // namespace kivo

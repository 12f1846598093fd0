/*
 * Checks the time span that occurrencesInText() works out for a text's events, and the window test
 * built on it. Calendar text goes in through the same call that lists occurrences, so parsing,
 * grouping into series and seriesSpan() run together. One table pins both ends of the span to the
 * second, while other tests check the rule steps spent, the empty span and the comparison at a
 * window's edges. The last test takes spans and occurrences from separate calls and compares them
 * under three user offsets.
 */
#include "eventstore/recurrence/item_span.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "eventstore/testing/calendar_text.h"

namespace kivo {
namespace {

using testing::calendarText;
using testing::utc;

using testing::event;

constexpr int64_t kDay = 86'400;
constexpr int64_t kNoLow = ItemSpan::kNoLowerBound;
constexpr int64_t kNoHigh = ItemSpan::kNoUpperBound;

// Expected bounds are written with Z even for zoned or floating events, because the span reads
// wall-clock fields as UTC: 10:00 in Tokyo is bounded from 10:00Z, not from 01:00Z.
int64_t at(const char* iso) { return static_cast<int64_t>(utc(iso).time_since_epoch().count()); }

struct SpanOutcome {
  ItemSpan span;
  std::vector<std::string> problems;
};

// The window here must not be empty: for an empty one occurrencesInText() returns before it reads
// the text and leaves the span unbounded. Its dates do not matter otherwise, since seriesSpan() is
// not given the window; events in 2025 or 2028 are bounded just the same.
SpanOutcome spanOfText(const std::string& text, const LocalTime& local) {
  SpanOutcome outcome;
  occurrencesInText(text, utc("2027-01-01T00:00:00Z"), utc("2027-01-02T00:00:00Z"), local, {},
                    [&](const std::string& problem) { outcome.problems.push_back(problem); }, &outcome.span);
  return outcome;
}

// Both ends are compared for equality, so a looser bound fails as well as a tighter one; kNoLow
// and kNoHigh stand for an end that must be open.
struct SpanCase {
  const char* name;
  std::string body;
  int64_t first;
  int64_t last;
};

TEST(ItemSpanTest, BoundsEachKindOfEventWithThreeDaysToSpare) {
  auto local = fixedOffsetLocalTime(0);
  const int64_t hour = 3600;
  const int64_t margin = 3 * kDay;
  // Lengths count at their longest: the one-day event gets 25 hours, and the P2D period 50. The
  // UNTIL of 1 June 00:00Z gains a day for the wall clock, then the event's hour, then the margin.
  // The weekly COUNT=4 starts on Wednesday 10 March and goes on to the 15th, 17th and 22nd. The
  // yearly COUNT=50 passes the horizon of 20 * 366 days before its last start, so its upper end is
  // open.
  std::vector<SpanCase> cases = {
      {"one UTC event", event("UID:a\nDTSTART:20270310T100000Z\nDTEND:20270310T110000Z\n"),
       at("2027-03-10T10:00:00Z") - margin, at("2027-03-10T11:00:00Z") + margin},
      {"a zoned event is bounded by its wall clock",
       event("UID:a\nDTSTART;TZID=Asia/Tokyo:20270310T100000\nDURATION:PT2H\n"), at("2027-03-10T10:00:00Z") - margin,
       at("2027-03-10T12:00:00Z") + margin},
      {"an all-day event's days may last 25 hours", event("UID:a\nDTSTART;VALUE=DATE:20270310\n"),
       at("2027-03-10T00:00:00Z") - margin, at("2027-03-10T00:00:00Z") + 25 * hour + margin},
      {"UNTIL in UTC may be a day behind the wall clock",
       event("UID:a\nDTSTART:20270310T100000\nDTEND:20270310T110000\nRRULE:FREQ=WEEKLY;UNTIL=20270601T000000Z\n"),
       at("2027-03-10T10:00:00Z") - margin, at("2027-06-02T00:00:00Z") + hour + margin},
      {"COUNT is followed to its last start",
       event("UID:a\nDTSTART:20270310T100000Z\nDTEND:20270310T110000Z\nRRULE:FREQ=DAILY;COUNT=5\n"),
       at("2027-03-10T10:00:00Z") - margin, at("2027-03-14T11:00:00Z") + margin},
      {"COUNT through libical's iterator",
       event("UID:a\nDTSTART:20270131T100000Z\nRRULE:FREQ=MONTHLY;BYMONTHDAY=-1;COUNT=3\n"),
       at("2027-01-31T10:00:00Z") - margin, at("2027-03-31T10:00:00Z") + margin},
      {"a COUNT that runs for decades is unbounded",
       event("UID:a\nDTSTART:20270310T100000Z\nRRULE:FREQ=YEARLY;COUNT=50\n"), at("2027-03-10T10:00:00Z") - margin,
       kNoHigh},
      {"a COUNT of billions every minute is unbounded",
       event("UID:a\nDTSTART:20270310T100000Z\nRRULE:FREQ=MINUTELY;COUNT=2000000000\n"),
       at("2027-03-10T10:00:00Z") - margin, kNoHigh},
      {"a weekly COUNT is followed to its last start",
       event("UID:a\nDTSTART:20270310T100000Z\nRRULE:FREQ=WEEKLY;BYDAY=MO,WE;COUNT=4\n"),
       at("2027-03-10T10:00:00Z") - margin, at("2027-03-22T10:00:00Z") + margin},
      {"a rule without end is unbounded", event("UID:a\nDTSTART:20270310T100000Z\nRRULE:FREQ=MONTHLY\n"),
       at("2027-03-10T10:00:00Z") - margin, kNoHigh},
      {"an RDATE before DTSTART and a PERIOD's own length",
       event("UID:a\nDTSTART:20270310T100000Z\nRDATE;VALUE=PERIOD:20270101T000000Z/PT2H,20270401T000000Z/P2D\n"),
       at("2027-01-01T00:00:00Z") - margin, at("2027-04-01T00:00:00Z") + 2 * 25 * hour + margin},
      {"an override moved far away",
       event("UID:a\nDTSTART:20270310T100000Z\nRRULE:FREQ=DAILY;COUNT=3\n") +
           event("UID:a\nRECURRENCE-ID:20270311T100000Z\nDTSTART:20280101T100000Z\nDURATION:PT1H\n"),
       at("2027-03-10T10:00:00Z") - margin, at("2028-01-01T11:00:00Z") + margin},
      {"an override without its master", event("UID:a\nRECURRENCE-ID:20270311T100000Z\nDTSTART:20270301T100000Z\n"),
       at("2027-03-01T10:00:00Z") - margin, at("2027-03-01T10:00:00Z") + margin},
      {"THISANDFUTURE moves without bound",
       event("UID:a\nDTSTART:20270310T100000Z\nRRULE:FREQ=DAILY;COUNT=3\n") +
           event("UID:a\nRECURRENCE-ID;RANGE=THISANDFUTURE:20270311T100000Z\nDTSTART:20270311T120000Z\n"),
       kNoLow, kNoHigh},
      {"several events in one file", event("UID:a\nDTSTART:20270310T100000Z\n") + event("UID:b\nDTSTART:20250101T000000Z\n"),
       at("2025-01-01T00:00:00Z") - margin, at("2027-03-10T10:00:00Z") + margin},
  };
  for (const SpanCase& c : cases) {
    SCOPED_TRACE(c.name);
    SpanOutcome outcome = spanOfText(calendarText(c.body), *local);
    // The message is evaluated only when the expectation fails, which is when the list has a first
    // element; front() is not called on an empty list.
    EXPECT_TRUE(outcome.problems.empty()) << outcome.problems.front();
    EXPECT_EQ(outcome.span.first, c.first);
    EXPECT_EQ(outcome.span.last, c.last);
  }
}

// Following a COUNT to its last start is rule steps like any other, paid
// from the query's budget; a rule that counts without walking pays almost
// nothing to be found unbounded.
TEST(ItemSpanTest, FollowingACountSpendsTheQuerysSteps) {
  auto local = fixedOffsetLocalTime(0);
  struct Case {
    const char* rule;
    bool bounded;
    size_t leastSteps, mostSteps;
  };
  // The weekly rule has about 2,091 starts within the 7,320-day horizon, so a limit of 2,000 steps
  // tells the quick answer from a full walk. The last rule makes five starts a week: 2,000 of them
  // take 400 weeks, or 2,800 days, which is inside the horizon, so it must be walked and comes out
  // bounded.
  for (const Case& c : {Case{"FREQ=MINUTELY;COUNT=2000000000", false, 0, 2000},
                        Case{"FREQ=WEEKLY;BYDAY=MO,TU;COUNT=2000000000", false, 0, 2000},
                        Case{"FREQ=DAILY;BYDAY=MO,TU,WE,TH,FR;COUNT=2000", true, 2000, 50'000}}) {
    SCOPED_TRACE(c.rule);
    constexpr size_t kSteps = 1'000'000;
    // Each case needs its own budget, because spent steps add up and are not given back. The
    // budget is also far larger than mostSteps: a walk cut short for lack of steps would report
    // the rule as unbounded.
    QueryBudget budget(kSteps, kSteps, 1u << 30);
    ExpansionLimits limits;
    limits.budget = &budget;
    // Text that cannot be read leaves the span unbounded, which is what two of the cases expect.
    // The problem sink below fails the test then, so they cannot pass that way.
    ItemSpan span;
    // A window before DTSTART: only the span is worked out.
    occurrencesInText(calendarText(event(std::string("UID:a\nDTSTART:20200101T100000Z\nRRULE:") + c.rule + "\n")),
                      utc("2019-01-01T00:00:00Z"), utc("2019-01-02T00:00:00Z"), *local, limits,
                      [](const std::string& problem) { ADD_FAILURE() << problem; }, &span);
    EXPECT_EQ(span.last != kNoHigh, c.bounded);
    size_t spent = kSteps - budget.stepsLeft();
    EXPECT_GE(spent, c.leastSteps);
    EXPECT_LE(spent, c.mostSteps);
  }
}

// A VTODO gives no event record, so the span keeps its default, with `first` at the largest value
// and `last` at the smallest. That differs from unreadable text, whose span is unbounded and meets
// every window.
TEST(ItemSpanTest, TextWithoutEventsIsEmptyAndMeetsNoWindow) {
  auto local = fixedOffsetLocalTime(0);
  SpanOutcome outcome = spanOfText(calendarText("BEGIN:VTODO\nUID:t\nSUMMARY:x\nEND:VTODO\n"), *local);
  EXPECT_TRUE(outcome.span.isEmpty());
  EXPECT_FALSE(outcome.span.mayOverlap(utc("1970-01-01T00:00:00Z"), utc("9999-01-01T00:00:00Z")));
}

TEST(ItemSpanTest, OverlapIncludesBothEndsAndOpenEnds) {
  Instant start = utc("2027-03-10T00:00:00Z");
  Instant end = utc("2027-03-11T00:00:00Z");
  struct Case {
    ItemSpan span;
    bool overlaps;
  };
  // Both comparisons must hold, so an open end alone is not enough: a span without a lower bound
  // that ends on 9 March still misses the window of 10 March. A span that begins exactly at the
  // window's end counts, and one that begins a second later does not.
  std::vector<Case> cases = {
      {{at("2027-03-11T00:00:00Z"), at("2027-03-12T00:00:00Z")}, true},   // begins at the window's end
      {{at("2027-03-09T00:00:00Z"), at("2027-03-10T00:00:00Z")}, true},   // ends at its start
      {{at("2027-03-11T00:00:01Z"), at("2027-03-12T00:00:00Z")}, false},  // after
      {{at("2027-03-08T00:00:00Z"), at("2027-03-09T23:59:59Z")}, false},  // before
      {{kNoLow, at("2027-03-09T00:00:00Z")}, false},
      {{kNoLow, at("2027-03-10T12:00:00Z")}, true},
      {{at("2027-03-12T00:00:00Z"), kNoHigh}, false},
      {{at("2027-03-10T12:00:00Z"), kNoHigh}, true},
      {ItemSpan::unbounded(), true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(cases[i].span.mayOverlap(start, end), cases[i].overlaps);
  }
}

// The span's promise: whatever the window and the user's zone, every
// occurrence lies within it.
TEST(ItemSpanTest, HoldsEveryOccurrenceInEveryZone) {
  // The zones lie far apart, at UTC+14 and UTC-11, to strain the margin in both directions. The
  // New York series repeats at 02:00 across 14 March 2027, when the clocks skip that hour.
  std::vector<std::string> bodies = {
      event("UID:a\nDTSTART:20270310T233000\nDTEND:20270311T013000\nRRULE:FREQ=DAILY;COUNT=40\n"),
      event("UID:a\nDTSTART;VALUE=DATE:20270328\nDTEND;VALUE=DATE:20270331\nRRULE:FREQ=WEEKLY;UNTIL=20270601\n"),
      event("UID:a\nDTSTART;TZID=Pacific/Kiritimati:20270310T230000\nDURATION:PT5H\n"
            "RRULE:FREQ=MONTHLY;BYDAY=-1SU;UNTIL=20271231T235959Z\n"),
      event("UID:a\nDTSTART;TZID=Pacific/Pago_Pago:20270310T000000\nDURATION:PT1H\nRRULE:FREQ=HOURLY;COUNT=100\n"),
      event("UID:a\nDTSTART;TZID=America/New_York:20270310T020000\nDURATION:P1D\nRRULE:FREQ=DAILY;COUNT=10\n"
            "EXDATE;TZID=America/New_York:20270312T020000\n") +
          event("UID:a\nRECURRENCE-ID;TZID=America/New_York:20270313T020000\nDTSTART:20270401\nDURATION:PT1H\n"),
  };
  // The offset moves floating and all-day events, while events with a TZID keep their own zone.
  for (int offsetHours : {-12, 0, 14}) {
    auto local = fixedOffsetLocalTime(offsetHours * 3600);
    for (const std::string& body : bodies) {
      SCOPED_TRACE(body + " at " + std::to_string(offsetHours));
      std::string text = calendarText(body);
      ItemSpan span = spanOfText(text, *local).span;
      // This has to stop the test: an empty span's `first` is the largest int64_t, and adding kDay
      // to it below would overflow.
      ASSERT_FALSE(span.isEmpty());
      std::vector<Occurrence> all =
          occurrencesInText(text, utc("2020-01-01T00:00:00Z"), utc("2030-01-01T00:00:00Z"), *local, {}, nullptr);
      // Without this check an expansion that found nothing would pass, as the loop would have
      // nothing to compare.
      ASSERT_FALSE(all.empty());
      // For example, the first body at +14 starts at 23:30 on 10 March by the wall clock, which is
      // 09:30Z. Its span begins three days before 23:30Z, at 23:30Z on 7 March, so well over a day
      // is still left.
      for (const Occurrence& occurrence : all) {
        // At least a day inside at both ends.
        EXPECT_LE(span.first + kDay, occurrence.start.time_since_epoch().count());
        EXPECT_GE(span.last - kDay, occurrence.end.time_since_epoch().count());
      }
    }
  }
}

}  // namespace
}  // namespace kivo

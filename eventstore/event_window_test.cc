#include "eventstore/event_window.h"

#include <gtest/gtest.h>

namespace kivo {
namespace {

Instant at(double seconds) { return Instant(Seconds(seconds)); }

TEST(EventWindowTest, ShortensOnlyWindowsLongerThanFourYears) {
  const double day = 86400;
  const double fourYears = 1461 * day;
  struct Case {
    double start, end;
    double expectedEnd;
    bool shortened;
  } cases[] = {
      {0, day, day, false},                              // an ordinary window
      {0, fourYears, fourYears, false},                  // exactly four years
      {0.5, fourYears + 0.5, fourYears + 0.5, false},    // sub-second parts kept
      {0, fourYears + 1, fourYears, true},               // one second too long
      {-fourYears, 10 * fourYears, 0, true},             // from before 1970
      {day, 0, 0, false},                                // end before start: kept, holds nothing
  };
  for (const Case& c : cases) {
    EventWindow window = eventWindow(at(c.start), at(c.end));
    EXPECT_EQ(window.start, at(c.start)) << c.start << ".." << c.end;
    EXPECT_EQ(window.end, at(c.expectedEnd)) << c.start << ".." << c.end;
    EXPECT_EQ(window.shortened, c.shortened) << c.start << ".." << c.end;
  }
}

}  // namespace
}  // namespace kivo

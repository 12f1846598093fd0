/*
 * Sorts a copy of eight hand-made events, where each step of the ordering decides at least one
 * place, and compares it with pointers into the unsorted vector.
 */
#include "eventstore/event_order.h"

#include <gtest/gtest.h>

#include <memory>

namespace kivo {
namespace {

TEST(EventOrder, ByStartEndTitleAndCalendarTitleKeepingTies) {
  auto calendar = [](std::optional<std::string> title) {
    return std::make_shared<const EventCalendar>(EventCalendar{std::move(title), std::nullopt});
  };
  auto at = [](double seconds) { return Instant(Seconds(seconds)); };
  auto work = calendar("Work");
  auto home = calendar("Home");
  auto untitled = calendar(std::nullopt);
  std::vector<Event> events = {
      {"b", at(10), at(20), false, work},          // 0
      {"a", at(10), at(30), false, work},          // 1: later end
      {"a", at(10), at(20), false, work},          // 2: title a before b
      {std::nullopt, at(10), at(20), false, work}, // 3: no title sorts as ""
      {"a", at(10), at(20), false, home},          // 4: Home before Work
      {"a", at(10), at(20), false, untitled},      // 5: no calendar title first
      {"z", at(5), at(100), false, work},          // 6: earliest start
      {"b", at(10), at(20), false, work},          // 7: equal to 0, stays after it
  };
  // The copy leaves `events` in input order, so the indexes and pointers below stay valid.
  std::vector<Event> sorted = events;
  sortEvents(sorted);
  // Event 6 starts at 5 and leads; event 1 ends at 30 and comes last. Between them titles go "",
  // a, b, and the three a's follow their calendars: none, Home, Work.
  std::vector<const Event*> expected = {&events[6], &events[3], &events[5], &events[4],
                                        &events[2], &events[0], &events[7], &events[1]};
  ASSERT_EQ(sorted.size(), expected.size());
  for (size_t i = 0; i < sorted.size(); ++i) {
    EXPECT_EQ(sorted[i].title, expected[i]->title) << i;
    EXPECT_EQ(*sorted[i].end, *expected[i]->end) << i;
    // Compares the pointers, so the very same calendar object must come back.
    EXPECT_EQ(sorted[i].calendar, expected[i]->calendar) << i;
  }
}

}  // namespace
}  // namespace kivo

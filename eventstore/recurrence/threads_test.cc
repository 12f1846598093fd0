// The store expands the files of a calendar on several threads at once.

#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "eventstore/recurrence/occurrences.h"
#include "eventstore/testing/calendar_text.h"
#include "eventstore/ical/libical.h"

namespace kivo {
namespace {

std::vector<std::string> texts() {
  std::vector<std::string> result;
  // Zones no other test here uses, so that their first lookups race.
  for (const char* zone : {"Asia/Kolkata", "Pacific/Auckland", "America/Chicago", "Europe/Lisbon", "Asia/Kathmandu",
                           "America/St_Johns", "/mozilla.org/20050126_1/Africa/Nairobi"}) {
    // The weekly rule starts on Friday, 5 January. The EXDATE removes Monday the 8th, and the
    // override moves Friday the 12th to Saturday the 13th at 17:00, so each zone is looked up for
    // these values too.
    result.push_back(testing::calendarText(
        std::string("BEGIN:VEVENT\nUID:") + zone + "\nDTSTART;TZID=" + zone +
        ":20240105T093000\nDURATION:PT45M\nRRULE:FREQ=WEEKLY;BYDAY=MO,FR\nEXDATE;TZID=" + zone +
        ":20240108T093000\nSUMMARY:" + zone + "\nEND:VEVENT\nBEGIN:VEVENT\nUID:" + zone +
        "\nRECURRENCE-ID;TZID=" + zone + ":20240112T093000\nDTSTART;TZID=" + zone +
        ":20240113T170000\nDURATION:PT1H\nEND:VEVENT\n"));
  }
  // Times without a zone are read through the local time instead. Seven does not divide 24, so the
  // hours drift: 07:00, 14:00, 21:00, then 04:00 the next day.
  result.push_back(testing::calendarText(
      "BEGIN:VEVENT\nUID:f\nDTSTART:20240101T070000\nRRULE:FREQ=HOURLY;INTERVAL=7\nEND:VEVENT\n"
      "BEGIN:VEVENT\nUID:d\nDTSTART;VALUE=DATE:20240101\nRRULE:FREQ=DAILY\nEND:VEVENT\n"));
  return result;
}

TEST(RecurrenceThreads, ParallelExpansionsAgreeWithSerialOnes) {
  prepareLibical();
  const std::vector<std::string> inputs = texts();
  auto local = fixedOffsetLocalTime(3600);
  const Instant from = testing::utc("2024-01-01T00:00:00Z");
  const Instant to = testing::utc("2024-04-01T00:00:00Z");
  constexpr int kThreads = 4;
  constexpr int kRounds = 5;
  // Sized before the threads start, so each one writes only to its own row and needs no lock.
  std::vector<std::vector<std::vector<Occurrence>>> found(kThreads, std::vector<std::vector<Occurrence>>(inputs.size()));
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Holds each thread until all four are here, so that the first zone lookups can overlap.
      start.arrive_and_wait();
      for (int round = 0; round < kRounds; ++round) {
        for (size_t i = 0; i < inputs.size(); ++i) {
          // Thread 3 visits texts 3 to 7, then 0 to 2, so the threads begin on different zones.
          size_t which = (i + t) % inputs.size();
          found[t][which] = occurrencesInText(inputs[which], from, to, *local, {}, nullptr);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (size_t i = 0; i < inputs.size(); ++i) {
    // The serial run comes after the joins: earlier, it would fill the zone caches and leave the
    // threads no first lookups to race on.
    std::vector<Occurrence> serial = occurrencesInText(inputs[i], from, to, *local, {}, nullptr);
    // Keeps empty results from passing as agreement.
    EXPECT_GT(serial.size(), 10u) << i;
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(found[t][i], serial) << "text " << i << ", thread " << t;
  }
}

}  // namespace
}  // namespace kivo

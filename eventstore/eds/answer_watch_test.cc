/*
 * Runs the watch against simulated readers, one thread per calendar, and checks which of them get
 * cut off and that watching ends in time. The readers only sleep and poll their cancellable, so no
 * calendar service is involved. Each reader reports that it has finished, which is what lets
 * watch() return.
 */
#include "eventstore/eds/answer_watch.h"

#include <gtest/gtest.h>

#include <thread>

namespace kivo {
namespace {

using namespace std::chrono_literals;

// A reader that makes requests of the given lengths, one after another,
// each ended early when its calendar is cancelled.
void read(AnswerWatch& watch, size_t calendar, std::vector<std::chrono::milliseconds> requests) {
  for (std::chrono::milliseconds length : requests) {
    AnswerWatch::Request request(watch, calendar);
    const auto end = std::chrono::steady_clock::now() + length;
    while (std::chrono::steady_clock::now() < end && !g_cancellable_is_cancelled(watch.cancellable(calendar))) {
      std::this_thread::sleep_for(1ms);
    }
  }
  watch.finished(calendar);
}

TEST(AnswerWatch, CutsOffOnlyACalendarThatKeepsTheReaderWaitingPastTheLimitAtAStretch) {
  struct Case {
    const char* what;
    std::vector<std::chrono::milliseconds> requests;
    bool cutOff;
  } cases[] = {
      {"answers at once", {5ms}, false},
      {"several answers, longer than the limit together", {150ms, 150ms, 150ms}, false},
      {"never answers", {60s}, true},
      {"answers, then stops answering", {5ms, 60s}, true},
  };
  // The three 150 ms requests add up to 450 ms, past the limit, but each starts a new wait of
  // about 150 ms, so that calendar is not cut off.
  const auto limit = 250ms;
  AnswerWatch watch(std::size(cases), limit);
  std::vector<std::thread> readers;
  for (size_t i = 0; i < std::size(cases); ++i) readers.emplace_back(read, std::ref(watch), i, cases[i].requests);
  const auto start = std::chrono::steady_clock::now();
  watch.watch();
  const auto took = std::chrono::steady_clock::now() - start;
  for (std::thread& reader : readers) reader.join();

  EXPECT_LT(took, 2s) << "the calendars that never answer are cut off near the limit, not waited for";
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(watch.cutOff(i), cases[i].cutOff) << cases[i].what;
    EXPECT_EQ(g_cancellable_is_cancelled(watch.cancellable(i)) != FALSE, cases[i].cutOff) << cases[i].what;
  }
}

TEST(AnswerWatch, NoCalendarsEndsAtOnce) {
  // With no slots the finished count of 0 already equals their number, so watch() returns without
  // waiting and the 1 s limit plays no part.
  AnswerWatch watch(0, 1s);
  const auto start = std::chrono::steady_clock::now();
  watch.watch();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
}

}  // namespace
}  // namespace kivo

/*
 * Checks that answers run on threads other than the caller's and that both the destructor and
 * joinAll() wait for them, with sleeps that tend to keep answers unfinished when the joining
 * starts.
 */
#include "eventstore/answer_threads.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace kivo {
namespace {

using namespace std::chrono_literals;

TEST(AnswerThreads, AnswersRunOffTheCallersThreadAndAreAllJoined) {
  std::atomic<int> answered{0};
  std::thread::id caller = std::this_thread::get_id();
  std::atomic<bool> ranOnCaller{false};
  {
    AnswerThreads answers;
    for (int i = 0; i < 4; ++i) {
      answers.spawn([&] {
        std::this_thread::sleep_for(10ms);
        if (std::this_thread::get_id() == caller) ranOnCaller = true;
        ++answered;
      });
    }
  }  // the destructor waits for all four
  EXPECT_EQ(answered, 4);
  EXPECT_FALSE(ranOnCaller);
}

TEST(AnswerThreads, JoinAllWaitsForAnswersThatAnAnswerStarts) {
  AnswerThreads answers;
  std::atomic<bool> innerDone{false};
  answers.spawn([&] {
    answers.spawn([&] {
      std::this_thread::sleep_for(20ms);
      innerDone = true;
    });
  });
  // If the first round takes only the outer thread, joining it guarantees that the inner one is
  // listed for the next.
  answers.joinAll();
  EXPECT_TRUE(innerDone);
  answers.joinAll();  // nothing left: returns at once
}

}  // namespace
}  // namespace kivo

#include "eventstore/access.h"

#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "eventstore/testing/memory_store.h"

namespace kivo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(AwaitAccess, TheFlagAloneDecides) {
  struct Case {
    MemoryStore::AccessAnswer answer;
    std::chrono::milliseconds delay;
    AccessOutcome expected;
  } cases[] = {
      {MemoryStore::AccessAnswer::Grant, 0ms, AccessOutcome::Granted},
      {MemoryStore::AccessAnswer::Deny, 0ms, AccessOutcome::Denied},
      {MemoryStore::AccessAnswer::GrantWithError, 0ms, AccessOutcome::Granted},
      {MemoryStore::AccessAnswer::DenyWithError, 0ms, AccessOutcome::Denied},
      {MemoryStore::AccessAnswer::Grant, 30ms, AccessOutcome::Granted},
      {MemoryStore::AccessAnswer::Deny, 30ms, AccessOutcome::Denied},
  };
  for (const Case& c : cases) {
    MemoryStore store;
    store.answerAccess(c.answer, c.delay);
    EXPECT_EQ(awaitAccess(store, EntityType::Reminder, 5s), c.expected)
        << "answer " << static_cast<int>(c.answer) << " after " << c.delay.count() << " ms";
    ASSERT_EQ(store.callCount("requestAccess"), 1);
    EXPECT_EQ(store.calls()[0].subject, "reminders");
  }
  MemoryStore events;
  EXPECT_EQ(awaitAccess(events, EntityType::Event, 5s), AccessOutcome::Granted);
  EXPECT_EQ(events.calls()[0].subject, "events");
}

TEST(AwaitAccess, NoAnswerTimesOutAfterTheLimit) {
  MemoryStore store;
  store.answerAccess(MemoryStore::AccessAnswer::Never);
  Clock::time_point before = Clock::now();
  EXPECT_EQ(awaitAccess(store, EntityType::Reminder, 50ms), AccessOutcome::TimedOut);
  Clock::duration waited = Clock::now() - before;
  EXPECT_GE(waited, 50ms);
  EXPECT_LT(waited, 2s);
  EXPECT_EQ(store.callCount("requestAccess"), 1) << "the request is never repeated";
}

TEST(AwaitAccess, AGrantAfterTheDeadlineStaysATimeOut) {
  MemoryStore store;
  store.answerAccess(MemoryStore::AccessAnswer::Grant, 150ms);
  EXPECT_EQ(awaitAccess(store, EntityType::Reminder, 20ms), AccessOutcome::TimedOut);
  // The handler now runs after its caller has gone; what it touches must
  // still be alive (AddressSanitizer watches this).
  store.waitForAnswers();
}

TEST(AwaitAccess, TheDeadlineStartsWhenTheRequestCallReturns) {
  MemoryStore store;
  store.delayAsyncCalls(150ms);
  store.answerAccess(MemoryStore::AccessAnswer::Grant, 20ms);
  EXPECT_EQ(awaitAccess(store, EntityType::Reminder, 100ms), AccessOutcome::Granted);
}

TEST(Handoff, FirstValueWinsAndAnEarlyValueIsKept) {
  Handoff<int> handoff;
  handoff.deliver(1);
  handoff.deliver(2);
  EXPECT_EQ(handoff.waitUntil(Clock::now()), 1) << "a value delivered before the wait is not lost";

  auto fromThread = std::make_shared<Handoff<std::string>>();
  std::thread answer([fromThread] { fromThread->deliver("from another thread"); });
  EXPECT_EQ(fromThread->waitUntil(Clock::now() + 5s), "from another thread");
  answer.join();

  Handoff<int> never;
  EXPECT_EQ(never.waitUntil(Clock::now() + 10ms), std::nullopt);
}

// The host waits on every run for the access answer and for the fetch, so a
// waiter that notices a delivered value only at its next poll adds that
// delay to each sync. Summed over rounds, lateness that is a scheduling
// hiccup stays small; a poll interval of tens of milliseconds does not.
TEST(Handoff, AWaiterWakesAsSoonAsTheValueArrives) {
  constexpr int kRounds = 10;
  Clock::duration lateness{};
  for (int round = 0; round < kRounds; ++round) {
    auto handoff = std::make_shared<Handoff<Clock::time_point>>();
    std::thread answer([handoff] {
      std::this_thread::sleep_for(100ms);
      handoff->deliver(Clock::now());
    });
    std::optional<Clock::time_point> deliveredAt = handoff->waitUntil(Clock::now() + 30s);
    const Clock::time_point wokeAt = Clock::now();
    answer.join();
    ASSERT_TRUE(deliveredAt);
    lateness += wokeAt - *deliveredAt;
  }
  EXPECT_LT(lateness, 150ms) << "summed over " << kRounds << " rounds";
}

}  // namespace
}  // namespace kivo

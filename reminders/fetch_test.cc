/*
 * Runs fetchWithin against an in-memory store whose answer can be made to come late, never or as a
 * failure. The fixture fills two lists, so a fetch can be seen to keep to one of them. The cases
 * then check what ends the wait, a failure or the limit, and from which moment that limit is
 * counted.
 */
#include "reminders/fetch.h"

#include <gtest/gtest.h>

#include "eventstore/memory_store.h"

namespace kivo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class FetchWithin : public ::testing::Test {
 protected:
  void SetUp() override {
    store.addAccount(Account{"local", AccountType::Local});
    list = store.addList("KivoDek", "local");
    ReminderList other = store.addList("Other", "local");
    // `list` comes twice, so it holds two reminders and `other` one; a fetch that ignored the list
    // would answer three.
    for (const ReminderList* in : {&list, &other, &list}) {
      Reminder reminder;
      reminder.listIdentifier = in->identifier;
      store.addReminder(reminder);
    }
  }

  MemoryStore store;
  ReminderList list;
};

TEST_F(FetchWithin, AnswersOfTheStore) {
  std::optional<std::vector<ReminderRef>> all = fetchWithin(store, list, 5s);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u) << "only the list's own reminders";

  store.answerFetch(MemoryStore::FetchAnswer::Nothing, 20ms);
  Clock::time_point before = Clock::now();
  EXPECT_FALSE(fetchWithin(store, list, 5s)) << "a list the store could not read is no empty list";
  EXPECT_LT(Clock::now() - before, 4s) << "the failure ends the wait at once";
}

TEST_F(FetchWithin, TimesOut) {
  store.answerFetch(MemoryStore::FetchAnswer::Never);
  Clock::time_point before = Clock::now();
  EXPECT_FALSE(fetchWithin(store, list, 50ms));
  EXPECT_GE(Clock::now() - before, 50ms);

  store.answerFetch(MemoryStore::FetchAnswer::Reminders, 150ms);
  EXPECT_FALSE(fetchWithin(store, list, 20ms)) << "a late answer does not count";
  store.waitForAnswers();  // the late handler must find its memory alive
}

TEST_F(FetchWithin, TheLimitStartsWhenTheFetchCallReturns) {
  // Counted from the start of the call, the 150ms delay alone would use up the 100ms limit;
  // counted from its return, only the 20ms answer has to fit.
  store.delayAsyncCalls(150ms);
  store.answerFetch(MemoryStore::FetchAnswer::Reminders, 20ms);
  EXPECT_TRUE(fetchWithin(store, list, 100ms));
}

}  // namespace
}  // namespace kivo

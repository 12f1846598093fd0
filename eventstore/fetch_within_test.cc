/*
 * Runs fetchWithin() against a MemoryStore whose answer and delays each test sets, and checks the
 * result and the time taken. The fixture is built anew for each test, so these settings don't
 * carry over.
 */
#include "eventstore/access.h"

#include <gtest/gtest.h>

#include "eventstore/testing/memory_store.h"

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
    // `list` gets two reminders and `other` one, so a fetch that ignored the list would return
    // three.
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
  Result<std::vector<ReminderRef>> all = fetchWithin(store, list, 5s);
  ASSERT_TRUE(all.isOk());
  EXPECT_EQ(all.value().size(), 2u) << "only the list's own reminders";

  store.answerFetch(MemoryStore::FetchAnswer::Nothing, 20ms);
  Clock::time_point before = Clock::now();
  Result<std::vector<ReminderRef>> failed = fetchWithin(store, list, 5s);
  EXPECT_FALSE(failed.isOk()) << "a list the store could not read is no empty list";
  EXPECT_NE(failed.status().message().find("could not be read"), std::string::npos) << "the store's reason is kept";
  // The bound lies below the 5 s limit, so waiting out the limit would fail here.
  EXPECT_LT(Clock::now() - before, 4s) << "the failure ends the wait at once";
}

TEST_F(FetchWithin, TimesOut) {
  store.answerFetch(MemoryStore::FetchAnswer::Never);
  Clock::time_point before = Clock::now();
  Result<std::vector<ReminderRef>> late = fetchWithin(store, list, 50ms);
  EXPECT_FALSE(late.isOk());
  EXPECT_NE(late.status().message().find("did not answer within 50 ms"), std::string::npos) << late.status().message();
  EXPECT_GE(Clock::now() - before, 50ms);

  store.answerFetch(MemoryStore::FetchAnswer::Reminders, 150ms);
  // The answer is due after 150 ms, well past the 20 ms limit.
  EXPECT_FALSE(fetchWithin(store, list, 20ms).isOk()) << "a late answer does not count";
  store.waitForAnswers();  // the late handler must find its memory alive
}

TEST_F(FetchWithin, TheLimitStartsWhenTheFetchCallReturns) {
  store.delayAsyncCalls(150ms);
  store.answerFetch(MemoryStore::FetchAnswer::Reminders, 20ms);
  // The call is held up for 150 ms, longer than the whole 100 ms limit. Only a limit counted from
  // the call's return leaves room for the answer 20 ms later.
  EXPECT_TRUE(fetchWithin(store, list, 100ms).isOk());
}

}  // namespace
}  // namespace kivo

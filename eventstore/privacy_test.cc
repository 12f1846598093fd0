/*
 * Runs the privacy gate over a MemoryStore and compares what the caller sees with the calls the
 * backend counted. Each test hands the backend's ownership to the gate; two keep a plain reference
 * for counting, which stays valid only as long as the gate lives. The cases cover the two
 * switches, the delivery of a denial, and the forwarding of other calls.
 */
#include "eventstore/privacy.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "eventstore/access.h"
#include "eventstore/testing/memory_store.h"

namespace kivo {
namespace {

using namespace std::chrono_literals;

// Each switch denies its own kind of entry without asking the backend; the
// other kind goes to the backend, whose answer counts.
TEST(PrivacySettings, DenyTheirKindWithoutAskingTheBackend) {
  // One row is one request. For example, with reminders denied and the calendar allowed, an Event
  // request must reach the backend once and be granted, while a Reminder request must leave the
  // count at 0.
  struct Case {
    bool denyReminders;
    bool denyCalendar;
    EntityType type;
    bool backendAsked;
    AccessOutcome expected;
  } cases[] = {
      {false, false, EntityType::Reminder, true, AccessOutcome::Granted},
      {false, false, EntityType::Event, true, AccessOutcome::Granted},
      {true, false, EntityType::Reminder, false, AccessOutcome::Denied},
      {true, false, EntityType::Event, true, AccessOutcome::Granted},
      {false, true, EntityType::Event, false, AccessOutcome::Denied},
      {false, true, EntityType::Reminder, true, AccessOutcome::Granted},
      {true, true, EntityType::Event, false, AccessOutcome::Denied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "deny reminders " << c.denyReminders << ", deny calendar " << c.denyCalendar
                                    << ", asking for " << (c.type == EntityType::Reminder ? "reminders" : "events"));
    auto backend = std::make_unique<MemoryStore>();
    // Taken before the move below, which leaves the unique_ptr empty but the object where it was.
    MemoryStore& memory = *backend;
    Settings settings;
    settings.denyReminders = c.denyReminders;
    settings.denyCalendar = c.denyCalendar;
    std::unique_ptr<EventStore> store = withPrivacySettings(std::move(backend), settings);
    EXPECT_EQ(awaitAccess(*store, c.type, 5s), c.expected);
    EXPECT_EQ(memory.callCount("requestAccess"), c.backendAsked ? 1 : 0);
  }
}

TEST(PrivacySettings, ADenialComesOnceFromAnotherThreadWithAReason) {
  Settings settings;
  settings.denyReminders = true;
  std::unique_ptr<EventStore> store = withPrivacySettings(std::make_unique<MemoryStore>(), settings);
  // Carries the answering thread's id and the reason back to the test thread.
  std::promise<std::pair<std::thread::id, std::optional<std::string>>> answered;
  int calls = 0;
  store->requestAccess(EntityType::Reminder, [&](bool granted, std::optional<std::string> error) {
    EXPECT_FALSE(granted);
    // A second set_value() would throw on the answering thread, so only the first call sets it and
    // a repeat shows up in the count below.
    if (++calls == 1) answered.set_value({std::this_thread::get_id(), error});
  });
  // Blocks until the handler has answered.
  auto [thread, error] = answered.get_future().get();
  EXPECT_NE(thread, std::this_thread::get_id());
  EXPECT_EQ(error, "access to reminders is denied by the privacy settings");
  store.reset();  // joins the answering thread
  EXPECT_EQ(calls, 1);
}

// Everything but the access request reaches the backend unchanged.
TEST(PrivacySettings, PassEveryOtherCallToTheBackend) {
  auto backend = std::make_unique<MemoryStore>();
  MemoryStore& memory = *backend;
  ReminderList list = memory.addList("KivoDek", std::nullopt);
  // A commit that succeeds could not show whether the backend's own result comes back, so it is
  // made to fail.
  memory.failCommit();
  Settings settings;
  // Both switches deny, yet the calls below must go through, because the gate acts on access
  // requests alone.
  settings.denyReminders = true;
  settings.denyCalendar = true;
  std::unique_ptr<EventStore> store = withPrivacySettings(std::move(backend), settings);
  ASSERT_EQ(store->reminderLists().size(), 1u);
  EXPECT_EQ(store->reminderLists()[0].identifier, list.identifier);
  ReminderRef reminder = store->newReminder();
  reminder->listIdentifier = list.identifier;
  EXPECT_TRUE(store->saveReminder(reminder).isOk());
  EXPECT_FALSE(store->commit().isOk()) << "the backend's failure comes through";
  EXPECT_EQ(memory.callCount("saveReminder"), 1);
  EXPECT_EQ(memory.callCount("commit"), 1);
  // The result is dropped, since only the forwarding is checked.
  store->events(Instant(), Instant(Seconds(60)));
  EXPECT_EQ(memory.callCount("events"), 1);
}

}  // namespace
}  // namespace kivo

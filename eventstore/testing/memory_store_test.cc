/*
 * Drives the in-memory store through staged changes, failures switched on by the test,
 * asynchronous answers and time windows, and checks what is committed after each step. Saves and
 * removals only stage work and commit applies it, so the tests compare the caller's reminder
 * objects with the committed copies before and after that call. Failure switches are set before
 * the calls they affect. Fetch and access answers arrive through handlers, so a test has to wait
 * for them or destroy the store before it may conclude that none came.
 */
#include "eventstore/testing/memory_store.h"

#include <chrono>

#include <gtest/gtest.h>

#include "eventstore/access.h"

namespace kivo {
namespace {

using namespace std::chrono_literals;

Reminder reminderIn(const ReminderList& list, std::string title) {
  Reminder reminder;
  reminder.listIdentifier = list.identifier;
  reminder.title = std::move(title);
  return reminder;
}

// Turns the handler-based fetch into a plain call with a five-second limit. A failed result
// becomes nullopt, which keeps it distinct from a list that was read and holds no reminders.
std::optional<std::vector<ReminderRef>> fetchNow(MemoryStore& store, const ReminderList& list) {
  Result<std::vector<ReminderRef>> reminders = fetchWithin(store, list, 5s);
  if (!reminders.isOk()) return std::nullopt;
  return std::move(reminders.value());
}

// The test framework builds a new fixture for each test, so failure switches set in one do not
// reach the next. The tests rely on the insertion order here: a fetch gives milk at index 0 and
// bread at index 1.
class MemoryStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store.addAccount(Account{"local", AccountType::Local});
    list = store.addList("Errands", "local");
    milkId = store.addReminder(reminderIn(list, "milk"));
    breadId = store.addReminder(reminderIn(list, "bread"));
  }

  MemoryStore store;
  ReminderList list;
  std::string milkId, breadId;
};

TEST_F(MemoryStoreTest, StagedChangesAppearOnlyAtCommit) {
  auto fetched = fetchNow(store, list);
  ASSERT_TRUE(fetched);
  ASSERT_EQ(fetched->size(), 2u);
  ReminderRef milk = (*fetched)[0];
  milk->title = "oat milk";
  EXPECT_EQ(store.committedReminder(milkId)->title, "milk") << "fetched reminders are copies";

  ASSERT_TRUE(store.saveReminder(milk).isOk());
  ASSERT_TRUE(store.removeReminder((*fetched)[1]).isOk());
  ReminderRef eggs = store.newReminder();
  eggs->listIdentifier = list.identifier;
  eggs->title = "eggs";
  ASSERT_TRUE(store.saveReminder(eggs).isOk());
  eggs->title = "changed after the save";
  // The count is 2 before the commit and 2 after it, since one removal and one addition cancel
  // out. Size alone would not show that the batch was applied, so the later checks go by title and
  // identifier.
  EXPECT_EQ(store.committedReminders(list.identifier).size(), 2u);
  EXPECT_EQ(store.committedReminder(milkId)->title, "milk");

  ASSERT_TRUE(store.commit().isOk());
  std::vector<Reminder> after = store.committedReminders(list.identifier);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].title, "oat milk");
  EXPECT_EQ(after[1].identifier, eggs->identifier);
  EXPECT_EQ(after[1].title, "eggs") << "a save stages the fields as they were at the call";
  EXPECT_FALSE(store.committedReminder(breadId));
}

TEST_F(MemoryStoreTest, FailedCommitWritesNothingAndDropsTheBatch) {
  auto fetched = fetchNow(store, list);
  ASSERT_TRUE(fetched);
  ASSERT_TRUE(store.removeReminder((*fetched)[0]).isOk());
  store.failCommit();
  EXPECT_FALSE(store.commit().isOk());
  EXPECT_EQ(store.committedReminders(list.identifier).size(), 2u);
  // Confirms that the last logged call is the commit before its outcome is read; otherwise the
  // flag could belong to the removal.
  ASSERT_EQ(store.calls().back().operation, "commit");
  EXPECT_FALSE(store.calls().back().succeeded);
}

TEST_F(MemoryStoreTest, ChosenSavesAndRemovalsFail) {
  auto fetched = fetchNow(store, list);
  ASSERT_TRUE(fetched);
  ReminderRef milk = (*fetched)[0], bread = (*fetched)[1];

  store.failSaveOf(milkId);
  // This rule looks at the fields at the time of the save: bread passes under its first title and
  // fails once the same object is retitled.
  store.failSavesWhere([](const Reminder& r) { return r.title == "poison"; });
  // Counts removal calls from 1, whichever reminder they name, and fails just that one, so the
  // same removal of bread fails as call 2 and succeeds as call 3.
  store.failRemovalCall(2);
  EXPECT_FALSE(store.saveReminder(milk).isOk());
  EXPECT_TRUE(store.saveReminder(bread).isOk());
  bread->title = "poison";
  EXPECT_FALSE(store.saveReminder(bread).isOk());

  EXPECT_TRUE(store.removeReminder(milk).isOk()) << "removal call 1";
  EXPECT_FALSE(store.removeReminder(bread).isOk()) << "removal call 2";
  EXPECT_TRUE(store.removeReminder(bread).isOk()) << "removal call 3";
  store.failRemovalOf(breadId);
  EXPECT_FALSE(store.removeReminder(bread).isOk());

  ReminderRef orphan = store.newReminder();
  orphan->listIdentifier = "no-such-list";
  EXPECT_FALSE(store.saveReminder(orphan).isOk()) << "a reminder without an existing list cannot be saved";
  EXPECT_FALSE(store.removeReminder(orphan).isOk()) << "never stored, so nothing to remove";
  // Failed calls count too: milk once, bread three times and the orphan once make 5, of which
  // three failed.
  EXPECT_EQ(store.callCount("removeReminder"), 5);
}

TEST_F(MemoryStoreTest, FetchAnswersCanBeWithheldOrEmpty) {
  store.answerFetch(MemoryStore::FetchAnswer::Nothing);
  EXPECT_EQ(fetchNow(store, list), std::nullopt);

  store.answerFetch(MemoryStore::FetchAnswer::Never);
  bool called = false;
  // Calls the store directly, because fetchNow would sit out its whole five-second limit when no
  // answer comes.
  store.fetchReminders(list, [&called](auto) { called = true; });
  // Without this wait, an unset flag could merely mean that the answer had not arrived yet.
  store.waitForAnswers();
  EXPECT_FALSE(called);
}

TEST_F(MemoryStoreTest, NewListIsDurableAtOnceAndNotDuplicated) {
  // Set first to show that saving a new list does not depend on commit: the list is stored
  // although a commit would fail.
  store.failCommit();
  Result<ReminderList> created = store.saveNewReminderList("KivoDek", "local");
  ASSERT_TRUE(created.isOk());
  EXPECT_EQ(store.committedLists().back().identifier, created.value().identifier);
  EXPECT_FALSE(store.saveNewReminderList("KivoDek", "nowhere").isOk());

  // Called for its effect, not its result: the lists are read before "Shared" exists, so the save
  // below has to notice a list added after that read and return its identifier.
  store.reminderLists();
  ReminderList meanwhile = store.addList("Shared", "local");  // another process
  Result<ReminderList> second = store.saveNewReminderList("Shared", "local");
  ASSERT_TRUE(second.isOk());
  EXPECT_EQ(second.value().identifier, meanwhile.identifier);

  store.failListSaves();
  // Uses a title not taken so far, since an existing one could be answered with the list already
  // there.
  EXPECT_FALSE(store.saveNewReminderList("Other", "local").isOk());
}

// The window is 100 to 200 with both edges exclusive for touching events: one ending at 100 or
// starting at 200 is left out, while 50 to 150 and 190 to 250 reach inside and are found. An event
// of zero length at 120 counts as inside.
TEST(MemoryStore, EventsOverlappingTheWindow) {
  MemoryStore store;
  auto at = [](double seconds) { return Instant(Seconds(seconds)); };
  auto event = [&](std::string title, double start, double end) {
    Event e;
    e.title = std::move(title);
    e.start = at(start);
    e.end = at(end);
    return e;
  };
  store.addEvent(event("before", 0, 100));
  store.addEvent(event("touching start", 50, 100));
  store.addEvent(event("across start", 50, 150));
  store.addEvent(event("inside", 120, 130));
  store.addEvent(event("instant inside", 120, 120));
  store.addEvent(event("across end", 190, 250));
  store.addEvent(event("at end", 200, 250));
  Result<std::vector<Event>> found = store.events(at(100), at(200));
  ASSERT_TRUE(found.isOk());
  std::vector<std::string> titles;
  for (const Event& e : found.value()) titles.push_back(*e.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"across start", "inside", "instant inside", "across end"}));

  store.failEvents();
  EXPECT_FALSE(store.events(at(100), at(200)).isOk());
}

TEST(MemoryStore, DestroyingTheStoreDropsAnswersStillDelayed) {
  // Declared outside the inner block so that it outlives the store, whose handler refers to it.
  bool called = false;
  auto before = std::chrono::steady_clock::now();
  {
    MemoryStore store;
    store.answerAccess(MemoryStore::AccessAnswer::Grant, 10s);
    store.requestAccess(EntityType::Reminder, [&called](bool, std::optional<std::string>) { called = true; });
  }
  EXPECT_FALSE(called);
  // The answer is delayed by 10 s, so finishing in under 5 s shows that the destructor abandons
  // the wait instead of sitting it out.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
}

}  // namespace
}  // namespace kivo

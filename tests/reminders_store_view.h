#pragma once

// The reminders store as the end-to-end scenarios see it beside the tool,
// one view per backend, and the fixture that runs a scenario on each.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/reminders_fixture.h"

namespace kivo::hosttest {

// A reminder as another program reads it from the store.
struct StoredReminder {
  std::string uid;
  std::optional<std::string> summary;
  std::string due;  // as written ("20240501T100000"); empty for none
  // Where the store keeps it (the vdir tree: its file name); a changed
  // reminder stays there.
  std::string place;
};

// What a scenario reads and changes of the store the tool writes, as any
// other program would; failures are test failures.
class ReminderStoreView {
 public:
  virtual ~ReminderStoreView() = default;
  // The identifiers of the lists titled `title`.
  virtual std::vector<std::string> listsTitled(const std::string& title) = 0;
  // Every reminder of the list, ordered by UID.
  virtual std::vector<StoredReminder> reminders(const std::string& list) = 0;
  // Where a new reminder with this UID is kept.
  virtual std::string placeOfNew(const std::string& uid) const = 0;
  // Everything the store holds of the tool's lists, in a form that any
  // write changes (a file rewritten with the same bytes included).
  virtual std::string writtenState() = 0;
  // Another program marks the reminder completed.
  virtual bool completeElsewhere(const std::string& list, const std::string& uid) = 0;
  // Removes the list runs made (the vdir tree: the whole store), so that
  // the next run starts as the first did.
  virtual void startAfresh(const std::string& madeList) = 0;
  // How often a race of two first runs is tried (each try costs more on
  // some backends than on others).
  virtual int raceAttempts() const = 0;
};

// How a scenario opens a backend in a sandbox (settings, environment, a
// service started for it); null with `error` set when it cannot.
struct StoreUnderTest {
  const char* name;
  std::unique_ptr<ReminderStoreView> (*open)(Sandbox& sandbox, std::string& error);
};
void PrintTo(const StoreUnderTest& store, std::ostream* out);

// A reminders scenario run on each backend: the programs that link the
// backend instantiate it (INSTANTIATE_TEST_SUITE_P(Stores, ...)).
class RemindersOnStoreTest : public RemindersTest, public ::testing::WithParamInterface<StoreUnderTest> {
 protected:
  void SetUp() override;
  // Ends the backend (its service) before the sandbox goes.
  void TearDown() override { store.reset(); }

  // The one list titled "KivoDek"; a test failure and "" otherwise.
  std::string kivodek();

  std::unique_ptr<ReminderStoreView> store;
};

// The sandbox's vdir tree, from no store at all; or from a local account
// without any list.
std::unique_ptr<ReminderStoreView> openVdirView(Sandbox& sandbox, std::string& error);
std::unique_ptr<ReminderStoreView> openVdirViewWithEmptyAccount(Sandbox& sandbox);

// Two runs that find no list at the same moment, started again and again:
// each time both must end up in the same one new list.
void expectTwoFirstRunsMakeOneList(Sandbox& sandbox, ReminderStoreView& store);

// Names an instantiation's tests by their store ("/Vdir", "/Eds").
std::string storeName(const ::testing::TestParamInfo<StoreUnderTest>& info);

}  // namespace kivo::hosttest

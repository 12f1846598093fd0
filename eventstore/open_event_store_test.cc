/*
 * Checks which backend a name selects and what the opened store does on disk. The disk tests point
 * storeRoot at a path not yet created inside a temporary directory, so its existence afterwards
 * shows whether a backend prepared anything.
 */
#include "eventstore/open_event_store.h"

#include <gtest/gtest.h>

#include "eventstore/vdir/testing/tree_snapshot.h"
#include "eventstore/testing/await.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;

TEST(OpenEventStore, OpensTheVdirTreeBehindThePrivacySettings) {
  testing::TempDir dir;
  Settings settings;
  settings.storeRoot = dir.path() / "store";
  settings.denyCalendar = true;
  // storeBackend is left unset here, so this also pins the default.
  EXPECT_EQ(chosenBackend(settings), StoreBackend::Vdir);
  std::unique_ptr<EventStore> store = openEventStore(settings);
  auto events = testing::requestAccessAndWait(*store, EntityType::Event);
  ASSERT_TRUE(events.has_value());
  EXPECT_FALSE(events->first);
  EXPECT_FALSE(fs::exists(settings.storeRoot)) << "a denied request touches nothing";
  // The same store then asks for the kind that is not denied. This request reaches the vdir
  // backend, which creates the tree.
  auto reminders = testing::requestAccessAndWait(*store, EntityType::Reminder);
  ASSERT_TRUE(reminders.has_value());
  EXPECT_TRUE(reminders->first);
  EXPECT_TRUE(fs::exists(settings.storeRoot / "local/.kivo-account")) << "a fresh vdir store for reminders";
}

TEST(OpenEventStore, TheSettingsChooseTheBackend) {
  struct Case {
    const char* name;
    StoreBackend backend;
  } cases[] = {{"vdir", StoreBackend::Vdir}, {"eds", StoreBackend::Eds}, {"EDS", StoreBackend::Unknown},
               {"", StoreBackend::Unknown}, {"evolution", StoreBackend::Unknown}};
  // "EDS" guards the case-sensitive match, and the empty name shows that blank does not mean the
  // default.
  for (const Case& c : cases) {
    Settings settings;
    settings.storeBackend = c.name;
    EXPECT_EQ(chosenBackend(settings), c.backend) << c.name;
  }
}

TEST(OpenEventStore, AnUnknownBackendDeniesAccessAndTouchesNothing) {
  testing::TempDir dir;
  Settings settings;
  settings.storeRoot = dir.path() / "store";
  settings.storeBackend = "evolution";
  std::unique_ptr<EventStore> store = openEventStore(settings);
  // Neither deny switch is set here, so both refusals must come from the backend.
  for (EntityType type : {EntityType::Event, EntityType::Reminder}) {
    auto access = testing::requestAccessAndWait(*store, type);
    ASSERT_TRUE(access.has_value());
    EXPECT_FALSE(access->first);
  }
  EXPECT_FALSE(fs::exists(settings.storeRoot));
}

}  // namespace
}  // namespace kivo

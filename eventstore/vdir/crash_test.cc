// A process killed at any point of a commit or of a list creation leaves the
// store as it was or, once opened again, exactly as the finished operation
// would have: the child is killed (_exit) right before each mutating step in
// turn, and the parent compares every file of the tree byte for byte.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "eventstore/vdir/testing/faulty_file_system.h"
#include "eventstore/vdir/testing/tree_snapshot.h"
#include "eventstore/vdir/vdir_store.h"
#include "eventstore/testing/calendar_text.h"
#include "eventstore/testing/await.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using testing::describeDifference;
using testing::snapshot;
using testing::Snapshot;
using testing::TempDir;
using testing::todoFile;
using testing::writeFile;

constexpr const char* kCrashedList = "local/kivodek";

VdirStoreOptions deterministic(std::shared_ptr<FileSystem> files) {
  VdirStoreOptions options;
  options.fileSystem = std::move(files);
  auto counter = std::make_shared<std::atomic<int>>(0);
  options.newUnique = [counter] {
    char text[40];
    std::snprintf(text, sizeof text, "cccccccc-0000-4000-8000-%012d", ++*counter);
    return std::string(text);
  };
  options.now = [] { return std::time_t(1700000000); };
  return options;
}

std::unique_ptr<EventStore> openWithOptionsAt(const fs::path& root, VdirStoreOptions options) {
  Settings settings;
  settings.storeRoot = root;
  return openVdirStore(settings, std::move(options));
}

void makeFixture(const fs::path& root) {
  writeFile(root / ".kivo-lock", "");
  writeFile(root / "local/.kivo-account", "type=local\n");
  writeFile(root / "local/kivodek/displayname", "KivoDek");
  writeFile(root / "local/kivodek/a.ics", todoFile({"UID:a", "SUMMARY:A", "DUE:20240501T080000", "SEQUENCE:1"}));
  writeFile(root / "local/kivodek/b.ics", todoFile({"UID:b", "SUMMARY:B"}));
  writeFile(root / "local/kivodek/c.ics", todoFile({"UID:c", "SUMMARY:C"}));
  writeFile(root / "local/kivodek/broken.ics", "BEGIN:VCALENDAR\r\nbroken");
}

// One batch that updates, removes and creates; the commit's status.
Status runBatch(EventStore& store) {
  std::vector<ReminderRef> reminders = testing::fetchList(store, kCrashedList);
  ReminderRef a = testing::findByTitle(reminders, "A");
  ReminderRef b = testing::findByTitle(reminders, "B");
  if (!a || !b) return Status::ioError("fixture not read");
  a->title = "A changed";
  a->dueDate = DateComponents{2024, 7, 1, 10, 0, std::nullopt, std::nullopt};
  store.saveReminder(a);
  store.removeReminder(b);
  for (const char* title : {"New 1", "New 2"}) {
    ReminderRef created = store.newReminder();
    created->listIdentifier = kCrashedList;
    created->title = title;
    created->alarms.push_back({Instant(Seconds(1714550400)), ""});
    store.saveReminder(created);
  }
  return store.commit();
}

Status createList(EventStore& store) {
  store.reminderLists();
  Result<ReminderList> made = store.saveNewReminderList("KivoDek 2", "local");
  return made.isOk() ? Status::ok() : made.status();
}

// Runs `operation` in a child that is killed right before mutating step
// `crashStep`; returns the child's exit code.
int runKilledAt(const fs::path& root, int crashStep, Status (*operation)(EventStore&)) {
  pid_t child = ::fork();
  if (child == 0) {
    auto files = std::make_shared<FaultyFileSystem>(posixFileSystem());
    files->crashBeforeStep(crashStep);
    auto store = openWithOptionsAt(root, deterministic(files));
    Status status = operation(*store);
    ::_exit(status.isOk() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Opens the store again, through the access request or through a first
// operation, either of which finishes an interrupted commit.
void reopen(const fs::path& root, bool throughAccess) {
  auto store = openWithOptionsAt(root, deterministic(posixFileSystem()));
  if (throughAccess) {
    auto answer = testing::requestAccessAndWait(*store, EntityType::Reminder);
    ASSERT_TRUE(answer && answer->first) << (answer ? answer->second.value_or("") : "no answer");
  } else {
    store->reminderLists();
  }
}

// `finishedRuns`: how many of the runs must end in the new state at least
// (those killed after the commit point, and the one not killed).
void checkEveryCrashPoint(Status (*operation)(EventStore&), int finishedRuns) {
  TempDir dir;
  // The finished operation, uninterrupted, for reference.
  fs::path reference = dir.path() / "reference";
  makeFixture(reference);
  Snapshot before = snapshot(reference);
  auto counting = std::make_shared<FaultyFileSystem>(posixFileSystem());
  {
    auto store = openWithOptionsAt(reference, deterministic(counting));
    Status status = operation(*store);
    ASSERT_TRUE(status.isOk()) << status.message();
  }
  Snapshot after = snapshot(reference);
  int total = counting->steps();
  ASSERT_GT(total, 3);
  ASSERT_NE(describeDifference(before, after), "");

  int sawBefore = 0, sawAfter = 0;
  bool committed = false;
  for (int step = 0; step <= total; ++step) {
    SCOPED_TRACE("killed before step " + std::to_string(step) + " of " + std::to_string(total));
    fs::path root = dir.path() / ("run-" + std::to_string(step));
    makeFixture(root);
    int exitCode = runKilledAt(root, step, operation);
    EXPECT_EQ(exitCode, step < total ? FaultyFileSystem::kCrashExitCode : 0);
    reopen(root, step % 2 == 0);
    Snapshot now = snapshot(root);
    if (describeDifference(before, now).empty()) {
      EXPECT_FALSE(committed) << "back to the old state after a later crash had the new one";
      ++sawBefore;
    } else {
      EXPECT_EQ(describeDifference(after, now), "") << "neither the old nor the new state";
      committed = true;
      ++sawAfter;
    }
    fs::remove_all(root);
  }
  EXPECT_GT(sawBefore, 0);
  EXPECT_GE(sawAfter, finishedRuns);
}

TEST(VdirCrashTest, CommitKilledAtEveryStepIsAllOrNothing) {
  // Killed after the journal is in place, the commit is finished on the next
  // open: the renames, the removal and the journal's deletion are each such
  // a point.
  checkEveryCrashPoint(runBatch, 5);
}

TEST(VdirCrashTest, ListCreationKilledAtEveryStepLeavesNoHalfList) {
  // The list appears with the final rename of its directory, the last step.
  checkEveryCrashPoint(createList, 1);
}

}  // namespace
}  // namespace kivo

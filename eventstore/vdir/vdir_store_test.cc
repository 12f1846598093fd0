/*
 * Exercises the vdir store through the EventStore interface on real temporary directories, and
 * then checks the files themselves. Most checks follow one pattern: take a snapshot of the tree,
 * act, and compare a second snapshot, so that an unexpected write anywhere shows up. Numbered
 * names and a fixed clock make results repeatable, and a FaultyFileSystem injects refusals and
 * write errors. The groups cover access, staging and commit, conflicts between stores, and
 * creation of lists, the last of these also with two real processes.
 */
#include "eventstore/vdir/vdir_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <thread>

#include "eventstore/vdir/testing/faulty_file_system.h"
#include "eventstore/vdir/testing/tree_snapshot.h"
#include "eventstore/ical/vtodo.h"
#include "eventstore/testing/calendar_text.h"
#include "eventstore/testing/await.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using testing::fetchList;
using testing::findByTitle;
using testing::snapshot;
using testing::TempDir;
using testing::todoFile;
using testing::writeFile;

// 1714550400 is 19844 days after the start of 1970 plus 28800 seconds, which is 08:00 UTC on 1 May
// 2024. The components below name the same date and hour.
const Instant kMay1At8Utc = Instant(Seconds(1714550400));
const DateComponents kMay1At8{2024, 5, 1, 8, 0, std::nullopt, std::nullopt};

// Names like UUIDs, numbered, so tests know what the store will call things.
std::function<std::string()> numberedNames(std::string prefix) {
  // The counter is shared, so copies of the returned function continue one sequence, and it is
  // atomic so that calls from several threads still get different numbers. With prefix "aaaaaaaa"
  // the first name is "aaaaaaaa-0000-4000-8000-000000000001": 36 characters, well inside the
  // buffer.
  auto counter = std::make_shared<std::atomic<int>>(0);
  return [counter, prefix] {
    char text[64];
    std::snprintf(text, sizeof text, "%s-0000-4000-8000-%012d", prefix.c_str(), ++*counter);
    return std::string(text);
  };
}

// Stores that write to the same tree in one test need different prefixes, because each numbering
// starts again at 1.
VdirStoreOptions withNames(const std::string& prefix) {
  VdirStoreOptions options;
  options.newUnique = numberedNames(prefix);
  return options;
}

VdirStoreOptions withFiles(std::shared_ptr<FileSystem> files) {
  VdirStoreOptions options;
  options.fileSystem = std::move(files);
  return options;
}

// root replaces whatever storeRoot the settings held, and the clock stands still unless the test
// brings its own, so that written times do not vary between runs.
std::unique_ptr<EventStore> openAt(const fs::path& root, VdirStoreOptions options = {}, Settings settings = {}) {
  settings.storeRoot = root;
  if (!options.now) options.now = [] { return std::time_t(1700000000); };
  return openVdirStore(settings, std::move(options));
}

// The mask keeps the permission, set-id and sticky bits and drops the file type, so the result
// compares directly with values such as 0700.
unsigned modeOf(const fs::path& path) {
  struct stat info;
  ::stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

// ---------------------------------------------------------------------------
// Access

TEST(VdirAccessTest, FreshStoreIsCreatedPrivateWithALocalAccount) {
  TempDir dir;
  // None of data, kivo and store exists yet, so granting access has to create the parents as well.
  fs::path root = dir.path() / "data/kivo/store";
  auto store = openAt(root);
  EXPECT_FALSE(fs::exists(root));  // opening touches nothing
  std::thread::id caller = std::this_thread::get_id();
  std::thread::id answered;
  auto promise = std::make_shared<std::promise<bool>>();
  store->requestAccess(EntityType::Reminder, [&, promise](bool granted, std::optional<std::string>) {
    // Stored before set_value(): the get() below then guarantees that the test thread sees the id
    // and does not race with this write.
    answered = std::this_thread::get_id();
    promise->set_value(granted);
  });
  ASSERT_TRUE(promise->get_future().get());
  EXPECT_NE(answered, caller);
  EXPECT_EQ(modeOf(root), 0700u);
  EXPECT_EQ(testing::readFile(root / "local/.kivo-account"), "type=local\n");
  std::vector<Account> accounts = store->accounts();
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0].type, AccountType::Local);

  // Opening it again changes nothing.
  auto before = snapshot(root);
  // The first store is still open here, so the check also covers two stores on one tree.
  auto again = openAt(root);
  ASSERT_TRUE(testing::requestAccessAndWait(*again, EntityType::Reminder)->first);
  EXPECT_EQ(testing::describeDifference(before, snapshot(root)), "");
}

TEST(VdirAccessTest, EmptyExistingRootGetsALocalAccount) {
  TempDir dir;
  fs::path root = dir.path() / "store";
  fs::create_directories(root);
  // Set explicitly because the mode from create_directories() depends on the umask. 0755 differs
  // from the 0700 of a root the store creates itself, so a changed mode would be noticed.
  fs::permissions(root, fs::perms(0755));
  auto store = openAt(root);
  ASSERT_TRUE(testing::requestAccessAndWait(*store, EntityType::Reminder)->first);
  EXPECT_EQ(modeOf(root), 0755u) << "the user's own directory keeps its mode";
  EXPECT_EQ(testing::readFile(root / "local/.kivo-account"), "type=local\n");
  ASSERT_EQ(store->accounts().size(), 1u);
}

// Access to events only reads: it creates no store and no account, takes no
// lock, and leaves what an interrupted commit left for the reminders tool.
TEST(VdirAccessTest, EventAccessWritesNothing) {
  TempDir dir;
  fs::path missing = dir.path() / "data/kivo/store";
  auto fresh = openAt(missing);
  EXPECT_TRUE(testing::requestAccessAndWait(*fresh, EntityType::Event)->first);
  // Looks at the topmost missing directory, so that even a created parent would fail the test.
  EXPECT_FALSE(fs::exists(dir.path() / "data")) << "a missing store is one without calendars";

  fs::path empty = dir.path() / "empty";
  fs::create_directories(empty);
  auto bare = openAt(empty);
  EXPECT_TRUE(testing::requestAccessAndWait(*bare, EntityType::Event)->first);
  EXPECT_TRUE(fs::is_empty(empty)) << "no local account";

  fs::path root = dir.path() / "store";
  writeFile(root / "local/.kivo-account", "type=local\n");
  writeFile(root / "local/home/event.ics", "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n");
  // This temporary file and the journal below stand for the remains of a killed commit. Event
  // access must leave both in place, while reminder access at the end of the test must clear them.
  writeFile(root / "local/home/.kivo-0001.tmp", "left by a killed commit");
  writeFile(root / ".kivo-journal", "cut short");
  // Taken after the remains are written, so the comparison covers their content as well as the
  // absence of new files such as a lock.
  auto before = snapshot(root);
  auto store = openAt(root);
  EXPECT_TRUE(testing::requestAccessAndWait(*store, EntityType::Event)->first);
  EXPECT_EQ(testing::describeDifference(before, snapshot(root)), "");

  // The same store opened for reminders is prepared for writing.
  auto reminders = openAt(root);
  EXPECT_TRUE(testing::requestAccessAndWait(*reminders, EntityType::Reminder)->first);
  EXPECT_FALSE(fs::exists(root / ".kivo-journal"));
  EXPECT_FALSE(fs::exists(root / "local/home/.kivo-0001.tmp"));
}

// Three roots are tried: a regular file and an unreadable directory, which are denied, and a
// directory that merely refuses writing, which is granted.
TEST(VdirAccessTest, EventAccessToAStoreThatCannotBeReadIsDenied) {
  TempDir dir;
  writeFile(dir.path() / "file", "x");
  auto notADirectory = openAt(dir.path() / "file");
  EXPECT_FALSE(testing::requestAccessAndWait(*notADirectory, EntityType::Event)->first);

  fs::create_directories(dir.path() / "store");
  auto files = std::make_shared<FaultyFileSystem>(posixFileSystem());
  // Injected for the same reason as in the next test: a run as root would ignore real permission
  // bits.
  files->denyReading(dir.path() / "store");
  auto unreadable = openAt(dir.path() / "store", withFiles(files));
  auto answer = testing::requestAccessAndWait(*unreadable, EntityType::Event);
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->first);
  // The system's reason has to reach the handler's message, not just the refusal.
  EXPECT_NE(answer->second.value_or("").find("Permission denied"), std::string::npos);

  // Reading is enough: a store this process may not write is still read.
  auto readOnly = std::make_shared<FaultyFileSystem>(posixFileSystem());
  // The next test uses the same switch and expects reminder access to be denied, which shows that
  // the two kinds of access need different rights.
  readOnly->denyAccess(true);
  auto store = openAt(dir.path() / "store", withFiles(readOnly));
  EXPECT_TRUE(testing::requestAccessAndWait(*store, EntityType::Event)->first);
}

TEST(VdirAccessTest, StoreTheSystemRefusesIsDenied) {
  TempDir dir;
  // Permission bits do not stop root, so the refusal is injected.
  auto files = std::make_shared<FaultyFileSystem>(posixFileSystem());
  files->denyAccess(true);
  fs::create_directories(dir.path() / "store");
  auto store = openAt(dir.path() / "store", withFiles(files));
  auto answer = testing::requestAccessAndWait(*store, EntityType::Reminder);
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->first);
  EXPECT_NE(answer->second.value_or("").find("Permission denied"), std::string::npos);

  // A root that cannot be created, and a root that is a file.
  writeFile(dir.path() / "file", "x");
  // The first path has a regular file as its parent, so no directory can be made there; the second
  // exists but is not a directory.
  for (fs::path root : {dir.path() / "file/store", dir.path() / "file"}) {
    auto refused = openAt(root);
    auto result = testing::requestAccessAndWait(*refused, EntityType::Reminder);
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->first) << root;
  }
}

// The counter is held through a shared pointer copied into both handlers, so it stays valid
// whichever thread runs last.
TEST(VdirAccessTest, HandlerMayOutliveTheWaitAndTheStoreJoinsItsThreads) {
  TempDir dir;
  auto calls = std::make_shared<std::atomic<int>>(0);
  {
    auto store = openAt(dir.path() / "store");
    store->requestAccess(EntityType::Reminder, [calls](bool, std::optional<std::string>) { ++*calls; });
    // The list does not exist, yet the handler must still be called: a fetch answers even when
    // there is nothing to read.
    store->fetchReminders({"local/none", "", std::nullopt}, [calls](auto) { ++*calls; });
  }  // destroyed without waiting: both handlers still ran exactly once
  // Read only after the store is destroyed. The expected 2 is one call from the access request and
  // one from the fetch; a smaller number would mean that the destructor dropped a handler or did
  // not wait for it.
  EXPECT_EQ(calls->load(), 2);
}

// ---------------------------------------------------------------------------
// Staging and commit

class VdirStoreTest : public ::testing::Test {
 protected:
  // Builds a store with two lists. The first holds two reminders and one file that does not parse;
  // the second has only a title. The item "existing" carries an unknown property and a relative
  // alarm, so that tests can check what a rewrite preserves. One conflict test calls this again by
  // hand to rebuild the tree, so it must not rely on running once.
  void SetUp() override {
    writeFile(root() / "local/.kivo-account", "type=local\n");
    writeFile(list() / "displayname", "KivoDek");
    writeFile(list() / "existing.ics", todoFile({"UID:existing", "SUMMARY:Existing", "DUE:20240501T080000",
                                                 "X-UNKNOWN;X-P=1:kept", "BEGIN:VALARM", "ACTION:DISPLAY",
                                                 "DESCRIPTION:rel", "TRIGGER:-PT10M", "END:VALARM"}));
    writeFile(list() / "other.ics", todoFile({"UID:other", "SUMMARY:Other"}));
    writeFile(list() / "broken.ics", "BEGIN:VCALENDAR\r\nnot really");
    writeFile(root() / "local/second/displayname", "Second");
  }

  fs::path root() const { return dir_.path() / "store"; }
  fs::path list() const { return root() / "local/kivodek"; }
  // The identifier is the path of list() relative to root(), so the two must change together.
  static constexpr const char* kList = "local/kivodek";

  // Each call starts the default numbering afresh, so two stores opened this way hand out the same
  // names. Tests in which both may create something pass different prefixes.
  std::unique_ptr<EventStore> open(VdirStoreOptions options = {}) {
    if (!options.newUnique) options.newUnique = numberedNames("aaaaaaaa");
    return openAt(root(), std::move(options));
  }

  // Only stages the reminder; the caller commits. The alarm is an absolute one, unlike the
  // relative alarm in the fixture's file.
  ReminderRef addNew(EventStore& store, const std::string& title) {
    ReminderRef reminder = store.newReminder();
    reminder->listIdentifier = kList;
    reminder->title = title;
    reminder->dueDate = kMay1At8;
    reminder->alarms.push_back({kMay1At8Utc, ""});
    EXPECT_TRUE(store.saveReminder(reminder).isOk());
    return reminder;
  }

  TempDir dir_;
};

// The tree is compared twice: with a change, a removal and a new reminder still staged, and again
// after the store is destroyed. The second check shows that the destructor discards staged work
// and does not commit it.
TEST_F(VdirStoreTest, NothingReachesDiskBeforeCommitAndAnUncommittedStoreLeavesNoTrace) {
  auto before = snapshot(root());
  {
    auto store = open();
    std::vector<ReminderRef> reminders = fetchList(*store, kList);
    ReminderRef existing = findByTitle(reminders, "Existing");
    existing->title = "Changed";
    ASSERT_TRUE(store->saveReminder(existing).isOk());
    ASSERT_TRUE(store->removeReminder(findByTitle(reminders, "Other")).isOk());
    addNew(*store, "New");
    EXPECT_EQ(testing::describeDifference(before, snapshot(root())), "");
  }
  EXPECT_EQ(testing::describeDifference(before, snapshot(root())), "");
}

// A large list is read by several threads. What they hand back must not
// depend on how many there are: the same reminders in file-name order, with
// the files that are not reminders left out wherever they fall, and each
// reminder tied to its own file.
TEST_F(VdirStoreTest, ManyThreadsFetchWhatOneThreadFetches) {
  std::vector<std::string> expected = {"existing|Existing"};  // broken.ics sorts first and is no reminder
  // The padded numbers make file-name order equal to numeric order. Of the 400 files, 11 are
  // broken (5, 42, 79 and so on) and 10 hold an event (7, 48, 89 and so on), with no overlap. That
  // leaves 379 reminders, or 381 with the two from the fixture.
  for (int i = 0; i < 400; ++i) {
    char stem[16];
    std::snprintf(stem, sizeof stem, "n%03d", i);
    const fs::path file = list() / (std::string(stem) + ".ics");
    if (i % 37 == 5) {
      writeFile(file, "BEGIN:VCALENDAR\r\nnot really");
    } else if (i % 41 == 7) {
      writeFile(file, "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:event\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
    } else {
      writeFile(file, todoFile({std::string("UID:") + stem, std::string("SUMMARY:Title ") + stem}));
      expected.push_back(std::string(stem) + "|Title " + stem);
    }
  }
  expected.push_back("other|Other");
  auto describe = [](const std::vector<ReminderRef>& reminders) {
    std::vector<std::string> described;
    // Identifier and title together show a mix-up between files, which a comparison of titles
    // alone could miss.
    for (const ReminderRef& reminder : reminders) described.push_back(reminder->identifier + "|" + reminder->title.value_or(""));
    return described;
  };
  for (int threads : {1, 2, 4}) {
    VdirStoreOptions options;
    options.fetchThreads = threads;
    auto store = open(std::move(options));
    ASSERT_TRUE(testing::requestAccessAndWait(*store, EntityType::Reminder)->first);
    std::vector<ReminderRef> reminders = fetchList(*store, kList);
    EXPECT_EQ(describe(reminders), expected) << threads << " threads";
    // The rename below changes a title that expected still lists, so it must wait for the last
    // thread count.
    if (threads != 4) continue;
    // Number 123 is a reminder, since 123 % 37 is 12 and 123 % 41 is 0, and it has skipped files
    // before it. If results were matched to files by position without allowing for those, the
    // commit would write to the wrong file.
    ReminderRef renamed = findByTitle(reminders, "Title n123");
    ASSERT_TRUE(renamed);
    renamed->title = "Renamed";
    ASSERT_TRUE(store->saveReminder(renamed).isOk());
    ASSERT_TRUE(store->commit().isOk());
    EXPECT_NE(testing::readFile(list() / "n123.ics").find("SUMMARY:Renamed"), std::string::npos);
  }
}

// One commit carries a change, a removal and a new reminder. The results are checked on the files
// and then through a second store, so nothing can come from the memory of the first.
TEST_F(VdirStoreTest, CommitWritesNewChangedAndRemovedReminders) {
  auto store = open();
  std::vector<ReminderRef> reminders = fetchList(*store, kList);
  ReminderRef existing = findByTitle(reminders, "Existing");
  existing->title = "Changed";
  existing->dueDate = DateComponents{2024, 6, 1, 9, 15, std::nullopt, std::nullopt};
  ASSERT_TRUE(store->saveReminder(existing).isOk());
  ASSERT_TRUE(store->removeReminder(findByTitle(reminders, "Other")).isOk());
  ReminderRef created = addNew(*store, "New");
  // Copied before the commit, to show afterwards that writing does not assign a new identifier.
  std::string identifier = created->identifier;
  EXPECT_FALSE(identifier.empty());
  ASSERT_TRUE(store->commit().isOk());

  EXPECT_EQ(created->identifier, identifier);
  EXPECT_TRUE(fs::exists(list() / (identifier + ".ics")));
  EXPECT_EQ(modeOf(list() / (identifier + ".ics")), 0600u);
  EXPECT_EQ(modeOf(list() / "existing.ics"), 0600u);  // the changed item keeps its name
  EXPECT_FALSE(fs::exists(list() / "other.ics"));
  // A file the store cannot parse must survive a commit to its list byte for byte.
  EXPECT_EQ(testing::readFile(list() / "broken.ics"), "BEGIN:VCALENDAR\r\nnot really");

  auto reader = open();
  std::vector<ReminderRef> after = fetchList(*reader, kList);
  // Two remain: the changed reminder and the new one. "Other" is gone, and the broken file yields
  // no reminder.
  ASSERT_EQ(after.size(), 2u);
  ReminderRef changed = findByTitle(after, "Changed");
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->identifier, "existing");
  EXPECT_EQ(changed->dueDate, existing->dueDate);
  ASSERT_EQ(changed->alarms.size(), 1u);  // the relative alarm stays
  // Only the title and due date were edited, so a property the model does not know has to pass
  // through the rewrite unchanged.
  EXPECT_NE(testing::readFile(list() / "existing.ics").find("X-UNKNOWN;X-P=1:kept"), std::string::npos);
  ReminderRef readBack = findByTitle(after, "New");
  ASSERT_TRUE(readBack);
  EXPECT_EQ(readBack->identifier, identifier);
  EXPECT_EQ(readBack->dueDate, kMay1At8);
  ASSERT_EQ(readBack->alarms.size(), 1u);
  EXPECT_EQ(readBack->alarms[0].absoluteDate, kMay1At8Utc);

  // Saved again in a later commit, the new reminder updates its file.
  created->title = "New, renamed";
  // The same object is saved again without a new fetch. This works only if the store noted the
  // state of the file it wrote; otherwise the second commit would take its own file for a foreign
  // one and refuse.
  ASSERT_TRUE(store->saveReminder(created).isOk());
  ASSERT_TRUE(store->commit().isOk());
  EXPECT_TRUE(findByTitle(fetchList(*reader, kList), "New, renamed"));
}

TEST_F(VdirStoreTest, SavesThatCannotBeWrittenFail) {
  auto store = open();
  auto other = open();
  ReminderRef reminder = store->newReminder();
  // In turn: a list that does not exist, a path that climbs out of the root, an account without a
  // list, an empty identifier, and a hidden name. The same reminder is reused, so a refusal must
  // not spoil it for later saves.
  for (const char* list : {"local/missing", "../local/kivodek", "local", "", "local/.hidden"}) {
    reminder->listIdentifier = list;
    EXPECT_FALSE(store->saveReminder(reminder).isOk()) << list;
  }
  reminder->listIdentifier = kList;
  // The list is valid now, so the refusal can only come from the reminder belonging to another
  // store.
  EXPECT_FALSE(other->saveReminder(reminder).isOk());  // not from that store
  // Built directly and not through newReminder(), so the store has no record of it and must refuse
  // both saving and removing.
  auto stranger = std::make_shared<Reminder>();
  stranger->listIdentifier = kList;
  EXPECT_FALSE(store->saveReminder(stranger).isOk());
  EXPECT_FALSE(store->removeReminder(stranger).isOk());
  EXPECT_FALSE(store->saveReminder(nullptr).isOk());

  // Identifiers never name files: a changed one is refused, and nothing is
  // written outside the list.
  auto before = snapshot(dir_.path());
  for (const char* identifier : {"../evil", "a/b", ""}) {
    ReminderRef created = store->newReminder();
    created->listIdentifier = kList;
    created->identifier = identifier;
    EXPECT_FALSE(store->saveReminder(created).isOk()) << identifier;
    // Fetched afresh in each round, so an identifier spoiled in the round before does not carry
    // over.
    ReminderRef existing = findByTitle(fetchList(*store, kList), "Existing");
    existing->identifier = identifier;
    existing->title = "Changed";
    EXPECT_FALSE(store->saveReminder(existing).isOk()) << identifier;
  }
  // The commit succeeds because the refused saves staged nothing.
  EXPECT_TRUE(store->commit().isOk());
  // The snapshot covers the directory above the root, so a file placed outside the list, or even
  // outside the store, would be noticed.
  EXPECT_EQ(testing::describeDifference(before, snapshot(dir_.path())), "");
}

// A move is an ordinary save with another listIdentifier. The commit must both write the item in
// the new list and remove the old file, or the reminder would be lost or appear twice.
TEST_F(VdirStoreTest, MovingAReminderToAnotherListMovesItsFile) {
  auto store = open();
  ReminderRef other = findByTitle(fetchList(*store, kList), "Other");
  other->listIdentifier = "local/second";
  ASSERT_TRUE(store->saveReminder(other).isOk());
  ASSERT_TRUE(store->commit().isOk());
  EXPECT_FALSE(fs::exists(list() / "other.ics"));
  EXPECT_TRUE(findByTitle(fetchList(*store, "local/second"), "Other"));
}

// ---------------------------------------------------------------------------
// Conflicts: a refused commit writes nothing at all.

TEST_F(VdirStoreTest, SecondOfTwoCommitsOnTheSameReminderIsRefused) {
  // Both stores fetch before either commits, so they start from the same state of the file. The
  // different prefixes keep the new reminder's name from causing a conflict of its own.
  auto first = open(withNames("11111111"));
  auto second = open(withNames("22222222"));
  ReminderRef mine = findByTitle(fetchList(*first, kList), "Existing");
  ReminderRef theirs = findByTitle(fetchList(*second, kList), "Existing");
  mine->title = "First";
  theirs->title = "Second";
  ASSERT_TRUE(first->saveReminder(mine).isOk());
  ASSERT_TRUE(second->saveReminder(theirs).isOk());
  // Harmless by itself, it shares a batch with the conflicting change. It must not reach the disk
  // either, because a commit is refused as a whole.
  addNew(*second, "Unrelated new one");
  ASSERT_TRUE(first->commit().isOk());
  // Taken after the first commit, so the comparison shows that the first store's result stands and
  // that the second added nothing.
  auto afterFirst = snapshot(root());

  Status refused = second->commit();
  EXPECT_EQ(refused.code(), StatusCode::Conflict);
  EXPECT_NE(refused.message().find("changed by another program"), std::string::npos) << refused.message();
  EXPECT_EQ(testing::describeDifference(afterFirst, snapshot(root())), "");
}

TEST_F(VdirStoreTest, CommitIsRefusedWhenAnotherProgramRemovedOrRewroteAnItem) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> meddle;
  };
  // Each case alters existing.ics between the fetch and the commit in a way that a simpler check
  // could miss: the file is gone, another file has taken its name, or its bytes differ while its
  // size does not.
  const Case cases[] = {
      {"removed", [](const fs::path& file) { fs::remove(file); }},
      {"replaced", [](const fs::path& file) {
         writeFile(file.parent_path() / "x.tmp", todoFile({"UID:existing", "SUMMARY:Peer"}));
         fs::rename(file.parent_path() / "x.tmp", file);
       }},
      {"rewritten in place with the same size", [](const fs::path& file) {
         std::string text = testing::readFile(file);
         // The UID is in lower case, so the first match is in the summary. Turning its "E" into
         // "e" keeps the length and changes one byte.
         text[text.find("Existing")] = 'e';
         writeFile(file, text);
       }},
  };
  for (const Case& c : cases) {
    // The fixture has already run once for the first case; later cases need it because the loop
    // ends by deleting the whole tree.
    SetUp();
    auto store = open();
    std::vector<ReminderRef> reminders = fetchList(*store, kList);
    ReminderRef existing = findByTitle(reminders, "Existing");
    // The staged removal concerns the file that is meddled with, while the staged change concerns
    // an untouched one. The refusal has to hold back both.
    ASSERT_TRUE(store->removeReminder(existing).isOk());
    ReminderRef other = findByTitle(reminders, "Other");
    other->title = "Other, changed";
    ASSERT_TRUE(store->saveReminder(other).isOk());
    c.meddle(list() / "existing.ics");
    // Taken after the meddling, so the other program's change is part of the expected state.
    auto meddled = snapshot(root());
    EXPECT_EQ(store->commit().code(), StatusCode::Conflict) << c.what;
    EXPECT_EQ(testing::describeDifference(meddled, snapshot(root())), "") << c.what;
    fs::remove_all(root());
  }
}

// A new reminder has its identifier before the commit, so the test can put a foreign file under
// the name it will use. Overwriting that file would destroy someone else's item.
TEST_F(VdirStoreTest, NewReminderWhoseFileNameAppearedIsRefused) {
  auto store = open(withNames("33333333"));
  ReminderRef created = addNew(*store, "New");
  writeFile(list() / (created->identifier + ".ics"), todoFile({"UID:someone-else", "SUMMARY:Theirs"}));
  auto before = snapshot(root());
  EXPECT_EQ(store->commit().code(), StatusCode::Conflict);
  EXPECT_EQ(testing::describeDifference(before, snapshot(root())), "");
}

TEST_F(VdirStoreTest, FailedWriteLeavesTheTreeAsItWas) {
  auto files = std::make_shared<FaultyFileSystem>(posixFileSystem());
  auto store = open(withFiles(files));
  // The fetch comes before the steps are counted below, so only the commit's own steps matter to
  // the injected failure.
  ReminderRef existing = findByTitle(fetchList(*store, kList), "Existing");
  existing->title = "Changed";
  ASSERT_TRUE(store->saveReminder(existing).isOk());
  addNew(*store, "One");
  addNew(*store, "Two");
  auto before = snapshot(root());
  // Steps: lock file, then two per written file; fail the third file's write.
  files->failStep(files->steps() + 5);
  // Counting from steps() + 0 for the lock file, the first written file takes +1 and +2, the
  // second +3 and +4, so +5 is the start of the third. Two files are then already written, and the
  // commit must undo that work.
  Status failed = store->commit();
  EXPECT_EQ(failed.code(), StatusCode::IO) << "a write error is no conflict: " << failed.message();
  auto after = snapshot(root());
  // The attempt leaves its lock file behind. That is not a change to the data, so it is taken out
  // before the comparison.
  after.erase(".kivo-lock");
  EXPECT_EQ(testing::describeDifference(before, after), "");
}

// ---------------------------------------------------------------------------
// New lists

TEST_F(VdirStoreTest, NewListIsWrittenAtOnceWithItsTitle) {
  auto store = open();
  store->reminderLists();
  Result<ReminderList> made = store->saveNewReminderList("Ünïcode list", "local");
  ASSERT_TRUE(made.isOk()) << made.status().message();
  EXPECT_EQ(made.value().title, "Ünïcode list");
  EXPECT_EQ(made.value().accountIdentifier, "local");
  // Destroying the store without commit() shows that a new list, unlike a reminder, is not staged.
  store.reset();  // no commit
  auto reader = open();
  std::vector<ReminderList> lists = reader->reminderLists();
  auto found = std::find_if(lists.begin(), lists.end(), [&](const ReminderList& l) { return l.identifier == made.value().identifier; });
  ASSERT_NE(found, lists.end());
  EXPECT_EQ(found->title, "Ünïcode list");
  // The identifier doubles as the path below the root, here the account followed by the generated
  // directory name.
  fs::path directory = root() / made.value().identifier;
  EXPECT_EQ(testing::readFile(directory / "displayname"), "Ünïcode list");
  EXPECT_EQ(modeOf(directory), 0700u);
  for (const auto& entry : fs::directory_iterator(root() / "local")) {
    // The directory is prepared under a temporary name or with temporary files; none of them may
    // remain beside the finished list.
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
  }
}

TEST_F(VdirStoreTest, NewListNeedsAnExistingAccount) {
  auto store = open();
  auto before = snapshot(root());
  // Besides a plain missing name, these try to leave the root, to pass a list off as an account,
  // and to use a hidden directory. The unchanged snapshot shows that they are refused before even
  // a lock file appears.
  for (const char* account : {"missing", "..", "../store", "", "local/kivodek", ".hidden"}) {
    EXPECT_FALSE(store->saveNewReminderList("KivoDek", account).isOk()) << account;
  }
  EXPECT_EQ(testing::describeDifference(before, snapshot(root())), "");
}

TEST_F(VdirStoreTest, ListCreatedMeanwhileByAnotherRunIsReturnedInsteadOfASecond) {
  auto first = open(withNames("44444444"));
  auto second = open(withNames("55555555"));
  // Both stores record the lists they see before "Shared" exists. When the second creates it, the
  // first finds a title match that is not in its own record and returns that list.
  first->reminderLists();
  second->reminderLists();
  Result<ReminderList> made = second->saveNewReminderList("Shared", "local");
  Result<ReminderList> found = first->saveNewReminderList("Shared", "local");
  ASSERT_TRUE(made.isOk());
  ASSERT_TRUE(found.isOk());
  EXPECT_EQ(found.value().identifier, made.value().identifier);
  // A list with the title that reminderLists() did return is not reused:
  // the caller saw it and chose to create another.
  Result<ReminderList> third = second->saveNewReminderList("KivoDek", "local");
  ASSERT_TRUE(third.isOk());
  // Here the roles are reversed: the second store has recorded kList, so the matching title does
  // not stop it from making another.
  EXPECT_NE(third.value().identifier, std::string(kList));
}

// Two processes that both found no list, released together.
TEST_F(VdirStoreTest, TwoProcessesCreatingTheSameListEndWithOne) {
  // Three pipes steer the processes: each child reports on ready once it has listed, both wait on
  // go, and each sends its result through answers.
  int ready[2], go[2], answers[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(answers), 0);
  pid_t children[2];
  for (pid_t& child : children) {
    child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Set up without openAt(), whose callers use numbered names: with those, both children would
      // pick the same directory name and the collision would hide what is tested.
      Settings settings;
      settings.storeRoot = root();
      auto store = openVdirStore(settings);  // real random names
      bool sawNone = true;
      // This call also fills the child's record of seen lists. As "Fresh" is not in it, the child
      // that comes second can return the first one's list.
      for (const ReminderList& l : store->reminderLists()) sawNone &= l.title != "Fresh";
      char byte = sawNone ? 'r' : 'x';
      (void)!::write(ready[1], &byte, 1);
      (void)!::read(go[0], &byte, 1);
      Result<ReminderList> made = store->saveNewReminderList("Fresh", "local");
      // One line per child, sent in a single short write, which a pipe does not mix with the other
      // child's.
      std::string line = (made.isOk() ? made.value().identifier : "failed") + "\n";
      (void)!::write(answers[1], line.data(), line.size());
      ::_exit(0);
    }
  }
  char byte;
  // Waits for both reports before releasing anyone, so neither child can create the list while the
  // other is still looking. The two bytes sent afterwards let each child read one.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    EXPECT_EQ(byte, 'r');
  }
  (void)!::write(go[1], "gg", 2);
  for (pid_t child : children) {
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  ::close(answers[1]);
  std::string text;
  char buffer[256];
  // The loop ends when read() returns 0, which happens only after every write end is closed. That
  // is why the parent closes its own copy first; the children's copies closed when they exited.
  for (ssize_t got; (got = ::read(answers[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(got));
  for (int fd : {ready[0], ready[1], go[0], go[1], answers[0]}) ::close(fd);
  size_t newline = text.find('\n');
  ASSERT_NE(newline, std::string::npos);
  std::string firstAnswer = text.substr(0, newline);
  EXPECT_NE(firstAnswer, "failed");
  // Comparing the whole text checks two things at once: exactly two answers arrived, and both name
  // the same list.
  EXPECT_EQ(text, firstAnswer + "\n" + firstAnswer + "\n");

  auto store = open();
  int fresh = 0;
  for (const ReminderList& l : store->reminderLists()) fresh += l.title == "Fresh";
  // Equal answers alone would not rule out a stray second directory, so the lists on disk are
  // counted as well.
  EXPECT_EQ(fresh, 1);
}

}  // namespace
}  // namespace kivo

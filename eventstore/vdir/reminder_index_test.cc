// A reminders fetch with the index gives what a fetch without it gives,
// whatever happened to the files or the index in between, reads no file
// the index vouches for, and never lets the index stand in for the check
// of what a commit overwrites.
#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>

#include <gtest/gtest.h>

#include "eventstore/vdir/cache_file.h"
#include "eventstore/vdir/testing/faulty_file_system.h"
#include "eventstore/vdir/item_index.h"
#include "eventstore/vdir/reminder_index.h"
#include "eventstore/ical/local_time.h"
#include "eventstore/testing/await.h"
#include "eventstore/testing/calendar_text.h"
#include "eventstore/vdir/vdir_store.h"

namespace kivo {
namespace {
// Named apart: this program is compiled as one unit with the other store tests.
namespace reminder_index {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::todoFile;
using testing::writeFile;

const ReminderList kList{"local/kivodek", "KivoDek", "local"};

timespec modifiedTime(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mtim;
}

void setModifiedTime(const fs::path& path, timespec when) {
  timespec times[2] = {when, when};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// Everything a fetch gives of a reminder, on one line.
std::string describe(const Reminder& reminder) {
  std::string line = reminder.identifier + "|" + reminder.title.value_or("-") + "|" + reminder.notes.value_or("-") +
                     "|" + (reminder.completed ? "done" : "open");
  if (reminder.dueDate) {
    for (const std::optional<int>& field : {reminder.dueDate->year, reminder.dueDate->month, reminder.dueDate->day,
                                            reminder.dueDate->hour, reminder.dueDate->minute, reminder.dueDate->second}) {
      line += "," + (field ? std::to_string(*field) : "-");
    }
    line += "," + reminder.dueDate->timeZone.value_or("floating");
  }
  for (const Alarm& alarm : reminder.alarms) {
    line += "|alarm " + (alarm.absoluteDate ? std::to_string(alarm.absoluteDate->time_since_epoch().count()) : "-") +
            " " + alarm.storeData;
  }
  return line;
}

struct Fixture {
  TempDir dir;
  fs::path root = dir.path() / "store";
  fs::path list = root / "local" / "kivodek";
  fs::path cache = dir.path() / "cache" / "kivo";
  std::shared_ptr<FaultyFileSystem> files = std::make_shared<FaultyFileSystem>(posixFileSystem());
  // Seconds the store's clock runs ahead: files written by the test are
  // settled only when it is two or more.
  std::time_t clockAhead = 10;
  // The store's clock stands still at this time (plus clockAhead), so that
  // two runs that commit the same edit write the same DTSTAMP.
  std::time_t clockBase = std::time(nullptr);
  int utcOffset = 0;

  Fixture() {
    writeFile(root / "local" / ".kivo-account", "type=local\n");
    writeFile(list / "displayname", "KivoDek");
    writeFile(list / "a.ics", todoFile({"UID:a", "SUMMARY:Milk", "DUE:20240501T080000", "STATUS:COMPLETED"}));
    writeFile(list / "b.ics", todoFile({"UID:b", "SUMMARY:Bread", "DESCRIPTION:two\\nlines", "DUE;VALUE=DATE:20240502",
                                        "BEGIN:VALARM", "ACTION:DISPLAY", "DESCRIPTION:x",
                                        "TRIGGER;VALUE=DATE-TIME:20240502T070000Z", "END:VALARM"}));
    writeFile(list / "no-uid.ics", todoFile({"SUMMARY:No UID", "DUE;TZID=Europe/Berlin:20240503T090000"}));
    writeFile(list / "event.ics", "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:e\r\nDTSTART:20240501T080000Z\r\n"
                                  "END:VEVENT\r\nEND:VCALENDAR\r\n");
  }

  std::unique_ptr<EventStore> open(bool withIndex) {
    Settings settings;
    settings.storeRoot = root;
    if (withIndex) settings.cacheDirectory = cache;
    VdirStoreOptions options;
    options.fileSystem = files;
    options.now = [now = clockBase + clockAhead] { return now; };
    options.localTime = fixedOffsetLocalTime(utcOffset);
    options.newUnique = [] { return std::string("unique"); };
    options.report = [](const std::string&) {};
    auto store = openVdirStore(settings, options);
    EXPECT_TRUE(testing::requestAccessAndWait(*store, EntityType::Reminder)->first);
    return store;
  }

  // The fetch's reminders described, or the failure's message.
  std::vector<std::string> fetch(bool withIndex) {
    auto store = open(withIndex);
    Result<std::vector<ReminderRef>> fetched = testing::fetchAndWait(*store, kList);
    if (!fetched.isOk()) return {"failed: " + fetched.status().message()};
    std::vector<std::string> lines;
    for (const ReminderRef& reminder : fetched.value()) lines.push_back(describe(*reminder));
    return lines;
  }

  fs::path indexFile() {
    return cache / cacheFileName(*absoluteCollectionPath(list), kReminderIndexKind);
  }
  void denyReadingItems() {
    for (const char* name : {"a.ics", "b.ics", "no-uid.ics", "event.ics"}) files->denyReading(list / name);
  }
};

TEST(ReminderIndexTest, AnUnchangedListIsAnsweredWithoutReadingItsFiles) {
  Fixture f;
  std::vector<std::string> first = f.fetch(true);
  ASSERT_EQ(first.size(), 3u) << first[0];
  EXPECT_TRUE(fs::exists(f.indexFile()));
  EXPECT_EQ(f.files->statsByName(), 0) << "with nothing remembered, reading takes the versions";
  EXPECT_EQ(first, f.fetch(false));
  f.denyReadingItems();
  int statsBefore = f.files->statsByName();
  EXPECT_EQ(f.fetch(true), first);
  EXPECT_EQ(f.files->statsByName() - statsBefore, 4) << "each file's version is checked";
  EXPECT_EQ(f.fetch(false).size(), 1u) << "without the index every file is read";
}

// A list large enough for the index to be checked on several threads:
// the reminders, their order and the files sharing a UID come out as a
// fetch that reads every file gives them.
TEST(ReminderIndexTest, ALargeListTakenFromTheIndexOnSeveralThreadsIsTheListAsRead) {
  Fixture f;
  std::vector<fs::path> items;
  for (int i = 0; i < 1500; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "item-%04d.ics", i);
    // Every hundredth file holds the UID of the one before it.
    std::string uid = "UID:item-" + std::to_string(i % 100 == 99 ? i - 1 : i);
    items.push_back(f.list / name);
    if (i % 250 == 7) {
      writeFile(items.back(), "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\n" + uid + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
    } else {
      writeFile(items.back(), todoFile({uid, "SUMMARY:Item " + std::to_string(i), "DUE:20240501T080000"}));
    }
  }
  std::vector<std::string> asRead = f.fetch(false);
  ASSERT_EQ(asRead.size(), 3u + 1500 - 6 - 15) << asRead[0];
  EXPECT_EQ(f.fetch(true), asRead);
  f.denyReadingItems();
  for (const fs::path& item : items) f.files->denyReading(item);
  EXPECT_EQ(f.fetch(true), asRead);
}

struct Change {
  const char* name;
  std::function<void(Fixture&)> apply;
};

TEST(ReminderIndexTest, EveryChangeToAFileOrTheIndexIsSeen) {
  const std::string renamed = todoFile({"UID:a", "SUMMARY:Mild", "DUE:20240501T080000", "STATUS:COMPLETED"});
  std::vector<Change> changes = {
      {"rewritten in place, same size and modification time",
       [&](Fixture& f) {
         timespec was = modifiedTime(f.list / "a.ics");
         writeFile(f.list / "a.ics", renamed);
         setModifiedTime(f.list / "a.ics", was);
       }},
      {"replaced by rename, same size and modification time",
       [&](Fixture& f) {
         timespec was = modifiedTime(f.list / "a.ics");
         writeFile(f.list / ".new", renamed);
         setModifiedTime(f.list / ".new", was);
         fs::rename(f.list / ".new", f.list / "a.ics");
       }},
      {"removed", [](Fixture& f) { fs::remove(f.list / "b.ics"); }},
      {"added", [](Fixture& f) { writeFile(f.list / "c.ics", todoFile({"UID:c", "SUMMARY:Added"})); }},
      {"an event file turned into a reminder",
       [](Fixture& f) { writeFile(f.list / "event.ics", todoFile({"UID:e", "SUMMARY:Now a reminder"})); }},
      {"index garbled",
       [](Fixture& f) {
         std::string bytes = testing::readFile(f.indexFile());
         bytes[bytes.size() / 2] ^= 1;
         writeFile(f.indexFile(), bytes);
       }},
      {"index missing", [](Fixture& f) { fs::remove(f.indexFile()); }},
      {"index replaced by a directory",
       [](Fixture& f) {
         fs::remove(f.indexFile());
         fs::create_directory(f.indexFile());
       }},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    Fixture f;
    std::vector<std::string> before = f.fetch(true);
    change.apply(f);
    std::vector<std::string> without = f.fetch(false);
    EXPECT_EQ(f.fetch(true), without);
    EXPECT_EQ(f.fetch(true), without) << "and again, from the index just written";
    if (std::string(change.name).starts_with("index")) {
      EXPECT_EQ(without, before);
    }
  }
}

TEST(ReminderIndexTest, AnIndexNotToBeTrustedIsNotUsed) {
  std::vector<Change> cases = {
      // Written in another time zone: what it holds may have been read
      // into other instants.
      {"another zone", [](Fixture& f) { f.utcOffset = 5 * 3600; }},
      {"damaged", [](Fixture& f) { writeFile(f.indexFile(), testing::readFile(f.indexFile()) + "x"); }},
  };
  for (const Change& change : cases) {
    SCOPED_TRACE(change.name);
    Fixture f;
    ASSERT_EQ(f.fetch(true).size(), 3u);
    change.apply(f);
    f.denyReadingItems();
    std::vector<std::string> fetched = f.fetch(true);
    ASSERT_EQ(fetched.size(), 1u);
    EXPECT_NE(fetched[0].find("failed"), std::string::npos) << "the files were read";
  }
  // Files changed within two seconds before the run are not remembered: a
  // change in the same tick could leave their version as it was.
  Fixture f;
  f.clockAhead = 1;
  ASSERT_EQ(f.fetch(true).size(), 3u);
  f.clockAhead = 10;
  f.denyReadingItems();
  EXPECT_NE(f.fetch(true)[0].find("failed"), std::string::npos);
}

// Gives the reminder of this title a new title, saves and commits.
Status retitle(EventStore& store, const std::string& from, const std::string& to) {
  std::vector<ReminderRef> reminders = testing::fetchList(store, kList.identifier);
  ReminderRef reminder = testing::findByTitle(reminders, from);
  if (!reminder) return Status::notFound(from);
  reminder->title = to;
  Status saved = store.saveReminder(reminder);
  return saved.isOk() ? store.commit() : saved;
}

TEST(ReminderIndexTest, ACommitEditsTheFileAsReadAndRefusesAnotherProgramsChange) {
  // The same edit with and without the index writes the same bytes.
  std::string written[2];
  const std::time_t clockBase = std::time(nullptr);
  for (bool withIndex : {false, true}) {
    Fixture f;
    f.clockBase = clockBase;
    f.fetch(true);
    auto store = f.open(withIndex);
    ASSERT_TRUE(retitle(*store, "Bread", "Rye").isOk());
    written[withIndex] = testing::readFile(f.list / "b.ics");
  }
  EXPECT_EQ(written[0], written[1]);
  EXPECT_NE(written[1].find("SUMMARY:Rye"), std::string::npos);

  // Another program's change after the fetch refuses the commit, with and
  // without the index alike, even one that keeps size and modification time.
  for (bool withIndex : {false, true}) {
    for (bool remove : {false, true}) {
      SCOPED_TRACE(std::string(withIndex ? "with" : "without") + " the index, " + (remove ? "removal" : "retitle"));
      Fixture f;
      f.fetch(true);
      auto store = f.open(withIndex);
      std::vector<ReminderRef> reminders = testing::fetchList(*store, kList.identifier);
      ReminderRef bread = testing::findByTitle(reminders, "Bread");
      ASSERT_TRUE(bread);
      timespec was = modifiedTime(f.list / "b.ics");
      std::string changed = testing::readFile(f.list / "b.ics");
      changed.replace(changed.find("Bread"), 5, "Brend");
      writeFile(f.list / "b.ics", changed);
      setModifiedTime(f.list / "b.ics", was);
      const std::string theirs = testing::readFile(f.list / "b.ics");
      if (remove) {
        ASSERT_TRUE(store->removeReminder(bread).isOk());
      } else {
        bread->title = "Rye";
        ASSERT_TRUE(store->saveReminder(bread).isOk());
      }
      Status committed = store->commit();
      EXPECT_EQ(committed.code(), StatusCode::Conflict) << committed.message();
      EXPECT_EQ(testing::readFile(f.list / "b.ics"), theirs);
    }
  }
}

}  // namespace reminder_index
}  // namespace
}  // namespace kivo

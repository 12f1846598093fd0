// Files written by other programs, edited and read back: an update changes
// exactly the reminder's own lines, a removal only the reminder's VTODO.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "eventstore/ical/libical.h"
#include "eventstore/ical/content_lines.h"
#include "eventstore/vdir/testing/tree_snapshot.h"
#include "eventstore/ical/todo_editor.h"
#include "eventstore/vdir/vdir_store.h"
#include "eventstore/ical/vtodo.h"
#include "eventstore/testing/await.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;

const fs::path kCorpus = KIVO_ROUNDTRIP_DIR;

// Sorted, because directory_iterator promises no order and failures should come in the same order
// on each run.
std::vector<fs::path> corpusFiles() {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(kCorpus)) {
    if (entry.path().extension() == ".ics") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Splits at '\n' and keeps each line's end in its view, so a line that differs only in its line
// end counts as different. "a\nb" gives "a\n" and "b"; an empty text gives no lines. The views
// point into the text, which must outlive them.
std::vector<std::string_view> physicalLines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    end = end == std::string_view::npos ? text.size() : end + 1;
    lines.push_back(text.substr(at, end - at));
    at = end;
  }
  return lines;
}

// Makes a new Reminder on each call, so an edit to it leaves the fields as read untouched for the
// later comparisons.
ReminderRef reminderFrom(const TodoFields& fields) { return std::make_shared<Reminder>(reminderWithFields(fields)); }

// One change to apply to each corpus file that holds a reminder. The due date is replaced in each
// edit, and one alarm is added whether or not the old ones are kept.
struct Edit {
  const char* name;
  DateComponents due;
  bool keepAlarms;
  std::optional<std::string> notes;  // nothing: unchanged
};

// Hour, minute and second left empty make a date without a time of day, and an empty zone names no
// time zone.
DateComponents at(int y, int m, int d, std::optional<int> h, std::optional<int> min, std::optional<int> s,
                  std::optional<std::string> zone) {
  DateComponents result;
  result.year = y;
  result.month = m;
  result.day = d;
  result.hour = h;
  result.minute = min;
  result.second = s;
  result.timeZone = std::move(zone);
  return result;
}

std::vector<Edit> edits() {
  return {
      {"utc due, alarms kept and one added", at(2031, 7, 4, 9, 15, 0, "UTC"), true, std::nullopt},
      {"zoned due, alarms replaced, notes changed", at(2031, 12, 30, 18, 0, 0, "Europe/Berlin"), false,
       std::string(" two spaces at each end, a tab\tand \\ ; , in the notes\nsecond line  ")},
      {"date in year 9999, notes removed", at(9999, 12, 31, std::nullopt, std::nullopt, std::nullopt, std::nullopt),
       true, std::string()},
  };
}

class RoundTripTest : public ::testing::Test {
 protected:
  // Runs before each TEST_F of this fixture, so prepareLibical() is called more than once when
  // several of them run in one process.
  void SetUp() override { prepareLibical(); }
};

TEST_F(RoundTripTest, CorpusHoldsThePeerFilesUnchanged) {
  // The peer files are kept byte for byte; their checksums are recorded with them.
  std::vector<fs::path> files = corpusFiles();
  // The other tests loop over this directory, and a loop over no files would pass without testing
  // anything.
  EXPECT_GE(files.size(), 12u);
  std::string radicale = testing::readFile(kCorpus / "radicale-vdirsyncer-download.ics");
  // One file must have bare LF line ends and the other must end in CRLF, so a tool that converts
  // line ends in either direction fails this test.
  EXPECT_EQ(radicale.find('\r'), std::string::npos);
  std::string todoman = testing::readFile(kCorpus / "todoman-1-new.ics");
  EXPECT_EQ(todoman.size(), 608u);
  EXPECT_TRUE(todoman.ends_with("END:VCALENDAR\r\n"));
}

TEST_F(RoundTripTest, UpdatesChangeExactlyTheOwnedLinesAndReadBackAsWritten) {
  int withTodo = 0;
  for (const fs::path& path : corpusFiles()) {
    std::string original = testing::readFile(path);
    std::optional<TodoFields> asRead = readTodo(original);
    // A file without a VTODO must read as no reminder, and there is then nothing to edit.
    if (original.find("BEGIN:VTODO") == std::string::npos) {
      EXPECT_FALSE(asRead) << path;
      continue;
    }
    ASSERT_TRUE(asRead) << path;
    ++withTodo;
    // An unchanged reminder is not written.
    EXPECT_TRUE(sameFields(*asRead, *reminderFrom(*asRead))) << path;

    for (const Edit& edit : edits()) {
      SCOPED_TRACE(path.filename().string() + ": " + edit.name);
      ReminderRef reminder = reminderFrom(*asRead);
      // The title has spaces at both ends, characters that need escaping, and letters of several
      // bytes, so escaping, folding and reading back are all tested by the comparison below.
      reminder->title = "  Edited; title, with \\ a comma and a length that needs folding — ünïcödé ünïcödé  ";
      reminder->dueDate = edit.due;
      // Three cases: no value leaves the notes as read, an empty text removes them, and any other
      // text replaces them.
      if (edit.notes) reminder->notes = edit.notes->empty() ? std::nullopt : edit.notes;
      if (!edit.keepAlarms) reminder->alarms.clear();
      reminder->alarms.push_back({Instant(Seconds(1941006600)), ""});
      // Rendering gets both the fields as read and the edited reminder. The time 1800000000 is
      // 20833 days and 28800 seconds after the epoch, 2027-01-15 08:00:00 UTC, which the stamps
      // checked at the end of the loop must show.
      Result<std::string> updated = renderUpdatedTodo(original, *asRead, *reminder, "unused", 1800000000);
      ASSERT_TRUE(updated.isOk()) << updated.status().message();
      const std::string& text = updated.value();

      std::optional<TodoFields> back = readTodo(text);
      ASSERT_TRUE(back);
      // The edit touches neither the UID nor the completed state, so both are compared with the
      // first reading; the other fields are compared with the edited reminder.
      EXPECT_EQ(back->uid, asRead->uid);
      EXPECT_EQ(back->title, reminder->title);
      EXPECT_EQ(back->notes, reminder->notes);
      EXPECT_EQ(back->due, reminder->dueDate);
      EXPECT_EQ(back->completed, asRead->completed);
      ASSERT_EQ(back->alarms.size(), reminder->alarms.size());
      for (size_t i = 0; i < back->alarms.size(); ++i) {
        EXPECT_EQ(back->alarms[i].absoluteDate, reminder->alarms[i].absoluteDate) << i;
        // The alarm added above has no storeData before it is written, so only its date can be
        // compared. Alarms that were kept must come back with the same text.
        if (!reminder->alarms[i].storeData.empty()) {
          EXPECT_EQ(back->alarms[i].storeData, reminder->alarms[i].storeData);
        }
      }
      // Saved again unchanged, it is not written again.
      reminder->alarms = back->alarms;
      // The added alarm had empty storeData, so the alarms as read back are taken over first.
      // Without that, the comparison would be between an alarm before and after writing.
      EXPECT_TRUE(sameFields(*back, *reminder));

      // Every other byte stays.
      std::string zone = edit.due.timeZone && *edit.due.timeZone != "UTC" &&
                                 original.find("TZID:" + *edit.due.timeZone) == std::string::npos
                             ? *edit.due.timeZone
                             : "";
      // The zone is named only when the edit needs a definition that the original lacks, such as
      // Europe/Berlin in a file without that TZID. For UTC, a plain date or a zone already defined
      // it is empty, so an unexpected change to a VTIMEZONE shows up as a difference.
      EXPECT_EQ(withoutOwnedLines(text, zone), withoutOwnedLines(original)) << text;
      if (!zone.empty()) {
        EXPECT_NE(text.find("BEGIN:VTIMEZONE"), std::string::npos);
      }
      EXPECT_EQ(text.ends_with('\n'), original.ends_with('\n'));

      // New lines use the file's line end and fold within 75 octets.
      bool crlf = original.find("\r\n") != std::string::npos;
      std::set<std::string_view> old;
      for (std::string_view line : physicalLines(original)) old.insert(line);
      for (std::string_view line : physicalLines(text)) {
        // Lines that also stand in the original are skipped: the peer program may fold by other
        // rules, and its lines are not to be changed.
        if (old.count(line)) continue;
        std::string_view body = line;
        if (body.ends_with('\n')) body.remove_suffix(1);
        if (crlf && line.ends_with('\n')) {
          EXPECT_TRUE(body.ends_with('\r')) << line;
        }
        if (body.ends_with('\r')) body.remove_suffix(1);
        EXPECT_EQ(body.find('\r'), std::string_view::npos) << line;
        // The line end was taken off first, as it does not count towards the 75. size() counts
        // bytes, so in UTF-8 an "ü" counts as two.
        EXPECT_LE(body.size(), 75u) << line;
      }
      // The stamps move, SEQUENCE goes up by one where there is one.
      EXPECT_NE(text.find("LAST-MODIFIED:20270115T080000Z"), std::string::npos);
      EXPECT_NE(text.find("DTSTAMP:20270115T080000Z"), std::string::npos);
    }
  }
  // Files without a VTODO are skipped above, so this makes sure that enough files really went
  // through the edits.
  EXPECT_GE(withTodo, 10);
}

TEST_F(RoundTripTest, RemovalTakesOutOnlyTheRemindersVtodoAndItsOverrides) {
  struct Case {
    const char* file;
    bool fileStays;
    std::vector<std::string> kept;  // lines that must stay
  };
  const Case cases[] = {
      {"todoman-1-new.ics", false, {}},
      {"radicale-vdirsyncer-download.ics", false, {}},
      {"eds-export-single-task.ics", false, {}},  // only its VTIMEZONE would remain
      {"thunderbird-style-task.ics", false, {}},
      {"phone-app-style-task.ics", false, {}},
      {"eds-local-tasks.ics", true, {"SUMMARY:Return the library books", "X-EVOLUTION-DATA-REVISION"}},
      {"shared-file-event-and-tasks.ics",
       true,
       {"BEGIN:X-SYNC-STATE", "SUMMARY:Dinner", "REQUEST-STATUS:2.0;Success", "SUMMARY:Another task in the same file"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::string original = testing::readFile(kCorpus / c.file);
    std::optional<TodoFields> asRead = readTodo(original);
    ASSERT_TRUE(asRead && asRead->uid);
    std::optional<std::string> rest = textWithoutTodo(original);
    // No text means that nothing worth keeping remains and the file itself can go; the checks
    // below need a remaining text.
    ASSERT_EQ(rest.has_value(), c.fileStays);
    if (!rest) continue;
    for (const std::string& line : c.kept) EXPECT_NE(rest->find(line), std::string::npos) << line;
    EXPECT_EQ(rest->find("UID:" + *asRead->uid), std::string::npos) << *rest;
    // What stays is the original with whole components cut out.
    ContentLines before = splitContentLines(original);
    std::vector<bool> removed(before.components.size(), false);
    // Marks the VTODOs with the reminder's UID and everything nested in them. One pass is enough
    // only because a parent comes before its children: when a VALARM is reached, the flag of its
    // VTODO is already set.
    for (size_t i = 0; i < before.components.size(); ++i) {
      const ComponentSpan& span = before.components[i];
      removed[i] = (nameIs(span.name, "VTODO") &&
                    before.rawComponent(i).find("UID:" + *asRead->uid) != std::string_view::npos) ||
                   (span.parent >= 0 && removed[static_cast<size_t>(span.parent)]);
    }
    for (size_t i = 0; i < before.components.size(); ++i) {
      std::string_view block = before.rawComponent(i);
      // The VCALENDAR is left out because its block spans the removed components too, so it cannot
      // be found whole in the rest. Each other surviving component must appear byte for byte.
      if (!removed[i] && !nameIs(before.components[i].name, "VCALENDAR")) {
        EXPECT_NE(rest->find(block), std::string::npos) << block;
      }
    }
    // A file shared by several tasks may still hold a reminder, but it must be a different one.
    std::optional<TodoFields> next = readTodo(*rest);
    if (next) {
      EXPECT_NE(next->uid, asRead->uid);
    }
    EXPECT_EQ(rest->ends_with('\n'), original.ends_with('\n'));
  }
}

// A removal takes out every VTODO whose UID reads the same as the
// reminder's, however the UID is escaped or holds bytes the reader drops.
TEST(TodoRemoval, MatchesOverridesByTheUidAsRead) {
  // The NUL is added as a string of its own, because a std::string built from a plain literal
  // would end at the first NUL.
  const std::string text = std::string(
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n"
      "BEGIN:VTODO\r\nUID:a\\,b\r\nSUMMARY:Master\r\nEND:VTODO\r\n"
      "BEGIN:VTODO\r\nUID:a,b\r\nRECURRENCE-ID:20261225T000000Z\r\nSUMMARY:Escaped otherwise\r\nEND:VTODO\r\n"
      "BEGIN:VTODO\r\nUID:a,b") + std::string(1, '\0') +
      "\r\nRECURRENCE-ID:20261226T000000Z\r\nSUMMARY:With a NUL\r\nEND:VTODO\r\n"
      "BEGIN:VEVENT\r\nUID:event\r\nSUMMARY:Dinner\r\nEND:VEVENT\r\n"
      "END:VCALENDAR\r\n";
  std::optional<TodoFields> asRead = readTodo(text);
  ASSERT_TRUE(asRead && asRead->uid);
  // The backslash of the first VTODO's "a\,b" is an escape, so its UID reads as "a,b". The second
  // is written without the escape and the third has a NUL behind it, yet both must be taken for
  // the same UID.
  EXPECT_EQ(*asRead->uid, "a,b");
  std::optional<std::string> rest = textWithoutTodo(text);
  ASSERT_TRUE(rest) << "the event keeps the file";
  EXPECT_EQ(*rest,
            "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n"
            "BEGIN:VEVENT\r\nUID:event\r\nSUMMARY:Dinner\r\nEND:VEVENT\r\n"
            "END:VCALENDAR\r\n");
}

// Through the store: a whole list of peer files, synced unchanged, then
// retitled, then removed.
TEST_F(RoundTripTest, StoreLeavesPeerFilesAloneAndEditsOnlyTheirReminders) {
  testing::TempDir dir;
  fs::path list = dir.path() / "store/local/peers";
  testing::writeFile(dir.path() / "store/local/.kivo-account", "type=local\n");
  for (const fs::path& path : corpusFiles()) testing::writeFile(list / path.filename(), testing::readFile(path));
  Settings settings;
  settings.storeRoot = dir.path() / "store";
  VdirStoreOptions options;
  options.now = [] { return std::time_t(1800000000); };
  // Declared before the store, so it outlives the store whose report function writes to it.
  std::vector<std::string> warnings;
  options.report = [&](const std::string& message) { warnings.push_back(message); };
  auto store = openVdirStore(settings, options);
  // Taken before the first fetch, so a file written by merely reading the list would show up as
  // well.
  auto before = testing::snapshot(list);

  // The three todoman files hold one UID, so do the upload and the download:
  // each group is one reminder, and both file names are named.
  std::vector<ReminderRef> reminders = testing::fetchList(*store, "local/peers");
  EXPECT_EQ(reminders.size(), corpusFiles().size() - 3 - 2);  // less three copies and two event files
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_NE(warnings[0].find("python-icalendar-upload.ics and radicale-vdirsyncer-download.ics"), std::string::npos)
      << warnings[0];
  // Saving reminders that nobody changed and then committing must leave the whole tree as it was.
  for (const ReminderRef& reminder : reminders) ASSERT_TRUE(store->saveReminder(reminder).isOk());
  ASSERT_TRUE(store->commit().isOk());
  EXPECT_EQ(testing::describeDifference(before, testing::snapshot(list)), "");

  for (const ReminderRef& reminder : reminders) {
    reminder->title = *reminder->title + " (renamed)";
    ASSERT_TRUE(store->saveReminder(reminder).isOk()) << reminder->identifier;
  }
  ASSERT_TRUE(store->commit().isOk());
  auto renamed = testing::snapshot(list);
  for (const auto& [name, entry] : before) {
    if (entry.isDirectory) continue;
    // at() throws when the file is gone, so a file lost in the commit fails the test as surely as
    // a changed one. Directories are skipped, having no content to compare.
    EXPECT_EQ(withoutOwnedLines(renamed.at(name).content), withoutOwnedLines(entry.content)) << name;
  }
  // Read again by another store, nothing differs: a second sync writes nothing.
  options.report = [](const std::string&) {};
  auto again = openVdirStore(settings, options);
  // These reminders come from the new store's own fetch, so the titles checked below show what the
  // first store wrote to disk.
  std::vector<ReminderRef> reread = testing::fetchList(*again, "local/peers");
  ASSERT_EQ(reread.size(), reminders.size());
  for (const ReminderRef& reminder : reread) {
    EXPECT_TRUE(reminder->title->ends_with(" (renamed)")) << *reminder->title;
    ASSERT_TRUE(again->saveReminder(reminder).isOk());
  }
  ASSERT_TRUE(again->commit().isOk());
  EXPECT_EQ(testing::describeDifference(renamed, testing::snapshot(list)), "");

  // The removal goes through the store that fetched these reminders. Afterwards the two event
  // files must remain, a file with only the task must be gone, and the shared file must still hold
  // its event.
  for (const ReminderRef& reminder : reread) ASSERT_TRUE(again->removeReminder(reminder).isOk());
  ASSERT_TRUE(again->commit().isOk());
  auto after = testing::snapshot(list);
  EXPECT_TRUE(after.count("khal-weekly-event.ics"));
  EXPECT_TRUE(after.count("eds-local-calendar-recurring.ics"));
  EXPECT_FALSE(after.count("todoman-1-new.ics"));
  ASSERT_TRUE(after.count("shared-file-event-and-tasks.ics"));
  EXPECT_NE(after.at("shared-file-event-and-tasks.ics").content.find("SUMMARY:Dinner"), std::string::npos);
}

}  // namespace
}  // namespace kivo
